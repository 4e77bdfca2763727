// The one translation unit that includes Boost.Asio and Boost.Beast.
#include "base/asio_shim.hpp"

#include "monitor/server.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/thread.hpp"
#include "monitor/http_answer.hpp"
#include "monitor/request_parser.hpp"

namespace karvo::monitor {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServerLog = "karvo_monitor::metrics";

// Room for the largest header the parser accepts and what a client pipelines behind it.
constexpr std::size_t kBufferBytes = 16 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped
// for a moment, so that closing with unread input does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainBytes = 1 << 20;

// The "since when" of a connection that is not writing an answer.
constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
// Descriptors kept back from the connections: the collector's reads and children, the log.
constexpr std::size_t kReservedDescriptors = 16;
// A failed accept (out of descriptors) is retried each second but told once a minute.
constexpr std::chrono::seconds kAcceptRetry{1};
constexpr std::chrono::seconds kAcceptWarnEvery{60};

class Connection;

// What the I/O threads share: the event loop, the registry of open connections (for the sweep that
// ends those past their deadline) and the acceptor with its connection count.
class Hub {
public:
    Hub(std::shared_ptr<const MetricsState> state, const ServerLimits& limits)
        : state_(std::move(state)), limits_(limits), context_(static_cast<int>(limits.threads)) {
        auto shortest = std::min({limits.request_timeout, limits.idle_timeout, limits.write_timeout, kDrainTime,
                                  limits.taken_within});
        // Deadlines are met to within a quarter of a second, or of the shortest limit when tests
        // make them short.
        sweep_period_ = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    }

    asio::io_context& context() { return context_; }
    const ServerLimits& limits() const { return limits_; }
    const MetricsState& state() const { return *state_; }

    // In the order of their accepts (on the acceptor's strand), which the registry keeps: its
    // front is the connection open longest.
    void enrol(Connection* c) {
        std::lock_guard lock(registry_mutex_);
        registry_.push_back(c);
    }
    // Before its descriptor is closed, so that the sweep never shuts down a descriptor number that
    // another connection has been given since.
    void withdraw(Connection* c) {
        std::lock_guard lock(registry_mutex_);
        auto it = std::find(registry_.begin(), registry_.end(), c);
        if (it != registry_.end()) registry_.erase(it);
    }

    void start_sweep(asio::steady_timer& timer);
    // With a client waiting in the backlog, at the cap: closes the connection open longest that is
    // not spared (ServerLimits), walking the registry from its front; when all are, the newcomer
    // waits and the sweep looks again. One per newcomer: the next waits until that newcomer is
    // accepted. Called when a newcomer arrives at the cap, and from the sweep while one waits.
    void shed_for_newcomer();

    void start_accepting() {
        asio::post(*strand_, [this] { accept(); });
    }
    // Accepting, up to the cap; on the acceptor's strand.
    void accept();
    void connection_closed();

    void attach_acceptor(tcp::acceptor* acceptor) {
        acceptor_ = acceptor;
        listen_fd_ = acceptor ? acceptor->native_handle() : -1;
        if (acceptor) strand_.emplace(asio::make_strand(context_));
    }
    void tear_down() { tearing_down_ = true; }

private:
    void sweep();
    void on_accept_error(const error_code& ec);
    // At the cap: sheds a connection as soon as a newcomer arrives in the backlog.
    void watch_backlog();

    std::shared_ptr<const MetricsState> state_;
    const ServerLimits& limits_;
    std::chrono::milliseconds sweep_period_;
    std::mutex registry_mutex_;
    std::vector<Connection*> registry_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> tearing_down_{false};
    // A connection was closed for a newcomer that has not been accepted since: set under the
    // registry lock, cleared by the accept.
    std::atomic<bool> shedding_{false};
    bool accepting_ = false;  // on the strand only
    bool watching_ = false;   // on the strand only
    // Failed accepts not yet told, and when the last was told; on the strand only.
    std::uint64_t accept_failures_ = 0;
    std::optional<Clock::time_point> accept_warned_;
    tcp::acceptor* acceptor_ = nullptr;
    int listen_fd_ = -1;
    // Last: what the loop destroys at its end (connections) still finds the registry.
    asio::io_context context_;
    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    std::optional<asio::steady_timer> retry_;
};

// What each I/O thread keeps for the responses it writes: its own copy of the latest snapshot (the
// shared one is loaded only when its generation moved, so requests on different cores share no
// reference count) and the date header of the current second.
struct ThreadCache {
    std::uint64_t generation = 0;  // never a state's
    std::shared_ptr<const Snapshot> copy;
    std::int64_t date_second = -1;
    std::array<char, kHttpDateSize> date{};

