// File helpers: every file karvo writes goes through write_file_atomic.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

class SafeDir;

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// Writes `data` to `target` atomically: a temporary file ".<name>.karvo-XXXXXX" in the target's
// folder, created 0600, written, fsynced, given its final mode (and owner) just before it is renamed
// over the target, and the folder fsynced. Without `mode` an
// existing target keeps its mode and a new file gets 0666 less the umask. With `owner` the file is
// given that owner and group before it takes the target's place. A mount point at the target is
// refused (StagedFile). Throws IoError; on any failure the target is untouched and the temporary
// file removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt, std::optional<FileOwner> owner = std::nullopt);

// What a command found at the path of a file it reads in order to replace it: the file, by the
// device and inode of the descriptor it read, or nothing (the path held no file, one is made); a
// default value (no path) knows of no read. Kept beside what was read (a configuration loaded from
// it), so that the save writes that file or nothing; it is no part of what was read: two values
// compare equal whatever files they name.
struct FileRead {
    struct Identity {
        dev_t dev;
        ino_t ino;
    };
    std::filesystem::path path;    // as the reader was given it; empty: no read
    std::optional<Identity> file;  // nullopt: nothing stood there

    // The file open at `fd`, read from `path`. Throws IoError (fstat).
    static FileRead of(const std::filesystem::path& path, int fd);
    // Whether `now` (the status at the path, nullopt for nothing there) shows what was read.
    bool shows(const std::optional<struct stat>& now) const;
    // Where a document was read from says nothing of what it holds: documents that carry one compare
    // by their content alone.
    bool operator==(const FileRead&) const { return true; }
};

// Replaces the content of the file at `path` atomically (as write_file_atomic) while it stays the
// same file to its users: the chain of symbolic links is followed (each link judged as SafeDir
// judges it) and its final file replaced in that file's own folder, so every link stays a link; the
// mode and extended attributes (an ACL) are kept, and, when run as root, the owner and group too
// (rewrite_held, RewriteRule::KeepFile: a file of several links, a mount point, or one whose
// attributes cannot be carried, is written over in place). A missing file, or the missing target of
// a dangling link, is created with `mode_if_new` (none: 0666 less the umask). Anything but a regular
// file (a FIFO, a device) is refused, never opened; a folder is EISDIR. For the files an operator
// keeps and karvo edits; what karvo makes as its own is written with write_file_atomic, which
// replaces a link there instead. With `read`, what the caller found when it read `path` (a read of another path, or none,
// says nothing of this one): the file found now, at the end of the chain, must be that file, or
// nothing when nothing was there. Throws IoError ("<path> was replaced during the run; nothing
// was written" when the name holds another file than the one read, or takes another file
// meanwhile); on failure the file is as it was and no temporary is left.
void replace_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::optional<mode_t> mode_if_new = std::nullopt, const FileRead& read = {});

// The owner and group to give a file written in place of, or beside, one with this status: the same,
// when run as root (who alone may give files away); nothing otherwise, so the file is the writer's.
std::optional<FileOwner> owner_to_keep(const struct stat& original);

// Whether `name` in the folder open at `dir` (an O_PATH descriptor will do) is a mount point: a
// file or folder mounted there, a bind mount of one file on the same file system included. The
// kernel says so where it can (statx, STATX_ATTR_MOUNT_ROOT); else the mount of the file is
// compared with its folder's (statx's mount id, else the one /proc/self/fdinfo tells), and where
// no mount id can be had at all, their devices. A link at the name is judged itself, never
// followed. False when nothing is there. Throws IoError.
bool is_mount_point_at(int dir, std::string_view name);

// The refusal of a mount point at the name of a file karvo replaces whole (a key, a certificate,
// a program): no rename may replace it, and a write in place would give up the whole-or-nothing
// replace, which a power cut mid-write would cost the file. IoError "<path> is a mount point;
// karvo replaces this file whole".
IoError mount_point_refusal(const std::filesystem::path& path);
// Throws mount_point_refusal(shown) when `name` in the folder open at `dir` is a mount point.
void refuse_mount_point_at(int dir, std::string_view name, const std::filesystem::path& shown);
// The same for the file `path` names, judged in the folder its path leads to (a link at the name
// is the name a rename replaces, and is judged itself). Throws IoError (also the folder's open).
void refuse_mount_point(const std::filesystem::path& path);

