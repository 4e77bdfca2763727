// The failover part of the pair manager. Here: the readiness test of `ha test-failover`, which
// changes nothing on either machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ha/config.hpp"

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

class FailoverManager {
public:
    explicit FailoverManager(HaConfig config) : config_(std::move(config)) {}

    const HaConfig& config() const { return config_; }

    // The five checks in order, for a machine in `role` (its peer is the other table). Never
    // fails: every problem is a failed check.
    FailoverTestReport test_failover(HaRole role) const;

private:
    HaConfig config_;
};

}  // namespace karvo::ha
