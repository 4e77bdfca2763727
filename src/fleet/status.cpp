#include "fleet/status.hpp"

#include <cmath>

namespace karvo::fleet {

namespace {

Json percent(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view node_state_name(NodeState state) {
    switch (state) {
        case NodeState::Healthy:
            return "healthy";
        case NodeState::Unhealthy:
            return "unhealthy";
        case NodeState::Unreachable:
            break;
    }
    return "unreachable";
}

Json NodeStatus::to_json() const {
    return Json{{"node_id", node_id},
                {"host", host},
                {"state", node_state_name(state)},
                {"role", json_opt(role)},
                {"block_height", json_opt(block_height)},
                {"peer_count", json_opt(peer_count)},
                {"cpu_percent", percent(cpu_percent)},
                {"memory_percent", percent(memory_percent)},
                {"disk_percent", percent(disk_percent)},
                {"uptime", json_opt(uptime)},
                {"version", json_opt(version)},
                {"error", json_opt(error)}};
}

}  // namespace karvo::fleet
