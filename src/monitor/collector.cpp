/*
 * Takes a snapshot of the host and of one node's unit, and renders it as JSON or text.
 * Collector::collect gathers the host figures first, then asks for the state of the unit, and
 * stamps the result last; a figure that cannot be read stays at the zero it started with. Only the
 * CPU reading is carried from one collection to the next, so periodic sampling should reuse one
 * Collector instead of making a new one each time.
 */
#include "monitor/collector.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace karvo::monitor {

NodeMetrics NodeMetrics::zero(SystemTime at) {
    NodeMetrics m;
    m.timestamp = at;
    return m;
}

Json NodeMetrics::to_json() const {
    Json j = Json::object();
    j["block_height"] = block_height;
    j["peer_count"] = peer_count;
    j["sync_progress"] = sync_progress;  // a double prints as 1.0, 0.0; NaN as null
    j["memory_usage"] = memory_usage;
    // Widening the float to a plain double would show in the output: 0.1f would print as
    // 0.10000000149011612.
    j["cpu_percent"] = json_f32(cpu_percent);
    Json disk = Json::object();
    disk["read_bytes"] = disk_io.read_bytes;
    disk["write_bytes"] = disk_io.write_bytes;
    disk["read_ops"] = disk_io.read_ops;
    disk["write_ops"] = disk_io.write_ops;
    j["disk_io"] = std::move(disk);
    Json net = Json::object();
    net["bytes_sent"] = network_io.bytes_sent;
    net["bytes_recv"] = network_io.bytes_recv;
    net["packets_sent"] = network_io.packets_sent;
    net["packets_recv"] = network_io.packets_recv;
    j["network_io"] = std::move(net);
    j["disk_usage_percent"] = json_f32(disk_usage_percent);
    j["uptime_secs"] = uptime_secs;
    j["timestamp"] = rfc3339(timestamp);
    return j;
}

std::string format_metrics_text(const NodeMetrics& m, std::string_view node_id) {
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        // Labels are padded to 17 columns so that the values line up: `Sync Progress:` has 14
        // characters and gets three spaces.
        fmt::format_to(std::back_inserter(out), "{:<17}{}\n", label, value);
    };
    fmt::format_to(std::back_inserter(out), "Node Metrics for '{}'\n", node_id);
    for (int i = 0; i < 37; ++i) out += "\u2500";
    out += '\n';
    line("Block Height:", std::to_string(m.block_height));
    line("Peer Count:", std::to_string(m.peer_count));
    line("Sync Progress:", fmt::format("{:.2f}%", m.sync_progress * 100.0));
    line("CPU Usage:", fmt::format("{:.1f}%", m.cpu_percent));
    // Decimal gigabytes, as disks and cloud providers count them.
    line("Memory Usage:", fmt::format("{:.2f} GB", static_cast<double>(m.memory_usage) / 1e9));
    line("Disk Usage:", fmt::format("{:.1f}%", m.disk_usage_percent));
    line("Uptime:", fmt::format("{} seconds", m.uptime_secs));
    out += "\nNetwork I/O:\n";
    fmt::format_to(std::back_inserter(out), "  Sent:     {} bytes\n", m.network_io.bytes_sent);
    fmt::format_to(std::back_inserter(out), "  Received: {} bytes\n", m.network_io.bytes_recv);
    return out;
}

std::vector<host::Mount> storage_mounts(const host::Reader& reader) {
    std::vector<host::Mount> out;
    for (host::Mount& m : reader.mounts()) {
        if (host::is_storage_fs(m.fs_type)) out.push_back(std::move(m));
    }
    return out;
}

float disk_usage_percent(const host::Reader& reader, const std::vector<host::Mount>& mounts) {
    for (const host::Mount& m : mounts) {
        const std::string point = utf8_lossy(m.mount_point);
        // Mount-table order decides: once `/` has been measured, a later karvo mount is not looked
        // at. The lossy text serves only for this match; the query below uses the original path.
        if (point != "/" && point.find("karvo") == std::string::npos) continue;
        const auto usage = reader.usage(m.mount_point);
        if (!usage || usage->total == 0) continue;
        const double total = static_cast<double>(usage->total);
        // With 100 GB in total and 8 GB available, the result is 92.0.
        const double used = total - static_cast<double>(usage->available);
        return static_cast<float>(used / total * 100.0);
    }
    return 0.0f;
}

NetworkIoStats network_totals(const std::vector<host::InterfaceCounters>& interfaces) {
    NetworkIoStats n;
    for (const auto& i : interfaces) {
        n.bytes_sent += i.tx_bytes;
        n.bytes_recv += i.rx_bytes;
        n.packets_sent += i.tx_packets;
        n.packets_recv += i.rx_packets;
    }
    return n;
}

float CpuSampler::sample(const host::Reader& reader, const SleepFn& sleep) {
    auto read = [&]() -> std::optional<host::CpuTicks> {
        auto stat = reader.stat();
        return stat ? std::optional(stat->all) : std::nullopt;
    };
    // The first call has nothing to compare with, so it takes a baseline and lets the counters
    // move. If that reading fails, this call returns 0 and the reading after the pause, if good,
    // becomes the baseline for the next call.
    if (!previous_) {
        previous_ = read();
        sleep(kFirstGap);
    }
    auto current = read();
    float pct = 0.0f;
    if (previous_ && current) pct = static_cast<float>(host::busy_percent(*previous_, *current));
    // An unreadable /proc/stat leaves the last good reading in place for the next call.
    if (current) previous_ = current;
    return pct;
}

Collector::Collector(std::string node_id, CollectSeams seams) : node_id_(std::move(node_id)), seams_(std::move(seams)) {
    // Empty seams are filled once here so that collect can call them unchecked; calling an empty
    // std::function throws. The query is captured by value, so the stored function holds no
    // reference into this object.
    if (!seams_.status) {
        const service::StatusQuery query{.limit = seams_.status_limit, .quiet = true};
        seams_.status = [query](const std::string& id) { return service::get_service_status(id, query); };
    }
    if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

NodeMetrics Collector::collect() {
    const host::Reader& reader = seams_.reader;
    NodeMetrics m;
    if (auto mem = reader.memory()) {
        m.memory_usage = mem->used();
        m.memory_total = mem->total;
    }
    m.cpu_percent = cpu_.sample(reader, seams_.sleep);
    m.network_io = network_totals(reader.interfaces());
    m.disk_usage_percent = disk_usage_percent(reader, storage_mounts(reader));
    try {
        const service::ServiceStatus status = seams_.status(node_id_);
        // This is the state of the unit, not measured progress: a stopped unit gives 0.0, which
        // the alert rules report as syncing at 0.00%.
        m.sync_progress = status.running ? 1.0 : 0.0;
        m.uptime_secs = status.uptime_secs.value_or(0);
    } catch (const KarvoError&) {
        // A unit that cannot be asked about is a unit that is not running.
    } catch (const IoError&) {
    }
    // Read after the CPU pause and the unit query, so the time they take does not count towards
    // the snapshot's age.
    m.timestamp = read_clock(seams_.now);
    return m;
}

NodeMetrics collect_metrics(const std::string& node_id) { return Collector(node_id).collect(); }

}  // namespace karvo::monitor
