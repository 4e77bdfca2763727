// The logs command: one node's journal, with journalctl on the terminal.
#pragma once

#include <cstdint>
#include <string>

namespace karvo::cli {

// `lines` 0 means no limit.
void handle_logs(const std::string& node_id, std::uint64_t lines, bool follow);

}  // namespace karvo::cli
