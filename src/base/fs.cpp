#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/byte_stream.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/probe.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

// The random part of a new name that begins with `prefix`: random letters and digits, then the
// check of the name so far, which tells a sweep that karvo made it.
std::string random_suffix(std::string_view prefix) {
    unsigned char bytes[TEMPORARY_RANDOM_LENGTH - TEMPORARY_CHECK_LENGTH];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        got += static_cast<std::size_t>(r);
    }
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (unsigned char b : bytes) s += kAlphabet[b % 62];
    return s + temporary_name_check(fmt::format("{}{}", prefix, s));
}

// The folder `dir` to make temporaries in by descriptor; an empty path is the working directory.
UniqueFd open_folder_for_temporaries(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw IoError::last_os_error();
    return fd;
}

}  // namespace

std::string temporary_prefix_beside(std::string_view target_name) {
    return fmt::format(".{}.karvo-", target_name.substr(0, 200));
}

TemporaryShape unique_name_shape(TemporaryKind kind, std::string_view prefix) {
    return std::move(TemporaryShape(kind).text(prefix).random());
}

TemporaryShape temporary_shape_beside(std::string_view target_name) {
    return unique_name_shape(TemporaryKind::File, temporary_prefix_beside(target_name));
}

CreatedFile create_temporary_beside(int dir, const std::filesystem::path& shown, std::string_view target_name) {
    sweep_stale_temporaries(dir, shown, {temporary_shape_beside(target_name)});
    return create_unique_file_at(dir, shown, temporary_prefix_beside(target_name));
}

