// The issue detectors' texts and thresholds, the driver's order and its handling of a failing
// detector, and the output of `diagnostics check`. The probes of the host itself (systemctl, ports,
// the node interfaces, directories) run end to end in tests/e2e/test_diagnostics.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/log.hpp"
#include "diagnostics/issues.hpp"
#include "fixture_tree.hpp"

namespace karvo::diagnostics {
namespace {

// Feeds made-up readings, a fixture tree and fake detectors to the issue checks and compares the
// results with literal ids and texts. Small builders make the inputs, and ids() cuts a result down
// where only selection and order matter. The threshold tests pass numbers straight to the issue
// functions, while the detector tests go through default_detectors() and pick a detector by its
// position, so the fixed order matters to them too. The driver test swaps in FakeDetector to
// control severities and a thrown error, and the output test formats sample issues without running
// a detector.
DiskInfo disk(std::string mount, float pct, std::uint64_t available = 0) {
    DiskInfo d;
    d.mount_point = std::move(mount);
    d.usage_percent = pct;
    d.available_bytes = available;
    return d;
}

// Keeps the order of the issues, so one comparison checks both which were raised and in what
// sequence.
std::vector<std::string> ids(const std::vector<Issue>& issues) {
    std::vector<std::string> out;
    for (const Issue& i : issues) out.push_back(i.id);
    return out;
}

TEST(ResourceIssues, ThresholdsIdsAndTexts) {
    // An ordered comparison with NaN is false, so "value at least threshold" stays quiet for it,
    // while a check written as "not below threshold" would raise an issue.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float cpu, memory;
        std::vector<DiskInfo> disks;
        std::vector<std::string> ids;
    };
    // The first two cases sit on either side of the lower bounds: 79.9 gives nothing and 80.0 is
    // already high for CPU, likewise 85 for memory and 90 for a disk; 95 is critical for all
    // three. In a disk id each slash of the mount point becomes an underscore, so "/mnt/data/db"
    // ends in "_mnt_data_db". "/srv/Data" raises nothing even at 99, as "data" is matched with its
    // case.
    const Case cases[] = {
        {"below every threshold", 79.9f, 84.9f, {disk("/", 89.9f)}, {}},
        {"high",
         80.0f,
         85.0f,
         {disk("/", 90.0f)},
         {"resource-cpu-high", "resource-memory-high", "resource-disk-high-_"}},
        {"critical",
         95.0f,
         95.0f,
         {disk("/", 95.0f)},
         {"resource-cpu-critical", "resource-memory-critical", "resource-disk-critical-_"}},
        {"only / and data mounts",
         0,
         0,
         {disk("/mnt/data/db", 92), disk("/var/lib/karvo", 99), disk("/home", 99), disk("/srv/Data", 99)},
         {"resource-disk-high-_mnt_data_db"}},
        {"NaN raises nothing", nan, nan, {disk("/", nan)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(resource_issues(c.cpu, c.memory, c.disks)), c.ids) << c.name;

    // Values picked to show rounding: 96.24 prints as 96.2, 85.04 as 85.0, and 1536 bytes as 1.5
    // KB, a KB being 1024 bytes. Memory stays in the high band here, so its text is the milder
    // one.
    const auto critical = resource_issues(96.24f, 85.04f, {disk("/", 97.5f, 1536)});
    // Fatal on a mismatch, because the lines below index the vector.
    ASSERT_EQ(critical.size(), 3u);
    EXPECT_EQ(critical[0].title, "Critical CPU usage");
    EXPECT_EQ(critical[0].description, "CPU usage is at 96.2%, which may cause performance issues.");
    EXPECT_EQ(critical[0].resolution,
              "Consider upgrading CPU or reducing workload. Check for runaway processes.");
    EXPECT_EQ(critical[1].description, "Memory usage is at 85.0%.");
    EXPECT_EQ(critical[1].resolution, "Monitor memory usage. Consider adding more RAM if this persists.");
    EXPECT_EQ(critical[2].title, "Critical disk usage on /");
    EXPECT_EQ(critical[2].description, "Disk usage is at 97.5%, only 1.5 KB available.");
    EXPECT_EQ(critical[2].resolution, "Free up disk space immediately. Consider expanding storage.");
    for (const Issue& i : critical) {
        EXPECT_EQ(i.category, IssueCategory::Resource);
        EXPECT_FALSE(i.component);
    }
    // The available space goes up to TB, unlike format_bytes.
    EXPECT_EQ(resource_issues(0, 0, {disk("/data", 96, 3ULL << 40)})[0].description,
              "Disk usage is at 96.0%, only 3.0 TB available.");
}

class EntropyTree : public testing::FixtureTree {};

TEST_F(EntropyTree, SecurityDetectorReadsEntropyThroughTheReader) {
    const host::Reader reader(root_);
    // The options take the reader by address, so it is declared first and outlives the detectors.
    const auto detectors = default_detectors({.reader = &reader});
    ASSERT_EQ(detectors.size(), 6u);
    const IssueDetector& security = *detectors[5];
    EXPECT_EQ(security.name(), "security");
    // The detector looks at the real user of the process. Under root it puts an extra issue in
    // front, which found() checks and removes, so the same expectations hold for both kinds of
    // user.
    const bool root = ::geteuid() == 0;
    // Rewrites the file and detects again with the same detector, which therefore has to read the
    // entropy on each call and not once at construction.
    auto found = [&](const char* content) {
        put("/proc/sys/kernel/random/entropy_avail", content);
        auto issues = security.detect(std::nullopt);
        if (root) {
            EXPECT_EQ(issues.front().id, "security-running-as-root");
            issues.erase(issues.begin());
        }
        return issues;
    };
    // 255 is the highest value that counts as low; 256 raises nothing. Text that is no number is
    // treated as no reading, not as zero, which would be reported as low.
    const auto low = found("255\n");
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].id, "security-low-entropy");
    EXPECT_EQ(low[0].description, "System entropy is low (255 bits).");
    EXPECT_EQ(low[0].resolution, "Consider installing haveged or rng-tools.");
    EXPECT_TRUE(found("256\n").empty());
    EXPECT_TRUE(found("abc\n").empty());

