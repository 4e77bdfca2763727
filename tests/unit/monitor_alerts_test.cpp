// The alert rules, the monitoring health check and the dashboard's query texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fixture_tree.hpp"
#include "monitor/alerts.hpp"
#include "monitor/dashboard.hpp"
#include "monitor/health.hpp"

namespace karvo::monitor {
namespace {

using namespace std::chrono_literals;

// The ULL suffix makes products such as 40 * GiB 64-bit unsigned arithmetic; in a 32-bit int they
// would overflow.
constexpr std::uint64_t GiB = 1ULL << 30;
// A whole second, which the JSON tests expect as 2026-12-15T20:14:26Z, so a change here must be
// carried into those strings.
const SystemTime kNow = SystemTime(std::chrono::seconds(1797365666));

// Raises nothing: every figure well inside its limit, taken just now.
NodeMetrics quiet() {
    // The zero snapshot is not quiet by itself: no peers and a sync progress of 0 each raise an
    // alert, so the lines below lift every figure the rules judge.
    NodeMetrics m = NodeMetrics::zero(kNow);
    // Exactly the minimum, which counts as enough: only 2 or fewer peers raise an alert in the
    // cases below.
    m.peer_count = 3;
    m.sync_progress = 1.0;
    // 8 of 16 GiB is 50%. Usage and total have to be set together, because the rule judges their
    // ratio.
    m.memory_usage = 8 * GiB;
    m.memory_total = 16 * GiB;
    m.cpu_percent = 10.0f;
    m.disk_usage_percent = 50.0f;
    return m;
}

// An alert without its timestamp, so that expected values can be written as plain literals and
// whole lists compared with ==. The stamps have a test of their own below.
struct Raised {
    AlertType type;
    AlertSeverity severity;
    std::string message, current, threshold;
    bool operator==(const Raised&) const = default;
};

// Lets a failed comparison print readable alerts instead of raw bytes; the test framework finds it
// because it stands in the same namespace as the type.
std::ostream& operator<<(std::ostream& os, const Raised& r) {
    return os << alert_type_name(r.type) << "/" << severity_name(r.severity) << " " << r.message << " ["
              << r.current << " | " << r.threshold << "]";
}

// Runs the rules with default thresholds and a clock that stands still, then drops the stamps. The
// order of the alerts is kept, so a comparison with an expected list also checks the order in
// which the rules run.
std::vector<Raised> raised(const NodeMetrics& m) {
    std::vector<Raised> out;
    // The fixed clock makes the snapshot's age exactly kNow minus its timestamp, which is 0 for
    // quiet().
    for (const Alert& a : check_alerts(m, AlertThresholds{}, [] { return kNow; }))
        out.push_back({a.alert_type, a.severity, a.message, a.current_value, a.threshold});
    return out;
}

using T = AlertType;
using S = AlertSeverity;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each case changes one thing in a quiet snapshot and lists every alert that must follow. The
// values sit on both sides of a limit, so that a change from "at least" to "more than", or from
// truncating to rounding, shows up.
TEST(AlertRules, FromSnapshotToAlerts) {
    struct Case {
        const char* name;
        std::function<void(NodeMetrics&)> change;
        // Complete and in order; an empty list means that no rule may fire.
        std::vector<Raised> expected;
    };
    // The limit itself already counts: 90.0 raises this warning while 89.9 raises nothing.
    const Raised disk90{T::DiskUsageHigh, S::Warning, "Disk usage is at 90.0%, threshold is 90%", "90.0%",
                        "90%"};
    // Memory is shown as a whole percent cut off, not rounded: 14 of 16 GiB is 87.5% and appears
    // as 87%, and 13 of 16 is 81.25%, below the limit of 85. A NaN figure raises nothing, and
    // neither does a snapshot stamped later than the clock. An age of 120.9 s still passes while
    // 121 s does not, as the age is judged in whole seconds.
    const Case cases[] = {
        {"quiet", [](NodeMetrics&) {}, {}},
        {"disk 89.9", [](NodeMetrics& m) { m.disk_usage_percent = 89.9f; }, {}},
        {"disk 90.0", [](NodeMetrics& m) { m.disk_usage_percent = 90.0f; }, {disk90}},
        {"disk 95.0",
         [](NodeMetrics& m) { m.disk_usage_percent = 95.0f; },
         {{T::DiskUsageHigh, S::Critical, "Disk usage is at 95.0%, threshold is 90%", "95.0%", "90%"}}},
        {"disk NaN", [](NodeMetrics& m) { m.disk_usage_percent = kNaN; }, {}},
        {"memory 13 of 16 GiB", [](NodeMetrics& m) { m.memory_usage = 13 * GiB; }, {}},
        {"memory 14 of 16 GiB",
         [](NodeMetrics& m) { m.memory_usage = 14 * GiB; },
         {{T::MemoryUsageHigh, S::Warning, "Memory usage is at 87%, threshold is 85%", "87%", "85%"}}},
        {"memory 16 of 16 GiB",
         [](NodeMetrics& m) { m.memory_usage = 16 * GiB; },
         {{T::MemoryUsageHigh, S::Critical, "Memory usage is at 100%, threshold is 85%", "100%", "85%"}}},
        // Judged against the host it was taken on, not a fixed 16 GiB.
        {"memory 15 of 64 GiB",
         [](NodeMetrics& m) {
             // 15 of 64 GiB is about 23%, which is no reason for an alert; measured against 16 GiB
             // the same usage would be 93% and would raise one.
             m.memory_usage = 15 * GiB;
             m.memory_total = 64 * GiB;
         },
         {}},
        {"memory 3.9 of 4 GiB",
         [](NodeMetrics& m) {
             // 4096 MiB less 100 MiB is 3996 MiB, or 97.56% of the total, which is cut to 97% and
             // is Critical.
             m.memory_usage = 4 * GiB - 100 * (1 << 20);
             m.memory_total = 4 * GiB;
         },
         {{T::MemoryUsageHigh, S::Critical, "Memory usage is at 97%, threshold is 85%", "97%", "85%"}}},
        {"memory total unknown",
         [](NodeMetrics& m) {
             // A large usage with a total of 0 shows that the rule gives up when the total is
             // unknown, rather than dividing by zero or assuming some size.
             m.memory_usage = 40 * GiB;
             m.memory_total = 0;
         },
         {}},
        {"cpu 100.0",
         [](NodeMetrics& m) { m.cpu_percent = 100.0f; },
         {{T::CpuUsageHigh, S::Warning, "CPU usage is at 100.0%, threshold is 95%", "100.0%", "95%"}}},
        {"cpu NaN", [](NodeMetrics& m) { m.cpu_percent = kNaN; }, {}},
        {"peers 0",
         [](NodeMetrics& m) { m.peer_count = 0; },
         {{T::LowPeerCount, S::Critical, "Peer count is 0, minimum is 3", "0", "3"}}},
        {"peers 2",
         [](NodeMetrics& m) { m.peer_count = 2; },
         {{T::LowPeerCount, S::Warning, "Peer count is 2, minimum is 3", "2", "3"}}},
        {"sync 0.99", [](NodeMetrics& m) { m.sync_progress = 0.99; }, {}},
        {"sync 0.985",
         [](NodeMetrics& m) { m.sync_progress = 0.985; },
         {{T::SyncLag, S::Warning, "Node is syncing: 98.50% complete", "98.50%", "100%"}}},
        {"sync 0.0",
         [](NodeMetrics& m) { m.sync_progress = 0.0; },
         {{T::SyncLag, S::Warning, "Node is syncing: 0.00% complete", "0.00%", "100%"}}},
        {"sync NaN", [](NodeMetrics& m) { m.sync_progress = std::nan(""); }, {}},
        {"age 120.9 s", [](NodeMetrics& m) { m.timestamp = kNow - 120900ms; }, {}},
        {"age 121 s",
         [](NodeMetrics& m) { m.timestamp = kNow - 121s; },
         {{T::NodeDown, S::Critical, "Node appears to be down or unresponsive", "121s since last update",
           "< 120s"}}},
        {"from the future", [](NodeMetrics& m) { m.timestamp = kNow + 1h; }, {}},
        {"all six",
         [](NodeMetrics& m) {
             // Every rule fires here, which fixes the order of the output: disk, memory, CPU,
             // peers, sync, age. It also shows that one alert does not suppress another.
             m.disk_usage_percent = 97.5f;
             m.memory_usage = 15 * GiB;
             // 96.25 is exact in binary, so printing one decimal meets a tie, and the tie goes to
             // the even digit: 96.2, not 96.3.
             m.cpu_percent = 96.25f;
             m.peer_count = 1;
             m.sync_progress = 0.5;
             m.timestamp = kNow - 3600s;
         },
         {{T::DiskUsageHigh, S::Critical, "Disk usage is at 97.5%, threshold is 90%", "97.5%", "90%"},
          {T::MemoryUsageHigh, S::Warning, "Memory usage is at 93%, threshold is 85%", "93%", "85%"},
          {T::CpuUsageHigh, S::Warning, "CPU usage is at 96.2%, threshold is 95%", "96.2%", "95%"},
          {T::LowPeerCount, S::Warning, "Peer count is 1, minimum is 3", "1", "3"},
          {T::SyncLag, S::Warning, "Node is syncing: 50.00% complete", "50.00%", "100%"},
          {T::NodeDown, S::Critical, "Node appears to be down or unresponsive", "3600s since last update",
           "< 120s"}}},
    };
    for (const Case& c : cases) {
        // A fresh snapshot for each case, so that no change leaks into the next one.
        NodeMetrics m = quiet();
        c.change(m);
        // The whole list is compared, so an unexpected extra alert fails the case just as a
        // missing one does.
        EXPECT_EQ(raised(m), c.expected) << c.name;
    }
}

// The clock is read anew for each alert instead of once for the whole run. The test makes every
// reading visible by moving the clock one second each time.
TEST(AlertRules, EachAlertIsStampedWhenItIsBuilt) {
    NodeMetrics m = quiet();
    m.disk_usage_percent = 91.0f;
    m.peer_count = 0;
    m.timestamp = kNow - 1h;
    SystemTime clock = kNow;
    // Adds a second and returns the new time, so the first reading is kNow + 1s. The number of
    // readings, and not real time, decides the stamps.
    const auto alerts = check_alerts(m, AlertThresholds{}, [&] { return clock += 1s; });
    // An ASSERT, because the lines below index the list and would read past its end if an alert
    // were missing.
    ASSERT_EQ(alerts.size(), 3u);
    // One reading per alert, and one more for the age before the last.
    EXPECT_EQ(alerts[0].timestamp, kNow + 1s);
    EXPECT_EQ(alerts[1].timestamp, kNow + 2s);
    // Disk takes reading 1 and peers reading 2. Reading 3 measures the age and reading 4 stamps
    // this alert, hence + 4s.
    EXPECT_EQ(alerts[2].timestamp, kNow + 4s);
    // The age comes from the third reading: kNow + 3s less a timestamp of kNow - 3600s is 3603 s.
    EXPECT_EQ(alerts[2].current_value, "3603s since last update");
}

TEST(AlertRules, RenderingAndJson) {
    Alert a{T::DiskUsageHigh, S::Critical, "Disk usage is at 97.5%, threshold is 90%",
            "97.5%",          "90%",       kNow + 123ms};
    // The text of each alert ends in an empty line, which is what separates it from the next one
    // in a list.
    EXPECT_EQ(format_alerts({a}),
              "\xF0\x9F\x9A\xA8 [CRITICAL] Disk usage is at 97.5%, threshold is 90%\n"
              "  Current: 97.5% | Threshold: 90%\n\n");
    Alert w = a;
    w.severity = S::Warning;
    Alert i = a;
    i.severity = S::Info;
    const std::string two = format_alerts({w, i});
    // Four bytes are the three of the warning sign and the space after it.
    EXPECT_EQ(two.substr(0, 4), "\xE2\x9A\xA0 ");
    // The second alert must start straight after the empty line that closes the first, with no
    // other separator.
    EXPECT_NE(two.find("\n\n\xE2\x84\xB9 [INFO] "), std::string::npos);
    EXPECT_EQ(format_alerts({}), "");
    // Only the report has a sentence for an empty list; the plain rendering gives an empty string,
    // so a caller can tell from it that there is nothing to send.
    EXPECT_EQ(format_alerts_report({}), "No active alerts.\n");
    // The report adds a heading with the count and otherwise reuses the plain rendering unchanged.
    EXPECT_EQ(format_alerts_report({a}), "Active Alerts (1):\n\n" + format_alerts({a}));
    // Comparing the dumped text rather than single members also pins the order of the keys and the
    // three digits that 123 ms gives the timestamp.
    EXPECT_EQ(
        a.to_json().dump(),
        R"j({"alert_type":"DiskUsageHigh","severity":"Critical","message":"Disk usage is at 97.5%, threshold is 90%",)j"
        R"j("current_value":"97.5%","threshold":"90%","timestamp":"2026-12-15T20:14:26.123Z"})j");
}

// The snapshot made for trying out the alert setup has to raise something under the default
// thresholds, but nothing Critical.
TEST(AlertRules, TheTestSnapshotRaisesItsThreeWarnings) {
    const NodeMetrics m = alert_test_metrics(kNow);
    EXPECT_EQ(memory_percent(m), 50);
    const auto got = raised(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, T::DiskUsageHigh);
    EXPECT_EQ(got[1].type, T::LowPeerCount);
    EXPECT_EQ(got[2], (Raised{T::SyncLag, S::Warning, "Node is syncing: 95.00% complete", "95.00%", "100%"}));
    // Disk at 92.0 stays below the 95 that is Critical, and 2 peers are too few without being
    // none.
    for (const auto& r : got) EXPECT_EQ(r.severity, S::Warning);
    // The list handed in is empty although this snapshot does raise alerts, so the text shows that
    // the function reports the list it is given and does not run the rules itself.
    EXPECT_EQ(format_alert_test(m, AlertThresholds{}, {}),
              "Testing alert configuration...\n\nTest metrics:\n  Disk usage: 92.0% (threshold: 90%)\n"
              "  Peer count: 2 (minimum: 3)\n\nNo alerts triggered (unexpected!)\n");
}

// --- health -------------------------------------------------------------------------------------

class MonitorHealth : public testing::FixtureTree {
protected:
    // Prepares a machine on which each check passes; a test then changes only what it is about.
    // The base class has to set up its tree first, since put() writes into it.
    void SetUp() override {
        FixtureTree::SetUp();
        put("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
        // 2,000,000 of 8,000,000 kB are available, so 75% is in use. A kB here is 1024 bytes, and
        // the report counts decimal GB: 6.144 and 8.192 billion bytes appear as 6GB and 8GB.
        put("/proc/meminfo", "MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\n");
    }
    // statvfs answers by mount point: {blocks, bavail} in 4 KiB blocks.
    host::Reader reader() const {
        // The lambda keeps a pointer to the fixture and looks into sizes at the moment of the
        // call, so the reader must not outlive the test.
        return host::Reader(root_, [this](const std::string& path) -> std::optional<host::VfsStats> {
            auto it = sizes.find(path);
            // A mount point without an entry plays the part of a statvfs call that failed.
            if (it == sizes.end()) return std::nullopt;
            // The available count fills both middle fields, so these tests cannot tell which of
            // the two a calculation used.
            return host::VfsStats{it->second.first, it->second.second, it->second.second, 4096};
        });
    }
    // Builds the seams anew for every run, so that members changed by a test take effect at the
    // next call. The calls list is not cleared and grows over several runs.
    MonitorHealthReport run() {
        HealthSeams seams{.reader = reader(),
                          .status =
                              [this](const std::string& id) {
                                  // Recorded before any throw, so a query that fails is counted
                                  // too.
                                  calls.push_back("status " + id);
                                  // Throws a copy, so the stored error serves each of the status
                                  // queries in a run.
                                  if (status_error) throw *status_error;
                                  service::ServiceStatus s;
                                  s.state = state;
                                  s.running = state == service::ServiceState::Active;
                                  return s;
                              },
                          .node_healthy =
                              [this](const std::string& id) {
                                  calls.push_back("node " + id);
                                  // Kept apart from node_healthy = false on purpose: an exception
                                  // and a plain "no" lead to different messages in the
                                  // rpc_available check.
                                  if (node_error)
                                      throw KarvoError::config("Node " + id + " not found in config");
                                  return node_healthy;
                              },
                          .now = [] { return kNow; }};
        return run_health_checks("n1", seams);
    }
    // Returns a reference into the report. With a temporary, as in check(run(), ...), it is good
    // only until the end of that full expression.
    const HealthCheckResult& check(const MonitorHealthReport& r, const std::string& name) {
        for (const auto& c : r.checks)
            if (c.name == name) return c;
        // A misspelt or vanished check name ends the test with its name instead of reading
        // something undefined.
        throw std::runtime_error("no check " + name);
    }

    // 2,441,406 blocks of 4096 bytes are just under 10 GB, half of them available. Those
    // 4,999,999,488 bytes are reported as 4GB, which shows that the figure is cut off and not
    // rounded.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sizes{{"/", {2'441'406, 1'220'703}}};
    service::ServiceState state = service::ServiceState::Active;
    std::optional<KarvoError> status_error;
    bool node_healthy = true;
    bool node_error = false;
    std::vector<std::string> calls;
};

TEST_F(MonitorHealth, AHealthyNodeOneCheckAfterAnother) {
    const MonitorHealthReport r = run();
    // The unit is queried twice, once for service_status and again for peer_connectivity, with the
    // node asked in between. The second query is made afresh and does not reuse the first answer.
    EXPECT_EQ(calls, (std::vector<std::string>{"status n1", "node n1", "status n1"}));
    EXPECT_EQ(r.state, HealthState::Healthy);
    EXPECT_EQ(r.timestamp, kNow);
    EXPECT_EQ(
        format_health_report(r),
        "Overall: OK (Healthy)\n\nChecks:\n"
        "  [PASS] service_status: Service is running\n"
        "  [PASS] rpc_available: RPC endpoint is responding\n"
        "  [PASS] disk_space: Disk usage: 50% (4GB available)\n"
        "  [PASS] memory: Memory usage: 75% (6GB / 8GB)\n"
        "  [PASS] peer_connectivity: Service is running (peer count check pending RPC implementation)\n");
    EXPECT_EQ(
        r.to_json().dump(),
        R"j({"state":"Healthy","checks":[{"name":"service_status","passed":true,"message":"Service is running"},)j"
        R"j({"name":"rpc_available","passed":true,"message":"RPC endpoint is responding"},)j"
        R"j({"name":"disk_space","passed":true,"message":"Disk usage: 50% (4GB available)"},)j"
        R"j({"name":"memory","passed":true,"message":"Memory usage: 75% (6GB / 8GB)"},)j"
        R"j({"name":"peer_connectivity","passed":true,"message":"Service is running (peer count check pending RPC implementation)"}],)j"
        R"j("timestamp":"2026-12-15T20:14:26Z"})j");
}

// Service, RPC and peers fail together while disk and memory still pass; three failures are enough
// for Unhealthy.
TEST_F(MonitorHealth, AnInactiveUnitFailsThreeChecks) {
    state = service::ServiceState::Inactive;
    node_healthy = false;
    const MonitorHealthReport r = run();
    EXPECT_EQ(check(r, "service_status").message, "Service is Inactive");
    EXPECT_EQ(check(r, "rpc_available").message, "RPC endpoint health check failed");
    EXPECT_EQ(check(r, "peer_connectivity").message, "Service not running, cannot check peers");
    EXPECT_EQ(r.state, HealthState::Unhealthy);
    // The first line is exactly 31 characters with its line feed, so the comparison covers that
    // line and nothing of the checks.
    EXPECT_EQ(format_health_report(r).substr(0, 31), "Overall: UNHEALTHY (Unhealthy)\n");
    // Every state other than Active by its own name.
    for (auto [s, name] : {std::pair{service::ServiceState::Failed, "Failed"},
                           {service::ServiceState::Deactivating, "Deactivating"},
                           {service::ServiceState::Unknown, "Unknown"}}) {
        state = s;
        EXPECT_EQ(check(run(), "service_status").message, std::string("Service is ") + name);
    }
}

// An exception from a seam must not escape from the run; it turns into a failed check and the
// remaining checks still take place.
TEST_F(MonitorHealth, FailuresOfWhatItAsksBecomeFailedChecks) {
    status_error = KarvoError::io(IoError::from_errno(2));
    node_error = true;
    const MonitorHealthReport r = run();
    // The service check carries the text of the error along, whereas the other two below replace
    // it with a fixed sentence.
    EXPECT_EQ(
        check(r, "service_status"),
        (HealthCheckResult{"service_status", false,
                           "Failed to check service: IO error: No such file or directory (os error 2)"}));
    EXPECT_EQ(check(r, "rpc_available").message, "RPC endpoint is not responding");
    EXPECT_EQ(check(r, "peer_connectivity").message, "Unable to check peer status");
    EXPECT_EQ(r.state, HealthState::Unhealthy);
}

TEST_F(MonitorHealth, DiskAndMemoryFigures) {
    struct Case {
        const char* name;
        const char* mounts;
        std::pair<std::uint64_t, std::uint64_t> root;  // blocks, available
        // Null means that the file does not exist at all.
        const char* meminfo;
        HealthCheckResult disk, memory;
        HealthState state;
    };
    const char* kMem = "MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\n";
    const HealthCheckResult mem_ok{"memory", true, "Memory usage: 75% (6GB / 8GB)"};
    // Percentages are cut off: 51 of 1000 blocks available is 94.9% used, shown as 94% and still
    // passing, while 95 fails. A disk without a known figure passes, as do unreadable memory
    // figures that come out as 0. Disk and memory failing together are two failures, which is
    // Degraded and not yet Unhealthy.
    const Case cases[] = {
        {"disk at 95",
         "/dev/sda1 / ext4 rw 0 0\n",
         {100, 5},
         kMem,
         {"disk_space", false, "Disk critically full: 95%"},
         mem_ok,
         HealthState::Degraded},
        {"disk at 94.x",
         "/dev/sda1 / ext4 rw 0 0\n",
         {1000, 51},
         kMem,
         {"disk_space", true, "Disk usage: 94% (0GB available)"},
         mem_ok,
         HealthState::Healthy},
        {"no root mount",
         "/dev/sdb1 /data ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
         {100, 5},
         kMem,
         {"disk_space", true, "Unable to determine disk usage"},
         mem_ok,
         HealthState::Healthy},
        {"an empty root",
         "/dev/sda1 / ext4 rw 0 0\n",
         {0, 0},
         kMem,
         {"disk_space", true, "Disk usage: 0% (0GB available)"},
         mem_ok,
         HealthState::Healthy},
        {"memory at 95",
         "/dev/sda1 / ext4 rw 0 0\n",
         {100, 50},
         "MemTotal: 16000000 kB\nMemAvailable: 800000 kB\n",
         {"disk_space", true, "Disk usage: 50% (0GB available)"},
         {"memory", false, "Memory critically high: 95%"},
         HealthState::Degraded},
        {"both full, meminfo without MemAvailable",
         "/dev/sda1 / ext4 rw 0 0\n",
         {100, 0},
         "MemTotal: 1000 kB\nMemFree: 10 kB\nBuffers: 0 kB\nCached: 0 kB\n",
         {"disk_space", false, "Disk critically full: 100%"},
         {"memory", false, "Memory critically high: 99%"},
         HealthState::Degraded},
        {"no meminfo",
         "/dev/sda1 / ext4 rw 0 0\n",
         {100, 50},
         nullptr,
         {"disk_space", true, "Disk usage: 50% (0GB available)"},
         {"memory", true, "Memory usage: 0% (0GB / 0GB)"},
         HealthState::Healthy},
    };
    for (const Case& c : cases) {
        put("/proc/self/mounts", c.mounts);
        if (c.meminfo) {
            put("/proc/meminfo", c.meminfo);
        } else {
            // The file has to be removed, since SetUp and the earlier cases have left one. The
            // path has no leading slash because joining an absolute path would discard root_ and
            // name the real /proc.
            std::filesystem::remove(root_ / "proc/meminfo");
        }
        // /data is 95% full, so a check that took it in place of a missing root mount would fail
        // the "no root mount" case.
        sizes = {{"/", c.root}, {"/data", {100, 5}}};
        const MonitorHealthReport r = run();
        EXPECT_EQ(check(r, "disk_space"), c.disk) << c.name;
        EXPECT_EQ(check(r, "memory"), c.memory) << c.name;
        EXPECT_EQ(r.state, c.state) << c.name;
    }
}

TEST_F(MonitorHealth, AStatvfsThatFailsLeavesTheDiskUnknown) {
    // The mount table still lists "/", so this reaches the statvfs call itself, unlike the case
    // above without a root mount.
    sizes.clear();
    EXPECT_EQ(check(run(), "disk_space").message, "Unable to determine disk usage");
}

TEST(MonitorHealthState, FromTheCountOfFailures) {
    const std::pair<int, HealthState> cases[] = {{0, HealthState::Healthy},
                                                 {1, HealthState::Degraded},
                                                 {2, HealthState::Degraded},
                                                 {3, HealthState::Unhealthy},
                                                 {5, HealthState::Unhealthy}};
    for (auto [failed, state] : cases) {
        // Five passing checks, as many as a real run has; the next line fails the first few of
        // them, because only the number of failures matters.
        std::vector<HealthCheckResult> checks(5, {"c", true, ""});
        for (int i = 0; i < failed; ++i) checks[i].passed = false;
        EXPECT_EQ(health_state_of(checks), state) << failed;
    }
    EXPECT_EQ(used_percent(100, 200), 0);  // more available than total: not negative
    // The arguments are total and available. Multiplying this used amount by 100 would overflow 64
    // bits, yet the result has to be 100.
    EXPECT_EQ(used_percent(std::numeric_limits<std::uint64_t>::max(), 0), 100);
}

// --- dashboard ----------------------------------------------------------------------------------

TEST(MonitorDashboard, NodeIdIsEscapedForPromqlOnly) {
    EXPECT_EQ(promql_label_value("default"), "default");
    // The quote, the backslash and the line feed are escaped; the tab goes through as it is.
    EXPECT_EQ(promql_label_value("a\"b\\c\nd\te"), "a\\\"b\\\\c\\nd\te");
    const std::string doc = generate_grafana_dashboard("a\"b");
    // Two layers of escaping lie on top of each other here. PromQL turns a"b into a\"b, and JSON
    // then escapes both the backslash and the quote, giving a\\\"b. The title and uid below pass
    // through the JSON layer only.
    EXPECT_NE(doc.find(R"j("expr": "karvo_block_height{node=\"a\\\"b\"}")j"), std::string::npos);
    EXPECT_NE(doc.find(R"j("title": "Karvo Node - a\"b")j"), std::string::npos);
    EXPECT_NE(doc.find(R"j("uid": "karvo-a\"b")j"), std::string::npos);
    // PromQL's lexer refuses a U+FFFD as it stands (and the writer turns bytes that are not UTF-8
    // into one): the matcher has its escape, the title and uid the character itself.
    for (const std::string id : {"h\xEF\xBF\xBDx", "h\xffx"}) {
        // A valid U+FFFD and a stray byte that is not UTF-8 end up as the same six-character
        // escape in the matcher.
        EXPECT_EQ(promql_label_value(id), "h\\ufffdx");
        const std::string fffd = generate_grafana_dashboard(id);
        EXPECT_NE(fffd.find(R"j("expr": "karvo_block_height{node=\"h\\ufffdx\"}")j"), std::string::npos);
        EXPECT_NE(fffd.find("\"title\": \"Karvo Node - h\xEF\xBF\xBDx\""), std::string::npos);
        EXPECT_NE(fffd.find("\"uid\": \"karvo-h\xEF\xBF\xBDx\""), std::string::npos);
        // The pattern includes the end of the matcher, so it finds the raw character only inside a
        // query and not in the title or the uid, where it belongs.
        EXPECT_EQ(fffd.find("\xEF\xBF\xBDx\\\"}"), std::string::npos) << "a raw U+FFFD in a query";
    }
}

TEST(MonitorDashboard, SixHundredThirtyTwoLinesWithoutAFinalLineFeed) {
    for (const std::string id : {"default", "", "n\n1", "n\xff"}) {
        const std::string doc = generate_grafana_dashboard(id);
        // 632 lines without a final line feed contain 631 of them. An id with a line feed must not
        // change the count, since JSON writes it as an escape.
        EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 631) << id;
        EXPECT_EQ(doc.back(), '}');
        // The same id must give the same text byte for byte, so nothing like a time or a random id
        // may enter the document.
        EXPECT_EQ(doc, generate_grafana_dashboard(id));
    }
}

}  // namespace
}  // namespace karvo::monitor
