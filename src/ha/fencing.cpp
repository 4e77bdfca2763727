#include "ha/fencing.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/tcp_connect.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/ssh.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kTarget = "karvo_ha::fencing";

std::optional<SocketAddress> to_socket_address(const addrinfo& ai) {
    if (ai.ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &sin->sin_addr, 4);
        return SocketAddress{IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(sin->sin_port)};
    }
    if (ai.ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        return SocketAddress{IpAddress::v6(b), ntohs(sin6->sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

ProbeOutcome probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return ProbeOutcome::Unreachable;
    ProbeOutcome outcome = ProbeOutcome::Unreachable;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const std::optional<SocketAddress> address = to_socket_address(*ai);
        if (address && connect_with_deadline(*address, left).connected()) {
            outcome = ProbeOutcome::Reachable;
            break;
        }
    }
    ::freeaddrinfo(found);
    return outcome;
}

std::vector<std::string> fencing_argv(const HaConfig& config) {
    const std::string& id = config.pair.node_id;
    // sudo: the login user on the peer is not root (the default user is "karvo").
    return ssh_argv(config.peer_of(config.pair.role), {"-o", "ConnectTimeout=5"},
                    "sudo systemctl stop " + config::service_name(id) + " && sudo systemctl stop keepalived");
}

std::string FencingManager::fence_remote_node() const {
    log::info(kTarget, "Fencing remote node");
    // The id goes into a command line that the peer's shell runs.
    try {
        config::validate_node_id(config_.pair.node_id);
    } catch (const KarvoError& e) {
        throw HaError::config(e.detail());
    }
    const NodeConnectionConfig& peer = config_.peer_of(config_.pair.role);
    std::string message;
    try {
        const ChildResult r = run_child(fencing_argv(config_), SYSTEMCTL_LIMIT);
        if (r.success()) {
            log::info(kTarget, "Remote node fenced via SSH");
            return r.err;
        }
        const HaError failure = HaError::fencing_failed("SSH fencing failed: " + r.err);
        log::warn(kTarget, "SSH fencing failed: " + failure.message());
        message = r.err;
    } catch (const HaError& e) {
        log::warn(kTarget, "SSH fencing failed: " + e.message());
        message = e.message();
    }
    if (probe_tcp(peer.host, peer.ssh_port, FENCING_PROBE_LIMIT) == ProbeOutcome::Reachable)
        throw HaError::fencing_failed("Remote node is reachable but SSH fencing failed");
    log::info(kTarget, "Remote node is unreachable (likely down)");
    return message;
}

}  // namespace karvo::ha
