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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"

namespace karvo::backup::journal {

inline constexpr const char* kPlan = "plan";
inline constexpr const char* kCommit = "commit";

// The most a journal may hold, for its writer and its reader alike: what a restore of the largest
// record that verifies (max_record_bytes()) can plan, at most nine times the record's bytes (a file
// costs the record its name and eight bytes, the journal its last name, a folder entry and some
// ninety bytes of states at worst), and room for the roots' paths.
std::size_t max_journal_bytes();

// "a/b/c" -> "a/b"; "c" -> "".
std::string parent_of(const std::string& rel);
// "a/b/c" -> "c".
std::string last_of(const std::string& rel);
// Whether `path` is `base` or lies beneath it, component by component.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);
// Whether a component of the relative name begins with kRestoreNamePrefix.
bool has_restore_component(std::string_view rel);
// 16 random hexadecimal digits: what the hidden names of one restore share.
std::string new_hidden_stem();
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

// The folders beneath a restore's roots as a tree of names, one entry a folder known by its own name
// beneath the entry above it, parents before their children: member names of any depth take room
// linear in their length, where whole paths would take the square of it. The table a journal keeps
// and the one the extraction builds.
class FolderTree {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // kNone for a root's own folder.
    virtual std::size_t parent(std::size_t f) const = 0;
    virtual const std::string& name(std::size_t f) const = 0;
    // Folders above it beneath its root: 0 for a root's own.
    virtual std::size_t depth(std::size_t f) const = 0;
    virtual std::size_t root(std::size_t f) const = 0;
    // Its path beneath its root: "" for a root's own.
    std::string rel(std::size_t f) const;
    // The way from the folder `from` to the folder `to` beneath the same root: the steps up to the
    // folder above both, then the folders down from it to `to`, outermost first.
    struct Way {
        std::size_t up = 0;
        std::vector<std::size_t> down;
    };
    Way way(std::size_t from, std::size_t to) const;

protected:
    ~FolderTree() = default;
};

// The entries of a FolderTree by their names beneath the entry above them: a table built from whole
// paths (an archive's member names, an older journal's) enters each folder once.
class FolderIndex {
public:
    // The entry of the folder `rel` (its names joined by "/"; "" for `from` itself) beneath the
    // entry `from`, each one on the way not known yet entered by `add(parent, name)`, which gives
    // its index.
    template <class Add>
    std::size_t at(std::size_t from, std::string_view rel, Add&& add) {
        while (!rel.empty()) {
            const std::size_t slash = rel.find('/');
            std::string name(rel.substr(0, slash));
            rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
            auto it = children_.find({from, name});
            if (it == children_.end()) {
                const std::size_t entered = add(from, name);
                it = children_.emplace(std::pair{from, std::move(name)}, entered).first;
            }
            from = it->second;
        }
        return from;
    }
    // The entry `name` beneath `parent`, if entered.
    std::optional<std::size_t> child(std::size_t parent, const std::string& name) const;

private:
    std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
};

// The folders of a FolderTree reached one after another, each from the one open last: down by its
// name (a link there never followed), or up by "..", proven to be the folder met going down
// (FolderTrail). Where a link stands on the way, or ".." is not the folder above (the one open was
// reached through a link, or moved meanwhile), the folder is walked to from its root as
// open_dir_beneath walks: the operator's links followed while they stay beneath it, another user's
// refused. Folders taken in the order of a tree cost an open each, with one descriptor, at any depth.
class FolderCursor {
public:
    // `root_fd(r)`: root r's folder, -1 while it does not exist.
    FolderCursor(const FolderTree& tree, std::function<int(std::size_t)> root_fd);
    // The folder `f`, readable: -1 with errno set when it cannot be reached (ENOENT where it or its
    // root does not exist; ELOOP, EXDEV, ENOTDIR as open_dir_beneath says them).
    int open(std::size_t f);
    // After a failed open: the folder on the way that could not be entered (kNone: the root).
    std::size_t failed_at() const { return failed_; }

private:
    // To `f` from its root, every folder on the way from the one above it.
    int walk_to(std::size_t f);
    bool up();
    // Into the folder `f` beneath the one open now.
    bool descend(std::size_t f);

