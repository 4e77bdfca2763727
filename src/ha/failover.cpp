#include "ha/failover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/cleanup.hpp"
#include "base/env.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/peer_heard.hpp"
#include "ha/ssh.hpp"
#include "ha/vip.hpp"
#include "service/status.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kFailoverLog = "karvo_ha";
constexpr std::string_view kStepTarget = "karvo_ha::failover";
using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// `config` with the role of the machine tested, `route` the fence's (fence_route).
FailoverCheck ssh_check(const HaConfig& config, const SshRoute& route) {
    FailoverCheck c{"SSH Connectivity", false, ""};
    // A peer entry that lands on this host connects, yet no fence of it would stop a signer.
    if (std::optional<std::string> refusal = self_peer_refusal(config, route.lands_at)) {
        c.message = std::move(*refusal);
        return c;
    }
    const NodeConnectionConfig& peer = config.peer_of(config.pair.role);
    try {
        const ChildResult r = run_child(ssh_argv(peer, {"-o", "ConnectTimeout=5"}, "echo ok"), SSH_LIMIT);
        c.passed = r.success();
        c.message = c.passed ? "Can connect to " + peer.host + ":" + std::to_string(peer.ssh_port)
                             : "Cannot connect: " + r.err;
    } catch (const HaError& e) {
        c.message = "SSH failed: " + e.text();
    }
    return c;
}

FailoverCheck vip_tools_check(const HaConfig& config) {
    FailoverCheck c{"VIP Tools", false, ""};
    if (!config.vip.enabled) {
        c.passed = true;
        c.message = "VIP disabled, no tools required";
        return c;
    }
    // keepalived's file as `ha start` would write it: a pair file that the daemon refuses is no
    // pair ready to fail over.
    try {
        check_keepalived_config(config);
    } catch (const HaError& e) {
        c.message = e.message();
        return c;
    }
    try {
        c.passed = run_child({"which", "keepalived"}, QUERY_LIMIT).success();
        c.message = c.passed ? "Keepalived available" : "Keepalived not installed";
    } catch (const HaError& e) {
        c.message = "Check failed: " + e.text();
    }
    return c;
}

FailoverCheck service_check(const std::string& node_id) {
    FailoverCheck c{"Service Control", false, "Service unit not found"};
    // The id becomes a unit name: an id that is none cannot name an existing unit.
    if (!config::is_valid_node_id(node_id)) return c;
    try {
        const ChildResult r = run_child({"systemctl", "status", config::service_name(node_id)}, QUERY_LIMIT);
        const auto code = r.status.code();
        // 3: the unit exists but is not active.
        if (code && (*code == 0 || *code == 3)) {
            c.passed = true;
            c.message = "Service unit exists";
        }
    } catch (const HaError& e) {
        c.message = "Check failed: " + e.text();
    }
    return c;
}

FailoverCheck data_check(const std::string& node_id) {
    const std::string dir = "/var/lib/karvo/" + node_id;
    FailoverCheck c{"Sync State", false, ""};
    c.passed = config::is_valid_node_id(node_id) && exists(dir);
    c.message = "Data directory " + dir + (c.passed ? " exists" : " not found");
    return c;
}

FailoverCheck fencing_check(const HaConfig& config, const SshRoute& route) {
    const std::string key = expand_tilde(config.peer_of(config.pair.role).ssh_key);
    FailoverCheck c{"Fencing Capability", exists(key), ""};
    c.message = c.passed ? "SSH key available for fencing" : "SSH key not found: " + key;
    // A route on which a promotion could never prove a dead master down: the pair is not ready for
    // the failover it is there for.
    if (std::optional<std::string> nothing = route_proves_nothing(config, route); c.passed && nothing) {
        c.passed = false;
        c.message = std::move(*nothing);
    }
    return c;
}

}  // namespace

Json FailoverCheck::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["passed"] = passed;
    j["message"] = message;
    return j;
}

