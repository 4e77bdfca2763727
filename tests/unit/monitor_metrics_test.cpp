// The monitoring snapshot: collection over fixture trees, its JSON and text forms, the exposition,
// the node label, and the collector's schedule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "base/error.hpp"
#include "fixture_tree.hpp"
#include "monitor/collector.hpp"
#include "monitor/exposition.hpp"
#include "monitor/label.hpp"
#include "monitor/snapshot.hpp"
#include "time_points.hpp"

namespace karvo::monitor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test_support::at;

// Runs the collector and the disk functions on a made-up file tree, so that the figures do not
// depend on the machine the tests run on.
class Tree : public testing::FixtureTree {
protected:
    // statvfs answers by mount point: {blocks, bavail} in 4 KiB blocks.
    host::Reader reader(std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sizes = {}) const {
        // The map is captured by value because the reader lives on after this function's argument
        // is gone.
        return host::Reader(root_, [sizes](const std::string& path) -> std::optional<host::VfsStats> {
            auto it = sizes.find(path);
            if (it == sizes.end()) return std::nullopt;
            return host::VfsStats{it->second.first, it->second.second, it->second.second, 4096};
        });
    }
    // A collector whose unit query, clock and pause are the test's.
    Collector collector(host::Reader r, StatusFn status = {}) const {
        // Without a status function the unit query fails with "no such file", so tests that do not
        // care about the unit also run through the failure path.
        if (!status) status = [](const std::string&) -> service::ServiceStatus { throw KarvoError::io(IoError::from_errno(2)); };
        // The clock stands still and the pause returns at once. A first collection would otherwise
        // spend real time waiting between its two CPU readings.
        return Collector("n1", CollectSeams{.reader = std::move(r),
                                            .status = std::move(status),
                                            .now = [] { return at(1797365666, 5'000'000); },
                                            .sleep = [](std::chrono::milliseconds) {}});
    }
};

// Shows both ways to find the available memory and what happens when the file holds neither.
TEST_F(Tree, MemoryInUseIsTotalLessAvailable) {
    struct Case {
        const char* meminfo;
        // In bytes, while meminfo counts in units of 1024 bytes.
        std::uint64_t used, total;
    };
    // In the first case 16000 - 6000 leaves 10000 kB, with MemFree and Buffers ignored because
    // MemAvailable is there. In the second, 1000 + 500 + 3000 + 700 - 200 makes 5000 kB available.
    // A file that cannot be understood gives 0 for both figures rather than an error.
    const Case cases[] = {
        {"MemTotal: 16000 kB\nMemFree: 1000 kB\nMemAvailable: 6000 kB\nBuffers: 500 kB\n", 10000 * 1024ULL,
         16000 * 1024ULL},
        // Without MemAvailable: MemFree + Buffers + Cached + SReclaimable − Shmem is available.
        {"MemTotal: 16000 kB\nMemFree: 1000 kB\nBuffers: 500 kB\nCached: 3000 kB\nSReclaimable: 700 kB\n"
         "Shmem: 200 kB\n",
         (16000 - 5000) * 1024ULL, 16000 * 1024ULL},
        {"garbage\n", 0, 0},
    };
    for (const Case& c : cases) {
        put("/proc/meminfo", c.meminfo);
        const NodeMetrics m = collector(reader()).collect();
        EXPECT_EQ(m.memory_usage, c.used) << c.meminfo;
        EXPECT_EQ(m.memory_total, c.total) << c.meminfo;
    }
}

