/*
 * Declares the diagnostics sub-commands for the argument parser and turns what it matched back
 * into typed values. The two halves are tied by strings alone: a sub-command or argument name
 * declared in the builder has to be spelt the same where the matches are read. Control runs from
 * declaration, through the parser, to one alternative of the command variant.
 */
#include "diagnostics/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::diagnostics {

using args::Arg;
using args::json_flag;
using args::leaf;

args::Command& build_diagnostics_subcommands(args::Command& cmd) {
    cmd.add(
        leaf("run", "Run", "Run full diagnostics", {args::node_option("Node ID to diagnose"), json_flag()}));
    cmd.add(
        leaf("check", "Check", "Quick health check", {args::node_option("Node ID to check"), json_flag()}));
    cmd.add(leaf("bundle", "Bundle", "Collect debug bundle for support",
                 {args::node_option("Node ID to include"), args::output_option("Output directory")}));
    // The node id is positional and required here, unlike the optional node of the others. The
    // default "24" passes through the same u64 parser as a typed value, so the reader needs no
    // fallback of its own.
    cmd.add(leaf("logs", "Logs", "Analyze logs for issues",
                 {Arg::positional("node_id", "NODE_ID", "Node ID to analyze").required(),
                  // -h here is --hours; help stays reachable as --help.
                  Arg::option("hours", 'h', "hours", "HOURS", "Time period in hours")
                      .default_value("24")
                      .parser(args::u64_parser()),
                  json_flag()}));
    cmd.add(leaf("system", "System", "Show system information", {json_flag()}));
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
    // Reached when no branch above took the name, so a sub-command added to the builder needs its
    // branch here too.
    unknown_subcommand(name);
}

}  // namespace karvo::diagnostics
