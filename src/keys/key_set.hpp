// How a node's key files change: one staged set under the folder's lock, keeping what it replaces
// (house rule 10). The keys commands, setup, restores and the HA sync all write a node's keys folder
// this way; where a node's keys folder is, and whose a folder is, is keys/folder.hpp.
//
// - One run at a time: lock_keys_folder (FileLock::take_folder; run as root, the folder's device
//   and inode under /run/karvo-keys, which every way to the folder meets and its owner cannot touch)
//   is held from before a writer looks at what is there to after its last rename.
// - One set: every file is copied beside its name first (SafeDir::StagedSet), every name judged (a
//   folder or a mount point at any of them refuses the set), then renamed over it, private.key
//   last: its presence says that an account is whole. A file is placed as a file, never a link.
// - Owner and mode: the owner of the file replaced, else the folder's (the node's user must read
//   its keys when root writes them), and the source's permission bits within 0600.
// - Nothing lost: a key file at a name with other bytes is kept first as <name>.replaced-<stamp>
//   (keep_replaced_file, readable by its owner alone; "-2", "-3" where a run of the same second kept
//   one). A file of the folder that is no key (the node's state.json, which changes all the time) is
//   replaced as it is: a copy of each would pile up for nothing. A private key placed
//   over none, or over one of other bytes, takes its account with it: the folder's public.key and
//   address that the set does not bring are set aside (kept, then removed), so that no other
//   account's address is listed beside the new key.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/safe_dir.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"

namespace karvo::keys {

// A node's key files, in the order every step visits them.
inline constexpr std::array<std::string_view, 4> kNodeKeyFiles{"private.key", "public.key", "address",
                                                               "validator.key"};
// The files of an account that go with its private key.
inline constexpr std::array<std::string_view, 2> kAccountFiles{"public.key", "address"};

// Whether `name` is a key file of a node: one of kNodeKeyFiles, or a file of one of the key kinds
// (security/keys.hpp: account.key, network.key, validator.key, prover.key). Only these are kept
// when something replaces them.
bool is_node_key_file(std::string_view name);

// `names` with private.key moved last, the others in their order.
std::vector<std::string> private_key_last(std::vector<std::string> names);

// The account files of `folder` that a new private key, open as `private_key`, sets aside: each of
// kAccountFiles standing there that the write does not bring (`brought`); none where the private key
// in place has the new one's bytes. A descriptor that cannot be read counts as another key.
std::vector<std::string> account_files_set_aside(const SafeDir& folder, int private_key,
                                                 const std::function<bool(std::string_view)>& brought);

// A key file open to be copied: its name where it goes, and its path for messages.
struct KeySource {
    std::string name;
    UniqueFd fd;
    std::filesystem::path shown;
};

// The source `fd` judged as it is opened: every copy opens all its sources before it copies any,
// so that one past MAX_KEY_FILE_BYTES leaves nothing copied and nothing made. Throws IoError
// "<shown> is larger than 4194304 bytes".
KeySource judged_key_source(std::string name, UniqueFd fd, std::filesystem::path shown);

// The import's files open for reading as the running user, private.key last, each judged: the
// folder by SafeDir's walk and each file by open_regular_following. Run as root, the old keys folder
// of a service user is that user's to fill with links: one at a name or on the way is refused
// ("<link> is a symbolic link owned by another user"), the operator's own are followed. A file gone
// since it was listed is left out. Throws IoError: the refusal, the open's error, EISDIR, "not a
// regular file (a named pipe)", the size's.
std::vector<KeySource> open_key_sources(const config::KeyImport& import);

// The lock of the keys folder open as `keys` (`shown` names it). Throws IoError: a LockHeldError
// "<shown> is in use by another karvo run (still held after 10 s)", or the lock's own failure.
FileLock lock_keys_folder(const SafeDir& keys, const std::filesystem::path& shown);

// Where runs as root meet on a keys folder for the rest of this process: `folder`, or
// KEY_FOLDER_LOCKS again when it is empty. Unit tests run as root give their own, so that the
// host's /run/karvo-keys stays as it was.
void set_key_folder_locks_for_tests(std::filesystem::path folder);

// The locks of `keys` and, where a run also reads or fills another node's keys folder (`other`), of
// that one too, taken in one order by device and inode whichever the run is for (an import of A
// from B and an export of B into A take turns instead of each holding the lock the other waits
// for); one folder by two names is locked once. Throws as lock_keys_folder.
std::vector<FileLock> lock_keys_folders(const SafeDir& keys, const std::filesystem::path& shown,
                                        const SafeDir* other, const std::filesystem::path& other_shown);

// What place_node_keys did.
struct PlacedKeys {
    std::size_t placed = 0;                 // files put in place
    std::vector<std::filesystem::path> kept;  // the kept copies of what they replaced, in order
    std::vector<std::string> set_aside;     // account files set aside for a new private key
};

// Puts the sources into the node's keys folder `keys`, whose lock the caller holds, as one set (see
// the header), every kept name under the one stamp `when`; a source that is no key file
// (is_node_key_file) replaces what stands at its name without a kept copy. `judged_too` names a file the
// caller writes next (generate's validator.key after the account): judged with the set. Throws KarvoError
// "Failed to write <path>: IO error: ..." naming the file it met, nothing changed; IoError otherwise.
PlacedKeys place_node_keys(const SafeDir& keys, const std::vector<KeySource>& sources, SystemTime when,
                           std::optional<std::string_view> judged_too = std::nullopt);

// Puts a symbolic link reading `target` at `name` of the node's keys folder `keys` (whose lock the
// caller holds), for a file of the folder that is no key and is a link where it comes from: made
// beside the name (in a marked temporary folder of its own), given the folder's owner, so that no
// run of root's takes it for a link of its own and follows it, and renamed over what stands there,
// which is not kept. A folder or a mount point at the name refuses it. Throws KarvoError "Failed to
// write <path>: IO error: ..." (write_failure); nothing is changed then.
void place_folder_link(const SafeDir& keys, std::string_view name, const std::string& target);

// Copies the sources into a folder of no node's (an export's output) as one set, private.key last,
// the files the running user's, nothing kept. Returns how many. Throws as place_node_keys.
std::size_t copy_key_files(const SafeDir& to, const std::vector<KeySource>& sources);

// The operator's lines for what a placement kept: "Kept the key it replaced: <path>" for each kept
// copy, and "Set aside <names> of the replaced account: <from> does not hold them".
void report_placed_keys(const PlacedKeys& placed, const std::filesystem::path& from);

}  // namespace karvo::keys
