/*
 * Puts key files into a folder as one staged set and settles which locks a run must hold while it
 * does so. Sources are opened and size-checked first, then handed as descriptors to a placement,
 * which stages them in two passes, the private key in the second, and commits once. The node's
 * placement also keeps what it replaces and sets account files aside, while the export's copy does
 * neither. Taking the lock is the caller's part: the placement functions take none themselves.
 */
#include "keys/key_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bounded_read.hpp"
#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/printable.hpp"
#include "base/staged_set.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"
#include "security/keys.hpp"
#include "ui/output.hpp"

namespace karvo::keys {

namespace fs = std::filesystem;

namespace {

// Relies on private.key standing first in kNodeKeyFiles; reordering that array would change which
// file is staged last and which one sets an account aside.
bool is_private_key(std::string_view name) { return name == kNodeKeyFiles.front(); }

// Stages the sources that are private keys (`private_keys`) or the others.
void stage_key_sources(SafeDir::StagedSet& set, const SafeDir& to, const std::vector<KeySource>& sources,
                       bool for_node, bool private_keys) {
    for (const KeySource& source : sources) {
        // Each call stages one half of the sources, so a caller needs both calls, false before
        // true, to stage everything with the private key at the end.
        if (is_private_key(source.name) != private_keys) continue;
        struct stat st {};
        // The mode is read from the open descriptor, so it belongs to the very file that is copied
        // even if its name has since been given to another.
        if (::fstat(source.fd.get(), &st) != 0) throw IoError::last_os_error();
        const std::optional<FileOwner> owner = for_node ? to.inherited_owner(source.name) : std::nullopt;
        // The mask drops group, other and execute bits and adds none: a source of mode 0644 is
        // staged as 0600, one of 0400 stays 0400.
        set.add_copy(source.name, source.fd.get(), source.shown, MAX_KEY_FILE_BYTES, st.st_mode & 0600, owner);
    }
}

}  // namespace

std::vector<std::string> account_files_set_aside(const SafeDir& folder, int private_key,
                                                 const std::function<bool(std::string_view)>& brought) {
    std::vector<std::string> aside;
    if (folder.holds_bytes_of(kNodeKeyFiles.front(), private_key)) return aside;
    // With public.key and address both in the folder and a set that brings private.key and
    // address, only public.key is returned. A name the set brings must stay out, or the set would
    // both place and remove it.
    for (const std::string_view name : kAccountFiles)
        if (!brought(name) && folder.stat(name)) aside.emplace_back(name);
    return aside;
}

bool is_node_key_file(std::string_view name) {
    if (std::find(kNodeKeyFiles.begin(), kNodeKeyFiles.end(), name) != kNodeKeyFiles.end()) return true;
    // The key kinds add names that kNodeKeyFiles lacks, such as account.key; validator.key is in
    // both lists, which does no harm.
    for (const security::KeyType kind : security::kKeyTypes)
        for (const char* file : security::key_file_names(kind))
            if (name == file) return true;
    return false;
}

std::vector<std::string> private_key_last(std::vector<std::string> names) {
    // The predicate is true for names that stay in front, and the partition is stable:
    // private.key, address, public.key becomes address, public.key, private.key.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return !is_private_key(n); });
    return names;
}

KeySource judged_key_source(std::string name, UniqueFd fd, fs::path shown) {
    refuse_larger_source(fd.get(), MAX_KEY_FILE_BYTES, shown);
    return {std::move(name), std::move(fd), std::move(shown)};
}

std::vector<KeySource> open_key_sources(const config::KeyImport& import) {
    const SafeDir folder = SafeDir::open(import.source);
    std::vector<KeySource> sources;
    for (std::string& name : private_key_last(import.files)) {
        std::optional<UniqueFd> fd = folder.open_regular_following(name);
        if (!fd) continue;
        // Built before the call below, which moves `name` away.
        fs::path shown = import.source / name;
        sources.push_back(judged_key_source(std::move(name), std::move(*fd), std::move(shown)));
    }
    return sources;
}

namespace {

// Handed out by reference so that the test setter changes the folder that later calls of
// lock_keys_folder read.
fs::path& key_folder_locks() {
    static fs::path folder = std::string(KEY_FOLDER_LOCKS);
    return folder;
}

}  // namespace

FileLock lock_keys_folder(const SafeDir& keys, const fs::path& shown) {
    return FileLock::take_folder(keys, shown, key_folder_locks());
}

void set_key_folder_locks_for_tests(fs::path folder) {
    key_folder_locks() = folder.empty() ? fs::path(std::string(KEY_FOLDER_LOCKS)) : std::move(folder);
}

std::vector<FileLock> lock_keys_folders(const SafeDir& keys, const fs::path& shown, const SafeDir* other,
                                        const fs::path& other_shown) {
    std::vector<FileLock> locks;
    struct stat a {};
    struct stat b {};
    // The test of `other` comes first, so a null one is never dereferenced and leaves `known`
    // false.
    const bool known = other && ::fstat(keys.fd(), &a) == 0 && ::fstat(other->fd(), &b) == 0;
    // Clearing `other` leaves the single lock of `keys` to take; otherwise the run would ask for a
    // lock it already holds.
    if (known && a.st_dev == b.st_dev && a.st_ino == b.st_ino) other = nullptr;
    // Pairs compare by device, then inode: with `keys` at (5, 10) and `other` at (5, 7), `other`
    // is locked first, and a run with the two swapped also begins with (5, 7).
    const bool other_first = known && std::pair(b.st_dev, b.st_ino) < std::pair(a.st_dev, a.st_ino);
    if (other && other_first) locks.push_back(lock_keys_folder(*other, other_shown));
    locks.push_back(lock_keys_folder(keys, shown));
    if (other && !other_first) locks.push_back(lock_keys_folder(*other, other_shown));
    return locks;
}

PlacedKeys place_node_keys(const SafeDir& keys, const std::vector<KeySource>& sources, SystemTime when,
                           std::optional<std::string_view> judged_too) {
    SafeDir::StagedSet set(keys);
    set.keep_replaced(when, is_node_key_file);
    stage_key_sources(set, keys, sources, true, false);
    PlacedKeys placed;
    // A private key that is not the one in place begins another account: what the set does not
    // bring of the old one goes with it, kept first, before the new key is in.
    const auto brought = [&](std::string_view name) {
        return std::any_of(sources.begin(), sources.end(), [&](const KeySource& s) { return s.name == name; });
    };
    const auto private_key = std::find_if(sources.begin(), sources.end(),
                                          [](const KeySource& s) { return is_private_key(s.name); });
    if (private_key != sources.end()) {
        for (std::string& name : account_files_set_aside(keys, private_key->fd.get(), brought)) {
            // The name is passed here before the next line moves it into the result.
            set.add_removal(name);
            placed.set_aside.push_back(std::move(name));
        }
    }
    // Comes after the removals are added, since the old account's files have to be dealt with
    // before the new private key goes in.
    stage_key_sources(set, keys, sources, true, true);
    if (judged_too) set.judge_too(*judged_too);
    placed.kept = set.commit();
    // Counts the sources alone: two files placed and one set aside give 2 here, with the third
    // listed in set_aside.
    placed.placed = sources.size();
    return placed;
}

void place_folder_link(const SafeDir& keys, std::string_view name, const std::string& target) {
    const fs::path shown = keys.path() / std::string(name);
    writing_file(shown, [&] {
        keys.refuse_unreplaceable(name);
        const std::string prefix = temporary_prefix_beside(name);
        sweep_stale_temporaries(keys.fd(), keys.path(), {unique_name_shape(TemporaryKind::Folder, prefix)});
        CreatedFolder made = create_unique_folder_at(keys.fd(), keys.path(), prefix);
        const std::string folder = made.path.filename().string();
        const std::string at(name);
        try {
            // symlinkat fails on a name that exists, so the link is made under its final name
            // inside the temporary folder, where nothing can stand in its way.
            if (::symlinkat(target.c_str(), made.fd.get(), at.c_str()) != 0) throw IoError::last_os_error();
            // Done before the rename, so the link never stands at its final name with the wrong
            // owner. AT_SYMLINK_NOFOLLOW changes the link itself; without it the owner of the
            // target would change.
            if (const std::optional<FileOwner> owner = keys.inherited_owner())
                if (::fchownat(made.fd.get(), at.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0)
                    throw IoError::last_os_error();
            // The temporary folder lies within `keys`, so this is a rename inside one file system
            // that swaps the old entry for the link in one step.
            if (::renameat(made.fd.get(), at.c_str(), keys.fd(), at.c_str()) != 0)
                throw IoError::last_os_error();
        } catch (...) {
            try {
                // A failure to clean up is swallowed so that the rethrow below reports the error
                // that stopped the placement.
                remove_tree_at(keys.fd(), folder, keys.path());
            } catch (const IoError&) {
                // Marked and held: the next placement's sweep takes it.
            }
            throw;
        }
        remove_tree_at(keys.fd(), folder, keys.path());
        keys.sync();
    });
}

std::size_t copy_key_files(const SafeDir& to, const std::vector<KeySource>& sources) {
    SafeDir::StagedSet set(to);
    // Passing false for `for_node` leaves the owner unset, so nothing is inherited from the output
    // folder or from a file already in it.
    stage_key_sources(set, to, sources, false, false);
    stage_key_sources(set, to, sources, false, true);
    set.commit();
    return sources.size();
}

void report_placed_keys(const PlacedKeys& placed, const fs::path& from) {
    for (const fs::path& kept : placed.kept) ui::print_warning("Kept the key it replaced: " + printable(utf8_lossy(kept.native())));
    if (!placed.set_aside.empty())
        ui::print_warning(fmt::format("Set aside {} of the replaced account: {} does not hold them",
                                      fmt::join(placed.set_aside, ", "), printable(utf8_lossy(from.native()))));
}

}  // namespace karvo::keys