// The share is the busy part of the ticks that passed between two readings. Taken since boot, the
// first step would be about 0.3%, because a million idle ticks outweigh everything else.
TEST_F(Tree, CpuShareIsMeasuredBetweenReadingsNotSinceBoot) {
    // Weeks of idling, then the whole machine busy between the two readings.
    const std::string boot = "cpu  1000 0 1000 1000000 0 0 0 0 0 0\n";
    put("/proc/stat", boot);
    std::vector<std::string> next = {
        "cpu  1900 0 1100 1000000 0 0 0 0 0 0\n",  // 1000 busy of 1000: 100 %
        "cpu  1950 0 1100 1000050 0 0 0 0 0 0\n",  // 50 of 100: 50 %
        "cpu  1950 0 1100 1000050 0 0 0 0 0 0\n",  // nothing moved: 0, not NaN
        "cpu  1960 0 1100 1000060\n",              // short line: missing columns are 0
        "cpu  1960 0 1100 1000060 5 3 2 1 0 0\n",  // irq and softirq are busy, iowait and steal not
    };
    // In the last step iowait, irq, softirq and steal grow by 5, 3, 2 and 1. All 11 ticks count
    // toward the total, but only the 5 of irq and softirq count as busy, which makes about 45.5%.
    const std::vector<float> expected = {100.0f, 50.0f, 0.0f, 50.0f, 5.0f / 11.0f * 100.0f};
    // Counts the pauses as well as choosing the next text, and it must end at 1.
    std::size_t step = 0;
    host::Reader r = reader();
    auto seams = CollectSeams{.reader = r,
                              .status = [](const std::string&) { return service::ServiceStatus{}; },
                              .now = [] { return at(0); },
                              .sleep = [&](std::chrono::milliseconds gap) {
                                  EXPECT_EQ(gap, 200ms);
                                  // The new counters appear during the pause, so the first
                                  // collection reads the boot line before it and next[0] after it.
                                  put("/proc/stat", next[step++]);
                              }};
    // One collector is kept for the whole test, because it has to remember the previous reading; a
    // new one would pause and measure again.
    Collector c("n1", seams);
    // The first collection pauses 200 ms between its two readings; later ones compare with the last.
    EXPECT_FLOAT_EQ(c.collect().cpu_percent, expected[0]);
    // Starts at 1, as next[0] was used up by the pause of the first collection.
    for (std::size_t i = 1; i < next.size(); ++i) {
        put("/proc/stat", next[i]);
        EXPECT_FLOAT_EQ(c.collect().cpu_percent, expected[i]) << next[i];
    }
    // Later collections must not pause; each pause would have moved this counter and replaced the
    // file just written.
    EXPECT_EQ(step, 1u);
}

