#include "base/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

struct TempRecord {
    std::uint64_t id;
    std::filesystem::path path;
    TemporaryKind kind;
    bool identified;  // dev and ino are the temporary's own
    dev_t dev;
    ino_t ino;
    int lock_fd;
};

struct ChildRecord {
    std::uint64_t id;
    pid_t pid;
    bool group;
    bool reaped;
    bool held;  // started by a thread that holds work (HeldWork)
};

struct Registry {
    std::mutex mutex;
    std::vector<TempRecord> temporaries;
    std::vector<ChildRecord> children;
    std::uint64_t next_id = 1;
    void (*restorer)() = nullptr;
    int starting = 0;  // children being started, not yet entered
    std::condition_variable started;
    int writing = 0;  // files being written over in place, and work held whole (HeldWork)
    std::condition_variable written;
    // The window of HeldSignals: when a signal held in it acts all the same, and what the cleanup
    // thread waits on for the window's end.
    std::chrono::steady_clock::time_point hold_limit;
    std::condition_variable hold_closed;
};

// Never destroyed: the cleanup thread may still use it while another thread runs exit().
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

std::atomic<bool> g_ending{false};
// Held work (HeldWork) of this thread: a cleanup waits for it before it takes its list of
// temporaries, so what the work makes meanwhile is still entered, and removed if the work leaves it.
thread_local int t_held_work = 0;

// ---- the signals and the thread ----------------------------------------------------------------

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The other signals whose default action ends karvo and that someone may send it on purpose
// (Ctrl-\, a supervisor's or a script's kill, a timer, a UPS daemon): taken only while a window of
// HeldSignals is open, and held there as the end signals are. Not SIGPIPE (SigpipeGuard's), nor the
// signals of a fault or a resource limit (SIGSEGV, SIGXCPU, SIGXFSZ …), nor the real-time ones.
constexpr int kHeldOnlySignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                                    SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

std::once_flag g_watch_once;
int g_wake_fd = -1;
std::atomic<bool> g_watching{false};  // the thread runs
std::atomic<int> g_caught{0};

// The window of HeldSignals, one word that the handler and the window's owner change by exchange
// alone, so that a signal is either held in the window or acts as it would without one, never lost
// between the two: no window, a window holding nothing, the signal it holds, or a window whose
// limit passed with a signal in it (acting by then).
constexpr int kNoWindow = 0;
constexpr int kWindowOpen = -1;
constexpr int kWindowSpent = -2;
std::atomic<int> g_window{kNoWindow};
// A signal held until its window was released: karvo ends by it once the run has reported.
std::atomic<int> g_due{0};
// What the window's owner says of the first signal held ("<signal> held: <text>"), written while no
// window is open and read by the handler only while one is.
char g_held_text[512];
std::size_t g_held_text_size = 0;

// The line of the first signal held, from the handler: one write(2) of a buffer on its stack.
void say_held(int sig) {
    char line[sizeof g_held_text + 32];
    std::size_t n = 0;
    const auto add = [&](const char* text, std::size_t size) {
        for (std::size_t i = 0; i < size && n < sizeof line - 1; ++i) line[n++] = text[i];
    };
    const char* name = signal_name(sig);
    if (name == nullptr) name = "a signal";
    std::size_t name_size = 0;
    while (name[name_size] != '\0') ++name_size;
    add(name, name_size);
    add(" held: ", 7);
    add(g_held_text, g_held_text_size);
    line[n++] = '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
}

void wake_cleanup_thread() {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(g_wake_fd, &one, sizeof one);
    (void)ignored;
}

extern "C" void note_end_signal(int sig) {
    const int saved = errno;
    int window = g_window.load();
    for (;;) {
        if (window == kWindowOpen) {
            if (!g_window.compare_exchange_weak(window, sig)) continue;
            say_held(sig);
            break;
        }
        if (window > 0) break;  // one is held already: this one too
        int none = 0;
        g_caught.compare_exchange_strong(none, sig);
        break;
    }
    wake_cleanup_thread();
    errno = saved;
}

