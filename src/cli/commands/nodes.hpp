// What the node commands (start, stop, restart, status, health) share: which nodes they work on,
// the line for a host without any, and how a JSON report reaches standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace karvo::cli {

inline constexpr std::string_view NO_NODES_RUN_SETUP = "No nodes configured. Run 'karvo setup' first.";

// The ids given when there is at least one, else the enabled instances of config.toml in file order.
// A load failure ends the command with "Failed to load configuration" over it.
std::vector<std::string> given_or_enabled(const std::optional<std::vector<std::string>>& node_id);

// The document, pretty-printed, and a line feed; a failed write fails the command at once.
void print_json(const Json& value);

// The ids joined for a one-line message, each in its display form.
std::string join_ids(const std::vector<std::string>& ids);

}  // namespace karvo::cli
