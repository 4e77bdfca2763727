// The failover part of the pair manager: the readiness test of `ha test-failover`, which changes
// nothing on either machine; the local steps of a role change (hook scripts, stopping and starting
// the node's unit, standby); and the manual failover of `ha failover`. Log lines of the steps have
// the target karvo_ha::failover. The HA commands run as root, so systemctl runs without sudo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/fencing.hpp"
#include "ha/pause.hpp"
#include "ha/promotion.hpp"
#include "service/status.hpp"

namespace karvo::ha {

struct FailoverCheck {
    std::string name;
    bool passed = false;
    std::string message;

    Json to_json() const;
};

struct FailoverTestReport {
    bool passed = false;
    std::vector<FailoverCheck> checks;
    std::uint32_t estimated_time_secs = 26;

    Json to_json() const;
};

// The outcome of one step of a manual failover.
struct FailoverStep {
    std::string name;
    bool success = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> message;
};

struct FailoverResult {
    bool success = false;
    HaRole from_role = HaRole::Master;
    HaRole to_role = HaRole::Slave;
    bool forced = false;
    std::vector<FailoverStep> steps;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;  // why the run stopped early
    SystemTime timestamp;
};

// The wait of "verify_health" before it looks at the node's unit.
inline constexpr std::chrono::seconds VERIFY_HEALTH_WAIT{2};

class FailoverManager {
public:
    // `state_dir`: where a takeover leaves its promotion marker (PROMOTION_DIR; tests point it
    // elsewhere).
    explicit FailoverManager(HaConfig config,
                             std::filesystem::path state_dir = std::filesystem::path(PROMOTION_DIR))
        : config_(std::move(config)), state_dir_(std::move(state_dir)) {}

    const HaConfig& config() const { return config_; }

    // The five checks in order, for a machine in `role` (its peer is the other table). Never
    // fails: every problem is a failed check. "SSH Connectivity" judges where ssh lands first
    // (self_peer_refusal): a peer entry that names this host fails it with the refusal's text,
    // without connecting. "VIP Tools" makes the checks of keepalived's file that `ha start` makes
    // (check_keepalived_config) before it asks for keepalived: the same pair file fails both.
    // "Fencing Capability" fails for a key that is not there, and for a route on which a promotion
    // could never prove a dead master down (route_proves_nothing: a forwarder, a proxy command, a
    // chain of jump hosts), with the promotion's reason. ssh -G is asked once for both.
    FailoverTestReport test_failover(HaRole role) const;

    // `sh -c <script>`: success on exit 0, the message its standard output (standard error is
    // dropped), "Error: <cause>" when sh cannot be started. Never throws, logs nothing.
    FailoverStep run_failover_script(const std::string& name, const std::string& script) const;
    // systemctl stop karvo-<id>; a non-zero exit is only warned about. HaError::Io when systemctl
    // cannot be started.
    void stop_services() const;
    // Standby: a log line, nothing run.
    void configure_as_slave() const;
    // systemctl start karvo-<id>; HaError::FailoverFailed "Failed to start services: <stderr>".
    void start_services_as_master() const;
    // What a takeover needs of this host alone, checked before anything is done on either host:
    // root, or HaError::FailoverFailed "must run as root: it starts karvo-<id> on this host"; a unit
    // that can start (`systemctl show karvo-<id> --property=LoadState --value`, QUERY_LIMIT), or
    // "karvo-<id> cannot start on this host: <state or error>" for "not-found", "masked",
    // "bad-setting" and "error".
    void check_can_start() const;
    // Root, as check_can_start asks it first.
    void check_root() const;
    // Why a master must not hand over now, absent when its node is known to be stopped
    // (service::query_service_running): "karvo-<id> is running on this host and this command starts
    // no node elsewhere; promote the slave instead (`karvo ha promote` on <slave host>), or pass
    // --force to stop it here"; on a host promoted by the marker `promoted_by`, "karvo-<id> is running
    // on this host, which was promoted (<marker>), and this command starts no node elsewhere; promote
    // <peer host> instead (`karvo ha promote` there, once both pair files name it the slave), or pass
    // --force to stop it here"; or "cannot tell whether karvo-<id> is running on this host: <cause>".
    // `asked`: the node's state where it was asked already.
    std::optional<std::string> node_not_stopped(const std::optional<std::filesystem::path>& promoted_by,
                                                std::optional<service::UnitRunningAnswer> asked = std::nullopt) const;
    // WARN (target karvo_ha) after a step-down that stopped a node and started none: "karvo-<id> is
    // stopped here; unless the slave has been promoted, no node of this pair runs: to hand over, run
    // `karvo ha promote` on <slave host>"; on a promoted host, "karvo-<id> is stopped here; unless
    // <peer host> was promoted since, no node of this pair runs".
    void warn_no_node_left(bool promoted = false) const;
    // WARN (target karvo_ha) when this host's node did not start after the fence of its peer:
    // "karvo-<id> did not start here after the fence of <peer host>: no node of this pair runs; start
    // it here (`systemctl start karvo-<id>`) once the cause is mended".
    void warn_not_started_after_fence() const;
    // The promotion marker of this pair's node on this host.
    std::filesystem::path marker() const { return promotion_marker(state_dir_, config_.pair.node_id); }

    // The manual failover. First, on a host whose ha.toml says slave, root (check_root), then the
    // pair's lever lock (take_lever_lock: one lever at a time), each failure the run's `error`,
    // nothing done. A promotion marker stands for a node only while that node runs: a host whose
    // marker stands (readable or not) runs as a master, unless its ha.toml says slave and its node
    // is known to be stopped: then the marker is stale, said in a WARN ("The promotion marker
    // <marker> stands but karvo-<id> is not running here; taking over as the standby"), and the
    // host takes over as a slave, the marker given this run's time once the start begins. A folder
    // at the marker's name ends the run first (marker_folder_refusal). Any other host runs from the
    // configured role. On a master, first node_not_stopped(): a node that runs or may run ends the
    // run before anything is done, its reason as `error` ("Failover failed: ..."), unless `force`,
    // which runs the steps and ends with warn_no_node_left(). On a slave, first what needs this host
    // alone, as `ha promote` checks it (a peer entry that does not name this host,
    // check_can_start, the promotion marker and the sync lock): a failure ends the run with its
    // message as `error`, nothing done. Then pre_failover, stop_services, fence_remote (slave),
    // vip_management, start_services, post_failover, verify_health. A failed pre_failover ends it
    // unless `force`, a failed fence_remote always (two signers with one key): `error` "Fencing
    // failed". From the fence's command to the start's end the end signals are held
    // (HeldSignals), the first said in one line ("<signal> held: the failover ends once the local
    // start has been asked"): one that came meanwhile ends a failed fence at once, and otherwise the run
    // after the start, without post_failover and verify_health, once its result is reported.
    // `success` is that of start_services; a slave's failed start logs
    // warn_not_started_after_fence(). The marker stays once start_services begins. Never throws.
    FailoverResult execute(bool force, const FencingManager& fencing) const;

    // Test seam: the wait before the health check.
    void set_pause(Pause pause) { pause_ = std::move(pause); }

private:
    FailoverStep vip_management(HaRole role) const;
    const std::string& peer_host() const;

    HaConfig config_;
    std::filesystem::path state_dir_;
    Pause pause_ = real_pause;
};

}  // namespace karvo::ha
