/*
 * Turns text into numbers without skipping blanks or tolerating anything after the number. The
 * integer readers share one digit loop, which is given the largest value of the wanted type and
 * reports the first fault it meets; the optional-returning readers drop that reason. Floats take a
 * separate path through from_chars, with the sign taken off first and put back last.
 */
#include "base/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace karvo {

namespace {

template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
    auto r = parse_unsigned(text, std::numeric_limits<T>::max());
    // The cast loses nothing: the bound passed above is the largest value of T.
    if (auto* v = std::get_if<std::uint64_t>(&r)) return static_cast<T>(*v);
    return std::nullopt;
}

}  // namespace

std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return NumberError::Empty;
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A lone "+" counts as a bad digit, not as empty text.
        if (text.empty()) return NumberError::InvalidDigit;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return NumberError::InvalidDigit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. With max 255 and value 25, digit 5
        // passes (250 / 10 = 25) and digit 6 is refused (249 / 10 = 24).
        if (value > (max - digit) / 10) return NumberError::TooLarge;
        value = value * 10 + digit;
    }
    return value;
}

const char* number_error_text(NumberError e) {
    switch (e) {
        case NumberError::Empty: return "cannot parse integer from empty string";
        case NumberError::InvalidDigit: return "invalid digit found in string";
        case NumberError::TooLarge: return "number too large to fit in target type";
    }
    return "";
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return read_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return read_unsigned<std::uint32_t>(text); }

std::optional<float> parse_f32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second sign after the one consumed here.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    float value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars leaves value untouched here, so the text is read again as a double: "1e39" fits
    // one and narrows to infinity.
    if (ec == std::errc::result_out_of_range) {
        // Too large for a float reads as infinity, too small as zero, as a float parser rounds.
        double wide = 0;
        auto wide_res =
            std::from_chars(text.data(), text.data() + text.size(), wide, std::chars_format::general);
        // The end check below is skipped on this branch, so "1e39x" has to be refused here.
        if (wide_res.ptr != text.data() + text.size()) return std::nullopt;
        if (wide_res.ec == std::errc::result_out_of_range) {
            // Beyond a double too: decide by the exponent's sign whether it overflowed.
            const auto e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            wide = tiny ? 0.0 : HUGE_VAL;
        }
        value = static_cast<float>(wide);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace karvo
