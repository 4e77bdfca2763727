/*
 * Runs five checks on a node and its host and sums them up in a report. run_health_checks fills in
 * the real status and node queries where the seams are empty, calls the checks in a fixed order,
 * then derives the state from the failures and stamps the time. Exceptions from the status and
 * node queries pass through failure_of and become failed results, so the later checks still run.
 * The report leaves as JSON through to_json or as text through format_health_report.
 */
#include "monitor/health.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "service/health.hpp"
#include "service/status.hpp"

namespace karvo::monitor {

namespace {

// Indexed by the numeric value of HealthState, as is kStateLabels: a new or moved enumerator needs
// the same change in both arrays.
constexpr std::array<std::string_view, 3> kStateNames = {"Healthy", "Degraded", "Unhealthy"};
constexpr std::array<std::string_view, 3> kStateLabels = {"OK", "DEGRADED", "UNHEALTHY"};

// Decimal, and used in integer division, so 1,900,000,000 bytes are shown as 1GB.
constexpr std::uint64_t kGigabyte = 1'000'000'000;
// Inclusive, and compared with a truncated percentage: 95 fails, while 94.9 counts as 94 and
// passes.
constexpr unsigned kCriticalPercent = 95;

HealthCheckResult result(std::string_view name, bool passed, std::string message) {
    return {std::string(name), passed, std::move(message)};
}

// The display text of whatever a status query threw; nullopt when it answered.
template <typename Fn>
std::optional<std::string> failure_of(Fn&& fn) {
    // Catches what derives from std::exception; a thrown object of another type goes on to the
    // caller.
    try {
        fn();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());  // karvo's own errors give their message
    }
}

HealthCheckResult service_status_check(const StatusFn& status, const std::string& node_id) {
    // Filled through the lambda's reference and read only once failure_of has reported no error.
    service::ServiceStatus s;
    if (auto error = failure_of([&] { s = status(node_id); }))
        return result("service_status", false, "Failed to check service: " + *error);
    // Active alone passes; any other state fails with its title in the message.
    if (s.state == service::ServiceState::Active) return result("service_status", true, "Service is running");
    return result("service_status", false, "Service is " + std::string(service::state_title(s.state)));
}

HealthCheckResult rpc_check(const std::function<bool(const std::string&)>& node_healthy,
                            const std::string& node_id) {
    // Stays false unless the query answers, and the two failure messages tell a query that threw
    // from one that answered "not healthy".
    bool healthy = false;
    // Any failure alike, an unknown node id above all: the report could not be made.
    if (failure_of([&] { healthy = node_healthy(node_id); }))
        return result("rpc_available", false, "RPC endpoint is not responding");
    if (healthy) return result("rpc_available", true, "RPC endpoint is responding");
    return result("rpc_available", false, "RPC endpoint health check failed");
}

// Judges only whether the service runs; no peers are counted. It asks for the status afresh, so a
// stopped service can fail here as well as in service_status. If the RPC check fails too, that
// makes three failures and the verdict Unhealthy.
HealthCheckResult peer_check(const StatusFn& status, const std::string& node_id) {
    service::ServiceStatus s;
    if (failure_of([&] { s = status(node_id); }))
        return result("peer_connectivity", false, "Unable to check peer status");
    if (s.running)
        return result("peer_connectivity", true,
                      "Service is running (peer count check pending RPC implementation)");
    return result("peer_connectivity", false, "Service not running, cannot check peers");
}

}  // namespace

Json HealthCheckResult::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["passed"] = passed;
    j["message"] = message;
    return j;
}