mode_t current_umask() {
    try {
        const std::string status = read_regular_file("/proc/self/status", 64 * 1024);
        const std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            std::size_t i = at + 7;
            while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
            mode_t mask = 0;
            std::size_t digits = 0;
            for (; i < status.size() && status[i] >= '0' && status[i] <= '7' && digits < 4; ++i, ++digits)
                mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
            if (digits > 0) return mask & 0777;
        }
    } catch (const IoError&) {
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

namespace {

std::atomic<MountProbe> g_mount_probe{MountProbe::Statx};

// The mount id the kernel tells of the descriptor `fd` in /proc/self/fdinfo; nullopt where it
// tells none (no /proc, a kernel before 3.15).
std::optional<std::uint64_t> fdinfo_mount_id(int fd) {
    std::string info;
    try {
        info = read_regular_file(fmt::format("/proc/self/fdinfo/{}", fd), 64 * 1024);
    } catch (const IoError&) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "mnt_id:";
    for (std::size_t at = 0; at < info.size();) {
        const std::size_t end = std::min(info.find('\n', at), info.size());
        const std::string_view line = std::string_view(info).substr(at, end - at);
        if (line.starts_with(kKey)) return parse_u64(trim(line.substr(kKey.size())));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

void set_mount_probe_for_tests(MountProbe probe) { g_mount_probe.store(probe); }

bool is_mount_point_at(int dir, std::string_view name) {
    const MountProbe probe = g_mount_probe.load(std::memory_order_relaxed);
    const std::string entry(name);
    struct statx file {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    if (::statx(dir, entry.c_str(), flags, STATX_INO | STATX_MNT_ID, &file) != 0) {
        if (is_not_found_error(errno)) return false;
        throw IoError::last_os_error();
    }
    const bool statx_tells = probe == MountProbe::Statx;
    if (statx_tells && (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // An older kernel: the file's mount against its folder's. A file bound over another of the
    // same file system has the folder's device, and only its mount tells it.
    struct statx folder {};
    if (::statx(dir, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &folder) != 0)
        throw IoError::last_os_error();
    if (statx_tells && (file.stx_mask & STATX_MNT_ID) != 0 && (folder.stx_mask & STATX_MNT_ID) != 0)
        return file.stx_mnt_id != folder.stx_mnt_id;
    if (probe != MountProbe::Device) {
        const UniqueFd opened(::openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (opened) {
            const std::optional<std::uint64_t> mine = fdinfo_mount_id(opened.get());
            const std::optional<std::uint64_t> folders = fdinfo_mount_id(dir);
            if (mine && folders) return *mine != *folders;
        }
    }
    return file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor;
}

IoError mount_point_refusal(const std::filesystem::path& path) {
    return IoError::custom(
        fmt::format("{} is a mount point; karvo replaces this file whole", utf8_lossy(path.native())));
}

void refuse_mount_point_at(int dir, std::string_view name, const std::filesystem::path& shown) {
    if (is_mount_point_at(dir, name)) throw mount_point_refusal(shown);
}

void refuse_mount_point(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    refuse_mount_point_at(open_folder_for_temporaries(dir).get(), path.filename().native(), path);
}

KarvoError file_failure(std::string_view failed, const std::filesystem::path& path, const IoError& e) {
    return KarvoError::io_in_context(fmt::format("{} {}: ", failed, utf8_lossy(path.native())), e);
}

KarvoError write_failure(const std::filesystem::path& path, const IoError& e) {
    return file_failure("Failed to write", path, e);
}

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

    const UniqueFd folder = open_folder_for_temporaries(dir);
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

namespace {

// A missing file of the operator's, made whole in its folder with `mode` (none: 0666 less the
// umask). Something made there meanwhile is not replaced: another file took the name.
void make_missing(const SafeDir::Located& at, const std::filesystem::path& shown, std::string_view data,
                  std::optional<mode_t> mode) {
    try {
        at.folder.create_new(at.name, data, mode.value_or(0666 & ~current_umask()));
    } catch (const IoError& e) {
        if (e.raw_os_error() == EEXIST) throw replaced_during_run(shown);
        throw;
    }
}

}  // namespace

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
        make_missing(at, path, data, mode_if_new);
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

namespace {

IoError larger_than(const std::filesystem::path& source, std::size_t max_bytes) {
    return IoError::custom(fmt::format("{} is larger than {} bytes", utf8_lossy(source.native()), max_bytes));
}

}  // namespace

void refuse_larger_source(int in, std::size_t max_bytes, const std::filesystem::path& source) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throw IoError::last_os_error();
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return;
    const off_t at = std::max<off_t>(::lseek(in, 0, SEEK_CUR), 0);
    if (st.st_size > at && static_cast<std::uint64_t>(st.st_size - at) > max_bytes) throw larger_than(source, max_bytes);
}

std::uint64_t copy_fd_bounded(int in, int out, std::size_t max_bytes, const std::filesystem::path& source) {
    refuse_larger_source(in, max_bytes, source);
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 30;
    std::uint64_t total = 0;
    // In the kernel where the file systems allow it, until it says the end; read(2) has the last
    // word, since the kernel's copy ends where the size it read ends.
    bool kernel_copy = true;
    for (;;) {
        // One byte more than the bound allows tells a source that is larger.
        const std::uint64_t room = std::min<std::uint64_t>(max_bytes - total, kChunk - 1) + 1;
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, room, 0);
            if (n > 0) {
                total += static_cast<std::uint64_t>(n);
                if (total > max_bytes) throw larger_than(source, max_bytes);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                throw IoError::last_os_error();
            kernel_copy = false;
        }
        char buf[1 << 16];
        const ssize_t n = ::read(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (n == 0) return total;
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) throw larger_than(source, max_bytes);
        write_fd(out, std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, mode_t mode,
                      std::size_t max_bytes) {
    const UniqueFd in = open_regular_file(src);
    refuse_larger_source(in.get(), max_bytes, src);
    StagedFile(dest, mode, [&](int out) { copy_fd_bounded(in.get(), out, max_bytes, src); }).commit();
}

std::uint64_t copy_secret_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                               std::size_t max_bytes) {
    const UniqueFd in = open_regular_file(src);
    refuse_larger_source(in.get(), max_bytes, src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw IoError::last_os_error();
    std::uint64_t length = 0;
    StagedFile(dest, st.st_mode & 0600, [&](int out) {
        length = copy_fd_bounded(in.get(), out, max_bytes, src);
    }).commit();
    return length;
}

namespace {

// Reads what is left of `fd`, at most `limit` bytes; nullopt when there is more. Closes nothing.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // A file that says it is too large is refused unread (files under /proc say 0 and are read).
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size && static_cast<std::uint64_t>(st.st_size - at) > limit)
            return std::nullopt;
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    }
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (r == 0) return out;
        if (static_cast<std::size_t>(r) > limit - out.size()) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

const char* special_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

}  // namespace

IoError not_a_regular_file(mode_t mode) {
    return IoError::custom(fmt::format("not a regular file ({})", special_file_kind(mode)));
}

UniqueFd open_regular_file(const std::filesystem::path& path, Links links) {
    const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow));
    if (!fd) throw IoError::last_os_error();
    require_regular_file(fd.get());
    return fd;
}

void require_regular_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw not_a_regular_file(st.st_mode);
}

std::string read_to_limit(int fd, std::size_t max_bytes) {
    std::optional<std::string> bytes = read_to_end(fd, max_bytes);
    if (!bytes) throw IoError::custom(fmt::format("file is larger than {} bytes", max_bytes));
    return std::move(*bytes);
}

std::string read_config_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    return read_config_text(open_regular_file(path, links).get(), max_bytes);
}

std::string read_config_file(const std::filesystem::path& path, FileRead& read) {
    UniqueFd fd;
    try {
        fd = open_regular_file(path);
    } catch (const IoError& e) {
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) read = {path, std::nullopt};
        throw;
    }
    std::string text = read_config_text(fd.get());
    read = FileRead::of(path, fd.get());
    return text;
}

std::string read_config_text(int fd, std::size_t max_bytes) {
    std::optional<std::string> text = read_to_end(fd, max_bytes);
    if (!text)
        throw IoError::custom(
            fmt::format("file is larger than {} bytes, the limit for a configuration file", max_bytes));
    if (!is_valid_utf8(*text)) throw IoError::custom("stream did not contain valid UTF-8");
    return std::move(*text);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    return read_to_limit(open_regular_file(path, links).get(), max_bytes);
}

void check_config_file_size(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes)
        throw IoError::custom(
            fmt::format("file would be larger than {} bytes, the limit for a configuration file", max_bytes));
}

