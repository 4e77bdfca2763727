// Installation from source: each component cloned (Radicle when it works, else a shallow git
// clone) into a temporary build directory, built with `cargo build --release` for this processor,
// and its executable put into /usr/local/bin. The first failure ends the method.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace karvo::provision {

// Throws KarvoError: Io when a program cannot be started, Installation when one failed.
void install_from_source();

void clone_repository(const config::settings::SourceRepo& row, const std::filesystem::path& dir);
void build_component(const std::filesystem::path& dir);
void install_built_binary(const std::filesystem::path& dir, std::string_view binary);

// The git base of the environment (KARVO_SOURCE_GIT_BASE, trailing "/" removed), or nothing when
// unset or empty. Throws KarvoError::config("KARVO_SOURCE_GIT_BASE is not a repository address:
// <quoted>") for a value that starts with "-".
std::optional<std::string> source_git_base();
// The row's git URL, or "<base>/<name>.git" under the environment's git base.
std::string git_url(const config::settings::SourceRepo& row);

}  // namespace karvo::provision
