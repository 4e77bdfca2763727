/*
 * Reads facts about the machine from the text files under /proc, /sys and /etc and turns them into
 * plain structs. File paths go through under_root, so a Reader given another root reads a copied
 * tree, while file-system sizes come from a replaceable function that gets its path unchanged.
 * Reader::read turns an unreadable file into an absent value; the parsers then cut the text into
 * lines and words, skip lines that do not fit, and return what is left. Nothing is cached, so a
 * rate such as busy_percent needs two snapshots that the caller takes and keeps.
 */
#include "base/host.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace karvo::host {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into `line`, so the text behind it must outlive them. Callers keep the
    // file's text in a local variable while they use the words.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Blanks at the end of a line leave `start` at the end with nothing behind it; the test
        // keeps that empty word out.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "key<blanks>: value" as in cpuinfo and meminfo; absent without a colon.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
    // The first colon splits the line, so a value may hold further colons.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// Stops at the largest value instead of wrapping, so that an absurdly large count does not come
// out as a small size.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// For counters where a missing or malformed number may count as none; the caller cannot tell that
// from a real 0.
std::uint64_t u64_or_zero(std::string_view text) { return parse_u64(trim(text)).value_or(0); }

std::optional<double> parse_double(std::string_view text) {
    // The kernel prints these as plain decimals ("1995.312"); nothing locale-dependent.
    std::size_t dot = text.find('.');
    // Without a dot, `dot` is npos and the substring is the whole text, so "12" is read as a plain
    // integer.
    auto whole = parse_u64(text.substr(0, dot));
    if (!whole) return std::nullopt;
    double value = static_cast<double>(*whole);
    if (dot != std::string_view::npos) {
        std::string_view frac = text.substr(dot + 1);
        if (!frac.empty()) {
            auto digits = parse_u64(frac);
            // The fraction is read as an integer of its own, so a sign inside it must be refused
            // here. Eighteen digits stay below 10^18, which fits in 64 bits.
            if (!digits || frac.front() == '+' || frac.size() > 18) return std::nullopt;
            double scale = 1;
            // The scale follows the number of digits, so leading zeros count: "1.05" gives 5 /
            // 100, not 5 / 10. "1995.312" becomes 1995 + 312 / 1000.
            for (std::size_t i = 0; i < frac.size(); ++i) scale *= 10;
            value += static_cast<double>(*digits) / scale;
        }
    }
    return value;
}

// Types that is_storage_fs leaves out, together with the network ones below. A type in neither
// list counts as storage, so a new virtual file system shows up as a disk until it is named here.
constexpr std::string_view kPseudoFs[] = {
    "anon_inodefs", "apparmorfs", "autofs",    "binfmt_misc", "bpf",       "cgroup",  "cgroup2",
    "configfs",     "cpuset",     "dax",       "debugfs",     "devfs",     "devpts",  "devtmpfs",
    "efivarfs",     "functionfs", "fusectl",   "gadgetfs",    "hugetlbfs", "mqueue",  "nfsd",
    "nsfs",         "pipefs",     "proc",      "pstore",      "ramfs",     "resctrl", "rootfs",
    "rpc_pipefs",   "securityfs", "selinuxfs", "smackfs",     "sockfs",    "sysfs",   "tmpfs",
    "tracefs",      "usbfs",      "xenfs",     "zonefs",
};
// Served over a network (or a cluster): statvfs waits for the server.
constexpr std::string_view kNetworkFs[] = {
    "9p",     "afs",   "beegfs", "ceph", "cifs",  "coda",     "davfs", "gfs2", "glusterfs", "gpfs",
    "lustre", "ncpfs", "nfs",    "nfs4", "ocfs2", "orangefs", "pvfs2", "smb3", "smbfs",     "sshfs",
};

bool in(std::string_view name, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Path components as a path walk sees them: repeated slashes and "." mean nothing.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    // The bound is inclusive so that `i` may stand at the end of the path; the empty piece found
    // there is dropped like the one between two slashes. "/var//log/./" gives "var" and "log". A
    // ".." is kept as it stands, not resolved.
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view c = path.substr(i, slash - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = slash + 1;
    }
    return out;
}

