/*
 * Standard stream output has two halves here: one settles whether escape sequences are used and
 * wraps text in them, the other sends bytes straight to the descriptors. The styling decision is
 * worked out on demand and cached in an atomic slot per stream, which paint reads through
 * styling_enabled. Text for standard output goes through write_out, which holds a mutex while a
 * loop writes it and remembers the first error for the whole process. A lost write surfaces as an
 * exception only when check_stdout is called afterwards. Standard error has its own mutex and
 * keeps no record of failures.
 */
#include "ui/style.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"

namespace karvo::ui {

namespace {

// Only the exact text "0" counts as off: "00" or "false" is still set.
bool is_set_and_not_zero(const char* value) { return value != nullptr && std::strcmp(value, "0") != 0; }

// 0 = not decided yet, 1 = off, 2 = on. Atomics rather than a static object so that nothing runs
// before main and the first styled write from any thread decides.
constexpr int kUndecided = 0;
constexpr int kOff = 1;
constexpr int kOn = 2;
std::atomic<int> g_decision[2] = {kUndecided, kUndecided};

std::atomic<int>& decision_of(Stream stream) { return g_decision[stream == Stream::Stdout ? 0 : 1]; }

bool decide_for(Stream stream) {
    StyleEnv env;
    env.is_terminal = ::isatty(stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO) == 1;
    env.no_color = std::getenv("NO_COLOR");
    env.term = std::getenv("TERM");
    env.clicolor = std::getenv("CLICOLOR");
    env.clicolor_force = std::getenv("CLICOLOR_FORCE");
    return decide_styling(env);
}

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

// errno of the first write to standard output that failed; 0 while every write went through.
std::atomic<int> g_stdout_errno{0};
// Set by the check_stdout call that throws; the errno itself stays readable through
// stdout_failure.
std::atomic<bool> g_stdout_reported{false};

// Whatever a first failure left unwritten would leave a hole in what follows: once a write has
// failed, nothing more is written.
void write_stdout(std::string_view data) {
    if (g_stdout_errno.load(std::memory_order_relaxed) != 0) return;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // The kernel may take fewer bytes than asked: with 10 left and n = 4, the next turn sends
        // the remaining 6.
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            g_stdout_errno.store(errno, std::memory_order_relaxed);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool decide_styling(const StyleEnv& env) {
    // Tested first because it outranks everything below: with "1" a pipe gets styling even when
    // NO_COLOR is set. The value "0" does not switch styling off, it just leaves the decision to
    // the other tests.
    if (is_set_and_not_zero(env.clicolor_force)) return true;
    if (!env.is_terminal) return false;
    if (env.no_color != nullptr) return false;
    if (env.term == nullptr || std::strcmp(env.term, "dumb") == 0) return false;
    if (env.clicolor != nullptr && std::strcmp(env.clicolor, "0") == 0) return false;
    return true;
}

bool styling_enabled(Stream stream) {
    std::atomic<int>& slot = decision_of(stream);
    int current = slot.load(std::memory_order_acquire);
    if (current != kUndecided) return current == kOn;
    // No lock is held while deciding. If the exchange below fails, it loads the winner's value
    // into current, which then replaces this answer.
    int decided = decide_for(stream) ? kOn : kOff;
    // Two first users may race; the first stored answer wins so every later call agrees.
    if (!slot.compare_exchange_strong(current, decided, std::memory_order_acq_rel)) decided = current;
    return decided == kOn;
}

void set_styling_for_tests(Stream stream, std::optional<bool> enabled) {
    decision_of(stream).store(enabled ? (*enabled ? kOn : kOff) : kUndecided, std::memory_order_release);
}

std::string paint(std::string_view text, const Style& style, bool enabled) {
    std::string out;
    if (enabled) {
        if (style.color != Color::None) {
            out += "\x1b[";
            // The enumerators are the SGR codes themselves, so bold red text "x" comes out as
            // ESC[31m ESC[1m x ESC[0m, without the spaces.
            out += std::to_string(static_cast<int>(style.color));
            out += 'm';
        }
        if (style.bold) out += "\x1b[1m";
        if (style.dim) out += "\x1b[2m";
        if (style.italic) out += "\x1b[3m";
    }
    // Must be taken before the text is appended, or plain text would also get a reset sequence.
    const bool styled = !out.empty();
    out.append(text);
    if (styled) out += "\x1b[0m";
    return out;
}

std::string paint(std::string_view text, const Style& style, Stream stream) {
    return paint(text, style, styling_enabled(stream));
}

void write_line(std::string_view line) {
    // The line feed is joined on first so that a single lock covers both; with two calls another
    // thread's text could land between them.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    write_out(buf);
}

void write_out(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(stdout_mutex());
    write_stdout(text);
}

void write_err_text(std::string_view text) {
    static std::mutex m;
    std::lock_guard lock(m);
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only the rest of this text is lost: the next call tries again, unlike standard
            // output.
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

Stream confirmation_stream(const std::string& output) {
    struct stat out {};
    struct stat named {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || S_ISCHR(out.st_mode)) return Stream::Stdout;
    // A path that cannot be examined, such as an output not created yet, is taken to be a
    // different file.
    if (::stat(output.c_str(), &named) != 0) return Stream::Stdout;
    // Inode numbers are unique only within one device, so both must match.
    const bool same = named.st_dev == out.st_dev && named.st_ino == out.st_ino;
    return same ? Stream::Stderr : Stream::Stdout;
}

void write_to(Stream stream, std::string_view text) {
    if (stream == Stream::Stderr) {
        write_err_text(text);
    } else {
        write_out(text);
    }
}

std::optional<int> stdout_failure() {
    const int err = g_stdout_errno.load(std::memory_order_relaxed);
    return err != 0 ? std::optional<int>(err) : std::nullopt;
}

void record_stdout_failure(int err) {
    int expected = 0;
    // Swaps only while the value is still 0, so an earlier error survives. Recording one here also
    // stops later writes, since write_stdout tests the same variable.
    g_stdout_errno.compare_exchange_strong(expected, err, std::memory_order_relaxed);
}

void check_stdout() {
    const auto err = stdout_failure();
    if (!err || *err == EPIPE) return;
    // Said once: the command that gets it ends with it, and main must not repeat it.
    if (g_stdout_reported.exchange(true)) return;
    throw ChainedError("Failed to write to standard output: " + os_error_text(*err));
}

void write_document(std::string_view text) {
    write_out(text);
    check_stdout();
}

}  // namespace karvo::ui
