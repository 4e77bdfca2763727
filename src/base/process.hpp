// The one way karvo runs an outside program: an argument vector (never a shell string), standard
// input from /dev/null unless given, both output streams captured and drained concurrently, and an
// optional time limit.
//
// A child with a limit (a timeout, a silence limit or a stop descriptor) leads a process group of
// its own, so that whatever it starts ends with it. Attended work, a child without a limit (a
// person watches it: apt-get, a clone, a build), and a child on the inherited streams stay in
// karvo's group while karvo has a terminal, captured or not: in a background group a child that
// asks there (ssh's host-key question, a password) would be stopped by the kernel for good. Karvo
// stops a child (at its limit, past the capture
// cap, when the stop descriptor wakes, when the receiver of its output fails) with SIGTERM to the
// group and SIGKILL 2 s later; what the child leaves running in its group when it ends is stopped
// the same way a second later (a daemon it started has left the group by then). Each child is entered in the registry of base/cleanup.hpp while it runs, so that a
// signal that ends karvo ends it too.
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

// The named limits of children that run unattended. Only work that an operator watches (apt-get,
// clones, builds, the operator's own scripts) runs without one.
// A query of this host: systemctl show, status, is-active, is-enabled; ip, df, ps, which, curl,
// a program's --version.
inline constexpr std::chrono::seconds QUERY_LIMIT{10};
// A command on a peer through ssh that only asks or marks (health, a marker file).
inline constexpr std::chrono::seconds SSH_LIMIT{30};
// A systemd job (start, stop, restart, reload, daemon-reload), here or on a peer through ssh:
// systemd's own default job time-out.
inline constexpr std::chrono::seconds SYSTEMCTL_LIMIT{90};
// A tool that reads or changes this host's settings: ufw, sysctl -w, ss, id, useradd, install.
inline constexpr std::chrono::seconds TOOL_LIMIT{30};

// Every member has a default, so designated initialisers may name only what they need.
struct Command {
    std::vector<std::string> argv{};               // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::string> stdin_data{};       // fed to the child; /dev/null when absent
    std::optional<std::chrono::milliseconds> timeout{};  // the child is stopped when it runs longer
    std::vector<std::pair<std::string, std::string>> env{};  // variables set on top of the inherited environment
    std::optional<std::string> cwd{};
    // The child is stopped when it has printed nothing, on either stream, for this long: a program
    // that streams for as long as it has something to say, and hangs when it has not.
    std::optional<std::chrono::milliseconds> silence{};
    // A descriptor that becomes readable when the child is to be stopped (a RunFlag's wake_fd): its
    // group then gets SIGTERM, SIGKILL 5 s later, and Output::stopped says so. -1: none.
    int stop_fd = -1;
    // run_privileged only: the user sudo runs the program as (`sudo -u USER`); root when absent.
    // The other runners refuse a command that names one.
    std::optional<std::string> as_user{};
    // The child ends with karvo, however karvo ends (SIGKILL included): the kernel sends it SIGKILL
    // when the thread that started it ends (PR_SET_PDEATHSIG, asked for before exec; a child whose
    // karvo ended before it asked does not start), and that thread waits in the runner until the
    // child is reaped. For work that must not go on alone, such as a pull that would write under a
    // node started meanwhile. Its own children are not covered: they hold `pass_fd`, if anything.
    bool ends_with_karvo = false;
    // A descriptor passed to the child open, at its own number (3 or above): a lock that every
    // process of the child's run holds for as long as it lives. -1: none.
    int pass_fd = -1;
    // Either of the two starts the child with fork and exec (posix_spawn can do neither); it is
    // otherwise run as any other.
};

struct Output {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;
    // Karvo stopped the program at `timeout` (or `silence`: then also went_silent) while it still
    // ran. A program that ended in time is never timed out, whatever it left running.
    bool timed_out = false;
    bool went_silent = false;
    // Karvo stopped the program because the stop descriptor woke.
    bool stopped = false;
};

// The most that is kept of one child's output (both streams together): a program gone wrong that
// prints without end must not take karvo's memory with it.
inline constexpr std::size_t CAPTURE_LIMIT = std::size_t{64} << 20;

// The failure of a program that started and printed more than CAPTURE_LIMIT: not one that could
// not be started (which has an os error number). "<program>: output larger than 64 MiB".
class OutputTooLarge : public IoError {
public:
    explicit OutputTooLarge(const std::string& program);
};

