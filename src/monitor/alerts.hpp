// The alert rules: six fixed rules that judge one snapshot, the text rendering of what they raise,
// and the fixed snapshot that `monitor alert-test` shows them at work on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "monitor/collector.hpp"

namespace karvo::monitor {

struct AlertThresholds {
    std::uint32_t min_peers = 3;
    std::uint8_t disk_percent = 90;
    std::uint8_t memory_percent = 85;
    std::uint8_t cpu_percent = 95;
};

enum class AlertType { DiskUsageHigh, MemoryUsageHigh, CpuUsageHigh, LowPeerCount, SyncLag, NodeDown };
enum class AlertSeverity { Info, Warning, Critical };

// The variant's name: the display text and the JSON form.
std::string_view alert_type_name(AlertType type);
std::string_view severity_name(AlertSeverity severity);
// One code point each, without a variation selector: a terminal that lacks the emoji form still
// shows the plain symbol in one cell.
std::string_view severity_icon(AlertSeverity severity);

struct Alert {
    AlertType alert_type = AlertType::DiskUsageHigh;
    AlertSeverity severity = AlertSeverity::Warning;
    std::string message;
    std::string current_value;
    std::string threshold;
    SystemTime timestamp{};

    // The six members in this order; the timestamp in RFC 3339 with "Z".
    Json to_json() const;
};

// The used share of the host's memory in whole percent, 0..100; 0 when the total is unknown.
std::uint8_t memory_percent(const NodeMetrics& metrics);

// The rules in order, at most one alert each. `now` gives the age of the snapshot and each alert's
// timestamp (read after its texts); empty, the system clock.
std::vector<Alert> check_alerts(const NodeMetrics& metrics, const AlertThresholds& thresholds,
                                const ClockFn& now = {});

// Three lines per alert: icon and "[SEVERITY] message", "  Current: … | Threshold: …", an empty line.
std::string format_alerts(const std::vector<Alert>& alerts);

// What `monitor alerts` prints: "No active alerts.\n", or the count, an empty line and the alerts.
std::string format_alerts_report(const std::vector<Alert>& alerts);

// The fixed snapshot of `monitor alert-test`, stamped `at`, on a host of 16 GiB.
NodeMetrics alert_test_metrics(SystemTime at);

// The whole text of `monitor alert-test` for the alerts raised on `metrics`.
std::string format_alert_test(const NodeMetrics& metrics, const AlertThresholds& thresholds,
                              const std::vector<Alert>& alerts);

}  // namespace karvo::monitor