// Takes `sig` as an end signal, noted for the cleanup thread; whether it was taken.
bool take_end_signal(int sig) { return take_default_signal(sig, note_end_signal); }

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

// The targets of a signal to the children (with `held_only`, those of held work): each group, or a
// child alone until it is reaped (then its pid may be another process's). SIGCONT after SIGTERM, so
// that a stopped process (one that read the terminal from the background) acts on it.
// Under the registry's lock.
void signal_children_locked(Registry& r, int sig, bool held_only) noexcept {
    for (const ChildRecord& c : r.children) {
        if ((!c.group && c.reaped) || (held_only && !c.held)) continue;
        const pid_t target = c.group ? -c.pid : c.pid;
        ::kill(target, sig);
        if (sig == SIGTERM) ::kill(target, SIGCONT);
    }
}

void signal_children(Registry& r, int sig, bool held_only = false) {
    const std::lock_guard lock(r.mutex);
    signal_children_locked(r, sig, held_only);
}

bool children_left(Registry& r) {
    const std::lock_guard lock(r.mutex);
    for (const ChildRecord& c : r.children) {
        if (c.group ? (::kill(-c.pid, 0) == 0 || errno == EPERM) : !c.reaped) return true;
    }
    return false;
}

void wait_for_children(Registry& r, std::chrono::milliseconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (children_left(r) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Removes a temporary that still stands where it was made: a file or folder that has taken its
// name since is not ours, and a link is never followed.
void remove_temporary(const std::filesystem::path& path, TemporaryKind kind, bool identified, dev_t dev,
                      ino_t ino) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (identified && (st.st_dev != dev || st.st_ino != ino)) return;
    if (kind == TemporaryKind::Folder) {
        if (!S_ISDIR(st.st_mode)) return;
        std::error_code ec;
        remove_temporary_tree(path, ec);
    } else if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
    }
}

// Ends the children, removes the temporaries, puts the terminal back. Nothing here logs: the
// thread that holds the logger's lock may be one that now waits for the end.
void clean_up() {
    Registry& r = registry();
    {
        // From here no child starts; the ones starting now are entered first (a start takes
        // milliseconds: the bound only keeps a wedged one from holding the end).
        std::unique_lock lock(r.mutex);
        g_ending.store(true);
        r.started.wait_for(lock, std::chrono::seconds(2), [&] { return r.starting == 0; });
    }
    // Held work waits for its child, a query, which could take to its own limit: it is ended now,
    // and the work, which sees the cleanup under way, ends in turn.
    signal_children(r, SIGTERM, true);
    {
        std::unique_lock lock(r.mutex);
        const auto no_work = [&] { return r.writing == 0; };
        if (!r.written.wait_for(lock, std::chrono::seconds(2), no_work)) {
            lock.unlock();
            signal_children(r, SIGKILL, true);
            lock.lock();
        }
        // A write in place is waited for to its end: cut short, it would leave the file cut.
        r.written.wait(lock, no_work);
    }
    signal_children(r, SIGTERM);
    wait_for_children(r, std::chrono::seconds(2));
    signal_children(r, SIGKILL);
    wait_for_children(r, std::chrono::seconds(1));

    std::vector<TempRecord> temporaries;
    void (*restore)() = nullptr;
    {
        const std::lock_guard lock(r.mutex);
        temporaries = r.temporaries;
        restore = r.restorer;
    }
    // The newest first: what was made inside a temporary folder goes before the folder.
    for (auto it = temporaries.rbegin(); it != temporaries.rend(); ++it)
        remove_temporary(it->path, it->kind, it->identified, it->dev, it->ino);
    if (restore) restore();
}

