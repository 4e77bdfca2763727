// When this host's HA daemon last heard its peer: on each valid heartbeat the receiver writes the
// time (CLOCK_BOOTTIME) to /run/karvo-ha/<node_id>.peer-heard, so that a promotion on this host,
// another process, knows the peer is alive even when the peer's firewall drops SSH without a word.
// /run is emptied at boot and the boot clock starts there too, so a time read back is one of this
// boot's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The time the file holds; absent when there is no file (no daemon ran since boot). Throws IoError
// when it cannot be read or holds no time.
std::optional<std::chrono::nanoseconds> read_peer_heard(const std::filesystem::path& file);

// The receiver's writer: root's file, 0600, replaced atomically, at most once per PEER_HEARD_SPACING.
// A write that fails is warned about once, until one succeeds again; the heartbeat goes on.
class PeerHeardRecorder {
public:
    explicit PeerHeardRecorder(std::filesystem::path file) : file_(std::move(file)) {}

    void heard(std::chrono::nanoseconds at);

private:
    std::filesystem::path file_;
    std::optional<std::chrono::nanoseconds> last_written_;
    bool failing_ = false;
};

}  // namespace karvo::ha
