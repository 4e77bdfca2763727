#include "base/run_flag.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error.hpp"

namespace karvo {

namespace {

// What to give ppoll on the way to `deadline`, whose callers wait again until it has passed: the
// heartbeat's timeouts are measured against the peer's interval, so the wait must end on time. The
// kernel lets a poll of t overrun by t/1000 (at most 100 ms; 3 ms on a 3 s wait), so a longer wait
// is cut short by twice that and ends with a short one, which overruns by the timer's slack alone.
timespec time_left(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return {0, 0};
    if (left > std::chrono::milliseconds(10)) left -= left / 500;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A deadline that the clock can reach: a pause of years is as good as none.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds duration) {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    return std::chrono::steady_clock::now() + std::min(duration, kLongest);
}

}  // namespace

RunFlag::RunFlag() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw IoError::last_os_error();
}

bool RunFlag::set() {
    // Drained before the swap, so a clear that follows is never lost.
    std::uint64_t count = 0;
    while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    return running_.exchange(true);
}

void RunFlag::clear() {
    running_.store(false);
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool RunFlag::pause(std::chrono::nanoseconds duration) const { return pause_until(deadline_after(duration)); }

bool RunFlag::pause_until(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        if (!is_set()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
        pollfd p{wake_.get(), POLLIN, 0};
        const timespec left = time_left(deadline);
        if (::ppoll(&p, 1, &left, nullptr) > 0) return is_set();
    }
}

WaitResult wait_readable(int fd, std::chrono::steady_clock::time_point deadline, const RunFlag& flag) {
    for (;;) {
        if (!flag.is_set()) return WaitResult::Stopped;
        pollfd p[2] = {{fd, POLLIN, 0}, {flag.wake_fd(), POLLIN, 0}};
        const timespec left = time_left(deadline);
        const int n = ::ppoll(p, 2, &left, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (p[1].revents) return WaitResult::Stopped;
        // An error or hang-up on the socket is also "readable": the receive reports it.
        if (p[0].revents) return WaitResult::Readable;
        if (std::chrono::steady_clock::now() >= deadline) return WaitResult::TimedOut;
    }
}

}  // namespace karvo
