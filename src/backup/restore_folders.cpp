/*
 * Resolves a restore's paths to open directories, creates folders that are missing, and walks a
 * table of folders by descriptor. A path goes through reach, which splits it into the part that
 * exists and the names still to make; make_missing then creates those names and can enter them in
 * a MadeDirs, whose destructor removes them again unless keep was called. FolderTree turns entries
 * into relative names and into steps between two folders, and FolderCursor follows those steps on
 * a FolderTrail. Its list of entries and its trail must grow and shrink together, since each level
 * of one names the folder at that level of the other.
 */
#include "backup/restore_folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "backup/restore_failure.hpp"
#include "backup/sources.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/tree_walk.hpp"

namespace karvo::backup::journal {

namespace stdfs = std::filesystem;

int root_fd_of(const RootDirs& roots, std::size_t r) {
    return r < roots.size() && roots[r] ? roots[r]->fd() : -1;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string last_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Whole components are compared, so "/a/bc" is not below "/a/b". A base ending in a slash has an
// empty last component, which "/a/b/c" does not match.
bool at_or_below(const stdfs::path& path, const stdfs::path& base) {
    auto p = path.begin();
    for (const stdfs::path& part : base) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

bool has_restore_component(std::string_view rel) {
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/');
        if (rel.substr(0, slash).starts_with(kRestoreNamePrefix)) return true;
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    return false;
}

bool sync_dir_fd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

int open_dir_beneath(int root, const std::string& rel) {
    // Opening "." gives the caller a readable descriptor of its own to close, even for the root
    // itself.
    if (rel.empty()) return ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    try {
        const SafeDir dir = SafeDir::of_descriptor(root, ".").child(rel, SafeDir::Reach::Beneath);
        return ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const IoError& e) {
        // Another user's link on the way passes for a link the restore does not go through.
        errno = e.raw_os_error().value_or(ELOOP);
        return -1;
    }
}

Reached reach(const stdfs::path& path) {
    std::vector<std::string> parts;
    for (const stdfs::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.native());
    }
    Reached r{SafeDir::open(path.is_absolute() ? stdfs::path("/") : stdfs::path(".")), {}, {}};
    stdfs::path so_far = path.root_path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        so_far /= part;
        // Taken from the folder really reached, so after a link ".." is the parent of the link's
        // target, not the previous name in the text.
        if (part == "..") {
            r.folder = r.folder.child(part);
            continue;
        }
        const std::optional<struct stat> st = r.folder.stat(part);
        if (!st) {
            // With only "/srv" present, "/srv/a/b" gives the folder "/srv" and the missing names
            // "a" and "b". A ".." after a missing name has no folder to start from, hence ENOENT.
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (parts[j] == "..") throw IoError::from_errno(ENOENT);
                r.missing.push_back(parts[j]);
            }
            return r;
        }
        if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) {
            r.blocked = so_far;
            return r;
        }
        try {
            r.folder = r.folder.child(part);
        } catch (const IoError& e) {
            if (e.raw_os_error() != ENOTDIR) throw;
            r.blocked = so_far;  // a link of the operator's own to a file
            return r;
        }
    }
    return r;
}

MadeDirs::~MadeDirs() {
    // Newest first, because a parent can be removed only once the folder made inside it is gone.
    // Failures are ignored: rmdir semantics leave a folder that has gained content.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::unlinkat(it->first.fd(), it->second.c_str(), AT_REMOVEDIR);
}

void MadeDirs::add(const SafeDir& parent, std::string name) {
    made_.emplace_back(SafeDir::of_descriptor(parent.fd(), parent.path()), std::move(name));
}

bool sync_folder(int dir) {
    // fsync fails with EBADF on an O_PATH descriptor, so the folder is opened again for reading.
    const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && sync_dir_fd(readable.get());
}

SafeDir make_missing(Reached r, const std::function<std::optional<FileOwner>(std::size_t)>& owner,
                     MadeDirs* made, std::optional<mode_t> mode) {
    if (r.blocked) throw IoError::from_errno(ENOTDIR);
    // With a umask of 022 this gives 0755.
    const mode_t made_mode = mode.value_or(0777 & ~current_umask());
    for (std::size_t i = 0; i < r.missing.size(); ++i) {
        const std::string& name = r.missing[i];
        std::optional<SafeDir> next;
        try {
            next.emplace(r.folder.create_new_folder(name, made_mode, owner ? owner(i) : std::nullopt));
            // Entered before the sync, so that a folder whose sync fails is still removed by
            // MadeDirs.
            if (made) made->add(r.folder, name);
            if (!sync_folder(r.folder.fd())) throw IoError::last_os_error();
        } catch (const IoError& e) {
            // Once `next` is set the folder was made here and the error came from the sync, so
            // even EEXIST is then passed on.
            if (e.raw_os_error() != EEXIST || next) throw;
            next.emplace(r.folder.child(name));  // made meanwhile by another run
        }
        r.folder = std::move(*next);
    }
    return std::move(r.folder);
}

