// The zero-downtime upgrade of `ha upgrade VERSION`: karvo replaced on both machines of a pair, one
// at a time. `update self` replaces karvo, not the node's executable, so no node is started or
// stopped: the configured master's node serves throughout and the slave's stays stopped, and the
// pair ends as it began. Run on the slave it pauses its sync, upgrades itself and then the master
// over ssh; run on the master it upgrades the slave over ssh, then itself. The peer's update goes
// over an ssh with the sync's connect and keep-alive options (SSH_WATCHED_OPTIONS): a peer that
// dies meanwhile ends that phase within about a minute, and with it the run that holds the pair's
// lever. Phases never fail the run: the report records them. Log lines have the target
// karvo_ha::upgrade.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/types.hpp"

namespace karvo::ha {

struct UpgradePhase {
    std::string name;
    bool success = false;
    std::uint64_t duration_secs = 0;
    std::vector<std::string> details;
};

struct UpgradeReport {
    std::string version;
    std::vector<UpgradePhase> phases;
    bool success = false;
    std::optional<std::string> error;
    SystemTime started_at;
    SystemTime completed_at;
    std::uint64_t duration_secs = 0;
};

inline constexpr std::string_view SYNC_PAUSED_MARKER = "karvo-ha-sync-paused";
// Written by earlier releases' slave runs; the end of a run still removes it.
inline constexpr std::string_view SWAP_READY_MARKER = "karvo-ha-swap-ready";

class UpgradeManager {
public:
    // `markers_dir` is /tmp in the product; tests point it elsewhere.
    explicit UpgradeManager(HaConfig config, std::filesystem::path markers_dir = "/tmp");

    // One run for a machine in `role`. `version` goes into command lines unchanged; the caller
    // has checked it. Never throws.
    UpgradeReport run_zero_downtime_upgrade(HaRole role, const std::string& version) const;

    // `karvo health --quiet` on the peer over ssh: exit status 0. A failed start counts as false.
    bool check_remote_health() const;

private:
    const NodeConnectionConfig& peer() const { return config_.peer_of(config_.pair.role); }
    std::filesystem::path marker(std::string_view name) const { return markers_dir_ / std::string(name); }

    UpgradePhase pre_flight_checks(HaRole role, const std::string& version) const;
    UpgradePhase pause_sync() const;
    UpgradePhase upgrade_local_binary(const std::string& version) const;
    UpgradePhase trigger_remote_upgrade(const std::string& version) const;
    UpgradePhase resume_normal_operation(HaRole role) const;

    HaConfig config_;
    std::filesystem::path markers_dir_;
};

}  // namespace karvo::ha
