#include "fleet/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::fleet {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg config_option() { return Arg::option("config", 'c', "config", "CONFIG", "Path to fleet configuration file"); }

args::Command config_and_json(std::string name, std::string group_id, std::string about) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(config_option());
    c.add(json_flag());
    return c;
}

}  // namespace

args::Command& build_fleet_subcommands(args::Command& cmd) {
    cmd.add(config_and_json("status", "Status", "Show fleet status dashboard"));
    cmd.add(config_and_json("list", "List", "List configured nodes"));

    args::Command exec = leaf("exec", "Exec", "Execute a command across the fleet");
    exec.add(Arg::positional("command", "COMMAND", "Command to execute").required());
    exec.add(config_option());
    exec.add(Arg::flag("parallel", 'p', "parallel", "Execute in parallel (default: sequential)"));
    exec.add(json_flag());
    cmd.add(std::move(exec));

    args::Command update = leaf("update", "Update", "Perform a rolling update");
    update.add(Arg::positional("version", "VERSION", "Version to update to").required());
    update.add(config_option());
    update.add(Arg::flag("skip_health", 0, "skip-health", "Skip health checks after update"));
    update.add(json_flag());
    cmd.add(std::move(update));

    args::Command add = leaf("add", "Add", "Add a node to the fleet");
    add.add(Arg::positional("id", "ID", "Node ID").required());
    add.add(Arg::positional("host", "HOST", "Node hostname or IP").required());
    add.add(Arg::option("port", 'p', "port", "PORT", "SSH port").parser(args::u16_parser()));
    add.add(Arg::option("user", 'u', "user", "USER", "SSH user"));
    add.add(Arg::option("role", 'r', "role", "ROLE", "Node role (validator, prover, client)"));
    add.add(config_option());
    cmd.add(std::move(add));

    args::Command remove = leaf("remove", "Remove", "Remove a node from the fleet");
    remove.add(Arg::positional("id", "ID", "Node ID to remove").required());
    remove.add(config_option());
    cmd.add(std::move(remove));

    cmd.add(config_and_json("ping", "Ping", "Check connectivity to all nodes"));

    args::Command init = leaf("init", "Init", "Initialize fleet configuration");
    init.add(Arg::option("output", 'o', "output", "OUTPUT", "Output path for configuration file"));
    cmd.add(std::move(init));
    return cmd;
}

FleetCommands fleet_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "status") return {FleetCommands::Status{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "list") return {FleetCommands::List{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "exec")
        return {FleetCommands::Exec{take_string(s, "command"), take_opt_string(s, "config"), take_flag(s, "parallel"),
                                    take_flag(s, "json")}};
    if (name == "update")
        return {FleetCommands::Update{take_string(s, "version"), take_opt_string(s, "config"),
                                      take_flag(s, "skip_health"), take_flag(s, "json")}};
    if (name == "add")
        return {FleetCommands::Add{take_string(s, "id"), take_string(s, "host"), args::take_opt_u16(s, "port"),
                                   take_opt_string(s, "user"), take_opt_string(s, "role"),
                                   take_opt_string(s, "config")}};
    if (name == "remove") return {FleetCommands::Remove{take_string(s, "id"), take_opt_string(s, "config")}};
    if (name == "ping") return {FleetCommands::Ping{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "init") return {FleetCommands::Init{take_opt_string(s, "output")}};
    unknown_subcommand(name);
}

}  // namespace karvo::fleet
