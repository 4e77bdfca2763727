// The folders beneath a restore's roots: the walk that reaches a root or a staging directory and
// makes what is missing on the way, the table of folders by their names that a journal and an
// extraction keep, and the cursor that opens them one after another at any depth.
#pragma once

#include <cstddef>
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

namespace karvo::backup::journal {

// "a/b/c" -> "a/b"; "c" -> "".
std::string parent_of(const std::string& rel);
// "a/b/c" -> "c".
std::string last_of(const std::string& rel);
// Whether `path` is `base` or lies beneath it, component by component.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);
// Whether a component of the relative name begins with kRestoreNamePrefix.
bool has_restore_component(std::string_view rel);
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

// Makes the missing folders of `r` (0777 less the umask, as mkdir(2) makes them, or `mode` where
// given: a keys folder's are 0700 as the keys commands make them), outermost first, each synced into
// its parent, and returns the folder reached. `owner(i)`: the owner of the i-th missing one, if any.
// Each made is entered in `made` when given. Throws IoError; ENOTDIR when a file blocks the way.
SafeDir make_missing(Reached r, const std::function<std::optional<FileOwner>(std::size_t)>& owner,
                     MadeDirs* made, std::optional<mode_t> mode = std::nullopt);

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

// A journal's roots, in its order, as the walk reached them: absent where a root does not exist.
using RootDirs = std::vector<std::optional<SafeDir>>;

// The roots `paths` reached by the walk. Throws Backup "Cannot restore into {root}: {link} is a
// symbolic link owned by another user" for another user's link at a root or on the way; Io for the
// walk's other failures.
RootDirs reach_roots(const std::vector<std::filesystem::path>& paths);
// Root r's folder, -1 where it does not exist.
int root_fd_of(const RootDirs& roots, std::size_t r);

}  // namespace karvo::backup::journal