    // The plain function takes the user id and an optional entropy, so both branches can be
    // checked whoever runs the test. An absent entropy raises no issue of its own.
    const auto as_root = security_issues(0, std::nullopt);
    ASSERT_EQ(as_root.size(), 1u);
    EXPECT_EQ(as_root[0].title, "Running as root");
    EXPECT_EQ(as_root[0].description, "Karvo is running with root privileges.");
    EXPECT_TRUE(security_issues(1000, 4096).empty());
}

// The position decides the order of issues of equal severity, since the driver's sort is stable.
TEST(DetectorOrder, NamesInTheFixedOrder) {
    std::vector<std::string_view> names;
    for (const auto& d : default_detectors()) names.push_back(d->name());
    EXPECT_EQ(names, (std::vector<std::string_view>{"resource", "service", "network", "sync", "config",
                                                    "security"}));
}

// The service detector is reachable without the handler's check: an id is refused before it can
// become a unit name or a unit glob.
TEST(DetectorOrder, ServiceDetectorRefusesAnInvalidNodeId) {
    const auto detectors = default_detectors();
    const IssueDetector& service = *detectors.at(1);
    for (const char* id : {"../../root/notes", "*", "a b"}) {
        // A try block instead of EXPECT_THROW, because the kind of the error is checked as well.
        try {
            service.detect(std::string(id));
            ADD_FAILURE() << id;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::Config) << id;
        }
    }
}

// Returns one issue per given severity, with the id made of its name and the index, so a sorted
// result still shows where each issue came from: "resource" with Warning and Critical gives
// resource-0 and resource-1.
class FakeDetector final : public IssueDetector {
public:
    FakeDetector(std::string name, std::vector<IssueSeverity> severities, bool fails = false)
        : name_(std::move(name)), severities_(std::move(severities)), fails_(fails) {}
    std::string_view name() const override { return name_; }
    std::vector<Issue> detect(const std::optional<std::string>& node) const override {
        // Recorded before the throw, so a failing detector also shows which node it was asked
        // about.
        seen_node = node;
        if (fails_) throw KarvoError::other("probe broke");
        std::vector<Issue> out;
        for (std::size_t i = 0; i < severities_.size(); ++i)
            out.push_back(Issue{name_ + "-" + std::to_string(i), IssueCategory::Resource, severities_[i], "t",
                                "d", std::nullopt, std::nullopt});
        return out;
    }
    // Mutable because detect() is const in the interface.
    mutable std::optional<std::string> seen_node;

private:
    std::string name_;
    std::vector<IssueSeverity> severities_;
    bool fails_;
};

