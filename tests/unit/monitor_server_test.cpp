// The metrics endpoint: what it answers (routes, methods, /health ages, the response head), and the
// server itself on loopback with short limits: keep-alive, pipelining, HTTP/1.0, the size limits,
// the time-outs and the connection cap.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "monitor/http_answer.hpp"
#include "monitor/server.hpp"
#include "time_points.hpp"

namespace karvo::monitor {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what the server does after a limit of a few hundred milliseconds: only a
// guard against a hang, so that a busy machine never fails a test the server passes.
constexpr std::chrono::milliseconds kGuard = 30s;

using test_support::at;

TEST(HttpAnswer, RoutesOnThePathAlone) {
    struct Case {
        const char* target;
        Route route;
    };
    const Case cases[] = {
        {"/metrics", Route::Metrics},   {"/metrics?x", Route::Metrics},
        {"/metrics?", Route::Metrics},  {"/health", Route::Health},
        {"/", Route::Index},            {"/?a=b", Route::Index},
        {"/metrics/", Route::Other},    {"/Metrics", Route::Other},
        {"//metrics", Route::Other},    {"", Route::Other},
        {"*", Route::Other},            {"http://h:9100/metrics?x", Route::Metrics},
        {"HTTP://h/health", Route::Health}, {"http://h", Route::Index},
        {"http://h?x", Route::Index},
    };
    for (const Case& c : cases) EXPECT_EQ(route_of(c.target), c.route) << c.target;
}

TEST(HttpAnswer, StatusesByMethodAndPath) {
    Snapshot snap{NodeMetrics::zero(at(100)), "body\n"};
    struct Case {
        Method method;
        Route route;
        int status;
        std::string_view payload;
    };
    const Case cases[] = {
        {Method::Get, Route::Metrics, 200, "body\n"},
        {Method::Head, Route::Metrics, 200, ""},
        {Method::Get, Route::Index, 200, kIndexPage},
        {Method::Other, Route::Metrics, 405, ""},
        {Method::Other, Route::Health, 405, ""},
        {Method::Get, Route::Other, 404, ""},
        {Method::Other, Route::Other, 404, ""},
        {Method::Options, Route::Other, 200, ""},
        {Method::Options, Route::Metrics, 200, ""},
    };
    for (const Case& c : cases) {
        const Answer a = answer(c.method, c.route, snap, at(100));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.payload(), c.payload);
        EXPECT_EQ(a.allow, c.status == 405);
        EXPECT_EQ(a.cors == Cors::Preflight, c.method == Method::Options);
    }
    // HEAD announces GET's length.
    EXPECT_EQ(answer(Method::Head, Route::Metrics, snap, at(100)).body.size(), 5u);
    EXPECT_EQ(kIndexPage.size(), 251u);
}

