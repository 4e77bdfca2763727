// The heartbeat of a pair: one JSON datagram per cycle to the peer over UDP, and the receiver that
// keeps the last one that decodes and counts the waits that ended without one. It observes and
// logs only (target karvo_ha::heartbeat): nothing here fails over, fences or changes a state.
//
// The datagram is a wire format between hosts that may run different builds of karvo: a compact
// JSON object with the keys in this order
//   {"seq":0,"timestamp":"2026-12-15T20:14:26.120Z","role":"master","node_id":"v1",
//    "services_running":true,"block_height":null,"memory_percent":41.5,"cpu_percent":3.25,
//    "disk_percent":0.0}
// or, read only, the same nine values as an array.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_address.hpp"
#include "base/run_flag.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/udp.hpp"
#include "base/unique_fd.hpp"
#include "ha/config.hpp"
#include "ha/guarded.hpp"
#include "ha/peer_heard.hpp"
#include "ha/types.hpp"

namespace karvo::ha {

struct Heartbeat {
    std::uint64_t seq = 0;
    SystemTime timestamp{};
    HaRole role = HaRole::Master;
    std::string node_id;
    bool services_running = false;
    std::optional<std::uint64_t> block_height;
    float memory_percent = 0;
    float cpu_percent = 0;
    float disk_percent = 0;

    bool operator==(const Heartbeat&) const = default;
};

// The most of a datagram that is read; a longer one is cut to this and so does not decode.
inline constexpr std::size_t HEARTBEAT_MAX_BYTES = 4096;

// The compact JSON object; floats in their shortest 32-bit form with a fraction ("0.0"), a
// non-finite one as null; the timestamp in RFC 3339 UTC with 0, 3, 6 or 9 fraction digits and "Z".
// Absent when the record cannot be written (a node id that is not UTF-8).
std::optional<std::string> encode_heartbeat(const Heartbeat& heartbeat);
// One JSON value and nothing after it but white space: an object with the nine keys in any order
// (unknown keys skipped, a key given twice refused, block_height missing or null for empty), or
// an array of the nine values. Absent when the bytes are no heartbeat.
std::optional<Heartbeat> decode_heartbeat(std::string_view bytes);

using LastHeartbeat = Guarded<std::optional<Heartbeat>>;

// The sender's last reading of this host's node, which the receiver compares with the peer's:
// NODE_NOT_READ before the first, then NODE_RUNNING or NODE_STOPPED (a failed query included).
using NodeReading = std::atomic<int>;
inline constexpr int NODE_NOT_READ = -1;
inline constexpr int NODE_STOPPED = 0;
inline constexpr int NODE_RUNNING = 1;

// How often the receiver says again that both nodes of the pair run.
inline constexpr std::chrono::minutes TWO_NODES_REPEAT{1};

// What the receiver needs to tell that the pair runs two nodes: a heartbeat that says the peer's
// runs while the sender's reading says this host's does logs ERROR "Two nodes run for <id>:
// karvo-<id> runs on this host and on <peer host>; stop one of them", at the first such heartbeat,
// then at most once per TWO_NODES_REPEAT.
struct TwoNodesCheck {
    std::string node_id;
    std::string peer_host;
    std::shared_ptr<const NodeReading> local;
};

// The task bodies; each runs until it finds `running` clear at the top of a cycle, and clearing it
// wakes a pause or a wait at once.
//
// Sender: `socket` is connected to the peer; cycle `seq` 0, 1, ... with no pause before the first;
// the unit's state (kept in `reading` as well), the load figures and the time taken fresh each
// cycle; `pause` after the work. Closes the socket when it ends.
void heartbeat_sender_task(std::string node_id, HaRole role, std::chrono::milliseconds pause,
                           std::shared_ptr<RunFlag> running, UniqueFd socket,
                           std::shared_ptr<NodeReading> reading = nullptr);
// Receiver: each wait lasts at most `timeout_ms` and ends early only for a heartbeat from `peer`
// (compared by IP address): a stranger's datagram and one that does not decode are dropped within
// the same wait, and so is one from `own_sender` (address and port of this daemon's sender socket),
// which a peer entry naming this host would otherwise take for the peer's.
// `confirmation_checks` consecutive timeouts make an ERROR line. With `heard`, the time of each
// heartbeat is recorded, and the record removed when the task ends. With `two_nodes`, a peer's
// node that runs beside this host's is reported.
void heartbeat_receiver_task(UniqueFd socket, IpAddress peer, std::shared_ptr<RunFlag> running,
                             std::shared_ptr<LastHeartbeat> last, std::uint64_t timeout_ms,
                             std::uint32_t confirmation_checks,
                             std::optional<udp::SocketAddress> own_sender = std::nullopt,
                             std::optional<PeerHeardRecorder> heard = std::nullopt,
                             std::optional<TwoNodesCheck> two_nodes = std::nullopt);

// The pair manager's two heartbeat parts, built by HaManager::start. Each owns its task thread;
// stop() clears the flag and joins it, once.
class HeartbeatSender {
public:
    explicit HeartbeatSender(HaConfig config);
    ~HeartbeatSender();
    HeartbeatSender(const HeartbeatSender&) = delete;
    HeartbeatSender& operator=(const HeartbeatSender&) = delete;

    const HaConfig& config() const { return config_; }
    // Sets the flag, keeps a duplicate of `socket` and starts the task on it.
    void start(UniqueFd socket);
    bool has_task() const { return task_.has_value(); }
    // Clears the flag, waits for the task and closes the kept duplicate.
    void stop();
    // The task's reading of this host's node, cycle by cycle.
    std::shared_ptr<const NodeReading> node_reading() const { return reading_; }

private:
    HaConfig config_;
    std::shared_ptr<RunFlag> running_;
    std::shared_ptr<NodeReading> reading_;
    std::optional<Thread> task_;
    UniqueFd socket_;
};

class HeartbeatReceiver {
public:
    explicit HeartbeatReceiver(HaConfig config);
    ~HeartbeatReceiver();
    HeartbeatReceiver(const HeartbeatReceiver&) = delete;
    HeartbeatReceiver& operator=(const HeartbeatReceiver&) = delete;

    const HaConfig& config() const { return config_; }
    // `own_sender`: the address of this daemon's sender socket (getsockname), whose datagrams are
    // not the peer's. `heard`: the record of each heartbeat's time.
    void start(UniqueFd socket, IpAddress peer, std::optional<udp::SocketAddress> own_sender = std::nullopt,
               std::optional<PeerHeardRecorder> heard = std::nullopt,
               std::optional<TwoNodesCheck> two_nodes = std::nullopt);
    bool has_task() const { return task_.has_value(); }
    void stop();
    // A copy of the last heartbeat kept, under the read lock; it outlives the task.
    std::optional<Heartbeat> last_heartbeat() const { return last_->get(); }

private:
    HaConfig config_;
    std::shared_ptr<LastHeartbeat> last_;
    std::shared_ptr<RunFlag> running_;
    std::optional<Thread> task_;
};

}  // namespace karvo::ha