bool is_not_found_error(int err) { return err == ENOENT || err == ENOTDIR; }

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (is_not_found_error(err)) return false;
    throw IoError::from_errno(err);
}

namespace {

constexpr std::string_view kTempPrefix = ".karvo-";

}  // namespace

TempFile::TempFile() {
    const std::filesystem::path dir = temp_dir();
    sweep_stale_temporaries(dir, unique_name_shape(TemporaryKind::File, kTempPrefix));
    CreatedFile file = create_unique_file(dir, kTempPrefix);
    path_ = std::move(file.path);
    fd_ = file.fd;
    held_ = std::move(file.held);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), held_(std::move(other.held_)) {
    other.path_.clear();
    other.fd_ = -1;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view data) {
    if (fd_ < 0) throw IoError::from_errno(EBADF);
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) throw IoError::last_os_error();
    write_fd(fd_, data);
    if (::fsync(fd_) != 0) throw IoError::last_os_error();
}

void write_fd(int fd, std::string_view data) { FdSink(fd).write(data); }

namespace {

IoError not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? IoError::from_errno(EISDIR) : not_a_regular_file(mode);
}

// The output where a link of /proc led: a descriptor of this process (/dev/stdout, /dev/fd/N), even
// a regular file, is the caller's to have written, and is opened and written as any program writes
// its output, cut to the new length; elsewhere only what is no regular file is written through (a
// FIFO waits for its reader, a device takes the bytes), a regular one lying in no folder of the
// operator's to write beside.
void write_through_kernel_link(const SafeDir::Located& at, const std::filesystem::path& path,
                               std::string_view data, OutputKind kind) {
    const struct stat st = *at.status();
    if (S_ISDIR(st.st_mode) || (kind == OutputKind::RegularFile && !S_ISREG(st.st_mode)))
        throw not_regular_error(st.st_mode);
    if (S_ISREG(st.st_mode) && !at.through->own) at.refuse_kernel_link(path);
    UniqueFd fd = at.through->reopen(O_WRONLY | O_TRUNC | O_NOCTTY);
    write_fd(fd.get(), data);
    fd.close();
}

}  // namespace

