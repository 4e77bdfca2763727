#include "ha/fencing.hpp"

#include <fmt/format.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/ssh.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kFencingLog = "karvo_ha::fencing";
// How far apart the peer is asked again while its node stops.
constexpr std::chrono::seconds kStateRetry{1};

// ICMP "destination unreachable", and the two codes that a neighbour which never answered gives:
// network and host unreachable; for ICMPv6 "no route" and "address unreachable".
bool neighbour_failure(const IcmpReport& r) {
    if (r.v6) return r.type == 1 && (r.code == 0 || r.code == 3);
    return r.type == 3 && (r.code == 0 || r.code == 1);
}

std::string answered(const IcmpReport& r) {
    const std::string what = fmt::format("{} type {} code {}", r.v6 ? "ICMPv6" : "ICMP", r.type, r.code);
    if (!r.sender) return "an " + what + " came from nobody named";
    return r.sender->to_string() + " answered: " + what;
}

std::string whole_seconds(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// How long ago the daemon's record says the peer was heard, or why that cannot be told.
void read_heard(const std::filesystem::path& heard_file, std::optional<std::chrono::nanoseconds>& ago,
                std::optional<std::string>& unknown) {
    const PeerHeard heard = read_peer_heard(heard_file);
    unknown = heard.unknown;
    if (heard.at) {
        const std::chrono::nanoseconds now = boottime_now();
        // A time ahead of the clock is one of another boot's: heard just now, to be safe.
        ago = now > *heard.at ? now - *heard.at : std::chrono::nanoseconds(0);
    }
}

// Why a master reached through `via` (a jump host, a proxy command) is not proven down by ssh's
// failure alone.
std::string silent_route(std::string_view host, std::string_view via) {
    return fmt::format("{} is reached through {}, which gave no answer about it; a jump host cannot tell a "
                       "dead master by its silence",
                       host, via);
}

}  // namespace

std::optional<std::string> why_not_silent(const SilenceFacts& f, std::chrono::nanoseconds heard_window) {
    // A name's resolution proves nothing: /etc/hosts may map it to an address nobody uses.
    if (!f.target) return f.host + " is a name, not an IP address";
    const std::string to = f.target->ip.to_string();
    const ConnectProbe& p = f.probe;
    // No route, an "unreachable" or "prohibit" route, this host's link down: our own doing.
    if (!p.sent) return "cannot send to " + to + ": " + os_error_text(p.outcome.error);
    if (!f.source)
        return "no interface of this host holds " + (p.source ? p.source->to_string() : "the source address");
    if (!(f.source->flags & IFF_UP)) return f.source->name + " is down";
    if (!(f.source->flags & IFF_RUNNING)) return f.source->name + " has no carrier";
    // Between two signers and none, none is the one an operator can mend: the port to plug in or
    // take out of the bridge is named.
    for (const BridgeState& bridge : f.bridges)
        for (const BridgePort& port : bridge.ports)
            if (!port.up || !port.carrier) return port.name + " of " + bridge.name + " has no carrier";

    const std::string port = std::to_string(f.target->port);
    if (p.outcome.connected()) return to + " port " + port + " accepted the connection";
    if (p.outcome.timed_out) {
        if (p.icmp) return answered(*p.icmp);
    } else if (p.outcome.error == EHOSTUNREACH || p.outcome.error == ENETUNREACH) {
        if (!p.icmp)
            return "the attempt failed (" + os_error_text(p.outcome.error) + ") without an ICMP report";
        if (!p.icmp->sender || *p.icmp->sender == f.target->ip || !neighbour_failure(*p.icmp))
            return answered(*p.icmp);
    } else if (p.outcome.error == ECONNREFUSED) {
        return to + " port " + port + " refused the connection";
    } else {
        return "the attempt failed: " + os_error_text(p.outcome.error);
    }

    // A peer whose firewall drops SSH in silence still sends heartbeats.
    return why_heard(f.heard_ago, f.heard_unknown, heard_window);
}

std::optional<std::string> why_heard(const std::optional<std::chrono::nanoseconds>& heard_ago,
                                     const std::optional<std::string>& heard_unknown,
                                     std::chrono::nanoseconds heard_window) {
    if (heard_unknown) return *heard_unknown;
    if (heard_ago && *heard_ago < heard_window)
        return "its heartbeat was heard " + whole_seconds(*heard_ago) + " s ago";
    return std::nullopt;
}

