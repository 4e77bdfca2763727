/*
 * Maps case and finds white space in UTF-8 text by code point. Case mapping first repairs the text
 * with `utf8_lossy`, then decodes each code point, looks it up in the tables and appends the
 * result. The white-space functions repair nothing: they step over the original bytes with
 * `blank_step` and return views into the caller's text, which must outlive them. `decode` checks
 * nothing itself, so each path validates before calling it.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace karvo {

namespace {

// Covers `length` code points from `start`, each `stride` apart, all mapped by adding `delta`. A
// run with start 0x101, length 3 and stride 2 would cover 0x101, 0x103 and 0x105. The stride must
// not be zero, as the lookup divides by it.
struct CaseRun {
    char32_t start;
    std::uint16_t length;
    std::uint8_t stride;
    std::int32_t delta;
};

// A mapping to as many as three code points; zero marks an unused slot.
struct CaseMulti {
    char32_t from;
    char32_t to[3];
};

#include "base/unicode_lower_table.inc"
#include "base/unicode_upper_table.inc"

// Decodes one well-formed sequence at the start of `s`; `len` gets its length.
char32_t decode(std::string_view s, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 2, becomes 0x82, then 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

template <std::size_t R, std::size_t M>
void append_mapped(char32_t cp, const CaseRun (&runs)[R], const CaseMulti (&multis)[M], std::string& out) {
    // Multi mappings win over runs. Both searches are binary, so the tables must be sorted by
    // `from` and by `start`.
    const auto* multi = std::lower_bound(std::begin(multis), std::end(multis), cp,
                                         [](const CaseMulti& m, char32_t c) { return m.from < c; });
    if (multi != std::end(multis) && multi->from == cp) {
        for (char32_t c : multi->to)
            if (c != 0) append_utf8(out, c);
        return;
    }
    // The last run that starts at or before cp.
    const auto* run = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                       [](char32_t c, const CaseRun& r) { return c < r.start; });
    if (run != std::begin(runs)) {
        --run;
        const char32_t offset = cp - run->start;
        // The nearest run may still miss `cp`: with start 0x101, length 3 and stride 2, 0x104
        // falls between steps and 0x107 lies past the end. Such code points are appended
        // unchanged.
        if (offset % run->stride == 0 && offset / run->stride < run->length) {
            // Widened to signed 64 bits because `delta` may be negative while char32_t is
            // unsigned.
            append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta));
            return;
        }
    }
    append_utf8(out, cp);
}

template <std::size_t R, std::size_t M>
std::string map_case(std::string_view text, const CaseRun (&runs)[R], const CaseMulti (&multis)[M]) {
    // Kept in a named local because `rest` views it throughout the loop.
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::string_view rest = valid;
    while (!rest.empty()) {
        std::size_t len = 0;
        const char32_t cp = decode(rest, len);
        append_mapped(cp, runs, multis, out);
        rest.remove_prefix(len);
    }
    return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) { return map_case(text, kUpperRuns, kUpperMultis); }

std::string to_lower_full(std::string_view text) { return map_case(text, kLowerRuns, kLowerMultis); }

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::optional<std::u32string> utf8_code_points(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        // One ill-formed sequence discards everything decoded so far; empty text gives an empty
        // string, not an absent one.
        if (!utf8_step(text).valid) return std::nullopt;
        std::size_t len = 0;
        out += decode(text, len);
        text.remove_prefix(len);
    }
    return out;
}


namespace {

// The sequence at the start of `text` (not empty): its length, and whether it is a well-formed
// White_Space code point.
struct BlankStep {
    std::size_t length;
    bool blank;
};
BlankStep blank_step(std::string_view text) {
    const Utf8Step step = utf8_step(text);
    // The length is at least one even here, so the loops that advance by it always end.
    if (!step.valid) return {step.length, false};
    std::size_t len = 0;
    return {step.length, is_unicode_white_space(decode(text, len))};
}

}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
    while (!text.empty()) {
        const BlankStep step = blank_step(text);
        if (!step.blank) break;
        text.remove_prefix(step.length);
    }
    return text;
}

std::string_view trim_end_white_space(std::string_view text) {
    // Walk forward so that only well-formed sequences count; the blank suffix starts after the last
    // code point that is not White_Space.
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const BlankStep step = blank_step(text.substr(pos));
        pos += step.length;
        // For "a b " `keep` goes to 1, then 3, and the last blank leaves it there. Text that is
        // all blank keeps 0 bytes.
        if (!step.blank) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open. In " ab c" a word opens at 1 and closes at 3; the next
    // opens at 4 and is added after the loop, as no blank follows it.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const BlankStep step = blank_step(text.substr(pos));
        if (step.blank && start != std::string_view::npos) {
            words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!step.blank && start == std::string_view::npos) {
            start = pos;
        }
        pos += step.length;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

}  // namespace karvo
