/*
 * Makes, marks and removes files and folders under unpredictable hidden names. The file maker and
 * the folder maker take the same path: refuse an append-only folder, draw a name, create it
 * exclusively, enter it in the registry, and draw again when the name is taken. TempFile and
 * TempDir first sweep leftovers of their own shape, then create and own the result. In both, an
 * empty path_ means there is nothing to remove, and this is how a move disarms the destructor of
 * the source.
 */
#include "base/temporary.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"

namespace karvo {

namespace {

// The random part of a new name that begins with `prefix`: random letters and digits, then the
// check of the name so far, which tells a sweep that karvo made it.
std::string random_suffix(std::string_view prefix) {
    unsigned char bytes[TEMPORARY_RANDOM_LENGTH - TEMPORARY_CHECK_LENGTH];
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop carries on from
    // what it already has.
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        got += static_cast<std::size_t>(r);
    }
    std::string s;
    for (unsigned char b : bytes) s += TEMPORARY_ALPHABET[b % TEMPORARY_ALPHABET.size()];
    // The check is computed over prefix and random letters together, so it vouches for the whole
    // name and not for the suffix alone.
    return s + temporary_name_check(fmt::format("{}{}", prefix, s));
}

}  // namespace

std::string temporary_prefix_beside(std::string_view target_name) {
    // The fixed parts take 1 + 7 bytes, so a target name cut to 200 gives at most 208 and leaves
    // 47 of a 255-byte NAME_MAX for the random part. Targets that share their first 200 bytes
    // share a prefix, and so a shape.
    return fmt::format(".{}.karvo-", target_name.substr(0, 200));
}

TemporaryShape unique_name_shape(TemporaryKind kind, std::string_view prefix) {
    return std::move(TemporaryShape(kind).text(prefix).random());
}

TemporaryShape temporary_shape_beside(std::string_view target_name) {
    return unique_name_shape(TemporaryKind::File, temporary_prefix_beside(target_name));
}

std::optional<std::uint64_t> file_attributes(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, 0, &st) != 0) return std::nullopt;
    // A bit outside the mask is one the filesystem does not report: it reads as clear here, which
    // is not the same as known to be unset.
    return st.stx_attributes & st.stx_attributes_mask;
}

bool append_only_folder(int dir) {
    // Attributes that cannot be read pass: the creation will say what is wrong.
    return (file_attributes(dir).value_or(0) & STATX_ATTR_APPEND) != 0;
}

void refuse_append_only_folder(int dir) {
    if (append_only_folder(dir)) throw IoError::from_errno(EPERM);
}

CreatedFile create_temporary_beside(int dir, const std::filesystem::path& shown, std::string_view target_name) {
    // Sweep and creation derive from the same prefix, so a leftover of this call has the shape
    // that a later call for the same target looks for.
    sweep_stale_temporaries(dir, shown, {temporary_shape_beside(target_name)});
    return create_unique_file_at(dir, shown, temporary_prefix_beside(target_name));
}

namespace {

constexpr std::string_view kTempPrefix = ".karvo-";

}  // namespace

TempFile::TempFile() {
    const std::filesystem::path dir = temp_dir();
    sweep_stale_temporaries(dir, unique_name_shape(TemporaryKind::File, kTempPrefix));
    CreatedFile file = create_unique_file(dir, kTempPrefix);
    path_ = std::move(file.path);
    fd_ = file.fd;
    held_ = std::move(file.held);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), held_(std::move(other.held_)) {
    // A moved-from path has unspecified content, so it is cleared by hand. Otherwise both
    // destructors could unlink the file, and without the -1 both would close a descriptor number
    // that may by then belong to something else.
    other.path_.clear();
    other.fd_ = -1;
}

TempFile::~TempFile() {
    // The descriptor is closed even after release(), which only gives up the removal. held_ is
    // destroyed after this body, so the registry entry outlasts the unlink.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view data) {
    if (fd_ < 0) throw IoError::from_errno(EBADF);
    // ftruncate does not move the offset: without the lseek, a second write after one of 10 bytes
    // would start at offset 10, behind 10 zero bytes.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) throw IoError::last_os_error();
    write_fd(fd_, data);
    if (::fsync(fd_) != 0) throw IoError::last_os_error();
}

