// The service commands: start, stop, restart, status, health and logs. Each prints its own report
// and throws karvo::ChainedError on failure.
#pragma once

#include <cstdint>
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

// Every configured node; per-node problems never fail the command.
void handle_status(bool detailed, bool json);

// One report per node (the ids given, else the enabled instances). Fails after printing when a
// report is unhealthy or a node could not be checked: keepalived reads the exit status.
void handle_health(const std::optional<std::vector<std::string>>& node_id, bool json);

// `lines` 0 means no limit.
void handle_logs(const std::string& node_id, std::uint64_t lines, bool follow);

}  // namespace karvo::cli