// The order of the mount table decides among "/" and paths containing "karvo": the first that
// qualifies and has a size wins, even when a more specific one follows.
TEST_F(Tree, DiskUsageOfTheFirstQualifyingMount) {
    struct Case {
        const char* name;
        const char* mounts;
        float percent;
    };
    // "/" is 100 blocks with 25 available; "/srv/karvo data" 200 with 150; "/opt/karvo0" 0 blocks.
    const Case cases[] = {
        {"root first", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv/karvo\\040data xfs rw 0 0\n", 75.0f},
        {"karvo first", "/dev/sdb1 /srv/karvo\\040data xfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", 25.0f},
        {"zero size skipped", "/dev/loop0 /opt/karvo0 squashfs ro 0 0\n/dev/sda1 / ext4 rw 0 0\n", 75.0f},
        {"network and pseudo left out",
         "srv:/k /mnt/karvo nfs4 rw 0 0\ntmpfs /run/karvo tmpfs rw 0 0\n/dev/sdb1 /srv/karvo\\040data xfs rw 0 0\n",
         25.0f},
        {"nothing qualifies", "/dev/sdc1 /data ext4 rw 0 0\n", 0.0f},
        {"karvo is case-sensitive", "/dev/sdc1 /KARVO ext4 rw 0 0\n", 0.0f},
    };
    for (const Case& c : cases) {
        // The mount table writes a space in a path as \040. The reader's map has a real space, so
        // a match also proves that the path was decoded.
        put("/proc/self/mounts", c.mounts);
        // The network mount has an answer ready: it must not be asked at all.
        const host::Reader r = reader({{"/", {100, 25}},
                                       {"/srv/karvo data", {200, 150}},
                                       {"/opt/karvo0", {0, 0}},
                                       {"/mnt/karvo", {10, 10}},
                                       {"/run/karvo", {10, 10}},
                                       {"/data", {10, 0}},
                                       {"/KARVO", {10, 0}}});
        // Usage is the part that is not available: 75 of 100 blocks for "/", 50 of 200 for the
        // data mount. If the network or tmpfs mount were chosen, its 10 of 10 available blocks
        // would give 0 instead of the expected 25.
        EXPECT_FLOAT_EQ(disk_usage_percent(r, storage_mounts(r)), c.percent) << c.name;
    }
}

TEST_F(Tree, DiskPercentIsComputedInDoubleThenStored) {
    put("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // Sizes beyond float's 24 bits of precision: a float division would round the difference away.
    const host::Reader r = reader({{"/", {(1ULL << 40) + 3, (1ULL << 40)}}});
    // Three blocks are in use out of 2^40 + 3. As a float that total becomes 2^40, the same as the
    // available count, and the usage would vanish to 0.
    const double exact = 3.0 / static_cast<double>((1ULL << 40) + 3) * 100.0;
    // Compared exactly rather than with EXPECT_FLOAT_EQ, since only the final conversion to float
    // may round.
    EXPECT_EQ(disk_usage_percent(r, storage_mounts(r)), static_cast<float>(exact));
}

TEST_F(Tree, NetworkTotalsOverEveryInterfaceWithUnreadableCountersAsZero) {
    auto iface = [&](const std::string& name, int index, std::map<std::string, std::string> counters) {
        put("/sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
        // Writes only the counters that are passed in, so one left out is a file that does not
        // exist.
        for (const auto& [file, value] : counters) put("/sys/class/net/" + name + "/statistics/" + file, value);
    };
    // The loopback interface is part of the totals, which is why each expected sum contains its
    // share.
    iface("lo", 1, {{"tx_bytes", "100\n"}, {"rx_bytes", "100\n"}, {"tx_packets", "2\n"}, {"rx_packets", "2\n"}});
    iface("eth0", 2, {{"tx_bytes", "5000\n"}, {"rx_bytes", "7000\n"}, {"tx_packets", "50\n"}});  // no rx_packets
    // One bad counter is taken as 0 without losing the interface: its single received byte is
    // still in the sum.
    iface("wg0", 3, {{"tx_bytes", "not a number\n"}, {"rx_bytes", "1\n"}});
    const NodeMetrics m = collector(reader()).collect();
    // 100 from lo and 5000 from eth0, with the unreadable value of wg0 adding nothing.
    EXPECT_EQ(m.network_io.bytes_sent, 5100u);
    EXPECT_EQ(m.network_io.bytes_recv, 7101u);
    EXPECT_EQ(m.network_io.packets_sent, 52u);
    EXPECT_EQ(m.network_io.packets_recv, 2u);
}

// Sync progress here follows from the state of the unit alone: 1.0 when it runs and 0.0 when it
// does not, whatever the chain is doing.
TEST_F(Tree, UnitStateGivesSyncAndUptime) {
    auto status = [](bool running, std::optional<std::uint64_t> uptime) {
        // Captures by value, because the returned function is called after running and uptime have
        // gone out of scope.
        return [=](const std::string& id) {
            EXPECT_EQ(id, "n1");
            service::ServiceStatus s;
            s.running = running;
            s.state = running ? service::ServiceState::Active : service::ServiceState::Inactive;
            s.uptime_secs = uptime;
            return s;
        };
    };
    NodeMetrics m = collector(reader(), status(true, 3725)).collect();
    EXPECT_EQ(m.sync_progress, 1.0);
    EXPECT_EQ(m.uptime_secs, 3725u);
    // A running unit without a known uptime still counts as synced; its uptime becomes 0 and is
    // not treated as an error.
    m = collector(reader(), status(true, std::nullopt)).collect();
    EXPECT_EQ(m.sync_progress, 1.0);
    EXPECT_EQ(m.uptime_secs, 0u);
    m = collector(reader(), status(false, std::nullopt)).collect();
    EXPECT_EQ(m.sync_progress, 0.0);
    // A query that fails (systemctl missing, hung past its limit, an id that is no unit) is a unit
    // that does not run; the host figures are still there.
    put("/proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 40 kB\n");
    // With no status passed in, the fixture's default throws. The collection must finish all the
    // same, with 100 - 40 = 60 kB in use.
    m = collector(reader()).collect();
    EXPECT_EQ(m.sync_progress, 0.0);
    EXPECT_EQ(m.uptime_secs, 0u);
    EXPECT_EQ(m.memory_usage, 60u * 1024);
    EXPECT_EQ(m.block_height, 0u);
    EXPECT_EQ(m.peer_count, 0u);
    EXPECT_EQ(m.timestamp, at(1797365666, 5'000'000));
}

// Shared by the tests of the JSON, text and exposition forms, so changing a value here changes the
// expected text in all of them. The block height and the peer count are left alone and are
// expected as 0.
NodeMetrics sample() {
    NodeMetrics m;
    m.sync_progress = 1.0;
    m.memory_usage = 16'000'000'000;
    // The ULL is needed: 64 << 30 does not fit into a 32-bit int.
    m.memory_total = 64ULL << 30;
    m.cpu_percent = 12.3f;
    // The order is bytes sent, bytes received, packets sent, packets received.
    m.network_io = {123456, 654321, 1000, 2000};
    m.disk_usage_percent = 45.05f;
    m.uptime_secs = 3600;
    m.timestamp = at(1797365666, 123'000'000);
    return m;
}

TEST(NodeMetricsJson, KeysInOrderAndNumbersInTheirOwnForms) {
    // The floats appear in their short form, 12.3 and 45.05, and not with the digits that widening
    // them to double would add. A sync progress of 1 keeps its decimal point and so stays a
    // floating-point number for readers.
    EXPECT_EQ(to_pretty_json(sample().to_json()),
              R"({
  "block_height": 0,
  "peer_count": 0,
  "sync_progress": 1.0,
  "memory_usage": 16000000000,
  "cpu_percent": 12.3,
  "disk_io": {
    "read_bytes": 0,
    "write_bytes": 0,
    "read_ops": 0,
    "write_ops": 0
  },
  "network_io": {
    "bytes_sent": 123456,
    "bytes_recv": 654321,
    "packets_sent": 1000,
    "packets_recv": 2000
  },
  "disk_usage_percent": 45.05,
  "uptime_secs": 3600,
  "timestamp": "2026-12-15T20:14:26.123Z"
})");
}

TEST(NodeMetricsJson, ZerosNonFiniteValuesAndFractionDigits) {
    struct Case {
        std::int64_t nanos;
        const char* timestamp;
    };
    // The fraction is left out when it is zero and otherwise has three or nine digits in these
    // cases; 120 ms keeps its last 0 as .120.
    const Case cases[] = {{0, "2026-12-15T20:14:26Z"},
                          {120'000'000, "2026-12-15T20:14:26.120Z"},
                          {123'456'789, "2026-12-15T20:14:26.123456789Z"}};
    for (const Case& c : cases) {
        NodeMetrics m = NodeMetrics::zero(at(1797365666, c.nanos));
        // JSON has no form for NaN or infinity, so both have to come out as null to keep the
        // document valid.
        m.cpu_percent = std::numeric_limits<float>::quiet_NaN();
        m.disk_usage_percent = std::numeric_limits<float>::infinity();
        const Json j = m.to_json();
        EXPECT_EQ(j["sync_progress"].dump(), "0.0");
        EXPECT_EQ(j["cpu_percent"].dump(), "null");
        EXPECT_EQ(j["disk_usage_percent"].dump(), "null");
        EXPECT_EQ(j["timestamp"], c.timestamp);
        // The total serves the memory rule inside the program and is deliberately checked to be
        // absent from the JSON, although the snapshot carries it.
        EXPECT_FALSE(j.contains("memory_total"));
    }
}

TEST(NodeMetricsText, ThirteenLinesWithValuesInColumnEighteen) {
    // Labels are padded to 17 characters, so values start in column 18. Memory is in decimal GB:
    // 16,000,000,000 bytes are exactly 16.00, where GiB would give 14.90.
    EXPECT_EQ(format_metrics_text(sample(), "validator-1"),
              "Node Metrics for 'validator-1'\n"
              "─────────────────────────────────────\n"
              "Block Height:    0\n"
              "Peer Count:      0\n"
              "Sync Progress:   100.00%\n"
              "CPU Usage:       12.3%\n"
              "Memory Usage:    16.00 GB\n"
              "Disk Usage:      45.0%\n"  // 45.05f is 45.04999…: one decimal of the float itself
              "Uptime:          3600 seconds\n"
              "\n"
              "Network I/O:\n"
              "  Sent:     123456 bytes\n"
              "  Received: 654321 bytes\n");
    const std::string zero = format_metrics_text(NodeMetrics::zero(at(0)), "default");
    EXPECT_NE(zero.find("Sync Progress:   0.00%\nCPU Usage:       0.0%\nMemory Usage:    0.00 GB\n"), std::string::npos);
}

TEST(Exposition, TwentySevenLinesWithTheLabelEscaped) {
    // A raw string, so this is the text as it stands in the output: the line feed of the id has
    // become a backslash and an n, which keeps each sample on one line.
    const std::string label = R"({node="a\"b\\c\nd"})";
    // Nine metrics with three lines each make the 27. Sync progress has four decimals and the
    // percentages two. The totals that only grow are counters, and the rest are gauges.
    EXPECT_EQ(format_prometheus_metrics(sample(), "a\"b\\c\nd"),
              "# HELP karvo_block_height Current block height\n"
              "# TYPE karvo_block_height gauge\n"
              "karvo_block_height" + label + " 0\n"
              "# HELP karvo_peer_count Number of connected peers\n"
              "# TYPE karvo_peer_count gauge\n"
              "karvo_peer_count" + label + " 0\n"
              "# HELP karvo_sync_progress Sync progress (0-1)\n"
              "# TYPE karvo_sync_progress gauge\n"
              "karvo_sync_progress" + label + " 1.0000\n"
              "# HELP karvo_memory_bytes Memory usage in bytes\n"
              "# TYPE karvo_memory_bytes gauge\n"
              "karvo_memory_bytes" + label + " 16000000000\n"
              "# HELP karvo_cpu_percent CPU usage percentage\n"
              "# TYPE karvo_cpu_percent gauge\n"
              "karvo_cpu_percent" + label + " 12.30\n"
              "# HELP karvo_disk_percent Disk usage percentage\n"
              "# TYPE karvo_disk_percent gauge\n"
              "karvo_disk_percent" + label + " 45.05\n"
              "# HELP karvo_network_bytes_sent Total bytes sent\n"
              "# TYPE karvo_network_bytes_sent counter\n"
              "karvo_network_bytes_sent" + label + " 123456\n"
              "# HELP karvo_network_bytes_recv Total bytes received\n"
              "# TYPE karvo_network_bytes_recv counter\n"
              "karvo_network_bytes_recv" + label + " 654321\n"
              "# HELP karvo_uptime_seconds Node uptime in seconds\n"
              "# TYPE karvo_uptime_seconds counter\n"
              "karvo_uptime_seconds" + label + " 3600\n");
    const std::string zero = format_prometheus_metrics(NodeMetrics::zero(at(0)), "default");
    EXPECT_NE(zero.find("karvo_sync_progress{node=\"default\"} 0.0000\n"), std::string::npos);
    EXPECT_NE(zero.find("karvo_cpu_percent{node=\"default\"} 0.00\n"), std::string::npos);
}

