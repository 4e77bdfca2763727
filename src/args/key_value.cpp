/*
 * Splits KEY=VALUE text into a pair and adapts that split to the value-parser signature, passing a
 * refusal message through unchanged.
 */
#include "args/key_value.hpp"

namespace karvo::args {

std::variant<KeyValue, std::string> parse_key_value(const std::string& text) {
    auto eq = text.find('=');
    if (eq == std::string::npos) return "invalid KEY=VALUE: no `=` found in `" + text + "`";
    // `a=b=c` gives key `a` and value `b=c`.
    return KeyValue{text.substr(0, eq), text.substr(eq + 1)};
}

ValueParser key_value_parser() {
    return [](const std::string& raw) -> std::variant<Value, std::string> {
        auto parsed = parse_key_value(raw);
        if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
        return Value(std::get<KeyValue>(std::move(parsed)));
    };
}

}  // namespace karvo::args