TEST(Driver, StableSortBySeverityAndAFailingDetectorOnlyLogged) {
    using S = IssueSeverity;
    std::vector<std::unique_ptr<IssueDetector>> detectors;
    detectors.push_back(std::make_unique<FakeDetector>("resource", std::vector{S::Warning, S::Critical}));
    // Would give service-0 as an Error if it did not throw; that id must be absent from the
    // result.
    detectors.push_back(std::make_unique<FakeDetector>("service", std::vector{S::Error}, true));
    detectors.push_back(std::make_unique<FakeDetector>("network", std::vector{S::Warning, S::Info}));
    detectors.push_back(std::make_unique<FakeDetector>("sync", std::vector{S::Warning}));
    detectors.push_back(std::make_unique<FakeDetector>("config", std::vector{S::Error, S::Warning}));

    // Set before the capture starts, at a level that lets the driver's warning through.
    log::init(log::Level::Info);
    ::testing::internal::CaptureStderr();
    const auto issues = run_detectors(detectors, std::string("main"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Critical comes first, then Error, Warning and Info. The four warnings keep the detectors'
    // order: resource-0, network-0, sync-0, config-1. A sort that is not stable could shuffle
    // them.
    EXPECT_EQ(ids(issues), (std::vector<std::string>{"resource-1", "config-0", "resource-0", "network-0",
                                                     "sync-0", "config-1", "network-1"}));
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Check service failed: probe broke"), std::string::npos) << logged;
    // The cast holds because the vector was filled with FakeDetector alone. Detectors after the
    // failing one must have been called too.
    for (const auto& d : detectors) EXPECT_EQ(static_cast<const FakeDetector&>(*d).seen_node, "main");
}

Issue sample(IssueSeverity severity, bool resolution = true) {
    return Issue{
        "service-not-active-karvo-validator",
        IssueCategory::Service,
        severity,
        "Service karvo-validator not active",
        "Service status is: inactive",
        resolution ? std::optional<std::string>("Run 'systemctl start karvo-validator' to start the service.")
                   : std::nullopt,
        "karvo-validator"};
}

TEST(CheckOutput, TextAndJson) {
    EXPECT_EQ(format_issues_text({}), "No issues detected.\n");
    EXPECT_EQ(to_pretty_json(issues_json({})), "[]");
    // The second issue has no resolution, so its line is left out entirely and the blank separator
    // follows the description.
    EXPECT_EQ(format_issues_text({sample(IssueSeverity::Error), sample(IssueSeverity::Info, false)}),
              "Issues Detected (2):\n"
              "\n"
              "[ERROR] Service - Service karvo-validator not active\n"
              "    Service status is: inactive\n"
              "    Resolution: Run 'systemctl start karvo-validator' to start the service.\n"
              "\n"
              "[INFO] Service - Service karvo-validator not active\n"
              "    Service status is: inactive\n"
              "\n");
    // What systemctl answered reaches the terminal escaped; JSON keeps it.
    Issue odd = sample(IssueSeverity::Error, false);
    // U+009B is the one-character form of ESC followed by "[", so escaping ESC alone would still
    // let a terminal sequence through.
    odd.description = "Service status is: failed\x1b[2J\u009b31m";
    EXPECT_EQ(format_issues_text({odd}),
              "Issues Detected (1):\n\n[ERROR] Service - Service karvo-validator not active\n"
              "    Service status is: failed\\u{1b}[2J\\u{9b}31m\n\n");
    // JSON writes the control character in its own escape form, so a reader gets the original text
    // back.
    EXPECT_NE(to_pretty_json(issues_json({odd})).find("failed\\u001b[2J"), std::string::npos);
    Issue bare = sample(IssueSeverity::Critical, false);
    bare.component.reset();
    bare.category = IssueCategory::Performance;
    // Unset resolution and component appear as null instead of being dropped, so both objects have
    // the same keys.
    EXPECT_EQ(to_pretty_json(issues_json({sample(IssueSeverity::Warning), bare})), R"([
  {
    "id": "service-not-active-karvo-validator",
    "category": "Service",
    "severity": "Warning",
    "title": "Service karvo-validator not active",
    "description": "Service status is: inactive",
    "resolution": "Run 'systemctl start karvo-validator' to start the service.",
    "component": "karvo-validator"
  },
  {
    "id": "service-not-active-karvo-validator",
    "category": "Performance",
    "severity": "Critical",
    "title": "Service karvo-validator not active",
    "description": "Service status is: inactive",
    "resolution": null,
    "component": null
  }
])");
}

}  // namespace
}  // namespace karvo::diagnostics
