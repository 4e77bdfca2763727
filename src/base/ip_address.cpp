/*
 * Converts IPv4 and IPv6 addresses between text and bytes in network order, and tests them for
 * loopback and unspecified. Both families share one 16-byte array, and v4_ tells whether just its
 * first four bytes count. An IPv4-mapped address (::ffff:a.b.c.d) stays IPv6 when parsed;
 * unmapped() turns it into plain IPv4.
 */
#include "base/ip_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace karvo {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would cut the text short.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    IpAddress out;
    // v4_ is not set here, so this relies on a default-constructed IpAddress being IPv4.
    if (inet_pton(AF_INET, s.c_str(), out.bytes_.data()) == 1) return out;
    std::array<std::uint8_t, 16> b6{};
    if (inet_pton(AF_INET6, s.c_str(), b6.data()) == 1) return v6(b6);
    return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.v4_ = true;
    out.bytes_ = {a, b, c, d};
    return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddress out;
    out.v4_ = false;
    out.bytes_ = bytes;
    return out;
}

namespace {

bool ip_address_is_mapped(const std::array<std::uint8_t, 16>& b) {
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMapped.begin(), kMapped.end(), b.begin());
}

}  // namespace

IpAddress IpAddress::unmapped() const {
    if (v4_ || !ip_address_is_mapped(bytes_)) return *this;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool IpAddress::is_loopback() const {
    if (v4_) return bytes_[0] == 127;
    if (ip_address_is_mapped(bytes_)) return bytes_[12] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
}

bool IpAddress::is_unspecified() const {
    const std::size_t size = v4_ ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i)
        if (bytes_[i] != 0) return false;
    return true;
}

std::string IpAddress::to_string() const {
    const auto& b = bytes_;
    if (v4_) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (ip_address_is_mapped(b)) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equally long zero runs.
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    // A lone zero group is written as "0", not shortened to "::".
    if (best_len < 2) best = -1;

    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i takes the last step: for 2001:db8::1, best is 2 and best_len 5,
            // so i goes to 6, then 7.
            i += best_len - 1;
            continue;
        }
        // No separator follows "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace karvo