    const std::shared_ptr<const Snapshot>& snapshot(const MetricsState& state) {
        const std::uint64_t g = state.generation();
        if (g != generation) {
            copy = std::make_shared<const Snapshot>(*state.load());
            generation = g;
        }
        return copy;
    }
    std::string_view date_of(SystemTime now) {
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        if (second != date_second) {
            date_second = second;
            format_http_date(now, date);
        }
        return {date.data(), date.size()};
    }
};

thread_local ThreadCache t_cache;

// One client connection. It has at most one operation outstanding at a time, so its handlers never
// run at once, on whichever I/O thread they run.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Hub& hub, tcp::socket socket) : hub_(hub), socket_(std::move(socket)), fd_(socket_.native_handle()) {
        set_deadline(Phase::Request, hub_.limits().request_timeout);
    }
    ~Connection() {
        close();
        hub_.connection_closed();
    }

    void start() {
        hub_.enrol(this);
        enrolled_ = true;
        error_code ignored;
        socket_.non_blocking(true, ignored);
        process();
    }
    bool expired(Clock::time_point now) const {
        return deadline_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
    }
    // From the sweep, on any thread, under the registry lock: the kernel ends the outstanding read
    // or write, and the connection's own handler closes it.
    void expire() const { ::shutdown(fd_, SHUT_RDWR); }

    // Under the registry lock (the sweep, the walk for a newcomer): whether the connection is
    // spared at the cap at `now`, looking at its socket afresh. Spared only while it writes an
    // answer not yet wholly written, begun less than limits.answer_spared_for ago, of which its
    // client took bytes within limits.taken_within: bytes the client's side acknowledged, the
    // bytes sent less those the kernel still holds (SIOCOUTQ), past where the answer began. The
    // sweep looks at each connection several times a second, so a client that stopped taking is
    // seen to have stopped. An answer written whole at once is never spared: the kernel holds it
    // for the client whatever becomes of the connection.
    bool spared(Clock::time_point now, const ServerLimits& limits) {
        if (given_way_) return true;  // closing already: the place is on its way
        const Clock::rep began = answer_began_.load(std::memory_order_acquire);
        if (began == kNever) return false;
        const std::uint64_t offset = answer_offset_.load(std::memory_order_acquire);
        // Before the kernel's count, so that bytes sent after it are not taken as acknowledged.
        const std::uint64_t sent = sent_.load(std::memory_order_acquire);
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
        // Another answer began meanwhile: what was read may mix the two; the next look judges it.
        if (answer_began_.load(std::memory_order_acquire) != began) return false;
        const std::uint64_t acknowledged = sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(queued));
        const Clock::rep at = now.time_since_epoch().count();
        if (acknowledged > offset && acknowledged > acknowledged_seen_) taken_at_ = at;
        acknowledged_seen_ = std::max(acknowledged_seen_, acknowledged);
        const Clock::rep young = (now - limits.answer_spared_for).time_since_epoch().count();
        const Clock::rep taking = (now - limits.taken_within).time_since_epoch().count();
        return began > young && taken_at_ >= began && taken_at_ > taking;
    }
    // Under the registry lock: closes it for a newcomer, once.
    void give_way() {
        given_way_ = true;
        expire();
    }

