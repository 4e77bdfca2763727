// The journal of a restore, which lets a restore that was killed or stopped half-way be finished or
// taken back by the next one, and the resolution of names beneath a restore's roots that both use.
//
// The journal is a file in the restore's staging directory: "plan" from the moment the restore
// knows what goes where until every file waits at its hidden name, "commit" from then on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
UniqueFd open_dir(const std::filesystem::path& dir);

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

// What a restore does to its roots, as its journal holds it.
struct Journal {
    std::string id;
    std::string type;
    std::string node;
    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> dirs;  // made by the restore, outermost first
    struct File {
        std::size_t root;
        std::string rel;
        std::string hidden;  // in the final name's directory
    };
    std::vector<File> files;
};

// The journal's bytes. Throws nothing.
std::string encode(const Journal& j);

// The rename of a hidden name over its final name, both in the directory open at the first
// argument: 0, or -1 with errno set.
using RenameFn = std::function<int(int, const char*, const char*)>;
int system_rename(int dir, const char* from, const char* to);

// The renames after the commit mark: every hidden name over its final name; a hidden name that is
// gone was renamed before. A failure throws Backup "Restore of {id} stopped after {n} of {m} files:
// {error}; run karvo backup restore {id} again to finish it", and the journal stays.
void finish(const Journal& j, const RenameFn& rename);

// Takes back what a journal's preparation made: its hidden names, then the directories it made that
// are empty, deepest first. Best effort: what cannot be removed was not made or is not empty.
void take_back(const Journal& j);

// Removes a staging directory: its journal first, then the files in it (only flat files are ever
// made in one), then the directory; a warning when the directory stays.
void remove_staging(int fd, const std::filesystem::path& path);

struct Replay {
    // The roots a restore of the journal's type and node writes; absent when there is none.
    std::function<std::optional<std::vector<std::filesystem::path>>(const Journal&)> roots;
    // Refuses to finish a journal while that would be unsafe (its node runs).
    std::function<void(const Journal&)> before_finish;
    RenameFn rename;
};

// Finishes or takes back every interrupted restore whose staging directory lies in one of `places`
// (see restore_backup): "commit" finished, "plan" taken back, a directory with neither removed, one
// held by a restore that runs (flock) left alone, and one whose journal is not sound for the roots
// `replay` gives left with a warning. Throws KarvoError.
void replay_journals(const std::vector<std::filesystem::path>& places, const Replay& replay);

}  // namespace karvo::backup::journal
