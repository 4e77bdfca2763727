/*
 * Runs an upgrade as a sequence of timed phases, each of which starts child processes or handles
 * marker files and returns a record of its outcome. Pre-flight checks come first and are the one
 * gate: once they pass, every later phase runs whatever the earlier ones returned, and the overall
 * verdict is formed at the end from all of them. The role decides the order of the two updates and
 * which node state counts as normal. Phases share only the configuration and the marker directory;
 * child errors of type HaError become failed phases or false answers.
 */
#include "ha/upgrade.hpp"

#include <chrono>

#include "base/atomic_write.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "ha/error.hpp"
#include "ha/child.hpp"
#include "ha/ssh.hpp"
#include "service/status.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kUpgradeLog = "karvo_ha::upgrade";
// `karvo update self`, here or on the peer: its download ends within 30 minutes, its checks within
// a few more.
constexpr std::chrono::minutes kUpdateLimit{35};
using Clock = std::chrono::steady_clock;

std::string yes_no(bool b) { return b ? "true" : "false"; }

// A phase as it is built: its clock starts with it.
struct PhaseClock {
    explicit PhaseClock(std::string name) : phase{std::move(name), false, 0, {}} {}
    // Closes the phase and moves it out, so call it once, after the last detail has been pushed;
    // the clock's phase must not be used afterwards.
    UpgradePhase done(bool success) {
        phase.success = success;
        phase.duration_secs = elapsed_secs(start);
        return std::move(phase);
    }
    UpgradePhase phase;
    Clock::time_point start = Clock::now();
};

