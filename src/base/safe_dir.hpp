// A folder reached so that no link another user planted is followed: for everything root (or any
// user) does in or beneath a folder another user owns or may write, such as the service user's
// /var/lib/karvo. Such a user may put a symbolic link at any name there, and a program that
// followed it would read, write, chmod, lock or remove whatever the link names.
//
// The walk: a path is opened one part at a time from "/" (or the working directory for a relative
// one), each part with openat(O_PATH|O_NOFOLLOW). A part that is a symbolic link is followed only
// when it is the operator's own (operators_own: root's, the running user's, under sudo the user who
// ran it); its text is walked the same way, from the link's folder or from "/", so that each link
// of a chain is judged; forty links end the walk (ELOOP). ".." is the parent of the folder actually
// reached, never a name taken off the path text: "theirs/link/.." is refused at the link, not read
// as "theirs". Where the kernel has openat2, one call that follows no link at all
// (RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS) is tried first, and only a path with a link on it,
// one longer than that call takes (PATH_MAX), or, in a walk kept beneath its folder, a ".." once
// the walk has gone down, is walked.
//
// A link in a folder of /proc (/proc/self, /proc/<pid>/cwd, root, fd/N) is judged by its owner in
// the same way and then followed by the kernel, never read as text: its text names the file as its
// process sees it (another mount namespace's "/etc", "pipe:[…]", a deleted file), and read on the
// host it names another file. The kernel's open (O_PATH) is walked on from; at the last part it is
// the file itself (Located::through).
//
// A link owned by another user is refused: IoError "<link> is a symbolic link owned by another
// user", <link> being the link's path as walked (a link reached through the operator's own link
// is named where it lies). The refusal carries no error number; callers put their own prefix
// before it, as before any IoError.
//
// Once open, a SafeDir works by its descriptor, whatever becomes of the names that led to it, and
// never follows a link at the name it is given: a link there is read as a link (ELOOP where a
// file is opened), replaced as a name (writes), removed as a link (removals). Names given to its
// operations are single names in the folder (no "/"); child() alone takes a relative path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

class SafeDir {
public:
    // Where child() may lead: anywhere the walk's rules allow, or only at or beneath the folder
    // itself (a ".." above it, an absolute link or a link whose text climbs out of it is EXDEV),
    // as a restore writes beneath its target.
    enum class Reach { Anywhere, Beneath };

    // The folder of a file and the file's name in it (see locate).
    struct Located;
    // The file a link of /proc at a path's last part leads to (see Located::through).
    struct KernelLink;

    // Who owns the folders make_folders makes: the running user, or, run as root, the owner of the
    // folder each is made in (a node's keys folder in its user's tree, which the node must enter).
    enum class Owners { Mine, OfParent };

    // The folder `path` by the walk, the last part followed too when it is a link of the
    // operator's own. Throws IoError: the refusal; ENOENT, ENOTDIR, EACCES, ELOOP as the walk
    // meets them (ENOTDIR when the path names no folder).
    static SafeDir open(const std::filesystem::path& path);

    // The file `path` names, for a file rewritten where it lies (a configuration file the
    // operator keeps behind a link, a lock of a file): the folder that holds the chain's final
    // file and that file's name, every link of the chain, the last part's included, judged as
    // the walk judges them. A dangling link of the operator's own gives the folder and name of
    // its target, which need not exist; nothing at `path` gives its own folder and name. Throws
    // IoError as open (EISDIR for a path ending in "/", "." or "..").
    static Located locate(const std::filesystem::path& path);

    // The folder `path` by the walk, each missing folder of it made on the way as make_folder makes
    // one (exactly `mode`, owned as `owners` says), from the last folder that stands: whatever the
    // walk refuses (another user's link) is refused before anything is made, and nothing is made
    // through it. An existing folder is left as it is. Throws IoError: the walk's, ENOTDIR where a
    // file stands on the way, "<path> was replaced while it was made".
    static SafeDir make_folders(const std::filesystem::path& path, mode_t mode, Owners owners = Owners::Mine);

    // A folder of root's own state on this host (under /run: the HA daemon's records, the locks of
    // the keys folders), made 0700 in its parent when missing, reached as open reaches a folder.
    // Root trusts what lies there, so, run as root, an existing one that another user owns or that
    // its group or others may write is refused before anything is done in it: IoError "<dir> is
    // owned by another user (uid <n>)", "<dir> may be written by its group or others (mode
    // <octal>)". Throws IoError as make_folder.
    static SafeDir open_state_folder(const std::filesystem::path& dir);

