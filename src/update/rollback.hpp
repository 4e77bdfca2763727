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

// rename(2) behind a seam, so that tests can fail each step: returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
int system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// P <-> B through T: P to T ("Failed to move current binary: "), B to P ("Failed to restore
// backup: ", after T is put back), T to B (the warning "Failed to keep old version as backup: <error>",
// then "Warning: <error>"). Throws KarvoError::update.
void swap_with_backup(const std::filesystem::path& executable, const std::filesystem::path& backup,
                      const std::filesystem::path& swap, const RenameFn& rename = system_rename);

// Only a backup that starts is put back ("<backup> --version", as the updates check a new
// executable): "Failed to verify backup: <status>", nothing renamed.
// `name` as typed; "Unknown component: <name>", "No backup available for <name> rollback".
void rollback_component(std::string_view name, const RenameFn& rename = system_rename);
// "No backup available for rollback", "Failed to get current executable: ", and the refusal of an
// executable named like its own side files (refuse_side_file_name).
void rollback_self(const RenameFn& rename = system_rename);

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
