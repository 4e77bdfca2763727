// The texts of the fleet commands that contact nodes: the status dashboard, the ping lines, the
// exec blocks, the rolling-update lines and the JSON of their results. No styling. The reports of
// the operator's commands are written piece by piece, since what a node printed may be far larger
// than memory should hold; the rest are returned whole for the handlers to write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/operations.hpp"
#include "fleet/status.hpp"

namespace karvo::fleet {

// Every line ends with a line feed.
std::string render_dashboard(const FleetStatus& status);

// One line per result, an empty line and "<reachable>/<total> nodes reachable".
std::string render_ping(const std::vector<PingResult>& results);

// Takes a report piece by piece, in order.
using TextWriter = std::function<void(std::string_view text)>;
// The same, for a report with a part for standard error.
using StreamWriter = std::function<void(bool to_stderr, std::string_view text)>;

// The exec report: per node its header, what it printed (standard output as it came; its standard
// error, and a line feed, to standard error) and its exit code, or its error; then the summary.
void write_exec(const std::vector<OperationResult>& results, const StreamWriter& write);

// One line per result (failures with their error or standard error under them), an empty line
// and "Rolling update complete: ...".
void write_update(const std::vector<OperationResult>& results, const TextWriter& write);

// The results as one JSON array pretty-printed as the house's JSON writer prints it ("[]" when
// empty), without a final line feed; each result's members "node_id", "success", "stdout",
// "stderr", "exit_code", "duration_ms", "error".
void write_results_json(const std::vector<OperationResult>& results, const TextWriter& write);

// The ids of the results that did not succeed, in order.
std::vector<std::string> failed_nodes(const std::vector<OperationResult>& results);

// What a rolling update of `nodes` (the enabled ones, in file order) ends with: nothing when every
// node succeeded; else "rolling update failed for: <ids>", and, when it stopped before it began
// every batch, "; not updated: <the ids of the nodes it never began>", and, when it updated nodes
// it then never checked, "; updated, not checked: <their ids>".
std::optional<std::string> update_failure(const RollingUpdate& update, const std::vector<NodeConfig>& nodes);

}  // namespace karvo::fleet
