#include "base/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/mount_point.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"

namespace karvo {

StagedFile::StagedFile(const std::filesystem::path& target, std::string_view data, std::optional<mode_t> mode)
    : StagedFile(target, mode, [&](int fd) { write_fd(fd, data); }) {}

StagedFile::StagedFile(const std::filesystem::path& target, std::optional<mode_t> mode,
                       const std::function<void(int)>& fill, std::optional<FileOwner> owner)
    : target_(target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    // An explicit mode or the existing file's mode is applied with fchmod, so the umask changes
    // neither; a new file without a mode gets what open() makes of 0666, that is less the umask.
    if (mode) {
        mode_ = *mode;
    } else {
        struct stat st {};
        mode_ = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777
                                                                          : 0666 & ~current_umask();
    }
    owner_ = owner;

    const UniqueFd folder = open_folder_path(dir);
    // Before anything is made: a file bound over the target takes no rename.
    refuse_mount_point_at(folder.get(), target.filename().native(), target);
    CreatedFile tmp = create_temporary_beside(folder.get(), dir, target.filename().native());
    UniqueFd fd(tmp.fd);
    try {
        fill(fd.get());
        if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
    } catch (...) {
        ::unlink(tmp.path.c_str());
        throw;
    }
    tmp_ = std::move(tmp.path);
    fd_ = std::move(fd);
    held_ = std::move(tmp.held);
}

StagedFile::~StagedFile() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void StagedFile::commit() {
    if (tmp_.empty() || !fd_) throw IoError::from_errno(EBADF);
    // The final owner and mode only now: until its rename the file has a temporary's, by which a
    // sweep knows it. The owner first: fchown clears the set-user-ID and set-group-ID bits, fchmod
    // sets them again.
    if (owner_ && ::fchown(fd_.get(), owner_->uid, owner_->gid) != 0) throw IoError::last_os_error();
    if (::fchmod(fd_.get(), mode_) != 0) throw IoError::last_os_error();
    if (::close(fd_.release()) != 0) throw IoError::last_os_error();
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
        // A file bound over the target since the staging.
        if (errno == EBUSY) throw mount_point_refusal(target_);
        throw IoError::last_os_error();
    }
    tmp_.clear();
    held_.release();
    // The new content is in place; syncing the folder only makes the rename durable.
    sync_directory(target_.parent_path());
}

std::optional<FileOwner> owner_to_keep(const struct stat& original) {
    if (::geteuid() != 0) return std::nullopt;
    return FileOwner{original.st_uid, original.st_gid};
}

FileRead FileRead::of(const std::filesystem::path& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    return {path, Identity{st.st_dev, st.st_ino}};
}

bool FileRead::shows(const std::optional<struct stat>& now) const {
    if (!file || !now) return !file && !now;
    return now->st_dev == file->dev && now->st_ino == file->ino;
}

void replace_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::optional<mode_t> mode_if_new, const FileRead& read) {
    const bool judged = !read.path.empty() && read.path == path;
    SafeDir::Located at = SafeDir::locate(path).in_its_folder(path);
    const std::optional<struct stat> st = at.folder.stat(at.name);
    // Checked before anything is made: another file than the one read, or one where there was none.
    if (judged && !read.shows(st)) throw replaced_during_run(path);
    if (!st) {
        make_missing_file(at, path, data, mode_if_new);
        return;
    }
    if (S_ISDIR(st->st_mode)) throw IoError::from_errno(EISDIR);
    // A FIFO or a device cannot be replaced by a file without breaking whoever uses it.
    if (!S_ISREG(st->st_mode)) throw not_a_regular_file(st->st_mode);
    HeldFile held = HeldFile::open_in(std::move(at), path);
    // From here the held descriptor is the file: rewrite_held writes it or nothing.
    if (judged && !read.shows(held.status)) throw replaced_during_run(path);
    rewrite_held(held, data, RewriteRule::KeepFile);
}

void write_file_atomic(const std::filesystem::path& target, std::string_view data, std::optional<mode_t> mode,
                       std::optional<FileOwner> owner) {
    StagedFile(target, mode, [&](int fd) { write_fd(fd, data); }, owner).commit();
}

void write_file_atomic_from(const std::filesystem::path& target, std::optional<mode_t> mode,
                            const std::function<void(ByteSink&)>& produce, std::optional<FileOwner> owner) {
    StagedFile(
        target, mode,
        [&](int fd) {
            FdSink sink(fd);
            produce(sink);
            sink.finish();
        },
        owner)
        .commit();
}

bool sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

int rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return -1;
    sync_directory(a.parent_path());
    return 0;
}

void create_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode, bool exact_mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Refused at once when the name is taken, before any byte is written.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) throw IoError::from_errno(EEXIST);
    if (errno != ENOENT) throw IoError::last_os_error();
    CreatedFile tmp = create_temporary_beside(open_folder_path(dir).get(), dir, path.filename().native());
    UniqueFd fd(tmp.fd);
    try {
        write_fd(fd.get(), data);
        // Its own mode only now, just before it takes its name: until then it has a temporary's.
        if (::fchmod(fd.get(), exact_mode ? mode : mode & ~current_umask()) != 0) throw IoError::last_os_error();
        if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
        fd.close();
        if (rename_no_replace(tmp.path, path) != 0) throw IoError::last_os_error();
    } catch (...) {
        ::unlink(tmp.path.c_str());
        throw;
    }
    sync_directory(dir);
}

void write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    try {
        create_new_file(path, data, mode, false);
    } catch (const IoError& e) {
        throw IoError::custom(fmt::format("{}: {}", utf8_lossy(path.native()), e.message()));
    }
}

}  // namespace karvo
