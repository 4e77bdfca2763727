// Bounded reads of outside input (house rule 2, "outside input is bounded and regular"): a file is
// opened without blocking (a FIFO in its place has no writer to wait for), only a regular file is
// read, a link in a folder another user owns is not followed where the caller says so (Links), and
// no more than a byte bound is read, so that a mistaken path (a growing log, /dev/zero) fails at
// once. The bounds are named here; what karvo saves stays within the bound that reads it back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

struct FileRead;

// The most a configuration file may hold. Real ones are a few KB; a fleet file of ten thousand nodes
// stays under 2 MiB. The bound exists because the path is outside input: a mistaken path (a growing
// log, a disk image) must fail at once rather than be read whole, and the TOML tree built from a text
// takes several tens of times the text's size.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = std::size_t{4} << 20;  // 4 MiB
// Key files (an SSH key, an age identity or recipient) are some hundred bytes.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{4} << 20;  // 4 MiB
// Programs karvo copies into place (its own executable, a node's) and a debug bundle: some MB, a
// node program a few hundred.
inline constexpr std::size_t MAX_BINARY_FILE_BYTES = std::size_t{1} << 30;  // 1 GiB
// Files of records that grow with use (known_hosts, a backup's metadata) and the host's own files
// (under /proc, /sys, /etc): large ones are some MB.
inline constexpr std::size_t MAX_DATA_FILE_BYTES = std::size_t{64} << 20;  // 64 MiB

// Whether a reader follows a symbolic link in the last part of the path. Refuse is for files in a
// folder that another user owns (root reading the service user's log folder): a link planted there
// would have root read whatever it names. The open then fails with ELOOP.
enum class Links { Follow, Refuse };

// Opens a file for reading as a stream, only when it is a regular file. The open never blocks (a
// FIFO in the file's place has no writer to wait for; regular files ignore the flag) and, with
// Links::Refuse, does not follow a link (O_NOFOLLOW). Throws IoError: the open's own error (ENOENT,
// EACCES, ELOOP...), so that callers can tell a file that is absent from one that cannot be read;
// EISDIR for a directory; "not a regular file (a named pipe)" (or a character device, block device,
// socket).
UniqueFd open_regular_file(const std::filesystem::path& path, Links links = Links::Follow);

// The check of open_regular_file for a descriptor opened otherwise (openat in a folder being
// listed): IoError EISDIR, or "not a regular file (a named pipe)" and the like.
void require_regular_file(int fd);

// Reads what is left of an open file, at most `max_bytes`; a regular file whose size says more is
// refused unread (files under /proc say 0 and are read). Throws IoError: a read's error, or "file is
// larger than N bytes".
std::string read_to_limit(int fd, std::size_t max_bytes);

// The next `bytes` of an open file, fewer only where it ends: the head of a file whose first part
// tells whether the rest is wanted. Throws IoError: a read's error.
std::string read_head(int fd, std::size_t bytes);

// Reads a configuration file (config.toml, ha.toml, fleet.toml, the cfg files) whole, as UTF-8 text,
// opened as open_regular_file opens it (a link to /dev/zero must not be read for ever). Throws
// IoError: those of open_regular_file;
//   - "file is larger than 4194304 bytes, the limit for a configuration file" past `max_bytes`;
//   - "stream did not contain valid UTF-8".
std::string read_config_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES,
                             Links links = Links::Follow);

// The same, noting in `read` what was found at `path` for a replace_file_atomic of it later: the
// file read, or nothing when the read fails because nothing is there (is_not_found_error; the
// IoError is thrown still). Any other failure leaves `read` as it was.
std::string read_config_file(const std::filesystem::path& path, FileRead& read);

// The same from a file already open, read from where it stands.
std::string read_config_text(int fd, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES);

// Reads a whole regular file of at most `max_bytes`, whatever its bytes (a DER certificate, a value
// under /proc, which count as regular), opened as open_regular_file opens it. Throws IoError: those of
// open_regular_file, or "file is larger than N bytes".
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links = Links::Follow);

// What is saved as a configuration file must read back: a text past the readers' bound fails the
// save, before anything is written, with IoError "file would be larger than 4194304 bytes, the limit
// for a configuration file".
void check_config_file_size(std::string_view text, std::size_t max_bytes = MAX_CONFIG_FILE_BYTES);

// The refusal of a file that is neither regular nor a folder: "not a regular file (a named pipe)",
// "(a character device)", "(a block device)", "(a socket)".
IoError not_a_regular_file(mode_t mode);

}  // namespace karvo
