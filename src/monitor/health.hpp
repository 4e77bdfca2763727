// `monitor health`: five checks of one node and its host, one after another, and a verdict from
// how many failed. Every failure of what it asks becomes a failed check, never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "monitor/collector.hpp"

namespace karvo::monitor {

struct HealthCheckResult {
    std::string name;
    bool passed = false;
    std::string message;

    Json to_json() const;
    bool operator==(const HealthCheckResult&) const = default;
};

enum class HealthState { Healthy, Degraded, Unhealthy };

std::string_view health_state_name(HealthState state);

// 0 failures Healthy, 1 or 2 Degraded, 3 or more Unhealthy.
HealthState health_state_of(const std::vector<HealthCheckResult>& checks);

struct MonitorHealthReport {
    HealthState state = HealthState::Healthy;
    std::vector<HealthCheckResult> checks;
    SystemTime timestamp{};  // taken after the last check

    Json to_json() const;
};

// What the checks ask, replaceable for tests.
struct HealthSeams {
    host::Reader reader{};  // the real host by default
    StatusFn status{};      // empty: service::get_service_status, its programs' messages captured
    // Whether the node's own health report passed; throws what check_node_health throws.
    std::function<bool(const std::string& node_id)> node_healthy{};  // empty: service::check_node_health
    ClockFn now{};                                                   // empty: now_utc
};

// The figures of the disk and memory checks, whole percent clamped to 0..255; 0 for a zero total.
std::uint8_t used_percent(std::uint64_t total, std::uint64_t available);

HealthCheckResult disk_space_check(const host::Reader& reader);
HealthCheckResult memory_check(const host::Reader& reader);

// service_status, rpc_available, disk_space, memory, peer_connectivity, in this order.
MonitorHealthReport run_health_checks(const std::string& node_id, const HealthSeams& seams = {});

// "Overall: OK (Healthy)", an empty line, "Checks:" and one "  [PASS] name: message" line per check.
std::string format_health_report(const MonitorHealthReport& report);

}  // namespace karvo::monitor
