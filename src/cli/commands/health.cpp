#include "cli/commands/health.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "service/health.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

void print_report(const service::HealthReport& r) {
    ui::write_line("");
    ui::print_header(
        fmt::format("Health: {} - {}", config::display_node_id(r.id), r.healthy ? "HEALTHY" : "UNHEALTHY"));
    for (const auto& c : r.checks) {
        std::string line = fmt::format("  {} {}: {}", c.passed ? "✓" : "✗", c.name, c.message);
        if (c.latency_ms) line += fmt::format(" ({}ms)", *c.latency_ms);
        ui::write_line(line);
    }
}

}  // namespace

void handle_health(const std::optional<std::vector<std::string>>& node_id, bool json) {
    const std::vector<std::string> ids = given_or_enabled(node_id);
    if (ids.empty()) {
        // Other hosts parse --json: an empty fleet member is an empty array, never a text line.
        if (json) {
            print_json(service::to_json(std::vector<service::HealthReport>{}));
        } else {
            ui::print_list_item("Nodes", NO_NODES_RUN_SETUP);
        }
        // A check that checked nothing must not read as healthy: keepalived would keep the virtual
        // IP on a host whose config.toml is missing or lists no enabled node.
        throw ChainedError("No node to check");
    }

    std::vector<service::HealthReport> reports;
    std::vector<std::string> not_healthy;  // unhealthy or not checked at all
    for (const std::string& id : ids) {
        try {
            reports.push_back(service::check_node_health(id));
            if (!reports.back().healthy) not_healthy.push_back(id);
        } catch (const KarvoError& e) {
            if (!json) {
                ui::print_error(
                    fmt::format("Health check failed for {}: {}", config::display_node_id(id), e.message()));
            }
            not_healthy.push_back(id);
        }
    }

    if (json) {
        print_json(service::to_json(reports));
    } else {
        ui::print_header("Health Reports");
        for (const auto& r : reports) print_report(r);
        ui::write_line("");
        // A node that could not be checked counts as not healthy: "All 0 node(s) healthy" after
        // every check failed would read as a success.
        if (not_healthy.empty()) {
            ui::print_success(fmt::format("All {} node(s) healthy", reports.size()));
        } else {
            ui::print_warning(
                fmt::format("{}/{} nodes healthy", ids.size() - not_healthy.size(), ids.size()));
        }
    }

    if (!not_healthy.empty()) {
        throw ChainedError(fmt::format("{} of {} node(s) not healthy: {}", not_healthy.size(), ids.size(),
                                       join_ids(not_healthy)));
    }
}

}  // namespace karvo::cli
