// `karvo setup`: the set-up wizard and its closing lines.
#pragma once

namespace karvo::cli {

// Throws ChainedError after "Setup failed: <error>" when the wizard ends early.
void run_setup();

}  // namespace karvo::cli
