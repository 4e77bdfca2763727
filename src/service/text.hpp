// Small readers for the text that systemctl, ps, date and df print. They accept exactly what the
// callers ask for and nothing around it: a value with blanks does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace karvo::service {

// A decimal of digits with an optional leading '+'; absent on anything else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A decimal number ("2.5", "+0.3", "1e2", "inf", "nan"); absent on anything else.
std::optional<float> parse_f32(std::string_view text);

using karvo::split_lines;
using karvo::trim;

}  // namespace karvo::service
