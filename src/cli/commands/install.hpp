#pragma once

#include <string>

namespace karvo::cli {

// `karvo install [-m METHOD] [--cuda] [-y]`: the summary, the confirmation (unless --yes), the
// prerequisites for a source build, then the release archives or the source build. Throws
// ChainedError, KarvoError or IoError (a confirmation that cannot be asked).
void run_install(const std::string& method, bool cuda, bool yes);

}  // namespace karvo::cli
