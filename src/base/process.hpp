// The one way karvo runs an outside program: an argument vector (never a shell string), standard
// input from /dev/null unless given, both output streams captured and drained concurrently, and an
// optional time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
// Until every user includes it itself: the UTF-8 helpers used to live here.
#include "base/utf8.hpp"

namespace karvo {

class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(code, 0); }
    static ExitStatus signaled(int sig) { return ExitStatus(-1, sig); }
    static ExitStatus from_wait_status(int wstatus);

    bool success() const { return signal_ == 0 && code_ == 0; }
    // The exit code; absent when the program was ended by a signal.
    std::optional<int> code() const { return signal_ ? std::nullopt : std::optional<int>(code_); }
    std::optional<int> signal() const { return signal_ ? std::optional<int>(signal_) : std::nullopt; }
    // "exit status: N" or "signal: 9 (SIGKILL)".
    std::string to_string() const;

private:
    ExitStatus(int code, int sig) : code_(code), signal_(sig) {}
    int code_;
    int signal_;
};

// Every member has a default, so designated initialisers may name only what they need.
struct Command {
    std::vector<std::string> argv{};               // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::string> stdin_data{};       // fed to the child; /dev/null when absent
    std::optional<std::chrono::milliseconds> timeout{};  // the child is killed (SIGKILL) when it runs longer
    std::vector<std::pair<std::string, std::string>> env{};  // variables set on top of the inherited environment
    std::optional<std::string> cwd{};
};

struct Output {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;
    bool timed_out = false;
};

// The most that is kept of one child's output (both streams together): a program gone wrong that
// prints without end must not take karvo's memory with it.
inline constexpr std::size_t CAPTURE_LIMIT = std::size_t{64} << 20;

// Runs the command to its end and collects its output. Throws IoError when the program cannot be
// started (not found: "No such file or directory (os error 2)"); a non-zero exit is not an error.
// Output beyond CAPTURE_LIMIT kills the child and throws IoError "<program>: output larger than 64 MiB".
Output run(const Command& cmd);
// run() for output too large to keep: standard output goes to `on_stdout` piece by piece as it
// arrives (Output::out stays empty) and is not limited, through a pipe widened so that a fast
// writer is not held up; standard error is kept, within CAPTURE_LIMIT. What on_stdout throws
// kills the child and leaves the call.
Output run_streaming(const Command& cmd, const std::function<void(std::string_view)>& on_stdout);
// Shorthand for run({argv}).
Output run(std::vector<std::string> argv);

// Runs the command on the inherited standard streams and waits for it. Throws IoError when it
// cannot be started. With `interactive` (the terminal is handed to the child, as for `logs -f`)
// it is run_interactive below. Without it signal handling is left alone and the call is safe from
// any thread.
ExitStatus run_inherit(const Command& cmd, bool interactive = false);

struct InteractiveExit {
    ExitStatus status;
    // karvo itself was sent SIGINT while it waited. A Ctrl+C at the terminal goes to the whole
    // foreground process group, so this tells it from a SIGINT that only the child got.
    bool interrupted;
};

// run_inherit for a child that gets the terminal: like system(3), karvo does not die of Ctrl+C or
// Ctrl+\ while it waits, so the child decides what they mean, and karvo notes a SIGINT it got
// itself. That changes process-wide signal handling, so only one such call may run at a time.
InteractiveExit run_interactive(const Command& cmd);

// Ends this process the way the signal ends a program that does not handle it (default action,
// unblocked), so that the parent sees how it ended: after a Ctrl+C, or a reader that went away.
[[noreturn]] void end_by_signal(int sig);

// Shell-style rendering of an argument vector for log lines only (never executed).
std::string display_argv(const std::vector<std::string>& argv);

}  // namespace karvo
