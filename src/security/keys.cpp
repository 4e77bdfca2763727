#include "security/keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"

namespace karvo::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeysLog = "karvo_security::keys";

// metadata.json is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

KarvoError other_os(std::string_view prefix, int err) {
    return KarvoError::other(fmt::format("{}{}", prefix, os_error_text(err)));
}

KarvoError other_io(std::string_view prefix, const IoError& e) {
    return KarvoError::other(fmt::format("{}{}", prefix, e.message()));
}

// stat() following links: the status, or nullopt when the file does not exist. Any other failure
// is returned in `err`.
std::optional<struct stat> stat_existing(const fs::path& path, int& err) {
    struct stat st {};
    err = 0;
    if (::stat(path.c_str(), &st) == 0) return st;
    err = errno;
    return std::nullopt;
}

std::optional<SystemTime> modified_of(const struct stat& st) {
    using Rep = SystemTime::rep;
    const auto secs = static_cast<Rep>(st.st_mtim.tv_sec);
    constexpr Rep kMax = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
    if (secs > kMax || secs < -kMax) return std::nullopt;
    return SystemTime(std::chrono::nanoseconds(secs * 1'000'000'000 + st.st_mtim.tv_nsec));
}

// The folders below the base are the service user's (/var/lib/karvo is its home): they are reached
// by SafeDir's walk, so that root writes through no link that user planted there (a node folder,
// its `keys`, `key-backups`, any link of a chain). Its refusal, "<path> is a symbolic link owned by
// another user", is said as it stands; any other failure of the walk takes the step's prefix.
[[noreturn]] void walk_failed(std::string_view prefix, const IoError& e) {
    if (!e.raw_os_error()) throw KarvoError::other(e.message());
    throw other_io(prefix, e);
}

bool missing(const IoError& e) { return e.raw_os_error() && is_not_found_error(*e.raw_os_error()); }

// `base` (followed: it is the caller's own), or nullopt when it does not exist; with `create`, a
// missing one is made 0700 with its parents, by the walk.
std::optional<SafeDir> open_base(const fs::path& base, bool create) {
    if (create) return SafeDir::make_folders(base, 0700);
    try {
        return SafeDir::open(base);
    } catch (const IoError& e) {
        if (missing(e)) return std::nullopt;
        throw;
    }
}

// <base>/<node>/keys; with `create`, each missing folder made 0700, the node's folder and `keys`
// given the owner of the folder they are made in (the node's user: a root-owned `keys` would lock
// the node out of its own keys). Without it, nullopt when a folder on the way does not exist.
// Throws IoError.
std::optional<SafeDir> open_keys_folder(const fs::path& base, std::string_view node_id, bool create) {
    std::optional<SafeDir> dir = open_base(base, create);
    if (!dir) return std::nullopt;
    for (const std::string_view part : {node_id, std::string_view("keys")}) {
        try {
            dir = create ? dir->make_folder(part, 0700, dir->inherited_owner()) : dir->child(std::string(part));
        } catch (const IoError& e) {
            if (!create && missing(e)) return std::nullopt;
            throw;
        }
    }
    return dir;
}

// The backup folder, made when missing. Root keeps it as its own: a folder of another user, who
// could rename root's backups into the staging names that the next backup sweeps, is refused.
SafeDir open_backup_folder(const fs::path& base_dir, const fs::path& backup_dir) {
    std::optional<SafeDir> base;
    try {
        base = open_base(base_dir, true);
    } catch (const IoError& e) {
        walk_failed("Failed to create backup directory: ", e);
    }
    std::optional<SafeDir> backups;
    try {
        backups = base->make_folder("key-backups", 0700);
    } catch (const IoError& e) {
        walk_failed("Failed to create backup: ", e);
    }
    struct stat st {};
    if (::fstat(backups->fd(), &st) != 0) throw other_os("Failed to create backup: ", errno);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw KarvoError::other(lossy(backup_dir) + " is a folder owned by another user");
    return std::move(*backups);
}

// What a staging folder's name has between the backup's stem and its random part.
constexpr std::string_view kStagingInfix = ".karvo-";

// The hidden folder ".<stem>.karvo-XXXXXX" of the backup directory (0700, marked as a temporary),
// where a backup is built until it is whole: as made (its marker's descriptor, its place in the
// registry) and open for the copies.
struct StagingFolder {
    CreatedFolder created;
    SafeDir folder;
};
StagingFolder make_staging_folder(const SafeDir& backups, const std::string& stem) {
    try {
        CreatedFolder created =
            create_unique_folder_at(backups.fd(), backups.path(), fmt::format(".{}{}", stem, kStagingInfix));
        SafeDir folder = backups.child(created.path.filename());
        return {std::move(created), std::move(folder)};
    } catch (const IoError& e) {
        throw other_io("Failed to create backup: ", e);
    }
}

// What a backup of `node_id` killed on the way leaves: its staging folder.
TemporaryShape staging_shape(std::string_view node_id) {
    return std::move(TemporaryShape(TemporaryKind::Folder)
                         .text(".")
                         .text(node_id)
                         .text("_")
                         .digits(8)
                         .text("_")
                         .digits(6)
                         .text(kStagingInfix)
                         .random());
}

// Gives the whole backup built in `staging` (its marked folder open at `marked`) its folder's name,
// `stem` or, when that is taken, `stem` with "-2", "-3"...: a rename that never replaces, so that two
// backups never share a folder. Its marker goes first: under a lasting name it is no temporary to
// sweep.
std::string name_backup_folder(const SafeDir& backups, const UniqueFd& marked, const std::string& staging,
                               const std::string& stem) {
    try {
        unmark_temporary_folder(marked.get());
    } catch (const IoError& e) {
        throw other_io("Failed to create backup: ", e);
    }
    try {
        return take_numbered_name(stem, "",
                                  [&](const std::string& name) { return backups.rename_no_replace(staging, name); });
    } catch (const IoError& e) {
        throw other_io("Failed to create backup: ", e);
    }
}

std::string metadata_json(const std::vector<KeyType>& keys, std::string_view node_id, SystemTime at) {
    Json kinds = Json::array();
    for (KeyType k : keys) kinds.push_back(key_type_text(k));
    return to_pretty_json(Json{{"keys", std::move(kinds)},
                               {"node_id", std::string(node_id)},
                               {"timestamp", rfc3339(at, UtcSuffix::PlusZero)}});
}

// Narrows one key file of the keys folder to 0600 through a descriptor of the file itself, never
// through a link.
void narrow_to_0600(const SafeDir& keys, const std::string& name) {
    const fs::path path = keys.path() / name;
    try {
        const std::optional<struct stat> st = keys.stat(name);
        if (!st) throw IoError::from_errno(ENOENT);
        if (!S_ISREG(st->st_mode)) throw KarvoError::other(lossy(path) + " is not a regular file");
        keys.chmod(name, 0600);
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP) throw KarvoError::other(lossy(path) + " is not a regular file");
        // One of the node's several key files: the failure names which.
        throw file_failure("Failed to set permissions of", path, e);
    }
}

// Bytes of the entries directly inside `dir`, each by its own metadata (links not followed); what
// cannot be read adds nothing.
std::uint64_t folder_size(const SafeDir& dir) {
    std::uint64_t total = 0;
    try {
        for (const std::string& name : dir.entries()) {
            try {
                if (const std::optional<struct stat> st = dir.stat(name))
                    total += static_cast<std::uint64_t>(st->st_size);
            } catch (const IoError&) {
            }
        }
    } catch (const IoError&) {
    }
    return total;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const char* key_type_text(KeyType t) {
    static constexpr const char* kNames[] = {"account", "network", "validator", "prover"};
    return kNames[static_cast<std::size_t>(t)];
}

const char* key_type_json(KeyType t) {
    static constexpr const char* kNames[] = {"Account", "Network", "Validator", "Prover"};
    return kNames[static_cast<std::size_t>(t)];
}

const char* key_file_name(KeyType t) {
    static constexpr const char* kNames[] = {"account.key", "network.key", "validator.key", "prover.key"};
    return kNames[static_cast<std::size_t>(t)];
}

std::span<const char* const> key_file_names(KeyType t) {
    // The account's second name is the one the `keys` command and the default layout write.
    static constexpr const char* kAccount[] = {"account.key", "private.key"};
    static constexpr const char* kOthers[] = {"network.key", "validator.key", "prover.key"};
    if (t == KeyType::Account) return kAccount;
    return {&kOthers[static_cast<std::size_t>(t) - 1], 1};
}

std::string other_file_note(KeyType t, std::string_view file) {
    return file == key_file_name(t) ? std::string() : fmt::format(" ({})", utf8_lossy(file));
}

KeyType parse_key_type(std::string_view text) {
    std::string lower = ascii_lower(text);
    // The Kelvin sign is the one letter outside ASCII whose lower case is one of these names'
    // letters ("NETWORK" typed with it is "network").
    for (std::size_t at; (at = lower.find("\u212A")) != std::string::npos;) lower.replace(at, 3, "k");
    for (KeyType t : kKeyTypes) {
        if (lower == key_type_text(t)) return t;
    }
    throw KarvoError::config("Unknown key type: " + std::string(text));
}

bool permissions_secure(std::uint32_t mode) { return ((mode & 0777) & ~0600u) == 0; }

Json KeyInfo::to_json() const {
    return Json{{"key_type", key_type_json(key_type)},
                {"path", json_path(path)},
                {"exists", exists},
                {"size", size},
                {"modified", modified ? Json(rfc3339(*modified)) : Json(nullptr)},
                {"permissions", permissions},
                {"permissions_secure", permissions_secure}};
}

Json KeyBackupInfo::to_json() const {
    Json kinds = Json::array();
    for (KeyType k : keys) kinds.push_back(key_type_json(k));
    return Json{{"timestamp", rfc3339(timestamp)},
                {"path", json_path(path)},
                {"keys", std::move(kinds)},
                {"size", size},
                {"encrypted", encrypted}};
}

KeyManager::KeyManager(fs::path base_dir, Clock clock, fs::path locks_dir)
    : base_dir_(std::move(base_dir)),
      backup_dir_(base_dir_ / "key-backups"),
      locks_dir_(std::move(locks_dir)),
      clock_(std::move(clock)) {}

fs::path KeyManager::key_path(std::string_view node_id, KeyType key_type) const {
    return base_dir_ / fs::path(std::string(node_id)) / "keys" / key_file_name(key_type);
}

namespace {

// The record of the key file at `path` from its status.
KeyInfo key_file_info(KeyType kind, const fs::path& path, const struct stat& st) {
    KeyInfo info;
    info.key_type = kind;
    info.path = path;
    info.exists = true;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = modified_of(st);
    info.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
    info.permissions_secure = permissions_secure(info.permissions);
    return info;
}

}  // namespace

std::vector<KeyInfo> KeyManager::get_key_files(std::string_view node_id, KeyType key_type) const {
    std::vector<KeyInfo> files;
    const fs::path dir = key_path(node_id, key_type).parent_path();
    for (const char* name : key_file_names(key_type)) {
        int err = 0;
        const std::optional<struct stat> st = stat_existing(dir / name, err);
        if (!st && !is_not_found_error(err)) throw other_os("Failed to read key metadata: ", err);
        if (st) files.push_back(key_file_info(key_type, dir / name, *st));
    }
    return files;
}

KeyInfo KeyManager::get_key_info(std::string_view node_id, KeyType key_type) const {
    const fs::path dir = key_path(node_id, key_type).parent_path();
    // The keys folder reached by the walk, and a link at a file's name followed only when it is the
    // operator's own (each of a chain judged): the refusal as it stands, "Failed to read key
    // metadata: <os text>" for any other failure; absent when the file or a folder on the way is.
    try {
        if (const std::optional<SafeDir> keys = open_keys_folder(base_dir_, node_id, false)) {
            for (const char* name : key_file_names(key_type)) {
                if (const std::optional<struct stat> st = keys->stat_following(name))
                    return key_file_info(key_type, dir / name, *st);
            }
        }
    } catch (const IoError& e) {
        walk_failed("Failed to read key metadata: ", e);
    }
    KeyInfo absent;
    absent.key_type = key_type;
    absent.path = key_path(node_id, key_type);
    return absent;
}

namespace {

// The files a backup holds of a kind: its key files, and for the account its public half beside
// them (public.key, address), so that a backup brought back is one account, never a private key
// beside another account's address.
std::vector<const char*> backup_file_names(KeyType kind) {
    const std::span<const char* const> keys = key_file_names(kind);
    std::vector<const char*> names(keys.begin(), keys.end());
    if (kind == KeyType::Account) names.insert(names.end(), {"public.key", "address"});
    return names;
}

}  // namespace

FileLock KeyManager::lock_keys(const SafeDir& keys, std::string_view node_id) const {
    const fs::path shown = key_path(node_id, KeyType::Account).parent_path();
    try {
        return FileLock::take_folder(keys, shown, locks_dir_);
    } catch (const IoError& e) {
        walk_failed(fmt::format("Failed to lock {}: ", lossy(shown)), e);
    }
}

KeyBackupInfo KeyManager::backup_keys(std::string_view node_id) const {
    config::validate_node_id(node_id);
    // The node's keys are read through its folder as the walk reaches it, so that a folder linked
    // elsewhere by another user fails here, before anything is written.
    std::optional<SafeDir> keys;
    std::optional<int> keys_error;
    try {
        keys = open_keys_folder(base_dir_, node_id, false);
    } catch (const IoError& e) {
        if (!e.raw_os_error()) throw KarvoError::other(e.message());
        keys_error = *e.raw_os_error();
    }
    // Over the copies: a set another run is replacing is copied whole, before or after.
    std::optional<FileLock> lock;
    if (keys) lock.emplace(lock_keys(*keys, node_id));
    return backup_from(node_id, keys, keys_error);
}

KeyBackupInfo KeyManager::backup_from(std::string_view node_id, const std::optional<SafeDir>& keys,
                                      std::optional<int> keys_error) const {
    const SafeDir backups = open_backup_folder(base_dir_, backup_dir_);
    KeyBackupInfo backup;
    backup.timestamp = read_clock(clock_);
    const std::string stem = fmt::format("{}_{}", node_id, format_utc(backup.timestamp, "%Y%m%d_%H%M%S"));
    // Copies of some keys without the metadata that makes them a backup are nothing but secrets
    // lying about: the backup is built in a hidden folder, which takes its name only when whole.
    // One that fails half-way (a full disk) takes it back; one killed on the way leaves it hidden,
    // for a later backup of the node to sweep.
    sweep_stale_temporaries(backups.fd(), backup_dir_, {staging_shape(node_id)});
    StagingFolder made = make_staging_folder(backups, stem);
    const std::string staging = made.created.path.filename().string();
    const SafeDir& folder = made.folder;
    std::vector<std::pair<KeyType, std::string>> copied;
    try {
        for (KeyType kind : kKeyTypes) {
            const std::string prefix = fmt::format("Failed to backup {}: ", key_type_text(kind));
            if (keys_error) throw other_os(prefix, *keys_error);
            if (!keys) break;
            bool any = false;
            for (const char* name : backup_file_names(kind)) {
                try {
                    const std::optional<UniqueFd> source = keys->open_regular_following(name);
                    if (!source) continue;
                    struct stat st {};
                    if (::fstat(source->get(), &st) != 0) throw IoError::last_os_error();
                    backup.size += folder.copy_in(name, source->get(), keys->path() / name, MAX_KEY_FILE_BYTES,
                                                  st.st_mode & 0600);
                } catch (const IoError& e) {
                    throw other_io(prefix, e);
                }
                copied.emplace_back(kind, name);
                any = true;
            }
            if (any) backup.keys.push_back(kind);
        }
        try {
            folder.replace("metadata.json", metadata_json(backup.keys, node_id, backup.timestamp), 0600);
        } catch (const IoError& e) {
            throw other_io("Failed to write backup metadata: ", e);
        }
        backup.path = backup_dir_ / name_backup_folder(backups, made.created.fd, staging, stem);
        backups.sync();
    } catch (...) {
        try {
            backups.remove_tree(staging);
        } catch (const IoError& e) {
            log::warn(kKeysLog,
                      fmt::format("Could not remove {}: {}", lossy(backup_dir_ / staging), e.message()));
        }
        throw;
    }
    for (const auto& [kind, name] : copied)
        log::info(kKeysLog,
                  fmt::format("Backed up {} key to {}", key_type_text(kind), lossy(backup.path / name)));
    return backup;
}

KeyInfo KeyManager::rotate_key(std::string_view node_id, KeyType key_type) const {
    config::validate_node_id(node_id);
    // The keys folder first, so that one lock holds from the backup through the marker: the marker
    // must name a backup of the keys it asks to rotate.
    std::optional<SafeDir> keys;
    try {
        keys = open_keys_folder(base_dir_, node_id, true);
    } catch (const IoError& e) {
        walk_failed("Failed to create keys directory: ", e);
    }
    std::optional<KeyBackupInfo> backup;
    {
        const FileLock lock = lock_keys(*keys, node_id);
        backup = backup_from(node_id, keys, std::nullopt);
        log::info(kKeysLog, "Created backup before rotation: " + lossy(backup->path));
        const std::string marker =
            fmt::format("Key rotation requested at {}\nOriginal key backed up to: {}\n",
                        rfc3339(read_clock(clock_), UtcSuffix::PlusZero), lossy(backup->path));
        try {
            // Renamed over the marker: a link planted in its place is replaced. The node reads it.
            const std::string name = std::string(key_file_name(key_type)) + ".rotation-pending";
            keys->replace(name, marker, 0644, keys->inherited_owner(name));
        } catch (const IoError& e) {
            throw other_io("Failed to create rotation marker: ", e);
        }
    }
    log::warn(kKeysLog,
              fmt::format("Key rotation for {} requested. Node must be restarted to complete rotation.",
                          key_type_text(key_type)));
    return get_key_info(node_id, key_type);
}

std::vector<PermissionFix> KeyManager::fix_permissions(std::string_view node_id) const {
    config::validate_node_id(node_id);
    std::vector<PermissionFix> fixes;
    try {
        const std::optional<SafeDir> keys = open_keys_folder(base_dir_, node_id, false);
        if (!keys) return fixes;
        for (KeyType kind : kKeyTypes) {
            for (const char* name : key_file_names(kind)) {
                // Judged by what a link of the operator's own there names, as get_key_info judges it
                // (one of another user's is refused); narrowed only as a file.
                const std::optional<struct stat> st = keys->stat_following(name);
                if (!st) continue;
                const auto old_mode = static_cast<std::uint32_t>(st->st_mode & 0777);
                if (permissions_secure(old_mode)) continue;
                narrow_to_0600(*keys, name);
                fixes.push_back({kind, name, old_mode, 0600});
                log::info(kKeysLog,
                          fmt::format("Fixed permissions for {} key{}: {:o} -> {:o}", key_type_text(kind),
                                      other_file_note(kind, name), old_mode, 0600));
            }
        }
    } catch (const IoError& e) {
        // The walk's refusal as it stands, any other failure as an IO error.
        if (!e.raw_os_error()) throw KarvoError::other(e.message());
        throw KarvoError::io(e);
    }
    return fixes;
}

bool is_backup_folder_of(std::string_view name, std::string_view node_id) {
    // <node>_dddddddd_dddddd, then optionally -d...
    if (name.size() < node_id.size() + 16 || name.substr(0, node_id.size()) != node_id) return false;
    name.remove_prefix(node_id.size());
    if (name[0] != '_' || !all_digits(name.substr(1, 8)) || name[9] != '_' || !all_digits(name.substr(10, 6)))
        return false;
    name.remove_prefix(16);
    return name.empty() || (name[0] == '-' && all_digits(name.substr(1)));
}

std::vector<KeyBackupInfo> KeyManager::list_key_backups(std::string_view node_id) const {
    config::validate_node_id(node_id);
    std::vector<KeyBackupInfo> backups;
    // Reached by the walk, as the backup reaches it: a link of another user at the folder (or on the
    // way) is refused, not listed through.
    std::optional<SafeDir> dir;
    std::vector<std::string> names;
    try {
        const std::optional<SafeDir> base = open_base(base_dir_, false);
        if (!base) return backups;
        dir = base->child("key-backups");
        names = dir->entries();
    } catch (const IoError& e) {
        // None yet (a dangling link of the operator's own too); a file of that name is no folder.
        if (e.raw_os_error() == ENOENT) return backups;
        walk_failed("Failed to read backup directory: ", e);
    }
    for (const std::string& raw : names) {
        const std::string name = utf8_lossy(raw);
        if (!is_backup_folder_of(name, node_id)) continue;
        const fs::path folder = backup_dir_ / raw;
        // A folder, or a link of the operator's own to one; anything else, a link of another user
        // among them, is no backup, and neither is one without a metadata.json that reads as text.
        std::optional<SafeDir> held;
        Json meta;
        try {
            held = dir->child(raw);
            meta =
                Json::parse(read_config_text(held->open_regular("metadata.json").get(), kMaxMetadataBytes));
        } catch (const IoError&) {
            continue;  // no metadata.json, or not one that can be read as text: not a backup
        } catch (const Json::exception&) {  // not JSON, or a number out of range: not a backup
            continue;
        }
        KeyBackupInfo backup;
        backup.path = folder;
        std::optional<SystemTime> when;
        if (meta.is_object() && meta.contains("timestamp") && meta["timestamp"].is_string())
            when = parse_rfc3339(meta["timestamp"].get<std::string>());
        backup.timestamp = when ? *when : read_clock(clock_);
        if (meta.is_object() && meta.contains("keys") && meta["keys"].is_array()) {
            for (const Json& k : meta["keys"]) {
                if (!k.is_string()) continue;
                for (KeyType t : kKeyTypes) {
                    if (k.get<std::string>() == key_type_text(t)) backup.keys.push_back(t);
                }
            }
        }
        backup.size = folder_size(*held);
        backups.push_back(std::move(backup));
    }
    std::stable_sort(backups.begin(), backups.end(), [](const KeyBackupInfo& a, const KeyBackupInfo& b) {
        return a.timestamp > b.timestamp;
    });
    return backups;
}

}  // namespace karvo::security
