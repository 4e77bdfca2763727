/*
 * Holds helpers shared by the node commands: choosing the node ids to work on, and writing JSON or
 * a joined id list.
 */
#include "cli/commands/nodes.hpp"

#include "base/error.hpp"
#include "config/config.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

std::vector<std::string> given_or_enabled(const std::optional<std::vector<std::string>>& node_id) {
    // An option that is present but empty counts as not given. Explicit ids return before the
    // configuration is loaded, so they may name a disabled node.
    if (node_id && !node_id->empty()) return *node_id;
    config::Config cfg;
    try {
        cfg = config::Config::load();
    } catch (const KarvoError& e) {
        throw with_config_load_context(e);
    }
    std::vector<std::string> ids;
    for (const auto& node : cfg.nodes.instances) {
        if (node.enabled) ids.push_back(node.id);
    }
    return ids;
}

void print_json(const Json& value) { ui::write_document(to_pretty_json(value) + "\n"); }

std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out += ", ";
        out += config::display_node_id(id);
    }
    return out;
}

}  // namespace karvo::cli
