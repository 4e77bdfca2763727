/*
 * Runs the diagnostics commands and prints what they found. dispatch_diagnostics unpacks the
 * parsed variant and calls one handler, which collects its data from the diagnostics library, then
 * turns the complete result into text or JSON and writes it in a single call. Findings are output
 * and not errors: no handler here throws because an issue was detected. The bundle command has no
 * JSON form and is the one that writes before its work starts.
 */
#include "cli/commands/diagnostics.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/issues.hpp"
#include "diagnostics/logs.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/system.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

// Adds the final newline for the handlers that get a Json value. report_to_json hands back
// finished text instead, so handle_diagnostics_run appends its own.
void print_diagnostics_json(const Json& doc) { ui::write_out(to_pretty_json(doc) + "\n"); }

}  // namespace

void dispatch_diagnostics(const diagnostics::DiagnosticsCommands& command) {
    using D = diagnostics::DiagnosticsCommands;
    std::visit(overloaded{
                   [](const D::Run& r) { handle_diagnostics_run(r.node, r.json); },
                   [](const D::Check& c) { handle_diagnostics_check(c.node, c.json); },
                   [](const D::Bundle& b) { handle_diagnostics_bundle(b.node, b.output); },
                   [](const D::Logs& l) { handle_diagnostics_logs(l.node_id, l.hours, l.json); },
                   [](const D::System& s) { handle_diagnostics_system(s.json); },
               },
               command.command);
}

void handle_diagnostics_run(const std::optional<std::string>& node, bool json) {
    const diagnostics::DiagnosticsReport report = diagnostics::run_diagnostics(node);
    ui::write_out((json ? diagnostics::report_to_json(report) : diagnostics::format_text_report(report)) +
                  "\n");
}

void handle_diagnostics_bundle(const std::optional<std::string>& node,
                               const std::optional<std::string>& output) {
    ui::write_out("Collecting debug information...\n");
    const diagnostics::DebugBundle bundle = diagnostics::create_debug_bundle(node);
    // Without `output` the archive stays where create_debug_bundle left it. With it, the path
    // printed below is the one place_bundle returns, not the argument as typed.
    const std::filesystem::path path =
        output ? diagnostics::place_bundle(bundle, *output) : bundle.archive_path;
    // A Linux path may hold bytes that are not UTF-8, so it is converted for display only; the
    // file keeps its name.
    std::string text =
        fmt::format("\nDebug bundle created successfully!\n  Path: {}\n  Size: {} bytes\n  Files included:\n",
                    utf8_lossy(path.native()), bundle.size_bytes);
    for (const std::string& name : bundle.member_names) text += "    - " + name + "\n";
    text += "\nPlease attach this file when submitting a support request.\n";
    ui::write_out(text);
}

void handle_diagnostics_check(const std::optional<std::string>& node, bool json) {
    // A malformed id throws before detection starts. Without a node there is nothing to validate,
    // and detect_issues receives the empty optional.
    if (node) config::validate_node_id(*node);
    const std::vector<diagnostics::Issue> issues = diagnostics::detect_issues(node);
    if (json) {
        print_diagnostics_json(diagnostics::issues_json(issues));
    } else {
        ui::write_out(diagnostics::format_issues_text(issues));
    }
}

void handle_diagnostics_logs(const std::string& node_id, std::uint64_t hours, bool json) {
    const diagnostics::LevelCounts counts = diagnostics::count_journal_levels(node_id, hours);
    // The count stands as it is (0 lines), but a journal that could not be read must not pass for
    // a quiet one.
    if (counts.failure) log::warn("karvo_diagnostics::logs", counts.failure->reason);
    // Both forms are given the hours, since a count means little without the window it covers.
    if (json) {
        print_diagnostics_json(diagnostics::level_counts_json(hours, counts));
    } else {
        ui::write_out(diagnostics::format_level_counts_text(node_id, hours, counts));
    }
}

void handle_diagnostics_system(bool json) {
    const diagnostics::SystemInfo info = diagnostics::collect_system_info();
    if (json) {
        print_diagnostics_json(info.to_json());
    } else {
        ui::write_out(diagnostics::format_system_text(info));
    }
}

}  // namespace karvo::cli
