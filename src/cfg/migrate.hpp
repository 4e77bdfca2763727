// `cfg migrate`: the chain of layout versions of a configuration file (0.1.0, 0.2.0, 0.3.0, 1.0.0),
// each step adding the sections its version introduced and moving or removing root keys it dropped.
// Steps look only at root keys; they never look inside an existing section.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/toml_doc.hpp"

namespace karvo::cfg {

inline constexpr std::string_view LATEST_VERSION = "1.0.0";

struct MigrationChange {
    struct Added {
        std::string field;
        std::string description;
        std::optional<std::string> details;
        bool operator==(const Added&) const = default;
    };
    struct Removed {
        std::string field;
        std::string reason;
        bool operator==(const Removed&) const = default;
    };
    struct Renamed {
        std::string from;
        std::string to;
        std::string version;
        bool operator==(const Renamed&) const = default;
    };
    std::variant<Added, Removed, Renamed> change;
    bool operator==(const MigrationChange&) const = default;
};

// One step: changes the document in place and says what it changed, in the order changed.
using MigrationStep = std::vector<MigrationChange> (*)(toml_doc::Table& document);

struct Migration {
    std::string from_version;
    std::string to_version;
    std::string description;
    MigrationStep apply;
};

struct MigrationResult {
    std::string from_version;
    std::string to_version;
    std::vector<std::string> migrations_applied;  // "0.1.0 -> 0.2.0: Add monitoring configuration section"
    std::vector<MigrationChange::Added> fields_added;
    std::vector<MigrationChange::Removed> fields_removed;
    std::vector<MigrationChange::Renamed> fields_renamed;
    std::optional<std::filesystem::path> backup_path;  // set by migrate_file, never by the driver
};

std::vector<MigrationChange> add_monitoring_section(toml_doc::Table& document);
std::vector<MigrationChange> add_fleet_section(toml_doc::Table& document);
std::vector<MigrationChange> add_security_section(toml_doc::Table& document);

// 0.1.0 -> 0.2.0 -> 0.3.0 -> 1.0.0, a new list on each call.
std::vector<Migration> builtin_migrations();

// The root `version` when it is a string, else "0.1.0" (absent, or of another type).
std::string document_version(const toml_doc::Table& document);

// Runs the chain that starts at the document's version (each next step the first whose from_version
// is the version in hand) and sets `version` to "1.0.0" when a step ran. A document at "1.0.0", or
// at a version no step starts from, is left untouched.
MigrationResult migrate_config(const std::vector<Migration>& migrations, toml_doc::Table& document);

// Where the backup of a file goes: its final component's extension replaced by "toml.bak", or
// "toml.bak" appended when it has none (a leading dot is no extension): node.toml and node.conf give
// node.toml.bak, .node gives .node.toml.bak.
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// `cfg migrate` on a file: read (KarvoError::Io), parse (TomlParse with the positioned report),
// refuse a version that no step starts from (Config "Unsupported configuration version: ..."), then
// unless `preview`: back the file up when it is not at "1.0.0" (Io; the bytes read, with the file's
// mode, owner and ACL, beside the name typed, or beside the file a descriptor of karvo's own names),
// migrate, and when a step ran write the document back as rewrite_document writes it (TomlSerialize,
// Io). Under `preview` nothing is copied or written.
MigrationResult migrate_file(const std::filesystem::path& path, bool preview);

// The report as `cfg migrate` prints it, `styled` or plain; every line ends with a line feed.
std::string format_migration_report(const MigrationResult& result, bool preview, bool styled);

}  // namespace karvo::cfg
