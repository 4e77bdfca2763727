// The Prometheus text exposition of a snapshot: the body of /metrics.
#pragma once

#include <string>
#include <string_view>

#include "monitor/collector.hpp"

namespace karvo::monitor {

// The label value as the text format needs it: a backslash before "\" and '"', a line feed as \n.
std::string escape_label_value(std::string_view value);

// 27 lines, each ended by a line feed: HELP, TYPE and one sample per metric, every sample labelled
// node="<node_id>", without timestamps. The names are fixed: scrapers and dashboards use them as they
// are (the counters have no "_total" suffix).
std::string format_prometheus_metrics(const NodeMetrics& metrics, std::string_view node_id);

}  // namespace karvo::monitor
