// The `backup` command group (with its `schedule` group): command-line declaration and typed form.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "args/parser.hpp"

namespace karvo::backup {

struct ScheduleCommands {
    struct Setup {
        std::string cron;
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool encrypt = false;
        bool operator==(const Setup&) const = default;
    };
    struct Remove {
        bool operator==(const Remove&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<Setup, Remove, Status> command = Setup{};
    bool operator==(const ScheduleCommands&) const = default;
};

struct BackupCommands {
    struct Create {
        std::string backup_type;  // judged by the create handler, not here
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool encrypt = false;
        bool operator==(const Create&) const = default;
    };
    struct List {
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool operator==(const List&) const = default;
    };
    struct Restore {
        std::string backup_id;
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool operator==(const Restore&) const = default;
    };
    struct Preview {
        std::string backup_id;
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool operator==(const Preview&) const = default;
    };
    struct Verify {
        std::optional<std::string> backup_id;  // absent: every backup
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool operator==(const Verify&) const = default;
    };
    struct Delete {
        std::string backup_id;
        std::optional<std::string> node;
        std::optional<std::string> dest;
        bool operator==(const Delete&) const = default;
    };
    struct Schedule {
        ScheduleCommands command;
        bool operator==(const Schedule&) const = default;
    };
    struct GenerateKey {
        std::optional<std::string> output;
        bool operator==(const GenerateKey&) const = default;
    };
    std::variant<Create, List, Restore, Preview, Verify, Delete, Schedule, GenerateKey> command = Create{};
    bool operator==(const BackupCommands&) const = default;
};

// Appends create ... generate-key (schedule with its own sub-commands) to `cmd`, which already has
// its name, and returns it.
args::Command& build_backup_subcommands(args::Command& cmd);

// Takes the sub-command out of the matches of `backup`; throws args::ConversionError.
BackupCommands backup_commands_from_matches(args::Matches& m);

}  // namespace karvo::backup
