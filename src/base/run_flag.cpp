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

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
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

bool RunFlag::pause(std::chrono::nanoseconds duration) const {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (!is_set()) return false;
        const int timeout = poll_timeout(deadline);
        if (timeout == 0 && std::chrono::steady_clock::now() >= deadline) return true;
        pollfd p{wake_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno != EINTR) return is_set();
        if (n > 0) return is_set();
    }
}

WaitResult wait_readable(int fd, std::chrono::steady_clock::time_point deadline, const RunFlag& flag) {
    for (;;) {
        if (!flag.is_set()) return WaitResult::Stopped;
        pollfd p[2] = {{fd, POLLIN, 0}, {flag.wake_fd(), POLLIN, 0}};
        const int n = ::poll(p, 2, poll_timeout(deadline));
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
