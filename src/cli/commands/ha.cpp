/*
 * Handles the commands for an HA pair, from writing ha.toml to running the daemon. dispatch_ha
 * calls one handler and converts an HaError that escapes it into a chained error. init and
 * heartbeat change the file and do so under its lock. Status, role changes, sync, upgrade and the
 * daemon load the file into an HaManager, let it act and turn its result into lines. Where a role
 * change succeeds but the virtual IP does not follow, the success is printed first and the handler
 * then throws, so the command still ends as a failure.
 */
#include "cli/commands/ha.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/ip_address.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "ha/config.hpp"
#include "ha/error.hpp"
#include "ha/failover.hpp"
#include "ha/manager.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

constexpr std::string_view kHaLog = "karvo::commands::ha";

std::string tag(std::string_view text, ui::Color colour) { return ui::paint(text, ui::Style{colour, true}); }
std::string ha_tag() { return tag("[HA]", ui::Color::Cyan); }
std::string ok_tag() { return tag("[OK]", ui::Color::Green); }
// A check's message quotes what ssh or systemctl printed: escaped, ssh's line ends (CR LF) read
// as the line feeds they stand for.
std::string shown_message(std::string_view message) {
    std::string out;
    for (;;) {
        // Cutting at CR LF keeps the CR away from printable_lines: "a\r\nb" gives "a", a line feed
        // and "b". A CR without a line feed stays in its piece. When no pair is left, find returns
        // npos, and substr takes the whole rest as the last piece.
        const std::size_t crlf = message.find("\r\n");
        out += printable_lines(message.substr(0, crlf));
        if (crlf == std::string_view::npos) return out;
        out += '\n';
        message.remove_prefix(crlf + 2);
    }
}

std::string verdict(bool passed) {
    return passed ? ui::paint("PASS", ui::Style{ui::Color::Green}) : ui::paint("FAIL", ui::Style{ui::Color::Red});
}
std::string error_tag() { return tag("[ERROR]", ui::Color::Red); }
std::string warn_tag() { return tag("[WARN]", ui::Color::Yellow); }

// keepalived keeps its old priority when the reload failed: the VIP stays where it was.
void check_reload(const std::optional<ha::KeepalivedReload>& reload) {
    // An empty optional means that there is no reload to judge, which is not a failure.
    if (!reload || reload->success()) return;
    const std::string_view err = trim(reload->err);
    // Falls back on the exit status when the error text is blank, so the warning still names a
    // cause.
    ui::write_line(warn_tag() + " keepalived did not reload: " +
                   (err.empty() ? reload->status.to_string() : printable(err)));
    throw ChainedError("The virtual IP does not follow the new role: keepalived did not take the new priority");
}

std::filesystem::path config_path(const std::optional<std::string>& given) {
    return given ? std::filesystem::path(*given) : ha::default_ha_config_path();
}

ha::HaConfig load_pair(const std::optional<std::string>& given) {
    return ha::HaConfig::load(config_path(given));
}

// Taken before ha.toml is read for a change: two runs would each write back what they read. A
// folder that is not there is reported as the read would report the file.
FileLock lock_pair_file(const std::filesystem::path& path) {
    try {
        return FileLock::take(path);
    } catch (const IoError& e) {
        // Only "not found" takes on the wording of a failed read; a denied permission, for
        // example, goes on as an I/O error. Both leave as HaError, which dispatch_ha converts.
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error()))
            throw ha::HaError::config("Failed to read config file: " + e.message());
        throw ha::HaError::io(e);
    }
}

std::string painted(std::string_view text, ui::Color colour, bool bold = false) {
    return ui::paint(text, ui::Style{colour, bold});
}

// "2026-12-15 20:14:26.120 UTC": the RFC 3339 form with a blank for the "T" and " UTC" for the "Z".
std::string text_time(SystemTime t) {
    std::string s = rfc3339(t);
    // Relies on the exact shape of rfc3339's text: the date fills indexes 0 to 9, so index 10 is
    // the "T", and the last character is the "Z". A numeric offset such as "+00:00" at the end
    // would come out damaged.
    s[10] = ' ';
    s.pop_back();
    return s + " UTC";
}

