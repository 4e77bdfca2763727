#pragma once

#include <optional>
#include <string>

namespace karvo::cli {

// `karvo configure [NODE_ID] [--list]`: lists the configured node instances. Throws ChainedError
// when the configuration cannot be loaded or the node id is not a valid one.
void handle_configure(const std::optional<std::string>& node_id, bool list);

}  // namespace karvo::cli
