#include "base/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

namespace {

IoError not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? IoError::from_errno(EISDIR) : not_a_regular_file(mode);
}

// The output where a link of /proc led: a descriptor of this process (/dev/stdout, /dev/fd/N), even
// a regular file, is the caller's to have written, and is opened and written as any program writes
// its output, cut to the new length; elsewhere only what is no regular file is written through (a
// FIFO waits for its reader, a device takes the bytes), a regular one lying in no folder of the
// operator's to write beside.
void write_through_kernel_link(const SafeDir::Located& at, const std::filesystem::path& path,
                               std::string_view data, OutputKind kind) {
    const struct stat st = *at.status();
    if (S_ISDIR(st.st_mode) || (kind == OutputKind::RegularFile && !S_ISREG(st.st_mode)))
        throw not_regular_error(st.st_mode);
    if (S_ISREG(st.st_mode) && !at.through->own) at.refuse_kernel_link(path);
    UniqueFd fd = at.through->reopen(O_WRONLY | O_TRUNC | O_NOCTTY);
    write_fd(fd.get(), data);
    fd.close();
}

// A missing output in an append-only folder (chattr +a), which would keep a temporary for good
// and take no rename of it: made at its own name, as the shell's `>` makes it, exclusively (what
// stands there meanwhile, a planted link above all, is neither followed nor written), 0666 less the
// umask. A write that fails leaves what was written, which no one may remove there.
void make_output_in_place(const SafeDir::Located& at, const std::filesystem::path& path,
                          std::string_view data) {
    UniqueFd fd;
    try {
        fd = at.folder.open_at(at.name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    } catch (const IoError& e) {
        if (e.raw_os_error() == EEXIST) throw replaced_during_run(path);
        throw;
    }
    write_fd(fd.get(), data);
    if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
    fd.close();
}

}  // namespace

void write_output_file(const std::filesystem::path& path, std::string_view data, OutputKind kind) {
    SafeDir::Located at = SafeDir::locate(path);
    if (at.through) {
        write_through_kernel_link(at, path, data, kind);
        return;
    }
    const std::optional<struct stat> st = at.folder.stat(at.name);
    // Nothing there: made whole beside its name (a link that points nowhere yet makes its target).
    if (!st) {
        if (append_only_folder(at.folder.fd())) {
            make_output_in_place(at, path, data);
            return;
        }
        make_missing_file(at, path, data, std::nullopt);
        return;
    }
    if (!S_ISREG(st->st_mode)) {
        if (kind == OutputKind::RegularFile) throw not_regular_error(st->st_mode);
        // Written through the name the walk reached, never a link at it: a FIFO waits for its
        // reader, a device takes the bytes. What stands there once open must still be no file to
        // write over from its start.
        UniqueFd fd = at.folder.open_at(at.name, O_WRONLY);
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) throw IoError::last_os_error();
        if (S_ISREG(now.st_mode)) throw replaced_during_run(path);
        write_fd(fd.get(), data);
        fd.close();
        return;
    }
    // The handle is opened at the write, for writing: a file kept read-only on purpose is refused,
    // as any program's open for writing refuses it.
    UniqueFd fd = at.folder.open_at(at.name, O_WRONLY | O_NONBLOCK);
    HeldFile held{std::move(at), path, std::move(fd), {}};
    if (::fstat(held.fd.get(), &held.status) != 0) throw IoError::last_os_error();
    // An append-only folder takes no file renamed over this one: the file is written over where it
    // lies, never cut, as in a folder that takes no new file.
    if (append_only_folder(held.at.folder.fd())) {
        write_over(held.fd.get(), held.status.st_size, data, std::nullopt);
        return;
    }
    rewrite_held(held, data, RewriteRule::Output);
}

}  // namespace karvo
