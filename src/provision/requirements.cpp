/*
 * Compares one hardware snapshot with the minimums of a role and words the verdict.
 * check_role_requirements takes the role's row from requirements_of, starts from a result in which
 * everything passes, and lets each shortfall overwrite its item. The checks don't stop at the
 * first failure, so the operator sees all shortfalls in one run.
 */
#include "provision/requirements.hpp"

#include <fmt/format.h>

namespace karvo::provision {

namespace {

// Truncation counts against the machine: 34,000,000,000 bytes give 31, which fails a minimum of
// 32.
constexpr std::uint64_t gb(std::uint64_t bytes) { return bytes >> 30; }

}  // namespace

const RoleRequirements& requirements_of(config::NodeRole role) {
    // The row is found by position, so the table's order has to follow index_of; at() throws
    // std::out_of_range for an index past it.
    return ROLE_REQUIREMENTS.at(config::index_of(role));
}

RequirementsResult check_role_requirements(const HardwareInfo& hw, config::NodeRole role) {
    const RoleRequirements& req = requirements_of(role);
    // The values are positional and follow the field order of RequirementsResult.
    RequirementsResult r{{true, "CPU cores sufficient"},
                         {true, "Memory sufficient"},
                         {true, "Storage sufficient"},
                         {true, "GPU not required"},
                         {},
                         true,
                         role};
    // Changes the item, the failure list and the overall verdict together, so meets_requirements
    // is false exactly when failures has an entry.
    auto fail = [&r](CheckItem& item, std::string message, std::string failure) {
        item = {false, std::move(message)};
        r.failures.push_back(std::move(failure));
        r.meets_requirements = false;
    };

    const std::uint32_t cores = hw.cpu.physical_cores;
    if (cores < req.min_cpu_cores) {
        fail(r.cpu, fmt::format("Need {} cores, have {}", req.min_cpu_cores, cores),
             fmt::format("CPU: {} cores required, {} available", req.min_cpu_cores, cores));
    }
    const std::uint64_t ram = gb(hw.memory.total_bytes);
    if (ram < req.min_ram_gb) {
        fail(r.memory, fmt::format("Need {} GB RAM, have {} GB", req.min_ram_gb, ram),
             fmt::format("Memory: {} GB required, {} GB available", req.min_ram_gb, ram));
    }
    const std::uint64_t storage = gb(hw.storage.available_bytes);
    if (storage < req.min_storage_gb) {
        fail(r.storage, fmt::format("Need {} GB storage, have {} GB", req.min_storage_gb, storage),
             fmt::format("Storage: {} GB required, {} GB available", req.min_storage_gb, storage));
    }
    // For a role that needs no GPU the item stays "GPU not required", even where the machine has
    // one.
    if (req.gpu_required) {
        if (!hw.gpu || !hw.gpu->available) {
            fail(r.gpu, "GPU required but not detected", "GPU: Required but not detected");
        } else {
            const std::uint64_t vram = gb(hw.gpu->vram_bytes);
            // A row that requires a GPU but names no minimum accepts any amount of memory.
            const std::uint64_t min_vram = req.min_gpu_vram_gb.value_or(0);
            if (vram < min_vram) {
                fail(r.gpu, fmt::format("Need {} GB VRAM, have {} GB", min_vram, vram),
                     fmt::format("GPU VRAM: {} GB required, {} GB available", min_vram, vram));
            } else {
                r.gpu = {true, fmt::format("{} with {} GB VRAM", hw.gpu->name, vram)};
            }
        }
    }
    return r;
}

}  // namespace karvo::provision
