// TCP connection attempts with a deadline: the health probes, the latency samples and the TCP ping
// ask only whether (and how fast) a connection can be established, then close it; the fleet's SSH
// client keeps the socket and waits on a clock of its own. The fencing probe asks more of the same
// attempt: whether it left this host at all, from which address, and what the network answered (the
// ICMP error the kernel queued for it).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

struct ConnectOutcome {
    int error = 0;           // 0 when connected, else the errno of the failure
    bool timed_out = false;  // the deadline passed before the connection was established
    // On the monotonic clock, from just before connect() to the moment the connection was
    // established (or the attempt ended).
    std::chrono::nanoseconds elapsed{0};

    bool connected() const { return error == 0 && !timed_out; }
};

// Connects to `address` without ever blocking past `timeout`, and closes the connection at once.
// Never throws: a failure to make the socket is an outcome like a refused connection.
ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout);

// An ICMP (or ICMPv6) error that the kernel reported for an attempt (IP_RECVERR, IPV6_RECVERR).
struct IcmpReport {
    bool v6 = false;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // Who sent it: a router, the target, or this host itself for a neighbour that never answered.
    // Absent when the kernel named nobody.
    std::optional<IpAddress> sender;

    bool operator==(const IcmpReport&) const = default;
};

struct ConnectProbe {
    ConnectOutcome outcome;
    // connect() did not fail at once: no local route, rule or link refused the attempt outright.
    bool sent = false;
    // This host's address for the attempt, once under way (getsockname).
    std::optional<IpAddress> source;
    // The first error report queued for the attempt, read when it ended.
    std::optional<IcmpReport> icmp;
};

// connect_with_deadline that keeps what the attempt showed on its way. Never throws.
ConnectProbe probe_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

struct InterfaceState {
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_RUNNING, ...

    bool operator==(const InterfaceState&) const = default;
};

// The interface that holds `address` as one of its own (getifaddrs); absent when none does or the
// list cannot be had.
std::optional<InterfaceState> interface_holding(const IpAddress& address);

// A bridge and its ports, as /sys/class/net tells them.
struct BridgePort {
    std::string name;
    bool up = false;       // IFF_UP in its flags
    bool carrier = false;  // its carrier reads 1 (it cannot be read while the port is down)

    bool operator==(const BridgePort&) const = default;
};
struct BridgeState {
    std::string name;
    std::vector<BridgePort> ports;  // by name

    bool operator==(const BridgeState&) const = default;
};

// How many devices below an interface are looked at: a VLAN over a bond over a bridge is three.
inline constexpr int LOWER_DEVICE_LEVELS = 8;

// The bridges among `interface` and the devices below it (their `lower_*` entries, down to
// LOWER_DEVICE_LEVELS), each with every one of its ports (`brif/`). A bridge has carrier while any
// one port has, so its own flags say nothing of the link its traffic takes. Nothing for what
// `sys_class_net` (the host's /sys/class/net; tests give a fixture) does not show.
std::vector<BridgeState> bridges_below(const std::string& interface,
                                       const std::filesystem::path& sys_class_net = "/sys/class/net");

// How one wait for a connection under way ended.
enum class ConnectWait {
    Writable,  // the socket is ready: the connection was established or failed, SO_ERROR tells
    Again,     // nothing yet (a signal, a moment that passed): wait again
    TimedOut,  // the time is up
    Failed,    // the wait itself failed, errno tells
};

struct OpenedConnection {
    UniqueFd socket;  // connected (non-blocking, close-on-exec) when the outcome is
    ConnectOutcome outcome;
};

// Starts a connection to `address` on a new non-blocking socket and calls `wait` with the socket
// until the connection is established or has failed. Never throws.
// With `probe`, the attempt also asks the kernel for its error reports and fills in `sent`,
// `source`, `icmp` and `outcome` as probe_connect tells them.
OpenedConnection open_connection(const sockaddr* address, socklen_t length,
                                 const std::function<ConnectWait(int socket)>& wait, ConnectProbe* probe = nullptr);

}  // namespace karvo
