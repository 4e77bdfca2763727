#include "update/trusted_backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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

bool SideFileRule::guards(const struct stat& folder, const struct stat& below) const {
    if (!backup_owner_allowed(folder, owner)) return false;
    if ((folder.st_mode & S_ISVTX) != 0 && backup_owner_allowed(below, owner)) return true;
    if ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != group) return false;
    return (folder.st_mode & S_IWOTH) == 0;
}

namespace {

// The file's own name with the folders on the way resolved, when each folder from "/" down guards
// what stands below it and that name still holds the judged file: nullopt otherwise. Each folder is
// opened from the one above it, no link followed, so the chain judged is the one the name runs by.
std::optional<stdfs::path> backup_guarded_name(const TrustedFile& trusted, const SideFileRule& rule) {
    if (!S_ISREG(trusted.entry.st_mode)) return std::nullopt;  // a link's text is no name of the file
    const stdfs::path parent = trusted.path.has_parent_path() ? trusted.path.parent_path() : stdfs::path(".");
    char* real = ::realpath(parent.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    const stdfs::path resolved(real);
    std::free(real);
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here {};
    if (!folder.valid() || ::fstat(folder.get(), &here) != 0) return std::nullopt;
    for (const stdfs::path& part : resolved.relative_path()) {
        UniqueFd next(::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat below {};
        if (!next.valid() || ::fstat(next.get(), &below) != 0 || !rule.guards(here, below))
            return std::nullopt;
        folder = std::move(next);
        here = below;
    }
    const std::string name = trusted.path.filename().native();
    struct stat named {};
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        !backup_same_file(named, trusted.file) || !rule.guards(here, named))
        return std::nullopt;
    return resolved / name;
}

}  // namespace

std::string TrustedFile::program(const SideFileRule& rule) const {
    if (const std::optional<stdfs::path> named = backup_guarded_name(*this, rule)) return named->native();
    return fmt::format("/proc/{}/fd/{}", ::getpid(), fd.get());
}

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

namespace {

enum class SetAsideStep { Remove, KeepAsBackup, PutBack };

std::optional<std::string> backup_link_text(const SafeDir& folder, const std::string& name) {
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(folder.fd(), name.c_str(), text, sizeof text);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

// Whether T is a second name the swap gave what stands at P: the same file, or, for a link at P, a
// link of the same text that root or this user made (system_link).
bool backup_second_name(const SafeDir& folder, const std::string& name, const struct stat& at_name,
                        const std::string& aside, const struct stat& left) {
    if (backup_same_file(at_name, left)) return true;
    if (!S_ISLNK(at_name.st_mode) || !S_ISLNK(left.st_mode) || !backup_owner_allowed(left, ::geteuid()))
        return false;
    const std::optional<std::string> text = backup_link_text(folder, name);
    return text && text == backup_link_text(folder, aside);
}

// What put_back_set_aside does with what stands at T in `folder`, if anything.
std::optional<SetAsideStep> set_aside_step(const SafeDir& folder, const stdfs::path& executable,
                                           const stdfs::path& set_aside) {
    const std::string name = executable.filename().native();
    const std::string aside = set_aside.filename().native();
    const std::optional<struct stat> left = folder.stat(aside);
    if (!left) return std::nullopt;
    const std::optional<struct stat> at_name = folder.stat(name);
    // The second name a swap gave the executable before its backup took the executable's name.
    if (at_name && backup_second_name(folder, name, *at_name, aside, *left)) return SetAsideStep::Remove;
    // Beside a pair, T is no part of what a swap leaves.
    if (at_name && folder.stat(with_extension(executable, "bak").filename().native())) return std::nullopt;
    const SideFileRule rule = SideFileRule::beside(at_name ? folder.stat_following(name) : std::nullopt);
    const Judged judged = judge_side_file(folder, aside, set_aside, rule);
    if (judged.verdict != SideFile::Trusted || !judged.file->still_at_name(folder, aside))
        return std::nullopt;
    return at_name ? SetAsideStep::KeepAsBackup : SetAsideStep::PutBack;
}

// T renamed to `to` in `folder`, never over anything: false when something stands there by then.
bool set_aside_renamed(const SafeDir& folder, const std::string& aside, const std::string& to,
                       std::string_view failed) {
    try {
        return folder.rename_no_replace(aside, to);
    } catch (const IoError& e) {
        throw KarvoError::update(fmt::format("{}: {}", failed, e.message()));
    }
}

}  // namespace

void put_back_set_aside(const stdfs::path& executable, std::string_view log_target) {
    const stdfs::path set_aside = with_extension(executable, "rollback");
    const stdfs::path backup = with_extension(executable, "bak");
    const std::string aside = set_aside.filename().native();
    std::optional<SafeDir> folder;
    std::optional<SetAsideStep> step;
    try {
        folder.emplace(SafeDir::open(executable.parent_path()));
        step = set_aside_step(*folder, executable, set_aside);
    } catch (const IoError&) {
        return;  // no folder, or nothing there that can be judged: left as it is
    }
    if (!step) return;
    const std::string shown = utf8_lossy(set_aside.native());
    const std::string to_backup = utf8_lossy(backup.native());
    switch (*step) {
        case SetAsideStep::Remove:
            try {
                folder->remove(aside);
            } catch (const IoError& e) {
                throw KarvoError::update(fmt::format("Failed to remove {}: {}", shown, e.message()));
            }
            break;
        case SetAsideStep::KeepAsBackup:
            if (!set_aside_renamed(*folder, aside, backup.filename().native(),
                                   fmt::format("Failed to keep {} as {}", shown, to_backup)))
                return;  // a backup came meanwhile: T stays
            log::warn(log_target,
                      fmt::format("Kept {} as {}: an interrupted rollback left it", shown, to_backup));
            break;
        case SetAsideStep::PutBack:
            if (!set_aside_renamed(*folder, aside, executable.filename().native(),
                                   fmt::format("Failed to put back {}", shown)))
                return;
            log::warn(log_target, fmt::format("Put {} back at {}: an interrupted rollback left it", shown,
                                              utf8_lossy(executable.native())));
            break;
    }
    folder->sync();
}

}  // namespace karvo::update