// SIGINT (Ctrl+C), SIGTERM (`systemctl stop`) and SIGHUP (the terminal closed) are blocked in every
// thread the daemon starts and read here; a second one during the stop is never seen, so the stop
// runs to its end and keepalived is never left running. A SIGHUP that whoever started the daemon
// ignores (nohup) stays ignored.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        struct sigaction hup {};
        // The call only queries the current handler. If that query fails, SIGHUP is treated as a
        // stop signal like the other two.
        if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&set_, SIGHUP);
        // Blocking has to come first: an unblocked signal would take its default action and end
        // the process instead of waiting to be read. New threads inherit the mask of the thread
        // that creates them, so this object must exist before any are started.
        if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) throw IoError::custom("cannot block signals");
        // The -1 asks for a new descriptor, and SFD_CLOEXEC closes it in any program the daemon
        // executes.
        fd_ = UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC));
        if (!fd_) throw IoError::last_os_error();
    }
    void wait() const {
        signalfd_siginfo info{};
        for (;;) {
            // Blocks until one of the signals is pending. One that arrived after the constructor
            // but before this call is still pending, so the read returns at once and the stop
            // request is not lost. An interrupted read is tried again; any other error throws.
            const ssize_t n = ::read(fd_.get(), &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info)) return;
            if (n < 0 && errno != EINTR) throw IoError::last_os_error();
        }
    }

private:
    sigset_t set_{};
    UniqueFd fd_;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Independent of the locale. Bytes outside A to Z stay as they are, so multi-byte UTF-8
    // characters pass through intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The role, the virtual IP and the node id are checked before the folder, the lock and the save,
// so a refused argument leaves the disk untouched. The configuration starts from HaConfig's
// defaults, and an existing file is not loaded for it.
void handle_ha_init(const std::string& master, const std::string& slave,
                    const std::optional<std::string>& vip, const std::string& node, const std::string& role) {
    ui::write_line(ha_tag() + " Initializing HA pair configuration...");

    // No character outside ASCII lower-cases to a letter of "master" or "slave", so ASCII folding
    // decides exactly as full case mapping would.
    const std::optional<ha::HaRole> parsed_role = ha::parse_role(ascii_lower(role));
    if (!parsed_role) {
        const std::string text = "Invalid role '" + role + "'. Must be 'master' or 'slave'.";
        ui::write_line(error_tag() + " " + text);
        throw ChainedError(text);
    }

    std::optional<IpAddress> address;
    if (vip) {
        address = IpAddress::parse(*vip);
        if (!address) throw ChainedError("Invalid VIP address: " + std::string(IpAddress::PARSE_ERROR));
    }
    // The id becomes unit names, paths and remote commands on both machines.
    config::validate_node_id(node);

    ha::HaConfig cfg;
    // The pair's name is derived from the node id: "val-1" gives "val-1-ha-pair".
    cfg.pair = {node + "-ha-pair", *parsed_role, node};
    cfg.master.host = master;
    cfg.slave.host = slave;
    // Giving an address is what switches the virtual IP on. Without one it is disabled, and the
    // address keeps its default.
    cfg.vip.enabled = address.has_value();
    if (address) cfg.vip.address = *address;

    const std::filesystem::path path = ha::default_ha_config_path();
    // The folder must exist before the lock is taken, because lock_pair_file reports a missing one
    // as an error.
    if (path.has_parent_path()) make_directories(path.parent_path());
    const FileLock lock = lock_pair_file(path);
    // The operator's file: a link to it stays a link (`ha heartbeat` writes through it too).
    cfg.rewrite(path);

    ui::write_line(ok_tag() + " HA configuration saved to " + path.string());
    ui::write_line("  Pair name: " + cfg.pair.name);
    ui::write_line("  Role: " + std::string(ha::role_name(cfg.pair.role)));
    ui::write_line("  Master: " + master);
    ui::write_line("  Slave: " + slave);
    if (address) ui::write_line("  VIP: " + address->to_string());
}

