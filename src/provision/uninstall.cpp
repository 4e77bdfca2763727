#include "provision/uninstall.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/system_files.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
#include "service/control.hpp"
#include "service/status.hpp"
#include "ui/output.hpp"
#include "ui/prompt.hpp"
#include "ui/style.hpp"

namespace karvo::provision {

namespace {

namespace stdfs = std::filesystem;

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Lists what will happen and asks; true to go on.
bool confirmed(bool purge) {
    ui::write_line("");
    ui::print_warning("This will:");
    ui::write_line("  - Stop all running node services");
    ui::write_line("  - Remove installed binaries (ossinet, lunoros, varekos)");
    if (purge) {
        ui::write_line("  - Delete all configuration files");
        ui::write_line("  - Delete all data (blockchain data, logs)");
        ui::print_warning("PURGE MODE: All data will be permanently deleted!");
    }
    ui::write_line("");
    return ui::confirm_default_no("Proceed with uninstall?");
}

// What the run learnt of the nodes' units, for the later steps: a unit file goes, and a node's data
// is purged, only once its unit is known to be stopped.
struct NodeUnits {
    std::set<std::string> stopped;
    // Whose stop failed, or whose unit could not be told stopped: they may still run.
    std::set<std::string> may_run;
    // The ids of config.toml and of the unit files, in the order met, read before the files go.
    std::vector<std::string> config_ids;
    std::vector<std::string> unit_ids;
    // config.toml as step 3 loaded it, for where each node keeps its keys; none when it failed.
    std::optional<config::Config> config;
};

// stop_service with step 3's line for a failure; true when it stopped. A stop that fails for a
// unit that does not run is no failure: a former run removed the unit files, and systemd no longer
// knowing the unit ("not loaded") would otherwise fail every later run.
bool stop_node(const std::string& id) {
    try {
        service::stop_service(id);
        return true;
    } catch (const KarvoError& e) {
        if (service::query_service_running(id).answer == service::UnitRunning::Stopped) return true;
        ui::print_error("Failed to stop " + config::display_node_id(id) + ": " + e.message());
        return false;
    }
}

std::size_t stop_services(NodeUnits& units) {
    ui::print_step("Stopping services...");
    config::Config cfg;
    try {
        cfg = config::Config::load();
    } catch (const KarvoError& e) {
        // Only the unit files tell which nodes run now; their step asks systemd about each.
        ui::print_error("Could not load configuration: " + e.message());
        return 1;
    }
    std::size_t failures = 0;
    units.config = cfg;
    for (const config::NodeInstance& node : cfg.nodes.instances) {
        units.config_ids.push_back(node.id);
        if (stop_node(node.id)) {
            units.stopped.insert(node.id);
        } else {
            units.may_run.insert(node.id);
            ++failures;
        }
    }
    if (failures == 0) ui::print_success("Services stopped");
    return failures;
}

std::size_t remove_binaries() {
    ui::print_step("Removing binaries...");
    std::size_t failures = 0;
    for (std::string_view name : UNINSTALL_BINARIES) {
        for (std::string_view dir : BINARY_DIRS) {
            const stdfs::path path = stdfs::path(dir) / name;
            std::error_code ec;
            // A dangling link is still something installed.
            if (!stdfs::exists(stdfs::symlink_status(path, ec))) continue;
            if (::unlink(path.c_str()) == 0) {
                ui::print_success("Removed " + path.string());
            } else {
                ui::print_warning("Could not remove " + path.string() + ": " + os_error_text(errno));
                ++failures;
            }
        }
    }
    return failures;
}

// Whether a unit whose node step 3 did not stop is stopped now, stopping it when it runs: the node
// list is one HOME's, the units are the host's, and a unit file deleted under a running node leaves
// it running with nothing to stop it by. False, said and to be counted, when it may still run.
bool unit_stopped(const std::string& id, const stdfs::path& unit) {
    const service::UnitRunningAnswer state = service::query_service_running(id);
    switch (state.answer) {
        case service::UnitRunning::Stopped:
            return true;
        case service::UnitRunning::Running:
            return stop_node(id);
        case service::UnitRunning::Unknown:
            break;
    }
    ui::print_warning("Could not remove " + printable(unit.string()) + ": cannot tell whether " +
                      printable(config::service_name(id)) + " is running: " + state.cause);
    return false;
}

std::size_t remove_units(NodeUnits& nodes) {
    ui::print_step("Removing systemd services...");
    const stdfs::path dir(UNIT_DIR);
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return 0;
        ui::print_warning("Could not list " + dir.string() + ": " + error_text(ec));
        return 1;
    }
    constexpr std::string_view prefix = "karvo-";
    constexpr std::string_view suffix = ".service";
    std::vector<stdfs::path> units;
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().native());
        if (name.starts_with(prefix) && name.ends_with(suffix)) units.push_back(it->path());
    }
    std::sort(units.begin(), units.end());
    std::size_t failures = 0;
    for (const stdfs::path& unit : units) {
        const std::string name = utf8_lossy(unit.filename().native());
        const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        nodes.unit_ids.push_back(id);
        if (!nodes.stopped.contains(id)) {
            if (!unit_stopped(id, unit)) {
                nodes.may_run.insert(id);
                ++failures;
                continue;
            }
            nodes.stopped.insert(id);
            nodes.may_run.erase(id);
        }
        if (::unlink(unit.c_str()) != 0) {
            ui::print_warning("Could not remove " + printable(unit.string()) + ": " + os_error_text(errno));
            ++failures;
        }
    }
    return failures;
}

