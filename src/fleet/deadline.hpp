// The deadlines of one SSH call, on the steady clock, less the time karvo spends stopped (Ctrl+Z,
// SIGSTOP): a far side that answered while karvo stood still has not run out of time, and the
// clock goes on running while a process is stopped. The continues are counted, and a deadline
// looks at the count before and after every wait. What a look that finds the count moved gives
// back is only time that no wait asked for: the time since the last look less what the poll
// between them was asked to wait (nothing between two waits). A stop in a poll gives back what the
// poll overran, a stop between waits all of it, and a continue that ended no stop (`kill -CONT`,
// which anyone may send) only the moments outside a wait. A wait with a deadline asks SLICE_MS at
// most, so that of a stop at most one slice is not given back; a continue cannot stretch a wait
// that took the time it asked. Only karvo's own waits count this way, so every wait of a call is
// karvo's.
//
// How the continues are counted, soundly for every thread. A SIGCONT handler alone would not do:
// a continue wakes every thread of the process at once, the handler runs on one of them when its
// turn comes, and another thread's wait, woken at the same moment, may look at the count before
// the handler has run and take the stop for time that passed. What the kernel does at a
// continue is ordered, though: it marks SIGCONT pending for the process (when no thread lets it in)
// before any thread of it runs again, and a blocked signal stays pending until someone takes it.
// So while calls run, SIGCONT is blocked on every thread (ContinuesHeld: the fan-out's thread,
// every thread it starts, every call's; the cleanup thread is born with it blocked), and each look
// at the count first takes a pending continue and counts it, under the one lock that every look
// holds: a look after a wait that a stop fell into either takes the continue itself or finds it
// already counted. The handler stays, and counts a continue that a thread letting SIGCONT in was
// given (outside a fan-out's time, or a thread some other part of the program started).
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace karvo::fleet {

// What a deadline reads: the time, and how often the process was continued so far.
class StopClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual Clock::time_point now() const = 0;
    virtual std::uint64_t resumes() const = 0;

protected:
    ~StopClock() = default;
};

// This process's: the steady clock and resume_count().
const StopClock& process_clock();

class CallDeadline {
public:
    using Clock = StopClock::Clock;

    // The most a wait with a deadline asks at once. Callers take an early, empty end of a wait as
    // "again", so a slice costs a few wake-ups a second and bounds what of a stop is not given back.
    static constexpr int SLICE_MS = 100;

    // No deadline.
    CallDeadline() = default;
    // `secs` from now (the count read first, then the clock: the continues counted from now on);
    // none when the clock cannot get that far.
    static CallDeadline after(std::uint64_t secs, const StopClock& clock = process_clock());

    bool limited() const { return at_.has_value(); }
    bool passed() const;
    // The time left as poll(2) takes it: -1 without a deadline, 0 once passed, else rounded up, so
    // that a wait never ends before the deadline and is not repeated in vain.
    int poll_ms() const;
    // What the next wait asks: the time left, SLICE_MS at most; -1 (not sliced) without a deadline.
    int slice_ms() const;
    // Before and after every wait. A look reads the count, the clock and the count again, until the
    // two counts agree: its time is that clock reading, which no stop falls between the count and.
    // Where the count moved since the last look, the deadline moves on by this look's time less the
    // last look's time less `asked`, what the poll between the two was asked to wait (nothing
    // between a wait's end and the next wait's start), never by less than nothing; one too far for
    // the clock leaves no deadline.
    void look(Clock::duration asked = Clock::duration::zero());

private:
    const StopClock* clock_ = nullptr;
    std::optional<Clock::time_point> at_;
    std::uint64_t resumes_seen_ = 0;
    Clock::time_point looked_{};  // the last look's time
};

// One wait of a call: `poll` is given what to wait (-1: no deadline; at most a slice with one; 0
// once the deadline has passed, a last look at what is there already), and the continues are
// looked at around it. Returns what `poll` gave (errno as it left it) and whether the deadline had
// passed before that look and still has; an early end short of the deadline is the caller's
// "again".
template <typename Poll>
auto wait_within(CallDeadline& deadline, Poll poll) {
    deadline.look();
    const bool late = deadline.passed();
    const int asked = late ? 0 : deadline.slice_ms();
    auto result = poll(asked);
    const int err = errno;
    deadline.look(std::chrono::milliseconds(asked < 0 ? 0 : asked));
    errno = err;
    return std::pair{result, late && deadline.passed()};
}

// A limit of whole seconds as the fleet's texts give it: "30 s" (limit_text), also for one too
// large for the clock.
std::string limit_secs_text(std::uint64_t secs);

// How often this process was continued since counting began (the first call counts none). The
// first call installs the SIGCONT handler, unless the program has one of its own (or ignores the
// signal): then nothing is counted. Any thread; errno is kept.
std::uint64_t resume_count();

// Blocks SIGCONT on the calling thread, and so on every thread started from it meanwhile, until
// it ends (see above); nothing when the continues are not counted. Nests.
class ContinuesHeld {
public:
    ContinuesHeld();
    ~ContinuesHeld();
    ContinuesHeld(const ContinuesHeld&) = delete;
    ContinuesHeld& operator=(const ContinuesHeld&) = delete;

private:
    bool unblock_ = false;  // this one blocked it
};

}  // namespace karvo::fleet
