#include "backup/restore.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backup/age.hpp"
#include "backup/encryption.hpp"
#include "backup/restore_extraction.hpp"
#include "backup/restore_failure.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_folders.hpp"
#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "backup/restore_replay.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/probe.hpp"
#include "base/safe_dir.hpp"
#include "base/tree_walk.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/restore_lock.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
#include "service/status.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;

// The owner of restored node data: the user and group "karvo", when run as root. `missing` tells
// that they should have been, but there is no such user or group.
std::optional<FileOwner> node_owner(bool& missing) {
    missing = false;
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* pw = ::getpwnam("karvo");
    const struct group* gr = ::getgrnam("karvo");
    if (!pw || !gr) {
        missing = true;
        return std::nullopt;
    }
    return FileOwner{pw->pw_uid, gr->gr_gid};
}

// Only a stopped unit leaves the node's files alone: an activating unit (a crashed node that
// systemd restarts) starts its node in the middle of the restore.
void refuse_running_node(const std::string& node) {
    const service::UnitRunningAnswer a = service::query_service_running(node);
    if (a.answer == service::UnitRunning::Stopped) return;
    if (a.answer == service::UnitRunning::Running) {
        if (a.state == service::ServiceState::Active)
            throw KarvoError::backup(
                fmt::format("Node {} is running; stop it first with: karvo stop {}", node, node));
        throw KarvoError::backup(
            fmt::format("Node {} is running (its unit is {}); stop it first with: karvo stop {}", node,
                        service::state_name(a.state), node));
    }
    // A host without systemd runs no unit (the test of sd_booted(3)).
    struct stat st {};
    if (a.not_started || ::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::debug(kRestoreLog, "Cannot ask systemd about the node's unit: " + a.cause);
        return;
    }
    throw KarvoError::backup(fmt::format("Cannot tell whether node {} is running: {}", node, a.cause));
}

// A restore's lock of `lock` taken; one another run holds past the wait is told in the restore's own
// words: Backup "Another restore {what} is under way ({lock file} still held after 10 s)"; one that
// cannot be made, Backup "Cannot write {lock}: {cause}".
template <class Take>
FileLock restore_lock(Take take, const std::string& what, const stdfs::path& lock) {
    try {
        return take();
    } catch (const LockHeldError& e) {
        throw KarvoError::backup(fmt::format("Another restore {} is under way ({} still held after {})", what,
                                             shown(e.lock_file()), limit_text(e.waited())));
    } catch (const IoError& e) {
        throw KarvoError::backup(change_refusal("Cannot write", lock, e.message()));
    }
}

// The folders on the way to `dir` made where missing, for a lock that lies in it (entered in `made`).
void make_lock_folder(const stdfs::path& dir, journal::MadeDirs& made) {
    try {
        journal::make_missing(journal::reach_for_restore(dir), {}, &made);
    } catch (const IoError& e) {
        throw KarvoError::backup(change_refusal("Cannot write", dir, e.message()));
    }
}

// The keys folder a restore writes: a keys restore's root, or that of the node's keys in a full or
// incremental one (keys::node_keys_folder, wherever it lies).
stdfs::path restore_keys_folder(const Layout& layout) { return layout.roots[*layout.keys_root].dir; }

// The keys folder's lock, and the folder it was taken on.
struct RestoreKeysLock {
    FileLock lock;
    FileId folder;
};

FileId restore_keys_folder_id(const SafeDir& folder) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0)
        throw KarvoError::io(IoError::in_context(shown(folder.path()), IoError::last_os_error()));
    return file_id(st);
}

// The keys folder a restore of `type` writes, open: a keys restore's root, made first where
// missing (as the restore makes it, entered in `made` so that a failed restore removes it again),
// or the node's existing keys folder of a full or incremental restore; nullopt where there is none.
std::optional<SafeDir> restore_keys_folder_open(Layout& layout, BackupType type,
                                                const std::optional<FileOwner>& owner, journal::MadeDirs& made) {
    if (!layout.keys_root) return std::nullopt;
    Root& root = layout.roots[*layout.keys_root];
    journal::Reached at = journal::reach_for_restore(root.dir);
    if (at.exists()) return std::move(at.folder);
    if (type != BackupType::Keys) return std::nullopt;
    if (at.blocked) refuse_blocked(root.dir, *at.blocked);
    root.made_before = at.missing.size();
    const auto owners = layout.made_owners(root, at, owner);
    return restoring("", root.dir, [&] { return journal::make_missing(std::move(at), owners, &made, 0700); });
}

