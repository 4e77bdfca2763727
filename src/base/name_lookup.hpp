// A look-up of a name by the system's resolver (getaddrinfo: the hosts file, DNS, whatever
// nsswitch.conf names) that a resolver which never answers (a silent name server, a wedged
// directory service) cannot hold: the resolver is asked on a thread of its own, the caller waits
// for its answer in its own way and for as long as it likes, and an answer that comes later is
// dropped with the look-up.
#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace karvo {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
// getaddrinfo's own form; what it finds is freed with freeaddrinfo.
using Resolver =
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** found)>;

// What the resolver said: its code (0: found), the errno it left (for EAI_SYSTEM), what it found.
struct ResolverAnswer {
    int rc = 0;
    int error = 0;
    AddressList found{nullptr, ::freeaddrinfo};

    // Why nothing was found, as the resolver words it ("Name or service not known").
    std::string reason() const;
};

// How one wait of the caller's for the answer ended: the descriptor it was given became readable
// (or the wait was interrupted: it is called again), the caller's time is up, or the wait itself
// failed (errno tells).
enum class LookupWait { Again, TimedOut, Failed };

// The answer for `host` and `service` with `hints`, or how the wait ended without one (TimedOut,
// Failed with errno kept). `wait` is called with a descriptor that becomes readable once the answer
// is in, until it is in. Where no thread or descriptor can be had, the resolver is asked here.
std::variant<ResolverAnswer, LookupWait> look_up_name(const std::string& host, const std::string& service,
                                                      const addrinfo& hints,
                                                      const std::function<LookupWait(int fd)>& wait,
                                                      const Resolver& resolve = ::getaddrinfo);

}  // namespace karvo
