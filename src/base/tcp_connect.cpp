#include "base/tcp_connect.hpp"

#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace karvo {

namespace {

// The first ICMP error queued for the socket, when the kernel was asked to keep them.
std::optional<IcmpReport> queued_icmp(int fd) {
    char data[64];
    alignas(cmsghdr) char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        const std::size_t length = c->cmsg_len - CMSG_LEN(0);
        if (length < sizeof(sock_extended_err)) continue;
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        IcmpReport report{ee.ee_origin == SO_EE_ORIGIN_ICMP6, ee.ee_type, ee.ee_code, std::nullopt};
        // The sender follows the record (SO_EE_OFFENDER), AF_UNSPEC when the kernel names nobody.
        sockaddr_storage offender{};
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(sizeof offender, length - sizeof ee));
        if (const std::optional<SocketAddress> a =
                SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&offender)))
            report.sender = a->ip;
        return report;
    }
    return std::nullopt;
}

ConnectProbe attempt(const SocketAddress& address, std::chrono::milliseconds timeout, bool report) {
    using Clock = std::chrono::steady_clock;
    ConnectProbe probe;
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    UniqueFd sock(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        probe.outcome.error = errno;
        return probe;
    }
    if (report) {
        const int on = 1;
        // Without the error reports the attempt still runs; it only tells less.
        if (address.ip.is_v4()) {
            (void)::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        } else {
            (void)::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        }
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timeout;
    auto finish = [&](int error, bool timed_out) {
        probe.outcome.elapsed = Clock::now() - start;
        probe.outcome.error = error;
        probe.outcome.timed_out = timed_out;
        if (report) probe.icmp = queued_icmp(sock.get());
        return probe;
    };
    const bool at_once = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    if (!at_once && errno != EINPROGRESS) return finish(errno, false);
    probe.sent = true;
    if (report) {
        sockaddr_storage own{};
        socklen_t own_length = sizeof own;
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
            if (const auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&own)))
                probe.source = a->ip;
        }
    }
    if (at_once) return finish(0, false);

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

}  // namespace

ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout) {
    return attempt(address, timeout, false).outcome;
}

ConnectProbe probe_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    return attempt(address, timeout, true);
}

std::optional<InterfaceState> interface_holding(const IpAddress& address) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<InterfaceState> found;
    for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
        const std::optional<SocketAddress> a = SocketAddress::from_sockaddr(i->ifa_addr);
        if (a && a->ip == address) found = InterfaceState{i->ifa_name ? i->ifa_name : "", i->ifa_flags};
    }
    ::freeifaddrs(all);
    return found;
}

}  // namespace karvo
