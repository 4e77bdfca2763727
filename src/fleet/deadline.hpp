// The deadlines of one SSH call, on the steady clock, less the time karvo spends stopped (Ctrl+Z,
// SIGSTOP): a far side that answered while karvo stood still has not run out of time, and the
// clock goes on running while a process is stopped. The continues are counted; a deadline that
// finds the count moved since it last looked moves on by the time since that look began, which the
// stop is part of. Only karvo's own waits count this way, so every wait of a call is karvo's.
//
// How the continues are counted, soundly for every thread. A SIGCONT handler alone would not do:
// a continue wakes every thread of the process at once, the handler runs on one of them when its
// turn comes, and another thread's wait, woken at the same moment, may look at the count before
// the handler has run and take the whole stop for time that passed. What the kernel does at a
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

    // No deadline.
    CallDeadline() = default;
    // `secs` from now (the continues counted from now on); none when the clock cannot get that far.
    static CallDeadline after(std::uint64_t secs, const StopClock& clock = process_clock());

    bool limited() const { return at_.has_value(); }
    bool passed() const;
    // The time left as poll(2) takes it: -1 without a deadline, 0 once passed, else rounded up, so
    // that a wait never ends before the deadline and is not repeated in vain.
    int poll_ms() const;
    // Called before and after every wait: a continue since the last look moves the deadline on by
    // the time from that look's first reading of the clock to this one's last (the count is read
    // between them, so a stop inside a look is given back at the next); one too far for the clock
    // leaves no deadline.
    void note_resumes();

private:
    const StopClock* clock_ = nullptr;
    std::optional<Clock::time_point> at_;
    std::uint64_t resumes_seen_ = 0;
    Clock::time_point looked_{};  // the last look's first reading
};

// One wait of a call: `poll` is given the time left (-1: none; 0 once the deadline has passed, a
// last look at what is there already), and the continues are noted around it. Returns what `poll`
// gave (errno as it left it) and whether the deadline had passed before that look and still has.
template <typename Poll>
auto wait_within(CallDeadline& deadline, Poll poll) {
    deadline.note_resumes();
    const bool late = deadline.passed();
    auto result = poll(late ? 0 : deadline.poll_ms());
    const int err = errno;
    deadline.note_resumes();
    errno = err;
    return std::pair{result, late && deadline.passed()};
}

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
