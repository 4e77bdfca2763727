#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/cleanup.hpp"

extern char** environ;

namespace karvo {

namespace {

// Closes its descriptor on every way out, so that a throw in the middle of a run leaks nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError::last_os_error();
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    posix_spawn_file_actions_t* get() { return &fa_; }
    void check(int rc) {
        if (rc != 0) throw IoError::from_errno(rc);
    }

private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The inherited environment with the command's variables laid over it.
std::vector<std::string> build_env(const Command& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : cmd.env) {
            if (k == name) {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.emplace_back(entry);
    }
    for (std::size_t i = 0; i < cmd.env.size(); ++i) {
        // A name given twice: the later value wins, as with repeated setenv().
        bool later = false;
        for (std::size_t j = i + 1; j < cmd.env.size(); ++j) later = later || cmd.env[j].first == cmd.env[i].first;
        if (!later) env.push_back(cmd.env[i].first + "=" + cmd.env[i].second);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

enum class Streams { Capture, Inherit };

using Clock = std::chrono::steady_clock;

// While the parent feeds a child's standard input, a child that stops reading must not kill the
// parent with SIGPIPE: the signal is blocked on this thread and a pending one is swallowed.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeGuard() {
        if (!sigismember(&old_, SIGPIPE)) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

struct RunResult {
    int wstatus = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool went_silent = false;
    bool stopped = false;
};

bool reap(pid_t pid, int flags, int& wstatus) {
    for (;;) {
        pid_t r = ::waitpid(pid, &wstatus, flags);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw IoError::last_os_error();
    }
}

using StdoutSink = std::function<void(std::string_view)>;

// The pipe size asked for a streamed standard output: a writer such as journalctl then fills a
// megabyte before it waits for us, and each read takes a large piece (the kernel caps it at
// /proc/sys/fs/pipe-max-size; a refusal leaves the default).
constexpr int STREAM_PIPE_SIZE = 1 << 20;
constexpr std::size_t STREAM_READ_SIZE = 1 << 20;

// How long a child stopped by karvo has between SIGTERM and SIGKILL: at a limit, the cap or a
// failed receiver, and for what a finished child left running in its group.
constexpr std::chrono::seconds STOP_GRACE{2};
// The same when the stop descriptor woke: an orderly stop asked for, such as rsync removing its
// partial file.
constexpr std::chrono::seconds ASKED_STOP_GRACE{5};
// How long what a finished child left in its group has to go by itself before it is stopped: a
// daemon that the child started leaves the group (setsid) a moment after the fork, and must not be
// caught in between.
constexpr std::chrono::seconds LEFTOVER_GRACE{1};
// How often a stop looks whether the group is gone, and how often a child is looked for without a
// pidfd to wait on.
constexpr int STOP_TICK_MS = 20;
constexpr int REAP_TICK_MS = 50;

// Whether karvo has a controlling terminal, where a child (a sudo, an ssh) may ask.
bool on_a_terminal() {
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Work nobody bounds: a person watches it (apt-get, a clone, a build), and may have to answer it.
bool attended(const Command& cmd) { return !cmd.timeout && !cmd.silence && cmd.stop_fd < 0; }

// A child in a background group that reads the terminal is stopped by the kernel (SIGTTIN), so the
// ones that may use it stay in karvo's group while there is one.
bool leads_own_group(const Command& cmd, Streams streams) {
    if (streams == Streams::Inherit || attended(cmd)) return !on_a_terminal();
    return true;
}

class ChildRun {
public:
    ChildRun(const Command& cmd, pid_t pid, bool own_group, const StdoutSink* on_stdout, ChildStart& start)
        : cmd_(cmd), pid_(pid), own_group_(own_group), on_stdout_(on_stdout), entry_(pid, own_group, start) {}

    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    bool stopping() const { return stop_at_ != Clock::time_point::max(); }
    bool killed() const { return killed_; }
    bool own_group() const { return own_group_; }
    RunResult& result() { return result_; }

    // SIGTERM now (SIGCONT too, for a process stopped by the terminal), SIGKILL after `grace`.
    void begin_stop(std::chrono::seconds grace) {
        if (stopping()) return;
        signal_child(SIGTERM);
        signal_child(SIGCONT);
        stop_at_ = Clock::now() + grace;
    }

    // SIGKILL once the grace is over.
    void kill_when_due() {
        if (stopping() && !killed_ && Clock::now() >= stop_at_) {
            signal_child(SIGKILL);
            killed_ = true;
        }
    }

    void kill_now() {
        signal_child(SIGKILL);
        killed_ = true;
    }

    // Milliseconds until the SIGKILL is due, -1 when none is.
    int ms_to_kill() const {
        if (!stopping() || killed_) return -1;
        return ms_until(stop_at_);
    }

    // Whether anything of the child's group is still there (the unreaped child included).
    bool group_alive() const { return own_group_ && (::kill(-pid_, 0) == 0 || errno == EPERM); }

    // Reaps the child if it has ended; `block` waits for that.
    void try_reap(bool block) {
        if (exited_) return;
        int wstatus = 0;
        // waitid with WNOWAIT learns of the end without reaping, so that the registry hears of
        // the reaping before the pid is free for another process.
        siginfo_t info{};
        for (;;) {
            const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
            if (r == 0) break;
            if (errno != EINTR) throw IoError::last_os_error();
        }
        if (info.si_pid != pid_) return;
        entry_.reaping();
        reap(pid_, 0, wstatus);
        result_.wstatus = wstatus;
        exited_ = true;
        leftovers_at_ = Clock::now() + LEFTOVER_GRACE;
    }

    // Whether what the finished child left has had its moment to go, and how long until then.
    bool leftovers_due() const { return exited_ && Clock::now() >= leftovers_at_; }
    int ms_to_leftovers() const { return exited_ ? ms_until(leftovers_at_) : -1; }

    // What the finished child left in its group is stopped once it has had its moment to go.
    void stop_leftovers() {
        if (exited_ && !stopping() && Clock::now() >= leftovers_at_ && group_alive()) begin_stop(STOP_GRACE);
    }

    // A piece of output arrived on stdout (to_sink) or stderr.
    void take(std::string& kept, std::string_view piece, bool to_sink) {
        if (cmd_.silence) quiet_until_ = Clock::now() + *cmd_.silence;
        if (failure_) return;  // no longer wanted: read only so that the child is not held up
        if (to_sink && on_stdout_) {
            try {
                (*on_stdout_)(piece);
            } catch (...) {
                fail(std::current_exception());
            }
            return;
        }
        if (!keep_within_capture_limit(kept, result_.out.size() + result_.err.size(), piece))
            fail(std::make_exception_ptr(OutputTooLarge(cmd_.argv[0])));
    }

    // The time limits: the command's own, and its silence.
    void check_limits(Clock::time_point deadline) {
        if (exited_ || stopping()) return;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            result_.timed_out = true;
            begin_stop(STOP_GRACE);
        } else if (now >= quiet_until_) {
            result_.timed_out = true;
            result_.went_silent = true;
            begin_stop(STOP_GRACE);
        }
    }

    Clock::time_point quiet_until() const { return quiet_until_; }
    void start_silence_clock() {
        if (cmd_.silence) quiet_until_ = Clock::now() + *cmd_.silence;
    }

    void asked_to_stop() {
        if (exited_ || stopping()) return;
        result_.stopped = true;
        begin_stop(ASKED_STOP_GRACE);
    }

    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    static int ms_until(Clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }

private:
    void fail(std::exception_ptr e) {
        failure_ = std::move(e);
        begin_stop(STOP_GRACE);
    }

    void signal_child(int sig) {
        if (own_group_) {
            ::kill(-pid_, sig);  // the group: whatever the child started goes with it
        } else if (!exited_) {
            ::kill(pid_, sig);  // not reaped yet, so still this child's pid
        }
    }

    const Command& cmd_;
    pid_t pid_;
    bool own_group_;
    const StdoutSink* on_stdout_;
    RunningChild entry_;
    RunResult result_;
    bool exited_ = false;
    bool killed_ = false;
    Clock::time_point stop_at_ = Clock::time_point::max();
    Clock::time_point quiet_until_ = Clock::time_point::max();
    Clock::time_point leftovers_at_ = Clock::time_point::max();
    std::exception_ptr failure_;
};

// What a child is given before its program starts, whichever way it is started.
struct ChildSetup {
    const char* cwd = nullptr;
    int stdin_fd = -1;        // put on standard input
    bool stdin_null = false;  // /dev/null on standard input instead
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool own_group = false;
    const sigset_t* sig_default = nullptr;  // signals set back to their default action
    int pass_fd = -1;                       // kept open, at its number
    bool ends_with_parent = false;          // SIGKILL when the starting thread ends
};

pid_t spawn(const ChildSetup& setup, std::vector<char*>& argv, std::vector<char*>& envp) {
    FileActions fa;
    if (setup.cwd) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), setup.cwd));
    if (setup.stdin_fd >= 0) {
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), setup.stdin_fd, STDIN_FILENO));
    } else if (setup.stdin_null) {
        fa.check(posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    if (setup.stdout_fd >= 0)
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), setup.stdout_fd, STDOUT_FILENO));
    if (setup.stderr_fd >= 0)
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), setup.stderr_fd, STDERR_FILENO));
    // Descriptors that other code opened without O_CLOEXEC must not reach the child either.
    fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1));

    SpawnAttr attr;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), setup.sig_default);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup.own_group) {
        posix_spawnattr_setpgroup(attr.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attr.get(), flags);

    pid_t pid = -1;
    // posix_spawnp searches the PATH of this process, not the child's PATH, which is what we want.
    const int rc = posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) throw IoError::from_errno(rc);
    return pid;
}

