// The diagnostics report's summary and its two forms, from fixed records (both formatters are pure).
#include <gtest/gtest.h>

#include "diagnostics/report.hpp"

namespace karvo::diagnostics {
namespace {

// Builds one record whose title is made from the severity, so the expected text can be told apart
// by "Title of CRITICAL" and "Title of WARNING". Passing false for resolution leaves that optional
// empty, which is how the tests reach the form without a "Resolution:" line.
Issue issue(IssueSeverity severity, std::string id, bool resolution = true) {
    // The initializers are positional, so they must follow the member order of Issue.
    return Issue{std::move(id),    IssueCategory::Resource,
                 severity,         "Title of " + std::string(severity_display(severity)),
                 "What was seen.", resolution ? std::optional<std::string>("What to do.") : std::nullopt,
                 std::nullopt};
}

TEST(ReportSummary, StatusByTheWorstSeverity) {
    using S = IssueSeverity;
    // There is no expected count for Info: such issues show up only in the total, which the loop
    // takes from severities.size(). The row with two Info entries therefore expects a total of 2
    // beside three zero counts.
    struct Case {
        std::vector<S> severities;
        const char* status;
        std::uint64_t critical, error, warning;
    };
    // The rows put the worst severity both first and last, so the status can't depend on the order
    // of the issues. An empty list and one with only Info are both HEALTHY.
    const Case cases[] = {
        {{}, "HEALTHY", 0, 0, 0},
        {{S::Info, S::Info}, "HEALTHY", 0, 0, 0},
        {{S::Warning}, "WARNING", 0, 0, 1},
        {{S::Error, S::Warning, S::Info}, "DEGRADED", 0, 1, 1},
        {{S::Warning, S::Critical}, "CRITICAL", 1, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<Issue> issues;
        for (S s : c.severities) issues.push_back(issue(s, "x"));
        const ReportSummary r = summarize(issues);
        EXPECT_EQ(r.health_status, c.status);
        EXPECT_EQ(r.total_issues, c.severities.size());
        EXPECT_EQ(r.critical_count, c.critical);
        EXPECT_EQ(r.error_count, c.error);
        EXPECT_EQ(r.warning_count, c.warning);
    }
}

TEST(ReportText, MessagesCutAtOneHundredBytesOnACharacterBoundary) {
    const std::string hundred(100, 'a');
    // The limit is inclusive: exactly 100 bytes come back whole, without dots.
    EXPECT_EQ(shorten_message(hundred), hundred);
    // At 101 bytes the first 100 are kept and the dots are added on top, so the result is 103
    // bytes long.
    EXPECT_EQ(shorten_message(hundred + "b"), hundred + "...");
    // Bytes 100 and 101 (1-based) form one two-byte character: 99 bytes are shown.
    const std::string split = std::string(99, 'a') + "\xC3\xA9" + "tail";
    // The input has 99 + 2 + 4 = 105 bytes. A plain cut at 100 would keep the lead byte 0xC3
    // without its second byte, which is invalid UTF-8, so the cut moves back to 99.
    EXPECT_EQ(shorten_message(split), std::string(99, 'a') + "...");
    EXPECT_EQ(shorten_message(""), "");
}

TEST(ReportText, TimeWithTheFewestFractionDigits) {
    const SystemTime base{std::chrono::seconds(1741064767)};  // 2025-03-04 05:06:07
    EXPECT_EQ(format_report_time(base), "2025-03-04 05:06:07 UTC");
    // Fraction digits come in groups of three: 120 ms is written ".120", not ".12", while a whole
    // second has no fraction at all.
    EXPECT_EQ(format_report_time(base + std::chrono::milliseconds(120)), "2025-03-04 05:06:07.120 UTC");
    EXPECT_EQ(format_report_time(base + std::chrono::nanoseconds(123456789)),
              "2025-03-04 05:06:07.123456789 UTC");
}

// Fills each optional block, so a test can start from the full report and reset what it wants
// absent.
DiagnosticsReport full_report() {
    DiagnosticsReport r;
    r.timestamp = SystemTime{std::chrono::seconds(1741064767)} + std::chrono::microseconds(123456);
    r.version = "0.1.0";
    SystemInfo s;
    s.cpu = {16, 12.5f, {0.25, 0.5, 1.0}, "Generic CPU"};
    // Chosen to give round figures in units of 1024^3 bytes: 67108864000 is 62.5 and 27487790694
    // is 25.6, as the text report's memory line expects.
    s.memory = {67108864000ULL, 27487790694ULL, 39621073306ULL, 41.0f, 0, 0};
    s.system = {"node-a", "Ubuntu", "24.04", "6.8.0-45-generic", 100};
    s.processes.total_count = 3;
    r.system = s;
    r.issues = {issue(IssueSeverity::Critical, "a"), issue(IssueSeverity::Warning, "b", false)};
    // The summary is stored beside the issues, so it has to be taken after they are filled in, and
    // again by each test that clears them.
    r.summary = summarize(r.issues);
    LogAnalysis a;
    a.total_entries = 12;
    a.error_count = 2;
    a.warning_count = 1;
    a.pattern_counts = {{"disk_full", 2}, {"panic", 1}};
    // The first message is 99 + 2 + 1 = 102 bytes with a two-byte character across the limit. The
    // text form must shorten it, the JSON form must keep it whole.
    a.recent_errors = {std::string(99, 'x') + "\xC3\xA9!", "short"};
    r.log_analysis = a;
    return r;
}

TEST(ReportText, EveryBlock) {
    // The summary has no line for errors because that count is 0; the second issue has no
    // resolution line because its optional is empty.
    EXPECT_EQ(format_text_report(full_report()),
              "Karvo Diagnostics Report\n"
              "========================\n"
              "\n"
              "Generated: 2025-03-04 05:06:07.123456 UTC\n"
              "Version: 0.1.0\n"
              "\n"
              "Summary\n"
              "-------\n"
              "Health Status: CRITICAL\n"
              "Total Issues: 2\n"
              "  Critical: 1\n"
              "  Warnings: 1\n"
              "\n"
              "System Information\n"
              "------------------\n"
              "Hostname: node-a\n"
              "OS: Ubuntu 24.04\n"
              "Kernel: 6.8.0-45-generic\n"
              "CPU: Generic CPU (16 cores, 12.5% usage)\n"
              "Memory: 41.0% used (25.6 GB / 62.5 GB)\n"
              "\n"
              "Issues Detected\n"
              "---------------\n"
              "[CRITICAL] Resource - Title of CRITICAL\n"
              "    What was seen.\n"
              "    Resolution: What to do.\n"
              "\n"
              "[WARNING] Resource - Title of WARNING\n"
              "    What was seen.\n"
              "\n"
              "Log Analysis (Last 24h)\n"
              "-----------------------\n"
              "Total entries: 12\n"
              "Errors: 2\n"
              "Warnings: 1\n"
              "\n"
              "Pattern Matches:\n"
              "  disk_full: 2\n"
              "  panic: 1\n"
              "\n"
              "Recent Errors:\n"
              "  - " +
                  std::string(99, 'x') +
                  "...\n"
                  "  - short\n");
}

TEST(ReportText, NoIssuesNoNodeAndAnAnalysisWithoutMatches) {
    DiagnosticsReport r = full_report();
    r.issues.clear();
    r.summary = summarize(r.issues);
    r.log_analysis.reset();
    r.system.reset();
    r.timestamp = SystemTime{std::chrono::seconds(1741064767)};
    // Absent blocks leave no heading behind, and severity counts of zero leave no lines.
    EXPECT_EQ(format_text_report(r),
              "Karvo Diagnostics Report\n========================\n\nGenerated: 2025-03-04 05:06:07 UTC\n"
              "Version: 0.1.0\n\nSummary\n-------\nHealth Status: HEALTHY\nTotal Issues: 0\n\n"
              "No issues detected.\n\n");

    // A present but empty analysis differs from an absent one: its three totals are printed as 0,
    // while the headings for patterns and recent errors are dropped.
    r.log_analysis = LogAnalysis{};
    EXPECT_TRUE(format_text_report(r).ends_with(
        "No issues detected.\n\nLog Analysis (Last 24h)\n"
        "-----------------------\nTotal entries: 0\nErrors: 0\nWarnings: 0\n"));
}

TEST(ReportJson, KeysInOrderWholeMessagesNoFinalNewline) {
    DiagnosticsReport r = full_report();
    const std::string json = report_to_json(r);
    EXPECT_TRUE(
        json.starts_with("{\n  \"timestamp\": \"2025-03-04T05:06:07.123456Z\",\n  \"version\": \"0.1.0\",\n"
                         "  \"system\": {\n    \"cpu\": {\n"))
        << json;
    // The leading newline in the search ties the key to the start of a line at the top-level
    // indent; adding 1 then skips that newline. If a key is not found, npos + 1 wraps to 0.
    const auto log_start = json.find("\n  \"log_analysis\": {\n") + 1;
    const auto issues_start = json.find("\n  \"issues\": [") + 1;
    // Checks that the analysis comes before the issues, and stops the test before the subtraction
    // below could wrap around.
    ASSERT_LT(log_start, issues_start);
    EXPECT_EQ(json.substr(log_start, issues_start - log_start),
              "  \"log_analysis\": {\n"
              "    \"total_entries\": 12,\n"
              "    \"error_count\": 2,\n"
              "    \"warning_count\": 1,\n"
              "    \"pattern_counts\": {\n"
              "      \"disk_full\": 2,\n"
              "      \"panic\": 1\n"
              "    },\n"
              "    \"recent_errors\": [\n"
              "      \"" +
                  std::string(99, 'x') +
                  "\xC3\xA9!\",\n"
                  "      \"short\"\n"
                  "    ],\n"
                  "    \"period_hours\": 24\n"
                  "  },\n");
    // The zero error count is written here, unlike in the text form, and the closing brace must be
    // the very last byte.
    EXPECT_TRUE(
        json.ends_with("  \"summary\": {\n    \"total_issues\": 2,\n    \"critical_count\": 1,\n"
                       "    \"error_count\": 0,\n    \"warning_count\": 1,\n"
                       "    \"health_status\": \"CRITICAL\"\n  }\n}"))
        << json;

    // In JSON the absent blocks stay as null and the empty list as [], so the set of top-level
    // keys doesn't change.
    r.system.reset();
    r.log_analysis.reset();
    r.issues.clear();
    r.summary = summarize(r.issues);
    r.timestamp = SystemTime{std::chrono::seconds(0)};
    EXPECT_EQ(report_to_json(r), R"json({
  "timestamp": "1970-01-01T00:00:00Z",
  "version": "0.1.0",
  "system": null,
  "log_analysis": null,
  "issues": [],
  "summary": {
    "total_issues": 0,
    "critical_count": 0,
    "error_count": 0,
    "warning_count": 0,
    "health_status": "HEALTHY"
  }
})json");
}

}  // namespace
}  // namespace karvo::diagnostics
