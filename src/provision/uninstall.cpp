#include "provision/uninstall.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "service/control.hpp"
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

std::size_t stop_services() {
    ui::print_step("Stopping services...");
    config::Config cfg;
    try {
        cfg = config::Config::load();
    } catch (const KarvoError& e) {
        // The units would go on running from deleted unit files: say so.
        ui::print_error("Could not load configuration: " + e.message());
        return 1;
    }
    std::size_t failures = 0;
    for (const config::NodeInstance& node : cfg.nodes.instances) {
        try {
            service::stop_service(node.id);
        } catch (const KarvoError& e) {
            ui::print_error("Failed to stop " + config::display_node_id(node.id) + ": " + e.message());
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

std::size_t remove_units() {
    ui::print_step("Removing systemd services...");
    const stdfs::path dir(UNIT_DIR);
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return 0;
        ui::print_warning("Could not list " + dir.string() + ": " + error_text(ec));
        return 1;
    }
    std::vector<stdfs::path> units;
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().native());
        if (name.starts_with("karvo-") && name.ends_with(".service")) units.push_back(it->path());
    }
    std::sort(units.begin(), units.end());
    std::size_t failures = 0;
    for (const stdfs::path& unit : units) {
        if (::unlink(unit.c_str()) != 0) {
            ui::print_warning("Could not remove " + unit.string() + ": " + os_error_text(errno));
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

UninstallOutcome run_uninstall(const UninstallOptions& options) {
    ui::print_header("Uninstall Karvo");
    UninstallOutcome outcome;
    if (!options.yes && !confirmed(options.purge)) {
        ui::print_list_item("Cancelled", "No changes made");
        outcome.cancelled = true;
        return outcome;
    }

    outcome.failures += stop_services();
    outcome.failures += remove_binaries();
    outcome.failures += remove_units();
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
