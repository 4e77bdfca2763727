// The addresses of a node's host as the system's resolver gives them (getaddrinfo: the hosts file,
// DNS, whatever nsswitch.conf names), as ssh finds them, within the call's connection deadline: a
// resolver that never answers (a silent name server, a wedged directory service) holds no call
// past its time-out (base/name_lookup).
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/name_lookup.hpp"
#include "fleet/connection.hpp"
#include "fleet/deadline.hpp"

namespace karvo::fleet {

using AddressList = karvo::AddressList;
using Resolver = karvo::Resolver;

// The TCP addresses of `host` on `port`, in the resolver's order. An address written as one is
// taken at once; a name is looked up by `resolve` on a thread of its own, whose answer is awaited
// within `deadline` (Timeout past it) and dropped when it comes later. No address: ConnectionFailed
// "Failed to resolve hostname <host> (<the resolver's reason>)".
std::variant<AddressList, ConnectionError> resolve_within(const std::string& host, std::uint16_t port,
                                                          CallDeadline& deadline,
                                                          const Resolver& resolve = ::getaddrinfo);

}  // namespace karvo::fleet
