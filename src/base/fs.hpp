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

// Copies the file `src` to `dest` the same way: a temporary file beside `dest`, created with `mode`,
// renamed over it, so that a program running from the old file keeps it. Throws IoError; on failure
// `dest` is untouched.
void copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, mode_t mode);

// An open file descriptor, closed when the value is destroyed.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes it now; throws IoError when close() reports a failure (data that never reached the file).
    void close();

private:
    int fd_;
};

// Writes all of `data` to an open file descriptor. Throws IoError.
void write_fd(int fd, std::string_view data);

// Creates a directory and its missing parents. Throws IoError.
void make_directories(const std::filesystem::path& dir);

// Reads a whole file. Throws IoError.
std::string read_file(const std::filesystem::path& path);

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

// A directory created with an unpredictable name in TMPDIR (else /tmp), mode 0700, removed with
// everything in it when the value is destroyed (a removal that fails is logged as a warning).
class TempDir {
public:
    // Throws IoError.
    explicit TempDir(std::string_view prefix = "karvo");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace karvo