void handle_ha_heartbeat(std::optional<std::uint64_t> interval, std::optional<std::uint64_t> timeout) {
    const std::filesystem::path path = ha::default_ha_config_path();
    // Held until the handler returns, so no other run that takes this lock can change the file
    // between the load and the rewrite.
    const FileLock lock = lock_pair_file(path);
    ha::HaConfig cfg = ha::HaConfig::load(path);
    // An option that was not given keeps the file's value. With an interval of 500 given and a
    // timeout of 3000 in the file, the lines below print 500ms and 3000ms.
    if (interval) cfg.heartbeat.interval_ms = *interval;
    if (timeout) cfg.heartbeat.timeout_ms = *timeout;
    cfg.rewrite(path);
    ui::write_line(ok_tag() + " Heartbeat configuration updated");
    ui::write_line(fmt::format("  Interval: {}ms", cfg.heartbeat.interval_ms));
    ui::write_line(fmt::format("  Timeout: {}ms", cfg.heartbeat.timeout_ms));
}

void handle_ha_notify(const std::string& event) {
    log::info(kHaLog, "Keepalived notification: " + event);
    // Upper-cased for the comparison, so "master" and "MASTER" count as the same event. The log
    // lines keep the event as it was received.
    const std::string upper = to_upper_full(event);
    if (upper == "MASTER") {
        log::info(kHaLog, "Transitioned to MASTER via Keepalived");
    } else if (upper == "BACKUP") {
        log::info(kHaLog, "Transitioned to BACKUP via Keepalived");
    } else if (upper == "FAULT") {
        log::warn(kHaLog, "Keepalived entered FAULT state");
    } else {
        // An unknown event is not an error: it is noted at debug level and the handler returns
        // normally.
        log::debug(kHaLog, "Unknown keepalived event: " + event);
    }
}

void handle_ha_test_failover(const std::optional<std::string>& config, bool json) {
    const ha::HaConfig cfg = ha::HaConfig::load(config_path(config));
    // A fresh manager's role is the configured one.
    const ha::FailoverTestReport report = ha::FailoverManager(cfg).test_failover(cfg.pair.role);
    // A failed check is part of the report and does not throw, so READY and NOT READY end the
    // command in the same way.
    if (json) {
        ui::write_out(to_pretty_json(report.to_json()) + "\n");
        return;
    }
    ui::write_line(ha_tag() + " Failover Test Results");
    ui::write_line("");
    for (const auto& c : report.checks) {
        ui::write_line("  [" + verdict(c.passed) + "] " + c.name);
        ui::write_line("       " + shown_message(c.message));
    }
    ui::write_line("");
    ui::write_line("  Overall: " +
                   (report.passed ? tag("READY", ui::Color::Green) : tag("NOT READY", ui::Color::Red)));
    ui::write_line(fmt::format("  Estimated failover time: ~{} seconds", report.estimated_time_secs));
}

void handle_ha_start(const std::optional<std::string>& config) {
    ui::write_line(ha_tag() + " Starting HA daemon...");
    // Loaded while the stop signals still have their usual effect, so Ctrl+C can end the command
    // during this step.
    ha::HaManager manager(load_pair(config));
    const StopSignals signals;  // before the first thread starts
    manager.start();
    ui::write_line(ok_tag() + " HA daemon started");
    ui::write_line("Press Ctrl+C to stop...");
    // This thread sleeps here while the daemon runs; the manager is stopped only once a signal has
    // been read.
    signals.wait();
    manager.stop();
    ui::write_line(ok_tag() + " HA daemon stopped");
}

void handle_ha_stop() {
    ui::write_line(ha_tag() + " Stopping HA daemon...");
    ui::write_line("Use: systemctl stop karvo-ha");
}

void handle_ha_sync(const std::optional<std::string>& config, bool full) {
    ui::write_line(ha_tag() + (full ? " Running full sync..." : " Running incremental sync..."));
    ha::HaManager manager(load_pair(config));
    manager.manual_sync(full);
    ui::write_line(ok_tag() + " Sync completed");
}

