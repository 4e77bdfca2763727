/*
 * Judges one metrics snapshot against fixed rules and renders what they raise. check_alerts takes
 * the snapshot and its limits, tests disk, memory, CPU, peers, sync and snapshot age in that
 * order, and returns the alerts that the JSON form or the text formatters then present. Nothing is
 * remembered between calls, so a condition that lasts is raised again by the next check. The clock
 * is passed in, which lets a caller fix both the snapshot's age and the alert timestamps.
 */
#include "monitor/alerts.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace karvo::monitor {

namespace {

// Indexed by the enum's numeric value without a bounds check, as are the severity tables below:
// entries must keep the order of the enumerators, and a new enumerator needs its entry at the same
// position.
constexpr std::array<std::string_view, 6> kTypeNames = {"DiskUsageHigh", "MemoryUsageHigh", "CpuUsageHigh",
                                                        "LowPeerCount",  "SyncLag",         "NodeDown"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"Info", "Warning", "Critical"};
constexpr std::array<std::string_view, 3> kSeverityUpper = {"INFO", "WARNING", "CRITICAL"};
constexpr std::array<std::string_view, 3> kSeverityIcons = {"\u2139", "\u26A0", "\U0001F6A8"};

constexpr std::int64_t kNodeDownAfterSecs = 120;

}  // namespace

std::string_view alert_type_name(AlertType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view severity_name(AlertSeverity severity) {
    return kSeverityNames[static_cast<std::size_t>(severity)];
}
std::string_view severity_icon(AlertSeverity severity) {
    return kSeverityIcons[static_cast<std::size_t>(severity)];
}

Json Alert::to_json() const {
    Json j = Json::object();
    j["alert_type"] = alert_type_name(alert_type);
    j["severity"] = severity_name(severity);
    j["message"] = message;
    j["current_value"] = current_value;
    j["threshold"] = threshold;
    j["timestamp"] = rfc3339(timestamp);
    return j;
}

std::uint8_t memory_percent(const NodeMetrics& m) {
    // An unknown total cannot be divided by; 0 keeps the memory rule quiet for any limit above 0.
    if (m.memory_total == 0) return 0;
    const double pct = static_cast<double>(m.memory_usage) * 100.0 / static_cast<double>(m.memory_total);
    // A usage above the total cannot happen on one reading, but a snapshot is outside input to the rules.
    if (!(pct > 0.0)) return 0;
    // Clamped before the cast, since converting a double beyond the range of uint8_t is undefined.
    // The cast drops the fraction: 84.9 becomes 84, which does not reach a limit of 85.
    if (pct >= 100.0) return 100;
    return static_cast<std::uint8_t>(pct);
}

std::vector<Alert> check_alerts(const NodeMetrics& m, const AlertThresholds& t, const ClockFn& clock) {
    auto now = [&clock] { return read_clock(clock); };
    std::vector<Alert> out;
    auto raise = [&](AlertType type, AlertSeverity severity, std::string message, std::string current,
                     std::string threshold) {
        out.push_back(
            Alert{type, severity, std::move(message), std::move(current), std::move(threshold), now()});
    };

    // Float metrics against the integer limit converted to float: a NaN compares false and raises nothing.
    const float disk = m.disk_usage_percent;
    // Reaching the limit is enough, and severity has a fixed step of its own: with a limit of 90,
    // 89.9 is silent, 92.0 a Warning and 95.0 Critical. With a limit of 95 or more, every disk
    // alert is Critical.
    if (disk >= static_cast<float>(t.disk_percent)) {
        raise(AlertType::DiskUsageHigh, disk >= 95.0f ? AlertSeverity::Critical : AlertSeverity::Warning,
              fmt::format("Disk usage is at {:.1f}%, threshold is {}%", disk, unsigned{t.disk_percent}),
              fmt::format("{:.1f}%", disk), fmt::format("{}%", unsigned{t.disk_percent}));
    }

    const unsigned mem = memory_percent(m);
    if (mem >= unsigned{t.memory_percent}) {
        raise(AlertType::MemoryUsageHigh, mem >= 95 ? AlertSeverity::Critical : AlertSeverity::Warning,
              fmt::format("Memory usage is at {}%, threshold is {}%", mem, unsigned{t.memory_percent}),
              fmt::format("{}%", mem), fmt::format("{}%", unsigned{t.memory_percent}));
    }

    const float cpu = m.cpu_percent;
    if (cpu >= static_cast<float>(t.cpu_percent)) {
        raise(AlertType::CpuUsageHigh, AlertSeverity::Warning,
              fmt::format("CPU usage is at {:.1f}%, threshold is {}%", cpu, unsigned{t.cpu_percent}),
              fmt::format("{:.1f}%", cpu), fmt::format("{}%", unsigned{t.cpu_percent}));
    }

    // Strictly below: with a minimum of 3, a count of 3 is silent, 2 is a Warning and 0 is
    // Critical. A minimum of 0 turns the rule off, as no unsigned count is below it.
    if (m.peer_count < t.min_peers) {
        raise(AlertType::LowPeerCount, m.peer_count == 0 ? AlertSeverity::Critical : AlertSeverity::Warning,
              fmt::format("Peer count is {}, minimum is {}", m.peer_count, t.min_peers),
              std::to_string(m.peer_count), std::to_string(t.min_peers));
    }

    const double progress = m.sync_progress * 100.0;
    // No configured limit applies here: 0.95 becomes 95.00 and raises, 0.995 becomes 99.5 and
    // stays silent.
    if (m.sync_progress < 1.0 && progress < 99.0) {
        raise(AlertType::SyncLag, AlertSeverity::Warning,
              fmt::format("Node is syncing: {:.2f}% complete", progress), fmt::format("{:.2f}%", progress),
              "100%");
    }

    // Whole seconds, truncated toward zero: 120.9 s is 120. A snapshot from the future is not old.
    const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now() - m.timestamp).count();
    // Judges the age of the snapshot, not the state of the unit: 120 is still accepted, 121
    // raises.
    if (age > kNodeDownAfterSecs) {
        raise(AlertType::NodeDown, AlertSeverity::Critical, "Node appears to be down or unresponsive",
              fmt::format("{}s since last update", age), "< 120s");
    }
    return out;
}

