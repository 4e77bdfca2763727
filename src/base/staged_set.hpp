// Several files of one folder replaced whole or not at all, keeping what they replace where asked:
// the one way a node's key files change (house rule 10; src/keys/ puts it to work). A public key
// beside another account's private key is a broken account, and nobody can make a staked key again.
#pragma once

#include <sys/types.h>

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
#include "base/time.hpp"

namespace karvo {

// The staged form of SafeDir::replace. Each file added is written to its temporary beside its name
// first (SafeDir::stage: made 0600 O_EXCL, in the registry of temporaries, filled, given its owner
// and exact mode, synced), and no name changes until commit. commit judges every name before the
// first rename (refuse_unreplaceable: a folder or a mount point at any of them refuses the whole
// set, which a rename would refuse only once the files before it were in place) and then renames
// the files in the order they were added, replacing a link at a name as a name, and syncs the
// folder. A failure before the renames changes no name; every temporary not put in place goes (on
// failure, and with the set if it is never committed). Every failure names the file it met:
// KarvoError "Failed to write <path>: IO error: ..." (write_failure), <path> the target in the
// folder as walked, or the kept name whose copy could not be made.
//
// A folder whose files nobody can make again (a node's staked keys) asks the set to keep what it
// replaces (keep_replaced): after the judging and before the first rename, each file at a name the
// set changes (at the names it picks, where it picks some) is kept as keep_replaced_file keeps it,
// and made readable by its owner alone once the renames are done (narrow_kept_file). A kept copy that
// cannot be made refuses the set before any rename, and the kept names made so far go again.
class SafeDir::StagedSet {
public:
    explicit StagedSet(const SafeDir& folder);
    StagedSet(const StagedSet&) = delete;
    StagedSet& operator=(const StagedSet&) = delete;
    ~StagedSet();

    // Stages `name` with the content `fill` writes into the temporary's descriptor.
    void add(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
             std::optional<FileOwner> owner = std::nullopt);
    // Stages `name` as a copy of what is left of the open file `source` (`shown` names it), as
    // copy_in copies: a source past `max_bytes` refused before anything is made. Returns the copy's
    // length.
    std::uint64_t add_copy(std::string_view name, int source, const std::filesystem::path& shown,
                           std::size_t max_bytes, mode_t mode, std::optional<FileOwner> owner = std::nullopt);
    // Stages the removal of `name`, in its turn among the renames: whatever stands there goes (kept
    // first where keep_replaced was asked); nothing there is no failure. Judged as every name is.
    void add_removal(std::string_view name);
    // Keeps what the commit replaces (see the class), under the one stamp of `when`: at every name,
    // or at those `which` takes (a node's key files, beside files that the node makes again).
    void keep_replaced(SystemTime when, std::function<bool(std::string_view)> which = {});
    // Judges `name`, which the caller writes right after the set (as generate writes validator.key
    // after the account), with the set's own names: a folder or mount point there refuses the set.
    void judge_too(std::string_view name);
    // Judges every name, keeps what it replaces where asked, then puts each file in place (or
    // removes it) in the order added. Returns the paths of the kept files, in that order.
    std::vector<std::filesystem::path> commit();

private:
    struct Entry {
        std::string name;
        std::optional<SafeDir::Staged> staged;  // none for a removal
    };
    void drop() noexcept;
    std::vector<std::string> keep_what_is_replaced() const;

    const SafeDir& folder_;
    std::vector<Entry> entries_;
    std::vector<std::string> judged_too_;
    std::optional<SystemTime> keep_when_;
    std::function<bool(std::string_view)> keep_which_;
};

// The name by which a folder keeps a file that a new one replaces: "<name>.replaced-<stamp>", the
// stamp `when` in UTC as YYYYmmddTHHMMSSZ. One run takes one `when` for all it replaces, so that
// what it replaced stays together as one set.
std::string replaced_name(std::string_view name, SystemTime when);

// Keeps the file at `name` of `folder` before something replaces or removes it: a hard link of the
// thing at the name itself (a link as a link, never followed) made at replaced_name(name, when), or,
// where a kept name is taken already (a second run within the same second), "<that name>-2", "-3"
// and so on; linkat never replaces a name. Nothing is kept when nothing stands at `name`, nor when
// it is a regular file of the very bytes of the file open at `staged` (where given): a file put
// back as it was replaces nothing. Returns the kept name, or nullopt. Throws KarvoError "Failed to
// write <folder>/<kept name>: IO error: ..." when the link cannot be made.
std::optional<std::string> keep_replaced_file(const SafeDir& folder, std::string_view name, SystemTime when,
                                              std::optional<int> staged = std::nullopt);

// Makes the kept file `kept` of `folder` readable by its owner alone (its permission bits within
// 0600; a link or a FIFO kept as itself is left as it is): a key the operator left readable to all
// must not stay so for as long as it is kept. Only once its name holds the new file: until then the
// kept name and the name are one file, which a write taken back leaves as it was. The set's commit
// does it for what it kept. Best effort: a file that cannot be narrowed stays kept, with a warning.
void narrow_kept_file(const SafeDir& folder, std::string_view kept);

}  // namespace karvo
