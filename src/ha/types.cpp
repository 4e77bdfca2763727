/*
 * Converts roles, states and a machine's health record to the text and JSON that reports carry,
 * and reads a role back from its text. The functions share no state and each depends on its
 * argument alone.
 */
#include "ha/types.hpp"

#include <cmath>

namespace karvo::ha {

std::string_view role_name(HaRole role) { return role == HaRole::Master ? "master" : "slave"; }

std::optional<HaRole> parse_role(std::string_view name) {
    if (name == "master") return HaRole::Master;
    if (name == "slave") return HaRole::Slave;
    return std::nullopt;
}

std::string_view state_display(HaState state) {
    switch (state) {
        case HaState::Normal:
            return "normal";
        case HaState::Failover:
            return "failover";
        case HaState::Upgrading:
            return "upgrading";
        case HaState::Syncing:
            return "syncing";
        case HaState::Degraded:
            return "degraded";
        case HaState::SplitBrain:
            return "split-brain";
    }
    // Reached only by a value outside the named enumerators, such as one cast from an integer, so
    // that every path returns a valid view.
    return "normal";
}

std::string_view state_json_name(HaState state) {
    return state == HaState::SplitBrain ? "split_brain" : state_display(state);
}

namespace {

Json finite_f32(const std::optional<float>& v) {
    // JSON has no NaN or infinity, so such a reading becomes null just as an absent one does: 12.5
    // stays a number, NaN does not.
    if (!v || !std::isfinite(*v)) return Json(nullptr);
    return json_f32(*v);
}

}  // namespace

Json NodeHealth::to_json() const {
    Json j = Json::object();
    j["reachable"] = reachable;
    j["last_heartbeat"] = last_heartbeat ? Json(rfc3339(*last_heartbeat)) : Json(nullptr);
    j["services_running"] = services_running;
    j["block_height"] = json_opt(block_height);
    j["memory_percent"] = finite_f32(memory_percent);
    j["cpu_percent"] = finite_f32(cpu_percent);
    j["disk_percent"] = finite_f32(disk_percent);
    return j;
}

}  // namespace karvo::ha