// The file posix_spawnp would run: `name` itself when it holds a '/', else the first regular,
// executable file of that name in the folders of this process's PATH.
std::string program_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view folders = path && *path ? path : "/bin:/usr/bin";
    int error = ENOENT;
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (colon == std::string_view::npos) throw IoError::from_errno(error);
        folders.remove_prefix(colon + 1);
    }
}

// Closes every descriptor from 3 on but `keep_a` and `keep_b`. Only system calls: it runs between
// fork and exec.
void close_others(int keep_a, int keep_b, int open_max) {
    int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    int from = STDERR_FILENO + 1;
    for (int k : keep) {
        if (k < from) continue;
        if (k > from && ::syscall(SYS_close_range, from, k - 1, 0) != 0)
            for (int fd = from; fd < k; ++fd) ::close(fd);
        from = k + 1;
    }
    if (::syscall(SYS_close_range, from, ~0U, 0) != 0)
        for (int fd = from; fd < open_max; ++fd) ::close(fd);
}

// The child's side of fork_and_exec: only system calls, the allocating done before the fork. A
// failure is written to `report` (close-on-exec, so that a started program closes it) as its errno.
[[noreturn]] void exec_child(const ChildSetup& setup, pid_t parent, int open_max, const char* file,
                             char* const argv[], char* const envp[], int report) {
    const auto fail = [report] {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    if (setup.ends_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        // A parent that ended before the request sends nothing: the child ends here instead.
        if (::getppid() != parent) ::_exit(127);
    }
    if (setup.own_group && ::setpgid(0, 0) != 0) fail();
    if (setup.cwd && ::chdir(setup.cwd) != 0) fail();
    const auto onto = [&](int fd, int target) {
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) fail();
        } else if (::dup2(fd, target) < 0) {
            fail();
        }
    };
    if (setup.stdin_fd >= 0) {
        onto(setup.stdin_fd, STDIN_FILENO);
    } else if (setup.stdin_null) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0) fail();
        if (null != STDIN_FILENO) {
            onto(null, STDIN_FILENO);
            ::close(null);
        }
    }
    if (setup.stdout_fd >= 0) onto(setup.stdout_fd, STDOUT_FILENO);
    if (setup.stderr_fd >= 0) onto(setup.stderr_fd, STDERR_FILENO);
    if (setup.pass_fd >= 0 && ::fcntl(setup.pass_fd, F_SETFD, 0) != 0) fail();
    close_others(setup.pass_fd, report, open_max);
    // As posix_spawn leaves them: karvo's handlers gone before any signal is let in, the chosen
    // signals at their default, none blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && !sigismember(setup.sig_default, sig)))
            continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(file, argv, envp);
    fail();
    ::_exit(127);
}

