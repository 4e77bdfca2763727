// The `diagnostics` commands: the host snapshot, the issue check, the journal level count, the
// full report and the debug bundle. Each prints its own text or JSON on standard output once the
// work is done, and throws on failure before anything is printed (the bundle announces its start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics/cli.hpp"

namespace karvo::cli {

void dispatch_diagnostics(const diagnostics::DiagnosticsCommands& command);

// Exit status 0 whatever the health status: the report is the result.
void handle_diagnostics_run(const std::optional<std::string>& node, bool json);
// Prints progress, builds the debug bundle, moves it into `output` when given, prints where it is.
void handle_diagnostics_bundle(const std::optional<std::string>& node,
                               const std::optional<std::string>& output);
void handle_diagnostics_check(const std::optional<std::string>& node, bool json);
void handle_diagnostics_logs(const std::string& node_id, std::uint64_t hours, bool json);
void handle_diagnostics_system(bool json);

}  // namespace karvo::cli