JumpJudgement judge_through_jump(const JumpFacts& f, std::chrono::nanoseconds heard_window) {
    const std::string silent = silent_route(f.host, f.jump);
    bool greeting_failed = false;
    for (std::string_view line : split_lines(f.err)) {
        line = trim(line);
        // The jump host's refusal of the channel to the master, with the reason its sshd gave.
        constexpr std::string_view kOpenFailed = ": open failed: ";
        const std::size_t at = line.find(kOpenFailed);
        if (line.starts_with("channel ") && at != std::string_view::npos) {
            const std::string_view reason = line.substr(at + kOpenFailed.size());
            if (reason == "connect failed: No route to host" ||
                reason == "connect failed: Connection timed out")
                return {why_heard(f.heard_ago, f.heard_unknown, heard_window), false};
            if (reason == "connect failed: Connection refused")
                return {fmt::format("{} answered: {} port {} refused the connection", f.jump, f.host, f.port),
                        false};
            return {fmt::format("{} answered: {}", f.jump, reason), false};
        }
        // The stream through the jump host ended or stalled before any sshd greeted this one.
        if (line.starts_with("kex_exchange_identification:") ||
            line.starts_with("ssh_exchange_identification:") ||
            line.starts_with("Connection timed out during banner exchange"))
            greeting_failed = true;
    }
    // The master's sshd greeted ssh and then refused it (a host key, a login): it runs.
    if (f.ended && !greeting_failed && !trim(f.err).empty())
        return {fmt::format("{} answered through {}", f.host, f.jump), true};
    return {silent, false};
}

SilenceFacts probe_peer(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                        const std::filesystem::path& heard_file) {
    SilenceFacts f;
    f.host = host;
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    if (!ip) return f;
    // A mapped address is reached over IPv4: its interface and routes are those of the IPv4 address.
    f.target = SocketAddress{ip->unmapped(), port};
    f.probe = probe_connect(*f.target, limit);
    if (f.probe.source) f.source = interface_holding(*f.probe.source);
    if (f.source) f.bridges = bridges_below(f.source->name);
    read_heard(heard_file, f.heard_ago, f.heard_unknown);
    return f;
}

std::chrono::milliseconds heard_window(const HaConfig& config) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
    const std::uint64_t checks = std::max<std::uint64_t>(config.failover.confirmation_checks, 1);
    const std::uint64_t interval = config.heartbeat.interval_ms;
    const std::uint64_t waits = interval != 0 && checks > kMax / interval ? kMax : checks * interval;
    const std::uint64_t ms =
        add(add(waits, config.heartbeat.timeout_ms), std::chrono::milliseconds(PEER_HEARD_SPACING).count());
    // Beyond what the clock can add: as good as for ever.
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1ULL << 40));
}

std::optional<IpAddress> address_of_this_host(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit, const Resolver& resolve) {
    const auto this_host = [](const IpAddress& a) { return a.is_unspecified() || interface_holding(a); };
    if (const std::optional<IpAddress> written = IpAddress::parse(host)) {
        const IpAddress ip = written->unmapped();
        if (ip.is_loopback() || !this_host(ip)) return std::nullopt;
        return ip;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto answered = look_up_name(
        host, std::to_string(port), hints,
        [&](int fd) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return LookupWait::TimedOut;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR)
                return LookupWait::Failed;
            return LookupWait::Again;
        },
        resolve);
    const ResolverAnswer* a = std::get_if<ResolverAnswer>(&answered);
    if (!a || a->rc != 0) return std::nullopt;
    for (const addrinfo* i = a->found.get(); i; i = i->ai_next) {
        const std::optional<SocketAddress> address = SocketAddress::from_sockaddr(i->ai_addr);
        if (!address) continue;
        const IpAddress ip = address->ip.unmapped();
        if (ip.is_loopback() || this_host(ip)) return ip;
    }
    return std::nullopt;
}

std::vector<std::string> fencing_argv(const HaConfig& config) {
    const std::string& id = config.pair.node_id;
    // sudo: the login user on the peer is not root (the default user is "karvo").
    return ssh_argv(config.peer_of(config.pair.role), {"-o", "ConnectTimeout=5"},
                    "sudo systemctl stop " + config::service_name(id) + " && sudo systemctl stop keepalived");
}

std::vector<std::string> fenced_state_argv(const HaConfig& config) {
    return ssh_argv(
        config.peer_of(config.pair.role), {"-o", "ConnectTimeout=5"},
        "systemctl show " + config::service_name(config.pair.node_id) + " --property=ActiveState --value");
}

