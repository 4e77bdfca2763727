/*
 * Tells which TCP ports can be listened on and, for a busy one, which process holds it.
 * check_ports drives the rest for one port after another: it looks up the description, tries a
 * listener through can_listen, and at a failure has port_holder run `ss` and hand its output to
 * parse_ss_pid. No state is kept between calls, so the answer is a snapshot that another process
 * can change at once.
 */
#include "provision/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/number.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace karvo::provision {

namespace {

// The ports are checked in turn, so six busy ones can take up to 60 s.
constexpr std::chrono::seconds kSsLimit{10};

constexpr std::string_view kPortsLog = "karvo_wizard::ports";

std::optional<std::uint32_t> port_holder(std::uint16_t port) {
    const auto out = run_probe(
        {.argv = {"ss", "-tlnp", "sport = :" + std::to_string(port)}, .timeout = kSsLimit}, kPortsLog);
    if (!out) return std::nullopt;
    return parse_ss_pid(out->out);
}

}  // namespace

std::optional<std::string_view> port_description(std::uint16_t port) {
    switch (port) {
        case 3030:
            return "LUNOR REST API";
        case 4030:
            return "VAREK REST API";
        case 4130:
            return "LUNOR P2P";
        case 4131:
            return "VAREK P2P";
        case 4132:
            return "Prover Service";
        case 5000:
            return "BFT Consensus";
        default:
            return std::nullopt;
    }
}

bool can_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made reads as a busy port, so `ss` is asked about it too.
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // SO_REUSEADDR has to be set before bind: without it, old connections in TIME_WAIT could make
    // a free port look busy.
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

std::optional<std::uint32_t> parse_ss_pid(std::string_view output) {
    // The lines are views into this copy, so it has to outlive the loop.
    const std::string text = utf8_lossy(output);
    for (std::string_view line : split_lines(text)) {
        const std::size_t at = line.find("pid=");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + 4);
        // In `pid=1234,fd=20))` the number ends at the comma, in `pid=1234)` at the bracket; a
        // line with neither is passed over.
        std::size_t end = rest.find(',');
        if (end == std::string_view::npos) end = rest.find(')');
        if (end == std::string_view::npos) continue;
        if (auto pid = parse_u32(rest.substr(0, end))) return pid;
    }
    return std::nullopt;
}

std::vector<PortAvailability> check_ports(std::span<const std::uint16_t> ports) {
    std::vector<PortAvailability> out;
    out.reserve(ports.size());
    for (std::uint16_t port : ports) {
        PortAvailability p;
        p.port = port;
        if (auto d = port_description(port)) p.description = std::string(*d);
        p.available = can_listen(port);
        if (!p.available) p.used_by_pid = port_holder(port);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace karvo::provision
