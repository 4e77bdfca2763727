/*
 * Makes the locked directory a restore works in, moves the journal inside it through its states,
 * and carries finished files out to hidden names beside their targets. The order of calls matters:
 * write_journal puts down the plan, rewrite_journal may replace it, and mark_committed renames it,
 * so it needs a plan already there. That rename decides whether a later replay finishes the
 * restore or takes it back. Alongside, a background thread pushes staged data to the disk early,
 * and a wrapping reader digests the archive's bytes as they are consumed.
 */
#include "backup/restore_staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "backup/restore_failure.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_folders.hpp"
#include "backup/restore_journal.hpp"
#include "backup/sources.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/temporary.hpp"

namespace karvo::backup {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Reads and writes at the same explicit offset, so neither descriptor's file position matters and
// holes between two ranges are kept. `buf` must not be empty.
void copy_range(int in, int out, std::uint64_t offset, std::uint64_t length, std::vector<char>& buf) {
    while (length > 0) {
        stop_if_signalled();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        const ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        // At the end of the file pread gives 0 and `length` would stop shrinking: without this the
        // loop would never end.
        if (n == 0) throw IoError::custom("file shrank while it was copied");
        pwrite_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), offset);
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The staging directory

Staging::Staging(const SafeDir& inside) : parent_(SafeDir::of_descriptor(inside.fd(), inside.path())) {
    CreatedFolder made = restoring("", inside.path(), [&] {
        return create_unique_folder_at(inside.fd(), inside.path(), kRestoreNamePrefix);
    });
    path_ = std::move(made.path);
    name_ = path_.filename().native();
    fd_ = std::move(made.fd);
    // Until its plan is written, all of the restore lies in it (decrypted keys among it): a
    // signal that ends karvo takes it away.
    held_ = std::move(made.held);
    // Held while this restore runs: the next restore's replay leaves it alone.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since the removal makes system calls that may change errno. The removal is
        // explicit because a constructor that throws gets no destructor call.
        const int err = errno;
        journal::remove_staging(fd_.get(), parent_, name_);
        restore_failed("", parent_.path(), err);
    }
    // A size of 0 asks only whether the attribute exists. Plain means the directory has no default
    // ACL to pass on to new files, or its file system knows none; another error counts as not
    // plain.
    plain_modes_ = ::fgetxattr(fd_.get(), "system.posix_acl_default", nullptr, 0) < 0 &&
                   (errno == ENODATA || errno == ENOTSUP);
}

Staging::~Staging() {
    if (!kept_) journal::remove_staging(fd_.get(), parent_, name_);
}

// Counts before formatting, so the first name is 000001. Past 999999 the name just grows to seven
// digits and stays unique.
std::string Staging::next_name() { return fmt::format("{:06}", ++count_); }

