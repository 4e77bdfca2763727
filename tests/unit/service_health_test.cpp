/*
 * Checks how health verdicts follow from raw readings, and how a finished report is printed.
 * Memory, disk and HTTP verdicts are driven by tables of inputs and expected texts, so no real
 * memory figure, df run or curl run is involved. The TCP check is instead run against real
 * loopback sockets, which a small helper puts into a listening, refusing or stalled state before
 * the port is probed. A passing HTTP or TCP check must carry a latency, and a failing one must
 * not.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "service/health.hpp"

namespace karvo::service {
namespace {

TEST(MemoryCheck, SixteenGibIsTheLimit) {
    constexpr std::uint64_t gib = 1073741824ULL;
    struct Case {
        std::optional<std::uint64_t> bytes;
        bool passed;
        const char* message;
    };
    // The limit is inclusive: exactly 16 GiB passes and one byte more fails. Rounding to one
    // decimal hides that byte, so both texts read 16.0 GB and only the verdict and the prefix
    // differ. An absent reading passes.
    const Case cases[] = {
        {std::nullopt, true, "Unable to determine usage"},
        {0, true, "0.0 GB"},
        {gib + gib / 2, true, "1.5 GB"},
        {16 * gib, true, "16.0 GB"},
        {16 * gib + 1, false, "High usage: 16.0 GB"},
        {20 * gib, false, "High usage: 20.0 GB"},
    };
    for (const Case& c : cases) {
        const HealthCheck check = memory_check(c.bytes);
        EXPECT_EQ(check.name, "Memory");
        EXPECT_EQ(check.passed, c.passed) << c.message;
        EXPECT_EQ(check.message, c.message);
        EXPECT_FALSE(check.latency_ms);
    }
}

TEST(DiskCheck, FirstDataLineWithAFigureDecides) {
    const std::string header = "Filesystem      Size  Used Avail Use% Mounted on\n";
    struct Case {
        std::string output;
        bool passed;
        const char* message;
    };
    // Failure starts at 90 and the warning at 80, so 89 passes with a warning and 79 with the bare
    // figure. A row with "-" in the use column holds no figure and is passed over, which lets the
    // 95%% row after it decide. When no row yields a number, the check passes with OK.
    const Case cases[] = {
        {header + "/dev/sda1        20G   18G  2.0G  90% /var/lib/karvo\n", false, "Critical: 90% used"},
        {header + "/dev/sda1        20G   18G  2.0G 100% /\n", false, "Critical: 100% used"},
        {header + "/dev/sda1        20G   16G  4.0G  89% /\n", true, "Warning: 89% used"},
        {header + "/dev/sda1        20G   16G  4.0G  80% /\n", true, "Warning: 80% used"},
        {header + "/dev/sda1        20G   16G  4.0G  79% /\n", true, "79% used"},
        {header + "tmpfs           1.0M     0  1.0M   0% /var/lib/karvo\n", true, "0% used"},
        {header + "none               -     -     -    - /var/lib/karvo\n", true, "OK"},
        {header + "none  -  -  -  -  /\n/dev/sdb  1G  1G  0  95%% /\n", false, "Critical: 95% used"},
        // Only the first line with a figure is read.
        {header + "a 1 1 1 10% /\nb 1 1 1 99% /\n", true, "10% used"},
        {header, true, "OK"},
        {"", true, "OK"},
        {"/dev/sda1 20G 18G 2.0G 95% /\n", true, "OK"},  // the first line is always the header
        {header + "a 1 1 1 +85% /\n", true, "Warning: 85% used"},
        {header + "a 1 1 1 x% /\r\n", true, "OK"},
    };
    for (const Case& c : cases) {
        const HealthCheck check = disk_check_from_df(c.output);
        EXPECT_EQ(check.name, "Disk");
        EXPECT_EQ(check.passed, c.passed) << c.output;
        EXPECT_EQ(check.message, c.message) << c.output;
    }
}

TEST(HttpCheck, StatusCodeVerdicts) {
    struct Case {
        const char* code;
        ExitStatus curl;
        bool passed;
        const char* message;
    };
    const ExitStatus ok = ExitStatus::exited(0);
    // A bad code outranks curl's own exit: 500 with exit 28 is reported as HTTP 500, while 200
    // with the same exit becomes an incomplete answer. curl prints 000 when no response arrived,
    // and the match is on the whole text, so 0000 counts as an ordinary bad code.
    const Case cases[] = {
        {"200", ok, true, "Responding on port 3030"},
        {"204", ok, true, "Responding on port 3030"},
        {"301", ok, true, "Responding on port 3030"},
        // The status line came, the body did not: stalled until curl's limit, or cut off.
        {"200", ExitStatus::exited(28), false, "Port 3030 - Service error: Incomplete answer (curl exit status 28)"},
        {"301", ExitStatus::exited(18), false, "Port 3030 - Service error: Incomplete answer (curl exit status 18)"},
        {"200", ExitStatus::signaled(9), false,
         "Port 3030 - Service error: Incomplete answer (curl signal: 9 (SIGKILL))"},
        {"000", ExitStatus::exited(7), false, "Port 3030 - Service error: Connection refused"},
        {"404", ok, false, "Port 3030 - Service error: HTTP 404"},
        {"500", ExitStatus::exited(28), false, "Port 3030 - Service error: HTTP 500"},
        {"", ok, false, "Port 3030 - Service error: HTTP "},
        {"0000", ok, false, "Port 3030 - Service error: HTTP 0000"},
    };
    for (const Case& c : cases) {
        const HealthCheck check = http_check_from_code(3030, c.code, c.curl, 7);
        EXPECT_EQ(check.name, "REST API");
        EXPECT_EQ(check.passed, c.passed) << c.code;
        EXPECT_EQ(check.message, c.message) << c.code;
        // Only an answer has a latency to report.
        EXPECT_EQ(check.latency_ms, c.passed ? std::optional<std::uint64_t>(7) : std::nullopt) << c.code;
    }
}

TEST(HealthReportJson, LatencyLeftOutWhenAbsent) {
    HealthCheck with = HealthCheck::pass("P2P", "Listening on port 4130");
    // Zero is a measured value and must be printed; only a latency that was never set drops out of
    // the object.
    with.latency_ms = 0;
    HealthReport report{"validator-1",
                        false,
                        {HealthCheck::pass("Service", "Running for 1m 0s"), with,
                         HealthCheck::fail("Disk", "Critical: 95% used")},
                        "2026-12-15T20:14:26.120+00:00"};
    EXPECT_EQ(to_pretty_json(to_json(std::vector<HealthReport>{report})),
              "[\n"
              "  {\n"
              "    \"id\": \"validator-1\",\n"
              "    \"healthy\": false,\n"
              "    \"checks\": [\n"
              "      {\n"
              "        \"name\": \"Service\",\n"
              "        \"passed\": true,\n"
              "        \"message\": \"Running for 1m 0s\"\n"
              "      },\n"
              "      {\n"
              "        \"name\": \"P2P\",\n"
              "        \"passed\": true,\n"
              "        \"message\": \"Listening on port 4130\",\n"
              "        \"latency_ms\": 0\n"
              "      },\n"
              "      {\n"
              "        \"name\": \"Disk\",\n"
              "        \"passed\": false,\n"
              "        \"message\": \"Critical: 95% used\"\n"
              "      }\n"
              "    ],\n"
              "    \"timestamp\": \"2026-12-15T20:14:26.120+00:00\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(to_pretty_json(HealthReport{"x", true, {}, "t"}.to_json()["checks"]), "[]");
}

// A loopback socket on a port of the kernel's choosing.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one, so tests
        // running side by side do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The chosen port has to be read back from the socket, and it arrives in network byte
        // order.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // A negative backlog skips listen, which leaves the port reserved but refusing
        // connections.
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd_, backlog), 0);
        }
    }
    ~LoopbackSocket() {
        for (int fd : clients_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    // Connects until the accept queue is full: the next connect then never completes.
    void fill_backlog() {
        // Nothing here calls accept, so each completed handshake keeps its place in the queue. The
        // 64 tries bound the loop in case the kernel goes on taking connections.
        for (int i = 0; i < 64; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Stored at once, so the destructor also closes the connect that is left pending.
            clients_.push_back(c);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port_);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
            // A non-blocking connect normally returns before the handshake ends, and the socket
            // turns writable once it is settled. On loopback that is nearly immediate, so 300 ms
            // without an event is taken as a full queue.
            pollfd pfd{c, POLLOUT, 0};
            if (::poll(&pfd, 1, 300) == 0) return;
        }
        ADD_FAILURE() << "the accept queue never filled";
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

TEST(TcpCheck, ListeningPortPassesWithLatency) {
    // No accept is needed: the kernel completes the handshake from the backlog by itself.
    LoopbackSocket listener(16);
    const HealthCheck check = check_tcp_port("P2P", listener.port());
    EXPECT_TRUE(check.passed);
    EXPECT_EQ(check.name, "P2P");
    EXPECT_EQ(check.message, "Listening on port " + std::to_string(listener.port()));
    EXPECT_TRUE(check.latency_ms.has_value());
}

TEST(TcpCheck, ClosedPortFailsWithTheSystemText) {
    LoopbackSocket bound(-1);  // bound, never listening: nothing accepts on the port
    const HealthCheck check = check_tcp_port("BFT Consensus", bound.port());
    EXPECT_FALSE(check.passed);
    EXPECT_EQ(check.name, "BFT Consensus");
    // 111 is ECONNREFUSED on Linux, so the expected text ties this test to that platform.
    EXPECT_EQ(check.message, "Port " + std::to_string(bound.port()) + " - Connection refused (os error 111)");
    EXPECT_FALSE(check.latency_ms);
}

TEST(TcpCheck, ConnectThatNeverCompletesTimesOut) {
    // On Linux a backlog of 0 still admits a connection, so the queue must be filled before the
    // probe can stall.
    LoopbackSocket listener(0);
    listener.fill_backlog();
    const HealthCheck check = check_tcp_port("P2P", listener.port());
    EXPECT_FALSE(check.passed);
    EXPECT_EQ(check.message, "Port " + std::to_string(listener.port()) + " - connection timed out");
    EXPECT_FALSE(check.latency_ms);
}

}  // namespace
}  // namespace karvo::service