Reached reach_for_restore(const stdfs::path& path) {
    try {
        return reach(path);
    } catch (const IoError& e) {
        if (!e.raw_os_error())
            throw KarvoError::backup(fmt::format("Cannot restore into {}: {}", shown(path), e.message()));
        throw KarvoError::io(e);
    }
}

RootDirs reach_roots(const std::vector<stdfs::path>& paths) {
    RootDirs roots;
    for (const stdfs::path& p : paths) {
        Reached r = reach_for_restore(p);
        // A root that is missing or blocked by a file still gets an empty entry, which keeps each
        // index equal to the root's index in `paths`.
        if (r.exists())
            roots.emplace_back(std::move(r.folder));
        else
            roots.emplace_back();
    }
    return roots;
}

std::string FolderTree::rel(std::size_t f) const {
    // Names are collected from the folder upwards and joined in reverse; the root's own entry ends
    // the loop and adds no name.
    std::vector<std::size_t> chain;
    std::size_t size = 0;
    for (std::size_t n = f; parent(n) != kNone; n = parent(n)) {
        chain.push_back(n);
        size += name(n).size() + 1;
    }
    std::string out;
    out.reserve(size);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += name(*it);
    }
    return out;
}

// Both ends are first brought to the same depth, then climb together until they meet. From "a/b/c"
// to "a/d": one step up to "a/b", then one more while "d" is noted, meeting at "a", so up is 2 and
// down holds only "d".
FolderTree::Way FolderTree::way(std::size_t from, std::size_t to) const {
    Way w;
    std::size_t n = to;
    while (depth(n) > depth(from)) {
        w.down.push_back(n);
        n = parent(n);
    }
    for (; depth(from) > depth(n); from = parent(from)) ++w.up;
    for (; n != from; from = parent(from), ++w.up) {
        w.down.push_back(n);
        n = parent(n);
    }
    std::reverse(w.down.begin(), w.down.end());
    return w;
}

std::optional<std::size_t> FolderIndex::child(std::size_t parent, const std::string& name) const {
    const auto it = children_.find({parent, name});
    if (it == children_.end()) return std::nullopt;
    return it->second;
}

FolderCursor::FolderCursor(const FolderTree& tree, std::function<int(std::size_t)> root_fd)
    : tree_(tree), root_fd_(std::move(root_fd)) {}

// The descriptor returned belongs to the trail, so callers must not close it or count on it after
// the next open.
int FolderCursor::open(std::size_t f) {
    if (trail_ && at_.back() == f) return trail_->fd();
    if (!trail_ || tree_.root(at_.front()) != tree_.root(f)) return walk_to(f);
    // Up to the folder above both, then down to it.
    const FolderTree::Way way = tree_.way(at_.back(), f);
    for (std::size_t k = 0; k < way.up; ++k)
        if (!up()) return walk_to(f);
    for (const std::size_t n : way.down)
        if (!descend(n)) return -1;
    return trail_->fd();
}

bool FolderCursor::up() {
    // The first entry is the root's own folder, and the cursor must not climb above it.
    if (at_.size() < 2 || !trail_->up()) return false;
    at_.pop_back();
    return true;
}

bool FolderCursor::descend(std::size_t f) {
    // Set before the attempt, so it also holds a folder entered successfully; it means something
    // only after open has returned -1.
    failed_ = f;
    const int err = trail_->down(tree_.name(f).c_str());
    if (err == 0) {
        at_.push_back(f);
        return true;
    }
    if (err != ELOOP && err != ENOTDIR) {
        errno = err;
        return false;
    }
    // A link at the name (or a file): the walk from the root judges it.
    UniqueFd fd(open_dir_beneath(root_fd_(tree_.root(f)), tree_.rel(f)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    // The folder's identity goes in with its descriptor. If a link led elsewhere, a later ".."
    // does not arrive at the folder above in the table, and open falls back to walk_to.
    trail_->push(std::move(fd), file_id(st));
    at_.push_back(f);
    return true;
}

int FolderCursor::walk_to(std::size_t f) {
    trail_.reset();
    at_.clear();
    failed_ = FolderTree::kNone;
    const int root = root_fd_(tree_.root(f));
    if (root < 0) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::size_t> chain;
    std::size_t top = f;
    // For "a/b/c" the chain is c, b, a, and `top` ends as the root's own entry; the descent then
    // runs the chain backwards.
    for (; tree_.parent(top) != FolderTree::kNone; top = tree_.parent(top)) chain.push_back(top);
    try {
        trail_.emplace(root);
    } catch (const IoError& e) {
        errno = e.raw_os_error().value_or(EIO);
        return -1;
    }
    at_.push_back(top);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!descend(*it)) return -1;
    return trail_->fd();
}

}  // namespace karvo::backup::journal