bool is_component_prefix(std::string_view prefix, std::string_view path) {
    // Absolute and relative paths never match each other.
    if (prefix.empty() || path.empty() || (prefix.front() == '/') != (path.front() == '/')) return false;
    // Comparing whole components keeps "/var" from matching "/variable", which a comparison of
    // characters would let through. "/" has no components and so is a prefix of every absolute
    // path.
    const auto pre = components(prefix);
    const auto full = components(path);
    return pre.size() <= full.size() && std::equal(pre.begin(), pre.end(), full.begin());
}

// Within this namespace this hides karvo::path_exists, which throws when the look itself fails;
// here such a failure counts as absent, since the readers treat both alike.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

// Columns 3 and 4, idle and iowait, are left out here but still count in total(), as does whatever
// follows softirq.
std::uint64_t CpuTicks::busy() const {
    // user, nice, system, irq, softirq
    return columns[0] + columns[1] + columns[2] + columns[5] + columns[6];
}

std::uint64_t CpuTicks::total() const {
    std::uint64_t sum = 0;
    for (std::uint64_t c : columns) sum += c;
    return sum;
}

// The share of the ticks between two snapshots that were busy: total 1000 to 1200 and busy 300 to
// 350 give 100 * 50 / 200 = 25. The order of the arguments matters, as swapped snapshots give 0.
double busy_percent(const CpuTicks& before, const CpuTicks& after) {
    const std::uint64_t t0 = before.total(), t1 = after.total();
    // Covers two snapshots within one tick, which would divide by zero, and counters that went
    // back, where the unsigned difference would wrap.
    if (t1 <= t0) return 0.0;
    const std::uint64_t b0 = before.busy(), b1 = after.busy();
    if (b1 <= b0) return 0.0;
    const double pct = 100.0 * static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0);
    // Should an idle column fall between the snapshots, busy can grow by more than the total does,
    // and the quotient would pass 100.
    return std::min(pct, 100.0);
}

bool is_storage_fs(std::string_view fs_type) {
    if (fs_type.empty()) return false;
    // FUSE file systems are mostly remote (sshfs) or virtual (lxcfs, gvfs); fuseblk sits on a
    // local block device.
    if (fs_type == "fuse" || fs_type.starts_with("fuse.")) return false;
    return !in(fs_type, kPseudoFs) && !in(fs_type, kNetworkFs);
}

