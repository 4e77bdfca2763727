#include "base/tcp_connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace karvo {

ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    ConnectOutcome outcome;
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    UniqueFd sock(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        outcome.error = errno;
        return outcome;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timeout;
    auto finish = [&](int error, bool timed_out) {
        outcome.elapsed = Clock::now() - start;
        outcome.error = error;
        outcome.timed_out = timed_out;
        return outcome;
    };
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0)
        return finish(0, false);
    if (errno != EINPROGRESS) return finish(errno, false);

    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return finish(ETIMEDOUT, true);
        pollfd pfd{sock.get(), POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return finish(errno, false);
        }
        if (n == 0) continue;  // the deadline check above decides
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return finish(errno, false);
        return finish(err, false);
    }
}

}  // namespace karvo
