#include "ui/prompt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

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

extern "C" void restore_and_reraise(int sig) {
    int fd = g_raw_fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_mode);
    if (g_cursor_hidden.load()) {
        ssize_t ignored = ::write(STDERR_FILENO, kShowCursor, sizeof kShowCursor - 1);
        (void)ignored;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A signal that would end the process while the terminal is raw must not leave it raw. Signals
// someone else already handles are left to them.
class SignalGuard {
public:
    SignalGuard() {
        for (std::size_t i = 0; i < kCount; ++i) {
            struct sigaction current {};
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = restore_and_reraise;
            sigemptyset(&ours.sa_mask);
            installed_[i] = ::sigaction(kSignals[i], &ours, &previous_[i]) == 0;
        }
    }
    ~SignalGuard() {
        for (std::size_t i = 0; i < kCount; ++i)
            if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction previous_[kCount] {};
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

enum class KeyKind { Text, Enter, Backspace, KillLine, Interrupt, Ignored };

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
        end_by_signal(SIGINT);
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
            if (!skip_escape_sequence()) return std::nullopt;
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
            return std::nullopt;  // end of file or a read error
        }
    }

    // Function and arrow keys send ESC [ ... or ESC O x; their bytes must not count as letters.
    // A lone Escape is told apart by nothing following it at once.
    bool skip_escape_sequence() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30) <= 0 || !(p.revents & POLLIN)) return true;
        auto b = read_byte();
        if (!b) return false;
        if (*b == 'O') return read_byte().has_value();
        if (*b != '[') {
            pending_ = *b;
            return true;
        }
        for (;;) {
            auto n = read_byte();
            if (!n) return false;
            if (*n >= 0x40 && *n <= 0x7E) return true;
        }
    }

    int fd_ = -1;
    termios saved_{};
    std::optional<unsigned char> pending_;
};

// Two questions from different tasks would fight over one terminal.
std::mutex& question_mutex() {
    static std::mutex m;
    return m;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> ask_text(std::string_view prompt, std::string_view default_text) {
    if (!stderr_is_terminal()) return std::nullopt;
    std::lock_guard lock(question_mutex());
    SignalGuard signals;
    RawTerminal tty;
    if (!tty.ok()) return std::nullopt;
    const Theme theme(styling_enabled(Stream::Stderr));

    Piece head = theme.asking(prompt);
    // The default is always shown, even an empty one: the operator sees what Enter gives.
    const std::string shown = "(" + std::string(default_text) + ")";
    head.add(shown, theme.grey(shown));
    head.add(" ");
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
        auto key = tty.read_key();
        if (!key) {
            tty.restore();
            write_err("\n");
            return std::nullopt;
        }
        bool written = true;
        switch (key->kind) {
            case KeyKind::Interrupt:
                tty.interrupt();
            case KeyKind::Enter: {
                std::string answer = entry.empty() ? std::string(default_text) : entry;
                write_err(theme.replace_line(theme.answered(prompt, answer), columns(head.plain) + entry_columns));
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
                written = write_err(key->text);
                break;
            case KeyKind::Ignored:
                break;
        }
        if (!written) return std::nullopt;
    }
}

std::optional<bool> ask_yes_no(std::string_view prompt, bool default_yes) {
    if (!stderr_is_terminal()) return std::nullopt;
    std::lock_guard lock(question_mutex());
    SignalGuard signals;
    RawTerminal tty;
    if (!tty.ok()) return std::nullopt;
    const Theme theme(styling_enabled(Stream::Stderr));

    Piece head = theme.asking(prompt);
    head.add("(y/n)", theme.grey("(y/n)"));
    head.add(" ");
    head.add("›", theme.grey("›"));
    head.add(" ");
    std::string_view shown_default = default_yes ? "yes" : "no";
    head.add(shown_default, theme.cyan(shown_default));
    if (!tty.hide_cursor(theme) || !write_err(head.styled)) return std::nullopt;

    for (;;) {
        auto key = tty.read_key();
        if (!key) {
            tty.restore();
            write_err("\n");
            return std::nullopt;
        }
        std::optional<bool> answer;
        if (key->kind == KeyKind::Interrupt) tty.interrupt();
        if (key->kind == KeyKind::Enter) answer = default_yes;
        if (key->kind == KeyKind::Text && (key->text == "y" || key->text == "Y")) answer = true;
        if (key->kind == KeyKind::Text && (key->text == "n" || key->text == "N")) answer = false;
        if (!answer) continue;
        write_err(theme.replace_line(theme.answered(prompt, *answer ? "yes" : "no"), columns(head.plain)));
        return answer;
    }
}

}  // namespace

std::optional<std::string> prompt_text(std::string_view prompt, std::string_view default_text) {
    return ask_text(prompt, default_text);
}

bool confirm(std::string_view prompt) { return ask_yes_no(prompt, true).value_or(true); }

bool confirm_default_no(std::string_view prompt) { return ask_yes_no(prompt, false).value_or(false); }

bool confirm_destructive(std::string_view prompt) { return ask_yes_no(prompt, true).value_or(false); }

}  // namespace karvo::ui
