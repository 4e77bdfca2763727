/*
 * Picks one handler for an update request and carries it out: check, full update, listing or a
 * single component. A check or an update makes one Releases object and passes it through its
 * steps. Components whose version could not be determined are gathered by name and thrown as one
 * error only after the other results are printed or installed, so they do not hold up the rest.
 */
#include "cli/commands/update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "ui/style.hpp"
#include "update/check.hpp"
#include "update/components.hpp"
#include "update/self_update.hpp"

namespace karvo::cli {

namespace {

KarvoError could_not_check(const std::vector<std::string>& names) {
    return KarvoError::update(fmt::format("Could not check: {}", fmt::join(names, ", ")));
}

}  // namespace

void dispatch_update(const UpdateArgs& u) {
    // A sub-command brings its own force and version; the fields of the same name in UpdateArgs
    // are not read on this path.
    if (u.command) {
        std::visit(overloaded{
                       [](const UpdateCommands::Check&) { run_update_check(); },
                       [](const UpdateCommands::SelfUpdate& s) { update::self_update(s.force, s.version); },
                       [](const UpdateCommands::Component& c) { run_update_component(c.name); },
                       [](const UpdateCommands::List&) { run_update_list(); },
                   },
                   u.command->command);
        return;
    }
    if (u.check) return run_update_check();
    if (u.self_only) return update::self_update(u.force, u.version);
    run_update(u.version);  // --force does not force the full update
}

void run_update_check() {
    update::Releases releases;
    const update::UpdateInfo info = update::check_for_updates(releases);
    // Printed before either throw, so the user sees what was found out even when the command
    // fails. With both kinds of failure, karvo's own error is the one thrown.
    ui::write_out(update::format_version_info(info) + "\n");
    if (info.self_error) throw *info.self_error;
    if (!info.unchecked.empty()) throw could_not_check(info.unchecked);
}

void run_update(const std::optional<std::string>& target) {
    // The parsed value is not kept: the call is here for its throw, which ends the update before
    // anything is looked up.
    if (target) update::parse_target_version(*target);
    // Started through the loader, karvo's part would replace the loader: refused before karvo's
    // release is asked for, as update self refuses it.
    update::current_executable();
    update::Releases releases;
    ui::write_line("Checking for updates...");
    const update::UpdateInfo info = update::check_for_updates(releases, target);
    // Thrown before anything is installed, so a failed look at karvo's own release leaves the
    // components untouched too.
    if (info.self_error) throw *info.self_error;

    // An available update must come with latest_version set, since it is dereferenced without a
    // test.
    if (info.update_available) {
        ui::write_line(fmt::format("Karvo update available: {} -> {}", info.current_version,
                                   printable(*info.latest_version)));
        ui::write_line("Updating karvo...");
        // Karvo goes before the components: if this throws, none of them is updated. It gets the
        // same target and Releases as the check.
        update::self_update(false, target, releases);
    } else {
        ui::write_line(fmt::format("Karvo is up to date ({})", info.current_version));
    }

    if (!info.components.empty()) {
        ui::write_line("");
        ui::write_line("Updating components...");
        update::update_components(info.components, releases);
    } else if (info.unchecked.empty()) {
        // Said only when nothing is pending and nothing went unchecked; with an unchecked
        // component the claim could be untrue, and the lines below speak instead.
        ui::write_line("All components are up to date.");
    }
    if (!info.unchecked.empty()) {
        ui::write_line(fmt::format("Could not check: {}", fmt::join(info.unchecked, ", ")));
        throw could_not_check(info.unchecked);
    }
}

void run_update_list() {
    std::vector<update::InstalledVersion> versions;
    // All versions are read before the first line is printed. The entries follow the order of
    // COMPONENTS, which lets the loop below pair the two by index.
    for (const auto& c : update::COMPONENTS) versions.push_back(update::installed_version(c.component));
    ui::write_line("Installed Components");
    ui::write_line("====================");
    ui::write_line("");
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < update::COMPONENTS.size(); ++i) {
        const std::string name(update::COMPONENTS[i].display_name);
        const update::InstalledVersion& v = versions[i];
        if (v.version) {
            ui::write_line(fmt::format("  {}: v{}", name, printable(*v.version)));
        } else if (v.failure) {
            // There, but it did not say which it is: that is no "not installed".
            ui::write_line(fmt::format("  {}: unknown ({})", name, printable(*v.failure)));
            unchecked.push_back(name);
        } else {
            ui::write_line(fmt::format("  {}: not installed", name));
        }
    }
    if (!unchecked.empty()) throw could_not_check(unchecked);
}

void run_update_component(const std::string& name) {
    ui::write_line(fmt::format("Updating {}...", name));
    const auto component = update::parse_component(name);
    // A name that does not parse ends here, before a Releases object is made.
    if (!component) throw KarvoError::update("Unknown component: " + name);
    update::Releases releases;
    update::update_component(*component, releases);
}

}  // namespace karvo::cli
