#include "update/rollback.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/error.hpp"
#include "base/log.hpp"
#include "update/components.hpp"
#include "update/replace.hpp"
#include "update/self_update.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

namespace {

bool file_exists(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<timespec> modified_time(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

}  // namespace

int system_rename(const stdfs::path& from, const stdfs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void swap_with_backup(const stdfs::path& executable, const stdfs::path& backup, const stdfs::path& swap,
                      const RenameFn& rename) {
    if (const int err = rename(executable, swap))
        throw KarvoError::update("Failed to move current binary: " + os_error_text(err));
    if (const int err = rename(backup, executable)) {
        rename(swap, executable);  // the undo; if it fails too, the executable waits under the swap name
        throw KarvoError::update("Failed to restore backup: " + os_error_text(err));
    }
    if (const int err = rename(swap, backup)) {
        log::warn(ROLLBACK_LOG_TARGET, "Failed to keep old version as backup: " + os_error_text(err));
        throw KarvoError::update("Warning: " + os_error_text(err));
    }
}

void rollback_component(std::string_view name, const RenameFn& rename) {
    const auto component = parse_component(name);
    if (!component) throw KarvoError::update(fmt::format("Unknown component: {}", name));
    const stdfs::path executable = find_component_binary(*component);
    const stdfs::path backup = with_extension(executable, "bak");
    const std::optional<FileLock> lock = lock_executable(executable, false);
    if (!file_exists(backup))
        throw KarvoError::update(fmt::format("No backup available for {} rollback", name));
    log::info(ROLLBACK_LOG_TARGET, fmt::format("Rolling back {} to previous version...", name));
    verify_starts(backup, "Failed to verify backup");
    swap_with_backup(executable, backup, with_extension(executable, "rollback"), rename);
    log::info(ROLLBACK_LOG_TARGET, fmt::format("{} rollback complete!", name));
}

void rollback_self(const RenameFn& rename) {
    const stdfs::path executable = current_executable();
    refuse_side_file_name(executable);
    // Held over the check and the swap: an update in between would swap this run's files.
    const std::optional<FileLock> lock = lock_executable(executable, false);
    const stdfs::path backup = with_extension(executable, "bak");
    if (!file_exists(backup)) throw KarvoError::update("No backup available for rollback");
    log::info(ROLLBACK_LOG_TARGET, "Rolling back to previous version...");
    // A backup that does not start would leave karvo unable to roll itself back again.
    verify_starts(backup, "Failed to verify backup");
    swap_with_backup(executable, backup, with_extension(executable, "rollback"), rename);
    log::info(ROLLBACK_LOG_TARGET, "Rollback complete! Please restart karvo.");
}

std::optional<BackupInfo> get_backup_info(std::string_view name) {
    const auto component = parse_component(name);
    if (!component) return std::nullopt;
    const stdfs::path backup = with_extension(find_component_binary(*component), "bak");
    const auto modified = modified_time(backup);
    if (!modified) return std::nullopt;
    return BackupInfo{std::string(name), backup, *modified};
}

std::vector<BackupInfo> rollback_targets() {
    std::vector<BackupInfo> targets;
    try {
        const stdfs::path backup = self_backup_path();
        if (const auto modified = modified_time(backup)) targets.push_back({"karvo", backup, *modified});
    } catch (const KarvoError&) {
        // karvo's own path unknown: it is just not listed
    }
    for (std::string_view name : {"lunoros", "varekos", "ruk", "sdk"})
        if (auto target = get_backup_info(name)) targets.push_back(std::move(*target));
    return targets;
}

std::string format_age(const timespec& modified, const timespec& now) {
    // Whole seconds elapsed, as a duration between the two instants rounds them down.
    long long s = static_cast<long long>(now.tv_sec) - modified.tv_sec;
    if (now.tv_nsec < modified.tv_nsec) --s;
    if (s < 0) s = 0;
    if (s < 60) return fmt::format("{} seconds ago", s);
    if (s < 3600) return fmt::format("{} minutes ago", s / 60);
    if (s < 86400) return fmt::format("{} hours ago", s / 3600);
    return fmt::format("{} days ago", s / 86400);
}

}  // namespace karvo::update