private:
    enum class Phase { Idle, Request, Write, Drain };

    void set_deadline(Phase phase, std::chrono::milliseconds limit, Clock::time_point now = Clock::now()) {
        phase_ = phase;
        deadline_.store((now + limit).time_since_epoch().count(), std::memory_order_relaxed);
    }

    void read() {
        const std::size_t space = buffer_.max_size() - buffer_.size();
        if (space == 0) {
            close();
            return;
        }
        socket_.async_read_some(buffer_.prepare(space), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(const error_code& ec, std::size_t n) {
        if (ec) {
            close();
            return;
        }
        buffer_.commit(n);
        if (phase_ == Phase::Drain) {
            drained_ += n;
            buffer_.consume(buffer_.size());
            if (drained_ > kDrainBytes) {
                close();
            } else {
                read();
            }
            return;
        }
        if (phase_ == Phase::Idle) set_deadline(Phase::Request, hub_.limits().request_timeout);
        process();
    }

    // Answers every complete request buffered, then reads on (or waits for a write to finish).
    void process() {
        for (;;) {
            std::optional<Answer> refused;
            if (!parse(refused)) {
                read();
                return;
            }
            const SystemTime now = now_utc();
            Persistence persistence = Persistence::Close;
            Answer a;
            if (refused) {
                a = *refused;
            } else {
                const std::shared_ptr<const Snapshot>& snapshot = t_cache.snapshot(hub_.state());
                a = answer(parser_->method, parser_->route, *snapshot, now);
                if (parser_->keep_alive()) {
                    persistence = parser_->version == 10 ? Persistence::KeepAliveHttp10 : Persistence::KeepAlive;
                }
                if (!a.payload().empty()) held_ = snapshot;  // the body may point into it
            }
            if (!respond(a, persistence, now)) return;  // finishes in on_written
            if (!written({}, persistence == Persistence::Close)) return;
        }
    }

    // True when a request is complete, or refused (`refused` set); false when more must be read.
    bool parse(std::optional<Answer>& refused) {
        for (;;) {
            if (buffer_.size() == 0) return false;
            if (!parser_) parser_.emplace(hub_.limits());
            const auto data = buffer_.data();
            const ParseStep step =
                parse_step(*parser_, std::string_view(static_cast<const char*>(data.data()), data.size()));
            buffer_.consume(step.used);
            if (step.refusal) {
                refused = refusal(*step.refusal);
                return true;
            }
            if (step.done) return true;
            if (step.need_more || step.used == 0) return false;
        }
    }

    // Writes the answer; true when it went out whole at once. The usual answer fits the socket's
    // empty send buffer: written here, it costs the event loop nothing, and only what does not fit
    // waits for the client.
    bool respond(const Answer& a, Persistence persistence, SystemTime now) {
        const std::size_t n = write_head(a, persistence, t_cache.date_of(now), head_);
        const std::string_view payload = a.payload();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_.data(), n),
                                                  asio::buffer(payload.data(), payload.size())};
        error_code ec;
        // Taken before the write: the client may have the answer (and a later client its own)
        // before this thread runs on, and the idle connection must not look younger than it is.
        answered_at_ = Clock::now();
        const std::uint64_t offset = sent_.load(std::memory_order_relaxed);
        std::size_t sent = socket_.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block) {
            close();
            return false;
        }
        if (ec) sent = 0;
        sent_.store(offset + sent, std::memory_order_release);
        if (sent == n + payload.size()) return true;
        for (auto& b : buffers) {
            const std::size_t cut = std::min(sent, b.size());
            b += cut;
            sent -= cut;
        }
        // Not yet wholly written: what the cap looks at to spare it.
        answer_offset_.store(offset, std::memory_order_release);
        answer_began_.store(answered_at_.time_since_epoch().count(), std::memory_order_release);
        set_deadline(Phase::Write, hub_.limits().write_timeout);
        const bool close_after = persistence == Persistence::Close;
        const std::uint64_t before = sent_.load(std::memory_order_relaxed);
        asio::async_write(
            socket_, buffers,
            // After each piece the kernel takes: the bytes sent so far, against which the client's
            // acknowledged bytes are counted.
            [self = shared_from_this(), before](const error_code& wec, std::size_t done) -> std::size_t {
                self->sent_.store(before + done, std::memory_order_release);
                return wec ? 0 : asio::detail::default_max_transfer_size;
            },
            [self = shared_from_this(), close_after](error_code wec, std::size_t) {
                self->answer_began_.store(kNever, std::memory_order_release);
                self->answered_at_ = Clock::now();
                if (self->written(wec, close_after)) self->process();
            });
        return false;
    }

    // After a response: true when the connection goes on with the next request.
    bool written(const error_code& ec, bool close_after) {
        held_.reset();
        parser_.reset();
        if (ec) {
            close();
            return false;
        }
        if (close_after) {
            drain();
            return false;
        }
        // Bytes already here are the next request begun.
        if (buffer_.size() > 0) {
            set_deadline(Phase::Request, hub_.limits().request_timeout);
        } else {
            set_deadline(Phase::Idle, hub_.limits().idle_timeout, answered_at_);
        }
        return true;
    }

    // After an answer that ends the connection: what the client still sends is read and dropped
    // for a moment, so that closing with unread input does not reset the connection before the
    // client has read the answer.
    void drain() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(Phase::Drain, std::min(kDrainTime, hub_.limits().write_timeout));
        buffer_.consume(buffer_.size());
        read();
    }

    void close() {
        if (enrolled_) {
            hub_.withdraw(this);
            enrolled_ = false;
        }
        error_code ignored;
        socket_.close(ignored);
    }

    Hub& hub_;
    tcp::socket socket_;
    const int fd_;
    beast::flat_static_buffer<kBufferBytes> buffer_;
    std::optional<RequestParser> parser_;
    std::array<char, kMaxHeadSize> head_;
    std::shared_ptr<const Snapshot> held_;
    Clock::time_point answered_at_;  // when the last answer was written
    Phase phase_ = Phase::Idle;  // the constructor enters Request
    std::atomic<Clock::rep> deadline_{0};
    // Bytes the kernel took from this connection's answers; where the answer being written began in
    // them, and when (kNever while no answer waits to be written).
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> answer_offset_{0};
    std::atomic<Clock::rep> answer_began_{kNever};
    // Under the registry lock only: the most acknowledged bytes seen, when the client last took
    // bytes of the answer being written, and whether it was closed for a newcomer.
    std::uint64_t acknowledged_seen_ = 0;
    Clock::rep taken_at_ = std::numeric_limits<Clock::rep>::min();
    bool given_way_ = false;
    std::size_t drained_ = 0;
    bool enrolled_ = false;
};

