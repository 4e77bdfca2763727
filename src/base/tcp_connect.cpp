/*
 * Opens TCP connections under a wait that the caller supplies, explains failed attempts, and looks
 * up the local interfaces and bridges involved. Each attempt goes through open_connection: a
 * non-blocking connect, a wait until the socket is writable, then the socket's own error as the
 * verdict. A probe additionally records the source address and the first ICMP error the kernel
 * queued. The remaining functions are independent of the attempts and read getifaddrs or the /sys
 * tree, where an unreadable entry counts as absent or down instead of failing the call.
 */
#include "base/tcp_connect.hpp"

#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/error.hpp"

namespace karvo {

namespace {

// The first ICMP error queued for the socket, when the kernel was asked to keep them.
std::optional<IcmpReport> queued_icmp(int fd) {
    // Receives whatever payload comes with the error; only the control messages are looked at.
    char data[64];
    alignas(cmsghdr) char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // An empty queue fails at once, which is the usual case and means that there is no report.
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        // cmsg_len counts the message's header too; what remains is the record and, after it, the
        // sender's address. The check below also keeps the subtraction in the later copy from
        // wrapping.
        const std::size_t length = c->cmsg_len - CMSG_LEN(0);
        if (length < sizeof(sock_extended_err)) continue;
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        IcmpReport report{ee.ee_origin == SO_EE_ORIGIN_ICMP6, ee.ee_type, ee.ee_code, std::nullopt};
        // The sender follows the record (SO_EE_OFFENDER), AF_UNSPEC when the kernel names nobody.
        sockaddr_storage offender{};
        // Copies no more than the message holds. Anything missing stays zero, which reads as
        // AF_UNSPEC and leaves the sender absent.
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(sizeof offender, length - sizeof ee));
        if (const std::optional<SocketAddress> a =
                SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&offender)))
            report.sender = a->ip;
        return report;
    }
    return std::nullopt;
}

// A wait on the socket until `deadline`, for the attempts that have nothing else to watch.
std::function<ConnectWait(int)> wait_until(std::chrono::steady_clock::time_point deadline) {
    return [deadline](int sock) {
        // Rounded up, so that a remainder of 0.3 ms waits 1 ms; rounded down it would be 0 and end
        // the attempt early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ConnectWait::TimedOut;
        pollfd pfd{sock, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        // An interrupted poll goes round again with the time left worked out anew, so signals do
        // not extend the deadline. An error or hang-up on the socket also makes poll return 1 and
        // counts as writable; SO_ERROR then tells success from failure.
        if (n < 0) return errno == EINTR ? ConnectWait::Again : ConnectWait::Failed;
        return n == 0 ? ConnectWait::Again : ConnectWait::Writable;  // the deadline check decides
    };
}

ConnectProbe attempt(const SocketAddress& address, std::chrono::milliseconds timeout, bool report) {
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    ConnectProbe probe;
    const auto wait = wait_until(std::chrono::steady_clock::now() + timeout);
    // The connection is closed at once: only the outcome was asked for.
    probe.outcome =
        open_connection(reinterpret_cast<const sockaddr*>(&storage), length, wait, report ? &probe : nullptr).outcome;
    return probe;
}

}  // namespace

OpenedConnection open_connection(const sockaddr* address, socklen_t length,
                                 const std::function<ConnectWait(int socket)>& wait, ConnectProbe* probe) {
    using Clock = std::chrono::steady_clock;
    OpenedConnection opened;
    ConnectOutcome& outcome = opened.outcome;
    UniqueFd sock(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        outcome.error = errno;
        if (probe) probe->outcome = outcome;
        return opened;
    }
    // This must come before connect, or an error answering the first packet could arrive while the
    // kernel is not yet keeping reports.
    if (probe) {
        const int on = 1;
        // Without the error reports the attempt still runs; it only tells less.
        if (address->sa_family == AF_INET) {
            (void)::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        } else {
            (void)::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        }
    }
    const Clock::time_point start = Clock::now();
    // Every ending after the socket exists passes through here. The error queue is read while the
    // socket is still open, and the socket is handed over only on success; otherwise it closes
    // when the function returns.
    const auto finish = [&](int error, bool timed_out) {
        outcome.elapsed = Clock::now() - start;
        outcome.error = error;
        outcome.timed_out = timed_out;
        if (probe) {
            probe->icmp = queued_icmp(sock.get());
            probe->outcome = outcome;
        }
        if (outcome.connected()) opened.socket = std::move(sock);
        // The result is captured by reference, so returning it without the move would ask for a
        // copy.
        return std::move(opened);
    };
    const bool at_once = ::connect(sock.get(), address, length) == 0;
    // EINPROGRESS is the normal answer of a non-blocking connect. Any other error, such as
    // ENETUNREACH, ends the attempt here, before it is marked as sent.
    if (!at_once && errno != EINPROGRESS) return finish(errno, false);
    // The kernel has picked a route and a local address by now, so the source is known even if the
    // attempt later times out.
    if (probe) {
        probe->sent = true;
        sockaddr_storage own{};
        socklen_t own_length = sizeof own;
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
            if (const auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&own)))
                probe->source = a->ip;
        }
    }
    if (at_once) return finish(0, false);
    for (;;) {
        switch (wait(sock.get())) {
            case ConnectWait::Again:
                continue;
            case ConnectWait::TimedOut:
                return finish(ETIMEDOUT, true);
            case ConnectWait::Failed:
                // A wait that reports Failed must leave its reason in errno, which is read here.
                return finish(errno, false);
            case ConnectWait::Writable:
                break;
        }
        // Writable means only that the attempt is over. SO_ERROR holds its result: 0 for a
        // connection, or an error such as ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return finish(errno, false);
        return finish(err, false);
    }
}

ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout) {
    return attempt(address, timeout, false).outcome;
}

