#include "backup/restore_finish.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "backup/restore_failure.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "keys/key_set.hpp"

namespace karvo::backup::journal {

namespace stdfs = std::filesystem;

int system_rename(int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); }

namespace {

// Puts what the staged folder open at `from` holds into the folder open at `to`, one by one: folders
// made where missing (with the staged one's owner), files renamed over their final names. For a
// staged tree whose place a folder took meanwhile. Both trees are walked side by side by the one
// walk of a tree (base/tree_walk.hpp), at any depth with a few descriptors, each way up proven on
// both sides: a folder of the target moved meanwhile stops the merge there. Returns 0, or the error
// number.
int merge_tree(int from, int to) {
    try {
        TreeWalk staged(from, {});
        FolderTrail target(to);
        for (;;) {
            switch (staged.next()) {
                case TreeWalk::Step::End:
                    return 0;
                case TreeWalk::Step::Moved:
                    return ENOENT;
                case TreeWalk::Step::Left:
                    if (!target.up()) return ENOENT;
                    break;
                case TreeWalk::Step::Entry: {
                    const char* n = staged.name().c_str();
                    struct stat st {};
                    if (::fstatat(staged.dir(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                    if (!S_ISDIR(st.st_mode)) {
                        if (::renameat(staged.dir(), n, target.fd(), n) != 0) return errno;
                        break;
                    }
                    if (::mkdirat(target.fd(), n, st.st_mode & 07777) == 0) {
                        if (::fchownat(target.fd(), n, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
                            return errno;
                    } else if (errno != EEXIST) {
                        return errno;
                    }
                    if (const int err = target.down(n)) return err;
                    if (staged.enter() != TreeWalk::Entered::Yes) return ENOENT;
                    break;
                }
            }
        }
    } catch (const IoError& e) {
        return e.raw_os_error().value_or(EIO);
    }
}

SystemTime keep_stamp(const Journal::Keep& keep) { return SystemTime(std::chrono::seconds(keep.when)); }

// Whether file `i` of the journal is the private key of its keys folder, before which the account
// files the key sets aside go.
bool sets_aside_before(const Journal& j, std::size_t i) {
    return j.keep && !j.keep->set_aside.empty() && j.files[i].folder == j.keep->root &&
           j.files[i].name == keys::kNodeKeyFiles.front();
}

}  // namespace

std::vector<std::string> kept_links_of(const SafeDir& keys, const std::string& name, std::int64_t when) {
    std::vector<std::string> links;
    struct stat at {};
    if (::fstatat(keys.fd(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return links;
    const std::string first = replaced_name(name, SystemTime(std::chrono::seconds(when)));
    std::vector<std::string> names;
    try {
        names = keys.entries();
    } catch (const IoError&) {
        return links;
    }
    for (std::string& n : names) {
        if (!n.starts_with(first)) continue;
        // The first kept name, or one of a later run of the same second: "-" and its number.
        const std::string_view rest = std::string_view(n).substr(first.size());
        if (!rest.empty() && (rest.size() < 2 || rest[0] != '-' ||
                              rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
            continue;
        struct stat st {};
        if (::fstatat(keys.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == at.st_dev &&
            st.st_ino == at.st_ino)
            links.push_back(std::move(n));
    }
    return links;
}

std::vector<stdfs::path> keep_replaced_keys(Journal& j, const RootDirs& roots) {
    std::vector<stdfs::path> kept;
    if (!j.keep || !roots[j.keep->root]) return kept;
    const SafeDir& keys = *roots[j.keep->root];
    const SystemTime when = keep_stamp(*j.keep);
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        Journal::File& f = j.files[i];
        if (f.folder != j.keep->root) continue;
        // Judged against the file that goes in: one put back as it was replaces nothing.
        const UniqueFd staged(::openat(keys.fd(), j.hidden(i).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::optional<int> fd = staged ? std::optional<int>(staged.get()) : std::nullopt;
        const std::optional<std::string> name = keep_replaced_file(keys, f.name, when, fd);
        if (!name) continue;
        kept.push_back(keys.path() / *name);
        // A link changes the file's ctime: the state the next restore must find is the new one.
        struct stat st {};
        if (::fstatat(keys.fd(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw write_failure(keys.path() / f.name, IoError::last_os_error());
        f.before = planned_state(st);
    }
    for (const std::string& name : j.keep->set_aside)
        if (const std::optional<std::string> k = keep_replaced_file(keys, name, when))
            kept.push_back(keys.path() / *k);
    return kept;
}

void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename, Renamed renamed) {
    std::size_t total = j.files.size();
    for (const Journal::Move& m : j.moves) total += m.files;
    std::size_t done = 0;
    // Named by the file (or the moved folder) it stopped at: the one to look at before the rerun.
    auto stopped = [&](int err, const stdfs::path& at) {
        throw KarvoError::backup(fmt::format(
            "Restore of {} stopped after {} of {} files, at {}: {}; run karvo backup restore {} again to "
            "finish it",
            utf8_lossy(j.id), done, total, shown(at), os_error_text(err), utf8_lossy(j.id)));
    };
    std::set<std::size_t> touched;
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const Journal::File& f = j.files[i];
        const int dir = cursor.open(f.folder);
        if (dir < 0) stopped(errno, j.path_of(f.folder) / f.name);
        const std::string hidden = j.hidden(i);
        struct stat st {};
        if (renamed == Renamed::Some && ::fstatat(dir, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) stopped(errno, j.path_of(f.folder) / f.name);
            ++done;
            continue;
        }
        // The old account's files go right before its new private key, each only once its kept
        // copy stands: one put there since the keeping is nobody's to remove.
        if (sets_aside_before(j, i)) {
            for (const std::string& name : j.keep->set_aside) {
                if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) stopped(errno, j.path_of(f.folder) / name);
                    continue;
                }
                if (kept_links_of(*roots[j.keep->root], name, j.keep->when).empty())
                    stopped(EEXIST, j.path_of(f.folder) / name);
                if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                    stopped(errno, j.path_of(f.folder) / name);
            }
        }
        if (rename(dir, hidden.c_str(), f.name.c_str()) != 0) stopped(errno, j.path_of(f.folder) / f.name);
        touched.insert(f.folder);
        ++done;
    }
    for (const Journal::Move& m : j.moves) {
        const std::size_t above = j.parent(m.folder);
        // The moved folder's path is built only where a failure shows it: most moves succeed.
        const auto stop = [&](int err) { stopped(err, j.path_of(m.folder)); };
        const int dir = cursor.open(above);
        if (dir < 0) stop(errno);
        const std::string staged = tree_name(m.tree);
        const char* name = j.name(m.folder).c_str();
        int err = ::renameat2(staging, staged.c_str(), dir, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (err == EINVAL || err == ENOSYS) {  // a file system without a rename that never replaces
            struct stat st {};
            err = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0   ? EEXIST
                  : ::renameat(staging, staged.c_str(), dir, name) == 0 ? 0
                                                                        : errno;
        }
        if (err == EEXIST) {
            UniqueFd from(::openat(staging, staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from) stop(errno);
            const int to = cursor.open(m.folder);
            if (to < 0) stop(errno);
            if (const int merge_err = merge_tree(from.get(), to)) stop(merge_err);
        } else if (err != 0 && err != ENOENT) {  // gone: moved before
            stop(err);
        }
        touched.insert(above);
        done += m.files;
    }
    for (const std::size_t folder : touched) {
        const int dir = cursor.open(folder);
        if (dir < 0 || !sync_dir_fd(dir))
            log::warn(kRestoreLog,
                      fmt::format("Could not sync {}: {}", shown(j.path_of(folder)), os_error_text(errno)));
    }
}

void take_back(const Journal& j, int staging, const RootDirs& roots) {
    // A kept copy that is still a link of the file at its name keeps nothing that would be lost.
    if (j.keep && roots[j.keep->root]) {
        const SafeDir& keys = *roots[j.keep->root];
        std::vector<std::string> names = j.keep->set_aside;
        for (const Journal::File& f : j.files)
            if (f.folder == j.keep->root) names.push_back(f.name);
        for (const std::string& name : names)
            for (const std::string& kept : kept_links_of(keys, name, j.keep->when))
                ::unlinkat(keys.fd(), kept.c_str(), 0);
    }
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const int dir = cursor.open(j.files[i].folder);
        if (dir >= 0) ::unlinkat(dir, j.hidden(i).c_str(), 0);
    }
    // A tree's top folder is karvo's only once its move happened, which left nothing of the tree in
    // the staging directory: a folder that stands there otherwise was made by someone else, whatever
    // the table says (a karvo before this one marked it made).
    std::vector<bool> made(j.folders.size(), false);
    for (std::size_t f = 0; f < j.folders.size(); ++f) made[f] = j.folders[f].made;
    for (const Journal::Move& m : j.moves) {
        struct stat st {};
        made[m.folder] =
            ::fstatat(staging, tree_name(m.tree).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    // Children come after their parents in the table: from its end, each folder is removed before the
    // one above it, from that one, and only when empty. A folder found missing tells that those
    // beneath it are (a tree never moved): they are not looked for again, whatever the depth.
    std::vector<bool> absent(j.folders.size(), false);
    for (std::size_t f = j.folders.size(); f-- > j.roots.size();) {
        if (!made[f] || absent[f]) continue;
        const int dir = cursor.open(j.folders[f].parent);
        if (dir >= 0) {
            ::unlinkat(dir, j.folders[f].name.c_str(), AT_REMOVEDIR);
        } else if (errno == ENOENT) {
            for (std::size_t n = j.folders[f].parent; n != FolderTree::kNone; n = j.folders[n].parent) {
                absent[n] = true;
                if (n == cursor.failed_at()) break;
            }
        }
    }
    // The folders on the way to a root, from their parents as the walk reaches them now: a later
    // root's are made beneath an earlier one's, and go first.
    for (std::size_t r = j.roots.size(); r-- > 0;) {
        stdfs::path made = j.roots[r];
        for (std::size_t k = 0; k < j.made_to_root[r] && made.has_relative_path();
             ++k, made = made.parent_path()) {
            try {
                const SafeDir parent = SafeDir::open(made.parent_path());
                ::unlinkat(parent.fd(), made.filename().c_str(), AT_REMOVEDIR);
            } catch (const IoError&) {
            }
        }
    }
}

void remove_staging(int staging, const SafeDir& parent, const std::string& name) {
    ::unlinkat(staging, kCommit, 0);
    ::unlinkat(staging, kPlan, 0);
    std::vector<std::string> names;
    try {
        names = SafeDir::of_descriptor(staging, parent.path() / name).entries();
    } catch (const IoError&) {
    }
    for (const std::string& n : names) {
        if (::unlinkat(staging, n.c_str(), 0) == 0 || errno != EISDIR) continue;
        try {
            remove_tree_at(staging, n, parent.path() / name);  // a staged tree
        } catch (const IoError&) {
        }
    }
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0)
        log::warn(kRestoreLog,
                  fmt::format("Could not remove {}: {}", shown(parent.path() / name), os_error_text(errno)));
}

}  // namespace karvo::backup::journal
