// The fleet commands. The file commands (list, add, remove, init) contact no node; each throws
// karvo::KarvoError on failure and prints its success lines only after the file is saved. status,
// ping, exec and update contact the enabled nodes; a node that fails is reported, and exec and
// update then end with an error after their full output.
#pragma once

#include "fleet/cli.hpp"

namespace karvo::cli {

void handle_fleet(const fleet::FleetCommands& command);

void fleet_list(const fleet::FleetCommands::List& args);
void fleet_add(const fleet::FleetCommands::Add& args);
void fleet_remove(const fleet::FleetCommands::Remove& args);
void fleet_init(const fleet::FleetCommands::Init& args);
void fleet_status(const fleet::FleetCommands::Status& args);
void fleet_ping(const fleet::FleetCommands::Ping& args);
void fleet_exec(const fleet::FleetCommands::Exec& args);
void fleet_update(const fleet::FleetCommands::Update& args);

}  // namespace karvo::cli