// Test seam: how far is_mount_point_at goes down its ways (all of them, from statx; from the mount
// ids /proc tells; devices alone), as on older kernels.
enum class MountProbe { Statx, FdinfoMountId, Device };
void set_mount_probe_for_tests(MountProbe probe);

// The KarvoError of a step on `path` that failed among the several files a command works on:
// "<failed> <path>: IO error: <the I/O error>" (`failed` as "Failed to remove"), of kind Io with the
// I/O error as its cause.
KarvoError file_failure(std::string_view failed, const std::filesystem::path& path, const IoError& e);
// The same for a write: "Failed to write <path>: IO error: ...".
KarvoError write_failure(const std::filesystem::path& path, const IoError& e);
// Runs `f`, a step of the write of `path` among several files, and returns its result; an IoError
// it throws leaves as write_failure(path, ...).
template <typename F>
decltype(auto) writing_file(const std::filesystem::path& path, F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw write_failure(path, e);
    }
}

// A file written in full beside its target (a temporary file in the target's folder, created 0600
// as write_file_atomic creates it, written and fsynced) and put in place by commit(), which gives it
// its final mode and owner first: until then it has the shape of a temporary, and a killed run's is
// swept by the next write beside the same target. A mount point at the target (a file bound over
// it) is refused before anything is made (mount_point_refusal): what is staged is put in place
// whole or not at all, never written over a file.
// Several files staged first and committed together are replaced all or, when a write fails, none.
// The temporary file is removed unless committed, and held in the registry of temporaries until
// then. Throws IoError.
class StagedFile {
public:
    StagedFile(const std::filesystem::path& target, std::string_view data,
               std::optional<mode_t> mode = std::nullopt);
    // The content written by `fill` into the temporary file's descriptor.
    StagedFile(const std::filesystem::path& target, std::optional<mode_t> mode, const std::function<void(int)>& fill,
               std::optional<FileOwner> owner = std::nullopt);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the temporary file over the target and syncs the folder. Throws IoError.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path tmp_;
    UniqueFd fd_;
    mode_t mode_ = 0600;
    std::optional<FileOwner> owner_;
    HeldTemporary held_;
};

// The name prefix of a temporary file beside the target named `target_name` (".<name>.karvo-", a
// long name cut so that the whole stays within NAME_MAX), and the shape a sweep knows it by.
std::string temporary_prefix_beside(std::string_view target_name);
TemporaryShape temporary_shape_beside(std::string_view target_name);

// The umask of the process, which open() takes from a new file's mode: read where the kernel tells
// it, else set and set back. For a temporary made 0600 that takes its own mode before its rename.
mode_t current_umask();

// Copies the file `src` to `dest` the same way: a temporary file beside `dest`, given `mode`, then
// renamed over it, so that a program running from the old file keeps it. At most `max_bytes`, as
// copy_fd_bounded copies: a larger source, and a mount point at `dest`, are refused before anything
// is made. Throws IoError ("<src> is larger than <N> bytes", mount_point_refusal...); on failure
// `dest` is untouched and nothing is left.
void copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, mode_t mode,
                      std::size_t max_bytes);

// Copies a secret, the regular file `src` (a symbolic link followed), to `dest` as copy_file_atomic
// does, the copy created 0600 before any byte is written and given the source's permission bits &
// 0600 before its rename, so that only its owner may ever read it. The source is opened without
// blocking and must be a regular file: a FIFO in its place is refused ("not a regular file (a named
// pipe)"), never waited on. A link at `dest` is replaced, not followed, and copying a file onto itself leaves it whole.
// At most `max_bytes` (a sparse file of the service user's must not fill root's disk). Returns the
// copy's length. Throws IoError; on failure `dest` is untouched and nothing is left.
std::uint64_t copy_secret_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                               std::size_t max_bytes);

// The one bounded copy beneath the copies above and SafeDir::copy_in: copies what is left of `in`
// to `out`, at most `max_bytes`. A regular source whose size already says more is refused before
// a byte is read (refuse_larger_source), and the copy stops at the first byte past the bound, for
// a file that grows meanwhile or says less than it holds (files under /proc say 0). Returns the
// bytes copied. Throws IoError: "<source> is larger than <N> bytes" (`source` names `in`), a
// read's or write's error.
std::uint64_t copy_fd_bounded(int in, int out, std::size_t max_bytes, const std::filesystem::path& source);
// The check that comes first, for a caller to make before it makes the copy's file. Throws IoError.
void refuse_larger_source(int in, std::size_t max_bytes, const std::filesystem::path& source);

