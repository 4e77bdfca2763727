// The journal of a restore, which lets a restore that was killed or stopped half-way be finished or
// taken back by the next one: what it holds and its bytes.
//
// The journal is a file in the restore's staging directory: "plan" from the moment the restore
// knows what goes where until every file waits at its hidden name, "commit" from then on.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restore_folders.hpp"

namespace karvo::backup::journal {

inline constexpr const char* kPlan = "plan";
inline constexpr const char* kCommit = "commit";

// The most a journal may hold, for its writer and its reader alike: what a restore of the largest
// record that verifies (max_record_bytes()) can plan, at most nine times the record's bytes (a file
// costs the record its name and eight bytes, the journal its last name, a folder entry and some
// ninety bytes of states at worst), and room for the roots' paths.
std::size_t max_journal_bytes();

// 16 random hexadecimal digits: what the hidden names of one restore share.
std::string new_hidden_stem();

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
// The same from a statx with STATX_BASIC_STATS.
PlannedState planned_state(const struct statx& st);
// Only the size and time: what a file put in place keeps.
PlannedState placed_state(const struct stat& st);

// What a restore does to its roots, as its journal holds it.
struct Journal final : FolderTree {
    // 1: written by a karvo before the planned states, never finished; 2: each file's path and
    // hidden name whole; 3: the folder table; 4: what the keys folder keeps.
    int version = 4;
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
    // The node's keys folder, where the restore writes one: a root whose own files are key files,
    // each file of other bytes that they replace kept first (keep_replaced_file, under the one
    // stamp `when`, seconds since the epoch), and the account files a new private key sets aside
    // (kept, then removed, right before that key goes in). The kept names are found again by that
    // stamp: a restore taken back removes those that are still links of the file at their name.
    struct Keep {
        std::size_t root = 0;
        std::int64_t when = 0;
        std::vector<std::string> set_aside;
    };
    std::optional<Keep> keep;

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
// Whether a journal read back only does what a restore with these roots could have planned: its
// files and folders are plain names beneath its roots, each file put in place from a hidden name
// beside it, each tree moved to a folder beneath a root, and the folders it made on the way to a
// root lie on that root's path.
bool sound(const Journal& j, const std::vector<std::filesystem::path>& roots);

}  // namespace karvo::backup::journal
