/*
 * Turns errno values and caught errors into the KarvoError a restore throws, with restore_failed
 * going through restore_failure so both word a failure alike.
 */
#include "backup/restore_failure.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/cleanup.hpp"
#include "base/file_error.hpp"
#include "base/utf8.hpp"

namespace karvo::backup {

void os_failure(int err) { throw KarvoError::io(IoError::from_errno(err)); }
// Call it straight after the failed call, before anything else can overwrite errno.
void os_failure() { os_failure(errno); }

// For messages only: bytes that are not UTF-8 are replaced, so the result may not open the file.
std::string shown(const std::filesystem::path& p) { return utf8_lossy(p.string()); }

KarvoError restore_failure(const std::string& member, const std::filesystem::path& into,
                           const KarvoError& e) {
    // An error already wrapped here passes unchanged, so nested restoring calls keep the innermost
    // member and path.
    if (e.kind() != KarvoError::Kind::Io) return e;
    return KarvoError::backup(
        change_refusal(member.empty() ? std::string("Cannot write") : "Cannot restore " + member + ":", into, e.detail()));
}

void restore_failed(const std::string& member, const std::filesystem::path& into, int err) {
    throw restore_failure(member, into, KarvoError::io(IoError::from_errno(err)));
}

void stop_if_signalled() {
    if (cleanup_under_way()) throw KarvoError::backup("Restore stopped by a signal");
}

void too_many_for_one_journal(const std::string& id) {
    throw KarvoError::backup(fmt::format("Restore of {} names too many files for one journal", id));
}

}  // namespace karvo::backup
