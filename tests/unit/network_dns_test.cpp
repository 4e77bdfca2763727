// The DNS look-up against chosen servers only, with dnsmasq as the name server, in a network
// namespace of the test's own (so it may listen on port 53 and nothing outside is asked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// A socket on <address>:53 that never answers: UDP bound and never read, or TCP listening and
// never accepted.
class Silent {
public:
    Silent(const char* address, int type) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
    }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    ~Silent() { ::close(fd_); }

private:
    int fd_ = -1;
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
    const LookupOptions quick_{.query_timeout = 1s, .attempts = 2};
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

    // A name that does not exist is the same answer at every server: the silent one is not asked.
    Silent udp("127.0.0.7", SOCK_DGRAM);
    const NameServer two[] = {{ip("127.0.0.1"), 53, Transport::Udp}, {ip("127.0.0.7"), 53, Transport::Udp}};
    const auto start = Clock::now();
    r = lookup_ip("nx.invalid", two, quick_);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(Clock::now() - start, 900ms);
}

TEST_F(DnsLookup, SilentServerCostsOneTimeOut) {
    setenv("RES_OPTIONS", "timeout:30 attempts:5 rotate", 1);  // the caller's options hold
    Silent udp("127.0.0.5", SOCK_DGRAM);
    const NameServer servers[] = {{ip("127.0.0.5"), 53, Transport::Udp},
                                  {ip("127.0.0.1"), 53, Transport::Tcp}};
    const auto start = Clock::now();
    const LookupResult r = lookup_ip("karvo-test.invalid", servers, quick_);
    const auto took = Clock::now() - start;
    unsetenv("RES_OPTIONS");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1900ms);
}

TEST_F(DnsLookup, OneDeadlineForTheWholeList) {
    Silent udp("127.0.0.5", SOCK_DGRAM);
    Silent tcp("127.0.0.6", SOCK_STREAM);
    const NameServer servers[] = {{ip("127.0.0.5"), 53, Transport::Udp},
                                  {ip("127.0.0.6"), 53, Transport::Tcp},
                                  {ip("127.0.0.5"), 53, Transport::Udp},
                                  {ip("127.0.0.6"), 53, Transport::Tcp},
                                  {ip("127.0.0.1"), 53, Transport::Udp}};
    const auto start = Clock::now();
    // "localhost" too goes to the servers: no /etc/hosts, no answer of the resolver's own.
    const LookupResult r = lookup_ip("localhost", servers, quick_);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(r.ok());
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2900ms);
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
