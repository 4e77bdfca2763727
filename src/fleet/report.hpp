// The texts of the fleet commands that contact nodes: the status dashboard, the ping lines, the
// exec blocks and the rolling-update lines. Pure: the handlers write them. No styling.
#pragma once

#include <string>
#include <vector>

#include "fleet/operations.hpp"
#include "fleet/status.hpp"

namespace karvo::fleet {

// Every line ends with a line feed.
std::string render_dashboard(const FleetStatus& status);

// One line per result, an empty line and "<reachable>/<total> nodes reachable".
std::string render_ping(const std::vector<PingResult>& results);

// The exec report in the order it is written: standard output pieces, and the nodes' own error
// output, which goes to standard error.
struct OutputPiece {
    bool to_stderr = false;
    std::string text;
    bool operator==(const OutputPiece&) const = default;
};
std::vector<OutputPiece> render_exec(const std::vector<OperationResult>& results);

// One line per result (failures with their error or standard error under them), an empty line
// and "Rolling update complete: ...".
std::string render_update(const std::vector<OperationResult>& results);

// The ids of the results that did not succeed, in order.
std::vector<std::string> failed_nodes(const std::vector<OperationResult>& results);

}  // namespace karvo::fleet
