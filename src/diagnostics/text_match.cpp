/*
 * Lowers text byte by byte so that a plain search for a lower-case ASCII word can follow. Both
 * folds test for the few multi-byte characters that matter before lowering a single byte, and they
 * differ in which ones they map: the long s only in the caseless fold, U+0130 only in the other.
 * Neither checks that the input is valid UTF-8.
 */
#include "diagnostics/text_match.hpp"

#include <cstdint>
#include <cstring>

namespace karvo::diagnostics {

namespace {

constexpr std::string_view KELVIN = "\xE2\x84\xAA";
constexpr std::string_view LONG_S = "\xC5\xBF";
constexpr std::string_view CAPITAL_I_DOT = "\xC4\xB0";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string fold_case_for_ascii_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(KELVIN)) {
            out += 'k';
            i += KELVIN.size();
        } else if (rest.starts_with(CAPITAL_I_DOT)) {
            // Three bytes replace two, so the result can outgrow the reserved size; appending lets
            // the string grow.
            out += "i\xCC\x87";
            i += CAPITAL_I_DOT.size();
        } else {
            out += ascii_lower(text[i]);
            ++i;
        }
    }
    return out;
}

// `text` must not view `out`, because the resize may move that buffer.
void fold_caseless_ascii(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    // The input length is enough room, as no replacement is longer than its source; the final
    // resize cuts the rest.
    out.resize(start + text.size());
    char* dst = out.data() + start;
    const char* src = text.data();
    const char* const end = src + text.size();
    while (src < end) {
        // Eight ASCII bytes at a time: lower-case the capitals without a branch per byte.
        if (end - src >= 8) {
            std::uint64_t w;
            std::memcpy(&w, src, 8);
            // With every byte below 0x80 the additions cannot carry into a neighbour: at most 0x7F
            // + 0x3F = 0xBE.
            if ((w & 0x8080808080808080ULL) == 0) {
                // A byte b is a capital when b + (0x80 - 'A') sets bit 7 and b + (0x80 - 'Z' - 1) does not.
                const std::uint64_t heptets = 0x0101010101010101ULL;
                // 'A' gives 0x41 + 0x3F = 0x80, bit 7 set; 'Z' gives 0x5A + 0x25 = 0x7F below, bit
                // 7 clear, so both ends count as capitals.
                const std::uint64_t ge_a = w + heptets * (0x80 - 'A');
                const std::uint64_t gt_z = w + heptets * (0x80 - 'Z' - 1);
                const std::uint64_t capital = (ge_a & ~gt_z) & (heptets * 0x80);
                w |= capital >> 2;  // 0x80 >> 2 is 0x20, the case bit
                std::memcpy(dst, &w, 8);
                src += 8;
                dst += 8;
                continue;
            }
        }
        const std::string_view rest(src, static_cast<std::size_t>(end - src));
        if (rest.starts_with(KELVIN)) {
            *dst++ = 'k';
            src += KELVIN.size();
        } else if (rest.starts_with(LONG_S)) {
            *dst++ = 's';
            src += LONG_S.size();
        } else {
            *dst++ = ascii_lower(*src++);
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

}  // namespace karvo::diagnostics
