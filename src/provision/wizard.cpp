#include "provision/wizard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/number.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "config/system_files.hpp"
#include "keys/folder.hpp"
#include "provision/check_report.hpp"
#include "provision/hardware.hpp"
#include "provision/keys.hpp"
#include "provision/requirements.hpp"
#include "provision/role_setup.hpp"
#include "provision/setup_keys.hpp"
#include "ui/output.hpp"
#include "ui/prompt.hpp"
#include "ui/style.hpp"

namespace karvo::provision {

namespace {

using config::Network;
using config::NodeRole;
using config::Ports;

struct RoleEntry {
    NodeRole role;
    const char* description;
};
constexpr std::array<RoleEntry, 6> kRoles = {{
    {NodeRole::Validator, "Participates in consensus, validates blocks"},
    {NodeRole::Prover, "Generates zero-knowledge proofs (requires GPU)"},
    {NodeRole::Client, "Light node for submitting transactions"},
    {NodeRole::Dev, "Local dev environment with Tindle IDE & repos"},
    {NodeRole::Archive, "Full historical data with optional vistrel"},
    {NodeRole::Rpc, "High-throughput API server for app builders"},
}};

struct NetworkEntry {
    Network network;
    const char* label;
    const char* description;
};
constexpr std::array<NetworkEntry, 4> kNetworks = {{
    {Network::Mainnet, "Mainnet", "Production network (real assets)"},
    {Network::Testnet, "Testnet", "Public test network (test tokens)"},
    {Network::Canary, "Canary", "Staging network (pre-release)"},
    {Network::Dev, "Dev", "Local development network"},
}};

struct PortField {
    std::optional<std::uint16_t> Ports::*member;
    std::uint16_t default_port;
    const char* list_label;  // in the defaults list
    const char* prompt;      // when customising
    const char* summary_label;
};
// In the field order of Ports.
constexpr std::array<PortField, 8> kPortFields = {{
    {&Ports::rest_lunor, 3030, "  LUNOR REST API", "LUNOR REST API port", "  LUNOR REST"},
    {&Ports::rest_varek, 4030, "  VAREK REST API", "VAREK REST API port", "  VAREK REST"},
    {&Ports::p2p_lunor, 4130, "  LUNOR P2P", "LUNOR P2P port", "  LUNOR P2P"},
    {&Ports::p2p_varek, 4131, "  VAREK P2P", "VAREK P2P port", "  VAREK P2P"},
    {&Ports::bft, 5000, "  BFT Consensus", "BFT Consensus port", "  BFT"},
    {&Ports::prover, 4132, "  Prover Service", "Prover Service port", "  Prover"},
    {&Ports::vistrel, 3001, "  Vistrel UI", "Vistrel UI port", "  Vistrel"},
    {&Ports::tindle, 3000, "  Tindle IDE", "Tindle IDE port", "  Tindle IDE"},
}};
enum PortIndex : std::size_t { RestLunor, RestVarek, P2pLunor, P2pVarek, Bft, Prover, Vistrel, Tindle };

std::vector<std::size_t> ports_offered(NodeRole role) {
    switch (role) {
        case NodeRole::Validator:
            return {RestLunor, RestVarek, P2pLunor, P2pVarek, Bft};
        case NodeRole::Prover:
            return {Prover};
        case NodeRole::Client:
        case NodeRole::Rpc:
            return {RestLunor, RestVarek, P2pLunor, P2pVarek};
        case NodeRole::Dev:
            return {RestLunor, RestVarek, Tindle};
        case NodeRole::Archive:
            return {RestLunor, RestVarek, P2pLunor, P2pVarek, Vistrel};
    }
    return {};
}

// The screen is cleared the way a terminal expects it; a failed write changes nothing.
void clear_screen() { ui::write_out("\r\x1b[2J\r\x1b[H"); }

// Unicode White_Space, read from the UTF-8 text.
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = utf8_step(text.substr(i));
        std::uint32_t cp = static_cast<unsigned char>(text[i]);
        if (step.valid && step.length > 1) {
            cp &= 0x7F >> step.length;
            for (std::size_t k = 1; k < step.length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
            (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
            cp == 0x3000)
            return true;
        i += step.length;
    }
    return false;
}

std::size_t select_or_fail(std::string_view prompt, const std::vector<std::string>& labels,
                           const char* none) {
    auto index = ui::prompt_select(prompt, labels);
    if (!index) throw KarvoError::other(none);
    if (*index >= labels.size()) throw KarvoError::other("Invalid selection");
    return *index;
}

void welcome() {
    clear_screen();
    ui::print_banner();
    ui::print_header("Welcome to Karvo Setup");
    ui::empty_line();
    ui::write_line("This wizard will guide you through setting up your");
    ui::write_line("LUNOR/VAREK Network node. You'll configure:");
    ui::empty_line();
    ui::print_hint("Node role (Validator, Prover, Client, Dev, Archive, RPC)");
    ui::print_hint("Target network (Mainnet, Testnet, or Dev)");
    ui::print_hint("Network ports");
    ui::print_hint("Cryptographic keys");
    ui::empty_line();
    if (!ui::confirm("Ready to begin setup?")) throw KarvoError::other("Setup cancelled by user");
}

NodeRole choose_role() {
    ui::print_header("Node Role Selection");
    ui::empty_line();
    std::vector<std::string> labels;
    for (const RoleEntry& r : kRoles) {
        ui::print_list_item(config::role_display_name(r.role), r.description);
        labels.emplace_back(config::role_display_name(r.role));
    }
    ui::empty_line();
    const NodeRole role = kRoles[select_or_fail("Select node role", labels, "No role selected")].role;
    ui::print_success("Selected role: " + std::string(config::role_display_name(role)));
    return role;
}

Network choose_network() {
    ui::print_header("Network Selection");
    ui::empty_line();
    std::vector<std::string> labels;
    for (const NetworkEntry& n : kNetworks) {
        ui::print_list_item(n.label, n.description);
        labels.emplace_back(n.label);
    }
    ui::empty_line();
    const Network network =
        kNetworks[select_or_fail("Select network", labels, "No network selected")].network;
    ui::print_success("Selected network: " + std::string(config::network_display_name(network)));
    return network;
}

bool wizard_may_exist(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // What cannot be looked at may be there: only a missing name proves a file absent.
    return std::filesystem::exists(status) ||
           (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory);
}

// The node list is one HOME's, the system files are the host's: a node another configuration set
// up here is taken over only when the operator says so.
void confirm_taking_over(const config::Config& cfg, const std::string& id) {
    if (cfg.find_node(id) != nullptr) return;
    const std::vector<std::filesystem::path> found = existing_node_system_files(id);
    if (found.empty()) return;
    std::string paths;
    for (const std::filesystem::path& path : found) paths += (paths.empty() ? "" : ", ") + path.string();
    // An import places its keys there: what it replaces is kept, but the operator is told first.
    if (const std::filesystem::path keys = karvo::keys::node_keys_folder(id, &cfg); wizard_may_exist(keys))
        paths += ", " + keys.string();
    ui::print_warning("Node '" + id + "' is already set up on this host: " + paths);
    if (!ui::confirm_default_no("Replace its system files with this setup's?"))
        throw KarvoError::config("Node ID '" + id + "' is already set up on this host; choose another ID");
}

// A node this HOME configured whose system files were never all made (a sudo step that failed or
// was declined): no other command could finish it, so setup writes them from the stored entry when
// the operator says so. True when it does; an id whose files are all there stays refused at the save.
bool confirm_finishing(const config::Config& cfg, const std::string& id) {
    if (cfg.find_node(id) == nullptr) return false;
    std::string missing;
    for (const std::filesystem::path& path : config::node_system_files(id))
        if (!wizard_may_exist(path)) missing += (missing.empty() ? "" : ", ") + path.string();
    if (missing.empty()) return false;
    ui::print_warning("Node '" + id + "' is configured but not set up on this host (missing: " + missing +
                      ")");
    if (!ui::confirm_default_no("Replace its system files with this setup's?"))
        throw KarvoError::config("Node with ID '" + id + "' already exists");
    return true;
}

// What this run's answers would have changed in the stored entry, which stands as it is.
std::vector<std::string> answers_not_saved(const config::NodeInstance& stored,
                                           const config::NodeInstance& asked) {
    std::vector<std::string> differ;
    if (asked.role != stored.role)
        differ.push_back("role " + std::string(config::role_display_name(asked.role)));
    if (asked.network != stored.network)
        differ.push_back("network " + std::string(config::network_display_name(asked.network)));
    for (const PortField& f : kPortFields) {
        const auto& port = asked.ports.*f.member;
        if (port != stored.ports.*f.member)
            differ.push_back(std::string(trim(f.summary_label)) + " " +
                             (port ? std::to_string(*port) : "unset"));
    }
    if (asked.keys.path != stored.keys.path) differ.push_back("keys path " + printable(asked.keys.path));
    return differ;
}

struct IdChoice {
    std::string id;
    bool finishing = false;  // this HOME's node, whose system files are written from its entry
};

IdChoice choose_node_id(const config::Config& cfg, NodeRole role, Network network) {
    ui::print_header("Node Configuration");
    const std::string proposed = default_node_id(role, network);
    ui::empty_line();
    ui::print_list_item("Node ID", "A unique identifier for this node instance");
    ui::empty_line();
    auto id = ui::prompt_text("Enter node ID", proposed);
    if (!id) throw KarvoError::other("No node ID provided");
    check_node_id_answer(*id);
    const bool finishing = confirm_finishing(cfg, *id);
    confirm_taking_over(cfg, *id);
    ui::print_success("Node ID: " + *id);
    return {*id, finishing};
}

Ports choose_ports(NodeRole role) {
    ui::print_header("Port Configuration");
    ui::empty_line();
    ui::print_list_item("Default ports", "will be used unless you customize");
    ui::empty_line();
    const std::vector<std::size_t> offered = ports_offered(role);
    for (std::size_t i : offered)
        ui::print_kv(kPortFields[i].list_label, std::to_string(kPortFields[i].default_port));
    ui::empty_line();
    Ports ports;
    const bool defaults = ui::confirm("Use default ports?");
    for (std::size_t i : offered) {
        const PortField& f = kPortFields[i];
        if (defaults) {
            ports.*f.member = f.default_port;
        } else if (auto answer = ui::prompt_text(f.prompt, std::to_string(f.default_port))) {
            ports.*f.member = parse_port_answer(*answer);
        }
    }
    ui::print_success("Ports configured");
    return ports;
}

struct KeyChoice {
    std::string path;
    bool notice;
    std::optional<config::KeyImport> import{};
};

// Another node's keys folder is the obvious source and the worst one: both nodes would sign with one
// key. Imported from, or kept as this node's keys folder, only when the operator says so.
void confirm_other_nodes_keys(const config::Config& cfg, const std::string& node_id, const std::string& path,
                              bool import, SetupKeysView& view) {
    const auto refused = [import](const std::string& other) {
        return KarvoError::config(import ? "Keys of node '" + other + "' not imported"
                                         : "Keys folder of node '" + other + "' not used");
    };
    confirm_other_node(karvo::keys::match_keys_folder(path, node_id, cfg, view.identifier()), path,
                       {import ? "Import them anyway?" : "Use it anyway?", refused});
}

// What "Generate new keys" finds in the node's keys folder: a folder that a purge left holding keys
// (the service user's, which outlive the node) gives the node those keys at its first start, not
// new ones, and the operator is told so.
void say_where_keys_come_from(const std::string& folder, SetupKeysView& view) {
    const SetupKeysView::Held held = view.held_keys(folder);
    if (held.unknown) {
        ui::print_warning("Cannot tell whether " + printable(folder) + " holds keys (" + printable(*held.unknown) +
                          "); the node will use any it holds");
    } else if (held.names.empty()) {
        ui::print_step("Keys will be generated during first start");
    } else {
        ui::print_warning(fmt::format("{} already holds keys ({}); the node will use them", printable(folder),
                                      fmt::join(held.names, ", ")));
    }
}

// The custom keys path, asked until it is absolute: the node reads its keys path as it stands,
// against no working directory, and a home folder ("~") would not serve it anyway (its unit keeps
// it out of homes). Absent at the end of input.
std::optional<std::string> prompt_keys_path(const std::string& default_path) {
    for (;;) {
        std::optional<std::string> path = ui::prompt_text("Enter keys directory path", default_path);
        if (!path || std::filesystem::path(*path).is_absolute()) return path;
        ui::print_warning("Enter an absolute path, as " + default_path);
    }
}

// `stored`: this HOME's entry of the node, whose keys path stands whatever is answered here.
KeyChoice choose_keys(const config::Config& cfg, const std::string& node_id, const config::NodeInstance* stored) {
    ui::print_header("Key Management");
    // Where the service may write and the key commands look; never the operator's home, which the
    // service can neither read nor write.
    const std::string default_path = config::default_keys_path(node_id).string();
    // Where this run's keys go: generated there at the node's first start, or imported there.
    const std::string destination = stored ? stored->keys.path : default_path;
    SetupKeysView view = SetupKeysView::for_this_run();
    ui::empty_line();
    ui::print_list_item("Keys", "Cryptographic keys for node identity and staking");
    ui::empty_line();
    const std::vector<std::string> labels = {"Generate new keys", "Import existing keys",
                                             "Specify custom path"};
    switch (select_or_fail("Key management option", labels, "No option selected")) {
        case 0:
            confirm_other_nodes_keys(cfg, node_id, destination, false, view);
            say_where_keys_come_from(destination, view);
            return {default_path, true};
        case 1: {
            auto path = ui::prompt_input("Enter path to existing keys directory");
            if (!path) throw KarvoError::other("No path provided");
            // The keys are copied where the service can read them: an operator's key file is
            // readable by the operator alone, wherever it lies. Each opened as the operator, now,
            // so that a folder without keys, or a key that is a folder, a pipe or another user's,
            // ends the wizard before anything is written.
            config::KeyImport import{*path, importable_key_files(*path)};
            check_key_import(import);
            confirm_other_nodes_keys(cfg, node_id, *path, true, view);
            confirm_other_nodes_keys(cfg, node_id, destination, false, view);
            ui::print_success("Will use existing keys");
            return {default_path, false, std::move(import)};
        }
        default: {
            const std::optional<std::string> path = prompt_keys_path(default_path);
            if (!path) throw KarvoError::other("No path provided");
            confirm_other_nodes_keys(cfg, node_id, *path, false, view);
            ui::print_success("Custom keys path configured");
            return {*path, true};
        }
    }
}

// The node's system files, then the keys to import into the keys folder they made.
void make_system_files(const config::NodeInstance& node, const std::optional<config::KeyImport>& import) {
    config::generate_configuration_files(node);
    if (import) import_node_keys(node.id, *import);
    ui::print_success("System configuration files generated");
}

}  // namespace

std::string default_node_id(NodeRole role, Network network) {
    const std::string name =
        role == NodeRole::Rpc ? "rpc-server" : ascii_lowercase(config::role_display_name(role));
    return name + "-" + std::string(config::network_display_name(network));
}

void check_node_id_answer(std::string_view id) {
    if (id.empty()) throw KarvoError::config("Node ID cannot be empty");
    if (has_white_space(id)) throw KarvoError::config("Node ID cannot contain spaces");
    config::validate_new_node_id(id);
}

std::vector<std::filesystem::path> existing_node_system_files(std::string_view id) {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& path : config::node_system_files(id))
        if (wizard_may_exist(path)) found.push_back(path);
    return found;
}