SshRoute ssh_route(std::string_view ssh_g_output, const std::string& entry_host) {
    SshRoute route{entry_host, std::nullopt, std::nullopt};
    std::optional<std::string> hostname;
    for (std::string_view line : split_lines(ssh_g_output)) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, blank);
        const std::string_view value = trim(line.substr(blank + 1));
        if (value.empty()) continue;
        if (key == "hostname") hostname = std::string(value);
        if (key == "proxyjump" && value != "none") route.jump = std::string(value);
        if (key == "proxycommand" && value != "none") route.proxy_command = std::string(value);
    }
    // Through a proxy, ssh connects from the proxy's host: where it lands is not to be judged here.
    if (hostname && !route.jump && !route.proxy_command) route.lands_at = *hostname;
    return route;
}

SshRoute fence_route(const HaConfig& config) {
    const std::string& host = config.peer_of(config.pair.role).host;
    // The fence's own options (fencing_argv), which ssh's configuration may depend on.
    const std::vector<std::string> argv =
        ssh_config_argv(config.peer_of(config.pair.role), {"-o", "ConnectTimeout=5"});
    try {
        const ChildResult r = run_child(argv, QUERY_LIMIT);
        if (r.success()) return ssh_route(r.out, host);
    } catch (const HaError&) {
    }
    return SshRoute{host, std::nullopt, std::nullopt};
}

std::optional<std::string> route_proves_nothing(const HaConfig& config, const SshRoute& route) {
    const NodeConnectionConfig& peer = config.peer_of(config.pair.role);
    if (route.proxy_command) {
        return silent_route(peer.host, *route.proxy_command);
    }
    if (route.jump) {
        if (route.jump->find(',') == std::string::npos) return std::nullopt;
        return fmt::format(
            "{} is reached through the jump hosts {}, whose answers cannot be told apart: one "
            "before the last may be the one that answered",
            peer.host, *route.jump);
    }
    // A port of this host (a forwarder to the master) answers, or not, for itself: whatever it does
    // tells nothing of the master behind it.
    const std::optional<IpAddress> landing = IpAddress::parse(route.lands_at);
    if (!landing || !landing->unmapped().is_loopback()) return std::nullopt;
    const std::string_view table = role_name(other_role(config.pair.role));
    return fmt::format(
        "{}:{} is on this host (a forwarder?), which cannot tell a dead {}; set [{}] host to the "
        "{}'s own address to promote",
        route.lands_at, peer.ssh_port, table, table, table);
}

std::optional<std::string> self_peer_refusal(const HaConfig& config) {
    return self_peer_refusal(config, fence_route(config).lands_at);
}

std::optional<std::string> self_peer_refusal(const HaConfig& config, const std::string& lands_at) {
    const NodeConnectionConfig& peer = config.peer_of(config.pair.role);
    const std::optional<IpAddress> self = address_of_this_host(lands_at, peer.ssh_port);
    if (!self) return std::nullopt;
    return fmt::format(
        "the [{}] entry names this host ({}); exchange the hosts of [master] and [slave], not only role",
        role_name(other_role(config.pair.role)), self->to_string());
}

void FencingManager::check_peer_is_another_host() const {
    route_ = fence_route(config_);
    if (std::optional<std::string> refusal = self_peer_refusal(config_, route_->lands_at))
        throw HaError::config(std::move(*refusal));
}

bool FencingManager::node_stopped_there(std::chrono::steady_clock::time_point deadline) const {
    const std::string unit = config::service_name(config_.pair.node_id);
    const std::string& host = config_.peer_of(config_.pair.role).host;
    for (;;) {
        std::string state;
        std::string cause = "the answer held no state";
        try {
            const ChildResult r = run_child(fenced_state_argv(config_), SSH_LIMIT);
            const std::string_view err = trim(r.err);
            if (r.success()) {
                state = std::string(trim(r.out));
            } else {
                cause = "ssh failed (" + r.status.to_string() + ")" +
                        (err.empty() ? "" : ": " + std::string(err));
            }
        } catch (const HaError& e) {
            cause = e.message();
        }
        if (state == "inactive" || state == "failed") {
            log::info(kFencingLog, fmt::format("Remote node fenced via SSH ({} is {} there)", unit, state));
            return true;
        }
        // Its stop is under way: systemd ends it within the stop's own limit.
        if (state == "deactivating" && std::chrono::steady_clock::now() + kStateRetry <= deadline) {
            pause_(kStateRetry);
            continue;
        }
        if (!state.empty()) {
            log::warn(kFencingLog, fmt::format("{} is {} on {}", unit, state, host));
        } else {
            log::warn(kFencingLog,
                      fmt::format("Cannot tell whether {} still runs on {}: {}; the fence's command "
                                  "may have stopped it",
                                  unit, host, cause));
        }
        return false;
    }
}

