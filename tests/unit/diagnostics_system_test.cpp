// The host snapshot over a fixture tree standing in for /proc, /sys and /etc, the health verdict
// and the text of `diagnostics system`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "base/host.hpp"
#include "diagnostics/system.hpp"
#include "fixture_tree.hpp"

namespace karvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;

// Writes one line in the layout of /proc/<pid>/stat. The ticks go into user time, with system time
// and the children's times at 0, so they are the whole CPU time of the process. The start is in
// clock ticks since boot and rss is in pages.
std::string stat_line(unsigned pid, const std::string& name, char state, unsigned ticks = 0,
                      unsigned start = 0, unsigned rss = 0) {
    return std::to_string(pid) + " (" + name + ") " + state + " 1 1 1 0 -1 4194560 100 0 0 0 " +
           std::to_string(ticks) + " 0 0 0 20 0 1 0 " + std::to_string(start) + " 12345678 " +
           std::to_string(rss) + " 18446744073709551615 1 1 0 0 0 0 0\n";
}

// Holds a small host tree for a two-reading snapshot. SetUp writes the files for the first
// reading; take() hands the collector a callback that overwrites some of them before the second.
// Figures that need a difference, such as CPU usage, come from that change.
class Snapshot : public testing::FixtureTree {
protected:
    void SetUp() override {
        FixtureTree::SetUp();
        // Two CPUs; between the readings cpu0 is busy 50 of 100 ticks, cpu1 100 of 100.
        put("/proc/stat",
            "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\n"
            "cpu1 50 0 50 400 0 0 0 0 0 0\n");
        // The two model names differ to show that the first one is reported.
        put("/proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Test CPU @ 3.0GHz\n\nprocessor\t: 1\n"
            "model name\t: Other\n");
        // Used memory is total minus available, not minus free: 1000 - 150 = 850 kB, or 870400
        // bytes and 85 %. Using MemFree would give 90 %. Used swap is 400 - 100 = 300 kB.
        put("/proc/meminfo",
            "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 150 kB\n"
            "SwapTotal: 400 kB\nSwapFree: 100 kB\n");
        put("/proc/loadavg", "0.5 1.25 2.125 1/200 300\n");
        // The fraction is dropped, not rounded: 1000.99 gives an uptime of 1000 seconds.
        put("/proc/uptime", "1000.99 5000.00\n");
        // The mount table writes a space in a path as \040. It has to be decoded before the file
        // system is asked for its figures, since the lookup in take() knows that mount as "/srv/my
        // data".
        put("/proc/self/mountinfo",
            "21 1 0:40 / / rw - overlay overlay rw,lowerdir=/l\n"
            "22 21 0:21 / /proc rw - proc proc rw\n"
            "24 21 0:23 / /dev/shm rw - tmpfs shm rw\n"
            "25 21 259:2 / /srv/my\\040data rw - ext4 /dev/nvme0n1p2 rw\n"
            "26 21 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
            "27 21 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
            "28 21 8:2 / /empty rw - ext4 /dev/sda2 rw\n");
        // Received bytes are the first number after the name and transmitted bytes the ninth. The
        // loopback interface counts towards the totals: 1000 + 500000 = 501000 received.
        put("/proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
            "fifo colls "
            "carrier compressed\n"
            "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    "
            "0     0  "
            "     0          0\n"
            "  eth0:  500000     400    0    0    0     0          0         0   300000     200    0    0    "
            "0     0  "
            "     0          0\n");
        put("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        // Processes: the watched ones by name, every state letter among them, and one unwatched.
        const std::string states = "RSDZTtXxKWPIQ";
        // The pid is 100 plus the index of the letter, which lets the test match each status name
        // to its letter by position.
        for (std::size_t i = 0; i < states.size(); ++i)
            put("/proc/" + std::to_string(100 + i) + "/stat", stat_line(100 + i, "KarvoNode", states[i]));
        // Starts 400 seconds after boot, written in ticks, and holds 25 pages of memory.
        put("/proc/200/stat", stat_line(200, "lunoros", 'R', 10, hz() * 400, 25));
        // Many ticks but an unwatched name: it must count in the total and stay out of the watched
        // list.
        put("/proc/201/stat", stat_line(201, "bash", 'S', 999));
        // The name itself contains ") (", so a parser that ends it at the first closing
        // parenthesis would shift the fields after it.
        put("/proc/202/stat", stat_line(202, "ruk) (x", 'S'));
    }

    // Taken from the running host, so that start times written in ticks give the same seconds
    // whatever the tick rate.
    static unsigned hz() { return static_cast<unsigned>(host::clock_ticks_per_second()); }

    // Takes one snapshot of the fixture tree. Disk figures and host identity come from the lambdas
    // rather than the real machine, so the results are the same on every host.
    SystemInfo take() {
        const host::Reader reader(
            root_,
            [](const std::string& mount) -> std::optional<host::VfsStats> {
                // The values are total, free and available blocks, then the block size. Usage
                // follows the available blocks: 1000 - 50 = 950 used, where the free count would
                // give 900.
                if (mount == "/") return host::VfsStats{1000, 100, 50, 4096};  // 95 % used
                // Subtracting 2000 from 1000 would wrap around in unsigned arithmetic; the
                // expected result is 0 bytes used.
                if (mount == "/srv/my data")
                    return host::VfsStats{1000, 950, 2000, 1024};  // more free than total
                // No blocks at all: the disk is still listed, and its usage must be 0 instead of
                // the result of a division by zero.
                if (mount == "/empty") return host::VfsStats{0, 0, 0, 4096};
                return std::nullopt;  // /boot: statvfs fails, the disk is left out
            },
            [] {
                return host::HostIdentity{"node-a", "6.1.0"};
            });
        // The callback runs between the two readings. Both files must change in it, because the
        // share of a process is measured against the ticks that passed in /proc/stat: 200 over two
        // CPUs, so 100 for each.
        return collect_system_info(reader, [this] {
            put("/proc/stat",
                "cpu  225 0 125 850 0 0 0 0 0 0\ncpu0 75 0 75 450 0 0 0 0 0 0\n"
                "cpu1 150 0 50 400 0 0 0 0 0 0\n");
            // lunoros used 50 of the 100 ticks one CPU had: 50 %.
            put("/proc/200/stat", stat_line(200, "lunoros", 'R', 60, hz() * 400, 25));
        });
    }
};

TEST_F(Snapshot, FiguresFromTwoReadings) {
    const SystemInfo info = take();
    EXPECT_EQ(info.cpu.cores, 2u);
    EXPECT_FLOAT_EQ(info.cpu.usage_percent, 75.0f);  // (50 + 100) / 2
    EXPECT_EQ(info.cpu.model, "Test CPU @ 3.0GHz");
    EXPECT_EQ(info.cpu.load_average, (std::array<double, 3>{0.5, 1.25, 2.125}));

    EXPECT_EQ(info.memory.total_bytes, 1024000u);
    EXPECT_EQ(info.memory.available_bytes, 153600u);
    EXPECT_EQ(info.memory.used_bytes, 870400u);
    EXPECT_FLOAT_EQ(info.memory.usage_percent, 85.0f);
    EXPECT_EQ(info.memory.swap_total_bytes, 409600u);
    EXPECT_EQ(info.memory.swap_used_bytes, 307200u);

    // Overlay kept; proc, tmpfs and NFS never asked; /boot's statvfs failed.
    ASSERT_EQ(info.disks.size(), 3u);
    // Disks keep the order of the mount table, which is why they can be checked by index.
    EXPECT_EQ(info.disks[0].mount_point, "/");
    EXPECT_EQ(info.disks[0].fs_type, "overlay");
    EXPECT_EQ(info.disks[0].used_bytes, 950u * 4096);
    EXPECT_FLOAT_EQ(info.disks[0].usage_percent, 95.0f);
    EXPECT_EQ(info.disks[1].mount_point, "/srv/my data");
    EXPECT_EQ(info.disks[1].used_bytes, 0u);
    EXPECT_FLOAT_EQ(info.disks[1].usage_percent, 0.0f);
    EXPECT_EQ(info.disks[2].total_bytes, 0u);
    EXPECT_FLOAT_EQ(info.disks[2].usage_percent, 0.0f);

    ASSERT_EQ(info.network.interfaces.size(), 2u);
    EXPECT_EQ(info.network.interfaces[1].first, "eth0");
    EXPECT_EQ(info.network.interfaces[1].second.packets_transmitted, 200u);
    EXPECT_EQ(info.network.total_received_bytes, 501000u);
    EXPECT_EQ(info.network.total_transmitted_bytes, 301000u);

    EXPECT_EQ(info.system.hostname, "node-a");
    EXPECT_EQ(info.system.os_name, "Debian GNU/Linux");
    EXPECT_EQ(info.system.os_version, "12");
    EXPECT_EQ(info.system.kernel_version, "6.1.0");
    EXPECT_EQ(info.system.uptime_secs, 1000u);

    // Memory is exactly at its warning limit and the root disk exactly at its critical one, while
    // the CPU at 75 % is fine. The worst part sets the overall status, and the memory reason comes
    // before the disk reason.
    EXPECT_EQ(info.status.overall, HealthStatus::Critical);
    EXPECT_EQ(info.status.issues,
              (std::vector<std::string>{"Memory usage high (>= 85%)", "Disk / critical (>= 95%)"}));
}

TEST_F(Snapshot, WatchedProcessesWithStatesCpuMemoryAndRunTime) {
    const SystemInfo info = take();
    // The 13 state processes plus pids 200 to 202. The self and net directories under /proc are
    // not processes and don't count.
    EXPECT_EQ(info.processes.total_count, 16u);
    // Keyed by pid, so the checks don't depend on the order in which the process directories are
    // listed.
    std::map<std::uint32_t, ProcessInfo> by_pid;
    for (const ProcessInfo& p : info.processes.karvo_processes) by_pid[p.pid] = p;
    ASSERT_EQ(by_pid.size(), 15u);  // not bash
    // In the order of the letters "RSDZTtXxKWPIQ" from SetUp. Both X and x mean Dead, and the
    // unknown letter Q is shown by its character code, 81.
    const std::vector<std::string> names = {"Run",        "Sleep",  "UninterruptibleDiskSleep",
                                            "Zombie",     "Stop",   "Tracing",
                                            "Dead",       "Dead",   "Wakekill",
                                            "Waking",     "Parked", "Idle",
                                            "Unknown(81)"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(by_pid.at(100 + i).status, names[i]) << i;
        EXPECT_EQ(by_pid.at(100 + i).name, "KarvoNode");
    }
    const ProcessInfo& node = by_pid.at(200);
    EXPECT_FLOAT_EQ(node.cpu_percent, 50.0f);
    // The page size is asked from the host because it differs between machines.
    EXPECT_EQ(node.memory_bytes, 25u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(node.uptime_secs, 600u);  // 1000 s since boot, started at 400 s
    EXPECT_EQ(by_pid.at(202).name, "ruk) (x");
    EXPECT_FLOAT_EQ(by_pid.at(100).cpu_percent, 0.0f);  // no ticks: 0
}

TEST_F(Snapshot, MissingFilesGiveTheDefaults) {
    // These paths must not start with a slash: joining an absolute path to root_ would discard
    // root_ and name the real file of the host.
    for (const char* f :
         {"proc/stat", "proc/cpuinfo", "proc/loadavg", "proc/meminfo", "proc/uptime", "etc/os-release"})
        stdfs::remove(root_ / f);
    // The mount table is still there, but each lookup fails, so no disk is listed. The empty
    // identity is what gives "unknown" for the host name and kernel.
    const host::Reader reader(
        root_, [](const std::string&) { return std::nullopt; }, [] { return host::HostIdentity{}; });
    const SystemInfo info = collect_system_info(reader, {});
    EXPECT_EQ(info.cpu.cores, 0u);
    EXPECT_FLOAT_EQ(info.cpu.usage_percent, 0.0f);
    EXPECT_EQ(info.cpu.model, "Unknown");
    EXPECT_EQ(info.cpu.load_average, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(info.memory.total_bytes, 0u);
    // With a total of 0 the percentage must be 0, not NaN from dividing zero by zero.
    EXPECT_FLOAT_EQ(info.memory.usage_percent, 0.0f);
    EXPECT_TRUE(info.disks.empty());
    EXPECT_EQ(info.system.hostname, "unknown");
    EXPECT_EQ(info.system.os_name, "unknown");
    EXPECT_EQ(info.system.os_version, "unknown");
    EXPECT_EQ(info.system.kernel_version, "unknown");
    EXPECT_EQ(info.status.overall, HealthStatus::Ok);

    // The same reader sees the new file, so its content is read again on each call.
    put("/proc/loadavg", "0.25\n");  // short: the missing fields are 0
    EXPECT_EQ(collect_system_info(reader, {}).cpu.load_average, (std::array<double, 3>{0.25, 0, 0}));
}

// Sets only the mount point and the percentage, the two values the expected verdicts and reasons
// are built on.
DiskInfo disk_usage(std::string mount, float pct) {
    DiskInfo d;
    d.mount_point = std::move(mount);
    d.usage_percent = pct;
    return d;
}

TEST(HealthEvaluation, Thresholds) {
    // Each ordered comparison with NaN is false, so a missing figure must end up as Ok and not
    // raise an alarm.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float cpu, memory;
        std::vector<DiskInfo> disks;
        HealthStatus overall, cpu_v, memory_v, disk_v;
        std::vector<std::string> reasons;
    };
    using H = HealthStatus;
    // Limits are inclusive, so rows sit just below or exactly on them: a CPU at 79.9 is Ok, at 80
    // a warning. At 95 only the critical reason is given, not the warning as well. In the row of
    // four disks, /srv/Data and /home are ignored even at 99 %: only certain mount points count,
    // and their case matters.
    const Case cases[] = {
        {"all ok", 79.9f, 84.9f, {disk_usage("/", 89.9f)}, H::Ok, H::Ok, H::Ok, H::Ok, {}},
        {"cpu 80", 80.0f, 0, {}, H::Warning, H::Warning, H::Ok, H::Ok, {"CPU usage high (>= 80%)"}},
        {"cpu 95 only the critical reason",
         95.0f,
         0,
         {},
         H::Critical,
         H::Critical,
         H::Ok,
         H::Ok,
         {"CPU usage critical (>= 95%)"}},
        {"memory 85", 0, 85.0f, {}, H::Warning, H::Ok, H::Warning, H::Ok, {"Memory usage high (>= 85%)"}},
        {"memory 95",
         0,
         95.0f,
         {},
         H::Critical,
         H::Ok,
         H::Critical,
         H::Ok,
         {"Memory usage critical (>= 95%)"}},
        {"watched disks in order",
         0,
         0,
         {disk_usage("/srv/data", 91), disk_usage("/srv/Data", 99), disk_usage("/home", 99),
          disk_usage("/var/lib/karvo", 96)},
         H::Critical,
         H::Ok,
         H::Ok,
         H::Critical,
         {"Disk /srv/data warning (>= 90%)", "Disk /var/lib/karvo critical (>= 95%)"}},
        {"root disk",
         0,
         0,
         {disk_usage("/", 90)},
         H::Warning,
         H::Ok,
         H::Ok,
         H::Warning,
         {"Disk / warning (>= 90%)"}},
        {"NaN is never over a threshold", nan, nan, {disk_usage("/", nan)}, H::Ok, H::Ok, H::Ok, H::Ok, {}},
    };
    for (const Case& c : cases) {
        // The percentages are both floats, CPU first, so swapping them would compile without
        // complaint; the rows that set only one of them would catch it.
        const HealthSummary h = evaluate_health_status(c.disks, c.cpu, c.memory);
        EXPECT_EQ(h.overall, c.overall) << c.name;
        EXPECT_EQ(h.cpu, c.cpu_v) << c.name;
        EXPECT_EQ(h.memory, c.memory_v) << c.name;
        EXPECT_EQ(h.disk, c.disk_v) << c.name;
        EXPECT_EQ(h.issues, c.reasons) << c.name;
    }
}

TEST(FormatBytes, UpToGigabytes) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and rounds up to "1024.0 KB". Gigabytes are the largest unit, which makes 5 * 2^40 bytes
    // "5120.0 GB".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},
        {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5ULL << 40, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(WatchedProcess, LowerCasedSubstrings) {
    // The last name starts with U+212A, the Kelvin sign, whose Unicode lower case is a plain "k".
    // Lower-casing only ASCII letters would miss it.
    for (const char* name : {"KarvoNode", "LUNOROS", "varekos-1", "ruk-lsp", "radicle-node", "\u212Aarvo"})
        EXPECT_TRUE(is_watched_process(name)) << name;
    // A watched word has to appear whole: "Lunor" is only the beginning of one, and "kar vo" is
    // split by a space.
    for (const char* name : {"bash", "kar vo", "systemd", "Lunor"})
        EXPECT_FALSE(is_watched_process(name)) << name;
}

// A fixed snapshot for both output forms, so the expected text and JSON can be written out in
// full.
SystemInfo fixed_info() {
    SystemInfo info;
    info.cpu = {16, 12.5f, {0.5, 1.0, 1.5}, "Generic CPU"};
    info.memory = {1000, 410, 590, 41.0f, 0, 0};
    info.disks = {{"/", "ext4", 1000, 950, 50, 95.0f}, {"/boot", "vfat", 0, 0, 0, 0.0f}};
    // Four different counters, so two fields swapped in the JSON would show.
    info.network.interfaces = {{"lo", {1, 2, 3, 4}}};
    info.network.total_received_bytes = 1;
    info.network.total_transmitted_bytes = 2;
    info.processes.karvo_processes = {{7, "lunoros", 1.5f, 4096, "Sleep", 60}};
    info.processes.total_count = 99;
    info.system = {"node-a", "Ubuntu", "24.04", "6.8.0-45-generic", 3600};
    // Computed from the figures set above, so it must come after them. The root disk at 95 % makes
    // the status critical.
    info.status = evaluate_health_status(info.disks, info.cpu.usage_percent, info.memory.usage_percent);
    return info;
}

TEST(SystemOutput, Text) {
    // Memory is shown in plain bytes, while disk sizes go through the short form with units.
    // Network and process figures don't appear in the text.
    EXPECT_EQ(format_system_text(fixed_info()),
              "System Information\n"
              "==================\n"
              "\n"
              "Hostname: node-a\n"
              "OS: Ubuntu 24.04\n"
              "Kernel: 6.8.0-45-generic\n"
              "Uptime: 3600 seconds\n"
              "\n"
              "CPU: Generic CPU (16 cores)\n"
              "  Usage: 12.5%\n"
              "  Load: 0.50, 1.00, 1.50\n"
              "\n"
              "Memory:\n"
              "  Total: 1000 bytes\n"
              "  Used: 410 bytes (41.0%)\n"
              "  Available: 590 bytes\n"
              "\n"
              "Disks:\n"
              "  / (ext4):\n"
              "    95.0% used (950 B / 1000 B)\n"
              "  /boot (vfat):\n"
              "    0.0% used (0 B / 0 B)\n"
              "\n"
              "Resource Status: CRITICAL\n"
              "Issues:\n"
              "  - Disk / critical (>= 95%)\n");
    // Without disks the heading stays, followed by an empty line. With a default status there are
    // no reasons, so the text has to end at the status line, without an "Issues:" list.
    SystemInfo quiet = fixed_info();
    quiet.disks.clear();
    quiet.status = {};
    const std::string text = format_system_text(quiet);
    EXPECT_NE(text.find("Disks:\n\nResource Status: OK\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Resource Status: OK\n")) << text;

    // Names from the host, its files and its mount table reach the terminal escaped.
    SystemInfo odd = fixed_info();
    odd.system.hostname = "node\x1b[2J";
    odd.disks[1].mount_point = "/mnt/\x1b]0;t\x07";
    const std::string shown = format_system_text(odd);
    EXPECT_NE(shown.find("Hostname: node\\u{1b}[2J\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  /mnt/\\u{1b}]0;t\\u{7} (vfat):\n"), std::string::npos) << shown;
}

TEST(SystemOutput, JsonKeysInOrderAndFloatsShort) {
    SystemInfo info = fixed_info();
    // 37.7 has no exact float. Widened to double and printed in full it would read about
    // 37.70000076, so the writer must use the shortest digits that identify the float.
    info.cpu.usage_percent = 37.7f;
    // JSON has no NaN, so null is expected. The status was computed in fixed_info() and doesn't
    // change with these two assignments.
    info.memory.usage_percent = std::numeric_limits<float>::quiet_NaN();
    // Whole numbers held as floating point keep their ".0", and the status words are written "Ok"
    // and "Critical" here, not in capitals as in the text form.
    EXPECT_EQ(to_pretty_json(info.to_json()), R"json({
  "cpu": {
    "cores": 16,
    "usage_percent": 37.7,
    "load_average": [
      0.5,
      1.0,
      1.5
    ],
    "model": "Generic CPU"
  },
  "memory": {
    "total_bytes": 1000,
    "used_bytes": 410,
    "available_bytes": 590,
    "usage_percent": null,
    "swap_total_bytes": 0,
    "swap_used_bytes": 0
  },
  "disks": [
    {
      "mount_point": "/",
      "fs_type": "ext4",
      "total_bytes": 1000,
      "used_bytes": 950,
      "available_bytes": 50,
      "usage_percent": 95.0
    },
    {
      "mount_point": "/boot",
      "fs_type": "vfat",
      "total_bytes": 0,
      "used_bytes": 0,
      "available_bytes": 0,
      "usage_percent": 0.0
    }
  ],
  "network": {
    "interfaces": {
      "lo": {
        "received_bytes": 1,
        "transmitted_bytes": 2,
        "packets_received": 3,
        "packets_transmitted": 4
      }
    },
    "total_received_bytes": 1,
    "total_transmitted_bytes": 2
  },
  "processes": {
    "karvo_processes": [
      {
        "pid": 7,
        "name": "lunoros",
        "cpu_percent": 1.5,
        "memory_bytes": 4096,
        "status": "Sleep",
        "uptime_secs": 60
      }
    ],
    "total_count": 99
  },
  "system": {
    "hostname": "node-a",
    "os_name": "Ubuntu",
    "os_version": "24.04",
    "kernel_version": "6.8.0-45-generic",
    "uptime_secs": 3600
  },
  "status": {
    "overall": "Critical",
    "cpu": "Ok",
    "memory": "Ok",
    "disk": "Critical",
    "issues": [
      "Disk / critical (>= 95%)"
    ]
  }
})json");
}

}  // namespace
}  // namespace karvo::diagnostics
