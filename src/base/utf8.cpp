#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace karvo {

Utf8Step utf8_step(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char c = s[0];
    if (c < 0x80) return {1, true};
    // Length of the sequence and the allowed range of its second byte (which excludes overlong
    // forms, surrogates and values above U+10FFFF); later bytes are always 80..BF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) return {1, false};
    // The maximal subpart: the lead byte and every continuation byte that still fits.
    std::size_t k = 1;
    while (k < len && k < bytes.size()) {
        const unsigned char b = s[k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++k;
    }
    return {k, k == len};
}

namespace {

// The length of the well-formed prefix of `bytes`: ASCII is skipped eight bytes at a time.
std::size_t valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Utf8Step step = utf8_step(bytes.substr(i));
        if (!step.valid) return i;
        i += step.length;
    }
    return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t good = valid_prefix(bytes);
        out.append(bytes.data(), good);
        bytes.remove_prefix(good);
        if (bytes.empty()) break;
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(utf8_step(bytes).length);
    }
    return out;
}

namespace {

bool is_lead_byte(unsigned char c) { return c >= 0xC2 && c <= 0xF4; }

// How many bytes at the end of `bytes` start a sequence that the end cuts short (0 to 3). A lead
// byte is no continuation byte, so no sequence before it reaches into it: the cut is a boundary.
std::size_t cut_short_tail(std::string_view bytes) {
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
        if (c < 0x80) return 0;
        if (!is_lead_byte(c)) continue;
        const Utf8Step step = utf8_step(bytes.substr(bytes.size() - k));
        return !step.valid && step.length == k ? k : 0;
    }
    return 0;
}

}  // namespace

void Utf8LossyDecoder::feed(std::string_view piece, std::string& out) {
    if (!held_.empty()) {
        // A sequence is at most 4 bytes: these decide the held one, unless the piece ends first.
        const std::size_t more = std::min(piece.size(), 4 - held_.size());
        const std::string start = held_ + std::string(piece.substr(0, more));
        const Utf8Step step = utf8_step(start);
        if (!step.valid && step.length == start.size() && more == piece.size()) {
            held_ = start;
            return;
        }
        if (step.valid)
            out.append(start, 0, step.length);
        else
            out += "\xEF\xBF\xBD";
        // The held bytes were all a valid start, so the step covers them.
        piece.remove_prefix(step.length - held_.size());
        held_.clear();
    }
    const std::size_t tail = cut_short_tail(piece);
    out += utf8_lossy(piece.substr(0, piece.size() - tail));
    held_.assign(piece.substr(piece.size() - tail));
}

void Utf8LossyDecoder::finish(std::string& out) {
    out += utf8_lossy(held_);
    held_.clear();
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_shortened(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back to the start of the character that the limit falls in (continuation bytes are 10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace karvo
