// Socket addresses and the connection attempt with a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/socket_address.hpp"
#include "base/tcp_connect.hpp"
#include "netns.hpp"

namespace karvo {
namespace {

// Checks address text by parsing it and printing it back, then drives a deadline-bound connect
// against a real IPv6 loopback socket. One socket serves both connect outcomes: it is bound first,
// refused while not listening, then accepted once it listens, so the order of steps matters. The
// connect test skips where the namespace or the loopback address is unavailable.
TEST(SocketAddress, StrictNumericForms) {
    const std::pair<const char*, const char*> good[] = {
        {"192.0.2.1:80", "192.0.2.1:80"},
        {"[::1]:22", "[::1]:22"},
        {"[2001:0DB8::0:1]:4130", "[2001:db8::1]:4130"},
        {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.1:00080", "10.0.0.1:80"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
    };
    for (const auto& [text, canonical] : good) {
        const auto a = SocketAddress::parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(a->to_string(), canonical);
    }
    // Without brackets, "::1:22" is itself a valid IPv6 address, so the port would be ambiguous.
    // Port 65536 is one past the 16-bit range.
    for (const char* text : {"::1", "::1:22", "[::1]", "[::1]:", "[1.2.3.4]:80", "1.2.3.4", "1.2.3.4:65536",
                             "1.2.3.4:+80", "1.2.3.4:-1", "01.2.3.4:80", "localhost:22", " 1.2.3.4:80",
                             "1.2.3.4:80 ", "[fe80::1%eth0]:80", "", ":80"}) {
        EXPECT_FALSE(SocketAddress::parse(text)) << text;
    }
}

TEST(TcpConnect, Ipv6LoopbackAndRefusal) {
    test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // The zeroed address asked for port 0, so the kernel picked a free one; it is read back here
    // in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const SocketAddress target{*IpAddress::parse("::1"), ntohs(a.sin6_port)};

    ConnectOutcome refused = connect_with_deadline(target, std::chrono::seconds(2));  // bound, not listening
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.error, ECONNREFUSED);
    EXPECT_FALSE(refused.timed_out);

    // No accept is needed: the kernel completes the handshake from the listen backlog.
    ASSERT_EQ(::listen(fd, 4), 0);
    const ConnectOutcome ok = connect_with_deadline(target, std::chrono::seconds(2));
    EXPECT_TRUE(ok.connected());
    EXPECT_GT(ok.elapsed.count(), 0);
    ::close(fd);
}

}  // namespace
}  // namespace karvo
