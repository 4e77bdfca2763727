/*
 * Small file-system helpers over POSIX and std::filesystem calls that report failures as IoError,
 * so callers need not look at errno or error codes. They keep no state between calls, and a
 * descriptor passed in as a number stays open and remains the caller's. Answers that are not
 * failures, such as a missing path or a file that is too short, come back as plain values.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"

namespace karvo {

UniqueFd open_folder_path(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw IoError::last_os_error();
    return fd;
}

mode_t current_umask() {
    try {
        const std::string status = read_regular_file("/proc/self/status", 64 * 1024);
        // The newline in the search ties the match to the start of a line, and its seven
        // characters are what `at + 7` steps over.
        const std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            std::size_t i = at + 7;
            while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
            mode_t mask = 0;
            std::size_t digits = 0;
            // Reads the digits as octal: "0022" gives 0, 0, 2, then 2 * 8 + 2 = 18, which is 022.
            for (; i < status.size() && status[i] >= '0' && status[i] <= '7' && digits < 4; ++i, ++digits)
                mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
            if (digits > 0) return mask & 0777;
        }
    } catch (const IoError&) {
    }
    // umask() cannot read the mask without setting it, so this changes the whole process for a
    // moment and comes last.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (is_not_found_error(err)) return false;
    throw IoError::from_errno(err);
}

void write_fd(int fd, std::string_view data) { FdSink(fd).write(data); }

std::string take_numbered_name(std::string_view stem, std::string_view suffix,
                               const std::function<bool(const std::string&)>& take) {
    constexpr unsigned kMostNames = 10'000;
    for (unsigned n = 1; n <= kMostNames; ++n) {
        const std::string number = n == 1 ? std::string() : "-" + std::to_string(n);
        std::string name = std::string(stem) + number + std::string(suffix);
        if (take(name)) return name;
    }
    throw IoError::from_errno(EEXIST);
}

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError::from_errno(ec.value());
}

// Empty `bytes` are held by any file: nothing is read. A short read is compared as far as it goes,
// and the next one starts behind it.
bool file_holds(int fd, std::string_view bytes, off_t offset) {
    std::string chunk(std::min<std::size_t>(bytes.size(), std::size_t{1} << 16), '\0');
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t want = std::min(chunk.size(), bytes.size() - at);
        const ssize_t got = ::pread(fd, chunk.data(), want, offset + static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw IoError::last_os_error();
        if (got == 0) return false;
        const auto n = static_cast<std::size_t>(got);
        if (bytes.compare(at, n, chunk.data(), n) != 0) return false;
        at += n;
    }
    return true;
}

}  // namespace karvo
