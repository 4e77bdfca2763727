// The `ha` commands. Each prints its own report and throws karvo::ChainedError on failure; errors
// of the pair library reach the operator with their own message and cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ha/cli.hpp"
#include "ha/manager.hpp"

namespace karvo::cli {

void dispatch_ha(const ha::HaCommands& command);

void handle_ha_init(const std::string& master, const std::string& slave,
                    const std::optional<std::string>& vip, const std::string& node, const std::string& role);
void handle_ha_heartbeat(std::optional<std::uint64_t> interval, std::optional<std::uint64_t> timeout);
void handle_ha_notify(const std::string& event);
void handle_ha_start(const std::optional<std::string>& config);
void handle_ha_stop();
// The text report of `ha status`, one entry per line, styled by standard output's decision.
std::vector<std::string> ha_status_lines(const ha::HaStatus& status);
void handle_ha_status(const std::optional<std::string>& config, bool json);
void handle_ha_sync(const std::optional<std::string>& config, bool full);
void handle_ha_test_failover(const std::optional<std::string>& config, bool json);
// Exit status 1 after "[ERROR] Failover failed": scripts act on it.
void handle_ha_failover(const std::optional<std::string>& config, bool force);
// Both end with status 1 after "[WARN] keepalived did not reload: ..." when keepalived refused
// the new priority, since the virtual IP will then not follow the new role.
void handle_ha_promote(const std::optional<std::string>& config);
void handle_ha_demote(const std::optional<std::string>& config);
// A failed report lists its phases (text mode) and ends with "Upgrade failed: <error>".
void handle_ha_upgrade(const std::string& version, const std::optional<std::string>& config, bool json);
// The phase lines of a failed upgrade report.
std::vector<std::string> upgrade_phase_lines(const ha::UpgradeReport& report);

}  // namespace karvo::cli
