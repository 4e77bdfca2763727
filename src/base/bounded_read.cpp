/*
 * Opens files and reads them whole or in part under a byte bound, reporting failures as IoError.
 * The path functions open first, check the type on the open descriptor and then read from that
 * same descriptor, so a file swapped in at the path meanwhile is not read unchecked. Configuration
 * text and plain bytes share one bounded loop and differ in the error text and the UTF-8 check.
 */
#include "base/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/file_error.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

// Reads what is left of `fd`, at most `limit` bytes; nullopt when there is more. Closes nothing.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // A file that says it is too large is refused unread (files under /proc say 0 and are read).
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        // An offset past the end is left to the read loop: the subtraction would be negative and
        // turn into a huge unsigned number.
        if (at >= 0 && at <= st.st_size && static_cast<std::uint64_t>(st.st_size - at) > limit)
            return std::nullopt;
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    }
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (r == 0) return out;
        // out never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, 2 more fit and 3 are refused; a file of exactly the limit passes, once the
        // next read returns 0.
        if (static_cast<std::size_t>(r) > limit - out.size()) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

const char* special_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

}  // namespace

IoError not_a_regular_file(mode_t mode) {
    return IoError::custom(fmt::format("not a regular file ({})", special_file_kind(mode)));
}

UniqueFd open_regular_file(const std::filesystem::path& path, Links links) {
    const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    // The type is known only after the open, so the flags must suit whatever is there; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow));
    if (!fd) throw IoError::last_os_error();
    require_regular_file(fd.get());
    return fd;
}

void require_regular_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    // Tested before the general case, so that a folder gives an errno and not the text for special
    // files.
    if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw not_a_regular_file(st.st_mode);
}

std::string read_to_limit(int fd, std::size_t max_bytes) {
    std::optional<std::string> bytes = read_to_end(fd, max_bytes);
    if (!bytes) throw IoError::custom(fmt::format("file is larger than {} bytes", max_bytes));
    return std::move(*bytes);
}

std::string read_head(int fd, std::size_t bytes) {
    std::string out(bytes, '\0');
    std::size_t have = 0;
    while (have < bytes) {
        // A read may return less than asked, so the loop goes on until the buffer is full or the
        // file ends.
        const ssize_t r = ::read(fd, out.data() + have, bytes - have);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (r == 0) break;
        have += static_cast<std::size_t>(r);
    }
    // Cuts off the zero filler where the file ended early.
    out.resize(have);
    return out;
}

std::string read_config_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    // The temporary descriptor lives until the end of the full expression, so it outlasts the
    // read.
    return read_config_text(open_regular_file(path, links).get(), max_bytes);
}

std::string read_config_file(const std::filesystem::path& path, FileRead& read) {
    UniqueFd fd;
    try {
        fd = open_regular_file(path);
    } catch (const IoError& e) {
        // Only an open that found nothing is noted here; the exception goes on to the caller
        // either way.
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) read = {path, std::nullopt};
        throw;
    }
    std::string text = read_config_text(fd.get());
    // Comes after the read, so that text too large or not UTF-8 throws with `read` unchanged, and
    // takes the descriptor that was read, since the path may name another file by now.
    read = FileRead::of(path, fd.get());
    return text;
}

std::string read_config_text(int fd, std::size_t max_bytes) {
    std::optional<std::string> text = read_to_end(fd, max_bytes);
    if (!text)
        throw IoError::custom(
            fmt::format("file is larger than {} bytes, the limit for a configuration file", max_bytes));
    if (!is_valid_utf8(*text)) throw IoError::custom("stream did not contain valid UTF-8");
    return std::move(*text);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    return read_to_limit(open_regular_file(path, links).get(), max_bytes);
}

void check_config_file_size(std::string_view text, std::size_t max_bytes) {
    // A text of exactly max_bytes passes, as it does in read_to_end.
    if (text.size() > max_bytes)
        throw IoError::custom(
            fmt::format("file would be larger than {} bytes, the limit for a configuration file", max_bytes));
}

}  // namespace karvo
