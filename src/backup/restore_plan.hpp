// Where a restore puts each member: the roots its type writes beneath (the node's folder, the
// configuration folder, the key folder, or an archive's one target), the folder it stages in, and
// the place of each member name beneath a root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/metadata.hpp"
#include "backup/restore_folders.hpp"
#include "base/fs.hpp"
#include "base/safe_dir.hpp"

namespace karvo::backup {

[[noreturn]] void refuse_blocked(const std::filesystem::path& dir, const std::filesystem::path& blocked);

// The path of the i-th missing folder of a folder `dir` reached with `count` missing: the names
// missing are the last ones of the path.
std::filesystem::path missing_path(const std::filesystem::path& dir, std::size_t count, std::size_t i);

// Goes down the missing names of `r` that exist by now (made for the staging directory meanwhile),
// from the descriptor the walk gave.
void advance(journal::Reached& r);

struct Root {
    std::filesystem::path dir;
    bool node = false;                        // what is made beneath it belongs to the node's user
    std::optional<SafeDir> folder;            // once it exists
    std::optional<journal::Reached> reached;  // until then: the nearest folder above it and the names to make
    // Folders of its path the restore made before its extraction (a keys folder made to be locked),
    // the last ones: its journal counts them among those it takes back.
    std::size_t made_before = 0;
    int fd() const { return folder->fd(); }
};

Root root_at(std::filesystem::path dir, bool node);

struct Place {
    std::size_t root;
    std::string rel;  // empty: the root itself
};

struct Layout {
    std::string type;  // as the journal names it: a backup type's text form, or "archive"
    std::string node;
    std::vector<Root> roots;  // roots[0] is the main target
    // The root that is the node's keys folder (keys::node_keys_folder), where the restore writes
    // one: its own files are key files, placed as the keys commands place them.
    std::optional<std::size_t> keys_root;
    std::filesystem::path stage_dir;
    std::optional<journal::Reached> stage;  // the staging directory's folder as the walk reached it
    // Directories made at or below it belong to the node's user.
    std::optional<std::filesystem::path> owner_from;
    std::string foreign;  // why a member with no place is skipped
    // A normalised member name to where it goes; absent when it has no place in this restore.
    std::function<std::optional<Place>(const std::string&)> place;

    std::vector<std::filesystem::path> root_dirs() const;

    // Every root and the staging directory's folder by the walk, which follows the operator's links
    // and refuses another user's, at the folder or on the way to it: before anything is made, and
    // once, so that all later work starts from the descriptors it gave.
    void reach_all();

    // The owner of the i-th of `count` folders missing on the way to `dir`, when made.
    std::optional<FileOwner> owner_of(const std::optional<FileOwner>& owner, bool node_root,
                                      const std::filesystem::path& dir, std::size_t count,
                                      std::size_t i) const;
    // The owners of the folders missing on the way to root `r`, reached as `at`, by their index:
    // owner_of's; for a keys folder outside the node's folder, run as root, the owner of the folder
    // they are made in, as the keys commands make a keys folder.
    std::function<std::optional<FileOwner>(std::size_t)> made_owners(
        const Root& r, const journal::Reached& at, const std::optional<FileOwner>& owner) const;
};

[[noreturn]] void no_config_dir();

std::optional<std::filesystem::path> config_folder_path();

// The layout of a restore of `type` of node `node`: its roots beneath `data_dir`, the
// configuration folder, and `keys_folder`, where the node reads its keys (unused by config). The
// members "keys/P" of a keys backup and "<node>/keys/P" of a full or incremental one land in
// keys_folder, wherever it lies: a keys restore stages beside it.
Layout layout_for(BackupType type, const std::string& node, const std::filesystem::path& data_dir,
                  const std::filesystem::path& keys_folder);

inline constexpr std::string_view kArchiveType = "archive";

Layout archive_layout(const std::filesystem::path& target);

}  // namespace karvo::backup
