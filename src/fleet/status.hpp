// The status record of one fleet node, as `fleet status` reports it, and the readers that fill it
// from what the node's own karvo prints. Its JSON form is read by other hosts: twelve keys, always
// present, in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "fleet/config.hpp"
#include "fleet/connection.hpp"

namespace karvo::fleet {

enum class NodeState { Healthy, Unhealthy, Unreachable };

// "healthy", "unhealthy", "unreachable".
std::string_view node_state_name(NodeState state);

// Every member has a default, so an initialiser may name only the first ones.
struct NodeStatus {
    std::string node_id{};
    std::string host{};
    NodeState state = NodeState::Unreachable;
    std::optional<std::string> role{};
    std::optional<std::uint64_t> block_height{};
    std::optional<std::uint64_t> peer_count{};
    std::optional<double> cpu_percent{};
    std::optional<double> memory_percent{};
    std::optional<double> disk_percent{};
    std::optional<std::string> uptime{};
    std::optional<std::string> version{};
    std::optional<std::string> error{};

    // Absent values, and percentages that are not finite, as null.
    Json to_json() const;
    bool operator==(const NodeStatus&) const = default;
};

// The remote commands of a node status, in the order they run.
inline constexpr std::string_view HEALTH_COMMAND = "karvo health --json";
inline constexpr std::string_view STATUS_COMMAND = "karvo status --json";

// What the standard output of "karvo health --json" with exit status 0 says. Two forms are read:
// one object with "healthy" (true: healthy), "error" and the three percentages; or, as this karvo
// prints it, an array of per-node reports each with a string "id" and a boolean "healthy" (healthy
// when every report is; "Unhealthy nodes: <ids>" otherwise; "No nodes configured on host" when
// empty). Output that is neither, or not one JSON value, is "Invalid health output".
struct HealthReading {
    bool healthy = false;
    std::optional<std::string> error;  // only when not healthy
    std::optional<double> cpu_percent;
    std::optional<double> memory_percent;
    std::optional<double> disk_percent;
};
HealthReading read_health_output(std::string_view stdout_text);

// The record of a node that answered the reachability probe, from the answers to HEALTH_COMMAND
// and STATUS_COMMAND. A health check that could not run is "Health check failed: <error>"; one
// that exited non-zero carries its whole standard error. The status answer fills only figures:
// from one object, "block_height" and "peer_count" (non-negative integers), "uptime" and
// "version" (strings); from this karvo's array of unit states, the uptime of the unit running the
// shortest time and the sum of the units' CPU shares (when health gave none).
NodeStatus reached_node_status(const NodeConfig& node, const ExecuteResult& health,
                               const ExecuteResult& status);

// The record of a node that failed the probe: "Cannot connect to node", every figure absent.
NodeStatus unreachable_node_status(const NodeConfig& node);

// One status query over the enabled nodes of a fleet file.
struct FleetStatus {
    SystemTime timestamp{};  // taken once every node had answered
    std::string fleet_name;
    std::uint64_t total_nodes = 0;
    std::uint64_t healthy_nodes = 0;
    std::uint64_t unhealthy_nodes = 0;
    std::uint64_t unreachable_nodes = 0;
    std::vector<NodeStatus> nodes;  // in fleet-file order

    // Counts the records by state.
    static FleetStatus of(std::string fleet_name, std::vector<NodeStatus> nodes, SystemTime timestamp);
    // The timestamp in RFC 3339 with "Z".
    Json to_json() const;
};

}  // namespace karvo::fleet
