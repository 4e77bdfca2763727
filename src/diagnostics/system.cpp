/*
 * Takes a snapshot of the host through a host::Reader and judges it against fixed thresholds. CPU
 * figures need two readings with a pause between them: collect_system_info takes both, then hands
 * them to the helpers that work out each section. The core count and the uptime are computed once
 * and passed on, so the process figures agree with the rest. The health verdict comes last because
 * it is drawn from the finished CPU, memory and disk figures. The rest turns the snapshot into
 * JSON or text without reading the host again.
 */
#include "diagnostics/system.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>
#include <unordered_map>

#include "base/printable.hpp"
#include "base/utf8.hpp"
#include "diagnostics/text_match.hpp"
#include "ui/output.hpp"

namespace karvo::diagnostics {

namespace {

// A whole of zero gives 0 rather than a division by zero, so a file system or memory of no size
// counts as unused. For example, 3 of 4 gives 75.
float percent_of(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0.0f;
    return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// Relies on the values of HealthStatus rising with severity, so their declared order must stay Ok,
// Warning, Critical.
HealthStatus worst(HealthStatus a, HealthStatus b) { return a > b ? a : b; }

// The root must match exactly, while the two words match anywhere in the path and in lower case
// only: "/mnt/data1" is watched, "/home" is not. Other disks are still listed in the snapshot but
// can't affect its health.
bool is_watched_disk(std::string_view mount_point) {
    return mount_point == "/" || mount_point.find("karvo") != std::string_view::npos ||
           mount_point.find("data") != std::string_view::npos;
}

// The CPU time of each process of the first reading, to measure the second against. A pid whose
// start time differs is another process that took the number over.
struct ProcessTicks {
    std::uint64_t starttime;
    // User and system time added together, as a running total since the process started.
    std::uint64_t ticks;
};
using TickTable = std::unordered_map<std::uint32_t, ProcessTicks>;

TickTable tick_table(const std::vector<host::ProcessStat>& procs) {
    TickTable table;
    table.reserve(procs.size());
    for (const auto& p : procs) table[p.pid] = {p.starttime, p.utime + p.stime};
    return table;
}

// The usage is the mean over the CPUs, so four CPUs at 100, 50, 0 and 50 percent give 50. Without
// a second reading the usage is 0, though the cores and the model can still come from the CPU
// listing.
CpuInfo cpu_figures(const host::Reader& reader, const std::optional<host::StatTicks>& before,
                    const std::optional<host::StatTicks>& after) {
    CpuInfo cpu;
    const host::CpuInfo listed = reader.cpu_info();
    // The second reading decides the count, because the sum below runs over its CPUs; the listing
    // serves only when that reading is absent or has no per-CPU lines.
    const std::size_t count = after && !after->per_cpu.empty() ? after->per_cpu.size() : listed.cpus.size();
    cpu.cores = count;
    if (count == 0) return cpu;  // "Unknown", no usage
    float sum = 0;
    for (std::size_t i = 0; after && i < after->per_cpu.size(); ++i) {
        // A CPU that appears only in the second reading has nothing to be measured against: it
        // adds nothing to the sum but still counts in the divisor.
        if (before && i < before->per_cpu.size())
            sum += static_cast<float>(host::busy_percent(before->per_cpu[i], after->per_cpu[i]));
    }
    cpu.usage_percent = sum / static_cast<float>(count);
    cpu.model = listed.cpus.empty() ? std::string() : listed.cpus.front().model_name;
    return cpu;
}

MemoryInfo memory_figures(const host::Reader& reader) {
    MemoryInfo m;
    const auto mem = reader.memory();
    // Unreadable memory figures leave the defaults in place rather than failing the snapshot.
    if (!mem) return m;
    m.total_bytes = mem->total;
    m.available_bytes = mem->available;
    m.used_bytes = mem->used();
    m.usage_percent = percent_of(m.used_bytes, m.total_bytes);
    m.swap_total_bytes = mem->swap_total;
    m.swap_used_bytes = mem->swap_used();
    return m;
}

std::vector<DiskInfo> disk_figures(const host::Reader& reader) {
    std::vector<DiskInfo> disks;
    for (const host::Mount& mount : reader.mountinfo()) {
        if (!host::is_storage_fs(mount.fs_type)) continue;
        // Looked up with the path as the mount table gives it; the UTF-8 form made below is only
        // for output and might not name the same path.
        const auto usage = reader.usage(mount.mount_point);
        // A mount whose usage can't be read is left out, and the others are still reported.
        if (!usage) continue;
        DiskInfo d;
        d.mount_point = utf8_lossy(mount.mount_point);
        d.fs_type = utf8_lossy(mount.fs_type);
        d.total_bytes = usage->total;
        d.available_bytes = usage->available;
        // Everything not available counts as used. The comparison keeps the unsigned subtraction
        // from wrapping to a huge number.
        d.used_bytes = usage->total > usage->available ? usage->total - usage->available : 0;
        d.usage_percent = percent_of(d.used_bytes, d.total_bytes);
        disks.push_back(std::move(d));
    }
    return disks;
}

NetworkInfo network_figures(const host::Reader& reader) {
    NetworkInfo net;
    for (const host::InterfaceCounters& c : reader.proc_net_dev()) {
        net.interfaces.push_back({utf8_lossy(c.name), {c.rx_bytes, c.tx_bytes, c.rx_packets, c.tx_packets}});
        net.total_received_bytes += c.rx_bytes;
        net.total_transmitted_bytes += c.tx_bytes;
    }
    return net;
}

// Counts every process but gives details only for the watched ones. It expects the process list of
// the second reading, with `before` and the elapsed ticks covering the same interval.
ProcessSummary process_figures(const std::vector<host::ProcessStat>& procs, const TickTable& before,
                               std::uint64_t elapsed_total_ticks, std::uint64_t cores,
                               std::uint64_t uptime_secs) {
    ProcessSummary summary;
    summary.total_count = procs.size();
    const std::uint64_t hz = host::clock_ticks_per_second();
    const std::uint64_t page = host::page_size();
    // The ticks one CPU had over the interval: a process busy on one CPU the whole time is 100 %.
    const double per_cpu_ticks =
        cores > 0 ? static_cast<double>(elapsed_total_ticks) / static_cast<double>(cores) : 0.0;
    for (const host::ProcessStat& p : procs) {
        std::string name = utf8_lossy(p.name);
        if (!is_watched_process(name)) continue;
        ProcessInfo info;
        info.pid = p.pid;
        info.name = std::move(name);
        const std::uint64_t now = p.utime + p.stime;
        std::uint64_t then = 0;  // a process started during the interval used all its time in it
        if (auto it = before.find(p.pid); it != before.end() && it->second.starttime == p.starttime)
            then = it->second.ticks;
        // With 4 cores and 800 elapsed ticks, one CPU had 200: a process that used 100 shows 50 %,
        // and one that used 400 across several threads shows 200 %. Without elapsed time, or when
        // the count did not grow, the default stays.
        if (per_cpu_ticks > 0 && now > then)
            info.cpu_percent = static_cast<float>(static_cast<double>(now - then) / per_cpu_ticks * 100.0);
        // The test by division comes before the product, so a page count too large for 64 bits
        // gives the maximum instead of wrapping.
        info.memory_bytes = p.rss_pages > UINT64_MAX / page ? UINT64_MAX : p.rss_pages * page;
        info.status = process_state_name(p.state);
        // The start time counts ticks from boot. At 100 ticks a second, 50000 means 500 seconds
        // after boot, so with an uptime of 3600 the process has run for 3100. Rounding can put the
        // start past the uptime, hence the test below.
        const std::uint64_t started = p.starttime / hz;
        info.uptime_secs = uptime_secs > started ? uptime_secs - started : 0;
        summary.karvo_processes.push_back(std::move(info));
    }
    return summary;
}

// Drops the fraction, so 3.9 becomes 3; a missing, negative or non-finite value becomes 0.
std::uint64_t whole_seconds(std::optional<double> secs) {
    if (!secs || !std::isfinite(*secs) || *secs <= 0) return 0;
    // Converting a double beyond the 64-bit range is undefined, so the cut is made a little below
    // 2^64, which is about 1.845e19.
    if (*secs >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(*secs);
}

HostInfo host_figures(const host::Reader& reader, std::uint64_t uptime_secs) {
    HostInfo h;
    const host::HostIdentity id = reader.identity();
    h.hostname = host::hostname_strict(id);
    h.kernel_version = host::kernel_release_text(id);
    const host::OsRelease os = reader.os_release();
    // A name or version missing from the release data leaves the field's default.
    if (os.name) h.os_name = utf8_lossy(*os.name);
    if (os.version) h.os_version = utf8_lossy(*os.version);
    h.uptime_secs = uptime_secs;
    return h;
}

// Adds at most one reason, with the higher threshold tried first, and both limits are inclusive.
// Below the warning limit it leaves `verdict` untouched, so the caller has to pass one that starts
// at Ok.
void check(HealthStatus& verdict, std::vector<std::string>& reasons, float value, float critical,
           float warning, const std::string& critical_reason, const std::string& warning_reason) {
    // Comparisons with NaN are false: a figure that is not a number raises nothing.
    if (value >= critical) {
        verdict = HealthStatus::Critical;
        reasons.push_back(critical_reason);
    } else if (value >= warning) {
        verdict = HealthStatus::Warning;
        reasons.push_back(warning_reason);
    }
}

Json status_json(HealthStatus s) { return health_status_json(s); }

}  // namespace

const char* health_status_json(HealthStatus s) {
    switch (s) {
        case HealthStatus::Ok:
            return "Ok";
        case HealthStatus::Warning:
            return "Warning";
        case HealthStatus::Critical:
            return "Critical";
    }
    // Reached only by a value outside the enumeration.
    return "Ok";
}

const char* health_status_display(HealthStatus s) {
    switch (s) {
        case HealthStatus::Ok:
            return "OK";
        case HealthStatus::Warning:
            return "WARNING";
        case HealthStatus::Critical:
            return "CRITICAL";
    }
    return "OK";
}

std::string process_state_name(char state) {
    switch (state) {
        case 'R':
            return "Run";
        case 'S':
            return "Sleep";
        case 'D':
            return "UninterruptibleDiskSleep";
        case 'Z':
            return "Zombie";
        case 'T':
            return "Stop";
        case 't':
            return "Tracing";
        case 'X':
        case 'x':
            return "Dead";
        case 'K':
            return "Wakekill";
        case 'W':
            return "Waking";
        case 'P':
            return "Parked";
        case 'I':
            return "Idle";
        default:
            // The cast through unsigned char keeps a negative char from becoming a huge number.
            // The code is printed as a number, so '?' gives "Unknown(63)".
            return fmt::format("Unknown({})", static_cast<unsigned>(static_cast<unsigned char>(state)));
    }
}

// Matches a word anywhere in the folded name, so a short one also hits longer names: "ruk" is
// found in "struktur". New words must be written in lower case.
bool is_watched_process(std::string_view name) {
    const std::string lower = fold_case_for_ascii_words(name);
    for (std::string_view word : {"karvo", "lunoros", "varekos", "ruk", "radicle"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Blocks the calling thread for the configured interval. The overload below takes the pause as a
// function, so a caller can supply its own reader and something other than a sleep.
SystemInfo collect_system_info(const SnapshotSetup& setup) {
    const host::Reader real;
    const auto interval = setup.cpu_interval;
    return collect_system_info(setup.reader ? *setup.reader : real,
                               [interval] { std::this_thread::sleep_for(interval); });
}

// Both readings take the CPU totals first and the processes second, so the two intervals nearly
// coincide and a process's ticks can be set against the CPU's. An empty function means no pause.
SystemInfo collect_system_info(const host::Reader& reader, const std::function<void()>& between_readings) {
    const auto stat_before = reader.stat();
    const TickTable procs_before = tick_table(reader.processes());
    if (between_readings) between_readings();
    const auto stat_after = reader.stat();
    const std::vector<host::ProcessStat> procs = reader.processes();

    SystemInfo info;
    info.cpu = cpu_figures(reader, stat_before, stat_after);
    if (const auto load = reader.load_average()) {
        // The three averages are filled one by one; one that is missing becomes 0.0.
        for (std::size_t i = 0; i < 3; ++i) info.cpu.load_average[i] = (*load)[i].value_or(0.0);
    }
    info.memory = memory_figures(reader);
    info.disks = disk_figures(reader);
    info.network = network_figures(reader);
    const std::uint64_t uptime = whole_seconds(reader.uptime_seconds());
    std::uint64_t elapsed = 0;
    // Stays 0 when a reading is missing or the total did not advance, which makes process_figures
    // leave its CPU percentages at their default.
    if (stat_before && stat_after && stat_after->all.total() > stat_before->all.total())
        elapsed = stat_after->all.total() - stat_before->all.total();
    // Needs info.cpu.cores, so the CPU figures must be filled in before this call.
    info.processes = process_figures(procs, procs_before, elapsed, info.cpu.cores, uptime);
    info.system = host_figures(reader, uptime);
    info.status = evaluate_health_status(info.disks, info.cpu.usage_percent, info.memory.usage_percent);
    return info;
}

// Reasons are collected in the order CPU, memory, then disks as listed. A machine at 96 % CPU and
// 86 % memory is Critical overall, with one reason for each.
HealthSummary evaluate_health_status(const std::vector<DiskInfo>& disks, float cpu_usage_percent,
                                     float memory_usage_percent) {
    HealthSummary h;
    check(h.cpu, h.issues, cpu_usage_percent, 95.0f, 80.0f, "CPU usage critical (>= 95%)",
          "CPU usage high (>= 80%)");
    check(h.memory, h.issues, memory_usage_percent, 95.0f, 85.0f, "Memory usage critical (>= 95%)",
          "Memory usage high (>= 85%)");
    for (const DiskInfo& d : disks) {
        if (!is_watched_disk(d.mount_point)) continue;
        // Each disk gets its own verdict, since check overwrites what it is given. With "/" at 96
        // % and "/data" at 91 %, writing straight to h.disk would let the later Warning replace
        // the Critical.
        HealthStatus verdict = HealthStatus::Ok;
        check(verdict, h.issues, d.usage_percent, 95.0f, 90.0f,
              "Disk " + d.mount_point + " critical (>= 95%)", "Disk " + d.mount_point + " warning (>= 90%)");
        h.disk = worst(h.disk, verdict);
    }
    h.overall = worst(worst(h.cpu, h.memory), h.disk);
    return h;
}

std::string format_bytes(std::uint64_t bytes) { return ui::format_size(bytes, ui::SizeUnit::GB); }

Json CpuInfo::to_json() const {
    return Json{{"cores", cores},
                {"usage_percent", json_f32(usage_percent)},
                {"load_average", Json::array({load_average[0], load_average[1], load_average[2]})},
                {"model", model}};
}

Json MemoryInfo::to_json() const {
    return Json{{"total_bytes", total_bytes},           {"used_bytes", used_bytes},
                {"available_bytes", available_bytes},   {"usage_percent", json_f32(usage_percent)},
                {"swap_total_bytes", swap_total_bytes}, {"swap_used_bytes", swap_used_bytes}};
}

Json DiskInfo::to_json() const {
    return Json{{"mount_point", mount_point},         {"fs_type", fs_type},
                {"total_bytes", total_bytes},         {"used_bytes", used_bytes},
                {"available_bytes", available_bytes}, {"usage_percent", json_f32(usage_percent)}};
}

Json InterfaceStats::to_json() const {
    return Json{{"received_bytes", received_bytes},
                {"transmitted_bytes", transmitted_bytes},
                {"packets_received", packets_received},
                {"packets_transmitted", packets_transmitted}};
}

Json NetworkInfo::to_json() const {
    // Starts as an object so that a host without interfaces gives {} and not null. If two entries
    // shared a name the later would replace the earlier here, while the totals would still include
    // both.
    Json map = Json::object();
    for (const auto& [name, stats] : interfaces) map[name] = stats.to_json();
    return Json{{"interfaces", std::move(map)},
                {"total_received_bytes", total_received_bytes},
                {"total_transmitted_bytes", total_transmitted_bytes}};
}

Json ProcessInfo::to_json() const {
    return Json{{"pid", pid},
                {"name", name},
                {"cpu_percent", json_f32(cpu_percent)},
                {"memory_bytes", memory_bytes},
                {"status", status},
                {"uptime_secs", uptime_secs}};
}

Json ProcessSummary::to_json() const {
    return Json{{"karvo_processes", json_array_of(karvo_processes)}, {"total_count", total_count}};
}

Json HostInfo::to_json() const {
    return Json{{"hostname", hostname},
                {"os_name", os_name},
                {"os_version", os_version},
                {"kernel_version", kernel_version},
                {"uptime_secs", uptime_secs}};
}

Json HealthSummary::to_json() const {
    // Starts as an array so that a healthy host gives [] and not null.
    Json reasons = Json::array();
    for (const std::string& r : issues) reasons.push_back(r);
    return Json{{"overall", status_json(overall)},
                {"cpu", status_json(cpu)},
                {"memory", status_json(memory)},
                {"disk", status_json(disk)},
                {"issues", std::move(reasons)}};
}

Json SystemInfo::to_json() const {
    Json disk_list = json_array_of(disks);
    return Json{
        {"cpu", cpu.to_json()},         {"memory", memory.to_json()},       {"disks", std::move(disk_list)},
        {"network", network.to_json()}, {"processes", processes.to_json()}, {"system", system.to_json()},
        {"status", status.to_json()}};
}

// Lists every disk of the snapshot, watched or not. Memory is printed in plain bytes, disk sizes
// through format_bytes.
std::string format_system_text(const SystemInfo& info) {
    std::string out;
    // The host's and CPU's names, the OS's release file and the mount points are outside text.
    auto line = [&out](std::string_view text) {
        out += printable(text);
        out += '\n';
    };
    line("System Information");
    line("==================");
    line("");
    line("Hostname: " + info.system.hostname);
    line("OS: " + info.system.os_name + " " + info.system.os_version);
    line("Kernel: " + info.system.kernel_version);
    line(fmt::format("Uptime: {} seconds", info.system.uptime_secs));
    line("");
    line(fmt::format("CPU: {} ({} cores)", info.cpu.model, info.cpu.cores));
    line(fmt::format("  Usage: {:.1f}%", info.cpu.usage_percent));
    line(fmt::format("  Load: {:.2f}, {:.2f}, {:.2f}", info.cpu.load_average[0], info.cpu.load_average[1],
                     info.cpu.load_average[2]));
    line("");
    line("Memory:");
    line(fmt::format("  Total: {} bytes", info.memory.total_bytes));
    line(fmt::format("  Used: {} bytes ({:.1f}%)", info.memory.used_bytes, info.memory.usage_percent));
    line(fmt::format("  Available: {} bytes", info.memory.available_bytes));
    line("");
    line("Disks:");
    for (const DiskInfo& d : info.disks) {
        line(fmt::format("  {} ({}):", d.mount_point, d.fs_type));
        line(fmt::format("    {:.1f}% used ({} / {})", d.usage_percent, format_bytes(d.used_bytes),
                         format_bytes(d.total_bytes)));
    }
    line("");
    line(fmt::format("Resource Status: {}", health_status_display(info.status.overall)));
    // The heading appears only when there is at least one reason, so a healthy host ends with the
    // status line.
    if (!info.status.issues.empty()) {
        line("Issues:");
        for (const std::string& reason : info.status.issues) line("  - " + reason);
    }
    return out;
}

}  // namespace karvo::diagnostics
