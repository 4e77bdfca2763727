// The cfg commands: validate and migrate a configuration file, list, show and apply the built-in
// profiles, list, show and render the built-in templates. Each prints on standard output and throws
// on failure; only a render with missing variables prints (their list) before it fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cfg/cli.hpp"

namespace karvo::cli {

void dispatch_cfg(const cfg::CfgCommand& command);

// Exit status 0 for a valid and an invalid file alike: the report is the result.
void cfg_validate(const std::string& path, bool json);
void cfg_migrate(const std::string& path, bool preview);

void cfg_profile_list();
void cfg_profile_show(const std::string& profile, bool json);
void cfg_profile_apply(const std::string& profile, const std::string& path);

void cfg_template_list();
void cfg_template_show(const std::string& template_name, bool json);
void cfg_template_render(const std::string& template_name, const std::optional<std::string>& output,
                         const std::vector<args::KeyValue>& var);

}  // namespace karvo::cli
