#include "cli/commands/backup.hpp"

#include "backup/destinations.hpp"
#include "backup/encryption.hpp"
#include "backup/listing.hpp"
#include "base/overloaded.hpp"
#include "cli/commands/not_built.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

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
                   [](const B::Create&) { not_built("backup create"); },
                   [](const B::List& c) { backup_list(c); },
                   [](const B::Restore&) { not_built("backup restore"); },
                   [](const B::Preview& c) { backup_preview(c); },
                   [](const B::Verify&) { not_built("backup verify"); },
                   [](const B::Delete& c) { backup_delete(c); },
                   [](const B::Schedule&) { not_built("backup schedule"); },
                   [](const B::GenerateKey& c) { backup_generate_key(c); },
               },
               command.command);
}

}  // namespace karvo::cli
