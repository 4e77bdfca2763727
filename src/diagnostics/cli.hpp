// The `diagnostics` command group: its command-line declaration and its typed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::diagnostics {

struct DiagnosticsCommands {
    struct Run {
        std::optional<std::string> node;
        bool json = false;
        bool operator==(const Run&) const = default;
    };
    struct Check {
        std::optional<std::string> node;
        bool json = false;
        bool operator==(const Check&) const = default;
    };
    struct Bundle {
        std::optional<std::string> node;
        std::optional<std::string> output;  // a directory
        bool operator==(const Bundle&) const = default;
    };
    struct Logs {
        std::string node_id;
        std::uint64_t hours = 24;
        bool json = false;
        bool operator==(const Logs&) const = default;
    };
    struct System {
        bool json = false;
        bool operator==(const System&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Run, Check, Bundle, Logs, System> command = Run{};
    bool operator==(const DiagnosticsCommands&) const = default;
};

// Appends run ... system to `cmd` (which already has its name) and returns it.
args::Command& build_diagnostics_subcommands(args::Command& cmd);

// Takes the sub-command out of the matches of `diagnostics`; throws args::ConversionError.
DiagnosticsCommands diagnostics_commands_from_matches(args::Matches& m);

}  // namespace karvo::diagnostics
