/*
 * Maps each alternative of the parsed command to one handler call and passes the fields on as they
 * stand. The lambdas name concrete types and there is no catch-all, so an alternative added to
 * Commands without a lambda here does not compile. Groups such as security, keys or update go to a
 * dispatcher of their own, which makes the second choice.
 */
#include "cli/dispatch.hpp"

#include "base/overloaded.hpp"
#include "cli/commands/backup.hpp"
#include "cli/commands/cfg.hpp"
#include "cli/commands/check.hpp"
#include "cli/commands/configure.hpp"
#include "cli/commands/diagnostics.hpp"
#include "cli/commands/fleet.hpp"
#include "cli/commands/ha.hpp"
#include "cli/commands/health.hpp"
#include "cli/commands/install.hpp"
#include "cli/commands/keys.hpp"
#include "cli/commands/logs.hpp"
#include "cli/commands/monitor.hpp"
#include "cli/commands/network.hpp"
#include "cli/commands/rollback.hpp"
#include "cli/commands/security.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/setup.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/uninstall.hpp"
#include "cli/commands/update.hpp"

namespace karvo::cli {

// Overload resolution picks the lambda by type, so their order has no effect. The order of
// arguments does: handle_status and run_uninstall take two bools each, and swapping them would
// still compile. Optional node ids are passed on unresolved: a Start holding {"n1"} reaches
// handle_start with that list, and one holding nullopt leaves it to the handler to fall back to
// the enabled nodes.
void dispatch(const Commands& command) {
    std::visit(overloaded{
                   [](const Commands::Check& c) { run_check(c.role, c.ports, c.json); },
                   [](const Commands::Install& c) { run_install(c.method, c.cuda, c.yes); },
                   [](const Commands::Setup&) { run_setup(); },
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
                   [](const Commands::Backup& c) { handle_backup(c.command); },
                   [](const Commands::Keys& c) { dispatch_keys(c.command); },
                   [](const Commands::Fleet& c) { handle_fleet(c.command); },
                   [](const Commands::Network& c) { handle_network(c.command); },
                   [](const Commands::Diagnostics& c) { dispatch_diagnostics(c.command); },
                   [](const Commands::Security& c) { dispatch_security(c.command); },
                   [](const Commands::Config& c) { dispatch_cfg(c.command); },
                   [](const Commands::Ha& c) { dispatch_ha(c.command); },
                   [](const Commands::Uninstall& c) { run_uninstall(c.purge, c.yes); },
               },
               command.command);
}

}  // namespace karvo::cli
