#include "ha/fencing.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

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

// What one address's connection attempt proves.
ProbeOutcome judge(const ConnectOutcome& o) {
    if (o.connected()) return ProbeOutcome::Answered;
    if (o.timed_out) return ProbeOutcome::Silent;
    switch (o.error) {
        case ETIMEDOUT:
        case ENETUNREACH:
        case EHOSTUNREACH:
            return ProbeOutcome::Silent;
        case ECONNREFUSED:
        case ECONNRESET:
            return ProbeOutcome::Answered;
        default:
            return ProbeOutcome::Unproven;
    }
}

}  // namespace

ProbeOutcome probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A name that does not resolve proves nothing about the host.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return ProbeOutcome::Unproven;
    std::vector<SocketAddress> addresses;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next)
        if (const std::optional<SocketAddress> a = to_socket_address(*ai)) addresses.push_back(*a);
    ::freeaddrinfo(found);
    if (addresses.empty()) return ProbeOutcome::Unproven;

    // All at once, each with the whole limit: one silent address must not use up the time in which
    // another would have answered.
    std::vector<ConnectOutcome> outcomes(addresses.size());
    {
        std::vector<std::jthread> attempts;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            attempts.emplace_back([&, i] { outcomes[i] = connect_with_deadline(addresses[i], limit); });
    }
    bool unproven = false;
    for (const ConnectOutcome& o : outcomes) {
        const ProbeOutcome p = judge(o);
        if (p == ProbeOutcome::Answered) return p;
        unproven = unproven || p == ProbeOutcome::Unproven;
    }
    return unproven ? ProbeOutcome::Unproven : ProbeOutcome::Silent;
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
    bool remote_command_failed = false;
    try {
        const ChildResult r = run_child(fencing_argv(config_), SYSTEMCTL_LIMIT);
        if (r.success()) {
            log::info(kTarget, "Remote node fenced via SSH");
            return r.err;
        }
        const HaError failure = HaError::fencing_failed("SSH fencing failed: " + r.err);
        log::warn(kTarget, "SSH fencing failed: " + failure.message());
        message = r.err;
        // ssh's own failures exit 255; any other status is the remote command's, on a host that runs.
        remote_command_failed = r.status.code() && *r.status.code() != 255;
    } catch (const HaError& e) {
        log::warn(kTarget, "SSH fencing failed: " + e.message());
        message = e.message();
    }
    if (remote_command_failed ||
        probe_tcp(peer.host, peer.ssh_port, FENCING_PROBE_LIMIT) != ProbeOutcome::Silent)
        throw HaError::fencing_failed("Remote node is reachable but SSH fencing failed");
    log::info(kTarget, "Remote node is unreachable (likely down)");
    return message;
}

}  // namespace karvo::ha
