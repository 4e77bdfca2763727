// The commands that change the run state of nodes: start, stop and restart. Each prints its own
// report and throws karvo::ChainedError on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace karvo::cli {

// The nodes a start, stop or restart works on: the ids given (each checked to be a valid node id),
// else the enabled instances of config.toml in file order.
std::vector<std::string> resolve_node_ids(const std::optional<std::vector<std::string>>& node_id);

// Each node is reported and the next one taken; the command fails at the end when any node failed.
void handle_start(const std::optional<std::vector<std::string>>& node_id);
void handle_stop(const std::optional<std::vector<std::string>>& node_id);
void handle_restart(const std::optional<std::vector<std::string>>& node_id);

}  // namespace karvo::cli
