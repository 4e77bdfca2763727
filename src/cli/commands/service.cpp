#include "cli/commands/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "service/control.hpp"
#include "service/health.hpp"
#include "service/logs.hpp"
#include "service/status.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

constexpr std::string_view kNoNodesSetup = "No nodes configured. Run 'karvo setup' first.";

struct ControlCommand {
    const char* header;    // Starting Services
    const char* no_nodes;  // the list item value for an empty node list
    const char* progress;  // Starting
    const char* verb;      // start
    const char* past;      // started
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
        ui::print_step(fmt::format("{} {}...", c.progress, id));
        try {
            c.operation(id);
            ui::print_success(fmt::format("{} {}", id, c.past));
        } catch (const KarvoError& e) {
            ui::print_error(fmt::format("Failed to {} {}: {}", c.verb, id, e.message()));
            failed.push_back(id);
        }
    }
    if (!failed.empty()) {
        throw ChainedError(fmt::format("Failed to {} {} of {} node(s): {}", c.verb, failed.size(), ids.size(),
                                       fmt::join(failed, ", ")));
    }
}

// The ids given when there is at least one, else the enabled instances of config.toml in file order.
std::vector<std::string> given_or_enabled(const std::optional<std::vector<std::string>>& node_id) {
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

void print_json(const Json& value) { ui::write_out(to_pretty_json(value) + "\n"); }

struct Symbol {
    const char* colour;
    const char* glyph;
};

Symbol state_symbol(service::ServiceState state) {
    using service::ServiceState;
    switch (state) {
        case ServiceState::Active:
            return {"\x1b[32m", "●"};
        case ServiceState::Inactive:
            return {"\x1b[90m", "○"};
        case ServiceState::Failed:
            return {"\x1b[31m", "×"};
        default:
            return {"\x1b[33m", "◐"};
    }
}

// The compact view writes its colour codes whatever the terminal; the detailed view has none.
std::string state_line(const service::ServiceStatus& s, bool coloured) {
    const Symbol sym = state_symbol(s.state);
    const std::string mark =
        coloured ? fmt::format("{}{}\x1b[0m", sym.colour, sym.glyph) : std::string(sym.glyph);
    return fmt::format("{} {} ({})", mark, s.id, service::state_name(s.state));
}

void print_detailed(const service::ServiceStatus& s) {
    ui::write_line(state_line(s, false));
    if (s.running) {
        if (s.pid) ui::print_kv("  PID", std::to_string(*s.pid));
        if (s.uptime_secs) ui::print_kv("  Uptime", service::format_uptime(*s.uptime_secs));
        if (s.memory_bytes) ui::print_kv("  Memory", service::format_memory(*s.memory_bytes));
        if (s.cpu_percent) ui::print_kv("  CPU", fmt::format("{:.1f}%", *s.cpu_percent));
    }
    ui::print_kv("  Boot", s.enabled ? "enabled" : "disabled");
    if (s.status_text) ui::print_kv("  Status", *s.status_text);
    ui::write_line("");
}

void print_report(const service::HealthReport& r) {
    ui::write_line("");
    ui::print_header(fmt::format("Health: {} - {}", r.id, r.healthy ? "HEALTHY" : "UNHEALTHY"));
    for (const auto& c : r.checks) {
        std::string line = fmt::format("  {} {}: {}", c.passed ? "✓" : "✗", c.name, c.message);
        if (c.latency_ms) line += fmt::format(" ({}ms)", *c.latency_ms);
        ui::write_line(line);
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
        {"Starting Services", kNoNodesSetup.data(), "Starting", "start", "started", service::start_service},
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

void handle_status(bool detailed, bool json) {
    const std::vector<service::ServiceStatus> all = service::get_all_status();
    if (json) {
        print_json(service::to_json(all));
        return;
    }
    if (all.empty()) {
        ui::print_list_item("Nodes", kNoNodesSetup);
        return;
    }
    ui::print_header("Node Status");
    if (detailed) {
        for (const auto& s : all) print_detailed(s);
    } else {
        ui::write_line("");
        for (const auto& s : all) ui::write_line(state_line(s, true));
    }
    std::size_t running = 0;
    for (const auto& s : all) running += s.running ? 1 : 0;
    ui::write_line("");
    ui::print_list_item("Summary", fmt::format("{}/{} nodes running", running, all.size()));
}

void handle_health(const std::optional<std::vector<std::string>>& node_id, bool json) {
    const std::vector<std::string> ids = given_or_enabled(node_id);
    if (ids.empty()) {
        // Other hosts parse --json: an empty fleet member is an empty array, never a text line.
        if (json) {
            print_json(service::to_json(std::vector<service::HealthReport>{}));
        } else {
            ui::print_list_item("Nodes", kNoNodesSetup);
        }
        return;
    }

    std::vector<service::HealthReport> reports;
    std::vector<std::string> not_healthy;  // unhealthy or not checked at all
    for (const std::string& id : ids) {
        try {
            reports.push_back(service::check_node_health(id));
            if (!reports.back().healthy) not_healthy.push_back(id);
        } catch (const KarvoError& e) {
            if (!json) ui::print_error(fmt::format("Health check failed for {}: {}", id, e.message()));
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
            ui::print_warning(fmt::format("{}/{} nodes healthy", ids.size() - not_healthy.size(), ids.size()));
        }
    }

    if (!not_healthy.empty()) {
        throw ChainedError(fmt::format("{} of {} node(s) not healthy: {}", not_healthy.size(), ids.size(),
                                       fmt::join(not_healthy, ", ")));
    }
}

void handle_logs(const std::string& node_id, std::uint64_t lines, bool follow) {
    try {
        service::show_logs(node_id, lines == 0 ? std::nullopt : std::optional<std::uint64_t>(lines), follow);
    } catch (const KarvoError& e) {
        throw ChainedError(e.message());
    }
}

}  // namespace karvo::cli
