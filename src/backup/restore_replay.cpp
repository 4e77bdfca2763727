#include "backup/restore_replay.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <variant>

#include "backup/destinations.hpp"
#include "backup/restore_failure.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_folders.hpp"
#include "backup/sources.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"

namespace karvo::backup::journal {

namespace stdfs = std::filesystem;

namespace {

// The journal `mark` of the staging directory open at `dir`, when the operator wrote it
// (operators_own) and no one else may change it: a journal names files that root renames over
// others.
enum class JournalRead { Missing, Untrusted, Unreadable };
std::variant<std::string, JournalRead> read_journal(const SafeDir& dir, const char* mark) {
    try {
        const std::optional<struct stat> st = dir.stat(mark);
        if (!st) return JournalRead::Missing;
        UniqueFd fd = dir.open_regular(mark);
        struct stat fst {};
        if (::fstat(fd.get(), &fst) != 0) return JournalRead::Unreadable;
        if (!written_by_operator(fst)) return JournalRead::Untrusted;
        return read_to_limit(fd.get(), max_journal_bytes());
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP) return JournalRead::Untrusted;  // a link at the mark's name
        return JournalRead::Unreadable;
    }
}

// How a committed journal's files stand now: the first of its names that changed since it was
// written (a file still to place whose final name is no longer as planned, a placed one that no
// longer has the size and time it was given, a folder where a tree is still to move, a folder that
// cannot be reached), and how many of its files are in place.
struct Standing {
    std::optional<stdfs::path> changed;
    std::size_t placed = 0;
    std::size_t total = 0;
};

Standing standing_of(const Journal& j, int staging, const RootDirs& roots) {
    Standing s;
    auto changed = [&](std::size_t folder, const std::string& name) {
        if (!s.changed) s.changed = j.path_of(folder) / name;
    };
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const Journal::File& f = j.files[i];
        ++s.total;
        const int dir = cursor.open(f.folder);
        if (dir < 0) {
            changed(f.folder, f.name);
            continue;
        }
        struct stat hidden {
        }, final_st{};
        const bool pending = ::fstatat(dir, j.hidden(i).c_str(), &hidden, AT_SYMLINK_NOFOLLOW) == 0;
        const bool there = ::fstatat(dir, f.name.c_str(), &final_st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool absent = !there && errno == ENOENT;
        if (!pending) ++s.placed;
        const bool as_left = pending ? (f.before ? there && planned_state(final_st) == *f.before : absent)
                                     : there && placed_state(final_st) == f.placed;
        if (!as_left) changed(f.folder, f.name);
    }
    // An account file still to be set aside is as it was kept: one put there since is nobody's to
    // remove.
    if (j.keep && roots[j.keep->root]) {
        for (const std::string& name : j.keep->set_aside) {
            struct stat st {};
            if (::fstatat(roots[j.keep->root]->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                kept_links_of(*roots[j.keep->root], name, j.keep->when).empty())
                changed(j.keep->root, name);
        }
    }
    for (const Journal::Move& m : j.moves) {
        s.total += m.files;
        struct stat st {};
        if (::fstatat(staging, tree_name(m.tree).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            s.placed += m.files;  // moved before
            continue;
        }
        const int dir = cursor.open(j.parent(m.folder));
        if (dir < 0 || ::fstatat(dir, j.name(m.folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT)
            changed(j.parent(m.folder), j.name(m.folder));
    }
    return s;
}

// The names in `place` that a restore's staging directory may have (or a hidden name of a file a
// journal lists), read once. Throws KarvoError Io.
std::vector<std::string> staging_names(const SafeDir& place) {
    std::vector<std::string> names;
    try {
        for (std::string& n : place.entries())
            if (std::string_view(n).starts_with(kRestoreNamePrefix)) names.push_back(std::move(n));
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
    return names;
}

void leave_staging(const stdfs::path& path, std::string_view why) {
    log::warn(kRestoreLog, fmt::format("Leaving {}: {}", shown(path), why));
}

void replay_one(const SafeDir& place, const std::string& name, const Replay& replay) {
    const stdfs::path path = place.path() / name;
    UniqueFd dir(::openat(place.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;  // a hidden name a journal lists, or gone
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) os_failure();
        log::debug(kRestoreLog, fmt::format("{} belongs to a restore that runs", shown(path)));
        return;
    }
    struct stat dst {};
    if (::fstat(dir.get(), &dst) != 0) os_failure();
    if (!operators_own(dst)) {
        leave_staging(path, "it belongs to another user");
        return;
    }
    const SafeDir staging = SafeDir::of_descriptor(dir.get(), path);
    for (const char* mark : {kCommit, kPlan}) {
        const bool committed = mark == std::string_view(kCommit);
        std::variant<std::string, JournalRead> text = read_journal(staging, mark);
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Missing) continue;
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Untrusted) {
            leave_staging(path, "its journal is owned by another user or writable by others");
            return;
        }
        std::optional<Journal> j;
        if (text.index() == 0) j = decode(std::get<std::string>(text));
        if (j && replay.mine && !replay.mine(*j)) return;
        if (!j && !committed) break;  // a plan cut short: nothing was prepared yet
        std::optional<std::vector<stdfs::path>> roots;
        if (j) roots = replay.roots(*j);
        if (!j || !roots || !sound(*j, *roots)) {
            leave_staging(path, "its journal is not one of a restore into this node's folders");
            return;
        }
        const RootDirs dirs = reach_roots(*roots);
        if (committed) {
            // Finished only over files still as it left them: put over work done since on the mix,
            // the old backup would destroy newer data.
            std::string why;
            if (j->version < 2) {
                why = "its journal predates this version of karvo";
            } else if (const Standing st = standing_of(*j, dir.get(), dirs); st.changed) {
                why = fmt::format("{} changed since; {} of its {} files had been put in place",
                                  shown(*st.changed), st.placed, st.total);
                if (j->id != replay.restoring)
                    why += fmt::format("; run karvo backup restore {} again to restore it whole",
                                       utf8_lossy(j->id));
            }
            if (why.empty()) {
                replay.before_finish(*j);
                finish(*j, dir.get(), dirs, replay.rename);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog, "Finished the interrupted restore of " + utf8_lossy(j->id));
            } else {
                take_back(*j, dir.get(), dirs);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog, fmt::format("Took back the rest of the interrupted restore of {}: {}",
                                                   utf8_lossy(j->id), why));
            }
        } else {
            take_back(*j, dir.get(), dirs);
            remove_staging(dir.get(), place, name);
            log::warn(kRestoreLog, "Took back the interrupted restore of " + utf8_lossy(j->id));
        }
        return;
    }
    // Nothing a journal names to take back (or a plan cut short, before which nothing was prepared):
    // the folder goes only when it proves to be a staging directory karvo made, as the sweep of
    // temporaries knows one, by its name's check and its marker; or, killed before its marker,
    // empty and as the maker leaves it (unmarked_temporary_folder), by rmdir alone. An operator's
    // look-alike stays.
    if (unique_name_shape(TemporaryKind::Folder, kRestoreNamePrefix).matches(name)) {
        if (temporary_marker(dir.get())) {
            remove_staging(dir.get(), place, name);
            return;
        }
        if (unmarked_temporary_folder(dst) && ::unlinkat(place.fd(), name.c_str(), AT_REMOVEDIR) == 0) return;
    }
    leave_staging(path, "it holds no journal and is not a staging directory of karvo's");
}

}  // namespace

std::vector<StagedRestore> staged_restores(const SafeDir& place) {
    std::vector<StagedRestore> found;
    for (const std::string& name : staging_names(place)) {
        // A hidden name of a file that a journal lists is no folder.
        UniqueFd dir(::openat(place.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) continue;
        StagedRestore r;
        r.staging = place.path() / name;
        struct stat dst {};
        r.foreign = ::fstat(dir.get(), &dst) != 0 || !operators_own(dst);
        const SafeDir staging = SafeDir::of_descriptor(dir.get(), r.staging);
        for (const char* mark : {kCommit, kPlan}) {
            std::variant<std::string, JournalRead> text = read_journal(staging, mark);
            if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Missing) continue;
            if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Untrusted) r.foreign = true;
            r.committed = mark == std::string_view(kCommit);
            if (text.index() == 0) r.journal = decode(std::get<std::string>(text));
            break;
        }
        // A commit mark whose journal cannot be read is left by the replay too.
        if (r.committed && !r.journal) r.foreign = true;
        found.push_back(std::move(r));
    }
    return found;
}

void replay_journals(const std::vector<const SafeDir*>& places, const Replay& replay) {
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const SafeDir* place : places) {
        struct stat st {};
        if (::fstat(place->fd(), &st) != 0) os_failure();
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        for (const std::string& n : staging_names(*place)) replay_one(*place, n, replay);
    }
}

}  // namespace karvo::backup::journal
