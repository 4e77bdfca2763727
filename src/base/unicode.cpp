#include "base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/process.hpp"

namespace karvo {

namespace {

struct UpperRun {
    char32_t start;
    std::uint16_t length;
    std::uint8_t stride;
    std::int32_t delta;
};

struct UpperMulti {
    char32_t from;
    char32_t to[3];
};

#include "base/unicode_upper_table.inc"

// Decodes one well-formed sequence at the start of `s`; `len` gets its length.
char32_t decode(std::string_view s, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

void encode(char32_t cp, std::string& out) {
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

void append_upper(char32_t cp, std::string& out) {
    const auto* multi = std::lower_bound(std::begin(kUpperMultis), std::end(kUpperMultis), cp,
                                         [](const UpperMulti& m, char32_t c) { return m.from < c; });
    if (multi != std::end(kUpperMultis) && multi->from == cp) {
        for (char32_t c : multi->to)
            if (c != 0) encode(c, out);
        return;
    }
    // The last run that starts at or before cp.
    const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                       [](char32_t c, const UpperRun& r) { return c < r.start; });
    if (run != std::begin(kUpperRuns)) {
        --run;
        const char32_t offset = cp - run->start;
        if (offset % run->stride == 0 && offset / run->stride < run->length) {
            encode(static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta), out);
            return;
        }
    }
    encode(cp, out);
}

}  // namespace

std::string to_upper_full(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::string_view rest = valid;
    while (!rest.empty()) {
        std::size_t len = 0;
        const char32_t cp = decode(rest, len);
        append_upper(cp, out);
        rest.remove_prefix(len);
    }
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = utf8_step(text);
        if (!step.valid) break;
        std::size_t len = 0;
        if (!is_unicode_white_space(decode(text, len))) break;
        text.remove_prefix(len);
    }
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = utf8_step(text.substr(i));
        std::size_t len = step.length;
        const bool blank = step.valid && is_unicode_white_space(decode(text.substr(i), len));
        if (blank) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_start_white_space(text);
    // UTF-8 cannot be read backwards safely when it may be ill-formed: walk forwards and remember
    // where the last code point that is not blank ends.
    std::size_t end = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const Utf8Step step = utf8_step(rest);
        std::size_t len = step.length;
        const bool blank = step.valid && is_unicode_white_space(decode(rest, len));
        rest.remove_prefix(len);
        if (!blank) end = text.size() - rest.size();
    }
    return text.substr(0, end);
}

}  // namespace karvo