class Label : public Tree {
protected:
    std::string resolve(std::optional<std::string> host = "build-host") {
        // Takes the fixture's root as the configuration directory, so the file looked up is
        // karvo/config.toml below it.
        return resolve_node_label(root_.string(), [host] { return host; });
    }
};

// Two fallbacks must be kept apart. A file that is absent, or is valid but has no top-level string
// node_id, gives the host name; a file that cannot be parsed gives "default". An empty string is a
// value like any other and is used as it is.
TEST_F(Label, FromTheConfigFileOrTheHostName) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: no file
        const char* label;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "build-host"},
        {"string node_id", "node_id = \"validator-1\"\n", "validator-1"},
        {"empty string", "node_id = \"\"\n", ""},
        {"quote and backslash kept", "node_id = 'a\"b\\c'\n", "a\"b\\c"},
        {"integer", "node_id = 5\n", "build-host"},
        {"only in a table", "[x]\nnode_id = \"v\"\n", "build-host"},
        {"invalid TOML", "node_id = \n", "default"},
        {"not UTF-8", "node_id = \"\xff\"\n", "default"},
    };
    for (const Case& c : cases) {
        // Clears the file of the previous case; without this the "no file" situation would depend
        // on the order of the cases.
        stdfs::remove_all(root_ / "karvo");
        if (c.content) put("/karvo/config.toml", *c.content);
        EXPECT_EQ(resolve(), c.label) << c.name;
    }
}

