// The system-information reader over fixture trees standing in for /proc and /sys.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/host.hpp"
#include "fixture_tree.hpp"

namespace karvo::host {
namespace {

namespace stdfs = std::filesystem;

// Each test fills its own tree under root_ and builds a Reader over it, so the paths in put() and
// link() are written as on a live host. Where a test changes a file, it calls reader() again and
// reads the tree as it then stands.
class HostTree : public testing::FixtureTree {
protected:
    // With no argument the Reader gets an empty function. Only the usage test passes one, to give
    // file system figures of its own.
    Reader reader(StatvfsFn fn = {}) const { return Reader(root_, std::move(fn)); }
};

// Two packages of two cores with two threads each, as an x86 host lists them.
std::string x86_cpuinfo() {
    std::string out;
    // Runs on across packages, so the processor numbers go from 0 to 7 while the core ids start
    // again at 0 in each package.
    int n = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread) {
                out += "processor\t: " + std::to_string(n++) + "\n";
                out += "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n";
                // The increment in the processor line has already run, so n == 1 here means
                // processor 0. It alone gets 2394.454, which shows that a frequency is stored with
                // its own CPU.
                out += "cpu MHz\t\t: " + std::string(n == 1 ? "2394.454" : "1200.000") + "\n";
                out += "physical id\t: " + std::to_string(package) + "\n";
                out += "core id\t\t: " + std::to_string(core) + "\n\n";
            }
    return out;
}

TEST_F(HostTree, CpuInfoCountsLogicalCpusAndDistinctCores) {
    put("/proc/cpuinfo", x86_cpuinfo());
    const CpuInfo info = reader().cpu_info();
    // 2 packages * 2 cores * 2 threads = 8 logical CPUs. The distinct (package, core) pairs are
    // (0,0), (0,1), (1,0) and (1,1), so 4 cores; counting core ids alone would give 2.
    ASSERT_EQ(info.cpus.size(), 8u);
    EXPECT_EQ(info.cpus[0].model_name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    EXPECT_DOUBLE_EQ(*info.cpus[0].mhz, 2394.454);
    // Core ids repeat across packages: a core is the pair, not the id.
    EXPECT_EQ(info.physical_cores, 4u);
}

TEST_F(HostTree, CpuInfoFallsBackToSysfsForFrequencyAndTopology) {
    // An ARM host: no model name, no MHz, no core ids in cpuinfo.
    put("/proc/cpuinfo",
        "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nBogoMIPS\t: 50.00\n\n"
        "processor\t: 2\n\nprocessor\t: 3\n");
    for (int cpu = 0; cpu < 4; ++cpu) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        // All four CPUs share package 0, and cpu / 2 gives core ids 0, 0, 1, 1. That makes two
        // distinct pairs, hence the two physical cores expected below.
        put(dir + "/topology/physical_package_id", "0\n");
        put(dir + "/topology/core_id", std::to_string(cpu / 2) + "\n");
    }
    // sysfs gives this figure in kHz: 1800000 / 1000 = 1800 MHz. Only cpu0 has the file, so the
    // frequency of cpu1 must stay unset instead of being copied or read as 0.
    put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
    const CpuInfo info = reader().cpu_info();
    ASSERT_EQ(info.cpus.size(), 4u);
    EXPECT_EQ(info.cpus[0].model_name, "");
    EXPECT_DOUBLE_EQ(*info.cpus[0].mhz, 1800.0);
    EXPECT_FALSE(info.cpus[1].mhz);
    EXPECT_EQ(info.physical_cores, 2u);
}

// The tree is empty here. An unknown core count is an unset optional, not 0, so a caller has to
// check it before use.
TEST_F(HostTree, CpuInfoMissingListsNothing) {
    const CpuInfo info = reader().cpu_info();
    EXPECT_TRUE(info.cpus.empty());
    EXPECT_FALSE(info.physical_cores);
}

TEST_F(HostTree, MemoryInBytesWithAndWithoutMemAvailable) {
    struct Case {
        const char* name;
        std::string meminfo;
        std::uint64_t available;
        bool estimated;
    };
    // Has every figure the estimate needs but no MemAvailable, which the first case appends.
    // HugePages_Total carries no kB unit, so the parser meets a line of another shape as well.
    const std::string base =
        "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nBuffers:          200000 kB\n"
        "Cached:          3000000 kB\nSwapCached:            0 kB\nShmem:            100000 kB\n"
        "SReclaimable:     400000 kB\nSwapTotal:       2097148 kB\nSwapFree:        2000000 kB\n"
        "HugePages_Total:       0\n";
    // The estimate comes to 1000000 + 200000 + 3000000 + 400000 - 100000 = 4500000 kB. In the last
    // case 10 - 50 would be negative and, in unsigned arithmetic, wrap to a huge number, so the
    // result is held at 0.
    const Case cases[] = {
        {"kernel figure", base + "MemAvailable:    8000000 kB\n", 8000000ULL * 1024, false},
        // free + buffers + cached + reclaimable - shmem
        {"estimate", base, (1000000ULL + 200000 + 3000000 + 400000 - 100000) * 1024, true},
        {"estimate never below zero", "MemTotal: 100 kB\nMemFree: 10 kB\nShmem: 50 kB\n", 0, true},
    };
    for (const Case& c : cases) {
        put("/proc/meminfo", c.meminfo);
        auto m = reader().memory();
        // Has to be an ASSERT: it leaves the test when the optional is empty, before the lines
        // below dereference it.
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->available, c.available) << c.name;
        EXPECT_EQ(m->available_estimated, c.estimated) << c.name;
    }
    put("/proc/meminfo", base);
    auto m = reader().memory();
    EXPECT_EQ(m->total, 16384000ULL * 1024);
    // With the estimate in place this is 16384000 - 4500000 = 11884000 kB, in bytes. Used swap is
    // 2097148 - 2000000 = 97148 kB.
    EXPECT_EQ(m->used(), m->total - m->available);
    EXPECT_EQ(m->swap_total, 2097148ULL * 1024);
    EXPECT_EQ(m->swap_used(), 97148ULL * 1024);
    // The path has no leading slash on purpose: operator/ with an absolute right-hand side drops
    // root_ and would name the host's own /proc/meminfo.
    stdfs::remove(root_ / "proc/meminfo");
    EXPECT_FALSE(reader().memory());
}

