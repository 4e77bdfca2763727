/*
 * Turns a host and port into TCP addresses in two steps. getaddrinfo first tries the host as a
 * literal address, and what it refuses goes to look_up_name with the given resolver, which waits
 * through a callback bound to the call's deadline. Both steps take their hints from tcp_hints, so
 * they ask for the same kind of address.
 */
#include "fleet/resolve.hpp"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace karvo::fleet {

namespace {

// The caller's port is already a decimal string, so AI_NUMERICSERV spares a lookup of service
// names.
addrinfo tcp_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

ConnectionError unresolved(const std::string& host, const std::string& why) {
    return ConnectionError::connection_failed("Failed to resolve hostname " + host + " (" + why + ")");
}

}  // namespace

std::variant<AddressList, ConnectionError> resolve_within(const std::string& host, std::uint16_t port,
                                                          CallDeadline& deadline, const Resolver& resolve) {
    const std::string service = std::to_string(port);
    // An address needs no resolver, and so no thread.
    {
        const addrinfo numeric = tcp_hints(AI_NUMERICHOST);
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0)
            return AddressList(found, ::freeaddrinfo);
    }

    auto answered = look_up_name(
        host, service, tcp_hints(0),
        [&](int fd) {
            const auto [n, timed_out] = wait_within(deadline, [&](int ms) {
                pollfd pfd{fd, POLLIN, 0};
                return ::poll(&pfd, 1, ms);
            });
            // A signal that interrupts poll is no failure: it ends as TimedOut or Again, as the
            // deadline decides.
            if (n < 0 && errno != EINTR) return LookupWait::Failed;
            return timed_out ? LookupWait::TimedOut : LookupWait::Again;
        },
        resolve);
    if (ResolverAnswer* a = std::get_if<ResolverAnswer>(&answered)) {
        if (a->rc != 0) return unresolved(host, a->reason());
        return std::move(a->found);
    }
    if (std::get<LookupWait>(answered) == LookupWait::Failed) return unresolved(host, std::strerror(errno));
    return ConnectionError::timeout();
}

}  // namespace karvo::fleet
