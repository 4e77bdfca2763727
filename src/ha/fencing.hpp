// Fencing: before a slave takes over, the other machine's node service and keepalived are stopped
// over ssh, so that two machines never sign with one key. Fenced means the peer's node is stopped:
// when the remote command fails on a host that ran it, a second ssh asks systemd there whether the
// node stopped anyway (keepalived missing, or sudo allowing only the node's stop). When ssh could
// not reach the peer, the peer counts as down only on proof of silence (why_not_silent): anything
// that may have come from a running host, or from a fault of this host's own, is no proof, since
// each such case once ran two signers. Without that proof the node's state is asked for all the
// same: an ssh whose session was cut after the stop, or that ran to its limit, may have stopped it,
// and refusing then would leave the pair with no node. Through a jump host the way to the master is
// the jump host's, not this host's: there the proof is what the jump host said of the master in the
// fence's own attempt (judge_through_jump), and the direct probe is not taken. Log lines have the
// target karvo_ha::fencing; every failure is an HaError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/name_lookup.hpp"
#include "base/process.hpp"
#include "base/tcp_connect.hpp"
#include "ha/config.hpp"
#include "ha/pause.hpp"
#include "ha/peer_heard.hpp"

namespace karvo::ha {

inline constexpr std::chrono::seconds FENCING_PROBE_LIMIT{3};

// What the probe of a peer found, for the judge.
struct SilenceFacts {
    std::string host;                      // the peer's host as ha.toml has it
    std::optional<SocketAddress> target;   // absent: the host is a name, not an IP address
    ConnectProbe probe;                    // the attempt to the target's SSH port
    std::optional<InterfaceState> source;  // the interface holding the attempt's source address
    std::vector<BridgeState> bridges;      // the bridges among it and the devices below it
    // How long ago this host's daemon last heard the peer (absent: not since boot), or why that
    // cannot be told.
    std::optional<std::chrono::nanoseconds> heard_ago;
    std::optional<std::string> heard_unknown;
};

// The judge: absent when the facts prove the peer silent, else the rule that failed, in words
// ("192.0.2.7 answered: ICMP type 3 code 10", "its heartbeat was heard 2 s ago"). Proof is, all at
// once: an IP address; an attempt that left this host from an interface that is up and has its
// carrier, as has every port of each bridge among it and the devices below it (a guest's port
// keeps a bridge running with its uplink unplugged; a bond's, VLAN's or macvlan's own flags
// stand); no answer within the limit, or a "network/host unreachable" (ICMP type 3 code 0 or 1,
// ICMPv6 type 1 code 0 or 3: a neighbour that never answered, here or at a router) that someone
// other than the peer reported; and no heartbeat heard within `heard_window`.
std::optional<std::string> why_not_silent(const SilenceFacts& facts, std::chrono::nanoseconds heard_window);

// Why a heartbeat heard proves the peer alive: the record cannot be read (`unknown`), or it was
// heard within `heard_window` ("its heartbeat was heard 2 s ago"). Absent otherwise.
std::optional<std::string> why_heard(const std::optional<std::chrono::nanoseconds>& heard_ago,
                                     const std::optional<std::string>& heard_unknown,
                                     std::chrono::nanoseconds heard_window);

// How root's ssh reaches the peer, by its configuration as `ssh -G` prints it.
struct SshRoute {
    // Where ssh lands: the `hostname`; the entry's host where ssh -G fails or names none, or where
    // the connection goes through a proxy, whose own host it then leaves from.
    std::string lands_at;
    // The `proxyjump` (not "none") as ssh -G prints it ("karvo@[192.0.2.2]:2222", a chain
    // comma-separated): ssh connects to the master from the last jump host.
    std::optional<std::string> jump;
    // The `proxycommand` (not "none"): whatever it runs speaks in words of its own.
    std::optional<std::string> proxy_command;
};
// The route that `ssh_g_output` gives for a peer entry whose host is `entry_host`.
SshRoute ssh_route(std::string_view ssh_g_output, const std::string& entry_host);

// What the fence's ssh through a single jump host told of the master behind it, for the judge.
struct JumpFacts {
    std::string host;                                   // the peer's host as ha.toml has it
    std::uint16_t port = 22;                            // its SSH port
    std::string jump;                                   // the jump host, as ssh -G names it
    std::string err;                                    // the fence's ssh's standard error
    bool ended = false;                                 // ssh ended by itself (exit 255), not at its limit
    std::optional<std::chrono::nanoseconds> heard_ago;  // as in SilenceFacts
    std::optional<std::string> heard_unknown;
};
struct JumpJudgement {
    std::optional<std::string> why;  // absent: the master is down
    bool answered = false;           // the master's sshd answered through the jump host
};
// The judge through a jump host. The jump host's own words of its connection to the master (ssh
// prints "channel <n>: open failed: <reason>" for them) decide: "connect failed: No route to
// host" or "connect failed: Connection timed out" is a master that is down, unless its heartbeat
// was heard (why_heard); "connect failed: Connection refused" is "<jump> answered: <host> port
// <port> refused the connection", any other reason "<jump> answered: <reason>". Without such
// words, an ssh that ended by itself after the master's sshd greeted it (its standard error names
// no failure of the greeting: "kex_exchange_identification:", "ssh_exchange_identification:",
// "Connection timed out during banner exchange"; a host key or a login refused) is "<host>
// answered through <jump>", `answered`; any other, the jump host never reached among them, is
// "<host> is reached through <jump>, which gave no answer about it; a jump host cannot tell a dead
// master by its silence". A "No route to host" of ssh's own connection to the jump host is no word
// of the jump host's.
JumpJudgement judge_through_jump(const JumpFacts& facts, std::chrono::nanoseconds heard_window);

// How long after a heartbeat this host's daemon may still be waiting for the next without having
// missed the peer by its own rule: `confirmation_checks` (at least one) intervals, the wait of
// `timeout_ms`, and the second by which the record may lag; saturating. A record younger than this
// is no proof of silence: a peer heard once per interval, or with a heartbeat lost, is still alive.
std::chrono::milliseconds heard_window(const HaConfig& config);

// The facts of a peer at <host>:<port>, the attempt given `limit`, the heartbeat from `heard_file`.
SilenceFacts probe_peer(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                        const std::filesystem::path& heard_file);

// The address of this host that a peer's `host` entry names, when it names this host: an address
// this host holds as its own on an interface (never a point-to-point link's far end), or 0.0.0.0
// or :: (an IPv4-mapped address, written or looked up, judged as its IPv4 address), but not a
// loopback address written as such, through which an operator may reach the peer by a forwarded
// port; or a name whose look-up (`resolve`, within `limit`; `port` is the service) gives any such
// address, a loopback one included: Debian's /etc/hosts maps the host's own name to 127.0.1.1.
// Absent otherwise; a name that does not resolve in time is left to ssh.
std::optional<IpAddress> address_of_this_host(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit = QUERY_LIMIT,
                                              const Resolver& resolve = ::getaddrinfo);

// ssh -p <port> -i <key> -o ConnectTimeout=5 -o BatchMode=yes <user>@<host>
//     "sudo systemctl stop karvo-<id> && sudo systemctl stop keepalived"
std::vector<std::string> fencing_argv(const HaConfig& config);
// The same ssh asking "systemctl show karvo-<id> --property=ActiveState --value", without sudo.
std::vector<std::string> fenced_state_argv(const HaConfig& config);

// How the fence's ssh reaches the peer: `ssh -G` with fencing_argv minus its command (QUERY_LIMIT),
// since root's ssh configuration (~/.ssh/config, /etc/ssh/ssh_config) may map the entry's host by
// `HostName` or send it through a proxy; the entry's host, with no proxy, where ssh -G fails.
SshRoute fence_route(const HaConfig& config);
// Why the peer entry of `config`'s role must not be fenced: where ssh lands is this host
// (address_of_this_host), "the [<table>] entry names this host (<address>); exchange the hosts of
// [master] and [slave], not only role". Absent otherwise. A fence of this host stops no signer.
std::optional<std::string> self_peer_refusal(const HaConfig& config);
// The same for ssh landing at `lands_at` (fence_route's answer).
std::optional<std::string> self_peer_refusal(const HaConfig& config, const std::string& lands_at);
// Why nothing but a stopped node could prove the peer of `config`'s role down on `route`, whatever
// its probe or its proxy says: through a `proxycommand`, "<host> is reached through <command>,
// which gave no answer about it; a jump host cannot tell a dead master by its silence"; through a
// chain of jump hosts, "<host> is reached through the jump hosts <chain>, whose answers cannot be
// told apart: one before the last may be the one that answered"; landing at a loopback address
// with no proxy (a port forwarded to the peer), "<host>:<port> is on this host (a forwarder?),
// which cannot tell a dead master; set [master] host to the master's own address to promote" (on
// a master, of the slave and its table). Absent otherwise. `ha test-failover` fails its "Fencing
// Capability" check with it.
std::optional<std::string> route_proves_nothing(const HaConfig& config, const SshRoute& route);

class FencingManager {
public:
    // `heard_dir`: where this host's daemon records the peer's heartbeats (PEER_HEARD_DIR; tests
    // point it elsewhere).
    explicit FencingManager(HaConfig config,
                            std::filesystem::path heard_dir = std::filesystem::path(PEER_HEARD_DIR))
        : config_(std::move(config)), heard_dir_(std::move(heard_dir)) {}

