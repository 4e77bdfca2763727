#include "backup/restore_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "backup/restore_failure.hpp"
#include "backup/restore_folders.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;

// The rest of `name` after its first component when that is `first` ("" for `first` itself).
std::optional<std::string> strip_first(const std::string& name, std::string_view first) {
    if (name == first) return std::string();
    if (name.size() > first.size() && name.starts_with(first) && name[first.size()] == '/')
        return name.substr(first.size() + 1);
    return std::nullopt;
}

// `rest` beneath a root, unless a component of it is a restore's own.
std::optional<Place> beneath(std::size_t root, std::string rest) {
    if (journal::has_restore_component(rest)) return std::nullopt;
    return Place{root, std::move(rest)};
}

}  // namespace

[[noreturn]] void refuse_blocked(const stdfs::path& dir, const stdfs::path& blocked) {
    throw KarvoError::backup(
        fmt::format("Cannot restore into {}: {} is not a directory", shown(dir), shown(blocked)));
}

stdfs::path missing_path(const stdfs::path& dir, std::size_t count, std::size_t i) {
    stdfs::path p = dir;
    for (std::size_t up = count - 1 - i; up > 0; --up) p = p.parent_path();
    return p;
}

void advance(journal::Reached& r) {
    while (!r.missing.empty() && !r.blocked) {
        const std::optional<struct stat> st = io_as_karvo([&] { return r.folder.stat(r.missing.front()); });
        if (!st || !S_ISDIR(st->st_mode)) return;  // anything else there is judged when it is made
        r.folder = io_as_karvo([&] { return r.folder.child(r.missing.front(), SafeDir::Reach::Beneath); });
        r.missing.erase(r.missing.begin());
    }
}

Root root_at(stdfs::path dir, bool node) {
    Root r;
    r.dir = std::move(dir);
    r.node = node;
    return r;
}

std::vector<stdfs::path> Layout::root_dirs() const {
    std::vector<stdfs::path> dirs;
    for (const Root& r : roots) dirs.push_back(r.dir);
    return dirs;
}

void Layout::reach_all() {
    for (Root& r : roots) {
        journal::Reached at = journal::reach_for_restore(r.dir);
        r.folder.reset();
        r.reached.reset();
        if (at.exists())
            r.folder.emplace(std::move(at.folder));
        else
            r.reached.emplace(std::move(at));
    }
    stage.emplace(journal::reach_for_restore(stage_dir));
}

std::optional<FileOwner> Layout::owner_of(const std::optional<FileOwner>& owner, bool node_root,
                                          const stdfs::path& dir, std::size_t count, std::size_t i) const {
    if (!owner || !node_root || !owner_from ||
        !journal::at_or_below(missing_path(dir, count, i), *owner_from))
        return std::nullopt;
    return owner;
}

std::function<std::optional<FileOwner>(std::size_t)> Layout::made_owners(
    const Root& r, const journal::Reached& at, const std::optional<FileOwner>& owner) const {
    const bool keys = keys_root && &roots[*keys_root] == &r;
    if (keys && ::geteuid() == 0 && !(owner_from && journal::at_or_below(r.dir, *owner_from))) {
        struct stat st {};
        std::optional<FileOwner> inherited;
        if (::fstat(at.folder.fd(), &st) == 0) inherited = FileOwner{st.st_uid, st.st_gid};
        return [inherited](std::size_t) { return inherited; };
    }
    return [this, owner, node = r.node, dir = r.dir, count = at.missing.size()](std::size_t i) {
        return owner_of(owner, node, dir, count, i);
    };
}

[[noreturn]] void no_config_dir() { throw KarvoError::backup("Could not find config directory"); }

std::optional<stdfs::path> config_folder_path() {
    if (auto dir = user_config_dir()) return stdfs::path(*dir) / "karvo";
    return std::nullopt;
}

Layout layout_for(BackupType type, const std::string& node, const stdfs::path& data_dir,
                  const stdfs::path& keys_path) {
    const std::optional<stdfs::path> config_folder = config_folder_path();
    const stdfs::path node_dir = data_dir / node;
    // As written, with a "/" at its end, the keys path's parent would be the folder itself.
    stdfs::path keys_folder = keys_path.lexically_normal();
    if (!keys_folder.has_filename() && keys_folder.has_relative_path()) keys_folder = keys_folder.parent_path();

    Layout l;
    l.type = std::string(backup_type_text(type));
    l.node = node;
    l.foreign = fmt::format("it is not part of a {} backup of node {}", l.type, node);
    switch (type) {
        case BackupType::Full:
        case BackupType::Incremental: {
            l.roots.push_back(root_at(node_dir, true));
            l.stage_dir = node_dir;
            l.owner_from = node_dir;
            // A full backup took the configuration folder as "karvo/…": it goes back where it came
            // from, unless that is also the node's own name.
            const bool config_members = type == BackupType::Full && node != "karvo";
            if (config_members && config_folder) l.roots.push_back(root_at(*config_folder, false));
            const bool has_folder = l.roots.size() > 1;
            // The node's keys, "<node>/keys/P", go where the node reads them: its folder's "keys" by
            // default, or a custom path, or root's link to a data disk, which no walk beneath the
            // node's folder would follow.
            const std::size_t keys = l.roots.size();
            l.roots.push_back(root_at(keys_folder, true));
            l.keys_root = keys;
            l.place = [node, config_members, has_folder,
                       keys](const std::string& name) -> std::optional<Place> {
                if (auto rest = strip_first(name, node)) {
                    if (auto key = strip_first(*rest, "keys")) return beneath(keys, *key);
                    return beneath(0, *rest);
                }
                if (config_members) {
                    if (auto rest = strip_first(name, "karvo")) {
                        if (!has_folder) no_config_dir();
                        return beneath(1, *rest);
                    }
                }
                return std::nullopt;
            };
            break;
        }
        case BackupType::Config: {
            if (!config_folder) no_config_dir();
            l.roots.push_back(root_at(*config_folder, false));
            // The node's config.toml is node data, the node user's as a full restore's files are.
            l.roots.push_back(root_at(node_dir, true));
            l.stage_dir = *config_folder;
            l.owner_from = node_dir;
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (name == "config.toml") return Place{1, name};
                if (auto rest = strip_first(name, "karvo")) return beneath(0, *rest);
                return std::nullopt;
            };
            break;
        }
        case BackupType::Keys: {
            // Staged beside the key folder, never in it: a key backup made meanwhile must not take
            // a restore's files in.
            l.roots.push_back(root_at(keys_folder, true));
            l.keys_root = 0;
            l.stage_dir = keys_folder.parent_path();
            l.owner_from = node_dir;
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (auto rest = strip_first(name, "keys")) return beneath(0, *rest);
                return std::nullopt;
            };
            break;
        }
    }
    return l;
}

Layout archive_layout(const stdfs::path& target) {
    Layout l;
    l.type = std::string(kArchiveType);
    l.roots.push_back(root_at(target, false));
    l.stage_dir = target;
    l.foreign = "it names a restore's own files";
    l.place = [](const std::string& name) { return beneath(0, name); };
    return l;
}

}  // namespace karvo::backup
