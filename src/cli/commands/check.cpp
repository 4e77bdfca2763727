/*
 * Judges the detected hardware against the chosen roles and prints one report.
 */
#include "cli/commands/check.hpp"

#include "base/json.hpp"
#include "provision/check_report.hpp"
#include "provision/hardware.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

void run_check(const std::optional<std::vector<std::string>>& role, bool ports, bool json) {
    // Roles are resolved first, so a bad name ends the command before the hardware is probed.
    const auto roles = provision::select_check_roles(role);
    const provision::CheckReport report =
        provision::build_check_report(provision::detect_hardware(), roles, ports);
    if (json) {
        ui::write_out(to_pretty_json(provision::check_report_json(report)) + "\n");
    } else {
        provision::print_check_text(report);
    }
}

}  // namespace karvo::cli
