#include "update/rollback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/mount_point.hpp"
#include "base/safe_dir.hpp"
#include "base/utf8.hpp"
#include "update/components.hpp"
#include "update/replace.hpp"
#include "update/self_update.hpp"
#include "update/trusted_backup.hpp"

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

int system_exchange(const stdfs::path& a, const stdfs::path& b) {
    return rename_exchange(a, b) == 0 ? 0 : errno;
}

int system_link(const stdfs::path& from, const stdfs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode))
        return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
    // A link of two names is nobody's own (operators_own): a run killed here would leave one that
    // the next run refuses at the program's name. The same text under T leads the same way.
    std::error_code ec;
    const stdfs::path text = stdfs::read_symlink(from, ec);
    if (ec) return ec.value();
    return ::symlink(text.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// A file system that makes no hard link at all, or none of this file: not a failure of the folder.
bool rollback_link_refused(int err) { return err == EPERM || err == EMLINK || err == EOPNOTSUPP; }

void rollback_keep_old_as_backup(const SwapSteps& steps, const stdfs::path& swap, const stdfs::path& backup) {
    if (const int err = steps.rename(swap, backup)) {
        log::warn(ROLLBACK_LOG_TARGET, "Failed to keep old version as backup: " + os_error_text(err));
        throw KarvoError::update("Warning: " + os_error_text(err));
    }
}

// The three renames through T: a kill between the first two leaves the program under T only, which
// the next rollback or update puts back.
void rollback_swap_by_renames(const stdfs::path& executable, const stdfs::path& backup,
                              const stdfs::path& swap, const SwapSteps& steps) {
    if (const int err = steps.rename(executable, swap))
        throw KarvoError::update("Failed to move current binary: " + os_error_text(err));
    if (const int err = steps.rename(backup, executable)) {
        // The undo; if it fails too, the executable waits under the swap name.
        steps.rename(swap, executable);
        throw KarvoError::update("Failed to restore backup: " + os_error_text(err));
    }
    rollback_keep_old_as_backup(steps, swap, backup);
}

}  // namespace

void swap_with_backup(const stdfs::path& executable, const stdfs::path& backup, const stdfs::path& swap,
                      const SwapSteps& steps) {
    const int exchanged = steps.exchange(executable, backup);
    if (exchanged == 0) return;
    if (exchanged != EINVAL && exchanged != ENOSYS)
        throw KarvoError::update("Failed to move current binary: " + os_error_text(exchanged));
    // A file system that cannot exchange: T is made a second name of the program first, so that
    // the program keeps a name whenever the run is killed. A T left there would refuse the link; a
    // rename to T would have replaced it.
    if (::unlink(swap.c_str()) != 0 && errno != ENOENT)
        throw KarvoError::update("Failed to move current binary: " + os_error_text(errno));
    const int linked = steps.link(executable, swap);
    if (rollback_link_refused(linked)) return rollback_swap_by_renames(executable, backup, swap, steps);
    if (linked != 0) throw KarvoError::update("Failed to move current binary: " + os_error_text(linked));
    if (const int err = steps.rename(backup, executable)) {
        // The program never left its name; a second name that stayed is removed by the next run.
        ::unlink(swap.c_str());
        throw KarvoError::update("Failed to restore backup: " + os_error_text(err));
    }
    rollback_keep_old_as_backup(steps, swap, backup);
    sync_directory(executable.parent_path());
}

namespace {

constexpr std::string_view kRollbackUnverified = "Failed to verify backup";

KarvoError rollback_failure(std::string_view prefix, const IoError& e) {
    return KarvoError::update(fmt::format("{}: {}", prefix, e.message()));
}

// The folder of the executable and its backup, where neither is a mount point: a program bound
// over its name, or a backup bound over its own, takes no exchange.
SafeDir rollback_folder(const stdfs::path& executable, const stdfs::path& backup) {
    try {
        SafeDir folder = SafeDir::open(executable.parent_path());
        refuse_mount_point_at(folder.fd(), executable.filename().native(), executable);
        refuse_mount_point_at(folder.fd(), backup.filename().native(), backup);
        return folder;
    } catch (const IoError& e) {
        throw rollback_failure("Failed to move current binary", e);
    }
}

// The backup, when root or the executable's owner would have made it, open on a descriptor of its own.
TrustedFile trusted_backup(const SafeDir& folder, const stdfs::path& backup, const SideFileRule& rule) {
    Judged judged;
    try {
        judged = judge_side_file(folder, backup.filename().native(), backup, rule);
    } catch (const IoError& e) {
        throw rollback_failure(kRollbackUnverified, e);
    }
    if (judged.verdict == SideFile::Refused) throw untrusted_side_file(kRollbackUnverified, backup);
    if (judged.verdict == SideFile::Nothing)
        throw KarvoError::update(fmt::format("{}: {}", kRollbackUnverified, os_error_text(ENOENT)));
    return std::move(*judged.file);
}

// The swap of a found backup, under the executable's lock. The file judged is the one run and the
// one exchanged into place, so that a member of a writable folder cannot swap another in between.
void swap_in_backup(const stdfs::path& executable, const stdfs::path& backup, const SwapSteps& steps) {
    const SafeDir folder = rollback_folder(executable, backup);
    SideFileRule rule{};
    try {
        rule = SideFileRule::beside(folder.stat_following(executable.filename().native()));
    } catch (const IoError& e) {
        throw rollback_failure(kRollbackUnverified, e);
    }
    const TrustedFile trusted = trusted_backup(folder, backup, rule);
    verify_starts(trusted.program(rule), kRollbackUnverified, backup);
    bool same = false;
    try {
        same = trusted.still_at_name(folder, backup.filename().native());
    } catch (const IoError& e) {
        throw rollback_failure(kRollbackUnverified, e);
    }
    if (!same)
        throw KarvoError::update(fmt::format("{}: {} was replaced while it was verified", kRollbackUnverified,
                                             utf8_lossy(backup.native())));
    swap_with_backup(executable, backup, with_extension(executable, "rollback"), steps);
}

}  // namespace

void rollback_component(std::string_view name, const SwapSteps& steps) {
    const auto component = parse_component(name);
    if (!component) throw KarvoError::update(fmt::format("Unknown component: {}", name));
    put_back_set_aside_at_places(*component, ROLLBACK_LOG_TARGET);
    const stdfs::path executable = find_component_binary(*component);
    const stdfs::path backup = with_extension(executable, "bak");
    const std::optional<FileLock> lock = lock_executable(executable, false);
    put_back_set_aside(executable, ROLLBACK_LOG_TARGET);
    if (!file_exists(backup))
        throw KarvoError::update(fmt::format("No backup available for {} rollback", name));
    log::info(ROLLBACK_LOG_TARGET, fmt::format("Rolling back {} to previous version...", name));
    swap_in_backup(executable, backup, steps);
    log::info(ROLLBACK_LOG_TARGET, fmt::format("{} rollback complete!", name));
}

void rollback_self(const SwapSteps& steps) {
    const stdfs::path executable = current_executable();
    refuse_side_file_name(executable);
    // Held over the check and the swap: an update in between would swap this run's files.
    const std::optional<FileLock> lock = lock_executable(executable, false);
    put_back_set_aside(executable, ROLLBACK_LOG_TARGET);
    const stdfs::path backup = with_extension(executable, "bak");
    if (!file_exists(backup)) throw KarvoError::update("No backup available for rollback");
    log::info(ROLLBACK_LOG_TARGET, "Rolling back to previous version...");
    // A backup that does not start would leave karvo unable to roll itself back again.
    swap_in_backup(executable, backup, steps);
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
