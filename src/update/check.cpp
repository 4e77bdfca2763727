#include "update/check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "update/self_update.hpp"

namespace karvo::update {

UpdateInfo check_for_updates(Releases& releases, const std::optional<std::string>& target) {
    UpdateInfo info;
    info.current_version = std::string(CURRENT_VERSION);
    try {
        const std::string tag = strip_v(self_release(releases, target).tag_name);
        const Version latest = Version::parse(tag);
        const Version current = Version::parse(CURRENT_VERSION);
        info.latest_version = tag;
        info.update_available = target ? !(latest == current) : is_newer_version(latest, current);
    } catch (const KarvoError& e) {
        log::warn(SELF_LOG_TARGET, "Failed to check for updates: " + e.message());
        // A failed lookup of the latest release is a check that could not be made; a tag that is no
        // version and a named release that is missing speak for themselves.
        info.self_error = !target && e.kind() == KarvoError::Kind::Update ? unable_to_check(e) : e;
    }
    ComponentCheck components = check_component_updates(releases);
    info.components = std::move(components.updates);
    info.unchecked = std::move(components.unchecked);
    return info;
}

// The versions come from outside: a release record's tag and what a component's --version printed.
std::string format_version_info(const UpdateInfo& info) {
    std::string s = "Update Status\n";
    for (int i = 0; i < 13; ++i) s += "\u2550";
    s += "\n\n";
    s += "Karvo Version: " + info.current_version + "\n";
    if (!info.latest_version)
        s += "Latest Version: Unable to check\n";
    else if (info.update_available)
        s += "Latest Version: " + printable(*info.latest_version) + " (update available!)\n";
    else
        s += "Latest Version: " + printable(*info.latest_version) + " (up to date)\n";
    s += "\n";
    if (!info.components.empty()) {
        s += "Component Updates Available:\n";
        for (const auto& c : info.components)
            s += fmt::format("  {} {} \u2192 {}\n", c.name, printable(c.current_version),
                             printable(c.latest_version));
    } else if (info.unchecked.empty()) {
        s += "All components are up to date.\n";
    }
    if (!info.unchecked.empty()) s += fmt::format("Could not check: {}\n", fmt::join(info.unchecked, ", "));
    return s;
}

}  // namespace karvo::update
