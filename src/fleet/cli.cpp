/*
 * Declares the sub-commands of `fleet` and turns their parsed matches into the FleetCommands
 * variant. The two functions are tied together only by strings: a sub-command's name and each
 * argument's id must be spelled alike in both, and the compiler checks neither. A new sub-command
 * therefore needs a leaf in the builder, a struct in the variant and a branch in the conversion.
 */
#include "fleet/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::fleet {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

// Shares its name with the helper in args, so the qualified call is what keeps it from calling
// itself.
Arg config_option() { return args::config_option("Path to fleet configuration file"); }

}  // namespace

args::Command& build_fleet_subcommands(args::Command& cmd) {
    cmd.add(leaf("status", "Status", "Show fleet status dashboard", {config_option(), json_flag()}));
    cmd.add(leaf("list", "List", "List configured nodes", {config_option(), json_flag()}));
    cmd.add(leaf(
        "exec", "Exec", "Execute a command across the fleet",
        {Arg::positional("command", "COMMAND", "Command to execute").required(), config_option(),
         Arg::flag("parallel", 'p', "parallel", "Execute in parallel (default: sequential)"), json_flag()}));
    // The id "skip_health" is what the conversion looks up; "skip-health" is the spelling on the
    // command line.
    cmd.add(
        leaf("update", "Update", "Perform a rolling update",
             {Arg::positional("version", "VERSION", "Version to update to").required(), config_option(),
              Arg::flag("skip_health", 0, "skip-health", "Skip health checks after update"), json_flag()}));
    // Has no JSON flag, like `remove` and `init`; their structs have no `json` field and their
    // branches below do not ask for one.
    cmd.add(leaf("add", "Add", "Add a node to the fleet",
                 {Arg::positional("id", "ID", "Node ID").required(),
                  Arg::positional("host", "HOST", "Node hostname or IP").required(),
                  args::port_option("SSH port"), Arg::option("user", 'u', "user", "USER", "SSH user"),
                  Arg::option("role", 'r', "role", "ROLE", "Node role (validator, prover, client)"),
                  config_option()}));
    cmd.add(leaf("remove", "Remove", "Remove a node from the fleet",
                 {Arg::positional("id", "ID", "Node ID to remove").required(), config_option()}));
    cmd.add(leaf("ping", "Ping", "Check connectivity to all nodes", {config_option(), json_flag()}));
    cmd.add(leaf("init", "Init", "Initialize fleet configuration",
                 {args::output_option("Output path for configuration file")}));
    return cmd;
}

FleetCommands fleet_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    // `s` refers into `sub`, which must stay alive until the chosen branch has taken its values.
    Matches& s = *sub;
    // Braced initialisers are evaluated in order, so the first missing field is the one reported.
    if (name == "status") return {FleetCommands::Status{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "list") return {FleetCommands::List{take_opt_string(s, "config"), take_flag(s, "json")}};
    // Values go to fields by position, so this order must follow the struct in cli.hpp. Swapping
    // `parallel` and `json`, both bool, would still compile and silently exchange their meanings.
    if (name == "exec")
        return {FleetCommands::Exec{take_string(s, "command"), take_opt_string(s, "config"), take_flag(s, "parallel"),
                                    take_flag(s, "json")}};
    if (name == "update")
        return {FleetCommands::Update{take_string(s, "version"), take_opt_string(s, "config"),
                                      take_flag(s, "skip_health"), take_flag(s, "json")}};
    // `id` and `host` are both strings, so only their order here keeps them apart; an omitted
    // port, user or role stays empty instead of receiving a default.
    if (name == "add")
        return {FleetCommands::Add{take_string(s, "id"), take_string(s, "host"), args::take_opt_u16(s, "port"),
                                   take_opt_string(s, "user"), take_opt_string(s, "role"),
                                   take_opt_string(s, "config")}};
    if (name == "remove") return {FleetCommands::Remove{take_string(s, "id"), take_opt_string(s, "config")}};
    if (name == "ping") return {FleetCommands::Ping{take_opt_string(s, "config"), take_flag(s, "json")}};
    if (name == "init") return {FleetCommands::Init{take_opt_string(s, "output")}};
    // No return follows, so this call must not come back. It is reached by a name that has no
    // branch above.
    unknown_subcommand(name);
}

}  // namespace karvo::fleet