// Creates `path` as a new file, exclusively (whatever stands there, a planted link above all, is
// neither followed nor replaced), with `mode` less the umask, holding `data`, fsynced. For files that
// must not replace anything. The content goes to a temporary file beside it first, which takes the
// name only when whole (rename_no_replace): a process killed half-way leaves no part of a file under
// that name, which would pass for the whole and refuse every later run. Throws IoError with a message
// that names the path ("<path>: File exists (os error 17)"); the temporary file is removed again.
void write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The same with the bare IoError of the failing call (EEXIST when something stands at `path`); with
// `exact_mode` the file gets `mode` itself, whatever the umask.
void create_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode, bool exact_mode);

// rename(2) that never replaces: renameat2(RENAME_NOREPLACE), or link and unlink where the file
// system has no such flag. 0, or -1 with errno (EEXIST when `to` exists, a dangling link included).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the files at `a` and `b`, two names in one folder, in one step that never leaves either
// name empty (renameat2(RENAME_EXCHANGE)), then syncs the folder (best effort, as sync_directory).
// 0, or -1 with errno: nothing has changed then; EINVAL or ENOSYS where the file system or kernel
// cannot exchange, ENOENT when either name holds nothing.
int rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// fsync(2) of a folder (empty: "."), which makes the renames and creations in it durable. Best
// effort, since some file systems refuse it and what happened is not undone: false with errno set.
bool sync_directory(const std::filesystem::path& dir);

// Writes all of `data` to an open file descriptor. Throws IoError.
void write_fd(int fd, std::string_view data);

// What write_output_file may find at its path: anything an operator may name as an output (a FIFO,
// /dev/stdout, a terminal), or only a regular file (the file a command has just read and now
// rewrites, which must not become a FIFO to wait on).
enum class OutputKind { AnyFile, RegularFile };

// Writes `data` to the output path an operator gave, as the program writing it would, while a file
// that a new one can stand in for is replaced whole. The path is judged through its links, each
// judged as SafeDir judges it:
//   - missing: created, 0666 less the umask (a dangling link creates its target); no folder is made;
//   - a file a link of /proc leads to (SafeDir::Located::through): a descriptor of this process
//     (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and the like), whatever its kind, is
//     opened for writing as the kernel follows the link, truncated, and written; of any other
//     process only what is no regular file is (a pipe, a terminal), a regular one refused
//     ("<path> is a link of /proc: name the file by its own path");
//   - not a regular file (a FIFO, a device): opened for writing by the folder's descriptor the
//     walk reached, never through a link at the name, and written (a FIFO waits for its reader);
//     with RegularFile anything but a regular file is refused (EISDIR, "not a regular file (a
//     named pipe)"...);
//   - a regular file: opened for writing in its folder, and that file written by rewrite_held's
//     RewriteRule::Output (refused where this user may not write it, EACCES; written over in place
//     without ever being cut where a new file could not stand in for it; else replaced beside
//     itself with its mode, owner, group and extended attributes).
// Throws IoError, the operating system's error itself.
void write_output_file(const std::filesystem::path& path, std::string_view data,
                       OutputKind kind = OutputKind::AnyFile);

class ByteSink;

// The same for content made as a stream: `produce` writes it into a sink over the temporary file.
// Whatever `produce` throws leaves the target untouched and the temporary file removed.
void write_file_atomic_from(const std::filesystem::path& target, std::optional<mode_t> mode,
                            const std::function<void(ByteSink&)>& produce,
                            std::optional<FileOwner> owner = std::nullopt);

// Creates a directory and its missing parents. Throws IoError. (Folders that hold secrets, or lie
// beneath another user's, are made by SafeDir::make_folders.)
void make_directories(const std::filesystem::path& dir);

// The refusal of a file that is neither regular nor a folder: "not a regular file (a named pipe)",
// "(a character device)", "(a block device)", "(a socket)".
IoError not_a_regular_file(mode_t mode);

// Whether an error number says that a path does not exist: ENOENT, or ENOTDIR (a part of it is a file).
bool is_not_found_error(int err);

// True when the path's metadata can be read (following symbolic links), false when it does not
// exist (is_not_found_error). Any other failure (a folder that cannot be searched, a link loop) is
// not an absence: it throws IoError.
bool path_exists(const std::filesystem::path& path);

