#include "provision/hardware.hpp"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include "base/number.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace karvo::provision {

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

constexpr std::string_view kHardwareLog = "karvo_wizard::hardware";

// A tool that ran to its end in time, so that a hung GPU driver does not hold `check` or the wizard;
// absent when it could not start or ran out of time (said).
std::optional<Output> run_tool(std::vector<std::string> argv) {
    return run_probe({.argv = std::move(argv), .timeout = QUERY_LIMIT}, kHardwareLog);
}

std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + sep.size());
    }
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

HardwareCpu detect_cpu(const host::Reader& reader) {
    const host::CpuInfo info = reader.cpu_info();
    HardwareCpu cpu;
    cpu.logical_cores = static_cast<std::uint32_t>(info.cpus.size());
    if (info.cpus.empty()) {
        cpu.name = "Unknown CPU";
    } else {
        cpu.name = info.cpus.front().model_name;
        if (info.cpus.front().mhz) cpu.frequency_mhz = static_cast<std::uint64_t>(*info.cpus.front().mhz);
    }
    cpu.physical_cores = info.physical_cores.value_or(cpu.logical_cores);
    cpu.arch = std::string(build_arch());
    return cpu;
}

HardwareMemory detect_memory(const host::Reader& reader) {
    HardwareMemory m;
    if (auto info = reader.memory()) {
        m.total_bytes = info->total;
        m.available_bytes = info->available;
        m.used_bytes = info->used();
        m.swap_total_bytes = info->swap_total;
        m.swap_used_bytes = info->swap_used();
    }
    return m;
}

std::string storage_path(const std::string& path) {
    std::filesystem::path existing(path);
    std::vector<std::filesystem::path> missing;
    for (;;) {
        // realpath names the file system that holds the folder: a link (of any length, relative or
        // not) to another disk leads there, and a mount point's own path stays itself.
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            std::filesystem::path resolved(real);
            std::free(real);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
            return resolved.string();
        }
        if (!existing.has_relative_path()) return path;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

HardwareStorage detect_storage(const host::Reader& reader, std::string_view path) {
    std::vector<host::Mount> disks;
    // A tmpfs holds files as a disk does: node data placed on one lives there, and its size is its
    // own. Everywhere else (the monitor's disks, the diagnostics) it is left out as a pseudo file system.
    for (host::Mount& m : reader.mountinfo())
        if (host::is_storage_fs(m.fs_type) || m.fs_type == "tmpfs") disks.push_back(std::move(m));

    const host::Mount* chosen = host::mount_for_path(disks, path);
    if (chosen == nullptr) {
        for (const host::Mount& m : disks)
            if (m.mount_point == "/") chosen = &m;
    }
    HardwareStorage s;
    if (chosen == nullptr) return s;
    s.mount_point = utf8_lossy(chosen->mount_point);
    s.fs_type = utf8_lossy(chosen->fs_type);
    if (auto usage = reader.usage(chosen->mount_point)) {
        s.total_bytes = usage->total;
        s.available_bytes = usage->available;
    }
    // The device name tells an NVMe or a named SSD; the kernel's rotational flag tells the SATA and
    // virtual disks that the name does not.
    const std::string device = utf8_lossy(chosen->device);
    s.is_ssd = device.find("nvme") != std::string::npos || device.find("ssd") != std::string::npos ||
               reader.rotational(*chosen) == false;
    return s;
}

HardwareNetwork detect_network(const host::Reader& reader) {
    HardwareNetwork n;
    for (const host::InterfaceCounters& c : reader.interfaces()) {
        if (starts_with_any(c.name, {"lo", "docker"})) continue;
        n.interfaces.push_back({c.name, c.rx_bytes, c.tx_bytes});
    }
    n.available = !n.interfaces.empty();
    if (n.available) n.interface = n.interfaces.front().name;
    return n;
}

std::optional<HardwareGpu> parse_gpu_query(std::string_view output) {
    const std::string text = utf8_lossy(output);
    const auto lines = split_lines(text);
    if (lines.empty()) return std::nullopt;
    const auto parts = split_at(lines.front(), ", ");
    if (parts.size() < 3) return std::nullopt;
    HardwareGpu gpu;
    gpu.name = std::string(trim(parts[0]));
    const auto mib = parse_unsigned(trim(parts[1]), UINT64_MAX / kMiB);
    if (auto* v = std::get_if<std::uint64_t>(&mib)) {
        gpu.vram_bytes = *v * kMiB;
    } else if (std::get<NumberError>(mib) == NumberError::TooLarge) {
        gpu.vram_bytes = UINT64_MAX;
    }
    gpu.driver_version = std::string(trim(parts[2]));
    gpu.available = true;
    return gpu;
}

std::optional<std::string> parse_cuda_release(std::string_view output) {
    const std::string text = utf8_lossy(output);
    for (std::string_view line : split_lines(text)) {
        if (line.find("release") == std::string_view::npos) continue;
        const std::size_t at = line.find("release ");
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(at + 8);
        rest = trim(rest.substr(0, rest.find(',')));
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<HardwareGpu> probe_gpu() {
    auto smi = run_tool(
        {"nvidia-smi", "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"});
    if (!smi || !smi->status.success()) return std::nullopt;
    auto gpu = parse_gpu_query(smi->out);
    if (!gpu) return std::nullopt;
    // Only a working driver makes the toolkit worth asking; its exit status says nothing useful.
    if (auto nvcc = run_tool({"nvcc", "--version"})) gpu->cuda_version = parse_cuda_release(nvcc->out);
    return gpu;
}

HardwareInfo detect_hardware(const host::Reader& reader, std::string_view data_path) {
    HardwareInfo hw;
    hw.cpu = detect_cpu(reader);
    hw.memory = detect_memory(reader);
    hw.storage = detect_storage(reader, data_path);
    hw.gpu = probe_gpu();
    hw.network = detect_network(reader);
    return hw;
}

HardwareInfo detect_hardware() {
    const host::Reader reader;
    return detect_hardware(reader, storage_path(std::string(config::SERVICE_DATA_DIR)));
}

}  // namespace karvo::provision
