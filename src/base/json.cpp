#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/process.hpp"

namespace karvo {

Json json_f32(float value) {
    if (!std::isfinite(value)) return Json(static_cast<double>(value));  // printed as null
    // The widened double of 0.1f is 0.10000000149011612; going through the float's shortest digits
    // gives the double that prints as "0.1", which is what a reader of the float expects. Scientific
    // form, because the plain form writes every integer digit: 123456789 reads as the float
    // 123456792, whose shortest digits are 12345679 (123456790). The JSON writer lays the double out
    // in plain decimal again.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific);
    *res.ptr = '\0';
    return Json(std::strtod(buf, nullptr));
}

std::string to_pretty_json(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_json(const SortedJson& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void escape_json_string_into(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t plain = 0;  // the start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{:04x}", c); break;
        }
    }
    out.append(text, plain, text.size() - plain);
}

Json json_path(const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native())) throw JsonWriteError("path contains invalid UTF-8 characters");
    return Json(path.native());
}

std::string to_pretty_json_or_error(const std::function<Json()>& build) {
    Json doc;
    try {
        doc = build();
    } catch (const JsonWriteError& e) {
        return Json{{"error", e.what()}}.dump();
    }
    return to_pretty_json(doc);
}

}  // namespace karvo
