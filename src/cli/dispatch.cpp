#include "cli/dispatch.hpp"

#include "cli/commands/configure.hpp"
#include "cli/commands/health.hpp"
#include "cli/commands/logs.hpp"
#include "cli/commands/monitor.hpp"
#include "cli/commands/not_built.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/status.hpp"
#include "cli/visit.hpp"

namespace karvo::cli {

namespace {

void dispatch_update(const UpdateArgs& u) {
    // A sub-command wins over the flags of update; --check wins over --self-only and --force.
    if (u.command) {
        std::visit(overloaded{
                       [](const UpdateCommands::Check&) { not_built("update check"); },
                       [](const UpdateCommands::SelfUpdate&) { not_built("update self"); },
                       [](const UpdateCommands::Component&) { not_built("update component"); },
                       [](const UpdateCommands::List&) { not_built("update list"); },
                   },
                   u.command->command);
        return;
    }
    if (u.check) not_built("update --check");
    if (u.self_only) not_built("update --self-only");
    not_built("update");
}

void dispatch_rollback(const RollbackArgs& r) {
    if (r.list) not_built("rollback --list");
    not_built("rollback");
}

}  // namespace

void dispatch(const Commands& command) {
    std::visit(overloaded{
                   [](const Commands::Check&) { not_built("check"); },
                   [](const Commands::Install&) { not_built("install"); },
                   [](const Commands::Setup&) { not_built("setup"); },
                   [](const Commands::Configure& c) { handle_configure(c.node_id, c.list); },
                   [](const Commands::Start& c) { handle_start(c.node_id); },
                   [](const Commands::Stop& c) { handle_stop(c.node_id); },
                   [](const Commands::Restart& c) { handle_restart(c.node_id); },
                   [](const Commands::Status& c) { handle_status(c.detailed, c.json); },
                   [](const Commands::Logs& c) { handle_logs(c.node_id, c.lines, c.follow); },
                   [](const Commands::Health& c) { handle_health(c.node_id, c.json); },
                   [](const Commands::Update& c) { dispatch_update(c.args); },
                   [](const Commands::Rollback& c) { dispatch_rollback(c.args); },
                   [](const Commands::Monitor& c) { handle_monitor(c.command); },
                   [](const Commands::Backup&) { not_built("backup"); },
                   [](const Commands::Keys&) { not_built("keys"); },
                   [](const Commands::Fleet&) { not_built("fleet"); },
                   [](const Commands::Network&) { not_built("network"); },
                   [](const Commands::Diagnostics&) { not_built("diagnostics"); },
                   [](const Commands::Security&) { not_built("security"); },
                   [](const Commands::Config&) { not_built("cfg"); },
                   [](const Commands::Ha&) { not_built("ha"); },
                   [](const Commands::Uninstall&) { not_built("uninstall"); },
               },
               command.command);
}

}  // namespace karvo::cli
