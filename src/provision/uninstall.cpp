#include "provision/uninstall.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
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
    // The ids of config.toml and of the unit files, in the order met, read before the files go.
    std::vector<std::string> config_ids;
    std::vector<std::string> unit_ids;
};

// stop_service with step 3's line for a failure; true when it stopped.
bool stop_node(const std::string& id) {
    try {
        service::stop_service(id);
        return true;
    } catch (const KarvoError& e) {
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
    for (const config::NodeInstance& node : cfg.nodes.instances) {
        units.config_ids.push_back(node.id);
        if (stop_node(node.id)) {
            units.stopped.insert(node.id);
        } else {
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
                ++failures;
                continue;
            }
            nodes.stopped.insert(id);
        }
        if (::unlink(unit.c_str()) != 0) {
            ui::print_warning("Could not remove " + printable(unit.string()) + ": " + os_error_text(errno));
            ++failures;
        }
    }
    return failures;
}

std::size_t purge_directories() {
    ui::print_step("Purging data and configuration...");
    const config::Paths paths = config::Paths::make();
    const stdfs::path node_configs(config::NODE_CONFIG_DIR);
    const std::pair<const stdfs::path&, const char*> dirs[] = {
        {paths.config_dir, "config dir"}, {paths.data_dir, "data dir"}, {node_configs, "config dir"}};
    std::size_t failures = 0;
    for (const auto& [dir, what] : dirs) {
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(dir, ec))) continue;
        stdfs::remove_all(dir, ec);
        if (ec) {
            ui::print_warning("Could not remove " + std::string(what) + " " + dir.string() + ": " +
                              error_text(ec));
            ++failures;
        } else {
            ui::print_success("Removed " + dir.string());
        }
    }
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
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    if (options.purge) outcome.failures += purge_directories();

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
