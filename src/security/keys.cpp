#include "security/keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"

namespace karvo::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "karvo_security::keys";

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

// The folders below the base are reached one step at a time, each opened without following a
// link: /var/lib/karvo is the service user's home, and root writing through a link that this user
// planted there (a node folder, its `keys`, `key-backups`) writes wherever the link points. A link
// is followed only when root or the user running the command owns it: then it is the operator's own.

// A link that is not the operator's own: never followed.
bool owned_by_another(const struct stat& link) { return link.st_uid != 0 && link.st_uid != ::geteuid(); }

// A path that names the folder open at `fd` itself, whatever becomes of the names that led to it:
// the writers of base/fs take paths.
fs::path pinned(const UniqueFd& fd) { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }

// The folder `name` in the folder open at `dir`; `shown` is its path for messages. Throws
// KarvoError::other "<path> is a symbolic link owned by another user", or IoError.
UniqueFd open_step(int dir, const std::string& name, const fs::path& shown) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    UniqueFd fd(::openat(dir, name.c_str(), kFlags | O_NOFOLLOW));
    if (fd) return fd;
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) throw IoError::from_errno(err);
    // The link itself, so that the owner judged is that of the link then followed.
    const UniqueFd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) throw IoError::from_errno(err);
    if (owned_by_another(st))
        throw KarvoError::other(lossy(shown) + " is a symbolic link owned by another user");
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(link.get(), "", target, PATH_MAX);
    if (n < 0) throw IoError::last_os_error();
    target[n] = '\0';
    fd = UniqueFd(::openat(dir, target, kFlags));
    if (!fd) throw IoError::last_os_error();
    return fd;
}

// `base` (followed: it is the caller's own), or nullopt when it does not exist.
std::optional<UniqueFd> open_base(const fs::path& base) {
    UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    if (is_not_found_error(errno)) return std::nullopt;
    throw IoError::last_os_error();
}

