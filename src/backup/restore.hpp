// Backup restore: a stored backup put back in place without ever making the target worse.
//
// Nothing in the target changes until the whole archive has proven good. The stored archive is read
// once, in place: SHA-256 of its bytes (against the record) -> age (when encrypted) -> gzip (zlib,
// trailer checked) -> libarchive's tar reader. Each regular file is written into a private staging
// directory (0700) inside the target; only after age's last chunk, the gzip trailer, the tar end and
// the checksum have all been seen, and every destination has been checked, are the files renamed
// into place one by one. On any failure the staging directory goes and the target is as it was.
//
// Every destination is resolved beneath its target (openat2 with RESOLVE_BENEATH): a symbolic link
// that leads out of the target, a directory where a file goes or a file where a directory goes fails
// the restore before the first move. Member names lose a leading "/" and any "." or empty
// component; names with ".." are skipped, and so are links, devices and FIFOs (with a warning).
// Files get their stored permission bits less set-user-id, set-group-id and sticky, and their stored
// modification time; holes of sparse members are kept; nothing in the target is ever deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/destinations.hpp"
#include "backup/metadata.hpp"

namespace karvo::backup {

// The identity file "backup.key" of the default key directory, when it exists.
std::optional<std::filesystem::path> restore_key_file();

// Restores the backup whose id is exactly `id` from the manager's destination, with the manager's
// key file as identity file, and returns its (main) target:
//   full, incremental  the data directory, members by their full names; in a full backup the
//                      members under "karvo/" go back to the configuration folder ("karvo"
//                      removed), unless the node itself is named "karvo"
//   config             the configuration folder, "karvo" removed; "config.toml" goes back to
//                      <data_dir>/<node_id>/config.toml
//   keys               <data_dir>/<node_id>/keys, "keys" removed
// In this order it fails with Backup
//   "Backup {id} not found"; the record's node id (validate_node_id, Config);
//   "Encryption key required to restore encrypted backup"; the key file's errors;
//   the configuration's load errors; "Could not find config directory";
//   "Node {node} is running; stop it first with: karvo stop {node}" (full, incremental and keys,
//     when systemctl can be started at all);
//   the errors of decryption, of gzip, of the tar reader (Io);
//   "Backup {id} checksum mismatch! Expected: {recorded}, Got: {computed}", which is what a damaged
//     archive reports whatever layer noticed first;
//   the refusals of the destination checks.
// Run as root, what a full, incremental or keys restore writes under the node's data directory is
// given to the user and group "karvo" (a warning when there is no such user).
std::filesystem::path restore_backup(const BackupManager& manager, std::string_view id);

// Unpacks one tar archive, read through gzip when `compressed`, into `target` (which must exist),
// every member by its full name, staged and checked as above. Throws KarvoError.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     bool compressed);

// A member name as it is placed: relative, "/" separated, without leading "/", "." or empty
// components; absent when it holds a ".." component or nothing is left.
std::optional<std::string> normalize_member_name(std::string_view name);

}  // namespace karvo::backup
