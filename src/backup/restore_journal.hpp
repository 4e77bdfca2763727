// The journal of a restore, which lets a restore that was killed or stopped half-way be finished or
// taken back by the next one, and the resolution of names beneath a restore's roots that both use.
//
// The journal is a file in the restore's staging directory: "plan" from the moment the restore
// knows what goes where until every file waits at its hidden name, "commit" from then on.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/unique_fd.hpp"

namespace karvo::backup::journal {

inline constexpr const char* kPlan = "plan";
inline constexpr const char* kCommit = "commit";
// Some hundred bytes a file: room for millions of files, and a bound for reading one back.
inline constexpr std::size_t kMaxJournalBytes = std::size_t{256} << 20;

// "a/b/c" -> "a/b"; "c" -> "".
std::string parent_of(const std::string& rel);
// "a/b/c" -> "c".
std::string last_of(const std::string& rel);
// Whether `path` is `base` or lies beneath it, component by component.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);
// Whether a component of the relative name begins with kRestoreNamePrefix.
bool has_restore_component(std::string_view rel);
// ".karvo-restore-" and 16 random hexadecimal digits.
std::string new_hidden_name();
// fsync of a directory; a file system that refuses it for directories (EINVAL) counts as done.
bool sync_dir_fd(int fd);

// Opens the directory `rel` (a normalised name: no "..", no empty component) beneath the directory
// open at `root`, as SafeDir::child with Reach::Beneath reaches it: links of the operator's own are
// followed while they stay beneath it (EXDEV otherwise), another user's link is refused (ELOOP).
// Returns -1 with errno set.
int open_dir_beneath(int root, const std::string& rel);

// A folder as the walk reaches it (SafeDir: the operator's links followed, another user's refused):
// the folder itself when it exists, else the nearest folder above it and the names to be made
// beneath that one, outermost first.
struct Reached {
    SafeDir folder;
    std::vector<std::string> missing;
    // The part of the path where a file (or a link to one) stands instead of a folder: nothing can be
    // made there, `folder` is the one above it.
    std::optional<std::filesystem::path> blocked;
    bool exists() const { return missing.empty() && !blocked; }
};
// Throws IoError: the walk's refusal (no error number), the walk's errors (ENOENT for a link of the
// operator's own that leads nowhere).
Reached reach(const std::filesystem::path& path);
// The same for a folder a restore works in: Backup "Cannot restore into {path}: {link} is a symbolic
// link owned by another user" for the walk's refusal, Io for its other failures.
Reached reach_for_restore(const std::filesystem::path& path);

// The folders made on the way to a root or a staging directory, each known by its parent's
// descriptor and its name: removed again, deepest first, when the restore fails before its commit
// mark (only while they are empty), unless kept.
class MadeDirs {
public:
    MadeDirs() = default;
    MadeDirs(const MadeDirs&) = delete;
    MadeDirs& operator=(const MadeDirs&) = delete;
    ~MadeDirs();
    void add(const SafeDir& parent, std::string name);
    void keep() { made_.clear(); }

private:
    std::vector<std::pair<SafeDir, std::string>> made_;
};

// Makes the missing folders of `r` (0777 less the umask, as mkdir(2) makes them), outermost first,
// each synced into its parent, and returns the folder reached. `owner(i)`: the owner of the i-th
// missing one, if any. Each made is entered in `made` when given. Throws IoError; ENOTDIR when a file
// blocks the way.
SafeDir make_missing(Reached r, const std::function<std::optional<FileOwner>(std::size_t)>& owner,
                     MadeDirs* made);

// fsync of the folder open at `dir` (an O_PATH descriptor will do), as sync_dir_fd counts it.
bool sync_folder(int dir);

// The directory `rel` beneath a root, opened once for a run of names in it.
class DirCache {
public:
    // -1 with errno set when it cannot be opened.
    int open(int root_fd, std::size_t root, const std::string& rel);

private:
    UniqueFd fd_;
    std::size_t root_ = 0;
    std::string rel_;
};

// A file's status as a restore planned around it: a final name's before its file is put there, or
// the size and time of the file put there (dev, ino and ctime then zero: a rename changes ctime).
struct PlannedState {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const PlannedState&) const = default;
};
PlannedState planned_state(const struct stat& st);
// Only the size and time: what a file put in place keeps.
PlannedState placed_state(const struct stat& st);