TEST_F(Label, FallbacksWithoutAFileToReadOrAHostName) {
    // Without a configuration directory the result is "default", even though a host name is
    // available.
    EXPECT_EQ(resolve_node_label(std::nullopt, [] { return std::optional<std::string>("h"); }), "default");
    EXPECT_EQ(resolve(std::nullopt), "default");  // no host name
    // Present but unreadable as a file: "default", not the host name.
    stdfs::create_directories(root_ / "karvo/config.toml");
    EXPECT_EQ(resolve(), "default");
    // The directory must go first, because mkfifo fails when something already has that name.
    stdfs::remove_all(root_ / "karvo");
    stdfs::create_directories(root_ / "karvo");
    // Nobody ever opens the other end, so a plain blocking open would hang the test here instead
    // of failing it.
    ASSERT_EQ(mkfifo((root_ / "karvo/config.toml").c_str(), 0600), 0);
    EXPECT_EQ(resolve(), "default");  // a FIFO: read without waiting for a writer
    // A dangling link has no metadata: as if there were no file.
    stdfs::remove(root_ / "karvo/config.toml");
    // The link itself exists while its target does not, which is why the answer is the host name
    // and not "default".
    stdfs::create_symlink(root_ / "nowhere", root_ / "karvo/config.toml");
    EXPECT_EQ(resolve(), "build-host");
}

