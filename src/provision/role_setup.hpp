// The extra dialogue of two roles after the wizard saved the node: a developer workspace with the
// maker's repositories and the Tindle IDE, or the archive node's block explorer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace karvo::provision {

// The developer workspace: clone a chosen set of repositories, set up the Tindle IDE. Throws
// KarvoError; clones that fail are reported and skipped.
void setup_developer_environment();
// The Tindle IDE in `workspace`: its clone when missing, `npm ci --legacy-peer-deps`, the start
// script.
void setup_tindle_ide(const std::filesystem::path& workspace);
// Whether to offer vistrel and on which web port (shown only).
void setup_archive_node();

// The base address repositories are cloned from: KARVO_REPOSITORY_BASE_URL when set, else the
// built-in one. Throws KarvoError::Config for an override that is empty or starts with "-" (git
// would read it as an option).
std::string repository_base_url();

// `text` as one word for bash: in single quotes, each ' written '\''.
std::string bash_single_quote(std::string_view text);
// start-tindle.sh: changes into the Tindle folder and runs the development server.
std::string tindle_start_script(const std::filesystem::path& tindle_dir);

}  // namespace karvo::provision
