// The `network` command group (with its `peers` group): command-line declaration and typed form.
// No port has a default here: the handlers use 3030 when it is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::network {

struct PeersCommands {
    struct List {
        std::optional<std::uint16_t> port;
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Count {
        std::optional<std::uint16_t> port;
        bool operator==(const Count&) const = default;
    };
    struct Connect {
        std::string address;
        std::optional<std::uint16_t> port;
        bool operator==(const Connect&) const = default;
    };
    struct Disconnect {
        std::string address;
        std::optional<std::uint16_t> port;
        bool operator==(const Disconnect&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<List, Count, Connect, Disconnect> command = List{};
    bool operator==(const PeersCommands&) const = default;
};

struct NetworkCommands {
    struct Diagnostics {
        std::optional<std::uint16_t> port;
        bool json = false;
        bool operator==(const Diagnostics&) const = default;
    };
    struct Peers {
        PeersCommands command;
        bool operator==(const Peers&) const = default;
    };
    struct Ping {
        std::string address;  // address or address:port, as typed
        bool operator==(const Ping&) const = default;
    };
    struct Ports {
        std::optional<std::string> role;  // absent: validator
        bool json = false;
        bool operator==(const Ports&) const = default;
    };
    struct Sync {
        std::optional<std::uint16_t> port;
        bool json = false;
        bool operator==(const Sync&) const = default;
    };
    struct ExternalIp {
        bool operator==(const ExternalIp&) const = default;
    };
    struct LocalIp {
        bool operator==(const LocalIp&) const = default;
    };
    std::variant<Diagnostics, Peers, Ping, Ports, Sync, ExternalIp, LocalIp> command = Diagnostics{};
    bool operator==(const NetworkCommands&) const = default;
};

// Appends diagnostics ... local-ip (peers with its own sub-commands) to `cmd`, which already has its
// name, and returns it.
args::Command& build_network_subcommands(args::Command& cmd);
// Appends list, count, connect and disconnect to the `peers` command and returns it.
args::Command& build_network_peers_subcommands(args::Command& cmd);

// Take the sub-command out of the matches of `network` / `network peers`; throw args::ConversionError.
NetworkCommands network_commands_from_matches(args::Matches& m);
PeersCommands peers_commands_from_matches(args::Matches& m);

}  // namespace karvo::network
