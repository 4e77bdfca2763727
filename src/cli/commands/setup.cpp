/*
 * Runs the set-up wizard and turns its result into the closing lines: a warning about keys still
 * to be imported, the commands to run next, and the folder of keys to back up. A KarvoError is
 * printed here and thrown on as a ChainedError, so the success line never follows a failure.
 */
#include "cli/commands/setup.hpp"

#include "base/error.hpp"
#include "base/printable.hpp"
#include "provision/wizard.hpp"
#include "security/audit.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

void run_setup() {
    provision::WizardResult result;
    try {
        result = provision::run_setup_wizard();
    } catch (const KarvoError& e) {
        ui::print_error("Setup failed: " + e.message());
        throw ChainedError(e);
    }
    ui::write_line("");
    ui::print_success("Setup complete!");
    // Independent of the backup notice further down: a result may bring both, one or neither.
    if (result.keys_not_imported) {
        // The source as one shell word, so that the command can be pasted whatever the folder's name.
        ui::print_warning("Keys not imported: run 'karvo keys import " + result.node.id + " " +
                          security::shell_word(printable(*result.keys_not_imported)) +
                          "' once the node's system files exist");
    }
    ui::write_line("");
    ui::write_line("Next steps:");
    ui::write_line("  1. Run 'karvo install' to download node components");
    ui::write_line("  2. Run 'karvo start' to start your node");
    ui::write_line("");
    if (result.keys_backup_notice) {
        ui::print_warning("IMPORTANT: Back up your keys from:");
        ui::write_line("  " + result.node.keys.path);
    }
}

}  // namespace karvo::cli
