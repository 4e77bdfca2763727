// The monitoring snapshot of one node: host figures (CPU, memory, disk, network counters) read from
// /proc and /sys, and the state of the node's systemd unit. The endpoint serves it, the alert rules
// judge it and `monitor metrics` prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "service/status.hpp"

namespace karvo::monitor {

// Nothing measures disk I/O yet: always zeros.
struct DiskIoStats {
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t read_ops = 0;
    std::uint64_t write_ops = 0;
    bool operator==(const DiskIoStats&) const = default;
};

// Totals since boot over every interface, loopback included: counters, not rates.
struct NetworkIoStats {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_recv = 0;
    bool operator==(const NetworkIoStats&) const = default;
};

struct NodeMetrics {
    std::uint64_t block_height = 0;  // the node's REST interface is not asked: always 0
    std::uint32_t peer_count = 0;    // likewise
    double sync_progress = 0.0;      // 1.0 while the node's unit runs, else 0.0
    std::uint64_t memory_usage = 0;  // host memory in use: total − available, bytes
    float cpu_percent = 0.0f;        // host CPU busy share between two readings, 0 to 100
    DiskIoStats disk_io;
    NetworkIoStats network_io;
    float disk_usage_percent = 0.0f;  // of "/" or of a mount whose path holds "karvo"
    std::uint64_t uptime_secs = 0;    // of the node's unit; 0 when not running
    SystemTime timestamp{};           // when the snapshot was completed
    // The host's total memory in bytes (0 when unknown), so that memory_usage can be judged against
    // the host it was taken on. Shown in neither the JSON nor the text form.
    std::uint64_t memory_total = 0;

    // Every figure 0, stamped `at`.
    static NodeMetrics zero(SystemTime at);

    // Members in declaration order, memory_total left out; floats in their shortest form at their
    // own width, non-finite ones null; the timestamp in RFC 3339 with "Z".
    Json to_json() const;

    bool operator==(const NodeMetrics&) const = default;
};

// The 13 lines of `monitor metrics`, each ended by a line feed.
std::string format_metrics_text(const NodeMetrics& metrics, std::string_view node_id);

// The mounts worth measuring, in mount-table order: /proc/self/mounts without pseudo, virtual and
// network file systems (a dead server would hang statvfs).
std::vector<host::Mount> storage_mounts(const host::Reader& reader);

// The used share of the first mount whose path (as lossy UTF-8) is exactly "/" or contains "karvo"
// and whose total size is not 0; 0.0 when none qualifies. Space reserved for root counts as used.
float disk_usage_percent(const host::Reader& reader, const std::vector<host::Mount>& mounts);

// Sums every interface's counters.
NetworkIoStats network_totals(const std::vector<host::InterfaceCounters>& interfaces);

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// The host's CPU busy share between two readings of /proc/stat's "cpu" line. The first call takes
// two readings `first_gap` apart; every later one compares with the reading of the call before, so
// a collector that samples every 15 s reports the last 15 s, not the share since boot.
class CpuSampler {
public:
    static constexpr std::chrono::milliseconds kFirstGap{200};

    // 0 when /proc/stat cannot be read.
    float sample(const host::Reader& reader, const SleepFn& sleep);

private:
    std::optional<host::CpuTicks> previous_;
};

using StatusFn = std::function<service::ServiceStatus(const std::string& node_id)>;

// What a collection reads, replaceable for tests.
struct CollectSeams {
    host::Reader reader{};  // the real host by default
    StatusFn status{};      // empty: service::get_service_status with `status_limit`, quietly
    // Each program of the unit query gets this long, in every collection: a one-shot `monitor
    // metrics` waits on a hung systemctl no longer than the endpoint's collector does. Only tests
    // shorten it.
    std::chrono::milliseconds status_limit = QUERY_LIMIT;
    ClockFn now{};    // empty: now_utc
    SleepFn sleep{};  // empty: std::this_thread::sleep_for
};

// Takes snapshots of one node, one after another; keeps the CPU reading between them.
class Collector {
public:
    explicit Collector(std::string node_id, CollectSeams seams = {});

    // Never fails: whatever cannot be read or asked is 0. A failed unit query (systemctl missing,
    // hung past the limit, an id that names no unit) gives sync 0.0 and uptime 0, silently.
    NodeMetrics collect();

    const std::string& node_id() const { return node_id_; }

private:
    std::string node_id_;
    CollectSeams seams_;
    CpuSampler cpu_;
};

// A one-shot snapshot (`monitor metrics`, `monitor alerts`): the CPU share over 200 ms.
NodeMetrics collect_metrics(const std::string& node_id);

}  // namespace karvo::monitor
