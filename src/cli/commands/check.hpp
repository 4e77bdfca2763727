// `karvo check`: the host judged against the node roles, as text or JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace karvo::cli {

// Throws KarvoError before printing anything when a role is not one of the six.
void run_check(const std::optional<std::vector<std::string>>& role, bool ports, bool json);

}  // namespace karvo::cli