std::string format_alerts(const std::vector<Alert>& alerts) {
    std::string out;
    for (const Alert& a : alerts) {
        fmt::format_to(std::back_inserter(out), "{} [{}] {}\n  Current: {} | Threshold: {}\n\n",
                       severity_icon(a.severity), kSeverityUpper[static_cast<std::size_t>(a.severity)], a.message,
                       a.current_value, a.threshold);
    }
    return out;
}

std::string format_alerts_report(const std::vector<Alert>& alerts) {
    if (alerts.empty()) return "No active alerts.\n";
    return fmt::format("Active Alerts ({}):\n\n", alerts.size()) + format_alerts(alerts);
}

// Under the default limits, checked within two minutes of `at`, this raises three alerts: disk
// 92.0 against 90, 2 peers against 3, and sync at 95%. Memory (8 of 16 GiB) and CPU are both at
// 50%, below their limits.
NodeMetrics alert_test_metrics(SystemTime at) {
    NodeMetrics m = NodeMetrics::zero(at);
    m.block_height = 1000;
    m.peer_count = 2;
    m.sync_progress = 0.95;
    m.memory_usage = 8ULL << 30;
    m.memory_total = 16ULL << 30;
    m.cpu_percent = 50.0f;
    m.disk_usage_percent = 92.0f;
    m.uptime_secs = 3600;
    return m;
}

// The rules are not run again here: `alerts` must come from check_alerts on the same `m` and `t`,
// or the limits printed first will not match the alerts that follow.
std::string format_alert_test(const NodeMetrics& m, const AlertThresholds& t,
                              const std::vector<Alert>& alerts) {
    std::string out = "Testing alert configuration...\n\nTest metrics:\n";
    fmt::format_to(std::back_inserter(out), "  Disk usage: {:.1f}% (threshold: {}%)\n", m.disk_usage_percent,
                   unsigned{t.disk_percent});
    fmt::format_to(std::back_inserter(out), "  Peer count: {} (minimum: {})\n\n", m.peer_count, t.min_peers);
    if (alerts.empty()) return out + "No alerts triggered (unexpected!)\n";
    fmt::format_to(std::back_inserter(out), "Alerts triggered ({}):\n", alerts.size());
    return out + format_alerts(alerts);
}

}  // namespace karvo::monitor
