// When this host's HA daemon last heard its peer: on each valid heartbeat the receiver writes the
// time (CLOCK_BOOTTIME) to /run/karvo-ha/<node_id>.peer-heard, so that a promotion on this host,
// another process, knows the peer is alive even when the peer's firewall drops SSH without a word.
// /run is emptied at boot and the boot clock starts there too, so a time read back is one of this
// boot's. The record holds "none" until the first heartbeat, nothing at all after a write that
// failed, and a time otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_lock.hpp"
#include "base/safe_dir.hpp"

namespace karvo::ha {

inline constexpr std::string_view PEER_HEARD_DIR = "/run/karvo-ha";
// The file is written at most this often: it may be that much older than the last heartbeat.
inline constexpr std::chrono::seconds PEER_HEARD_SPACING{1};

// <dir>/<node_id>.peer-heard; HaError::Config for an id that is no node id.
std::filesystem::path peer_heard_file(const std::filesystem::path& dir, const std::string& node_id);

// The id itself, once it is known to be a node id, which alone may name a file of this host;
// HaError::Config otherwise.
const std::string& checked_node_id(const std::string& node_id);

// CLOCK_BOOTTIME now.
std::chrono::nanoseconds boottime_now();

// "<seconds>.<nine digits>\n".
std::string peer_heard_text(std::chrono::nanoseconds at);
// The same text, its line end optional; absent for anything else.
std::optional<std::chrono::nanoseconds> parse_peer_heard(std::string_view text);

// What this host's daemon recorded of its peer, as a promotion reads it. Neither member: no record
// to go by, because no daemon runs (no file, or one whose daemon no longer holds its lock: killed)
// or the one that runs has heard nothing since it started.
struct PeerHeard {
    std::optional<std::chrono::nanoseconds> at;  // when the daemon last heard the peer (CLOCK_BOOTTIME)
    // Why that cannot be told while the daemon runs, in words: no proof that the peer is silent.
    // "this host's daemon could not record the peer's heartbeat (<file> is empty)", "cannot read
    // <file>: <error>".
    std::optional<std::string> unknown;
};
PeerHeard read_peer_heard(const std::filesystem::path& file);

// The receiver's writer. The daemon holds the record's lock while it runs (FileLock::take_name of
// the record), so that a reader tells a live record from one a killed daemon left. The record is
// made before the receiver listens, saying that nothing has been heard yet; each valid heartbeat
// then replaces it atomically with its time, at most once per PEER_HEARD_SPACING. A replacement
// that fails (a full /run) empties the record in place instead (O_TRUNC needs no space), so that it
// never keeps a stale time, and the next heartbeat tries again; the failure is warned about once,
// until a write succeeds again. The ordered stop of the daemon removes the record (close()).
class PeerHeardRecorder {
public:
    // The lock taken (waiting as FileLock::take waits) and the record made. Throws IoError.
    static PeerHeardRecorder open(const std::filesystem::path& file);

    void heard(std::chrono::nanoseconds at);
    // The record removed, then the lock let go.
    void close();

private:
    PeerHeardRecorder(std::filesystem::path file, FileLock lock)
        : file_(std::move(file)), lock_(std::move(lock)) {}

    std::filesystem::path file_;
    std::optional<FileLock> lock_;
    std::optional<std::chrono::nanoseconds> last_written_;
    bool failing_ = false;
};

}  // namespace karvo::ha
