#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/log.hpp"
#include "base/mount_point.hpp"
#include "base/probe.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"

namespace karvo {

UniqueFd open_folder_path(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw IoError::last_os_error();
    return fd;
}

mode_t current_umask() {
    try {
        const std::string status = read_regular_file("/proc/self/status", 64 * 1024);
        const std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            std::size_t i = at + 7;
            while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
            mode_t mask = 0;
            std::size_t digits = 0;
            for (; i < status.size() && status[i] >= '0' && status[i] <= '7' && digits < 4; ++i, ++digits)
                mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
            if (digits > 0) return mask & 0777;
        }
    } catch (const IoError&) {
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

KarvoError file_failure(std::string_view failed, const std::filesystem::path& path, const IoError& e) {
    return KarvoError::io_in_context(fmt::format("{} {}: ", failed, utf8_lossy(path.native())), e);
}

KarvoError write_failure(const std::filesystem::path& path, const IoError& e) {
    return file_failure("Failed to write", path, e);
}

bool is_not_found_error(int err) { return err == ENOENT || err == ENOTDIR; }

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (is_not_found_error(err)) return false;
    throw IoError::from_errno(err);
}

void write_fd(int fd, std::string_view data) { FdSink(fd).write(data); }

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError::from_errno(ec.value());
}

}  // namespace karvo