// Whether karvo is to end now: a signal noted outside a window, one held past its window's limit,
// or one whose window closed unreleased. A held one is waited with until its window ends; one due
// is left for the run's end, as is a wake-up with nothing to act on.
bool signal_acts_now(Registry& r) {
    std::unique_lock lock(r.mutex);
    for (;;) {
        if (g_caught.load() != 0) return true;
        int held = g_window.load();
        if (held <= 0) return false;
        const bool closed = r.hold_closed.wait_until(lock, r.hold_limit, [] {
            return g_window.load() <= 0 || g_caught.load() != 0;
        });
        if (closed) continue;
        if (g_window.compare_exchange_strong(held, kWindowSpent)) {
            int none = 0;
            g_caught.compare_exchange_strong(none, held);
        }
    }
}

void cleanup_thread() {
    Registry& r = registry();
    do {
        std::uint64_t count = 0;
        while (::read(g_wake_fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
            if (errno != EINTR) return;  // cannot happen on an eventfd; the signals then keep their effect
        }
    } while (!signal_acts_now(r));
    // The signal that was held comes first: the run ends as it would have ended it.
    const int due = g_due.load();
    const int sig = due != 0 ? due : g_caught.load();
    clean_up();
    end_by_signal(sig);
}

void start_watch() {
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (g_wake_fd < 0) return;  // no cleanup then: the signals keep their default action
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : kEndSignals) sigaddset(&ends, sig);
    // Born with the signals blocked: it never takes one itself, so a caller that blocks them in its
    // own threads to read them (the HA daemon) still gets every one. SIGCONT too: the fleet's calls
    // count the continues from the pending set (fleet/deadline.hpp).
    sigset_t old;
    sigset_t born = ends;
    sigaddset(&born, SIGCONT);
    for (int sig : kHeldOnlySignals) sigaddset(&born, sig);
    ::pthread_sigmask(SIG_BLOCK, &born, &old);
    bool started = false;
    try {
        start_thread(cleanup_thread).detach();
        started = true;
    } catch (const IoError&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return;
    g_watching.store(true);
    for (int sig : kEndSignals) take_end_signal(sig);
}

}  // namespace

bool take_default_signal(int sig, void (*handler)(int)) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction ours {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    return ::sigaction(sig, &ours, nullptr) == 0;
}

void watch_end_signals() { std::call_once(g_watch_once, start_watch); }

void clean_up_where_it_stands() noexcept {
    Registry& r = registry();
    // The registry may be held by this very thread, stopped midway through an entry: a few tries,
    // never a wait, and nothing done without it.
    std::unique_lock lock(r.mutex, std::defer_lock);
    for (int tries = 0; !lock.try_lock(); ++tries) {
        if (tries == 50) return;
        ::usleep(2000);
    }
    g_ending.store(true);
    signal_children_locked(r, SIGTERM, false);
    // Held work (a restore) undoes itself or is finished by the next run from its journal: its
    // temporaries may hold what it set aside, and stay. So do all while a file is written over in
    // place, whose thread may be making one.
    if (r.writing == 0) {
        for (auto it = r.temporaries.rbegin(); it != r.temporaries.rend(); ++it) {
            try {
                remove_temporary(it->path, it->kind, it->identified, it->dev, it->ino);
            } catch (...) {
            }
        }
    }
    if (r.restorer) r.restorer();
}

void end_run_by_signal(int sig) {
    if (g_watching.load()) {
        note_end_signal(sig);
        wait_forever();
    }
    end_by_signal(sig);
}

// A signal noted is one the cleanup thread will end karvo by (it is noted only while the thread
// runs): until the thread wakes, a run that looked only at g_ending would go on to its own end and
// exit, the signal lost.
bool cleanup_under_way() { return g_ending.load() || g_caught.load() != 0; }

void wait_if_cleanup_under_way() {
    if (cleanup_under_way()) wait_forever();
}

// ---- the held window -------------------------------------------------------------------------------

