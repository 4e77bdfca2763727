#include "ha/heartbeat.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <exception>
#include <variant>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/log.hpp"
#include "base/udp.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/host_load.hpp"
#include "ha/peer_heard.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kHeartbeatLog = "karvo_ha::heartbeat";
constexpr std::chrono::milliseconds kReceiverPause{100};


enum class Outcome { Heartbeat, TimedOut, Stopped, RecvError };

struct WaitOutcome {
    Outcome outcome = Outcome::TimedOut;
    std::optional<Heartbeat> heartbeat;
    int error = 0;
};

// Receives of RECEIVE_BATCH_MAX datagrams each between two waits.
constexpr int kReceiveRounds = 4;

// One bounded wait: the first heartbeat from the peer, or the deadline. A stranger's datagram, one
// of the peer's that does not decode and a receive that finds nothing ready are dropped and the
// wait goes on within the same deadline, so only a heartbeat ends a wait early: a peer whose karvo
// is gone is missed even while something else on that host sends to the port. Nothing stays
// pending after the wait: a datagram that comes later is read by the next one.
WaitOutcome wait_for_peer(int fd, const IpAddress& peer, const std::optional<udp::SocketAddress>& own_sender,
                          const RunFlag& running, char* buffer, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        switch (wait_readable(fd, deadline, running)) {
            case WaitResult::Stopped:
                return {Outcome::Stopped, std::nullopt, 0};
            case WaitResult::TimedOut:
                return {Outcome::TimedOut, std::nullopt, 0};
            case WaitResult::Readable:
                break;
        }
        // What is queued is read before the next wait: a flood from strangers then costs one
        // receive per datagram rather than a wait and a receive.
        for (int round = 0; round < kReceiveRounds; ++round) {
            std::array<udp::Datagram, udp::RECEIVE_BATCH_MAX> got;
            const auto n = udp::receive_batch(fd, buffer, HEARTBEAT_MAX_BYTES, got.data(), got.size());
            if (const int* err = std::get_if<int>(&n)) {
                if (*err == EAGAIN || *err == EWOULDBLOCK) break;
                return {Outcome::RecvError, std::nullopt, *err};
            }
            const std::size_t count = std::get<std::size_t>(n);
            for (std::size_t i = 0; i < count; ++i) {
                const udp::Datagram& d = got[i];
                if (!d.source || *d.source != peer) continue;
                if (own_sender && own_sender->ip == *d.source && own_sender->port == d.source_port) continue;
                if (auto hb = decode_heartbeat(std::string_view(buffer + i * HEARTBEAT_MAX_BYTES, d.size)))
                    return {Outcome::Heartbeat, std::move(hb), 0};
            }
            if (count < got.size()) break;  // the queue ran dry: one more receive would only say so
        }
        // A flood that never lets the socket run dry must not hold off the peer's deadline.
        if (std::chrono::steady_clock::now() >= deadline) return {Outcome::TimedOut, std::nullopt, 0};
    }
}

}  // namespace

void heartbeat_sender_task(std::string node_id, HaRole role, std::chrono::milliseconds pause,
                           std::shared_ptr<RunFlag> running, UniqueFd socket,
                           std::shared_ptr<NodeReading> reading) {
    const host::Reader reader;
    std::uint64_t seq = 0;
    while (running->is_set()) {
        Heartbeat hb;
        hb.seq = seq;
        hb.role = role;
        hb.node_id = node_id;
        hb.services_running = node_running(node_id);
        if (reading) reading->store(hb.services_running ? NODE_RUNNING : NODE_STOPPED);
        const HostLoad load = read_host_load(reader);
        hb.memory_percent = load.memory_percent;
        hb.cpu_percent = load.cpu_percent;
        hb.disk_percent = 0.0f;
        hb.timestamp = now_utc();
        if (const auto bytes = encode_heartbeat(hb)) {
            if (const auto err = udp::send(socket.get(), *bytes)) {
                log::warn(kHeartbeatLog, "Failed to send heartbeat: " + os_error_text(*err));
            } else {
                log::trace(kHeartbeatLog, fmt::format("Sent heartbeat seq={}", hb.seq));
            }
        }
        ++seq;
        running->pause(pause);
    }
}