void Staging::write_journal_file(const journal::Journal& j, const char* name) {
    const std::string text = journal::encode(j);
    // The replay reads a journal under this same limit, so a larger one is refused before a file
    // is made for it.
    if (text.size() > journal::max_journal_bytes()) too_many_for_one_journal(j.id);
    restoring("", parent_.path(), [&] {
        UniqueFd f(::openat(fd_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f) throw IoError::last_os_error();
        write_fd(f.get(), text);
        if (::fsync(f.get()) != 0) throw IoError::last_os_error();
    });
}

void Staging::write_journal(const journal::Journal& j) {
    write_journal_file(j, journal::kPlan);
    // The file's own fsync does not make its name durable; the directory's does. Only after both
    // may the signal cleanup let go.
    if (!journal::sync_dir_fd(fd_.get())) restore_failed("", parent_.path(), errno);
    // From here on it is the journal's and this run's, which takes it back or finishes it
    // whatever signal comes (HeldWork); only a kill leaves it for the next restore.
    held_.release();
}

void Staging::rewrite_journal(const journal::Journal& j) {
    // A name of the staging directory's own, which its removal takes with the rest.
    constexpr const char* kNext = "plan.next";
    write_journal_file(j, kNext);
    // The rename replaces the old plan in one step, so a kill leaves either the old journal or the
    // new one whole. It also frees the name, which the exclusive create needs on the next call.
    if (::renameat(fd_.get(), kNext, fd_.get(), journal::kPlan) != 0 || !journal::sync_dir_fd(fd_.get()))
        restore_failed("", parent_.path(), errno);
}

void Staging::remove() {
    if (!kept_) journal::remove_staging(fd_.get(), parent_, name_);
    // Keeps the destructor, or a second call, from removing again.
    kept_ = true;
}

void Staging::mark_committed() {
    if (::renameat(fd_.get(), journal::kPlan, fd_.get(), journal::kCommit) != 0)
        restore_failed("", parent_.path(), errno);
    // Only a warning: the rename has taken effect and a replay looks for the commit mark first, so
    // throwing here would report failure for a restore already committed.
    if (!journal::sync_dir_fd(fd_.get()))
        log::warn(kRestoreLog, fmt::format("Could not sync {}: {}", shown(path_), os_error_text(errno)));
}

// ---------------------------------------------------------------------------------------------
// File copies, for a hidden name on another file system

void pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// Returns 0, or -1 with errno set and the staged file still in place. A taken hidden name is never
// replaced: the link used where the rename flag is unsupported fails on an existing name too.
// Another file system gives EXDEV, for which copy_to_hidden exists.
int move_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden) {
    if (::renameat2(staging, staged.c_str(), dir, hidden.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(staging, staged.c_str(), dir, hidden.c_str(), 0) != 0) return -1;
    ::unlinkat(staging, staged.c_str(), 0);
    return 0;
}

void copy_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden) {
    UniqueFd in(::openat(staging, staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) os_failure();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) os_failure();
    UniqueFd out(::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) os_failure();
    // Entered only after the exclusive create, so the cleanup unlinks the file made here, not one
    // that already held the name.
    try {
        io_as_karvo([&] {
            const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            std::vector<char> buf(kCopyBuffer);
            // Only data regions are copied. For a 1 MiB file with data in its first 4096 bytes,
            // 4096 bytes are written and the ftruncate below extends the rest as a hole.
            if (auto regions = sparse_regions(in.get(), size)) {
                for (const tar::DataRegion& r : *regions)
                    copy_range(in.get(), out.get(), r.offset, r.length, buf);
            } else {
                copy_range(in.get(), out.get(), 0, size, buf);
            }
            if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) throw IoError::last_os_error();
            // The owner is set while the mode is still 0600, so the wider mode never applies under
            // the wrong owner.
            if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
                ::fchown(out.get(), st.st_uid, st.st_gid) != 0)
                throw IoError::last_os_error();
            if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw IoError::last_os_error();
            // Set after the last write, which would itself move the modification time; the access
            // time is left alone.
            const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            if (::futimens(out.get(), times) != 0) throw IoError::last_os_error();
            if (::fsync(out.get()) != 0) throw IoError::last_os_error();
            out.close();
        });
    } catch (...) {
        ::unlinkat(dir, hidden.c_str(), 0);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The staged files' data on its way to the disk

EarlyWriteback::EarlyWriteback(int staging)
    : fd_(::openat(staging, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    try {
        thread_.emplace([this] {
            std::unique_lock lock(m_);
            // wait_for gives false on each timeout, which runs a sync, and true once done_ is set.
            // The lock is dropped meanwhile so the destructor can set done_ during a slow sync.
            while (!cv_.wait_for(lock, kInterval, [this] { return done_; })) {
                lock.unlock();
                ::syncfs(fd_.get());
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        // No thread: the syncfs before the commit mark does it all.
    }
}

EarlyWriteback::~EarlyWriteback() {
    {
        const std::lock_guard lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    // Waits for a sync under way, so the thread is gone before the members it uses.
    if (thread_) thread_->join();
}

// ---------------------------------------------------------------------------------------------
// The archive's bytes, digested on the way

std::size_t DigestSource::read(char* buf, std::size_t size) {
    const std::size_t n = in_.read(buf, size);
    digest_.update(std::string_view(buf, n));
    return n;
}

// Reads on to the end, so the digest also covers bytes that the archive's reader left unread.
void DigestSource::drain() {
    std::vector<char> buf(kCopyBuffer);
    while (read(buf.data(), buf.size()) > 0) {
    }
}

}  // namespace karvo::backup
