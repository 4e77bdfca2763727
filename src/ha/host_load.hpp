// The two load figures a machine of a pair reports about itself (its heartbeat and `ha status`),
// from one fresh reading of the system-information reader. NaN stands for a figure the kernel did
// not give (no /proc/meminfo, a total memory of 0); JSON writes it as null.
#pragma once

#include <optional>

#include "base/host.hpp"

namespace karvo::ha {

struct HostLoad {
    float memory_percent = 0;
    float cpu_percent = 0;
};

// (MemTotal − MemAvailable) / MemTotal × 100 in 32-bit floating point, from the kilobyte figures of
// /proc/meminfo.
float memory_percent(const std::optional<host::MemInfo>& memory);
// The busy share of all CPU time since boot: one reading has no earlier one to compare with.
float cpu_percent(const std::optional<host::StatTicks>& stat);

HostLoad read_host_load(const host::Reader& reader);

}  // namespace karvo::ha
