#pragma once

#include <string>

#include "base/error.hpp"

namespace karvo::cli {

// The handler of a command whose subsystem this build does not have yet: a failure, never a success.
[[noreturn]] inline void not_built(const std::string& command) {
    throw ChainedError("not built yet: karvo " + command);
}

}  // namespace karvo::cli
