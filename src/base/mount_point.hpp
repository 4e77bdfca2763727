// Mount points at the names of files karvo replaces whole: no rename may replace a file mounted over
// a name, and a write in place would give up the whole-or-nothing replace. The atomic writers judge
// the target here before anything is made, so that house rule 7's "what karvo makes as its own is
// replaced, never followed" holds for a file bound over the name too.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace karvo {

// Whether `name` in the folder open at `dir` (an O_PATH descriptor will do) is a mount point: a
// file or folder mounted there, a bind mount of one file on the same file system included. The
// kernel says so where it can (statx, STATX_ATTR_MOUNT_ROOT); else the mount of the file is
// compared with its folder's (statx's mount id, else the one /proc/self/fdinfo tells), and where
// no mount id can be had at all, their devices. A link at the name is judged itself, never
// followed. False when nothing is there. Throws IoError.
bool is_mount_point_at(int dir, std::string_view name);
// The same from `file`, the statx of `name` in `dir` the caller read (AT_SYMLINK_NOFOLLOW |
// AT_NO_AUTOMOUNT, STATX_MNT_ID among the fields asked): where the kernel tells it, no call more.
bool is_mount_point_at(int dir, std::string_view name, const struct statx& file);

// The refusal of a mount point at the name of a file karvo replaces whole (a key, a certificate,
// a program): no rename may replace it, and a write in place would give up the whole-or-nothing
// replace, which a power cut mid-write would cost the file. IoError "<path> is a mount point;
// karvo replaces this file whole".
IoError mount_point_refusal(const std::filesystem::path& path);
// Throws mount_point_refusal(shown) when `name` in the folder open at `dir` is a mount point.
void refuse_mount_point_at(int dir, std::string_view name, const std::filesystem::path& shown);
// The same for the file `path` names, judged in the folder its path leads to (a link at the name
// is the name a rename replaces, and is judged itself). Throws IoError (also the folder's open).
void refuse_mount_point(const std::filesystem::path& path);

// Test seam: how far is_mount_point_at goes down its ways (all of them, from statx; from the mount
// ids /proc tells; devices alone), as on older kernels.
enum class MountProbe { Statx, FdinfoMountId, Device };
void set_mount_probe_for_tests(MountProbe probe);

}  // namespace karvo
