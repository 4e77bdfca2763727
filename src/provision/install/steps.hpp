// How the install's steps run their programs: a runner's failure reads as karvo's own IO error.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace karvo::provision::steps {

// As the operator, under the command's own limit (none for the watched work).
inline Output run_program(const Command& cmd) {
    return io_as_karvo([&] { return run(cmd); });
}

// As root, with no limit: part of the watched install, where sudo may ask.
inline Output run_as_root(const Command& cmd) {
    return io_as_karvo([&] { return run_privileged(cmd); });
}

inline std::string stderr_of(const Output& o) { return utf8_lossy(o.err); }

}  // namespace karvo::provision::steps
