// One walk for every folder tree that comes from outside, whatever its depth (house rule 9, no
// recursion on outside depth): a node's data that a backup reads, a folder that a removal takes
// away, a tree that a restore staged. Recursion on such a tree ends karvo by SIGSEGV some ten
// thousand levels down, and a descriptor held for each level ends it by "Too many open files" a
// thousand down; this walk keeps an explicit stack of names and a fixed few descriptors (the start
// folder, the folder it is in, one more while it enters or lists one), at any depth.
//
// Each folder is entered from the descriptor of the one above it (openat with O_NOFOLLOW: a link is
// never followed) and left again by "..", which is proven to be the folder met going down by its
// device and inode. A folder its owner moves out of the tree while the walk is in it is therefore
// never taken for the one above it: nothing outside the tree is reached from it. The walk then goes
// down again from the start, by the names it took, to the nearest folder still in place, and says
// which one moved (Step::Moved).
//
// Memory is linear in what the walk met: the names of the folder it is in and of each one above it
// that are still to be walked, and the path beneath the start, kept as one string.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace karvo {

// A file by device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
FileId file_id(const struct stat& st);

// The way down a tree by descriptors: the folder open now, and the id of every folder above it down
// from the start, so that each way back up by ".." is proven. Holds one descriptor.
class FolderTrail {
public:
    // Starts at the folder open at `fd` (any descriptor of a folder, O_PATH too; it is reopened
    // readable). Throws IoError.
    explicit FolderTrail(int fd);

    // The folder open now, readable (it may be listed and used with *at calls).
    int fd() const { return fd_.get(); }
    // How many folders down from the start.
    std::size_t depth() const { return ids_.size() - 1; }
    // The ids down from the start: ids()[0] is the start's, ids().back() the folder open now.
    const std::vector<FileId>& ids() const { return ids_; }

    // Enters the folder `name` of the one open now, a link never followed; with `expected`, only
    // when that is the folder found there. 0, or the error number: ENOTDIR, ELOOP for a link, ENOENT,
    // ESTALE for another folder than `expected`; the trail is unchanged then.
    int down(const char* name, const FileId* expected = nullptr);
    // Enters `fd`, a folder the caller opened beneath the one open now, whose id is `id`.
    void push(UniqueFd fd, const FileId& id);
    // Back to the folder above by "..": false, the trail unchanged, when ".." is not the folder met
    // going down (the folder open now was moved elsewhere), when it cannot be opened, and at the start.
    bool up();

private:
    UniqueFd fd_;
    std::vector<FileId> ids_;
};

// A depth-first walk of the folder tree beneath a start folder: each folder's entries in the order
// the file system lists them (the listing is read whole when the folder is entered), a folder's
// entries walked only when the caller enters it, and each folder entered left once its entries are
// done.
class TreeWalk {
public:
    // Whether the walk goes into a folder mounted in the tree (another file system, or a bind mount
    // of the start's own): with Stay it keeps to the start's own mount.
    enum class Mounts { Cross, Stay };

    // Walks the folder open at `fd` (any descriptor of it; it is reopened), which `shown` names in
    // messages. Throws IoError: its listing's failure.
    TreeWalk(int fd, std::filesystem::path shown, Mounts mounts = Mounts::Cross);

    enum class Step {
        Entry,  // an entry of the folder the walk is in ("." and ".." left out): name(), type()
        Left,   // the folder entered last is done: the walk is back in the folder above it, name()
                // the one left there
        Moved,  // the folder entered last, or one above it, no longer lies where the walk met it:
                // the walk is back in the nearest folder still in place, name() and path() the one
                // moved, whose entries not walked yet are left out
        End,    // the start folder is done
    };
    // The next step. Throws IoError: a status that cannot be read where the listing told no type.
    Step next();

    enum class Entered {
        Yes,         // the walk is in it now: its entries come next
        NotAFolder,  // something else stands at the name by now: type() tells what (a folder
                     // again when it was swapped meanwhile)
        Gone,        // nothing stands there by now
        OtherMount,  // with Mounts::Stay, it lies on another mount: not entered
    };
    // Enters the entry just met, a folder. Throws IoError: the open's or the listing's failure.
    Entered enter();
    // Leaves out what is still to be walked of the folder the walk is in: the next step leaves it.
    void skip_rest();

    // The folder the walk is in: a readable descriptor.
    int dir() const { return trail_.fd(); }
    // The id of the folder the walk is in.
    const FileId& dir_id() const { return trail_.ids().back(); }
    // How many folders down from the start the walk is.
    std::size_t depth() const { return trail_.depth(); }
    // The entry's name in dir() (or the folder's, after Left or Moved).
    const std::string& name() const { return name_; }
    // Its type as a DT_ constant (never DT_UNKNOWN): DT_DIR for a folder left or moved.
    unsigned char type() const { return type_; }
    // Its path beneath the start, "/" between the names (once entered, the folder's).
    std::string rel() const;
    // Its path as messages show it: `shown` and rel().
    std::filesystem::path path() const;
    // Whether the entry just met is a mount point (a file or folder mounted over it, a bind mount
    // of the start's own file system included), as is_mount_point_at (base/mount_point.hpp) tells it.
    bool on_other_mount() const;

private:
    struct Listed {
        std::string name;
        unsigned char type;
    };
    struct Level {
        std::string name;  // in the folder above; empty for the start
        std::vector<Listed> entries;
        std::size_t next = 0;
        std::size_t rel_size = 0;  // the length of rel_ in the folder above
    };
    static std::vector<Listed> list(int fd);
    Step moved(std::string left, std::size_t rel_size);

    std::filesystem::path shown_;
    Mounts mounts_;
    UniqueFd start_;
    FolderTrail trail_;
    std::vector<Level> levels_;
    std::string rel_;  // the folder the walk is in, beneath the start
    std::string name_;
    unsigned char type_ = 0;
    bool just_entered_ = false;
};

// Removes everything in the folder open at `fd`, which `shown` names, and stays on the start's own
// mount as `rm --one-file-system` does: a folder or file mounted in the tree is neither entered nor
// removed, and the folders above it stay. Returns the path of the first mount point it left, if any.
// A folder moved out of the tree meanwhile fails the removal (IoError "<path> was moved away while it
// was removed"), nothing outside the tree touched. Throws IoError: the first entry that cannot be
// removed.
std::optional<std::filesystem::path> empty_tree(int fd, const std::filesystem::path& shown);

// The same, with a mount point left in the tree a failure: IoError "<path> is a mount point, left in
// place", once the rest is gone.
void empty_whole_tree(int fd, const std::filesystem::path& shown);

// Whether `name` itself in the folder open at `dir` (fstatat, a link not followed) is the file open
// at `fd`, by device and inode: for a name given to a file held open, which another user who may
// write the folder can rename away and plant a link in place of. A name that cannot be read is not.
bool names_file(int dir, std::string_view name, int fd) noexcept;

// Removes the folder open at `folder`, made at `name` in the folder open at `dir`, through that
// descriptor: everything in it as empty_whole_tree removes it (`shown` names the folder), never by
// the name; then the name, only while it still holds that folder. Another user who may write `dir`
// can move the folder away and put a link or a folder of theirs at the name: what lies there then
// is never entered. False, the emptied folder left where it was moved, when the name no longer
// holds it. Throws IoError.
bool remove_held_folder(int dir, std::string_view name, int folder, const std::filesystem::path& shown);

// Test seam: called with the walk each time it has entered a folder, so that a test can change the
// tree at that moment. Empty by default.
void set_tree_walk_entered_for_tests(std::function<void(const TreeWalk&)> entered);

}  // namespace karvo
