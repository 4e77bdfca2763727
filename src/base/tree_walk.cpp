/*
 * Walks folder trees depth first without recursion, and empties them through descriptors rather
 * than full paths. FolderTrail keeps the open folder and the ids down to it; TreeWalk pairs it
 * with a stack of listings, so entering a folder pushes onto both and finishing one pops both. A
 * caller loops on next() and, after an Entry step, decides whether to call enter() before it asks
 * for the next step. The removal code is such a loop: it unlinks entries as they come and removes
 * a folder once its Left step arrives.
 */
#include "base/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "base/mount_point.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

namespace stdfs = std::filesystem;

// O_DIRECTORY makes the open itself refuse anything but a folder. Opens by an entry's name add
// O_NOFOLLOW; those of "." and ".." need none.
constexpr int kReadableFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::mutex g_tree_walk_seam_mutex;
std::function<void(const TreeWalk&)> g_tree_walk_entered;

// The hook is copied under the lock and called after it is released, so a hook that sets or clears
// the seam itself does not deadlock.
void tree_walk_entered(const TreeWalk& walk) {
    std::function<void(const TreeWalk&)> seam;
    {
        const std::lock_guard<std::mutex> lock(g_tree_walk_seam_mutex);
        seam = g_tree_walk_entered;
    }
    if (seam) seam(walk);
}

// Opening "." yields a new open file description with its own read offset, which dup() would share
// with the caller's.
UniqueFd reopen_readable(int fd) {
    UniqueFd readable(::openat(fd, ".", kReadableFolder));
    if (!readable) throw IoError::last_os_error();
    return readable;
}

FileId id_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    return file_id(st);
}

}  // namespace

// Inode numbers are unique only within one device, so both halves are needed.
FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

void set_tree_walk_entered_for_tests(std::function<void(const TreeWalk&)> entered) {
    const std::lock_guard<std::mutex> lock(g_tree_walk_seam_mutex);
    g_tree_walk_entered = std::move(entered);
}

// ---------------------------------------------------------------------------------------------
// FolderTrail

FolderTrail::FolderTrail(int fd) : fd_(reopen_readable(fd)) { ids_.push_back(id_of_fd(fd_.get())); }

// The id is read from the descriptor just opened, not from the name, so the folder compared is the
// very one pushed.
int FolderTrail::down(const char* name, const FileId* expected) {
    UniqueFd sub(::openat(fd_.get(), name, kReadableFolder | O_NOFOLLOW));
    if (!sub) return errno;
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return errno;
    if (expected && file_id(st) != *expected) return ESTALE;
    push(std::move(sub), file_id(st));
    return 0;
}

void FolderTrail::push(UniqueFd fd, const FileId& id) {
    // The assignment closes the folder above; from here only its id remembers it, which up()
    // checks against.
    fd_ = std::move(fd);
    ids_.push_back(id);
}

// With ids {S, A, B} and B open, ".." must have id A, the last but one. A start folder has a
// single id and nothing to go up to.
bool FolderTrail::up() {
    if (ids_.size() < 2) return false;
    UniqueFd above(::openat(fd_.get(), "..", kReadableFolder));
    struct stat st {};
    if (!above || ::fstat(above.get(), &st) != 0 || file_id(st) != ids_[ids_.size() - 2]) return false;
    fd_ = std::move(above);
    ids_.pop_back();
    return true;
}

// ---------------------------------------------------------------------------------------------
// TreeWalk

TreeWalk::TreeWalk(int fd, stdfs::path shown, Mounts mounts)
    : shown_(std::move(shown)), mounts_(mounts), start_(reopen_readable(fd)), trail_(start_.get()) {
    // The start's level has no name and is never popped. start_ stays open for the whole walk,
    // since moved() has to come down from it again.
    levels_.push_back({{}, list(start_.get()), 0, 0});
}