// The most a configuration file may hold. Real ones are a few KB; a fleet file of ten thousand nodes
// stays under 2 MiB. The bound exists because the path is outside input: a mistaken path (a growing
// log, a disk image) must fail at once rather than be read whole, and the TOML tree built from a text
// takes several tens of times the text's size.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = std::size_t{4} << 20;  // 4 MiB
// Key files (an SSH key, an age identity or recipient) are some hundred bytes.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{4} << 20;  // 4 MiB
// Where runs as root meet on a node's keys folder (FileLock::take_folder): root's own, 0700, emptied
// at boot with the locks it held.
inline constexpr std::string_view KEY_FOLDER_LOCKS = "/run/karvo-keys";
// Programs karvo copies into place (its own executable, a node's) and a debug bundle: some MB, a
// node program a few hundred.
inline constexpr std::size_t MAX_BINARY_FILE_BYTES = std::size_t{1} << 30;  // 1 GiB
// Files of records that grow with use (known_hosts, a backup's metadata) and the host's own files
// (under /proc, /sys, /etc): large ones are some MB.
inline constexpr std::size_t MAX_DATA_FILE_BYTES = std::size_t{64} << 20;  // 64 MiB

// Whether a reader follows a symbolic link in the last part of the path. Refuse is for files in a
// folder that another user owns (root reading the service user's log folder): a link planted there
// would have root read whatever it names. The open then fails with ELOOP.
enum class Links { Follow, Refuse };

// Opens a file for reading as a stream, only when it is a regular file. The open never blocks (a
// FIFO in the file's place has no writer to wait for; regular files ignore the flag) and, with
// Links::Refuse, does not follow a link (O_NOFOLLOW). Throws IoError: the open's own error (ENOENT,
// EACCES, ELOOP...), so that callers can tell a file that is absent from one that cannot be read;
// EISDIR for a directory; "not a regular file (a named pipe)" (or a character device, block device,
// socket).
UniqueFd open_regular_file(const std::filesystem::path& path, Links links = Links::Follow);

// The check of open_regular_file for a descriptor opened otherwise (openat in a folder being
// listed): IoError EISDIR, or "not a regular file (a named pipe)" and the like.
void require_regular_file(int fd);

// Reads what is left of an open file, at most `max_bytes`; a regular file whose size says more is
// refused unread (files under /proc say 0 and are read). Throws IoError: a read's error, or "file is
// larger than N bytes".
std::string read_to_limit(int fd, std::size_t max_bytes);

// Reads a configuration file (config.toml, ha.toml, fleet.toml, the cfg files) whole, as UTF-8 text,
// opened as open_regular_file opens it (a link to /dev/zero must not be read for ever). Throws
// IoError: those of open_regular_file;
//   - "file is larger than 4194304 bytes, the limit for a configuration file" past `max_bytes`;
//   - "stream did not contain valid UTF-8".
std::string read_config_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES,
                             Links links = Links::Follow);

// The same, noting in `read` what was found at `path` for a replace_file_atomic of it later: the
// file read, or nothing when the read fails because nothing is there (is_not_found_error; the
// IoError is thrown still). Any other failure leaves `read` as it was.
std::string read_config_file(const std::filesystem::path& path, FileRead& read);

// The same from a file already open, read from where it stands.
std::string read_config_text(int fd, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES);

// Reads a whole regular file of at most `max_bytes`, whatever its bytes (a DER certificate, a value
// under /proc, which count as regular), opened as open_regular_file opens it. Throws IoError: those of
// open_regular_file, or "file is larger than N bytes".
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links = Links::Follow);

// What is saved as a configuration file must read back: a text past the readers' bound fails the
// save, before anything is written, with IoError "file would be larger than 4194304 bytes, the limit
// for a configuration file".
void check_config_file_size(std::string_view text, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES);

