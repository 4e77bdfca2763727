// The ports a node of a role uses, whether each is free on this host and which process holds a
// busy one; and a timed TCP connect to an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace karvo::network {

struct PortStatus {
    std::uint16_t port = 0;
    std::string service;
    bool available_locally = false;
    std::optional<bool> open_externally;  // never found out: always absent
    std::optional<std::string> process;

    Json to_json() const;
};

// A listener on 127.0.0.1:<port> (address reuse on) could be opened; it is closed at once.
bool is_port_available(std::uint16_t port);

// The six ports of every node (3030, 4030, 4130, 4131, 9100, 9101), then 5000 for a validator or
// 4132 for a prover (the role compared in lower case). A busy common port gets its holder from
// `ss`; the role's own port never does.
std::vector<PortStatus> check_role_ports(std::string_view role);

// The name of the process that `ss -tlnp "sport = :<port>"` shows listening on the port; absent
// when `ss` cannot run (or runs past 10 s) or names none.
std::optional<std::string> find_port_process(std::uint16_t port);

// The holder in `ss` output: the first line that names ":<port>" and holds
// users:(("<name>",pid=<number>,…)).
std::optional<std::string> parse_port_holder(std::string_view output, std::uint16_t port);

// The "Port Status" block; every line ends with a line feed.
std::string format_port_summary(const std::vector<PortStatus>& ports);

// The milliseconds a TCP connection to `address` took ("ip:port" or "[ipv6]:port"; ":80" is added
// when the text has no ":"), closed at once. Throws KarvoError::Network "Invalid address: invalid
// socket address syntax", "Connection failed: <system text>" or, after 10 s, "Connection timeout".
double tcp_ping(std::string_view address);

}  // namespace karvo::network
