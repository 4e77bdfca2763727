// The monitor command group: `monitor start` serves the metrics endpoint until it is stopped;
// `monitor metrics` prints one snapshot; `monitor alerts` and `alert-test` judge one against the
// alert rules; `monitor health` runs five checks; `monitor dashboard` writes the Grafana dashboard.
#pragma once

#include "monitor/cli.hpp"

namespace karvo::cli {

void handle_monitor(const monitor::MonitorCommand& command);

}  // namespace karvo::cli