// Builds the lines without printing them. Optional facts, such as the virtual IP, the sync times
// and the last failover, leave their line out when absent, so the number of lines varies.
std::vector<std::string> ha_status_lines(const ha::HaStatus& s) {
    std::vector<std::string> lines;
    auto line = [&](std::string text) { lines.push_back(std::move(text)); };
    line(ha_tag() + " HA Pair: " + printable(s.pair_name));  // as ha.toml has it, which the operator edits
    line("");
    line("  Role: " + (s.local_role == ha::HaRole::Master ? painted("MASTER", ui::Color::Green, true)
                                                          : painted("SLAVE", ui::Color::Yellow, true)));
    if (s.promoted) {
        // Without a time the record's error takes its place. The configured role is named beside
        // the time because it can differ from the local role shown above.
        line(s.promoted->at
                 ? "  Promoted: " + text_time(*s.promoted->at) + " (" + s.promoted->marker.string() +
                       "; ha.toml says " + std::string(ha::role_name(s.promoted->configured)) + ")"
                 : "  Promoted: cannot tell (" + printable(s.promoted->error) + ")");
    }
    line("  State: " + std::string(ha::state_display(s.state)));
    if (s.vip) {
        line("  VIP: " + s.vip->to_string() + " (" +
             (s.vip_owned ? painted("owned", ui::Color::Green) : painted("not owned", ui::Color::Yellow)) +
             ")");
    }
    if (s.last_sync) line("  Last Sync: " + text_time(*s.last_sync));
    if (s.sync_lag) {
        // A lag of 4 blocks is green, 5 to 19 yellow, 20 and more red. Zero is a value like any
        // other and is printed; only an absent lag leaves the line out.
        const ui::Color c = *s.sync_lag < 5    ? ui::Color::Green
                            : *s.sync_lag < 20 ? ui::Color::Yellow
                                               : ui::Color::Red;
        line("  Sync Lag: " + painted(fmt::format("{} blocks", *s.sync_lag), c));
    }
    line("");
    line("  Local Node:");
    // The two nodes are judged differently: this one by whether its services run, the peer below
    // only by whether it can be reached.
    line("    Status: " + (s.local_health.services_running ? painted("healthy", ui::Color::Green)
                                                           : painted("unhealthy", ui::Color::Red)));
    line("");
    line("  Remote Node:");
    line("    Status: " + (s.remote_health.reachable ? painted("reachable", ui::Color::Green)
                                                     : painted("unreachable", ui::Color::Red)));
    if (s.remote_health.last_heartbeat)
        line("    Last Heartbeat: " + text_time(*s.remote_health.last_heartbeat));
    line("");
    line(fmt::format("  Uptime: {} seconds", s.uptime_secs));
    line(fmt::format("  Failovers: {}", s.failover_count));
    if (s.last_failover) line("  Last Failover: " + text_time(*s.last_failover));
    return lines;
}

void handle_ha_status(const std::optional<std::string>& config, bool json) {
    const ha::HaManager manager(load_pair(config));
    const ha::HaStatus status = manager.get_status();
    if (json) {
        ui::write_document(to_pretty_json(status.to_json()) + "\n");
        return;
    }
    for (const std::string& line : ha_status_lines(status)) ui::write_line(line);
}

void handle_ha_failover(const std::optional<std::string>& config, bool force) {
    ui::write_line(ha_tag() + (force ? " Triggering failover (forced)..." : " Triggering failover..."));
    ha::HaManager manager(load_pair(config));
    const ha::FailoverResult result = manager.manual_failover(force);
    // A failover that did not work can come back as a result instead of an exception, so success
    // has to be tested here.
    if (result.success) {
        ui::write_line(ok_tag() + fmt::format(" Failover completed in {}ms", result.duration_ms));
        ui::write_line("  " + std::string(ha::role_name(result.from_role)) + " -> " +
                       std::string(ha::role_name(result.to_role)));
        return;
    }
    ui::write_line(error_tag() + " Failover failed");
    if (result.error) ui::write_line("  Error: " + printable(*result.error));
    // Why, for the error report: the early stop's reason, or the service start's own error.
    std::string why = result.error.value_or("");
    for (const ha::FailoverStep& step : result.steps)
        if (why.empty() && step.name == "start_services" && step.message) why = std::string(trim(*step.message));
    // Keeps the prefix from appearing twice: "Failover failed: timeout" is thrown as it is,
    // "timeout" gets the prefix, and an empty reason gives the bare "Failover failed".
    if (why.starts_with("Failover failed")) throw ChainedError(why);
    throw ChainedError(why.empty() ? "Failover failed" : "Failover failed: " + why);
}