TEST(HttpAnswer, HealthIsStaleFromSixtyWholeSeconds) {
    struct Case {
        SystemTime now;
        int status;
        std::string_view body;
    };
    const Case cases[] = {
        {at(159, 900'000'000), 200, "OK"},  // 59.9 s
        {at(160), 503, "STALE"},            // 60 s
        {at(1000), 503, "STALE"},
        {at(99, 500'000'000), 200, "OK"},  // a clock set back: negative age
        {at(0), 200, "OK"},
    };
    Snapshot snap{NodeMetrics::zero(at(100)), ""};
    for (const Case& c : cases) {
        const Answer a = answer(Method::Get, Route::Health, snap, c.now);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
}

std::string head_of(const Answer& a, Persistence p) {
    std::array<char, kMaxHeadSize> buf{};
    return std::string(buf.data(), write_head(a, p, "Wed, 16 Dec 2026 01:55:52 GMT", buf));
}

TEST(HttpAnswer, HeadsCarryTheCrossOriginHeadersEveryTime) {
    Snapshot snap{NodeMetrics::zero(at(0)), "0123456789"};
    EXPECT_EQ(head_of(answer(Method::Head, Route::Metrics, snap, at(0)), Persistence::KeepAlive),
              "HTTP/1.1 200 OK\r\n"
              "content-type: text/plain; charset=utf-8\r\n"
              "access-control-allow-origin: *\r\n"
              "vary: origin, access-control-request-method, access-control-request-headers\r\n"
              "access-control-expose-headers: *\r\n"
              "content-length: 10\r\n"
              "date: Wed, 16 Dec 2026 01:55:52 GMT\r\n"
              "\r\n");
    EXPECT_EQ(head_of(answer(Method::Other, Route::Metrics, snap, at(0)), Persistence::Close),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "access-control-allow-origin: *\r\n"
              "vary: origin, access-control-request-method, access-control-request-headers\r\n"
              "access-control-expose-headers: *\r\n"
              "allow: GET,HEAD\r\n"
              "content-length: 0\r\n"
              "date: Wed, 16 Dec 2026 01:55:52 GMT\r\n"
              "connection: close\r\n"
              "\r\n");
    EXPECT_EQ(head_of(answer(Method::Options, Route::Other, snap, at(0)), Persistence::KeepAliveHttp10),
              "HTTP/1.1 200 OK\r\n"
              "access-control-allow-origin: *\r\n"
              "vary: origin, access-control-request-method, access-control-request-headers\r\n"
              "access-control-allow-methods: *\r\n"
              "access-control-allow-headers: *\r\n"
              "content-length: 0\r\n"
              "date: Wed, 16 Dec 2026 01:55:52 GMT\r\n"
              "connection: keep-alive\r\n"
              "\r\n");
}

TEST(HttpAnswer, DateHeaderForm) {
    std::array<char, kHttpDateSize> d{};
    format_http_date(at(784111777), d);
    EXPECT_EQ(std::string(d.data(), d.size()), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// --- the server on loopback --------------------------------------------------------------------

class Client {
public:
    // `receive_buffer` > 0: SO_RCVBUF before the connect, so that the window stays that small.
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until `count` responses are complete (by their content-length), the peer closes, or
    // `wait` passes; returns what came, after `got` (what was read of them before).
    std::string read_responses(int count, std::chrono::milliseconds wait = kGuard, std::string got = {}) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (complete_responses(got) < count) {
            if (!wait_readable(end)) break;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Reads and drops `count` complete responses (by their content-length), as they come; false when
    // the peer closes first or `wait` passes. For streams too long to keep.
    bool takes_responses(std::size_t count, std::chrono::milliseconds wait = kGuard) {
        const auto end = std::chrono::steady_clock::now() + wait;
        std::string pending;
        std::size_t done = 0;
        for (;;) {
            std::size_t pos = 0;
            for (;;) {
                const std::size_t head_end = pending.find("\r\n\r\n", pos);
                if (head_end == std::string::npos) break;
                const std::size_t cl = pending.find("content-length: ", pos);
                const std::size_t length =
                    cl != std::string::npos && cl < head_end ? std::stoul(pending.substr(cl + 16, 20)) : 0;
                if (pending.size() < head_end + 4 + length) break;
                pos = head_end + 4 + length;
                ++done;
            }
            pending.erase(0, pos);
            if (done >= count) return true;
            if (!wait_readable(end)) return false;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the stream ends in order (a FIN, not a reset) within `wait`, after what was sent.
    bool ends_within(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (wait_readable(end)) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return n == 0;
        }
        return false;
    }
    // True when the server closes the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait) {
        if (closed_) return true;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (wait_readable(end)) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool wait_readable(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    static int complete_responses(const std::string& s) {
        int count = 0;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t end = s.find("\r\n\r\n", pos);
            if (end == std::string::npos) return count;
            const std::size_t cl = s.find("content-length: ", pos);
            std::size_t length = 0;
            if (cl != std::string::npos && cl < end) length = std::stoul(s.substr(cl + 16));
            if (s.size() < end + 4 + length) return count;
            pos = end + 4 + length;
            ++count;
        }
    }
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

int count_of(const std::string& text, std::string_view what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class Server : public ::testing::Test {
protected:
    void start(ServerLimits limits, unsigned threads = 2, const std::string& label = "n1") {
        limits.threads = threads;
        state_ = std::make_shared<MetricsState>(label, now_utc());
        server_ = std::make_unique<MetricsServer>(state_, "127.0.0.1", 0, limits);
        thread_ = std::thread([this] { server_->run(); });
    }
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }
    void TearDown() override { stop(); }
    std::uint16_t port() const { return server_->port(); }

    std::shared_ptr<MetricsState> state_;
    std::unique_ptr<MetricsServer> server_;
    std::thread thread_;
};

constexpr std::string_view kGet = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(Server, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
    start({});
    Client c(port());
    ASSERT_TRUE(c.connected());
    c.send(std::string(kGet) + "GET /health HTTP/1.1\r\n\r\nPOST /metrics HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc" +
           "GET /nope HTTP/1.1\r\n\r\n");
    const std::string got = c.read_responses(4);
    const std::size_t metrics = got.find("karvo_block_height{node=\"n1\"} 0\n");
    const std::size_t health = got.find("\r\n\r\nOK");
    const std::size_t not_allowed = got.find("HTTP/1.1 405");
    const std::size_t not_found = got.find("HTTP/1.1 404");
    ASSERT_NE(metrics, std::string::npos) << got;
    EXPECT_LT(metrics, health);
    EXPECT_LT(health, not_allowed);
    EXPECT_LT(not_allowed, not_found);
    EXPECT_EQ(count_of(got, "connection: close"), 0);
    // Still open for another request.
    c.send(kGet);
    EXPECT_EQ(count_of(c.read_responses(1), "HTTP/1.1 200 OK"), 1);
}

TEST_F(Server, NewSnapshotsAreServedOnceTheyArePublished) {
    start({});
    Client c(port());
    c.send(kGet);
    EXPECT_NE(c.read_responses(1).find("karvo_uptime_seconds{node=\"n1\"} 0\n"), std::string::npos);
    NodeMetrics m = NodeMetrics::zero(now_utc());
    m.uptime_secs = 77;
    state_->publish(m);
    c.send(kGet);
    EXPECT_NE(c.read_responses(1).find("karvo_uptime_seconds{node=\"n1\"} 77\n"), std::string::npos);
}

TEST_F(Server, Http10ClosesUnlessAskedToKeepAlive) {
    start({});
    {
        Client c(port());
        c.send("GET /health HTTP/1.0\r\n\r\n");
        const std::string got = c.read_responses(1);
        EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got;
        EXPECT_TRUE(c.closed_within(kGuard));
    }
    Client c(port());
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(c.read_responses(1).find("connection: keep-alive\r\n"), std::string::npos);
    c.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(count_of(c.read_responses(1), "200 OK"), 1);
}

TEST_F(Server, RefusesWhatIsTooLargeOrMalformedAndCloses) {
    ServerLimits limits;
    limits.max_header_bytes = 1024;
    limits.max_body_bytes = 100;
    start(limits);
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
        {"POST /metrics HTTP/1.1\r\ncontent-length: 101\r\n\r\n", "HTTP/1.1 413 "},
        {"POST /metrics HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'b') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 "},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        // Only a well-formed version that is not spoken is a 505; a bare line feed is malformed.
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
        {"GET /health HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 "},
        // A bare line feed among the headers, whose block then never ends as the parser looks for.
        {"GET /health HTTP/1.1\r\nHost: x\r\n\n", "HTTP/1.1 400 "},
        {"GET /health HTTP/1.1\r\nHost: x\n\r\n", "HTTP/1.1 400 "},
        {"GET /health HTTP/1.1\r\n\n", "HTTP/1.1 400 "},
        {"GET /health HTTP/2.0\n\n", "HTTP/1.1 400 "},
        {"GET /health HTTPS/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /health HTTP/1.10\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        Client client(port());
        client.send(c.request);
        const std::string got = client.read_responses(1);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request.substr(0, 40) << "\n" << got;
        EXPECT_NE(got.find("access-control-allow-origin: *\r\n"), std::string::npos);
        EXPECT_TRUE(client.closed_within(kGuard)) << c.status;
    }
    // A body within the limit is read and dropped.
    Client client(port());
    client.send("POST /health HTTP/1.1\r\ncontent-length: 100\r\n\r\n" + std::string(100, 'c') + std::string(kGet));
    const std::string got = client.read_responses(2);
    EXPECT_EQ(count_of(got, "HTTP/1.1 405"), 1);
    EXPECT_EQ(count_of(got, "HTTP/1.1 200"), 1);
}

// Limits of seconds: however loaded the machine, each client has sent what it sends long before
// them. Every limit starts after t0 (at an accept, or at the answer), and none is met early.
TEST_F(Server, SilentIncompleteAndIdleConnectionsAreClosed) {
    ServerLimits limits;
    limits.request_timeout = 2s;
    limits.idle_timeout = 4s;
    start(limits);
    const auto t0 = std::chrono::steady_clock::now();
    Client silent(port());
    Client partial(port());
    partial.send("GET /metrics HTTP/1.1\r\n");
    Client idle(port());
    idle.send(kGet);
    ASSERT_EQ(count_of(idle.read_responses(1), "200 OK"), 1);
    EXPECT_TRUE(silent.closed_within(kGuard));
    EXPECT_TRUE(partial.closed_within(kGuard));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.request_timeout);
    // The idle limit, not the request limit, applies between requests.
    EXPECT_TRUE(idle.closed_within(kGuard));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.idle_timeout);
}

TEST_F(Server, AResponseNotTakenClosesTheConnection) {
    ServerLimits limits;
    limits.write_timeout = 300ms;
    start(limits);
    Client c(port());
    // Pipelined requests nobody reads: the answers fill both socket buffers and a write stalls.
    std::string many;
    for (int i = 0; i < 200; ++i) many += kGet;
    bool reset = false;
    for (int round = 0; round < 400 && !reset; ++round) {
        // send() fails once the server has given up on the connection.
        reset = ::send(c.fd(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        if (!reset) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reset || c.closed_within(kGuard));
}

// A client that pipelines requests and takes none of its answers: `count` requests sent in one go
// by a thread of its own. Its answers (megabytes) fill every buffer on the way, so that the server
// waits on it for as long as the test runs.
class HeldUp {
public:
    HeldUp(std::uint16_t port, std::size_t count) : client_(port, 4096) {
        sender_ = std::thread([this, count] {
            std::string requests;
            for (std::size_t i = 0; i < count; ++i) requests += kGet;
            client_.send(requests);
            sent_ = true;
        });
    }
    ~HeldUp() {
        ::shutdown(client_.fd(), SHUT_RDWR);  // ends the thread whatever the server did
        if (sender_.joinable()) sender_.join();
    }
    // Whether every request has gone into the socket buffers: from then on the server has the next
    // one at hand after each answer, and is never idle on this client until it has answered all.
    bool all_sent_within(std::chrono::milliseconds wait) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!sent_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return sent_;
    }
    // Whether the server has closed the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait) { return client_.closed_within(wait); }

private:
    Client client_;
    std::thread sender_;
    std::atomic<bool> sent_{false};
};

// Megabytes of answers, more than a socket's send buffer grows to, from requests that the socket
// buffers on the way hold.
constexpr std::size_t kHeldRequests = 6000;

// A label of 2 MB makes a page of 18 MB, more than the kernel holds for a client that reads
// slowly (the send buffer grows to 4 MB at most): its answer is being written for as long as the
// client takes it.
const std::string kLargeLabel(2 << 20, 'x');

// A scrape of the large page, taken 4 KiB every 5 ms through a small window by a thread of its
// own until the test lets it read on at full speed.
class SlowScrape {
public:
    explicit SlowScrape(std::uint16_t port) : client_(port, 4096) {
        client_.send(kGet);
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(client_.fd(), buf, fast_ ? sizeof buf : 4096, 0);
                if (n <= 0) break;
                got_.append(buf, static_cast<std::size_t>(n));
                taken_ = got_.size();
                if (whole()) break;
                if (!fast_) std::this_thread::sleep_for(5ms);
            }
            ended_ = true;
        });
    }
    ~SlowScrape() {
        ::shutdown(client_.fd(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool taken_within(std::size_t bytes, std::chrono::milliseconds wait) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (taken_ < bytes && !ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return taken_ >= bytes;
    }
    // Reads the rest at full speed: whether the whole answer came.
    bool whole_within(std::chrono::milliseconds wait) {
        fast_ = true;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return ended_ && whole();
    }

private:
    bool whole() const {
        const std::size_t head_end = got_.find("\r\n\r\n");
        const std::size_t cl = got_.find("content-length: ");
        if (head_end == std::string::npos || cl == std::string::npos || cl > head_end) return false;
        return got_.size() == head_end + 4 + std::stoul(got_.substr(cl + 16, 20));
    }
    Client client_;
    std::thread reader_;
    std::string got_;  // the reader's own
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> fast_{false};
    std::atomic<bool> ended_{false};
};

// A legal slow scrape keeps its place at the cap while it reads, even as the connection open
// longest, with the limits monitor start uses: a newcomer takes the next place instead, and the
// scrape gets its whole page.
TEST_F(Server, AtTheConnectionCapASlowScrapeKeepsItsPlaceWhileItReads) {
    ServerLimits limits;
    limits.max_connections = 2;
    start(limits, 1, kLargeLabel);
    SlowScrape scrape(port());
    ASSERT_TRUE(scrape.taken_within(64 << 10, kGuard));
    Client young(port());
    young.send("GET /health HTTP/1.1\r\nHo");
    Client newcomer(port());
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(count_of(newcomer.read_responses(1), "200 OK"), 1);
    EXPECT_TRUE(young.closed_within(kGuard));
    EXPECT_TRUE(scrape.whole_within(kGuard));
}

// What a client does with the place it holds at the cap.
enum class Use { Idle, Asking, NextByteBuffered, IdleOneRoundTrip, HeldUp, Taking };

const char* use_name(Use use) {
    switch (use) {
        case Use::Idle: return "idle after its answer";
        case Use::Asking: return "a request under way";
        case Use::NextByteBuffered: return "a byte of the next request buffered";
        case Use::IdleOneRoundTrip: return "idle for one round trip";
        case Use::HeldUp: return "holding up its answers";
        case Use::Taking: return "taking a large answer";
    }
    return "";
}

constexpr std::string_view kRestOfGet = "ET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// A client holding a place, as `use` has it.
struct Place {
    Place(std::uint16_t port, Use use) : use(use) {
        if (use == Use::HeldUp) {
            held = std::make_unique<HeldUp>(port, kHeldRequests);
            EXPECT_TRUE(held->all_sent_within(kGuard));
            return;
        }
        client = std::make_unique<Client>(port, use == Use::Taking ? 4096 : 0);
        switch (use) {
            case Use::Idle:
                client->send(kGet);
                EXPECT_EQ(count_of(client->read_responses(1), "200 OK"), 1);
                break;
            case Use::Asking: client->send("GET /metrics HTTP/1.1\r\nHo"); break;
            case Use::IdleOneRoundTrip:
                // Idle between its answer and its next request, which then leaves a byte behind it.
                client->send(kGet);
                EXPECT_EQ(count_of(client->read_responses(1), "200 OK"), 1);
                [[fallthrough]];
            case Use::NextByteBuffered:
                client->send(std::string(kGet) + "G");
                EXPECT_EQ(count_of(client->read_responses(1), "200 OK"), 1);
                break;
            case Use::Taking: {
                // The answer under way: its first bytes taken, the rest waiting in the server.
                client->send(kGet);
                char buf[4096];
                const ssize_t n = ::recv(client->fd(), buf, sizeof buf, 0);
                EXPECT_GT(n, 0);
                if (n > 0) begun.assign(buf, static_cast<std::size_t>(n));
                break;
            }
            case Use::HeldUp: break;
        }
    }
    // Whether the server closed it, an idle one with a FIN after its answer (never a reset).
    bool closed() {
        if (held) return held->closed_within(kGuard);
        return use == Use::Idle ? client->ends_within(kGuard) : client->closed_within(kGuard);
    }
    // Whether it is still served: its next request, or the rest of the one under way, answered.
    bool served() {
        switch (use) {
            case Use::Idle: client->send(kGet); break;
            case Use::Asking: client->send("st: x\r\n\r\n"); break;
            case Use::NextByteBuffered:
            case Use::IdleOneRoundTrip: client->send(kRestOfGet); break;
            case Use::Taking:  // the rest of the large answer
                return count_of(client->read_responses(1, kGuard, std::move(begun)), "200 OK") == 1;
            case Use::HeldUp: return false;
        }
        return count_of(client->read_responses(1), "200 OK") == 1;
    }
    Use use;
    std::unique_ptr<Client> client;
    std::unique_ptr<HeldUp> held;
    std::string begun;  // what was read of a large answer
};

// At the cap a newcomer takes the place of the connection open longest that is not spared: one is
// spared only while it writes an answer its client took bytes of within the mark, begun within the
// other mark. Whatever else a client does (idle, a request under way, an answer written and a byte
// of the next request behind it, a pause of a round trip between requests, answers it does not
// take), the longest-open gives way, and the younger keeps its place. Clients that keep every place
// busy, or that open new connections as fast as they can, thus only turn the places over.
TEST_F(Server, AtTheConnectionCapTheLongestOpenGivesWay) {
    struct Case {
        Use first;
        Use second;
        std::chrono::milliseconds taken_within;
        std::chrono::milliseconds answer_spared_for;
        bool first_gives_way;
    };
    const auto hour = std::chrono::hours(1);
    const Case cases[] = {
        {Use::Idle, Use::Idle, hour, hour, true},
        {Use::Asking, Use::Asking, hour, hour, true},
        {Use::Asking, Use::Idle, hour, hour, true},
        {Use::Idle, Use::Asking, hour, hour, true},
        {Use::NextByteBuffered, Use::Idle, hour, hour, true},
        {Use::IdleOneRoundTrip, Use::Idle, hour, hour, true},
        // Its client has taken no byte of the answer the server waits to write.
        {Use::HeldUp, Use::Idle, hour, hour, true},
        // Spared while its client takes it: the younger gives way.
        {Use::Taking, Use::Idle, hour, hour, false},
        {Use::Taking, Use::Asking, hour, hour, false},
        // Not taken within the mark, or begun before the other mark.
        {Use::Taking, Use::Idle, 0ms, hour, true},
        {Use::Taking, Use::Idle, hour, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("open longest: ") + use_name(c.first) + "; then: " + use_name(c.second) +
                     "; marks " + std::to_string(c.taken_within.count()) + " ms, " +
                     std::to_string(c.answer_spared_for.count()) + " ms");
        ServerLimits limits;
        limits.max_connections = 2;
        limits.taken_within = c.taken_within;
        limits.answer_spared_for = c.answer_spared_for;
        limits.write_timeout = hour;  // only the cap may close the held-up client
        // A server of its own for each row, none of the last row's clients holding a place.
        start(limits, 1, c.first == Use::Taking ? kLargeLabel : "n1");
        Place first(port(), c.first);
        Place second(port(), c.second);
        Client newcomer(port());
        newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(count_of(newcomer.read_responses(1), "200 OK"), 1);
        EXPECT_TRUE((c.first_gives_way ? first : second).closed());
        EXPECT_TRUE((c.first_gives_way ? second : first).served());
        stop();
    }
}

// Below the cap a newcomer takes nobody's place, however long the others have been busy.
TEST_F(Server, BelowTheConnectionCapEveryPlaceIsKept) {
    ServerLimits limits;
    limits.max_connections = 3;
    limits.taken_within = 0ms;
    limits.answer_spared_for = 0ms;
    start(limits, 1);
    Place idle(port(), Use::Idle);
    Place asking(port(), Use::Asking);
    Client newcomer(port());
    newcomer.send(kGet);
    EXPECT_EQ(count_of(newcomer.read_responses(1), "200 OK"), 1);
    EXPECT_TRUE(idle.served());
    EXPECT_TRUE(asking.served());
}

// The cap comes down to what the open file limit leaves at start; an accept that still finds no
// descriptor (the limit lowered since) is retried each second and warned of once, not per retry, and
// the newcomer is answered once a descriptor is there again.
TEST_F(Server, TheCapFitsTheDescriptorLimitAndAFailedAcceptIsToldOnce) {
    // The sanitizers test memory through a pipe of their own: with no descriptor free, each virtual
    // call of every thread is reported. The end-to-end suite's descriptor-limit row runs there.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(descriptors_left(16) + 16, static_cast<std::size_t>(saved.rlim_cur));
    setenv("NO_COLOR", "1", 1);
    log::init(log::Level::Warn);
    start({}, 1);
    // Made before the limit comes down: the client's own socket needs a descriptor too.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // No free descriptor below the limit: each lower one is in use.
    rlimit none = saved;
    none.rlim_cur = 0;
    while (::fcntl(static_cast<int>(none.rlim_cur), F_GETFD) != -1) ++none.rlim_cur;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
    pollfd p{fd, POLLIN, 0};
    // Several retries go by, each failing: the client has no answer.
    EXPECT_EQ(::poll(&p, 1, 3500), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kGuard.count())), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::close(fd);
    log::init(log::Level::Off);
    unsetenv("NO_COLOR");
    EXPECT_EQ(count_of(said, "Failed to accept a connection"), 1) << said;
    EXPECT_EQ(count_of(said, " WARN Failed to accept a connection: Too many open files (os error 24)\n"), 1) << said;
}

TEST_F(Server, ASecondServerOnThePortFailsToBind) {
    start({});
    try {
        MetricsServer second(state_, "127.0.0.1", port());
        FAIL() << "bound twice";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Io);
        EXPECT_EQ(e.message(), "IO error: Failed to bind to 127.0.0.1:" + std::to_string(port()) +
                                   ": Address already in use (os error 98)");
    }
}

}  // namespace
}  // namespace karvo::monitor
