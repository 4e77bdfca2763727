/*
 * Moves file contents under a byte bound. The path-based copies open the source, compare its size
 * with the bound, and only then run one shared loop that fills a staged file, which is committed
 * last. The loop repeats the size check and also keeps its own count, so the bound holds when the
 * reported size is wrong.
 */
#include "base/copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

IoError larger_than(const std::filesystem::path& source, std::size_t max_bytes) {
    return IoError::custom(fmt::format("{} is larger than {} bytes", utf8_lossy(source.native()), max_bytes));
}

}  // namespace

void refuse_larger_source(int in, std::size_t max_bytes, const std::filesystem::path& source) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throw IoError::last_os_error();
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return;
    // Only the bytes past the current offset count. With size 100 and offset 40, a bound of 60
    // passes and a bound of 59 is refused.
    const off_t at = std::max<off_t>(::lseek(in, 0, SEEK_CUR), 0);
    if (st.st_size > at && static_cast<std::uint64_t>(st.st_size - at) > max_bytes) throw larger_than(source, max_bytes);
}

std::uint64_t copy_fd_bounded(int in, int out, std::size_t max_bytes, const std::filesystem::path& source) {
    refuse_larger_source(in, max_bytes, source);
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 30;
    std::uint64_t total = 0;
    // In the kernel where the file systems allow it, until it says the end; read(2) has the last
    // word, since the kernel's copy ends where the size it read ends.
    bool kernel_copy = true;
    for (;;) {
        // One byte more than the bound allows tells a source that is larger.
        const std::uint64_t room = std::min<std::uint64_t>(max_bytes - total, kChunk - 1) + 1;
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, room, 0);
            if (n > 0) {
                total += static_cast<std::uint64_t>(n);
                if (total > max_bytes) throw larger_than(source, max_bytes);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                throw IoError::last_os_error();
            // Reached at end of file or when the kernel cannot copy between these descriptors. The
            // null offsets above advance the descriptors' own positions, so read goes on where the
            // kernel stopped.
            kernel_copy = false;
        }
        char buf[1 << 16];
        const ssize_t n = ::read(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (n == 0) return total;
        total += static_cast<std::uint64_t>(n);
        // Tested before the write, so this path puts no byte past the bound into out.
        if (total > max_bytes) throw larger_than(source, max_bytes);
        write_fd(out, std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, mode_t mode,
                      std::size_t max_bytes) {
    const UniqueFd in = open_regular_file(src);
    refuse_larger_source(in.get(), max_bytes, src);
    StagedFile(dest, mode, [&](int out) { copy_fd_bounded(in.get(), out, max_bytes, src); }).commit();
}

std::uint64_t copy_secret_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                               std::size_t max_bytes) {
    const UniqueFd in = open_regular_file(src);
    refuse_larger_source(in.get(), max_bytes, src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw IoError::last_os_error();
    std::uint64_t length = 0;
    // The mask only removes bits: 0644 becomes 0600, and 0444 becomes 0400.
    StagedFile(dest, st.st_mode & 0600, [&](int out) {
        length = copy_fd_bounded(in.get(), out, max_bytes, src);
    }).commit();
    return length;
}

}  // namespace karvo
