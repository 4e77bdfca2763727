// Atomic writes: a file karvo writes takes its name whole or not at all (a temporary beside it, made
// 0600, written, fsynced, given its mode and owner, renamed, the folder synced), so that a power cut or
// a kill never leaves half a file under its name. House rule 7: an operator's file that karvo edits
// (replace_file_atomic) stays the operator's, links followed and mode and owner kept; what karvo makes
// as its own (write_file_atomic, StagedFile) replaces a link at its name instead of following it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/cleanup.hpp"
#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

// Writes `data` to `target` atomically: a temporary file ".<name>.karvo-XXXXXX" in the target's
// folder, created 0600, written, fsynced, given its final mode (and owner) just before it is renamed
// over the target, and the folder fsynced. Without `mode` an
// existing target keeps its mode and a new file gets 0666 less the umask. With `owner` the file is
// given that owner and group before it takes the target's place. A mount point at the target is
// refused (StagedFile). Throws IoError; on any failure the target is untouched and the temporary
// file removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt, std::optional<FileOwner> owner = std::nullopt);

class ByteSink;

// The same for content made as a stream: `produce` writes it into a sink over the temporary file.
// Whatever `produce` throws leaves the target untouched and the temporary file removed.
void write_file_atomic_from(const std::filesystem::path& target, std::optional<mode_t> mode,
                            const std::function<void(ByteSink&)>& produce,
                            std::optional<FileOwner> owner = std::nullopt);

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

}  // namespace karvo
