#include "base/safe_dir.hpp"
#include "base/safe_dir_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/mount_point.hpp"
#include "base/number.hpp"
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/tree_walk.hpp"
#include "base/utf8.hpp"

namespace karvo {

namespace {

namespace stdfs = std::filesystem;

// As many as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_use_openat2{true};
std::atomic<bool> g_xattr_refused{false};

// A link owned by another user, met on the way: thrown inside the walk, which foreign_link_on_way
// reports and everything else refuses.
struct ForeignLink {
    stdfs::path link;
};

IoError refusal(const ForeignLink& f) {
    return IoError::custom(utf8_lossy(f.link.native()) + " is a symbolic link owned by another user");
}

[[noreturn]] void fail(int err) { throw IoError::from_errno(err); }
[[noreturn]] void fail_last() { throw IoError::last_os_error(); }

// A walk's path as messages show it, each folder named where it lies, kept as text: a walk of
// thousands of parts adds them one at a time, which std::filesystem::path does in the time of the
// whole path each time.
struct ShownPath {
    std::string text;

    void down(std::string_view part) {
        if (!text.empty() && text.back() != '/') text += '/';
        text += part;
    }
    // To the folder above the one reached: the name taken off is the folder's own.
    void up() {
        const std::size_t slash = text.rfind('/');
        const std::string_view last =
            slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
        if (text.empty() || last == "..") {
            down("..");
        } else if (text != "/") {
            text.resize(slash == std::string::npos ? 0 : std::max<std::size_t>(slash, 1));
        }
    }
    stdfs::path with(std::string_view part) const {
        ShownPath p{text};
        p.down(part);
        return p.text;
    }
};

// The parts of `p` pushed on `todo` so that its first is on top.
void push_parts(std::vector<std::string>& todo, const stdfs::path& p) {
    std::vector<std::string> parts;
    for (const stdfs::path& part : p.relative_path()) parts.push_back(part.native());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

std::string read_link(int link_fd) {
    char text[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(link_fd, "", text, PATH_MAX);
    if (n < 0) fail_last();
    return std::string(text, static_cast<std::size_t>(n));
}

struct Walk {
    Walk(UniqueFd from, const stdfs::path& from_shown) : at(std::move(from)), shown{from_shown.native()} {}

    UniqueFd at;  // the folder reached so far
    ShownPath shown;
    int links = 0;
    bool beneath = false;
    int depth = 0;  // parts beneath the start, for Reach::Beneath
    std::optional<SafeDir::KernelLink> through;  // the last part, where a link of /proc led
    bool partial = false;  // SafeDir::reach: every part walked one by one, so that a failure shows where
    std::string pending;   // the part being walked
};

bool in_procfs_folder(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the folder open at `fd` is this process's own folder of descriptors: its links are the
// files karvo holds (standard output, a descriptor an operator names with /dev/fd/N).
bool own_descriptor_folder(int fd) {
    struct stat folder {};
    if (::fstat(fd, &folder) != 0) return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st {};
        if (::stat(own, &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) return true;
    }
    return false;
}

Walk start_for(const stdfs::path& path) {
    if (path.is_absolute()) return {open_folder_path("/"), "/"};
    return {open_folder_path("."), ""};
}

// The one openat2 call that follows no link: the folder of every part on `todo` but the last
// `keep` ones, when no link stands on their way. True when it took them; false when a link does
// (ELOOP), when the parts make a path longer than one call takes (a folder thousands of levels
// deep, which the walk reaches part by part), or when the kernel cannot say. Throws IoError for
// what the walk would meet as well.
bool take_without_links(Walk& w, std::vector<std::string>& todo, std::size_t keep) {
    if (!g_use_openat2.load(std::memory_order_relaxed) || todo.size() <= keep) return false;
    std::string rel;
    for (std::size_t i = todo.size(); i-- > keep;) {
        // The kernel keeps a lookup beneath the folder it starts from, which is the start of a walk
        // beneath one only until the walk went down: a ".." deeper in may still stay beneath.
        if (w.beneath && w.depth > 0 && todo[i] == "..") return false;
        if (!rel.empty()) rel += '/';
        rel += todo[i].empty() ? "." : todo[i];
        if (rel.size() >= PATH_MAX) return false;
    }
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (w.beneath ? RESOLVE_BENEATH : 0);
    const long fd = ::syscall(SYS_openat2, w.at.get(), rel.c_str(), &how, sizeof how);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOSYS) g_use_openat2.store(false, std::memory_order_relaxed);
        // A link on the way, a rename elsewhere that raced the lookup, or a name too long for one
        // call: the walk, part by part (which meets a part past NAME_MAX in its turn).
        if (err == ENOSYS || err == ELOOP || err == EAGAIN || err == EINTR || err == ENAMETOOLONG) return false;
        if (w.partial) return false;
        fail(err);
    }
    w.at = UniqueFd(static_cast<int>(fd));
    // No link was followed: each ".." left the folder reached before it.
    while (todo.size() > keep) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            w.shown.up();
            --w.depth;
        } else {
            w.shown.down(part);
            ++w.depth;
        }
    }
    return true;
}

// Walks the parts on `todo` (the next on top) from w's folder, following each link that is the
// operator's own. With `keep_last`, the last part is not entered but returned: the name of the
// chain's final file in the folder reached, there or not. Throws ForeignLink, or IoError.
std::optional<std::string> walk(Walk& w, std::vector<std::string>& todo, bool keep_last) {
    take_without_links(w, todo, keep_last ? 1 : 0);
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        w.pending = part;
        const bool last = todo.empty();
        if (part.empty() || part == ".") {
            if (keep_last && last) fail(EISDIR);  // a path ending at a folder
            continue;
        }
        if (part == "..") {
            if (keep_last && last) fail(EISDIR);
            if (w.beneath && w.depth == 0) fail(EXDEV);
            UniqueFd up(::openat(w.at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up) fail_last();
            w.at = std::move(up);
            w.shown.up();
            --w.depth;
            continue;
        }
        UniqueFd next(::openat(w.at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (keep_last && last && errno == ENOENT) return part;
            fail_last();
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) fail_last();
        if (S_ISLNK(st.st_mode)) {
            if (!operators_own(st)) throw ForeignLink{w.shown.with(part)};
            if (w.links >= kMaxLinks) fail(ELOOP);
            ++w.links;
            if (in_procfs_folder(w.at.get())) {
                // The kernel's own link: what its text names lies where its process sees it.
                if (w.beneath) fail(EXDEV);
                UniqueFd target(::openat(w.at.get(), part.c_str(), O_PATH | O_CLOEXEC));
                if (!target) fail_last();
                if (keep_last && last) {
                    w.through = SafeDir::KernelLink{std::move(target), own_descriptor_folder(w.at.get())};
                    return part;
                }
                struct stat tst {};
                if (::fstat(target.get(), &tst) != 0) fail_last();
                if (!S_ISDIR(tst.st_mode)) fail(ENOTDIR);
                w.at = std::move(target);
                w.shown.down(part);
                ++w.depth;
                take_without_links(w, todo, keep_last ? 1 : 0);
                continue;
            }
            const std::string text = read_link(next.get());
            if (text.empty()) fail(ENOENT);
            if (text.front() == '/') {
                if (w.beneath) fail(EXDEV);
                w.at = open_folder_path("/");
                w.shown.text = "/";
            }
            // The link's text walked in its place, from the link's folder (or "/"): a link it
            // leads to is judged in its turn.
            push_parts(todo, text);
            take_without_links(w, todo, keep_last ? 1 : 0);
            continue;
        }
        if (keep_last && last) return part;
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
        w.at = std::move(next);
        w.shown.down(part);
        ++w.depth;
    }
    if (keep_last) fail(EISDIR);
    return std::nullopt;
}

// The path of a descriptor, for the calls that take no descriptor of a file opened O_PATH.
std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

UniqueFd open_readable_folder(int dir_fd, const char* name) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail_last();
    return fd;
}

enum class Put { Replace, NoReplace };

int rename_between(int from_dir, const char* from, int to_dir, const char* to, Put put) {
    if (put == Put::Replace) return ::renameat(from_dir, from, to_dir, to);
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a new link fails where the name is taken.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
    ::unlinkat(from_dir, from, 0);
    return 0;
}

int rename_in(int dir, const char* from, const char* to, Put put) { return rename_between(dir, from, dir, to, put); }

}  // namespace