// The ids of the runtime files in /etc/karvo/nodes, read before the folder goes: a node another
// HOME set up is known here alone.
std::vector<std::string> runtime_file_ids() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (stdfs::directory_iterator it(config::NODE_CONFIG_DIR, ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().native());
        if (name.ends_with(".toml")) ids.push_back(name.substr(0, name.size() - 5));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The nodes whose own data the purge removes: config.toml's, the unit files', the runtime files',
// valid and not karvo's own ids, each once, in the order met.
std::vector<std::string> purged_node_ids(const NodeUnits& nodes,
                                         const std::vector<std::string>& runtime_ids) {
    std::vector<std::string> ids;
    for (const auto* list : {&nodes.config_ids, &nodes.unit_ids, &runtime_ids})
        for (const std::string& id : *list)
            if (config::is_valid_node_id(id) && !config::is_reserved_node_id(id) &&
                std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    return ids;
}

// A folder of the node files, opened so that no link the service user planted is followed; nullopt
// when it is not there, and when it cannot be opened (then `error` says why).
std::optional<SafeDir> open_present(const stdfs::path& path, std::string& error) {
    try {
        return SafeDir::open(path);
    } catch (const IoError& e) {
        if (e.raw_os_error() != ENOENT) error = e.message();
        return std::nullopt;
    }
}

// Whether the folder holds `name`; an entry that cannot be looked at counts as there, so that the
// attempt to remove it says why it stays.
bool holds(const std::optional<SafeDir>& dir, std::string_view name) {
    if (!dir) return false;
    try {
        return dir->stat(name).has_value();
    } catch (const IoError&) {
        return true;
    }
}

// The folders of every node's own files, each opened once for the whole purge.
struct NodeFileDirs {
    std::optional<SafeDir> data, logs, logrotate;
    std::string data_error, logs_error, logrotate_error;
    std::vector<std::string> log_names;  // the entries of the log folder, sorted

    NodeFileDirs()
        : data(open_present(config::SERVICE_DATA_DIR, data_error)),
          logs(open_present(config::SERVICE_LOG_DIR, logs_error)),
          logrotate(open_present(config::LOGROTATE_DIR, logrotate_error)) {
        if (!logs) return;
        try {
            log_names = logs->entries();
        } catch (const IoError& e) {
            logs_error = e.message();
            logs.reset();
        }
        std::sort(log_names.begin(), log_names.end());
    }
};

// Removes `name` in `dir` (a tree when `tree`), saying so; the count of failures (0 or 1). The
// warning calls a tree `what` ("data dir").
std::size_t remove_entry(const std::optional<SafeDir>& dir, const stdfs::path& parent,
                         const std::string& name, const std::string& open_error, bool tree,
                         std::string_view what = "data dir") {
    const std::string shown = printable((parent / name).string());
    const std::string failed = tree ? fmt::format("Could not remove {} ", what) : "Could not remove ";
    if (!dir) {
        if (open_error.empty()) return 0;
        ui::print_warning(failed + shown + ": " + open_error);
        return 1;
    }
    try {
        if (!(tree ? dir->remove_tree(name) : dir->remove(name))) return 0;
    } catch (const IoError& e) {
        ui::print_warning(failed + shown + ": " + e.message());
        return 1;
    }
    ui::print_success("Removed " + shown);
    return 0;
}

// A node's own folder under /var/lib/karvo (keys and ledger), its log with the rotations and its
// logrotate file. A node that may still run keeps all of it: its service would go on writing in a
// folder that is going, and its keys are still in use.
std::size_t purge_node(const std::string& id, const NodeFileDirs& dirs, const NodeUnits& nodes) {
    std::vector<std::string> logs;
    for (const std::string& name : dirs.log_names)
        if (is_node_log_name(name, id)) logs.push_back(name);
    const std::string rotate = config::service_name(id);
    if (nodes.may_run.contains(id)) {
        if (!holds(dirs.data, id) && logs.empty() && !holds(dirs.logrotate, rotate)) return 0;
        ui::print_warning("Could not remove data dir " + printable(config::node_data_dir(id).string()) +
                          ": " + printable(rotate) + " may still be running");
        return 1;
    }
    std::size_t failures = remove_entry(dirs.data, config::SERVICE_DATA_DIR, id, dirs.data_error, true);
    if (!dirs.logs_error.empty()) {
        // The folder could not be read: its logs can be neither found nor removed.
        failures += remove_entry(std::nullopt, config::SERVICE_LOG_DIR, id + ".log", dirs.logs_error, false);
    }
    for (const std::string& name : logs)
        failures += remove_entry(dirs.logs, config::SERVICE_LOG_DIR, name, "", false);
    failures += remove_entry(dirs.logrotate, config::LOGROTATE_DIR, rotate, dirs.logrotate_error, false);
    return failures;
}

// /etc/karvo once the purge left it empty; anything still in it (the HA pair's file) keeps it, and
// so does a mount there, which is the operator's.
std::size_t remove_product_config_dir() {
    const stdfs::path dir = stdfs::path(config::NODE_CONFIG_DIR).parent_path();
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) return 0;
    const bool empty = stdfs::is_empty(dir, ec);
    if (!ec && !empty) return 0;
    if (!ec && ::rmdir(dir.c_str()) == 0) {
        ui::print_success("Removed " + dir.string());
        return 0;
    }
    const int err = ec ? ec.value() : errno;
    if (err == ENOENT || err == ENOTEMPTY || err == EEXIST || err == EBUSY) return 0;
    ui::print_warning("Could not remove " + dir.string() + ": " + os_error_text(err));
    return 1;
}

// Removes the folder `dir` with all it holds, from the folder above: any depth, no link in it
// followed, and on the folder's own mount. The warning calls it `what` ("config dir").
std::size_t remove_folder(const stdfs::path& dir, std::string_view what) {
    const stdfs::path parent = dir.parent_path();
    std::string open_error;
    const std::optional<SafeDir> folder = open_present(parent, open_error);
    return remove_entry(folder, parent, dir.filename().string(), open_error, true, what);
}

// The ids of `names` that are in `kept`, in the order of `names`, each once.
std::vector<std::string> kept_among(const std::vector<std::string>& names,
                                    const std::vector<std::string>& kept) {
    std::vector<std::string> found;
    for (const std::string& id : names)
        if (std::find(kept.begin(), kept.end(), id) != kept.end() &&
            std::find(found.begin(), found.end(), id) == found.end())
            found.push_back(id);
    return found;
}

// A folder whose files name nodes (config.toml, the runtime files) is the purge's only record of
// them: while a node it names keeps data here, it stays, so that the next run finds that data.
std::size_t remove_naming_folder(const stdfs::path& dir, std::string_view what,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& kept) {
    const std::vector<std::string> still = kept_among(names, kept);
    if (still.empty()) return remove_folder(dir, what);
    std::string ids;
    for (const std::string& id : still) ids += (ids.empty() ? "" : ", ") + config::display_node_id(id);
    ui::print_warning("Kept " + printable(dir.string()) + ": it names " + ids +
                      ", whose data is still there");
    return 0;
}

// The folders of /var/lib/karvo that look like a node's but that no file named: the purge cannot
// tell them from the operator's own, so each is named and left whole.
std::size_t report_unnamed_folders(const NodeFileDirs& dirs, const std::vector<std::string>& named_ids) {
    if (!dirs.data) return 0;
    std::vector<std::string> names;
    try {
        names = dirs.data->entries();
    } catch (const IoError& e) {
        ui::print_warning("Could not list " + std::string(config::SERVICE_DATA_DIR) + ": " + e.message());
        return 1;
    }
    std::sort(names.begin(), names.end());
    std::size_t left = 0;
    for (const std::string& name : names) {
        if (!config::is_valid_node_id(name) || config::is_reserved_node_id(name)) continue;
        if (std::find(named_ids.begin(), named_ids.end(), name) != named_ids.end()) continue;
        std::optional<struct stat> st;
        try {
            st = dirs.data->stat(name);
        } catch (const IoError&) {
            continue;  // gone, or not to be looked at: nothing to say it is a folder
        }
        if (!st || !S_ISDIR(st->st_mode)) continue;
        ui::print_warning("Left " + printable((config::node_data_dir(name)).string()) +
                          ": no file names it a node; remove it by hand if it is one");
        ++left;
    }
    return left;
}

// A node's keys folder as the purge found it before anything went (keys::node_keys_folder, read
// while the runtime files and config.toml that name it are there), walked as root walks it (root's
// links followed, another user's not) and held open: the purge removes nothing outside its own
// folders, and what still stands of the folder afterwards is where the node's keys stay.
struct HeldKeysFolder {
    std::string id;
    std::string unknown;  // why the folder cannot be found; the rest is unset then
    std::filesystem::path path;
    karvo::keys::ReachedFolder reached;
};

std::vector<HeldKeysFolder> hold_keys_folders(const std::vector<std::string>& ids, const NodeUnits& nodes) {
    std::vector<HeldKeysFolder> held;
    for (const std::string& id : ids) {
        // A node that may still run keeps all of its own, and is said so.
        if (nodes.may_run.contains(id)) continue;
        HeldKeysFolder folder{id, {}, {}, {}};
        try {
            folder.path = karvo::keys::node_keys_folder(id, nodes.config ? &*nodes.config : nullptr);
            folder.reached = karvo::keys::reach_folder(folder.path);
        } catch (const KarvoError& e) {
            folder.unknown = e.message();
        }
        held.push_back(std::move(folder));
    }
    return held;
}

// The key files (a node's own names, and the copies kept of the keys they replaced) that `dir` holds.
bool holds_key_files(const SafeDir& dir) {
    std::vector<std::string> names;
    try {
        names = dir.entries();
    } catch (const IoError& e) {
        // A folder the purge removed is listed as gone; one not to be looked at may hold them.
        return !(e.raw_os_error() && is_not_found_error(*e.raw_os_error()));
    }
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return std::any_of(karvo::keys::kNodeKeyFiles.begin(), karvo::keys::kNodeKeyFiles.end(), [&](std::string_view key) {
            return name == key || name.starts_with(std::string(key) + ".replaced-");
        });
    });
}