// A file created exclusively (O_EXCL) with an unpredictable name ".karvo-XXXXXX" in TMPDIR (else
// /tmp), mode 0600, held in the registry of temporaries; the files of that shape that killed runs
// left are swept first. The file is removed when the value is destroyed unless release() was called.
class TempFile {
public:
    // Throws IoError.
    TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Open for reading and writing (mkostemp's), until the value is destroyed.
    int fd() const { return fd_; }
    // Writes the whole content and fsyncs it. Throws IoError.
    void write(std::string_view data);
    void release() {
        path_.clear();
        held_.release();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    HeldTemporary held_;
};

// A new file "<prefix><random part>" in `dir` (TEMPORARY_RANDOM_LENGTH letters and digits ending in
// their check, by which a sweep knows the name karvo's), created exclusively (O_EXCL, so no link is
// followed and nothing is replaced) with mode 0600 whatever the umask, opened for writing, and
// entered in the registry of temporaries. It keeps that mode, which lets no other user read what
// is written, until it takes its own name: the caller gives it its final mode just before. The
// caller owns the descriptor, and keeps `held` until the file is committed (renamed to its own
// name) or removed. Throws IoError.
struct CreatedFile {
    std::filesystem::path path;
    int fd = -1;
    HeldTemporary held{};
};
CreatedFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix);
// The same in the folder open at `dir` (an O_PATH descriptor will do), which `shown` names: the one
// maker of a temporary file's name, all others call it.
CreatedFile create_unique_file_at(int dir, const std::filesystem::path& shown, std::string_view prefix);

// The shape of the names create_unique_file and create_unique_folder make with `prefix`, by which a
// sweep knows their leftovers.
TemporaryShape unique_name_shape(TemporaryKind kind, std::string_view prefix);

// The temporary beside the target `target_name` in the folder open at `dir` (`shown` names it),
// made by create_unique_file_at with temporary_prefix_beside, after the hour-old ones that killed
// writes of the same target left are swept. Every atomic write of a file makes its temporary here.
// Throws IoError.
CreatedFile create_temporary_beside(int dir, const std::filesystem::path& shown, std::string_view target_name);

// A new folder "<prefix><random part>" in `dir` (drawn as create_unique_file draws it), made by
// SafeDir's maker (make_new_folder_at: proven the one made, then mode 0700 whatever the umask), its
// TEMPORARY_MARKER made first thing in it (mark_temporary_folder), open, and entered in the registry
// of temporaries. The caller keeps `held` until the folder is removed or has taken a lasting name,
// just before which it takes the marker away (unmark_temporary_folder). Throws IoError ("<path> was
// replaced while it was made"...).
struct CreatedFolder {
    std::filesystem::path path;
    UniqueFd fd;
    HeldTemporary held{};
};
CreatedFolder create_unique_folder(const std::filesystem::path& dir, std::string_view prefix);
// The same in the folder open at `dir` (an O_PATH descriptor will do), which `shown` names: the one
// maker of a temporary folder's name, all others call it.
CreatedFolder create_unique_folder_at(int dir, const std::filesystem::path& shown, std::string_view prefix);

// Marks the folder open at `fd`, just made by this run and still empty, as a temporary: its
// TEMPORARY_MARKER, empty, 0600, made exclusively. Throws IoError.
void mark_temporary_folder(int fd);
// Takes the marker away from the folder open at `fd`, which is about to take a lasting name: from
// then on no sweep takes it for a leftover. Throws IoError.
void unmark_temporary_folder(int fd);

// A directory created with an unpredictable name ".karvo-<what>-XXXXXX" in TMPDIR (else /tmp), as
// create_unique_folder makes it (mode 0700, marked), held in the registry of temporaries, removed
// with everything in it when the value is destroyed (a removal that fails is logged as a warning).
// The folders of that shape that killed runs left are swept first.
class TempDir {
public:
    // Throws IoError.
    explicit TempDir(std::string_view what);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    HeldTemporary held_;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The refusal of FileLock::take and take_name when the lock stays held: the IoError they throw
// ("<path> is in use by another karvo run (still held after 10 s)"), which also tells the lock file
// and the wait, for a caller that says it in its own words.
class LockHeldError : public IoError {
public:
    LockHeldError(IoError error, std::filesystem::path lock_file, std::chrono::milliseconds waited)
        : IoError(std::move(error)), lock_file_(std::move(lock_file)), waited_(waited) {}
    const std::filesystem::path& lock_file() const { return lock_file_; }
    std::chrono::milliseconds waited() const { return waited_; }

private:
    std::filesystem::path lock_file_;
    std::chrono::milliseconds waited_;
};

// One karvo run at a time per file or name: an exclusive flock(2) on ".<name>.lock" beside the file,
// held from before a read-modify-write reads to after its rename, or for as long as a run owns a
// name. The lock's folder is reached by SafeDir's walk, and the lock file is made there by that
// folder's descriptor, exclusively (O_EXCL) and 0600 exactly, or opened as it stands (O_NOFOLLOW,
// O_NONBLOCK: a planted link or FIFO is refused, never followed or waited on). It is removed on
// release only when it is a lock file as karvo makes them (is_own_empty_file: regular, this
// user's, one link, 0600, empty) and its name still holds the file whose lock is held; anything
// else at the name (another tool's lock holding text, another user's file) is locked all the same
// and kept. A run that was waiting on the file just removed finds, by its inode, that it holds a
// name no longer there and takes the new one. A folder where no lock file can be made (not
// writable: EACCES, EPERM, EROFS) has no rename in it to guard either: the existing file itself is
// locked then, and kept. A killed holder's lock ends with it (the kernel drops the flock); its
// file is taken over by the next run, and removed by it when karvo's. A lock file of karvo's is in
// the registry of temporaries while held, so that a signal that ends the run removes it too.
//
// Where the lock lies: a file that is rewritten (take) is locked beside the final file of its
// chain of links, so that every way to the file meets the same lock; each link is judged as
// SafeDir judges it, and one owned by another user is refused ("<link> is a symbolic link owned by
// another user"). A name that a run owns (take_name, try_take) is locked beside the name itself,
// and nothing at the name is followed: a link there, whoever planted it, leads the lock nowhere.
class FileLock {
public:
    // How long `take` waits for another run: the changes it guards take milliseconds, so a lock
    // held longer belongs to long work (a download) that must be told, not waited for.
    static constexpr std::chrono::milliseconds DEFAULT_WAIT{std::chrono::seconds(10)};

