/*
 * Converts between bytes and checksummed Bech32 text by regrouping 8-bit bytes into 5-bit groups
 * and back. Both directions run the same checksum over the expanded hrp followed by the groups:
 * the encoder picks six last groups that bring the result to 1, and the decoder accepts nothing
 * else. The decoder verifies the checksum before it rebuilds the bytes.
 */
#include "base/bech32.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace karvo {

namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: each step shifts in one 5-bit value, and the five bits pushed out at
// the top choose which generators are folded back in. The order of the values therefore matters.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    static constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        const std::uint32_t top = chk >> 25;
        // The mask drops the five bits saved in `top`, so the shift stays within 30 bits.
        chk = (chk & 0x1ffffff) << 5 ^ v;
        for (int i = 0; i < 5; ++i) {
            if (top >> i & 1) chk ^= kGen[i];
        }
    }
    return chk;
}

// Puts the high bits of all characters first, then a zero, then the low five bits: "age" becomes 3
// 3 3 0 1 7 5.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
    std::vector<std::uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
    return out;
}

// 128 entries are enough because bech32_decode refuses bytes above 126 before it looks one up.
constexpr std::array<std::int8_t, 128> make_reverse() {
    std::array<std::int8_t, 128> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string bech32_encode(std::string_view hrp, std::string_view data) {
    std::vector<std::uint8_t> groups;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        acc = acc << 8 | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            groups.push_back(static_cast<std::uint8_t>(acc >> bits & 31));
        }
    }
    // The last group is filled with zero bits on the right: the single byte 0xff gives 31, then
    // its three left-over bits as 28.
    if (bits > 0) groups.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));

    std::vector<std::uint8_t> values = hrp_expand(hrp);
    values.insert(values.end(), groups.begin(), groups.end());
    // Six zeros hold the place of the checksum; the xor with 1 then yields the groups that make
    // polymod return 1 in the decoder.
    values.insert(values.end(), 6, 0);
    const std::uint32_t mod = polymod(values) ^ 1;

    std::string out(hrp);
    out += '1';
    for (std::uint8_t g : groups) out += kCharset[g];
    for (int i = 0; i < 6; ++i) out += kCharset[mod >> (5 * (5 - i)) & 31];
    return out;
}

std::optional<Bech32> bech32_decode(std::string_view text) {
    bool lower = false, upper = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return std::nullopt;
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    if (lower && upper) return std::nullopt;
    // The last '1' separates, as the charset has none while an hrp may contain one.
    const std::size_t sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) return std::nullopt;

    std::string hrp(text.substr(0, sep));
    for (char& c : hrp) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::uint8_t> groups;
    for (char c : text.substr(sep + 1)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::int8_t v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        groups.push_back(static_cast<std::uint8_t>(v));
    }
    std::vector<std::uint8_t> values = hrp_expand(hrp);
    values.insert(values.end(), groups.begin(), groups.end());
    if (polymod(values) != 1) return std::nullopt;
    // Drops the checksum groups; the separator test made sure there are at least six.
    groups.resize(groups.size() - 6);

    std::string data;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t g : groups) {
        acc = acc << 5 | g;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            data += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Five or more left-over bits mean a group that adds nothing: three groups hold 15 bits, one
    // byte and 7 over.
    if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return Bech32{std::move(hrp), std::move(data)};
}

}  // namespace karvo
