// The journal of one node's unit, shown by journalctl on the operator's terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karvo::service {

// -u <unit> [-n <lines>] [-f] --no-pager. Throws KarvoError::Config for an invalid node id.
std::vector<std::string> journalctl_args(const std::string& name, std::optional<std::uint64_t> lines,
                                         bool follow);

// Hands the terminal to journalctl and waits for it. Throws KarvoError::Io when it cannot be
// started and KarvoError::Service naming its exit status when it fails.
void show_logs(const std::string& name, std::optional<std::uint64_t> lines, bool follow);

}  // namespace karvo::service