    const FolderTree& tree_;
    std::function<int(std::size_t)> root_fd_;
    std::optional<FolderTrail> trail_;
    std::vector<std::size_t> at_;  // the entry at each level of the trail, down from its start
    std::size_t failed_ = FolderTree::kNone;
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
struct Journal final : FolderTree {
    // 1: written by a karvo before the planned states, never finished; 2: each file's path and
    // hidden name whole; 3: the folder table.
    int version = 3;
    std::string id;
    std::string type;
    std::string node;
    std::vector<std::filesystem::path> roots;
    // For each root, how many folders of its path the restore makes on the way to it: the last ones,
    // the root itself among them.
    std::vector<std::size_t> made_to_root;
    struct Folder {
        std::size_t parent = kNone;
        std::string name;
        // Made by the restore: by its preparation, or beneath a tree's top folder by its move (or by
        // the merge into a folder that took the top folder's place).
        bool made = false;
        std::size_t root = 0;
        std::size_t depth = 0;
    };
    // Entry r < roots.size() is root r's own folder, the ones after it the folders beneath the roots
    // that the files and trees lie in, parents first.
    std::vector<Folder> folders;
    struct File {
        std::size_t folder;
        std::string name;
        std::optional<PlannedState> before;  // the final name's as planned; nullopt: absent
        PlannedState placed;                 // the restored file's size and time
    };
    std::vector<File> files;
    // The hidden name of file i, in its folder, is kRestoreNamePrefix, this, "-" and i; a journal
    // before version 3 names each (hidden_names).
    std::string hidden_stem;
    std::vector<std::string> hidden_names;
    // A folder that is not in the target, staged whole (a tree "t<tree>" in the staging directory)
    // and moved into place in one rename: what a restore into an empty folder mostly does. Its
    // folders are in the table, made, but for its own: a folder at its name is karvo's only once
    // the move happened, and may be someone else's made there before.
    struct Move {
        std::size_t folder;
        std::size_t tree;
        std::size_t files;  // how many files it holds, for the count of a restore that stopped
    };
    std::vector<Move> moves;

    // An entry for each root, before any other; nothing made on the way to them.
    void add_roots(std::vector<std::filesystem::path> paths);
    // A folder beneath the entry `parent`; its index.
    std::size_t add_folder(std::size_t parent, std::string name, bool made);
    std::string hidden(std::size_t file) const;
    std::filesystem::path path_of(std::size_t folder) const;

    std::size_t parent(std::size_t f) const override { return folders[f].parent; }
    const std::string& name(std::size_t f) const override { return folders[f].name; }
    std::size_t depth(std::size_t f) const override { return folders[f].depth; }
    std::size_t root(std::size_t f) const override { return folders[f].root; }
};

// The name a staged tree has in the staging directory: "t" and its index.
std::string tree_name(std::size_t tree);

// The journal's bytes. Throws nothing.
std::string encode(const Journal& j);
// A journal read back, of any version; nullopt when the bytes are not one whole journal.
std::optional<Journal> decode(std::string_view bytes);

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
// finish it" and leaves the journal and the staging directory as they are: a replay's stay for the
// next restore, while the restore that wrote them takes back what is not in place and removes them.
void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename,
            Renamed renamed = Renamed::Some);

// Takes back what a journal's preparation made: its hidden names beneath `roots`, then the folders
// it made that are empty, deepest first, each removed from its parent as the cursor reaches it (a
// tree's top folder among them only where the move happened: its staged tree is gone from the
// staging directory open at `staging`), then those made on the way to a root, each from its parent
// as the walk reaches it. Best effort: what cannot be removed was not made or is not empty.
void take_back(const Journal& j, int staging, const RootDirs& roots);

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