HeldSignals::HeldSignals(std::chrono::milliseconds limit, std::string_view held_text) {
    watch_end_signals();
    if (!g_watching.load()) return;  // no thread to act on a held signal: none is held
    wait_if_cleanup_under_way();
    Registry& r = registry();
    {
        // Windows open and close under the lock, and the handler reads the text only while one is
        // open: with none open, nobody reads it.
        const std::lock_guard lock(r.mutex);
        if (g_window.load() != kNoWindow) return;  // one is open already
        g_held_text_size = std::min(held_text.size(), sizeof g_held_text);
        std::copy_n(held_text.data(), g_held_text_size, g_held_text);
    }
    // Taken before the window opens: one that comes first ends karvo by the cleanup, which removes
    // what the run made, as its default action would not.
    for (std::size_t i = 0; i < std::size(kHeldOnlySignals); ++i)
        if (take_end_signal(kHeldOnlySignals[i])) taken_ |= 1U << i;
    const std::lock_guard lock(r.mutex);
    int none = kNoWindow;
    if (!g_window.compare_exchange_strong(none, kWindowOpen)) {
        give_back_signals();
        return;
    }
    r.hold_limit = std::chrono::steady_clock::now() + limit;
    open_ = true;
}

void HeldSignals::give_back_signals() noexcept {
    // A signal noted by the handler meanwhile acts by the cleanup thread all the same: it reads
    // what was noted, not the handler.
    for (std::size_t i = 0; i < std::size(kHeldOnlySignals); ++i)
        if (taken_ & (1U << i)) ::signal(kHeldOnlySignals[i], SIG_DFL);
    taken_ = 0;
}

HeldSignals::~HeldSignals() { close(false); }

void HeldSignals::release() { close(true); }

void HeldSignals::close(bool reached_end) {
    if (!open_) return;
    open_ = false;
    Registry& r = registry();
    int held = 0;
    {
        const std::lock_guard lock(r.mutex);
        held = g_window.exchange(kNoWindow);
        if (held > 0) {
            if (reached_end) {
                g_due.store(held);
            } else {
                int none = 0;
                g_caught.compare_exchange_strong(none, held);
            }
        }
        r.hold_closed.notify_all();
    }
    // From here a signal is noted outside the window: it acts as it would without one.
    give_back_signals();
    if (held <= 0 || reached_end) return;
    // The step failed under a held signal: it acts now, and this thread goes no further.
    wake_cleanup_thread();
    wait_forever();
}

int held_signal() {
    const int held = g_window.load();
    return held > 0 ? held : g_due.load();
}

void end_run_if_signal_due() {
    const int due = g_due.load();
    if (due == 0) return;
    int none = 0;
    g_caught.compare_exchange_strong(none, due);
    wake_cleanup_thread();
    wait_forever();
}

// ---- temporaries ---------------------------------------------------------------------------------

HeldTemporary::HeldTemporary(const std::filesystem::path& path, TemporaryKind kind, int fd) {
    watch_end_signals();
    const int lock_fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3)
                                : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool identified = lock_fd >= 0 && ::fstat(lock_fd, &st) == 0;
    // Ours alone, as it was just made; a file system without locks leaves it unlocked.
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX | LOCK_NB);
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        if (!g_ending.load() || t_held_work > 0) {
            id_ = r.next_id++;
            r.temporaries.push_back({id_, path, kind, identified, st.st_dev, st.st_ino, lock_fd});
            return;
        }
    }
    // Made after the cleanup took its list: gone at once, and this thread goes no further.
    remove_temporary(path, kind, identified, st.st_dev, st.st_ino);
    wait_forever();
}

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept : id_(other.id_) { other.id_ = 0; }

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
    if (this != &other) {
        release();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

HeldTemporary::~HeldTemporary() { release(); }

void HeldTemporary::release() noexcept {
    if (id_ == 0) return;
    Registry& r = registry();
    int lock_fd = -1;
    {
        const std::lock_guard lock(r.mutex);
        for (auto it = r.temporaries.begin(); it != r.temporaries.end(); ++it) {
            if (it->id != id_) continue;
            lock_fd = it->lock_fd;
            r.temporaries.erase(it);
            break;
        }
    }
    if (lock_fd >= 0) ::close(lock_fd);
    id_ = 0;
}

// ---- children ------------------------------------------------------------------------------------

namespace {

// The refusal of a start within held work once a cleanup is under way.
[[noreturn]] void cleanup_refuse_held_start() {
    throw IoError::custom("not started: karvo is ending on a signal");
}

// Counts one more of the work a cleanup waits for (`count` of the registry), unless a cleanup is
// under way: then none begins, and the calling thread waits there for the end; unless it holds
// work, which the cleanup waits for in turn: there the start is refused, and the work ends.
void begin_awaited(int Registry::*count) {
    watch_end_signals();
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        if (!g_ending.load()) {
            ++(r.*count);
            return;
        }
        if (t_held_work > 0) cleanup_refuse_held_start();
    }
    wait_forever();
}

// Counts one less of that work, waking a cleanup that waits on `done` once none is left. Under the
// registry's lock.
void end_awaited_locked(int Registry::*count, std::condition_variable Registry::*done) noexcept {
    Registry& r = registry();
    if (--(r.*count) == 0) (r.*done).notify_all();
}

}  // namespace