std::chrono::milliseconds FencingManager::window_limit() const {
    // What a child stopped at its limit may take more before it is killed (base/process).
    constexpr std::chrono::seconds kChildGrace{5};
    // The fence's command, the probe, and the peer's state asked once more as the stop's time ends
    // (node_stopped_there); then the VIP's takeover and the start, a systemctl job each.
    const std::chrono::milliseconds fence = stop_limit_ + FENCING_PROBE_LIMIT + SSH_LIMIT + kStateRetry;
    return fence + 2 * SYSTEMCTL_LIMIT + 4 * kChildGrace;
}

std::string FencingManager::fence_remote_node() const {
    log::info(kFencingLog, "Fencing remote node");
    // The id goes into a command line that the peer's shell runs.
    checked_node_id(config_.pair.node_id);
    const NodeConnectionConfig& peer = config_.peer_of(config_.pair.role);
    const HaError not_fenced = HaError::fencing_failed("Remote node is reachable but SSH fencing failed");
    const auto stop_began = std::chrono::steady_clock::now();
    std::optional<ChildResult> fence;
    std::string message;
    try {
        fence = run_child(Command{.argv = fencing_argv(config_), .timeout = stop_limit_}, AtLimit::Report);
    } catch (const HaError& e) {
        log::warn(kFencingLog, "SSH fencing failed: " + e.message());
        message = e.message();
    }
    if (fence && fence->success()) {
        log::info(kFencingLog, "Remote node fenced via SSH");
        return fence->err;
    }
    if (fence && fence->at_limit) {
        log::warn(kFencingLog, "SSH fencing failed: " + fence->limit_text);
        message = fence->limit_text;
    } else if (fence) {
        const HaError failure = HaError::fencing_failed("SSH fencing failed: " + fence->err);
        log::warn(kFencingLog, "SSH fencing failed: " + failure.message());
        message = fence->err;
    }
    // Fenced means stopped: whatever ssh says, the peer's systemd is asked where it can be.
    const auto stopped_there = [&] { return node_stopped_there(stop_began + stop_limit_); };
    // ssh's own failures exit 255; any other status is the remote command's, on a host that runs:
    // fenced when its node stopped all the same (keepalived missing, or sudo allowing only the
    // node's stop).
    if (fence && !fence->at_limit && fence->status.code() && *fence->status.code() != 255) {
        if (!stopped_there()) throw not_fenced;
        return message;
    }
    const SshRoute route = route_ ? *route_ : SshRoute{peer.host, std::nullopt, std::nullopt};
    const std::filesystem::path heard_file = peer_heard_file(heard_dir_, config_.pair.node_id);
    std::optional<std::string> why;
    // "Reachable" only for a peer that answered: one never reached is only not proven down.
    bool answered = false;
    if (route.jump || route.proxy_command) {
        // ssh never goes to the master from this host: a probe from here tells nothing of it.
        why = route_proves_nothing(config_, route);
        if (!why) {
            JumpFacts facts{peer.host,
                            peer.ssh_port,
                            *route.jump,
                            fence ? fence->err : std::string(),
                            fence && !fence->at_limit,
                            std::nullopt,
                            std::nullopt};
            read_heard(heard_file, facts.heard_ago, facts.heard_unknown);
            const JumpJudgement judged = judge_through_jump(facts, heard_window(config_));
            why = judged.why;
            answered = judged.answered;
        }
    } else {
        const SilenceFacts facts = probe_peer(peer.host, peer.ssh_port, FENCING_PROBE_LIMIT, heard_file);
        why = why_not_silent(facts, heard_window(config_));
        answered = facts.target && facts.probe.sent && facts.probe.outcome.connected();
        if (std::optional<std::string> nothing = route_proves_nothing(config_, route)) {
            why = std::move(nothing);
            answered = false;
        }
    }
    if (why) {
        log::warn(kFencingLog, "Remote node not proven down: " + *why);
        const HaError refused =
            answered ? not_fenced : HaError::fencing_failed("Remote node is not proven down: " + *why);
        // The fence's command may have run before its session was cut or its limit came: the node's
        // state decides. An ssh that never started ran nothing there.
        if (!fence || !stopped_there()) throw refused;
        return message;
    }
    log::info(kFencingLog, "Remote node is unreachable (likely down)");
    return message;
}

}  // namespace karvo::ha
