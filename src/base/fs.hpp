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

// The folder `dir` opened by descriptor (O_PATH), for the steps that work in it by name (a temporary
// made there, a mount point judged); an empty path is the working directory. Throws IoError.
UniqueFd open_folder_path(const std::filesystem::path& dir);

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

// The umask of the process, which open() takes from a new file's mode: read where the kernel tells
// it, else set and set back. For a temporary made 0600 that takes its own mode before its rename.
mode_t current_umask();

// Writes all of `data` to an open file descriptor. Throws IoError.
void write_fd(int fd, std::string_view data);

// Creates a directory and its missing parents. Throws IoError. (Folders that hold secrets, or lie
// beneath another user's, are made by SafeDir::make_folders.)
void make_directories(const std::filesystem::path& dir);

// Whether an error number says that a path does not exist: ENOENT, or ENOTDIR (a part of it is a file).
bool is_not_found_error(int err);

// True when the path's metadata can be read (following symbolic links), false when it does not
// exist (is_not_found_error). Any other failure (a folder that cannot be searched, a link loop) is
// not an absence: it throws IoError.
bool path_exists(const std::filesystem::path& path);

}  // namespace karvo
