// The complete command-line definition of karvo.
#pragma once

#include "cli/parser.hpp"

namespace karvo::cli {

// The root, its global flags, the 22 top-level commands and everything below them. Built afresh on
// every call; nothing is read or stored.
Command build_cli_command();

}  // namespace karvo::cli