    // How far the walk of `path` goes as the running user: the deepest folder it opens (a missing
    // part, one this user may not enter, another user's link or a file on the way end it there) and
    // the rest of the path beneath that folder as text, lexically normal, empty when the whole path
    // was opened. The rest is what a link followed on the way left to walk, so that two ways to one
    // folder not made yet (root's link to the disk, the path beneath it) end alike. Throws IoError
    // only where not even "/" or the working directory opens.
    struct Reached;
    static Reached reach(const std::filesystem::path& path);

    // The first link owned by another user on the way to `path` (the last part included), walked
    // as locate walks it: for advice that names the link to look at. nullopt when there is none,
    // and when the walk ends before one for any other reason (a part missing). Throws nothing.
    static std::optional<std::filesystem::path> foreign_link_on_way(const std::filesystem::path& path);

    // The folder open at `fd` (any descriptor of a folder: it is reopened O_PATH), named `shown` in
    // messages: for work that goes on from a descriptor a walk gave earlier. Throws IoError.
    static SafeDir of_descriptor(int fd, std::filesystem::path shown);

    SafeDir(SafeDir&&) noexcept = default;
    SafeDir& operator=(SafeDir&&) noexcept = default;
    SafeDir(const SafeDir&) = delete;
    SafeDir& operator=(const SafeDir&) = delete;
    ~SafeDir() = default;

    // The folder's path as walked, for messages and for the registry of temporaries.
    const std::filesystem::path& path() const { return path_; }
    // An O_PATH descriptor of the folder, for *at calls of one's own: pass O_NOFOLLOW or
    // AT_SYMLINK_NOFOLLOW to each, or a link at the name is followed after all.
    int fd() const { return fd_.get(); }

    // The folder `rel` (a relative path, several parts and ".." allowed) reached from this one by
    // the walk. Throws IoError as open; EXDEV for a way out with Reach::Beneath.
    SafeDir child(const std::filesystem::path& rel, Reach reach = Reach::Anywhere) const;

    // The status of `name` itself (a link's own: lstat), or nullopt when nothing is there.
    // Throws IoError for any other failure.
    std::optional<struct stat> stat(std::string_view name) const;

    // The names in the folder, "." and ".." left out, in the order the file system lists them.
    // Throws IoError.
    std::vector<std::string> entries() const;

    // The text of the symbolic link `name` itself, never followed: nullopt when nothing stands there
    // or what stands there is no link. Throws IoError for any other failure.
    std::optional<std::string> link_text(std::string_view name) const;

    // Opens `name` for reading as open_regular_file does (non-blocking, regular files only), a
    // link at the name never followed (ELOOP). Throws IoError: the open's error, EISDIR, "not a
    // regular file (a named pipe)".
    UniqueFd open_regular(std::string_view name) const;
    // The same with a link at the name followed as the walk follows one (the operator's own, each
    // link of its chain judged), for a file the operator may keep behind a link: nullopt when nothing
    // is there, a dangling link of the operator's own included. Throws IoError, the refusal among them.
    std::optional<UniqueFd> open_regular_following(std::string_view name) const;

    // The status of what `name` leads to, a link at the name followed as open_regular_following
    // follows one (the operator's own, each link of its chain judged), for a status that judges a
    // file the operator may keep behind a link: nullopt when nothing is there, a dangling link of the
    // operator's own included. Throws IoError, the refusal among them.
    std::optional<struct stat> stat_following(std::string_view name) const;

    // openat(2) of `name` with `flags` and O_NOFOLLOW|O_NOCTTY|O_CLOEXEC added: for opens of one's
    // own (a file created O_EXCL that is written as a stream). Throws IoError.
    UniqueFd open_at(std::string_view name, int flags, mode_t mode = 0) const;

    // The whole regular file `name`, at most `max_bytes`, opened as open_regular opens it. Throws
    // IoError: those of open_regular, "file is larger than N bytes".
    std::string read(std::string_view name, std::size_t max_bytes) const;

    // Writes `data` as the new `name`, whole or not at all: a temporary ".<name>.karvo-XXXXXX"
    // made O_EXCL in this folder, 0600 while it is written (in the registry of temporaries all
    // that time), then given `owner` and `mode` (exactly: no umask), fsynced and renamed over
    // `name`, and the folder synced. A link or file at `name` is replaced, never followed or
    // written through; a mount point there (a file bound over it) is refused before anything is
    // made, as refuse_mount_point refuses it. The hour-old temporaries of killed runs for `name`
    // are swept first. Throws IoError; on failure `name` is as it was and the temporary gone.
    void replace(std::string_view name, std::string_view data, mode_t mode,
                 std::optional<FileOwner> owner = std::nullopt) const;
    // The same with the content written by `fill` into the temporary's descriptor.
    void replace_with(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                      std::optional<FileOwner> owner = std::nullopt) const;

