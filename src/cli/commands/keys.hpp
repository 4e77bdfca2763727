// The `keys` command: the key files of the node instances of config.toml, in each node's keys
// directory. Each handler prints its heading first, then loads the configuration; its failures are
// ChainedError (the configuration's, with "Failed to load configuration" over it) or KarvoError.
#pragma once

#include <string>

#include "cli/model.hpp"

namespace karvo::cli {

void dispatch_keys(const KeysCommands& command);

void keys_list();
void keys_export(const std::string& node_id, const std::string& output);
void keys_import(const std::string& node_id, const std::string& path);
void keys_generate(const std::string& node_id);

}  // namespace karvo::cli
