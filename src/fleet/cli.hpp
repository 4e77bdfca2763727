// The `fleet` command group: its command-line declaration and its typed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::fleet {

struct FleetCommands {
    struct Status {
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct List {
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Exec {
        std::string command;  // the remote command line, one word
        std::optional<std::string> config;
        bool parallel = false;
        bool json = false;
        bool operator==(const Exec&) const = default;
    };
    struct Update {
        std::string version;
        std::optional<std::string> config;
        bool skip_health = false;
        bool json = false;
        bool operator==(const Update&) const = default;
    };
    struct Add {
        std::string id;
        std::string host;
        std::optional<std::uint16_t> port;
        std::optional<std::string> user;
        std::optional<std::string> role;
        std::optional<std::string> config;
        bool operator==(const Add&) const = default;
    };
    struct Remove {
        std::string id;
        std::optional<std::string> config;
        bool operator==(const Remove&) const = default;
    };
    struct Ping {
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const Ping&) const = default;
    };
    struct Init {
        std::optional<std::string> output;
        bool operator==(const Init&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Status, List, Exec, Update, Add, Remove, Ping, Init> command = Status{};
    bool operator==(const FleetCommands&) const = default;
};

// Appends status ... init to `cmd` (which already has its name) and returns it.
args::Command& build_fleet_subcommands(args::Command& cmd);

// Takes the sub-command out of the matches of `fleet`; throws args::ConversionError.
FleetCommands fleet_commands_from_matches(args::Matches& m);

}  // namespace karvo::fleet
