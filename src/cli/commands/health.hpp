// The health command: one report per node (the ids given, else the enabled instances), as text or
// as the JSON array that other hosts parse. keepalived's track script reads its exit status, so it
// fails after printing when a node is unhealthy, could not be checked, or there was none to check.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace karvo::cli {

void handle_health(const std::optional<std::vector<std::string>>& node_id, bool json);

}  // namespace karvo::cli
