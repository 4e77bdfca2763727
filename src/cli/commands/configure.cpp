/*
 * Answers `karvo configure` in one of three ways, with the listing taking precedence: when both a
 * node id and the list flag are given, the id is not even validated.
 */
#include "cli/commands/configure.hpp"

#include "base/error.hpp"
#include "config/config.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

void handle_configure(const std::optional<std::string>& node_id, bool list) {
    if (list) {
        config::Config cfg;
        try {
            cfg = config::Config::load();
        } catch (const KarvoError& e) {
            // Only KarvoError is rewrapped; an exception of another kind passes through unchanged.
            throw ChainedError(e);
        }
        // A configuration without nodes is a normal result: the message is printed and the handler
        // returns without an error.
        if (cfg.nodes.instances.empty()) {
            ui::write_line("No nodes configured.");
            return;
        }
        ui::write_line("Configured nodes:");
        for (const auto& node : cfg.nodes.instances) {
            ui::write_line("  - " + config::display_node_id(node.id) + " (" +
                           std::string(config::role_display_name(node.role)) + ", " +
                           (node.enabled ? "enabled" : "disabled") + ")");
        }
        return;
    }
    if (node_id) {
        try {
            config::validate_node_id(*node_id);
        } catch (const KarvoError& e) {
            throw ChainedError(e);
        }
        ui::write_line("Node configuration will be implemented in Phase 3");
        return;
    }
    ui::write_line("Use --list to see configured nodes");
}

}  // namespace karvo::cli
