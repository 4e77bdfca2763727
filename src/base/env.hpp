// The process environment and the user's directories; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// "~" alone or a text beginning with "~/": the home directory (home_dir()) in place of the "~",
// the rest appended as it is. Any other text ("~name/...", "a/~"), and every text when no home
// directory is found or it is not valid UTF-8, is returned unchanged.
std::string expand_tilde(std::string_view path);

}  // namespace karvo
