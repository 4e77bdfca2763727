// IP addresses as values: strict parsing of the textual forms and the standard text form (dotted
// decimal for IPv4, RFC 5952 for IPv6). No name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvo {

class IpAddress {
public:
    // The error text of a text that is no address.
    static constexpr std::string_view PARSE_ERROR = "invalid IP address syntax";

    // The whole text must be an IPv4 address in dotted decimal (no leading zeros) or an IPv6
    // address in its text form; no blanks, port, prefix length, brackets or zone.
    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

    IpAddress() = default;  // 0.0.0.0

    bool is_v4() const { return v4_; }
    // 4 bytes used for IPv4, 16 for IPv6, in network order.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    // 127.0.0.0/8 or ::1 (an IPv4-mapped ::ffff:127.x.y.z too): this host, whatever its interfaces.
    bool is_loopback() const;
    // 0.0.0.0 or ::, which a connection takes for this host.
    bool is_unspecified() const;
    // An IPv4-mapped address (::ffff:a.b.c.d) as the IPv4 address a connection to it reaches; any
    // other address as it is. For comparing with this host's own, which the kernel lists unmapped.
    IpAddress unmapped() const;

    // "10.0.0.1"; "2001:db8::1" (lower case, the longest run of two or more zero groups shortened,
    // the first of equal runs, IPv4-mapped addresses as ::ffff:a.b.c.d).
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;

private:
    bool v4_ = true;
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace karvo
