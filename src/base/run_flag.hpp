// The running flag of a background task: an atomic boolean that the owner sets before it starts
// the task and clears to stop it, and that the task reads once per cycle. Clearing it also wakes
// the task at once from a pause or from a wait on a descriptor (an eventfd stays readable from the
// clear until the next set), so a stop never waits out a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "base/unique_fd.hpp"

namespace karvo {

class RunFlag {
public:
    // Throws IoError when the eventfd cannot be made.
    RunFlag();

    bool is_set() const { return running_.load(); }
    // Sets the flag and returns what it was (an atomic swap).
    bool set();
    // Clears the flag and wakes every pause and wait.
    void clear();

    // Sleeps for `duration`, or less when the flag is cleared; returns whether it is still set.
    bool pause(std::chrono::nanoseconds duration) const;
    // The same, until `deadline`.
    bool pause_until(std::chrono::steady_clock::time_point deadline) const;

    // Readable from a clear until the next set: put it beside a descriptor in a poll to wait for
    // either.
    int wake_fd() const { return wake_.get(); }

private:
    std::atomic<bool> running_{false};
    UniqueFd wake_;
};

// Waits until `fd` is readable, `deadline` passes or `flag` is cleared, whichever comes first.
enum class WaitResult { Readable, TimedOut, Stopped };
WaitResult wait_readable(int fd, std::chrono::steady_clock::time_point deadline, const RunFlag& flag);

}  // namespace karvo
