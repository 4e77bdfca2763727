// The `monitor` command group: its command-line declaration and its typed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::monitor {

struct MonitorCommand {
    struct Start {
        std::optional<std::uint16_t> port;  // absent: the server picks its own default
        std::optional<std::string> node;
        bool operator==(const Start&) const = default;
    };
    struct Metrics {
        std::string node_id;
        bool json = false;
        bool operator==(const Metrics&) const = default;
    };
    struct Alerts {
        std::string node_id;
        bool json = false;
        bool operator==(const Alerts&) const = default;
    };
    struct AlertTest {
        bool operator==(const AlertTest&) const = default;
    };
    struct Dashboard {
        std::string node_id;
        std::optional<std::string> output;
        bool operator==(const Dashboard&) const = default;
    };
    struct Health {
        std::string node_id;
        bool json = false;
        bool operator==(const Health&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Start, Metrics, Alerts, AlertTest, Dashboard, Health> command = Start{};
    bool operator==(const MonitorCommand&) const = default;
};

// Appends start ... health to `cmd` (which already has its name) and returns it.
args::Command& build_monitor_command(args::Command& cmd);

// Takes the sub-command out of the matches of `monitor`; throws args::ConversionError.
MonitorCommand parse_monitor_command(args::Matches& m);

}  // namespace karvo::monitor
