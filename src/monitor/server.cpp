// The one translation unit that includes Boost.Asio and Boost.Beast.
#include "base/asio_shim.hpp"

#include "monitor/server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "monitor/http_answer.hpp"

namespace karvo::monitor {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "karvo_monitor::metrics";

// Room for the largest header the parser accepts and what a client pipelines behind it.
constexpr std::size_t kBufferBytes = 16 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped
// for a moment, so that closing with unread input does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainBytes = 1 << 20;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Keeps only what routing needs of a request; bodies are counted and dropped.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(const ServerLimits& limits) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
        body_limit(limits.max_body_bytes);
        eager(true);
    }

    Method method = Method::Other;
    Route route = Route::Other;
    int version = 11;

private:
    void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target, int v,
                         error_code&) override {
        method = method_of(view(method_str));
        route = route_of(view(target));
        version = v;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

class Connection;
class Listener;

// One I/O thread's event loop and what its connections share: its copy of the snapshot, the date
// header, and the sweep that closes connections past their deadline.
class Worker {
public:
    Worker(std::shared_ptr<const MetricsState> state, const ServerLimits& limits);

    asio::io_context& context() { return context_; }
    const ServerLimits& limits() const { return limits_; }
    // The listener to tell when a connection ends; none while the server is being torn down.
    Listener* listener() const { return listener_; }
    void attach(Listener* listener) { listener_ = listener; }

    // This thread's copy of the latest snapshot; the shared one is loaded only when it changed.
    const std::shared_ptr<const Snapshot>& snapshot() {
        const std::uint64_t g = state_->generation();
        if (!copy_ || g != generation_) {
            copy_ = std::make_shared<const Snapshot>(*state_->load());
            generation_ = g;
        }
        return copy_;
    }
    std::string_view date() const { return {date_.data(), date_.size()}; }

    void start(tcp::socket socket);
    void add(Connection* c) {
        connections_.push_back(c);
    }
    void remove(Connection* c);
    void start_sweep();

private:
    void sweep();
    void refresh_date();

    Listener* listener_ = nullptr;
    std::shared_ptr<const MetricsState> state_;
    const ServerLimits& limits_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const Snapshot> copy_;
    std::array<char, kHttpDateSize> date_{};
    std::int64_t date_second_ = -1;
    std::chrono::milliseconds sweep_period_;
    // Before the context: handlers that the context destroys at its end still find the list.
    std::vector<Connection*> connections_;
    asio::io_context context_{1};
    asio::steady_timer sweep_timer_{context_};
};

// Accepts on the first worker's loop and deals connections out in turn, up to the cap.
class Listener {
public:
    Listener(std::vector<std::unique_ptr<Worker>>& workers, tcp::acceptor& acceptor, const ServerLimits& limits)
        : workers_(workers), acceptor_(acceptor), limits_(limits), retry_(workers[0]->context()) {
        for (auto& w : workers_) w->attach(this);
    }
    ~Listener() {
        for (auto& w : workers_) w->attach(nullptr);
    }

    void start() { accept(); }
    // From any thread, when a connection has ended.
    void connection_closed();

private:
    void accept();
    void on_error(const error_code& ec);

    std::vector<std::unique_ptr<Worker>>& workers_;
    tcp::acceptor& acceptor_;
    const ServerLimits& limits_;
    asio::steady_timer retry_;
    std::size_t next_ = 0;
    bool accepting_ = false;  // touched on the first worker's thread only
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> paused_{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Worker& worker, tcp::socket socket) : worker_(worker), socket_(std::move(socket)) {
        worker_.add(this);
        set_deadline(Phase::Request, worker_.limits().request_timeout);
    }
    ~Connection() {
        worker_.remove(this);
        if (Listener* l = worker_.listener()) l->connection_closed();
    }

    void start() { process(); }
    Clock::time_point deadline() const { return deadline_; }
    // Past its deadline: a request that never completed, an idle keep-alive, a response not taken.
    void expire() { close(); }

private:
    enum class Phase { Idle, Request, Write, Drain };

    void set_deadline(Phase phase, std::chrono::milliseconds limit) {
        phase_ = phase;
        deadline_ = Clock::now() + limit;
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
        if (phase_ == Phase::Idle) set_deadline(Phase::Request, worker_.limits().request_timeout);
        process();
    }

    // Parses what is buffered: answers a complete request, or reads on.
    void process() {
        for (;;) {
            if (buffer_.size() == 0) {
                read();
                return;
            }
            if (!parser_) parser_.emplace(worker_.limits());
            error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                read();
                return;
            }
            if (ec == http::error::header_limit) return refuse(431);
            if (ec == http::error::body_limit) return refuse(413);
            // Only HTTP/1.0 and 1.1 are spoken.
            if (ec == http::error::bad_version) return refuse(505);
            if (ec) return refuse(400);
            if (parser_->is_done()) break;
            if (used == 0) {
                read();
                return;
            }
        }

        const std::shared_ptr<const Snapshot>& snapshot = worker_.snapshot();
        const Answer a = answer(parser_->method, parser_->route, *snapshot, now_utc());
        Persistence persistence = Persistence::Close;
        if (parser_->keep_alive()) persistence = parser_->version == 10 ? Persistence::KeepAliveHttp10 : Persistence::KeepAlive;
        if (!a.payload().empty()) held_ = snapshot;  // the body may point into it
        respond(a, persistence);
    }

    void refuse(int status) { respond(refusal(status), Persistence::Close); }

    void respond(const Answer& a, Persistence persistence) {
        const std::size_t n = write_head(a, persistence, worker_.date(), head_);
        const std::string_view payload = a.payload();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_.data(), n),
                                                        asio::buffer(payload.data(), payload.size())};
        set_deadline(Phase::Write, worker_.limits().write_timeout);
        const bool close_after = persistence == Persistence::Close;
        asio::async_write(socket_, buffers, [self = shared_from_this(), close_after](error_code ec, std::size_t) {
            self->on_written(ec, close_after);
        });
    }

    void on_written(const error_code& ec, bool close_after) {
        held_.reset();
        parser_.reset();
        if (ec) {
            close();
            return;
        }
        if (close_after) {
            drain();
            return;
        }
        // Bytes already here are the next request begun.
        if (buffer_.size() > 0) {
            set_deadline(Phase::Request, worker_.limits().request_timeout);
        } else {
            set_deadline(Phase::Idle, worker_.limits().idle_timeout);
        }
        process();
    }

    void drain() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(Phase::Drain, std::min(kDrainTime, worker_.limits().write_timeout));
        buffer_.consume(buffer_.size());
        read();
    }

    void close() {
        error_code ignored;
        socket_.close(ignored);
    }

    Worker& worker_;
    tcp::socket socket_;
    beast::flat_static_buffer<kBufferBytes> buffer_;
    std::optional<RequestParser> parser_;
    std::array<char, kMaxHeadSize> head_;
    std::shared_ptr<const Snapshot> held_;
    Phase phase_ = Phase::Request;
    Clock::time_point deadline_;
    std::size_t drained_ = 0;
};

