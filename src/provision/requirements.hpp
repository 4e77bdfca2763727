// The minimum hardware of each node role and the verdict on one snapshot. Pure: prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "provision/hardware.hpp"

namespace karvo::provision {

// GB here is 2^30 bytes; measured byte counts are truncated to whole GB (>> 30).
struct RoleRequirements {
    config::NodeRole role;
    std::uint32_t min_cpu_cores;  // physical cores
    std::uint64_t min_ram_gb;
    std::uint64_t min_storage_gb;  // available on the home file system
    bool gpu_required;
    std::optional<std::uint32_t> min_gpu_vram_gb;
};

// One row per role, in role order.
inline constexpr std::array<RoleRequirements, 6> ROLE_REQUIREMENTS = {{
    {config::NodeRole::Validator, 8, 32, 500, false, std::nullopt},
    {config::NodeRole::Prover, 16, 64, 256, true, 10},
    {config::NodeRole::Client, 4, 16, 256, false, std::nullopt},
    {config::NodeRole::Dev, 4, 16, 100, false, std::nullopt},
    {config::NodeRole::Archive, 8, 32, 4000, false, std::nullopt},
    {config::NodeRole::Rpc, 16, 64, 1000, false, std::nullopt},
}};

const RoleRequirements& requirements_of(config::NodeRole role);

struct CheckItem {
    bool passed = true;
    std::string message;
};

struct RequirementsResult {
    CheckItem cpu;
    CheckItem memory;
    CheckItem storage;
    CheckItem gpu;
    std::vector<std::string> failures;  // CPU, memory, storage, GPU order
    bool meets_requirements = true;
    config::NodeRole role;
};

RequirementsResult check_role_requirements(const HardwareInfo& hw, config::NodeRole role);

}  // namespace karvo::provision
