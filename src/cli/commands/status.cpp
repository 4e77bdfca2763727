/*
 * Takes one snapshot of all nodes and renders it as JSON, a compact list or a detailed list. JSON
 * returns before any header or summary is written, so those lines never mix with the array. Both
 * text views build their first line with state_line, and the closing count comes from the same
 * snapshot.
 */
#include "cli/commands/status.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "service/status.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

// Both pointers refer to string literals, so a Symbol owns nothing and can be copied freely.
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
            // Takes every state not named above, so a new enumerator shows the yellow half circle
            // until it gets its own case.
            return {"\x1b[33m", "◐"};
    }
}

// The compact view writes its colour codes whatever the terminal; the detailed view has none.
std::string state_line(const service::ServiceStatus& s, bool coloured) {
    const Symbol sym = state_symbol(s.state);
    const std::string mark =
        coloured ? fmt::format("{}{}\x1b[0m", sym.colour, sym.glyph) : std::string(sym.glyph);
    return fmt::format("{} {} ({})", mark, config::display_node_id(s.id), service::state_name(s.state));
}

void print_detailed(const service::ServiceStatus& s) {
    ui::write_line(state_line(s, false));
    // An absent figure drops its line instead of showing a zero.
    if (s.running) {
        if (s.pid) ui::print_kv("  PID", std::to_string(*s.pid));
        if (s.uptime_secs) ui::print_kv("  Uptime", format_duration(*s.uptime_secs));
        if (s.memory_bytes) ui::print_kv("  Memory", service::format_memory(*s.memory_bytes));
        if (s.cpu_percent) ui::print_kv("  CPU", fmt::format("{:.1f}%", *s.cpu_percent));
    }
    ui::print_kv("  Boot", s.enabled ? "enabled" : "disabled");
    if (s.status_text) ui::print_kv("  Status", *s.status_text);
    ui::write_line("");
}

}  // namespace

void handle_status(bool detailed, bool json) {
    const std::vector<service::ServiceStatus> all = service::get_all_status();
    // Stands before the empty test, so a host without nodes still gets JSON rather than the plain
    // hint.
    if (json) {
        print_json(service::to_json(all));
        return;
    }
    if (all.empty()) {
        ui::print_list_item("Nodes", NO_NODES_RUN_SETUP);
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
    // Counts the running flag, not the state: three nodes with two flags set give "2/3 nodes
    // running".
    for (const auto& s : all) running += s.running ? 1 : 0;
    ui::write_line("");
    ui::print_list_item("Summary", fmt::format("{}/{} nodes running", running, all.size()));
}

}  // namespace karvo::cli