// The lock of the keys folder open as `folder`, as the keys commands lock it
// (keys::lock_keys_folder): Backup "<keys folder> is in use by another karvo run (still held after
// 10 s)" while another run holds it.
RestoreKeysLock restore_keys_folder_lock(const SafeDir& folder, const FileId& id, const stdfs::path& keys) {
    try {
        return RestoreKeysLock{keys::lock_keys_folder(folder, keys), id};
    } catch (const LockHeldError& e) {
        throw KarvoError::backup(e.message());
    } catch (const IoError& e) {
        throw KarvoError::backup(change_refusal("Cannot write", keys, e.message()));
    }
}

// The keys folder's lock (restore_keys_folder_open), taken before the restore looks at anything.
std::optional<RestoreKeysLock> restore_keys_lock(Layout& layout, BackupType type,
                                                 const std::optional<FileOwner>& owner, journal::MadeDirs& made) {
    const std::optional<SafeDir> folder = restore_keys_folder_open(layout, type, owner, made);
    if (!folder) return std::nullopt;
    return restore_keys_folder_lock(*folder, restore_keys_folder_id(*folder), restore_keys_folder(layout));
}

// After the replay of killed restores: a take-back may have removed the keys folder the lock was
// taken on (one a killed keys restore made), and the folder the extraction writes is then another,
// made anew. As root the lock is the folder's own by device and inode: the new folder's is taken
// before the old one goes, so that no keys command runs beside the restore meanwhile (one whose
// inode is the old one's again meets the lock held). Any other user's lock lies beside the folder
// by its name, which the new folder shares.
void restore_keys_lock_again(std::optional<RestoreKeysLock>& held, Layout& layout, BackupType type,
                             const std::optional<FileOwner>& owner, journal::MadeDirs& made) {
    if (!held || ::geteuid() != 0) return;
    const std::optional<SafeDir> folder = restore_keys_folder_open(layout, type, owner, made);
    if (!folder) return;
    const FileId id = restore_keys_folder_id(*folder);
    if (id != held->folder) held = restore_keys_folder_lock(*folder, id, restore_keys_folder(layout));
    layout.reach_all();
}

// Where node `node` keeps its keys: where its keys go back, whatever backup holds them.
stdfs::path keys_folder_of(const config::Config& cfg, BackupType type, const std::string& node) {
    return type == BackupType::Config ? stdfs::path() : keys::node_keys_folder(node, &cfg);
}

// The replay of interrupted restores under the configuration `cfg` (which it refers to): the roots of
// each journal's type and node, and no finish while its node runs.
journal::Replay replay_under(const config::Config& cfg) {
    journal::Replay replay;
    replay.roots = [&cfg](const journal::Journal& j) -> std::optional<std::vector<stdfs::path>> {
        const std::optional<BackupType> type = parse_backup_type(j.type);
        if (!type) return std::nullopt;
        try {
            config::validate_node_id(j.node);
            std::vector<stdfs::path> roots =
                layout_for(*type, j.node, cfg.data_dir(), keys_folder_of(cfg, *type, j.node)).root_dirs();
            // An earlier karvo put a full restore's keys beneath the node's folder, with no root of
            // their own.
            const bool whole = *type == BackupType::Full || *type == BackupType::Incremental;
            if (whole && j.version < 4 && j.roots.size() + 1 == roots.size()) roots.pop_back();
            return roots;
        } catch (const KarvoError&) {
            return std::nullopt;
        }
    };
    replay.before_finish = [](const journal::Journal& j) {
        if (j.type != backup_type_text(BackupType::Config)) refuse_running_node(j.node);
    };
    replay.rename = journal::system_rename;
    return replay;
}