TEST_F(HostTree, StatReadsTheCpuLinesAndPadsShortOnes) {
    // cpu0 has only four columns, and "cpufreq 7" starts with "cpu" without being a CPU line. The
    // reader has to pad the first and pass over the second, which leaves two entries in per_cpu.
    put("/proc/stat",
        "cpu  100 5 50 1000 20 3 2 0 0 0\ncpu0 60 5 30 500\ncpu1 40 0 20 500 20 3 2 0 0 0\n"
        "intr 12345 1 2\ncpufreq 7\nctxt 99\n");
    auto s = reader().stat();
    ASSERT_TRUE(s);
    // Idle (1000) and iowait (20) are not busy time: busy is 160, and 160 + 1000 + 20 gives the
    // total of 1180.
    EXPECT_EQ(s->all.busy(), 100u + 5 + 50 + 3 + 2);
    EXPECT_EQ(s->all.total(), 1180u);
    ASSERT_EQ(s->per_cpu.size(), 2u);
    // Column 3 is idle, the last one cpu0 has; column 4, iowait, is missing from its line and
    // reads as 0.
    EXPECT_EQ(s->per_cpu[0].columns[3], 500u);
    EXPECT_EQ(s->per_cpu[0].columns[4], 0u);
    // A file that exists but has no cpu line gives an empty result, not a reading full of zeros.
    put("/proc/stat", "intr 1\n");
    EXPECT_FALSE(reader().stat());
}