std::string_view health_state_name(HealthState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// All checks weigh the same, and an empty list is Healthy.
HealthState health_state_of(const std::vector<HealthCheckResult>& checks) {
    std::size_t failed = 0;
    for (const auto& c : checks) failed += c.passed ? 0 : 1;
    if (failed == 0) return HealthState::Healthy;
    return failed <= 2 ? HealthState::Degraded : HealthState::Unhealthy;
}

Json MonitorHealthReport::to_json() const {
    Json j = Json::object();
    j["state"] = health_state_name(state);
    j["checks"] = json_array_of(checks);
    j["timestamp"] = rfc3339(timestamp);
    return j;
}

std::uint8_t used_percent(std::uint64_t total, std::uint64_t available) {
    if (total == 0) return 0;
    // Converted to double before subtracting, because unsigned values would wrap when available
    // exceeds total. 1000 total with 51 available gives 94.9, returned as 94; with 1500 available
    // it gives -50, returned as 0.
    const double pct =
        (static_cast<double>(total) - static_cast<double>(available)) * 100.0 / static_cast<double>(total);
    // The limits are applied before the cast, as converting a double outside the range of uint8_t
    // is undefined.
    if (!(pct > 0.0)) return 0;
    if (pct >= 255.0) return 255;
    return static_cast<std::uint8_t>(pct);
}

// The first root mount that can be measured decides. If there is none, the check passes with a
// message saying so, so missing data alone does not degrade the verdict.
HealthCheckResult disk_space_check(const host::Reader& reader) {
    for (const host::Mount& m : storage_mounts(reader)) {
        if (utf8_lossy(m.mount_point) != "/") continue;
        // A root that statvfs cannot measure is as good as none listed.
        const auto usage = reader.usage(m.mount_point);
        if (!usage) continue;
        const unsigned d = used_percent(usage->total, usage->available);
        if (d >= kCriticalPercent)
            return result("disk_space", false, fmt::format("Disk critically full: {}%", d));
        return result("disk_space", true,
                      fmt::format("Disk usage: {}% ({}GB available)", d, usage->available / kGigabyte));
    }
    return result("disk_space", true, "Unable to determine disk usage");
}

HealthCheckResult memory_check(const host::Reader& reader) {
    // Unreadable memory figures are replaced by a default MemInfo; a zero total counts as 0% used
    // and passes.
    const host::MemInfo mem = reader.memory().value_or(host::MemInfo{});
    const unsigned m = used_percent(mem.total, mem.available);
    if (m >= kCriticalPercent) return result("memory", false, fmt::format("Memory critically high: {}%", m));
    return result(
        "memory", true,
        fmt::format("Memory usage: {}% ({}GB / {}GB)", m, mem.used() / kGigabyte, mem.total / kGigabyte));
}

MonitorHealthReport run_health_checks(const std::string& node_id, const HealthSeams& seams) {
    // A copy, so that the fallback can be put in without touching the caller's seams.
    StatusFn status = seams.status;
    if (!status) {
        // The report is the command's output: systemctl's own complaints stay out of the terminal.
        status = [](const std::string& id) {
            return service::get_service_status(id, {.limit = QUERY_LIMIT, .quiet = true});
        };
    }
    auto node_healthy = seams.node_healthy;
    if (!node_healthy)
        node_healthy = [](const std::string& id) { return service::check_node_health(id).healthy; };

    // The order of these calls is the order of the printed and JSON checks. The state has to wait
    // until all five results are in.
    MonitorHealthReport report;
    report.checks.push_back(service_status_check(status, node_id));
    report.checks.push_back(rpc_check(node_healthy, node_id));
    report.checks.push_back(disk_space_check(seams.reader));
    report.checks.push_back(memory_check(seams.reader));
    report.checks.push_back(peer_check(status, node_id));
    report.state = health_state_of(report.checks);
    report.timestamp = read_clock(seams.now);
    return report;
}

std::string format_health_report(const MonitorHealthReport& report) {
    // One index serves both tables, so two failures print "Overall: DEGRADED (Degraded)".
    const auto s = static_cast<std::size_t>(report.state);
    std::string out = fmt::format("Overall: {} ({})\n\nChecks:\n", kStateLabels[s], kStateNames[s]);
    for (const auto& c : report.checks)
        fmt::format_to(std::back_inserter(out), "  [{}] {}: {}\n", c.passed ? "PASS" : "FAIL", c.name,
                       c.message);
    return out;
}

}  // namespace karvo::monitor
