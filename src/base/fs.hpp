// File helpers: every file karvo writes goes through write_file_atomic.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace karvo {

// Writes `data` to `target` atomically: a temporary file in the target's folder, created with its
// final mode, written, fsynced, renamed over the target, and the folder fsynced. Without `mode` an
// existing target keeps its mode and a new file gets 0666 less the umask. Throws IoError; on any
// failure the target is untouched and the temporary file removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// Creates a directory and its missing parents. Throws IoError.
void make_directories(const std::filesystem::path& dir);

// Reads a whole file. Throws IoError.
std::string read_file(const std::filesystem::path& path);

// Whether an error number says that a path does not exist: ENOENT, or ENOTDIR (a part of it is a file).
bool is_not_found_error(int err);

// True when the path's metadata can be read (following symbolic links), false when it does not
// exist (is_not_found_error). Any other failure (a folder that cannot be searched, a link loop) is
// not an absence: it throws IoError.
bool path_exists(const std::filesystem::path& path);

// A file created exclusively (O_EXCL) with an unpredictable name in TMPDIR (else /tmp), mode 0600.
// The file is removed when the value is destroyed unless release() was called.
class TempFile {
public:
    explicit TempFile(std::string_view prefix = "karvo");
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Writes the whole content and fsyncs it. Throws IoError.
    void write(std::string_view data);
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace karvo
