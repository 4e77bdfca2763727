// The readers of decimal numbers: command-line values, environment settings and the numbers that
// platform programs print. They accept exactly the number, nothing around it.
#pragma once

#include <cstdint>
#include <optional>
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

// The same reader for callers that only need the value: absent on any fault.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// A decimal number as printf prints one ("2.5", "+0.3", "1e2", "inf", "nan"); absent on anything
// else, blanks around it included. Beyond the float range it reads as infinity or zero.
std::optional<float> parse_f32(std::string_view text);

}  // namespace karvo
