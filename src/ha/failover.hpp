// The failover part of the pair manager: the readiness test of `ha test-failover`, which changes
// nothing on either machine; the local steps of a role change (hook scripts, stopping and starting
// the node's unit, standby); and the manual failover of `ha failover`. Log lines of the steps have
// the target karvo_ha::failover. The HA commands run as root, so systemctl runs without sudo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/fencing.hpp"
#include "ha/pause.hpp"

namespace karvo::ha {

struct FailoverCheck {
    std::string name;
    bool passed = false;
    std::string message;

    Json to_json() const;
};

struct FailoverTestReport {
    bool passed = false;
    std::vector<FailoverCheck> checks;
    std::uint32_t estimated_time_secs = 26;

    Json to_json() const;
};

// The outcome of one step of a manual failover.
struct FailoverStep {
    std::string name;
    bool success = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> message;
};

struct FailoverResult {
    bool success = false;
    HaRole from_role = HaRole::Master;
    HaRole to_role = HaRole::Slave;
    bool forced = false;
    std::vector<FailoverStep> steps;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;  // why the run stopped early
    SystemTime timestamp;
};

// The wait of "verify_health" before it looks at the node's unit.
inline constexpr std::chrono::seconds VERIFY_HEALTH_WAIT{2};

class FailoverManager {
public:
    explicit FailoverManager(HaConfig config) : config_(std::move(config)) {}

    const HaConfig& config() const { return config_; }

    // The five checks in order, for a machine in `role` (its peer is the other table). Never
    // fails: every problem is a failed check.
    FailoverTestReport test_failover(HaRole role) const;

    // `sh -c <script>`: success on exit 0, the message its standard output (standard error is
    // dropped), "Error: <cause>" when sh cannot be started. Never throws, logs nothing.
    FailoverStep run_failover_script(const std::string& name, const std::string& script) const;
    // systemctl stop karvo-<id>; a non-zero exit is only warned about. HaError::Io when systemctl
    // cannot be started.
    void stop_services() const;
    // Standby: a log line, nothing run.
    void configure_as_slave() const;
    // systemctl start karvo-<id>; HaError::FailoverFailed "Failed to start services: <stderr>".
    void start_services_as_master() const;

    // The manual failover from the configured role: pre_failover, stop_services, fence_remote (on a
    // slave), vip_management, start_services, post_failover, verify_health. A failed pre_failover
    // or fence_remote ends it unless `force`; `success` is that of start_services. Never throws.
    FailoverResult execute(bool force, const FencingManager& fencing) const;

    // Test seam: the wait before the health check.
    void set_pause(Pause pause) { pause_ = std::move(pause); }

private:
    FailoverStep vip_management(HaRole role) const;

    HaConfig config_;
    Pause pause_ = real_pause;
};

}  // namespace karvo::ha
