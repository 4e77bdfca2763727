// What a backup of each type holds, and the walk that turns those sources into tar members.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/metadata.hpp"
#include "base/tar_writer.hpp"
#include "base/tree_walk.hpp"

namespace karvo::backup {

// One source of a backup: where it is, and the name that leads its members' names (its last
// component; "keys", or "<node>/keys" in a full or incremental backup, for the node's keys folder,
// wherever that lies).
struct Source {
    std::filesystem::path path;
    std::string name;
};

// What a backup reads: its sources, and the folders no walk of them enters.
struct Sources {
    std::vector<Source> list;  // in archive order
    // The node's keys folder where a source of its own archives it (no walk takes it again under
    // another name), and the node folder's "keys" that the node does not read.
    std::vector<FileId> left_out;

    std::vector<std::filesystem::path> paths() const;
};

// The sources of a backup type that exist now (stat, links followed), in archive order:
//   full         <data_dir>/<node>, [the keys folder], <config folder>
//   incremental  <data_dir>/<node>, [the keys folder]
//   config       <config folder>, <data_dir>/<node>/config.toml
//   keys         the keys folder
// `keys_folder` is where the node reads its keys (keys::node_keys_folder; unused by config). Where
// it is the node folder's own "keys", the walk of <data_dir>/<node> takes it as it always has;
// anywhere else it is a source of its own named "<node>/keys", and the node folder's "keys" (the
// empty one setup makes) is left out, with the warning "{folder} holds files, but node {id} reads
// its keys from {keys folder}" when it holds any. A keys backup of a keys folder that does not
// exist fails with Backup "No key files found in {keys folder} for node {id}".
// The config folder is "karvo" in the per-user configuration directory, left out when there is none.
// The node's sources are the service user's: a link owned by another user (neither root nor the
// running user) at one of them or on the way to it fails with Backup "Cannot back up {source}:
// {link} is a symbolic link owned by another user", before anything is read.
Sources collect_sources(const std::filesystem::path& data_dir, const std::string& node_id, BackupType type,
                        const std::filesystem::path& keys_folder = {});

// Backup "No key files found in {keys folder} for node {id}": a keys backup that would hold no key.
[[noreturn]] void no_key_files(const std::filesystem::path& keys_folder, const std::string& node_id);

// The names of a restore's unfinished files, its staging directories and the hidden names beside
// the files it puts in place: no backup takes them in, no restore writes them.
inline constexpr std::string_view kRestoreNamePrefix = ".karvo-restore-";

// Fails with Backup "Backup destination {dest} lies inside {source}, which this backup archives;
// choose another with --dest" when the destination's nearest existing directory, or any directory
// above it, is one of the sources that are directories (by device and inode). Throws KarvoError::Io
// when the destination's directories cannot be looked at.
void refuse_destination_inside(const std::filesystem::path& destination,
                               const std::vector<std::filesystem::path>& sources);

// Writes the members of the sources, in order, into `tar` and returns their names as the record
// lists them (bytes that are not UTF-8 as U+FFFD).
//
// A source file becomes one member named by the source's name; a source directory (a link to one
// included) is walked depth first in the order the file system lists it, each regular file (or link
// to one) a member named by the source's name, "/" and its path beneath the source. A folder of
// sources.left_out is not entered. Directories, links to directories,
// dangling links, sockets, FIFOs and devices get no member, and only regular files are ever opened.
// A link owned by another user is never followed: in a walk it is left out with the warning
// "Leaving out {path}: it is a symbolic link owned by another user" (a chain through one with the
// walk's refusal as the reason); on the way to a source it fails the backup as collect_sources does.
// The directory `skip` (the destination, should it be reached another way than its path) is left
// out wherever it appears, with the warning "Leaving out {path}: it is the backup destination";
// so is every entry whose name begins with kRestoreNamePrefix.
//
// A directory or file that cannot be opened or read fails the walk (KarvoError::Io, after an
// error-level line "Failed to read {path}: {error}"); a file whose size changed while it was read
// keeps the size of its header, with the warning "{path}: file changed as we read it".
//
// `before_member`, when given, is told each member's name as the record lists it before the member
// is written, and may end the walk by throwing (a record that would grow too large).
std::vector<std::string> archive_sources(const Sources& sources, tar::TarWriter& tar,
                                         const std::optional<FileId>& skip,
                                         const std::function<void(std::string_view)>& before_member = {});

// The data regions of an open file of `size` bytes, from SEEK_DATA and SEEK_HOLE; absent when the
// file system cannot tell (or the file has no hole: one region covering it all).
std::optional<std::vector<tar::DataRegion>> sparse_regions(int fd, std::uint64_t size);

}  // namespace karvo::backup
