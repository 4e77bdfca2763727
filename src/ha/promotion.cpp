/*
 * Keeps a sync run from pulling over a host that is being, or has been, promoted.
 * PromotionMarker::take puts the marker in place and then waits for the sync lock; a MarkerWatch
 * in the running sync sees the marker and makes its stop_fd() readable, so that the run can end
 * and free that lock. keep() then makes the marker outlive the command, while without it the
 * destructor removes a marker this run wrote. Where the state of the marker cannot be read, the
 * code takes it as standing, since a needless refusal costs less than lost data.
 */
#include "ha/promotion.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "ha/error.hpp"
#include "ha/peer_heard.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kPromotionLog = "karvo_ha";
constexpr std::size_t kMarkerMaxBytes = 256;

// What stands at the marker's name, by its own status (a link too: its target does not matter).
// Throws IoError when that cannot be told.
std::optional<struct stat> standing(const std::filesystem::path& marker) {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return st;
    if (is_not_found_error(errno)) return std::nullopt;
    throw IoError::last_os_error();
}

bool stands(const std::filesystem::path& marker) { return standing(marker).has_value(); }

constexpr std::string_view kLeverLockName = ".ha-command";

std::atomic<bool> g_watch_thread_refused{false};

}  // namespace

std::filesystem::path promotion_marker(const std::filesystem::path& dir, const std::string& node_id) {
    return dir / (checked_node_id(node_id) + ".promoted");
}

// Three outcomes: absent when nothing stands there, `text` and `at` when it holds a time, and
// `error` otherwise. A text that is no time comes back with both `text` and `error`, so that a
// caller can still show it.
std::optional<MarkerReading> read_promotion_marker(const std::filesystem::path& marker) {
    MarkerReading r;
    try {
        const std::optional<struct stat> st = standing(marker);
        if (!st) return std::nullopt;
        // Set before the read, so that the flag is still there when reading throws and the catch
        // returns `r`.
        r.folder = S_ISDIR(st->st_mode);
        r.text = std::string(trim(read_regular_file(marker, kMarkerMaxBytes, Links::Refuse)));
    } catch (const IoError& e) {
        r.error = e.message();
        return r;
    }
    r.at = parse_rfc3339(*r.text);
    if (!r.at) r.error = marker.string() + " holds no time";
    return r;
}

std::optional<std::string> promoted_refusal(const std::filesystem::path& marker) {
    // A marker holding "soon" gives "promoted to master at soon"; one that cannot be read gives
    // "an unknown time" with the error. Both refuse the pull.
    const std::optional<MarkerReading> r = read_promotion_marker(marker);
    if (!r) return std::nullopt;
    // What the marker says, as it says it: a time that does not parse still stands.
    const std::string when = r->text ? *r->text : "an unknown time (" + r->error + ")";
    return "this host was promoted to master at " + when + "; pulling would replace its newer data (remove " +
           marker.string() + " once it is the slave again)";
}

std::string marker_folder_refusal(const std::filesystem::path& marker) {
    return "the promotion marker " + marker.string() +
           " is a folder; remove it once this host holds no newer data than its peer, then try again";
}

FileLock take_lever_lock(const std::filesystem::path& marker, const std::string& node_id) {
    const std::filesystem::path name =
        marker.parent_path() / (checked_node_id(node_id) + std::string(kLeverLockName));
    try {
        // Called for its effect on the folder, and the handle is dropped: the lock is then taken
        // by path. A folder that is refused throws here, before a lock is made in it.
        SafeDir::open_state_folder(name.parent_path());
        return FileLock::take_name(name);
    } catch (const LockHeldError& e) {
        throw HaError::failover_failed("another HA command is running for pair " + node_id + " (" +
                                       e.lock_file().string() + "): try again once it has ended");
    } catch (const IoError& e) {
        throw HaError::failover_failed("cannot lock " + name.string() + ": " + e.message());
    }
}

