// The DNS look-up against chosen servers only, with dnsmasq as the name server, in a network
// namespace of the test's own (so it may listen on port 53 and nothing outside is asked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/socket_address.hpp"
#include "base/tcp_connect.hpp"
#include "netns.hpp"
#include "network/dns.hpp"

extern char** environ;

namespace karvo::network::dns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

int bound_socket(const char* address, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ": " << std::strerror(errno);
    return fd;
}

// A socket on <address>:53 that never answers: UDP bound and never read, or TCP listening and
// never accepted. Afterwards it tells how often it was asked: the datagrams that came, or the
// connections made to it.
class Silent {
public:
    Silent(const char* address, int type) : type_(type), fd_(bound_socket(address, type)) {
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
    }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    ~Silent() { ::close(fd_); }

    int queries() {
        int n = 0;
        if (type_ == SOCK_DGRAM) {
            char buf[512];
            while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
            return n;
        }
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) ++n;
        return n;
    }

private:
    int type_;
    int fd_;
};

// A UDP name server that answers every query with `rcode` and nothing else (REFUSED, SERVFAIL).
class Refusing {
public:
    Refusing(const char* address, int rcode) : fd_(bound_socket(address, SOCK_DGRAM)) {
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this, rcode] {
            pollfd fds[] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
                unsigned char buf[512];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 12) continue;
                buf[2] |= 0x80;  // a response
                buf[3] = static_cast<unsigned char>((buf[3] & 0xF0) | rcode);
                ++queries_;
                ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    Refusing(const Refusing&) = delete;
    Refusing& operator=(const Refusing&) = delete;
    ~Refusing() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(fd_);
    }
    int queries() const { return queries_; }

private:
    int fd_;
    int stop_[2] = {-1, -1};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

class DnsLookup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_.why_not().empty()) GTEST_SKIP() << ns_.why_not();
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--conf-file=/dev/null",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1,::1",
                                         "--port=53",
                                         "--address=/karvo-test.invalid/127.0.0.2",
                                         "--address=/nx.invalid/",
                                         "--pid-file",
                                         "--user=root",
                                         "--log-facility=/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            GTEST_SKIP() << "dnsmasq cannot be started";
        }
        const SocketAddress tcp{ip("127.0.0.1"), 53};
        for (int i = 0; i < 100; ++i) {
            if (connect_with_deadline(tcp, 1s).connected()) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "dnsmasq did not start listening";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    test_support::FreshNetns ns_;
    pid_t pid_ = -1;
    const LookupOptions quick_{.query_timeout = 1s, .attempts = 2, .hand_over = 200ms};
    // Times that no test waits out: a look-up that ends well before them did not wait for them.
    static constexpr auto kLong = 20s;
};

TEST_F(DnsLookup, AnswersOverUdpAndTcpOnBothFamilies) {
    for (const NameServer& server :
         {NameServer{ip("127.0.0.1"), 53, Transport::Udp}, NameServer{ip("127.0.0.1"), 53, Transport::Tcp},
          NameServer{ip("::1"), 53, Transport::Udp}, NameServer{ip("::1"), 53, Transport::Tcp}}) {
        const NameServer one[] = {server};
        const LookupResult r = lookup_ip("karvo-test.invalid", one, quick_);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.addresses, std::vector<IpAddress>{ip("127.0.0.2")});
    }
}

TEST_F(DnsLookup, RefusedAndUnknownNamesFail) {
    const NameServer one[] = {{ip("127.0.0.1"), 53, Transport::Udp}};
    LookupResult r = lookup_ip("elsewhere.example", one, quick_);  // no upstream: dnsmasq refuses
    EXPECT_FALSE(r.ok());

    // A name that does not exist is the same answer at every server: the next one is not asked.
    Silent udp("127.0.0.7", SOCK_DGRAM);
    const NameServer two[] = {{ip("127.0.0.1"), 53, Transport::Udp}, {ip("127.0.0.7"), 53, Transport::Udp}};
    r = lookup_ip("nx.invalid", two, {.query_timeout = kLong, .attempts = 1, .hand_over = kLong});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(udp.queries(), 0);
}

// A server that fails at once (nothing listening, an answer REFUSED or SERVFAIL) hands over at
// once, not after the hand-over time, also while an earlier silent one is still listening (its
// time-out, as long as the hand-over of the others, is not waited for either).
TEST_F(DnsLookup, FailureHandsOverAtOnce) {
    Refusing refused("127.0.0.8", 5);
    Refusing servfail("127.0.0.9", 2);
    Silent silent("127.0.0.6", SOCK_DGRAM);
    const struct {
        const char* name;
        NameServer first;
        const Refusing* answerer;
        bool behind_silent;
    } cases[] = {
        {"nothing on TCP", {ip("127.0.0.10"), 53, Transport::Tcp}, nullptr, false},
        {"nothing on UDP", {ip("127.0.0.10"), 53, Transport::Udp}, nullptr, false},
        {"REFUSED", {ip("127.0.0.8"), 53, Transport::Udp}, &refused, false},
        {"SERVFAIL", {ip("127.0.0.9"), 53, Transport::Udp}, &servfail, false},
        {"nothing on UDP, a silent server listening", {ip("127.0.0.10"), 53, Transport::Udp}, nullptr, true},
    };
    for (const auto& c : cases) {
        const int before = c.answerer ? c.answerer->queries() : 0;
        std::vector<NameServer> servers = {c.first, {ip("127.0.0.1"), 53, Transport::Udp}};
        LookupOptions options{.query_timeout = kLong, .attempts = 2, .hand_over = kLong};
        if (c.behind_silent) {
            servers.insert(servers.begin(), {ip("127.0.0.6"), 53, Transport::Udp});
            options.hand_over = 300ms;
        }
        const auto start = Clock::now();
        const LookupResult r = lookup_ip("karvo-test.invalid", servers, options);
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
        EXPECT_LT(Clock::now() - start, kLong) << c.name;
        if (c.answerer) {
            EXPECT_GT(c.answerer->queries(), before) << c.name;
        }
        if (c.behind_silent) {
            EXPECT_EQ(silent.queries(), 2) << c.name;
        }
    }
}

