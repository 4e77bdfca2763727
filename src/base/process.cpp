#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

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

RunResult spawn_and_wait(const Command& cmd, Streams streams, const sigset_t& sig_default,
                         const StdoutSink* on_stdout = nullptr) {
    if (cmd.argv.empty()) throw IoError::from_errno(EINVAL);

    Pipe in, out, err;
    if (cmd.stdin_data) make_pipe(in);
    if (streams == Streams::Capture) {
        make_pipe(out);
        make_pipe(err);
        if (on_stdout) ::fcntl(out.read.get(), F_SETPIPE_SZ, STREAM_PIPE_SIZE);
    }

    FileActions fa;
    if (cmd.cwd) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), cmd.cwd->c_str()));
    if (cmd.stdin_data) {
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), in.read.get(), STDIN_FILENO));
    } else if (streams == Streams::Capture) {
        fa.check(posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    if (streams == Streams::Capture) {
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), STDOUT_FILENO));
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), err.write.get(), STDERR_FILENO));
    }
    // Descriptors that other code opened without O_CLOEXEC must not reach the child either.
    fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1));

    SpawnAttr attr;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), &sig_default);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = cmd.argv;
    std::vector<char*> argv = c_strings(args);
    std::vector<std::string> env_strings = build_env(cmd);
    std::vector<char*> envp = c_strings(env_strings);

    SigpipeGuard sigpipe_guard;
    pid_t pid = -1;
    // posix_spawnp searches the PATH of this process, not the child's PATH, which is what we want.
    int rc = posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) throw IoError::from_errno(rc);

    in.read.reset();
    out.write.reset();
    err.write.reset();

    // Waiting on a pidfd lets one poll() watch the pipes, the child's end and the time limit; without
    // one (an old kernel) the child is polled for after its pipes have closed.
    // (glibc 2.36 declares pidfd_open without C linkage, hence the raw system call.)
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    RunResult result;
    std::string_view pending;
    if (cmd.stdin_data) {
        pending = *cmd.stdin_data;
        if (pending.empty()) {
            in.write.reset();
        } else {
            ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        }
    }

    using Clock = std::chrono::steady_clock;
    const bool has_deadline = cmd.timeout.has_value();
    const Clock::time_point deadline = has_deadline ? Clock::now() + *cmd.timeout : Clock::time_point::max();
    bool exited = false;
    char small_buf[65536];
    std::unique_ptr<char[]> big_buf(on_stdout ? new char[STREAM_READ_SIZE] : nullptr);
    char* buf = on_stdout ? big_buf.get() : small_buf;
    const std::size_t buf_size = on_stdout ? STREAM_READ_SIZE : sizeof small_buf;

    while (!exited || out.read.open() || err.read.open()) {
        int timeout_ms = -1;
        if (has_deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        const bool pipes_open = out.read.open() || err.read.open() || in.write.open();
        if (!exited && !pidfd.open() && !pipes_open) {
            if (reap(pid, WNOHANG, result.wstatus)) {
                exited = true;
                continue;
            }
            timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
        }

        pollfd fds[4];
        int nfds = 0;
        auto add = [&](const Fd& fd, short events) -> pollfd* {
            if (!fd.open()) return nullptr;
            fds[nfds] = {fd.get(), events, 0};
            return &fds[nfds++];
        };
        pollfd* p_in = add(in.write, POLLOUT);
        pollfd* p_out = add(out.read, POLLIN);
        pollfd* p_err = add(err.read, POLLIN);
        pollfd* p_pid = exited ? nullptr : add(pidfd, POLLIN);

        int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::kill(pid, SIGKILL);
            reap(pid, 0, result.wstatus);
            throw IoError::from_errno(e);
        }
        if (n == 0 && has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            if (!exited) {
                ::kill(pid, SIGKILL);
                reap(pid, 0, result.wstatus);
                exited = true;
            }
            // Whatever still holds the pipes (a grandchild) is not waited for.
            break;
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
        auto drain = [&](pollfd* p, Fd& fd, std::string& sink, const StdoutSink* to) {
            if (!p || !p->revents) return;
            ssize_t r = ::read(fd.get(), buf, buf_size);
            if (r > 0) {
                if (!to) {
                    if (result.out.size() + result.err.size() + static_cast<std::size_t>(r) > CAPTURE_LIMIT) {
                        if (!exited) {
                            ::kill(pid, SIGKILL);
                            reap(pid, 0, result.wstatus);
                        }
                        // A grandchild that still holds the pipe is not waited for either.
                        throw IoError::custom(fmt::format("{}: output larger than {} MiB", cmd.argv[0],
                                                          CAPTURE_LIMIT >> 20));
                    }
                    sink.append(buf, static_cast<std::size_t>(r));
                    return;
                }
                try {
                    (*to)(std::string_view(buf, static_cast<std::size_t>(r)));
                } catch (...) {
                    if (!exited) {
                        ::kill(pid, SIGKILL);
                        reap(pid, 0, result.wstatus);
                    }
                    throw;
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        };
        drain(p_out, out.read, result.out, on_stdout);
        drain(p_err, err.read, result.err, nullptr);
        if (p_pid && p_pid->revents) {
            exited = reap(pid, WNOHANG, result.wstatus);
            if (!exited) pidfd.reset();  // not reapable through it after all: fall back to polling
        }
    }
    return result;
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

namespace {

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

}  // namespace

std::string ExitStatus::to_string() const {
    if (signal_ == 0) return "exit status: " + std::to_string(code_);
    std::string s = "signal: " + std::to_string(signal_);
    if (const char* name = signal_name(signal_)) s += std::string(" (") + name + ")";
    return s;
}

Output run(const Command& cmd) {
    RunResult r = spawn_and_wait(cmd, Streams::Capture, sigpipe_default());
    Output o;
    o.status = ExitStatus::from_wait_status(r.wstatus);
    o.out = std::move(r.out);
    o.err = std::move(r.err);
    o.timed_out = r.timed_out;
    return o;
}

Output run_streaming(const Command& cmd, const std::function<void(std::string_view)>& on_stdout) {
    RunResult r = spawn_and_wait(cmd, Streams::Capture, sigpipe_default(), &on_stdout);
    Output o;
    o.status = ExitStatus::from_wait_status(r.wstatus);
    o.err = std::move(r.err);
    o.timed_out = r.timed_out;
    return o;
}

Output run(std::vector<std::string> argv) {
    Command cmd;
    cmd.argv = std::move(argv);
    return run(cmd);
}

ExitStatus run_inherit(const Command& cmd, bool interactive) {
    if (interactive) return run_interactive(cmd).status;
    RunResult r = spawn_and_wait(cmd, Streams::Inherit, sigpipe_default());
    return ExitStatus::from_wait_status(r.wstatus);
}

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

InteractiveExit run_interactive(const Command& cmd) {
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

    RunResult r = spawn_and_wait(cmd, Streams::Inherit, defaults);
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
