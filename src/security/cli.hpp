// The groups below `security` whose sub-commands this subsystem declares: firewall, cert and keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/parser.hpp"

namespace karvo::security {

struct FirewallCommands {
    struct Status {
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Enable {
        bool operator==(const Enable&) const = default;
    };
    struct Disable {
        bool operator==(const Disable&) const = default;
    };
    struct Allow {
        std::uint16_t port = 0;
        std::string protocol;  // as typed; the handler normalises it
        std::optional<std::string> from;
        bool operator==(const Allow&) const = default;
    };
    struct Delete {
        std::uint16_t port = 0;
        std::string protocol;
        bool operator==(const Delete&) const = default;
    };
    struct Configure {
        std::uint16_t rest_lunor = 0;
        std::uint16_t rest_varek = 0;
        std::uint16_t p2p_lunor = 0;
        std::uint16_t p2p_varek = 0;
        std::uint16_t metrics = 0;
        bool operator==(const Configure&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Status, Enable, Disable, Allow, Delete, Configure> command = Status{};
    bool operator==(const FirewallCommands&) const = default;
};

struct CertCommands {
    struct List {
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Generate {
        std::string common_name;
        std::vector<std::string> san;
        std::uint32_t days = 0;
        bool operator==(const Generate&) const = default;
    };
    struct Renew {
        std::string common_name;
        std::vector<std::string> san;
        bool operator==(const Renew&) const = default;
    };
    struct Delete {
        std::string common_name;
        bool operator==(const Delete&) const = default;
    };
    std::variant<List, Generate, Renew, Delete> command = List{};
    bool operator==(const CertCommands&) const = default;
};

struct KeySecurityCommands {
    struct List {
        std::string node_id;
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Backup {
        std::string node_id;
        bool operator==(const Backup&) const = default;
    };
    struct Backups {
        std::string node_id;
        bool json = false;
        bool operator==(const Backups&) const = default;
    };
    struct Rotate {
        std::string node_id;
        std::string key_type;  // judged by the handler
        bool operator==(const Rotate&) const = default;
    };
    struct FixPermissions {
        std::string node_id;
        bool operator==(const FixPermissions&) const = default;
    };
    std::variant<List, Backup, Backups, Rotate, FixPermissions> command = List{};
    bool operator==(const KeySecurityCommands&) const = default;
};

// Each appends its sub-commands to `cmd` (which already has its name) and returns it.
args::Command& build_firewall_subcommands(args::Command& cmd);
args::Command& build_cert_subcommands(args::Command& cmd);
// For `security keys`, not the top-level `keys`.
args::Command& build_key_security_subcommands(args::Command& cmd);

// Each takes the sub-command out of the matches of its group; throws args::ConversionError.
FirewallCommands firewall_commands_from_matches(args::Matches& m);
CertCommands cert_commands_from_matches(args::Matches& m);
KeySecurityCommands key_security_commands_from_matches(args::Matches& m);

}  // namespace karvo::security
