// Hands the parsed command to exactly one handler and waits for it.
#pragma once

#include "cli/model.hpp"

namespace karvo::cli {

// Runs the handler of `command`. Throws ChainedError on failure (a KarvoError of a handler is
// converted with the same message and causes).
void dispatch(const Commands& command);

}  // namespace karvo::cli
