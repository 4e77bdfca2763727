/*
 * Converts socket addresses between text, a value and the sockaddr structures of the socket calls.
 * Parsing splits off and checks the port first, then gives the host part to IpAddress; square
 * brackets decide which family is accepted. In the sockaddr conversions the port changes byte
 * order, while the address bytes are copied as they stand.
 */
#include "base/socket_address.hpp"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace karvo {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // With leading zeros gone, the length bounds the value: "00080" passes as "80", and five
    // digits reach at most 99999, so the sum below cannot overflow.
    if (text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[::1]:4130" splits into "[::1]" and "4130".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);

    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        const auto ip = IpAddress::parse(host.substr(1, host.size() - 2));
        if (!ip || ip->is_v4()) return std::nullopt;
        return SocketAddress{*ip, *port};
    }
    const auto ip = IpAddress::parse(host);
    // A bare "::1:80" splits into "::1" and 80 and is refused here for its missing brackets.
    if (!ip || !ip->is_v4()) return std::nullopt;
    return SocketAddress{*ip, *port};
}

std::string SocketAddress::to_string() const {
    const std::string port_text = std::to_string(port);
    if (ip.is_v4()) return ip.to_string() + ":" + port_text;
    return "[" + ip.to_string() + "]:" + port_text;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    // Fields not set below, such as the IPv6 scope id, stay zero.
    std::memset(&out, 0, sizeof out);
    if (ip.is_v4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, ip.bytes().data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes().data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in a{};
        // The caller's buffer must hold a whole sockaddr_in, whatever its alignment.
        std::memcpy(&a, address, sizeof a);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &a.sin_addr, 4);
        return SocketAddress{IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(a.sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 a{};
        std::memcpy(&a, address, sizeof a);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &a.sin6_addr, 16);
        return SocketAddress{IpAddress::v6(b), ntohs(a.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace karvo
