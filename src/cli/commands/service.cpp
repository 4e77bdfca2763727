#include "cli/commands/service.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "service/control.hpp"
#include "ui/output.hpp"

namespace karvo::cli {

namespace {

struct ControlCommand {
    const char* header;         // Starting Services
    std::string_view no_nodes;  // the list item value for an empty node list
    const char* progress;       // Starting
    const char* verb;           // start
    const char* past;           // started
    void (*operation)(const std::string&);
};

void run_control(const ControlCommand& c, const std::optional<std::vector<std::string>>& node_id) {
    ui::print_header(c.header);
    const std::vector<std::string> ids = resolve_node_ids(node_id);
    if (ids.empty()) {
        ui::print_list_item("Nodes", c.no_nodes);
        return;
    }
    std::vector<std::string> failed;
    for (const std::string& id : ids) {
        const std::string shown = config::display_node_id(id);
        ui::print_step(fmt::format("{} {}...", c.progress, shown));
        try {
            c.operation(id);
            ui::print_success(fmt::format("{} {}", shown, c.past));
        } catch (const KarvoError& e) {
            ui::print_error(fmt::format("Failed to {} {}: {}", c.verb, shown, e.message()));
            failed.push_back(id);
        }
    }
    if (!failed.empty()) {
        throw ChainedError(fmt::format("Failed to {} {} of {} node(s): {}", c.verb, failed.size(), ids.size(),
                                       join_ids(failed)));
    }
}

}  // namespace

std::vector<std::string> resolve_node_ids(const std::optional<std::vector<std::string>>& node_id) {
    if (node_id)
        for (const std::string& id : *node_id) config::validate_node_id(id);
    return given_or_enabled(node_id);
}

void handle_start(const std::optional<std::vector<std::string>>& node_id) {
    run_control(
        {"Starting Services", NO_NODES_RUN_SETUP, "Starting", "start", "started", service::start_service},
        node_id);
}

void handle_stop(const std::optional<std::vector<std::string>>& node_id) {
    run_control(
        {"Stopping Services", "No nodes configured.", "Stopping", "stop", "stopped", service::stop_service},
        node_id);
}

void handle_restart(const std::optional<std::vector<std::string>>& node_id) {
    run_control({"Restarting Services", "No nodes configured.", "Restarting", "restart", "restarted",
                 service::restart_service},
                node_id);
}

}  // namespace karvo::cli
