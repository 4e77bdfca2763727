// One snapshot of the host's hardware: CPU, memory, the file system of the node data, an
// NVIDIA GPU and the network interfaces. Read from the kernel through the host reader and from two
// GPU tools; nothing fails, every missing piece has a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"

namespace karvo::provision {

struct HardwareCpu {
    std::string name;  // the first CPU's model name; "Unknown CPU" when none is listed
    std::uint32_t physical_cores = 0;
    std::uint32_t logical_cores = 0;
    std::optional<std::uint64_t> frequency_mhz;
    std::string arch;  // what this build of karvo runs on
};

struct HardwareMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t swap_total_bytes = 0;
    std::uint64_t swap_used_bytes = 0;
};

struct HardwareStorage {
    std::string mount_point = "/";
    std::string fs_type = "unknown";
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // free to unprivileged users: what the role check compares
    bool is_ssd = false;
};

struct HardwareGpu {
    std::string name;
    std::uint64_t vram_bytes = 0;
    std::optional<std::string> driver_version;
    std::optional<std::string> cuda_version;
    bool available = true;
};

struct HardwareInterface {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

struct HardwareNetwork {
    std::string interface = "none";
    bool available = false;
    std::vector<HardwareInterface> interfaces;
};

struct HardwareInfo {
    HardwareCpu cpu;
    HardwareMemory memory;
    HardwareStorage storage;
    std::optional<HardwareGpu> gpu;
    HardwareNetwork network;
};

// The architecture this program was built for ("x86_64", "aarch64", …).
std::string_view build_arch();

HardwareCpu detect_cpu(const host::Reader& reader);
HardwareMemory detect_memory(const host::Reader& reader);
// Where `path` leads: the real path (realpath(3)) of its nearest existing folder, the names still
// missing below it appended; `path` itself when nothing of it can be resolved.
std::string storage_path(const std::string& path);
// The file system holding `path` (a path storage_path resolved, else compared as written): the
// storage mount, or tmpfs, with the longest mount point that is a prefix of it, else the one at "/",
// else the placeholder (/, unknown, 0, 0, not SSD).
HardwareStorage detect_storage(const host::Reader& reader, std::string_view path);
// Every interface but lo* and docker*.
HardwareNetwork detect_network(const host::Reader& reader);

// `nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits`, then
// `nvcc --version`; each may run 10 s (a wedged driver hangs nvidia-smi). Absent when nvidia-smi
// cannot run, fails, runs out of time or prints nothing usable.
std::optional<HardwareGpu> probe_gpu();
// The first line of nvidia-smi's answer: name, MiB of memory (0 when not a number), driver.
std::optional<HardwareGpu> parse_gpu_query(std::string_view output);
// The release of `nvcc --version`: the first line holding "release", the text after "release " up
// to a comma.
std::optional<std::string> parse_cuda_release(std::string_view output);

// The whole snapshot of the real host, its storage that of /var/lib/karvo where it leads: the nodes
// write nowhere else, a root link to a large disk is the usual layout, and it need not exist yet
// (the mount that would hold it is the one judged).
HardwareInfo detect_hardware();
HardwareInfo detect_hardware(const host::Reader& reader, std::string_view data_path);

}  // namespace karvo::provision
