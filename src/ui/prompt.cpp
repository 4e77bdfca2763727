#include "ui/prompt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "ui/style.hpp"

namespace karvo::ui {

namespace {

// ---- what the signal handler needs to put the terminal back --------------------------------------

// Published while a question owns the terminal; the handler reads them, so they are plain
// lock-free values.
std::atomic<int> g_raw_fd{-1};
std::atomic<bool> g_cursor_hidden{false};
termios g_saved_mode;

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

// Async-signal-safe: it also runs in a handler.
void restore_terminal() {
    int fd = g_raw_fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_mode);
    if (g_cursor_hidden.load()) {
        ssize_t ignored = ::write(STDERR_FILENO, kShowCursor, sizeof kShowCursor - 1);
        (void)ignored;
    }
}

extern "C" void restore_and_reraise(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A signal that would end the process while the terminal is raw must not leave it raw. SIGINT,
// SIGTERM and SIGHUP end karvo through the cleanup of base/cleanup.hpp, which puts the terminal
// back; SIGQUIT is caught here. Signals someone else already handles are left to them.
class SignalGuard {
public:
    SignalGuard() {
        set_terminal_restorer(restore_terminal);
        for (std::size_t i = 0; i < kCount; ++i)
            installed_[i] = take_default_signal(kSignals[i], restore_and_reraise);
    }
    ~SignalGuard() {
        // Taken only from its default action, which it gets back.
        for (std::size_t i = 0; i < kCount; ++i)
            if (installed_[i]) ::signal(kSignals[i], SIG_DFL);
        set_terminal_restorer(nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGQUIT};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
    bool installed_[kCount] = {};
};

// ---- drawing on standard error ---------------------------------------------------------------------

bool write_err(std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Columns taken by plain UTF-8 text, one per code point: every mark of the theme is one column.
std::size_t columns(std::string_view plain) {
    std::size_t n = 0;
    for (unsigned char c : plain)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

struct Piece {
    std::string plain;
    std::string styled;
    void add(std::string_view text) { add(text, text); }
    void add(std::string_view text, std::string_view painted) {
        plain.append(text);
        styled.append(painted);
    }
};

class Theme {
public:
    explicit Theme(bool on) : on_(on) {}
    bool on() const { return on_; }

    std::string yellow(std::string_view t) const { return paint(t, {Color::Yellow, false, false, false}, on_); }
    std::string green(std::string_view t) const { return paint(t, {Color::Green, false, false, false}, on_); }
    std::string cyan(std::string_view t) const { return paint(t, {Color::Cyan, false, false, false}, on_); }
    std::string bold(std::string_view t) const { return paint(t, {Color::None, true, false, false}, on_); }
    // Bright black is not one of the eight basic colours: colour 8 of the 256-colour palette.
    std::string grey(std::string_view t) const {
        if (!on_) return std::string(t);
        std::string s = "\x1b[38;5;8m";
        s.append(t);
        s += "\x1b[0m";
        return s;
    }

    Piece asking(std::string_view prompt) const {
        Piece p;
        p.add("?", yellow("?"));
        p.add(" ");
        p.add(prompt, bold(prompt));
        p.add(" ");
        return p;
    }

    Piece answered(std::string_view prompt, std::string_view answer) const {
        Piece p;
        p.add("✔", green("✔"));
        p.add(" ");
        p.add(prompt, bold(prompt));
        p.add(" ");
        p.add("·", grey("·"));
        p.add(" ");
        p.add(answer, green(answer));
        return p;
    }

    // Puts the answer where the question was. Without escape sequences the old line is covered
    // with blanks instead of cleared.
    std::string replace_line(const Piece& answer, std::size_t asked_columns) const {
        std::string out = "\r";
        if (on_) {
            out += "\x1b[2K";
            out += answer.styled;
        } else {
            out += answer.plain;
            std::size_t shown = columns(answer.plain);
            if (asked_columns > shown) out.append(asked_columns - shown, ' ');
        }
        out += '\n';
        return out;
    }

private:
    bool on_;
};

// ---- the controlling terminal in raw mode ----------------------------------------------------------

enum class KeyKind { Text, Enter, Backspace, KillLine, Interrupt, Up, Down, Ignored };

struct Key {
    KeyKind kind = KeyKind::Ignored;
    std::string text;  // the UTF-8 sequence of a Text key
};

class RawTerminal {
public:
    RawTerminal() {
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        termios saved{};
        if (::tcgetattr(fd, &saved) != 0) {
            ::close(fd);
            return;
        }
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_saved_mode = saved;
        g_raw_fd.store(fd);
        // TCSANOW, not TCSAFLUSH: keys typed ahead of the question belong to it.
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
            g_raw_fd.store(-1);
            ::close(fd);
            return;
        }
        fd_ = fd;
        saved_ = saved;
    }
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The terminal's width in columns; 0 when it does not say.
    std::size_t width() const {
        winsize ws{};
        if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return 0;
        return ws.ws_col;
    }

    bool hide_cursor(const Theme& theme) {
        if (!theme.on()) return true;
        g_cursor_hidden.store(true);
        return write_err(kHideCursor);
    }

    void restore() {
        if (fd_ < 0) return;
        if (g_cursor_hidden.exchange(false)) write_err(kShowCursor);
        ::tcsetattr(fd_, TCSANOW, &saved_);
        g_raw_fd.store(-1);
        ::close(fd_);
        fd_ = -1;
    }

    // Ctrl+C arrives as a key (signals are off in raw mode); the question ends the way an
    // interrupted program ends, with the terminal as it was.
    [[noreturn]] void interrupt() {
        restore();
        write_err("\n");
        end_run_by_signal(SIGINT);
    }

    // Why the last read_key() came back empty.
    IoError read_error() const {
        return read_errno_ != 0 ? IoError::from_errno(read_errno_) : IoError::custom("unexpected end of file");
    }

    // One key; absent when the terminal cannot be read.
    std::optional<Key> read_key() {
        auto b = read_byte();
        if (!b) return std::nullopt;
        unsigned char c = *b;
        Key key;
        if (c == 0x03) {
            key.kind = KeyKind::Interrupt;
        } else if (c == '\r' || c == '\n') {
            key.kind = KeyKind::Enter;
        } else if (c == 0x7F || c == 0x08) {
            key.kind = KeyKind::Backspace;
        } else if (c == 0x15) {
            key.kind = KeyKind::KillLine;
        } else if (c == 0x1B) {
            auto arrow = read_escape_sequence();
            if (!arrow) return std::nullopt;
            key.kind = *arrow;
        } else if (c == '\t') {
            // A Tab is part of what was typed (an answer the caller may refuse), not a key to drop.
            key.kind = KeyKind::Text;
            key.text.assign(1, '\t');
        } else if (c < 0x20) {
            // other control keys mean nothing here
        } else if (c < 0x80) {
            key.kind = KeyKind::Text;
            key.text.assign(1, static_cast<char>(c));
        } else {
            std::size_t more = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            if (more == 0 || c >= 0xF8) return key;  // a stray continuation byte or no UTF-8 at all
            key.text.assign(1, static_cast<char>(c));
            for (std::size_t i = 0; i < more; ++i) {
                auto n = read_byte();
                if (!n) return std::nullopt;
                if ((*n & 0xC0) != 0x80) {
                    pending_ = *n;
                    return Key{};
                }
                key.text += static_cast<char>(*n);
            }
            key.kind = KeyKind::Text;
        }
        return key;
    }

private:
    std::optional<unsigned char> read_byte() {
        if (pending_) {
            unsigned char c = *pending_;
            pending_.reset();
            return c;
        }
        for (;;) {
            unsigned char c = 0;
            ssize_t n = ::read(fd_, &c, 1);
            if (n == 1) return c;
            if (n < 0 && errno == EINTR) continue;
            read_errno_ = n < 0 ? errno : 0;
            return std::nullopt;  // end of file or a read error
        }
    }

    // Function and arrow keys send ESC [ ... or ESC O x; their bytes must not count as letters.
    // A lone Escape is told apart by nothing following it at once. Up and Down are told apart for
    // the menus; every other sequence is one ignored key. Absent when the terminal cannot be read.
    std::optional<KeyKind> read_escape_sequence() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30) <= 0 || !(p.revents & POLLIN)) return KeyKind::Ignored;
        auto b = read_byte();
        if (!b) return std::nullopt;
        auto arrow = [](unsigned char final) {
            return final == 'A' ? KeyKind::Up : final == 'B' ? KeyKind::Down : KeyKind::Ignored;
        };
        if (*b == 'O') {
            auto final = read_byte();
            if (!final) return std::nullopt;
            return arrow(*final);
        }
        if (*b != '[') {
            pending_ = *b;
            return KeyKind::Ignored;
        }
        bool parameters = false;
        for (;;) {
            auto n = read_byte();
            if (!n) return std::nullopt;
            if (*n >= 0x40 && *n <= 0x7E) return parameters ? KeyKind::Ignored : arrow(*n);
            parameters = true;
        }
    }

    int fd_ = -1;
    termios saved_{};
    std::optional<unsigned char> pending_;
    int read_errno_ = 0;
};

// Two questions from different tasks would fight over one terminal.
std::mutex& question_mutex() {
    static std::mutex m;
    return m;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// The next key of a question; when the terminal cannot be read the question ends on a line of its
// own with the terminal as it was.
std::optional<Key> next_key(RawTerminal& tty) {
    auto key = tty.read_key();
    if (!key) {
        tty.restore();
        write_err("\n");
    }
    return key;
}

// Typed text as the terminal shows it: a Tab, which the terminal would move over to the next tab
// stop, takes one blank column like every other character.
std::string shown_text(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\t', ' ');
    return out;
}

// Without a default nothing is shown in parentheses and Enter on an empty entry waits on.
std::optional<std::string> ask_text(std::string_view prompt, std::optional<std::string_view> default_text) {
    if (!stderr_is_terminal()) return std::nullopt;
    std::lock_guard lock(question_mutex());
    SignalGuard signals;
    RawTerminal tty;
    if (!tty.ok()) return std::nullopt;
    const Theme theme(styling_enabled(Stream::Stderr));

    Piece head = theme.asking(prompt);
    if (default_text) {
        // The default is always shown, even an empty one: the operator sees what Enter gives.
        const std::string shown = "(" + std::string(*default_text) + ")";
        head.add(shown, theme.grey(shown));
        head.add(" ");
    }
    head.add("›", theme.grey("›"));
    head.add(" ");
    if (!write_err(head.styled)) return std::nullopt;

    std::string entry;
    std::size_t entry_columns = 0;
    auto erase_last = [&]() -> bool {
        if (entry.empty()) return true;
        std::size_t cut = entry.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
        entry.erase(cut);
        --entry_columns;
        return write_err("\b \b");
    };
    for (;;) {
        auto key = next_key(tty);
        if (!key) return std::nullopt;
        bool written = true;
        switch (key->kind) {
            case KeyKind::Interrupt:
                tty.interrupt();
            case KeyKind::Enter: {
                if (entry.empty() && !default_text) break;
                std::string answer = entry.empty() ? std::string(*default_text) : entry;
                write_err(theme.replace_line(theme.answered(prompt, shown_text(answer)),
                                             columns(head.plain) + entry_columns));
                return answer;
            }
            case KeyKind::Backspace:
                written = erase_last();
                break;
            case KeyKind::KillLine:
                while (written && !entry.empty()) written = erase_last();
                break;
            case KeyKind::Text:
                entry += key->text;
                ++entry_columns;
                written = write_err(shown_text(key->text));
                break;
            case KeyKind::Up:
            case KeyKind::Down:
            case KeyKind::Ignored:
                break;
        }
        if (!written) return std::nullopt;
    }
}

// The answer, or the error that kept the question from being asked or answered.
struct YesNo {
    std::optional<bool> answer;
    std::optional<IoError> error;
};

YesNo failed(IoError e) { return {std::nullopt, std::move(e)}; }

// `plain`: the question without marks or colours, "Go on? [Y/n] ", answered "Go on? yes".
YesNo ask_yes_no(std::string_view prompt, bool default_yes, bool plain = false) {
    const IoError no_terminal = IoError::from_errno(ENOTTY);
    if (!stderr_is_terminal()) return failed(no_terminal);
    std::lock_guard lock(question_mutex());
    SignalGuard signals;
    RawTerminal tty;
    if (!tty.ok()) return failed(no_terminal);
    const Theme theme(!plain && styling_enabled(Stream::Stderr));

    Piece head;
    if (plain) {
        head.add(prompt);
        head.add(default_yes ? " [Y/n] " : " [y/N] ");
    } else {
        head = theme.asking(prompt);
        head.add("(y/n)", theme.grey("(y/n)"));
        head.add(" ");
        head.add("›", theme.grey("›"));
        head.add(" ");
        std::string_view shown_default = default_yes ? "yes" : "no";
        head.add(shown_default, theme.cyan(shown_default));
    }
    if (!tty.hide_cursor(theme) || !write_err(head.styled)) return failed(IoError::last_os_error());

    for (;;) {
        auto key = next_key(tty);
        if (!key) return failed(tty.read_error());
        std::optional<bool> answer;
        if (key->kind == KeyKind::Interrupt) tty.interrupt();
        if (key->kind == KeyKind::Enter) answer = default_yes;
        if (key->kind == KeyKind::Text && (key->text == "y" || key->text == "Y")) answer = true;
        if (key->kind == KeyKind::Text && (key->text == "n" || key->text == "N")) answer = false;
        if (!answer) continue;
        const std::string_view said = *answer ? "yes" : "no";
        Piece done;
        if (plain) {
            done.add(prompt);
            done.add(" ");
            done.add(said);
        } else {
            done = theme.answered(prompt, said);
        }
        write_err(theme.replace_line(done, columns(head.plain)));
        return {answer, std::nullopt};
    }
}

// A terminal that follows cursor movement: TERM set and not "dumb". The menu is redrawn in place on
// one; elsewhere it shows the current entry on the question line alone.
bool cursor_moves() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::optional<std::size_t> ask_select(std::string_view prompt, const std::vector<std::string>& labels) {
    if (labels.empty() || !stderr_is_terminal()) return std::nullopt;
    std::lock_guard lock(question_mutex());
    SignalGuard signals;
    RawTerminal tty;
    if (!tty.ok()) return std::nullopt;
    const Theme theme(styling_enabled(Stream::Stderr));
    const bool in_place = cursor_moves();

    Piece head = theme.asking(prompt);
    head.add("›", theme.grey("›"));
    head.add(" ");
    auto item = [&](std::size_t i, bool current) {
        if (!current) return "  " + labels[i];
        return theme.green("❯") + " " + theme.cyan(labels[i]);
    };
    // A line longer than the terminal is wide takes more than one row; redrawing goes back over
    // every row it took.
    const std::size_t width = tty.width();
    auto rows = [width](std::size_t line_columns) {
        return width == 0 || line_columns <= width ? 1 : (line_columns + width - 1) / width;
    };
    std::size_t item_rows = 0;
    for (const std::string& label : labels) item_rows += rows(2 + columns(label));
    const std::size_t head_rows = rows(columns(head.plain));

    std::size_t current = 0;
    std::size_t line_columns = 0;  // single-line form: what the question line shows now

    auto draw = [&](bool first) -> bool {
        if (!in_place) {
            Piece line = head;
            line.add(labels[current], theme.cyan(labels[current]));
            std::string out = "\r" + line.styled;
            const std::size_t shown = columns(line.plain);
            if (line_columns > shown) {
                out.append(line_columns - shown, ' ');
                out.append(line_columns - shown, '\b');
            }
            line_columns = std::max(line_columns, shown);
            return write_err(out);
        }
        std::string out = first ? head.styled + "\n" : "\x1b[" + std::to_string(item_rows) + "A\r\x1b[J";
        for (std::size_t i = 0; i < labels.size(); ++i) out += item(i, i == current) + "\n";
        return write_err(out);
    };
    if (!tty.hide_cursor(theme) || !draw(true)) return std::nullopt;

    for (;;) {
        auto key = next_key(tty);
        if (!key) return std::nullopt;
        const bool text = key->kind == KeyKind::Text;
        if (key->kind == KeyKind::Interrupt) tty.interrupt();
        if (key->kind == KeyKind::Up || (text && key->text == "k")) {
            current = current == 0 ? labels.size() - 1 : current - 1;
        } else if (key->kind == KeyKind::Down || (text && key->text == "j")) {
            current = current + 1 == labels.size() ? 0 : current + 1;
        } else if (key->kind == KeyKind::Enter || (text && key->text == " ")) {
            const Piece answer = theme.answered(prompt, labels[current]);
            if (in_place) {
                const std::string up = "\x1b[" + std::to_string(item_rows + head_rows) + "A";
                write_err(up + "\r\x1b[J" + answer.styled + "\n");
            } else {
                write_err(theme.replace_line(answer, line_columns));
            }
            return current;
        } else {
            continue;
        }
        if (!draw(false)) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> prompt_text(std::string_view prompt, std::string_view default_text) {
    return ask_text(prompt, default_text);
}

std::optional<std::string> prompt_input(std::string_view prompt) { return ask_text(prompt, std::nullopt); }

std::optional<std::size_t> prompt_select(std::string_view prompt, const std::vector<std::string>& labels) {
    return ask_select(prompt, labels);
}

bool confirm(std::string_view prompt) { return ask_yes_no(prompt, true).answer.value_or(true); }

bool confirm_default_no(std::string_view prompt) { return ask_yes_no(prompt, false).answer.value_or(false); }

bool confirm_destructive(std::string_view prompt) { return ask_yes_no(prompt, true).answer.value_or(false); }

bool confirm_plain(std::string_view prompt) {
    YesNo r = ask_yes_no(prompt, true, true);
    if (r.answer) return *r.answer;
    throw *r.error;
}

}  // namespace karvo::ui
