/*
 * Declares the sub-commands of the HA group and turns parsed matches into one typed alternative of
 * HaCommands. add_ha_subcommands runs before parsing, ha_commands_from_matches after it. The two
 * are tied together only by strings: the sub-command names and argument ids declared in the first
 * are looked up in the second, so a change to one needs the same change in the other.
 */
#include "ha/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::ha {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

// One help text for every sub-command here that takes a configuration path. The args:: qualifier
// reaches the shared builder, which this function's own name would otherwise hide.
Arg config_option() { return args::config_option("Path to HA configuration file"); }

}  // namespace

args::Command& add_ha_subcommands(args::Command& cmd) {
    // The role is declared as plain text: the two values are named in the help, and no parser is
    // attached here to narrow them.
    cmd.add(
        leaf("init", "Init", "Initialize HA pair configuration",
             {Arg::option("master", 'm', "master", "MASTER", "Master node IP or hostname").required(),
              Arg::option("slave", 's', "slave", "SLAVE", "Slave node IP or hostname").required(),
              // Its own -v wins over the global verbose flag, which stays reachable as --verbose.
              Arg::option("vip", 'v', "vip", "VIP", "Virtual IP address"),
              args::node_option("Node ID for this host").required(),
              Arg::option("role", 'r', "role", "ROLE", "Role of this node (master or slave)").required()}));
    cmd.add(leaf("status", "Status", "Show HA status", {config_option(), json_flag()}));
    cmd.add(leaf("failover", "Failover", "Trigger manual failover",
                 {config_option(), Arg::flag("force", 0, "force", "Force failover even if checks fail")}));
    cmd.add(leaf("promote", "Promote", "Promote slave to master", {config_option()}));
    cmd.add(leaf("demote", "Demote", "Demote master to slave", {config_option()}));
    cmd.add(leaf("start", "Start", "Start HA daemon", {config_option()}));
    cmd.add(leaf("stop", "Stop HA daemon"));
    cmd.add(leaf("sync", "Sync", "Manual state synchronization",
                 {config_option(), Arg::flag("full", 0, "full", "Perform full sync (not incremental)")}));
    cmd.add(leaf("test-failover", "TestFailover", "Test failover (dry-run)", {config_option(), json_flag()}));
    // Both options are optional, and their u64 parser matches the take_opt_u64 calls that read
    // them later.
    cmd.add(leaf("heartbeat", "Heartbeat", "Configure heartbeat settings",
                 {Arg::option("interval", 'i', "interval", "INTERVAL", "Heartbeat interval in milliseconds")
                      .parser(args::u64_parser()),
                  Arg::option("timeout", 't', "timeout", "TIMEOUT", "Timeout in milliseconds")
                      .parser(args::u64_parser())}));
    cmd.add(leaf("upgrade", "Upgrade", "Zero-downtime upgrade of both nodes",
                 {Arg::positional("version", "VERSION", "Version to upgrade to").required(), config_option(),
                  json_flag()}));

    // Run by keepalived, not by operators: accepted, but kept out of the listing.
    args::Command notify =
        leaf("notify", "Notify", "Handle keepalived notification (internal)",
             {Arg::positional("event", "EVENT", "Event type (master, backup, fault)").required()});
    // Has to precede the move below, which gives the command away.
    notify.set_hidden();
    cmd.add(std::move(notify));
    return cmd;
}

HaCommands ha_commands_from_matches(args::Matches& m) {
    using namespace args;
    // The matches of the chosen sub-command are held by sub, and s merely refers to them, so sub
    // must outlive the reads below.
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "init")
        return {HaCommands::Init{take_string(s, "master"), take_string(s, "slave"), take_opt_string(s, "vip"),
                                 take_string(s, "node"), take_string(s, "role")}};
    if (name == "status") return {HaCommands::Status{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "failover") return {HaCommands::Failover{take_opt_string(s, "config"), take_flag(s, "force")}};
    if (name == "promote") return {HaCommands::Promote{take_opt_string(s, "config")}};
    if (name == "demote") return {HaCommands::Demote{take_opt_string(s, "config")}};
    if (name == "start") return {HaCommands::Start{take_opt_string(s, "config")}};
    // The one alternative without fields, as its declaration takes no arguments.
    if (name == "stop") return {HaCommands::Stop{}};
    if (name == "sync") return {HaCommands::Sync{take_opt_string(s, "config"), take_flag(s, "full")}};
    if (name == "test-failover")
        return {HaCommands::TestFailover{take_opt_string(s, "config"), take_flag(s, "json")}};
    // An option left out stays an empty optional, so a handler can tell it from a given 0.
    if (name == "heartbeat")
        return {HaCommands::Heartbeat{take_opt_u64(s, "interval"), take_opt_u64(s, "timeout")}};
    if (name == "upgrade")
        return {HaCommands::Upgrade{take_string(s, "version"), take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "notify") return {HaCommands::Notify{take_string(s, "event")}};
    // Reached when a name has no branch above, as when a sub-command is declared but not added
    // here. It must not return, since no value follows it.
    unknown_subcommand(name);
}

}  // namespace karvo::ha
