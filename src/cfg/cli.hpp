// The `cfg` command group (with its `profile` and `template` groups): command-line declaration and
// typed form.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/parser.hpp"

namespace karvo::cfg {

struct ProfileCommands {
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Apply {
        std::string profile;
        std::string path;
        bool operator==(const Apply&) const = default;
    };
    struct Show {
        std::string profile;
        bool json = false;
        bool operator==(const Show&) const = default;
    };
    // Initialised here because g++ judges a nested struct with member initialisers not
    // default-constructible while the enclosing struct is incomplete.
    std::variant<List, Apply, Show> command = List{};
    bool operator==(const ProfileCommands&) const = default;
};

struct TemplateCommands {
    struct List {
        bool operator==(const List&) const = default;
    };
    // `template` is a C++ keyword: the field of argument id "template" is `template_name`.
    struct Show {
        std::string template_name;
        bool json = false;
        bool operator==(const Show&) const = default;
    };
    struct Render {
        std::string template_name;
        std::optional<std::string> output;
        std::vector<args::KeyValue> var;  // command-line order, repeated keys kept
        bool operator==(const Render&) const = default;
    };
    std::variant<List, Show, Render> command = List{};
    bool operator==(const TemplateCommands&) const = default;
};

struct CfgCommand {
    struct Validate {
        std::string path;
        bool json = false;
        bool operator==(const Validate&) const = default;
    };
    struct Migrate {
        std::string path;
        bool preview = false;
        bool operator==(const Migrate&) const = default;
    };
    struct Profile {
        ProfileCommands command;
        bool operator==(const Profile&) const = default;
    };
    struct Template {
        TemplateCommands command;
        bool operator==(const Template&) const = default;
    };
    std::variant<Validate, Migrate, Profile, Template> command = Validate{};
    bool operator==(const CfgCommand&) const = default;
};

// Appends validate, migrate, profile and template (the last two with their own sub-commands) to
// `cmd`, which already has its name, and returns it.
args::Command& build_cfg_command(args::Command& cmd);

// Takes the sub-command out of the matches of `cfg`; throws args::ConversionError.
CfgCommand cfg_command_from_matches(args::Matches& m);

}  // namespace karvo::cfg
