// What SafeDir's own files share beyond its interface (safe_dir.cpp, safe_dir_folders.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace karvo {

// A name in a folder: one part, so that no lookup of the kernel's follows a link on the way. Keeps
// it in `keep` and returns it as a C string. Throws IoError EINVAL for anything else.
const char* safe_dir_single_name(std::string_view name, std::string& keep);

// The names in the folder open for reading as `readable`, "." and ".." left out. Throws IoError.
std::vector<std::string> safe_dir_names_in(UniqueFd readable);

}  // namespace karvo
