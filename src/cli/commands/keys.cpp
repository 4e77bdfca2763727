/*
 * Resolves a node id against the configuration, derives that node's keys folder, lets the
 * provision functions work on the files there and reports the result. Export, import and generate
 * share one order: configuration, node lookup, folder, then the file work, so an unknown id fails
 * before a key file is touched. The listing walks the configured instances instead and reports
 * what it finds. Each handler loads its own configuration; no state is kept between calls.
 */
#include "cli/commands/keys.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "keys/folder.hpp"
#include "provision/keys.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

namespace fs = std::filesystem;

config::Config load_config() {
    try {
        return config::Config::load();
    } catch (const KarvoError& e) {
        // Only KarvoError gets the load context; other exception types pass through unchanged.
        throw with_config_load_context(e);
    }
}

// The first instance of `cfg` with exactly this id; KarvoError::Config "Node '<id>' not found"
// otherwise.
const config::NodeInstance& find_node(const config::Config& cfg, const std::string& node_id) {
    const config::NodeInstance* node = cfg.find_node(node_id);
    if (node == nullptr) throw KarvoError::config(fmt::format("Node '{}' not found", node_id));
    // The reference points into `cfg`, so `cfg` must outlive it; the handlers keep both as locals,
    // `cfg` first.
    return *node;
}

// Judges by the presence of files; of their contents, only the address is read. The private key
// and the address are the required pair: lacking either prints an error and the closing advice,
// while a missing public key is only a warning.
void print_node_keys(const config::Config& cfg, const config::NodeInstance& node) {
    const fs::path dir = keys::node_keys_folder(node.id, &cfg);
    auto present = [&](std::string_view name) { return provision::key_file_present(dir / name); };
    ui::write_line("");
    ui::print_kv("Node", config::display_node_id(node.id));
    ui::print_kv("Role", config::role_display_name(node.role));
    ui::print_kv("Path", printable(dir.string()));

    const bool private_key = present("private.key");
    if (private_key) {
        ui::print_success("Private key: Present");
    } else {
        ui::print_error("Private key: Missing");
    }
    if (present("public.key")) {
        ui::print_success("Public key: Present");
    } else {
        ui::print_warning("Public key: Missing");
    }
    const bool address = present("address");
    if (!address) {
        ui::print_error("Address: Missing");
    } else if (const auto text = provision::read_address(dir / "address")) {
        ui::print_success("Address: " + printable(*text));
    } else {
        // The address file exists but read_address gave no text, so its presence is reported
        // without a value.
        ui::print_success("Address: Present");
    }
    if (present("validator.key")) {
        // A validator key that exists is shown for every role, but its absence is mentioned only
        // for a Validator; other roles get no line.
        ui::print_success("Validator key: Present");
    } else if (node.role == config::NodeRole::Validator) {
        ui::print_warning("Validator key: Missing");
    }
    if (!private_key || !address) ui::print_warning("Keys need to be generated or imported");
}

}  // namespace

void keys_list() {
    ui::print_header("Key Status");
    const config::Config cfg = load_config();
    // An empty configuration is a normal result: the hint is printed and nothing is thrown.
    if (cfg.nodes.instances.empty()) {
        ui::print_list_item("Nodes", NO_NODES_RUN_SETUP);
        return;
    }
    for (const config::NodeInstance& node : cfg.nodes.instances) print_node_keys(cfg, node);
}

void keys_export(const std::string& node_id, const std::string& output) {
    ui::print_header("Key Export");
    const config::Config cfg = load_config();
    const config::NodeInstance& node = find_node(cfg, node_id);
    ui::print_step("Exporting keys...");
    // Runs before the success lines, so a throw leaves only the heading and the step line on the
    // terminal.
    const std::size_t count = provision::export_keys(cfg, node, keys::node_keys_folder(node.id, &cfg), output);
    ui::print_success(fmt::format("Exported {} key file(s) to {}", count, output));
    ui::print_success(fmt::format("Keys exported from node '{}'", config::display_node_id(node_id)));
    ui::write_line("  Exported to: " + output);
}

void keys_import(const std::string& node_id, const std::string& path) {
    ui::print_header("Key Import");
    const config::Config cfg = load_config();
    const config::NodeInstance& node = find_node(cfg, node_id);
    ui::print_step("Importing keys...");
    // Taken from node.id, while the messages use `node_id`; the two are equal because the lookup
    // is exact.
    const fs::path folder = keys::node_keys_folder(node.id, &cfg);
    const std::size_t count = provision::import_keys(cfg, node, folder, path);
    ui::print_success(fmt::format("Imported {} key file(s)", count));
    ui::print_success(fmt::format("Keys imported for node '{}'", config::display_node_id(node_id)));
    ui::write_line("  Destination: " + printable(folder.string()));
}

void keys_generate(const std::string& node_id) {
    ui::print_header("Key Generation");
    const config::Config cfg = load_config();
    const config::NodeInstance& node = find_node(cfg, node_id);
    const fs::path folder = keys::node_keys_folder(node.id, &cfg);
    const provision::Generated generated = provision::generate_keys(cfg, node, folder);
    // Returns without a success line, back-up advice or location, since this call generated
    // nothing.
    if (generated == provision::Generated::AlreadyPresent) return;
    const std::string id = config::display_node_id(node_id);
    // Placeholders get a warning in place of the success and back-up lines, but the location below
    // is still printed.
    if (generated == provision::Generated::Placeholders) {
        ui::print_warning(
            fmt::format("Placeholder keys written for node '{}': not usable keys (development only)", id));
    } else {
        ui::print_success("Keys generated successfully");
        ui::print_warning("IMPORTANT: Back up your keys! They cannot be recovered if lost.");
        ui::print_success(fmt::format("Keys generated for node '{}'", id));
        ui::print_warning("IMPORTANT: Back up your keys immediately!");
    }
    ui::write_line("  Location: " + printable(folder.string()));
}

void dispatch_keys(const KeysCommands& command) {
    // std::visit needs a match for each alternative, so a new subcommand without a lambda here
    // does not compile.
    std::visit(overloaded{
                   [](const KeysCommands::List&) { keys_list(); },
                   [](const KeysCommands::Export& c) { keys_export(c.node_id, c.output); },
                   [](const KeysCommands::Import& c) { keys_import(c.node_id, c.path); },
                   [](const KeysCommands::Generate& c) { keys_generate(c.node_id); },
               },
               command.command);
}

}  // namespace karvo::cli