// Where the purge's own folders that still stand lie now: those whose removal failed (and said
// so), and those it keeps while they name a node whose data stays.
std::vector<stdfs::path> standing_purge_folders(const std::vector<std::string>& ids) {
    const config::Paths paths = config::Paths::make();
    std::vector<stdfs::path> folders{paths.config_dir, paths.data_dir, stdfs::path(config::NODE_CONFIG_DIR)};
    for (const std::string& id : ids) folders.push_back(config::node_data_dir(id));
    std::vector<stdfs::path> standing;
    for (const stdfs::path& folder : folders) {
        const karvo::keys::ReachedFolder reached = karvo::keys::reach_folder(folder);
        if (!reached.identity.rest.empty()) continue;
        if (std::optional<stdfs::path> at = karvo::keys::reached_path(reached)) standing.push_back(std::move(*at));
    }
    return standing;
}

bool lies_beneath(const stdfs::path& path, const stdfs::path& folder) {
    const stdfs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// What the purge left of each node's keys, named: a folder that still holds key files outside
// karvo's folders (a custom folder, the disk root's link led to; one within a folder of the purge's
// that stands, as a bind mount at the node's own "keys", is named by that folder's removal), a
// folder that cannot be looked in, and one that cannot be found at all. Each is an item left. A
// folder two nodes share is named once.
std::size_t report_kept_keys(const std::vector<HeldKeysFolder>& held, const std::vector<std::string>& ids) {
    std::size_t left = 0;
    std::vector<karvo::keys::FolderIdentity> named;
    const std::vector<stdfs::path> standing = standing_purge_folders(ids);
    constexpr std::string_view by_hand = "remove its keys by hand once they are backed up";
    for (const HeldKeysFolder& folder : held) {
        const std::string id = config::display_node_id(folder.id);
        if (!folder.unknown.empty()) {
            ui::print_warning(
                fmt::format("Could not find node {}'s keys folder ({}): {}", id, printable(folder.unknown), by_hand));
            ++left;
            continue;
        }
        const karvo::keys::ReachedFolder& reached = folder.reached;
        if (!reached.folder) continue;
        if (std::find(named.begin(), named.end(), reached.identity) != named.end()) continue;
        const std::optional<stdfs::path> where = karvo::keys::reached_path(reached);
        const std::string shown = printable(utf8_lossy(where.value_or(folder.path).native()));
        if (!reached.identity.rest.empty()) {
            // The walk stopped short of the folder. A part missing (or a file on the way) is missing
            // for the node too; a folder or another user's link that still stands hides what it
            // leads to.
            const std::string first = stdfs::path(reached.identity.rest).begin()->string();
            bool hides = true;
            try {
                const std::optional<struct stat> st = reached.folder->stat(first);
                hides = st && (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode));
            } catch (const IoError&) {
            }
            if (!hides) continue;
            named.push_back(reached.identity);
            ui::print_warning(fmt::format("Could not look in node {}'s keys folder {}: {}", id, shown, by_hand));
            ++left;
            continue;
        }
        if (!holds_key_files(*reached.folder)) continue;
        if (where && std::any_of(standing.begin(), standing.end(),
                                 [&](const stdfs::path& in) { return lies_beneath(*where, in); }))
            continue;
        named.push_back(reached.identity);
        ui::print_warning(fmt::format("Kept node {}'s keys in {} (outside karvo's folders): remove them by hand once "
                                      "they are backed up",
                                      id, shown));
        ++left;
    }
    return left;
}

