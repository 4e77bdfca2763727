/*
 * Gathers the host snapshot, an optional node's log analysis and the detected issues into one
 * report, and renders it as text or JSON. run_diagnostics fills the report step by step, and the
 * summary is counted from the issue list, so it has to come after detection. The two renderers
 * only read the finished report and share no state. Both cope with a missing snapshot or log
 * analysis: the text leaves that section out, the JSON writes null.
 */
#include "diagnostics/report.hpp"

#include <fmt/format.h>

#include "base/printable.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "config/config.hpp"

namespace karvo::diagnostics {

// One pass counts the severities, then the worst non-zero count picks the status. Two errors, one
// warning and one issue of another severity give a total of 4 and "DEGRADED". An empty list gives
// zeros and "HEALTHY".
ReportSummary summarize(const std::vector<Issue>& issues) {
    ReportSummary s;
    s.total_issues = issues.size();
    for (const Issue& i : issues) {
        if (i.severity == IssueSeverity::Critical) ++s.critical_count;
        if (i.severity == IssueSeverity::Error) ++s.error_count;
        if (i.severity == IssueSeverity::Warning) ++s.warning_count;
    }
    s.health_status = s.critical_count > 0  ? "CRITICAL"
                      : s.error_count > 0   ? "DEGRADED"
                      : s.warning_count > 0 ? "WARNING"
                                            : "HEALTHY";
    return s;
}

DiagnosticsReport run_diagnostics(const std::optional<std::string>& node, const ReportSetup& setup) {
    // Checked first, so that a bad id fails before the snapshot has spent its waiting time between
    // the two CPU readings.
    if (node) config::validate_node_id(*node);
    DiagnosticsReport report;
    report.system = collect_system_info(setup.host);
    if (node) report.log_analysis = analyze_node_logs(*node, setup.logs);
    report.issues = detect_issues(node, setup.host);
    report.summary = summarize(report.issues);
    // Taken after the checks, so the time marks the end of the run and not its start.
    report.timestamp = now_utc();
    report.version = std::string(KARVO_VERSION);
    return report;
}

std::string format_report_time(SystemTime t) {
    std::string text = rfc3339(t);  // 2025-03-04T05:06:07.123Z
    const std::size_t tee = text.find('T');
    // The date part before it holds only digits and hyphens, so the first "T" is the separator.
    if (tee != std::string::npos) text[tee] = ' ';
    // Needs a non-empty text that ends in "Z"; the zone is written out as " UTC" instead.
    text.pop_back();  // the "Z"
    return text + " UTC";
}

std::string shorten_message(std::string_view message) { return utf8_shortened(message, 100); }

// Builds the report line by line. The optional parts each end or begin so that one blank line
// stands between sections.
std::string format_text_report(const DiagnosticsReport& r) {
    std::string out;
    // Host names, the OS's and CPU's names and log messages are outside text.
    auto line = [&out](std::string_view text) {
        // The line feed is added after printable has run, so the line end itself doesn't pass
        // through it.
        out += printable(text);
        out += '\n';
    };
    line("Karvo Diagnostics Report");
    // The rule is as long as the title above it, 24 characters here. The other headings pair up
    // the same way, so a changed title needs a changed count.
    line(std::string(24, '='));
    line("");
    line("Generated: " + format_report_time(r.timestamp));
    line("Version: " + r.version);
    line("");
    line("Summary");
    line(std::string(7, '-'));
    line("Health Status: " + r.summary.health_status);
    line(fmt::format("Total Issues: {}", r.summary.total_issues));
    // Zero counts get no line. The lines shown can add up to less than the total, since issues of
    // other severities appear only there.
    if (r.summary.critical_count > 0) line(fmt::format("  Critical: {}", r.summary.critical_count));
    if (r.summary.error_count > 0) line(fmt::format("  Errors: {}", r.summary.error_count));
    if (r.summary.warning_count > 0) line(fmt::format("  Warnings: {}", r.summary.warning_count));
    line("");
    if (r.system) {
        const SystemInfo& s = *r.system;
        line("System Information");
        line(std::string(18, '-'));
        line("Hostname: " + s.system.hostname);
        line("OS: " + s.system.os_name + " " + s.system.os_version);
        line("Kernel: " + s.system.kernel_version);
        line(fmt::format("CPU: {} ({} cores, {:.1f}% usage)", s.cpu.model, s.cpu.cores, s.cpu.usage_percent));
        line(fmt::format("Memory: {:.1f}% used ({} / {})", s.memory.usage_percent,
                         format_bytes(s.memory.used_bytes), format_bytes(s.memory.total_bytes)));
        line("");
    }
    if (r.issues.empty()) {
        line("No issues detected.");
        line("");
    } else {
        line("Issues Detected");
        line(std::string(15, '-'));
        for (const Issue& i : r.issues) {
            for (const std::string& text : issue_text_lines(i)) line(text);
            line("");
        }
    }
    if (r.log_analysis) {
        const LogAnalysis& a = *r.log_analysis;
        line("Log Analysis (Last 24h)");
        line(std::string(23, '-'));
        line(fmt::format("Total entries: {}", a.total_entries));
        line(fmt::format("Errors: {}", a.error_count));
        line(fmt::format("Warnings: {}", a.warning_count));
        if (!a.pattern_counts.empty()) {
            line("");
            line("Pattern Matches:");
            for (const auto& [name, count] : a.pattern_counts) line(fmt::format("  {}: {}", name, count));
        }
        if (!a.recent_errors.empty()) {
            line("");
            line("Recent Errors:");
            // The message is cut before line passes it through printable, so the 100-byte limit
            // applies to the message as logged.
            for (const std::string& m : a.recent_errors) line("  - " + shorten_message(m));
        }
    }
    return out;
}

std::string report_to_json(const DiagnosticsReport& r) {
    const Json summary{{"total_issues", r.summary.total_issues},
                       {"critical_count", r.summary.critical_count},
                       {"error_count", r.summary.error_count},
                       {"warning_count", r.summary.warning_count},
                       {"health_status", r.summary.health_status}};
    // The keys "system" and "log_analysis" are present in every document, with null for a part
    // that was not collected, so a consumer can look them up without testing for the key.
    const Json doc{{"timestamp", rfc3339(r.timestamp)},
                   {"version", r.version},
                   {"system", r.system ? r.system->to_json() : Json(nullptr)},
                   {"log_analysis", r.log_analysis ? r.log_analysis->to_json() : Json(nullptr)},
                   {"issues", issues_json(r.issues)},
                   {"summary", summary}};
    return to_pretty_json(doc);
}

}  // namespace karvo::diagnostics
