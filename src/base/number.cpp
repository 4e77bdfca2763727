#include "base/number.hpp"

namespace karvo {

std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return NumberError::Empty;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return NumberError::InvalidDigit;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return NumberError::InvalidDigit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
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

}  // namespace karvo
