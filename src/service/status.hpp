// The state of node units as systemd reports it: read-only queries, no sudo. The JSON form of
// ServiceStatus is what `karvo status --json` prints for fleet tools on other hosts, so its member
// names, their order and the number forms are fixed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace karvo::service {

enum class ServiceState { Active, Inactive, Failed, Activating, Deactivating, Reloading, Unknown };

// "active", "inactive", ... — the display text and the JSON form.
std::string_view state_name(ServiceState state);
// "Active", "Inactive", ... — the variant's own name, for texts that name the state as a word.
std::string_view state_title(ServiceState state);
// The ActiveState text of `systemctl show`, trimmed and compared without case; Unknown otherwise.
ServiceState parse_service_state(std::string_view text);

struct ServiceStatus {
    std::string id;        // the node id, not the unit name
    bool running = false;  // state == Active
    ServiceState state = ServiceState::Unknown;
    bool enabled = false;
    std::optional<std::uint64_t> uptime_secs;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<float> cpu_percent;
    std::optional<std::uint32_t> pid;  // never 0
    std::optional<std::string> status_text;

    // Every member present, absent values as null.
    Json to_json() const;
};

Json to_json(const std::vector<ServiceStatus>& statuses);

// What the details query of an active unit gives, before `date` and `ps` are asked.
struct UnitDetails {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::string> active_enter_timestamp;  // a value worth giving to `date -d`
    std::optional<std::string> status_text;
};
// Reads `systemctl show --property=...` output by key: systemd prints properties in its own order.
UnitDetails parse_unit_details(std::string_view show_output);

// Seconds the unit has been up, from its start time and the current time; 0 for a start time in
// the future (a clock that was set back).
std::uint64_t uptime_from(std::uint64_t started_at, std::uint64_t now);

// Memory for the detailed status view: " B", " KB", " MB", then " GB" for everything larger.
std::string format_memory(std::uint64_t bytes);

// How a status query runs its programs.
struct StatusQuery {
    // Each program may run this long. A systemctl past it fails the query (KarvoError::Io); a date
    // or ps past it leaves the uptime or the CPU share absent. None of them waits for ever: a hung
    // systemctl would hold `status`, `health` and the start probe.
    std::optional<std::chrono::milliseconds> limit = QUERY_LIMIT;
    // systemctl's messages (is-enabled's about a unit it does not know) are captured instead of
    // reaching standard error.
    bool quiet = false;
};

// The unit of one node, now. Throws KarvoError::Io only when systemctl cannot be started or runs
// past the limit, and KarvoError::Config for an id that is no valid node id; anything
// systemctl, date or ps say otherwise shows as Unknown or as absent values.
ServiceStatus get_service_status(const std::string& name, const StatusQuery& query = {});

// True when the node's unit is active; false for every other state and for every failure.
bool is_service_running(const std::string& name);

// Whether the node's unit may have processes running, for callers that must not act on a guess
// (rsync --delete under a live node, an upgrade that judges a pair by its nodes). Stopped only when
// `systemctl show <unit> --property=ActiveState --value` exits 0 within QUERY_LIMIT with "inactive"
// or "failed"; Running for any other state it reports (activating, deactivating and reloading have
// processes too); Unknown, with the cause, when the query cannot be started, exits non-zero, runs
// past its limit or is given an id that is no node id.
enum class UnitRunning { Running, Stopped, Unknown };
struct UnitRunningAnswer {
    UnitRunning answer = UnitRunning::Unknown;
    std::string cause;  // why it is Unknown; empty otherwise
    ServiceState state = ServiceState::Unknown;  // the state systemd reported, when it answered
    bool not_started = false;                    // Unknown because systemctl could not be started
};
UnitRunningAnswer query_service_running(const std::string& name);

// One record per node instance of config.toml, enabled or not, in file order; a node whose query
// failed gets a record in state Unknown whose status_text is "Error: " and the error. Throws the
// KarvoError of Config::load.
std::vector<ServiceStatus> get_all_status();

}  // namespace karvo::service
