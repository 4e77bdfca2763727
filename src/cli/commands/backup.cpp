#include "cli/commands/backup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>

#include "backup/backup.hpp"
#include "backup/destinations.hpp"
#include "backup/encryption.hpp"
#include "backup/listing.hpp"
#include "backup/restore.hpp"
#include "backup/restore_plan.hpp"
#include "backup/schedule.hpp"
#include "backup/verify.hpp"
#include "base/overloaded.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "cli/runtime.hpp"
#include "config/config.hpp"
#include "security/audit.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

// A node whose restore stopped past its commit mark holds part of two backups: backed up so, the mix
// would pass for a backup. The look comes first and takes no lock: a create never replays, and a
// restore under way meanwhile refuses itself on a running node only. A full or configuration backup
// also takes the configuration folder, which any node's restore may have left half done: the
// configuration restores staged in it, and every configured node's full restore, staged in that
// node's own folder, whose journal writes the configuration folder too. A journal the replay must
// leave (another user's) is no start's or restore's to finish: its way out is its removal, as the
// start says.
void refuse_interrupted_restores(const std::string& node_id, backup::BackupType type) {
    const bool config_folder = type == backup::BackupType::Full || type == backup::BackupType::Config;
    const config::Config cfg = config::Config::load();
    const auto refuse = [](const backup::InterruptedRestore& r) {
        const std::string staging = utf8_lossy(r.staging.native());
        if (r.foreign)
            throw KarvoError::backup(fmt::format("node {} has an interrupted restore ({}) that karvo cannot finish; once "
                                                 "its files are checked, remove it with: rm -rf -- {}",
                                                 r.node, staging, security::shell_word(staging)));
        const std::string finish = r.id.empty() ? fmt::format("`karvo start {}`", r.node)
                                                : fmt::format("`karvo start {}` or `karvo backup restore {}`", r.node, r.id);
        throw KarvoError::backup(fmt::format("node {} has an interrupted restore ({}): {} finishes it", r.node, staging,
                                             finish));
    };
    for (const backup::InterruptedRestore& r : backup::interrupted_restores(cfg, node_id, config_folder))
        if (r.committed) refuse(r);
    if (!config_folder) return;
    const std::optional<std::filesystem::path> folder = backup::config_folder_path();
    if (!folder) return;
    const auto writes_folder = [&](const backup::InterruptedRestore& r) {
        for (const std::filesystem::path& root : r.roots)
            if (root.lexically_normal() == folder->lexically_normal()) return true;
        return false;
    };
    for (const config::NodeInstance& other : cfg.nodes.instances) {
        if (other.id == node_id || !config::is_valid_node_id(other.id)) continue;
        for (const backup::InterruptedRestore& r : backup::interrupted_restores(cfg, other.id))
            if (r.committed && writes_folder(r)) refuse(r);
    }
}

void backup_create(const backup::BackupCommands::Create& c) {
    const std::string node_id = c.node.value_or("default");
    const backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, c.encrypt);
    // A typo in a scheduled job must not pass for a backup made.
    const std::optional<backup::BackupType> type = backup::parse_backup_type(c.backup_type);
    if (!type)
        throw KarvoError::backup(
            fmt::format("Invalid backup type: {}. Use: full, incremental, config, keys", c.backup_type));
    // The id becomes a path below the data directory and the name of the stored files.
    config::validate_node_id(node_id);
    refuse_interrupted_restores(node_id, *type);

    backup::CreateOptions options;
    options.worker_threads = worker_threads();
    const backup::BackupMetadata r = backup::create_backup(m, node_id, *type, options);
    std::string out = fmt::format("Backup created successfully:\n  ID: {}\n  Type: {}\n  Size: {} bytes\n",
                                  r.id, backup::backup_type_name(r.backup_type), r.size_bytes);
    if (r.encrypted) out += "  Encrypted: Yes\n";
    ui::write_out(out);
}

