#include "network/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.hpp"

namespace karvo::network::dns {

namespace {

constexpr std::string_view kDnsLog = "karvo_network::dns";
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
    ~Channel() { close(); }
    ares_channel* out() { return &channel_; }
    ares_channel get() const { return channel_; }
    // Ends the channel's queries (through their callbacks) and closes its sockets.
    void close() {
        if (channel_ != nullptr) ares_destroy(channel_);
        channel_ = nullptr;
    }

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

namespace {

// One server being asked: its two queries and its channel. The queries outlive the channel, whose
// end calls back into them.
struct Asking {
    const NameServer* server = nullptr;
    Clock::time_point started;
    Clock::time_point deadline;  // its own time-out, within the look-up's
    Query a, aaaa;
    Channel channel;
    bool active = true;
};

// What one server's answers so far decide.
enum class Verdict { Pending, Found, NoAddress, Failed };

// A query the server itself failed (refused, SERVFAIL, a socket error), as against one it
// answered that the name has no address.
bool server_failed(const Query& q) {
    return q.done && q.status != ARES_SUCCESS && q.status != ARES_ENODATA && q.status != ARES_ENOTFOUND;
}

Verdict verdict(const Asking& s) {
    if (!s.a.addresses.empty() || !s.aaaa.addresses.empty()) return Verdict::Found;
    // One failed query is the server's failure: a refused datagram may end one of the two queries
    // and leave the other waiting for an answer that never comes.
    if (server_failed(s.a) || server_failed(s.aaaa)) return Verdict::Failed;
    if (!(s.a.done && s.aaaa.done)) return Verdict::Pending;
    // The name does not exist, or has no address: the answer is the same at every server.
    return Verdict::NoAddress;
}

std::string failure_text(const Asking& s) {
    int status = s.a.status == ARES_ENOTFOUND || s.aaaa.status == ARES_ENOTFOUND ? ARES_ENOTFOUND : ARES_ENODATA;
    if (server_failed(s.aaaa)) status = s.aaaa.status;
    if (server_failed(s.a)) status = s.a.status;
    return server_text(*s.server) + ": " + ares_strerror(status);
}

// The sockets of every server being asked, polled together; each readiness goes to its channel,
// and every channel sees its time-outs.
void drive_once(std::vector<std::unique_ptr<Asking>>& asking, Clock::time_point wake) {
    std::vector<pollfd> fds;
    std::vector<Asking*> owner;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(wake - Clock::now(), Clock::duration::zero()));
    timeval most{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    for (const auto& s : asking) {
        if (!s->active) continue;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(s->channel.get(), socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events == 0) continue;
            fds.push_back(pollfd{socks[i], events, 0});
            owner.push_back(s.get());
        }
        timeval wait{};
        most = *ares_timeout(s->channel.get(), &most, &wait);
    }
    const int ms = static_cast<int>(most.tv_sec * 1000 + (most.tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), ms);
    std::vector<Asking*> served;
    if (ready > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & POLLOUT) != 0;
            ares_process_fd(owner[i]->channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
            served.push_back(owner[i]);
        }
    }
    for (const auto& s : asking) {
        // The time-outs of the channels that had nothing to read.
        if (s->active && std::find(served.begin(), served.end(), s.get()) == served.end())
            ares_process_fd(s->channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

}  // namespace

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

    // The servers are asked in their order, each given its own time-out; the next one is asked
    // beside those still listening once the newest has been silent for the hand-over, or at once
    // when it failed. So one silent server does not keep an answering one unasked.
    std::vector<std::unique_ptr<Asking>> asking;
    std::size_t next = 0;
    for (;;) {
        Clock::time_point now = Clock::now();
        while (next < servers.size() && now < end &&
               (asking.empty() || !asking.back()->active || now >= asking.back()->started + options.hand_over)) {
            auto& s = *asking.emplace_back(std::make_unique<Asking>());
            s.server = &servers[next++];
            s.started = now;
            s.deadline = std::min(end, now + options.query_timeout);
            s.aaaa.v6 = true;
            const auto budget = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - now);
            if (const int rc = open_channel(s.channel, *s.server, budget); rc != ARES_SUCCESS) {
                s.active = false;
                result.error = server_text(*s.server) + ": " + ares_strerror(rc);
                log::debug(kDnsLog, result.error);
                continue;
            }
            ares_query(s.channel.get(), query_name.c_str(), ns_c_in, ns_t_a, on_answer, &s.a);
            ares_query(s.channel.get(), query_name.c_str(), ns_c_in, ns_t_aaaa, on_answer, &s.aaaa);
            now = Clock::now();
        }

        bool any_active = false;
        for (const auto& s : asking) {
            if (!s->active) continue;
            switch (verdict(*s)) {
                case Verdict::Found:
                    result.addresses = s->a.addresses;
                    result.addresses.insert(result.addresses.end(), s->aaaa.addresses.begin(),
                                            s->aaaa.addresses.end());
                    result.error.clear();
                    return result;
                case Verdict::NoAddress:
                    result.error = failure_text(*s);
                    log::debug(kDnsLog, result.error);
                    return result;
                case Verdict::Failed:
                    result.error = failure_text(*s);
                    break;
                case Verdict::Pending:
                    if (now < s->deadline) {
                        any_active = true;
                        continue;
                    }
                    result.error = server_text(*s->server) + ": timed out";
                    break;
            }
            log::debug(kDnsLog, result.error);
            s->active = false;
            s->channel.close();
        }
        if (!any_active && (next >= servers.size() || now >= end)) return result;
        // The newest failed: the next server is asked at once, beside any still listening.
        if (next < servers.size() && now < end && !asking.back()->active) continue;

        Clock::time_point wake = end;
        for (const auto& s : asking)
            if (s->active) wake = std::min(wake, s->deadline);
        if (next < servers.size() && asking.back()->active)
            wake = std::min(wake, asking.back()->started + options.hand_over);
        drive_once(asking, wake);
    }
}

}  // namespace karvo::network::dns
