// The `backup` command group. Each handler prints its own report and throws karvo::KarvoError on
// failure.
#pragma once

#include "backup/cli.hpp"

namespace karvo::cli {

void handle_backup(const backup::BackupCommands& command);

}  // namespace karvo::cli
