// Temporaries: the one maker of the hidden names karvo writes under before a file or folder takes
// its own name, and the shapes by which a sweep knows those names karvo's (house rule 8, "nothing is
// left behind, nothing else is taken"). Every temporary is made exclusively, with a random part that
// carries its own check, and entered in the registry of temporaries by its maker.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cleanup.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

// The name prefix of a temporary file beside the target named `target_name` (".<name>.karvo-", a
// long name cut so that the whole stays within NAME_MAX), and the shape a sweep knows it by.
std::string temporary_prefix_beside(std::string_view target_name);
TemporaryShape temporary_shape_beside(std::string_view target_name);

// A file created exclusively (O_EXCL) with an unpredictable name ".karvo-XXXXXX" in TMPDIR (else
// /tmp), mode 0600, held in the registry of temporaries; the files of that shape that killed runs
// left are swept first. The file is removed when the value is destroyed unless release() was called.
class TempFile {
public:
    // Throws IoError.
    TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Open for reading and writing (mkostemp's), until the value is destroyed.
    int fd() const { return fd_; }
    // Writes the whole content and fsyncs it. Throws IoError.
    void write(std::string_view data);
    void release() {
        path_.clear();
        held_.release();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    HeldTemporary held_;
};

// A new file "<prefix><random part>" in `dir` (TEMPORARY_RANDOM_LENGTH letters and digits ending in
// their check, by which a sweep knows the name karvo's), created exclusively (O_EXCL, so no link is
// followed and nothing is replaced) with mode 0600 whatever the umask, opened for writing, and
// entered in the registry of temporaries. It keeps that mode, which lets no other user read what
// is written, until it takes its own name: the caller gives it its final mode just before. The
// caller owns the descriptor, and keeps `held` until the file is committed (renamed to its own
// name) or removed. A folder that could do neither is refused first (refuse_append_only_folder).
// Throws IoError.
struct CreatedFile {
    std::filesystem::path path;
    int fd = -1;
    HeldTemporary held{};
};
CreatedFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix);
// The same in the folder open at `dir` (an O_PATH descriptor will do), which `shown` names: the one
// maker of a temporary file's name, all others call it. `access` is O_WRONLY, or O_RDWR for a maker
// that reads back through the descriptor what it wrote (a bundle copied on from the file it made).
CreatedFile create_unique_file_at(int dir, const std::filesystem::path& shown, std::string_view prefix,
                                  int access = O_WRONLY);

// The shape of the names create_unique_file and create_unique_folder make with `prefix`, by which a
// sweep knows their leftovers.
TemporaryShape unique_name_shape(TemporaryKind kind, std::string_view prefix);

// The temporary beside the target `target_name` in the folder open at `dir` (`shown` names it),
// made by create_unique_file_at with temporary_prefix_beside, after the hour-old ones that killed
// writes of the same target left are swept. Every atomic write of a file makes its temporary here.
// Throws IoError.
CreatedFile create_temporary_beside(int dir, const std::filesystem::path& shown, std::string_view target_name);
// An append-only folder (chattr +a) takes a new file or folder but neither renames it nor lets it
// be removed: a temporary made there would stay for good. Refused before it is made (by
// create_unique_file_at and create_unique_folder_at), as its rename would be: IoError "Operation not
// permitted (os error 1)". A folder whose attributes cannot be read passes.
void refuse_append_only_folder(int dir);
// Whether the folder open at `dir` is such a folder, for a maker that has a way without a name of
// its own there: an operator's output made in place, a lock taken on the file itself. False where
// its attributes cannot be read.
bool append_only_folder(int dir);
// The attributes the kernel reports of the file open at `fd` (an O_PATH descriptor will do), those
// it supports alone (STATX_ATTR_APPEND, STATX_ATTR_IMMUTABLE, ...); nullopt where statx fails, errno
// telling why.
std::optional<std::uint64_t> file_attributes(int fd);

// A new folder "<prefix><random part>" in `dir` (drawn as create_unique_file draws it), made by
// SafeDir's maker (make_new_folder_at: proven the one made, then mode 0700 whatever the umask), its
// TEMPORARY_MARKER made first thing in it (mark_temporary_folder), open, and entered in the registry
// of temporaries. The caller keeps `held` until the folder is removed or has taken a lasting name,
// just before which it takes the marker away (unmark_temporary_folder). An append-only folder is
// refused first. Throws IoError ("<path> was replaced while it was made"...).
struct CreatedFolder {
    std::filesystem::path path;
    UniqueFd fd;
    HeldTemporary held{};
};
CreatedFolder create_unique_folder(const std::filesystem::path& dir, std::string_view prefix);
// The same in the folder open at `dir` (an O_PATH descriptor will do), which `shown` names: the one
// maker of a temporary folder's name, all others call it.
CreatedFolder create_unique_folder_at(int dir, const std::filesystem::path& shown, std::string_view prefix);

// Marks the folder open at `fd`, just made by this run and still empty, as a temporary: its
// TEMPORARY_MARKER, empty, 0600, made exclusively. Throws IoError.
void mark_temporary_folder(int fd);
// Takes the marker away from the folder open at `fd`, which is about to take a lasting name: from
// then on no sweep takes it for a leftover. Throws IoError.
void unmark_temporary_folder(int fd);

// A directory created with an unpredictable name ".karvo-<what>-XXXXXX" in TMPDIR (else /tmp), as
// create_unique_folder makes it (mode 0700, marked), held in the registry of temporaries, removed
// with everything in it when the value is destroyed (a removal that fails is logged as a warning).
// The folders of that shape that killed runs left are swept first.
class TempDir {
public:
    // Throws IoError.
    explicit TempDir(std::string_view what);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    HeldTemporary held_;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace karvo
