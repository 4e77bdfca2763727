// Swapping an executable with the copy the last update kept (".bak"), for karvo itself and for the
// components, and the listing of what can be rolled back.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::update {

inline constexpr std::string_view ROLLBACK_LOG_TARGET = "karvo_update::rollback";

// The steps behind a seam, so that tests can fail each: each returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// rename(2).
int system_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// rename_exchange (base/atomic_write.hpp): both names swapped at once, the folder synced.
int system_exchange(const std::filesystem::path& a, const std::filesystem::path& b);
// `to` made another name of what stands at `from`: linkat(2) of a file; for a symbolic link, a new
// link of the same text (symlink(2)), as a link of two names is nobody's own (base/safe_dir.hpp).
int system_link(const std::filesystem::path& from, const std::filesystem::path& to);

struct SwapSteps {
    RenameFn exchange = system_exchange;
    RenameFn link = system_link;
    RenameFn rename = system_rename;
};

// P <-> B in one exchange, so that P holds a program whenever the run is killed; its failure is
// "Failed to move current binary: <error>", nothing changed. Where the file system cannot exchange
// (EINVAL, ENOSYS: NFS, CIFS, 9p), P keeps a name all the way: whatever stands at T goes, T is made
// another name of P (steps.link; "Failed to move current binary: ", nothing changed), B is renamed
// over P (T removed again, then "Failed to restore backup: "), T over B (the warning "Failed to
// keep old version as backup: <error>", then "Warning: <error>"), and the folder synced;
// put_back_set_aside mends what a kill between them leaves. Where the file system refuses a link as
// such (EPERM, EMLINK, EOPNOTSUPP: exFAT, another user's file under protected_hardlinks), three
// renames through T: P to T ("Failed to move current binary: "), B to P ("Failed to restore
// backup: ", after T is put back), T to B (as the last step above). Throws KarvoError::update.
void swap_with_backup(const std::filesystem::path& executable, const std::filesystem::path& backup,
                      const std::filesystem::path& swap, const SwapSteps& steps = {});

// Only a backup its owner would have put there and that starts is put back: a regular file (a link
// only when root's or the executable's owner's), as SideFileRule::beside the executable allows it
// ("Failed to verify backup: <B> is owned by another user or writable by others"); then "<backup>
// --version" of that very file (TrustedFile::program: by its own name where only its owners may
// change that name), as the updates check a new executable ("Failed to verify backup: <status>
// (<its first line of standard error>)"); and still that file at its name under the lock just
// before the exchange ("Failed to verify backup: <B> was replaced while it was verified").
// A mount point at the executable's name or the backup's is refused first ("Failed to move current
// binary: <path> is a mount point; karvo replaces this file whole"). Nothing is renamed on any of
// these.
// `name` as typed; "Unknown component: <name>", "No backup available for <name> rollback". What a
// rollback killed between its steps left is mended first (put_back_set_aside): at each of the
// component's three places where a .rollback stands, under that place's lock, before the
// executable is looked for.
void rollback_component(std::string_view name, const SwapSteps& steps = {});
// "No backup available for rollback", "Failed to get current executable: ", and the refusal of an
// executable named like its own side files (refuse_side_file_name). What a rollback killed between
// its steps left beside karvo is mended first (put_back_set_aside).
void rollback_self(const SwapSteps& steps = {});

struct BackupInfo {
    std::string component;  // "karvo", or the name it was looked up with
    std::filesystem::path path;
    timespec modified{};
};

// The backup beside the component's found executable, when it exists and has a modification time.
std::optional<BackupInfo> get_backup_info(std::string_view name);
// karvo's own, then lunoros, varekos, ruk and sdk, those that have one.
std::vector<BackupInfo> rollback_targets();

// "<n> seconds ago", "<n> minutes ago", "<n> hours ago", "<n> days ago" (always plural), for a
// backup modified at `modified` seen at `now`; a time in the future is 0 seconds.
std::string format_age(const timespec& modified, const timespec& now);

}  // namespace karvo::update
