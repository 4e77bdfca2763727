#include "cli/commands/monitor.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "cli/commands/nodes.hpp"
#include "cli/commands/not_built.hpp"
#include "cli/runtime.hpp"
#include "config/config.hpp"
#include "monitor/collector.hpp"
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
    ui::write_out(monitor::format_metrics_text(metrics, config::display_node_id(node_id)));
}

}  // namespace

void handle_monitor(const monitor::MonitorCommand& command) {
    using M = monitor::MonitorCommand;
    std::visit(overloaded{
                   [](const M::Start& c) { monitor_start(c.port, c.node); },
                   [](const M::Metrics& c) { monitor_metrics(c.node_id, c.json); },
                   [](const M::Alerts&) { not_built("monitor alerts"); },
                   [](const M::AlertTest&) { not_built("monitor alert-test"); },
                   [](const M::Dashboard&) { not_built("monitor dashboard"); },
                   [](const M::Health&) { not_built("monitor health"); },
               },
               command.command);
}

}  // namespace karvo::cli
