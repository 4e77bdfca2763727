// The host snapshot of `diagnostics system`, of the report and of the resource detector: CPU,
// memory, disks, interface counters, the node processes and the host's identity, with a
// three-level health verdict.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "base/json.hpp"

namespace karvo::diagnostics {

// Ordered: Critical is the worst.
enum class HealthStatus { Ok, Warning, Critical };
const char* health_status_json(HealthStatus s);     // "Ok", "Warning", "Critical"
const char* health_status_display(HealthStatus s);  // "OK", "WARNING", "CRITICAL"

struct CpuInfo {
    std::uint64_t cores = 0;
    float usage_percent = 0;  // mean of the per-CPU figures
    std::array<double, 3> load_average{};
    std::string model = "Unknown";
    Json to_json() const;
};

struct MemoryInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t available_bytes = 0;
    float usage_percent = 0;
    std::uint64_t swap_total_bytes = 0;
    std::uint64_t swap_used_bytes = 0;
    Json to_json() const;
};

struct DiskInfo {
    std::string mount_point;
    std::string fs_type;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t available_bytes = 0;
    float usage_percent = 0;
    Json to_json() const;
};

struct InterfaceStats {
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_transmitted = 0;
    Json to_json() const;
};

struct NetworkInfo {
    // By name; the order carries no meaning (the kernel's is kept).
    std::vector<std::pair<std::string, InterfaceStats>> interfaces;
    std::uint64_t total_received_bytes = 0;
    std::uint64_t total_transmitted_bytes = 0;
    Json to_json() const;
};

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_percent = 0;  // may pass 100 on a host with several CPUs
    std::uint64_t memory_bytes = 0;
    std::string status;
    std::uint64_t uptime_secs = 0;
    Json to_json() const;
};

struct ProcessSummary {
    std::vector<ProcessInfo> karvo_processes;  // the watched ones only
    std::uint64_t total_count = 0;             // every process of the table
    Json to_json() const;
};

struct HostInfo {
    std::string hostname = "unknown";
    std::string os_name = "unknown";
    std::string os_version = "unknown";
    std::string kernel_version = "unknown";
    std::uint64_t uptime_secs = 0;
    Json to_json() const;
};

struct HealthSummary {
    HealthStatus overall = HealthStatus::Ok;
    HealthStatus cpu = HealthStatus::Ok;
    HealthStatus memory = HealthStatus::Ok;
    HealthStatus disk = HealthStatus::Ok;
    std::vector<std::string> issues;
    Json to_json() const;
};

struct SystemInfo {
    CpuInfo cpu;
    MemoryInfo memory;
    std::vector<DiskInfo> disks;
    NetworkInfo network;
    ProcessSummary processes;
    HostInfo system;
    HealthSummary status;
    Json to_json() const;
};

// The interval between the two readings of the CPU counters: usage is measured over it.
inline constexpr std::chrono::milliseconds CPU_SAMPLE_INTERVAL{200};

// Where a snapshot reads and how long it measures CPU; the defaults are the real host.
struct SnapshotSetup {
    const host::Reader* reader = nullptr;  // null: the real host ("/")
    std::chrono::milliseconds cpu_interval = CPU_SAMPLE_INTERVAL;
};

// The snapshot of the host, measuring CPU over the interval. Never fails: a reading that cannot be
// taken gives its default.
SystemInfo collect_system_info(const SnapshotSetup& setup = {});
// The snapshot through `reader`; `between_readings` runs between the two readings of the CPU and
// process counters (a sleep on a real host).
SystemInfo collect_system_info(const host::Reader& reader, const std::function<void()>& between_readings);

// The verdict on CPU, memory and the watched disks ("/" and every mount point holding "karvo" or
// "data"). A figure that is not a number counts as Ok.
HealthSummary evaluate_health_status(const std::vector<DiskInfo>& disks, float cpu_usage_percent,
                                     float memory_usage_percent);

// Base 1024, one decimal, up to "GB" (5 TiB is "5120.0 GB"); below 1024 the integer and " B".
std::string format_bytes(std::uint64_t bytes);

// The state name of a process state letter: "Run", "Sleep", ..., "Unknown(<code>)".
std::string process_state_name(char state);
// Whether a process of that name is one of the node's: its lower-cased name holds "karvo",
// "lunoros", "varekos", "ruk" or "radicle".
bool is_watched_process(std::string_view name);

// The text of `diagnostics system`, every line ended.
std::string format_system_text(const SystemInfo& info);

}  // namespace karvo::diagnostics
