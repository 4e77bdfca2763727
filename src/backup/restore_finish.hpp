// The end of a journal: its renames after the commit mark, or what its preparation made taken back,
// and the removal of its staging directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/restore_folders.hpp"
#include "backup/restore_journal.hpp"
#include "base/safe_dir.hpp"

namespace karvo::backup::journal {

// The rename of a hidden name over its final name, both in the directory open at the first
// argument: 0, or -1 with errno set.
using RenameFn = std::function<int(int, const char*, const char*)>;
int system_rename(int dir, const char* from, const char* to);

// Whether some of a journal's renames may have been done: by a run that stopped (a replay), or by
// none yet (the run that just made its commit mark, which need not look first).
enum class Renamed { Some, None };

// The renames after the commit mark, in the folders of `roots` (the journal's): every hidden name
// over its final name (one that is gone was renamed before; the account files a new private key
// sets aside removed right before that key, each only where its kept copy stands), then every
// staged tree of the staging directory open at `staging` moved to its place (one that is gone was
// moved before; where a folder stands there by now, its files go into it one by one). A failure
// throws Backup
// "Restore of {id} stopped after {n} of {m} files, at {path}: {error}; run karvo backup restore {id}
// again to finish it" ({path} the file, or the moved folder, it stopped at) and leaves the journal
// and the staging directory as they are: a replay's stay for the next restore, while the restore
// that wrote them takes back what is not in place and removes them.
void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename,
            Renamed renamed = Renamed::Some);

// The keep step of a journal whose restore writes a node's keys folder (j.keep), after its
// preparation and before its commit mark: each file the restore puts in the keys folder that
// replaces one of other bytes, and each account file it sets aside, kept first as
// keep_replaced_file keeps it, under the journal's stamp. Returns the kept copies' paths. Throws
// KarvoError "Failed to write <kept path>: IO error: ..." naming the kept name it could not make
// (take_back removes those made before it). The planned states of the files whose copies it made
// are read again: a link changes a file's ctime.
std::vector<std::filesystem::path> keep_replaced_keys(Journal& j, const RootDirs& roots);

// The kept copies in the keys folder `keys` of the file at `name` by a restore of stamp `when`
// (replaced_name and its "-2", "-3" ...) that are still links of that very file: the ones a restore
// taken back removes, and the proof that a file to set aside was kept.
std::vector<std::string> kept_links_of(const SafeDir& keys, const std::string& name, std::int64_t when);

// Takes back what a journal's preparation made: its hidden names beneath `roots`, then the folders
// it made that are empty, deepest first, each removed from its parent as the cursor reaches it (a
// tree's top folder among them only where the move happened: its staged tree is gone from the
// staging directory open at `staging`), then those made on the way to a root, each from its parent
// as the walk reaches it; and the keys folder's kept copies that are links of the file still at
// their name (kept_links_of: what no rename has replaced yet, a copy of nothing lost). Best effort:
// what cannot be removed was not made or is not empty.
void take_back(const Journal& j, int staging, const RootDirs& roots);

// Removes the staging directory `name` of `parent`, open at `staging`: its journal first, then the
// files and staged trees in it (by descriptors, no link followed), then the directory; a warning
// when the directory stays.
void remove_staging(int staging, const SafeDir& parent, const std::string& name);
}  // namespace karvo::backup::journal
