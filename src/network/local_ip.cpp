/*
 * Finds the host's IPv4 address by asking the kernel which route it would take to a fixed outside
 * destination. get_local_ip drives it: ask_route sends one request on its own netlink socket and
 * keeps receiving until parse_route_reply recognises an answer to it. The route's preferred source
 * address wins; without one, the first IPv4 address of the outgoing interface is used. Failures
 * leave as KarvoError, worded by one of two helpers that never return.
 */
#include "network/local_ip.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace karvo::network {

namespace {

// Any address outside the ranges a host routes on its own; only the route to it is asked for.
constexpr std::array<std::uint8_t, 4> kOutsideDestination = {1, 0, 0, 1};
// A constant is enough: ask_route opens a new socket for each query and sends a single request on
// it.
constexpr std::uint32_t kSeq = 1;
// Bounds each poll, not the whole exchange: an interrupted wait or a message that is no answer
// starts it anew.
constexpr int kReplyWaitMs = 2000;

[[noreturn]] void not_found() {
    throw KarvoError::network("Failed to get local IP: " + std::string(LOCAL_IP_NOT_FOUND));
}

[[noreturn]] void query_failed(int err) {
    throw KarvoError::network("Failed to get local IP: " + std::string(LOCAL_IP_QUERY_FAILED) +
                              os_error_text(err));
}

// Copies instead of casting the pointer, so p needs no alignment for T. The caller has already
// checked that sizeof(T) bytes are there.
template <typename T>
T read_at(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// `length` counts from the start of the rtmsg and must cover at least that struct;
// parse_route_reply checks this before the call.
void read_route_attributes(const std::uint8_t* body, std::size_t length, RouteReply& reply) {
    const auto rt = read_at<rtmsg>(body);
    std::size_t at = NLMSG_ALIGN(sizeof(rtmsg));
    while (at + sizeof(rtattr) <= length) {
        const auto attr = read_at<rtattr>(body + at);
        // rta_len includes the attribute's own header. A smaller value would make the size below
        // wrap around, and zero would keep the loop in place; a larger one than the rest would
        // read past the message. Whatever was read before the break stays in `reply`.
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > length - at) break;
        const std::uint8_t* payload = body + at + RTA_LENGTH(0);
        // For an IPv4 address rta_len is 8 and the header takes 4, which leaves the 4 bytes tested
        // below.
        const std::size_t size = attr.rta_len - RTA_LENGTH(0);
        if (attr.rta_type == RTA_PREFSRC && rt.rtm_family == AF_INET && size == 4) {
            reply.prefsrc = IpAddress::v4(payload[0], payload[1], payload[2], payload[3]);
        } else if (attr.rta_type == RTA_OIF && size == sizeof(int)) {
            reply.oif = read_at<int>(payload);
        }
        // Attributes start on 4-byte boundaries, so a length of 5 advances by 8. The padding may
        // carry `at` past `length`, which ends the loop.
        at += RTA_ALIGN(attr.rta_len);
    }
}

// The first IPv4 address of the interface with that index.
std::optional<IpAddress> first_ipv4_of(int index) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) query_failed(errno);
    // Frees the list on each way out; the address is returned by value and does not point into it.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, with ifa_addr null.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
        // An address label ("eth0:1") names its interface before the colon.
        std::string name(i->ifa_name);
        if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        // if_nametoindex gives 0 for a name that no longer exists, and real indexes start at 1, so
        // a vanished interface does not match.
        if (static_cast<int>(::if_nametoindex(name.c_str())) != index) continue;
        std::uint8_t b[4];
        std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        return IpAddress::v4(b[0], b[1], b[2], b[3]);
    }
    return std::nullopt;
}

// Returns only an answered reply. An error reported by the kernel stays in reply.error for the
// caller to sort out; failures of the socket calls and the time-out throw here.
RouteReply ask_route() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) query_failed(errno);

    struct {
        nlmsghdr header;
        rtmsg route;
        alignas(NLMSG_ALIGNTO) std::uint8_t attributes[RTA_SPACE(4)];
    } request{};
    // 16 bytes of header, 12 of rtmsg and 8 for one attribute with a 4-byte address: 36 in all,
    // matching the struct's layout.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = kSeq;
    request.route.rtm_family = AF_INET;
    // All 32 bits count: the route to this one host is wanted, not to a network.
    request.route.rtm_dst_len = 32;
    rtattr dst{static_cast<unsigned short>(RTA_LENGTH(4)), RTA_DST};
    std::memcpy(request.attributes, &dst, sizeof dst);
    std::memcpy(request.attributes + RTA_LENGTH(0), kOutsideDestination.data(), 4);

    // nl_pid stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        query_failed(errno);

    alignas(nlmsghdr) std::uint8_t buffer[16384];
    for (;;) {
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kReplyWaitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            query_failed(errno);
        }
        // poll sets no errno when time runs out, so the error is supplied here.
        if (ready == 0) query_failed(ETIMEDOUT);
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            query_failed(errno);
        }
        const RouteReply reply =
            parse_route_reply(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), kSeq);
        if (reply.answered) return reply;
    }
}

}  // namespace

RouteReply parse_route_reply(std::span<const std::uint8_t> bytes, std::uint32_t seq) {
    RouteReply reply;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= bytes.size()) {
        const auto header = read_at<nlmsghdr>(bytes.data() + offset);
        // The same guard as for attributes: a length below the header's would wrap around or stall
        // the loop, and one beyond the buffer would read outside it.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size() - offset) break;
        const std::uint8_t* body = bytes.data() + offset + NLMSG_HDRLEN;
        const std::size_t length = header.nlmsg_len - NLMSG_HDRLEN;
        if (header.nlmsg_seq == seq) {
            if (header.nlmsg_type == NLMSG_ERROR && length >= sizeof(nlmsgerr)) {
                const auto e = read_at<nlmsgerr>(body);
                // An error message with code 0 is an acknowledgement and does not count as an
                // answer.
                if (e.error != 0) {
                    // The kernel sends the errno negated: -101 becomes 101, ENETUNREACH on Linux.
                    reply.error = -e.error;
                    reply.answered = true;
                }
            } else if (header.nlmsg_type == RTM_NEWROUTE && length >= sizeof(rtmsg)) {
                reply.answered = true;
                read_route_attributes(body, length, reply);
            }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return reply;
}

std::string get_local_ip() {
    const RouteReply reply = ask_route();
    // No route is reported as "not found", unlike other kernel errors, which carry their system
    // text.
    if (reply.error == ENETUNREACH || reply.error == EHOSTUNREACH) not_found();
    if (reply.error != 0) query_failed(reply.error);
    if (reply.prefsrc) return reply.prefsrc->to_string();
    if (reply.oif) {
        if (auto ip = first_ipv4_of(*reply.oif)) return ip->to_string();
    }
    not_found();
}

}  // namespace karvo::network
