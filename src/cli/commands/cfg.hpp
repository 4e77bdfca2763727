// The cfg commands: validate and migrate a configuration file. Each prints its own report on
// standard output and throws on failure, before anything is printed.
#pragma once

#include <string>

#include "cfg/cli.hpp"

namespace karvo::cli {

void dispatch_cfg(const cfg::CfgCommand& command);

// Exit status 0 for a valid and an invalid file alike: the report is the result.
void cfg_validate(const std::string& path, bool json);
void cfg_migrate(const std::string& path, bool preview);

}  // namespace karvo::cli