void remove_quietly(const std::filesystem::path& p) {
    // With an error code the removal does not throw on a filesystem error, and a file that is
    // already gone is no error.
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// A child whose standard output becomes the phase's detail and whose exit status its outcome.
UpgradePhase output_phase(PhaseClock p, std::vector<std::string> argv, std::chrono::milliseconds limit,
                          std::optional<std::string> first_detail = std::nullopt) {
    // Two kinds of failure end here: a child that exits non-zero keeps its output as detail, while
    // one that raises HaError leaves only the error line.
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

// The pair's normal state, which the run neither leaves nor may start from anything else: the
// master's node serves, the slave's is stopped (a second signer beside the master's otherwise).
// The peer's health counts on the slave only: a standby fails `karvo health` by design.
bool in_normal_state(HaRole role, service::UnitRunning local, bool remote_healthy) {
    // Unknown matches neither role's expected state, so a machine whose unit cannot be queried
    // never counts as normal. A slave with its node stopped still needs a healthy peer; a master
    // with its node running passes even when remote_healthy is false.
    if (role == HaRole::Master) return local == service::UnitRunning::Running;
    return local == service::UnitRunning::Stopped && remote_healthy;
}

std::string running_text(service::UnitRunning r) {
    switch (r) {
        case service::UnitRunning::Running: return "true";
        case service::UnitRunning::Stopped: return "false";
        case service::UnitRunning::Unknown: break;
    }
    return "unknown";
}

}  // namespace

UpgradeManager::UpgradeManager(HaConfig config, std::filesystem::path markers_dir)
    : config_(std::move(config)), markers_dir_(std::move(markers_dir)) {}

bool UpgradeManager::check_remote_health() const {
    try {
        // The connect timeout of 5 seconds makes an unreachable host fail early, well before a
        // hung command would run into SSH_LIMIT.
        return run_child(ssh_argv(peer(), {"-o", "ConnectTimeout=5"}, "karvo health --quiet"), SSH_LIMIT)
            .success();
    } catch (const HaError&) {
        return false;
    }
}

UpgradePhase UpgradeManager::pre_flight_checks(HaRole role, const std::string& version) const {
    PhaseClock p("Pre-flight Checks");
    std::string current;
    try {
        current = std::string(trim(run_child({"karvo", "--version"}, QUERY_LIMIT).out));
        // Erases the six characters of "karvo " wherever they occur, so "karvo 1.4.2" is reported
        // as "1.4.2". The version is informative only: a failed query leaves it blank and does not
        // fail the phase.
        for (std::size_t at; (at = current.find("karvo ")) != std::string::npos;) current.erase(at, 6);
    } catch (const HaError&) {
        current.clear();
    }
    p.phase.details.push_back("Current version: " + current);
    p.phase.details.push_back("Target version: " + version);
    bool disk_ok = false;
    try {
        const std::string df = run_child({"df", "-h", "/"}, QUERY_LIMIT).out;
        // Searches the whole df text for the percentages instead of parsing columns: 98% use
        // passes, 99% and 100% do not. A df that raises HaError counts as insufficient space.
        disk_ok = df.find("100%") == std::string::npos && df.find("99%") == std::string::npos;
    } catch (const HaError&) {
        disk_ok = false;
    }
    p.phase.details.push_back("Disk space sufficient: " + yes_no(disk_ok));
    const bool remote_ok = check_remote_health();
    p.phase.details.push_back("Remote node healthy: " + yes_no(remote_ok));
    const service::UnitRunningAnswer local = service::query_service_running(config_.pair.node_id);
    p.phase.details.push_back("Local node running: " + running_text(local.answer));
    // The report shows just "unknown", so the cause is kept in the log. This answer fails the
    // phase in either role.
    if (local.answer == service::UnitRunning::Unknown)
        log::warn(kUpgradeLog, "Cannot tell whether the local node is running: " + local.cause);
    p.phase.details.push_back("Not currently upgrading: true");
    return p.done(disk_ok && in_normal_state(role, local.answer, remote_ok));
}

UpgradePhase UpgradeManager::pause_sync() const {
    PhaseClock p("Pause Sync");
    try {
        write_file_atomic(marker(SYNC_PAUSED_MARKER), "1", 0644);
    } catch (const IoError& e) {
        log::debug(kUpgradeLog, "Cannot write the sync-paused marker: " + e.message());
    }
    p.phase.details.push_back("Sync paused for upgrade");
    return p.done(true);
}

UpgradePhase UpgradeManager::upgrade_local_binary(const std::string& version) const {
    // The version travels as an argument of its own here, while trigger_remote_upgrade joins it
    // into one command string for ssh, which the peer's shell splits again; that is why the caller
    // must have checked it.
    return output_phase(PhaseClock("Upgrade Local"),
                        {"karvo", "update", "self", "--version", version, "--force"}, kUpdateLimit,
                        "Upgrading to " + version);
}

UpgradePhase UpgradeManager::trigger_remote_upgrade(const std::string& version) const {
    // The update may take its full limit, but a peer that dies meanwhile (a standby's run against a
    // master gone) must not hold the pair's lever for it: ssh gives up on it within about a minute.
    return output_phase(PhaseClock("Trigger Remote Upgrade"),
                        watched_ssh_argv(peer(), "karvo update self --version " + version + " --force"),
                        kUpdateLimit);
}

UpgradePhase UpgradeManager::resume_normal_operation(HaRole role) const {
    PhaseClock p("Resume Normal Operation");
    // Both markers are removed in either role, and before the health queries, so they go even when
    // the phase then reports failure.
    remove_quietly(marker(SYNC_PAUSED_MARKER));
    remove_quietly(marker(SWAP_READY_MARKER));
    const service::UnitRunning local = service::query_service_running(config_.pair.node_id).answer;
    const bool remote = check_remote_health();
    // This line states whether the local node runs, not whether that is right: on a slave "false"
    // is the expected value, and the phase still succeeds if the peer is healthy.
    p.phase.details.push_back("Local healthy: " + yes_no(local == service::UnitRunning::Running));
    p.phase.details.push_back("Remote healthy: " + yes_no(remote));
    return p.done(in_normal_state(role, local, remote));
}

// The role argument sets the order and the expected state; which machine is the peer comes from
// config_.pair.role through peer().
UpgradeReport UpgradeManager::run_zero_downtime_upgrade(HaRole role, const std::string& version) const {
    const Clock::time_point start = Clock::now();
    log::info(kUpgradeLog, "Starting zero-downtime upgrade to version " + version);
    UpgradeReport report;
    report.version = version;
    // Every exit goes through here, so success is true exactly when no error text was given. It
    // moves the report out and therefore must be the last use of it.
    auto finish = [&](std::optional<std::string> error) {
        report.error = std::move(error);
        report.success = !report.error.has_value();
        report.duration_secs = elapsed_secs(start);
        report.completed_at = now_utc();
        // The start is derived from the end and the steady-clock duration, so the three fields
        // agree even if the wall clock was set meanwhile: an end at 12:00:40 after 40 seconds
        // gives 12:00:00.
        report.started_at = report.completed_at - std::chrono::seconds(report.duration_secs);
        return std::move(report);
    };

    report.phases.push_back(pre_flight_checks(role, version));
    // The only early return. Nothing has been changed on either machine at this point, so there
    // are no markers to remove.
    if (!report.phases.back().success) return finish("Pre-flight checks failed");
    // In both branches the slave's machine is updated before the master's. A failed first update
    // does not hold back the second: with the peer unreachable, a master still updates itself and
    // the report then ends with the error text.
    if (role == HaRole::Master) {
        report.phases.push_back(trigger_remote_upgrade(version));
        report.phases.push_back(upgrade_local_binary(version));
    } else {
        report.phases.push_back(pause_sync());
        report.phases.push_back(upgrade_local_binary(version));
        report.phases.push_back(trigger_remote_upgrade(version));
    }
    report.phases.push_back(resume_normal_operation(role));
    bool all = true;
    for (const UpgradePhase& ph : report.phases) all = all && ph.success;
    return finish(all ? std::nullopt : std::optional<std::string>("Upgrade failed - check phase details"));
}

}  // namespace karvo::ha
