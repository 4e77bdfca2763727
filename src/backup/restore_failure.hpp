// How a restore tells what stopped it: the failures of its own calls name the member and the folder
// they were for, and a signal stops the work before its commit mark.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace karvo::backup {

inline constexpr std::string_view kRestoreLog = "karvo_backup::restore";

[[noreturn]] void os_failure(int err);
[[noreturn]] void os_failure();

std::string shown(const std::filesystem::path& p);

// The restore's own call failed for `member` (empty: for no one member) on `path`, the file or folder
// it could not change: an Io failure becomes Backup "Cannot restore {member}: {path}: {cause}", or
// "Cannot write {path}: {cause}", the cause said once, so that a failure among many files says which
// one it met. Any other error is returned as it is.
KarvoError restore_failure(const std::string& member, const std::filesystem::path& into, const KarvoError& e);
[[noreturn]] void restore_failed(const std::string& member, const std::filesystem::path& into, int err);

// Runs `f`, one of the restore's own calls for `member` on `into`: its failure is said as
// restore_failure says it.
template <class F>
decltype(auto) restoring(const std::string& member, const std::filesystem::path& into, F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw restore_failure(member, into, KarvoError::io(e));
    } catch (const KarvoError& e) {
        throw restore_failure(member, into, e);
    }
}

// Before the commit mark, a signal whose cleanup waits for the restore (HeldWork) stops the
// preparation at the next file or copied chunk: what was prepared is taken back, and karvo then
// ends by the signal, so the text is never shown.
void stop_if_signalled();

[[noreturn]] void too_many_for_one_journal(const std::string& id);

}  // namespace karvo::backup
