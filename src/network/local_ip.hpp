// The host's local IPv4 address: the source address its routing picks for traffic to the outside,
// asked of the kernel with one netlink route query. Nothing is sent on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ip_address.hpp"

namespace karvo::network {

inline constexpr std::string_view LOCAL_IP_NOT_FOUND =
    "The Local IP Address wasn't available in the network interfaces list/table";
inline constexpr std::string_view LOCAL_IP_QUERY_FAILED =
    "An error occurred executing the underlying strategy error.\n";

// What the kernel answered to the route query with sequence number `seq`.
struct RouteReply {
    int error = 0;                     // the errno of an error answer; 0 otherwise
    std::optional<IpAddress> prefsrc;  // RTA_PREFSRC
    std::optional<int> oif;            // RTA_OIF
    bool answered = false;             // a route or an error with this sequence number was seen
};

// Reads the netlink messages of one receive. Messages of other sequence numbers are skipped.
RouteReply parse_route_reply(std::span<const std::uint8_t> bytes, std::uint32_t seq);

// The address in dotted form. Throws KarvoError::Network "Failed to get local IP: " and, as the
// cause, LOCAL_IP_NOT_FOUND when there is no route or no address, or LOCAL_IP_QUERY_FAILED and the
// system's error text when the query itself fails.
std::string get_local_ip();

}  // namespace karvo::network
