// The small records shared by every part of the HA pair library: the role of a machine, the state
// of the pair manager and the health of one machine in the status report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"

namespace karvo::ha {

enum class HaRole : std::uint8_t { Master = 0, Slave = 1 };

// "master", "slave": the display, the name in ha.toml and the JSON string alike.
std::string_view role_name(HaRole role);
// Exact, case-sensitive.
std::optional<HaRole> parse_role(std::string_view name);
// The role of the other machine.
constexpr HaRole other_role(HaRole role) { return role == HaRole::Master ? HaRole::Slave : HaRole::Master; }

enum class HaState : std::uint8_t { Normal = 0, Failover, Upgrading, Syncing, Degraded, SplitBrain };

// "normal" ... "split-brain".
std::string_view state_display(HaState state);
// The JSON string: as displayed, but "split_brain".
std::string_view state_json_name(HaState state);

struct NodeHealth {
    bool reachable = false;
    std::optional<SystemTime> last_heartbeat;
    bool services_running = false;
    std::optional<std::uint64_t> block_height;
    std::optional<float> memory_percent;
    std::optional<float> cpu_percent;
    std::optional<float> disk_percent;

    // All seven members, absent values and non-finite floats as null, the time in RFC 3339 UTC
    // with "Z".
    Json to_json() const;
};

}  // namespace karvo::ha
