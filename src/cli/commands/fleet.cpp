#include "cli/commands/fleet.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "cli/commands/not_built.hpp"
#include "fleet/config.hpp"
#include "ui/columns.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

using fleet::FleetCommands;
using fleet::FleetConfig;
using fleet::NodeConfig;

std::filesystem::path chosen(const std::optional<std::string>& path) {
    return path ? std::filesystem::path(*path) : fleet::fleet_config_path();
}

bool file_exists(const std::filesystem::path& path) {
    return io_as_karvo([&] { return path_exists(path); });
}

constexpr std::array<ui::Column, 5> LIST_COLUMNS = {{{20, ui::Align::Left},
                                                     {30, ui::Align::Left},
                                                     {6, ui::Align::Right},
                                                     {10, ui::Align::Left},
                                                     {10, ui::Align::Left}}};

std::string list_row(const std::vector<std::string>& cells) { return ui::table_row(LIST_COLUMNS, cells); }

FleetConfig example_fleet() {
    FleetConfig config;
    config.name = "my-fleet";
    config.nodes = {NodeConfig{"node-01", "192.168.1.10", {}, {}, {}, "validator"},
                    NodeConfig{"node-02", "192.168.1.11", {}, {}, {}, "prover"}};
    return config;
}

}  // namespace

void fleet_list(const FleetCommands::List& args) {
    const FleetConfig config =
        args.config ? fleet::parse_fleet_config(*args.config) : fleet::load_fleet_config();
    if (args.json) {
        std::string text;
        try {
            // Strict: a key path that is not UTF-8 must fail, not print as something else.
            text = json_array_of(config.nodes).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            throw KarvoError::config(std::string("JSON serialization failed: ") + e.what());
        }
        ui::write_line(text);
        return;
    }
    ui::write_line("Fleet: " + config.name);
    ui::write_line("");
    ui::write_line(list_row({"ID", "HOST", "PORT", "ROLE", "ENABLED"}));
    std::string rule;
    for (int i = 0; i < 80; ++i) rule += "\u2500";
    ui::write_line(rule);
    for (const auto& node : config.nodes) {
        ui::write_line(list_row({node.id, node.host, std::to_string(node.port.value_or(config.ssh.port)),
                                 node.role.value_or("-"), node.enabled ? "yes" : "no"}));
    }
}

void fleet_add(const FleetCommands::Add& args) {
    const std::filesystem::path path = chosen(args.config);
    FleetConfig config = file_exists(path) ? fleet::parse_fleet_config(path) : FleetConfig{};
    const bool taken = std::any_of(config.nodes.begin(), config.nodes.end(),
                                   [&](const NodeConfig& n) { return n.id == args.id; });
    if (taken) throw KarvoError::config("Node '" + args.id + "' already exists");
    config.nodes.push_back(NodeConfig{args.id, args.host, args.port, args.user, {}, args.role});
    fleet::save_fleet_config(config, path);
    ui::write_line("Added node '" + args.id + "' to fleet");
}

void fleet_remove(const FleetCommands::Remove& args) {
    const std::filesystem::path path = chosen(args.config);
    FleetConfig config = fleet::parse_fleet_config(path);
    const auto it = std::find_if(config.nodes.begin(), config.nodes.end(),
                                 [&](const NodeConfig& n) { return n.id == args.id; });
    if (it == config.nodes.end()) throw KarvoError::config("Node '" + args.id + "' not found");
    config.nodes.erase(it);
    fleet::save_fleet_config(config, path);
    ui::write_line("Removed node '" + args.id + "' from fleet");
}

void fleet_init(const FleetCommands::Init& args) {
    const std::filesystem::path path = chosen(args.output);
    if (file_exists(path)) throw KarvoError::config("Configuration already exists at " + path.string());
    fleet::save_fleet_config(example_fleet(), path);
    ui::write_line("Created fleet configuration at: " + path.string());
    ui::write_line("");
    ui::write_line("Edit the file to add your nodes, then use:");
    ui::write_line("  karvo fleet ping    # Check connectivity");
    ui::write_line("  karvo fleet status  # View fleet status");
}

void handle_fleet(const fleet::FleetCommands& command) {
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, FleetCommands::List>)
                fleet_list(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Add>)
                fleet_add(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Remove>)
                fleet_remove(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Init>)
                fleet_init(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Status>)
                not_built("fleet status");
            else if constexpr (std::is_same_v<T, FleetCommands::Ping>)
                not_built("fleet ping");
            else if constexpr (std::is_same_v<T, FleetCommands::Exec>)
                not_built("fleet exec");
            else
                not_built("fleet update");
        },
        command.command);
}

}  // namespace karvo::cli
