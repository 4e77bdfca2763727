// The system-information reader: what the kernel says about this host, read from /proc and /sys.
// Never from `free`, `df` or `ps`: their output differs between versions and locales.
//
// Every file is read below a root ("/" on a real host) so that tests point the reader at a fixture
// tree, and file-system sizes come through a statvfs seam so that tests give any size they like.
// Nothing is cached: each call reads afresh. Nothing here throws; a file that cannot be read gives
// an absent or empty result, and the caller decides what that means.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::host {

// One logical CPU of /proc/cpuinfo.
struct LogicalCpu {
    std::string model_name;     // "model name" (empty when the kernel gives none, as on most ARM hosts)
    std::optional<double> mhz;  // "cpu MHz", else cpufreq's scaling_cur_freq
};

struct CpuInfo {
    std::vector<LogicalCpu> cpus;  // one per "processor" entry, in file order
    // Distinct (physical id, core id) pairs, else distinct cores of sysfs's topology; absent when
    // neither tells.
    std::optional<std::uint32_t> physical_cores;
};

// /proc/meminfo in bytes (the kernel's KiB × 1024).
struct MemInfo {
    std::uint64_t total = 0;
    // MemAvailable; on kernels without it MemFree + Buffers + Cached + SReclaimable − Shmem.
    std::uint64_t available = 0;
    bool available_estimated = false;
    std::uint64_t free = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;

    std::uint64_t used() const { return total > available ? total - available : 0; }
    std::uint64_t swap_used() const { return swap_total > swap_free ? swap_total - swap_free : 0; }
};

// One "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal guest guest_nice,
// missing columns read as 0.
struct CpuTicks {
    std::array<std::uint64_t, 10> columns{};

    // user + nice + system + irq + softirq.
    std::uint64_t busy() const;
    // All ten columns.
    std::uint64_t total() const;
};

struct StatTicks {
    CpuTicks all;                   // the "cpu" line
    std::vector<CpuTicks> per_cpu;  // the "cpuN" lines, in file order
};

// The busy share between two readings in percent (0 to 100); 0 when the total did not grow.
double busy_percent(const CpuTicks& before, const CpuTicks& after);

// One mounted file system.
struct Mount {
    std::string device;       // the mount source ("/dev/nvme0n1p2", "overlay"), escapes decoded
    std::string mount_point;  // bytes as the kernel has them, escapes (\040 …) decoded
    std::string fs_type;      // "ext4"; "fuse.sshfs" for a FUSE file system
    // major:minor of the device (mountinfo only).
    std::optional<std::pair<unsigned, unsigned>> dev_id;
};

// Whether a file system holds storage worth measuring: pseudo and virtual file systems (proc, sysfs,
// cgroup, tmpfs, …) and network ones (nfs, cifs, sshfs, …) are not. A network mount is left out
// before anything asks statvfs about it: a dead server would hang the call. `overlay`, a
// container's root, is kept.
bool is_storage_fs(std::string_view fs_type);

// The mount whose mount point is the longest prefix of `path`, compared component by component
// (/home matches /home/alice, /ho does not); of two equally long the later wins, as a later mount
// covers an earlier one. nullptr when none matches.
const Mount* mount_for_path(const std::vector<Mount>& mounts, std::string_view path);

// What statvfs(3) says of a file system, in its own units.
struct VfsStats {
    std::uint64_t blocks = 0;  // f_blocks
    std::uint64_t bfree = 0;   // f_bfree
    std::uint64_t bavail = 0;  // f_bavail: free to unprivileged users
    std::uint64_t frsize = 0;  // f_frsize (f_bsize when the kernel gives 0)
};
using StatvfsFn = std::function<std::optional<VfsStats>(const std::string& path)>;

// Sizes in bytes, each saturating at 2^64 − 1.
struct FsUsage {
    std::uint64_t total = 0;      // f_blocks × f_frsize
    std::uint64_t free = 0;       // f_bfree × f_frsize
    std::uint64_t available = 0;  // f_bavail × f_frsize
};
FsUsage usage_of(const VfsStats& stats);

// The kernel's counters of one network interface.
struct InterfaceCounters {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_packets = 0;
};

// One line of /proc/diskstats (sectors are 512 bytes whatever the device's own sector size).
struct DiskStats {
    unsigned major = 0;
    unsigned minor = 0;
    std::string name;
    std::uint64_t reads = 0;  // reads completed
    std::uint64_t sectors_read = 0;
    std::uint64_t writes = 0;  // writes completed
    std::uint64_t sectors_written = 0;
    std::uint64_t io_ms = 0;  // time spent doing I/O
};

