// One karvo run at a time per file or name (house rule 4): FileLock is taken from before the read
// to after the rename of every read-modify-write, and reserves a name a run owns; a second run waits
// a few seconds, then fails clearly. The lock's folder is reached by SafeDir's walk (house rule 5).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

class SafeDir;

// Where runs as root meet on a node's keys folder (FileLock::take_folder): root's own, 0700, emptied
// at boot with the locks it held.
inline constexpr std::string_view KEY_FOLDER_LOCKS = "/run/karvo-keys";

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
// locked then, and kept; so is it in an append-only folder (chattr +a), which would take a lock
// file but never let it go, and renames nothing either (a missing file there: EPERM). A killed holder's lock ends with it (the kernel drops the flock); its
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
    // As take_name, for a name that runs of every user meet on in a folder of root's (where only root
    // makes the lock file): the lock file is made 0644, so that another user opens it read-only and
    // takes its flock too. The file is kept on release (it lasts until the folder is emptied, at
    // boot for one under /run): a user who may not make it where it is missing fails as take_name
    // (the folder's EACCES). Throws as take_name.
    static FileLock take_name_open_to_all(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait = DEFAULT_WAIT);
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
// (SafeDir::locate; for a descriptor of karvo's own, the folder of the file it names), the name cut
// to keep within NAME_MAX. Throws IoError as SafeDir::locate.
std::filesystem::path lock_file_for(const std::filesystem::path& path);

}  // namespace karvo
