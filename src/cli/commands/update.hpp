// The `update` command: the check, karvo's own update, the component updates and the listing.
// Handlers print plain lines and throw karvo::KarvoError on failure.
#pragma once

#include <optional>
#include <string>

#include "cli/model.hpp"

namespace karvo::cli {

// Chooses the handler: a sub-command wins over the flags of update; --check over --self-only.
void dispatch_update(const UpdateArgs& args);

void run_update_check();
// The full update: karvo (its latest release, or `target`'s), then the components.
void run_update(const std::optional<std::string>& target);
void run_update_list();
void run_update_component(const std::string& name);

}  // namespace karvo::cli