FileLock take_sync_lock(const std::filesystem::path& marker, std::chrono::milliseconds wait) {
    SafeDir::open_state_folder(marker.parent_path());
    return FileLock::take_name(marker, wait);
}

std::optional<FileLock> try_sync_lock(const std::filesystem::path& marker) {
    SafeDir::open_state_folder(marker.parent_path());
    return FileLock::try_take(marker);
}

void set_marker_watch_thread_refused_for_tests(bool refused) { g_watch_thread_refused.store(refused); }

// Both flags start set, and clearing one makes its wake_fd() readable. stop_ is cleared when the
// pull must end, alive_ when the destructor wants the thread to end.
MarkerWatch::MarkerWatch(std::filesystem::path marker, int also_fd)
    : marker_(std::move(marker)), also_fd_(also_fd), events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    stop_.set();
    alive_.set();
    // Both events are needed: IN_CREATE tells of a name made in the folder, IN_MOVED_TO of a file
    // renamed into it, as an atomic replacement does. If either inotify call fails, watching_
    // stays false and the thread looks at intervals instead.
    watching_ = events_.valid() && ::inotify_add_watch(events_.get(), marker_.parent_path().c_str(),
                                                       IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
    // Looked at once the watch is in place, so that a marker written just before is not missed and
    // the caller's child never starts under one.
    if (stop_due()) return;
    try {
        if (g_watch_thread_refused.load()) throw std::system_error(EAGAIN, std::generic_category());
        thread_ = std::thread(&MarkerWatch::watch, this);
    } catch (const std::system_error& e) {
        throw IoError::in_context("cannot start a thread: ", IoError::from_errno(e.code().value()));
    }
}

// Clearing alive_ wakes the thread out of a poll that may have no timeout. The join has to end
// before the members go, since the thread uses them.
MarkerWatch::~MarkerWatch() {
    alive_.clear();
    if (thread_.joinable()) thread_.join();
}

// Runs on the caller's thread and on the watch's. The answer sticks: once stop_ is cleared it
// stays true, even if the marker is removed again.
bool MarkerWatch::stop_due() {
    if (!stop_.is_set()) return true;
    // Starts as true so that an error from stands() counts as a marker. also_fd_ is then not
    // asked, as the answer is known.
    bool due = true;
    try {
        due = stands(marker_);
    } catch (const IoError&) {
    }
    pollfd also{also_fd_, POLLIN, 0};
    if (!due && also_fd_ >= 0) due = ::poll(&also, 1, 0) == 1;
    if (due) stop_.clear();
    return due;
}

