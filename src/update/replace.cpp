#include "update/replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/mount_point.hpp"
#include "base/out_of_memory.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "update/trusted_backup.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

namespace {

// What a failing program's line of standard error may add to the error, at the most.
constexpr std::size_t REPLACE_REASON_BYTES = 200;

KarvoError os_failure(std::string_view prefix, int err) {
    return KarvoError::update(fmt::format("{}: {}", prefix, os_error_text(err)));
}

KarvoError io_failure(std::string_view prefix, const IoError& e) {
    return KarvoError::update(fmt::format("{}: {}", prefix, e.message()));
}

// "<prefix> <path>", the file an error is about named after the step's words.
std::string replace_naming(std::string_view prefix, const stdfs::path& path) {
    return fmt::format("{} {}", prefix, utf8_lossy(path.native()));
}

// The written .new, open for reading on a descriptor of its own, judged as the rollback judges the
// backup it runs: the file run for its check and put in place is this one, whatever its name holds
// meanwhile. The registry holds it as this run's temporary until it is renamed or removed, so that
// a signal that ends the run removes it; both hold only read descriptors, so that the file can
// still be run (a descriptor open for writing would make that ETXTBSY).
struct WrittenNew {
    TrustedFile file;
    HeldTemporary held;
};

WrittenNew write_new(const SafeDir& folder, const stdfs::path& path, std::string_view content,
                     const ReplaceTexts& texts) {
    const std::string name = path.filename().native();
    const std::string failed = replace_naming(texts.write_failed, path);
    // A stale .new (or a link someone left in its place) goes first; the file is then ours alone.
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) throw os_failure(failed, errno);
    UniqueFd fd(
        ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd.valid()) throw os_failure(failed, errno);
    // Opened again through the kernel's link to this very descriptor, never by its name, which
    // another member of the folder's group may have renamed something over by now.
    UniqueFd reading(::open(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reading.valid()) {
        const int err = errno;
        ::unlinkat(folder.fd(), name.c_str(), 0);
        throw os_failure(failed, err);
    }
    HeldTemporary held(path, TemporaryKind::File, reading.get());
    // The umask may have taken bits away; the mode is exactly 0755 either way.
    if (::fchmod(fd.get(), 0755) != 0)
        throw os_failure(replace_naming("Failed to set permissions of", path), errno);
    try {
        write_fd(fd.get(), content);
    } catch (const IoError& e) {
        throw io_failure(failed, e);
    }
    if (::fsync(fd.get()) != 0) throw os_failure(failed, errno);
    if (::close(fd.release()) != 0) throw os_failure(failed, errno);
    struct stat st {};
    if (::fstat(reading.get(), &st) != 0) throw os_failure(failed, errno);
    return {TrustedFile{path, std::move(reading), st, st}, std::move(held)};
}

}  // namespace

void verify_starts(const stdfs::path& path, std::string_view prefix, const stdfs::path& shown) {
    const Command cmd{.argv = {path.string(), "--version"}, .timeout = QUERY_LIMIT};
    Output o;
    try {
        o = run(cmd);
    } catch (const IoError& e) {
        throw io_failure(prefix, e);
    }
    if (o.timed_out) {
        Command named = cmd;
        if (!shown.empty()) named.argv[0] = shown.string();
        throw KarvoError::update(fmt::format("{}: {}", prefix, stopped_at_limit(named)));
    }
    if (o.status.success()) return;
    // A program that cannot start (a wrapper that finds no file, a missing library) says why there;
    // of a line of megabytes only its start, as the error is one line.
    for (std::string_view line : split_lines(o.err))
        if (const std::string_view said = trim(line); !said.empty())
            throw KarvoError::update(fmt::format("{}: {} ({})", prefix, o.status.to_string(),
                                                 utf8_shortened(said, REPLACE_REASON_BYTES)));
    throw KarvoError::update(fmt::format("{}: {}", prefix, o.status.to_string()));
}

namespace {

void keep_backup(const stdfs::path& target, std::string_view log_target) {
    const stdfs::path backup = with_extension(target, "bak");
    try {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) throw IoError::last_os_error();
        copy_file_atomic(target, backup, st.st_mode & 07777, MAX_BINARY_FILE_BYTES);
    } catch (const IoError& e) {
        throw io_failure("Failed to create backup", e);
    }
    log::info(log_target, "Created backup at " + utf8_lossy(backup.string()));
}

