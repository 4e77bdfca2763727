/*
 * Checks the UDP helpers and the flag that ends their waits, on real loopback sockets. Each socket
 * is bound to port 0 and asked for the port the kernel gave it, so runs side by side do not
 * collide. A receiver first waits until it is readable and then reads without blocking, and an
 * EAGAIN at the end shows that its queue is empty. The flag has to be set before such a wait,
 * since a cleared one ends it as stopped.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "base/run_flag.hpp"
#include "base/udp.hpp"

namespace karvo {
namespace {

// Each accepted text is printed back in its standard form, so the second column also pins the
// clean-up: port "09200" loses its leading zero and "2001:DB8" its capitals. A refused text gives
// no address rather than an error.
TEST(SocketAddress, ReadsIpLiteralsAndPortsOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"192.0.2.1:9200", "192.0.2.1:9200"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.2:65535", "10.0.0.2:65535"},
        {"10.0.0.2:09200", "10.0.0.2:9200"},
        {"[2001:DB8::1]:9200", "[2001:db8::1]:9200"},
        {"[::1]:1", "[::1]:1"},
        {"peer.example:9200", std::nullopt},  // no name is resolved
        {"localhost:9200", std::nullopt},
        {"2001:db8::1:9200", std::nullopt},  // IPv6 without brackets
        {"[192.0.2.1]:9200", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"192.0.2.1:", std::nullopt},
        {"192.0.2.1:65536", std::nullopt},
        {"192.0.2.1:-1", std::nullopt},
        {"192.0.2.1:+1", std::nullopt},
        {" 192.0.2.1:1", std::nullopt},
        {"[::1]9200", std::nullopt},
        {":9200", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto a = udp::SocketAddress::parse(text);
        EXPECT_EQ(a ? std::optional(a->to_string()) : std::nullopt, expected) << text;
    }
}

// set() answers whether the flag was set already, so the first call on a fresh flag gives false
// and the second true. A pause gives true when its time ran out with the flag still set, and false
// when the flag was cleared.
TEST(RunFlag, ClearingWakesAPauseAndAWait) {
    RunFlag flag;
    EXPECT_FALSE(flag.set());
    EXPECT_TRUE(flag.set());
    EXPECT_TRUE(flag.pause(std::chrono::milliseconds(1)));
    // A deadline already past returns at once; one ahead is slept out, not measured from the call.
    EXPECT_TRUE(flag.pause_until(std::chrono::steady_clock::now() - std::chrono::hours(1)));
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    EXPECT_TRUE(flag.pause_until(due));
    EXPECT_GE(std::chrono::steady_clock::now(), due);

    // The pause asks for an hour and must end within a minute: the gap is wide enough that a slow
    // machine does not fail the test, while a missed wake-up does. Should the clear come before
    // the pause begins, the pause must give false all the same.
    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flag.clear();
    });
    EXPECT_FALSE(flag.pause(std::chrono::hours(1)));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));

    // Cleared, it stays awake until set again: no wait blocks.
    UniqueFd socket = udp::bind(*udp::SocketAddress::parse("127.0.0.1:0"));
    // Nothing is ever sent to this socket and its deadline is an hour away, so only the cleared
    // flag can end the wait.
    EXPECT_EQ(wait_readable(socket.get(), std::chrono::steady_clock::now() + std::chrono::hours(1), flag),
              WaitResult::Stopped);
    // Set again, the flag no longer ends the wait, and the deadline of now does, with a result of
    // its own.
    flag.set();
    EXPECT_EQ(wait_readable(socket.get(), std::chrono::steady_clock::now(), flag), WaitResult::TimedOut);
}

TEST(Udp, DatagramsBetweenConnectedAndBoundSockets) {
    UniqueFd in = udp::bind(*udp::SocketAddress::parse("127.0.0.1:0"));
    const udp::SocketAddress to = udp::local_address(in.get());
    UniqueFd out = udp::bind(*udp::SocketAddress::parse("0.0.0.0:0"));
    udp::connect(out.get(), to);
    EXPECT_EQ(udp::send(out.get(), "hello"), std::nullopt);

    // One byte shorter than "hello": the read returns four bytes and the fifth is lost with its
    // datagram, so the next read finds nothing rather than "o".
    char buf[4];
    RunFlag flag;
    flag.set();
    ASSERT_EQ(wait_readable(in.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30), flag),
              WaitResult::Readable);
    const auto got = udp::receive(in.get(), buf, sizeof buf);
    ASSERT_TRUE(std::holds_alternative<udp::Datagram>(got));
    EXPECT_EQ(std::get<udp::Datagram>(got).size, 4u);  // cut to the buffer
    EXPECT_EQ(std::get<udp::Datagram>(got).source, IpAddress::v4(127, 0, 0, 1));
    EXPECT_EQ(std::string(buf, 4), "hell");
    EXPECT_EQ(std::get<int>(udp::receive(in.get(), buf, sizeof buf)), EAGAIN);

    // An IPv4 socket cannot reach an IPv6 peer.
    try {
        udp::connect(out.get(), *udp::SocketAddress::parse("[2001:db8::1]:9200"));
        ADD_FAILURE() << "connected";
    } catch (const IoError& e) {
        EXPECT_EQ(e.raw_os_error(), EAFNOSUPPORT);
    }
}

// The kernel sieve: a stranger's datagrams never queue, the peer's do, whatever the family of the
// socket (a dual-stack socket sees IPv4 senders with IPv4 headers).
TEST(Udp, OnlyThePeersDatagramsAreQueued) {
    struct Case {
        const char* bind;
        const char* peer;      // the address the sieve accepts, bound by the peer's socket
        const char* stranger;  // another sender, bound likewise
        const char* to;        // where both send, the port added
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.2", "127.0.0.3", "127.0.0.1"},
        {"[::]:0", "::1", "127.0.0.1", "::1"},
        {"[::]:0", "127.0.0.2", "::1", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " accepting " + c.peer);
        UniqueFd in;
        try {
            in = udp::bind(*udp::SocketAddress::parse(c.bind));
        } catch (const IoError&) {
            continue;  // no IPv6 on this host
        }
        // The sieve is put on before any sender exists, so no datagram can be queued ahead of it.
        udp::accept_only_from(in.get(), *IpAddress::parse(c.peer));
        const std::uint16_t port = udp::local_address(in.get()).port;
        // The socket is bound to `from` so that its datagrams carry that source address, the one
        // thing the sieve tells senders apart by here. The case's `to` counts for IPv6 senders
        // alone.
        auto sender = [&](const char* from) {
            const auto ip = *IpAddress::parse(from);
            UniqueFd fd = udp::bind({ip, 0});
            const auto to = *IpAddress::parse(c.to);
            // An IPv4 sender reaches the dual-stack socket at its IPv4 loopback.
            udp::connect(fd.get(), {ip.is_v4() ? *IpAddress::parse("127.0.0.1") : to, port});
            return fd;
        };
        UniqueFd peer, stranger;
        try {
            peer = sender(c.peer);
            stranger = sender(c.stranger);
        } catch (const IoError&) {
            continue;
        }
        // The first letter picks the socket. The stranger sends before the peer each time, so a
        // datagram of its that got through would be read in place of "p1" or "p2".
        for (const char* text : {"s1", "p1", "s2", "p2"})
            ASSERT_EQ(udp::send((text[0] == 'p' ? peer : stranger).get(), text), std::nullopt);

        RunFlag flag;
        flag.set();
        for (const char* want : {"p1", "p2"}) {
            ASSERT_EQ(wait_readable(in.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30), flag),
                      WaitResult::Readable);
            char buf[8];
            const auto got = udp::receive(in.get(), buf, sizeof buf);
            ASSERT_TRUE(std::holds_alternative<udp::Datagram>(got));
            EXPECT_EQ(std::string(buf, std::get<udp::Datagram>(got).size), want);
        }
        char buf[8];
        EXPECT_EQ(std::get<int>(udp::receive(in.get(), buf, sizeof buf)), EAGAIN);
    }
}

}  // namespace
}  // namespace karvo
