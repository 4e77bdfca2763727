// KEY=VALUE command-line values (template variables of `cfg template render`).
#pragma once

#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::args {

// Splits at the first "=": the key is everything before it, the value everything after it (further
// "=" included). Nothing is trimmed and either part may be empty. Without any "=" the result is the
// refusal message.
std::variant<KeyValue, std::string> parse_key_value(const std::string& text);

// parse_key_value as a value parser: pairs are stored as KeyValue values.
ValueParser key_value_parser();

}  // namespace karvo::args
