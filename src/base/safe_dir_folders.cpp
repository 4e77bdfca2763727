// The folders SafeDir makes: the one maker of a new folder (make_new_folder_at), and the folders made
// on a walk or for root's own state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/safe_dir_detail.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace stdfs = std::filesystem;

namespace {

std::mutex g_after_mkdir_hook_mutex;
std::function<void(int, const std::string&)> g_after_mkdir_hook;

void run_after_mkdir_hook(int dir, const std::string& name) {
    std::function<void(int, const std::string&)> hook;
    {
        const std::lock_guard lock(g_after_mkdir_hook_mutex);
        hook = g_after_mkdir_hook;
    }
    if (hook) hook(dir, name);
}

// Whether the folder open at `fd` is the one mkdirat just made with `made_mode` no earlier than
// `called`: this user's, that mode, empty, and born then where the file system keeps a birth time
// (a folder renamed in was born before, and one of this user's that is empty and 0700 is what
// nothing else tells apart).
bool folder_just_made(int fd, mode_t made_mode, const struct timespec& called) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_UID | STATX_MODE | STATX_BTIME, &stx) != 0) throw IoError::last_os_error();
    if (stx.stx_uid != ::geteuid() || (stx.stx_mode & 0777) != made_mode) return false;
    if ((stx.stx_mask & STATX_BTIME) != 0 &&
        (stx.stx_btime.tv_sec < called.tv_sec ||
         (stx.stx_btime.tv_sec == called.tv_sec &&
          stx.stx_btime.tv_nsec < static_cast<std::uint32_t>(called.tv_nsec))))
        return false;
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) throw IoError::last_os_error();
    return safe_dir_names_in(std::move(listing)).empty();
}

}  // namespace

void set_after_mkdir_for_tests(std::function<void(int dir, const std::string& name)> hook) {
    const std::lock_guard lock(g_after_mkdir_hook_mutex);
    g_after_mkdir_hook = std::move(hook);
}

std::optional<UniqueFd> make_new_folder_at(int dir, const stdfs::path& shown, std::string_view name, mode_t mode,
                                           std::optional<FileOwner> owner) {
    std::string keep;
    const char* entry = safe_dir_single_name(name, keep);
    // The file systems' clock: what they stamp a new inode with is never earlier than it.
    struct timespec called {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &called);
    if (::mkdirat(dir, entry, 0700) != 0) {
        if (errno == EEXIST) return std::nullopt;
        throw IoError::last_os_error();
    }
    run_after_mkdir_hook(dir, keep);
    const auto replaced = [&] {
        return IoError::custom(utf8_lossy((shown / keep).native()) + " was replaced while it was made");
    };
    UniqueFd fd(::openat(dir, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) throw replaced();
        throw IoError::last_os_error();
    }
    if (!folder_just_made(fd.get(), 0700 & ~current_umask(), called)) throw replaced();
    // Its owner, then its mode exactly as asked (mkdirat's was the private one, less the umask).
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) throw IoError::last_os_error();
    if (::fchmod(fd.get(), mode) != 0) throw IoError::last_os_error();
    return fd;
}

SafeDir SafeDir::make_folder(std::string_view name, mode_t mode, std::optional<FileOwner> owner) const {
    if (std::optional<UniqueFd> made = make_new_folder_at(fd_.get(), path_, name, mode, owner))
        return of_descriptor(made->get(), path_ / std::string(name));
    return child(std::string(name));
}

SafeDir SafeDir::create_new_folder(std::string_view name, mode_t mode, std::optional<FileOwner> owner) const {
    std::optional<UniqueFd> made = make_new_folder_at(fd_.get(), path_, name, mode, owner);
    if (!made) throw IoError::from_errno(EEXIST);
    return of_descriptor(made->get(), path_ / std::string(name));
}

SafeDir SafeDir::open_state_folder(const stdfs::path& dir) {
    stdfs::path clean = dir.lexically_normal();
    if (clean.filename().empty()) clean = clean.parent_path();  // a trailing "/"
    const stdfs::path parent = clean.parent_path();
    SafeDir folder = open(parent.empty() ? "." : parent).make_folder(clean.filename().native(), 0700);
    if (::geteuid() != 0) return folder;
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) throw IoError::last_os_error();
    if (!operators_own(st))
        throw IoError::custom(fmt::format("{} is owned by another user (uid {})", dir.string(), st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw IoError::custom(fmt::format("{} may be written by its group or others (mode {:04o})", dir.string(),
                                          st.st_mode & 07777));
    return folder;
}

SafeDir SafeDir::make_folders(const stdfs::path& path, mode_t mode, Owners owners) {
    // Up from the whole path to the last folder that stands, then down again, making each.
    std::vector<std::string> to_make;
    stdfs::path at = path;
    while (!at.empty() && !at.has_filename()) at = at.parent_path();  // a trailing "/"
    for (;;) {
        std::optional<SafeDir> folder;
        try {
            folder.emplace(open(at.empty() ? stdfs::path(".") : at));
        } catch (const IoError& e) {
            const std::string name = at.filename().native();
            if (!e.raw_os_error() || !is_not_found_error(*e.raw_os_error()) || at.empty() || name == "." ||
                name == ".." || at == at.root_path())
                throw;
            to_make.push_back(name);
            at = at.parent_path();
            continue;
        }
        for (auto it = to_make.rbegin(); it != to_make.rend(); ++it) {
            const std::optional<FileOwner> owner =
                owners == Owners::OfParent ? folder->inherited_owner() : std::nullopt;
            folder.emplace(folder->make_folder(*it, mode, owner));
        }
        return std::move(*folder);
    }
}

}  // namespace karvo
