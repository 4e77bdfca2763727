/*
 * Sorts errno values into missing paths and folders that take no new file, and words a failure as
 * action, path, then cause.
 */
#include "base/file_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace karvo {

bool is_not_found_error(int err) { return err == ENOENT || err == ENOTDIR; }

bool refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

std::string change_refusal(std::string_view failed, const std::filesystem::path& path, std::string_view cause) {
    return fmt::format("{} {}: {}", failed, utf8_lossy(path.native()), cause);
}

KarvoError file_failure(std::string_view failed, const std::filesystem::path& path, const IoError& e) {
    // The context ends in its own ": " since io_in_context puts it straight before "IO error:
    // ...", whereas change_refusal adds the bare cause itself.
    return KarvoError::io_in_context(fmt::format("{} {}: ", failed, utf8_lossy(path.native())), e);
}

KarvoError write_failure(const std::filesystem::path& path, const IoError& e) {
    return file_failure("Failed to write", path, e);
}

}  // namespace karvo
