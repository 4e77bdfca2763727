// The process environment and the user's directories; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace karvo {

// The value of an environment variable, absent when unset.
std::optional<std::string> env_var(const char* name);
// True when the variable is set and not empty.
bool env_nonempty(const char* name);

// HOME when set and not empty, else the home field of the real user's password entry when not
// empty, else absent.
std::optional<std::string> home_dir();

// The per-user configuration directory: XDG_CONFIG_HOME when set, not empty and absolute, else
// <home>/.config; absent when neither is known.
std::optional<std::string> user_config_dir();

}  // namespace karvo