// The outcome is printed first; a backup that did not verify then fails the command, so that cron
// and monitoring learn of it.
void backup_verify(const backup::BackupCommands::Verify& c) {
    const backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, false);
    if (c.backup_id) {
        const bool ok = backup::verify_backup(m, *c.backup_id);
        ui::write_line(fmt::format("Backup {} {}", *c.backup_id,
                                   ok ? "verified successfully." : "FAILED verification!"));
        if (!ok) throw ChainedError(fmt::format("Backup {} failed verification", *c.backup_id));
        return;
    }
    const backup::VerificationReport report = backup::verify_all_backups(m);
    ui::write_out(report.text() + "\n");
    if (!report.failed.empty()) {
        std::string ids;
        for (const std::string& id : report.failed) ids += (ids.empty() ? "" : ", ") + id;
        throw ChainedError(fmt::format("{} of {} backup(s) failed verification: {}", report.failed.size(),
                                       report.total, ids));
    }
}

void backup_restore(const backup::BackupCommands::Restore& c) {
    backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, false);
    m.key_file = backup::restore_key_file();
    ui::write_line("Restoring backup: " + c.backup_id);
    // A lost line ends the command here, as main would end it, before anything is read or written:
    // a restore whose report cannot be seen must not go ahead and fail only at its end.
    if (const auto err = ui::stdout_failure()) {
        if (*err == EPIPE) end_by_signal(SIGPIPE);
        ui::check_stdout();
    }
    backup::restore_backup(m, c.backup_id);
    ui::write_line("Restore completed successfully.");
}

void backup_schedule(const backup::ScheduleCommands& command) {
    using S = backup::ScheduleCommands;
    std::visit(overloaded{
                   [](const S::Setup& c) {
                       const backup::BackupManager m =
                           backup::create_backup_manager(c.node, c.dest, c.encrypt);
                       backup::setup_schedule(m, c.cron);
                       ui::write_line("Scheduled backup configured: " + c.cron);
                   },
                   [](const S::Remove&) {
                       backup::remove_schedule();
                       ui::write_line("Scheduled backup removed.");
                   },
                   [](const S::Status&) { ui::write_out(backup::schedule_status().text() + "\n"); },
               },
               command.command);
}

void backup_list(const backup::BackupCommands::List& c) {
    const backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, false);
    std::vector<backup::BackupMetadata> records = m.destination.list_backups();
    if (c.node) std::erase_if(records, [&](const backup::BackupMetadata& r) { return r.node_id != *c.node; });
    ui::write_out(backup::list_report(records));
}

void backup_preview(const backup::BackupCommands::Preview& c) {
    const backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, false);
    auto record = m.destination.find_backup(c.backup_id);
    if (!record) throw KarvoError::backup("Backup " + c.backup_id + " not found");
    ui::write_out(backup::preview_report(*record));
}

void backup_delete(const backup::BackupCommands::Delete& c) {
    const backup::BackupManager m = backup::create_backup_manager(c.node, c.dest, false);
    m.destination.delete_backup(c.backup_id);
    ui::write_line("Backup " + c.backup_id + " deleted.");
}

void backup_generate_key(const backup::BackupCommands::GenerateKey& c) {
    const std::filesystem::path dir = backup::prepare_key_directory(c.output);
    const backup::KeyPairFiles files = backup::generate_keypair(dir);
    ui::write_out("Encryption keypair generated:\n  Secret key: " + files.secret_key.string() +
                  "\n  Public key: " + files.public_key.string() +
                  "\n\nIMPORTANT: Store the secret key securely. You need it to decrypt backups.\n");
}

}  // namespace

void handle_backup(const backup::BackupCommands& command) {
    using B = backup::BackupCommands;
    std::visit(overloaded{
                   [](const B::Create& c) { backup_create(c); },
                   [](const B::List& c) { backup_list(c); },
                   [](const B::Restore& c) { backup_restore(c); },
                   [](const B::Preview& c) { backup_preview(c); },
                   [](const B::Verify& c) { backup_verify(c); },
                   [](const B::Delete& c) { backup_delete(c); },
                   [](const B::Schedule& c) { backup_schedule(c.command); },
                   [](const B::GenerateKey& c) { backup_generate_key(c); },
               },
               command.command);
}

}  // namespace karvo::cli