// Each node's own data first, then the files that name the nodes: a run ended on the way (killed,
// or failing on a node's folder) leaves every node whose data is still there named, and the next
// run removes it. The nodes' keys folders are found first and told of last, once all is gone that
// goes.
std::size_t purge_directories(const NodeUnits& nodes) {
    ui::print_step("Purging data and configuration...");
    const std::vector<std::string> runtime_ids = runtime_file_ids();
    const std::vector<std::string> ids = purged_node_ids(nodes, runtime_ids);
    const std::vector<HeldKeysFolder> keys = hold_keys_folders(ids, nodes);
    std::size_t failures = 0;
    std::vector<std::string> kept;
    {
        const NodeFileDirs node_dirs;
        for (const std::string& id : ids) {
            const std::size_t failed = purge_node(id, node_dirs, nodes);
            if (failed > 0) kept.push_back(id);
            failures += failed;
        }
        failures += report_unnamed_folders(node_dirs, ids);
    }
    const config::Paths paths = config::Paths::make();
    failures += remove_naming_folder(paths.config_dir, "config dir", nodes.config_ids, kept);
    failures += remove_folder(paths.data_dir, "data dir");
    failures += remove_naming_folder(stdfs::path(config::NODE_CONFIG_DIR), "config dir", runtime_ids, kept);
    failures += remove_product_config_dir();
    failures += report_kept_keys(keys, ids);
    return failures;
}

}  // namespace

