// The status record of one fleet node, as `fleet status` reports it. Its JSON form is read by
// other hosts: twelve keys, always present, in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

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

}  // namespace karvo::fleet
