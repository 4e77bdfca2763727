// Programs run only to learn something about the host (is a GPU there, which version is this,
// who holds that port). Their answer may be "nothing", but a program that is there and misbehaves
// must say so: its silence would read as a clean answer ("no GPU", "not installed").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace karvo {

// Runs `cmd` (give it a timeout) to its end. Absent when the program is not there (quietly), when
// it cannot be started otherwise or its output passes the capture cap (WARN "<argv>: <error>"
// under `log_target`), or when it was stopped at its limit (WARN "<argv> did not finish within
// <N> s and was stopped"). Its exit status is the caller's to judge.
std::optional<Output> run_probe(const Command& cmd, std::string_view log_target);

// The warning's text for a program stopped at its limit, for callers that report it otherwise:
// "<argv> did not finish within <N> s and was stopped"; with `silent` (Output::went_silent)
// "<argv> printed nothing for <N> s and was stopped".
std::string stopped_at_limit(const Command& cmd, bool silent = false);
// The same for a run's outcome.
inline std::string stopped_at_limit(const Command& cmd, const Output& out) {
    return stopped_at_limit(cmd, out.went_silent);
}

// A time limit as these texts give it: "30 s", or "250 ms" when it is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace karvo
