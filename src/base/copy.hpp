// Bounded copies (house rule 5, "every copy has a byte bound"): a file copied into place is written
// as the atomic writers write one, and no copy reads more than its bound, whatever the source says
// of its size (a sparse file of the service user's must not fill root's disk). copy_fd_bounded is the
// one bounded copy beneath every copy, SafeDir's included.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace karvo {

// Copies the file `src` to `dest` the same way: a temporary file beside `dest`, given `mode`, then
// renamed over it, so that a program running from the old file keeps it. At most `max_bytes`, as
// copy_fd_bounded copies: a larger source, and a mount point at `dest`, are refused before anything
// is made. Throws IoError ("<src> is larger than <N> bytes", mount_point_refusal...); on failure
// `dest` is untouched and nothing is left.
void copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, mode_t mode,
                      std::size_t max_bytes);

// Copies a secret, the regular file `src` (a symbolic link followed), to `dest` as copy_file_atomic
// does, the copy created 0600 before any byte is written and given the source's permission bits &
// 0600 before its rename, so that only its owner may ever read it. The source is opened without
// blocking and must be a regular file: a FIFO in its place is refused ("not a regular file (a named
// pipe)"), never waited on. A link at `dest` is replaced, not followed, and copying a file onto itself leaves it whole.
// At most `max_bytes` (a sparse file of the service user's must not fill root's disk). Returns the
// copy's length. Throws IoError; on failure `dest` is untouched and nothing is left.
std::uint64_t copy_secret_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                               std::size_t max_bytes);

// The one bounded copy beneath the copies above and SafeDir::copy_in: copies what is left of `in`
// to `out`, at most `max_bytes`. A regular source whose size already says more is refused before
// a byte is read (refuse_larger_source), and the copy stops at the first byte past the bound, for
// a file that grows meanwhile or says less than it holds (files under /proc say 0). Returns the
// bytes copied. Throws IoError: "<source> is larger than <N> bytes" (`source` names `in`), a
// read's or write's error.
std::uint64_t copy_fd_bounded(int in, int out, std::size_t max_bytes, const std::filesystem::path& source);
// The check that comes first, for a caller to make before it makes the copy's file. Throws IoError.
void refuse_larger_source(int in, std::size_t max_bytes, const std::filesystem::path& source);

}  // namespace karvo
