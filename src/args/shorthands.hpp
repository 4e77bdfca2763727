// The declarations the command groups share, so that a group states only what is its own: a
// command with its about text (and its argument group), and the arguments several groups declare
// alike. The parser itself (args/parser.hpp) knows none of these.
#pragma once

#include <string>
#include <vector>

#include "args/parser.hpp"

namespace karvo::args {

Command leaf(std::string name, std::string about);
Command leaf(std::string name, std::string group_id, std::string about);  // with its argument group
// With its arguments too, in the order its help lists them.
Command leaf(std::string name, std::string group_id, std::string about, std::vector<Arg> args);
Arg json_flag(std::string help = "Output as JSON");
// -o/--output OUTPUT: where a command writes what it makes.
Arg output_option(std::string help);
// -n/--node NODE: the node a command is about.
Arg node_option(std::string help);
// -c/--config CONFIG: the configuration file a command reads.
Arg config_option(std::string help);
// -p/--port PORT: a port number, 0 to 65535.
Arg port_option(std::string help);

}  // namespace karvo::args
