// The node key files under /var/lib/karvo: their state, dated backups with a metadata file, the
// rotation marker that asks the node software to rotate a key, and the repair of permissions that
// grant more than reading and writing to the owner. Nothing here creates a key or changes what one
// holds.
//
// These operations run as root over folders that a node's own user may write to, so nothing is
// changed or written through a link found there: writing replaces them, and narrowing refuses them.
// The state, the backup, the rotation, the repair and the listing of backups reach the folders and
// the files by SafeDir's walk, which follows a link (each of a chain) only when root or the user
// running them owns it: a key the operator keeps as a link is judged by its target; any other link
// fails with "<path> is a symbolic link owned by another user" before anything is read or written.
// The audit alone (get_key_files) judges a key by what any link names, to advise replacing it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/safe_dir.hpp"
#include "base/time.hpp"
#include "security/clock.hpp"

namespace karvo::security {

enum class KeyType { Account, Network, Validator, Prover };
inline constexpr std::array<KeyType, 4> kKeyTypes{KeyType::Account, KeyType::Network, KeyType::Validator,
                                                  KeyType::Prover};

const char* key_type_text(KeyType t);  // "account": messages, metadata.json, the marker
const char* key_type_json(KeyType t);  // "Account"
const char* key_file_name(KeyType t);  // "account.key": the kind's first file, the marker's stem
// The kind's files, in the order they are judged: the account has two, "account.key" and the
// "private.key" of the default layout; every other kind its one.
std::span<const char* const> key_file_names(KeyType t);

// " (<file>)" for a file of the kind other than its first (the account's private.key), which the
// kind's name alone does not tell apart; "" for the first. For the lines that name a kind's file.
std::string other_file_note(KeyType t, std::string_view file);

// The kind a text names, compared in lower case and without trimming. Throws KarvoError::Config
// "Unknown key type: <text as given>".
KeyType parse_key_type(std::string_view text);

// A key file's permission bits hold nothing outside 0600: 400 and 600 pass, 644 and 601 do not.
bool permissions_secure(std::uint32_t mode);

struct KeyInfo {
    KeyType key_type = KeyType::Account;
    std::filesystem::path path;
    bool exists = false;
    std::uint64_t size = 0;
    std::optional<SystemTime> modified;
    std::uint32_t permissions = 0;  // mode & 0777
    bool permissions_secure = false;

    // Throws JsonWriteError for a path that is not UTF-8.
    Json to_json() const;
};

struct KeyBackupInfo {
    SystemTime timestamp{};
    std::filesystem::path path;
    std::vector<KeyType> keys;
    std::uint64_t size = 0;
    bool encrypted = false;

    Json to_json() const;
};

struct PermissionFix {
    KeyType key_type = KeyType::Account;
    std::string file;  // the file's name in the keys folder: the account has two
    std::uint32_t old_mode = 0;
    std::uint32_t new_mode = 0600;
};

// The base every caller uses.
inline constexpr std::string_view kKeysBaseDir = "/var/lib/karvo";

// Every operation that takes a node id an operator typed (all but key_path and get_key_info, which
// the audit also calls with the names of the folders it lists) checks it with
// config::validate_node_id before building any path. Failures are KarvoError.
//
// backup_keys and rotate_key take turns with every other run on the node's keys folder, the `keys`
// command's among them (FileLock::take_folder in `locks_dir`, where runs as root meet): a second
// run waits up to 10 s, then fails with Other "<base>/<node>/keys is in use by another karvo run
// (still held after 10 s)", nothing written.
class KeyManager {
public:
    explicit KeyManager(std::filesystem::path base_dir, Clock clock = now_utc,
                        std::filesystem::path locks_dir = std::string(KEY_FOLDER_LOCKS));

    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::filesystem::path& backup_dir() const { return backup_dir_; }

    // <base>/<node>/keys/<kind>.key. Touches no file.
    std::filesystem::path key_path(std::string_view node_id, KeyType key_type) const;

    // The kind's one record: that of its first existing file (key_file_names), else an absent one
    // at key_path. The keys folder is reached by the walk and a link at the file's name followed
    // only when it is the operator's own: one of another user's, there or on the way, fails with
    // "<link> is a symbolic link owned by another user", so that no record describes a file the
    // node's user aimed a link at. Only "no such file" (ENOENT, ENOTDIR) reads as absent; any other
    // failure to read the metadata is "Failed to read key metadata: <os text>", so an unreadable key
    // is never reported as a missing one.
    KeyInfo get_key_info(std::string_view node_id, KeyType key_type) const;
    // A record of each existing file of the kind, in the order of key_file_names: what the audit
    // judges. Each is judged by what any link there names, whoever owns it: the audit only reads a
    // status, and advises replacing such a link (a world-readable key behind one is still a
    // finding). Throws "Failed to read key metadata: <os text>" as get_key_info.
    std::vector<KeyInfo> get_key_files(std::string_view node_id, KeyType key_type) const;

    // Copies every existing key file (each under its own name, at most MAX_KEY_FILE_BYTES), and
    // beside the account's its public half (public.key, address: copied as the account's, logged
    // "Backed up account key to <path>", counted in the size), into a new folder
    // <backup_dir>/<node>_%Y%m%d_%H%M%S (with "-2", "-3"... when that name is taken) together with
    // metadata.json. One reading of the clock serves the name, the metadata and the
    // record. Folders it creates are 0700, copies are the key's bits & 0600. A backup folder owned
    // by another user (not root, not the caller) is refused: "<backup_dir> is a folder owned by
    // another user".
    KeyBackupInfo backup_keys(std::string_view node_id) const;

    // A backup, then <kind>.key.rotation-pending beside the key (replaced, never written through).
    // Run as root, the marker and any folder made on the way take the owner of what they replace
    // or are made in: the node's user, who must read them.
    KeyInfo rotate_key(std::string_view node_id, KeyType key_type) const;

    // Narrows every existing insecure key file (each file of a kind) to 0600, through a descriptor
    // opened without following a link. A file is judged as get_key_info judges it (a link of another
    // user refused with its text); an insecure one that is a link or not a regular file is refused
    // with "<path> is not a regular file". Repairs made before a failure stay.
    std::vector<PermissionFix> fix_permissions(std::string_view node_id) const;

    // The node's backups, newest first (a stable sort): the folders named <node>_<8 digits>_<6
    // digits>, optionally "-<digits>", that hold a readable metadata.json. The backup folder is
    // reached by the walk (a link of another user refused with its text); in it, a link of another
    // user at a backup's name, or any link at its metadata.json, is no backup.
    std::vector<KeyBackupInfo> list_key_backups(std::string_view node_id) const;

private:
    // The lock of the node's keys folder open as `keys`. Throws KarvoError (Other).
    FileLock lock_keys(const SafeDir& keys, std::string_view node_id) const;
    // The backup of what `keys` holds (nullopt: no keys folder; `keys_error`: one that cannot be
    // reached), its lock held by the caller.
    KeyBackupInfo backup_from(std::string_view node_id, const std::optional<SafeDir>& keys,
                              std::optional<int> keys_error) const;

    std::filesystem::path base_dir_;
    std::filesystem::path backup_dir_;
    std::filesystem::path locks_dir_;
    Clock clock_;
};

// Whether a folder name in the backup directory is one of the node's backups.
bool is_backup_folder_of(std::string_view name, std::string_view node_id);

}  // namespace karvo::security