TEST(HostTicks, BusyPercentBetweenTwoReadings) {
    // Sets one busy column (user) and one idle column, so the expected percentages can be worked
    // out by hand.
    auto ticks = [](std::uint64_t user, std::uint64_t idle) {
        CpuTicks t;
        t.columns[0] = user;
        t.columns[3] = idle;
        return t;
    };
    // The total grows from 200 to 300 and the busy part from 100 to 150, so 50 / 100 = 50 %.
    EXPECT_DOUBLE_EQ(busy_percent(ticks(100, 100), ticks(150, 150)), 50.0);
    EXPECT_DOUBLE_EQ(busy_percent(ticks(100, 100), ticks(100, 100)), 0.0);  // the total did not grow
    // The total still grows here, from 200 to 290, but user falls from 100 to 90. Unsigned
    // subtraction would wrap, so the answer has to be 0.
    EXPECT_DOUBLE_EQ(busy_percent(ticks(100, 100), ticks(90, 200)), 0.0);   // a counter went back
    EXPECT_DOUBLE_EQ(busy_percent(ticks(0, 0), ticks(10, 0)), 100.0);
}

// What a container host lists: an overlay root, pseudo file systems, a disk with a space in its
// mount point, an NFS share and a FUSE mount.
constexpr const char* kMountinfo =
    "21 1 0:40 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/l,upperdir=/u\n"
    "22 21 0:21 / /proc rw,nosuid - proc proc rw\n"
    "23 21 0:22 / /sys rw shared:7 master:1 - sysfs sysfs rw\n"
    "24 21 0:23 / /dev/shm rw - tmpfs shm rw,size=65536k\n"
    "25 21 259:2 / /data/my\\040disk rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
    "26 21 0:50 / /mnt/share rw - nfs4 server:/export rw,vers=4.2\n"
    "27 21 0:51 / /mnt/remote rw - fuse.sshfs me@host:/ rw\n"
    "28 21 0:52 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "29 21 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
    "garbage line\n";

TEST_F(HostTree, MountinfoDecodesEscapesAndTheFilterKeepsOnlyStorage) {
    put("/proc/self/mountinfo", kMountinfo);
    const auto mounts = reader().mountinfo();
    // Ten lines go in and the garbage line is dropped, so the indices below follow the order of
    // the nine valid lines.
    ASSERT_EQ(mounts.size(), 9u);
    EXPECT_EQ(mounts[4].mount_point, "/data/my disk");
    EXPECT_EQ(mounts[4].device, "/dev/nvme0n1p2");
    EXPECT_EQ(mounts[4].fs_type, "ext4");
    EXPECT_EQ(mounts[4].dev_id, (std::pair<unsigned, unsigned>{259, 2}));
    // This line has two optional fields, shared:7 and master:1, while others have one or none. The
    // type can therefore not be read at a fixed column; it is the first field after the lone "-".
    EXPECT_EQ(mounts[2].fs_type, "sysfs");  // optional fields skipped up to the "-"

    std::vector<std::string> kept;
    for (const Mount& m : mounts)
        if (is_storage_fs(m.fs_type)) kept.push_back(m.mount_point);
    // The overlay root counts as storage although it has no device node. tmpfs, proc, sysfs,
    // cgroup2, nfs4 and fuse.sshfs are left out.
    EXPECT_EQ(kept, (std::vector<std::string>{"/", "/data/my disk", "/boot"}));
    // fuseblk is FUSE on top of a block device, so it is kept although fuse.sshfs above is not: a
    // test on the prefix "fuse" would get one of them wrong.
    EXPECT_TRUE(is_storage_fs("fuseblk"));
    EXPECT_FALSE(is_storage_fs("cifs"));
}

