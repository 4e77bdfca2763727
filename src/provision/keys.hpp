// The key files of a node instance in its configured keys directory (`keys.path` of config.toml,
// used as written): which are present, copying them out and in, and generating them with the node
// software's `ossinet`. The `keys` command and the setup wizard share these steps.
//
// Every copy is readable by its owner only (the source's bits & 0600); folders made here are 0700.
// The files a step copies into one folder are one set, all new or all old: each written beside its
// name first, every name judged (a folder or a mount point there refuses the set), then renamed
// over it, private.key last. In a node's keys folder (import, generate, an export confirmed into
// another node's folder) what a set replaces is kept first by a hard link `<name>.replaced-<UTC
// stamp>` ("Kept the key it replaced: <path>"): a staked key is made once. Generated files are
// written first in a private folder (ossinet's of the run, or the placeholders' beside them) and
// then put in place by name: a link at a name in the keys directory is replaced, never followed or
// written through.
//
// Generate, import and export take turns on a keys folder (FileLock::take_folder, KEY_FOLDER_LOCKS
// as root), and on another node's folder that an import reads or an export fills: a second run
// waits up to 10 s for the first, then fails with KeyManagement "<keys directory> is in use by
// another karvo run (still held after 10 s)", nothing written.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace karvo::provision {


// Present when its metadata can be read, a link followed; a directory of that name counts.
bool key_file_present(const std::filesystem::path& path);

// The text of an `address` file with the Unicode white space around it removed, or nullopt when
// it cannot be read as UTF-8 text.
std::optional<std::string> read_address(const std::filesystem::path& path);

// How a keys command or setup asks before it uses another node's keys folder.
struct OtherNodeQuestion {
    std::string_view question;  // "Import them anyway?"
    // The failure at a no, or with no terminal to ask at, given the other node's id.
    std::function<KarvoError(const std::string& other)> refused;
};

// Whether `path` (as typed) is the keys folder of a node other than `node_id`
// (keys::match_keys_folder): two nodes running with one key double-sign, so such a
// folder is used only when the operator says so: the warning "<path> is the keys folder of node
// '<other>': two nodes running with one key double-sign", then `ask.question`, preselected no.
// Returns true once the operator said yes, false for no other node's folder. Throws
// `ask.refused(other)`.
bool confirm_other_nodes_folder(const config::Config& cfg, std::string_view node_id,
                                const std::filesystem::path& path, const OtherNodeQuestion& ask);

// Copies the node's present key files into `output` (made with its missing parents); returns how
// many. Another node's keys folder is asked for first ("Export into it anyway?"; no: KeyManagement
// "Keys not exported into the keys folder of node '<other>'"), and filled as an import fills one.
// Throws KarvoError: KeyManagement "Keys path does not exist: <dir>", or Io.
std::size_t export_keys(const config::Config& cfg, const config::NodeInstance& node,
                        const std::filesystem::path& output);

// The names of keys::kNodeKeyFiles present in `source`, in that order, as the running user sees them.
// Throws KarvoError::KeyManagement "Source path does not exist: <source>" or "No valid key files
// found in source directory".
std::vector<std::string> importable_key_files(const std::filesystem::path& source);

// Copies the key files present in `source` into the node's keys directory (made with its missing
// parents), replacing those there: what it replaces is kept first as `<name>.replaced-<stamp>`
// (replaced_name), and a private key of other bytes sets aside the folder's public.key and address
// that `source` lacks, which belong to the account replaced ("Set aside <names> of the replaced
// account: <source> does not hold them"). Another node's keys folder as `source` is asked for
// first ("Import them anyway?"; no: KeyManagement "Keys of node '<other>' not imported"). Throws
// KarvoError: those of importable_key_files, before anything is made, or Io.
std::size_t import_keys(const config::Config& cfg, const config::NodeInstance& node,
                        const std::filesystem::path& source);

// Whether `ossinet account --help` runs, succeeds and says nothing of an "unrecognized" or
// "unknown" command on its standard error; no when it cannot be started. Throws KarvoError when it
// is there but misbehaves: KeyManagement when it does not finish within its limit, Io when its
// output passes the capture cap.
bool is_sdk_account_available();

enum class Generated {
    AlreadyPresent,  // private.key (and a validator's validator.key) was there: nothing written
    Keys,            // by ossinet
    Placeholders,    // placeholder texts on a development node (some or all of the files)
};

// Makes the keys directory, prints the progress lines ("Generating cryptographic keys...", the
// notes) and generates with ossinet what is missing: the account keys where private.key is absent,
// and, for a validator, its key where validator.key is absent. A validator with its account keys
// but no validator key only gets that key; one with its validator key but no account only gets the
// account ("Validator key already exists for this node"), the key in place left as it is. Where
// ossinet cannot make accounts, a node whose network is dev gets placeholder files (a validator's
// missing key among them), all or none: a set that a killed run left whole is put in place first,
// a part of one dropped. Any other node fails with KeyManagement "ossinet cannot create accounts;
// install the node software first" and nothing written. Throws KarvoError: KeyManagement (ossinet's
// failure with its standard error), or Io.
Generated generate_keys(const config::NodeInstance& node);

}  // namespace karvo::provision