ChildStart::ChildStart() {
    // Held work is what the cleanup waits for: its thread may not wait for the cleanup in turn. Its
    // child is refused instead, from the moment the signal is noted, as the work's own steps stop
    // (stop_if_signalled), and the work ends.
    if (t_held_work > 0 && cleanup_under_way()) cleanup_refuse_held_start();
    begin_awaited(&Registry::starting);
}

void ChildStart::finish_locked() noexcept {
    if (!open_) return;
    open_ = false;
    end_awaited_locked(&Registry::starting, &Registry::started);
}

ChildStart::~ChildStart() {
    if (!open_) return;
    const std::lock_guard lock(registry().mutex);
    finish_locked();
}

InPlaceWrite::InPlaceWrite() { begin_awaited(&Registry::writing); }

namespace {

// The end of a write in place or of held work: a cleanup waiting for it goes on, and the calling
// thread then waits for the end.
void end_cleanup_wait() {
    {
        const std::lock_guard lock(registry().mutex);
        end_awaited_locked(&Registry::writing, &Registry::written);
    }
    wait_if_cleanup_under_way();
}

}  // namespace

InPlaceWrite::~InPlaceWrite() { end_cleanup_wait(); }

HeldWork::HeldWork() {
    begin_awaited(&Registry::writing);
    ++t_held_work;
    // Only where the cleanup thread runs to act on it: without one the end signals keep their
    // default action, and so does SIGQUIT, which a handler would only have swallowed.
    quit_taken_ = g_watching.load() && take_end_signal(SIGQUIT);
}

HeldWork::~HeldWork() {
    // A SIGQUIT taken meanwhile ends karvo by the cleanup all the same: the thread reads the signal
    // it noted, not the handler.
    if (quit_taken_) ::signal(SIGQUIT, SIG_DFL);
    --t_held_work;
    end_cleanup_wait();
}

RunningChild::RunningChild(pid_t pid, bool own_group, ChildStart& start) {
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        start.finish_locked();
        if (!g_ending.load()) {
            id_ = r.next_id++;
            r.children.push_back({id_, pid, own_group, false, t_held_work > 0});
            return;
        }
        // Started while the cleanup waited for it: stopped before the cleanup goes on, so before
        // karvo ends.
        ::kill(own_group ? -pid : pid, SIGKILL);
    }
    // Held work's thread reaps it and ends its work: the cleanup waits for that.
    if (t_held_work > 0) return;
    wait_forever();
}

void RunningChild::reaping() noexcept {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    for (ChildRecord& c : r.children)
        if (c.id == id_) c.reaped = true;
}

RunningChild::~RunningChild() {
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        for (auto it = r.children.begin(); it != r.children.end(); ++it) {
            if (it->id != id_) continue;
            r.children.erase(it);
            break;
        }
    }
    // Held work's thread goes on to the end of its work, which the cleanup waits for.
    if (t_held_work == 0) wait_if_cleanup_under_way();
}

