// Fencing: before a slave takes over, the other machine's node service and keepalived are stopped
// over ssh, so that two machines never sign with one key. When ssh fails, a short TCP probe of the
// peer's SSH port decides whether the peer is down (fenced) or up and unstopped (a failure). Log
// lines have the target karvo_ha::fencing; every failure is an HaError.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ha/config.hpp"

namespace karvo::ha {

inline constexpr std::chrono::seconds FENCING_PROBE_LIMIT{3};

enum class ProbeOutcome { Reachable, Unreachable };

// One TCP connection to <host>:<port> (a name resolved as usual, every address tried) within
// `limit` in all; an opened connection is closed at once. A name that does not resolve is
// unreachable.
ProbeOutcome probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// ssh -p <port> -i <key> -o ConnectTimeout=5 -o BatchMode=yes <user>@<host>
//     "sudo systemctl stop karvo-<id> && sudo systemctl stop keepalived"
std::vector<std::string> fencing_argv(const HaConfig& config);

class FencingManager {
public:
    explicit FencingManager(HaConfig config) : config_(std::move(config)) {}


    // Stops the peer (the other table than the configured role's) or finds it down. Returns ssh's
    // standard error (or, when ssh could not be started, that failure's display) for the caller
    // that reports it; throws HaError::FencingFailed when the peer is up and was not stopped, and
    // HaError::Config when the node id cannot go into the remote command.
    std::string fence_remote_node() const;

private:
    HaConfig config_;
};

}  // namespace karvo::ha
