// The replay of interrupted restores: each journal a killed or stopped restore left in a node's
// folders finished or taken back by the next restore, before it begins its own work.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore_finish.hpp"
#include "backup/restore_journal.hpp"
#include "base/safe_dir.hpp"

namespace karvo::backup::journal {

struct Replay {
    // The roots a restore of the journal's type and node writes; absent when there is none.
    std::function<std::optional<std::vector<std::filesystem::path>>(const Journal&)> roots;
    // Refuses to finish a journal while that would be unsafe (its node runs).
    std::function<void(const Journal&)> before_finish;
    RenameFn rename;
    // The backup the running restore restores: a journal of it that is taken back is restored
    // whole by this run, and its warning gives no advice to run it again.
    std::string restoring;
    // Where given, the journals it takes: the others are left alone, unsaid (a start finishes its
    // own node's restores, not those of the others that share the configuration folder).
    std::function<bool(const Journal&)> mine;
};

// A staging directory of a restore that lies in a place, and what its journal says, read as the
// replay reads it.
struct StagedRestore {
    std::filesystem::path staging;
    std::optional<Journal> journal;  // absent: no journal, or one that cannot be read or trusted
    bool committed = false;          // its commit mark stands: past it, the target is part old, part new
    // The replay leaves it, whoever runs it: the staging directory or its journal is another user's
    // (neither root's nor the running user's), others may write the journal, or a commit mark's
    // journal cannot be read.
    bool foreign = false;
};

// The staging directories of restores in `place`, a folder the walk reached: one read of the folder,
// and of the journal of each staging directory it holds. Nothing is locked or changed; one held by a
// restore that runs is among them. Throws KarvoError.
std::vector<StagedRestore> staged_restores(const SafeDir& place);

// Finishes or takes back every interrupted restore whose staging directory lies in one of `places`
// (see restore_backup), each a folder the walk reached: "commit" finished, "plan" taken back, a
// directory with neither removed, one held by a restore that runs (flock) left alone, and one whose
// journal is not sound for the roots `replay` gives, or that neither root nor the running user
// made (the staging directory or the journal of another user, or a journal others may write), left
// with a warning. Throws KarvoError.
void replay_journals(const std::vector<const SafeDir*>& places, const Replay& replay);
}  // namespace karvo::backup::journal