// What a restore does to its roots, as its journal holds it.
struct Journal {
    // 1: written by a karvo before the planned states; such a journal is never finished.
    int version = 2;
    std::string id;
    std::string type;
    std::string node;
    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> dirs;  // made by the restore, outermost first
    struct File {
        std::size_t root;
        std::string rel;
        std::string hidden;                  // in the final name's directory
        std::optional<PlannedState> before;  // the final name's as planned; nullopt: absent
        PlannedState placed;                 // the restored file's size and time
    };
    std::vector<File> files;
    // A folder that is not in the target, staged whole (a tree in the staging directory) and moved
    // into place in one rename: what a restore into an empty folder mostly does.
    struct Move {
        std::size_t root;
        std::string rel;     // the folder's name beneath the root
        std::string staged;  // the tree's name in the staging directory: "t" and digits
        std::size_t files;   // how many files it holds, for the count of a restore that stopped
    };
    std::vector<Move> moves;
};

// Whether `name` is the name a staged tree has in the staging directory ("t" and digits).
bool is_tree_name(std::string_view name);

// The journal's bytes. Throws nothing.
std::string encode(const Journal& j);

// The rename of a hidden name over its final name, both in the directory open at the first
// argument: 0, or -1 with errno set.
using RenameFn = std::function<int(int, const char*, const char*)>;
int system_rename(int dir, const char* from, const char* to);

// A journal's roots, in its order, as the walk reached them: absent where a root does not exist.
using RootDirs = std::vector<std::optional<SafeDir>>;

// The roots `paths` reached by the walk. Throws Backup "Cannot restore into {root}: {link} is a
// symbolic link owned by another user" for another user's link at a root or on the way; Io for the
// walk's other failures.
RootDirs reach_roots(const std::vector<std::filesystem::path>& paths);

// Whether some of a journal's renames may have been done: by a run that stopped (a replay), or by
// none yet (the run that just made its commit mark, which need not look first).
enum class Renamed { Some, None };

// The renames after the commit mark, in the folders of `roots` (the journal's): every hidden name
// over its final name (one that is gone was renamed before), then every staged tree of the staging
// directory open at `staging` moved to its place (one that is gone was moved before; where a folder
// stands there by now, its files go into it one by one). A failure throws Backup
// "Restore of {id} stopped after {n} of {m} files: {error}; run karvo backup restore {id} again to
// finish it", and the journal stays.
void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename,
            Renamed renamed = Renamed::Some);

// Takes back what a journal's preparation made: its hidden names beneath `roots`, then the
// directories it made that are empty, deepest first, each removed from its parent as the walk
// reaches it. Best effort: what cannot be removed was not made or is not empty.
void take_back(const Journal& j, const RootDirs& roots);

// Removes the staging directory `name` of `parent`, open at `staging`: its journal first, then the
// files and staged trees in it (by descriptors, no link followed), then the directory; a warning
// when the directory stays.
void remove_staging(int staging, const SafeDir& parent, const std::string& name);

struct Replay {
    // The roots a restore of the journal's type and node writes; absent when there is none.
    std::function<std::optional<std::vector<std::filesystem::path>>(const Journal&)> roots;
    // Refuses to finish a journal while that would be unsafe (its node runs).
    std::function<void(const Journal&)> before_finish;
    RenameFn rename;
    // The backup the running restore restores: a journal of it that is taken back is restored
    // whole by this run, and its warning gives no advice to run it again.
    std::string restoring;
};

// Finishes or takes back every interrupted restore whose staging directory lies in one of `places`
// (see restore_backup), each a folder the walk reached: "commit" finished, "plan" taken back, a
// directory with neither removed, one held by a restore that runs (flock) left alone, and one whose
// journal is not sound for the roots `replay` gives, or that neither root nor the running user
// made (the staging directory or the journal of another user, or a journal others may write), left
// with a warning. Throws KarvoError.
void replay_journals(const std::vector<const SafeDir*>& places, const Replay& replay);

}  // namespace karvo::backup::journal
