// Plain file-system steps and facts that the file pieces beside it share: a file's owner and group,
// a folder opened by its path, the process's umask, the whole write of a descriptor, a comparison
// of a file's bytes, folders made, whether a path exists. The pieces that keep the house rules live
// beside it: bounded_read.* (outside input bounded and regular), file_lock.* (one run at a time),
// safe_dir.* (another user's folder), atomic_write.*, copy.* and output_file.* (files written
// whole, copies bounded), temporary.* (nothing left behind), with mount_point.* and file_error.*.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace karvo {

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// The folder `dir` opened by descriptor (O_PATH), for the steps that work in it by name (a temporary
// made there, a mount point judged); an empty path is the working directory. Throws IoError.
UniqueFd open_folder_path(const std::filesystem::path& dir);

// The umask of the process, which open() takes from a new file's mode: read where the kernel tells
// it, else set and set back. For a temporary made 0600 that takes its own mode before its rename.
mode_t current_umask();

// Writes all of `data` to an open file descriptor. Throws IoError.
void write_fd(int fd, std::string_view data);

// Whether the file open at `fd` holds `bytes` at `offset`, read in pieces with pread (the
// descriptor's own offset untouched). A file that ends first does not. Throws IoError.
bool file_holds(int fd, std::string_view bytes, off_t offset);

// The lasting name a run gives what it made, where no other may be replaced (a backup, a bundle):
// the first of "<stem><suffix>", "<stem>-2<suffix>", "<stem>-3<suffix>" … that `take` takes, `take`
// trying the one name with a step that never replaces (true: taken; false: the name stands). Two
// runs of one second keep both their files. Throws IoError EEXIST once 10 000 names stand, and
// what `take` throws.
std::string take_numbered_name(std::string_view stem, std::string_view suffix,
                               const std::function<bool(const std::string&)>& take);

// Creates a directory and its missing parents. Throws IoError. (Folders that hold secrets, or lie
// beneath another user's, are made by SafeDir::make_folders.)
void make_directories(const std::filesystem::path& dir);

// True when the path's metadata can be read (following symbolic links), false when it does not
// exist (is_not_found_error). Any other failure (a folder that cannot be searched, a link loop) is
// not an absence: it throws IoError.
bool path_exists(const std::filesystem::path& path);

}  // namespace karvo
