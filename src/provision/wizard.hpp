// The set-up wizard: one node instance defined through a fixed dialogue (role, hardware, network,
// id, ports, keys), shown, then appended to config.toml, its system files generated on request and
// the role's own set-up run. The only writer of config.toml. Every failure ends it at once with a
// KarvoError; nothing is written before the summary is confirmed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace karvo::provision {

struct WizardResult {
    // As saved, with the new instance appended; for a node this HOME had configured but whose
    // system files setup was told to make, config.toml as it stands and the node its stored entry.
    config::Config config;
    config::NodeInstance node;
    bool keys_backup_notice = false;  // the closing lines ask the operator to back up the keys
    // The folder of keys to import, when the system files (and with them the keys folder) were
    // not made: the closing lines say how to import them later.
    std::optional<std::string> keys_not_imported;
};

WizardResult run_setup_wizard();

// The hardware step: prints the CPU, memory and storage verdicts (and the GPU's for a prover);
// true when the host meets the role's minimums.
bool validate_hardware(config::NodeRole role);

void print_config_summary(const config::NodeInstance& node);

// Version "0.1.0" and nothing else.
config::Config default_config_for_wizard();

// "<display name in lower case>-<network>", "rpc-server-<network>" for the RPC Server role.
std::string default_node_id(config::NodeRole role, config::Network network);

// An entered node id as the wizard takes it: not empty ("Node ID cannot be empty"), no white space
// of any kind ("Node ID cannot contain spaces"), then the shared node-id rule and the reserved ids.
// Throws KarvoError::Config.
void check_node_id_answer(std::string_view id);

// Which of the node's system files (runtime file, unit, logrotate file) this host has; one that
// cannot be looked at counts as there.
std::vector<std::filesystem::path> existing_node_system_files(std::string_view id);

// An optional "+" and decimal digits, 0 to 65535; absent for anything else.
std::optional<std::uint16_t> parse_port_answer(std::string_view text);

}  // namespace karvo::provision
