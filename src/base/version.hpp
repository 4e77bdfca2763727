// The version of this build: what `karvo --version` prints and what reports and bundles carry.
#pragma once

#include <string_view>

namespace karvo {

inline constexpr std::string_view KARVO_VERSION = "0.1.0";

}  // namespace karvo
