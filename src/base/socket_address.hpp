// A numeric socket address: an IP address and a port, read and written as "192.0.2.1:80" or
// "[2001:db8::1]:80". Host names are never resolved here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_address.hpp"

namespace karvo {

struct SocketAddress {
    // The error text of a text that is no socket address.
    static constexpr std::string_view PARSE_ERROR = "invalid socket address syntax";

    IpAddress ip;
    std::uint16_t port = 0;

    // The whole text: an IPv4 address, ":" and the port, or an IPv6 address in square brackets,
    // ":" and the port. The port is decimal digits only (leading zeros allowed), at most 65535. No
    // blanks, names, zones or a bare IPv6 address.
    static std::optional<SocketAddress> parse(std::string_view text);

    // "192.0.2.1:80"; "[::1]:4130" (the address in its RFC 5952 form).
    std::string to_string() const;

    // The address as the socket calls take it; returns its length.
    socklen_t to_sockaddr(sockaddr_storage& out) const;
    // The address the socket calls gave (getsockname, an error report, getifaddrs): an AF_INET or
    // AF_INET6 one, else absent.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* address);

    bool operator==(const SocketAddress&) const = default;
};

}  // namespace karvo