// The folders where the restores of node `node` leave their staging directories: its folder, the
// configuration folder, and the folder beside its keys.
std::vector<stdfs::path> staging_places(const config::Config& cfg, const std::string& node) {
    std::vector<stdfs::path> out{cfg.data_dir() / node};
    if (const std::optional<stdfs::path> folder = config_folder_path()) out.push_back(*folder);
    out.push_back(layout_for(BackupType::Keys, node, cfg.data_dir(), keys_folder_of(cfg, BackupType::Keys, node))
                      .stage_dir);
    return out;
}

// The places as the walk reaches them; those that are not there left out.
std::vector<SafeDir> reach_places(const std::vector<stdfs::path>& paths) {
    std::vector<SafeDir> places;
    for (const stdfs::path& p : paths) {
        if (p.empty()) continue;
        journal::Reached at = journal::reach_for_restore(p);
        if (at.exists()) places.push_back(std::move(at.folder));
    }
    return places;
}

// The lock of node `node`'s restore: the host's, which every start of the node takes too. A run
// other than root's takes it only where root has made it; where it cannot, its restore (which writes
// only what its user may write) locks the name in its data directory, made where missing, as karvo
// always has for such a user.
FileLock node_restore_lock(const stdfs::path& data_dir, const std::string& node, journal::MadeDirs& made) {
    const std::string what = "or start of node " + node;
    const stdfs::path host_lock = stdfs::path(std::string(config::NODE_RESTORE_LOCKS)) / (node + ".restore");
    if (::geteuid() == 0) return restore_lock([&] { return config::take_node_restore_lock(node); }, what, host_lock);
    try {
        return config::take_node_restore_lock(node);
    } catch (const LockHeldError&) {
        // Told in the restore's words, without a second wait.
        return restore_lock([]() -> FileLock { throw; }, what, host_lock);
    } catch (const IoError& e) {
        log::debug(kRestoreLog, "The host's lock of the node's restore is root's: " + e.message());
    }
    make_lock_folder(data_dir, made);
    return restore_lock([&] { return FileLock::take_name(data_dir / (node + ".restore")); }, what,
                        data_dir / (node + ".restore"));
}

// The configuration folder's restore lock, where there is a configuration directory.
std::optional<FileLock> config_folder_lock(journal::MadeDirs& made) {
    const std::optional<std::string> dir = user_config_dir();
    if (!dir) return std::nullopt;
    make_lock_folder(*dir, made);
    const stdfs::path lock = stdfs::path(*dir) / "karvo.restore";
    return restore_lock([&] { return FileLock::take(lock); }, "into " + shown(*config_folder_path()), lock);
}

journal::RenameFn rename_of(const RestoreOptions& options) {
    return options.rename ? journal::RenameFn(options.rename) : journal::RenameFn(journal::system_rename);
}

}  // namespace

std::optional<std::string> normalize_member_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> restore_key_file() {
    stdfs::path key = default_key_dir() / "backup.key";
    struct stat st {};
    if (::stat(key.c_str(), &st) == 0) return key;
    return std::nullopt;
}