Json FailoverTestReport::to_json() const {
    Json j = Json::object();
    j["passed"] = passed;
    j["checks"] = json_array_of(checks);
    j["estimated_time_secs"] = estimated_time_secs;
    return j;
}

FailoverTestReport FailoverManager::test_failover(HaRole role) const {
    log::info(kFailoverLog, "Testing failover (dry-run)");
    HaConfig as_role = config_;
    as_role.pair.role = role;
    const SshRoute route = fence_route(as_role);
    FailoverTestReport report;
    report.checks.push_back(ssh_check(as_role, route));
    report.checks.push_back(vip_tools_check(config_));
    report.checks.push_back(service_check(config_.pair.node_id));
    report.checks.push_back(data_check(config_.pair.node_id));
    report.checks.push_back(fencing_check(as_role, route));
    report.passed = true;
    for (const auto& c : report.checks) report.passed = report.passed && c.passed;
    return report;
}

FailoverStep FailoverManager::run_failover_script(const std::string& name, const std::string& script) const {
    const Clock::time_point start = Clock::now();
    FailoverStep step{name, false, 0, std::nullopt};
    try {
        const ChildResult r = run_child({"sh", "-c", script});
        step.success = r.success();
        step.message = r.out;
    } catch (const HaError& e) {
        step.message = "Error: " + e.text();
    }
    step.duration_ms = elapsed_ms(start);
    return step;
}

void FailoverManager::stop_services() const {
    log::info(kStepTarget, "Stopping services");
    const ChildResult r =
        run_child({"systemctl", "stop", config::service_name(config_.pair.node_id)}, SYSTEMCTL_LIMIT);
    if (!r.success()) log::warn(kStepTarget, "Service stop warning: " + r.err);
}

void FailoverManager::configure_as_slave() const {
    log::info(kStepTarget, "Configuring as slave (standby mode)");
}

void FailoverManager::start_services_as_master() const {
    log::info(kStepTarget, "Starting services as master");
    const ChildResult r =
        run_child({"systemctl", "start", config::service_name(config_.pair.node_id)}, SYSTEMCTL_LIMIT);
    if (!r.success()) throw HaError::failover_failed("Failed to start services: " + r.err);
}

void FailoverManager::check_root() const {
    if (::geteuid() != 0) {
        const std::string unit = config::service_name(checked_node_id(config_.pair.node_id));
        throw HaError::failover_failed("must run as root: it starts " + unit + " on this host");
    }
}

void FailoverManager::check_can_start() const {
    const std::string unit = config::service_name(checked_node_id(config_.pair.node_id));
    check_root();
    const std::vector<std::string> argv{"systemctl", "show", unit, "--property=LoadState", "--value"};
    std::string refusal;
    try {
        const ChildResult r = run_child(argv, QUERY_LIMIT);
        const std::string_view state = trim(r.out);
        if (!r.success()) {
            const std::string_view err = trim(r.err);
            refusal = display_argv(argv) + " failed (" + r.status.to_string() + ")" +
                      (err.empty() ? "" : ": " + std::string(err));
        } else if (state == "not-found" || state == "masked" || state == "bad-setting" || state == "error") {
            refusal = std::string(state);
        }
    } catch (const HaError& e) {
        refusal = e.text();
    }
    if (!refusal.empty()) throw HaError::failover_failed(unit + " cannot start on this host: " + refusal);
}

FailoverStep FailoverManager::vip_management(HaRole role) const {
    const Clock::time_point start = Clock::now();
    FailoverStep step{"vip_management", true, 0, std::string("VIP disabled")};
    if (config_.vip.enabled) {
        // Whatever the method: keepalived is asked even where the pair does not use it, and its
        // answer is recorded.
        const char* verb = role == HaRole::Master ? "reload" : "restart";
        try {
            const ChildResult r = run_child({"systemctl", verb, "keepalived"}, SYSTEMCTL_LIMIT);
            step.success = r.success();
            step.message = r.err;
        } catch (const HaError& e) {
            step.success = false;
            step.message = "Error: " + e.text();
        }
    }
    step.duration_ms = elapsed_ms(start);
    return step;
}

