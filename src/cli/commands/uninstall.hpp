// `karvo uninstall [--purge] [--yes]`.
#pragma once

namespace karvo::cli {

// Goes through every step; throws ChainedError at the end when anything could not be stopped or
// removed.
void run_uninstall(bool purge, bool yes);

}  // namespace karvo::cli