std::filesystem::path restore_backup(const BackupManager& manager, std::string_view id,
                                     const RestoreOptions& options) {
    const Activity activity("restoring the backup");
    log::info(kRestoreLog, "Restoring backup: " + utf8_lossy(id));
    const std::optional<BackupMetadata> found = manager.destination.find_backup(id);
    if (!found) throw KarvoError::backup(fmt::format("Backup {} not found", utf8_lossy(id)));
    const BackupMetadata& record = *found;
    // It becomes part of every path below the data directory.
    config::validate_node_id(record.node_id);

    std::optional<age::X25519Identity> identity;
    if (record.encrypted) {
        if (!manager.key_file)
            throw KarvoError::backup("Encryption key required to restore encrypted backup");
        identity = read_identity_file(*manager.key_file);
    }

    // Both files are judged before anything else happens: a record or archive the node's user
    // wrote takes no lock, asks no unit and finishes no journal.
    const UniqueFd archive = manager.destination.open_archive(record);

    const config::Config cfg = config::Config::load();
    const stdfs::path data_dir = cfg.data_dir();
    Layout layout = layout_for(record.backup_type, record.node_id, data_dir,
                               keys_folder_of(cfg, record.backup_type, record.node_id));
    // Before anything is changed, a journal's replay included: the roots in the node's folders and
    // the ways to them hold no link of the service user's. Reached here, and again after the replay:
    // all later work goes from these descriptors.
    layout.reach_all();
    const std::optional<stdfs::path> config_folder = config_folder_path();
    const std::vector<SafeDir> places =
        reach_places({data_dir / record.node_id, config_folder.value_or(stdfs::path()), layout.stage_dir});

    // One restore of a node at a time: each would take the other's journal for a killed run's; and a
    // start of the node waits for it (service::start_service takes the same lock). The lock names
    // the node's restore, in the data directory (made for it, and removed again when the restore
    // fails and it holds nothing else).
    journal::MadeDirs made_for_lock;
    const FileLock node_lock = node_restore_lock(data_dir, record.node_id, made_for_lock);
    if (record.backup_type != BackupType::Config) refuse_running_node(record.node_id);
    // Restores of different nodes share the configuration folder (a full one writes it, every one
    // replays the journals in it): one at a time there too.
    const std::optional<FileLock> folder_lock = config_folder_lock(made_for_lock);
    bool no_karvo_user = false;
    const std::optional<FileOwner> owner = node_owner(no_karvo_user);
    // Last: the keys folder's own lock, which the keys commands take alone.
    std::optional<RestoreKeysLock> keys_lock = restore_keys_lock(layout, record.backup_type, owner, made_for_lock);

    const journal::RenameFn rename = rename_of(options);
    journal::Replay replay = replay_under(cfg);
    replay.rename = rename;
    replay.restoring = record.id;
    // Another node's journal is another node's to finish, under its own locks, which this run does
    // not hold: the folder beside the keys folder, where a keys restore stages, may be where other
    // nodes' keys folders lie too. The configuration folder's are every node's: its lock is held.
    replay.mine = [&record](const journal::Journal& j) {
        return j.node == record.node_id || j.type == backup_type_text(BackupType::Config);
    };
    std::vector<const SafeDir*> place_ptrs;
    for (const SafeDir& p : places) place_ptrs.push_back(&p);
    journal::replay_journals(place_ptrs, replay);
    // Taking back a killed restore removes the folders it made, which may be roots of this one: a
    // descriptor of a removed folder takes no file.
    layout.reach_all();
    restore_keys_lock_again(keys_lock, layout, record.backup_type, owner, made_for_lock);

    // Asked again last before the commit mark, under the locks: a unit started since the first ask
    // (by systemctl itself, or a promotion) would have its files replaced under it. Refused, the
    // preparation is taken back.
    const std::function<void()> before_commit = [&record] {
        if (record.backup_type != BackupType::Config) refuse_running_node(record.node_id);
    };
    unpack(archive.get(), record.compressed, identity ? &*identity : nullptr, layout, owner, record.id,
           ExpectedDigest{record.checksum}, rename, before_commit, record.files);
    if (no_karvo_user)
        log::warn(kRestoreLog, "There is no user or group karvo: the restored node files are owned by root");

    const stdfs::path target = layout.roots[0].dir;
    log::info(kRestoreLog, fmt::format("Restored backup {} to {}", record.id, shown(target)));
    made_for_lock.keep();
    return target;
}

