// Small readers for the text that platform programs and kernel files print. They accept exactly
// what the callers ask for and nothing around it: a value with blanks does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// A decimal of digits with an optional leading '+'; absent on anything else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A decimal number ("2.5", "+0.3", "1e2", "inf", "nan"); absent on anything else.
std::optional<float> parse_f32(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// White space (blanks, tabs, line ends) cut from both ends.
std::string_view trim(std::string_view text);

// The lines of a text: each ends at a line feed, a carriage return before it is dropped, and a
// last line without a line feed still counts.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace karvo