void set_terminal_restorer(void (*restore)()) {
    if (restore) watch_end_signals();
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.restorer = restore;
}

// ---- the sweep -------------------------------------------------------------------------------------

TemporaryShape& TemporaryShape::text(std::string_view literal) {
    parts_.push_back({PartKind::Text, std::string(literal), 0});
    return *this;
}

TemporaryShape& TemporaryShape::digits(std::size_t count) {
    parts_.push_back({PartKind::Digits, {}, count});
    return *this;
}

TemporaryShape& TemporaryShape::random() {
    parts_.push_back({PartKind::Random, {}, TEMPORARY_RANDOM_LENGTH});
    return *this;
}

TemporaryShape& TemporaryShape::any() {
    parts_.push_back({PartKind::Any, {}, 0});
    return *this;
}

bool TemporaryShape::checked() const {
    return std::any_of(parts_.begin(), parts_.end(),
                       [](const Part& p) { return p.kind == PartKind::Random; });
}

bool TemporaryShape::matches(std::string_view name) const {
    return !parts_.empty() && matches_from(0, name, 0);
}

bool TemporaryShape::matches_from(std::size_t part, std::string_view name, std::size_t at) const {
    const std::string_view rest = name.substr(at);
    if (part == parts_.size()) return rest.empty();
    const Part& p = parts_[part];
    auto all_of = [&](std::size_t count, bool (*ok)(char)) {
        if (rest.size() < count) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (!ok(rest[i])) return false;
        return true;
    };
    switch (p.kind) {
        case PartKind::Text:
            return rest.starts_with(p.text) && matches_from(part + 1, name, at + p.text.size());
        case PartKind::Digits:
            return all_of(p.count, [](char c) { return c >= '0' && c <= '9'; }) &&
                   matches_from(part + 1, name, at + p.count);
        case PartKind::Random: {
            if (!all_of(p.count, [](char c) { return TEMPORARY_ALPHABET.find(c) != std::string_view::npos; }))
                return false;
            const std::size_t check_at = at + p.count - TEMPORARY_CHECK_LENGTH;
            return name.substr(check_at, TEMPORARY_CHECK_LENGTH) ==
                       temporary_name_check(name.substr(0, check_at)) &&
                   matches_from(part + 1, name, at + p.count);
        }
        case PartKind::Any:
            for (std::size_t n = 1; n <= rest.size(); ++n)
                if (matches_from(part + 1, name, at + n)) return true;
            return false;
    }
    return false;
}

std::string temporary_name_check(std::string_view before) {
    // A name, of NAME_MAX bytes at most.
    uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(before.data()),
                        static_cast<uInt>(before.size()));
    std::string check;
    for (std::size_t i = 0; i < TEMPORARY_CHECK_LENGTH; ++i, crc /= TEMPORARY_ALPHABET.size())
        check += TEMPORARY_ALPHABET[crc % TEMPORARY_ALPHABET.size()];
    return check;
}

bool is_own_empty_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 07777) == 0600 && st.st_size == 0;
}

