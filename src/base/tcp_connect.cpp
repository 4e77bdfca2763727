#include "base/tcp_connect.hpp"

#include <poll.h>

#include <cerrno>

namespace karvo {

OpenedConnection open_connection(const sockaddr* address, socklen_t length,
                                 const std::function<ConnectWait(int socket)>& wait) {
    using Clock = std::chrono::steady_clock;
    OpenedConnection opened;
    ConnectOutcome& outcome = opened.outcome;
    UniqueFd sock(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        outcome.error = errno;
        return opened;
    }
    const Clock::time_point start = Clock::now();
    const auto finish = [&](int error, bool timed_out) {
        outcome.elapsed = Clock::now() - start;
        outcome.error = error;
        outcome.timed_out = timed_out;
        if (outcome.connected()) opened.socket = std::move(sock);
        return std::move(opened);
    };
    if (::connect(sock.get(), address, length) == 0) return finish(0, false);
    if (errno != EINPROGRESS) return finish(errno, false);
    for (;;) {
        switch (wait(sock.get())) {
            case ConnectWait::Again:
                continue;
            case ConnectWait::TimedOut:
                return finish(ETIMEDOUT, true);
            case ConnectWait::Failed:
                return finish(errno, false);
            case ConnectWait::Writable:
                break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return finish(errno, false);
        return finish(err, false);
    }
}

ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto wait = [&](int sock) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ConnectWait::TimedOut;
        pollfd pfd{sock, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0) return errno == EINTR ? ConnectWait::Again : ConnectWait::Failed;
        return n == 0 ? ConnectWait::Again : ConnectWait::Writable;  // the deadline check decides
    };
    // The connection is closed at once: only the outcome was asked for.
    return open_connection(reinterpret_cast<const sockaddr*>(&storage), length, wait).outcome;
}

}  // namespace karvo