    // Stops the peer (the other table than the configured role's) or proves it silent. Returns
    // ssh's standard error (or, when ssh could not be started or ran to its limit, that failure's
    // display) for the caller that reports it. Fenced means the peer's node is stopped: after a
    // failed remote command, and after an ssh that ended without its status (255: its session cut,
    // the peer not reached) or at its limit whose peer is not proven down (WARN "Remote node not
    // proven down: <reason>"), the peer's systemd is asked (fenced_state_argv): "inactive" or
    // "failed" is fenced, "deactivating" is asked again a second apart within the stop's limit.
    // Throws HaError::FencingFailed otherwise, after a WARN "karvo-<id> is <state> on <host>" or
    // "Cannot tell whether karvo-<id> still runs on <host>: <cause>; the fence's command may have
    // stopped it" (an ssh that could not start asks nothing): "Remote node is reachable but SSH
    // fencing failed" for a peer that answered (its remote command exited other than 0 or 255, or
    // the probe connected), "Remote node is not proven down: <reason>" for any other;
    // HaError::Config when the node id cannot go into the remote command. Where the route proves
    // nothing (route_proves_nothing: a forwarder, a proxy command, a chain of jump hosts), that is
    // the reason. Through a single jump host the direct probe is not taken: the fence's ssh's
    // standard error is judged (judge_through_jump), and "reachable" is a master whose sshd
    // answered through it. The route is as check_peer_is_another_host found it; where that was not
    // asked, the entry's host with no proxy.
    std::string fence_remote_node() const;
    // The first of the fence's checks of this host, before anything is done: HaError::Config with
    // self_peer_refusal.
    void check_peer_is_another_host() const;

    // How long a signal is held at most over the fence and the steps up to the start that follows
    // it (HeldSignals): the bounds of them all, each child's grace at its limit included. The fence
    // alone outlasts its command's limit (the probe, and the peer asked once more after it), and
    // then come the VIP and the start: only a step gone past its own bounds lets a signal act
    // before the start.
    std::chrono::milliseconds window_limit() const;

    // Test seams: the limit of the fence's command (SYSTEMCTL_LIMIT: systemd's own for the stop),
    // which also bounds the asking; the wait between two askings.
    void set_stop_limit(std::chrono::milliseconds limit) { stop_limit_ = limit; }
    void set_pause(Pause pause) { pause_ = std::move(pause); }

private:
    // The peer's systemd asked until its answer settles or `deadline` passes: whether the node is
    // stopped there. The WARN of a node that is not.
    bool node_stopped_there(std::chrono::steady_clock::time_point deadline) const;

    HaConfig config_;
    std::filesystem::path heard_dir_;
    // How ssh reaches the peer, once check_peer_is_another_host has asked.
    mutable std::optional<SshRoute> route_;
    std::chrono::milliseconds stop_limit_{SYSTEMCTL_LIMIT};
    Pause pause_ = real_pause;
};

}  // namespace karvo::ha