std::optional<struct stat> temporary_marker(int folder) {
    struct stat marker {};
    if (::fstatat(folder, std::string(TEMPORARY_MARKER).c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_own_empty_file(marker))
        return std::nullopt;
    return marker;
}

bool unmarked_temporary_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool remove_temporary_tree(const std::filesystem::path& path, std::error_code& ec) noexcept {
    ec.clear();
    try {
        const UniqueFd at = open_folder_path(path.parent_path());
        remove_tree_at(at.get(), path.filename().native(), path.parent_path());
        return true;
    } catch (const IoError& e) {
        ec = std::error_code(e.raw_os_error().value_or(EIO), std::generic_category());
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return false;
}

namespace {

// A temporary this old was left by a run that never ended (a kill, a crash, a power cut); one that
// is still in use is held, however old.
constexpr std::chrono::hours kStaleAfter{1};

bool an_hour_old(const struct stat& st) {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified >= kStaleAfter;
}

// Whether an entry of `shape` is made as karvo makes its temporaries there, by its own status: of
// this user, and a regular file with a single link or a folder. A shape without a check asks more:
// a folder 0700 as it is made, a file a lock file's status.
bool made_as_temporary(const struct stat& st, const TemporaryShape& shape) {
    if (st.st_uid != ::geteuid()) return false;
    if (shape.kind() == TemporaryKind::Folder)
        return S_ISDIR(st.st_mode) && (shape.checked() || (st.st_mode & 07777) == 0700);
    return shape.checked() ? S_ISREG(st.st_mode) && st.st_nlink == 1 : is_own_empty_file(st);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How a leftover goes: a file by unlink, a marked folder with all it holds, an unmarked one by rmdir
// alone.
enum class CleanupLeftover { No, File, Tree, Empty };

// Whether the entry `name` of `dfd`, of `shape`, is a leftover to remove, and how: karvo's own by its
// status, an hour old, and held by no run. The lock taken to learn that is kept on `fd` while the
// entry goes, so that no run takes it meanwhile.
CleanupLeftover abandoned(int dfd, const char* name, const TemporaryShape& shape, UniqueFd& fd) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return CleanupLeftover::No;
    const bool folder = shape.kind() == TemporaryKind::Folder;
    if (!made_as_temporary(st, shape)) return CleanupLeftover::No;
    if (!folder && !an_hour_old(st)) return CleanupLeftover::No;
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd = UniqueFd(::openat(dfd, name, folder ? kFlags | O_DIRECTORY : kFlags));
    struct stat now {};
    // No longer the entry just looked at, or changed since: left alone.
    if (!fd || ::fstat(fd.get(), &now) != 0 || !same_file(now, st)) return CleanupLeftover::No;
    if (!made_as_temporary(now, shape)) return CleanupLeftover::No;
    CleanupLeftover how = folder ? CleanupLeftover::Tree : CleanupLeftover::File;
    if (folder) {
        if (const std::optional<struct stat> marker = temporary_marker(fd.get())) {
            if (!an_hour_old(*marker)) return CleanupLeftover::No;
        } else if (shape.checked() && unmarked_temporary_folder(now) && an_hour_old(now)) {
            how = CleanupLeftover::Empty;  // its maker was killed before the marker
        } else {
            return CleanupLeftover::No;
        }
    }
    // Locked by a live run: left alone.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? how : CleanupLeftover::No;
}

}  // namespace

void sweep_stale_temporaries(int dir, const std::filesystem::path& shown,
                             const std::vector<TemporaryShape>& shapes) {
    // A listing of its own: `dir` may be an O_PATH descriptor, which lists nothing.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        for (const TemporaryShape& shape : shapes) {
            if (!shape.matches(name)) continue;
            UniqueFd held;
            const CleanupLeftover how = abandoned(dir, e->d_name, shape, held);
            if (how == CleanupLeftover::No) continue;
            bool removed = false;
            if (how == CleanupLeftover::File) {
                removed = ::unlinkat(dir, e->d_name, 0) == 0;
            } else if (how == CleanupLeftover::Empty) {
                removed = ::unlinkat(dir, e->d_name, AT_REMOVEDIR) == 0;
            } else {
                try {
                    removed = remove_tree_at(dir, name, shown);
                } catch (const IoError&) {
                }
            }
            if (removed)
                log::debug("karvo::fs", "Removed a temporary left by an unfinished run",
                           {log::text("path", utf8_lossy((shown / e->d_name).native()))});
            break;
        }
    }
    ::closedir(d);
}

void sweep_stale_temporaries(const std::filesystem::path& dir, const std::vector<TemporaryShape>& shapes) {
    // An empty path is the working directory, as it is to the makers.
    const UniqueFd at(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at) sweep_stale_temporaries(at.get(), dir, shapes);
}

void sweep_stale_temporaries(const std::filesystem::path& dir, const TemporaryShape& shape) {
    sweep_stale_temporaries(dir, std::vector<TemporaryShape>{shape});
}

}  // namespace karvo