// posix_spawn cannot ask for the parent's death signal in the child: fork, set the child up, exec.
// Returns once the program has started (its exec succeeded); a failure to start it is thrown as
// posix_spawnp would report it, the child reaped.
pid_t fork_and_exec(const ChildSetup& setup, std::vector<char*>& argv, std::vector<char*>& envp) {
    // Below 3 it would be overwritten by a standard stream.
    if (setup.pass_fd >= 0 && setup.pass_fd <= STDERR_FILENO) throw IoError::from_errno(EINVAL);
    const std::string file = program_on_path(argv[0]);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    Pipe report;
    make_pipe(report);
    const pid_t parent = ::getpid();
    // Blocked across the fork, so that no handler of karvo's runs in the child before its reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(setup, parent, open_max > 0 ? static_cast<int>(std::min<long>(open_max, 1 << 20)) : 1024,
                   file.c_str(), argv.data(), envp.data(), report.write.get());
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw IoError::from_errno(fork_error);
    report.write.reset();
    int child_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report.read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int wstatus = 0;
        reap(pid, 0, wstatus);
        throw IoError::from_errno(child_error);
    }
    return pid;
}

RunResult spawn_and_wait(const Command& cmd, Streams streams, const sigset_t& sig_default,
                         const StdoutSink* on_stdout = nullptr, bool keep_group = false) {
    // A user to run as is sudo's to honour (run_privileged), never dropped silently.
    if (cmd.argv.empty() || cmd.as_user) throw IoError::from_errno(EINVAL);

    Pipe in, out, err;
    if (cmd.stdin_data) make_pipe(in);
    if (streams == Streams::Capture) {
        make_pipe(out);
        make_pipe(err);
        if (on_stdout) ::fcntl(out.read.get(), F_SETPIPE_SZ, STREAM_PIPE_SIZE);
        // Read without blocking: the last pieces are taken once the child's group is gone, whoever
        // else may still hold the pipe.
        for (const Fd* fd : {&out.read, &err.read})
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }

    const bool own_group = !keep_group && leads_own_group(cmd, streams);
    std::vector<std::string> args = cmd.argv;
    std::vector<char*> argv = c_strings(args);
    std::vector<std::string> env_strings = build_env(cmd);
    std::vector<char*> envp = c_strings(env_strings);
    ChildSetup setup;
    setup.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
    if (cmd.stdin_data) {
        setup.stdin_fd = in.read.get();
    } else {
        setup.stdin_null = streams == Streams::Capture;
    }
    if (streams == Streams::Capture) {
        setup.stdout_fd = out.write.get();
        setup.stderr_fd = err.write.get();
    }
    setup.own_group = own_group;
    setup.sig_default = &sig_default;
    setup.pass_fd = cmd.pass_fd;
    setup.ends_with_parent = cmd.ends_with_karvo;

    SigpipeGuard sigpipe_guard;
    ChildStart start;
    const pid_t pid =
        cmd.ends_with_karvo || cmd.pass_fd >= 0 ? fork_and_exec(setup, argv, envp) : spawn(setup, argv, envp);

    in.read.reset();
    out.write.reset();
    err.write.reset();

    ChildRun child(cmd, pid, own_group, on_stdout, start);
    // Waiting on a pidfd lets one poll() watch the pipes, the child's end and the time limit; without
    // one (an old kernel) the child is looked for every REAP_TICK_MS.
    // (glibc 2.36 declares pidfd_open without C linkage, hence the raw system call.)
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::string_view pending;
    if (cmd.stdin_data) {
        pending = *cmd.stdin_data;
        if (pending.empty()) {
            in.write.reset();
        } else {
            ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        }
    }

    const Clock::time_point deadline = cmd.timeout ? Clock::now() + *cmd.timeout : Clock::time_point::max();
    child.start_silence_clock();
    char small_buf[65536];
    std::unique_ptr<char[]> big_buf(on_stdout ? new char[STREAM_READ_SIZE] : nullptr);
    char* buf = on_stdout ? big_buf.get() : small_buf;
    const std::size_t buf_size = on_stdout ? STREAM_READ_SIZE : sizeof small_buf;
    RunResult& result = child.result();

    // Reads what the pipe holds, in at most `reads` pieces; closes it at its end. One piece per
    // wake-up while the child runs, so that a writer without pause cannot hold up the limits.
    auto drain = [&](Fd& fd, std::string& kept, bool to_sink, int reads) {
        while (reads > 0) {
            const ssize_t r = ::read(fd.get(), buf, buf_size);
            if (r > 0) {
                child.take(kept, std::string_view(buf, static_cast<std::size_t>(r)), to_sink);
                --reads;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) return;
            fd.reset();
            return;
        }
    };
    // The last pieces, once nothing of the child's group can write any more: what a pipe holds is
    // a few megabytes at most, unless a program that left the group keeps writing.
    constexpr int kLastReads = 64;

    for (;;) {
        child.check_limits(deadline);
        child.kill_when_due();
        child.stop_leftovers();
        const bool pipes_open = out.read.open() || err.read.open();
        if (child.exited()) {
            // Done when the child's group is gone (or killed); what the pipes still hold is
            // taken, and whoever else holds them (a program that left the group) is not waited for.
            // A child in karvo's group is waited for until its pipes close, or for as long as its
            // leftovers would have had before being stopped: a daemon it started may hold them.
            const bool done = child.own_group() ? !child.group_alive() || child.killed()
                                                : !pipes_open || child.leftovers_due();
            if (done) {
                if (out.read.open()) drain(out.read, result.out, true, kLastReads);
                if (err.read.open()) drain(err.read, result.err, false, kLastReads);
                break;
            }
        }
        if (child.stopping()) in.write.reset();

        int timeout_ms = -1;
        auto at_most = [&](int ms) {
            if (ms >= 0 && (timeout_ms < 0 || ms < timeout_ms)) timeout_ms = ms;
        };
        if (!child.exited() && !child.stopping()) {
            if (deadline != Clock::time_point::max()) at_most(ChildRun::ms_until(deadline));
            if (child.quiet_until() != Clock::time_point::max()) at_most(ChildRun::ms_until(child.quiet_until()));
        }
        if (child.exited() && !child.own_group()) at_most(child.ms_to_leftovers());
        at_most(child.ms_to_kill());
        if (child.stopping() || (child.exited() && child.own_group())) at_most(STOP_TICK_MS);
        if (!child.exited() && !pidfd.open()) at_most(REAP_TICK_MS);

        pollfd fds[5];
        int nfds = 0;
        auto add = [&](int fd, short events) -> pollfd* {
            if (fd < 0) return nullptr;
            fds[nfds] = {fd, events, 0};
            return &fds[nfds++];
        };
        pollfd* p_in = add(in.write.get(), POLLOUT);
        pollfd* p_out = add(out.read.get(), POLLIN);
        pollfd* p_err = add(err.read.get(), POLLIN);
        pollfd* p_pid = child.exited() ? nullptr : add(pidfd.get(), POLLIN);
        pollfd* p_stop = child.exited() || child.stopping() ? nullptr : add(cmd.stop_fd, POLLIN);

        const int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            child.kill_now();
            child.try_reap(true);
            throw IoError::from_errno(e);
        }

        if (p_in && p_in->revents) {
            ssize_t w = ::write(in.write.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
            if (w > 0) {
                pending.remove_prefix(static_cast<std::size_t>(w));
                if (pending.empty()) in.write.reset();
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                in.write.reset();  // EPIPE: the child does not want the rest
            }
        }
        if (p_out && p_out->revents) drain(out.read, result.out, true, 1);
        if (p_err && p_err->revents) drain(err.read, result.err, false, 1);
        if (p_stop && p_stop->revents) child.asked_to_stop();
        if (p_pid && p_pid->revents) {
            child.try_reap(false);
            if (!child.exited()) pidfd.reset();  // not reapable through it after all: look for it by ticks
        } else if (!child.exited() && !pidfd.open()) {
            child.try_reap(false);
        }
    }
    child.rethrow_failure();
    return std::move(result);
}

