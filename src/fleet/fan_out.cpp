#include "fleet/fan_out.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "fleet/deadline.hpp"

namespace karvo::fleet {

void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task) {
    // On this thread and on every one started here: the calls' deadlines count the continues.
    const ContinuesHeld held;
    std::mutex mutex;
    std::exception_ptr first_failure;
    const auto guarded = [&](std::size_t i) {
        try {
            task(i);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!first_failure) first_failure = std::current_exception();
        }
    };
    if (count == 1) {
        guarded(0);
    } else {
        std::vector<Thread> threads;
        threads.reserve(count);
        std::vector<std::size_t> left_over;  // no thread could be had for these
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads.push_back(start_thread([&guarded, i] { guarded(i); }));
            } catch (const IoError&) {
                left_over.push_back(i);
            }
        }
        for (std::size_t i : left_over) guarded(i);
        for (auto& t : threads) t.join();
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace karvo::fleet
