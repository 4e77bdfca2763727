// File helpers: every file karvo writes goes through write_file_atomic.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

class ByteSink;

// The same for content made as a stream: `produce` writes it into a sink over the temporary file.
// Whatever `produce` throws leaves the target untouched and the temporary file removed.
void write_file_atomic_from(const std::filesystem::path& target, std::optional<mode_t> mode,
                            const std::function<void(ByteSink&)>& produce);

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

// A new file "<prefix><six random characters>" in `dir`, created exclusively (O_EXCL, so no link is
// followed and nothing is replaced) with `mode` less the umask, opened for writing. The caller owns
// the descriptor. Throws IoError.
struct CreatedFile {
    std::filesystem::path path;
    int fd = -1;
};
CreatedFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix, mode_t mode);

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace karvo
