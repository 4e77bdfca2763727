// The errors of a step on a file: which error numbers say that a path is not there or that a folder
// takes no new file, and the failure of one file among the several a command works on, named as the
// house names every failure (the failed action and the file, then ": " and the cause), so that the
// operator learns which file it met.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace karvo {

// Whether an error number says that a path does not exist: ENOENT, or ENOTDIR (a part of it is a file).
bool is_not_found_error(int err);

// Whether an error number of a file's creation says that its folder takes no new file from this
// process: EACCES (not this user's to write), EPERM (immutable) or EROFS (a read-only mount, where a
// file bound in may still take writes). Where no file can be made, none can be renamed in either:
// a lock falls back to the file itself, and an edit of the operator's file writes it in place.
bool refuses_new_files(int err);

// The KarvoError of a step on `path` that failed among the several files a command works on:
// "<failed> <path>: IO error: <the I/O error>" (`failed` as "Failed to remove"), of kind Io with the
// I/O error as its cause.
KarvoError file_failure(std::string_view failed, const std::filesystem::path& path, const IoError& e);
// The same for a write: "Failed to write <path>: IO error: ...".
KarvoError write_failure(const std::filesystem::path& path, const IoError& e);
// The text of a refusal whose cause is a file system's error on `path`, the path it could not change:
// "<failed> <path>: <cause>", the cause said once (for a refusal of an area's own kind, which has no
// cause block below it): "Cannot write /srv/backups/x.tar.gz: Operation not permitted (os error 1)".
std::string change_refusal(std::string_view failed, const std::filesystem::path& path, std::string_view cause);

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

}  // namespace karvo
