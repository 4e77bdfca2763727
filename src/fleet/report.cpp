#include "fleet/report.hpp"

#include <fmt/format.h>

#include <array>

#include "base/json.hpp"
#include "base/printable.hpp"
#include "base/time.hpp"
#include "ui/columns.hpp"

namespace karvo::fleet {

namespace {

using ui::Align;

constexpr std::array<ui::Column, 6> DASHBOARD_COLUMNS = {{{20, Align::Left},
                                                          {12, Align::Left},
                                                          {10, Align::Left},
                                                          {10, Align::Right},
                                                          {8, Align::Right},
                                                          {8, Align::Right}}};

std::string state_cell(NodeState state) {
    switch (state) {
        case NodeState::Healthy:
            return "✓ healthy";
        case NodeState::Unhealthy:
            return "✗ unhealthy";
        case NodeState::Unreachable:
            break;
    }
    return "? unreachable";
}

template <typename T>
std::string or_dash(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, std::string>)
        return *v;
    else
        return std::to_string(*v);
}

std::size_t succeeded(const std::vector<OperationResult>& results) {
    std::size_t n = 0;
    for (const auto& r : results) n += r.success ? 1 : 0;
    return n;
}

std::string counts(const std::vector<OperationResult>& results) {
    const std::size_t ok = succeeded(results);
    return fmt::format("{} succeeded, {} failed", ok, results.size() - ok);
}

}  // namespace

std::string render_dashboard(const FleetStatus& s) {
    const double health = s.total_nodes == 0 ? 100.0
                                             : static_cast<double>(s.healthy_nodes) /
                                                   static_cast<double>(s.total_nodes) * 100.0;
    std::string out;
    out += "Fleet: " + printable(s.fleet_name) + "\n";
    out += "Timestamp: " + format_utc(s.timestamp, "%Y-%m-%d %H:%M:%S UTC") + "\n";
    out += "\n";
    out += fmt::format("Nodes: {} total | {} healthy | {} unhealthy | {} unreachable\n", s.total_nodes,
                       s.healthy_nodes, s.unhealthy_nodes, s.unreachable_nodes);
    out += fmt::format("Health: {:.1f}%\n", health);
    out += "\n";
    const std::array<std::string, 6> head = {"NODE", "STATUS", "ROLE", "BLOCK", "PEERS", "UPTIME"};
    out += ui::table_row(DASHBOARD_COLUMNS, head) + "\n";
    out.append(78, '-');
    out += '\n';
    for (const NodeStatus& n : s.nodes) {
        const std::array<std::string, 6> row = {n.node_id,
                                                state_cell(n.state),
                                                or_dash(n.role),
                                                or_dash(n.block_height),
                                                or_dash(n.peer_count),
                                                or_dash(n.uptime)};
        out += ui::table_row(DASHBOARD_COLUMNS, row) + "\n";
    }
    return out;
}

std::string render_ping(const std::vector<PingResult>& results) {
    std::string out;
    std::size_t reachable = 0;
    for (const PingResult& r : results) {
        reachable += r.reachable ? 1 : 0;
        out += fmt::format("{} {} {} {}ms\n", r.reachable ? "✓" : "✗", ui::pad(r.node_id, 20),
                           ui::pad(r.host, 30), r.latency_ms);
    }
    out += "\n";
    out += fmt::format("{}/{} nodes reachable\n", reachable, results.size());
    return out;
}

void write_exec(const std::vector<OperationResult>& results, const StreamWriter& write) {
    const auto out = [&](std::string_view text) { write(false, text); };
    for (const OperationResult& r : results) {
        // The id is the fleet file's and the error may quote the far side; what the command
        // printed passes through as it is.
        out("═══ " + printable(r.node_id) + " ═══\n");
        if (r.error) {
            out("Error: " + printable(*r.error) + "\n");
        } else {
            r.stdout_text.for_each_text_piece(out);
            if (!r.stderr_text.empty()) {
                r.stderr_text.for_each_text_piece([&](std::string_view piece) { write(true, piece); });
                write(true, "\n");
            }
            out(fmt::format("Exit code: {}\n", r.exit_code));
        }
        out("\n");
    }
    out("Summary: " + counts(results) + "\n");
}

void write_update(const std::vector<OperationResult>& results, const TextWriter& write) {
    for (const OperationResult& r : results) {
        // The id is the fleet file's; the error and the update's complaints may be the far side's.
        write(fmt::format("{} {} ({}ms)\n", r.success ? "✓" : "✗", printable(r.node_id), r.duration_ms));
        if (r.success) continue;
        if (r.error) {
            write("  Error: " + printable(*r.error) + "\n");
            continue;
        }
        write("  ");
        // Each piece ends on a whole character, so it is escaped as the whole text would be.
        r.stderr_text.for_each_text_piece([&](std::string_view piece) { write(printable_lines(piece)); });
        write("\n");
    }
    write("\n");
    write("Rolling update complete: " + counts(results) + "\n");
}

void write_results_json(const std::vector<OperationResult>& results, const TextWriter& write) {
    if (results.empty()) {
        write("[]");
        return;
    }
    const auto scalar = [](const Json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const auto text = [&](const KeptStream& stream) {
        write("\"");
        std::string escaped;
        stream.for_each_text_piece([&](std::string_view piece) {
            escaped.clear();
            escape_json_string_into(escaped, piece);
            write(escaped);
        });
        write("\"");
    };
    write("[\n");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const OperationResult& r = results[i];
        write("  {\n    \"node_id\": " + scalar(r.node_id) + ",\n    \"success\": " + scalar(r.success) +
              ",\n    \"stdout\": ");
        text(r.stdout_text);
        write(",\n    \"stderr\": ");
        text(r.stderr_text);
        write(",\n    \"exit_code\": " + scalar(r.exit_code) + ",\n    \"duration_ms\": " +
              scalar(r.duration_ms) + ",\n    \"error\": " + scalar(json_opt(r.error)) + "\n  }" +
              (i + 1 < results.size() ? ",\n" : "\n"));
    }
    write("]");
}

std::vector<std::string> failed_nodes(const std::vector<OperationResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) {
        if (!r.success) ids.push_back(r.node_id);
    }
    return ids;
}

std::optional<std::string> update_failure(const RollingUpdate& update, const std::vector<NodeConfig>& nodes) {
    const std::vector<OperationResult>& results = update.results;
    const std::vector<std::string> failed = failed_nodes(results);
    if (failed.empty()) return std::nullopt;
    std::string text = fmt::format("rolling update failed for: {}", fmt::join(failed, ", "));
    // The results are those of the batches begun, in node order: the nodes past them are the
    // ones an abort left on their old version, which the report names nowhere else.
    std::vector<std::string> left;
    for (std::size_t i = results.size(); i < nodes.size(); ++i) left.push_back(nodes[i].id);
    if (!left.empty()) text += fmt::format("; not updated: {}", fmt::join(left, ", "));
    // Their ✓ says only that the update ran: whether they came back healthy nobody asked.
    if (!update.unchecked.empty()) text += fmt::format("; updated, not checked: {}", fmt::join(update.unchecked, ", "));
    return text;
}

}  // namespace karvo::fleet