TEST_F(HostTree, MountsFileInItsOrder) {
    put("/proc/self/mounts",
        "/dev/vda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n"
        "/dev/vdb /srv/karvo\\040data xfs rw 0 0\n");
    const auto mounts = reader().mounts();
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[2].mount_point, "/srv/karvo data");
    EXPECT_EQ(mounts[2].fs_type, "xfs");
    // This format has no major:minor column, so dev_id stays unset, unlike in mountinfo.
    EXPECT_FALSE(mounts[2].dev_id);
}

TEST(HostMounts, EscapesDecodeOnlyWhenWhole) {
    // An escape is a backslash and three octal digits: \040 is 32, a space, \011 is a tab and \134
    // the backslash itself. Two digits, \x41 or a backslash at the end are copied unchanged.
    EXPECT_EQ(decode_mount_escapes("a\\040b\\011c\\134d"), "a b\tc\\d");
    EXPECT_EQ(decode_mount_escapes("trailing\\04"), "trailing\\04");
    EXPECT_EQ(decode_mount_escapes("\\x41\\"), "\\x41\\");
}

TEST(HostMounts, LongestComponentPrefixWinsAndTheLaterOfTwoEqual) {
    auto list = [](std::initializer_list<std::pair<const char*, const char*>> points) {
        std::vector<Mount> out;
        // The pairs are written as mount point, then device, but Mount takes the device first, so
        // the two change places here.
        for (auto [point, device] : points) out.push_back({device, point, "ext4", std::nullopt});
        return out;
    };
    struct Case {
        std::vector<Mount> mounts;
        const char* path;
        const char* device;  // nullptr: no match
    };
    // A prefix has to end at a component boundary: neither /home2 nor /ho covers /home/alice.
    // Among equal mount points the later one wins, as it is mounted over the earlier one. Repeated
    // and trailing slashes do not count, and a relative path matches nothing, not even "/".
    const Case cases[] = {
        {list({{"/", "root"}, {"/home", "home"}}), "/home/alice", "home"},
        {list({{"/", "root"}, {"/home2", "home2"}}), "/home/alice", "root"},
        {list({{"/", "root"}, {"/ho", "ho"}}), "/home/alice", "root"},
        {list({{"/home", "first"}, {"/", "root"}, {"/home", "second"}}), "/home/alice", "second"},
        {list({{"/home", "home"}}), "/home", "home"},
        {list({{"/home/", "home"}, {"/", "root"}}), "//home//alice/", "home"},
        {list({{"/home", "home"}}), "/srv", nullptr},
        {list({}), "/home/alice", nullptr},
        {list({{"/", "root"}}), "relative/dir", nullptr},
    };
    for (const Case& c : cases) {
        const Mount* m = mount_for_path(c.mounts, c.path);
        if (c.device == nullptr) {
            EXPECT_EQ(m, nullptr) << c.path;
        } else {
            ASSERT_NE(m, nullptr) << c.path;
            EXPECT_EQ(m->device, c.device) << c.path;
        }
    }
}