TEST(MetricsState, PublishesWholeSnapshotsAndMovesTheGeneration) {
    MetricsState state("n\"1", at(100));
    // Held across the publish below, to show that a reader keeps the snapshot it loaded.
    const auto first = state.load();
    EXPECT_EQ(first->metrics, NodeMetrics::zero(at(100)));
    // A state has an exposition from the start, built from the zero snapshot, so a reader never
    // finds it empty before the first collection.
    EXPECT_EQ(first->exposition, format_prometheus_metrics(NodeMetrics::zero(at(100)), "n\"1"));
    const std::uint64_t g = state.generation();
    state.publish(sample());
    EXPECT_GT(state.generation(), g);
    EXPECT_NE(MetricsState("n\"1", at(100)).generation(), state.generation());
    EXPECT_EQ(state.load()->metrics, sample());
    // The snapshot and its text are published together, and the text must belong to the same
    // metrics and label.
    EXPECT_EQ(state.load()->exposition, format_prometheus_metrics(sample(), "n\"1"));
    EXPECT_EQ(first->metrics, NodeMetrics::zero(at(100)));  // a reader's copy is never changed
}

// A clock that jumps: waiting moves it to the deadline, collecting moves it by the collection's length.
struct FakeCollectorRun {
    SteadyTime now{};
    std::vector<std::chrono::seconds> starts;  // of each collection, since the start
    // A collection without an entry here takes one second.
    std::vector<std::chrono::seconds> lengths;  // of each collection; then 1 s
    std::size_t max_collections = 8;
    bool fail_second = false;

