/*
 * Finds out which of a node's ports are free on this host by trying to listen on them, and asks ss
 * who holds a busy one. check_role_ports drives this: each table entry goes through status_of,
 * which probes the port first and looks for a holder only after the probe failed. The resulting
 * records feed the JSON form and the text summary. tcp_ping stands apart and times one outgoing
 * connection. No state is kept between calls, so a result is a snapshot.
 */
#include "network/ports.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>

#include "base/error.hpp"
#include "base/number.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/socket_address.hpp"
#include "base/tcp_connect.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "ui/columns.hpp"

namespace karvo::network {

namespace {

struct PortEntry {
    std::uint16_t port;
    std::string_view service;
};

constexpr std::array<PortEntry, 6> kCommonPorts = {{{3030, "LUNOR REST API"},
                                                    {4030, "VAREK REST API"},
                                                    {4130, "LUNOR P2P"},
                                                    {4131, "VAREK P2P"},
                                                    {9100, "Prometheus"},
                                                    {9101, "Health Check"}}};
constexpr PortEntry kValidatorPort{5000, "BFT Consensus"};
constexpr PortEntry kProverPort{4132, "Prover Service"};

constexpr std::string_view kPortsLog = "karvo_network::ports";

constexpr std::chrono::seconds kSsLimit{10};
constexpr std::chrono::seconds kPingLimit{10};

// The holder lookup starts a process that may run up to kSsLimit, so it is skipped for free ports
// and when the caller does not want it. open_externally stays absent.
PortStatus status_of(const PortEntry& entry, bool look_up_holder) {
    PortStatus s;
    s.port = entry.port;
    s.service = std::string(entry.service);
    s.available_locally = is_port_available(entry.port);
    if (!s.available_locally && look_up_holder) s.process = find_port_process(entry.port);
    return s;
}

}  // namespace

Json PortStatus::to_json() const {
    Json j = Json::object();
    j["port"] = port;
    j["service"] = service;
    j["available_locally"] = available_locally;
    j["open_externally"] = json_opt(open_externally);
    j["process"] = json_opt(process);
    return j;
}

bool is_port_available(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && chain fixes the order: address reuse must be on before bind, or connections left in
    // TIME_WAIT could make a free port look busy. A socket already listening on the port still
    // makes bind fail. Any failure, whatever its cause, reads as not available.
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(fd.get(), 128) == 0;
}

std::vector<PortStatus> check_role_ports(std::string_view role) {
    std::vector<PortStatus> out;
    for (const PortEntry& entry : kCommonPorts) out.push_back(status_of(entry, true));
    const std::string lower = ascii_lowercase(role);
    // At most one of these two matches; any other role gets just the six common entries.
    if (lower == "validator") out.push_back(status_of(kValidatorPort, false));
    if (lower == "prover") out.push_back(status_of(kProverPort, false));
    return out;
}

std::optional<std::string> find_port_process(std::uint16_t port) {
    // An ss that hangs or floods is said: the port would otherwise pass as held by nobody known.
    const auto out = run_probe(
        {.argv = {"ss", "-tlnp", "sport = :" + std::to_string(port)}, .timeout = kSsLimit}, kPortsLog);
    if (!out) return std::nullopt;
    // The decoded text is a temporary that lives until this call returns, which is enough because
    // the parser copies the name out.
    return parse_port_holder(utf8_lossy(out->out), port);
}

// For users:(("node",pid=412,fd=9)) the name starts at offset 9 of rest and ends at 13, which
// gives node. When several processes share the socket, the first one listed is returned.
std::optional<std::string> parse_port_holder(std::string_view output, std::uint16_t port) {
    const std::string needle = ":" + std::to_string(port);
    for (std::string_view line : split_lines(output)) {
        if (line.find(needle) == std::string_view::npos) continue;
        const std::size_t users = line.find("users:((");
        if (users == std::string_view::npos) continue;
        const std::string_view rest = line.substr(users);
        const std::size_t name_end = rest.find("\",pid=");
        if (name_end == std::string_view::npos) continue;
        const std::size_t open = rest.find("((\"");
        const std::size_t name_start = open == std::string_view::npos ? 0 : open + 3;
        // Without this check the unsigned subtraction below could wrap to a huge length.
        if (name_start > name_end) continue;
        const std::size_t pid_at = rest.find("pid=");
        if (pid_at == std::string_view::npos) continue;
        std::string_view pid = rest.substr(pid_at + 4);
        pid = pid.substr(0, pid.find(','));
        // The number is only checked, not used: a line whose pid does not parse is passed over for
        // the next one.
        if (!parse_u32(pid)) continue;
        return std::string(rest.substr(name_start, name_end - name_start));
    }
    return std::nullopt;
}

std::string format_port_summary(const std::vector<PortStatus>& ports) {
    std::string out = "Port Status\n" + repeat("═", 11) + "\n\n";
    std::size_t available = 0;
    for (const PortStatus& p : ports) {
        if (p.available_locally) ++available;
        std::string line =
            ui::pad(std::to_string(p.port), 5, ui::Align::Right) + " (" + ui::pad(p.service, 15) + ") - ";
        if (p.available_locally) {
            line += "✓ available";
        } else {
            line += "✗ in use";
            // The name any local user may give the process that holds the port.
            if (p.process) line += " by " + printable(*p.process);
        }
        if (p.open_externally) line += *p.open_externally ? " (externally open)" : " (externally closed)";
        out += line + "\n";
    }
    const std::size_t in_use = ports.size() - available;
    out += fmt::format("\nSummary: {} available, {} in use\n", available, in_use);
    if (in_use > 0) out += "\n⚠ Some ports are in use. You may need to stop conflicting services.\n";
    return out;
}

double tcp_ping(std::string_view address) {
    std::string text(address);
    if (text.find(':') == std::string::npos) text += ":80";
    const auto target = SocketAddress::parse(text);
    if (!target) throw KarvoError::network("Invalid address: " + std::string(SocketAddress::PARSE_ERROR));
    const ConnectOutcome outcome = connect_with_deadline(*target, kPingLimit);
    // Tested before the general failure so that a missed deadline gets its own message rather than
    // a system error text.
    if (outcome.timed_out) throw KarvoError::network("Connection timeout");
    if (!outcome.connected()) throw KarvoError::network("Connection failed: " + os_error_text(outcome.error));
    const double ms = std::chrono::duration<double, std::milli>(outcome.elapsed).count();
    return ms > 0 ? ms : 0.0;
}

}  // namespace karvo::network