CreatedFile create_unique_file_at(int dir, const std::filesystem::path& shown, std::string_view prefix,
                                  int access) {
    refuse_append_only_folder(dir);
    for (int attempt = 0;; ++attempt) {
        std::string name = fmt::format("{}{}", prefix, random_suffix(prefix));
        // O_EXCL: nothing that stands at the name, a planted link above all, is followed or reused.
        UniqueFd fd(::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd) {
            std::filesystem::path path = shown / name;
            HeldTemporary held(path, TemporaryKind::File, fd.get());
            // 0600 exactly, whatever the umask took: no other user reads what is written in it.
            if (::fchmod(fd.get(), 0600) != 0) {
                // Kept because unlinkat may overwrite errno before it is reported.
                const int err = errno;
                ::unlinkat(dir, name.c_str(), 0);
                throw IoError::from_errno(err);
            }
            // From here the caller must close the descriptor, which CreatedFile holds as a plain
            // int.
            return {std::move(path), fd.release(), std::move(held)};
        }
        // Only a taken name is worth another draw, and attempts 0 to 100 allow 101 of them; any
        // other error ends the loop at once.
        if (errno != EEXIST || attempt >= 100) throw IoError::last_os_error();
    }
}

CreatedFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix) {
    // The folder's descriptor is a temporary that lives until the full expression ends, so it
    // stays open for the whole call.
    return create_unique_file_at(open_folder_path(dir).get(), dir, prefix);
}

void mark_temporary_folder(int fd) {
    UniqueFd marker(::openat(fd, std::string(TEMPORARY_MARKER).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!marker || ::fchmod(marker.get(), 0600) != 0) throw IoError::last_os_error();
    // Closed by hand rather than by the UniqueFd, so that an error from close reaches the caller.
    if (::close(marker.release()) != 0) throw IoError::last_os_error();
}

void unmark_temporary_folder(int fd) {
    if (::unlinkat(fd, std::string(TEMPORARY_MARKER).c_str(), 0) != 0) throw IoError::last_os_error();
}

CreatedFolder create_unique_folder(const std::filesystem::path& dir, std::string_view prefix) {
    const UniqueFd at = open_folder_path(dir);
    return create_unique_folder_at(at.get(), dir, prefix);
}

CreatedFolder create_unique_folder_at(int at, const std::filesystem::path& dir, std::string_view prefix) {
    refuse_append_only_folder(at);
    for (int attempt = 0;; ++attempt) {
        const std::string name = fmt::format("{}{}", prefix, random_suffix(prefix));
        // 0700 exactly, whatever the umask took, once proven the folder made.
        std::optional<UniqueFd> made = make_new_folder_at(at, dir, name, 0700);
        // An empty result is treated as a taken name and drawn again, with EEXIST thrown after 101
        // tries.
        if (!made) {
            if (attempt >= 100) throw IoError::from_errno(EEXIST);
            continue;
        }
        UniqueFd fd = std::move(*made);
        std::filesystem::path path = dir / name;
        HeldTemporary held(path, TemporaryKind::Folder, fd.get());
        try {
            // Marked before anything else is made in it.
            mark_temporary_folder(fd.get());
        } catch (...) {
            // A failed cleanup is swallowed so that the rethrow below passes on the error that
            // stopped the marking. held lies outside the try, so its entry lasts until the removal
            // has been tried.
            try {
                remove_tree_at(at, name, dir);
            } catch (const IoError&) {
            }
            throw;
        }
        return {std::move(path), std::move(fd), std::move(held)};
    }
}

TempDir::TempDir(std::string_view what) {
    const std::filesystem::path dir = temp_dir();
    const std::string prefix = fmt::format("{}{}-", kTempPrefix, what);
    sweep_stale_temporaries(dir, unique_name_shape(TemporaryKind::Folder, prefix));
    CreatedFolder folder = create_unique_folder(dir, prefix);
    path_ = std::move(folder.path);
    // The folder's descriptor is not kept: it closes when this constructor returns, and the
    // destructor removes the tree by its path.
    held_ = std::move(folder.held);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), held_(std::move(other.held_)) {
    other.path_.clear();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    if (!remove_temporary_tree(path_, ec))
        log::warn("karvo::fs", fmt::format("Could not remove {}: {}", path_.string(), os_error_text(ec.value())));
}

std::filesystem::path temp_dir() {
    // Read afresh at each call, so a changed TMPDIR affects later temporaries only; existing ones
    // keep the path they were made with.
    const char* t = std::getenv("TMPDIR");
    if (t != nullptr && *t != '\0') return t;
    return "/tmp";
}

}  // namespace karvo
