// The worker count that handlers use for work they run in parallel. Threads are started only by
// the handlers that need them, never at start-up.
#pragma once

#include <optional>
#include <string>

namespace karvo::cli {

// Checks KARVO_WORKER_THREADS: absent, or a positive whole number. Returns the refusal text.
std::optional<std::string> check_worker_threads();

// KARVO_WORKER_THREADS when set, else the processors available to the process (at least 1).
unsigned worker_threads();

}  // namespace karvo::cli