    void run() {
        MetricsState state("n", at(0));
        const SteadyTime origin = now;
        // Notes when it started, lets its length pass and returns a snapshot stamped i + 1
        // seconds. The state's initial snapshot has stamp 0, so the stamp tells which collection
        // was published last.
        auto collect = [&] {
            const std::size_t i = starts.size();
            starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - origin));
            // The time passes before the throw, so a failed collection takes as long as a
            // successful one.
            now += i < lengths.size() ? lengths[i] : 1s;
            if (fail_second && i == 1) throw KarvoError::other("collection failed");
            return NodeMetrics::zero(at(static_cast<std::int64_t>(i) + 1));
        };
        CollectorClock clock{.now = [&] { return now; },
                             .wait_until =
                                 [&](SteadyTime deadline) {
                                     // Returning false ends the collector's loop; without it run()
                                     // would never return, as the fake clock always reaches its
                                     // deadline.
                                     if (starts.size() >= max_collections) return false;
                                     // A deadline that has already passed must not turn the clock
                                     // back, so such a wait returns at once with the time
                                     // unchanged.
                                     now = std::max(now, deadline);
                                     return true;
                                 }};
        run_metrics_collector(state, 15s, collect, clock);
        // Read after the loop has ended: this is whatever snapshot survived the last collection.
        last = state.load()->metrics.timestamp;
    }
    SystemTime last{};
};

// The deadlines are multiples of 15 s from the start, whatever a collection takes. Waiting 15 s
// after each one had ended would give starts at 0, 17 and 46 s instead of 0, 15 and 30.
TEST(CollectorSchedule, FirstAtOnceThenOnTheGridWithoutDrift) {
    FakeCollectorRun r;
    r.lengths = {2s, 14s, 3s};
    r.max_collections = 5;
    r.run();
    EXPECT_EQ(r.starts, (std::vector<std::chrono::seconds>{0s, 15s, 30s, 45s, 60s}));
}

TEST(CollectorSchedule, MissedTicksFireAtOnceOneAfterAnother) {
    FakeCollectorRun r;
    // At 40 s the ticks for 15 and 30 are both overdue. The first runs at 40 and takes 1 s, the
    // second runs at 41 and ends at 42, and the next deadline, 45, is in the future again.
    r.lengths = {40s};  // the first collection hangs past two ticks
    r.max_collections = 6;
    r.run();
    // Ticks 15 and 30 fire as soon as it ends, one after the other; then the grid goes on at 45.
    EXPECT_EQ(r.starts, (std::vector<std::chrono::seconds>{0s, 40s, 41s, 45s, 60s, 75s}));
}

// An exception from a collection must stay inside the loop: run() returns normally, and readers
// still see the older snapshot.
TEST(CollectorSchedule, AFailedCollectionKeepsThePreviousSnapshot) {
    FakeCollectorRun r;
    r.fail_second = true;
    r.max_collections = 2;
    r.run();
    // Stamp 1 belongs to the first collection; the second threw before it could return its own.
    EXPECT_EQ(r.last, at(1));
}

}  // namespace
}  // namespace karvo::monitor