RestoreLook look_for_interrupted_restores(const config::Config& cfg, const std::string& node,
                                          bool whole_config_folder) {
    RestoreLook look;
    const stdfs::path node_dir = cfg.data_dir() / node;
    const std::optional<stdfs::path> config_folder = config_folder_path();
    std::vector<stdfs::path> paths;
    try {
        paths = staging_places(cfg, node);
    } catch (const KarvoError& e) {
        // Where the keys are is the runtime file's to say, or config.toml's.
        const std::vector<std::string> causes = e.causes();
        look.unreadable = config::runtime_config_path(node);
        look.cause = causes.empty() ? e.message() : causes.back();
        return look;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty() || std::find(paths.begin(), paths.begin() + i, paths[i]) != paths.begin() + i) continue;
        std::vector<SafeDir> places;
        std::vector<journal::StagedRestore> staged;
        try {
            places = reach_places({paths[i]});
            for (const SafeDir& place : places)
                for (journal::StagedRestore& s : journal::staged_restores(place)) staged.push_back(std::move(s));
        } catch (const KarvoError& e) {
            // Another user's link on the way: no restore of karvo's lies beyond it, and the command's
            // own work refuses it in its words.
            if (e.kind() == KarvoError::Kind::Backup) {
                log::debug(kRestoreLog, "No interrupted restore looked for there: " + e.message());
                continue;
            }
            const std::vector<std::string> causes = e.causes();
            look.unreadable = paths[i];
            look.cause = causes.empty() ? e.message() : causes.back();
            return look;
        }
        for (journal::StagedRestore& s : staged) {
            // In the node's folder, all are its own; elsewhere, those whose journal names it.
            const bool mine = s.journal ? s.journal->node == node : paths[i] == node_dir;
            const bool shared = whole_config_folder && config_folder && paths[i] == *config_folder;
            if (!mine && !(shared && s.journal)) continue;
            InterruptedRestore r{std::move(s.staging), s.journal ? s.journal->id : std::string(),
                                 s.journal ? s.journal->node : node, s.committed, s.foreign, {}};
            if (s.journal) r.roots = s.journal->roots;
            look.found.push_back(std::move(r));
        }
    }
    return look;
}

void unreadable_for_backup(const stdfs::path& folder, std::string_view cause) {
    throw KarvoError::backup(
        fmt::format("Cannot read {}: {}; run the backup as root or as the node's user", shown(folder), cause));
}

std::vector<InterruptedRestore> interrupted_restores(const config::Config& cfg, const std::string& node,
                                                     bool whole_config_folder) {
    RestoreLook look = look_for_interrupted_restores(cfg, node, whole_config_folder);
    if (look.unreadable) unreadable_for_backup(*look.unreadable, look.cause);
    return std::move(look.found);
}

ReplayLocks lock_for_replay(const std::string& node, std::optional<FileLock> node_lock) {
    const config::Config cfg = config::Config::load();
    ReplayLocks locks;
    journal::MadeDirs made;
    if (node_lock)
        locks.node = std::move(node_lock);
    else
        locks.node.emplace(node_restore_lock(cfg.data_dir(), node, made));
    locks.config_folder = config_folder_lock(made);
    const stdfs::path keys = keys::node_keys_folder(node, &cfg);
    journal::Reached at = journal::reach_for_restore(keys);
    if (at.exists()) locks.keys = restore_keys_folder_lock(at.folder, restore_keys_folder_id(at.folder), keys).lock;
    made.keep();
    return locks;
}

void replay_interrupted_restores(const std::string& node, const ReplayLocks& locks) {
    if (!locks.node) throw std::logic_error("replay_interrupted_restores without the node's restore lock");
    const config::Config cfg = config::Config::load();
    const std::vector<SafeDir> places = reach_places(staging_places(cfg, node));
    journal::Replay replay = replay_under(cfg);
    replay.mine = [&node](const journal::Journal& j) { return j.node == node; };
    std::vector<const SafeDir*> place_ptrs;
    for (const SafeDir& p : places) place_ptrs.push_back(&p);
    journal::replay_journals(place_ptrs, replay);
}

void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     bool compressed) {
    const UniqueFd fd = io_as_karvo([&] { return open_regular_file(archive); });
    journal::Replay replay;
    replay.roots = [&target](const journal::Journal& j) -> std::optional<std::vector<stdfs::path>> {
        if (j.type != kArchiveType) return std::nullopt;
        return std::vector<stdfs::path>{target};
    };
    replay.before_finish = [](const journal::Journal&) {};
    replay.rename = journal::system_rename;
    replay.restoring = archive.filename().string();
    Layout layout = archive_layout(target);
    layout.reach_all();
    // The target is the one root: its staging directories lie in the folder the walk reached.
    if (const std::optional<SafeDir>& place = layout.roots[0].folder)
        journal::replay_journals({&*place}, replay);
    unpack(fd.get(), compressed, nullptr, layout, std::nullopt, archive.filename().string(), std::nullopt,
           journal::system_rename, {});
}

}  // namespace karvo::backup
