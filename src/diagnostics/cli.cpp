#include "diagnostics/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::diagnostics {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg node_option(std::string help) { return Arg::option("node", 'n', "node", "NODE", std::move(help)); }

args::Command node_and_json(std::string name, std::string group_id, std::string about,
                            std::string node_help) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(node_option(std::move(node_help)));
    c.add(json_flag());
    return c;
}

}  // namespace

args::Command& build_diagnostics_subcommands(args::Command& cmd) {
    cmd.add(node_and_json("run", "Run", "Run full diagnostics", "Node ID to diagnose"));
    cmd.add(node_and_json("check", "Check", "Quick health check", "Node ID to check"));

    args::Command bundle = leaf("bundle", "Bundle", "Collect debug bundle for support");
    bundle.add(node_option("Node ID to include"));
    bundle.add(Arg::option("output", 'o', "output", "OUTPUT", "Output directory"));
    cmd.add(std::move(bundle));

    args::Command logs = leaf("logs", "Logs", "Analyze logs for issues");
    logs.add(Arg::positional("node_id", "NODE_ID", "Node ID to analyze").required());
    // -h here is --hours; help stays reachable as --help.
    logs.add(
        Arg::option("hours", 'h', "hours", "HOURS", "Time period in hours").default_value("24").parser(args::u64_parser()));
    logs.add(json_flag());
    cmd.add(std::move(logs));

    args::Command system = leaf("system", "System", "Show system information");
    system.add(json_flag());
    cmd.add(std::move(system));
    return cmd;
}

DiagnosticsCommands diagnostics_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "run") return {DiagnosticsCommands::Run{take_opt_string(s, "node"), take_flag(s, "json")}};
    if (name == "check") return {DiagnosticsCommands::Check{take_opt_string(s, "node"), take_flag(s, "json")}};
    if (name == "bundle")
        return {DiagnosticsCommands::Bundle{take_opt_string(s, "node"), take_opt_string(s, "output")}};
    if (name == "logs")
        return {DiagnosticsCommands::Logs{take_string(s, "node_id"), take_u64(s, "hours"), take_flag(s, "json")}};
    if (name == "system") return {DiagnosticsCommands::System{take_flag(s, "json")}};
    unknown_subcommand(name);
}

}  // namespace karvo::diagnostics