// Whether the file at `target` (a link followed) holds exactly `content`. A file that cannot be read
// is not taken for it: the backup's own copy then says why it cannot read it either.
bool already_holds(const stdfs::path& target, std::string_view content) {
    try {
        const UniqueFd fd = open_regular_file(target);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) != content.size())
            return false;
        std::string chunk(std::min<std::size_t>(content.size(), std::size_t{1} << 20), '\0');
        std::size_t at = 0;
        while (at < content.size()) {
            const std::size_t want = std::min(chunk.size(), content.size() - at);
            const ssize_t n = ::read(fd.get(), chunk.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            const auto got = static_cast<std::size_t>(n);
            if (content.substr(at, got) != std::string_view(chunk.data(), got)) return false;
            at += got;
        }
        char past = 0;
        return ::read(fd.get(), &past, 1) == 0;  // nothing more than was compared
    } catch (const IoError&) {
        return false;
    }
}

void sync_folder(const stdfs::path& dir, std::string_view log_target) {
    if (sync_directory(dir)) return;
    // The rename has happened; only its durability across a power cut is in doubt.
    log::warn(log_target,
              fmt::format("Could not sync {}: {}", utf8_lossy(dir.string()), os_error_text(errno)));
}

// Nothing at all at the path, not even a link: the lock would have lain in this very folder.
bool nothing_at(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The folder the .new is written in and renamed from, open once, so that every step is taken in
// the folder that was judged. An append-only folder (chattr +a) would keep a .new for good (32 MB
// of karvo, and the next run's write of it refused): refused before anything is written.
SafeDir replace_folder(const stdfs::path& target, const stdfs::path& fresh, const ReplaceTexts& texts) {
    const std::string failed = replace_naming(texts.write_failed, fresh);
    std::optional<SafeDir> folder;
    try {
        folder.emplace(SafeDir::open(target.parent_path()));
    } catch (const IoError& e) {
        throw io_failure(failed, e);
    }
    if (append_only_folder(folder->fd()))
        throw KarvoError::update(
            fmt::format("{}: {} is append-only (chattr +a): a {} written there could not be "
                        "removed again",
                        failed, utf8_lossy(folder->path().native()), utf8_lossy(fresh.filename().native())));
    return std::move(*folder);
}

KarvoError replaced_while_checked(std::string_view verify, const stdfs::path& fresh) {
    return KarvoError::update(
        fmt::format("{}: {} was replaced while it was checked", verify, utf8_lossy(fresh.native())));
}

// Throws "<verify>: <new> was replaced while it was checked" where the .new's name no longer holds
// the file written.
void refuse_replaced_new(const SafeDir& folder, const TrustedFile& checked, std::string_view verify) {
    bool same = false;
    try {
        same = checked.still_at_name(folder, checked.path.filename().native());
    } catch (const IoError& e) {
        throw io_failure(verify, e);
    }
    if (!same) throw replaced_while_checked(verify, checked.path);
}

// The checked .new renamed over the program, only while its name still holds that file (a member
// of the folder's group may rename another over it at any moment). Where a program stands, the two
// are exchanged and the program's name is looked at after: something renamed over the .new between
// the look and the exchange is exchanged back, so the program stays; where the file system cannot
// exchange, a plain rename is looked at after. Throws KarvoError::update("<verify>: <new> was
// replaced while it was checked", "<rename_failed>: <error>"); IoError of a look as the former's
// cause.
void put_new_in_place(const SafeDir& folder, const TrustedFile& checked, const stdfs::path& target,
                      std::string_view verify, const std::string& rename_failed) {
    const std::string name = checked.path.filename().native();
    const std::string at = target.filename().native();
    refuse_replaced_new(folder, checked, verify);
    try {
        const bool program_there = folder.stat(at).has_value();
        if (program_there &&
            ::renameat2(folder.fd(), name.c_str(), folder.fd(), at.c_str(), RENAME_EXCHANGE) == 0) {
            if (names_file(folder.fd(), at, checked.fd.get())) {
                // The program that stood there is under the .new's name now; its backup is kept.
                ::unlinkat(folder.fd(), name.c_str(), 0);
                return;
            }
            ::renameat2(folder.fd(), name.c_str(), folder.fd(), at.c_str(), RENAME_EXCHANGE);
            throw replaced_while_checked(verify, checked.path);
        }
        if (program_there && errno != EINVAL && errno != ENOSYS && errno != ENOENT)
            throw os_failure(rename_failed, errno);
        if (::renameat(folder.fd(), name.c_str(), folder.fd(), at.c_str()) != 0)
            throw os_failure(rename_failed, errno);
        if (names_file(folder.fd(), at, checked.fd.get())) return;
        // What was renamed over the .new in the moment since the last look took the program's name:
        // where nothing stood before, it goes again, never followed; over a program it stays, as
        // the folder's group could have renamed it there itself, and the update fails.
        if (!program_there) ::unlinkat(folder.fd(), at.c_str(), 0);
        throw replaced_while_checked(verify, checked.path);
    } catch (const IoError& e) {
        throw io_failure(verify, e);
    }
}

}  // namespace

