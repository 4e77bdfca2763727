#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/file_error.hpp"
#include "base/probe.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

// The lock's name beside `name`.
std::string lock_name_for(const std::string& name) { return fmt::format(".{}.lock", name.substr(0, 200)); }

// An open lock file, or the file itself where the folder takes no lock file.
struct OpenLock {
    UniqueFd folder;
    std::string name;
    std::filesystem::path path;
    UniqueFd fd;
    bool lock_file = false;  // a lock file, not the file itself
};

IoError lock_file_error(const std::filesystem::path& lock, const IoError& e) {
    return IoError::custom(fmt::format("{}: {}", utf8_lossy(lock.native()), e.message()));
}

enum class LockOf { File, Name };

// The folder and name the lock goes beside: the chain's final file, or the name itself in its
// folder as walked.
SafeDir::Located lock_place(const std::filesystem::path& target, LockOf of) {
    if (of == LockOf::File) {
        // Beside the file where it lies: a file of /proc's has no folder to lay a lock in but for a
        // descriptor of karvo's own.
        return SafeDir::locate(target).in_its_folder(target);
    }
    const std::filesystem::path name = target.filename();
    if (name.empty() || name == "." || name == "..") throw IoError::from_errno(EISDIR);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    return {SafeDir::open(dir), name.native(), std::nullopt};
}

}  // namespace

std::filesystem::path lock_file_for(const std::filesystem::path& path) {
    const SafeDir::Located file = lock_place(path, LockOf::File);
    return file.folder.path() / lock_name_for(file.name);
}

namespace {

// The lock file `name` of `folder`, made when missing: exclusively, so that what this run makes is
// known to be a lock file and nothing that stands at the name is replaced, and given 0600 exactly,
// the mode by which a lock file shows itself karvo's (is_own_empty_file). An existing one is opened
// as it is: whatever it is (another tool's file holding text), it is locked and never removed.
// Invalid, with errno, when neither can be done.
UniqueFd open_lock_file(int folder, const std::string& name, mode_t mode = 0600) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(::openat(folder, name.c_str(), kFlags | O_CREAT | O_EXCL, mode));
        if (fd) {
            if (::fchmod(fd.get(), mode) != 0) {
                const int err = errno;
                ::unlinkat(folder, name.c_str(), 0);
                errno = err;
                return UniqueFd();
            }
            return fd;
        }
        if (errno != EEXIST) return fd;
        fd = UniqueFd(::openat(folder, name.c_str(), kFlags));
        // Gone between the two opens: removed by the run that held it, and made again here.
        if (fd || errno != ENOENT || attempt >= 100) return fd;
    }
}

// The lock file `name` of `folder`, open (see open_lock_file); nullopt, with errno set, where no lock
// file can be made in the folder (refuses_new_files). Throws IoError for anything
// else, and for what stands at the name and is no regular file.
std::optional<OpenLock> open_lock_in(const SafeDir& folder, std::string name, mode_t mode = 0600) {
    const std::filesystem::path lock = folder.path() / name;
    UniqueFd fd = open_lock_file(folder.fd(), name, mode);
    if (!fd) {
        const int err = errno;
        // What stands at the lock's name is not ours to follow.
        if (err == ELOOP) throw lock_file_error(lock, IoError::from_errno(err));
        if (!refuses_new_files(err)) throw IoError::from_errno(err);
        errno = err;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError::last_os_error();
    if (!S_ISREG(st.st_mode)) throw lock_file_error(lock, not_a_regular_file(st.st_mode));
    UniqueFd dup(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 3));
    if (!dup) throw IoError::last_os_error();
    return OpenLock{std::move(dup), std::move(name), lock, std::move(fd), true};
}

// The lock file beside a file or folder, as open_lock_in opens it; nullopt with EPERM in an
// append-only folder (chattr +a), which would take the lock file but never let it go: there, as
// in a folder that takes no new file, runs meet on the file itself, and no name is left behind.
std::optional<OpenLock> open_lock_beside(const SafeDir& folder, std::string name, mode_t mode = 0600) {
    if (append_only_folder(folder.fd())) {
        errno = EPERM;
        return std::nullopt;
    }
    return open_lock_in(folder, std::move(name), mode);
}

