/*
 * Turns the process arguments into a typed Cli value, or into a ParseExit that ends the run.
 * parse_args matches the arguments against the command tree, then cli_from_matches reads the
 * global flags and works downwards, each converter taking the chosen sub-command out of its
 * parent's matches and passing it on. The ids and names are tied to the tree by their text alone,
 * so a rename must be made on both sides. Converting consumes the matches, and a ConversionError
 * raised on the way becomes a usage error for the command path that was typed.
 */
#include "cli/parse.hpp"

#include "cli/tree.hpp"

namespace karvo::cli {

namespace {

// With no id typed the optional is empty and no error is raised; the help of start, stop, restart
// and health defines that case as all nodes.
std::optional<std::vector<std::string>> node_ids(Matches& m) { return take_opt_strings(m, "node_id"); }

KeysCommands keys_from_matches(Matches& m) {
    auto [name, sub] = take_subcommand(m);
    if (name == "generate") return {KeysCommands::Generate{take_string(*sub, "node_id")}};
    if (name == "import") {
        auto node = take_string(*sub, "node_id");
        return {KeysCommands::Import{node, take_string(*sub, "path")}};
    }
    if (name == "export") {
        auto node = take_string(*sub, "node_id");
        return {KeysCommands::Export{node, take_string(*sub, "output")}};
    }
    if (name == "list") return {KeysCommands::List{}};
    // This call must not come back, since no return follows it. It is reached when the tree
    // declares a sub-command that has no branch above.
    unknown_subcommand(name);
}

HardeningCommands hardening_from_matches(Matches& m) {
    auto [name, sub] = take_subcommand(m);
    if (name == "status") return {HardeningCommands::Status{take_flag(*sub, "json")}};
    if (name == "apply") return {HardeningCommands::Apply{}};
    unknown_subcommand(name);
}

SecurityCommands security_from_matches(Matches& m) {
    auto [name, sub] = take_subcommand(m);
    if (name == "audit") return {SecurityCommands::Audit{take_flag(*sub, "json")}};
    if (name == "check") return {SecurityCommands::Check{take_flag(*sub, "json")}};
    if (name == "firewall") return {SecurityCommands::Firewall{security::firewall_commands_from_matches(*sub)}};
    if (name == "cert") return {SecurityCommands::Cert{security::cert_commands_from_matches(*sub)}};
    if (name == "keys") return {SecurityCommands::Keys{security::key_security_commands_from_matches(*sub)}};
    if (name == "hardening") return {SecurityCommands::Hardening{hardening_from_matches(*sub)}};
    unknown_subcommand(name);
}

UpdateArgs update_args_from_matches(Matches& m) {
    UpdateArgs a;
    // A sub-command is optional for update, so its presence is tested before anything is taken.
    // `update check` sets command to Check, while `update --check` leaves command empty and sets
    // the check flag below.
    if (m.has_subcommand() && update_commands_has_subcommand(m.subcommand_name()))
        a.command = update_commands_from_matches(m);
    // These four come from update's own matches. The sub-command self has a force and a version of
    // its own, which end up in SelfUpdate and not in these fields.
    a.self_only = take_flag(m, "self_only");
    a.check = take_flag(m, "check");
    a.force = take_flag(m, "force");
    a.version = take_opt_string(m, "version");
    return a;
}

Commands commands_from_matches(Matches& m) {
    auto [name, sub] = take_subcommand(m);
    // Refers into what `sub` holds, so `sub` has to stay alive for as long as `s` is used.
    Matches& s = *sub;
    if (name == "check") {
        auto role = take_opt_strings(s, "role");
        auto ports = take_flag(s, "ports");
        return {Commands::Check{role, ports, take_flag(s, "json")}};
    }
    if (name == "install") {
        auto method = take_string(s, "method");
        auto cuda = take_flag(s, "cuda");
        return {Commands::Install{method, cuda, take_flag(s, "yes")}};
    }
    if (name == "setup") return {Commands::Setup{}};
    if (name == "configure") {
        auto node = take_opt_string(s, "node_id");
        return {Commands::Configure{node, take_flag(s, "list")}};
    }
    if (name == "start") return {Commands::Start{node_ids(s)}};
    if (name == "stop") return {Commands::Stop{node_ids(s)}};
    if (name == "restart") return {Commands::Restart{node_ids(s)}};
    if (name == "status") {
        auto detailed = take_flag(s, "detailed");
        return {Commands::Status{detailed, take_flag(s, "json")}};
    }
    if (name == "logs") {
        auto node = take_string(s, "node_id");
        // The non-optional taker relies on the tree, which gives lines the default "100" and a u64
        // parser.
        auto lines = take_u64(s, "lines");
        return {Commands::Logs{node, lines, take_flag(s, "follow")}};
    }
    if (name == "health") {
        auto nodes = node_ids(s);
        return {Commands::Health{nodes, take_flag(s, "json")}};
    }
    if (name == "update") return {Commands::Update{update_args_from_matches(s)}};
    if (name == "rollback") {
        auto component = take_opt_string(s, "component");
        return {Commands::Rollback{RollbackArgs{component, take_flag(s, "list")}}};
    }
    if (name == "monitor") return {Commands::Monitor{monitor::parse_monitor_command(s)}};
    if (name == "backup") return {Commands::Backup{backup::backup_commands_from_matches(s)}};
    if (name == "keys") return {Commands::Keys{keys_from_matches(s)}};
    if (name == "fleet") return {Commands::Fleet{fleet::fleet_commands_from_matches(s)}};
    if (name == "network") return {Commands::Network{network::network_commands_from_matches(s)}};
    if (name == "diagnostics") return {Commands::Diagnostics{diagnostics::diagnostics_commands_from_matches(s)}};
    if (name == "security") return {Commands::Security{security_from_matches(s)}};
    // The typed word is cfg although the alternative is called Config; the comparison must follow
    // the word in the tree.
    if (name == "cfg") return {Commands::Config{cfg::cfg_command_from_matches(s)}};
    if (name == "ha") return {Commands::Ha{ha::ha_commands_from_matches(s)}};
    if (name == "uninstall") {
        auto purge = take_flag(s, "purge");
        return {Commands::Uninstall{purge, take_flag(s, "yes")}};
    }
    unknown_subcommand(name);
}

// The sub-command names down to the deepest level, for formatting a conversion error against it.
std::vector<std::string> path_of(const Matches& m) {
    // The root's own name is left out: `karvo keys list` gives keys, list. The loop only reads
    // names, and the const_cast below merely allows the call to subcommand().
    std::vector<std::string> path;
    const Matches* cur = &m;
    while (cur->has_subcommand()) {
        path.push_back(cur->subcommand_name());
        cur = const_cast<Matches*>(cur)->subcommand();
    }
    return path;
}

}  // namespace

// Keep these names equal to the branches of update_commands_from_matches. A name missing here
// would leave UpdateArgs::command empty without an error, and one missing there would end in
// unknown_subcommand.
bool update_commands_has_subcommand(const std::string& name) {
    return name == "check" || name == "self" || name == "component" || name == "list";
}

UpdateCommands update_commands_from_matches(Matches& update) {
    auto [name, sub] = take_subcommand(update);
    if (name == "check") return {UpdateCommands::Check{}};
    if (name == "self") {
        auto force = take_flag(*sub, "force");
        return {UpdateCommands::SelfUpdate{force, take_opt_string(*sub, "version")}};
    }
    if (name == "component") return {UpdateCommands::Component{take_string(*sub, "name")}};
    if (name == "list") return {UpdateCommands::List{}};
    unknown_subcommand(name);
}

Cli cli_from_matches(Matches& root) {
    auto verbose = take_flag(root, "verbose");
    auto quiet = take_flag(root, "quiet");
    return Cli{verbose, quiet, commands_from_matches(root)};
}

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args, const std::string& bin_name) {
    auto parsed = parse(build_cli_command(), args, bin_name);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
    auto& matches = std::get<Matches>(parsed);
    // Has to be read before the conversion, which takes the sub-commands out of the matches and
    // would leave no path for the error text.
    auto path = path_of(matches);
    try {
        return cli_from_matches(matches);
    } catch (const ConversionError& e) {
        // Formatted against a fresh definition, like the parser's own usage errors.
        return usage_error(build_cli_command(), path, e.message, bin_name);
    }
}

}  // namespace karvo::cli
