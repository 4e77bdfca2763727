#include "monitor/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::monitor {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg node_id(std::string help) { return Arg::positional("node_id", "NODE_ID", std::move(help)).default_value("default"); }

// The monitor flags carry no help line of their own.

args::Command node_and_json(std::string name, std::string group_id, std::string about,
                            std::string node_help) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(node_id(std::move(node_help)));
    c.add(json_flag(""));
    return c;
}

}  // namespace

args::Command& build_monitor_command(args::Command& cmd) {
    args::Command start = leaf("start", "Start", "Start the Prometheus metrics server");
    // "(default: 9100)" is only text: the field stays empty and the server chooses.
    start.add(Arg::option("port", 'p', "port", "PORT", "Port for the metrics endpoint (default: 9100)")
                  .parser(args::u16_parser()));
    start.add(Arg::option("node", 'n', "node", "NODE", "Node ID to monitor"));
    cmd.add(std::move(start));

    cmd.add(node_and_json("metrics", "Metrics", "Show current node metrics", "Node ID to show metrics for"));
    cmd.add(node_and_json("alerts", "Alerts", "Check for active alerts", "Node ID to check"));

    args::Command alert_test("alert-test");
    alert_test.set_about("Test alert configuration");
    cmd.add(std::move(alert_test));

    args::Command dashboard = leaf("dashboard", "Dashboard", "Generate Grafana dashboard");
    dashboard.add(node_id("Node ID for the dashboard"));
    dashboard.add(Arg::option("output", 'o', "output", "OUTPUT", "Output file path (prints to stdout if not specified)"));
    cmd.add(std::move(dashboard));

    cmd.add(node_and_json("health", "Health", "Run health check", "Node ID to check"));
    return cmd;
}

MonitorCommand parse_monitor_command(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "start") return {MonitorCommand::Start{args::take_opt_u16(s, "port"), take_opt_string(s, "node")}};
    if (name == "metrics") return {MonitorCommand::Metrics{take_string(s, "node_id"), take_flag(s, "json")}};
    if (name == "alerts") return {MonitorCommand::Alerts{take_string(s, "node_id"), take_flag(s, "json")}};
    if (name == "alert-test") return {MonitorCommand::AlertTest{}};
    if (name == "dashboard")
        return {MonitorCommand::Dashboard{take_string(s, "node_id"), take_opt_string(s, "output")}};
    if (name == "health") return {MonitorCommand::Health{take_string(s, "node_id"), take_flag(s, "json")}};
    unknown_subcommand(name);
}

}  // namespace karvo::monitor
