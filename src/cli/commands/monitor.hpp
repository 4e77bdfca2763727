// The monitor command group: `monitor start` serves the metrics endpoint until it is stopped;
// `monitor metrics` prints one snapshot.
#pragma once

#include "monitor/cli.hpp"

namespace karvo::cli {

void handle_monitor(const monitor::MonitorCommand& command);

}  // namespace karvo::cli