// A silent server is given the hand-over, then the next is asked beside it: the query time-out
// (longer than any test waits) is not waited out.
TEST_F(DnsLookup, SilentServerCostsOneHandOver) {
    setenv("RES_OPTIONS", "timeout:30 attempts:5 rotate", 1);  // the caller's options hold
    Silent udp("127.0.0.5", SOCK_DGRAM);
    const NameServer servers[] = {{ip("127.0.0.5"), 53, Transport::Udp}, {ip("127.0.0.1"), 53, Transport::Tcp}};
    const LookupOptions options{.query_timeout = kLong, .attempts = 2, .hand_over = 300ms};
    const auto start = Clock::now();
    const LookupResult r = lookup_ip("karvo-test.invalid", servers, options);
    const auto took = Clock::now() - start;
    unsetenv("RES_OPTIONS");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(udp.queries(), 2);  // A and AAAA, asked first
    EXPECT_GE(took, options.hand_over);
    EXPECT_LT(took, options.query_timeout);
}

// One deadline holds for the whole list however many entries are silent, and every entry is asked
// beside those still listening. Each silent address drops what it is sent over UDP and TCP alike.
TEST_F(DnsLookup, OneDeadlineForTheWholeList) {
    const struct {
        const char* name;
        std::vector<const char*> silent;
        bool answering_last;
        LookupOptions options;
    } cases[] = {
        // Eight silent entries, as many as the public list has; none gets its own time-out in
        // full, the last ones are cut short by the deadline. The seven hand-overs take a tenth
        // of it, so that even a slow machine starts every entry before it.
        {"all silent",
         {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"},
         false,
         {.query_timeout = 4s, .attempts = 1, .hand_over = 50ms}},
        // Two hand-overs, then the answer: the deadline is not waited for.
        {"one silent address, then an answering one",
         {"127.0.0.11"},
         true,
         {.query_timeout = kLong, .attempts = 2, .hand_over = 300ms}},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Silent>> udp, tcp;
        std::vector<NameServer> servers;
        for (const char* a : c.silent) {
            udp.push_back(std::make_unique<Silent>(a, SOCK_DGRAM));
            tcp.push_back(std::make_unique<Silent>(a, SOCK_STREAM));
            servers.push_back({ip(a), 53, Transport::Udp});
            servers.push_back({ip(a), 53, Transport::Tcp});
        }
        if (c.answering_last) servers.push_back({ip("127.0.0.1"), 53, Transport::Udp});
        const auto start = Clock::now();
        // "localhost" too goes to the servers: no /etc/hosts, no answer of the resolver's own.
        const LookupResult r = lookup_ip(c.answering_last ? "karvo-test.invalid" : "localhost", servers, c.options);
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.ok(), c.answering_last) << c.name << ": " << r.error;
        for (std::size_t i = 0; i < udp.size(); ++i) {
            EXPECT_EQ(udp[i]->queries(), 2) << c.name << ": " << c.silent[i];
            EXPECT_EQ(tcp[i]->queries(), 1) << c.name << ": " << c.silent[i];
        }
        const auto deadline = c.options.query_timeout * c.options.attempts;
        if (c.answering_last) {
            EXPECT_GE(took, 2 * c.options.hand_over) << c.name;
            EXPECT_LT(took, deadline) << c.name;
        } else {
            EXPECT_GE(took, deadline) << c.name;
            EXPECT_LT(took, kLong) << c.name;  // only a guard against a look-up that never ends
        }
    }
}

TEST_F(DnsLookup, NoSearchDomainFromTheEnvironment) {
    setenv("LOCALDOMAIN", "karvo-test.invalid", 1);
    const NameServer one[] = {{ip("127.0.0.1"), 53, Transport::Udp}};
    const LookupResult r = lookup_ip("www", one, quick_);
    unsetenv("LOCALDOMAIN");
    EXPECT_FALSE(r.ok());  // www.karvo-test.invalid would have an address
}

TEST(DnsServers, FixedPublicListInOrder) {
    const std::vector<NameServer> list = public_name_servers();
    ASSERT_EQ(list.size(), 8u);
    const char* order[] = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].address.to_string(), order[i / 2]);
        EXPECT_EQ(list[i].port, 53);
        EXPECT_EQ(list[i].transport, i % 2 == 0 ? Transport::Udp : Transport::Tcp);
    }
}

}  // namespace
}  // namespace karvo::network::dns
