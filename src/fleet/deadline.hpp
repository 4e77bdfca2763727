// The deadlines of one SSH call, on the steady clock, less the time karvo spends stopped (Ctrl+Z,
// SIGSTOP): a far side that answered while karvo stood still has not run out of time, and the
// clock goes on running while a process is stopped. A SIGCONT handler counts the continues; a
// deadline that finds the count moved since it last looked moves on by the time since then, which
// the stop is part of. Only karvo's own waits count this way, so every wait of a call is karvo's.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace karvo::fleet {

class CallDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // No deadline.
    CallDeadline() = default;
    // `secs` from now (the continues counted from now on); none when the clock cannot get that far.
    static CallDeadline after(std::uint64_t secs);

    bool limited() const { return at_.has_value(); }
    bool passed() const;
    // The time left as poll(2) takes it: -1 without a deadline, 0 once passed, else rounded up, so
    // that a wait never ends before the deadline and is not repeated in vain.
    int poll_ms() const;
    // Called before and after every wait: a continue since the last look moves the deadline on by
    // the time since then.
    void note_resumes();

private:
    std::optional<Clock::time_point> at_;
    std::uint64_t resumes_seen_ = 0;
    Clock::time_point looked_{};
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
// first call installs the SIGCONT handler, unless the program has one of its own. Any thread.
std::uint64_t resume_count();

}  // namespace karvo::fleet
