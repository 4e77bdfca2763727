/*
 * Builds the whole command definition that the parser matches arguments against. build_cli_command
 * creates the root with its global flags, and the helpers add finished commands to it: some are
 * declared here in full, others get their sub-commands from a builder in another namespace through
 * attached_group. Each argument's first string is the id under which the conversion in parse.cpp
 * later takes the value, so ids, names, defaults and required marks form a contract with that
 * code. Commands are moved into their parent, so each is completed before it is added.
 */
#include "cli/tree.hpp"

#include "args/shorthands.hpp"
#include "base/version.hpp"
#include "cli/model.hpp"

namespace karvo::cli {

namespace {

// A group whose sub-commands another folder declares: the name and group id are set before the
// builder runs, the settings and the about text after it.
template <typename Builder>
Command attached_group(std::string name, std::string group_id, std::string about, Builder&& build) {
    Command c(std::move(name));
    c.group(std::move(group_id));
    build(c);
    // From here on the settings come after build(c), so they also hold when the builder has set
    // its own about texts or requirements on the command.
    c.require_subcommand().help_when_empty();
    c.set_about(std::move(about));
    c.set_long_about("");
    return c;
}

Command node_list_command(std::string name, std::string about, std::string help) {
    Command c = leaf(std::move(name), std::move(about));
    // Accepts several ids but is not marked required, so `karvo stop` alone is valid and `karvo
    // stop a b` gives two ids. The conversion reads it as an optional list under "node_id".
    c.add(Arg::positional("node_id", "NODE_ID", std::move(help)).multiple());
    return c;
}

void add_host_and_service_commands(Command& root) {
    // The delimiter lets one option carry several values: `--role validator,prover` yields two
    // roles. The values stay plain strings at this stage, with no parser attached.
    root.add(leaf(
        "check", "Check", "Check system requirements",
        {Arg::option("role", 'r', "role", "ROLE", "Check for specific role(s)").multiple().delimiter(','),
         Arg::flag("ports", 'p', "ports", "Also check port availability"), json_flag()}));

    Command install = leaf("install", "Install Ossinet components");
    // The default means the conversion finds a method even when the option is not typed; without
    // it, take_string would have nothing to take.
    install.add(Arg::option("method", 'm', "method", "METHOD", "Installation method: binary or source").default_value("binary"));
    install.add(Arg::flag("cuda", 0, "cuda", "Include CUDA support for provers"));
    install.add(Arg::flag("yes", 'y', "yes", "Skip confirmation prompts"));
    root.add(std::move(install));

    root.add(leaf("setup", "Run interactive setup wizard"));

    Command configure = leaf("configure", "Configure node instances");
    // Not required, because `karvo configure --list` needs no node; the conversion therefore reads
    // it as an optional string.
    configure.add(Arg::positional("node_id", "NODE_ID", "Node ID to configure"));
    configure.add(Arg::flag("list", 'l', "list", "List all configured nodes"));
    root.add(std::move(configure));

    root.add(node_list_command("start", "Start node services", "Node ID(s) to start (all if not specified)"));
    root.add(node_list_command("stop", "Stop node services", "Node ID(s) to stop (all if not specified)"));
    root.add(node_list_command("restart", "Restart node services", "Node ID(s) to restart (all if not specified)"));

    Command status = leaf("status", "Show node status");
    status.add(Arg::flag("detailed", 'd', "detailed", "Show detailed status"));
    status.add(json_flag());
    root.add(std::move(status));

    Command logs = leaf("logs", "View node logs");
    // Unlike the node lists above, logs takes exactly one id and must have it, which is why the
    // conversion uses the non-optional take_string.
    logs.add(Arg::positional("node_id", "NODE_ID", "Node ID to view logs for").required());
    // The parser and the conversion's take_u64 belong together: changing the value type here means
    // changing the taker too.
    logs.add(Arg::option("lines", 'l', "lines", "LINES", "Number of lines to show").default_value("100").parser(u64_parser()));
    logs.add(Arg::flag("follow", 'f', "follow", "Follow log output"));
    root.add(std::move(logs));

    Command health = node_list_command("health", "Run health checks", "Node ID(s) to check (all if not specified)");
    health.add(json_flag());
    root.add(std::move(health));
}

// `update` and `update self` take the release to install with --version; there the option
// replaces the built-in version flag, and -V still prints the version.
Arg target_version() { return Arg::option("version", 0, "version", "VERSION", "Version to install (latest if not specified)"); }

// update makes no sub-command mandatory, so a bare `karvo update` is valid and its own flags
// apply. The name check exists both as a sub-command and as a flag, and the conversion keeps the
// two apart.
void add_update_and_rollback(Command& root) {
    Command update("update");
    update.add(leaf("check", "Check for available updates"));
    Command self = leaf("self", "Update karvo binary");
    self.add(Arg::flag("force", 0, "force", "Force update even if already up to date"));
    self.add(target_version());
    update.add(std::move(self));
    Command component = leaf("component", "Update a specific component");
    component.add(Arg::positional("name", "NAME", "Component name (lunoros, varekos, ruk, sdk)").required());
    update.add(std::move(component));
    update.add(leaf("list", "List installed components"));
    // The id has an underscore and the typed form a hyphen: `--self-only` is looked up as
    // "self_only".
    update.add(Arg::flag("self_only", 0, "self-only", "Update only karvo itself"));
    update.add(Arg::flag("check", 0, "check", "Check for updates without installing"));
    update.add(Arg::flag("force", 0, "force", "Force update even if already up to date"));
    update.add(target_version());
    update.set_about("Update karvo or components");
    // Must stay after the last change to update, since the command is moved from here and later
    // additions would not reach the tree.
    root.add(std::move(update));

    Command rollback("rollback");
    rollback.add(Arg::positional("component", "COMPONENT", "Component to rollback (karvo if not specified)"));
    rollback.add(Arg::flag("list", 'l', "list", "List available rollback targets"));
    rollback.set_about("Rollback to previous version");
    root.add(std::move(rollback));
}

// Written out in full and not through attached_group, because its sub-commands are declared here
// and converted by keys_from_matches. The order in which path and output follow node_id is the
// order in which the user types them.
Command build_keys() {
    Command keys("keys");
    keys.group("Keys");
    keys.add(leaf("generate", "Generate", "Generate new keys",
                  {Arg::positional("node_id", "NODE_ID", "Node ID for the keys").required()}));
    keys.add(leaf("import", "Import", "Import existing keys",
                  {Arg::positional("node_id", "NODE_ID", "Node ID for the keys").required(),
                   Arg::positional("path", "PATH", "Path to key file").required()}));
    keys.add(leaf("export", "Export", "Export keys",
                  {Arg::positional("node_id", "NODE_ID", "Node ID to export").required(),
                   Arg::positional("output", "OUTPUT", "Output path").required()}));
    keys.add(leaf("list", "List configured keys"));
    // Without a sub-command there is nothing for keys_from_matches to convert, so the group
    // insists on one.
    keys.require_subcommand().help_when_empty();
    keys.set_about("Key management");
    return keys;
}

Command build_security() {
    Command security("security");
    security.group("Security");
    security.add(leaf("audit", "Audit", "Run security audit", {json_flag()}));
    security.add(leaf("check", "Check", "Quick security check", {json_flag()}));
    security.add(attached_group("firewall", "Firewall", "Firewall management",
                                [](Command& c) { security::build_firewall_subcommands(c); }));
    security.add(attached_group("cert", "Cert", "TLS certificate management",
                                [](Command& c) { security::build_cert_subcommands(c); }));
    // A second command called keys, distinct from the top-level one because it sits below
    // security. It has its own builder and its own converter, so a change to build_keys does not
    // affect it.
    security.add(attached_group("keys", "Keys", "Key security management",
                                [](Command& c) { security::build_key_security_subcommands(c); }));
    Command hardening("hardening");
    hardening.group("Hardening");
    hardening.add(leaf("status", "Status", "Show hardening status", {json_flag()}));
    hardening.add(leaf("apply", "Apply auto-fixable hardening"));
    hardening.require_subcommand().help_when_empty();
    hardening.set_about("System hardening");
    security.add(std::move(hardening));
    security.require_subcommand().help_when_empty();
    security.set_about("Security and hardening");
    return security;
}

// Each name added below the root needs a branch of the same spelling in commands_from_matches;
// otherwise the parser accepts the command and the conversion then rejects it as unknown.
void add_top_level_subcommands(Command& root) {
    add_host_and_service_commands(root);
    add_update_and_rollback(root);
    root.add(attached_group("monitor", "Monitor", "Monitoring and observability",
                            [](Command& c) { monitor::build_monitor_command(c); }));
    root.add(attached_group("backup", "Backup", "Backup and recovery",
                            [](Command& c) { backup::build_backup_subcommands(c); }));
    root.add(build_keys());
    root.add(attached_group("fleet", "Fleet", "Fleet management for multi-node deployments",
                            [](Command& c) { fleet::build_fleet_subcommands(c); }));
    root.add(attached_group("network", "Network", "Network tools and diagnostics",
                            [](Command& c) { network::build_network_subcommands(c); }));
    root.add(attached_group("diagnostics", "Diagnostics", "Diagnostics and troubleshooting",
                            [](Command& c) { diagnostics::build_diagnostics_subcommands(c); }));
    root.add(build_security());
    root.add(attached_group("cfg", "Config", "Configuration management", [](Command& c) { cfg::build_cfg_command(c); }));
    root.add(attached_group("ha", "Ha", "High-Availability failover management",
                            [](Command& c) { ha::add_ha_subcommands(c); }));

    // Has no sub-commands and demands no arguments, so a bare `karvo uninstall` converts with
    // purge and yes both false.
    Command uninstall("uninstall");
    uninstall.group("Uninstall");
    uninstall.add(Arg::flag("purge", 0, "purge", "Remove all data including keys and ledger"));
    uninstall.add(Arg::flag("yes", 'y', "yes", "Skip confirmation prompts"));
    uninstall.set_about("Uninstall Ossinet components");
    root.add(std::move(uninstall));
}

}  // namespace

Command build_cli_command() {
    Command root("karvo");
    // Global flags are declared once here, and cli_from_matches reads them from the root's matches
    // only. Keep -v and -q free in the sub-commands, so that the letters have one meaning
    // everywhere.
    root.add(Arg::flag("verbose", 'v', "verbose", "Enable verbose output").global());
    root.add(Arg::flag("quiet", 'q', "quiet", "Suppress all output except errors").global());
    add_top_level_subcommands(root);
    root.require_subcommand().help_when_empty();
    root.set_about("Karvo: LUNOR/VAREK Network Installer & Launcher");
    root.set_version(std::string(KARVO_VERSION));
    root.set_long_about("Unified installer and launcher for the LUNOR/VAREK Network");
    // Passes the root's version down to the sub-commands. This is why update and update self need
    // target_version to replace the built-in flag there.
    root.propagate_version();
    return root;
}

}  // namespace karvo::cli