    // The lock of the file `path`, waiting up to `wait` for the run that holds it. Throws IoError:
    // "<path> is in use by another karvo run (still held after 10 s)" (a LockHeldError) when it stays held,
    // the walk's refusal, the open's error otherwise (ENOENT for a missing folder, "<lock>: not a regular
    // file (a named pipe)", ...).
    static FileLock take(const std::filesystem::path& path, std::chrono::milliseconds wait = DEFAULT_WAIT);
    // The lock of the name `path` (a restore of a node), waiting as take waits. Throws IoError as take.
    static FileLock take_name(const std::filesystem::path& path, std::chrono::milliseconds wait = DEFAULT_WAIT);
    // The lock of the folder open as `folder` (by SafeDir's walk; `shown` names it as the operator
    // gave it), for a command that changes what the folder holds as a whole (a node's keys folder,
    // whose files make one account): held from before it looks at what is there to after its last
    // rename. Run as root, the lock is "<device>-<inode>.lock" of the folder in `root_locks`, a
    // folder of root's own (SafeDir::open_state_folder, made when missing): the folder's owner can
    // neither hold the lock nor plant anything at its name, and every way to the folder (a link, a
    // trailing "/", a bind mount elsewhere) meets the one lock. Run as any other user, ".<name>.lock"
    // beside the folder where the walk found it, as take locks a file (or the folder itself where
    // no lock file can be made there). Waits as take waits: "<shown> is in use by another karvo run
    // (still held after 10 s)". Throws IoError as take, and open_state_folder's refusals.
    static FileLock take_folder(const SafeDir& folder, const std::filesystem::path& shown,
                                const std::filesystem::path& root_locks, std::chrono::milliseconds wait = DEFAULT_WAIT);
    // The lock of the name `path` when no other run holds it; nullopt when one does. Throws IoError
    // as take.
    static std::optional<FileLock> try_take(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // The file whose flock is held: the lock file, or the file itself where none could be made.
    const std::filesystem::path& path() const { return path_; }
    // The lock's descriptor, for a child that is to hold the lock for as long as any process of its
    // run lives (Command::pass_fd). From then on the lock file stays at release and is out of the
    // registry of temporaries: a descendant that outlives this run may hold it still, and the next
    // run must meet that same file, not make a new one beside it.
    int share_with_children();

private:
    FileLock(UniqueFd folder, std::string name, std::filesystem::path path, UniqueFd fd, bool lock_file);
    void release() noexcept;

    UniqueFd folder_;   // the folder of a lock file
    std::string name_;  // its name there
    std::filesystem::path path_;
    UniqueFd fd_;
    bool lock_file_ = false;  // a lock file, removed on release when karvo's
    HeldTemporary held_;
};

// Where the lock of the file `path` lies (take): ".<name>.lock" in the folder of its final file
// (SafeDir::locate), the name cut to keep within NAME_MAX. Throws IoError as SafeDir::locate.
std::filesystem::path lock_file_for(const std::filesystem::path& path);

}  // namespace karvo
