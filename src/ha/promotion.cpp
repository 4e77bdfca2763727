#include "ha/promotion.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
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

// Whether anything stands at the marker's name (a link too: its target does not matter). Throws
// IoError when that cannot be told.
bool stands(const std::filesystem::path& marker) {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return true;
    if (is_not_found_error(errno)) return false;
    throw IoError::last_os_error();
}

void make_folder(const std::filesystem::path& marker) { make_private_directories(marker.parent_path()); }

}  // namespace

std::filesystem::path promotion_marker(const std::filesystem::path& dir, const std::string& node_id) {
    return dir / (checked_node_id(node_id) + ".promoted");
}

std::optional<std::string> promoted_refusal(const std::filesystem::path& marker) {
    std::string when;
    try {
        if (!stands(marker)) return std::nullopt;
        when = std::string(trim(read_regular_file(marker, kMarkerMaxBytes, Links::Refuse)));
    } catch (const IoError& e) {
        when = "an unknown time (" + e.message() + ")";
    }
    return "this host was promoted to master at " + when + "; pulling would replace its newer data (remove " +
           marker.string() + " once it is the slave again)";
}

FileLock take_sync_lock(const std::filesystem::path& marker, std::chrono::milliseconds wait) {
    make_folder(marker);
    return FileLock::take(marker, wait);
}

std::optional<FileLock> try_sync_lock(const std::filesystem::path& marker) {
    make_folder(marker);
    return FileLock::try_take(marker);
}

MarkerWatch::MarkerWatch(std::filesystem::path marker, int also_fd)
    : marker_(std::move(marker)), also_fd_(also_fd) {
    stop_.set();
    alive_.set();
    thread_ = std::thread(&MarkerWatch::watch, this);
}

MarkerWatch::~MarkerWatch() {
    alive_.clear();
    if (thread_.joinable()) thread_.join();
}

void MarkerWatch::watch() {
    UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const bool watching = events.valid() && ::inotify_add_watch(events.get(), marker_.parent_path().c_str(),
                                                                IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
    while (alive_.is_set()) {
        // Looked at after the watch began, so a marker written just before is not missed.
        bool present = true;
        try {
            present = stands(marker_);
        } catch (const IoError&) {
        }
        if (present) {
            stop_.clear();
            return;
        }
        pollfd fds[3] = {
            {alive_.wake_fd(), POLLIN, 0}, {also_fd_, POLLIN, 0}, {watching ? events.get() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, watching ? -1 : static_cast<int>(MARKER_POLL.count()));
        if (n < 0 && errno != EINTR) {
            // Nothing to wait on: a look every MARKER_POLL still finds the marker.
            ::poll(fds, 1, static_cast<int>(MARKER_POLL.count()));
            continue;
        }
        if (fds[1].revents) {
            stop_.clear();
            return;
        }
        if (fds[2].revents) {
            char buffer[4096];
            while (::read(events.get(), buffer, sizeof buffer) > 0) {
            }
        }
    }
}

PromotionMarker PromotionMarker::take(const std::filesystem::path& marker) {
    bool ours = false;
    try {
        make_folder(marker);
        if (!stands(marker)) {
            write_file_atomic(marker, rfc3339(now_utc()) + "\n", 0600);
            ours = true;
        }
    } catch (const IoError& e) {
        throw HaError::failover_failed("cannot write " + marker.string() + ": " + e.message());
    }
    PromotionMarker taken(marker, ours);
    try {
        taken.lock_ = FileLock::take(marker, PROMOTION_LOCK_WAIT);
    } catch (const IoError& e) {
        throw HaError::failover_failed("a sync run on this host did not stop: " + e.message());
    }
    return taken;
}

PromotionMarker::PromotionMarker(PromotionMarker&& other) noexcept
    : marker_(std::move(other.marker_)), ours_(other.ours_), lock_(std::move(other.lock_)) {
    other.ours_ = false;
}

PromotionMarker::~PromotionMarker() { remove_ours(); }

void PromotionMarker::remove_ours() noexcept {
    if (!ours_) return;
    ours_ = false;
    if (::unlink(marker_.c_str()) != 0 && errno != ENOENT) {
        log::warn(kPromotionLog, "Cannot remove " + marker_.string() + ": " + os_error_text(errno));
        return;
    }
    sync_directory(marker_.parent_path());
}

}  // namespace karvo::ha