// Keeps `piece` of one child's output: appended to `kept`, the stream it came on, when the child's
// streams together (`kept_in_all` bytes so far) stay within CAPTURE_LIMIT, the string grown by
// doubling up to the cap and never past it, so that what one child's output costs stays near the
// cap however its pieces arrive. False, with nothing appended, past the cap. `limit` stands in for
// the cap where a test must reach it.
bool keep_within_capture_limit(std::string& kept, std::size_t kept_in_all, std::string_view piece,
                               std::size_t limit = CAPTURE_LIMIT);

// Runs the command to its end and collects its output. Throws IoError when the program cannot be
// started (not found: "No such file or directory (os error 2)"); a non-zero exit is not an error.
// Output beyond CAPTURE_LIMIT stops the child and throws OutputTooLarge.
Output run(const Command& cmd);
// run() for output too large to keep: standard output goes to `on_stdout` piece by piece as it
// arrives (Output::out stays empty) and is not limited, through a pipe widened so that a fast
// writer is not held up; standard error is kept, within CAPTURE_LIMIT. What on_stdout throws
// stops the child and leaves the call.
Output run_streaming(const Command& cmd, const std::function<void(std::string_view)>& on_stdout);
// Shorthand for run({argv}).
Output run(std::vector<std::string> argv);

// Runs `cmd` as root (or as `cmd.as_user`) through sudo, its argv without "sudo", its output
// captured as run() does. A limited step (a timeout, a silence limit or a stop descriptor:
// unattended work) runs `sudo -n` under its limit, in a group of its own, so it never asks: a sudo
// that asks while a clock runs is killed mid-password, and an unlimited unattended step may hang
// for ever. When sudo refuses it (exit 1, sudo's own "sudo: ..." last line: a password is required)
// while karvo has a terminal and is not root, `sudo -v` asks there, in karvo's group and without a
// limit, once a run, and the step runs again with -n; refused after that (no ticket kept, or it ran
// out), it runs as `sudo <argv>` in karvo's group without a limit, where sudo may ask. Asking only
// on a refusal spares those whose sudo needs no password. Without a terminal, or as root, the
// refusal is the answer, sudo's text in Output::err. Attended work (no limit) runs as plain `sudo
// <argv>` in karvo's group while there is a terminal. Throws IoError "cannot run sudo: <os error
// text>", the error number kept, when sudo cannot be started, and "sudo -v failed: <exit status>"
// when the asking fails.
Output run_privileged(const Command& cmd);
// Attended work as root on the inherited streams, its output shown and not captured: plain
// `sudo [-u USER] <argv>`, in karvo's group while there is a terminal. A command with a limit is
// refused (EINVAL): it is run_privileged's. Throws IoError "cannot run sudo: ..." as that does.
ExitStatus run_privileged_inherit(const Command& cmd);
// Whether sudo refused a step run_privileged ran before running anything: exit 1 and sudo's own
// "sudo: ..." as the last line of its standard error.
bool refused_by_sudo(const Output& o);
// `cmd` as run_privileged's limited step runs it, `sudo -n [-u USER] <argv>`: for the texts about
// that run (stopped_at_limit).
Command as_privileged(const Command& cmd);

// Runs the command on the inherited standard streams and waits for it. Throws IoError when it
// cannot be started. While karvo has a terminal the child shares karvo's process group, so that it
// may ask there and a Ctrl+C reaches it; otherwise it leads a group of its own. At `timeout` it is
// stopped as a captured child is. With `interactive` (the terminal is handed to the child, as for
// `logs -f`) it is run_interactive below. Without it signal handling is left alone and the call is
// safe from any thread.
ExitStatus run_inherit(const Command& cmd, bool interactive = false);
// run_inherit that also says whether the child was stopped at its limit (out and err stay empty).
Output run_inherit_output(const Command& cmd);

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

// The name of a signal ("SIGQUIT"), nullptr for one without a name here. A table alone: safe in a
// signal handler.
const char* signal_name(int sig);

// Ends this process the way the signal ends a program that does not handle it (default action,
// unblocked), so that the parent sees how it ended: after a Ctrl+C, or a reader that went away.
[[noreturn]] void end_by_signal(int sig);

// Shell-style rendering of an argument vector for log lines only (never executed).
std::string display_argv(const std::vector<std::string>& argv);

}  // namespace karvo