    // The same for a copy that must be no more readable than the file open at `access_of`: the
    // temporary given that file's access ACL (system.posix_acl_access) before `mode`, or none where
    // it has none (one inherited from the folder's default ACL removed); where that ACL cannot be
    // read or set (ENOTSUP, EPERM), `mode` without its group bits, which a remaining ACL's mask is.
    void replace_access_of(std::string_view name, std::string_view data, mode_t mode,
                           std::optional<FileOwner> owner, int access_of) const;

    // What replace_carrying did.
    enum class Carried {
        Replaced,    // `name` holds the new file
        NotCarried,  // an attribute could not be read or set: nothing written
        Moved,       // `name` no longer holds the original: nothing written
        Changed,     // the original no longer holds what the caller read: nothing written
        NoNewFile,   // the folder took no temporary (refuses_new_files; errno says why): nothing written
    };

    // Throws mount_point_refusal (mount_point.hpp: "<path> is a mount point; karvo replaces this file
    // whole") when `name` is a mount point: for a caller that replaces several files and must refuse
    // before the first.
    void refuse_mount_point(std::string_view name) const;

    // Whether `name` itself, opened as open_regular opens it (a link not followed), is a regular
    // file that holds exactly the bytes of the file open at `fd`, read from its start with pread (its
    // offset untouched). A name that cannot be opened or read does not.
    bool holds_bytes_of(std::string_view name, int fd) const;

    // What no rename can replace whole at `name`: a folder there (EISDIR) and a mount point
    // (refuse_mount_point). Nothing, a file or a link (replaced as a name) pass. For a set of files
    // judged before the first is renamed (StagedSet), and for a name the same run replaces after
    // such a set. Throws IoError.
    void refuse_unreplaceable(std::string_view name) const;

    // Several files of this folder replaced whole or not at all (base/staged_set.hpp).
    class StagedSet;

    // A file written beside its name and not yet renamed over it: the set's step of replace.
    struct Staged {
        std::string temporary;  // its hidden name in the folder
        HeldTemporary held;
    };
    // Writes the temporary of `name` as replace writes it (made 0600 O_EXCL beside the name, in the
    // registry of temporaries, filled by `fill`, given `owner` and exactly `mode`, synced) and
    // leaves it there, for put_staged. Throws IoError; on failure nothing is left.
    Staged stage(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                 std::optional<FileOwner> owner = std::nullopt) const;
    // Renames the staged temporary over `name`, a link there replaced as a name; a mount point
    // bound there since it was judged is refused (mount_point_refusal). The folder is not synced:
    // the set syncs it once. Throws IoError.
    void put_staged(Staged& staged, std::string_view name) const;

    // Writes `data` as the new `name` in place of the file open at `original`, whose status the
    // caller judged (`judged`), as replace writes, the temporary given what that file carries:
    // `owner`, then every extended attribute of `original` (its ACL, system.posix_acl_access,
    // included; an ACL the temporary inherited from the folder and the file lacks is removed), then
    // the judged mode. Renamed only while `name` (fstatat, no link followed) still holds the judged
    // device and inode, so that nothing put there meanwhile is replaced. NotCarried where an
    // attribute cannot be read or set (ENOTSUP, EPERM): the file is the caller's to write in place.
    // A mount point at `name` is not refused here: its rename fails with the bare EBUSY, for the
    // caller to write the file in place. NoNewFile where the folder refuses the temporary's
    // creation (refuses_new_files: read-only, immutable, not this user's), errno set to the error:
    // the caller's to judge. `as_read`, where given, is asked last before the rename, the temporary
    // durable and the name found holding the original: false (the original no longer holds what the
    // caller read) is Changed. Throws IoError as replace; on anything but Replaced the temporary is
    // gone.
    Carried replace_carrying(std::string_view name, std::string_view data, int original,
                             const struct stat& judged, std::optional<FileOwner> owner,
                             const std::function<bool()>& as_read = {}) const;

