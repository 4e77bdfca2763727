// The key files of a node instance in its keys folder (keys::node_keys_folder: the folder the node
// reads): which are present, copying them out and in, and generating them with the node software's
// `ossinet`. The `keys` command and the setup wizard share these steps.
//
// Every file that lands in a node's keys folder lands through keys::place_node_keys (keys/key_set.hpp):
// one staged set under the folder's lock, private.key last, each file of other bytes that it replaces
// kept first as `<name>.replaced-<UTC stamp>` ("Kept the key it replaced: <path>"), a new private key
// taking its account's public.key and address with it. An export into a folder of no node's is a
// plain copy of the set (keys::copy_key_files); folders made here are 0700. Generated files are
// written first in a private folder (ossinet's of the run, or the placeholders' beside them) and then
// put in place by name: a link at a name in the keys folder is replaced, never followed or written
// through.
//
// Whose folder a typed path is, is keys::match_keys_folder's answer: another node's folder as an
// import's source or an export's output is used only when the operator says so, and the node's own
// folder as an export's output is refused (nothing to export into itself). A node's keys folder
// that another node reads too is written into by neither generate nor import. Generate, import and
// export take turns on a keys folder, and on another node's folder that an import reads or an
// export fills: a second run waits up to 10 s for the first, then fails with KeyManagement "<keys
// folder> is in use by another karvo run (still held after 10 s)", nothing written.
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
#include "keys/folder.hpp"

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

// Asks before `path` (as typed) is used when `match` (keys::match_keys_folder's answer for it) found
// it to be the keys folder of another node: two nodes running with one key double-sign, so such a
// folder is used only when the operator says so: the warning "<path> is the keys folder of node
// '<other>': two nodes running with one key double-sign", then `ask.question`, preselected no.
// Returns true once the operator said yes, false for no other node's folder. Throws
// `ask.refused(other)`.
bool confirm_other_node(const karvo::keys::KeysFolderMatch& match, const std::filesystem::path& path,
                        const OtherNodeQuestion& ask);

// Copies the node's present key files from its keys folder `keys_dir` into `output` (made with its
// missing parents); returns how many. Another node's keys folder is asked for first ("Export into it
// anyway?"; no: KeyManagement "Keys not exported into the keys folder of node '<other>'"), and filled
// as an import fills one. Throws KarvoError: KeyManagement "Keys path does not exist: <dir>",
// "<output> is the keys folder of node '<id>' itself: nothing exported" (however it is named: `.`
// there, a link, a bind mount), or Io.
std::size_t export_keys(const config::Config& cfg, const config::NodeInstance& node,
                        const std::filesystem::path& keys_dir, const std::filesystem::path& output);

// The names of keys::kNodeKeyFiles present in `source`, in that order, as the running user sees them.
// Throws KarvoError::KeyManagement "Source path does not exist: <source>", "Cannot read <path>:
// <cause>" where this user may not look ("Permission denied (os error 13)"), or "No valid key
// files found in source directory".
std::vector<std::string> importable_key_files(const std::filesystem::path& source);

// The node's keys folder `keys_dir`, which keys are written into, compared with every other node's
// (keys::match_keys_folder, as the running user sees them): the sharing was chosen in config.toml
// or a runtime file, not at this command, which runs in scripts too, so nothing is asked. Throws
// KarvoError: KeyManagement "<keys_dir> is also the keys folder of node '<other>': two nodes running
// with one key double-sign; give node '<id>' a keys folder of its own", match_keys_folder's for a
// runtime file that cannot be read.
void refuse_shared_keys_folder(const config::Config& cfg, const config::NodeInstance& node,
                               const std::filesystem::path& keys_dir);

// Copies the key files present in `source` into the node's keys folder `keys_dir` (made with its
// missing parents) as one set (keys::place_node_keys): what it replaces is kept first, and a private
// key of other bytes, or one placed where none was, sets aside the folder's public.key and address
// that `source` lacks ("Set aside <names> of the replaced account: <source> does not hold them").
// Another node's keys folder as `source` is asked for first ("Import them anyway?"; no: KeyManagement
// "Keys of node '<other>' not imported"); the node's own folder is read whole and put back, which
// changes nothing. Throws KarvoError: refuse_shared_keys_folder's and importable_key_files', before
// anything is made, or Io.
std::size_t import_keys(const config::Config& cfg, const config::NodeInstance& node,
                        const std::filesystem::path& keys_dir, const std::filesystem::path& source);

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

// Makes the node's keys folder `keys_dir`, prints the progress lines ("Generating cryptographic keys...", the
// notes) and generates with ossinet what is missing: the account keys where private.key is absent,
// and, for a validator, its key where validator.key is absent. A validator with its account keys
// but no validator key only gets that key; one with its validator key but no account only gets the
// account ("Validator key already exists for this node"), the key in place left as it is. Where
// ossinet cannot make accounts, a node whose network is dev gets placeholder files (a validator's
// missing key among them), all or none: a set that a killed run left whole is put in place first,
// a part of one dropped. Any other node fails with KeyManagement "ossinet cannot create accounts;
// install the node software first" and nothing written. A keys folder another node reads too is
// refused first (refuse_shared_keys_folder), whatever it holds. Throws KarvoError: KeyManagement
// (ossinet's failure with its standard error), or Io.
Generated generate_keys(const config::Config& cfg, const config::NodeInstance& node,
                        const std::filesystem::path& keys_dir);

}  // namespace karvo::provision
