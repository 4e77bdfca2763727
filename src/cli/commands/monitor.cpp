#include "cli/commands/monitor.hpp"

#include <fmt/format.h>

#include "base/output_file.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "cli/commands/nodes.hpp"
#include "cli/runtime.hpp"
#include "config/config.hpp"
#include "monitor/alerts.hpp"
#include "monitor/collector.hpp"
#include "monitor/dashboard.hpp"
#include "monitor/health.hpp"
#include "monitor/metrics.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

[[noreturn]] void monitor_start(const std::optional<std::uint16_t>& port, const std::optional<std::string>& node) {
    // The node names the label and the unit queried; a bad one is refused before anything starts.
    if (node) config::validate_node_id(*node);
    monitor::MonitorConfig config;
    if (port) config.prometheus_port = *port;
    // One write per line, so that a pipe or the journal has each line at once.
    ui::write_line(fmt::format("Starting metrics server on port {}...", config.prometheus_port));
    ui::write_line(fmt::format("  Prometheus endpoint: http://0.0.0.0:{}/metrics", config.prometheus_port));
    ui::write_line(fmt::format("  Health endpoint: http://0.0.0.0:{}/health", config.prometheus_port));
    ui::write_line("");
    ui::write_line("Press Ctrl+C to stop.");
    monitor::start_metrics_server(config, node, worker_threads());
}

void monitor_metrics(const std::string& node_id, bool json) {
    const monitor::NodeMetrics metrics = monitor::collect_metrics(node_id);
    if (json) {
        print_json(metrics.to_json());
        return;
    }
    // The argument as typed (its control characters escaped): the quoting of ids read from
    // config.toml is not for what the operator typed.
    ui::write_out(monitor::format_metrics_text(metrics, printable(node_id)));
}

// Raised alerts are findings, not failures: the status is 0 whatever they say.
void monitor_alerts(const std::string& node_id, bool json) {
    const monitor::NodeMetrics metrics = monitor::collect_metrics(node_id);
    const std::vector<monitor::Alert> alerts = monitor::check_alerts(metrics, monitor::AlertThresholds{});
    if (json) {
        print_json(json_array_of(alerts));
        return;
    }
    ui::write_out(monitor::format_alerts_report(alerts));
}

void monitor_alert_test() {
    const monitor::AlertThresholds thresholds;
    const monitor::NodeMetrics metrics = monitor::alert_test_metrics(now_utc());
    const std::vector<monitor::Alert> alerts = monitor::check_alerts(metrics, thresholds);
    ui::write_out(monitor::format_alert_test(metrics, thresholds, alerts));
}

// An unhealthy node is reported, never signalled through the status.
void monitor_health(const std::string& node_id, bool json) {
    const monitor::MonitorHealthReport report = monitor::run_health_checks(node_id);
    if (json) {
        print_json(report.to_json());
        return;
    }
    ui::write_out(monitor::format_health_report(report));
}

void monitor_dashboard(const std::string& node_id, const std::optional<std::string>& output) {
    const std::string text = monitor::generate_grafana_dashboard(node_id);
    if (!output) {
        ui::write_document(text + "\n");
        return;
    }
    const ui::Stream said_on = ui::confirmation_stream(*output);
    write_output_file(*output, text);
    ui::write_to(said_on, "Dashboard saved to: " + printable(*output) + "\n");
}

}  // namespace

void handle_monitor(const monitor::MonitorCommand& command) {
    using M = monitor::MonitorCommand;
    std::visit(overloaded{
                   [](const M::Start& c) { monitor_start(c.port, c.node); },
                   [](const M::Metrics& c) { monitor_metrics(c.node_id, c.json); },
                   [](const M::Alerts& c) { monitor_alerts(c.node_id, c.json); },
                   [](const M::AlertTest&) { monitor_alert_test(); },
                   [](const M::Dashboard& c) { monitor_dashboard(c.node_id, c.output); },
                   [](const M::Health& c) { monitor_health(c.node_id, c.json); },
               },
               command.command);
}

}  // namespace karvo::cli
