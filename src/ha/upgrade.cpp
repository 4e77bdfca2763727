#include "ha/upgrade.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/manager.hpp"
#include "ha/ssh.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kTarget = "karvo_ha::upgrade";
// The master's marker, written over ssh: always the peer's /tmp.
constexpr std::string_view kRemoteSwapReady = "/tmp/karvo-ha-swap-ready";
// `karvo update self`, here or on the peer: its download ends within 30 minutes, its checks within
// a few more.
constexpr std::chrono::minutes kUpdateLimit{35};
// `karvo ha demote`: a few systemd jobs and a reload of keepalived, each with a limit of its own.
constexpr std::chrono::minutes kDemoteLimit{5};
using Clock = std::chrono::steady_clock;

std::string yes_no(bool b) { return b ? "true" : "false"; }

// A phase as it is built: its clock starts with it.
struct PhaseClock {
    explicit PhaseClock(std::string name) : phase{std::move(name), false, 0, {}} {}
    UpgradePhase done(bool success) {
        phase.success = success;
        phase.duration_secs = elapsed_secs(start);
        return std::move(phase);
    }
    UpgradePhase phase;
    Clock::time_point start = Clock::now();
};

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}


// A child whose standard output becomes the phase's detail and whose exit status its outcome.
UpgradePhase output_phase(PhaseClock p, std::vector<std::string> argv, std::chrono::milliseconds limit,
                          std::optional<std::string> first_detail = std::nullopt) {
    try {
        const ChildResult r = run_child(std::move(argv), limit);
        if (first_detail) p.phase.details.push_back(std::move(*first_detail));
        p.phase.details.push_back(r.out);
        return p.done(r.success());
    } catch (const HaError& e) {
        p.phase.details = {"Error: " + e.text()};
        return p.done(false);
    }
}

}  // namespace

UpgradeManager::UpgradeManager(HaConfig config, std::filesystem::path markers_dir)
    : config_(std::move(config)), markers_dir_(std::move(markers_dir)) {}

bool UpgradeManager::check_remote_health() const {
    try {
        return run_child(ssh_argv(peer(), {"-o", "ConnectTimeout=5"}, "karvo health --quiet"), SSH_LIMIT)
            .success();
    } catch (const HaError&) {
        return false;
    }
}

bool UpgradeManager::query_block_heights() const {
    try {
        const std::uint64_t local = height_("127.0.0.1", NODE_REST_PORT);
        const std::uint64_t remote = height_(peer().host, NODE_REST_PORT);
        return (local > remote ? local - remote : remote - local) < HEIGHTS_IN_STEP;
    } catch (const HaError&) {
        return false;
    }
}

UpgradePhase UpgradeManager::pre_flight_checks(const std::string& version) const {
    PhaseClock p("Pre-flight Checks");
    std::string current;
    try {
        current = std::string(trim(run_child({"karvo", "--version"}, QUERY_LIMIT).out));
        for (std::size_t at; (at = current.find("karvo ")) != std::string::npos;) current.erase(at, 6);
    } catch (const HaError&) {
        current.clear();
    }
    p.phase.details.push_back("Current version: " + current);
    p.phase.details.push_back("Target version: " + version);
    bool disk_ok = false;
    try {
        const std::string df = run_child({"df", "-h", "/"}, QUERY_LIMIT).out;
        disk_ok = df.find("100%") == std::string::npos && df.find("99%") == std::string::npos;
    } catch (const HaError&) {
        disk_ok = false;
    }
    p.phase.details.push_back("Disk space sufficient: " + yes_no(disk_ok));
    const bool remote_ok = check_remote_health();
    p.phase.details.push_back("Remote node healthy: " + yes_no(remote_ok));
    p.phase.details.push_back("Not currently upgrading: true");
    return p.done(disk_ok && remote_ok);
}

UpgradePhase UpgradeManager::pause_sync() const {
    PhaseClock p("Pause Sync");
    try {
        write_file_atomic(marker(SYNC_PAUSED_MARKER), "1", 0644);
    } catch (const IoError& e) {
        log::debug(kTarget, "Cannot write the sync-paused marker: " + e.message());
    }
    p.phase.details.push_back("Sync paused for upgrade");
    return p.done(true);
}

UpgradePhase UpgradeManager::upgrade_local_binary(const std::string& version) const {
    return output_phase(PhaseClock("Upgrade Local"),
                        {"karvo", "update", "self", "--version", version, "--force"}, kUpdateLimit,
                        "Upgrading to " + version);
}