namespace {

template <typename F>
FailoverStep timed_call(std::string name, F&& f) {
    const Clock::time_point start = Clock::now();
    FailoverStep step{std::move(name), true, 0, std::nullopt};
    try {
        f();
    } catch (const HaError& e) {
        step.success = false;
        step.message = e.message();
    }
    step.duration_ms = elapsed_ms(start);
    return step;
}

}  // namespace

FailoverResult FailoverManager::execute(bool force, const FencingManager& fencing) const {
    const Clock::time_point start = Clock::now();
    FailoverResult result;
    result.from_role = config_.pair.role;
    result.to_role = other_role(config_.pair.role);
    result.forced = force;
    auto finish = [&](std::optional<std::string> error) {
        result.error = std::move(error);
        result.duration_ms = elapsed_ms(start);
        result.timestamp = now_utc();
        return result;
    };

    // One lever at a time: two runs at once each report steps that the other made. Taken before the
    // marker is looked at, which another lever may be writing.
    std::optional<FileLock> lever;
    try {
        if (config_.pair.role == HaRole::Slave) check_root();
        lever.emplace(take_lever_lock(marker(), config_.pair.node_id));
    } catch (const HaError& e) {
        if (config_.pair.role == HaRole::Slave)
            result.steps.push_back(FailoverStep{"fence_remote", false, elapsed_ms(start), e.message()});
        return finish(e.message());
    }

    // A host that was promoted runs the pair's node since, whatever ha.toml says: it hands over as a
    // master does, while that node runs or may run. A standby whose marker an earlier promotion left,
    // its node stopped, runs none: it takes over as the standby it is.
    HaRole role = config_.pair.role;
    std::optional<std::filesystem::path> promoted_by;
    std::optional<service::UnitRunningAnswer> node;
    if (const std::optional<MarkerReading> standing = read_promotion_marker(marker())) {
        if (standing->folder) return finish(HaError::failover_failed(marker_folder_refusal(marker())).message());
        promoted_by = marker();
        role = HaRole::Master;
        if (config_.pair.role == HaRole::Slave) {
            node = service::query_service_running(config_.pair.node_id);
            if (node->answer == service::UnitRunning::Stopped) {
                log::warn(kFailoverLog, "The promotion marker " + marker().string() + " stands but " +
                                            config::service_name(config_.pair.node_id) +
                                            " is not running here; taking over as the standby");
                role = HaRole::Slave;
                promoted_by.reset();
            }
        }
    }
    result.from_role = role;
    result.to_role = other_role(role);

    // A master hands over only a stopped node: this command starts none elsewhere.
    bool leaves_none = false;
    if (role == HaRole::Master) {
        if (const std::optional<std::string> why = node_not_stopped(promoted_by, node)) {
            if (!force) return finish(HaError::failover_failed(*why).message());
            leaves_none = true;
        }
    }
    std::optional<PromotionMarker> promoted;
    if (role == HaRole::Slave) {
        // Nothing is done on either host, the stop of this host's standby included, before this
        // host is known to be able to take over, as in `ha promote`.
        try {
            fencing.check_peer_is_another_host();
            check_can_start();
            promoted.emplace(PromotionMarker::take(marker()));
        } catch (const HaError& e) {
            result.steps.push_back(FailoverStep{"fence_remote", false, elapsed_ms(start), e.message()});
            return finish(e.message());
        }
    }
    if (const auto& script = config_.failover.pre_failover_script) {
        result.steps.push_back(run_failover_script("pre_failover", *script));
        if (!result.steps.back().success && !force) return finish("Pre-failover script failed");
    }
    result.steps.push_back(timed_call("stop_services", [&] { stop_services(); }));
    // Once the fence's command is sent, the pair may have no node until this host's starts: a
    // signal from then on waits for the start (a dropped session must not leave none).
    std::optional<HeldSignals> window;
    if (promoted) {
        const Clock::time_point fence_start = Clock::now();
        FailoverStep step{"fence_remote", false, 0, std::nullopt};
        window.emplace(fencing.window_limit(), "the failover ends once the local start has been asked");
        try {
            step.message = fencing.fence_remote_node();
            step.success = true;
        } catch (const HaError& e) {
            step.message = e.message();
        }
        step.duration_ms = elapsed_ms(fence_start);
        result.steps.push_back(std::move(step));
        // Even forced: a master that may still run must never get a second signer. A signal held
        // meanwhile ends the run here.
        if (!result.steps.back().success) {
            window.reset();
            return finish("Fencing failed");
        }
    }
    result.steps.push_back(vip_management(role));
    // The node may run from the start on, even one that reports a failure: its data must never be
    // pulled over, and a signal that ends the run during the start leaves the marker too.
    if (promoted) promoted->keep();
    result.steps.push_back(timed_call("start_services", [&] {
        if (role == HaRole::Master) {
            configure_as_slave();
        } else {
            start_services_as_master();
        }
    }));
    if (window) window->release();
    result.success = result.steps.back().success;
    if (promoted && !result.success) warn_not_started_after_fence();
    // A signal held over the fence ends the run once its outcome is reported: nothing more is run.
    if (held_signal() != 0) return finish(std::nullopt);
    if (const auto& script = config_.failover.post_failover_script)
        result.steps.push_back(run_failover_script("post_failover", *script));

    const Clock::time_point verify_start = Clock::now();
    pause_(VERIFY_HEALTH_WAIT);
    const bool running = node_running(config_.pair.node_id);
    result.steps.push_back(FailoverStep{"verify_health", running, elapsed_ms(verify_start),
                                        std::string(running ? "Services healthy" : "Services not running")});
    if (leaves_none) warn_no_node_left(promoted_by.has_value());
    return finish(std::nullopt);
}

