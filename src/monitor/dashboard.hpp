// The Grafana dashboard of one node: eight panels over the endpoint's `karvo_` metrics, a data-source
// variable for the importing Grafana to fill in, schema version 38. Constant apart from the node id.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace karvo::monitor {

// The node id as the inside of a double-quoted PromQL label value: backslash before "\" and '"', a
// line feed as "\n". Everything else passes unchanged.
std::string promql_label_value(std::string_view value);

// The document, pretty-printed with two-space indentation and keys in byte order, without a final
// line feed (632 lines).
std::string generate_grafana_dashboard(const std::string& node_id);

// Writes `text` to `path` whole or not at all: a new file is made 0666 less the umask, an existing
// one (a link followed, the link kept) replaced by rename keeping its mode and, for root, its
// owner. What cannot be replaced that way is written through in place as any program would: a
// FIFO, a terminal, /dev/stdout, a file of another user's, a folder where no file may be made.
// Parent folders are not made. Throws IoError, the operating system's error itself.
void write_dashboard_file(const std::filesystem::path& path, std::string_view text);

}  // namespace karvo::monitor
