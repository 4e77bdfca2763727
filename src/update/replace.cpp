#include "update/replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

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

// The .new file is this run's temporary until it is renamed or removed: a signal that ends the run
// meanwhile removes it. The registry holds it through a descriptor that only reads, so that the
// file can still be run for its check (a descriptor open for writing would make that ETXTBSY).
HeldTemporary hold_new(const stdfs::path& path, int written_fd) {
    const UniqueFd reading(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ours {};
    struct stat named {};
    const bool same = reading.valid() && ::fstat(written_fd, &ours) == 0 &&
                      ::fstat(reading.get(), &named) == 0 && ours.st_dev == named.st_dev &&
                      ours.st_ino == named.st_ino;
    return HeldTemporary(path, TemporaryKind::File, same ? reading.get() : -1);
}

HeldTemporary write_new(const stdfs::path& path, std::string_view content, const ReplaceTexts& texts) {
    // A stale .new (or a link someone left in its place) goes first; the file is then ours alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_failure(texts.write_failed, errno);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd.valid()) throw os_failure(texts.write_failed, errno);
    HeldTemporary held = hold_new(path, fd.get());
    // The umask may have taken bits away; the mode is exactly 0755 either way.
    if (::fchmod(fd.get(), 0755) != 0) throw os_failure("Failed to set permissions", errno);
    try {
        write_fd(fd.get(), content);
    } catch (const IoError& e) {
        throw io_failure(texts.write_failed, e);
    }
    if (::fsync(fd.get()) != 0) throw os_failure(texts.write_failed, errno);
    if (::close(fd.release()) != 0) throw os_failure(texts.write_failed, errno);
    return held;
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
    HeldTemporary held;
    try {
        held = write_new(fresh, content, texts);
        verify_starts(fresh, texts.source.empty()
                                 ? std::string("Failed to verify new binary")
                                 : fmt::format("Failed to verify new binary from {}", texts.source));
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
        if (::rename(fresh.c_str(), target.c_str()) != 0) throw os_failure(texts.rename_failed, errno);
        held.release();
    } catch (...) {
        ::unlink(fresh.c_str());
        throw;
    }
    sync_folder(target.parent_path(), log_target);
}

}  // namespace karvo::update
