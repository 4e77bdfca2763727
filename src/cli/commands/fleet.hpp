// The fleet commands. The file commands (list, add, remove, init) contact no node; each throws
// karvo::KarvoError on failure and prints its success lines only after the file is saved.
#pragma once

#include "fleet/cli.hpp"

namespace karvo::cli {

void handle_fleet(const fleet::FleetCommands& command);

void fleet_list(const fleet::FleetCommands::List& args);
void fleet_add(const fleet::FleetCommands::Add& args);
void fleet_remove(const fleet::FleetCommands::Remove& args);
void fleet_init(const fleet::FleetCommands::Init& args);

}  // namespace karvo::cli
