// The one fact of a promotion that outlives the command: /var/lib/karvo-ha/<node_id>.promoted
// (the folder root's, 0700; /var/lib/karvo is the service user's), one line, the time of the
// promotion in RFC 3339, 0600. Pulling is the only slave action that destroys data, and a host that
// took over holds the pair's newest data: while the marker stands, no sync run on this host pulls,
// whatever ha.toml says, across daemon restarts and reboots. Only the operator removes it, once the
// roles are swapped in both pair files.
//
// The marker's FileLock is the sync lock: every sync run holds it while it pulls, and a promotion
// takes it after writing the marker, so that no run pulls over the node it is about to start. It
// is the lock of the marker's name: a link standing there leads it nowhere.
//
// The HA levers (promote, demote, failover, upgrade) run one at a time per pair: each holds the
// lever lock, a lock of its own name beside the marker, for its whole run, taking it before the
// marker. The sync never takes it: a daemon's round would otherwise hold off every lever.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/cleanup.hpp"
#include "base/file_lock.hpp"
#include "base/run_flag.hpp"
#include "base/safe_dir.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"

namespace karvo::ha {

inline constexpr std::string_view PROMOTION_DIR = "/var/lib/karvo-ha";
// How long a promotion waits for a sync run to notice the marker and let go of the lock.
inline constexpr std::chrono::seconds PROMOTION_LOCK_WAIT{15};
// How often a sync run looks for the marker where the folder cannot be watched.
inline constexpr std::chrono::milliseconds MARKER_POLL{250};

// <dir>/<node_id>.promoted; HaError::Config for an id that is no node id.
std::filesystem::path promotion_marker(const std::filesystem::path& dir, const std::string& node_id);

// What stands at `marker`: the text it holds (trimmed) and the time that is, or why it cannot be
// read (what cannot be looked at counts as standing). Absent when nothing stands there.
struct MarkerReading {
    std::optional<std::string> text;  // absent: it cannot be read
    std::optional<SystemTime> at;     // absent: `error` says why
    std::string error;
    bool folder = false;  // what stands there is a folder (never followed: a link is no folder)
};
std::optional<MarkerReading> read_promotion_marker(const std::filesystem::path& marker);

// Why no run may pull while `marker` stands: "this host was promoted to master at <time>; pulling
// would replace its newer data (remove <marker> once it is the slave again)". Absent when nothing
// stands there. What cannot be looked at counts as standing.
std::optional<std::string> promoted_refusal(const std::filesystem::path& marker);

// Why a lever does not go on where a folder stands at the marker's name: it cannot be given a
// promotion's time, nor does it tell of one. "the promotion marker <marker> is a folder; remove it
// once this host holds no newer data than its peer, then try again".
std::string marker_folder_refusal(const std::filesystem::path& marker);

// The lever lock of the pair whose marker is `marker` ("<dir>/.<node_id>.ha-command.lock"), its
// folder made and judged as take_sync_lock's, waiting FileLock::DEFAULT_WAIT for another lever.
// Throws HaError::FailoverFailed: "another HA command is running for pair <node_id> (<lock
// file>): try again once it has ended", or "cannot lock <lock file>: <error>".
FileLock take_lever_lock(const std::filesystem::path& marker, const std::string& node_id);

// The sync lock, its folder made root's 0700 when missing and refused as SafeDir::open_state_folder refuses
// one. Throws IoError as FileLock does, or that refusal.
FileLock take_sync_lock(const std::filesystem::path& marker, std::chrono::milliseconds wait);
std::optional<FileLock> try_sync_lock(const std::filesystem::path& marker);

// While a sync run pulls: stop_fd() becomes readable once the marker appears (inotify on its
// folder, or a look every MARKER_POLL where that cannot be had) or `also_fd` becomes readable (the
// daemon's stop), so that the child is stopped as the daemon's stop stops it. The watch is in place
// when the constructor returns, and a marker or stop that came before it counts at once.
class MarkerWatch {
public:
    // Throws IoError when the watch cannot be had (no eventfd, no thread).
    MarkerWatch(std::filesystem::path marker, int also_fd = -1);
    ~MarkerWatch();
    MarkerWatch(const MarkerWatch&) = delete;
    MarkerWatch& operator=(const MarkerWatch&) = delete;

    int stop_fd() const { return stop_.wake_fd(); }
    // Looks now, without waiting for the watch's thread: whether the marker stands or the stop came
    // (stop_fd() is then readable too). For the moment just before a child starts.
    bool stop_due();

private:
    void watch();

    std::filesystem::path marker_;
    int also_fd_;
    RunFlag stop_;
    RunFlag alive_;
    UniqueFd events_;
    bool watching_ = false;
    std::thread thread_;
};

// Test seam: with `refused`, a MarkerWatch cannot start its thread, as when the system has no
// thread to give.
void set_marker_watch_thread_refused_for_tests(bool refused);

// A promotion's marker and sync lock: written (unless one stands already, which is kept), then the
// lock taken, waiting PROMOTION_LOCK_WAIT. Until keep() says that the local start is under way, the
// marker is this run's temporary: removed again when the value goes, and by the cleanup of a signal
// that ends the run (base/cleanup.hpp). A marker that stood before is never removed: keep() gives it
// this promotion's time, since it stands for this promotion from then on, and without keep() it
// stays as it was.
class PromotionMarker {
public:
    // Throws HaError::FailoverFailed: "cannot write <marker>: <error>" (a folder SafeDir::open_state_folder
    // refuses among them), marker_folder_refusal for a folder at the marker's name, or "a sync run
    // on this host did not stop: <the lock's text>" (the marker is removed again then).
    static PromotionMarker take(const std::filesystem::path& marker);

    PromotionMarker(PromotionMarker&& other) noexcept;
    PromotionMarker& operator=(PromotionMarker&&) = delete;
    PromotionMarker(const PromotionMarker&) = delete;
    ~PromotionMarker();

    // The node may run from here on. A marker that stood before is replaced by one of this time;
    // where that cannot be done, a WARN says so and the old one stands on.
    void keep();

private:
    PromotionMarker(std::filesystem::path marker, SafeDir folder)
        : marker_(std::move(marker)), folder_(std::move(folder)) {}
    void remove_ours() noexcept;

    std::filesystem::path marker_;
    std::optional<SafeDir> folder_;
    bool ours_ = false;
    bool stood_ = false;  // one stood before this run
    HeldTemporary held_;
    std::optional<FileLock> lock_;
};

}  // namespace karvo::ha