Worker::Worker(std::shared_ptr<const MetricsState> state, const ServerLimits& limits)
    : state_(std::move(state)), limits_(limits) {
    // Deadlines are met to within a quarter of a second, or of the shortest limit when tests make
    // them short.
    auto shortest = std::min({limits.request_timeout, limits.idle_timeout, limits.write_timeout, kDrainTime});
    sweep_period_ = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    refresh_date();
}

void Worker::start(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
}

void Worker::remove(Connection* c) {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i] == c) {
            connections_[i] = connections_.back();
            connections_.pop_back();
            return;
        }
    }
}

void Worker::start_sweep() {
    sweep_timer_.expires_after(sweep_period_);
    sweep_timer_.async_wait([this](const error_code& ec) {
        if (ec) return;
        sweep();
        start_sweep();
    });
}

void Worker::sweep() {
    refresh_date();
    const auto now = Clock::now();
    // Closing only cancels the connection's operations; it leaves the list as it is until the
    // connection's handlers have run, so iterating by index stays valid.
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i]->deadline() <= now) connections_[i]->expire();
    }
}

void Worker::refresh_date() {
    const SystemTime now = now_utc();
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second == date_second_) return;
    date_second_ = second;
    format_http_date(now, date_);
}

void Listener::accept() {
    if (accepting_) return;
    if (open_.load() >= limits_.max_connections) {
        paused_ = true;
        // A connection that closed between the two loads saw no pause to lift.
        if (open_.load() >= limits_.max_connections) return;
        paused_ = false;
    }
    accepting_ = true;
    Worker& worker = *workers_[next_++ % workers_.size()];
    acceptor_.async_accept(worker.context(), [this, &worker](const error_code& ec, tcp::socket socket) {
        accepting_ = false;
        if (ec) {
            on_error(ec);
            return;
        }
        ++open_;
        asio::post(worker.context(), [&worker, s = std::move(socket)]() mutable { worker.start(std::move(s)); });
        accept();
    });
}

void Listener::connection_closed() {
    --open_;
    if (paused_.load()) {
        paused_ = false;
        asio::post(workers_[0]->context(), [this] { accept(); });
    }
}

void Listener::on_error(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or memory: retrying at once would spin. A connection the peer gave up
    // before it was accepted is no reason to wait.
    const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                           ec == asio::error::no_memory || ec.value() == ENFILE;
    if (!exhausted) {
        accept();
        return;
    }
    log::warn(kTarget, "Failed to accept a connection: " + os_error_text(ec.value()));
    retry_.expires_after(std::chrono::seconds(1));
    retry_.async_wait([this](const error_code& wait_ec) {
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
        for (unsigned i = 0; i < limits_.threads; ++i) workers_.push_back(std::make_unique<Worker>(state, limits_));
        acceptor_ = std::make_unique<tcp::acceptor>(workers_[0]->context());
        bind(address, port);
        listener_.emplace(workers_, *acceptor_, limits_);
    }

    ~Impl() {
        stop();
        // What runs on a loop goes before the loop: the listener (its timer) and the acceptor on
        // the first one's; the connections go with their own loops.
        listener_.reset();
        acceptor_.reset();
        workers_.clear();
    }

    std::uint16_t port() const {
        error_code ec;
        return acceptor_->local_endpoint(ec).port();
    }

    void run() {
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        for (auto& w : workers_) {
            guards.push_back(asio::make_work_guard(w->context()));
            asio::post(w->context(), [&w] { w->start_sweep(); });
        }
        asio::post(workers_[0]->context(), [this] { listener_->start(); });
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers_.size(); ++i) {
            threads.emplace_back([ctx = &workers_[i]->context()] { ctx->run(); });
        }
        workers_[0]->context().run();
        for (auto& t : threads) t.join();
    }

    void stop() {
        for (auto& w : workers_) w->context().stop();
    }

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
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::optional<Listener> listener_;
};

MetricsServer::MetricsServer(std::shared_ptr<const MetricsState> state, const std::string& address,
                             std::uint16_t port, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(state), address, port, limits)) {}

MetricsServer::~MetricsServer() = default;

std::uint16_t MetricsServer::port() const { return impl_->port(); }
void MetricsServer::run() { impl_->run(); }
void MetricsServer::stop() { impl_->stop(); }

}  // namespace karvo::monitor
