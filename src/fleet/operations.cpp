/*
 * Runs commands on fleet nodes over SSH and turns the answers into one record per node, for single
 * commands, status queries, pings and batched updates. Everything that touches the network, the
 * clock or sleep goes through the `Remote` passed in, and `ssh_remote` builds the real one.
 * Fleet-wide calls first fill a vector with failure records, then let each node's work overwrite
 * the slot with its own index, so results keep the order of the nodes. `rolling_update` combines
 * these steps: it updates a batch, polls its nodes for health, and only then moves on to the next
 * batch.
 */
#include "fleet/operations.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "fleet/fan_out.hpp"
#include "update/version.hpp"

namespace karvo::fleet {

namespace {

constexpr std::string_view kOperationsLog = "karvo_fleet::operations";
constexpr const char* PROBE_COMMAND = "echo ok";

// Slices short enough for any time_t and any kernel's sleep.
constexpr std::uint64_t SLEEP_SLICE_SECS = std::uint64_t{1} << 31;

// Sleeps in slices, the nanoseconds going with the first: 5,000,000,000 s becomes two slices of
// 2,147,483,648 s and one of 705,032,704 s. `pause.nanos` must be below 10^9, as nanosleep rejects
// more.
void sleep_for(const Pause& pause) {
    std::uint64_t secs = pause.secs;
    long nanos = pause.nanos;
    while (secs > 0 || nanos > 0) {
        const std::uint64_t slice = std::min(secs, SLEEP_SLICE_SECS);
        timespec request{static_cast<time_t>(slice), nanos};
        secs -= slice;
        nanos = 0;
        // nanosleep writes the unslept time here when a signal interrupts it, and the retry sleeps
        // just that remainder.
        timespec rest{};
        // A signal that interrupts the sleep does not shorten it.
        while (::nanosleep(&request, &rest) != 0 && errno == EINTR) request = rest;
    }
}

// Rounds down, so 1.9 ms counts as 1. Equal or reversed times give 0, because a negative count
// cast to unsigned would become a huge duration.
std::uint64_t whole_ms(MonotonicTime from, MonotonicTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// What a node's record says when its work ran out of memory: made before the work begins, since
// by then there may be none left to make it with.
constexpr const char* NODE_OUT_OF_MEMORY = "out of memory";

OperationResult out_of_memory_result(const NodeConfig& node) {
    OperationResult r;
    r.node_id = node.id;
    r.exit_code = 1;
    r.error = NODE_OUT_OF_MEMORY;
    return r;
}

// `command` on every node, by `run` (run_at_once or run_in_turn).
std::vector<OperationResult> on_each_node(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                          const std::string& command, const Remote& remote,
                                          void (*run)(std::size_t, const std::function<void(std::size_t)>&)) {
    // One record per node exists before any work starts, and the vector is not resized afterwards,
    // so calls running at the same time can each write their own element without a lock.
    std::vector<OperationResult> results;
    results.reserve(nodes.size());
    for (const NodeConfig& node : nodes) results.push_back(out_of_memory_result(node));
    // The slot is assigned only once `execute_on_node` has returned, so a call that throws leaves
    // the prepared record in place. The lambda holds references to this frame: `run` must not
    // return while a call is still going.
    run(nodes.size(), [&](std::size_t i) { results[i] = execute_on_node(nodes[i], ssh, command, remote); });
    return results;
}

std::vector<OperationResult> fan_out(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                     const std::string& command, const Remote& remote) {
    return on_each_node(nodes, ssh, command, remote, run_at_once);
}

std::string node_line(const std::string& id, std::string_view rest) {
    return "Node " + id + std::string(rest);
}

}  // namespace

// Both SSH callbacks hold the same shared pointer, which keeps the known-hosts reading alive as
// long as any copy of the returned `Remote` exists.
Remote ssh_remote() {
    // One reading for the whole run, shared by every session of every node.
    const auto known_hosts = std::make_shared<const KnownHosts>(known_hosts_path());
    return Remote{
        [known_hosts](const SshConnection& c, const std::string& command, std::uint64_t limit_secs) {
            return c.execute(command, limit_secs, *known_hosts);
        },
        [known_hosts](const SshConnection& c, const std::string& command, OutputSink& output) {
            return c.run(command, output, *known_hosts);
        },
        [] { return std::chrono::steady_clock::now(); },
        sleep_for,
    };
}

// Separates a command that ended from a connection that failed. A remote exit code of 3 is passed
// on as 3 with success false and no error text set; a connection failure gives exit code 1 plus
// the error text, so code 1 alone does not tell the two apart. The command gets no time limit
// here, unlike the probes that use `remote.execute`.
OperationResult execute_on_node(const NodeConfig& node, const SshDefaults& defaults,
                                const std::string& command, const Remote& remote) {
    OperationResult r;
    r.node_id = node.id;
    const SshConnection connection(node, defaults);
    const MonotonicTime start = remote.now();
    KeptOutput output;
    const RunResult answer = remote.run(connection, command, output);
    if (const auto* finished = std::get_if<Finished>(&answer)) {
        r.duration_ms = whole_ms(start, remote.now());
        r.success = finished->exit_code == 0;
        r.stdout_text = std::move(output.out());
        r.stderr_text = std::move(output.err());
        r.exit_code = finished->exit_code;
    } else {
        r.exit_code = 1;
        r.error = std::get<ConnectionError>(answer).display();
    }
    return r;
}

std::vector<OperationResult> execute_sequential(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                                const std::string& command, const Remote& remote) {
    return on_each_node(nodes, ssh, command, remote, run_in_turn);
}

std::vector<OperationResult> execute_parallel(const std::vector<NodeConfig>& nodes, const SshDefaults& ssh,
                                              const std::string& command, const Remote& remote) {
    return fan_out(nodes, ssh, command, remote);
}

std::vector<NodeConfig> enabled_nodes(const FleetConfig& fleet) {
    std::vector<NodeConfig> nodes;
    std::copy_if(fleet.nodes.begin(), fleet.nodes.end(), std::back_inserter(nodes),
                 [](const NodeConfig& n) { return n.enabled; });
    return nodes;
}

// Sends the cheap probe first and asks for health and status only when it passes, so an
// unreachable node costs one call, not three. Each call is given the full `timeout_secs`, not a
// share of it.
NodeStatus get_node_status(const NodeConfig& node, const SshDefaults& ssh, const Remote& remote) {
    const SshConnection connection(node, ssh);
    const std::uint64_t limit = ssh.timeout_secs;
    const ExecuteResult probe = remote.execute(connection, PROBE_COMMAND, limit);
    if (!connection_test_passed(probe)) {
        // The record keeps its one text; why this node failed (refused, silent, a changed host
        // key) is told apart here.
        const auto* e = std::get_if<ConnectionError>(&probe);
        // A probe can fail without a `ConnectionError`: the command ran, but its answer did not
        // pass the test.
        log::debug(kOperationsLog,
                   node_line(node.id, " unreachable: " + (e ? e->display() : "no \"ok\" to echo ok")));
        return unreachable_node_status(node);
    }
    const ExecuteResult health = remote.execute(connection, std::string(HEALTH_COMMAND), limit);
    const ExecuteResult status = remote.execute(connection, std::string(STATUS_COMMAND), limit);
    return reached_node_status(node, health, status);
}

FleetStatus get_fleet_status(const FleetConfig& fleet, const Remote& remote) {
    const std::vector<NodeConfig> nodes = enabled_nodes(fleet);
    std::vector<NodeStatus> statuses;
    statuses.reserve(nodes.size());
    for (const NodeConfig& node : nodes) {
        statuses.push_back(unreachable_node_status(node));
        // Replaces the unreachable text, so that a node whose query never finished is not reported
        // as one that was tried and found unreachable.
        statuses.back().error = NODE_OUT_OF_MEMORY;
    }
    run_at_once(nodes.size(),
                [&](std::size_t i) { statuses[i] = get_node_status(nodes[i], fleet.ssh, remote); });
    // The time is taken after the queries have ended, so it marks the end of the collection, not
    // its start.
    return FleetStatus::of(fleet.name, std::move(statuses), now_utc());
}

Json PingResult::to_json() const {
    return Json{{"node_id", node_id}, {"host", host}, {"reachable", reachable}, {"latency_ms", latency_ms}};
}

std::vector<PingResult> ping_nodes(const FleetConfig& fleet, const Remote& remote) {
    const std::vector<NodeConfig> nodes = enabled_nodes(fleet);
    // A probe that runs out of memory has not reached its node.
    std::vector<PingResult> results;
    results.reserve(nodes.size());
    for (const NodeConfig& node : nodes) results.push_back(PingResult{node.id, node.host, false, 0});
    // The latency spans the whole `execute` call, not a bare network round trip, and is recorded
    // for failed probes too. Both fields are written after the probe returns, so one that throws
    // leaves false and 0.
    run_in_turn(nodes.size(), [&](std::size_t i) {
        const SshConnection connection(nodes[i], fleet.ssh);
        const MonotonicTime start = remote.now();
        const bool reachable =
            connection_test_passed(remote.execute(connection, PROBE_COMMAND, fleet.ssh.timeout_secs));
        results[i].reachable = reachable;
        results[i].latency_ms = whole_ms(start, remote.now());
    });
    return results;
}

// Splits the timeout evenly over the attempts: 30 s over 4 gives 7 s with remainder 2, and 2 *
// 10^9 / 4 makes 500,000,000 ns, so 7.5 s. Zero attempts returns early to avoid dividing by zero.
Pause health_pause(std::uint64_t timeout_secs, std::uint32_t attempts) {
    if (attempts == 0) return Pause{timeout_secs, 0};
    const std::uint64_t remainder = timeout_secs % attempts;
    // remainder < attempts < 2^32, so remainder * 10^9 stays below 2^62.
    return Pause{timeout_secs / attempts, static_cast<std::uint32_t>(remainder * 1'000'000'000 / attempts)};
}

// Turns retries into attempts, the first try included: 3 retries make 4 attempts. Throws on
// settings the update loop cannot work with.
std::uint32_t check_rolling_update_settings(const RollingUpdateConfig& settings) {
    // A batch size of 0 would keep the batch loop from ever advancing.
    if (settings.batch_size == 0) throw KarvoError::config("rolling_update.batch_size must be at least 1");
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    // The largest accepted value is 2^32 - 2, so adding 1 still fits in 32 bits and cannot wrap to
    // 0 attempts.
    if (settings.health_check_retries >= LIMIT)
        throw KarvoError::config("rolling_update.health_check_retries must be below " +
                                 std::to_string(LIMIT));
    return static_cast<std::uint32_t>(settings.health_check_retries + 1);
}

// Returns true at the first healthy answer, false once the attempts are used up. `limit_secs`
// applies to each query separately, and the pauses come on top of it.
bool wait_for_node_health(const NodeConfig& node, const SshDefaults& ssh, std::uint32_t attempts,
                          const Pause& pause, std::uint64_t limit_secs, const Remote& remote) {
    const SshConnection connection(node, ssh);
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // No pause precedes the first attempt, so 4 attempts pause 3 times.
        if (attempt > 0) remote.sleep(pause);
        const ExecuteResult answer = remote.execute(connection, std::string(HEALTH_COMMAND), limit_secs);
        if (const auto* e = std::get_if<ConnectionError>(&answer)) {
            log::debug(kOperationsLog, node_line(node.id, " health check failed: " + e->display()));
            continue;
        }
        const auto& out = std::get<CommandOutput>(answer);
        if (out.exit_code != 0) {
            log::debug(kOperationsLog, node_line(node.id, " health check returned non-zero"));
            continue;
        }
        // An answer with exit code 0 that does not read as healthy also uses up an attempt, but
        // without a log line.
        if (read_health_output(out.stdout_text).healthy) {
            log::info(kOperationsLog, node_line(node.id, " is healthy"));
            return true;
        }
    }
    return false;
}

std::string batch_delay_text(std::uint64_t secs) { return secs == 0 ? "0ns" : std::to_string(secs) + "s"; }

RollingUpdate rolling_update(const FleetConfig& fleet, const std::string& version, bool skip_health,
                             const Remote& remote) {
    // The parsed value is not kept. The call comes first so that a version it throws on ends the
    // update before any node is contacted.
    update::parse_target_version(version);
    const std::vector<NodeConfig> nodes = enabled_nodes(fleet);
    if (nodes.empty()) return {};
    const RollingUpdateConfig& settings = fleet.rolling_update;
    const std::uint32_t attempts = check_rolling_update_settings(settings);
    const Pause pause = health_pause(settings.health_check_timeout_secs, attempts);
    const std::string command = "karvo update --version " + version;

    // Capping at the node count keeps `first += batch_size` from overflowing when the setting is
    // huge.
    const std::size_t batch_size = std::min<std::uint64_t>(settings.batch_size, nodes.size());

    RollingUpdate done;
    std::uint64_t number = 0;
    for (std::size_t first = 0; first < nodes.size(); first += batch_size) {
        ++number;
        // The last batch may be smaller: 10 nodes in batches of 4 go as 4, 4 and 2.
        const std::size_t count = std::min(batch_size, nodes.size() - first);
        const std::vector<NodeConfig> batch(nodes.begin() + first, nodes.begin() + first + count);
        if (number > 1) {
            log::info(kOperationsLog,
                      "Waiting " + batch_delay_text(settings.batch_delay_secs) + " before next batch...");
            remote.sleep(Pause{settings.batch_delay_secs, 0});
        }
        log::info(kOperationsLog,
                  "Processing batch " + std::to_string(number) + " (" + std::to_string(count) + " nodes)");

        // `outcomes[i]` belongs to `batch[i]`; the health loop below relies on this shared index.
        std::vector<OperationResult> outcomes = fan_out(batch, fleet.ssh, command, remote);
        const auto failed = std::count_if(outcomes.begin(), outcomes.end(),
                                          [](const OperationResult& r) { return !r.success; });
        // An abort leaves the nodes of the batch from `first_unchecked` on without a health check:
        // the updated ones among them are named, since nothing else in the report tells them.
        const auto keep_batch = [&](std::size_t first_unchecked) {
            for (std::size_t i = first_unchecked; !skip_health && i < outcomes.size(); ++i)
                if (outcomes[i].success) done.unchecked.push_back(outcomes[i].node_id);
            // Moves the records out of `outcomes`, so this runs after the loop that reads their
            // ids, and `keep_batch` may be called only once per batch.
            for (auto& r : outcomes) done.results.push_back(std::move(r));
            return done;
        };
        if (failed > 0) {
            log::warn(kOperationsLog,
                      std::to_string(failed) + " nodes failed update in batch " + std::to_string(number));
            // No node of this batch has been health-checked yet, hence 0: each one that did update
            // is listed as unchecked.
            if (settings.abort_on_failure) return keep_batch(0);
        }
        if (!skip_health) {
            // Nodes are checked one after another, those whose update failed included when the run
            // goes on after failures.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (wait_for_node_health(batch[i], fleet.ssh, attempts, pause,
                                         settings.health_check_timeout_secs, remote))
                    continue;
                // An update that ran but left the node unhealthy has not succeeded; a failed update
                // keeps its own error.
                if (outcomes[i].success) {
                    outcomes[i].success = false;
                    outcomes[i].error = "Health check failed after update";
                }
                log::warn(kOperationsLog, node_line(batch[i].id, " failed health check after update"));
                // Node `i` has had its check, so the unchecked ones start after it: in a batch of
                // 4, a failure at index 1 lists the nodes at 2 and 3.
                if (settings.abort_on_failure) return keep_batch(i + 1);
            }
        }
        // Passing the full size lists no node as unchecked; the call only appends the batch's
        // records, and its returned copy is dropped.
        keep_batch(outcomes.size());
    }
    return done;
}

}  // namespace karvo::fleet
