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

// A file written in full beside its target (a temporary file in the target's folder, created with
// its final mode as write_file_atomic creates it, written and fsynced) and put in place by commit().
// Several files staged first and committed together are replaced all or, when a write fails, none.
// The temporary file is removed unless committed. Throws IoError.
class StagedFile {
public:
    StagedFile(const std::filesystem::path& target, std::string_view data,
               std::optional<mode_t> mode = std::nullopt);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the temporary file over the target and syncs the folder. Throws IoError.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path tmp_;
};

// Creates a directory and its missing parents. Throws IoError.
void make_directories(const std::filesystem::path& dir);

// Reads a whole file. Throws IoError.
std::string read_file(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes`. It is opened without blocking and checked
// before any read, so a FIFO or a device in its place is refused rather than waited on (files
// under /proc count as regular). Throws IoError: the system's error, or "not a regular file", or
// "file is larger than N bytes".
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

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