void write_output_file(const std::filesystem::path& path, std::string_view data, OutputKind kind) {
    SafeDir::Located at = SafeDir::locate(path);
    if (at.through) {
        write_through_kernel_link(at, path, data, kind);
        return;
    }
    const std::optional<struct stat> st = at.folder.stat(at.name);
    // Nothing there: made whole beside its name (a link that points nowhere yet makes its target).
    if (!st) {
        make_missing(at, path, data, std::nullopt);
        return;
    }
    if (!S_ISREG(st->st_mode)) {
        if (kind == OutputKind::RegularFile) throw not_regular_error(st->st_mode);
        // Written through the name the walk reached, never a link at it: a FIFO waits for its
        // reader, a device takes the bytes. What stands there once open must still be no file to
        // write over from its start.
        UniqueFd fd = at.folder.open_at(at.name, O_WRONLY);
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) throw IoError::last_os_error();
        if (S_ISREG(now.st_mode)) throw replaced_during_run(path);
        write_fd(fd.get(), data);
        fd.close();
        return;
    }
    // The handle is opened at the write, for writing: a file kept read-only on purpose is refused,
    // as any program's open for writing refuses it.
    UniqueFd fd = at.folder.open_at(at.name, O_WRONLY | O_NONBLOCK);
    HeldFile held{std::move(at), path, std::move(fd), {}};
    if (::fstat(held.fd.get(), &held.status) != 0) throw IoError::last_os_error();
    rewrite_held(held, data, RewriteRule::Output);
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
    CreatedFile tmp = create_temporary_beside(open_folder_for_temporaries(dir).get(), dir, path.filename().native());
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

CreatedFile create_unique_file_at(int dir, const std::filesystem::path& shown, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        std::string name = fmt::format("{}{}", prefix, random_suffix(prefix));
        // O_EXCL: nothing that stands at the name, a planted link above all, is followed or reused.
        UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd) {
            std::filesystem::path path = shown / name;
            HeldTemporary held(path, TemporaryKind::File, fd.get());
            // 0600 exactly, whatever the umask took: no other user reads what is written in it.
            if (::fchmod(fd.get(), 0600) != 0) {
                const int err = errno;
                ::unlinkat(dir, name.c_str(), 0);
                throw IoError::from_errno(err);
            }
            return {std::move(path), fd.release(), std::move(held)};
        }
        if (errno != EEXIST || attempt >= 100) throw IoError::last_os_error();
    }
}

CreatedFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix) {
    return create_unique_file_at(open_folder_for_temporaries(dir).get(), dir, prefix);
}