TEST_F(HostTree, UsageThroughTheSeamSaturates) {
    // The figures are total, free and available blocks, then the block size: 1000 * 4096 = 4096000
    // bytes in total. For /huge the product does not fit in 64 bits and has to stop at UINT64_MAX
    // instead of wrapping to a small size.
    std::map<std::string, VfsStats> fs = {
        {"/", {1000, 400, 300, 4096}},
        {"/huge", {UINT64_MAX / 2, 0, UINT64_MAX / 2, 4096}},
    };
    // Holds fs by reference, so fs has to outlive r. A path not in the map plays the part of a
    // failed statvfs, and usage() passes that on as an empty result.
    Reader r = reader([&](const std::string& path) -> std::optional<VfsStats> {
        auto it = fs.find(path);
        if (it == fs.end()) return std::nullopt;
        return it->second;
    });
    auto root = r.usage("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->total, 4096000u);
    EXPECT_EQ(root->free, 400u * 4096);
    EXPECT_EQ(root->available, 300u * 4096);
    EXPECT_EQ(r.usage("/huge")->total, UINT64_MAX);
    EXPECT_FALSE(r.usage("/gone"));
}

// Asks the machine the test runs on, so it can only claim that the root has some size and that a
// missing path gives nothing.
TEST(HostMounts, RealStatvfsOfTheRoot) {
    auto s = real_statvfs("/");
    ASSERT_TRUE(s);
    EXPECT_GT(usage_of(*s).total, 0u);
    EXPECT_FALSE(real_statvfs("/no/such/karvo/path"));
}

TEST_F(HostTree, RotationalOfTheDiskBehindAMount) {
    // sysfs as the kernel lays it out: class/block and dev/block hold links into devices/.
    put("/sys/devices/pci0/nvme/nvme0n1/queue/rotational", "0\n");
    // Marks nvme0n1p2 as a partition. It has no queue directory of its own; the flag is in that of
    // its parent disk, nvme0n1.
    put("/sys/devices/pci0/nvme/nvme0n1/nvme0n1p2/partition", "2\n");
    put("/sys/devices/pci0/ata/sda/queue/rotational", "1\n");
    put("/sys/devices/virtual/block/dm-0/queue/rotational", "0\n");
    // The targets are relative to the directory of the link: from /sys/class/block, ../../devices
    // is /sys/devices, so the links stay inside the fixture tree.
    link("/sys/class/block/nvme0n1p2", "../../devices/pci0/nvme/nvme0n1/nvme0n1p2");
    link("/sys/class/block/sda", "../../devices/pci0/ata/sda");
    link("/sys/dev/block/254:0", "../../devices/virtual/block/dm-0");
    const Reader r = reader();
    // false means a disk that does not rotate, while nullopt means not known. A caller must not
    // treat the two alike.
    EXPECT_EQ(r.rotational({"/dev/nvme0n1p2", "/", "ext4", std::pair{259u, 2u}}), false);
    EXPECT_EQ(r.rotational({"/dev/sda", "/srv", "xfs", std::nullopt}), true);
    // /dev/mapper/root has no entry of that name; its major:minor finds dm-0.
    EXPECT_EQ(r.rotational({"/dev/mapper/root", "/", "ext4", std::pair{254u, 0u}}), false);
    // Neither the name overlay nor 0:40 has an entry in sysfs. In the next case the device has
    // ".." in its path and no major:minor to fall back on. Both give no answer.
    EXPECT_EQ(r.rotational({"overlay", "/", "overlay", std::pair{0u, 40u}}), std::nullopt);
    EXPECT_EQ(r.rotational({"/dev/../etc", "/", "ext4", std::nullopt}), std::nullopt);
}

TEST_F(HostTree, InterfacesInIndexOrderWithUnreadableCountersAsZero) {
    // Writes every counter but tx_packets, so that the missing file can be checked to read as 0
    // without the interface being dropped.
    auto iface = [&](const std::string& name, int index, std::uint64_t rx, std::uint64_t tx) {
        const std::string dir = "/sys/class/net/" + name;
        put(dir + "/ifindex", std::to_string(index) + "\n");
        put(dir + "/statistics/rx_bytes", std::to_string(rx) + "\n");
        put(dir + "/statistics/tx_bytes", std::to_string(tx) + "\n");
        put(dir + "/statistics/rx_packets", "7\n");
    };
    // Created in an order that is neither by index nor by name. Sorting by name would put docker0
    // first; by ifindex the list is lo, eth0, docker0.
    iface("eth0", 2, 1000, 2000);
    iface("lo", 1, 5, 5);
    iface("docker0", 3, 1, 1);
    // A plain file that the bonding driver puts among the interface directories. It must not be
    // listed, hence three entries and not four.
    put("/sys/class/net/bonding_masters", "\n");
    const auto list = reader().interfaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_EQ(list[1].name, "eth0");
    EXPECT_EQ(list[1].rx_bytes, 1000u);
    EXPECT_EQ(list[1].tx_bytes, 2000u);
    EXPECT_EQ(list[1].rx_packets, 7u);
    EXPECT_EQ(list[1].tx_packets, 0u);  // no such file
}

TEST_F(HostTree, ProcNetDevWhenSysfsListsNothing) {
    // No space follows "eth0:", so the name has to be cut at the colon and not at white space.
    // After it, received bytes and packets are columns 1 and 2, sent bytes and packets columns 9
    // and 10; the two heading lines are no interfaces.
    put("/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
        "colls carrier compressed\n"
        "    lo:    1234      10    0    0    0     0          0         0     1234      10    0    0    0   "
        "  0       0          0\n"
        "  eth0:98765432  123456    0    0    0     0          0         0 12345678   54321    0    0    0   "
        "  0       0          0\n");
    const auto list = reader().interfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "eth0");
    EXPECT_EQ(list[1].rx_bytes, 98765432u);
    EXPECT_EQ(list[1].rx_packets, 123456u);
    EXPECT_EQ(list[1].tx_bytes, 12345678u);
    EXPECT_EQ(list[1].tx_packets, 54321u);
}