std::optional<std::uint16_t> parse_port_answer(std::string_view text) {
    const auto value = parse_unsigned(text, 65535);
    if (const auto* v = std::get_if<std::uint64_t>(&value)) return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

config::Config default_config_for_wizard() { return config::Config{}; }

bool validate_hardware(NodeRole role) {
    ui::print_header("Hardware Validation");
    ui::print_list_item("Checking", "system meets minimum requirements...");
    const RequirementsResult r = check_role_requirements(detect_hardware(), role);
    print_check_item("CPU", r.cpu);
    print_check_item("Memory", r.memory);
    print_check_item("Storage", r.storage);
    if (role == NodeRole::Prover) print_check_item("GPU", r.gpu);
    return r.meets_requirements;
}

void print_config_summary(const config::NodeInstance& node) {
    ui::empty_line();
    ui::print_kv("Node ID", node.id);
    ui::print_kv("Role", config::role_display_name(node.role));
    ui::print_kv("Network", config::network_display_name(node.network));
    ui::print_kv("Enabled", node.enabled ? "true" : "false");
    ui::print_kv("Keys Path", node.keys.path);
    ui::empty_line();
    ui::print_section("Ports");
    for (const PortField& f : kPortFields) {
        if (const auto& port = node.ports.*f.member) ui::print_kv(f.summary_label, std::to_string(*port));
    }
    ui::empty_line();
}

WizardResult run_setup_wizard() {
    // A config.toml that exists but cannot be read is said at once, before any question: the
    // wizard never replaces it (that would lose every node it holds).
    const config::Config loaded = config::Config::load();

    welcome();
    const NodeRole role = choose_role();
    if (!validate_hardware(role)) {
        if (!ui::confirm_default_no("Hardware does not meet minimum requirements. Continue anyway?"))
            throw KarvoError::other("Hardware requirements not met");
        ui::print_warning("Proceeding despite hardware warnings");
    }
    const Network network = choose_network();
    const auto [id, finishing] = choose_node_id(loaded, role, network);
    const Ports ports = choose_ports(role);
    const KeyChoice keys = choose_keys(loaded, id, finishing ? loaded.find_node(id) : nullptr);

    config::NodeInstance node;
    node.id = id;
    node.role = role;
    node.network = network;
    node.enabled = true;
    node.ports = ports;
    node.keys.path = keys.path;

    ui::print_header("Configuration Summary");
    print_config_summary(node);
    if (!ui::confirm("Save this configuration?")) throw KarvoError::other("Configuration not saved");

    // Read again: the file may have changed while the questions were open. A load failure ends here
    // with nothing written. Locked from this read to the save, so that a node another run adds
    // meanwhile is not lost.
    config::Config cfg;
    std::optional<config::NodeInstance> stored;
    {
        const FileLock lock = config::Config::lock_file();
        cfg = config::Config::load();
        if (const config::NodeInstance* entry = finishing ? cfg.find_node(id) : nullptr) stored = *entry;
        if (!stored) {
            cfg.add_node(node);
            cfg.save();
        }
    }
    std::optional<std::string> keys_not_imported;
    if (stored) {
        // The entry as it stands (its ports, keys path, extra arguments, whatever the operator
        // added) is what the node runs with; config.toml is not written.
        if (const std::vector<std::string> differ = answers_not_saved(*stored, node); !differ.empty()) {
            ui::print_warning(
                fmt::format("Not saved, the stored entry of '{}' stands: {}", id, fmt::join(differ, ", ")));
        }
        node = *stored;
        ui::print_header("System Configuration");
        make_system_files(node, keys.import);
    } else {
        ui::print_success("Configuration saved successfully!");
        ui::print_header("System Configuration");
        if (ui::confirm("Generate systemd service files?")) {
            make_system_files(node, keys.import);
        } else if (keys.import) {
            keys_not_imported = keys.import->source.string();
        }
    }

    if (node.role == NodeRole::Dev) setup_developer_environment();
    if (node.role == NodeRole::Archive) setup_archive_node();
    return {std::move(cfg), std::move(node), keys.notice, std::move(keys_not_imported)};
}

}  // namespace karvo::provision