sigset_t sigpipe_default() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int wstatus) {
    if (WIFSIGNALED(wstatus)) return signaled(WTERMSIG(wstatus));
    if (WIFEXITED(wstatus)) return exited(WEXITSTATUS(wstatus));
    return exited(wstatus);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

std::string ExitStatus::to_string() const {
    if (signal_ == 0) return "exit status: " + std::to_string(code_);
    std::string s = "signal: " + std::to_string(signal_);
    if (const char* name = signal_name(signal_)) s += std::string(" (") + name + ")";
    return s;
}

OutputTooLarge::OutputTooLarge(const std::string& program)
    : IoError(IoError::custom(fmt::format("{}: output larger than {} MiB", program, CAPTURE_LIMIT >> 20))) {}

bool keep_within_capture_limit(std::string& kept, std::size_t kept_in_all, std::string_view piece,
                               std::size_t limit) {
    if (kept_in_all + piece.size() > limit) return false;
    const std::size_t need = kept.size() + piece.size();
    if (need > kept.capacity()) kept.reserve(std::min(std::max(need, 2 * kept.capacity()), limit));
    kept.append(piece);
    return true;
}

namespace {

Output output_of(RunResult&& r) {
    Output o;
    o.status = ExitStatus::from_wait_status(r.wstatus);
    o.out = std::move(r.out);
    o.err = std::move(r.err);
    o.timed_out = r.timed_out;
    o.went_silent = r.went_silent;
    o.stopped = r.stopped;
    return o;
}

}  // namespace

Output run(const Command& cmd) { return output_of(spawn_and_wait(cmd, Streams::Capture, sigpipe_default())); }

Output run_streaming(const Command& cmd, const std::function<void(std::string_view)>& on_stdout) {
    return output_of(spawn_and_wait(cmd, Streams::Capture, sigpipe_default(), &on_stdout));
}

Output run(std::vector<std::string> argv) {
    Command cmd;
    cmd.argv = std::move(argv);
    return run(cmd);
}

ExitStatus run_inherit(const Command& cmd, bool interactive) {
    if (interactive) return run_interactive(cmd).status;
    return run_inherit_output(cmd).status;
}

Output run_inherit_output(const Command& cmd) {
    return output_of(spawn_and_wait(cmd, Streams::Inherit, sigpipe_default()));
}

namespace {

// Whether `sudo -v` was asked in this run: it is asked once, whatever came of it.
std::mutex g_sudo_asking;
bool g_sudo_asked = false;

// `cmd` run by sudo: `sudo [-n] [-u USER] <argv>`.
Command via_sudo(const Command& cmd, bool non_interactive) {
    Command step = cmd;
    step.as_user.reset();
    step.argv = {"sudo"};
    if (non_interactive) step.argv.emplace_back("-n");
    if (cmd.as_user) {
        step.argv.emplace_back("-u");
        step.argv.push_back(*cmd.as_user);
    }
    step.argv.insert(step.argv.end(), cmd.argv.begin(), cmd.argv.end());
    return step;
}

// Runs a sudo; one that cannot be started says so (a host without sudo: root on a Debian with a
// root password), the os error number kept. Output past the cap keeps its own text.
RunResult run_sudo(const Command& cmd, Streams streams, bool in_karvos_group) {
    try {
        return spawn_and_wait(cmd, streams, sigpipe_default(), nullptr, in_karvos_group);
    } catch (const OutputTooLarge&) {
        throw;
    } catch (const IoError& e) {
        throw IoError::in_context("cannot run sudo: ", e);
    }
}

}  // namespace

// sudo refused the step before running anything: it ends with 1 and its own text last. (A
// program run by sudo that ends with 1 and prints "sudo: " itself reads as a refusal too; the
// asking that follows then changes nothing but the asking.)
bool refused_by_sudo(const Output& o) {
    if (o.timed_out || o.stopped || o.status.code() != 1) return false;
    std::string_view err = o.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    const std::size_t start = err.rfind('\n');
    return err.substr(start == std::string_view::npos ? 0 : start + 1).starts_with("sudo: ");
}

Command as_privileged(const Command& cmd) { return via_sudo(cmd, true); }

ExitStatus run_privileged_inherit(const Command& cmd) {
    if (cmd.argv.empty() || cmd.timeout || cmd.silence) throw IoError::from_errno(EINVAL);
    return ExitStatus::from_wait_status(run_sudo(via_sudo(cmd, false), Streams::Inherit, false).wstatus);
}

Output run_privileged(const Command& cmd) {
    if (cmd.argv.empty()) throw IoError::from_errno(EINVAL);
    // Attended: sudo may ask as it always has, in karvo's group while there is a terminal.
    if (attended(cmd)) return output_of(run_sudo(via_sudo(cmd, false), Streams::Capture, false));
    const Command step = via_sudo(cmd, true);
    Output out = output_of(run_sudo(step, Streams::Capture, false));
    // Root is never asked; without a terminal nobody could answer.
    if (!refused_by_sudo(out) || ::geteuid() == 0 || !on_a_terminal()) return out;
    {
        const std::lock_guard<std::mutex> lock(g_sudo_asking);
        if (!g_sudo_asked) {
            g_sudo_asked = true;
            // On the terminal and without a limit: a person types the password.
            const Command ask{.argv = {"sudo", "-v"}, .env = cmd.env};
            const ExitStatus asked = ExitStatus::from_wait_status(run_sudo(ask, Streams::Inherit, true).wstatus);
            if (!asked.success()) throw IoError::custom("sudo -v failed: " + asked.to_string());
            out = output_of(run_sudo(step, Streams::Capture, false));
            if (!refused_by_sudo(out)) return out;
        }
    }
    // No ticket kept, or it ran out: sudo asks for this step itself, with nobody's clock on it.
    Command asking = via_sudo(cmd, false);
    asking.timeout.reset();
    asking.silence.reset();
    return output_of(run_sudo(asking, Streams::Capture, true));
}

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

InteractiveExit run_interactive(const Command& cmd) {
    // The cleanup's handlers first, so that the ones saved and put back below include them.
    watch_end_signals();
    // SIGINT is caught rather than ignored, so that karvo learns whether the Ctrl+C was meant for
    // it too; a caught signal goes back to its default in the child at exec. SIGQUIT is ignored.
    struct sigaction note = {};
    struct sigaction ignore = {};
    note.sa_handler = note_interrupt;
    note.sa_flags = SA_RESTART;
    sigemptyset(&note.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int {}, old_quit {};
    sigaction(SIGINT, nullptr, &old_int);
    // Told to ignore SIGINT by whoever started karvo (a background job of a script): the child
    // inherits that, and no terminal interrupt can reach either of them.
    const bool int_ignored = old_int.sa_handler == SIG_IGN;
    g_interrupted = 0;
    if (!int_ignored) sigaction(SIGINT, &note, nullptr);
    sigaction(SIGQUIT, &ignore, &old_quit);

    // The child gets back the default of SIGQUIT unless karvo was already told to ignore it.
    sigset_t defaults = sigpipe_default();
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);

    struct Restore {
        struct sigaction& i;
        struct sigaction& q;
        ~Restore() {
            sigaction(SIGINT, &i, nullptr);
            sigaction(SIGQUIT, &q, nullptr);
        }
    } restore{old_int, old_quit};

    // The child keeps karvo's group: it is the one the terminal's keys reach.
    RunResult r = spawn_and_wait(cmd, Streams::Inherit, defaults, nullptr, true);
    return {ExitStatus::from_wait_status(r.wstatus), g_interrupted != 0};
}

void end_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // a signal whose default action does not end the process
}

std::string display_argv(const std::vector<std::string>& argv) {
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("@%+=:,./-_", c) != nullptr;
    };
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ' ';
        const std::string& a = argv[i];
        bool plain = !a.empty();
        for (char c : a) plain = plain && c != '\0' && safe(c);
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
    }
    return out;
}

}  // namespace karvo
