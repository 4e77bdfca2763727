// Backup creation: one node's data, configuration or keys as one gzip-compressed tar archive,
// encrypted to the backup key when asked, stored with its SHA-256 checksum.
//
// Creation is one streamed pass that leaves no file behind but the stored backup:
//   walk -> tar members -> gzip on all cores -> age (when encrypted) -> SHA-256 -> the
//   destination's hidden file, committed under its name with the record once complete.
// Nothing is written to the temporary directory, and no plaintext of an encrypted backup touches
// a disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backup/destinations.hpp"
#include "backup/metadata.hpp"
#include "backup/sources.hpp"
#include "config/config.hpp"

namespace karvo::backup {

struct CreateOptions {
    unsigned worker_threads = 1;  // compression threads
    ClockFn clock = now_utc;
};

// Creates one backup with the manager's destination and key file, in this order:
//   "Creating {type} backup for node {node_id}" (info); the id from the clock;
//   the node configuration loaded (its error passes unchanged) and the sources collected:
//     none exists: Backup "No files found to backup for node {node_id}" ("No key files found in
//     {keys folder} for node {node_id}" for a keys backup);
//   a local destination inside a source (refuse_destination_inside);
//   a keys backup without a key file: Backup "Encryption key required for key backups";
//   the key file read (the errors of read_recipient_file);
//   the destination's store begun (S3 and SFTP fail here, an id already stored too);
//   the archive streamed into it; a keys backup that archived no file: Backup "No key files found
//     in {keys folder} for node {node_id}"; created_at read; the store committed;
//   "Backup {id} created successfully ({size} bytes)" (info).
// A failure of a file or directory of a source, or of the destination, is KarvoError::Io; on any
// failure whatever was written to the destination is removed.
BackupMetadata create_backup(const BackupManager& manager, const std::string& node_id, BackupType type,
                             const CreateOptions& options = {});

// What a backup of `type` of node `node_id` archives (collect_sources in the configuration's
// data_dir, with the keys folder keys::node_keys_folder finds for the node; their errors unchanged):
// Backup "No files found to backup for node {node_id}" when none exists.
Sources backup_sources(const config::Config& cfg, const std::string& node_id, BackupType type);

// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits. Throws KarvoError::Io.
std::string compute_checksum(const std::filesystem::path& path);
// The same for a file open for reading, read from its current offset to its end.
std::string compute_checksum(int fd);

}  // namespace karvo::backup
