// Putting a new executable in place of an installed one, the same way for karvo itself and for the
// components: the new file is written beside the old one and proven to start before anything else
// changes, so a failed update leaves the installed program and its rollback target as they were.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/file_lock.hpp"

namespace karvo::update {

// The path with its file-name extension replaced, or added when it has none ("karvo" gives
// "karvo.bak", "karvo.old" gives "karvo.bak"); a name that starts with its only dot has none.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Refuses an executable whose path is that of its own .bak, .new or .rollback file (karvo started as
// "karvo.bak"): an update would write its backup over itself, and a rollback would swap the backup
// over the only copy. Throws KarvoError::update("<P> is named like its own .bak, .new or .rollback
// file").
void refuse_side_file_name(const std::filesystem::path& executable);

// "<executable> --version" must exit 0 within 10 s: the check of a new executable before it is put in
// place and of a backup before it is put back. Throws KarvoError::update("<prefix>: <status>"), the
// status as "exit status: 3", "signal: 11 (SIGSEGV)", "<shown> --version did not finish within
// 10 s and was stopped" or the system's error; an exit or signal is followed by the first line of
// its standard error that holds more than white space, trimmed, where there is one ("exit status:
// 127 (<line>)"), and of a longer line its first 200 bytes and "..." (utf8_shortened). `shown` names
// the file where `executable` is another way to it (TrustedFile::program); empty, `executable` names
// itself.
void verify_starts(const std::filesystem::path& executable, std::string_view prefix,
                   const std::filesystem::path& shown = {});

struct ReplaceTexts {
    std::string_view write_failed;   // "Failed to write new binary", followed by the .new's path
    std::string_view rename_failed;  // "Failed to replace binary", followed by the program's path
    // The release asset the content came from, named where it fails to start: a file of the
    // release taken for the program says which.
    std::string_view source;
};

// The lock of an installed executable (FileLock::take, beside its final file when it is a link),
// held by an update or rollback over its whole run: two runs would swap each other's .new and .bak.
// With `make_parent` its folder is made first ("Failed to create directory: "); an executable whose
// folder is not there gives nullopt, as it has nothing to swap, and so does one that is absent from
// a folder where this user may make no file (EACCES, EPERM, EROFS): the write or rename that follows
// fails with its own text. Every failure is KarvoError::update: another run's hold as FileLock::take
// words it, any other "Failed to lock <executable>: <cause>".
std::optional<FileLock> lock_executable(const std::filesystem::path& executable, bool make_parent);

// Installs `content` at `target`, in a folder that is there (lock_executable makes it), every step
// taken in that folder opened once (SafeDir):
//   0. a mount point at `target` (a program bound over its name) is refused before anything is
//      written ("<rename_failed>: <target> is a mount point; karvo replaces this file whole"), and
//      so is an append-only folder, where a .new once written could not be removed ("<write_failed>
//      <new>: <folder> is append-only (chattr +a): a <name>.new written there could not be removed
//      again");
//   1. <target>.new is created (O_EXCL, no link followed) with mode 0755, written and fsynced
//      ("<write_failed> <new>: ", "Failed to set permissions of <new>: "), and held on a read
//      descriptor of its own, never opened again by its name;
//   2. that very file must answer "--version" with status 0 within 10 s ("Failed to verify new
//      binary: <status>", with a source "Failed to verify new binary from <source>: <status>"), run
//      as the rollback runs a backup (TrustedFile::program by the rule beside `target`): by its name
//      where the folders on the way guard it, else by karvo's descriptor;
//   3. when `target` exists (a link is followed), its contents are kept as <target>.bak with its
//      mode ("Failed to create backup: "), logged as "Created backup at <path>" under `log_target`;
//      unless it holds `content` byte for byte already (a forced re-run of the same release): the
//      .bak, the way back to the release before, is kept then, logged as "Not backing up <target>:
//      it already holds this release";
//   4. <target>.new is put over `target` ("<rename_failed> <target>: "), exchanged with it where the
//      file system can, and the folder fsynced.
// Before step 3 and step 4, and after step 4, the .new's name must hold the file written (a member
// of the folder's group may rename another over it): else the update fails "<verify prefix>: <new>
// was replaced while it was checked", and what was renamed there is not installed (exchanged back,
// or, where nothing stood at `target`, removed). Every failure is KarvoError::update with the
// system's text after the prefix, and removes .new.
void replace_executable(const std::filesystem::path& target, std::string_view content,
                        std::string_view log_target, const ReplaceTexts& texts);

}  // namespace karvo::update
