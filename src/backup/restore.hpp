// Backup restore: a stored backup put back in place without ever leaving the target a mix.
//
// Nothing in the target changes until the whole archive has proven good. The stored archive is read
// once, in place: SHA-256 of its bytes (against the record) -> age (when encrypted) -> gzip (zlib,
// trailer checked) -> libarchive's tar reader. Each regular file is written into a private staging
// directory ".karvo-restore-XXXXXX" (0700): in the node's folder for full and incremental
// restores, beside the node's keys folder for key restores, in the configuration folder for
// configuration restores. Only after age's last chunk, the gzip trailer, the tar end and the
// checksum have all been seen, and every destination has been checked, does the target change,
// under a journal in the staging directory:
//   plan     what goes where: each file's final name and a hidden name ".karvo-restore-<random>"
//            beside it, and the directories to be made; written and synced first;
//   prepare  the directories made, each file put at its hidden name (a hard link to the staged
//            file, or a copy where the link is refused: another file system); this is where all
//            the space is taken, and a failure here takes it all back;
//   commit   "plan" renamed to "commit": from here on only forward;
//   renames  each hidden name over its final name in one directory, which needs no space.
// A restore killed on the way is finished or taken back by the next restore of the node (see
// restore_backup); a rename that fails keeps the journal for it. Until the plan is written the
// staging directory is a registered temporary: a signal that ends karvo then removes it.
//
// A restore writes only the names its type's creation makes, each beneath its own root (a root
// that is a symbolic link is followed). Every destination is resolved beneath its root (openat2
// with RESOLVE_BENEATH): a symbolic link that leads out of it, a directory where a file goes or a
// file where a directory goes fails the restore before anything changes. Member names lose a
// leading "/" and any "." or empty component; names with "..", names with a component beginning
// ".karvo-restore-", links, devices and FIFOs are skipped with a warning. Files get their stored
// permission bits less set-user-id, set-group-id and sticky, and their stored modification time;
// holes of sparse members are kept; nothing in the target is ever deleted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destinations.hpp"
#include "backup/metadata.hpp"
#include "base/file_lock.hpp"
#include "config/config.hpp"

