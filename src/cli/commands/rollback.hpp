// The `rollback` command: swap an executable with its kept previous copy, or list those copies.
#pragma once

#include "cli/model.hpp"

namespace karvo::cli {

void dispatch_rollback(const RollbackArgs& args);

// karvo itself without a name. Throws KarvoError.
void run_rollback(const std::optional<std::string>& component);
// Cannot fail.
void run_rollback_list();

}  // namespace karvo::cli
