#include "update/version.hpp"

#include <algorithm>
#include <vector>

#include "base/error.hpp"
#include "base/number.hpp"
#include "base/unicode.hpp"

namespace karvo::update {

namespace {

std::uint32_t piece(std::string_view text, const char* which) {
    auto value = parse_unsigned(text, UINT32_MAX);
    if (const auto* n = std::get_if<std::uint64_t>(&value)) return static_cast<std::uint32_t>(*n);
    throw KarvoError::config(std::string("Invalid ") + which + " version: " + std::string(text));
}

bool allowed_in_command_line(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

Version Version::parse(std::string_view text) {
    std::string_view t = trim_white_space(text);
    while (t.starts_with('v')) t.remove_prefix(1);

    Version v;
    std::string_view numbers = t;
    if (const auto dash = t.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(t.substr(dash + 1));
        numbers = t.substr(0, dash);
    }
    std::vector<std::string_view> pieces;
    while (true) {
        const auto dot = numbers.find('.');
        pieces.push_back(numbers.substr(0, dot));
        if (dot == std::string_view::npos) break;
        numbers.remove_prefix(dot + 1);
    }
    if (pieces.size() < 3) throw KarvoError::config("Invalid version format: " + std::string(t));
    v.major = piece(pieces[0], "major");
    v.minor = piece(pieces[1], "minor");
    v.patch = piece(pieces[2], "patch");
    return v;
}

std::string Version::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (pre) s += "-" + *pre;
    return s;
}

Version parse_target_version(std::string_view text) {
    Version v = Version::parse(text);
    if (!std::all_of(text.begin(), text.end(), allowed_in_command_line))
        throw KarvoError::config("Invalid version format: " + std::string(text));
    return v;
}

}  // namespace karvo::update
