// The fleet's work on its nodes: one command on one node, the node status, exec in turn or at
// once, the reachability probe of ping, and the rolling update with its health wait. Nothing here
// fails for a node: every per-node problem ends up in that node's result, memory that runs out in
// a node's work included ("out of memory"; in the status, an unreachable node with that error).
// Nothing prints; only the rolling update logs (target karvo_fleet::operations).
//
// The world is reached through a Remote (SSH, the monotonic clock, sleeps), so the unit tests run
// every operation against a scripted one; the product always uses ssh_remote().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fleet/config.hpp"
#include "fleet/connection.hpp"
#include "fleet/kept_output.hpp"
#include "fleet/status.hpp"

namespace karvo::fleet {

using MonotonicTime = std::chrono::steady_clock::time_point;

// A wait of whole seconds and nanoseconds; long enough for any u64 number of seconds.
struct Pause {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Pause&) const = default;
};

struct Remote {
    // One of karvo's own queries on a fresh session, within `limit_secs` after its connection
    // phase (SshConnection::execute); called from many threads at once.
    std::function<ExecuteResult(const SshConnection&, const std::string& command, std::uint64_t limit_secs)>
        execute;
    // The operator's command on a fresh session, what it prints into `output`
    // (SshConnection::run); called from many threads at once.
    std::function<RunResult(const SshConnection&, const std::string& command, OutputSink& output)> run;
    std::function<MonotonicTime()> now;
    std::function<void(const Pause&)> sleep;
};

// SshConnection::execute and run, the steady clock and real sleeps. Every session of the Remote
// (and of its copies) is checked against one reading of the user's known-hosts file, made when the
// first session asks and kept for the run.
Remote ssh_remote();

// The outcome of one command on one node.
struct OperationResult {
    std::string node_id{};
    bool success = false;       // the command ran and exited 0
    KeptStream stdout_text{};   // as it came; empty when the command did not run
    KeptStream stderr_text{};
    std::uint32_t exit_code = 0;         // 1 when the command did not run
    std::uint64_t duration_ms = 0;       // 0 when the command did not run
    std::optional<std::string> error{};  // why the command did not run

    bool operator==(const OperationResult&) const = default;
};

// Runs `command` on the node over a connection completed by `defaults`. It is the operator's
// command (exec, the update itself): it runs as long as it takes, and all it prints is kept
// (KeptOutput); a spool that fails fails the node.
OperationResult execute_on_node(const NodeConfig& node, const SshDefaults& defaults,
                                const std::string& command, const Remote& remote);

// `command` on each node, one after the other / all at once (run_at_once: on the threads the host
// gives); the results in node order.
std::vector<OperationResult> execute_sequential(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                                const std::string& command, const Remote& remote);
std::vector<OperationResult> execute_parallel(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                              const std::string& command, const Remote& remote);

// The enabled nodes of a fleet file, in file order.
std::vector<NodeConfig> enabled_nodes(const FleetConfig& fleet);

// The probe ("echo ok"), then the health and status commands, each on its own session and each
// within timeout_secs after its connection phase. An unreachable node is logged at DEBUG with the
// reason, which its record does not keep.
NodeStatus get_node_status(const NodeConfig& node, const SshDefaults& ssh, const Remote& remote);

// Every enabled node at once; the timestamp is read once the last one answered.
FleetStatus get_fleet_status(const FleetConfig& fleet, const Remote& remote);

struct PingResult {
    std::string node_id{};
    std::string host{};
    bool reachable = false;
    std::uint64_t latency_ms = 0;  // until the probe ended, reachable or not

    Json to_json() const;
    bool operator==(const PingResult&) const = default;
};

// The enabled nodes probed one at a time, so each latency is that node's alone; each probe within
// timeout_secs after its connection phase.
std::vector<PingResult> ping_nodes(const FleetConfig& fleet, const Remote& remote);

// `timeout_secs` spread over `attempts` (at least 1): the whole seconds divided, the remainder
// carried into nanoseconds and divided, a fraction of a nanosecond dropped.
Pause health_pause(std::uint64_t timeout_secs, std::uint32_t attempts);

// Refuses settings the rolling update cannot work with, for a fleet with at least one enabled
// node: KarvoError::Config "rolling_update.batch_size must be at least 1", or
// "rolling_update.health_check_retries must be below 4294967295" (the attempts are counted in 32
// bits). Returns the attempts per node.
std::uint32_t check_rolling_update_settings(const RollingUpdateConfig& settings);

// "karvo health --json" until it reports the node healthy: `attempts` attempts with `pause`
// between them (none after the last), each within `limit_secs` after its connection phase (0: each
// fails at once).
bool wait_for_node_health(const NodeConfig& node, const SshDefaults& ssh, std::uint32_t attempts,
                          const Pause& pause, std::uint64_t limit_secs, const Remote& remote);

// What a rolling update did.
struct RollingUpdate {
    // The results of every batch begun, in node order.
    std::vector<OperationResult> results;
    // The ids of the nodes it updated but never health-checked, in node order: those an abort cut
    // off from their batch's checks (all of a batch with a failed update, the ones after the first
    // unhealthy node). None with skip_health, where no node is checked.
    std::vector<std::string> unchecked;
};

// "karvo update --version <version>" on the enabled nodes, batch after batch, each batch at once,
// then (unless skip_health) the health wait of each of its nodes in turn, each attempt within
// health_check_timeout_secs. A node whose update ran
// but which then never reports healthy gets success false and "Health check failed after update".
// With abort_on_failure, the first failed batch or health wait ends it. Throws KarvoError::Config
// for a version that is not one (see update::parse_target_version) or settings that
// check_rolling_update_settings refuses.
RollingUpdate rolling_update(const FleetConfig& fleet, const std::string& version, bool skip_health,
                             const Remote& remote);

// The batch delay as the log line shows it: "60s", and "0ns" for none.
std::string batch_delay_text(std::uint64_t secs);

}  // namespace karvo::fleet