// <base>/<node>/keys, reached step by step; with `create`, each missing folder made 0700 (the base
// with its parents). Without it, nullopt when a folder on the way does not exist. Throws KarvoError
// for a link owned by another user, IoError otherwise.
std::optional<UniqueFd> open_keys_folder(const fs::path& base, std::string_view node_id, bool create) {
    std::optional<UniqueFd> dir = open_base(base);
    if (!dir && create) {
        make_private_directories(base);
        dir = open_base(base);
    }
    if (!dir) return std::nullopt;
    fs::path shown = base;
    for (const std::string& part : {std::string(node_id), std::string("keys")}) {
        shown /= part;
        if (create && ::mkdirat(dir->get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            throw IoError::last_os_error();
        try {
            dir = open_step(dir->get(), part, shown);
        } catch (const IoError& e) {
            if (!create && e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return std::nullopt;
            throw;
        }
    }
    return dir;
}

// What a staging folder's name has between the backup's stem and its random part.
constexpr std::string_view kStagingInfix = ".karvo-";

// The hidden folder ".<stem>.karvo-XXXXXX" of the backup directory (0700, marked as a temporary),
// where a backup is built until it is whole.
CreatedFolder make_staging_folder(const UniqueFd& backups, const std::string& stem) {
    try {
        return create_unique_folder(pinned(backups), fmt::format(".{}{}", stem, kStagingInfix));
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

// Gives the whole backup built in `staging` (open at `folder`) its folder's name, `stem` or, when
// that is taken, `stem` with "-2", "-3"...: a rename that never replaces, so that two backups never
// share a folder. Its marker goes first: under a lasting name it is no temporary to sweep.
std::string name_backup_folder(const UniqueFd& backups, const UniqueFd& folder, const std::string& staging,
                               const std::string& stem) {
    try {
        unmark_temporary_folder(folder.get());
    } catch (const IoError& e) {
        throw other_io("Failed to create backup: ", e);
    }
    for (unsigned n = 1;; ++n) {
        std::string name = n == 1 ? stem : fmt::format("{}-{}", stem, n);
        if (rename_no_replace(pinned(backups) / staging, pinned(backups) / name) == 0) return name;
        if (errno != EEXIST || n >= 10000) throw other_os("Failed to create backup: ", errno);
    }
}

std::string metadata_json(const std::vector<KeyType>& keys, std::string_view node_id, SystemTime at) {
    Json kinds = Json::array();
    for (KeyType k : keys) kinds.push_back(key_type_text(k));
    return to_pretty_json(Json{{"keys", std::move(kinds)},
                               {"node_id", std::string(node_id)},
                               {"timestamp", rfc3339(at, UtcSuffix::PlusZero)}});
}

// Narrows one key file of the folder open at `dir` to 0600 through a descriptor, never through a
// link. O_RDONLY first; a file its owner may not read (mode 0200 is secure, 0220 is not) is opened
// for writing instead, which does not truncate it.
void narrow_to_0600(int dir, const char* name, const fs::path& path) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(dir, name, O_RDONLY | kFlags));
    if (!fd.valid() && errno == EACCES) fd = UniqueFd(::openat(dir, name, O_WRONLY | kFlags));
    if (!fd.valid()) {
        if (errno == ELOOP) throw KarvoError::other(lossy(path) + " is not a regular file");
        throw KarvoError::io(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw KarvoError::io(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) throw KarvoError::other(lossy(path) + " is not a regular file");
    if (::fchmod(fd.get(), 0600) != 0) throw KarvoError::io(IoError::last_os_error());
}

// Bytes of the entries directly inside `dir`, each by its own metadata (links not followed); what
// cannot be read adds nothing.
std::uint64_t folder_size(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::uint64_t total = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    return total;
}

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d) ::closedir(d);
    }
};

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

KeyManager::KeyManager(fs::path base_dir, Clock clock)
    : base_dir_(std::move(base_dir)), backup_dir_(base_dir_ / "key-backups"), clock_(std::move(clock)) {}

fs::path KeyManager::key_path(std::string_view node_id, KeyType key_type) const {
    return base_dir_ / fs::path(std::string(node_id)) / "keys" / key_file_name(key_type);
}

KeyInfo KeyManager::get_key_info(std::string_view node_id, KeyType key_type) const {
    KeyInfo info;
    info.key_type = key_type;
    info.path = key_path(node_id, key_type);
    int err = 0;
    const std::optional<struct stat> st = stat_existing(info.path, err);
    if (!st) {
        if (is_not_found_error(err)) return info;
        throw other_os("Failed to read key metadata: ", err);
    }
    info.exists = true;
    info.size = static_cast<std::uint64_t>(st->st_size);
    info.modified = modified_of(*st);
    info.permissions = static_cast<std::uint32_t>(st->st_mode & 0777);
    info.permissions_secure = permissions_secure(info.permissions);
    return info;
}

KeyBackupInfo KeyManager::backup_keys(std::string_view node_id) const {
    config::validate_node_id(node_id);
    // The node's keys are read through its folder as reached step by step, so that a folder
    // linked elsewhere by another user fails here, before anything is written.
    std::optional<UniqueFd> keys;
    std::optional<int> keys_error;
    try {
        keys = open_keys_folder(base_dir_, node_id, false);
    } catch (const IoError& e) {
        keys_error = e.raw_os_error().value_or(EIO);
    }
    UniqueFd backups;
    {
        std::optional<UniqueFd> base;
        try {
            base = open_base(base_dir_);
            if (!base) {
                make_private_directories(base_dir_);
                base = open_base(base_dir_);
            }
            if (!base) throw IoError::from_errno(ENOENT);
            if (::mkdirat(base->get(), "key-backups", 0700) != 0 && errno != EEXIST)
                throw IoError::last_os_error();
        } catch (const IoError& e) {
            throw other_io("Failed to create backup directory: ", e);
        }
        // Something of that name that is no folder: the backup cannot be made in it.
        try {
            backups = open_step(base->get(), "key-backups", backup_dir_);
        } catch (const IoError& e) {
            throw other_io("Failed to create backup: ", e);
        }
    }
    KeyBackupInfo backup;
    backup.timestamp = clock_();
    const std::string stem = fmt::format("{}_{}", node_id, format_utc(backup.timestamp, "%Y%m%d_%H%M%S"));
    // Copies of some keys without the metadata that makes them a backup are nothing but secrets
    // lying about: the backup is built in a hidden folder, which takes its name only when whole.
    // One that fails half-way (a full disk) takes it back; one killed on the way leaves it hidden,
    // for a later backup of the node to sweep.
    sweep_stale_temporaries(pinned(backups), staging_shape(node_id));
    const CreatedFolder created = make_staging_folder(backups, stem);
    const std::string staging = created.path.filename().string();
    const UniqueFd& folder = created.fd;
    try {
        for (KeyType kind : kKeyTypes) {
            const std::string prefix = fmt::format("Failed to backup {}: ", key_type_text(kind));
            if (keys_error) throw other_os(prefix, *keys_error);
            if (!keys) break;
            const fs::path source = pinned(*keys) / key_file_name(kind);
            int err = 0;
            if (!stat_existing(source, err)) {
                if (is_not_found_error(err)) continue;
                throw other_os(prefix, err);
            }
            try {
                backup.size += copy_secret_file(source, pinned(folder) / key_file_name(kind), MAX_KEY_FILE_BYTES);
            } catch (const IoError& e) {
                throw other_io(prefix, e);
            }
            backup.keys.push_back(kind);
        }
        try {
            write_file_atomic(pinned(folder) / "metadata.json",
                              metadata_json(backup.keys, node_id, backup.timestamp), 0600);
        } catch (const IoError& e) {
            throw other_io("Failed to write backup metadata: ", e);
        }
        backup.path = backup_dir_ / name_backup_folder(backups, folder, staging, stem);
        sync_directory(pinned(backups));
    } catch (...) {
        try {
            remove_tree_at(backups.get(), staging);
        } catch (const IoError& e) {
            log::warn(kLog, fmt::format("Could not remove {}: {}", lossy(backup_dir_ / staging), e.message()));
        }
        throw;
    }
    for (KeyType kind : backup.keys)
        log::info(kLog, fmt::format("Backed up {} key to {}", key_type_text(kind),
                                    lossy(backup.path / key_file_name(kind))));
    return backup;
}

KeyInfo KeyManager::rotate_key(std::string_view node_id, KeyType key_type) const {
    config::validate_node_id(node_id);
    const KeyBackupInfo backup = backup_keys(node_id);
    log::info(kLog, "Created backup before rotation: " + lossy(backup.path));
    std::optional<UniqueFd> keys;
    try {
        keys = open_keys_folder(base_dir_, node_id, true);
    } catch (const IoError& e) {
        throw other_io("Failed to create keys directory: ", e);
    }
    const std::string marker = fmt::format("Key rotation requested at {}\nOriginal key backed up to: {}\n",
                                           rfc3339(clock_(), UtcSuffix::PlusZero), lossy(backup.path));
    try {
        // A temporary file renamed over the marker: a link planted in its place is replaced.
        write_file_atomic(pinned(*keys) / (std::string(key_file_name(key_type)) + ".rotation-pending"),
                          marker, 0644);
    } catch (const IoError& e) {
        throw other_io("Failed to create rotation marker: ", e);
    }
    log::warn(kLog, fmt::format("Key rotation for {} requested. Node must be restarted to complete rotation.",
                                key_type_text(key_type)));
    return get_key_info(node_id, key_type);
}

std::optional<fs::path> KeyManager::foreign_link_on_way(std::string_view node_id) const {
    fs::path path = base_dir_;
    for (const std::string& part : {std::string(node_id), std::string("keys")}) {
        path /= part;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && owned_by_another(st)) return path;
    }
    return std::nullopt;
}

std::vector<PermissionFix> KeyManager::fix_permissions(std::string_view node_id) const {
    config::validate_node_id(node_id);
    std::vector<PermissionFix> fixes;
    std::optional<UniqueFd> keys;
    try {
        keys = open_keys_folder(base_dir_, node_id, false);
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
    if (!keys) return fixes;
    for (KeyType kind : kKeyTypes) {
        const fs::path path = key_path(node_id, kind);
        // Judged by what a link there names, as get_key_info judges it; narrowed only as a file.
        struct stat st {};
        if (::fstatat(keys->get(), key_file_name(kind), &st, 0) != 0) {
            if (is_not_found_error(errno)) continue;
            throw KarvoError::io(IoError::last_os_error());
        }
        const auto old_mode = static_cast<std::uint32_t>(st.st_mode & 0777);
        if (permissions_secure(old_mode)) continue;
        narrow_to_0600(keys->get(), key_file_name(kind), path);
        fixes.push_back({kind, old_mode, 0600});
        log::info(kLog, fmt::format("Fixed permissions for {} key: {:o} -> {:o}", key_type_text(kind),
                                    old_mode, 0600));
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
    int err = 0;
    if (!stat_existing(backup_dir_, err)) {
        if (is_not_found_error(err)) return backups;
        throw other_os("Failed to read backup directory: ", err);
    }
    const DirCloser dir{::opendir(backup_dir_.c_str())};
    if (dir.d == nullptr) throw other_os("Failed to read backup directory: ", errno);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.d);
        if (e == nullptr) {
            if (errno != 0) throw other_os("Failed to read entry: ", errno);
            break;
        }
        const std::string name = utf8_lossy(e->d_name);
        if (!is_backup_folder_of(name, node_id)) continue;
        const fs::path folder = backup_dir_ / e->d_name;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        Json meta;
        try {
            meta = Json::parse(read_config_file(folder / "metadata.json", kMaxMetadataBytes));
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
        backup.timestamp = when ? *when : clock_();
        if (meta.is_object() && meta.contains("keys") && meta["keys"].is_array()) {
            for (const Json& k : meta["keys"]) {
                if (!k.is_string()) continue;
                for (KeyType t : kKeyTypes) {
                    if (k.get<std::string>() == key_type_text(t)) backup.keys.push_back(t);
                }
            }
        }
        backup.size = folder_size(folder);
        backups.push_back(std::move(backup));
    }
    std::stable_sort(backups.begin(), backups.end(), [](const KeyBackupInfo& a, const KeyBackupInfo& b) {
        return a.timestamp > b.timestamp;
    });
    return backups;
}

}  // namespace karvo::security
