/*
 * Declares the `cfg` command tree and turns its parsed matches into typed values.
 * `build_cfg_command` attaches the leaves and the two nested groups; after parsing,
 * `cfg_command_from_matches` picks the variant alternative by sub-command name and hands nested
 * groups to their own converters. The two halves meet only in strings: each sub-command name and
 * argument id declared in the builders has to be spelled the same where it is taken out.
 */
#include "cfg/cli.hpp"

#include "args/key_value.hpp"
#include "args/shorthands.hpp"

namespace karvo::cfg {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

// Shared by `validate`, `migrate` and `profile apply`, whose converters all take it by the id
// "path".
Arg path_positional() { return Arg::positional("path", "PATH", "Path to configuration file").required(); }

// A new sub-command here also needs an alternative in `ProfileCommands` and a branch in
// `profile_commands_from_matches`; without the branch its name ends in `unknown_subcommand`.
args::Command build_profile() {
    args::Command profile = leaf("profile", "Profile", "Manage configuration profiles");
    profile.add(leaf("list", "List available profiles"));
    profile.add(
        leaf("apply", "Apply", "Apply a profile to a configuration file",
             {Arg::positional(
                  "profile", "PROFILE",
                  "Profile name (production, development, testing, staging, validator, prover, client)")
                  .required(),
              path_positional()}));
    profile.add(leaf("show", "Show", "Show profile details",
                     {Arg::positional("profile", "PROFILE", "Profile name").required(), json_flag()}));
    profile.require_subcommand().help_when_empty();
    return profile;
}

args::Command build_template() {
    args::Command tmpl = leaf("template", "Template", "Generate configuration from template");
    tmpl.add(leaf("list", "List available templates"));
    tmpl.add(leaf("show", "Show", "Show template details and required variables",
                  {Arg::positional("template", "TEMPLATE", "Template name").required(), json_flag()}));
    tmpl.add(leaf("render", "Render", "Render a template",
                  {Arg::positional("template", "TEMPLATE",
                                   "Template name (node-basic, node-full, validator, prover, fleet)")
                       .required(),
                   args::output_option("Output path for generated config"),
                   // Its own -v wins over the global verbose flag, which stays reachable as --verbose.
                   Arg::option("var", 'v', "var", "VAR", "Variables in key=value format")
                       .multiple()
                       .parser(args::key_value_parser())}));
    tmpl.require_subcommand().help_when_empty();
    return tmpl;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

ProfileCommands profile_commands_from_matches(args::Matches& m) {
    using namespace args;
    // `s` refers to what `sub` points to, so `sub` has to stay in scope until the fields are
    // taken.
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "list") return {ProfileCommands::List{}};
    if (name == "apply") return {ProfileCommands::Apply{take_string(s, "profile"), take_string(s, "path")}};
    if (name == "show") return {ProfileCommands::Show{take_string(s, "profile"), take_flag(s, "json")}};
    // No return follows in this non-void function, so the call must not come back.
    unknown_subcommand(name);
}

TemplateCommands template_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "list") return {TemplateCommands::List{}};
    if (name == "show") return {TemplateCommands::Show{take_string(s, "template"), take_flag(s, "json")}};
    // The "output" id comes from `args::output_option` rather than from a literal in the builder.
    // It is taken as optional, so a render without it is still valid.
    if (name == "render")
        return {TemplateCommands::Render{take_string(s, "template"), take_opt_string(s, "output"),
                                         take_pairs(s, "var")}};
    unknown_subcommand(name);
}

}  // namespace

// Returns the same `cmd` it was given, not a copy, so calls can be chained on it.
args::Command& build_cfg_command(args::Command& cmd) {
    cmd.add(leaf("validate", "Validate", "Validate a configuration file", {path_positional(), json_flag()}));
    cmd.add(
        leaf("migrate", "Migrate", "Migrate configuration to latest version",
             {path_positional(), Arg::flag("preview", 0, "preview", "Preview migration without applying")}));
    cmd.add(build_profile());
    cmd.add(build_template());
    return cmd;
}

CfgCommand cfg_command_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "validate") return {CfgCommand::Validate{take_string(s, "path"), take_flag(s, "json")}};
    if (name == "migrate") return {CfgCommand::Migrate{take_string(s, "path"), take_flag(s, "preview")}};
    // `s` holds the matches below `profile`, so the nested converter takes the next sub-command
    // from it: `cfg profile list` resolves "profile" here and "list" there.
    if (name == "profile") return {CfgCommand::Profile{profile_commands_from_matches(s)}};
    if (name == "template") return {CfgCommand::Template{template_commands_from_matches(s)}};
    unknown_subcommand(name);
}

}  // namespace karvo::cfg