    // Makes `name` a new file holding `data`, exclusively: whatever stands there (a planted link
    // above all) is neither followed nor replaced, EEXIST. Written as replace writes, and put in
    // place by a rename that never replaces, so that no part of a file ever takes the name.
    // Throws IoError: the bare error of the failing call (EEXIST); the temporary goes again.
    void create_new(std::string_view name, std::string_view data, mode_t mode,
                    std::optional<FileOwner> owner = std::nullopt) const;
    // The same with the content written by `fill` into the temporary's descriptor.
    void create_new_with(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                         std::optional<FileOwner> owner = std::nullopt) const;

    // Copies what is left of the open file `source` (`shown` names it in messages) to `name` as
    // replace writes, with copy_fd_bounded: a source whose size passes `max_bytes` is refused
    // before anything is made, and the copy stops at the first byte past it. Returns the copy's
    // length. Throws IoError: "<shown> is larger than <N> bytes", a read's or write's error; on
    // failure `name` is as it was and nothing is left. The source is the caller's to open: a
    // file beneath another user's folder by open_regular_following, as the walk judges its links.
    std::uint64_t copy_in(std::string_view name, int source, const std::filesystem::path& shown,
                          std::size_t max_bytes, mode_t mode, std::optional<FileOwner> owner = std::nullopt) const;

    // Sets the permission bits of `name` through a descriptor of the file itself: a link there
    // is refused (ELOOP), never followed; so is anything but a regular file or folder (a FIFO is
    // not opened). Throws IoError.
    void chmod(std::string_view name, mode_t mode) const;

    // The folder `name`, made when missing (by make_new_folder_at: exactly `mode`, then `owner`; an
    // existing one is left as it is), and returned as child(name) returns it, so that a link
    // standing at the name is judged as the walk judges it. Throws IoError: ENOTDIR for a file
    // there, those of child() and of make_new_folder_at.
    SafeDir make_folder(std::string_view name, mode_t mode, std::optional<FileOwner> owner = std::nullopt) const;
    // Makes `name` a new folder, exclusively (EEXIST for anything there, a link included), as
    // make_folder makes one, and returns it: for a folder of one's own, such as a staging folder.
    SafeDir create_new_folder(std::string_view name, mode_t mode, std::optional<FileOwner> owner = std::nullopt) const;

    // The owner and group root gives what it writes at `name` on behalf of the folder's owner (a
    // node's keys, which the node's own user must read): those of the regular file standing there,
    // else of this folder; with an empty name, the folder's (for a folder made in it). nullopt when
    // not run as root: what a user writes is that user's. Throws IoError.
    std::optional<FileOwner> inherited_owner(std::string_view name = {}) const;

    // Removes the file, link or empty folder `name` (a link as itself). False when nothing was
    // there. Throws IoError (ENOTEMPTY for a folder that holds anything).
    bool remove(std::string_view name) const;

    // Removes `name` with all it holds, by the walk of base/tree_walk.hpp: each folder opened
    // O_NOFOLLOW from its parent's descriptor and left by a ".." proven to be that parent, every
    // link removed as a link, never followed, so that nothing outside the tree is touched whatever
    // its owner renames or plants meanwhile, at any depth with a few descriptors. It stays on the
    // tree's own mount, as `rm --one-file-system`: what is mounted in it is left, with the folders
    // above it, and fails the removal once the rest is gone (IoError "<path> is a mount point, left
    // in place"). False when nothing was there. Throws IoError at the first entry that cannot be
    // removed, and "<path> was moved away while it was removed" for a folder moved out meanwhile.
    bool remove_tree(std::string_view name) const;

    // Renames `from` to `to` in this folder without replacing anything: false when `to` exists
    // (a dangling link included). Throws IoError for any other failure.
    bool rename_no_replace(std::string_view from, std::string_view to) const;
    // The same into `to_folder`, another folder of the same file system (EXDEV otherwise).
    bool rename_no_replace(std::string_view from, const SafeDir& to_folder, std::string_view to) const;
    // The same, and on a file system that takes neither RENAME_NOREPLACE nor hard links (rename_no_replace
    // fails EPERM there) by a plain rename made only while nothing stands at `to`: a name taken
    // between the look and the rename is then replaced, so the caller checks after that `to` holds
    // the file it made (names_file), and takes another name when not.
    bool rename_while_free(std::string_view from, std::string_view to) const;

    // fsync(2) of the folder, which makes renames and creations in it durable. Best effort: false
    // when the file system refuses it.
    bool sync() const;

private:
    SafeDir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
};

struct SafeDir::Reached {
    SafeDir folder;
    std::filesystem::path rest;
};

