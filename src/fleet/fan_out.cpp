#include "fleet/fan_out.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "base/thread.hpp"
#include "fleet/deadline.hpp"

namespace karvo::fleet {

namespace {

// The stack of a fan-out thread. The deepest a node's work went, measured over status and exec
// with Ed25519, ECDSA and RSA keys and a 20 000-line hashed known-hosts file (the index built on
// one of them), was 68 KiB, most of it the bounded reader's 64 KiB buffer for the key file; the
// rest is room. The default 8 MiB would cost 320 MiB of address space for 40 nodes, which a limit
// on address space counts, leaving libssh none.
constexpr std::size_t FAN_OUT_STACK_BYTES = 256 << 10;

// The tasks of one run, taken in order by whichever thread is free; the failure to rethrow.
class FanOutTasks {
public:
    FanOutTasks(std::size_t count, const std::function<void(std::size_t)>& task)
        : count_(count), task_(task) {}

    void take_all() noexcept {
        for (std::size_t i; (i = next_.fetch_add(1)) < count_;) {
            try {
                task_(i);
            } catch (const std::bad_alloc&) {
                // The task's record says so: what it held before the task began.
            } catch (...) {
                const std::lock_guard lock(mutex_);
                if (!first_failure_) first_failure_ = std::current_exception();
            }
        }
    }

    void rethrow_failure() const {
        if (first_failure_) std::rethrow_exception(first_failure_);
    }

private:
    const std::size_t count_;
    const std::function<void(std::size_t)>& task_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::exception_ptr first_failure_;
};

}  // namespace

void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task) {
    // On this thread and on every one started here: the calls' deadlines count the continues.
    const ContinuesHeld held;
    FanOutTasks tasks(count, task);
    {
        std::optional<ThreadPool> pool;
        if (count > 1) {
            share_arenas_under_address_limit();
            try {
                pool.emplace(
                    "fan-out", static_cast<unsigned>(std::min<std::size_t>(count - 1, UINT_MAX)),
                    [&tasks](unsigned) { tasks.take_all(); }, FAN_OUT_STACK_BYTES);
            } catch (const std::bad_alloc&) {
                // Not one thread started: this one takes them all.
            }
        }
        tasks.take_all();
    }
    tasks.rethrow_failure();
}

void run_in_turn(std::size_t count, const std::function<void(std::size_t)>& task) {
    FanOutTasks tasks(count, task);
    tasks.take_all();
    tasks.rethrow_failure();
}

}  // namespace karvo::fleet