bool is_node_log_name(std::string_view name, std::string_view id) {
    const std::string log = std::string(id) + ".log";
    if (!name.starts_with(log)) return false;
    std::string_view rest = name.substr(log.size());
    if (rest.empty()) return true;
    if (!rest.starts_with('.')) return false;
    rest.remove_prefix(1);
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    return !rest.empty() &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

UninstallOutcome run_uninstall(const UninstallOptions& options) {
    ui::print_header("Uninstall Karvo");
    UninstallOutcome outcome;
    if (!options.yes && !confirmed(options.purge)) {
        ui::print_list_item("Cancelled", "No changes made");
        outcome.cancelled = true;
        return outcome;
    }

    NodeUnits units;
    outcome.failures += stop_services(units);
    outcome.failures += remove_binaries();
    outcome.failures += remove_units(units);
    if (options.purge) outcome.failures += purge_directories(units);

    if (outcome.failures == 0) {
        ui::write_line("");
        ui::print_success("Uninstall complete");
    }
    if (!options.purge) {
        ui::write_line("");
        ui::print_list_item("Note",
                            "Configuration and data were preserved. Use --purge to remove everything.");
    }
    ui::write_line("");
    ui::print_list_item("karvo binary", "The karvo binary itself was not removed. To remove it:");
    ui::write_line("  sudo rm /usr/local/bin/karvo");
    return outcome;
}

}  // namespace karvo::provision
