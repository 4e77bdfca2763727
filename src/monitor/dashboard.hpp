// The Grafana dashboard of one node: eight panels over the endpoint's `karvo_` metrics, a data-source
// variable for the importing Grafana to fill in, schema version 38. Constant apart from the node id.
#pragma once

#include <string>
#include <string_view>

namespace karvo::monitor {

// The node id as the inside of a double-quoted PromQL label value: backslash before "\" and '"', a
// line feed as "\n", U+FFFD (and every byte that is not UTF-8) as "\ufffd". Everything else passes
// unchanged.
std::string promql_label_value(std::string_view value);

// The document, pretty-printed with two-space indentation and keys in byte order, without a final
// line feed (632 lines).
std::string generate_grafana_dashboard(const std::string& node_id);

}  // namespace karvo::monitor
