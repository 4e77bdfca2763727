#include "cli/commands/service.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include "backup/restore.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/commands/nodes.hpp"
#include "config/config.hpp"
#include "security/audit.hpp"
#include "service/control.hpp"
#include "service/status.hpp"
#include "ui/output.hpp"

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

// A start or restart of node `id` on no half-restored files. Its interrupted restores are looked for
// under the node's restore lock, which the start holds to its end (a node that has none costs the
// read of its folders, no more): a restore that holds the lock meanwhile, and is killed past its
// commit mark, leaves its journal to the look, not a mix to the start. A stopped node's are
// finished, or taken back, under the locks a restore's replay holds. A running node that stands on
// one past its commit mark is refused: its files are a mix of two backups. So is a node whose
// restore the replay cannot finish or must leave, with the way out.
void start_after_restores(const std::string& id,
                          void (*operation)(const std::string&, std::optional<FileLock>)) {
    // A configuration it cannot read leaves it no data directory to look in: it starts as it would,
    // and the restore's own asks guard the node there, as where the start has no place for its lock.
    std::optional<config::Config> cfg;
    try {
        cfg.emplace(config::Config::load());
    } catch (const KarvoError& e) {
        log::debug("karvo_service::control", "No interrupted restore looked for: " + e.message());
        return operation(id, std::nullopt);
    }
    std::optional<FileLock> node_lock = service::hold_off_restores(id);
    const std::vector<backup::InterruptedRestore> found = backup::interrupted_restores(*cfg, id);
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

void start_node(const std::string& id) { start_after_restores(id, service::start_service); }
void restart_node(const std::string& id) { start_after_restores(id, service::restart_service); }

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