TEST_F(HostTree, Diskstats) {
    // After major, minor and name, reads are counter 1, sectors read 3, writes 5, sectors written
    // 7 and the milliseconds of I/O 10. The second row stops after three counters and is left out
    // whole.
    put("/proc/diskstats",
        "   8       0 sda 4000 10 80000 300 2000 5 40000 200 0 450 500 0 0 0 0\n"
        " 259       1 nvme0n1p1 1 2 3\n");
    const auto disks = reader().diskstats();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "sda");
    EXPECT_EQ(disks[0].reads, 4000u);
    EXPECT_EQ(disks[0].sectors_read, 80000u);
    EXPECT_EQ(disks[0].writes, 2000u);
    EXPECT_EQ(disks[0].sectors_written, 40000u);
    EXPECT_EQ(disks[0].io_ms, 450u);
}

// A /proc/<pid>/stat line: pid, (name), then the fields from state on, with the given utime,
// stime, starttime and rss at their places.
std::string stat_line(unsigned pid, const std::string& name, char state, unsigned utime = 0,
                      unsigned stime = 0, unsigned starttime = 0, unsigned rss = 0) {
    // Counting from the pid as field 1, the state is field 3, utime 14, stime 15, starttime 22 and
    // rss 24. The filler values hold those places, so adding or removing one shifts what the
    // parser reads.
    return std::to_string(pid) + " (" + name + ") " + state + " 1 1 1 0 -1 4194560 100 0 0 0 " +
           std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 " +
           std::to_string(starttime) + " 12345678 " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0\n";
}

TEST_F(HostTree, ProcessTableTakesTheNameBetweenTheFirstAndLastParenthesis) {
    put("/proc/1/stat", stat_line(1, "systemd", 'S'));
    // The line reads "42 (evil) (name) R ...". Cutting at the first closing parenthesis would give
    // the name "evil" and shift all later fields.
    put("/proc/42/stat", stat_line(42, "evil) (name", 'R', 300, 200, 5000, 2560));
    put("/proc/43/stat", "43 (truncated) S 1 2\n");     // too few fields: left out
    put("/proc/self/stat", stat_line(7, "self", 'R'));  // not a pid directory
    put("/proc/meminfo", "MemTotal: 1 kB\n");
    // Keyed by pid because a directory is not listed in any fixed order. Only 1 and 42 are left of
    // the entries above.
    std::map<std::uint32_t, ProcessStat> by_pid;
    for (ProcessStat& p : reader().processes()) by_pid[p.pid] = p;
    ASSERT_EQ(by_pid.size(), 2u);
    const ProcessStat& p = by_pid.at(42);
    EXPECT_EQ(p.name, "evil) (name");
    EXPECT_EQ(p.state, 'R');
    EXPECT_EQ(p.utime, 300u);
    EXPECT_EQ(p.stime, 200u);
    EXPECT_EQ(p.starttime, 5000u);
    EXPECT_EQ(p.rss_pages, 2560u);
    EXPECT_FALSE(parse_process_stat("no parenthesis S 1"));
}

