#include "update/trusted_backup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "update/replace.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

namespace {

bool backup_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool backup_owner_allowed(const struct stat& st, uid_t owner) { return st.st_uid == 0 || st.st_uid == owner; }

}  // namespace

SideFileRule SideFileRule::beside(const std::optional<struct stat>& executable) {
    if (!executable) return {.owner = ::geteuid(), .group = ::getegid(), .others_write = false};
    return {.owner = executable->st_uid,
            .group = executable->st_gid,
            .others_write = (executable->st_mode & S_IWOTH) != 0};
}

bool SideFileRule::allows(const struct stat& st) const {
    if (!backup_owner_allowed(st, owner)) return false;
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != group) return false;
    return (st.st_mode & S_IWOTH) == 0 || others_write;
}

std::string TrustedFile::program() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd.get()); }

bool TrustedFile::still_at_name(const SafeDir& folder, std::string_view name) const {
    const std::optional<struct stat> now = folder.stat(name);
    if (!now || !backup_same_file(*now, entry)) return false;
    if (!S_ISLNK(entry.st_mode)) return true;
    // A link's text cannot change without a new link; the file it names can.
    const std::optional<struct stat> through = folder.stat_following(name);
    return through && backup_same_file(*through, file);
}

Judged judge_side_file(const SafeDir& folder, std::string_view name, const stdfs::path& shown,
                       const SideFileRule& rule) {
    const std::optional<struct stat> entry = folder.stat(name);
    if (!entry) return {};
    if (S_ISLNK(entry->st_mode) && !backup_owner_allowed(*entry, rule.owner))
        return {.verdict = SideFile::Refused};
    std::optional<UniqueFd> fd = folder.open_regular_following(name);
    if (!fd) return {};  // a dangling link leads to nothing
    struct stat file {};
    if (::fstat(fd->get(), &file) != 0) throw IoError::last_os_error();
    if (!rule.allows(file)) return {.verdict = SideFile::Refused};
    return {.verdict = SideFile::Trusted, .file = TrustedFile{shown, std::move(*fd), *entry, file}};
}

KarvoError untrusted_side_file(std::string_view prefix, const stdfs::path& path) {
    return KarvoError::update(fmt::format("{}: {} is owned by another user or writable by others", prefix,
                                          utf8_lossy(path.native())));
}

void put_back_set_aside(const stdfs::path& executable, std::string_view log_target) {
    const stdfs::path set_aside = with_extension(executable, "rollback");
    const std::string name = executable.filename().native();
    const std::string aside = set_aside.filename().native();
    try {
        const SafeDir folder = SafeDir::open(executable.parent_path());
        if (folder.stat(name)) return;
        const Judged judged = judge_side_file(folder, aside, set_aside, SideFileRule::beside(std::nullopt));
        if (judged.verdict != SideFile::Trusted || !judged.file->still_at_name(folder, aside)) return;
    } catch (const IoError&) {
        return;  // no folder, or nothing there that can be judged: left as it is
    }
    if (rename_no_replace(set_aside, executable) != 0)
        throw KarvoError::update(
            fmt::format("Failed to put back {}: {}", utf8_lossy(set_aside.native()), os_error_text(errno)));
    sync_directory(executable.parent_path());
    log::warn(log_target, fmt::format("Put {} back at {}: an interrupted rollback left it",
                                      utf8_lossy(set_aside.native()), utf8_lossy(executable.native())));
}

}  // namespace karvo::update
