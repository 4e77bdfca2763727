// JSON output: members in declaration order, two-space pretty printing, null kept. A second form
// keeps every object's keys in byte order, for documents defined that way.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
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

}  // namespace karvo