TEST_F(HostTree, UptimeLoadAverageAndEntropy) {
    put("/proc/uptime", "8357.25 60000.10\n");
    // The result has two levels: the outer optional says whether the file could be read, the inner
    // ones whether each figure could. "abc" therefore loses only the third.
    put("/proc/loadavg", "0.52 1.5 abc 1/234 5678\n");
    // A leading plus sign is accepted and the value is still 255, while the "abc" further down
    // gives an empty result.
    put("/proc/sys/kernel/random/entropy_avail", "+255\n");
    EXPECT_DOUBLE_EQ(*reader().uptime_seconds(), 8357.25);
    const auto load = reader().load_average();
    ASSERT_TRUE(load);
    EXPECT_DOUBLE_EQ(*(*load)[0], 0.52);
    EXPECT_DOUBLE_EQ(*(*load)[1], 1.5);
    EXPECT_FALSE((*load)[2]);  // not a number
    EXPECT_EQ(reader().entropy_avail(), 255u);

    // A file with one figure is still a reading: the outer optional is set and the second figure
    // is not.
    put("/proc/loadavg", "0.1\n");
    EXPECT_FALSE((*reader().load_average())[1]);
    put("/proc/sys/kernel/random/entropy_avail", "abc\n");
    EXPECT_FALSE(reader().entropy_avail());
    stdfs::remove(root_ / "proc/loadavg");
    stdfs::remove(root_ / "proc/uptime");
    EXPECT_FALSE(reader().load_average());
    EXPECT_FALSE(reader().uptime_seconds());
}

TEST_F(HostTree, OsReleaseFallsBackToLsbReleasePerKeyWithQuotesRemoved) {
    put("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=\"22.04\"\nDISTRIB_CODENAME=jammy\n");
    OsRelease r = reader().os_release();
    EXPECT_EQ(r.name, "Ubuntu");
    EXPECT_EQ(r.version, "22.04");

    // Both files exist now. The name comes from NAME, not PRETTY_NAME, and the version still comes
    // from lsb-release, since the fallback is decided for each key and not for the file.
    put("/etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian \"GNU\"/Linux\"\nID=debian\n");
    r = reader().os_release();
    EXPECT_EQ(r.name, "Debian GNU/Linux");  // every double quote removed
    EXPECT_EQ(r.version, "22.04");          // os-release has no VERSION_ID

    // With only os-release left, neither file gives a version, so it is unset.
    stdfs::remove(root_ / "etc/lsb-release");
    EXPECT_FALSE(reader().os_release().version);
}

TEST(HostIdentityText, StrictAndLossyHostNamesAndALatin1Release) {
    // Neither string is valid UTF-8: 0xFF never occurs in it, and 0xE9 would need bytes to follow.
    // The strict form gives up on the whole name, the lossy one puts U+FFFD (EF BF BD) for the bad
    // byte, and the release turns E9 into C3 A9.
    const HostIdentity bad{std::string("node-\xFF"), std::string("6.1.0-\xE9")};
    EXPECT_EQ(hostname_strict(bad), "unknown");
    EXPECT_EQ(hostname_lossy(bad), "node-\xEF\xBF\xBD");
    EXPECT_EQ(kernel_release_text(bad), "6.1.0-\xC3\xA9");  // é as Latin-1
    const HostIdentity none{};
    EXPECT_EQ(hostname_strict(none), "unknown");
    EXPECT_EQ(hostname_lossy(none), "unknown");
    EXPECT_EQ(kernel_release_text(none), "unknown");
    const HostIdentity real = real_identity();
    ASSERT_TRUE(real.hostname && real.kernel_release);
    // Copying a whole fixed-size buffer instead of the text in it would bring NUL bytes into the
    // string.
    EXPECT_EQ(real.kernel_release->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace karvo::host
