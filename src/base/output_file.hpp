// The output an operator names (every -o): written as the program writing it would (a FIFO, a
// terminal, /dev/stdout take the bytes), while a regular file that a new one can stand in for is
// replaced whole. The path is walked as SafeDir walks it (house rule 5), and a file rewritten keeps
// its mode, owner and attributes (house rule 7).
#pragma once

#include <filesystem>
#include <string_view>

namespace karvo {

// What write_output_file may find at its path: anything an operator may name as an output (a FIFO,
// /dev/stdout, a terminal), or only a regular file (the file a command has just read and now
// rewrites, which must not become a FIFO to wait on).
enum class OutputKind { AnyFile, RegularFile };

// Writes `data` to the output path an operator gave, as the program writing it would, while a file
// that a new one can stand in for is replaced whole. The path is judged through its links, each
// judged as SafeDir judges it:
//   - missing: created, 0666 less the umask (a dangling link creates its target); no folder is made;
//     in an append-only folder (chattr +a), which would keep a temporary for good, made at its own
//     name with no temporary, as the shell's `>` makes it;
//   - a file a link of /proc leads to (SafeDir::Located::through): a descriptor of this process
//     (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and the like), whatever its kind, is
//     opened for writing as the kernel follows the link, truncated, and written; of any other
//     process only what is no regular file is (a pipe, a terminal), a regular one refused
//     ("<path> is a link of /proc: name the file by its own path");
//   - not a regular file (a FIFO, a device): opened for writing by the folder's descriptor the
//     walk reached, never through a link at the name, and written (a FIFO waits for its reader);
//     with RegularFile anything but a regular file is refused (EISDIR, "not a regular file (a
//     named pipe)"...);
//   - a regular file: opened for writing in its folder, and that file written by rewrite_held's
//     RewriteRule::Output (refused where this user may not write it, EACCES; written over in place
//     without ever being cut where a new file could not stand in for it; else replaced beside
//     itself with its mode, owner, group and extended attributes; in an append-only folder, which
//     takes no rename, written over in place).
// Throws IoError, the operating system's error itself.
void write_output_file(const std::filesystem::path& path, std::string_view data,
                       OutputKind kind = OutputKind::AnyFile);

}  // namespace karvo
