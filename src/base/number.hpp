// The one reader of unsigned decimal numbers: command-line values, environment settings and the
// numbers that platform programs print.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace karvo {

enum class NumberError { Empty, InvalidDigit, TooLarge };

// Decimal digits with an optional leading "+", at most `max`. Reading stops at the first fault, in
// text order: "99999999999999999999x" is too large, "1x" has an invalid digit.
std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
const char* number_error_text(NumberError e);

}  // namespace karvo