namespace karvo::backup {

// The identity file "backup.key" of the default key directory, when it exists.
std::optional<std::filesystem::path> restore_key_file();

struct RestoreOptions {
    // The rename of a hidden name over its final name, both in the directory open at `dir`: 0, or
    // -1 with errno set. Tests stop a restore after its commit mark through it.
    std::function<int(int dir, const char* from, const char* to)> rename;
};

// Restores the backup whose id is exactly `id` from the manager's destination, with the manager's
// key file as identity file, and returns its main target. Members land by type:
//   full, incremental  "<node>/keys/P" at <keys folder>/P, any other "<node>/P" at
//                      <data_dir>/<node>/P; in a full backup (of a node not named "karvo") "karvo/P"
//                      at <config folder>/P
//   config             "karvo/P" at <config folder>/P; "config.toml" at <data_dir>/<node>/config.toml
//   keys               "keys/P" at <keys folder>/P, staged beside it
// where <node> is the record's node id and <keys folder> where that node reads its keys
// (keys::node_keys_folder: a custom path, root's link to a data disk, a bind mount, or
// <data_dir>/<node>/keys), whatever karvo made the backup. Any other member is skipped with the
// warning "Skipping {member}: it is not part of a {type} backup of node {node}".
// The keys folder's own files are key files, placed as the keys commands place them: each given
// the owner of the file it replaces (else the folder's) and its stored bits within 0600; each file
// of other bytes they replace kept first as <name>.replaced-<stamp> ("-2", "-3" ...), and, where a
// private key of other bytes comes without its public.key or address, the folder's files of those
// names set aside (kept, then removed right before the key goes in); the journal holds the stamp,
// so a restore taken back removes the copies again and one finished keeps them ("Kept the key it
// replaced: {path}", "Set aside {names} of the replaced account: backup {id} does not hold them").
// In this order it fails with Backup
//   "Backup {id} not found"; the record's node id (validate_node_id, Config);
//   "Encryption key required to restore encrypted backup"; the key file's errors;
//   the configuration's load errors; "Could not find config directory";
//   Backup "Another restore or start of node {node} is under way ({lock} still held after 10 s)",
//     "Another restore into {config folder} is under way (...)" while another run holds the lock of
//     the node's restore (config::take_node_restore_lock) or of the configuration folder;
//   "Node {node} is running; stop it first with: karvo stop {node}" (full, incremental and keys,
//     when systemctl can be started at all);
//   "{keys folder} is in use by another karvo run (still held after 10 s)": the node's keys folder
//     (a keys restore's root, made first where missing and removed again when the restore fails;
//     the existing one of a full or incremental restore) is locked last, as the keys commands lock
//     it (keys::lock_keys_folder), and all locks are held to the end;
// then handles the journals of interrupted restores in the node's folder, the configuration
// folder and the folder beside the keys (those of the node's restores, and every configuration
// restore's; another node's keys restore staged beside its own keys folder is left to that node's
// start or restore): one holding "commit" is finished (warning "Finished the interrupted restore of {id}";
// refused like the above while its node runs), one holding "plan" taken back (warning "Took back
// the interrupted restore of {id}"), one holding neither removed; a journal that names other
// folders than a restore of its type and node writes is left, with a warning. Then
//   the refusals below of a final name the record's file list names, judged before the archive is
//     read (one statx each, the result kept for the check after staging);
//   the errors of decryption, of gzip, of the tar reader (Io);
//   "Backup {id} checksum mismatch! Expected: {recorded}, Got: {computed}", which is what a damaged
//     archive reports whatever layer noticed first;
//   the refusals of the destination checks, among them a final name that no rename may replace:
//     "Cannot restore {member}: {path} is a mount point; karvo replaces this file whole", "... is
//     immutable", "... is append-only" (the file, the folder it is renamed in, or a moved folder's
//     immutable parent), from one statx of each name the record does not list;
//   the file system's errors while the space is taken (Io), after which the target is as it was;
//   "Failed to write {kept path}: IO error: ..." when a kept copy cannot be made, likewise;
//   the refusal of a node that runs by now (asked again last before the commit mark, the
//     preparation taken back);
//   "Restore of {id} stopped after {n} of {m} files, at {path}: {error}; run karvo backup restore
//     {id} again to finish it" when a rename fails after the commit mark.
// Run as root, what a full, incremental or keys restore writes under the node's folder is given to
// the user and group "karvo" (a warning when there is no such user).
std::filesystem::path restore_backup(const BackupManager& manager, std::string_view id,
                                     const RestoreOptions& options = {});

// A restore that was killed or stopped and left its staging directory, found by its journal.
struct InterruptedRestore {
    std::filesystem::path staging;  // the staging directory
    std::string id;                 // the backup it restores; empty where its journal cannot be read
    std::string node;               // the node it restores
    // Its commit mark stands: the target is part old, part new until it is finished.
    bool committed = false;
    // The replay leaves it (another user's staging directory or journal): only its removal clears it.
    bool foreign = false;
    // The folders its journal writes (empty where it cannot be read).
    std::vector<std::filesystem::path> roots;
};

// What a look for a node's interrupted restores found: the restores, or the place it could not look
// in (a folder, or the runtime file that tells where the keys are) and why.
struct RestoreLook {
    std::vector<InterruptedRestore> found;
    std::optional<std::filesystem::path> unreadable;
    std::string cause;
};

// The interrupted restores of node `node` under the configuration `cfg`: the staging directories in
// its folder (all of them) and in the configuration folder and the folder beside its keys (those
// whose journal names the node, or with `whole_config_folder` every one in the configuration folder
// whose journal can be read). One read of each folder, and of the journal of each staging directory
// found; nothing is locked or changed. A restore that runs now is among them; a folder behind another
// user's link is not looked in, and one that is not there holds none (ENOENT, ENOTDIR). Any other
// failure (a folder the running user may not open or list, a runtime file it may not read, so that
// it cannot tell where the keys are) ends the look there, in RestoreLook::unreadable: never taken
// for a folder that holds none.
RestoreLook look_for_interrupted_restores(const config::Config& cfg, const std::string& node,
                                          bool whole_config_folder = false);
// The same, a look that could not be made thrown as Backup "Cannot read {place}: {cause}; run the
// backup as root or as the node's user".
std::vector<InterruptedRestore> interrupted_restores(const config::Config& cfg, const std::string& node,
                                                     bool whole_config_folder = false);

// Backup "Cannot read {folder}: {cause}; run the backup as root or as the node's user": a folder a
// backup reads, or looks in, that the running user may not read.
[[noreturn]] void unreadable_for_backup(const std::filesystem::path& folder, std::string_view cause);

// The locks a restore's replay of node `node` holds: the node's restore lock, the configuration
// folder's karvo.restore and the node's keys folder's (keys::lock_keys_folder), taken as
// restore_backup takes them and with its refusals. `node_lock`: the node's restore lock where the
// caller holds it already (config::take_node_restore_lock), kept instead of taken again.
struct ReplayLocks {
    std::optional<FileLock> node;
    std::optional<FileLock> config_folder;
    std::optional<FileLock> keys;
};
ReplayLocks lock_for_replay(const std::string& node, std::optional<FileLock> node_lock = std::nullopt);

// Finishes the interrupted restores of node `node` past their commit mark and takes back those
// before it, as restore_backup does before its own work ("Finished the interrupted restore of {id}",
// "Took back ..."), under `locks`; the journals of other nodes are left alone. Throws KarvoError.
void replay_interrupted_restores(const std::string& node, const ReplayLocks& locks);

// Unpacks one tar archive, read through gzip when `compressed`, into `target` (which must exist),
// every member by its full name, staged, checked and journalled as above (the staging directory in
// `target`). Throws KarvoError.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     bool compressed);

// A member name as it is placed: relative, "/" separated, without leading "/", "." or empty
// components; absent when it holds a ".." component or nothing is left.
std::optional<std::string> normalize_member_name(std::string_view name);

}  // namespace karvo::backup
