#include "base/rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

std::mutex g_faults_mutex;
WriteOverFaults g_faults;

WriteOverFaults faults() {
    const std::lock_guard lock(g_faults_mutex);
    return g_faults;
}

void seek_to(int fd, off_t at) {
    if (::lseek(fd, at, SEEK_SET) < 0) throw IoError::last_os_error();
}

// Room for the bytes from `from` to `to` in the file, before any byte of it changes.
void take_room(int fd, off_t from, off_t to, std::string_view tail, bool no_fallocate) {
    if (!no_fallocate && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from) == 0) return;
    if (!no_fallocate && errno != EOPNOTSUPP) throw IoError::last_os_error();
    // No fallocate here: the new bytes past the old end are written first, where nothing is lost
    // if the disk is full.
    seek_to(fd, from);
    write_fd(fd, tail);
}

void write_text(int fd, std::string_view data, const WriteOverFaults& f) {
    if (f.before_text) f.before_text();
    seek_to(fd, 0);
    if (f.fail_text_after && *f.fail_text_after < data.size()) {
        write_fd(fd, data.substr(0, *f.fail_text_after));
        throw IoError::from_errno(EIO);
    }
    write_fd(fd, data);
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) throw IoError::last_os_error();
    if (::fsync(fd) != 0) throw IoError::last_os_error();
}

// The file opened again in its folder for `flags`, still the file that was held.
UniqueFd reopen(const HeldFile& held, int flags, struct stat& now) {
    UniqueFd fd;
    try {
        fd = held.at.folder.open_at(held.at.name, flags | O_NONBLOCK);
    } catch (const IoError& e) {
        // Gone, or a link, a FIFO without reader or a device in its place.
        const int err = e.raw_os_error().value_or(0);
        if (err == ENOENT || err == ELOOP || err == ENXIO || err == EISDIR) throw replaced_during_run(held.shown);
        throw;
    }
    if (::fstat(fd.get(), &now) != 0) throw IoError::last_os_error();
    if (now.st_dev != held.status.st_dev || now.st_ino != held.status.st_ino) throw replaced_during_run(held.shown);
    return fd;
}

// Whether the file open at `fd` holds `text` now, byte for byte from offset 0 and no more. An
// edit kept in the same inode (a line appended with >>) shows in no status but its bytes, and a
// time stamp proves nothing: an overlay's copy-up changes ctime, and clocks tick coarsely.
bool rewrite_holds_text(int fd, std::string_view text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    return st.st_size == static_cast<off_t>(text.size()) && file_holds(fd, text, 0);
}

IoError rewrite_changed_during_run(const std::filesystem::path& path) {
    return IoError::custom(
        fmt::format("{} was changed during the run; nothing was written", utf8_lossy(path.native())));
}

}  // namespace

IoError replaced_during_run(const std::filesystem::path& path) {
    return IoError::custom(fmt::format("{} was replaced during the run; nothing was written", utf8_lossy(path.native())));
}

bool member_of_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

void set_write_over_faults_for_tests(const WriteOverFaults& f) {
    const std::lock_guard lock(g_faults_mutex);
    g_faults = f;
}

HeldFile HeldFile::open(const std::filesystem::path& path) { return open_in(SafeDir::locate(path), path); }

HeldFile HeldFile::open_in(SafeDir::Located found, const std::filesystem::path& shown) {
    // Rewritten beside itself or in place by its folder's descriptor, which a file of /proc has not.
    SafeDir::Located at = std::move(found).in_its_folder(shown);
    UniqueFd fd = at.folder.open_regular(at.name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError::last_os_error();
    return {std::move(at), shown, std::move(fd), st};
}

void write_over(int fd, off_t old_size, std::string_view data, std::optional<std::string_view> restore) {
    // A signal's cleanup waits for the write rather than end karvo with the file half written.
    const InPlaceWrite under_way;
    const WriteOverFaults f = faults();
    const auto new_size = static_cast<off_t>(data.size());
    if (new_size > old_size) {
        try {
            take_room(fd, old_size, new_size, data.substr(static_cast<std::size_t>(old_size)), f.no_fallocate);
        } catch (const IoError&) {
            (void)!::ftruncate(fd, old_size);
            throw;
        }
    }
    try {
        write_text(fd, data, f);
    } catch (const IoError&) {
        if (restore) {
            try {
                write_text(fd, *restore, {});
            } catch (const IoError&) {
                // The first error is the one to report.
            }
        }
        throw;
    }
}

void rewrite_held(const HeldFile& held, std::string_view data, RewriteRule rule,
                  std::optional<std::string_view> restore) {
    // The text read must still be the file's the moment before its first byte changes: an edit
    // made meanwhile in the same inode would otherwise be lost under a report of success.
    const std::function<bool()> as_read = [&] {
        if (const WriteOverFaults f = faults(); f.before_text_check) f.before_text_check();
        return rewrite_holds_text(held.fd.get(), *restore);
    };
    struct stat now {};
    const int flags = rule == RewriteRule::Output ? O_WRONLY : O_RDONLY;
    UniqueFd fd = reopen(held, flags, now);
    bool replace = now.st_nlink <= 1;
    std::optional<FileOwner> owner = FileOwner{now.st_uid, now.st_gid};
    if (rule == RewriteRule::KeepFile) {
        owner = owner_to_keep(now);
    } else if (::geteuid() != 0 && (now.st_uid != ::geteuid() || !member_of_group(now.st_gid))) {
        // Only root may give a new file any owner and group; a user, only its own uid and its
        // groups. A new file without both would not be the same file to its readers.
        replace = false;
    }
    if (replace) {
        try {
            const SafeDir::Carried carried = held.at.folder.replace_carrying(
                held.at.name, data, fd.get(), now, owner, restore ? as_read : std::function<bool()>{});
            const int refused = errno;
            switch (carried) {
                case SafeDir::Carried::Replaced:
                    return;
                case SafeDir::Carried::Moved:
                    throw replaced_during_run(held.shown);
                case SafeDir::Carried::Changed:
                    throw rewrite_changed_during_run(held.shown);
                case SafeDir::Carried::NotCarried:
                    break;
                case SafeDir::Carried::NoNewFile:
                    // A read-only folder (a container's root, a file bound into it still writable)
                    // or an immutable one: only root makes either, so the file is written in place.
                    // A folder merely not this user's to write in takes an output in place; a save
                    // is refused there.
                    if (refused == EACCES && rule == RewriteRule::KeepFile)
                        throw IoError::from_errno(refused);
                    break;
            }
        } catch (const IoError& e) {
            // A file bound over the name (the usual container layout of a node.toml) takes no
            // rename, and only root mounts: it is written in place, as a file of several links is.
            if (e.raw_os_error() != EBUSY) throw;
        }
    }
    if (rule == RewriteRule::KeepFile) fd = reopen(held, O_WRONLY, now);
    if (restore && !as_read()) throw rewrite_changed_during_run(held.shown);
    write_over(fd.get(), now.st_size, data, restore);
}

// A missing file of the operator's, made whole in its folder with `mode` (none: 0666 less the
// umask). Something made there meanwhile is not replaced: another file took the name.
void make_missing_file(const SafeDir::Located& at, const std::filesystem::path& shown, std::string_view data,
                       std::optional<mode_t> mode) {
    try {
        at.folder.create_new(at.name, data, mode.value_or(0666 & ~current_umask()));
    } catch (const IoError& e) {
        if (e.raw_os_error() == EEXIST) throw replaced_during_run(shown);
        throw;
    }
}

}  // namespace karvo
