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

// The renames behind a seam, so that tests can fail each step: each returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// rename(2).
int system_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// rename_exchange (base/atomic_write.hpp): both names swapped at once, the folder synced.
int system_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

struct SwapSteps {
    RenameFn exchange = system_exchange;
    RenameFn rename = system_rename;
};

// P <-> B in one exchange, so that P holds a program whenever the run is killed; its failure is
// "Failed to move current binary: <error>", nothing changed. Where the file system cannot exchange
// (EINVAL, ENOSYS), through T as three renames: P to T ("Failed to move current binary: "), B to P
// ("Failed to restore backup: ", after T is put back), T to B (the warning "Failed to keep old
// version as backup: <error>", then "Warning: <error>"). Throws KarvoError::update.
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
// `name` as typed; "Unknown component: <name>", "No backup available for <name> rollback". With
// nothing at the component's path and a trusted .rollback beside it, left by a rollback killed
// between its renames, that is put back first (put_back_set_aside).
void rollback_component(std::string_view name, const SwapSteps& steps = {});
// "No backup available for rollback", "Failed to get current executable: ", and the refusal of an
// executable named like its own side files (refuse_side_file_name).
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
