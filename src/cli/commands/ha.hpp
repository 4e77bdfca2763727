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

}  // namespace karvo::cli