void handle_ha_promote(const std::optional<std::string>& config) {
    ui::write_line(ha_tag() + " Promoting to master...");
    ha::HaManager manager(load_pair(config));
    const ha::PromotionResult result = manager.promote();
    ui::write_line(ok_tag() + " Promoted to master");
    // The node runs: the VIP that did not follow is this run's failure, said after it.
    if (result.vip_not_taken) {
        const std::string_view why = trim(*result.vip_not_taken);
        ui::write_line(warn_tag() + " the virtual IP was not taken: " + printable(why));
        throw ChainedError("The virtual IP does not follow the new role: " + std::string(why));
    }
    // Reached only when the virtual IP was not reported as missed, so the command ends with one
    // cause and not two.
    check_reload(result.reload);
}

void handle_ha_demote(const std::optional<std::string>& config) {
    ui::write_line(ha_tag() + " Demoting to slave...");
    ha::HaManager manager(load_pair(config));
    const std::optional<ha::KeepalivedReload> reload = manager.demote();
    // Said before the reload is judged: the node has its new role by then, and what can still fail
    // is the virtual IP following it.
    ui::write_line(ok_tag() + " Demoted to slave");
    check_reload(reload);
}

std::vector<std::string> upgrade_phase_lines(const ha::UpgradeReport& report) {
    std::vector<std::string> lines;
    for (const ha::UpgradePhase& phase : report.phases) {
        lines.push_back("  [" + verdict(phase.success) + "] " + phase.name);
        // A detail quotes what `karvo update self` printed, here or on the peer over ssh.
        for (const std::string& d : phase.details) lines.push_back("       " + shown_message(d));
    }
    return lines;
}

void handle_ha_upgrade(const std::string& version, const std::optional<std::string>& config, bool json) {
    ha::HaManager manager(load_pair(config));
    const ha::UpgradeReport report = manager.upgrade(version);
    if (report.success) {
        if (!json) ui::write_line(ok_tag() + " Zero-downtime upgrade to " + version + " completed");
        return;
    }
    // Printed before the throw, so the operator sees which phase failed ahead of the error itself.
    if (!json)
        for (const std::string& line : upgrade_phase_lines(report)) ui::write_line(line);
    // The fallback text serves a failed report that carries no error of its own; it points to the
    // phase lines.
    throw ha::HaError::upgrade_failed(report.error.value_or("Upgrade failed - check phase details"));
}

void dispatch_ha(const ha::HaCommands& command) {
    using C = ha::HaCommands;
    // Only HaError is converted. Other exceptions the handlers raise, ChainedError among them,
    // pass through with the type they were thrown with.
    try {
        std::visit(overloaded{
                       [](const C::Init& c) { handle_ha_init(c.master, c.slave, c.vip, c.node, c.role); },
                       [](const C::Status& c) { handle_ha_status(c.config, c.json); },
                       [](const C::Failover& c) { handle_ha_failover(c.config, c.force); },
                       [](const C::Promote& c) { handle_ha_promote(c.config); },
                       [](const C::Demote& c) { handle_ha_demote(c.config); },
                       [](const C::Start& c) { handle_ha_start(c.config); },
                       [](const C::Stop&) { handle_ha_stop(); },
                       [](const C::Sync& c) { handle_ha_sync(c.config, c.full); },
                       [](const C::TestFailover& c) { handle_ha_test_failover(c.config, c.json); },
                       [](const C::Heartbeat& c) { handle_ha_heartbeat(c.interval, c.timeout); },
                       [](const C::Upgrade& c) { handle_ha_upgrade(c.version, c.config, c.json); },
                       [](const C::Notify& c) { handle_ha_notify(c.event); },
                   },
                   command.command);
    } catch (const ha::HaError& e) {
        throw ha::to_chained(e);
    }
}

}  // namespace karvo::cli
