// How the HA library runs a program: directly (no shell unless "sh -c" is the argv), standard
// input /dev/null, both streams collected in full before the status is looked at, decoded as
// UTF-8 with U+FFFD for invalid sequences, never trimmed; a signal counts as a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace karvo::ha {

struct ChildResult {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;

    bool success() const { return status.success(); }
};

// Throws HaError::Io when the program cannot be started. A program still running after `timeout`
// is killed, which counts as a failure.
ChildResult run_child(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace karvo::ha