ConnectProbe probe_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    return attempt(address, timeout, true);
}

std::optional<InterfaceState> interface_holding(const IpAddress& address) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<InterfaceState> found;
    for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
        // An entry may have no address or one of another family, such as AF_PACKET; both give
        // nullopt and are passed over.
        const std::optional<SocketAddress> a = SocketAddress::from_sockaddr(i->ifa_addr);
        if (a && a->ip == address) found = InterfaceState{i->ifa_name ? i->ifa_name : "", i->ifa_flags};
    }
    ::freeifaddrs(all);
    return found;
}

namespace {

// The names of the entries of a folder of /sys that begin with `prefix`, that prefix taken off.
std::vector<std::string> sys_entries(const std::filesystem::path& dir, std::string_view prefix = {}) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives no names, and an error on the way ends the walk with
    // those found so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with(prefix)) names.push_back(name.substr(prefix.size()));
    }
    // Directory order is not defined; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// One attribute of /sys (a page at most), its line end gone; empty when it cannot be read.
std::string sys_attribute(const std::filesystem::path& file) {
    try {
        std::string text = read_regular_file(file, 4096);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    } catch (const IoError&) {
        return {};
    }
}

BridgePort port_state(const std::filesystem::path& sys_class_net, const std::string& name) {
    BridgePort port{name, false, false};
    const std::string flags = sys_attribute(sys_class_net / name / "flags");  // "0x1003"
    std::string_view digits = flags;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    unsigned long value = 0;
    // from_chars takes no "0x", hence the prefix removed above. The whole text must be digits:
    // "0x1003" has the IFF_UP bit set and counts as up, while an empty or malformed value counts
    // as down.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    port.up = ec == std::errc() && end == digits.data() + digits.size() && (value & IFF_UP) != 0;
    // The kernel refuses to read carrier while an interface is down; the empty text that results
    // counts as no carrier.
    port.carrier = sys_attribute(sys_class_net / name / "carrier") == "1";
    return port;
}

}  // namespace

std::vector<BridgeState> bridges_below(const std::string& interface,
                                       const std::filesystem::path& sys_class_net) {
    std::vector<BridgeState> bridges;
    std::vector<std::string> seen;
    std::vector<std::string> level{interface};
    // Walks breadth first, so nearer bridges come first in the result. Depth 0 is the interface
    // itself: for a VLAN device with an entry "lower_br0", br0 is examined at depth 1.
    for (int depth = 0; depth <= LOWER_DEVICE_LEVELS && !level.empty(); ++depth) {
        std::vector<std::string> below;
        for (const std::string& device : level) {
            // A name from /sys is one path part; a loop of lower links ends at its first repeat.
            if (device.empty() || device.find('/') != std::string::npos || device == "." || device == ".." ||
                std::find(seen.begin(), seen.end(), device) != seen.end())
                continue;
            // The list spans all levels, so a device reached by two paths is also reported once.
            seen.push_back(device);
            const std::filesystem::path dir = sys_class_net / device;
            std::error_code ec;
            if (std::filesystem::is_directory(dir / "bridge", ec)) {
                BridgeState bridge{device, {}};
                for (const std::string& port : sys_entries(dir / "brif"))
                    bridge.ports.push_back(port_state(sys_class_net, port));
                bridges.push_back(std::move(bridge));
            }
            for (std::string& lower : sys_entries(dir, "lower_")) below.push_back(std::move(lower));
        }
        level = std::move(below);
    }
    return bridges;
}

}  // namespace karvo
