// The one fact of a promotion that outlives the command: /var/lib/karvo-ha/<node_id>.promoted
// (the folder root's, 0700; /var/lib/karvo is the service user's), one line, the time of the
// promotion in RFC 3339, 0600. Pulling is the only slave action that destroys data, and a host that
// took over holds the pair's newest data: while the marker stands, no sync run on this host pulls,
// whatever ha.toml says, across daemon restarts and reboots. Only the operator removes it, once the
// roles are swapped in both pair files.
//
// The marker's FileLock is the sync lock: every sync run holds it while it pulls, and a promotion
// takes it after writing the marker, so that no run pulls over the node it is about to start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.hpp"
#include "base/run_flag.hpp"

namespace karvo::ha {

inline constexpr std::string_view PROMOTION_DIR = "/var/lib/karvo-ha";
// How long a promotion waits for a sync run to notice the marker and let go of the lock.
inline constexpr std::chrono::seconds PROMOTION_LOCK_WAIT{15};
// How often a sync run looks for the marker where the folder cannot be watched.
inline constexpr std::chrono::milliseconds MARKER_POLL{250};

// <dir>/<node_id>.promoted; HaError::Config for an id that is no node id.
std::filesystem::path promotion_marker(const std::filesystem::path& dir, const std::string& node_id);

// Why no run may pull while `marker` stands: "this host was promoted to master at <time>; pulling
// would replace its newer data (remove <marker> once it is the slave again)". Absent when nothing
// stands there. What cannot be looked at counts as standing.
std::optional<std::string> promoted_refusal(const std::filesystem::path& marker);

// The sync lock, its folder made root's 0700 when missing. Throws IoError as FileLock does.
FileLock take_sync_lock(const std::filesystem::path& marker, std::chrono::milliseconds wait);
std::optional<FileLock> try_sync_lock(const std::filesystem::path& marker);

// While a sync child runs: stop_fd() becomes readable once the marker appears (inotify on its
// folder, or a look every MARKER_POLL where that cannot be had) or `also_fd` becomes readable (the
// daemon's stop), so that the child is stopped as the daemon's stop stops it.
class MarkerWatch {
public:
    MarkerWatch(std::filesystem::path marker, int also_fd = -1);
    ~MarkerWatch();
    MarkerWatch(const MarkerWatch&) = delete;
    MarkerWatch& operator=(const MarkerWatch&) = delete;

    int stop_fd() const { return stop_.wake_fd(); }

private:
    void watch();

    std::filesystem::path marker_;
    int also_fd_;
    RunFlag stop_;
    RunFlag alive_;
    std::thread thread_;
};

// A promotion's marker and sync lock: written (unless one stands already, which is kept as it is),
// then the lock taken, waiting PROMOTION_LOCK_WAIT. Removed again when the value goes, unless
// keep() said that the local start has run; a marker that stood before is never removed.
class PromotionMarker {
public:
    // Throws HaError::FailoverFailed: "cannot write <marker>: <error>", or "a sync run on this host
    // did not stop: <the lock's text>" (the marker is removed again then).
    static PromotionMarker take(const std::filesystem::path& marker);

    PromotionMarker(PromotionMarker&& other) noexcept;
    PromotionMarker& operator=(PromotionMarker&&) = delete;
    PromotionMarker(const PromotionMarker&) = delete;
    ~PromotionMarker();

    void keep() { ours_ = false; }

private:
    PromotionMarker(std::filesystem::path marker, bool ours) : marker_(std::move(marker)), ours_(ours) {}
    void remove_ours() noexcept;

    std::filesystem::path marker_;
    bool ours_ = false;
    std::optional<FileLock> lock_;
};

}  // namespace karvo::ha