void heartbeat_receiver_task(UniqueFd socket, IpAddress peer, std::shared_ptr<RunFlag> running,
                             std::shared_ptr<LastHeartbeat> last, std::uint64_t timeout_ms,
                             std::uint32_t confirmation_checks, std::optional<udp::SocketAddress> own_sender,
                             std::optional<PeerHeardRecorder> heard, std::optional<TwoNodesCheck> two_nodes) {
    std::uint32_t misses = 0;
    std::optional<std::chrono::steady_clock::time_point> two_nodes_said;
    auto buffer = std::make_unique<char[]>(HEARTBEAT_MAX_BYTES * udp::RECEIVE_BATCH_MAX);
    // A timeout beyond what the clock can add is as good as none.
    const auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
    // Each wait's budget starts when the pause before it is due to end, so that a pause woken late
    // (a loaded host) does not delay the verdict on the peer: the first miss comes 100 ms plus
    // `timeout_ms` after the last heartbeat.
    auto wait_from = std::chrono::steady_clock::now();
    while (running->is_set()) {
        try {
            const WaitOutcome w =
                wait_for_peer(socket.get(), peer, own_sender, *running, buffer.get(), wait_from + timeout);
            wait_from = std::chrono::steady_clock::now() + kReceiverPause;
            switch (w.outcome) {
                case Outcome::Stopped:
                    continue;  // the flag is clear: the loop ends
                case Outcome::TimedOut:
                    ++misses;
                    log::warn(kHeartbeatLog,
                              fmt::format("Heartbeat timeout ({}/{})", misses, confirmation_checks));
                    if (misses >= confirmation_checks) {
                        log::error(
                            kHeartbeatLog,
                            fmt::format("Remote node unreachable after {} consecutive timeouts", misses));
                    }
                    break;
                case Outcome::RecvError:
                    log::warn(kHeartbeatLog, "Heartbeat recv error: " + os_error_text(w.error));
                    break;
                case Outcome::Heartbeat:
                    log::trace(kHeartbeatLog, fmt::format("Received heartbeat seq={} from {}",
                                                          w.heartbeat->seq, w.heartbeat->node_id));
                    last->set(w.heartbeat);
                    if (heard) heard->heard(boottime_now());
                    misses = 0;
                    // Two signers with one key: said at once, then now and then while it lasts.
                    if (two_nodes && w.heartbeat->services_running &&
                        two_nodes->local->load() == NODE_RUNNING) {
                        const auto now = std::chrono::steady_clock::now();
                        if (!two_nodes_said || now - *two_nodes_said >= TWO_NODES_REPEAT) {
                            two_nodes_said = now;
                            const std::string unit = config::service_name(two_nodes->node_id);
                            log::error(
                                kHeartbeatLog,
                                fmt::format(
                                    "Two nodes run for {}: {} runs on this host and on {}; stop one of them",
                                    two_nodes->node_id, unit, two_nodes->peer_host));
                        }
                    }
                    break;
            }
        } catch (const std::exception& e) {
            wait_from = std::chrono::steady_clock::now() + kReceiverPause;
            log::warn(kHeartbeatLog, std::string("Heartbeat task error: ") + e.what());
        }
        running->pause_until(wait_from);
    }
    if (heard) heard->close();
}

HeartbeatSender::HeartbeatSender(HaConfig config)
    : config_(std::move(config)),
      running_(std::make_shared<RunFlag>()),
      reading_(std::make_shared<NodeReading>(NODE_NOT_READ)) {}

HeartbeatSender::~HeartbeatSender() {
    running_->clear();
    if (task_ && task_->joinable()) task_->join();
}

void HeartbeatSender::start(UniqueFd socket) {
    socket_ = udp::duplicate(socket.get());
    running_->set();
    task_.emplace(start_thread(
        heartbeat_sender_task, config_.pair.node_id, config_.pair.role,
        std::chrono::milliseconds(std::min<std::uint64_t>(config_.heartbeat.interval_ms, 1ULL << 40)),
        running_, std::move(socket), reading_));
}

void HeartbeatSender::stop() {
    running_->clear();
    if (task_) {
        Thread t = std::move(*task_);
        task_.reset();
        if (t.joinable()) t.join();
    }
    socket_ = UniqueFd();
}

HeartbeatReceiver::HeartbeatReceiver(HaConfig config)
    : config_(std::move(config)),
      last_(std::make_shared<LastHeartbeat>()),
      running_(std::make_shared<RunFlag>()) {}

HeartbeatReceiver::~HeartbeatReceiver() {
    running_->clear();
    if (task_ && task_->joinable()) task_->join();
}

void HeartbeatReceiver::start(UniqueFd socket, IpAddress peer, std::optional<udp::SocketAddress> own_sender,
                              std::optional<PeerHeardRecorder> heard,
                              std::optional<TwoNodesCheck> two_nodes) {
    running_->set();
    task_.emplace(start_thread(heartbeat_receiver_task, std::move(socket), peer, running_, last_,
                               config_.heartbeat.timeout_ms, config_.failover.confirmation_checks, own_sender,
                               std::move(heard), std::move(two_nodes)));
}

void HeartbeatReceiver::stop() {
    running_->clear();
    if (task_) {
        Thread t = std::move(*task_);
        task_.reset();
        if (t.joinable()) t.join();
    }
}

}  // namespace karvo::ha
