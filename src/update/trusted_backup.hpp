// The files beside an installed executable that karvo runs or puts in its place: the backup a
// rollback swaps in, and the executable an interrupted rollback set aside. Either may stand in a
// folder others can write (a 1777 or group-writable folder), where a file planted there would be run
// by root and made its program; only one its owner would have put there is taken.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/safe_dir.hpp"
#include "base/unique_fd.hpp"

namespace karvo::update {

// Who may have made a file beside the executable whose status (links followed) is `executable`:
// root or the executable's owner; a group-write bit only where the file's group is the
// executable's, whose members may rename the executable itself; an others-write bit only where the
// executable has one. The updates make the executable exactly 0755 and keep the old mode in the
// backup, so the backup's group is judged, never the executable's bits. With no executable (the
// file an interrupted rollback set aside), the running user and its effective group stand for its
// owner and group, and no others-write bit is allowed.
struct SideFileRule {
    uid_t owner;
    gid_t group;
    bool others_write;

    static SideFileRule beside(const std::optional<struct stat>& executable);
    bool allows(const struct stat& st) const;
    // Whether no one but root, the owner and the group's members may change what the folder of
    // status `folder` holds at its entry `below`: the folder is root's or the owner's, with a
    // group-write bit only where its group is the executable's, and no others-write bit; a sticky
    // folder's group and others may write it where `below` is root's or the owner's, as they may
    // then neither rename nor replace that entry.
    bool guards(const struct stat& folder, const struct stat& below) const;
};

// A side file judged on a descriptor opened once, so that the file run and put in place is the one
// that was judged.
struct TrustedFile {
    std::filesystem::path path;
    UniqueFd fd;        // the file itself, for reading
    struct stat entry;  // what stands at the name: the file, or the link that led to it
    struct stat file;

    // The path by which a child runs this very file: its own name, the folders on the way resolved
    // (as realpath(3) resolves them), where a regular file stands at it and every folder of that
    // chain from "/" down guards it (rule.guards), so that a program that finds its files or its
    // part by "$0" starts as it does by hand; else karvo's own descriptor of it, as
    // /proc/<pid>/fd/<n> (a script's interpreter opens that too), as for a link at the name or a
    // folder on the way where someone else may rename. Either way still_at_name says afterwards
    // whether the name held that file.
    std::string program(const SideFileRule& rule) const;
    // Whether `name` in `folder` still holds what was judged: the same entry and, through a link,
    // the same file. Throws IoError.
    bool still_at_name(const SafeDir& folder, std::string_view name) const;
};

// What `judge_side_file` found.
enum class SideFile { Trusted, Nothing, Refused };
struct Judged {
    SideFile verdict = SideFile::Nothing;
    std::optional<TrustedFile> file{};  // when Trusted
};

// Judges `name` in `folder` (`shown` names it) by `rule`: a regular file, or a link that root or
// the rule's owner owns and that the walk follows (each link of its chain judged as SafeDir judges
// it), owned and moded as the rule allows. Nothing at the name, a dangling link included: Nothing.
// Throws IoError when the file cannot be opened or judged (a FIFO there, another user's link on the
// way).
Judged judge_side_file(const SafeDir& folder, std::string_view name, const std::filesystem::path& shown,
                       const SideFileRule& rule);

// The refusal of a side file that judge_side_file does not trust: KarvoError::update("<prefix>:
// <path> is owned by another user or writable by others").
KarvoError untrusted_side_file(std::string_view prefix, const std::filesystem::path& path);

// Mends what a rollback killed between its steps leaves beside `executable` (P) as its
// <P>.rollback (T), before anything else under the executable's lock (the caller holds it):
//   - T a second name of what stands at P, the same file or a link of the same text as a link at P
//     (killed after the swap made it, system_link): T is removed;
//   - a trusted T, P there and no <P>.bak (killed once the backup took P's name): T becomes the
//     backup, never over anything, with the warning "Kept <T> as <B>: an interrupted rollback left
//     it" under `log_target`;
//   - nothing at all at P, not even a link, and a trusted T (killed between the renames of a file
//     system that links no files): T is put back at P, never over anything, with the warning "Put
//     <T> back at <P>: an interrupted rollback left it".
// Trusted is what judge_side_file trusts by the rule beside P (SideFileRule::beside). Anything else
// at T stays where it is. Throws KarvoError::update("Failed to remove <T>: <error>", "Failed to
// keep <T> as <B>: <error>", "Failed to put back <T>: <error>") when the step fails.
void put_back_set_aside(const std::filesystem::path& executable, std::string_view log_target);

}  // namespace karvo::update
