#include "ha/host_load.hpp"

#include <limits>

namespace karvo::ha {

float memory_percent(const std::optional<host::MemInfo>& memory) {
    if (!memory) return std::numeric_limits<float>::quiet_NaN();
    // The reader gives bytes (the kernel's KiB × 1024); the figures are divided back so that the
    // float rounding is that of the kernel's own numbers.
    const auto total = static_cast<float>(memory->total / 1024);
    const auto used = static_cast<float>(memory->used() / 1024);
    return used / total * 100.0f;  // 0 / 0 for a total of 0: NaN
}

float cpu_percent(const std::optional<host::StatTicks>& stat) {
    if (!stat) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(host::busy_percent(host::CpuTicks{}, stat->all));
}

HostLoad read_host_load(const host::Reader& reader) {
    return HostLoad{memory_percent(reader.memory()), cpu_percent(reader.stat())};
}

}  // namespace karvo::ha
