// The zero-downtime upgrade of `ha upgrade VERSION`: both machines of a pair brought to one release
// of karvo one at a time, so that one keeps serving while the other is replaced. Run on the master
// it upgrades the slave over ssh, waits for it to catch up, demotes itself and upgrades itself; run
// on the slave it upgrades itself, signals the master, waits for the virtual IP and upgrades the
// former master. Phases never fail the run: the report records them. Log lines have the target
// karvo_ha::upgrade.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/pause.hpp"
#include "ha/sync.hpp"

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
inline constexpr std::string_view SWAP_READY_MARKER = "karvo-ha-swap-ready";
// Each waiting phase tries this often, this far apart.
inline constexpr int UPGRADE_TRIES = 60;
inline constexpr std::chrono::seconds UPGRADE_TRY_PAUSE{5};
inline constexpr std::chrono::seconds RESTART_SETTLE{10};
// Two heights are in step when they differ by less than this.
inline constexpr std::uint64_t HEIGHTS_IN_STEP = 5;

class UpgradeManager {
public:
    // `markers_dir` is /tmp in the product (the peer's marker is always under /tmp); tests point
    // it elsewhere.
    explicit UpgradeManager(HaConfig config, std::filesystem::path markers_dir = "/tmp");

    // One run for a machine in `role`. `version` goes into command lines unchanged; the caller
    // has checked it. `demote_config` is the pair file passed to the `karvo ha demote` child as
    // "-c <path>", so that it demotes this pair. Never throws.
    UpgradeReport run_zero_downtime_upgrade(HaRole role, const std::string& version,
                                            const std::optional<std::string>& demote_config) const;

    // `karvo health --quiet` on the peer over ssh: exit status 0. A failed start counts as false.
    bool check_remote_health() const;
    // Local height first, then the peer's (not asked when the local query failed); in step when
    // they differ by less than 5. A failed query is false.
    bool query_block_heights() const;

    // Test seams: the pauses between tries, how a node's height is asked.
    void set_pause(Pause pause) { pause_ = std::move(pause); }
    void set_height_query(HeightQuery query) { height_ = std::move(query); }

private:
    const NodeConnectionConfig& peer() const { return config_.peer_of(config_.pair.role); }
    std::filesystem::path marker(std::string_view name) const { return markers_dir_ / std::string(name); }

    UpgradePhase pre_flight_checks(const std::string& version) const;
    UpgradePhase pause_sync() const;
    UpgradePhase upgrade_local_binary(const std::string& version) const;
    UpgradePhase restart_and_sync() const;
    UpgradePhase signal_swap_ready() const;
    UpgradePhase wait_for_promotion() const;
    UpgradePhase trigger_remote_upgrade(const std::string& version) const;
    UpgradePhase wait_for_remote_sync() const;
    UpgradePhase graceful_swap(const std::optional<std::string>& demote_config) const;
    UpgradePhase resume_normal_operation() const;
    // `once` up to UPGRADE_TRIES times, a pause after each miss: whether it came true.
    bool within_tries(const std::function<bool()>& once) const;

    HaConfig config_;
    std::filesystem::path markers_dir_;
    Pause pause_ = real_pause;
    HeightQuery height_ = query_block_height;
};

}  // namespace karvo::ha