// Finds the mount that holds `path`, by its text alone: symbolic links are not followed. The
// result points into `mounts` and is valid as long as that vector is unchanged; it is null when no
// mount point leads to the path.
const Mount* mount_for_path(const std::vector<Mount>& mounts, std::string_view path) {
    const Mount* best = nullptr;
    for (const Mount& m : mounts) {
        if (!is_component_prefix(m.mount_point, path)) continue;
        // The longest mount point is the closest: for "/home/a", "/home" beats "/". With equal
        // lengths the later entry wins, because a later mount on the same folder covers the
        // earlier one.
        if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    return best;
}

// The block counts are in units of `frsize`, so 1000 blocks at 4096 give 4,096,000 bytes. Free and
// available stay apart because bavail leaves out what is reserved for privileged users.
FsUsage usage_of(const VfsStats& s) {
    return {saturating_mul(s.blocks, s.frsize), saturating_mul(s.bfree, s.frsize),
            saturating_mul(s.bavail, s.frsize)};
}

std::optional<VfsStats> real_statvfs(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // The counts are in fragments, not in f_bsize units; the block size stands in where a file
    // system reports no fragment size, since a zero would make every size 0.
    return VfsStats{st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize != 0 ? st.f_frsize : st.f_bsize};
}

// The kernel writes blanks and backslashes in mount fields as a backslash and three octal digits,
// which keeps the fields separable by blanks. "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space. The text
// is gone through once, so "\134040" becomes "\040" and is not decoded again.
std::string decode_mount_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            // Three octal digits reach 511, more than a byte holds; such a sequence is copied as
            // it stands, starting with its backslash.
            if (value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The two calls fail independently, and a field whose call failed stays absent, which the text
// functions below show as "unknown".
HostIdentity real_identity() {
    HostIdentity id;
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    if (max <= 0) max = 255;
    std::string buf(static_cast<std::size_t>(max) + 1, '\0');
    if (::gethostname(buf.data(), buf.size()) == 0) {
        // Cuts the buffer at the terminator. If there is none, find() returns npos and the minimum
        // keeps the whole buffer.
        buf.resize(std::min(buf.find('\0'), buf.size()));
        id.hostname = std::move(buf);
    }
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        std::string release;
        for (char c : uts.release)
            if (c != '\0') release += c;
        id.kernel_release = std::move(release);
    }
    return id;
}

// sysconf answers -1 on failure, which would become a huge number once unsigned. The fallback of
// 100 is the usual tick rate on Linux.
std::uint64_t clock_ticks_per_second() {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
}

std::uint64_t page_size() {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : 4096;
}

// Gives the name unchanged or not at all: one invalid byte makes it "unknown". hostname_lossy
// keeps such a name in a repaired form instead.
std::string hostname_strict(const HostIdentity& identity) {
    if (!identity.hostname || !is_valid_utf8(*identity.hostname)) return "unknown";
    return *identity.hostname;
}

std::string hostname_lossy(const HostIdentity& identity) {
    return identity.hostname ? utf8_lossy(*identity.hostname) : "unknown";
}

std::string kernel_release_text(const HostIdentity& identity) {
    if (!identity.kernel_release) return "unknown";
    std::string out;
    for (unsigned char c : *identity.kernel_release) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Takes a byte from 0x80 up as the Latin-1 character of that number and writes it as
            // two bytes of UTF-8: 0xE9 becomes 0xC3 0xA9. The result is therefore valid UTF-8
            // whatever the kernel reported.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    // The name in parentheses may itself hold blanks and parentheses, so it runs from the first
    // "(" to the last ")". In "42 (a) b) S 1 ..." the name is "a) b", and counting words from the
    // start of the line would go wrong.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    auto pid = parse_u32(trim(text.substr(0, open)));
    if (!pid) return std::nullopt;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime priority nice num_threads itrealvalue starttime vsize rss ...
    const auto w = words(text.substr(close + 1));
    // The indexes below count from the state, the first word after the name: utime is 11, stime
    // 12, starttime 19 and rss 21. Hence at least 22 words are needed; later ones are ignored.
    if (w.size() < 22 || w[0].size() != 1) return std::nullopt;
    ProcessStat p;
    p.pid = *pid;
    p.name = std::string(text.substr(open + 1, close - open - 1));
    p.state = w[0][0];
    p.utime = u64_or_zero(w[11]);
    p.stime = u64_or_zero(w[12]);
    p.starttime = u64_or_zero(w[19]);
    // rss is signed in the kernel's format; a negative value reads as 0.
    p.rss_pages = u64_or_zero(w[21]);
    return p;
}

Reader::Reader() : Reader("/") {}

Reader::Reader(std::filesystem::path root, StatvfsFn statvfs)
    : Reader(std::move(root), std::move(statvfs), {}) {}

// The other constructors end here. An empty function selects the real one, so a caller may replace
// either source and leave the other.
Reader::Reader(std::filesystem::path root, StatvfsFn statvfs, IdentityFn identity)
    : root_(std::move(root)),
      statvfs_(statvfs ? std::move(statvfs) : StatvfsFn(real_statvfs)),
      identity_(identity ? std::move(identity) : IdentityFn(real_identity)) {}

std::filesystem::path Reader::under_root(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return root_ / path;
}

// Absent covers a missing file, a refused one and whatever else read_regular_file reports as
// IoError; callers cannot tell these apart. Other exceptions pass through.
std::optional<std::string> Reader::read(std::string_view path) const {
    try {
        return read_regular_file(under_root(path), MAX_DATA_FILE_BYTES);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

// Works in two passes: cpuinfo first, then sysfs for the clock rates and the core count that
// cpuinfo did not give. Without a readable cpuinfo the list is empty and the second pass has
// nothing to visit.
CpuInfo Reader::cpu_info() const {
    CpuInfo info;
    // Kept in step with `info.cpus`, one entry per CPU, even where the number did not parse.
    std::vector<std::optional<unsigned>> numbers;  // "processor" values, for the sysfs fallbacks
    // Threads of one core repeat the same pair, so the set's size is the number of cores. The
    // package belongs in the key because core ids start again in each package: two packages with
    // cores 0 to 3 make 8 cores, not 4.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical_id;
    if (auto text = read("/proc/cpuinfo")) {
        for (std::string_view line : split_lines(*text)) {
            auto kv = key_value(line);
            if (!kv) continue;
            const auto [key, value] = *kv;
            if (key == "processor") {
                info.cpus.emplace_back();
                numbers.push_back(parse_u32(value));
                // A CPU without a "physical id" line must not inherit the package of the one
                // before it.
                physical_id.clear();
                continue;
            }
            if (info.cpus.empty()) continue;
            LogicalCpu& cpu = info.cpus.back();
            if (key == "model name") {
                cpu.model_name = std::string(value);
            } else if (key == "cpu MHz") {
                cpu.mhz = parse_double(value);
            } else if (key == "physical id") {
                physical_id = std::string(value);
            } else if (key == "core id") {
                // Uses the package seen so far in this CPU's block, so "physical id" has to come
                // before "core id", as the kernel prints them.
                cores.emplace(physical_id, std::string(value));
            }
        }
    }
    if (!cores.empty()) info.physical_cores = static_cast<std::uint32_t>(cores.size());

    std::set<std::pair<std::uint64_t, std::uint64_t>> topology;
    for (std::size_t i = 0; i < info.cpus.size(); ++i) {
        if (!numbers[i]) continue;
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(*numbers[i]);
        if (!info.cpus[i].mhz) {
            if (auto khz = read(dir + "/cpufreq/scaling_cur_freq")) {
                // The kernel gives this file in kHz: 1995312 becomes 1995.312 MHz.
                if (auto v = parse_u64(trim(*khz))) info.cpus[i].mhz = static_cast<double>(*v) / 1000.0;
            }
        }
        // `physical_cores` is not set inside the loop, so either all CPUs are looked up in the
        // topology folders or none is. The two sources are never mixed into one count.
        if (!info.physical_cores) {
            auto package = read(dir + "/topology/physical_package_id");
            auto core = read(dir + "/topology/core_id");
            if (package && core) {
                auto p = parse_u64(trim(*package));
                auto c = parse_u64(trim(*core));
                if (p && c) topology.emplace(*p, *c);
            }
        }
    }
    if (!info.physical_cores && !topology.empty())
        info.physical_cores = static_cast<std::uint32_t>(topology.size());
    return info;
}

// Absent only when the file cannot be read; a field missing from it becomes 0. Where a key appears
// twice, the last value counts.
std::optional<MemInfo> Reader::memory() const {
    auto text = read("/proc/meminfo");
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> total, available, free, buffers, cached, reclaimable, shmem, swap_total,
        swap_free;
    for (std::string_view line : split_lines(*text)) {
        auto kv = key_value(line);
        if (!kv) continue;
        const auto w = words(kv->second);
        if (w.empty()) continue;
        auto n = parse_u64(w[0]);
        if (!n) continue;
        // The kernel's "kB" means 1024 bytes, so "16384 kB" is 16,777,216. A value without that
        // unit is taken as it stands.
        const std::uint64_t bytes = w.size() > 1 && w[1] == "kB" ? saturating_mul(*n, 1024) : *n;
        const std::string_view key = kv->first;
        if (key == "MemTotal")
            total = bytes;
        else if (key == "MemAvailable")
            available = bytes;
        else if (key == "MemFree")
            free = bytes;
        else if (key == "Buffers")
            buffers = bytes;
        else if (key == "Cached")
            cached = bytes;
        else if (key == "SReclaimable")
            reclaimable = bytes;
        else if (key == "Shmem")
            shmem = bytes;
        else if (key == "SwapTotal")
            swap_total = bytes;
        else if (key == "SwapFree")
            swap_free = bytes;
    }
    MemInfo m;
    m.total = total.value_or(0);
    m.free = free.value_or(0);
    m.swap_total = swap_total.value_or(0);
    m.swap_free = swap_free.value_or(0);
    if (available) {
        m.available = *available;
    } else {
        // Kernels before 3.14: what could be had without swapping, roughly.
        const std::uint64_t gross =
            m.free + buffers.value_or(0) + cached.value_or(0) + reclaimable.value_or(0);
        const std::uint64_t shared = shmem.value_or(0);
        m.available = gross > shared ? gross - shared : 0;
        m.available_estimated = true;
    }
    return m;
}

std::optional<StatTicks> Reader::stat() const {
    auto text = read("/proc/stat");
    if (!text) return std::nullopt;
    StatTicks ticks;
    bool seen_all = false;
    for (std::string_view line : split_lines(*text)) {
        const auto w = words(line);
        if (w.empty() || !w[0].starts_with("cpu")) continue;
        const std::string_view suffix = w[0].substr(3);
        // The line for all CPUs is plain "cpu", the others carry a number. Any other word that
        // begins with "cpu" is passed over.
        if (!suffix.empty() && !parse_u32(suffix)) continue;
        CpuTicks t;
        // Word 0 is the label, so word i goes to column i - 1. Columns beyond those the array
        // holds are ignored.
        for (std::size_t i = 1; i < w.size() && i <= t.columns.size(); ++i)
            t.columns[i - 1] = u64_or_zero(w[i]);
        if (suffix.empty()) {
            ticks.all = t;
            seen_all = true;
        } else {
            // Entries follow the order of the file and do not keep their number: with CPU 1
            // offline, "cpu2" lands at index 1. Two snapshots match by index only if the same CPUs
            // were online in both.
            ticks.per_cpu.push_back(t);
        }
    }
    if (!seen_all) return std::nullopt;
    return ticks;
}

// Reads either of the kernel's two mount tables into the same struct. The plain table has no
// device number, so `dev_id` stays unset there and rotational() has just the device name to go by.
std::vector<Mount> Reader::parse_mount_file(std::string_view path, bool mountinfo) const {
    std::vector<Mount> out;
    auto text = read(path);
    if (!text) return out;
    for (std::string_view line : split_lines(*text)) {
        const auto w = words(line);
        Mount m;
        if (mountinfo) {
            // id parent major:minor root mount-point options [optional…] - type source super-options
            if (w.size() < 7) continue;
            // The number of optional fields varies, so the type is found from the "-" that ends
            // them. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" it is word 7, the type 8 and
            // the source 9. Starting at word 6 keeps a mount point named "-" from being taken for
            // it.
            const auto dash = std::find(w.begin() + 6, w.end(), "-");
            // Demands the dash, the type and the source; a dash that was not found gives a
            // distance of 0.
            if (std::distance(dash, w.end()) < 3) continue;
            // Decoded after the line is split, since a decoded space would otherwise cut the name
            // in two.
            m.mount_point = decode_mount_escapes(w[4]);
            m.fs_type = decode_mount_escapes(*(dash + 1));
            m.device = decode_mount_escapes(*(dash + 2));
            const std::string_view dev = w[2];
            const std::size_t colon = dev.find(':');
            if (colon != std::string_view::npos) {
                auto major = parse_u32(dev.substr(0, colon));
                auto minor = parse_u32(dev.substr(colon + 1));
                if (major && minor) m.dev_id = std::pair<unsigned, unsigned>{*major, *minor};
            }
        } else {
            // source mount-point type options dump pass
            if (w.size() < 3) continue;
            m.device = decode_mount_escapes(w[0]);
            m.mount_point = decode_mount_escapes(w[1]);
            m.fs_type = decode_mount_escapes(w[2]);
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Mount> Reader::mountinfo() const { return parse_mount_file("/proc/self/mountinfo", true); }
std::vector<Mount> Reader::mounts() const { return parse_mount_file("/proc/self/mounts", false); }

std::optional<FsUsage> Reader::usage(const std::string& mount_point) const {
    // The path is passed on without the root in front, so a Reader on a copied tree needs its own
    // statvfs function to avoid measuring the running machine.
    auto stats = statvfs_(mount_point);
    if (!stats) return std::nullopt;
    return usage_of(*stats);
}

std::optional<bool> Reader::read_rotational(const std::filesystem::path& block_dir) const {
    // An absent folder gives no answer rather than false, which lets rotational() go on to the
    // device number.
    if (!path_exists(block_dir)) return std::nullopt;
    // A partition has no queue of its own; its disk is the directory above it (the kernel resolves
    // the symbolic link before the "..").
    const std::filesystem::path queue =
        path_exists(block_dir / "partition") ? block_dir / ".." / "queue" : block_dir / "queue";
    try {
        const std::string text = read_regular_file(queue / "rotational", MAX_DATA_FILE_BYTES);
        const std::string_view v = trim(text);
        // The kernel writes 1 for a spinning disk and 0 for others; anything else is no answer.
        if (v == "0") return false;
        if (v == "1") return true;
    } catch (const IoError&) {
    }
    return std::nullopt;
}

std::optional<bool> Reader::rotational(const Mount& mount) const {
    if (mount.device.starts_with("/dev/") && mount.device.size() > 5) {
        std::string name = mount.device.substr(5);
        // sysfs writes a "/" in a device name as "!" (cciss/c0d0 is cciss!c0d0).
        std::replace(name.begin(), name.end(), '/', '!');
        // With the slashes replaced, these two are the names left that would lead out of the block
        // folder.
        if (name != "." && name != "..") {
            // Tests whether there is an answer, not what it is: a false, for a disk that does not
            // spin, is returned as well.
            if (auto r = read_rotational(under_root("/sys/class/block/" + name))) return r;
        }
    }
    // Helps where the name is not the kernel's own: "/dev/mapper/root" becomes "mapper!root",
    // while sysfs lists the device as "dm-0". Its number, such as 253:0, still leads there.
    if (mount.dev_id) {
        const std::string id =
            std::to_string(mount.dev_id->first) + ":" + std::to_string(mount.dev_id->second);
        return read_rotational(under_root("/sys/dev/block/" + id));
    }
    return std::nullopt;
}

std::vector<InterfaceCounters> Reader::sys_class_net() const {
    struct Entry {
        std::uint64_t index;
        InterfaceCounters counters;
    };
    std::vector<Entry> entries;
    const std::filesystem::path dir = under_root("/sys/class/net");
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened leaves `ec` set and the loop does not start; an error on the
    // way ends it with the entries gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // bonding_masters and the like are files, not interfaces.
        if (!it->is_directory(kind_ec)) continue;
        const std::string name = it->path().filename().string();
        const std::string base = "/sys/class/net/" + name;
        auto counter = [&](const char* file) {
            auto text = read(base + "/statistics/" + file);
            return text ? u64_or_zero(*text) : 0;
        };
        InterfaceCounters c{name, counter("rx_bytes"), counter("tx_bytes"), counter("rx_packets"),
                            counter("tx_packets")};
        auto index_text = read(base + "/ifindex");
        // An interface whose index cannot be read sorts behind the others instead of being
        // dropped.
        const std::uint64_t index =
            index_text ? parse_u64(trim(*index_text)).value_or(UINT64_MAX) : UINT64_MAX;
        entries.push_back({index, std::move(c)});
    }
    // A directory is listed in no particular order. Sorting by index gives a stable one, and the
    // name decides between equal indexes.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.index != b.index ? a.index < b.index : a.counters.name < b.counters.name;
    });
    std::vector<InterfaceCounters> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.counters));
    return out;
}

std::vector<InterfaceCounters> Reader::proc_net_dev() const {
    std::vector<InterfaceCounters> out;
    auto text = read("/proc/net/dev");
    if (!text) return out;
    for (std::string_view line : split_lines(*text)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        // The two header lines hold a "|" and no colon-terminated name.
        if (name.empty() || name.find('|') != std::string_view::npos) continue;
        // Splitting starts behind the colon because the first number may follow it without a
        // blank, as in "eth0:1234".
        const auto w = words(line.substr(colon + 1));
        // A short line gives 0 for the columns it lacks. The receive side has eight columns, so
        // sent bytes are column 8 and sent packets column 9.
        auto col = [&](std::size_t i) { return i < w.size() ? u64_or_zero(w[i]) : 0; };
        // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets …
        out.push_back({std::string(name), col(0), col(8), col(1), col(9)});
    }
    return out;
}

std::vector<InterfaceCounters> Reader::interfaces() const {
    auto list = sys_class_net();
    // /proc/net/dev is read when sysfs yields no interface, whether the folder is missing or just
    // empty. Its order is then the file's own.
    if (list.empty()) list = proc_net_dev();
    return list;
}

std::vector<DiskStats> Reader::diskstats() const {
    std::vector<DiskStats> out;
    auto text = read("/proc/diskstats");
    if (!text) return out;
    for (std::string_view line : split_lines(*text)) {
        const auto w = words(line);
        if (w.size() < 14) continue;
        auto major = parse_u32(w[0]);
        auto minor = parse_u32(w[1]);
        if (!major || !minor) continue;
        // Takes reads completed (3), sectors read (5), writes completed (7), sectors written (9)
        // and milliseconds spent on I/O (12). The kernel counts these sectors as 512 bytes
        // whatever the disk's own size. Columns that newer kernels append are ignored.
        out.push_back({*major, *minor, std::string(w[2]), u64_or_zero(w[3]), u64_or_zero(w[5]),
                       u64_or_zero(w[7]), u64_or_zero(w[9]), u64_or_zero(w[12])});
    }
    return out;
}

std::vector<ProcessStat> Reader::processes() const {
    std::vector<ProcessStat> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(under_root("/proc"), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process folders are the ones named by a number; the sign is refused because a number
        // parser may accept it, and no process folder has one.
        if (!parse_u32(name) || name.front() == '+') continue;
        auto text = read("/proc/" + name + "/stat");
        if (!text) continue;  // ended meanwhile
        if (auto p = parse_process_stat(*text)) out.push_back(std::move(*p));
    }
    return out;
}

std::optional<double> Reader::uptime_seconds() const {
    auto text = read("/proc/uptime");
    if (!text) return std::nullopt;
    const auto w = words(trim(*text));
    if (w.empty()) return std::nullopt;
    // The first word is the time since boot; the second, idle time summed over the CPUs, is not
    // used.
    return parse_double(w[0]);
}

std::optional<std::array<std::optional<double>, 3>> Reader::load_average() const {
    auto text = read("/proc/loadavg");
    if (!text) return std::nullopt;
    const auto w = split_words(*text);
    std::array<std::optional<double>, 3> out;
    // The three averages come first, and the words behind them are left alone. An average that is
    // missing or does not parse stays empty without affecting the others.
    for (std::size_t i = 0; i < out.size() && i < w.size(); ++i) out[i] = parse_double(w[i]);
    return out;
}

std::optional<std::uint32_t> Reader::entropy_avail() const {
    auto text = read("/proc/sys/kernel/random/entropy_avail");
    if (!text) return std::nullopt;
    return parse_u32(trim(*text));
}

OsRelease Reader::os_release() const {
    auto lookup = [this](std::string_view path, std::string_view key) -> std::optional<std::string> {
        auto text = read(path);
        if (!text) return std::nullopt;
        for (std::string_view line : split_lines(*text)) {
            const std::size_t eq = line.find('=');
            // The whole key is compared, so "PRETTY_NAME" is not taken for "NAME". The first
            // matching line decides.
            if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
            std::string value;
            for (char c : line.substr(eq + 1))
                if (c != '"') value += c;
            return value;
        }
        return std::nullopt;
    };
    OsRelease r;
    r.name = lookup("/etc/os-release", "NAME");
    // Name and version fall back separately, so they may come from different files. A key that is
    // present with an empty value counts as found and stops the fallback.
    if (!r.name) r.name = lookup("/etc/lsb-release", "DISTRIB_ID");
    r.version = lookup("/etc/os-release", "VERSION_ID");
    if (!r.version) r.version = lookup("/etc/lsb-release", "DISTRIB_RELEASE");
    return r;
}

}  // namespace karvo::host