std::vector<TreeWalk::Listed> TreeWalk::list(int fd) {
    // A listing of its own: the descriptor's offset is not the walk's to move.
    UniqueFd listing = reopen_readable(fd);
    DIR* d = ::fdopendir(listing.get());
    if (d == nullptr) throw IoError::last_os_error();
    // The stream owns the descriptor only once fdopendir has succeeded; released earlier, it would
    // leak on the throw above.
    listing.release();
    std::vector<Listed> names;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    if (err != 0) throw IoError::from_errno(err);
    return names;
}

TreeWalk::Step TreeWalk::next() {
    just_entered_ = false;
    for (;;) {
        Level& level = levels_.back();
        if (level.next < level.entries.size()) {
            Listed& entry = level.entries[level.next++];
            name_ = std::move(entry.name);
            type_ = entry.type;
            // Some file systems list no type, so it is then read from the entry itself, a link not
            // followed.
            if (type_ == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;  // gone since the listing
                    throw IoError::last_os_error();
                }
                type_ = IFTODT(st.st_mode);
            }
            return Step::Entry;
        }
        // Nothing is popped here, so calling next() again after the end gives End again.
        if (levels_.size() == 1) return Step::End;
        // Both values are taken out before pop_back destroys the level that `level` refers to.
        std::string left = std::move(level.name);
        const std::size_t rel_size = level.rel_size;
        levels_.pop_back();
        if (!trail_.up()) return moved(std::move(left), rel_size);
        rel_.resize(rel_size);
        name_ = std::move(left);
        type_ = DT_DIR;
        return Step::Left;
    }
}

// The way up from the folder just done did not lead to the folder met going down: down again from
// the start by the names taken, each folder proven by its id, to the nearest one still in place.
TreeWalk::Step TreeWalk::moved(std::string left, std::size_t rel_size) {
    const std::vector<FileId> ids = trail_.ids();
    FolderTrail again(start_.get());
    // levels_ has already lost the folder just done, while ids still ends with it. Say a/b/c is
    // done and b was moved: levels_ is {start, a, b}, a is found again, b is not, so kept is 2,
    // rel_ is cut to "a" and name_ becomes "b". If a and b are both in place, c is the one
    // reported.
    std::size_t kept = 1;  // levels still in place
    while (kept < levels_.size() && again.down(levels_[kept].name.c_str(), &ids[kept]) == 0) ++kept;
    if (kept < levels_.size()) {
        rel_size = levels_[kept].rel_size;
        left = std::move(levels_[kept].name);
        levels_.resize(kept);
    }
    trail_ = std::move(again);
    rel_.resize(rel_size);
    name_ = std::move(left);
    type_ = DT_DIR;
    return Step::Moved;
}

