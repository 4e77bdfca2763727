/*
 * Renders a metrics snapshot as Prometheus text in a single string. format_prometheus_metrics
 * builds the node label once, and a local lambda appends each metric's three lines with it. The
 * dashboard's queries use the same escape_label_value, which keeps the label in both places in
 * step.
 */
#include "monitor/exposition.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace karvo::monitor {

namespace {

// Fixed decimals; the text format's own words for values that are not finite.
std::string fixed(double value, int decimals) {
    // Both tests come before formatting because fmt would print "nan" and "inf" in lower case. A
    // finite 0.5 with 4 decimals becomes "0.5000".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // Going byte by byte leaves multi-byte UTF-8 intact, since its bytes are all above 0x7F and
    // match none of the cases.
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string format_prometheus_metrics(const NodeMetrics& m, std::string_view node_id) {
    const std::string label = "{node=\"" + escape_label_value(node_id) + "\"}";
    std::string out;
    // An estimate to avoid regrowth: the label occurs once in each of the nine samples.
    out.reserve(1200 + 9 * label.size());
    // The value arrives already formatted, so integers keep every digit and only the
    // floating-point metrics go through fixed().
    auto metric = [&](std::string_view name, std::string_view help, std::string_view type, const std::string& value) {
        fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0}{3} {4}\n", name, help, type, label,
                       value);
    };
    metric("karvo_block_height", "Current block height", "gauge", std::to_string(m.block_height));
    metric("karvo_peer_count", "Number of connected peers", "gauge", std::to_string(m.peer_count));
    // Exported as a fraction; the dashboard's gauge multiplies it by 100.
    metric("karvo_sync_progress", "Sync progress (0-1)", "gauge", fixed(m.sync_progress, 4));
    metric("karvo_memory_bytes", "Memory usage in bytes", "gauge", std::to_string(m.memory_usage));
    metric("karvo_cpu_percent", "CPU usage percentage", "gauge", fixed(m.cpu_percent, 2));
    metric("karvo_disk_percent", "Disk usage percentage", "gauge", fixed(m.disk_usage_percent, 2));
    metric("karvo_network_bytes_sent", "Total bytes sent", "counter", std::to_string(m.network_io.bytes_sent));
    metric("karvo_network_bytes_recv", "Total bytes received", "counter", std::to_string(m.network_io.bytes_recv));
    metric("karvo_uptime_seconds", "Node uptime in seconds", "counter", std::to_string(m.uptime_secs));
    return out;
}

}  // namespace karvo::monitor
