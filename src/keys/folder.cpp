#include "keys/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/toml_doc.hpp"
#include "base/utf8.hpp"

namespace karvo::keys {

namespace fs = std::filesystem;

namespace {

std::string folder_text(const fs::path& p) { return utf8_lossy(p.native()); }

KarvoError runtime_file_failure(const fs::path& file, std::string_view cause) {
    return KarvoError::config(fmt::format("Failed to read {}: {}", folder_text(file), cause));
}

// The path made absolute and lexically normal, without a trailing "/": how two texts of one folder
// compare when neither can be opened.
fs::path folder_normal_text(const fs::path& folder) {
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    if (ec) normal = folder.lexically_normal();
    while (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal;
}

// The ids a folder of the host names: "<id><suffix>" entries, valid ids only. A folder that cannot be
// listed (missing, or the service user's to an operator) names none that this user can know.
std::vector<std::string> folder_ids(const fs::path& folder, std::string_view suffix) {
    std::vector<std::string> ids;
    try {
        for (const std::string& name : SafeDir::open(folder).entries()) {
            if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
            std::string id = name.substr(0, name.size() - suffix.size());
            if (config::is_valid_node_id(id) && !config::is_reserved_node_id(id)) ids.push_back(std::move(id));
        }
    } catch (const IoError&) {
    }
    return ids;
}

}  // namespace

std::optional<std::string> runtime_keys_path(const fs::path& file) {
    std::string text;
    try {
        text = read_config_file(file);
    } catch (const IoError& e) {
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return std::nullopt;
        throw runtime_file_failure(file, e.message());
    }
    try {
        const toml_doc::Table doc = toml_doc::parse(text);
        const toml_doc::Value* node = doc.find("node");
        const toml_doc::Table* table = node ? node->as_table() : nullptr;
        const toml_doc::Value* path = table ? table->find("keys_path") : nullptr;
        if (!path) return std::nullopt;
        if (const std::string* named = path->as_string()) return *named;
        throw runtime_file_failure(file, "node.keys_path is not a string");
    } catch (const toml_doc::Fault& e) {
        throw runtime_file_failure(file, e.message());
    }
}

namespace {

// The keys path node `id` reads and where it was found, as node_keys_folder finds it, unjudged.
std::pair<std::string, std::string> named_keys_path(std::string_view id, const config::Config* cfg,
                                                    const KeysPlaces& places) {
    const fs::path runtime_file = places.runtime_dir / (std::string(id) + ".toml");
    if (std::optional<std::string> named = runtime_keys_path(runtime_file))
        return {std::move(*named), folder_text(runtime_file)};
    std::optional<config::Config> loaded;
    if (!cfg) cfg = &loaded.emplace(config::Config::load());
    if (const config::NodeInstance* node = cfg->find_node(id)) return {node->keys.path, "keys.path of config.toml"};
    // The node folder karvo makes for a node is where its keys are; a node without one keeps the
    // layout its backups were made with. A look that cannot be made is no absence.
    const fs::path node_folder = places.data_dir / std::string(id);
    bool stands = true;
    try {
        stands = path_exists(node_folder);
    } catch (const IoError&) {
    }
    if (stands) return {(node_folder / "keys").string(), "the default"};
    const fs::path data = places.config_data_dir ? *places.config_data_dir : cfg->data_dir();
    return {(data / std::string(id) / "keys").string(),
            places.config_data_dir || !cfg->general.data_dir ? "the default" : "general.data_dir of config.toml"};
}

bool usable_keys_path(const std::string& path) { return !path.empty() && fs::path(path).is_absolute(); }

}  // namespace

fs::path node_keys_folder(std::string_view id, const config::Config* cfg, const KeysPlaces& places) {
    auto [path, where] = named_keys_path(id, cfg, places);
    if (!usable_keys_path(path))
        throw KarvoError::key_management(
            fmt::format("The keys path of node '{}' ({}) is not an absolute path: '{}'", id, where, path));
    return path;
}

ReachedFolder reach_folder(const fs::path& folder) {
    const fs::path absolute = folder_normal_text(folder);
    try {
        SafeDir::Reached at = SafeDir::reach(absolute);
        struct stat st {};
        if (::fstat(at.folder.fd(), &st) == 0)
            return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     at.rest.generic_string()},
                    std::move(at.folder)};
    } catch (const IoError&) {
    }
    return {{0, 0, absolute.generic_string()}, std::nullopt};
}

std::optional<fs::path> reached_path(const ReachedFolder& reached) {
    if (!reached.folder) return std::nullopt;
    std::error_code ec;
    const fs::path at = fs::read_symlink(fmt::format("/proc/self/fd/{}", reached.folder->fd()), ec);
    if (ec || !at.is_absolute()) return std::nullopt;
    return reached.identity.rest.empty() ? at : (at / reached.identity.rest).lexically_normal();
}

FolderIdentity identify_folder(const fs::path& folder) { return reach_folder(folder).identity; }

std::vector<FolderIdentity> identify_folders(const std::vector<fs::path>& folders) {
    std::vector<FolderIdentity> out;
    out.reserve(folders.size());
    for (const fs::path& folder : folders) out.push_back(identify_folder(folder));
    return out;
}

KeysFolderMatch match_keys_folder(const fs::path& folder, std::string_view own_id, const config::Config& cfg,
                                  const IdentifyFolders& identify, const KeysPlaces& places) {
    // Every node the host knows, with the folders that may hold its keys.
    std::set<std::string> ids;
    for (const config::NodeInstance& node : cfg.nodes.instances) ids.insert(node.id);
    for (std::string& id : folder_ids(places.runtime_dir, ".toml")) ids.insert(std::move(id));
    const std::vector<std::string> data_ids = folder_ids(places.data_dir, "");
    ids.insert(data_ids.begin(), data_ids.end());
    ids.insert(std::string(own_id));

    std::vector<std::pair<std::string, fs::path>> candidates;
    fs::path own_folder;
    for (const std::string& id : ids) {
        // A node whose runtime file cannot be read fails the command; a path that is no usable
        // folder has nothing to compare with.
        if (std::string reads = named_keys_path(id, &cfg, places).first; usable_keys_path(reads)) {
            if (id == own_id) own_folder = reads;
            candidates.emplace_back(id, std::move(reads));
        }
        if (id == own_id) continue;
        if (const config::NodeInstance* node = cfg.find_node(id); node && usable_keys_path(node->keys.path))
            candidates.emplace_back(id, node->keys.path);
        candidates.emplace_back(id, places.data_dir / id / "keys");
    }

    std::vector<fs::path> asked{folder};
    for (const auto& [id, path] : candidates) asked.push_back(path);
    const std::vector<FolderIdentity> seen = identify(asked);
    const fs::path text = folder_normal_text(folder);
    const auto same = [&](std::size_t i) {
        return seen.at(0) == seen.at(i + 1) || folder_normal_text(candidates[i].second) == text;
    };
    KeysFolderMatch match;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& [id, path] = candidates[i];
        if (!same(i)) continue;
        if (id == own_id && !own_folder.empty() && path == own_folder) {
            match.own = true;
        } else if (id != own_id && !match.other) {
            match.other = id;
        }
    }
    return match;
}

}  // namespace karvo::keys
