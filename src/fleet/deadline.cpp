#include "fleet/deadline.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <mutex>

#include "base/cleanup.hpp"
#include "base/probe.hpp"

namespace karvo::fleet {

namespace {

// Continues the handler was given, on a thread that lets SIGCONT in.
std::atomic<std::uint64_t> continues_handled{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the handler may only touch a lock-free counter");

// Continues taken from the pending set, with the lock that every look at the count holds.
std::mutex continues_lock;
std::uint64_t continues_taken = 0;

void on_continue(int) { continues_handled.fetch_add(1); }

// Whether SIGCONT is karvo's to count (and so to take from the pending set).
bool continues_counted() {
    // The other calls a continue interrupts go on (SA_RESTART); poll(2) returns early, as it must.
    static const bool ours = karvo::take_default_signal(SIGCONT, on_continue);
    return ours;
}

sigset_t sigcont_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCONT);
    return set;
}

class SteadyStopClock final : public StopClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::uint64_t resumes() const override { return resume_count(); }
};

}  // namespace

std::uint64_t resume_count() {
    if (!continues_counted()) return 0;
    const int saved = errno;
    const sigset_t set = sigcont_only();
    const timespec zero{0, 0};
    std::uint64_t count = 0;
    {
        const std::lock_guard lock(continues_lock);
        for (;;) {
            const int sig = ::sigtimedwait(&set, nullptr, &zero);
            if (sig == SIGCONT)
                ++continues_taken;
            else if (sig < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        count = continues_taken;
    }
    errno = saved;
    return count + continues_handled.load();
}

const StopClock& process_clock() {
    static const SteadyStopClock clock{};
    return clock;
}

ContinuesHeld::ContinuesHeld() {
    if (!continues_counted()) return;
    const sigset_t set = sigcont_only();
    sigset_t old;
    if (::pthread_sigmask(SIG_BLOCK, &set, &old) == 0) unblock_ = !sigismember(&old, SIGCONT);
}

ContinuesHeld::~ContinuesHeld() {
    if (!unblock_) return;
    // A continue still pending goes to the handler now.
    const sigset_t set = sigcont_only();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CallDeadline CallDeadline::after(std::uint64_t secs, const StopClock& clock) {
    CallDeadline d;
    d.clock_ = &clock;
    // The count first, then the clock: a stop between the two falls before the deadline's start,
    // and the next look gives back nothing of it (nor need it).
    d.resumes_seen_ = clock.resumes();
    d.looked_ = clock.now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - d.looked_).count();
    if (secs < static_cast<std::uint64_t>(room)) d.at_ = d.looked_ + std::chrono::seconds(secs);
    return d;
}

std::string limit_secs_text(std::uint64_t secs) {
    constexpr std::uint64_t LARGEST_MS = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    return secs <= LARGEST_MS / 1000 ? limit_text(std::chrono::seconds(secs)) : std::to_string(secs) + " s";
}

bool CallDeadline::passed() const { return at_ && clock_->now() >= *at_; }

int CallDeadline::poll_ms() const {
    if (!at_) return -1;
    const auto left = *at_ - clock_->now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
}

int CallDeadline::slice_ms() const {
    const int left = poll_ms();
    return left < 0 ? left : std::min(left, SLICE_MS);
}

void CallDeadline::look(Clock::duration asked) {
    // Without a deadline there is nothing to move.
    if (!at_) return;
    // A thread may be stopped anywhere in a look: between the first count and the clock, the
    // count moves and the look reads again; between the clock and the second count, the same; in
    // the second count after it was read, the time stands before the stop and the count before the
    // continue, which the next look then finds, with the stop after this look's time.
    std::uint64_t seen = clock_->resumes();
    Clock::time_point time;
    for (;;) {
        time = clock_->now();
        const std::uint64_t again = clock_->resumes();
        if (again == seen) break;
        seen = again;
    }
    if (seen != resumes_seen_) {
        // What the poll was asked to wait would have passed without the stop as well (a continue
        // alone moves the count too): only what it took beyond that is the stop's.
        const Clock::duration back = std::max(Clock::duration::zero(), time - looked_ - asked);
        if (Clock::time_point::max() - *at_ <= back)
            at_.reset();
        else
            *at_ += back;
    }
    resumes_seen_ = seen;
    looked_ = time;
}

}  // namespace karvo::fleet
