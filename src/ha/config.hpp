// ha.toml: the model of a pair file, its defaults, the reader and the canonical writer. Every
// operation fails by throwing HaError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/ip_address.hpp"
#include "ha/error.hpp"
#include "ha/types.hpp"

namespace karvo::ha {

// The defaults, computed anew at each call (the home directory can change between calls).
// <home>/.ssh/id_ed25519, "/root" standing for the home directory when none is known.
std::string default_ssh_key();
std::string default_ssh_user();  // "karvo"
// "/var/lib/karvo/{node_id}/ledger", "/var/lib/karvo/{node_id}/keys", "~/.karvo/config.toml".
std::vector<std::string> default_sync_paths();
IpAddress default_vip_address();  // 0.0.0.0
// <user config dir>/karvo/ha.toml, or /etc/karvo/ha.toml when no user configuration directory is
// known. Looks at no file.
std::filesystem::path default_ha_config_path();

// Field order is the order of writing and of the positional TOML form.
struct PairConfig {
    std::string name;
    HaRole role = HaRole::Master;
    std::string node_id;

    bool operator==(const PairConfig&) const = default;
};

struct NodeConnectionConfig {
    std::string host;
    std::uint16_t ssh_port = 22;
    std::string ssh_user = default_ssh_user();
    std::string ssh_key = default_ssh_key();  // a path, possibly beginning with "~"

    bool operator==(const NodeConnectionConfig&) const = default;
};

struct HeartbeatConfig {
    std::uint64_t interval_ms = 1000;
    std::uint64_t timeout_ms = 5000;
    std::uint16_t port = 9200;

    bool operator==(const HeartbeatConfig&) const = default;
};

// Rsync, or a shell command of the operator's.
struct SyncMethod {
    std::optional<std::string> custom;

    static SyncMethod rsync() { return {}; }
    static SyncMethod custom_command(std::string command) { return {std::move(command)}; }
    bool is_rsync() const { return !custom; }

    bool operator==(const SyncMethod&) const = default;
};

struct SyncConfig {
    bool enabled = true;
    std::uint64_t interval_secs = 60;
    std::vector<std::string> paths = default_sync_paths();
    SyncMethod method;

    bool operator==(const SyncConfig&) const = default;
};

enum class FailoverMode : std::uint8_t { Automatic, Manual };

struct FailoverConfig {
    FailoverMode mode = FailoverMode::Automatic;
    std::uint32_t confirmation_checks = 3;
    std::optional<std::string> pre_failover_script;
    std::optional<std::string> post_failover_script;

    bool operator==(const FailoverConfig&) const = default;
};

enum class VipMethod : std::uint8_t { Keepalived, CloudApi, Manual };

struct VipConfig {
    bool enabled = false;
    VipMethod method = VipMethod::Keepalived;
    IpAddress address = default_vip_address();
    std::string interface = "eth0";
    std::string netmask = "24";
    // The pair's VRRP password, the same on both machines; written only when set.
    std::optional<std::string> auth_pass;

    bool operator==(const VipConfig&) const = default;
};

std::string_view failover_mode_name(FailoverMode mode);  // "automatic", "manual"
std::string_view vip_method_name(VipMethod method);      // "keepalived", "cloudapi", "manual"
std::optional<FailoverMode> parse_failover_mode(std::string_view name);
std::optional<VipMethod> parse_vip_method(std::string_view name);

// A plain value: copies share nothing.
struct HaConfig {
    PairConfig pair;
    NodeConnectionConfig master;
    NodeConnectionConfig slave;
    HeartbeatConfig heartbeat;
    SyncConfig sync;
    FailoverConfig failover;
    VipConfig vip;
    // The file load() read, which rewrite() writes or nothing when it rewrites that path; none
    // for a configuration made otherwise. No part of what the configuration says.
    FileRead read_from;

    // The connection settings of the other machine than the one in `role`.
    const NodeConnectionConfig& peer_of(HaRole role) const { return role == HaRole::Master ? slave : master; }

    // Reads the whole file as UTF-8 and parses it. HaError::Config "Failed to read config file: <io
    // error>" or "Failed to parse config: <reader's report>". Writes nothing.
    static HaConfig load(const std::filesystem::path& path);
    // The reader alone; throws HaError::Config "Failed to parse config: ...".
    static HaConfig parse(std::string_view toml_text);

    // The canonical document. HaError::Config "Failed to serialize config: ..." when a text cannot
    // be written as TOML (not valid UTF-8).
    std::string to_toml() const;
    // Replaces the file atomically with the canonical document, mode 0600 (it may hold the VRRP
    // password). Creates no folder. HaError::Config as to_toml, HaError::Io when it cannot be
    // written or would be larger than load reads back (MAX_CONFIG_FILE_BYTES).
    void save(const std::filesystem::path& path) const;
    // The same over the operator's file as it stands (replace_file_atomic): a symbolic link is
    // followed and its final file replaced, whose mode and (under root) owner stay; a missing file
    // is made 0600. One that load() read from `path` is written only over the file read: HaError::Io
    // "<path> was replaced during the run; nothing was written" otherwise. Errors as save.
    void rewrite(const std::filesystem::path& path) const;

    bool operator==(const HaConfig&) const = default;
};

}  // namespace karvo::ha