// The folder is opened, checked and listed before any member describing the position changes, so a
// throw from those steps leaves the walk in the folder above.
TreeWalk::Entered TreeWalk::enter() {
    UniqueFd sub(::openat(dir(), name_.c_str(), kReadableFolder | O_NOFOLLOW));
    if (!sub) {
        if (errno == ENOENT) return Entered::Gone;
        // Either error means that the name now holds a link or another non-folder, so its type is
        // read afresh for the caller.
        if (errno != ENOTDIR && errno != ELOOP) throw IoError::last_os_error();
        struct stat st {};
        if (::fstatat(dir(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return Entered::Gone;
            throw IoError::last_os_error();
        }
        type_ = IFTODT(st.st_mode);
        return Entered::NotAFolder;
    }
    // The walk is only ever in folders of the start's own mount: one mounted over its name is
    // another's.
    if (mounts_ == Mounts::Stay && is_mount_point_at(dir(), name_)) return Entered::OtherMount;
    const FileId id = id_of_fd(sub.get());
    std::vector<Listed> entries = list(sub.get());
    // The length is saved before the name is appended: entering "b" from "a" stores 1 and makes
    // rel_ "a/b", and leaving cuts it back to "a".
    levels_.push_back({name_, std::move(entries), 0, rel_.size()});
    if (!rel_.empty()) rel_ += '/';
    rel_ += name_;
    trail_.push(std::move(sub), id);
    just_entered_ = true;
    tree_walk_entered(*this);
    return Entered::Yes;
}

void TreeWalk::skip_rest() {
    Level& level = levels_.back();
    level.next = level.entries.size();
}

std::string TreeWalk::rel() const {
    // Just after enter(), rel_ already ends with name_; joining them would give "a/b/b" for "a/b".
    // next() clears the flag.
    if (just_entered_) return rel_;
    if (rel_.empty()) return name_;
    std::string out;
    out.reserve(rel_.size() + 1 + name_.size());
    out.append(rel_).append("/").append(name_);
    return out;
}

stdfs::path TreeWalk::path() const { return shown_ / rel(); }

bool TreeWalk::on_other_mount() const { return is_mount_point_at(dir(), name_); }

// ---------------------------------------------------------------------------------------------
// Removal

std::optional<stdfs::path> empty_tree(int fd, const stdfs::path& shown) {
    TreeWalk walk(fd, shown, TreeWalk::Mounts::Stay);
    std::optional<stdfs::path> mount;
    // Only the first mount point is kept. A refused enter() leaves the position alone, so path()
    // still names the entry.
    auto left_mount = [&] {
        if (!mount) mount = walk.path();
    };
    for (;;) {
        switch (walk.next()) {
            case TreeWalk::Step::End:
                return mount;
            case TreeWalk::Step::Moved:
                throw IoError::custom(
                    fmt::format("{} was moved away while it was removed", utf8_lossy(walk.path().native())));
            case TreeWalk::Step::Left:
                // After Left the walk is back in the parent, so dir() and name() together address
                // the emptied folder.
                if (::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
                // A folder above a mount point left in place is not empty, nor meant to be.
                if (mount && (errno == ENOTEMPTY || errno == EEXIST)) break;
                throw IoError::last_os_error();
            case TreeWalk::Step::Entry: {
                bool as_folder = walk.type() == DT_DIR;
                // The entry may change between folder and file while it is handled, so each pass
                // tries the other way. Entered, Gone and OtherMount end the loop, and an entered
                // folder's contents come with the next steps. The attempt limit stops a name that
                // keeps changing from holding the loop forever.
                for (int attempt = 0;; ++attempt) {
                    if (as_folder) {
                        const TreeWalk::Entered e = walk.enter();
                        if (e == TreeWalk::Entered::OtherMount) left_mount();
                        if (e != TreeWalk::Entered::NotAFolder) break;
                    }
                    if (::unlinkat(walk.dir(), walk.name().c_str(), 0) == 0 || errno == ENOENT) break;
                    const int err = errno;
                    // A file that is a mount point cannot be unlinked and gives EBUSY; any other
                    // cause of EBUSY is thrown below.
                    if (err == EBUSY && walk.on_other_mount()) {
                        left_mount();
                        break;
                    }
                    // Made a folder since it was listed: entered after all.
                    if (err != EISDIR || attempt >= 10) throw IoError::from_errno(err);
                    as_folder = true;
                }
                break;
            }
        }
    }
}

void empty_whole_tree(int fd, const stdfs::path& shown) {
    const std::optional<stdfs::path> mount = empty_tree(fd, shown);
    if (mount) throw IoError::custom(utf8_lossy(mount->native()) + " is a mount point, left in place");
}

bool names_file(int dir, std::string_view name, int fd) noexcept {
    // A slash would make fstatat resolve through other folders, so only a single name within `dir`
    // is accepted.
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    const std::string entry(name);
    struct stat there {};
    struct stat held {};
    return ::fstatat(dir, entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           file_id(there) == file_id(held);
}

bool remove_held_folder(int dir, std::string_view name, int folder, const stdfs::path& shown) {
    empty_whole_tree(folder, shown);
    // rmdir takes an empty folder alone: what another user puts at the name after this look loses
    // nothing that was in it.
    if (!names_file(dir, name, folder)) return false;
    // A name that vanished after the check counts as removed.
    if (::unlinkat(dir, std::string(name).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    throw IoError::last_os_error();
}

}  // namespace karvo
