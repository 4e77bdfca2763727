// The `ha` command group: its command-line declaration and its typed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::ha {

struct HaCommands {
    struct Init {
        std::string master;
        std::string slave;
        std::optional<std::string> vip;
        std::string node;
        std::string role;
        bool operator==(const Init&) const = default;
    };
    struct Status {
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Failover {
        std::optional<std::string> config;
        bool force = false;
        bool operator==(const Failover&) const = default;
    };
    struct Promote {
        std::optional<std::string> config;
        bool operator==(const Promote&) const = default;
    };
    struct Demote {
        std::optional<std::string> config;
        bool operator==(const Demote&) const = default;
    };
    struct Start {
        std::optional<std::string> config;
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Sync {
        std::optional<std::string> config;
        bool full = false;
        bool operator==(const Sync&) const = default;
    };
    struct TestFailover {
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const TestFailover&) const = default;
    };
    struct Heartbeat {
        std::optional<std::uint64_t> interval;
        std::optional<std::uint64_t> timeout;
        bool operator==(const Heartbeat&) const = default;
    };
    struct Upgrade {
        std::string version;
        std::optional<std::string> config;
        bool json = false;
        bool operator==(const Upgrade&) const = default;
    };
    struct Notify {
        std::string event;
        bool operator==(const Notify&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Init, Status, Failover, Promote, Demote, Start, Stop, Sync, TestFailover, Heartbeat, Upgrade, Notify>
        command = Init{};
    bool operator==(const HaCommands&) const = default;
};

// Appends init ... notify to `cmd` (which already has its name) and returns it.
args::Command& add_ha_subcommands(args::Command& cmd);

// Takes the sub-command out of the matches of `ha`; throws args::ConversionError.
HaCommands ha_commands_from_matches(args::Matches& m);

}  // namespace karvo::ha
