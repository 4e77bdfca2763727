// A file the operator keeps, rewritten so that it stays the file it was to its users: the file a
// command read (or, for an output, the file found at the write) is held by descriptor in the folder
// SafeDir's walk reached once, and what is written goes to that file and no other. Judged twice by
// name, the folder's owner could choose what is written: a link renamed over the name between the
// read and the write would have root write the text through it.
//
// Written again, the file is opened once more in that folder (O_WRONLY|O_NOFOLLOW|O_NONBLOCK, never
// O_TRUNC), and its status must show the device and inode it had; anything else at the name is IoError
// "<path> was replaced during the run; nothing was written". It is then replaced beside itself
// (SafeDir::replace_carrying: owner, extended attributes and mode carried, renamed only while the
// name holds it), or written over in place (write_over) where a new file could not stand in for it:
// one of several links, an attribute that cannot be carried, a mount point (a file bound over the
// name, whose rename is refused with EBUSY), a folder that takes no new file (the temporary's
// creation refused with EROFS or EPERM: read-only, as a container's root with a file bound into it,
// or immutable), and what the rule of the caller says.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/safe_dir.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

// A regular file held open for a rewrite: where it lies, the path it was given by (for messages),
// a descriptor of it and its status when opened.
struct HeldFile {
    SafeDir::Located at;
    std::filesystem::path shown;
    UniqueFd fd;
    struct stat status {};

    // The regular file `path` names (its links judged as SafeDir::locate judges them), opened for
    // reading in its folder as SafeDir::open_regular opens it; a descriptor of karvo's own
    // (/dev/fd/N) names the file where it lies (Located::in_its_folder). Throws IoError: the walk's,
    // the open's (ENOENT, EACCES...), EISDIR, "not a regular file (a named pipe)", and for any other
    // file a link of /proc leads to, which lies in no folder to write in, "<path> is a link of
    // /proc: name the file by its own path".
    static HeldFile open(const std::filesystem::path& path);
    // The same for a file already located.
    static HeldFile open_in(SafeDir::Located at, const std::filesystem::path& shown);
};

// How a rewrite stands a new file in for the old one.
enum class RewriteRule {
    // An operator's output (write_output_file): refused where this user may not write the file
    // (EACCES), written in place where the new file could not keep its owner and group (another
    // user's, a group the user is not a member of) or could not be made (EACCES in the folder too).
    Output,
    // A file karvo edits (replace_file_atomic): replaced, its mode kept, its owner too when run
    // as root (owner_to_keep); write permission on the file is needed only to write it in place.
    // A folder this user may not write in (EACCES) refuses the save.
    KeepFile,
};

// Writes `data` over the file `held`, as the rule says. `restore` is the text read from it, put
// back where an in-place write fails midway; given, the file written must still hold it, its size
// and its bytes read by `held.fd`, at the last step before its first byte changes (before the
// rename, or before write_over takes its room), else IoError "<path> was changed during the run;
// nothing was written" and no temporary left. Throws IoError: the messages above; the reopen's
// error (EACCES); those of the write, the file then as it was.
void rewrite_held(const HeldFile& held, std::string_view data, RewriteRule rule,
                  std::optional<std::string_view> restore = std::nullopt);

// Writes `data` over the regular file open for writing at `fd`, now `old_size` bytes long, without
// ever cutting it: a longer text takes its room first (fallocate(FALLOC_FL_KEEP_SIZE), or where the
// file system has none, its bytes past the old end written there), and a failure then cuts the file
// back to its old length, the file as it was. Then the text from offset 0, ftruncate to its length
// and fsync; should that still fail, `restore` is written back (best effort). A signal's cleanup
// waits for the write under way. Throws IoError.
void write_over(int fd, off_t old_size, std::string_view data, std::optional<std::string_view> restore);

// The IoError of a file whose name holds another file than the one a run judged.
IoError replaced_during_run(const std::filesystem::path& path);

// Whether this process may give a file the group `gid`: its effective group or a supplementary one.
bool member_of_group(gid_t gid);

// Test seams of write_over: a file system without fallocate (EOPNOTSUPP), a text whose write
// fails (EIO) after `fail_text_after` bytes, and what a test does just before the text is written;
// of rewrite_held: what a test does just before the file is checked against the text read (a
// replacement's temporary then synced).
struct WriteOverFaults {
    bool no_fallocate = false;
    std::optional<std::size_t> fail_text_after;
    std::function<void()> before_text;
    std::function<void()> before_text_check;
};
void set_write_over_faults_for_tests(const WriteOverFaults& faults);

// A missing file of the operator's (the name `at` holds nothing), made whole in its folder with
// `mode` (none: 0666 less the umask), as replace_file_atomic and write_output_file make one.
// Something made there meanwhile is not replaced: IoError "<shown> was replaced during the run;
// nothing was written".
void make_missing_file(const SafeDir::Located& at, const std::filesystem::path& shown, std::string_view data,
                       std::optional<mode_t> mode);

}  // namespace karvo