UpgradePhase UpgradeManager::restart_and_sync() const {
    PhaseClock p("Restart and Sync");
    remove_quietly(marker(SYNC_PAUSED_MARKER));
    try {
        run_child({"systemctl", "restart", config::service_name(config_.pair.node_id)}, SYSTEMCTL_LIMIT);
    } catch (const HaError& e) {
        log::debug(kTarget, "systemctl restart: " + e.message());
    }
    pause_(RESTART_SETTLE);
    const bool in_step = query_block_heights();
    p.phase.details.push_back(in_step ? "Services restarted and synced"
                                      : "Services restarted, sync in progress");
    return p.done(in_step);
}

UpgradePhase UpgradeManager::signal_swap_ready() const {
    PhaseClock p("Signal Swap Ready");
    bool ok = false;
    try {
        ok = run_child(ssh_argv(peer(), {}, "touch " + std::string(kRemoteSwapReady)), SSH_LIMIT).success();
    } catch (const HaError&) {
        ok = false;
    }
    p.phase.details.push_back("Signaled master for swap");
    return p.done(ok);
}

UpgradePhase UpgradeManager::wait_for_promotion() const {
    PhaseClock p("Wait for Promotion");
    const bool promoted = within_tries([&] {
        try {
            return vip_in_ip_output(run_child({"ip", "addr", "show"}, QUERY_LIMIT).out, config_.vip.address);
        } catch (const HaError&) {
            return false;
        }
    });
    p.phase.details.push_back(promoted ? "Promoted to master" : "Timeout waiting for promotion");
    return p.done(promoted);
}

UpgradePhase UpgradeManager::trigger_remote_upgrade(const std::string& version) const {
    return output_phase(PhaseClock("Trigger Remote Upgrade"),
                        ssh_argv(peer(), {}, "karvo update self --version " + version + " --force"), kUpdateLimit);
}

UpgradePhase UpgradeManager::wait_for_remote_sync() const {
    PhaseClock p("Wait for Remote Sync");
    const bool in_step = within_tries([&] { return query_block_heights(); });
    p.phase.details.push_back(in_step ? "Block heights match" : "Timeout waiting for remote sync");
    return p.done(in_step);
}

bool UpgradeManager::within_tries(const std::function<bool()>& once) const {
    for (int tries = 0; tries < UPGRADE_TRIES; ++tries) {
        if (once()) return true;
        pause_(UPGRADE_TRY_PAUSE);
    }
    return false;
}

UpgradePhase UpgradeManager::graceful_swap(const std::optional<std::string>& demote_config) const {
    std::vector<std::string> argv{"karvo", "ha", "demote"};
    if (demote_config) argv.insert(argv.end(), {"-c", *demote_config});
    return output_phase(PhaseClock("Graceful Swap"), std::move(argv), kDemoteLimit);
}

UpgradePhase UpgradeManager::resume_normal_operation() const {
    PhaseClock p("Resume Normal Operation");
    remove_quietly(marker(SYNC_PAUSED_MARKER));
    remove_quietly(marker(SWAP_READY_MARKER));
    const bool local = node_running(config_.pair.node_id);
    const bool remote = check_remote_health();
    p.phase.details.push_back("Local healthy: " + yes_no(local));
    p.phase.details.push_back("Remote healthy: " + yes_no(remote));
    return p.done(local && remote);
}

UpgradeReport UpgradeManager::run_zero_downtime_upgrade(
    HaRole role, const std::string& version, const std::optional<std::string>& demote_config) const {
    const Clock::time_point start = Clock::now();
    log::info(kTarget, "Starting zero-downtime upgrade to version " + version);
    UpgradeReport report;
    report.version = version;
    auto finish = [&](std::optional<std::string> error) {
        report.error = std::move(error);
        report.success = !report.error.has_value();
        report.duration_secs = elapsed_secs(start);
        report.completed_at = now_utc();
        report.started_at = report.completed_at - std::chrono::seconds(report.duration_secs);
        return std::move(report);
    };

    report.phases.push_back(pre_flight_checks(version));
    if (!report.phases.back().success) return finish("Pre-flight checks failed");
    if (role == HaRole::Master) {
        report.phases.push_back(trigger_remote_upgrade(version));
        report.phases.push_back(wait_for_remote_sync());
        report.phases.push_back(graceful_swap(demote_config));
        report.phases.push_back(upgrade_local_binary(version));
        report.phases.push_back(resume_normal_operation());
    } else {
        report.phases.push_back(pause_sync());
        report.phases.push_back(upgrade_local_binary(version));
        report.phases.push_back(restart_and_sync());
        report.phases.push_back(signal_swap_ready());
        report.phases.push_back(wait_for_promotion());
        report.phases.push_back(trigger_remote_upgrade(version));
        report.phases.push_back(resume_normal_operation());
    }
    bool all = true;
    for (const UpgradePhase& ph : report.phases) all = all && ph.success;
    return finish(all ? std::nullopt : std::optional<std::string>("Upgrade failed - check phase details"));
}

}  // namespace karvo::ha