std::optional<std::string> FailoverManager::node_not_stopped(const std::optional<std::filesystem::path>& promoted_by,
                                                            std::optional<service::UnitRunningAnswer> asked) const {
    const std::string unit = config::service_name(config_.pair.node_id);
    const service::UnitRunningAnswer a = asked ? *asked : service::query_service_running(config_.pair.node_id);
    if (a.answer == service::UnitRunning::Stopped) return std::nullopt;
    if (a.answer == service::UnitRunning::Unknown)
        return "cannot tell whether " + unit + " is running on this host: " + a.cause;
    if (promoted_by) {
        return unit + " is running on this host, which was promoted (" + promoted_by->string() +
               "), and this command starts no node elsewhere; promote " + peer_host() +
               " instead (`karvo ha promote` there, once both pair files name it the slave), or pass "
               "--force to stop it here";
    }
    return unit +
           " is running on this host and this command starts no node elsewhere; promote the slave "
           "instead (`karvo ha promote` on " +
           config_.slave.host + "), or pass --force to stop it here";
}

void FailoverManager::warn_no_node_left(bool promoted) const {
    const std::string unit = config::service_name(config_.pair.node_id);
    if (promoted) {
        log::warn(kFailoverLog, unit + " is stopped here; unless " + peer_host() +
                                    " was promoted since, no node of this pair runs");
        return;
    }
    log::warn(kFailoverLog, unit +
                                " is stopped here; unless the slave has been promoted, no node of this pair runs: "
                                "to hand over, run `karvo ha promote` on " +
                                config_.slave.host);
}

void FailoverManager::warn_not_started_after_fence() const {
    const std::string unit = config::service_name(config_.pair.node_id);
    log::warn(kFailoverLog, unit + " did not start here after the fence of " + peer_host() +
                                ": no node of this pair runs; start it here (`systemctl start " + unit +
                                "`) once the cause is mended");
}

const std::string& FailoverManager::peer_host() const { return config_.peer_of(config_.pair.role).host; }

}  // namespace karvo::ha