void Hub::start_sweep(asio::steady_timer& timer) {
    timer.expires_after(sweep_period_);
    timer.async_wait([this, &timer](const error_code& ec) {
        if (ec) return;
        sweep();
        start_sweep(timer);
    });
}

void Hub::sweep() {
    const auto now = Clock::now();
    {
        std::lock_guard lock(registry_mutex_);
        for (Connection* c : registry_) {
            if (c->expired(now)) {
                c->expire();
            } else {
                c->spared(now, limits_);  // so that a client that stops taking is seen to stop
            }
        }
    }
    if (paused_.load() && !tearing_down_) shed_for_newcomer();
}

void Hub::shed_for_newcomer() {
    // A listening socket is readable when a connection waits in its backlog.
    pollfd p{listen_fd_, POLLIN, 0};
    if (listen_fd_ < 0 || ::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
    const auto now = Clock::now();
    std::lock_guard lock(registry_mutex_);
    if (shedding_) return;
    // Age decides among those not spared, so that no way of using a connection keeps it for ever:
    // clients that keep every place busy (a byte of the next request always buffered, a pause of
    // a round trip between requests), or a flood of new ones, only turn the places over, and each
    // newcomer is served in its turn. An idle kept-alive connection that HTTP lets a server close at
    // any time (RFC 9112, 9.5) is closed with a FIN after what it was sent, and its client opens a
    // new one. Only an answer on its way to a client that takes it is not cut off.
    for (Connection* c : registry_) {
        if (c->spared(now, limits_)) continue;
        shedding_ = true;
        c->give_way();  // its close lifts the pause
        return;
    }
    // Every one is spared: the sweep looks again.
}

void Hub::watch_backlog() {
    if (watching_ || acceptor_ == nullptr) return;
    watching_ = true;
    acceptor_->async_wait(tcp::acceptor::wait_read, asio::bind_executor(*strand_, [this](const error_code& ec) {
        watching_ = false;
        if (!ec && paused_.load() && !tearing_down_) shed_for_newcomer();
    }));
}

void Hub::accept() {
    if (accepting_ || acceptor_ == nullptr || tearing_down_) return;
    if (open_.load() >= limits_.max_connections) {
        paused_ = true;
        // A connection that closed between the two loads saw no pause to lift.
        if (open_.load() >= limits_.max_connections) {
            watch_backlog();
            return;
        }
        paused_ = false;
    }
    accepting_ = true;
    acceptor_->async_accept(asio::bind_executor(*strand_, [this](const error_code& ec, tcp::socket socket) {
        accepting_ = false;
        if (ec) {
            on_accept_error(ec);
            return;
        }
        ++open_;
        shedding_ = false;
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept();
    }));
}

void Hub::connection_closed() {
    --open_;
    if (paused_.load() && !tearing_down_) {
        paused_ = false;
        asio::post(*strand_, [this] { accept(); });
    }
}

void Hub::on_accept_error(const error_code& ec) {
    if (ec == asio::error::operation_aborted || tearing_down_) return;
    // Out of descriptors or memory: retrying at once would spin. A connection the peer gave up
    // before it was accepted is no reason to wait.
    const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                           ec == asio::error::no_memory || ec.value() == ENFILE;
    if (!exhausted) {
        accept();
        return;
    }
    // Retried each second, told once a minute with the count since: a limit met for hours must
    // not fill the journal.
    ++accept_failures_;
    const auto now = Clock::now();
    if (!accept_warned_ || now - *accept_warned_ >= kAcceptWarnEvery) {
        const std::string error = os_error_text(ec.value());
        log::warn(kServerLog, accept_failures_ == 1 ? "Failed to accept a connection: " + error
                                                    : fmt::format("Failed to accept a connection {} times in the "
                                                                  "last minute: {}",
                                                                  accept_failures_, error));
        accept_failures_ = 0;
        accept_warned_ = now;
    }
    if (!retry_) retry_.emplace(*strand_);
    retry_->expires_after(kAcceptRetry);
    retry_->async_wait([this](const error_code& wait_ec) {
        if (!wait_ec) accept();
    });
}

}  // namespace

