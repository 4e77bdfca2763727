#include "fleet/resolve.hpp"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/run_flag.hpp"

namespace karvo::fleet {

namespace {

addrinfo tcp_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

struct ResolverAnswer {
    int rc = 0;
    int error = 0;  // errno after the resolver, for EAI_SYSTEM
    addrinfo* found = nullptr;
};

ResolverAnswer ask_resolver(const Resolver& resolve, const std::string& host, const std::string& service) {
    const addrinfo hints = tcp_hints(0);
    ResolverAnswer a;
    a.rc = resolve(host.c_str(), service.c_str(), &hints, &a.found);
    a.error = errno;
    return a;
}

ConnectionError unresolved(const std::string& host, const char* why) {
    return ConnectionError::connection_failed("Failed to resolve hostname " + host + " (" + why + ")");
}

// Takes what the answer found.
std::variant<AddressList, ConnectionError> addresses_of(const std::string& host, ResolverAnswer& a) {
    if (a.rc != 0)
        return unresolved(host, a.rc == EAI_SYSTEM ? std::strerror(a.error) : ::gai_strerror(a.rc));
    AddressList addresses(a.found, ::freeaddrinfo);
    a.found = nullptr;
    return addresses;
}

// One look-up, shared by the call and the thread that asks the resolver: whichever lets go last
// frees it, and a late answer with it.
struct NameLookup {
    NameLookup(std::string h, std::string s, Resolver r)
        : host(std::move(h)), service(std::move(s)), resolve(std::move(r)) {}
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;
    ~NameLookup() {
        if (answer.found) ::freeaddrinfo(answer.found);
    }

    void run() {
        answer = ask_resolver(resolve, host, service);
        unanswered.clear();
    }

    const std::string host;
    const std::string service;
    const Resolver resolve;
    RunFlag unanswered;  // cleared once `answer` holds the answer
    ResolverAnswer answer;
};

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

    std::shared_ptr<NameLookup> lookup;
    try {
        lookup = std::make_shared<NameLookup>(host, service, resolve);
    } catch (const IoError&) {
        // No descriptor to wait on: the resolver is asked here, as it would be without a deadline.
        ResolverAnswer here = ask_resolver(resolve, host, service);
        return addresses_of(host, here);
    }
    lookup->unanswered.set();
    try {
        std::thread([lookup] { lookup->run(); }).detach();
    } catch (const std::system_error&) {
        lookup->run();  // no thread could be had (EAGAIN)
    }
    for (;;) {
        const auto [n, timed_out] = wait_within(deadline, [&](int ms) {
            pollfd pfd{lookup->unanswered.wake_fd(), POLLIN, 0};
            return ::poll(&pfd, 1, ms);
        });
        if (!lookup->unanswered.is_set()) return addresses_of(host, lookup->answer);
        if (n < 0 && errno != EINTR) return unresolved(host, std::strerror(errno));
        if (timed_out) return ConnectionError::timeout();
    }
}

}  // namespace karvo::fleet
