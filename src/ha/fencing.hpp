// Fencing: before a slave takes over, the other machine's node service and keepalived are stopped
// over ssh, so that two machines never sign with one key. When ssh could not reach the peer, a
// short TCP probe of its SSH port decides, and it counts the peer as down only on proof of silence:
// a refused or reset connection comes from a running host, so a master with only sshd stopped is
// never taken for dead. Log lines have the target karvo_ha::fencing; every failure is an HaError.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ha/config.hpp"

namespace karvo::ha {

inline constexpr std::chrono::seconds FENCING_PROBE_LIMIT{3};

// Silent: every address of the host ended without an answer (the limit, ETIMEDOUT) or with
// ENETUNREACH or EHOSTUNREACH. Answered: a connection opened, was refused or reset (a running host
// sent that). Unproven: anything else (a name that does not resolve, EACCES from a local rule).
enum class ProbeOutcome { Silent, Answered, Unproven };

// TCP connections to every address of <host>:<port> (a name resolved as usual) at once, each
// within `limit`; an opened connection is closed at once.
ProbeOutcome probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// ssh -p <port> -i <key> -o ConnectTimeout=5 -o BatchMode=yes <user>@<host>
//     "sudo systemctl stop karvo-<id> && sudo systemctl stop keepalived"
std::vector<std::string> fencing_argv(const HaConfig& config);

class FencingManager {
public:
    explicit FencingManager(HaConfig config) : config_(std::move(config)) {}

    // Stops the peer (the other table than the configured role's) or finds it silent. Returns ssh's
    // standard error (or, when ssh could not be started, that failure's display) for the caller
    // that reports it. Throws HaError::FencingFailed "Remote node is reachable but SSH fencing
    // failed" when the remote command failed (an ssh exit other than 0 and 255: no probe) or the
    // probe finds no proof of silence, and HaError::Config when the node id cannot go into the
    // remote command.
    std::string fence_remote_node() const;

private:
    HaConfig config_;
};

}  // namespace karvo::ha
