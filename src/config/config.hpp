// The node configuration: the model of config.toml, its fixed place on disk, loading and saving, and
// the generation of a node's system files. Every operation here fails by throwing karvo::KarvoError.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/unique_fd.hpp"

namespace karvo::config {

// ---------------------------------------------------------------------------------------------
// Enums. The order of the variants is a contract: tables indexed by position follow it, and the
// set-up wizard maps a menu position back to the variant at that position.

enum class NodeRole : std::uint8_t { Validator, Prover, Client, Dev, Archive, Rpc };
enum class Network : std::uint8_t { Mainnet, Testnet, Canary, Dev };
enum class InstallMethod : std::uint8_t { Binary, Source };

inline constexpr std::array<NodeRole, 6> ALL_NODE_ROLES = {
    NodeRole::Validator, NodeRole::Prover, NodeRole::Client, NodeRole::Dev, NodeRole::Archive, NodeRole::Rpc};
inline constexpr std::array<Network, 4> ALL_NETWORKS = {Network::Mainnet, Network::Testnet, Network::Canary,
                                                        Network::Dev};
inline constexpr std::array<InstallMethod, 2> ALL_INSTALL_METHODS = {InstallMethod::Binary,
                                                                     InstallMethod::Source};

// The names under which the variants stand in files, indexed by variant position.
inline constexpr std::array<std::string_view, 6> ROLE_NAMES = {"validator", "prover",  "client",
                                                               "dev",       "archive", "rpc"};
inline constexpr std::array<std::string_view, 4> NETWORK_NAMES = {"mainnet", "testnet", "canary", "dev"};
inline constexpr std::array<std::string_view, 2> INSTALL_METHOD_NAMES = {"binary", "source"};

// Display texts of the roles, indexed by role position.
inline constexpr std::array<std::string_view, 6> ROLE_DISPLAY_NAMES = {"Validator", "Prover",  "Client",
                                                                       "Developer", "Archive", "RPC Server"};

constexpr std::size_t index_of(NodeRole r) { return static_cast<std::size_t>(r); }
constexpr std::size_t index_of(Network n) { return static_cast<std::size_t>(n); }
constexpr std::size_t index_of(InstallMethod m) { return static_cast<std::size_t>(m); }

// The names under which the variants stand in files ("validator", "mainnet", "binary", ...).
std::string_view role_name(NodeRole role);
std::string_view network_name(Network network);
std::string_view install_method_name(InstallMethod method);

// The display forms: a role's text from ROLE_DISPLAY_NAMES, a network's lower-case name.
std::string_view role_display_name(NodeRole role);
std::string_view network_display_name(Network network);

// Exact, case-sensitive lookups of a file name; nullopt when no variant has that name.
std::optional<NodeRole> parse_role(std::string_view name);
std::optional<Network> parse_network(std::string_view name);
std::optional<InstallMethod> parse_install_method(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The model. Field order is the order of writing and of the positional TOML form.

struct Ports {
    std::optional<std::uint16_t> rest_lunor;
    std::optional<std::uint16_t> rest_varek;
    std::optional<std::uint16_t> p2p_lunor;
    std::optional<std::uint16_t> p2p_varek;
    std::optional<std::uint16_t> bft;
    std::optional<std::uint16_t> prover;
    std::optional<std::uint16_t> vistrel;
    std::optional<std::uint16_t> tindle;

    // The set ports in field order; a number two fields share appears twice.
    std::vector<std::uint16_t> set_ports() const;

    bool operator==(const Ports&) const = default;
};

struct KeysConfig {
    std::string path;

    bool operator==(const KeysConfig&) const = default;
};

struct NodeInstance {
    std::string id;
    NodeRole role = NodeRole::Validator;
    Network network = Network::Mainnet;
    bool enabled = true;
    Ports ports;
    KeysConfig keys;
    std::vector<std::string> extra_args;

    bool operator==(const NodeInstance&) const = default;
};

inline constexpr std::string_view DEFAULT_CONFIG_VERSION = "0.1.0";

struct GeneralConfig {
    std::string version{DEFAULT_CONFIG_VERSION};
    std::optional<std::string> data_dir;

    bool operator==(const GeneralConfig&) const = default;
};

struct ComponentsConfig {
    std::optional<std::string> ossinet;
    std::optional<std::string> ruk;
    std::optional<std::string> sdk;
    std::optional<InstallMethod> install_method;

    bool operator==(const ComponentsConfig&) const = default;
};

struct NodesConfig {
    std::vector<NodeInstance> instances;

    bool operator==(const NodesConfig&) const = default;
};

// A default-constructed Config is the default configuration: version "0.1.0", nothing else set.
struct Config {
    GeneralConfig general;
    ComponentsConfig components;
    NodesConfig nodes;
    // The file load() read (or found missing), which save() writes or nothing; none for a
    // configuration made otherwise. No part of what the configuration says.
    FileRead read_from;

    // Reads <config_dir>/config.toml. A missing file (ENOENT, ENOTDIR) gives the default
    // configuration; any other failure to inspect or read it is KarvoError::Io, a document that does
    // not parse or fit the model KarvoError::TomlParse. Never writes anything.
    static Config load();

    // Creates config_dir, the default data_dir and its keys/ and logs/ folders, then replaces
    // config.toml atomically with the canonical document, through its links, its mode and (under
    // root) owner kept (replace_file_atomic). A configuration that load() read is saved only over
    // the file read (or where none was): KarvoError::Io "<path> was replaced during the run; nothing
    // was written" otherwise. Throws KarvoError::Io, or KarvoError::TomlSerialize when a text cannot
    // be written as TOML (not valid UTF-8).
    void save() const;

    // The lock of config.toml (FileLock::take), config_dir made first: taken before a change reads
    // the file, held until it is saved. Throws KarvoError::Io.
    static FileLock lock_file();

    // Appends the node; throws KarvoError::Config when the id is invalid, reserved or already present.
    void add_node(NodeInstance node);

    // general.data_dir exactly as written when set, else the default data directory of Paths.
    std::filesystem::path data_dir() const;

    // The first instance with exactly this id, or nullptr.
    const NodeInstance* find_node(std::string_view id) const;

    // The document reader and the canonical writer. parse throws KarvoError::TomlParse whose
    // detail is the reader's full report (position, quoted line, message).
    static Config parse(std::string_view toml_text);
    std::string to_toml() const;

    bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Fixed locations. Built afresh at each use: nothing is cached, so a changed HOME is seen at once.

struct Paths {
    std::filesystem::path config_dir;   // <home>/.karvo
    std::filesystem::path data_dir;     // <home>/.ossinet
    std::filesystem::path bin_dir;      // /usr/local/bin
    std::filesystem::path systemd_dir;  // /etc/systemd/system

    // Home: HOME when set and not empty, else the real user's password entry, else "/root".
    static Paths make();

    std::filesystem::path config_file() const { return config_dir / "config.toml"; }
};

// ---------------------------------------------------------------------------------------------
// Node ids become unit names and file names, so every place that turns one into a name or a path
// checks it first: ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$ and no "..". Throws KarvoError::Config
// naming the id.
void validate_node_id(std::string_view id);
bool is_valid_node_id(std::string_view id);

// Ids that name karvo's own things, so a node must not take them: `config` (its runtime file would
// be config.toml), `backup` and `ha` (the units karvo-backup and karvo-ha), karvo's own folders
// beside the node folders under /var/lib/karvo, and the folders of the data directory beside the
// nodes' (`<data_dir>/<id>` is a node's backup source): `backups`, every node's default backup
// store, and `logs`. Compared exactly. A config.toml that already holds one still loads; only creating such a
// node is refused.
inline constexpr std::array<std::string_view, 9> RESERVED_NODE_IDS = {
    "config", "backup", "ha", "lunor", "varek", "keys", "key-backups", "backups", "logs"};
bool is_reserved_node_id(std::string_view id);

// The file names logrotate (3.21, Debian 12) passes over in /etc/logrotate.d, compared
// case-sensitively: the endings of its default taboo list that a node id can hold, and the one
// taboo that may stand anywhere in a name. A node whose logrotate file karvo-<id> matches one
// would never have its log rotated.
inline constexpr std::array<std::string_view, 16> LOGROTATE_SKIPPED_ENDINGS = {
    ".bak",      ".cfsaved",  ".disabled", ".dpkg-bak", ".dpkg-del", ".dpkg-dist",
    ".dpkg-new", ".dpkg-old", ".dpkg-tmp", ".rpmnew",   ".rpmorig",  ".rpmsave",
    ".swp",      ".ucf-dist", ".ucf-new",  ".ucf-old"};
inline constexpr std::string_view LOGROTATE_SKIPPED_INFIX = ".rhn-cfg-tmp-";
// The pattern of the taboo a name matches ("*.bak", "*.rhn-cfg-tmp-*"), or nullopt.
std::optional<std::string> logrotate_skipped_pattern(std::string_view name);

// validate_node_id, then the reserved ids and the names logrotate skips: the check of every place
// that creates a node. Throws KarvoError::Config "Node ID '<id>' is reserved (config, backup,
// ...)" or "Node ID '<id>' makes a file name logrotate skips (*.bak): the node's log would never
// be rotated", the pattern the one matched.
void validate_new_node_id(std::string_view id);

// The id as text output shows it: unchanged when it is a valid node id, else debug-quoted, so that
// an id read from a hand-edited config.toml cannot put control characters on the terminal.
std::string display_node_id(std::string_view id);

// The service's name, "karvo-" + id, without any check: the stem of the unit and logrotate files
// of a node whose id was checked before. What reaches systemctl is service::validated_unit_name.
std::string service_name(std::string_view id);

// Where the node runtime files live: outside every home, since the service reads its file as the
// service user behind ProtectHome. Made by root, 0755; each file root:root 0644 (it holds paths,
// ports and peers, no secret).
inline constexpr std::string_view NODE_CONFIG_DIR = "/etc/karvo/nodes";

// The service user's home, which holds every node's folder and karvo's own folders beside them, and
// the folder of the nodes' logs (<id>.log and its rotations).
inline constexpr std::string_view SERVICE_DATA_DIR = "/var/lib/karvo";
inline constexpr std::string_view SERVICE_LOG_DIR = "/var/log/karvo";

// /etc/karvo/nodes/<id>.toml, the node's runtime file.
std::filesystem::path runtime_config_path(std::string_view id);
// /var/lib/karvo/<id>, the node's own folder, which the service may write; and its keys folder,
// the default keys path of a new node: the node writes its keys there at first start. For a node
// that neither its runtime file nor config.toml names a keys path for, the key, backup and HA
// commands look there while that node folder stands, and otherwise in <data_dir()>/<id>/keys, as
// the backups always have (keys::node_keys_folder).
std::filesystem::path node_data_dir(std::string_view id);
std::filesystem::path default_keys_path(std::string_view id);

// The files generate_configuration_files places for a node, in the order it places them: the
// runtime file, the unit, the logrotate file. They are the host's, whichever HOME made them.
std::array<std::filesystem::path, 3> node_system_files(std::string_view id);

// Key files the operator brings for a new node: copied into its keys folder once that exists,
// each read as the operator and placed as the service user's, mode 0600, since the service can
// read nothing of the operator's.
struct KeyImport {
    std::filesystem::path source;    // the folder, as typed
    std::vector<std::string> files;  // the names in it to copy, in order
};

// Writes the node's runtime file, installs its systemd unit and logrotate file, makes sure the
// service user and data directories exist (the node's keys folder among them, where setup then
// imports keys), reloads systemd and opens the node's firewall ports (a firewall failure is only a
// warning). Throws KarvoError at the first failing mandatory step.
void generate_configuration_files(const NodeInstance& node);

// ---------------------------------------------------------------------------------------------
// Firewall (ufw). Only adds allow rules.

// True when `which ufw` could be started and exited 0; KarvoError::Io when it hung and was stopped.
bool is_ufw_available();
// sudo -n ufw allow <port> (base/process.hpp run_privileged); KarvoError::Io when sudo cannot start,
// KarvoError::Config when refused.
void allow_firewall_port(std::uint16_t port);
// Every set port in field order, then 22 and 8776; stops at the first failure.
void configure_firewall(const Ports& ports);

}  // namespace karvo::config
