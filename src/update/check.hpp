// The update check: karvo's release against the running version and the installed components
// against theirs, and the status text that shows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "update/components.hpp"
#include "update/version.hpp"

namespace karvo::update {

struct UpdateInfo {
    std::string current_version;
    std::optional<std::string> latest_version;  // karvo's release tag without leading "v"s
    // The release is newer than the running version; with a target version, it is another version.
    bool update_available = false;
    std::vector<ComponentUpdate> components;
    std::vector<std::string> unchecked;  // components that could not be checked
    std::optional<KarvoError>
        self_error;  // why karvo's release is not known; "Unable to check…" for the latest
};

// Never throws for a failed lookup: karvo's goes into `self_error` (after the warning "Failed to
// check for updates: <error>"), a component's into `unchecked`.
UpdateInfo check_for_updates(Releases& releases, const std::optional<std::string>& target = std::nullopt);

// "Update Status", the rule, the versions, the component updates or "All components are up to
// date.", then "Could not check: <names>" when some could not be checked. Every line ends with "\n".
std::string format_version_info(const UpdateInfo& info);

}  // namespace karvo::update
