#include "backup/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::backup {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg node_option(std::string help) { return Arg::option("node", 'n', "node", "NODE", std::move(help)); }
Arg dest_option(std::string help = "Backup destination") {
    return Arg::option("dest", 'd', "dest", "DEST", std::move(help));
}

// restore, preview, verify and delete: one backup id, then where to look.
args::Command backup_id_command(std::string name, std::string group_id, std::string about,
                                std::string id_help, std::string node_help, bool id_required) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(Arg::positional("backup_id", "BACKUP_ID", std::move(id_help)).required(id_required));
    c.add(node_option(std::move(node_help)));
    c.add(dest_option());
    return c;
}

args::Command build_schedule() {
    args::Command schedule = leaf("schedule", "Schedule", "Manage scheduled backups");
    args::Command setup = leaf("setup", "Setup", "Set up scheduled backups");
    setup.add(Arg::positional("cron", "CRON", "Cron expression (e.g., \"0 2 * * *\" for daily at 2 AM)").required());
    setup.add(node_option("Node ID"));
    setup.add(dest_option());
    setup.add(Arg::flag("encrypt", 'e', "encrypt", "Encrypt backups"));
    schedule.add(std::move(setup));
    schedule.add(leaf("remove", "Remove scheduled backups"));
    schedule.add(leaf("status", "Show schedule status"));
    schedule.require_subcommand().help_when_empty();
    return schedule;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

ScheduleCommands schedule_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "setup")
        return {ScheduleCommands::Setup{take_string(s, "cron"), take_opt_string(s, "node"), take_opt_string(s, "dest"),
                                        take_flag(s, "encrypt")}};
    if (name == "remove") return {ScheduleCommands::Remove{}};
    if (name == "status") return {ScheduleCommands::Status{}};
    unknown_subcommand(name);
}

}  // namespace

args::Command& build_backup_subcommands(args::Command& cmd) {
    args::Command create = leaf("create", "Create", "Create a new backup");
    create.add(Arg::option("backup_type", 'b', "backup-type", "BACKUP_TYPE",
                           "Type of backup: full, incremental, config, keys")
                   .default_value("full"));
    create.add(node_option("Node ID to backup (all if not specified)"));
    create.add(dest_option("Destination path or URL (s3://bucket, sftp://host:path, or local path)"));
    create.add(Arg::flag("encrypt", 'e', "encrypt", "Encrypt the backup"));
    cmd.add(std::move(create));

    args::Command list = leaf("list", "List", "List available backups");
    list.add(node_option("Filter by node ID"));
    list.add(dest_option());
    cmd.add(std::move(list));

    cmd.add(backup_id_command("restore", "Restore", "Restore from a backup", "Backup ID to restore",
                              "Node ID to restore to", true));
    cmd.add(backup_id_command("preview", "Preview", "Preview files in a backup without restoring",
                              "Backup ID to preview", "Node ID", true));
    cmd.add(backup_id_command("verify", "Verify", "Verify backup integrity", "Backup ID to verify (all if not specified)",
                              "Node ID", false));
    cmd.add(backup_id_command("delete", "Delete", "Delete a backup", "Backup ID to delete", "Node ID", true));
    cmd.add(build_schedule());

    args::Command generate_key =
        leaf("generate-key", "GenerateKey", "Generate encryption keypair for backups");
    generate_key.add(Arg::option("output", 'o', "output", "OUTPUT", "Output directory for keys"));
    cmd.add(std::move(generate_key));
    return cmd;
}

BackupCommands backup_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "create")
        return {BackupCommands::Create{take_string(s, "backup_type"), take_opt_string(s, "node"),
                                       take_opt_string(s, "dest"), take_flag(s, "encrypt")}};
    if (name == "list") return {BackupCommands::List{take_opt_string(s, "node"), take_opt_string(s, "dest")}};
    if (name == "restore")
        return {BackupCommands::Restore{take_string(s, "backup_id"), take_opt_string(s, "node"),
                                        take_opt_string(s, "dest")}};
    if (name == "preview")
        return {BackupCommands::Preview{take_string(s, "backup_id"), take_opt_string(s, "node"),
                                        take_opt_string(s, "dest")}};
    if (name == "verify")
        return {BackupCommands::Verify{take_opt_string(s, "backup_id"), take_opt_string(s, "node"),
                                       take_opt_string(s, "dest")}};
    if (name == "delete")
        return {BackupCommands::Delete{take_string(s, "backup_id"), take_opt_string(s, "node"),
                                       take_opt_string(s, "dest")}};
    if (name == "schedule") return {BackupCommands::Schedule{schedule_commands_from_matches(s)}};
    if (name == "generate-key") return {BackupCommands::GenerateKey{take_opt_string(s, "output")}};
    unknown_subcommand(name);
}

}  // namespace karvo::backup
