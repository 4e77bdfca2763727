// JSON output: members in declaration order, two-space pretty printing, null kept. A second form
// keeps every object's keys in byte order, for documents defined that way.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

using Json = nlohmann::ordered_json;
// Objects whose keys print in byte order, whatever order they were set in.
using SortedJson = nlohmann::json;

// A 32-bit float as JSON, printed in its shortest round-trip form ("2.5", "0.0", "0.1").
Json json_f32(float value);
template <typename T>
Json json_opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
inline Json json_opt_f32(const std::optional<float>& v) { return v ? json_f32(*v) : Json(nullptr); }

// A JSON array of records that know their own JSON form (`to_json()`), in order.
template <typename T>
Json json_array_of(const std::vector<T>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item.to_json());
    return array;
}

// Two-space indented document, without a final line feed.
std::string to_pretty_json(const Json& value);
std::string to_pretty_json(const SortedJson& value);

// Appends the inside of a JSON string (no quotes) holding `text`, valid UTF-8, escaped as
// to_pretty_json escapes it: for a document written piece by piece that must read the same.
void escape_json_string_into(std::string& out, std::string_view text);

// A value that a JSON document cannot carry faithfully: the whole document is refused.
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A path as a JSON string. Throws JsonWriteError ("path contains invalid UTF-8 characters") when
// its bytes are not UTF-8: to_pretty_json would print a different path.
Json json_path(const std::filesystem::path& path);

// The pretty document that `build` makes or, when it throws JsonWriteError, the one-line object
// {"error":"<message>"} in its place. Never throws JsonWriteError.
std::string to_pretty_json_or_error(const std::function<Json()>& build);

}  // namespace karvo
