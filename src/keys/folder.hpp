// A node's keys folder: where it is, and whose it is. Every command that reads or writes a node's
// keys (the keys commands, setup, backups and restores, the HA sync) asks here and nowhere else, so
// that all of them find the folder the node reads, by one rule (house rule 10).
//
// Where: the keys_path of the node's runtime file (/etc/karvo/nodes/<id>.toml, what the node reads
// at start; setup writes a custom path there), else the keys.path of the node in config.toml, else,
// for a node that neither names, default_keys_path(id) (/var/lib/karvo/<id>/keys) where the node
// folder /var/lib/karvo/<id> stands (karvo's system files or the HA sync made it), and otherwise
// <Config::data_dir>/<id>/keys (general.data_dir, else $HOME/.ossinet), the folder the backups have
// always read and restored for a node karvo did not set up. A node folder that cannot be looked at
// for want of rights may stand, and counts as standing: only its absence moves the keys. A path
// that is empty or not absolute is refused: the node would read it against a working directory
// nobody chose.
//
// Whose: two nodes running with one key double-sign, so a folder a command writes keys into or reads
// another node's keys from is compared with every node's keys folder on the host first: those of
// the configured nodes, those the runtime files name, and /var/lib/karvo/*/keys. Two folders are
// the same when the walk of each (SafeDir::reach: root's and the running user's links followed,
// another user's not) ends at the same device and inode with the same rest of the path not yet
// made, or when their texts, made absolute and lexically normal, are the same. A command that
// cannot open a folder where another user can (setup's operator before the service user's
// /var/lib/karvo) passes a way to identify folders as that user.
//
// How they change: keys/key_set.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/safe_dir.hpp"
#include "config/config.hpp"

namespace karvo::keys {

// The fixed places the rule and the comparison look at; tests give their own.
struct KeysPlaces {
    std::filesystem::path runtime_dir{config::NODE_CONFIG_DIR};  // the runtime files, <id>.toml
    std::filesystem::path data_dir{config::SERVICE_DATA_DIR};    // the nodes' folders, <id>/keys
    // Where a node that nothing names and that has no folder in data_dir keeps <id>/keys; unset:
    // Config::data_dir() of the configuration. The comparison does not scan it: its folders are
    // found through the ids the other places know.
    std::optional<std::filesystem::path> config_data_dir;
};

// The keys_path that the runtime file `file` names; nullopt when the file is missing or names none.
// Throws KarvoError: "Failed to read <file>: ..." for a file that exists but cannot be read or
// parsed, or whose keys_path is no string.
std::optional<std::string> runtime_keys_path(const std::filesystem::path& file);

// Where node `id` keeps its keys (see the header). `cfg` is the configuration the caller loaded;
// without one, config.toml is loaded only when the runtime file names no keys path (a missing
// config.toml is no error then: the default). Throws KarvoError: runtime_keys_path's, the
// configuration's load error, KeyManagement "The keys path of node '<id>' (<where>) is not an
// absolute path: '<path>'" (<where>: the runtime file, "keys.path of config.toml",
// "general.data_dir of config.toml" or "the default").
std::filesystem::path node_keys_folder(std::string_view id, const config::Config* cfg = nullptr,
                                       const KeysPlaces& places = {});

// Where a folder's walk ends: the deepest folder opened and the rest of the path beneath it as text.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string rest;  // lexically normal, "" when the whole folder was opened

    bool operator==(const FolderIdentity&) const = default;
};

// As the running user sees it (SafeDir::reach of the absolute path). Throws nothing: a path that
// cannot be walked at all ends at "/" with all of it as the rest.
FolderIdentity identify_folder(const std::filesystem::path& folder);

// identify_folder's walk with the folder where it ended kept open (none where not even "/" opened):
// for a caller that asks another user to walk on from there.
struct ReachedFolder {
    FolderIdentity identity;
    std::optional<SafeDir> folder;
};
ReachedFolder reach_folder(const std::filesystem::path& folder);

// Where that walk ended as the kernel names the folder it holds open now (root's links resolved, a
// folder moved since at its new place), with the rest beneath it: what another user is asked to
// walk, and where a folder's files are. nullopt where the folder has no name to give.
std::optional<std::filesystem::path> reached_path(const ReachedFolder& reached);

// Identifies several folders at once, in order: identify_folder for each by default, or a way of
// the caller's (setup asks the service user, through one sudo, for what its operator cannot open).
using IdentifyFolders = std::function<std::vector<FolderIdentity>(const std::vector<std::filesystem::path>&)>;

// Every folder's identity as the running user sees it.
std::vector<FolderIdentity> identify_folders(const std::vector<std::filesystem::path>& folders);

// What the comparison of `folder` with the host's keys folders found.
struct KeysFolderMatch {
    bool own = false;                 // it is node `own_id`'s keys folder (node_keys_folder)
    std::optional<std::string> other;  // the first other node, by id, whose keys folder it is
};

// Compares `folder` with node_keys_folder of every node of `cfg`, of every runtime file in
// places.runtime_dir and of every <id> folder of places.data_dir, and with <data_dir>/<id>/keys.
// Throws KarvoError: node_keys_folder's for a node whose runtime file cannot be read.
KeysFolderMatch match_keys_folder(const std::filesystem::path& folder, std::string_view own_id,
                                  const config::Config& cfg, const IdentifyFolders& identify = identify_folders,
                                  const KeysPlaces& places = {});

}  // namespace karvo::keys
