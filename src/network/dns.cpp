#include "network/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.hpp"

namespace karvo::network::dns {

namespace {

constexpr std::string_view kTarget = "karvo_network::dns";
using Clock = std::chrono::steady_clock;

struct Query {
    bool v6 = false;
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<IpAddress> addresses;
};

extern "C" void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS) return;
    constexpr int kMax = 64;
    int n = kMax;
    if (!q->v6) {
        ares_addrttl ttls[kMax];
        q->status = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
        if (q->status != ARES_SUCCESS) return;
        for (int i = 0; i < n; ++i) {
            std::uint8_t b[4];
            std::memcpy(b, &ttls[i].ipaddr, 4);
            q->addresses.push_back(IpAddress::v4(b[0], b[1], b[2], b[3]));
        }
    } else {
        ares_addr6ttl ttls[kMax];
        q->status = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
        if (q->status != ARES_SUCCESS) return;
        for (int i = 0; i < n; ++i) {
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &ttls[i].ip6addr, 16);
            q->addresses.push_back(IpAddress::v6(b));
        }
    }
    // A reply that parses but holds only other records (a CNAME alone) has no address.
    if (q->addresses.empty()) q->status = ARES_ENODATA;
}

class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (channel_ != nullptr) ares_destroy(channel_);
    }
    ares_channel* out() { return &channel_; }
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

int library_status() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

// A channel that knows exactly one server over one transport. Every option that the host's
// configuration could otherwise supply is set, so nothing is taken from resolv.conf or the
// environment.
int open_channel(Channel& channel, const NameServer& server, std::chrono::milliseconds timeout) {
    ares_options opts{};
    int mask = 0;
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    if (server.transport == Transport::Tcp) opts.flags |= ARES_FLAG_USEVC;
    mask |= ARES_OPT_FLAGS;
    opts.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    mask |= ARES_OPT_TIMEOUTMS;
    opts.tries = 1;
    mask |= ARES_OPT_TRIES;
    opts.ndots = 1;
    mask |= ARES_OPT_NDOTS;
    opts.servers = nullptr;
    opts.nservers = 0;
    mask |= ARES_OPT_SERVERS;
    opts.domains = nullptr;
    opts.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
    char lookups[] = "b";
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    opts.sortlist = nullptr;
    opts.nsort = 0;
    mask |= ARES_OPT_SORTLIST;
    char no_file[] = "/dev/null";
    opts.resolvconf_path = no_file;
    mask |= ARES_OPT_RESOLVCONF;
    mask |= ARES_OPT_NOROTATE;
    if (int rc = ares_init_options(channel.out(), &opts, mask); rc != ARES_SUCCESS) return rc;

    ares_addr_port_node node{};
    node.next = nullptr;
    const auto& bytes = server.address.bytes();
    if (server.address.is_v4()) {
        node.family = AF_INET;
        std::memcpy(&node.addr.addr4, bytes.data(), 4);
    } else {
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, bytes.data(), 16);
    }
    node.udp_port = server.port;
    node.tcp_port = server.port;
    return ares_set_servers_ports(channel.get(), &node);
}

// Drives the channel until both queries have ended, one has found an address, or `deadline`.
// False when the deadline came first.
bool drive(ares_channel channel, const Query& a, const Query& aaaa, Clock::time_point deadline) {
    while (!(a.done && aaaa.done) && a.addresses.empty() && aaaa.addresses.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;

        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
        }
        timeval most{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
        timeval wait{};
        const timeval* t = ares_timeout(channel, &most, &wait);
        const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, count, ms);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the time-outs
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & POLLOUT) != 0;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    return true;
}

std::string server_text(const NameServer& s) {
    const std::string ip = s.address.is_v4() ? s.address.to_string() : "[" + s.address.to_string() + "]";
    return ip + ":" + std::to_string(s.port) + (s.transport == Transport::Tcp ? " (TCP)" : " (UDP)");
}

}  // namespace

std::vector<NameServer> public_name_servers() {
    std::vector<NameServer> out;
    for (const char* text : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}) {
        const IpAddress ip = *IpAddress::parse(text);
        out.push_back({ip, 53, Transport::Udp});
        out.push_back({ip, 53, Transport::Tcp});
    }
    return out;
}

LookupResult lookup_ip(std::string_view name, std::span<const NameServer> servers,
                       const LookupOptions& options) {
    LookupResult result;
    if (const int rc = library_status(); rc != ARES_SUCCESS) {
        result.error = std::string("cannot initialise the resolver: ") + ares_strerror(rc);
        return result;
    }
    const std::string query_name(name);
    const Clock::time_point end = Clock::now() + options.query_timeout * std::max(options.attempts, 1);
    result.error = "no name server to ask";

    for (const NameServer& server : servers) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            result.error = "timed out";
            break;
        }
        const Clock::time_point deadline = std::min(end, now + options.query_timeout);
        const auto budget = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);

        // The queries outlive the channel: destroying it ends them through their callback.
        Query a, aaaa;
        aaaa.v6 = true;
        Channel channel;
        if (const int rc = open_channel(channel, server, budget); rc != ARES_SUCCESS) {
            result.error = server_text(server) + ": " + ares_strerror(rc);
            log::debug(kTarget, result.error);
            continue;
        }
        ares_query(channel.get(), query_name.c_str(), ns_c_in, ns_t_a, on_answer, &a);
        ares_query(channel.get(), query_name.c_str(), ns_c_in, ns_t_aaaa, on_answer, &aaaa);
        const bool in_time = drive(channel.get(), a, aaaa, deadline);

        if (!a.addresses.empty() || !aaaa.addresses.empty()) {
            result.addresses = a.addresses;
            result.addresses.insert(result.addresses.end(), aaaa.addresses.begin(), aaaa.addresses.end());
            result.error.clear();
            return result;
        }
        if (!in_time) {
            result.error = server_text(server) + ": timed out";
            log::debug(kTarget, result.error);
            continue;
        }
        // The name does not exist, or has no address: the answer is the same at every server.
        const bool no_name = a.status == ARES_ENOTFOUND || aaaa.status == ARES_ENOTFOUND;
        const bool no_data = a.status == ARES_ENODATA && aaaa.status == ARES_ENODATA;
        const int status = a.status != ARES_SUCCESS ? a.status : aaaa.status;
        result.error = server_text(server) + ": " + ares_strerror(no_name ? ARES_ENOTFOUND : status);
        log::debug(kTarget, result.error);
        if (no_name || no_data) return result;
    }
    return result;
}

}  // namespace karvo::network::dns