stdfs::path with_extension(const stdfs::path& path, std::string_view extension) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return path;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return path.parent_path() / (stem + "." + std::string(extension));
}

void refuse_side_file_name(const stdfs::path& executable) {
    for (std::string_view extension : {"bak", "new", "rollback"})
        if (with_extension(executable, extension) == executable)
            throw KarvoError::update(fmt::format("{} is named like its own .bak, .new or .rollback file",
                                                 utf8_lossy(executable.string())));
}

std::optional<FileLock> lock_executable(const stdfs::path& executable, bool make_parent) {
    if (make_parent) {
        std::error_code ec;
        stdfs::create_directories(executable.parent_path(), ec);
        if (ec) throw KarvoError::update("Failed to create directory: " + os_error_text(ec.value()));
    }
    try {
        return FileLock::take(executable);
    } catch (const IoError& e) {
        const std::optional<int> err = e.raw_os_error();
        if (err && is_not_found_error(*err)) return std::nullopt;
        // A folder that takes no lock file from this user takes no .new, .bak or rename either: with
        // nothing at the executable's name there is nothing to guard, and the step that would write
        // says why it cannot.
        if (err && refuses_new_files(*err) && nothing_at(executable)) return std::nullopt;
        // Another run's hold says what it holds; any other failure (no inode left for the lock
        // file, say) is named by the executable, as the update's other steps name theirs.
        if (dynamic_cast<const LockHeldError*>(&e) != nullptr) throw KarvoError::update(e.message());
        throw io_failure(fmt::format("Failed to lock {}", utf8_lossy(executable.string())), e);
    }
}

void replace_executable(const stdfs::path& target, std::string_view content, std::string_view log_target,
                        const ReplaceTexts& texts) {
    const Activity activity("writing the new binary");
    // A program bound over its name takes no rename, and is never written in place: a power cut
    // mid-write would leave neither program. Refused before anything is written.
    try {
        refuse_mount_point(target);
    } catch (const IoError& e) {
        throw io_failure(texts.rename_failed, e);
    }
    const stdfs::path fresh = with_extension(target, "new");
    const std::string fresh_name = fresh.filename().native();
    const std::string verify = texts.source.empty()
                                   ? std::string("Failed to verify new binary")
                                   : fmt::format("Failed to verify new binary from {}", texts.source);
    const SafeDir folder = replace_folder(target, fresh, texts);
    // The rule the rollback judges its backup by: the .new is run by its name only where no one but
    // the program's owners may rename in the folders on the way.
    SideFileRule rule{};
    try {
        rule = SideFileRule::beside(folder.stat_following(target.filename().native()));
    } catch (const IoError& e) {
        throw io_failure(verify, e);
    }
    std::optional<WrittenNew> written;
    try {
        written.emplace(write_new(folder, fresh, content, texts));
        verify_starts(written->file.program(rule), verify, fresh);
        // Looked at before the backup too, so that a refused .new leaves the rollback's target as
        // it was.
        refuse_replaced_new(folder, written->file, verify);
        bool exists = false;
        try {
            exists = path_exists(target);
        } catch (const IoError& e) {
            throw io_failure("Failed to create backup", e);
        }
        // A re-run of the release already installed (the HA upgrade always forces) would make the
        // backup a copy of this release, and the rollback a swap of it with itself.
        if (exists && already_holds(target, content))
            log::info(log_target, fmt::format("Not backing up {}: it already holds this release",
                                              utf8_lossy(target.string())));
        else if (exists)
            keep_backup(target, log_target);
        put_new_in_place(folder, written->file, target, verify, replace_naming(texts.rename_failed, target));
        written->held.release();
    } catch (...) {
        ::unlinkat(folder.fd(), fresh_name.c_str(), 0);
        throw;
    }
    sync_folder(target.parent_path(), log_target);
}

}  // namespace karvo::update
