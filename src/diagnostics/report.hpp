// The diagnostics report: the host snapshot, the named node's log analysis and the detectors'
// issues, summed up in a health status; as text for the operator and as JSON for support staff,
// other hosts and the debug bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "diagnostics/issues.hpp"
#include "diagnostics/logs.hpp"
#include "diagnostics/system.hpp"

namespace karvo::diagnostics {

struct ReportSummary {
    std::uint64_t total_issues = 0;
    std::uint64_t critical_count = 0;
    std::uint64_t error_count = 0;
    std::uint64_t warning_count = 0;
    std::string health_status = "HEALTHY";  // "CRITICAL", "DEGRADED", "WARNING" or "HEALTHY"
};

struct DiagnosticsReport {
    SystemTime timestamp;  // when the last check had finished
    std::string version;
    std::optional<SystemInfo> system;
    std::optional<LogAnalysis> log_analysis;  // only when a node was named
    std::vector<Issue> issues;                // as detect_issues ordered them
    ReportSummary summary;
};

// The counts and the status of a list of issues: any Critical "CRITICAL", else any Error
// "DEGRADED", else any Warning "WARNING", else "HEALTHY" (Info issues count only in the total).
ReportSummary summarize(const std::vector<Issue>& issues);

// Where the report looks; the defaults are the real host.
struct ReportSetup {
    SnapshotSetup host;
    LogSources logs;
};

// Snapshot, then (with a node) the log analysis, then the detectors, then the summary and the
// time. Throws KarvoError from the log analysis (a log file that cannot be read); `node` must be a
// valid node id (KarvoError::Config otherwise).
DiagnosticsReport run_diagnostics(const std::optional<std::string>& node, const ReportSetup& setup = {});

// The text form, every line ended.
std::string format_text_report(const DiagnosticsReport& report);
// The JSON form, two-space indented, without a final line feed.
std::string report_to_json(const DiagnosticsReport& report);

// "2025-03-04 05:06:07.123456789 UTC": the fraction only when not zero, in 3, 6 or 9 digits.
std::string format_report_time(SystemTime t);
// A message shown whole up to 100 bytes, else its longest prefix of at most 100 bytes that ends on
// a character boundary and "...".
std::string shorten_message(std::string_view message);

}  // namespace karvo::diagnostics