void mark_temporary_folder(int fd) {
    UniqueFd marker(::openat(fd, std::string(TEMPORARY_MARKER).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!marker || ::fchmod(marker.get(), 0600) != 0) throw IoError::last_os_error();
    if (::close(marker.release()) != 0) throw IoError::last_os_error();
}

void unmark_temporary_folder(int fd) {
    if (::unlinkat(fd, std::string(TEMPORARY_MARKER).c_str(), 0) != 0) throw IoError::last_os_error();
}

CreatedFolder create_unique_folder(const std::filesystem::path& dir, std::string_view prefix) {
    const UniqueFd at = open_folder_for_temporaries(dir);
    return create_unique_folder_at(at.get(), dir, prefix);
}

CreatedFolder create_unique_folder_at(int at, const std::filesystem::path& dir, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        const std::string name = fmt::format("{}{}", prefix, random_suffix(prefix));
        // 0700 exactly, whatever the umask took, once proven the folder made.
        std::optional<UniqueFd> made = make_new_folder_at(at, dir, name, 0700);
        if (!made) {
            if (attempt >= 100) throw IoError::from_errno(EEXIST);
            continue;
        }
        UniqueFd fd = std::move(*made);
        std::filesystem::path path = dir / name;
        HeldTemporary held(path, TemporaryKind::Folder, fd.get());
        try {
            // Marked before anything else is made in it.
            mark_temporary_folder(fd.get());
        } catch (...) {
            try {
                remove_tree_at(at, name, dir);
            } catch (const IoError&) {
            }
            throw;
        }
        return {std::move(path), std::move(fd), std::move(held)};
    }
}

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError::from_errno(ec.value());
}

TempDir::TempDir(std::string_view what) {
    const std::filesystem::path dir = temp_dir();
    const std::string prefix = fmt::format("{}{}-", kTempPrefix, what);
    sweep_stale_temporaries(dir, unique_name_shape(TemporaryKind::Folder, prefix));
    CreatedFolder folder = create_unique_folder(dir, prefix);
    path_ = std::move(folder.path);
    held_ = std::move(folder.held);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), held_(std::move(other.held_)) {
    other.path_.clear();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    if (!remove_temporary_tree(path_, ec))
        log::warn("karvo::fs", fmt::format("Could not remove {}: {}", path_.string(), os_error_text(ec.value())));
}

std::filesystem::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t != nullptr && *t != '\0') return t;
    return "/tmp";
}

// ---------------------------------------------------------------------------------------------
// FileLock

namespace {

// The lock's name beside `name`.
std::string lock_name_for(const std::string& name) { return fmt::format(".{}.lock", name.substr(0, 200)); }

}  // namespace

std::filesystem::path lock_file_for(const std::filesystem::path& path) {
    const SafeDir::Located file = SafeDir::locate(path);
    return file.folder.path() / lock_name_for(file.name);
}

namespace {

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

// The lock file `name` of `folder`, made when missing: exclusively, so that what this run makes is
// known to be a lock file and nothing that stands at the name is replaced, and given 0600 exactly,
// the mode by which a lock file shows itself karvo's (is_own_empty_file). An existing one is opened
// as it is: whatever it is (another tool's file holding text), it is locked and never removed.
// Invalid, with errno, when neither can be done.
UniqueFd open_lock_file(int folder, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(::openat(folder, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (fd) {
            if (::fchmod(fd.get(), 0600) != 0) {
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
// file can be made in the folder (not writable: EACCES, EPERM, EROFS). Throws IoError for anything
// else, and for what stands at the name and is no regular file.
std::optional<OpenLock> open_lock_in(const SafeDir& folder, std::string name) {
    const std::filesystem::path lock = folder.path() / name;
    UniqueFd fd = open_lock_file(folder.fd(), name);
    if (!fd) {
        const int err = errno;
        // What stands at the lock's name is not ours to follow.
        if (err == ELOOP) throw lock_file_error(lock, IoError::from_errno(err));
        if (err != EACCES && err != EPERM && err != EROFS) throw IoError::from_errno(err);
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

OpenLock open_lock(const std::filesystem::path& target, LockOf of) {
    SafeDir::Located at = lock_place(target, of);
    if (std::optional<OpenLock> lock = open_lock_in(at.folder, lock_name_for(at.name))) return std::move(*lock);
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
        if (std::optional<OpenLock> lock = open_lock_in(at->folder, lock_name_for(at->name))) return std::move(*lock);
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