struct SafeDir::KernelLink {
    UniqueFd file;     // O_PATH, as the kernel followed the link
    bool own = false;  // a descriptor of this process: /proc/self/fd/N, /dev/stdout and the like

    // The file opened anew by the kernel with `flags` (O_CLOEXEC added), as a program opens the
    // name: for a file of one's own, or one whose kind was judged first. Throws IoError.
    UniqueFd reopen(int flags) const;
};

struct SafeDir::Located {
    SafeDir folder;
    std::string name;
    // Where `name` is a link of /proc, the file the kernel follows it to: no file of `folder`, and
    // the name's own status (a link's) says nothing of it.
    std::optional<KernelLink> through;

    // The file's path as walked, for messages.
    std::filesystem::path path() const { return folder.path() / name; }
    // The final file opened for reading as SafeDir::open_regular opens one: by the folder's
    // descriptor, or the kernel's file opened anew once its status shows a regular file (anything
    // else is never opened). Throws IoError as open_regular.
    UniqueFd open_regular() const;
    // The final file's status, a link at the name not followed (nullopt: nothing there), or that of
    // the kernel's file. Throws IoError.
    std::optional<struct stat> status() const;
    // For a writer that puts a file of its own beside this one (a temporary renamed over it, a
    // lock): nothing where the file lies in `folder`. A file a link of /proc led to lies in no
    // folder karvo may name: EISDIR or "not a regular file (a named pipe)" and the like for what is
    // no regular file (as the writers refuse those), else "<shown> is a link of /proc: name the
    // file by its own path". Throws that IoError.
    void refuse_kernel_link(const std::filesystem::path& shown) const;
    // For such a writer, the file where it lies: this one where `folder` holds it; where a link of
    // /proc led, a regular file that a descriptor of karvo's own names (/dev/fd/N, /dev/stdin <
    // node.toml) is the file at the path its link gives in karvo's own mount namespace, walked as a
    // typed path is walked and proven that very file by device and inode (one deleted or renamed
    // since it was opened is not); anything else, a path the walk refuses among them, is refused as
    // refuse_kernel_link refuses it. Throws that IoError.
    Located in_its_folder(const std::filesystem::path& shown) &&;
};

// The one maker of a new folder: mkdirat(2) of `name` in the folder open at `dir` (`shown` names
// that one), 0700 while it is made, opened O_DIRECTORY|O_NOFOLLOW at once and proven the folder
// just made by statx (this user's, the mode mkdirat was given, empty, born no earlier than the
// call where the file system keeps a birth time), and only then given `owner` and `mode` by that
// descriptor. A user who may write `dir` could otherwise rename a folder in between (root's
// key-backups), which root would then give away. Returns a readable descriptor of the new folder;
// nullopt when something stands at the name. Throws IoError: mkdirat's, "<shown>/<name> was
// replaced while it was made" (whatever stands at the name is left as it is).
std::optional<UniqueFd> make_new_folder_at(int dir, const std::filesystem::path& shown, std::string_view name,
                                           mode_t mode, std::optional<FileOwner> owner = std::nullopt);

// Test seam: what happens in make_new_folder_at between its mkdirat and its open (another user's
// rename over the new folder), given the folder's descriptor and the name. Empty: nothing.
void set_after_mkdir_for_tests(std::function<void(int dir, const std::string& name)> hook);

// Removes `name` in the folder open at `dir` (which `shown` names in messages) with all it holds, as
// SafeDir::remove_tree does: for a folder already open by descriptor (a sweep listing it). False when
// nothing was there. Throws IoError.
bool remove_tree_at(int dir, std::string_view name, const std::filesystem::path& shown = {});

// Test seam: with `refused`, every fsetxattr of replace_carrying and replace_access_of fails as
// EPERM does, as on a file system that keeps an attribute it does not let be set.
void set_xattr_refused_for_tests(bool refused);

// Whether the file or link of `st` is the operator's own, which the walk follows: root's or the
// running user's; run as root (real and effective uid 0) under sudo, also that of the user who ran
// it (SUDO_UID a plain decimal number other than 0; anything else there is ignored), who may write
// anything as root anyway. A link of anyone else is refused, and so is a symbolic link of several
// names (a hard link of one, which another user may have made of root's link in a folder of its
// own): nobody's own.
bool operators_own(const struct stat& st);

// Test seam: whether the walk tries openat2 first (where the kernel has it). Tests turn it off to
// run the walk alone; it is on by default, and off for good once the kernel said ENOSYS.
void set_openat2_for_tests(bool enabled);

}  // namespace karvo
