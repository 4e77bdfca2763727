// The typed form of one command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backup/cli.hpp"
#include "cfg/cli.hpp"
#include "diagnostics/cli.hpp"
#include "fleet/cli.hpp"
#include "ha/cli.hpp"
#include "monitor/cli.hpp"
#include "network/cli.hpp"
#include "security/cli.hpp"

namespace karvo::cli {

// The variant holds exactly one sub-command. Default-made it holds Check, its first alternative,
// so reordering the list changes the default.
struct UpdateCommands {
    struct Check {};
    struct SelfUpdate {
        bool force = false;
        std::optional<std::string> version;  // the release to install; latest when absent
    };
    struct Component {
        std::string name;
    };
    struct List {};
    std::variant<Check, SelfUpdate, Component, List> command;
};

// When command is set it decides alone and dispatch_update ignores the flags beside it. Otherwise
// check is tested first, then self_only, and with neither the full update runs.
struct UpdateArgs {
    std::optional<UpdateCommands> command;
    bool self_only = false;
    bool check = false;
    bool force = false;
    std::optional<std::string> version;  // the release to install; latest when absent
};

// An absent component stays distinct from an empty name.
struct RollbackArgs {
    std::optional<std::string> component;
    bool list = false;
};

// A default-made value is a Generate with an empty node_id, so whoever builds one has to assign
// the alternative that was asked for.
struct KeysCommands {
    struct Generate {
        std::string node_id;
    };
    struct Import {
        std::string node_id;
        std::string path;
    };
    struct Export {
        std::string node_id;
        std::string output;
    };
    struct List {};
    std::variant<Generate, Import, Export, List> command;
};

// Status comes first, so a default-made value is the one that reports and not the one that changes
// settings.
struct HardeningCommands {
    struct Status {
        bool json = false;
    };
    struct Apply {};
    std::variant<Status, Apply> command;
};

// Each group is wrapped in a struct of its own, which gives the visitor a distinct type to choose
// by. Audit and Check have the same single field and are still told apart.
struct SecurityCommands {
    struct Audit {
        bool json = false;
    };
    struct Check {
        bool json = false;
    };
    struct Firewall {
        security::FirewallCommands command;
    };
    struct Cert {
        security::CertCommands command;
    };
    struct Keys {
        security::KeySecurityCommands command;
    };
    struct Hardening {
        HardeningCommands command;
    };
    std::variant<Audit, Check, Firewall, Cert, Keys, Hardening> command;
};

// One alternative for each top-level command. The nesting keeps equal names apart:
// Commands::Check, SecurityCommands::Check and UpdateCommands::Check are unrelated types.
struct Commands {
    struct Check {
        std::optional<std::vector<std::string>> role;
        bool ports = false;
        bool json = false;
    };
    struct Install {
        std::string method;
        bool cuda = false;
        bool yes = false;
    };
    struct Setup {};
    struct Configure {
        std::optional<std::string> node_id;
        bool list = false;
    };
    struct Start {
        // With nullopt the handler takes the enabled nodes of config.toml; given ids are all
        // validated before the first node is touched.
        std::optional<std::vector<std::string>> node_id;
    };
    struct Stop {
        std::optional<std::vector<std::string>> node_id;
    };
    struct Restart {
        std::optional<std::vector<std::string>> node_id;
    };
    struct Status {
        bool detailed = false;
        bool json = false;
    };
    struct Logs {
        // A single id and not optional, unlike the lists of Start or Health, so there is no way to
        // express "all nodes" by absence.
        std::string node_id;
        std::uint64_t lines = 100;
        bool follow = false;
    };
    struct Health {
        std::optional<std::vector<std::string>> node_id;
        bool json = false;
    };
    struct Update {
        UpdateArgs args;
    };
    struct Rollback {
        RollbackArgs args;
    };
    struct Monitor {
        monitor::MonitorCommand command;
    };
    struct Backup {
        backup::BackupCommands command;
    };
    struct Keys {
        KeysCommands command;
    };
    struct Fleet {
        fleet::FleetCommands command;
    };
    struct Network {
        network::NetworkCommands command;
    };
    struct Diagnostics {
        diagnostics::DiagnosticsCommands command;
    };
    struct Security {
        SecurityCommands command;
    };
    struct Config {
        cfg::CfgCommand command;
    };
    struct Ha {
        ha::HaCommands command;
    };
    struct Uninstall {
        bool purge = false;
        bool yes = false;
    };
    // dispatch visits this list, so a type added here needs a lambda there before the program
    // builds.
    std::variant<Check, Install, Setup, Configure, Start, Stop, Restart, Status, Logs, Health, Update, Rollback,
                 Monitor, Backup, Keys, Fleet, Network, Diagnostics, Security, Config, Ha, Uninstall>
        command;
};

// The two output flags stand outside command, and dispatch is given only a Commands, so the caller
// has to act on them itself. The type does not keep both from being true.
struct Cli {
    bool verbose = false;
    bool quiet = false;
    Commands command;
};

}  // namespace karvo::cli
