#include "base/name_lookup.hpp"

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/run_flag.hpp"
#include "base/thread.hpp"

namespace karvo {

namespace {

ResolverAnswer ask_resolver(const Resolver& resolve, const std::string& host, const std::string& service,
                            const addrinfo& hints) {
    ResolverAnswer a;
    addrinfo* found = nullptr;
    a.rc = resolve(host.c_str(), service.c_str(), &hints, &found);
    a.error = errno;
    a.found.reset(found);
    return a;
}

// One look-up, shared by the caller and the thread that asks the resolver: whichever lets go last
// frees it, and a late answer with it.
struct NameLookup {
    NameLookup(std::string h, std::string s, const addrinfo& hi, Resolver r)
        : host(std::move(h)), service(std::move(s)), hints(hi), resolve(std::move(r)) {}
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    void run() {
        answer = ask_resolver(resolve, host, service, hints);
        unanswered.clear();
    }

    const std::string host;
    const std::string service;
    const addrinfo hints;
    const Resolver resolve;
    RunFlag unanswered;  // cleared once `answer` holds the answer
    ResolverAnswer answer;
};

}  // namespace

std::string ResolverAnswer::reason() const {
    return rc == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(rc);
}

std::variant<ResolverAnswer, LookupWait> look_up_name(const std::string& host, const std::string& service,
                                                      const addrinfo& hints,
                                                      const std::function<LookupWait(int fd)>& wait,
                                                      const Resolver& resolve) {
    std::shared_ptr<NameLookup> lookup;
    try {
        lookup = std::make_shared<NameLookup>(host, service, hints, resolve);
    } catch (const IoError&) {
        // No descriptor to wait on: the resolver is asked here, as it would be without a wait.
        return ask_resolver(resolve, host, service, hints);
    }
    lookup->unanswered.set();
    try {
        start_thread([lookup] { lookup->run(); }).detach();
    } catch (const IoError&) {
        lookup->run();  // no thread could be had
    }
    for (;;) {
        if (!lookup->unanswered.is_set()) return std::move(lookup->answer);
        const LookupWait w = wait(lookup->unanswered.wake_fd());
        // An answer that came with the end of the wait is still taken.
        if (!lookup->unanswered.is_set()) return std::move(lookup->answer);
        if (w != LookupWait::Again) return w;
    }
}

}  // namespace karvo
