// Setup's key step: its look at keys folders, whose keys folder a folder is (keys::match_keys_folder)
// and what it holds, as far as anyone on this host can tell, and its import of the operator's keys
// into the node's folder once setup made it.
//
// Setup is usually run by an operator who cannot open the service user's /var/lib/karvo (0750):
// judged by what the operator sees, every node's folder there ends at one closed door, and a folder
// not made yet looks like one that cannot be read. Root opens all of it, but follows no other
// user's link (house rule 5), so another user's link to a node's folder ends its walk short of
// that folder, which it would then know by the text alone. So what the running user's own walk
// cannot open fully is asked of the service user, whose links the node follows: in one run for all
// the folders of one comparison (through sudo for an operator, setpriv for root), a small script run
// as that user walks each folder as SafeDir::reach walks it (the deepest folder it opens, the parts
// beneath it as text), and names the key files of each folder it opened. Where that user cannot be
// asked (no such user yet, sudo refusing), setup goes by what its own walk sees.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "config/config.hpp"
#include "keys/folder.hpp"

namespace karvo::provision {

// What the helper said of one folder, walked as the service user.
struct ServiceUserLook {
    enum class Kind { Opened, Closed, Missing };
    karvo::keys::FolderIdentity identity;  // where its walk ended, as keys::identify_folder tells it
    Kind kind = Kind::Closed;  // Opened: the whole folder; Missing: a part is not there; else Closed
    std::vector<std::string> names;  // the key files of an opened folder (keys::kNodeKeyFiles' order)
};

// Runs the helper's command as the service user; empty: nobody else is asked.
using RunAsServiceUser = std::function<Output(const Command&)>;

// The helper's walk of each folder (absolute, lexically normal), one run of `run` for all: nullopt
// for a folder it gave no usable line for; all nullopt where it could not be run or failed.
std::vector<std::optional<ServiceUserLook>> look_as_service_user(const RunAsServiceUser& run,
                                                                 const std::vector<std::filesystem::path>& folders);

class SetupKeysView {
public:
    explicit SetupKeysView(RunAsServiceUser runner);
    // As setup runs it: root asks the service user through setpriv (nobody where there is no such
    // user yet), any other user through sudo.
    static SetupKeysView for_this_run();

    // The identity of each folder (keys::IdentifyFolders): the running user's where its walk opens
    // the whole folder or ends at a part that is not there; the service user's where it ends at a
    // part it may not open, all such asked at once. A helper that cannot be run, or answers
    // nothing usable, leaves the running user's.
    std::vector<karvo::keys::FolderIdentity> identify(const std::vector<std::filesystem::path>& folders);
    karvo::keys::IdentifyFolders identifier();

    // The key files (keys::kNodeKeyFiles, in that order, links followed) that `folder` holds: none
    // for a folder that is missing or empty; `unknown` says why nobody could look (the running
    // user's error: "Permission denied (os error 13)", another user's link).
    struct Held {
        std::vector<std::string> names;
        std::optional<std::string> unknown;
    };
    Held held_keys(const std::filesystem::path& folder);

private:
    // Asks the service user about `folders` (walked from the paths `walked`), keeping its answers.
    void ask(const std::vector<std::filesystem::path>& folders, const std::vector<std::filesystem::path>& walked);

    RunAsServiceUser runner_;
    std::map<std::filesystem::path, ServiceUserLook> answers_;  // by the folder as it was asked about
};

// Whether each of the import's files can be read as the running user, as `keys import` reads it
// (open_key_sources: another user's link refused, the operator's own followed): a regular file
// within MAX_KEY_FILE_BYTES. Reads nothing. Throws KarvoError::Io with that command's texts ("Is a
// directory (os error 21)", "<path> is larger than 4194304 bytes", "<link> is a symbolic link owned
// by another user", ...).
void check_key_import(const config::KeyImport& import);

// Copies the import's files into the node's keys folder (keys::node_keys_folder: the runtime file
// config::generate_configuration_files wrote names it), as `keys import` places a set: "Importing
// keys from <source>...", every file read as the running user (as check_key_import opens it)
// before any is written, then the whole set placed by the service user under the folder's lock,
// the one the keys commands take as root (/run/karvo-keys/<device>-<inode>.lock, held by a root
// shell through sudo for the service user's work): each file a file of its own, its source's mode
// within 0600, each one of other bytes that it replaces kept first ("Kept the key it replaced:
// <path>"), a new private key taking the folder's public.key and address with it ("Set aside
// ..."), the private key last; then "Imported <n> key file(s)". Stopped at its limit (TOOL_LIMIT)
// after the set was placed, it only warns "Importing keys into <folder> did not finish within 30 s,
// after its keys were placed". Throws KarvoError: Io for a file that cannot be read, KeyManagement
// "<folder> is in use by another karvo run (still held after 10 s)", "Failed to import <path>:
// <stderr>" naming the file it met when the set cannot be placed (the keys there before stay
// whole), "Importing keys into <folder> did not finish within 30 s, at <path>; the keys there
// before stay whole" (or, once it began to rename, "; some of its keys may be in place, each key
// it replaced kept", after the kept copies are named).
void import_node_keys(std::string_view node_id, const config::KeyImport& import);

}  // namespace karvo::provision
