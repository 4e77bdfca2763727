#include "fleet/deadline.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace karvo::fleet {

namespace {

std::atomic<std::uint64_t> resumes{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler may only touch a lock-free counter");

void on_continue(int) { resumes.fetch_add(1, std::memory_order_relaxed); }

// SA_RESTART: the other calls a continue interrupts go on; poll(2) returns early, as it must.
bool install_handler() {
    struct sigaction old {};
    if (::sigaction(SIGCONT, nullptr, &old) != 0) return false;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return false;
    struct sigaction sa {};
    sa.sa_handler = on_continue;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGCONT, &sa, nullptr) == 0;
}

}  // namespace

std::uint64_t resume_count() {
    static const bool installed = install_handler();
    (void)installed;
    return resumes.load(std::memory_order_relaxed);
}

CallDeadline CallDeadline::after(std::uint64_t secs) {
    CallDeadline d;
    d.resumes_seen_ = resume_count();
    d.looked_ = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - d.looked_).count();
    if (secs < static_cast<std::uint64_t>(room)) d.at_ = d.looked_ + std::chrono::seconds(secs);
    return d;
}

bool CallDeadline::passed() const { return at_ && Clock::now() >= *at_; }

int CallDeadline::poll_ms() const {
    if (!at_) return -1;
    const auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
}

void CallDeadline::note_resumes() {
    const std::uint64_t seen = resume_count();
    const Clock::time_point now = Clock::now();
    if (seen != resumes_seen_ && at_) {
        const Clock::duration stood = now - looked_;
        if (Clock::time_point::max() - *at_ <= stood)
            at_.reset();
        else
            *at_ += stood;
    }
    resumes_seen_ = seen;
    looked_ = now;
}

}  // namespace karvo::fleet