// A name in the folder: one part, so that no lookup of the kernel's follows a link on the way.
const char* safe_dir_single_name(std::string_view name, std::string& keep) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        fail(EINVAL);
    keep.assign(name);
    return keep.c_str();
}

std::vector<std::string> safe_dir_names_in(UniqueFd readable) {
    DIR* d = ::fdopendir(readable.get());
    if (d == nullptr) fail_last();
    readable.release();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) fail(err);
    return names;
}

void set_openat2_for_tests(bool enabled) { g_use_openat2.store(enabled); }

void set_xattr_refused_for_tests(bool refused) { g_xattr_refused.store(refused); }

namespace {

// The user who ran sudo, while karvo runs as root under it.
std::optional<uid_t> sudo_operator_uid() {
    if (::getuid() != 0 || ::geteuid() != 0) return std::nullopt;
    const char* text = std::getenv("SUDO_UID");
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;  // digits alone, no sign
    const std::optional<std::uint32_t> uid = parse_u32(text);
    if (!uid || *uid == 0 || *uid == static_cast<std::uint32_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(*uid);
}

}  // namespace

bool operators_own(const struct stat& st) {
    if (S_ISLNK(st.st_mode) && st.st_nlink != 1) return false;
    if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
    const std::optional<uid_t> operator_uid = sudo_operator_uid();
    return operator_uid && st.st_uid == *operator_uid;
}

SafeDir SafeDir::open(const stdfs::path& path) {
    Walk w = start_for(path);
    std::vector<std::string> todo;
    push_parts(todo, path);
    try {
        walk(w, todo, false);
    } catch (const ForeignLink& f) {
        throw refusal(f);
    }
    return SafeDir(std::move(w.at), std::move(w.shown.text));
}

SafeDir SafeDir::of_descriptor(int fd, stdfs::path shown) {
    UniqueFd at(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) fail_last();
    return SafeDir(std::move(at), std::move(shown));
}

SafeDir::Located SafeDir::locate(const stdfs::path& path) {
    try {
        Walk w = start_for(path);
        std::vector<std::string> todo;
        push_parts(todo, path);
        std::optional<std::string> name = walk(w, todo, true);
        return {SafeDir(std::move(w.at), std::move(w.shown.text)), std::move(*name), std::move(w.through)};
    } catch (const ForeignLink& f) {
        throw refusal(f);
    }
}

SafeDir::Reached SafeDir::reach(const stdfs::path& path) {
    Walk w = start_for(path);
    w.partial = true;
    std::vector<std::string> todo;
    push_parts(todo, path);
    try {
        walk(w, todo, false);
        return {SafeDir(std::move(w.at), std::move(w.shown.text)), {}};
    } catch (const ForeignLink&) {
    } catch (const IoError&) {
    }
    // The folder reached stays as it was when the part that failed was taken up.
    stdfs::path rest;
    todo.push_back(std::move(w.pending));
    for (auto part = todo.rbegin(); part != todo.rend(); ++part)
        if (!part->empty() && *part != ".") rest /= *part;
    rest = rest.lexically_normal();
    if (!rest.empty() && !rest.has_filename()) rest = rest.parent_path();
    if (rest == ".") rest.clear();
    return {SafeDir(std::move(w.at), std::move(w.shown.text)), std::move(rest)};
}

std::optional<stdfs::path> SafeDir::foreign_link_on_way(const stdfs::path& path) {
    try {
        Walk w = start_for(path);
        std::vector<std::string> todo;
        push_parts(todo, path);
        walk(w, todo, true);
    } catch (const ForeignLink& f) {
        return f.link;
    } catch (const IoError&) {
    }
    return std::nullopt;
}

SafeDir SafeDir::child(const stdfs::path& rel, Reach reach) const {
    UniqueFd from(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!from) fail_last();
    Walk w{std::move(from), path_};
    w.beneath = reach == Reach::Beneath;
    if (rel.is_absolute()) {
        if (w.beneath) fail(EXDEV);
        w.at = open_folder_path("/");
        w.shown.text = "/";
    }
    std::vector<std::string> todo;
    push_parts(todo, rel);
    try {
        walk(w, todo, false);
    } catch (const ForeignLink& f) {
        throw refusal(f);
    }
    return SafeDir(std::move(w.at), std::move(w.shown.text));
}

std::optional<struct stat> SafeDir::stat(std::string_view name) const {
    std::string keep;
    struct stat st {};
    if (::fstatat(fd_.get(), safe_dir_single_name(name, keep), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail_last();
}

std::vector<std::string> SafeDir::entries() const { return safe_dir_names_in(open_readable_folder(fd_.get(), ".")); }

std::optional<std::string> SafeDir::link_text(std::string_view name) const {
    std::string keep;
    char text[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(fd_.get(), safe_dir_single_name(name, keep), text, PATH_MAX);
    if (n >= 0) return std::string(text, static_cast<std::size_t>(n));
    // EINVAL: something that is no link stands there.
    if (errno == ENOENT || errno == EINVAL) return std::nullopt;
    fail_last();
}

UniqueFd SafeDir::open_regular(std::string_view name) const {
    UniqueFd fd = open_at(name, O_RDONLY | O_NONBLOCK);
    require_regular_file(fd.get());
    return fd;
}

UniqueFd SafeDir::KernelLink::reopen(int flags) const {
    UniqueFd fd(::open(fd_path(file.get()).c_str(), flags | O_CLOEXEC));
    if (!fd) fail_last();
    return fd;
}

namespace {

using ThroughLink = std::optional<SafeDir::KernelLink>;

std::optional<struct stat> located_status(const SafeDir& folder, std::string_view name, const ThroughLink& through) {
    if (!through) return folder.stat(name);
    struct stat st {};
    if (::fstat(through->file.get(), &st) != 0) fail_last();
    return st;
}

// What the kernel's file is, judged before it is opened: a FIFO would wait for a writer, a device
// do what its open does. Throws IoError for anything but a regular file.
void require_regular_located(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (!S_ISREG(st.st_mode)) throw not_a_regular_file(st.st_mode);
}

UniqueFd located_open_regular(const SafeDir& folder, std::string_view name, const ThroughLink& through) {
    if (!through) return folder.open_regular(name);
    require_regular_located(*located_status(folder, name, through));
    UniqueFd fd = through->reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    require_regular_file(fd.get());
    return fd;
}

// `use(folder, name, through)` of what `name` in `dir` leads to: the name itself, or for a link
// the final file of its chain as locate reaches it; nullopt when nothing is there (a dangling link
// included).
template <class T, class Use>
std::optional<T> through_own_link(const SafeDir& dir, std::string_view name, const Use& use) {
    try {
        const std::optional<struct stat> st = dir.stat(name);
        if (!st) return std::nullopt;
        if (!S_ISLNK(st->st_mode)) return use(dir, name, ThroughLink());
        const SafeDir::Located at = SafeDir::locate(dir.path() / std::string(name));
        return use(at.folder, at.name, at.through);
    } catch (const IoError& e) {
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return std::nullopt;
        throw;
    }
}

}  // namespace

std::optional<struct stat> SafeDir::Located::status() const { return located_status(folder, name, through); }

UniqueFd SafeDir::Located::open_regular() const { return located_open_regular(folder, name, through); }

namespace {

IoError kernel_link_refusal(const stdfs::path& shown) {
    return IoError::custom(utf8_lossy(shown.native()) + " is a link of /proc: name the file by its own path");
}

// The file that karvo's own descriptor `link` names, where it lies: the link's text names it in
// karvo's own mount namespace, as the operator who handed karvo the descriptor named it, and is
// walked as any path the operator types. nullopt where the text names no file of `st`'s device and
// inode (deleted, renamed, "pipe:[…]").
std::optional<SafeDir::Located> where_own_descriptor_lies(const SafeDir::KernelLink& link,
                                                          const struct stat& st) {
    char text[PATH_MAX + 1];
    const ssize_t n = ::readlink(fd_path(link.file.get()).c_str(), text, PATH_MAX);
    if (n <= 0 || text[0] != '/') return std::nullopt;
    try {
        SafeDir::Located at = SafeDir::locate(std::string(text, static_cast<std::size_t>(n)));
        if (at.through) return std::nullopt;
        const std::optional<struct stat> there = at.folder.stat(at.name);
        if (!there || there->st_dev != st.st_dev || there->st_ino != st.st_ino) return std::nullopt;
        return at;
    } catch (const IoError&) {
        // Not the way to it any longer; the refusal says what to name instead.
        return std::nullopt;
    }
}

}  // namespace

void SafeDir::Located::refuse_kernel_link(const stdfs::path& shown) const {
    if (!through) return;
    require_regular_located(*status());
    throw kernel_link_refusal(shown);
}

SafeDir::Located SafeDir::Located::in_its_folder(const stdfs::path& shown) && {
    if (!through) return std::move(*this);
    const struct stat st = *status();
    require_regular_located(st);
    if (through->own) {
        if (std::optional<Located> there = where_own_descriptor_lies(*through, st)) return std::move(*there);
    }
    throw kernel_link_refusal(shown);
}

std::optional<UniqueFd> SafeDir::open_regular_following(std::string_view name) const {
    return through_own_link<UniqueFd>(*this, name, [](const SafeDir& dir, std::string_view n, const ThroughLink& t) {
        return std::optional(located_open_regular(dir, n, t));
    });
}

std::optional<struct stat> SafeDir::stat_following(std::string_view name) const {
    return through_own_link<struct stat>(*this, name, located_status);
}

UniqueFd SafeDir::open_at(std::string_view name, int flags, mode_t mode) const {
    std::string keep;
    UniqueFd fd(::openat(fd_.get(), safe_dir_single_name(name, keep), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) fail_last();
    return fd;
}

std::string SafeDir::read(std::string_view name, std::size_t max_bytes) const {
    return read_to_limit(open_regular(name).get(), max_bytes);
}

namespace {

// A temporary of this folder being written: its name there, open, and held in the registry.
struct Temporary {
    std::string name;
    UniqueFd fd;
    HeldTemporary held;
};

// An attribute this user may not read or set, or one the file system does not take.
bool attribute_refused(int err) { return err == ENOTSUP || err == EPERM || err == EACCES; }

// The names of the extended attributes of `fd`, each ended by a NUL. Empty where the file system
// keeps none. nullopt when they cannot be read.
std::optional<std::string> attribute_names(int fd) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return std::string();
            if (attribute_refused(errno)) return std::nullopt;
            fail_last();
        }
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
        if (got < 0) fail_last();
        names.resize(static_cast<std::size_t>(got));
        return names;
    }
}

// The value of the attribute `name` of `fd`; nullopt when it cannot be read, "" for one gone
// meanwhile.
std::optional<std::string> attribute_value(int fd, const char* name) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return std::string();
            if (attribute_refused(errno)) return std::nullopt;
            fail_last();
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) fail_last();
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives `to` every extended attribute of `from`, and takes from it an access ACL that `from`
// lacks (inherited from a folder's default ACL). False when one cannot be read or set.
bool carry_attributes(int from, int to) {
    const std::optional<std::string> names = attribute_names(from);
    if (!names) return false;
    bool has_access_acl = false;
    for (std::size_t at = 0; at < names->size();) {
        const char* name = names->c_str() + at;
        at += std::strlen(name) + 1;
        if (std::strcmp(name, kAccessAcl) == 0) has_access_acl = true;
        const std::optional<std::string> value = attribute_value(from, name);
        if (!value) return false;
        if (g_xattr_refused.load(std::memory_order_relaxed)) return false;
        if (::fsetxattr(to, name, value->data(), value->size(), 0) != 0) {
            if (attribute_refused(errno)) return false;
            fail_last();
        }
    }
    if (!has_access_acl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        if (attribute_refused(errno)) return false;
        fail_last();
    }
    return true;
}

// Gives `to` the access ACL of `from`, or none where `from` has none (one inherited from a folder's
// default ACL taken away). False when it cannot be read or set.
bool carry_access_acl(int from, int to) {
    std::optional<std::string> value;
    if (::fgetxattr(from, kAccessAcl, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
        value = std::string();
    } else {
        value = attribute_value(from, kAccessAcl);
        if (!value) return false;
    }
    if (value->empty()) {
        if (::fremovexattr(to, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP) return true;
        if (attribute_refused(errno)) return false;
        fail_last();
    }
    if (g_xattr_refused.load(std::memory_order_relaxed)) return false;
    if (::fsetxattr(to, kAccessAcl, value->data(), value->size(), 0) == 0) return true;
    if (attribute_refused(errno)) return false;
    fail_last();
}

// The file a replacement stands in for: open at `fd`, judged with status `judged`.
struct Original {
    int fd;
    const struct stat& judged;
    const std::function<bool()>& as_read;
};

bool holds(const SafeDir& dir, const char* name, const struct stat& judged) {
    struct stat now {};
    if (::fstatat(dir.fd(), name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail_last();
    }
    return now.st_dev == judged.st_dev && now.st_ino == judged.st_ino;
}

// Gives the whole temporary its owner, the original's attributes (or, for a copy, the access ACL
// of the file open at `access_of`) and its mode, and makes it durable: all but its rename.
// NotCarried where the original's attributes cannot be carried.
SafeDir::Carried finish_temporary(Temporary& tmp, mode_t mode, const std::optional<FileOwner>& owner,
                                  const Original* original, std::optional<int> access_of = std::nullopt) {
    // The owner first: fchown clears the set-user-ID and set-group-ID bits, fchmod sets them again;
    // the mode after the ACL, which it would otherwise be read from.
    if (owner && ::fchown(tmp.fd.get(), owner->uid, owner->gid) != 0) fail_last();
    if (original && !carry_attributes(original->fd, tmp.fd.get())) return SafeDir::Carried::NotCarried;
    // Without the ACL that narrows the file, the group bits (the ACL's mask) give no one more.
    if (access_of && !carry_access_acl(*access_of, tmp.fd.get()))
        mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
    if (::fchmod(tmp.fd.get(), mode) != 0) fail_last();
    if (::fsync(tmp.fd.get()) != 0) fail_last();
    tmp.fd.close();
    return SafeDir::Carried::Replaced;
}

// Renames the temporary `from` of `dir` over `name`.
void rename_temporary(const SafeDir& dir, const char* from, const char* name, Put put, bool writes_in_place) {
    if (rename_in(dir.fd(), from, name, put) == 0) return;
    // A file bound over the name since it was judged: what karvo replaces whole is refused still.
    if (errno == EBUSY && !writes_in_place) throw mount_point_refusal(dir.path() / name);
    fail_last();
}

// Gives the whole temporary what finish_temporary gives it and puts it at `name`.
SafeDir::Carried put_in_place(const SafeDir& dir, Temporary& tmp, const char* name, mode_t mode,
                              const std::optional<FileOwner>& owner, Put put, const Original* original,
                              std::optional<int> access_of) {
    if (finish_temporary(tmp, mode, owner, original, access_of) != SafeDir::Carried::Replaced)
        return SafeDir::Carried::NotCarried;
    if (original && !holds(dir, name, original->judged)) return SafeDir::Carried::Moved;
    if (original && original->as_read && !original->as_read()) return SafeDir::Carried::Changed;
    rename_temporary(dir, tmp.name.c_str(), name, put, original != nullptr);
    return SafeDir::Carried::Replaced;
}

// A new temporary of `name` in `dir`, made beside it.
Temporary new_temporary(const SafeDir& dir, std::string_view name) {
    CreatedFile made = create_temporary_beside(dir.fd(), dir.path(), name);
    return {made.path.filename().native(), UniqueFd(made.fd), std::move(made.held)};
}

// `tmp` of `dir` filled by `fill`; removed again when the fill fails.
void fill_temporary(const SafeDir& dir, const Temporary& tmp, const std::function<void(int)>& fill) {
    try {
        fill(tmp.fd.get());
    } catch (...) {
        ::unlinkat(dir.fd(), tmp.name.c_str(), 0);
        throw;
    }
}

// The temporary of `name` in `dir`, made beside it and filled by `fill`; removed again when the
// fill fails.
Temporary filled_temporary(const SafeDir& dir, std::string_view name, const std::function<void(int)>& fill) {
    Temporary tmp = new_temporary(dir, name);
    fill_temporary(dir, tmp, fill);
    return tmp;
}

SafeDir::Carried write_temporary_then(const SafeDir& dir, std::string_view name, mode_t mode,
                                      const std::function<void(int)>& fill,
                                      const std::optional<FileOwner>& owner, Put put,
                                      const Original* original = nullptr,
                                      std::optional<int> access_of = std::nullopt) {
    std::string keep;
    const char* target = safe_dir_single_name(name, keep);
    // A file of its own, put in place whole: never written over a file bound at the name. A rewrite
    // of the operator's file (`original`) writes such a file in place instead.
    if (put == Put::Replace && !original) dir.refuse_mount_point(name);
    // An append-only folder takes the temporary but not its rename: refused as that rename would
    // be, and outside the creation's judgement below, for it is no folder that takes no new file.
    refuse_append_only_folder(dir.fd());
    std::optional<Temporary> made;
    try {
        made.emplace(new_temporary(dir, name));
    } catch (const IoError& e) {
        // Only the creation tells a folder that takes no new file; what fails later (a chown) is an
        // error of its own.
        const std::optional<int> err = e.raw_os_error();
        if (!original || !err || !refuses_new_files(*err)) throw;
        errno = *err;
        return SafeDir::Carried::NoNewFile;
    }
    Temporary& tmp = *made;
    fill_temporary(dir, tmp, fill);
    SafeDir::Carried done = SafeDir::Carried::Replaced;
    try {
        done = put_in_place(dir, tmp, target, mode, owner, put, original, access_of);
    } catch (...) {
        ::unlinkat(dir.fd(), tmp.name.c_str(), 0);
        throw;
    }
    if (done != SafeDir::Carried::Replaced) {
        ::unlinkat(dir.fd(), tmp.name.c_str(), 0);
        return done;
    }
    tmp.held.release();
    // The content is in place; syncing the folder only makes the rename durable.
    dir.sync();
    return done;
}

}  // namespace

void SafeDir::replace(std::string_view name, std::string_view data, mode_t mode,
                      std::optional<FileOwner> owner) const {
    replace_with(name, mode, [&](int fd) { write_fd(fd, data); }, owner);
}

void SafeDir::replace_with(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                           std::optional<FileOwner> owner) const {
    write_temporary_then(*this, name, mode, fill, owner, Put::Replace);
}

void SafeDir::replace_access_of(std::string_view name, std::string_view data, mode_t mode,
                                std::optional<FileOwner> owner, int access_of) const {
    write_temporary_then(
        *this, name, mode, [&](int fd) { write_fd(fd, data); }, owner, Put::Replace, nullptr, access_of);
}

void SafeDir::refuse_mount_point(std::string_view name) const {
    std::string keep;
    const char* entry = safe_dir_single_name(name, keep);
    refuse_mount_point_at(fd_.get(), entry, path_ / keep);
}

void SafeDir::refuse_unreplaceable(std::string_view name) const {
    const std::optional<struct stat> st = stat(name);
    if (!st) return;
    if (S_ISDIR(st->st_mode)) fail(EISDIR);
    refuse_mount_point(name);
}

bool SafeDir::holds_bytes_of(std::string_view name, int fd) const {
    UniqueFd there;
    try {
        there = open_regular(name);
    } catch (const IoError&) {
        return false;
    }
    struct stat a {};
    struct stat b {};
    if (::fstat(there.get(), &a) != 0 || ::fstat(fd, &b) != 0) return false;
    if (!S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
    std::string piece(64 * 1024, '\0');
    try {
        for (off_t at = 0; at < b.st_size;) {
            const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (!file_holds(there.get(), std::string_view(piece.data(), static_cast<std::size_t>(n)), at))
                return false;
            at += n;
        }
    } catch (const IoError&) {
        return false;
    }
    return true;
}

SafeDir::Staged SafeDir::stage(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                               std::optional<FileOwner> owner) const {
    std::string keep;
    safe_dir_single_name(name, keep);
    Temporary tmp = filled_temporary(*this, name, fill);
    try {
        finish_temporary(tmp, mode, owner, nullptr);
    } catch (...) {
        ::unlinkat(fd(), tmp.name.c_str(), 0);
        throw;
    }
    return {std::move(tmp.name), std::move(tmp.held)};
}

void SafeDir::put_staged(Staged& staged, std::string_view name) const {
    std::string keep;
    const char* target = safe_dir_single_name(name, keep);
    rename_temporary(*this, staged.temporary.c_str(), target, Put::Replace, false);
    staged.temporary.clear();
    staged.held.release();
}

SafeDir::Carried SafeDir::replace_carrying(std::string_view name, std::string_view data, int original,
                                           const struct stat& judged, std::optional<FileOwner> owner,
                                           const std::function<bool()>& as_read) const {
    const Original from{original, judged, as_read};
    return write_temporary_then(
        *this, name, judged.st_mode & 07777, [&](int fd) { write_fd(fd, data); }, owner, Put::Replace, &from);
}

void SafeDir::create_new(std::string_view name, std::string_view data, mode_t mode,
                         std::optional<FileOwner> owner) const {
    create_new_with(name, mode, [&](int fd) { write_fd(fd, data); }, owner);
}

void SafeDir::create_new_with(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                              std::optional<FileOwner> owner) const {
    // Refused at once when the name is taken, before any byte is written.
    if (stat(name)) fail(EEXIST);
    write_temporary_then(*this, name, mode, fill, owner, Put::NoReplace);
}

std::uint64_t SafeDir::copy_in(std::string_view name, int source, const stdfs::path& shown, std::size_t max_bytes,
                               mode_t mode, std::optional<FileOwner> owner) const {
    refuse_larger_source(source, max_bytes, shown);
    std::uint64_t length = 0;
    replace_with(name, mode, [&](int out) { length = copy_fd_bounded(source, out, max_bytes, shown); }, owner);
    return length;
}

std::optional<FileOwner> SafeDir::inherited_owner(std::string_view name) const {
    if (::geteuid() != 0) return std::nullopt;
    if (!name.empty()) {
        const std::optional<struct stat> there = stat(name);
        if (there && S_ISREG(there->st_mode)) return FileOwner{there->st_uid, there->st_gid};
    }
    struct stat st {};
    if (::fstat(fd(), &st) != 0) fail_last();
    return FileOwner{st.st_uid, st.st_gid};
}

void SafeDir::chmod(std::string_view name, mode_t mode) const {
    // The file itself, never opened for reading or writing (a device there has nothing to say).
    const UniqueFd file = open_at(name, O_PATH);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail_last();
    if (S_ISLNK(st.st_mode)) fail(ELOOP);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw not_a_regular_file(st.st_mode);
    if (::chmod(fd_path(file.get()).c_str(), mode) != 0) fail_last();
}

bool SafeDir::remove(std::string_view name) const {
    std::string keep;
    const char* entry = safe_dir_single_name(name, keep);
    if (::unlinkat(fd_.get(), entry, 0) == 0) return true;
    if (errno == ENOENT) return false;
    if (errno != EISDIR) fail_last();
    if (::unlinkat(fd_.get(), entry, AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT) return false;
    fail_last();
}

bool remove_tree_at(int dir, std::string_view name, const stdfs::path& shown) {
    std::string keep;
    const char* entry = safe_dir_single_name(name, keep);
    const stdfs::path top = shown / keep;
    // A folder swapped for something else between the look and the open is looked at again.
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return false;
            fail_last();
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dir, entry, 0) == 0 || errno == ENOENT) return true;
            if (errno != EISDIR || attempt >= 10) fail_last();
            continue;
        }
        UniqueFd sub(::openat(dir, entry, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if ((errno != ELOOP && errno != ENOTDIR && errno != ENOENT) || attempt >= 10) fail_last();
            continue;
        }
        // By the one walk of a tree: a few descriptors at any depth, and on the tree's own mount.
        empty_whole_tree(sub.get(), top);
        if (::unlinkat(dir, entry, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        fail_last();
    }
}

bool SafeDir::remove_tree(std::string_view name) const { return remove_tree_at(fd_.get(), name, path_); }

bool SafeDir::rename_no_replace(std::string_view from, std::string_view to) const {
    return rename_no_replace(from, *this, to);
}

bool SafeDir::rename_no_replace(std::string_view from, const SafeDir& to_folder, std::string_view to) const {
    std::string keep_from, keep_to;
    const char* a = safe_dir_single_name(from, keep_from);
    const char* b = safe_dir_single_name(to, keep_to);
    if (rename_between(fd_.get(), a, to_folder.fd(), b, Put::NoReplace) == 0) return true;
    if (errno == EEXIST) return false;
    fail_last();
}

bool SafeDir::rename_while_free(std::string_view from, std::string_view to) const {
    std::string keep_from, keep_to;
    const char* a = safe_dir_single_name(from, keep_from);
    const char* b = safe_dir_single_name(to, keep_to);
    if (rename_in(fd_.get(), a, b, Put::NoReplace) == 0) return true;
    if (errno == EEXIST) return false;
    // Neither the flag nor a hard link (vfat, exFAT, some FUSE and network file systems).
    if (errno != EPERM && errno != EOPNOTSUPP) fail_last();
    struct stat st {};
    if (::fstatat(fd_.get(), b, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) fail_last();
    if (::renameat(fd_.get(), a, fd_.get(), b) != 0) fail_last();
    return true;
}

bool SafeDir::sync() const {
    const UniqueFd readable(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && ::fsync(readable.get()) == 0;
}

}  // namespace karvo