void MarkerWatch::watch() {
    while (alive_.is_set()) {
        // poll passes over a negative descriptor, so a missing also_fd_ or inotify watch needs no
        // case of its own. Fresh entries on each round also leave revents at zero when a signal
        // interrupts poll.
        pollfd fds[3] = {{alive_.wake_fd(), POLLIN, 0},
                         {also_fd_, POLLIN, 0},
                         {watching_ ? events_.get() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, watching_ ? -1 : static_cast<int>(MARKER_POLL.count()));
        if (n < 0 && errno != EINTR) {
            // Nothing to wait on: a look every MARKER_POLL still finds the marker.
            ::poll(fds, 1, static_cast<int>(MARKER_POLL.count()));
        } else if (fds[2].revents) {
            // The events are drained unread, because other files in the folder cause them too and
            // stop_due() looks at the marker itself. Left in the queue they would make each poll
            // return at once. The descriptor is non-blocking, so the loop ends when the queue is
            // empty.
            char buffer[4096];
            while (::read(events_.get(), buffer, sizeof buffer) > 0) {
            }
        }
        if (!alive_.is_set() || stop_due()) return;
    }
}

// The marker has to come before the lock: it is what makes a running sync let go. Waiting first
// could use up the whole PROMOTION_LOCK_WAIT on a long pull, and a new run could start meanwhile.
PromotionMarker PromotionMarker::take(const std::filesystem::path& marker) {
    const std::string name = marker.filename().native();
    std::optional<PromotionMarker> taken;
    try {
        taken.emplace(PromotionMarker(marker, SafeDir::open_state_folder(marker.parent_path())));
        HeldTemporary held;
        try {
            // Entered by the file itself before it takes the marker's name: a signal that ends the
            // run from then on removes it, and never a marker that another run put there.
            taken->folder_->create_new_with(name, 0600, [&](int fd) {
                write_fd(fd, rfc3339(now_utc()) + "\n");
                held = HeldTemporary(marker, TemporaryKind::File, fd);
            });
            taken->ours_ = true;
            taken->held_ = std::move(held);
        } catch (const IoError& e) {
            // One stands already (an earlier promotion's): kept, and given this promotion's time
            // once it stands for this one (keep()).
            if (e.raw_os_error() != EEXIST) throw;
            taken->stood_ = true;
        }
    } catch (const IoError& e) {
        throw HaError::failover_failed("cannot write " + marker.string() + ": " + e.message());
    }
    if (taken->stood_) {
        // A folder also gives EEXIST but cannot be replaced by keep(), so it is refused before the
        // wait for the lock. If stat fails the promotion goes on, with what stands there treated
        // as an ordinary marker.
        std::optional<struct stat> st;
        try {
            st = taken->folder_->stat(name);
        } catch (const IoError&) {
        }
        if (st && S_ISDIR(st->st_mode)) throw HaError::failover_failed(marker_folder_refusal(marker));
    }
    try {
        // When this throws, the destructor of `taken` removes a marker this run wrote, so that
        // syncs may pull again. One that stood before stays.
        taken->lock_ = FileLock::take_name(marker, PROMOTION_LOCK_WAIT);
    } catch (const IoError& e) {
        throw HaError::failover_failed("a sync run on this host did not stop: " + e.message());
    }
    return std::move(*taken);
}

PromotionMarker::PromotionMarker(PromotionMarker&& other) noexcept
    : marker_(std::move(other.marker_)),
      folder_(std::move(other.folder_)),
      ours_(other.ours_),
      stood_(other.stood_),
      held_(std::move(other.held_)),
      lock_(std::move(other.lock_)) {
    // The flag is copied, unlike the members that are moved. Left set, the source's destructor
    // would remove the marker that the new object now answers for, as on the return from take().
    other.ours_ = false;
}

PromotionMarker::~PromotionMarker() { remove_ours(); }

// ours_ and held_ are the two ways in which the marker could still be removed, by the destructor
// and by a signal's cleanup, so both are given up first. Clearing stood_ makes a second call
// harmless. A failed replacement is no reason to stop, as the old marker holds off pulls just as
// well.
void PromotionMarker::keep() {
    ours_ = false;
    held_.release();
    if (!stood_) return;
    stood_ = false;
    // An old promotion's marker (or one that cannot be read) stands for this one now: a status
    // must not show a promotion of days ago.
    try {
        folder_->replace(marker_.filename().native(), rfc3339(now_utc()) + "\n", 0600);
    } catch (const IoError& e) {
        log::warn(kPromotionLog, "Cannot give " + marker_.string() + " this promotion's time: " + e.message());
    }
}

// Called from the destructor's body, so the marker goes while lock_, if taken, is still held.
// Syncing the folder makes the removal last through a power cut, after which a leftover marker
// would block pulls. held_ is released last, so that a signal before then still finds its entry.
void PromotionMarker::remove_ours() noexcept {
    if (!ours_) return;
    ours_ = false;
    try {
        folder_->remove(marker_.filename().native());
        folder_->sync();
    } catch (const IoError& e) {
        log::warn(kPromotionLog, "Cannot remove " + marker_.string() + ": " + e.message());
    }
    held_.release();
}

}  // namespace karvo::ha
