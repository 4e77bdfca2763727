#include "ha/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::ha {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg config_option() { return Arg::option("config", 'c', "config", "CONFIG", "Path to HA configuration file"); }

// The commands whose only argument is the pair file.
args::Command config_only(std::string name, std::string group_id, std::string about) {
    args::Command c = leaf(std::move(name), std::move(about));
    c.group(std::move(group_id));
    c.add(config_option());
    return c;
}

}  // namespace

args::Command& add_ha_subcommands(args::Command& cmd) {
    args::Command init = leaf("init", "Initialize HA pair configuration");
    init.group("Init");
    init.add(Arg::option("master", 'm', "master", "MASTER", "Master node IP or hostname").required());
    init.add(Arg::option("slave", 's', "slave", "SLAVE", "Slave node IP or hostname").required());
    // Its own -v wins over the global verbose flag, which stays reachable as --verbose.
    init.add(Arg::option("vip", 'v', "vip", "VIP", "Virtual IP address"));
    init.add(Arg::option("node", 'n', "node", "NODE", "Node ID for this host").required());
    init.add(Arg::option("role", 'r', "role", "ROLE", "Role of this node (master or slave)").required());
    cmd.add(std::move(init));

    args::Command status = config_only("status", "Status", "Show HA status");
    status.add(json_flag());
    cmd.add(std::move(status));

    args::Command failover = config_only("failover", "Failover", "Trigger manual failover");
    failover.add(Arg::flag("force", 0, "force", "Force failover even if checks fail"));
    cmd.add(std::move(failover));

    cmd.add(config_only("promote", "Promote", "Promote slave to master"));
    cmd.add(config_only("demote", "Demote", "Demote master to slave"));
    cmd.add(config_only("start", "Start", "Start HA daemon"));
    cmd.add(leaf("stop", "Stop HA daemon"));

    args::Command sync = config_only("sync", "Sync", "Manual state synchronization");
    sync.add(Arg::flag("full", 0, "full", "Perform full sync (not incremental)"));
    cmd.add(std::move(sync));

    args::Command test = config_only("test-failover", "TestFailover", "Test failover (dry-run)");
    test.add(json_flag());
    cmd.add(std::move(test));

    args::Command heartbeat = leaf("heartbeat", "Configure heartbeat settings");
    heartbeat.group("Heartbeat");
    heartbeat.add(Arg::option("interval", 'i', "interval", "INTERVAL", "Heartbeat interval in milliseconds")
                      .parser(args::u64_parser()));
    heartbeat.add(Arg::option("timeout", 't', "timeout", "TIMEOUT", "Timeout in milliseconds").parser(args::u64_parser()));
    cmd.add(std::move(heartbeat));

    args::Command upgrade = leaf("upgrade", "Zero-downtime upgrade of both nodes");
    upgrade.group("Upgrade");
    upgrade.add(Arg::positional("version", "VERSION", "Version to upgrade to").required());
    upgrade.add(config_option());
    upgrade.add(json_flag());
    cmd.add(std::move(upgrade));

    // Run by keepalived, not by operators: accepted, but kept out of the listing.
    args::Command notify = leaf("notify", "Handle keepalived notification (internal)");
    notify.group("Notify");
    notify.add(Arg::positional("event", "EVENT", "Event type (master, backup, fault)").required());
    notify.set_hidden();
    cmd.add(std::move(notify));
    return cmd;
}

HaCommands ha_commands_from_matches(args::Matches& m) {
    using namespace args;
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
    if (name == "stop") return {HaCommands::Stop{}};
    if (name == "sync") return {HaCommands::Sync{take_opt_string(s, "config"), take_flag(s, "full")}};
    if (name == "test-failover")
        return {HaCommands::TestFailover{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "heartbeat")
        return {HaCommands::Heartbeat{take_opt_u64(s, "interval"), take_opt_u64(s, "timeout")}};
    if (name == "upgrade")
        return {HaCommands::Upgrade{take_string(s, "version"), take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "notify") return {HaCommands::Notify{take_string(s, "event")}};
    unknown_subcommand(name);
}

}  // namespace karvo::ha