// One process of /proc/<pid>/stat. Times are in clock ticks (sysconf(_SC_CLK_TCK)).
struct ProcessStat {
    std::uint32_t pid = 0;
    // The bytes between the first "(" and the last ")": a name may itself hold ") (".
    std::string name;
    char state = '?';  // the state letter ("R", "S", "D", ...), as the kernel writes it
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t starttime = 0;  // since boot
    std::uint64_t rss_pages = 0;
};

// NAME and VERSION_ID of /etc/os-release, each else DISTRIB_ID and DISTRIB_RELEASE of
// /etc/lsb-release, with every double quote removed; absent when neither file has it.
struct OsRelease {
    std::optional<std::string> name;
    std::optional<std::string> version;
};

// What gethostname(2) and uname(2) say, as bytes; absent when the call fails.
struct HostIdentity {
    std::optional<std::string> hostname;        // cut at the first NUL
    std::optional<std::string> kernel_release;  // uname's release with its NUL bytes dropped
};
using IdentityFn = std::function<HostIdentity()>;

// The host name as text: "unknown" when it could not be read or is not valid UTF-8.
std::string hostname_strict(const HostIdentity& identity);
// The host name with every invalid UTF-8 sequence replaced by U+FFFD; "unknown" when unread.
std::string hostname_lossy(const HostIdentity& identity);
// The kernel release with each byte taken as one Latin-1 character; "unknown" when unread.
std::string kernel_release_text(const HostIdentity& identity);

class Reader {
public:
    // The real host: files under "/", the real statvfs.
    Reader();
    explicit Reader(std::filesystem::path root, StatvfsFn statvfs = {});
    // Tests give the host name and kernel release too.
    Reader(std::filesystem::path root, StatvfsFn statvfs, IdentityFn identity);

    const std::filesystem::path& root() const { return root_; }
    // `path` (absolute, as on the host) below the root.
    std::filesystem::path under_root(std::string_view path) const;

    CpuInfo cpu_info() const;
    std::optional<MemInfo> memory() const;
    std::optional<StatTicks> stat() const;

    // /proc/self/mountinfo, in its order, every file system (filter with is_storage_fs).
    std::vector<Mount> mountinfo() const;
    // /proc/self/mounts, in its order, every file system.
    std::vector<Mount> mounts() const;
    // statvfs through the seam; absent when it fails. Never call it for a mount that
    // is_storage_fs leaves out.
    std::optional<FsUsage> usage(const std::string& mount_point) const;
    // Whether the mount's device spins: /sys/class/block/<name>/queue/rotational, of the parent disk
    // for a partition, found by the device's name or else its major:minor. Absent when the kernel
    // tells nothing (overlay, network and virtual file systems).
    std::optional<bool> rotational(const Mount& mount) const;

    // Every interface under /sys/class/net (lo included), in the kernel's index order; an
    // unreadable counter reads as 0.
    std::vector<InterfaceCounters> sys_class_net() const;
    // Every interface of /proc/net/dev, in its order.
    std::vector<InterfaceCounters> proc_net_dev() const;
    // /sys/class/net, or /proc/net/dev when /sys lists none (a /sys that is not mounted).
    std::vector<InterfaceCounters> interfaces() const;

    std::vector<DiskStats> diskstats() const;

    // Every process of /proc (numeric directories whose stat file reads), in directory order; a
    // process that ends while the table is read is simply missing.
    std::vector<ProcessStat> processes() const;
    // The first field of /proc/uptime: seconds since boot.
    std::optional<double> uptime_seconds() const;
    // The first three fields of /proc/loadavg; absent when the file cannot be read, a field absent
    // when it is missing or not a number.
    std::optional<std::array<std::optional<double>, 3>> load_average() const;
    // /proc/sys/kernel/random/entropy_avail: an unsigned 32-bit decimal (a leading "+" accepted).
    std::optional<std::uint32_t> entropy_avail() const;
    OsRelease os_release() const;
    HostIdentity identity() const { return identity_(); }

private:
    std::optional<std::string> read(std::string_view path) const;
    std::vector<Mount> parse_mount_file(std::string_view path, bool mountinfo) const;
    std::optional<bool> read_rotational(const std::filesystem::path& block_dir) const;

    std::filesystem::path root_;
    StatvfsFn statvfs_;
    IdentityFn identity_;
};

// The real statvfs(3).
std::optional<VfsStats> real_statvfs(const std::string& path);
// The real gethostname(2) and uname(2).
HostIdentity real_identity();
// sysconf's clock ticks per second and page size (100 and 4096 when it tells nothing).
std::uint64_t clock_ticks_per_second();
std::uint64_t page_size();

// One /proc/<pid>/stat line; absent when it does not have the fields up to rss.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// Mount-table escapes decoded: a backslash and three octal digits stand for one byte.
std::string decode_mount_escapes(std::string_view text);

}  // namespace karvo::host
