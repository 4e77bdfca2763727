/*
 * Declares the `backup` command tree for the argument parser and turns what was parsed into the
 * typed variants of the header. build_backup_subcommands runs first and hangs the leaves, with the
 * nested schedule group, on the caller's command; after parsing, backup_commands_from_matches
 * picks the variant alternative by the sub-command's name. The two halves share nothing but
 * strings: a command name or argument id changed in one must be changed in the other. Neither half
 * carries out a command.
 */
#include "backup/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::backup {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

// Stored under the id "dest", which the conversions below read back. The default help serves every
// command but create, which spells out the accepted forms.
Arg dest_option(std::string help = "Backup destination") {
    return Arg::option("dest", 'd', "dest", "DEST", std::move(help));
}

// restore, preview, verify and delete: one backup id, then where to look.
Arg backup_id(std::string help) { return Arg::positional("backup_id", "BACKUP_ID", std::move(help)); }

args::Command build_schedule() {
    args::Command schedule = leaf("schedule", "Schedule", "Manage scheduled backups");
    schedule.add(
        leaf("setup", "Setup", "Set up scheduled backups",
             {Arg::positional("cron", "CRON", "Cron expression (e.g., \"0 2 * * *\" for daily at 2 AM)")
                  .required(),
              args::node_option("Node ID"), dest_option(),
              Arg::flag("encrypt", 'e', "encrypt", "Encrypt backups")}));
    schedule.add(leaf("remove", "Remove scheduled backups"));
    schedule.add(leaf("status", "Show schedule status"));
    // The conversion for this group has no alternative for a bare `schedule`, so a sub-command is
    // demanded here.
    schedule.require_subcommand().help_when_empty();
    return schedule;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

ScheduleCommands schedule_commands_from_matches(args::Matches& m) {
    using namespace args;
    // `s` refers to what `sub` points at, so `sub` has to stay in scope until the last value is
    // taken.
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    // Fields are filled by position, in the order Setup declares them. node and dest have the same
    // type, so swapping them would still compile.
    if (name == "setup")
        return {ScheduleCommands::Setup{take_string(s, "cron"), take_opt_string(s, "node"), take_opt_string(s, "dest"),
                                        take_flag(s, "encrypt")}};
    if (name == "remove") return {ScheduleCommands::Remove{}};
    if (name == "status") return {ScheduleCommands::Status{}};
    // Reached when a leaf was declared without a branch here. No return follows, so this call must
    // not come back.
    unknown_subcommand(name);
}

}  // namespace

args::Command& build_backup_subcommands(args::Command& cmd) {
    // The default lets the conversion take backup_type as a plain string although it is not
    // required: a bare `create` becomes Create{"full", no node, no dest, false}.
    cmd.add(leaf("create", "Create", "Create a new backup",
                 {Arg::option("backup_type", 'b', "backup-type", "BACKUP_TYPE",
                              "Type of backup: full, incremental, config, keys")
                      .default_value("full"),
                  args::node_option("Node ID to backup (all if not specified)"),
                  dest_option("Destination path or URL (s3://bucket, sftp://host:path, or local path)"),
                  Arg::flag("encrypt", 'e', "encrypt", "Encrypt the backup")}));
    cmd.add(leaf("list", "List", "List available backups",
                 {args::node_option("Filter by node ID"), dest_option()}));
    cmd.add(leaf("restore", "Restore", "Restore from a backup",
                 {backup_id("Backup ID to restore").required(), args::node_option("Node ID to restore to"),
                  dest_option()}));
    cmd.add(
        leaf("preview", "Preview", "Preview files in a backup without restoring",
             {backup_id("Backup ID to preview").required(), args::node_option("Node ID"), dest_option()}));
    // Unlike restore, preview and delete, the id is not required here, so its conversion must read
    // it as optional.
    cmd.add(leaf("verify", "Verify", "Verify backup integrity",
                 {backup_id("Backup ID to verify (all if not specified)"), args::node_option("Node ID"),
                  dest_option()}));
    cmd.add(leaf("delete", "Delete", "Delete a backup",
                 {backup_id("Backup ID to delete").required(), args::node_option("Node ID"), dest_option()}));
    cmd.add(build_schedule());
    cmd.add(leaf("generate-key", "GenerateKey", "Generate encryption keypair for backups",
                 {args::output_option("Output directory for keys")}));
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
    // `s` holds the matches of `schedule` itself, so the nested conversion takes the next
    // sub-command out of it.
    if (name == "schedule") return {BackupCommands::Schedule{schedule_commands_from_matches(s)}};
    if (name == "generate-key") return {BackupCommands::GenerateKey{take_opt_string(s, "output")}};
    unknown_subcommand(name);
}

}  // namespace karvo::backup
