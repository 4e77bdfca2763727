/*
 * Prints around the update library's rollback calls, for one executable or for a listing of the
 * copies that can be restored.
 */
#include "cli/commands/rollback.hpp"

#include <fmt/format.h>

#include <ctime>

#include "ui/style.hpp"
#include "update/rollback.hpp"

namespace karvo::cli {

void dispatch_rollback(const RollbackArgs& r) {
    if (r.list) return run_rollback_list();  // the COMPONENT is ignored
    run_rollback(r.component);
}

void run_rollback(const std::optional<std::string>& component) {
    if (component) {
        ui::write_line(fmt::format("Rolling back {}...", *component));
        update::rollback_component(*component);
    } else {
        // The progress line comes first, so it stays on the screen when the rollback throws.
        ui::write_line("Rolling back karvo...");
        update::rollback_self();
    }
}

void run_rollback_list() {
    const auto targets = update::rollback_targets();
    if (targets.empty()) {
        ui::write_line("No rollback targets available.");
        return;
    }
    ui::write_line("Available Rollback Targets");
    ui::write_line("==========================");
    ui::write_line("");
    // The clock is read once, before the loop, so the ages in one listing are measured from the
    // same moment.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& t : targets)
        ui::write_line(fmt::format("  {} (backup: {})", t.component, update::format_age(t.modified, now)));
}

}  // namespace karvo::cli
