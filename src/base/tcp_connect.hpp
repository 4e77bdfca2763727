// One TCP connection attempt with a deadline: the health probes, the latency samples and the TCP
// ping all ask only whether (and how fast) a connection can be established, then close it. The
// fencing probe asks more of the same attempt: whether it left this host at all, from which address,
// and what the network answered (the ICMP error the kernel queued for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip_address.hpp"
#include "base/socket_address.hpp"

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

}  // namespace karvo
