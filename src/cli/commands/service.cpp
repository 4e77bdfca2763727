#include "cli/commands/service.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "backup/restore.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "config/restore_lock.hpp"
#include "security/audit.hpp"
#include "service/control.hpp"
#include "service/status.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"
#include "update/self_update.hpp"

namespace karvo::cli {

namespace {

struct ControlCommand {
    const char* header;         // Starting Services
    std::string_view no_nodes;  // the list item value for an empty node list
    const char* progress;       // Starting
    const char* verb;           // start
    const char* past;           // started
    void (*operation)(const std::string&);
};

void run_control(const ControlCommand& c, const std::optional<std::vector<std::string>>& node_id) {
    ui::print_header(c.header);
    const std::vector<std::string> ids = resolve_node_ids(node_id);
    if (ids.empty()) {
        ui::print_list_item("Nodes", c.no_nodes);
        return;
    }
    std::vector<std::string> failed;
    for (const std::string& id : ids) {
        const std::string shown = config::display_node_id(id);
        ui::print_step(fmt::format("{} {}...", c.progress, shown));
        try {
            c.operation(id);
            ui::print_success(fmt::format("{} {}", shown, c.past));
        } catch (const KarvoError& e) {
            ui::print_error(fmt::format("Failed to {} {}: {}", c.verb, shown, e.message()));
            failed.push_back(id);
        }
    }
    if (!failed.empty()) {
        throw ChainedError(fmt::format("Failed to {} {} of {} node(s): {}", c.verb, failed.size(), ids.size(),
                                       join_ids(failed)));
    }
}

std::string staging_folders(const std::vector<backup::InterruptedRestore>& found) {
    std::vector<std::string> paths;
    for (const backup::InterruptedRestore& r : found) paths.push_back(utf8_lossy(r.staging.native()));
    return fmt::format("{}", fmt::join(paths, ", "));
}

// The refusal of a start whose look for interrupted restores could not be made: nothing started.
[[noreturn]] void refuse_unlooked(const std::string& id, const std::filesystem::path& place, std::string_view cause) {
    throw KarvoError::service(fmt::format(
        "cannot look for an interrupted restore of node {} in {}: {}; `sudo karvo start {}` looks and finishes it", id,
        utf8_lossy(place.native()), cause, id));
}

// Set on the start that a user's start hands to root.
constexpr const char* kThroughRootMark = "KARVO_START_THROUGH_ROOT";

// How long root's run of a whole start may take: the wait for the node's restore lock, systemctl,
// the settle time and the probes around it.
constexpr std::chrono::milliseconds kThroughRootLimit =
    FileLock::DEFAULT_WAIT + SYSTEMCTL_LIMIT + 2 * QUERY_LIMIT + std::chrono::seconds(1);

// The start of node `id` where the running user cannot make its look (the node's restore lock, a
// folder of the node's, its runtime file): the whole start is root's, `sudo <this karvo> <verb> <id>`,
// in one step, so that one run holds the lock from the look to the end of the probe. It reads this
// user's configuration: HOME and XDG_CONFIG_HOME go on sudo's command line. Its lines are shown as
// it printed them, less the header and step line this run printed already. Refused by sudo, the
// start is refused as a look that cannot be made is.
void start_through_root(const std::string& id, const char* verb, const std::filesystem::path& place,
                        const std::string& cause) {
    log::debug("karvo_service::control",
               fmt::format("The look for interrupted restores of {} is root's ({}: {})", id, utf8_lossy(place.native()),
                           cause));
    // A run that is root's already, but not root (a stand-in for sudo), would only ask again.
    if (env_nonempty(kThroughRootMark)) refuse_unlooked(id, place, cause);
    std::vector<std::string> argv{fmt::format("{}=1", kThroughRootMark)};
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
        if (const std::optional<std::string> v = env_var(name)) argv.push_back(fmt::format("{}={}", name, *v));
    std::filesystem::path self;
    try {
        self = update::current_executable();
    } catch (const KarvoError&) {
        refuse_unlooked(id, place, cause);
    }
    argv.push_back(self.native());
    argv.push_back(verb);
    argv.push_back(id);
    const Command cmd{.argv = std::move(argv), .timeout = kThroughRootLimit};
    Output out;
    try {
        out = io_as_karvo([&] { return run_privileged(cmd); });
    } catch (const KarvoError& e) {
        refuse_unlooked(id, place, cause + "; " + e.message());
    }
    if (out.timed_out)
        throw KarvoError::service(fmt::format("Failed to {} {}: {}", verb, id, stopped_at_limit(as_privileged(cmd))));
    if (refused_by_sudo(out)) refuse_unlooked(id, place, cause);
    // Its own header and step line stand above already, and its success line is this run's to say.
    std::string_view shown = out.out;
    for (int line = 0; line < 4 && !shown.empty(); ++line) {
        const std::size_t end = shown.find('\n');
        shown.remove_prefix(end == std::string_view::npos ? shown.size() : end + 1);
    }
    if (out.status.success() && shown.ends_with('\n')) {
        const std::size_t end = shown.substr(0, shown.size() - 1).rfind('\n');
        shown = shown.substr(0, end == std::string_view::npos ? 0 : end + 1);
    }
    ui::write_out(shown);
    if (!out.err.empty()) ui::write_err_text(out.err);
    if (!out.status.success())
        throw KarvoError::service(fmt::format("its {} as root failed ({})", verb, out.status.to_string()));
}

struct Looked {
    std::optional<FileLock> lock;
    std::vector<backup::InterruptedRestore> found;
};

// The node's restore lock and its look, made by the running user; nullopt where a run other than
// root's cannot make them, with the place and the cause in `place` and `cause`.
std::optional<Looked> look_for_start(const config::Config& cfg, const std::string& id,
                                     std::filesystem::path& place, std::string& cause) {
    Looked l;
    const bool root = ::geteuid() == 0;
    std::string no_lock;
    l.lock = service::hold_off_restores(id, &no_lock);
    if (!l.lock && !root) {
        place = std::string(config::NODE_RESTORE_LOCKS);
        cause = no_lock;
        return std::nullopt;
    }
    backup::RestoreLook look = backup::look_for_interrupted_restores(cfg, id);
    if (look.unreadable) {
        if (root) refuse_unlooked(id, *look.unreadable, look.cause);
        place = *look.unreadable;
        cause = look.cause;
        return std::nullopt;
    }
    l.found = std::move(look.found);
    return l;
}

// A start or restart of node `id` on no half-restored files. Its interrupted restores are looked for
// under the node's restore lock, the host's, which the start holds to its end (a node that has none
// costs the read of its folders, no more): a restore that holds the lock meanwhile, and is killed
// past its commit mark, leaves its journal to the look, not a mix to the start. A stopped node's are
// finished, or taken back, under the locks a restore's replay holds. A running node that stands on
// one past its commit mark is refused: its files are a mix of two backups. So is a node whose
// restore the replay cannot finish or must leave, with the way out. A look that cannot be made is
// never taken for one that found nothing: where the running user may not make it, the whole start
// is root's (start_through_root); where root cannot either (a config.toml that does not parse), the
// start is refused.
void start_after_restores(const std::string& id, const char* verb,
                          void (*operation)(const std::string&, std::optional<FileLock>)) {
    std::optional<config::Config> cfg;
    try {
        cfg.emplace(config::Config::load());
    } catch (const KarvoError& e) {
        refuse_unlooked(id, config::Paths::make().config_file(), e.message());
    }
    std::filesystem::path place;
    std::string cause;
    std::optional<Looked> looked = look_for_start(*cfg, id, place, cause);
    if (!looked) return start_through_root(id, verb, place, cause);
    std::optional<FileLock> node_lock = std::move(looked->lock);
    const std::vector<backup::InterruptedRestore>& found = looked->found;
    if (found.empty()) return operation(id, std::move(node_lock));
    std::vector<backup::InterruptedRestore> committed;
    for (const backup::InterruptedRestore& r : found)
        if (r.committed) committed.push_back(r);
    const bool running = service::query_service_running(id).answer == service::UnitRunning::Running;
    if (running && !committed.empty())
        throw KarvoError::service(fmt::format("node {} runs on an interrupted restore ({}): stop it, then `karvo start {}` "
                                              "finishes it",
                                              id, staging_folders(committed), id));
    // A plan taken back changes nothing the node reads: it waits for the next stopped start or restore.
    if (running) return operation(id, std::move(node_lock));
    backup::ReplayLocks locks;
    try {
        locks = backup::lock_for_replay(id, std::move(node_lock));
        backup::replay_interrupted_restores(id, locks);
    } catch (const KarvoError& e) {
        throw KarvoError::service(fmt::format("node {} has an interrupted restore ({}) that karvo cannot finish: {}", id,
                                              staging_folders(found), e.message()));
    }
    // What the replay had to leave (a journal it does not trust, or not one of a restore into the
    // node's folders, said above) only its removal clears.
    std::vector<backup::InterruptedRestore> left;
    for (const backup::InterruptedRestore& r : backup::interrupted_restores(*cfg, id))
        if (r.committed) left.push_back(r);
    if (!left.empty()) {
        std::vector<std::string> quoted;
        for (const backup::InterruptedRestore& r : left) quoted.push_back(security::shell_word(utf8_lossy(r.staging.native())));
        throw KarvoError::service(fmt::format("node {} has an interrupted restore ({}) that karvo cannot finish; once its "
                                              "files are checked, remove it with: rm -rf -- {}",
                                              id, staging_folders(left), fmt::join(quoted, " ")));
    }
    // The node's lock goes on to the start; the others only guard the replay.
    locks.config_folder.reset();
    locks.keys.reset();
    operation(id, std::move(locks.node));
}

void start_node(const std::string& id) { start_after_restores(id, "start", service::start_service); }
void restart_node(const std::string& id) { start_after_restores(id, "restart", service::restart_service); }

}  // namespace

std::vector<std::string> resolve_node_ids(const std::optional<std::vector<std::string>>& node_id) {
    if (node_id)
        for (const std::string& id : *node_id) config::validate_node_id(id);
    return given_or_enabled(node_id);
}

void handle_start(const std::optional<std::vector<std::string>>& node_id) {
    run_control(
        {"Starting Services", NO_NODES_RUN_SETUP, "Starting", "start", "started", start_node},
        node_id);
}

void handle_stop(const std::optional<std::vector<std::string>>& node_id) {
    run_control(
        {"Stopping Services", "No nodes configured.", "Stopping", "stop", "stopped", service::stop_service},
        node_id);
}

void handle_restart(const std::optional<std::vector<std::string>>& node_id) {
    run_control({"Restarting Services", "No nodes configured.", "Restarting", "restart", "restarted", restart_node},
                node_id);
}

}  // namespace karvo::cli
