/*
 * Hands both flags to the provisioning code and turns a failure count above zero into a single
 * ChainedError, so a count of 2 reads "2 item(s)".
 */
#include "cli/commands/uninstall.hpp"

#include <string>

#include "base/error.hpp"
#include "provision/uninstall.hpp"

namespace karvo::cli {

void run_uninstall(bool purge, bool yes) {
    const provision::UninstallOutcome outcome = provision::run_uninstall({.purge = purge, .yes = yes});
    if (outcome.failures > 0) {
        throw ChainedError("Uninstall incomplete: " + std::to_string(outcome.failures) +
                           " item(s) could not be stopped or removed");
    }
}

}  // namespace karvo::cli
