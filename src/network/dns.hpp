// Looks up the addresses of a name at chosen name servers only. Nothing of the host's resolver
// configuration takes part: not /etc/resolv.conf (servers, search domains, options), not
// LOCALDOMAIN, RES_OPTIONS or HOSTALIASES, not /etc/hosts, and no name is answered without asking.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.hpp"

namespace karvo::network::dns {

enum class Transport { Udp, Tcp };

struct NameServer {
    IpAddress address;
    std::uint16_t port = 53;
    Transport transport = Transport::Udp;
};

// The public name servers of the DNS check: 8.8.8.8, 8.8.4.4, 2001:4860:4860::8888 and
// 2001:4860:4860::8844 on port 53, each over UDP and then over TCP.
std::vector<NameServer> public_name_servers();

struct LookupOptions {
    // How long one server is given to answer.
    std::chrono::milliseconds query_timeout{5000};
    // The whole look-up ends after query_timeout × attempts, however many servers are left.
    int attempts = 2;
    // How long the newest server may stay silent before the next one is asked beside it.
    std::chrono::milliseconds hand_over{1000};
};

struct LookupResult {
    std::vector<IpAddress> addresses;  // the A records, then the AAAA records
    std::string error;                 // why there are none
    bool ok() const { return !addresses.empty(); }
};

// Asks the servers in order for the A and AAAA records of `name` (taken as it is: no domain is
// appended), until one answers with at least one address or says the name has none. A server
// that refuses or fails is passed over for the next at once; one that is silent for the hand-over
// is asked on beside the next, each within its own query_timeout. Never throws.
LookupResult lookup_ip(std::string_view name, std::span<const NameServer> servers,
                       const LookupOptions& options = {});

}  // namespace karvo::network::dns
