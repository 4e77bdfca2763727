// Setup's look at keys folders: whose keys folder a folder is (keys::match_keys_folder) and what it
// holds, as far as anyone on this host can tell. Setup is usually run by an operator who cannot open
// the service user's /var/lib/karvo (0750): judged by what the operator sees, every node's folder
// there ends at one closed door, and a folder not made yet looks like one that cannot be read. So
// what the operator's own walk cannot open fully is asked of the service user, in one sudo run for
// all the folders of one comparison: a small script run as that user walks each folder as
// SafeDir::reach walks it (the deepest folder it opens, the parts beneath it as text), and names the
// key files of each folder it opened. Run as root, or where sudo cannot ask that user, setup goes by
// what its own walk sees.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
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
    // As setup runs it: root asks nobody (it opens what there is to open, and another user's links
    // are not its to follow); any other user asks the service user through sudo.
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

}  // namespace karvo::provision
