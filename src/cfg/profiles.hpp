// `cfg profile`: the seven built-in profiles (deployment kinds and node roles), each a set of dotted
// keys with the values to write into a configuration file's tree.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/toml_doc.hpp"
#include "ui/style.hpp"

namespace karvo::cfg {

enum class ProfileEnvironment { Production, Development, Testing, Staging, Custom };

// "production", ... "custom": the word of the list's tag and of the JSON form.
std::string_view environment_word(ProfileEnvironment environment);
// "Production", ... "Custom": the form `profile show` prints.
std::string_view environment_name(ProfileEnvironment environment);
// The colour of the list's tag.
ui::Color environment_color(ProfileEnvironment environment);

struct ConfigProfile {
    std::string name;
    std::string description;
    // Dotted key and value, in the order they are set and listed (no key is a prefix of another's
    // path, so the order changes the change lines alone, never the tree).
    std::vector<std::pair<std::string, toml_doc::Value>> overrides;
    ProfileEnvironment environment = ProfileEnvironment::Custom;

    // {"name", "description", "overrides" (dotted key to value), "environment" (the word)}. Throws
    // JsonWriteError for a value JSON cannot carry (a NaN or infinite float).
    Json to_json() const;
};

// production, development, testing, staging, validator, prover, client: a new list on each call, in
// this order, which is the order of every listing.
std::vector<ConfigProfile> builtin_profiles();

// Sets one dotted key: split at every "." (empty segments kept), missing intermediate tables
// created, the last segment's entry replaced whatever it held. An intermediate entry that exists
// but is not a table skips the key and changes nothing. True when the value was set.
bool set_dotted_value(toml_doc::Table& document, std::string_view key, const toml_doc::Value& value);

// Sets every override in order, then the root key `_profile` to `name`. Returns "key = value" for
// each override set (skipped keys are left out), in the order set; `_profile` has no line.
std::vector<std::string> apply_profile(toml_doc::Table& document, const ConfigProfile& profile,
                                       const std::string& name);

// A value as the profile texts show it: a string between quotes with nothing escaped, integers,
// floats as the shortest fixed-point text ("1" for 1.0, NaN, inf, -inf), booleans, a datetime as
// its TOML text, arrays as "[a, b]", every table as "{...}".
std::string format_toml_value(const toml_doc::Value& value);

// The texts of the three commands, `styled` or plain; every line ends with a line feed.
std::string format_profile_list(const std::vector<ConfigProfile>& profiles, bool styled);
std::string format_profile_text(const ConfigProfile& profile, bool styled);
std::string format_profile_applied(std::string_view name, std::string_view path,
                                   const std::vector<std::string>& changes, bool styled);

// `profile show --json`: the pretty document and a line feed.
std::string format_profile_json(const ConfigProfile& profile);

// The profile of exactly this name (case matters), or KarvoError::Config "Unknown profile: {name}".
ConfigProfile lookup_profile(std::string_view name);

// `cfg profile apply`: read (Io), parse (TomlParse), look the profile up (Config), apply, write the
// whole document back over the file (TomlSerialize, Io). Returns the change lines.
std::vector<std::string> apply_profile_to_file(const std::string& profile, const std::string& path);

}  // namespace karvo::cfg
