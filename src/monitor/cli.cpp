/*
 * Declares the sub-commands of `monitor` and turns the matches of a parsed command line into one
 * typed MonitorCommand. The two halves are tied together only by strings: a sub-command name or
 * argument key must be spelled alike in the declaration and in the parsing, and the compiler
 * checks neither.
 */
#include "monitor/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::monitor {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

// The default lets the user leave NODE_ID out, so the parsing below can take it as a plain string
// and needs no optional.
Arg node_id(std::string help) { return Arg::positional("node_id", "NODE_ID", std::move(help)).default_value("default"); }

// The monitor flags carry no help line of their own.
Arg monitor_json_flag() { return json_flag(""); }

}  // namespace

args::Command& build_monitor_command(args::Command& cmd) {
    // "(default: 9100)" is only text: the field stays empty and the server chooses.
    cmd.add(leaf("start", "Start", "Start the Prometheus metrics server",
                 {args::port_option("Port for the metrics endpoint (default: 9100)"),
                  args::node_option("Node ID to monitor")}));
    cmd.add(leaf("metrics", "Metrics", "Show current node metrics",
                 {node_id("Node ID to show metrics for"), monitor_json_flag()}));
    cmd.add(leaf("alerts", "Alerts", "Check for active alerts",
                 {node_id("Node ID to check"), monitor_json_flag()}));
    cmd.add(leaf("alert-test", "Test alert configuration"));
    cmd.add(leaf("dashboard", "Dashboard", "Generate Grafana dashboard",
                 {node_id("Node ID for the dashboard"),
                  args::output_option("Output file path (prints to stdout if not specified)")}));
    cmd.add(leaf("health", "Health", "Run health check", {node_id("Node ID to check"), monitor_json_flag()}));
    return cmd;
}

MonitorCommand parse_monitor_command(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    // `s` is an alias for what `sub` points to, so `sub` must stay in place while values are taken
    // from it.
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "start") return {MonitorCommand::Start{args::take_opt_u16(s, "port"), take_opt_string(s, "node")}};
    if (name == "metrics") return {MonitorCommand::Metrics{take_string(s, "node_id"), take_flag(s, "json")}};
    if (name == "alerts") return {MonitorCommand::Alerts{take_string(s, "node_id"), take_flag(s, "json")}};
    if (name == "alert-test") return {MonitorCommand::AlertTest{}};
    if (name == "dashboard")
        return {MonitorCommand::Dashboard{take_string(s, "node_id"), take_opt_string(s, "output")}};
    if (name == "health") return {MonitorCommand::Health{take_string(s, "node_id"), take_flag(s, "json")}};
    // Reached when a name has no branch above, such as a sub-command newly declared but not yet
    // parsed. The call must not return, as no value follows it.
    unknown_subcommand(name);
}

}  // namespace karvo::monitor
