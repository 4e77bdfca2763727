/*
 * Tells whether a folder's entry is a mount point, and refuses such a file with an error. The
 * check goes from direct evidence to weaker: the kernel's mount-root flag, mount ids from statx,
 * mount ids from /proc, and last the device numbers. A later step decides only where the earlier
 * ones gave no answer or the process-wide probe setting skips them.
 */
#include "base/mount_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

std::atomic<MountProbe> g_mount_probe{MountProbe::Statx};

// The mount id the kernel tells of the descriptor `fd` in /proc/self/fdinfo; nullopt where it
// tells none (no /proc, a kernel before 3.15).
std::optional<std::uint64_t> fdinfo_mount_id(int fd) {
    std::string info;
    try {
        info = read_regular_file(fmt::format("/proc/self/fdinfo/{}", fd), 64 * 1024);
    } catch (const IoError&) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "mnt_id:";
    for (std::size_t at = 0; at < info.size();) {
        // A last line without a line feed ends at the text's end; `at` then passes the size and
        // the loop stops.
        const std::size_t end = std::min(info.find('\n', at), info.size());
        const std::string_view line = std::string_view(info).substr(at, end - at);
        if (line.starts_with(kKey)) return parse_u64(trim(line.substr(kKey.size())));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

void set_mount_probe_for_tests(MountProbe probe) { g_mount_probe.store(probe); }

bool is_mount_point_at(int dir, std::string_view name) {
    const std::string entry(name);
    struct statx file {};
    // A symbolic link is judged itself, not its target, and looking at the entry triggers no
    // automount.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    if (::statx(dir, entry.c_str(), flags, STATX_INO | STATX_MNT_ID, &file) != 0) {
        if (is_not_found_error(errno)) return false;
        throw IoError::last_os_error();
    }
    return is_mount_point_at(dir, name, file);
}

// `file` must come from a statx call on this same entry that did not follow links and asked for
// STATX_MNT_ID; otherwise the id comparison is passed over.
bool is_mount_point_at(int dir, std::string_view name, const struct statx& file) {
    const MountProbe probe = g_mount_probe.load(std::memory_order_relaxed);
    const std::string entry(name);
    const bool statx_tells = probe == MountProbe::Statx;
    // The mask says whether the kernel reports this attribute at all. Without it, a clear bit
    // means "unknown", not "no".
    if (statx_tells && (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // An older kernel: the file's mount against its folder's. A file bound over another of the
    // same file system has the folder's device, and only its mount tells it.
    struct statx folder {};
    if (::statx(dir, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &folder) != 0)
        throw IoError::last_os_error();
    if (statx_tells && (file.stx_mask & STATX_MNT_ID) != 0 && (folder.stx_mask & STATX_MNT_ID) != 0)
        return file.stx_mnt_id != folder.stx_mnt_id;
    if (probe != MountProbe::Device) {
        // O_PATH needs no read permission on the file and, with O_NOFOLLOW, opens a link itself.
        // When the open fails, the device numbers decide.
        const UniqueFd opened(::openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (opened) {
            const std::optional<std::uint64_t> mine = fdinfo_mount_id(opened.get());
            const std::optional<std::uint64_t> folders = fdinfo_mount_id(dir);
            if (mine && folders) return *mine != *folders;
        }
    }
    return file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor;
}

IoError mount_point_refusal(const std::filesystem::path& path) {
    return IoError::custom(
        fmt::format("{} is a mount point; karvo replaces this file whole", utf8_lossy(path.native())));
}

void refuse_mount_point_at(int dir, std::string_view name, const std::filesystem::path& shown) {
    if (is_mount_point_at(dir, name)) throw mount_point_refusal(shown);
}

void refuse_mount_point(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    // The temporary that owns the folder's descriptor lives until the end of this full expression,
    // so the descriptor stays open throughout the check.
    refuse_mount_point_at(open_folder_path(dir).get(), path.filename().native(), path);
}

}  // namespace karvo
