/*
 * Turns bytes into Base64 text and back. The encoder indexes the alphabet and the decoder a
 * reverse table built from it at compile time, so the two cannot drift apart. The decoder strips
 * the padding first and then expects only data characters, so an '=' still in the text fails like
 * a character outside the alphabet.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace karvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by byte value, so each possible char has an entry and needs no range check; -1 marks
// those outside the alphabet.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view data, Base64Padding padding) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
    };
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0) return out;
    // One or two bytes are left and the missing ones count as zero bits: "M" (0x4D) gives v =
    // 0x4D0000, groups 19 and 16, so "TQ", then "==" if padded.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Padding padding) {
    if (padding == Base64Padding::Optional)
        padding = text.size() % 4 == 0 && text.ends_with('=') ? Base64Padding::Padded : Base64Padding::Unpadded;
    if (padding == Base64Padding::Padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (text.ends_with("==")) {
            text.remove_suffix(2);
        } else if (text.ends_with("=")) {
            text.remove_suffix(1);
        }
    }
    // A lone last character would carry 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits already written out stay in acc and fall off its top; only the low `bits` bits
        // still count.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Left-over bits belong to no byte; a canonical encoder writes them as zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace karvo