OpenLock open_lock(const std::filesystem::path& target, LockOf of, mode_t mode = 0600) {
    SafeDir::Located at = lock_place(target, of);
    if (std::optional<OpenLock> lock = open_lock_beside(at.folder, lock_name_for(at.name), mode))
        return std::move(*lock);
    const int err = errno;
    // No file can be made in this folder, so none can be renamed into it either: the runs that
    // write the file in place meet on the file itself.
    UniqueFd file(::openat(at.folder.fd(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw IoError::from_errno(err);
    return {UniqueFd(), std::string(), at.path(), std::move(file), false};
}

// The lock of the folder open as `folder` (FileLock::take_folder).
OpenLock open_folder_lock(const SafeDir& folder, const std::filesystem::path& root_locks) {
    if (::geteuid() == 0) {
        // Named by what the folder is, not by a way to it: a link, a "/" or a bind mount elsewhere
        // reaches the same device and inode.
        struct stat st {};
        if (::fstat(folder.fd(), &st) != 0) throw IoError::last_os_error();
        const SafeDir locks = SafeDir::open_state_folder(root_locks);
        const std::string name = fmt::format("{}-{}.lock", static_cast<std::uint64_t>(st.st_dev),
                                             static_cast<std::uint64_t>(st.st_ino));
        if (std::optional<OpenLock> lock = open_lock_in(locks, name)) return std::move(*lock);
        throw IoError::last_os_error();
    }
    // Beside the folder where the walk found it; the folder itself where no file can be made
    // there (or where its path names no folder to lie beside: the working directory).
    std::optional<SafeDir::Located> at;
    if (!folder.path().empty() && folder.path() != folder.path().root_path())
        at.emplace(SafeDir::locate(folder.path()));
    // A folder a link of /proc led to lies in no folder karvo may name.
    if (at && !at->through) {
        if (std::optional<OpenLock> lock = open_lock_beside(at->folder, lock_name_for(at->name)))
            return std::move(*lock);
    }
    UniqueFd itself(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!itself) throw IoError::last_os_error();
    return {UniqueFd(), std::string(), folder.path(), std::move(itself), false};
}

enum class Attempt { Taken, Held, Gone };

// Whether the name in `folder` still holds the file open at `fd`.
bool still_named(int folder, const std::string& name, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

// Whether the lock file open at `fd` is karvo's to remove: by its status, as karvo makes lock files
// (is_own_empty_file), and still at its name in `folder`.
bool own_lock_file(int folder, const std::string& name, int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && is_own_empty_file(st) && still_named(folder, name, fd);
}

Attempt try_lock(const OpenLock& lock) {
    if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return Attempt::Held;
        throw IoError::last_os_error();
    }
    if (!lock.lock_file) return Attempt::Taken;
    // The holder we waited for removed the file on release: the lock is now another file.
    return still_named(lock.folder.get(), lock.name, lock.fd.get()) ? Attempt::Taken : Attempt::Gone;
}

// The lock that `open` opens (again, each time the one held before was removed), taken once the
// run that holds it lets go within `wait`; `path` names what it guards.
OpenLock wait_for_lock(const std::filesystem::path& path, std::chrono::milliseconds wait,
                       const std::function<OpenLock()>& open) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    OpenLock lock = open();
    std::chrono::milliseconds pause{1};
    for (;;) {
        switch (try_lock(lock)) {
            case Attempt::Taken:
                return lock;
            case Attempt::Gone:
                lock = open();
                continue;
            case Attempt::Held:
                break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw LockHeldError(
                IoError::custom(fmt::format("{} is in use by another karvo run (still held after {})",
                                            utf8_lossy(path.native()), limit_text(wait))),
                lock.path, wait);
        // Short pauses: the changes a lock guards take milliseconds.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

FileLock::FileLock(UniqueFd folder, std::string name, std::filesystem::path path, UniqueFd fd, bool lock_file)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      path_(std::move(path)),
      fd_(std::move(fd)),
      lock_file_(lock_file),
      held_(lock_file && own_lock_file(folder_.get(), name_, fd_.get())
                ? HeldTemporary(path_, TemporaryKind::File, fd_.get())
                : HeldTemporary()) {}

FileLock FileLock::take(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    OpenLock l = wait_for_lock(path, wait, [&] { return open_lock(path, LockOf::File); });
    return FileLock(std::move(l.folder), std::move(l.name), std::move(l.path), std::move(l.fd), l.lock_file);
}

FileLock FileLock::take_name(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    OpenLock l = wait_for_lock(path, wait, [&] { return open_lock(path, LockOf::Name); });
    return FileLock(std::move(l.folder), std::move(l.name), std::move(l.path), std::move(l.fd), l.lock_file);
}

FileLock FileLock::take_name_open_to_all(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    OpenLock l = wait_for_lock(path, wait, [&] { return open_lock(path, LockOf::Name, 0644); });
    // Kept on release: another user can only open it, so a name removed would leave their runs no
    // lock to meet root's on until root made it again.
    return FileLock(std::move(l.folder), std::move(l.name), std::move(l.path), std::move(l.fd), false);
}

FileLock FileLock::take_folder(const SafeDir& folder, const std::filesystem::path& shown,
                               const std::filesystem::path& root_locks, std::chrono::milliseconds wait) {
    OpenLock l = wait_for_lock(shown, wait, [&] { return open_folder_lock(folder, root_locks); });
    return FileLock(std::move(l.folder), std::move(l.name), std::move(l.path), std::move(l.fd), l.lock_file);
}

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& path) {
    OpenLock lock = open_lock(path, LockOf::Name);
    for (;;) {
        switch (try_lock(lock)) {
            case Attempt::Taken:
                return FileLock(std::move(lock.folder), std::move(lock.name), std::move(lock.path),
                                std::move(lock.fd), lock.lock_file);
            case Attempt::Held:
                return std::nullopt;
            case Attempt::Gone:
                lock = open_lock(path, LockOf::Name);
                break;
        }
    }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        lock_file_ = other.lock_file_;
        held_ = std::move(other.held_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

int FileLock::share_with_children() {
    lock_file_ = false;
    held_.release();
    return fd_.get();
}

void FileLock::release() noexcept {
    if (!fd_) return;
    // Removed while still held: a run that opens the name afterwards makes a new lock file, and one
    // waiting on this one finds it gone. Only a lock file as karvo makes them goes: another's file
    // at the name (a tool's lock holding text) is kept, and so is a name that holds another file by
    // now (removed and made again by hand), another run's lock.
    if (lock_file_ && own_lock_file(folder_.get(), name_, fd_.get()))
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    held_.release();
    fd_ = UniqueFd();
    folder_ = UniqueFd();
}

}  // namespace karvo
