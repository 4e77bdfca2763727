// The fleet file fleet.toml: its model, where it lives, reading and writing. Every operation here
// fails by throwing karvo::KarvoError (Io, TomlParse, TomlSerialize); none prints or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"

namespace karvo::fleet {

// The file <home>/.ssh/id_ed25519; "~/.ssh/id_ed25519", unexpanded, when no home is known.
std::string default_key_path();
std::string default_key_path_in(const std::optional<std::string>& home);

// <user config dir>/karvo/fleet.toml; "~/.config/karvo/fleet.toml", unexpanded and so relative to
// the working directory, when no configuration directory is known.
std::filesystem::path fleet_config_path();
std::filesystem::path fleet_config_path_in(const std::optional<std::string>& user_config_dir);

// One node; the fields in the order of the file and of the JSON form. Every member has a default,
// so an initialiser may name only the first ones.
struct NodeConfig {
    std::string id{};
    std::string host{};
    std::optional<std::uint16_t> port{};
    std::optional<std::string> user{};
    std::optional<std::string> key_path{};
    std::optional<std::string> role{};  // free text, never checked
    std::vector<std::string> tags{};
    bool enabled = true;

    // The eight members, absent values as null.
    Json to_json() const;
    bool operator==(const NodeConfig&) const = default;
};

// The [ssh] table: the settings of every node that has none of its own.
struct SshDefaults {
    std::uint16_t port = 22;
    std::string user = "karvo";
    std::string key_path = default_key_path();
    // The connection phase of every call; also what karvo's own queries (the probe, health and
    // status of `fleet status` and `fleet ping`) get after it.
    std::uint64_t timeout_secs = 30;

    bool operator==(const SshDefaults&) const = default;
};

// The [rolling_update] table. No range is checked on reading: 0 reads as 0.
struct RollingUpdateConfig {
    std::uint64_t batch_size = 1;
    std::uint64_t batch_delay_secs = 60;
    // Each health attempt's limit after its connection phase, and, spread over the attempts, the
    // pause between them.
    std::uint64_t health_check_timeout_secs = 120;
    std::uint64_t health_check_retries = 3;
    bool abort_on_failure = true;

    bool operator==(const RollingUpdateConfig&) const = default;
};

// A default-constructed FleetConfig is the default fleet: "default", no nodes, every default.
struct FleetConfig {
    std::string name = "default";
    SshDefaults ssh;
    std::vector<NodeConfig> nodes;  // in file order; ids need not be unique
    RollingUpdateConfig rolling_update;
    // The file parse_fleet_config or load_fleet_config read (or found missing), which
    // save_fleet_config writes or nothing when it saves to that path; none for a fleet made
    // otherwise. No part of what the fleet says.
    FileRead read_from;

    // The reader: a UTF-8 BOM is skipped, unknown keys are ignored at every level, and the first
    // value that does not fit ends the read with KarvoError::TomlParse (the positioned report).
    static FleetConfig parse(std::string_view toml_text);
    // The canonical document. Throws KarvoError::TomlSerialize when a text is not valid UTF-8
    // ("path contains invalid UTF-8 characters" for a key path).
    std::string to_toml() const;

    bool operator==(const FleetConfig&) const = default;
};

// Reads and parses the file at `path` as given. A missing or unreadable file, or one that is not
// UTF-8, is KarvoError::Io.
FleetConfig parse_fleet_config(const std::filesystem::path& path);

// parse_fleet_config(fleet_config_path()), or the default fleet when that file does not exist
// (ENOENT, ENOTDIR). Any other failure to inspect it is KarvoError::Io.
FleetConfig load_fleet_config();

// Serialises the model (nothing is touched when that fails), creates the parent folders, then
// replaces the file atomically through its links (replace_file_atomic): an existing file keeps its
// mode and, under root, its owner; a new one gets 0666 less the umask. A fleet read from `path`
// is saved only over the file read (or where none was): KarvoError::Io "<path> was replaced during
// the run; nothing was written" otherwise.
void save_fleet_config(const FleetConfig& config, const std::filesystem::path& path);

// The lock of the fleet file at `path`, taken before a command that changes it reads it
// (FileLock::take); with `make_folder` its folder is made first, for a file that a save may create.
// A failure is KarvoError::Io.
FileLock lock_fleet_config(const std::filesystem::path& path, bool make_folder);

}  // namespace karvo::fleet
