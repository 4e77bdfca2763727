// Node operations run all at once: one thread per operation, so each libssh session lives and
// dies on one thread, and a fan-out lasts as long as its slowest node. There is no cap: the
// operations wait on the network, not on the processor (KARVO_WORKER_THREADS sizes CPU work).
#pragma once

#include <cstddef>
#include <functional>

namespace karvo::fleet {

// Runs task(0) ... task(count - 1) at the same time and returns when every one has ended. A task
// whose thread cannot be started runs on the calling thread, after the others were started. The
// first exception a task throws is rethrown once all have ended.
void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace karvo::fleet
