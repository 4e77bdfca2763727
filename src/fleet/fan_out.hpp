// Node operations run all at once: a thread per operation where the host gives one, so each libssh
// session lives and dies on one thread, and a fan-out lasts as long as its slowest node. There is
// no cap: the operations wait on the network, not on the processor (KARVO_WORKER_THREADS sizes CPU
// work). A host that gives fewer threads (a process limit, an address-space limit) gets a pool of
// the threads it gave, each taking the next operation when it is done with one.
#pragma once

#include <cstddef>
#include <functional>

namespace karvo::fleet {

// Runs task(0) ... task(count - 1) on up to `count` threads, the calling thread one of them, each
// taking the next task not yet begun: with a thread for each they all run at the same time, with
// fewer as many at a time as there are threads. Returns when every one has ended. A task that runs
// out of memory (std::bad_alloc) has failed alone: the record it was to fill keeps what the caller
// put there before (its "out of memory"), and the others run on. The first other exception a task
// throws is rethrown once all have ended.
void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task);

// The same, one task after the other on the calling thread.
void run_in_turn(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace karvo::fleet
