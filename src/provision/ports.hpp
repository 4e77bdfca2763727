// Whether the node ports are free: karvo tries to listen on each itself and, for a busy one, asks
// `ss` for the holder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::provision {

// The default ports of a node instance: the REST and P2P ports of both chains, prover, BFT.
inline constexpr std::array<std::uint16_t, 6> CHECK_PORTS = {3030, 4030, 4130, 4131, 4132, 5000};

struct PortAvailability {
    std::uint16_t port = 0;
    std::optional<std::string> description;  // the node service that uses a known port
    bool available = false;
    std::optional<std::uint32_t> used_by_pid;  // only for a busy port, when `ss` could tell
};

// "LUNOR REST API" for 3030, …; absent for a port outside the table.
std::optional<std::string_view> port_description(std::uint16_t port);

// A TCP listener on 0.0.0.0:port (SO_REUSEADDR, close-on-exec, backlog 128) could be opened; it is
// closed at once.
bool can_listen(std::uint16_t port);

// The first "pid=" number in `ss -tlnp` output: users:(("node",pid=1234,fd=20)) gives 1234.
std::optional<std::uint32_t> parse_ss_pid(std::string_view output);

// One entry per port, in order. `ss` runs at most 10 s per busy port; past that the holder is
// unknown, as when it cannot run. Never fails.
std::vector<PortAvailability> check_ports(std::span<const std::uint16_t> ports);

}  // namespace karvo::provision
