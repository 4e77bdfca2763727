// The network commands: diagnostics, the node's peers and sync, the role's ports, a TCP ping and
// the two address look-ups. Failures are KarvoError::Network (a bad setting KarvoError::Config);
// none is reported as a JSON object.
#pragma once

#include "network/cli.hpp"

namespace karvo::cli {

void handle_network(const network::NetworkCommands& command);

}  // namespace karvo::cli
