// From the process arguments to the typed command model.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "args/parser.hpp"
#include "cli/model.hpp"

namespace karvo::cli {

// The command tree and its conversion are written in the generic parser's terms.
using namespace karvo::args;

// Matches and converts `args` (without the program name); a ParseExit when the process must end
// with help, the version or a usage error.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args, const std::string& bin_name);

// Converts root matches into the model; throws ConversionError.
Cli cli_from_matches(Matches& root);

// True exactly for the names of update's own sub-commands.
bool update_commands_has_subcommand(const std::string& name);
// Takes the sub-command out of update's matches; throws ConversionError.
UpdateCommands update_commands_from_matches(Matches& update);

}  // namespace karvo::cli
