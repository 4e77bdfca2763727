// The complete command-line definition of karvo.
#pragma once

#include "args/parser.hpp"

namespace karvo::cli {

// The command tree and its conversion are written in the generic parser's terms.
using namespace karvo::args;

// The root, its global flags, the 22 top-level commands and everything below them. Built afresh on
// every call; nothing is read or stored.
Command build_cli_command();

}  // namespace karvo::cli