class MetricsServer::Impl {
public:
    Impl(std::shared_ptr<const MetricsState> state, const std::string& address, std::uint16_t port,
         ServerLimits limits)
        : limits_(limits) {
        if (limits_.threads == 0) limits_.threads = 1;
        hub_ = std::make_unique<Hub>(std::move(state), limits_);
        acceptor_ = std::make_unique<tcp::acceptor>(hub_->context());
        bind(address, port);
        sweep_timer_ = std::make_unique<asio::steady_timer>(hub_->context());
        // With the listener and the loop's own descriptors open: each connection takes one more.
        const std::size_t room = descriptors_left(kReservedDescriptors);
        if (room < limits_.max_connections) {
            limits_.max_connections = std::max<std::size_t>(room, 1);
            log::info(kServerLog, fmt::format("At most {} connections at once: as many as the open file limit "
                                              "leaves room for",
                                              limits_.max_connections));
        }
        hub_->attach_acceptor(acceptor_.get());
    }

    ~Impl() {
        stop();
        hub_->tear_down();
        // What waits on the loop goes before the loop; the connections go with it.
        sweep_timer_.reset();
        hub_->attach_acceptor(nullptr);
        acceptor_.reset();
        hub_.reset();
    }

    std::uint16_t port() const {
        error_code ec;
        return acceptor_->local_endpoint(ec).port();
    }

    void run() {
        auto guard = asio::make_work_guard(hub_->context());
        hub_->start_sweep(*sweep_timer_);
        hub_->start_accepting();
        // As many as the host gives: the calling thread serves at least.
        ThreadPool threads("metrics server", limits_.threads - 1, [this](unsigned) { hub_->context().run(); });
        try {
            hub_->context().run();
        } catch (...) {
            stop();  // so that the pool's threads end and can be joined
            throw;
        }
        threads.join();
    }

    void stop() { hub_->context().stop(); }

private:
    void bind(const std::string& address, std::uint16_t port) {
        const std::string where = address + ":" + std::to_string(port);
        auto fail = [&](const error_code& ec) {
            throw KarvoError::io(IoError::custom("Failed to bind to " + where + ": " + os_error_text(ec.value())));
        };
        error_code ec;
        const auto ip = asio::ip::make_address_v4(address, ec);
        if (ec) fail(ec);
        const tcp::endpoint endpoint(ip, port);
        acceptor_->open(endpoint.protocol(), ec);
        if (ec) fail(ec);
        acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec) fail(ec);
        acceptor_->bind(endpoint, ec);
        if (ec) fail(ec);
        acceptor_->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
    }

    ServerLimits limits_;
    std::unique_ptr<Hub> hub_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> sweep_timer_;
};

MetricsServer::MetricsServer(std::shared_ptr<const MetricsState> state, const std::string& address,
                             std::uint16_t port, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(state), address, port, limits)) {}

MetricsServer::~MetricsServer() = default;

std::uint16_t MetricsServer::port() const { return impl_->port(); }
void MetricsServer::run() { impl_->run(); }
void MetricsServer::stop() { impl_->stop(); }

}  // namespace karvo::monitor
