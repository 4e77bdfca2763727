#include "backup/restore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backup/age.hpp"
#include "backup/encryption.hpp"
#include "backup/restore_journal.hpp"
#include "backup/sources.hpp"
#include "base/archive.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/safe_dir.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "service/status.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;
using namespace journal;

constexpr std::string_view kRestoreLog = "karvo_backup::restore";
constexpr std::size_t kCopyBuffer = 256 * 1024;

[[noreturn]] void os_failure(int err) { throw KarvoError::io(IoError::from_errno(err)); }
[[noreturn]] void os_failure() { os_failure(errno); }

std::string shown(const stdfs::path& p) { return utf8_lossy(p.string()); }

// The restore's own call failed for `member` (empty: for no one member) into the folder `into`: an
// Io failure names them before its cause, "Cannot restore {member} into {folder}: IO error: ...",
// its kind and cause kept, so that a failure among many files says which one it met. Any other
// error is returned as it is.
KarvoError restore_failure(const std::string& member, const stdfs::path& into, const KarvoError& e) {
    if (e.kind() != KarvoError::Kind::Io) return e;
    return e.in_context(
        fmt::format("Cannot restore {}into {}: ", member.empty() ? "" : member + " ", shown(into)));
}
[[noreturn]] void restore_failed(const std::string& member, const stdfs::path& into, int err) {
    throw restore_failure(member, into, KarvoError::io(IoError::from_errno(err)));
}

// Runs `f`, one of the restore's own calls for `member` into `into`: its failure is said as
// restore_failure says it.
template <class F>
decltype(auto) restoring(const std::string& member, const stdfs::path& into, F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw restore_failure(member, into, KarvoError::io(e));
    } catch (const KarvoError& e) {
        throw restore_failure(member, into, e);
    }
}

// Before the commit mark, a signal whose cleanup waits for the restore (HeldWork) stops the
// preparation at the next file or copied chunk: what was prepared is taken back, and karvo then
// ends by the signal, so the text is never shown.
void stop_if_signalled() {
    if (cleanup_under_way()) throw KarvoError::backup("Restore stopped by a signal");
}

[[noreturn]] void too_many_for_one_journal(const std::string& id) {
    throw KarvoError::backup(fmt::format("Restore of {} names too many files for one journal", id));
}

// ---------------------------------------------------------------------------------------------
// Where members go

// The owner of restored node data: the user and group "karvo", when run as root. `missing` tells
// that they should have been, but there is no such user or group.
std::optional<FileOwner> node_owner(bool& missing) {
    missing = false;
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* pw = ::getpwnam("karvo");
    const struct group* gr = ::getgrnam("karvo");
    if (!pw || !gr) {
        missing = true;
        return std::nullopt;
    }
    return FileOwner{pw->pw_uid, gr->gr_gid};
}

[[noreturn]] void refuse_blocked(const stdfs::path& dir, const stdfs::path& blocked) {
    throw KarvoError::backup(
        fmt::format("Cannot restore into {}: {} is not a directory", shown(dir), shown(blocked)));
}

// The path of the i-th missing folder of a folder `dir` reached with `count` missing: the names
// missing are the last ones of the path.
stdfs::path missing_path(const stdfs::path& dir, std::size_t count, std::size_t i) {
    stdfs::path p = dir;
    for (std::size_t up = count - 1 - i; up > 0; --up) p = p.parent_path();
    return p;
}

// Goes down the missing names of `r` that exist by now (made for the staging directory meanwhile),
// from the descriptor the walk gave.
void advance(Reached& r) {
    while (!r.missing.empty() && !r.blocked) {
        const std::optional<struct stat> st = io_as_karvo([&] { return r.folder.stat(r.missing.front()); });
        if (!st || !S_ISDIR(st->st_mode)) return;  // anything else there is judged when it is made
        r.folder = io_as_karvo([&] { return r.folder.child(r.missing.front(), SafeDir::Reach::Beneath); });
        r.missing.erase(r.missing.begin());
    }
}

struct Root {
    stdfs::path dir;
    bool node = false;  // what is made beneath it belongs to the node's user
    std::optional<SafeDir> folder;   // once it exists
    std::optional<Reached> reached;  // until then: the nearest folder above it and the names to make
    int fd() const { return folder->fd(); }
};

Root root_at(stdfs::path dir, bool node) {
    Root r;
    r.dir = std::move(dir);
    r.node = node;
    return r;
}

struct Place {
    std::size_t root;
    std::string rel;  // empty: the root itself
};

struct Layout {
    std::string type;  // as the journal names it: a backup type's text form, or "archive"
    std::string node;
    std::vector<Root> roots;  // roots[0] is the main target
    stdfs::path stage_dir;
    std::optional<Reached> stage;  // the staging directory's folder as the walk reached it
    // Directories made at or below it belong to the node's user.
    std::optional<stdfs::path> owner_from;
    std::string foreign;  // why a member with no place is skipped
    // A normalised member name to where it goes; absent when it has no place in this restore.
    std::function<std::optional<Place>(const std::string&)> place;

    std::vector<stdfs::path> root_dirs() const {
        std::vector<stdfs::path> dirs;
        for (const Root& r : roots) dirs.push_back(r.dir);
        return dirs;
    }

    // Every root and the staging directory's folder by the walk, which follows the operator's links
    // and refuses another user's, at the folder or on the way to it: before anything is made, and
    // once, so that all later work starts from the descriptors it gave.
    void reach_all() {
        for (Root& r : roots) {
            Reached at = reach_for_restore(r.dir);
            r.folder.reset();
            r.reached.reset();
            if (at.exists())
                r.folder.emplace(std::move(at.folder));
            else
                r.reached.emplace(std::move(at));
        }
        stage.emplace(reach_for_restore(stage_dir));
    }

    // The owner of the i-th of `count` folders missing on the way to `dir`, when made.
    std::optional<FileOwner> owner_of(const std::optional<FileOwner>& owner, bool node_root,
                                      const stdfs::path& dir, std::size_t count, std::size_t i) const {
        if (!owner || !node_root || !owner_from || !at_or_below(missing_path(dir, count, i), *owner_from))
            return std::nullopt;
        return owner;
    }
};

// The rest of `name` after its first component when that is `first` ("" for `first` itself).
std::optional<std::string> strip_first(const std::string& name, std::string_view first) {
    if (name == first) return std::string();
    if (name.size() > first.size() && name.starts_with(first) && name[first.size()] == '/')
        return name.substr(first.size() + 1);
    return std::nullopt;
}

// `rest` beneath a root, unless a component of it is a restore's own.
std::optional<Place> beneath(std::size_t root, std::string rest) {
    if (has_restore_component(rest)) return std::nullopt;
    return Place{root, std::move(rest)};
}

[[noreturn]] void no_config_dir() { throw KarvoError::backup("Could not find config directory"); }

std::optional<stdfs::path> config_folder_path() {
    if (auto dir = user_config_dir()) return stdfs::path(*dir) / "karvo";
    return std::nullopt;
}

Layout layout_for(BackupType type, const std::string& node, const stdfs::path& data_dir) {
    const std::optional<stdfs::path> config_folder = config_folder_path();
    const stdfs::path node_dir = data_dir / node;

    Layout l;
    l.type = std::string(backup_type_text(type));
    l.node = node;
    l.foreign = fmt::format("it is not part of a {} backup of node {}", l.type, node);
    switch (type) {
        case BackupType::Full:
        case BackupType::Incremental: {
            l.roots.push_back(root_at(node_dir, true));
            l.stage_dir = node_dir;
            l.owner_from = node_dir;
            // A full backup took the configuration folder as "karvo/…": it goes back where it came
            // from, unless that is also the node's own name.
            const bool config_members = type == BackupType::Full && node != "karvo";
            if (config_members && config_folder) l.roots.push_back(root_at(*config_folder, false));
            const bool has_folder = l.roots.size() > 1;
            l.place = [node, config_members, has_folder](const std::string& name) -> std::optional<Place> {
                if (auto rest = strip_first(name, node)) return beneath(0, *rest);
                if (config_members) {
                    if (auto rest = strip_first(name, "karvo")) {
                        if (!has_folder) no_config_dir();
                        return beneath(1, *rest);
                    }
                }
                return std::nullopt;
            };
            break;
        }
        case BackupType::Config: {
            if (!config_folder) no_config_dir();
            l.roots.push_back(root_at(*config_folder, false));
            // The node's config.toml is node data, the node user's as a full restore's files are.
            l.roots.push_back(root_at(node_dir, true));
            l.stage_dir = *config_folder;
            l.owner_from = node_dir;
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (name == "config.toml") return Place{1, name};
                if (auto rest = strip_first(name, "karvo")) return beneath(0, *rest);
                return std::nullopt;
            };
            break;
        }
        case BackupType::Keys: {
            // Staged beside the key folder, never in it: a key backup made meanwhile must not take
            // a restore's files in.
            l.roots.push_back(root_at(node_dir / "keys", true));
            l.stage_dir = node_dir;
            l.owner_from = node_dir;
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (auto rest = strip_first(name, "keys")) return beneath(0, *rest);
                return std::nullopt;
            };
            break;
        }
    }
    return l;
}

constexpr std::string_view kArchiveType = "archive";

Layout archive_layout(const stdfs::path& target) {
    Layout l;
    l.type = std::string(kArchiveType);
    l.roots.push_back(root_at(target, false));
    l.stage_dir = target;
    l.foreign = "it names a restore's own files";
    l.place = [](const std::string& name) { return beneath(0, name); };
    return l;
}

// ---------------------------------------------------------------------------------------------
// The staging directory

class Staging {
public:
    // In the folder `inside`, as the walk reached it.
    explicit Staging(const SafeDir& inside) : parent_(SafeDir::of_descriptor(inside.fd(), inside.path())) {
        CreatedFolder made = restoring("", inside.path(), [&] {
            return create_unique_folder_at(inside.fd(), inside.path(), kRestoreNamePrefix);
        });
        path_ = std::move(made.path);
        name_ = path_.filename().native();
        fd_ = std::move(made.fd);
        // Until its plan is written, all of the restore lies in it (decrypted keys among it): a
        // signal that ends karvo takes it away.
        held_ = std::move(made.held);
        // Held while this restore runs: the next restore's replay leaves it alone.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            remove_staging(fd_.get(), parent_, name_);
            restore_failed("", parent_.path(), err);
        }
        plain_modes_ = ::fgetxattr(fd_.get(), "system.posix_acl_default", nullptr, 0) < 0 &&
                       (errno == ENODATA || errno == ENOTSUP);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (!kept_) remove_staging(fd_.get(), parent_, name_);
    }

    int fd() const { return fd_.get(); }
    std::string next_name() { return fmt::format("{:06}", ++count_); }
    // Whether a file made in it gets the bits it is made with less the umask: it has no default ACL.
    bool plain_modes() const { return plain_modes_; }

    void write_journal(const Journal& j) {
        const std::string text = encode(j);
        if (text.size() > kMaxJournalBytes) too_many_for_one_journal(j.id);
        restoring("", parent_.path(), [&] {
            UniqueFd f(::openat(fd_.get(), kPlan, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f) throw IoError::last_os_error();
            write_fd(f.get(), text);
            if (::fsync(f.get()) != 0) throw IoError::last_os_error();
            f.close();
            if (!sync_dir_fd(fd_.get())) throw IoError::last_os_error();
        });
        // From here on it is the journal's and this run's, which takes it back or finishes it
        // whatever signal comes (HeldWork); only a kill leaves it for the next restore.
        held_.release();
    }

    // Removes it now, the restore done or taken back.
    void remove() {
        if (!kept_) remove_staging(fd_.get(), parent_, name_);
        kept_ = true;
    }

    // The commit mark. Its failure leaves the plan, which is taken back.
    void mark_committed() {
        if (::renameat(fd_.get(), kPlan, fd_.get(), kCommit) != 0) restore_failed("", parent_.path(), errno);
        if (!sync_dir_fd(fd_.get()))
            log::warn(kRestoreLog, fmt::format("Could not sync {}: {}", shown(path_), os_error_text(errno)));
    }

private:
    SafeDir parent_;
    stdfs::path path_;
    std::string name_;
    UniqueFd fd_;
    std::size_t count_ = 0;
    bool plain_modes_ = false;
    bool kept_ = false;
    HeldTemporary held_;
};

// ---------------------------------------------------------------------------------------------
// File copies, for a hidden name on another file system

void pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

void copy_range(int in, int out, std::uint64_t offset, std::uint64_t length, std::vector<char>& buf) {
    while (length > 0) {
        stop_if_signalled();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        const ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (n == 0) throw IoError::custom("file shrank while it was copied");
        pwrite_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), offset);
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

// Moves the staged file to the hidden name in `dir` without replacing anything there: 0, or -1 with
// errno set (EXDEV for another file system). A file system without a rename that never replaces
// gets a new link and the staged name removed.
int move_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden) {
    if (::renameat2(staging, staged.c_str(), dir, hidden.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(staging, staged.c_str(), dir, hidden.c_str(), 0) != 0) return -1;
    ::unlinkat(staging, staged.c_str(), 0);
    return 0;
}

// Copies the staged file to the hidden name in `dir` (holes, bits, owner and time kept), synced.
void copy_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden) {
    UniqueFd in(::openat(staging, staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) os_failure();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) os_failure();
    UniqueFd out(::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) os_failure();
    try {
        io_as_karvo([&] {
            const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            std::vector<char> buf(kCopyBuffer);
            if (auto regions = sparse_regions(in.get(), size)) {
                for (const tar::DataRegion& r : *regions) copy_range(in.get(), out.get(), r.offset, r.length, buf);
            } else {
                copy_range(in.get(), out.get(), 0, size, buf);
            }
            if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) throw IoError::last_os_error();
            if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
                ::fchown(out.get(), st.st_uid, st.st_gid) != 0)
                throw IoError::last_os_error();
            if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw IoError::last_os_error();
            const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            if (::futimens(out.get(), times) != 0) throw IoError::last_os_error();
            if (::fsync(out.get()) != 0) throw IoError::last_os_error();
            out.close();
        });
    } catch (...) {
        ::unlinkat(dir, hidden.c_str(), 0);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The archive's bytes, digested on the way

class DigestSource : public ByteSource {
public:
    explicit DigestSource(ByteSource& in) : in_(in) {}
    std::size_t read(char* buf, std::size_t size) override {
        const std::size_t n = in_.read(buf, size);
        digest_.update(std::string_view(buf, n));
        return n;
    }
    // Reads what is left, so that the digest covers the whole file.
    void drain() {
        std::vector<char> buf(kCopyBuffer);
        while (read(buf.data(), buf.size()) > 0) {
        }
    }
    std::string hex() { return digest_.finish_hex(); }

private:
    ByteSource& in_;
    Sha256 digest_;
};

// ---------------------------------------------------------------------------------------------
// Staging, checking, preparing the members

struct Item {
    bool dir = false;
    std::size_t root = 0;
    std::string rel;
    std::string member;  // as shown in messages
    std::string staged;  // files only; empty once a later member of the name replaced it
    // In a folder the target does not have: the staged tree it belongs to, and its name in it.
    std::optional<std::size_t> tree;
    // The folder of a tree whose staged folder holds the file under its own name; nullopt: it is
    // staged in the staging directory itself.
    std::optional<std::size_t> staged_folder;
    std::size_t folder = 0;  // the folder holding a file, or a folder's own (see Folders)
    // Files: the final name's status as the check found it (nullopt: absent), and the staged file's.
    std::optional<PlannedState> before;
    PlannedState placed;
};

// The folders the members need beneath the roots, one node a folder, each known by its own name
// beneath the node above it: member names of any depth take memory linear in their length, where a
// table of each folder's whole path would take the square of it (a member 30 000 folders deep, a
// gigabyte). Nodes come parents first.
class Folders {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    enum class Staged { Unknown, No, InTree };
    struct Node {
        std::size_t root = 0;
        std::size_t parent = kNone;  // kNone: a root's own node
        std::string name;
        std::size_t rel_size = 0;       // the length of its path beneath the root
        std::size_t needed_by = kNone;  // the item that needed it first, for messages
        Staged staged = Staged::Unknown;
        std::size_t tree = 0;  // with Staged::InTree
        bool missing = false;  // the target lacks it, as the check found
        // No walk reaches it in the target, nor anything beneath it (a folder above it is missing
        // there, or cannot be walked to): the way to it is not tried again for each folder below.
        bool unreachable = false;
        std::size_t depth = 0;  // folders above it beneath its root
    };

    // The folder `rel` (a normalised name, "" for the root itself) beneath root `root`, made with
    // each folder above it that is new, for the item `item`.
    std::size_t at(std::size_t root, std::string_view rel, std::size_t item) {
        if (roots_.size() <= root) roots_.resize(root + 1, kNone);
        if (roots_[root] == kNone) {
            roots_[root] = nodes_.size();
            nodes_.push_back({root, kNone, {}, 0, item});
        }
        std::size_t node = roots_[root];
        while (!rel.empty()) {
            const std::size_t slash = rel.find('/');
            std::string name(rel.substr(0, slash));
            rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
            auto [it, made] = children_.try_emplace({node, std::move(name)}, nodes_.size());
            if (made) {
                const Node& above = nodes_[node];
                const std::size_t size =
                    (above.parent == kNone ? 0 : above.rel_size + 1) + it->first.second.size();
                const std::size_t depth = above.depth + 1;
                nodes_.push_back({root, node, it->first.second, size, item});
                nodes_.back().depth = depth;
            }
            node = it->second;
        }
        return node;
    }
    // The folder `name` of `parent`, if a member needs it.
    std::optional<std::size_t> child(std::size_t parent, const std::string& name) const {
        const auto it = children_.find({parent, name});
        if (it == children_.end()) return std::nullopt;
        return it->second;
    }
    Node& operator[](std::size_t i) { return nodes_[i]; }
    const Node& operator[](std::size_t i) const { return nodes_[i]; }
    std::size_t size() const { return nodes_.size(); }
    bool is_root(std::size_t i) const { return nodes_[i].parent == kNone; }
    // Its path beneath its root: "" for the root.
    std::string rel(std::size_t i) const {
        std::string out(nodes_[i].rel_size, '/');
        for (std::size_t n = i; !is_root(n); n = nodes_[n].parent) {
            const Node& node = nodes_[n];
            out.replace(node.rel_size - node.name.size(), node.name.size(), node.name);
        }
        return out;
    }

private:
    std::vector<Node> nodes_;
    std::vector<std::size_t> roots_;  // a root's node, kNone until needed
    std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
};

// A folder the target did not have while the archive was read: its files are staged as a tree
// under "t<index>" in the staging directory, moved into place whole when the folder is still
// missing at the check.
struct Tree {
    std::size_t root;
    std::string rel;
    std::size_t folder;  // its node in Folders
    bool whole = false;  // moved in one rename
    std::size_t files = 0;
};

const char* skipped_kind(archive::Entry::Type type) {
    switch (type) {
        case archive::Entry::Type::Symlink:
            return "symbolic link";
        case archive::Entry::Type::Hardlink:
            return "hard link";
        case archive::Entry::Type::Device:
            return "device";
        case archive::Entry::Type::Fifo:
            return "FIFO";
        default:
            return "special file";
    }
}

// A directory the preparation makes: one of a root's missing chain (`folder` kNone, `path` its
// path), or the folder of a member beneath it.
struct PlannedDir {
    std::size_t root;
    std::size_t folder = Folders::kNone;
    stdfs::path path;
};

class Extraction {
public:
    Extraction(Layout& layout, const std::optional<FileOwner>& owner, Staging& staging)
        : layout_(layout), owner_(owner), staging_(staging), root_used_(layout.roots.size(), false) {}

    // Whether the failure that ended stage() came from the target's side (a write, a placement)
    // rather than from reading the archive.
    bool target_fault() const { return target_fault_; }

    // Runs a step of the target's side: its failure is no fault of the archive. With an item, the
    // step is the restore's own call for it, whose failure names it.
    template <class F>
    decltype(auto) on_target(const Item* item, F&& f) {
        try {
            if (!item) return f();
            return restoring(item->member, layout_.roots[item->root].dir, f);
        } catch (...) {
            target_fault_ = true;
            throw;
        }
    }

    // Whether the folders open at `a` and `b` lie on one mount, where a rename goes from one to the
    // other: by mount id, or by device where the kernel tells no mount id.
    static bool same_mount(int a, int b) {
        struct statx sa {
        }, sb{};
        if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0 ||
            ::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0)
            return false;
        if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
        return !(sa.stx_mask & STATX_MNT_ID) || !(sb.stx_mask & STATX_MNT_ID) ||
               sa.stx_mnt_id == sb.stx_mnt_id;
    }

    void stage(archive::TarReader& tar) {
        on_target(nullptr, [&] { refresh_roots(); });
        while (auto entry = tar.next()) {
            stop_if_signalled();
            const std::string member = utf8_lossy(entry->path);
            const std::optional<std::string> name = normalize_member_name(entry->path);
            if (!name) {
                log::warn(kRestoreLog, fmt::format("Skipping {}: its name leads out of the target", member));
                continue;
            }
            const bool is_dir = entry->type == archive::Entry::Type::Directory;
            if (!is_dir && entry->type != archive::Entry::Type::File) {
                log::warn(kRestoreLog, fmt::format("Skipping {} {}: only regular files are restored",
                                                   skipped_kind(entry->type), member));
                continue;
            }
            std::optional<Place> place = on_target(nullptr, [&] { return layout_.place(*name); });
            if (place && place->rel.empty() && is_dir) continue;  // the root's own entry
            if (!place || place->rel.empty()) {
                log::warn(kRestoreLog, fmt::format("Skipping {}: {}", member, layout_.foreign));
                continue;
            }
            Item item{is_dir, place->root, std::move(place->rel), member, {}, {}, {}, 0, {}, {}};
            item.folder = folders_.at(item.root, is_dir ? std::string_view(item.rel) : parent_view(item.rel),
                                      items_.size());
            if (is_dir)
                on_target(&item, [&] { tree_dir(item.folder); });
            else
                stage_file(tar, *entry, item);
            add(std::move(item));
        }
    }

    // The roots that exist by now (made for the staging directory meanwhile), from the folders the
    // walk reached.
    void refresh_roots() {
        for (Root& r : layout_.roots) {
            if (r.folder) continue;
            advance(*r.reached);
            if (r.reached->exists()) {
                r.folder.emplace(std::move(r.reached->folder));
                r.reached.reset();
            }
        }
    }

    // Every destination, before anything changes; finds the directories to be made.
    void check() {
        refresh_roots();
        std::vector<bool> root_exists;
        for (Root& r : layout_.roots) root_exists.push_back(r.folder.has_value());
        // A staged tree goes whole where its folder is still missing, the folder above it is there,
        // and a rename can take it there (the same mount).
        for (Tree& t : trees_) {
            const Root& r = layout_.roots[t.root];
            t.whole = false;
            if (!r.folder) continue;
            UniqueFd parent(open_dir_beneath(r.fd(), parent_of(t.rel)));
            struct stat st {};
            t.whole = parent && same_mount(staging_.fd(), parent.get()) &&
                      ::fstatat(parent.get(), last_of(t.rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                      errno == ENOENT;
        }
        for (const auto& [key, index] : files_) {
            if (folders_.child(key.first, key.second))
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: the archive holds both a file and a directory at {}",
                                items_[index].member, shown(path_of(key.first, key.second))));
        }
        for (std::size_t i = 0; i < layout_.roots.size(); ++i) {
            if (root_exists[i] || !root_used_[i]) continue;
            const Root& r = layout_.roots[i];
            if (r.reached->blocked) refuse_blocked(r.dir, *r.reached->blocked);
            const std::size_t count = r.reached->missing.size();
            for (std::size_t m = 0; m < count; ++m)
                planned_.push_back({i, Folders::kNone, missing_path(r.dir, count, m)});
        }

        // Nodes come parents first, so a missing directory is known before what is under it.
        for (std::size_t g = 0; g < folders_.size(); ++g) {
            if (folders_.is_root(g)) continue;
            Folders::Node& n = folders_[g];
            const Root& r = layout_.roots[n.root];
            if (in_whole_tree(g)) {  // comes with its tree
                n.missing = true;
                continue;
            }
            if (!root_exists[n.root] || folders_[n.parent].missing) {
                n.missing = true;
                planned_.push_back({n.root, g, {}});
                continue;
            }
            const std::string& member = items_[n.needed_by].member;
            if (target_dir(g) >= 0) continue;
            const int err = errno;
            if (err != ENOENT) refuse(err, member, path_of(g), r);
            // The parent exists: anything under this name is a link that leads nowhere.
            const int parent = target_dir(n.parent);
            struct stat st {};
            if (parent >= 0 && ::fstatat(parent, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: {} is a symbolic link that leads nowhere", member,
                                shown(path_of(g))));
            n.missing = true;
            planned_.push_back({n.root, g, {}});
        }
        // The files of one folder come one after another: its folder is opened once for them all.
        for (const auto& [key, index] : files_) {
            const Folders::Node& folder = folders_[key.first];
            const Root& r = layout_.roots[folder.root];
            if (!root_exists[folder.root] || folder.missing) continue;
            const int parent = target_dir(key.first);
            if (parent < 0) refuse(errno, items_[index].member, path_of(key.first), r);
            struct stat st {};
            if (::fstatat(parent, key.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode))
                    throw KarvoError::backup(fmt::format("Cannot restore {}: a directory stands at {}",
                                                         items_[index].member,
                                                         shown(path_of(key.first, key.second))));
                items_[index].before = planned_state(st);
            } else if (errno != ENOENT) {
                restore_failed(items_[index].member, r.dir, errno);
            }
        }
    }

    // What the preparation will do, with a hidden name for every file.
    Journal plan(const std::string& id) {
        Journal j;
        j.id = id;
        j.type = layout_.type;
        j.node = layout_.node;
        j.roots = layout_.root_dirs();
        // Each folder made is a whole path in the journal: the journal's bound is met before they
        // are written out, a deep tree's being the square of its member names.
        std::size_t dir_bytes = 0;
        for (const PlannedDir& d : planned_)
            dir_bytes += d.folder == Folders::kNone
                             ? d.path.native().size()
                             : layout_.roots[d.root].dir.native().size() + 1 + folders_[d.folder].rel_size;
        if (dir_bytes > kMaxJournalBytes) too_many_for_one_journal(id);
        for (const PlannedDir& d : planned_)
            j.dirs.push_back(d.folder == Folders::kNone ? d.path : path_of(d.folder));
        for (Tree& t : trees_) t.files = 0;
        for (const Item& item : items_) {
            if (item.dir || item.staged.empty()) continue;
            if (item.tree && trees_[*item.tree].whole) {
                ++trees_[*item.tree].files;
                continue;
            }
            j.files.push_back({item.root, item.rel, new_hidden_name(), item.before, item.placed});
        }
        for (std::size_t k = 0; k < trees_.size(); ++k) {
            if (trees_[k].whole)
                j.moves.push_back({trees_[k].root, trees_[k].rel, tree_name(k), trees_[k].files});
        }
        return j;
    }

    // Makes the directories and puts every file at its hidden name: all the space the restore takes.
    void prepare(const Journal& j) {
        std::set<std::size_t> to_sync;  // folders
        for (const PlannedDir& d : planned_) {
            stop_if_signalled();
            Root& root = layout_.roots[d.root];
            if (d.folder == Folders::kNone) {
                // The whole chain to the root at once, from the folder the walk reached above it.
                if (root.folder) continue;
                const std::size_t count = root.reached->missing.size();
                root.folder.emplace(restoring("", root.dir, [&] {
                    return make_missing(
                        std::move(*root.reached),
                        [&](std::size_t i) {
                            return layout_.owner_of(owner_, root.node, root.dir, count, i);
                        },
                        nullptr);
                }));
                root.reached.reset();
                continue;
            }
            const Folders::Node& n = folders_[d.folder];
            const std::string& member = items_[n.needed_by].member;
            const int parent = target_dir(n.parent);
            if (parent < 0) refuse(errno, "", path_of(n.parent), root);
            if (::mkdirat(parent, n.name.c_str(), 0777) != 0) {
                if (errno != EEXIST) restore_failed(member, root.dir, errno);
            } else if (owner_ && root.node &&
                       ::fchownat(parent, n.name.c_str(), owner_->uid, owner_->gid,
                                  AT_SYMLINK_NOFOLLOW) != 0) {
                restore_failed(member, root.dir, errno);
            }
            to_sync.insert(n.parent);
        }

        // A file of a whole tree staged beside it (a later member of a name taken there) joins it.
        for (const Item& item : items_) {
            if (item.dir || item.staged.empty() || !item.tree || !trees_[*item.tree].whole) continue;
            if (!item.staged_folder) {
                const int dir = restoring(item.member, layout_.roots[item.root].dir,
                                          [&] { return staged_dir(item.folder); });
                if (::renameat(staging_.fd(), item.staged.c_str(), dir, last_of(item.rel).c_str()) != 0)
                    restore_failed(item.member, layout_.roots[item.root].dir, errno);
            }
        }
        if (::syncfs(staging_.fd()) != 0) restore_failed("", layout_.stage_dir, errno);
        std::size_t next = 0;
        for (const Item& item : items_) {
            if (item.dir || item.staged.empty()) continue;
            if (item.tree && trees_[*item.tree].whole) continue;
            stop_if_signalled();
            const Journal::File& f = j.files[next++];
            const Root& root = layout_.roots[f.root];
            const int dir = target_dir(item.folder);
            if (dir < 0) refuse(errno, item.member, path_of(item.folder), root);
            restoring(item.member, root.dir, [&] {
                // Moved, not linked: the staged name is not needed again, and its removal would cost
                // a call of its own for each file.
                const int from = staged_at(item);
                if (move_to_hidden(from, item.staged, dir, f.hidden) != 0) {
                    if (errno != EXDEV && errno != EPERM) throw IoError::last_os_error();
                    copy_to_hidden(from, item.staged, dir, f.hidden);
                }
            });
            to_sync.insert(item.folder);
        }
        for (const std::size_t folder : to_sync) {
            const Root& root = layout_.roots[folders_[folder].root];
            const int dir = target_dir(folder);
            if (dir < 0 || !sync_dir_fd(dir)) restore_failed("", root.dir, errno);
        }
    }

private:
    // "a/b/c" -> "a/b", without a copy.
    static std::string_view parent_view(const std::string& rel) {
        const std::size_t slash = rel.rfind('/');
        return slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    }

    stdfs::path path_of(std::size_t folder) const {
        const stdfs::path& dir = layout_.roots[folders_[folder].root].dir;
        return folders_.is_root(folder) ? dir : dir / folders_.rel(folder);
    }
    stdfs::path path_of(std::size_t folder, const std::string& name) const { return path_of(folder) / name; }

    [[noreturn]] void refuse(int err, const std::string& member, const stdfs::path& path,
                             const Root& root) const {
        const std::string who = member.empty() ? std::string("into ") + shown(root.dir) : member;
        switch (err) {
            case EXDEV:
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: {} leads out of {} through a symbolic link", who,
                                shown(path), shown(root.dir)));
            case ELOOP:
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: {} passes through a symbolic link", who, shown(path)));
            case ENOTDIR:
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: {} is not a directory", who, shown(path)));
            default:
                restore_failed(member, root.dir, err);
        }
    }

    static std::string tree_name(std::size_t k) { return "t" + std::to_string(k); }

    // Whether the folder lies in a tree moved whole.
    bool in_whole_tree(std::size_t folder) const {
        const Folders::Node& n = folders_[folder];
        return n.staged == Folders::Staged::InTree && trees_[n.tree].whole;
    }

    // Where the folder is staged: in a tree (its path in the staging directory, made there) when it
    // or a folder above it was missing in the target as the archive was read; nullopt otherwise, or
    // where a file of the archive took its name in the tree. The folders above not asked yet are
    // settled first, from the top down: no recursion on the member's depth.
    std::optional<std::size_t> tree_dir(std::size_t folder) {
        std::vector<std::size_t> unsettled;
        for (std::size_t n = folder; !folders_.is_root(n) && folders_[n].staged == Folders::Staged::Unknown;
             n = folders_[n].parent)
            unsettled.push_back(n);
        for (auto it = unsettled.rbegin(); it != unsettled.rend(); ++it) settle(*it);
        if (folders_.is_root(folder) || folders_[folder].staged != Folders::Staged::InTree)
            return std::nullopt;
        return folders_[folder].tree;
    }

    // Settles where the folder is staged, the one above it settled.
    void settle(std::size_t folder) {
        Folders::Node& n = folders_[folder];
        n.staged = Folders::Staged::No;
        const Folders::Node& above = folders_[n.parent];
        const Root& r = layout_.roots[n.root];
        std::optional<std::size_t> tree;
        if (!folders_.is_root(n.parent) && above.staged == Folders::Staged::InTree) {
            tree = above.tree;
        } else if (above.unreachable) {
            n.unreachable = true;
        } else if (r.folder && same_mount(staging_.fd(), r.fd())) {  // the folder above is the target's own
            const int parent = target_dir(n.parent);
            struct stat st {};
            if (parent < 0) {
                folders_[n.parent].unreachable = n.unreachable = true;
            } else if (::fstatat(parent, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                       errno == ENOENT) {
                n.unreachable = true;
                trees_.push_back({n.root, folders_.rel(folder), folder});
                tree = trees_.size() - 1;
            }
        }
        if (!tree) return;
        folders_[folder].tree = *tree;
        // Made in the staged folder above it, whatever the length of its path.
        const bool top = trees_[*tree].folder == folder;
        const int at = top ? staging_.fd() : staged_dir(n.parent);
        const std::string name = top ? tree_name(*tree) : n.name;
        if (::mkdirat(at, name.c_str(), 0777) != 0) {
            if (errno != EEXIST) os_failure();
            struct stat st {};
            if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                return;  // a file of that name: the archive holds both, which the check refuses
        } else if (owner_ && r.node &&
                   ::fchownat(at, name.c_str(), owner_->uid, owner_->gid, AT_SYMLINK_NOFOLLOW) != 0) {
            os_failure();
        }
        folders_[folder].staged = Folders::Staged::InTree;
    }

    // The staged folder of a folder of a tree ("t<k>/..." in the staging directory), reached from
    // the one open last: down from it, or up by ".." to the folder above both (the staging
    // directory is this run's alone, 0700). No call takes the whole path, whatever its length, and
    // folders taken in the archive's order cost one open each, with one descriptor.
    int staged_dir(std::size_t folder) {
        const std::size_t tree = folders_[folder].tree;
        if (!staged_fd_ || staged_tree_ != tree) {
            staged_fd_ = UniqueFd(::openat(staging_.fd(), tree_name(tree).c_str(), kStagedDirFlags));
            if (!staged_fd_) os_failure();
            staged_tree_ = tree;
            staged_node_ = trees_[tree].folder;
        }
        auto climb = [&] {
            UniqueFd up(::openat(staged_fd_.get(), "..", kStagedDirFlags));
            if (!up) os_failure();
            staged_fd_ = std::move(up);
            staged_node_ = folders_[staged_node_].parent;
        };
        std::vector<std::size_t> down;
        std::size_t n = folder;
        while (folders_[n].depth > folders_[staged_node_].depth) {
            down.push_back(n);
            n = folders_[n].parent;
        }
        while (folders_[staged_node_].depth > folders_[n].depth) climb();
        while (n != staged_node_) {  // both lie beneath the tree's top folder
            down.push_back(n);
            n = folders_[n].parent;
            climb();
        }
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            UniqueFd next(::openat(staged_fd_.get(), folders_[*it].name.c_str(), kStagedDirFlags | O_NOFOLLOW));
            if (!next) os_failure();
            staged_fd_ = std::move(next);
            staged_node_ = *it;
        }
        return staged_fd_.get();
    }
    // The target's folder of a node, opened from the folder above it when that is the one opened
    // last (the members' folders come parents first), else walked to from its root: a tree of any
    // depth costs an open a folder, where a walk from the root for each cost its depth. A link on
    // the way is left to the walk from the root, which judges it (open_dir_beneath). -1 with errno.
    int target_dir(std::size_t node) {
        if (target_fd_ && target_node_ == node) return target_fd_.get();
        const Folders::Node& n = folders_[node];
        const int root = layout_.roots[n.root].fd();
        UniqueFd next;
        if (folders_.is_root(node)) {
            next = UniqueFd(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else if (target_fd_ && target_node_ == n.parent) {
            next = UniqueFd(::openat(target_fd_.get(), n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno != ELOOP && errno != ENOTDIR) return -1;
        }
        if (!next) next = UniqueFd(open_dir_beneath(root, folders_.rel(node)));
        if (!next) return -1;
        target_fd_ = std::move(next);
        target_node_ = node;
        return target_fd_.get();
    }

    // The folder a staged file lies in.
    int staged_at(const Item& item) {
        return item.staged_folder ? staged_dir(*item.staged_folder) : staging_.fd();
    }

    void stage_file(archive::TarReader& tar, const archive::Entry& entry, Item& item) {
        if (auto tree = on_target(&item, [&] { return tree_dir(item.folder); })) {
            item.tree = *tree;
            item.staged_folder = item.folder;
            item.staged = last_of(item.rel);
        } else {
            item.staged = staging_.next_name();
        }
        const bool node_owned = owner_ && layout_.roots[item.root].node;
        // Made with its own bits where the umask alone decides what creation gives (no default ACL
        // in the staging directory) and leaves them whole; otherwise 0600, then chmod. The staging
        // directory is 0700: no one else reaches the file before it is complete either way.
        const mode_t bits = entry.mode & 0777;
        const bool exact = staging_.plain_modes() && (bits & ~umask_) == bits;
        UniqueFd fd = on_target(&item, [&] {
            const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            UniqueFd f(::openat(staged_at(item), item.staged.c_str(), flags, exact ? bits : 0600));
            if (!f && item.tree && errno == EEXIST) {
                // An earlier member of the name (or a folder of it) is there: staged beside the tree.
                item.staged_folder.reset();
                item.staged = staging_.next_name();
                f = UniqueFd(::openat(staging_.fd(), item.staged.c_str(), flags, exact ? bits : 0600));
            }
            if (!f) os_failure();
            return f;
        });
        std::uint64_t written_to = 0;
        tar.read_blocks([&](std::uint64_t offset, std::string_view data) {
            stop_if_signalled();
            on_target(&item, [&] { pwrite_all(fd.get(), data, offset); });
            written_to = std::max<std::uint64_t>(written_to, offset + data.size());
        });
        on_target(&item, [&] {
            // Only a file that ends in a hole is short of its size.
            if (written_to != entry.size && ::ftruncate(fd.get(), static_cast<off_t>(entry.size)) != 0)
                os_failure();
            if (node_owned && ::fchown(fd.get(), owner_->uid, owner_->gid) != 0) os_failure();
            if (!exact && ::fchmod(fd.get(), bits) != 0) os_failure();
            if (entry.mtime) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, *entry.mtime};
                if (::futimens(fd.get(), times) != 0) os_failure();
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) os_failure();
            item.placed = placed_state(st);
            fd.close();
        });
    }

    void add(Item item) {
        root_used_[item.root] = true;
        if (!item.dir) {
            const std::pair<std::size_t, std::string> key{item.folder, last_of(item.rel)};
            if (auto it = files_.find(key); it != files_.end()) {
                // The later member of a name wins, as tar has it.
                Item& earlier = items_[it->second];
                ::unlinkat(staged_at(earlier), earlier.staged.c_str(), 0);
                earlier.staged.clear();
                it->second = items_.size();
            } else {
                files_.emplace(key, items_.size());
            }
        }
        items_.push_back(std::move(item));
    }

    Layout& layout_;
    std::optional<FileOwner> owner_;
    Staging& staging_;
    mode_t umask_ = current_umask();
    std::vector<Item> items_;
    Folders folders_;              // every folder the members need
    std::vector<bool> root_used_;  // whether a member goes beneath the root
    std::map<std::pair<std::size_t, std::string>, std::size_t> files_;  // (folder, name) -> its item
    std::vector<PlannedDir> planned_;   // the directories to be made, parents first
    std::vector<Tree> trees_;           // the folders staged as trees
    static constexpr int kStagedDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    UniqueFd staged_fd_;  // the staged folder open last (staged_dir)
    UniqueFd target_fd_;  // the target's folder open last (target_dir)
    std::size_t target_node_ = 0;
    std::size_t staged_tree_ = 0;
    std::size_t staged_node_ = 0;
    bool target_fault_ = false;
};

// The roots' folders as the walk reached them, for the journal's work.
RootDirs root_dirs_of(const Layout& layout) {
    RootDirs dirs;
    for (const Root& r : layout.roots) {
        if (r.folder)
            dirs.emplace_back(SafeDir::of_descriptor(r.folder->fd(), r.folder->path()));
        else
            dirs.emplace_back();
    }
    return dirs;
}

struct ExpectedDigest {
    std::string checksum;
};

// Reads the whole archive into the staging directory, proves it good, checks every destination,
// then plans, prepares, marks and renames.
void unpack(int archive_fd, bool compressed, const age::X25519Identity* identity, Layout& layout,
            const std::optional<FileOwner>& owner, const std::string& id,
            const std::optional<ExpectedDigest>& expected, const RenameFn& rename) {
    // Held from before the staging directory is made to the end, and declared first: a signal's
    // cleanup would race the extraction that writes into it, and what is below is removed or taken
    // back before a signal that came meanwhile ends karvo. Before the commit mark the work stops at
    // the next member, chunk or file and is taken back; after it the renames run to their end.
    const HeldWork held;
    MadeDirs made;
    if (layout.stage->blocked) refuse_blocked(layout.stage_dir, *layout.stage->blocked);
    const std::size_t count = layout.stage->missing.size();
    const SafeDir stage_folder = restoring("", layout.stage_dir, [&] {
        return make_missing(
            std::move(*layout.stage),
            [&](std::size_t i) { return layout.owner_of(owner, true, layout.stage_dir, count, i); }, &made);
    });
    layout.stage.reset();
    Staging staging(stage_folder);
    Extraction extraction(layout, owner, staging);

    FdSource file(archive_fd);
    DigestSource digest(file);
    std::exception_ptr failure;
    try {
        std::optional<age::Decryptor> decryptor;
        ByteSource* plain = &digest;
        if (identity) plain = &decryptor.emplace(std::span(identity, 1), digest);
        archive::Source tar_bytes = [plain](char* buf, std::size_t size) { return plain->read(buf, size); };
        if (compressed) tar_bytes = archive::gunzip(std::move(tar_bytes));
        archive::TarReader tar(std::move(tar_bytes));
        extraction.stage(tar);
        if (!tar.saw_end_marker())
            throw IoError::custom("tar: the archive ends before its end-of-archive blocks");
        tar.finish();
        digest.drain();
    } catch (...) {
        failure = std::current_exception();
    }

    // A damaged archive is reported as what it is, whichever layer noticed first.
    bool whole = !failure;
    if (failure && expected && !extraction.target_fault() && !cleanup_under_way()) {
        try {
            digest.drain();
            whole = true;
        } catch (...) {
        }
    }
    if (expected && whole) {
        const std::string computed = digest.hex();
        if (computed != expected->checksum)
            throw KarvoError::backup(fmt::format("Backup {} checksum mismatch! Expected: {}, Got: {}", id,
                                                 utf8_lossy(expected->checksum), computed));
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const IoError& e) {
            throw KarvoError::io(e);
        }
    }

    extraction.check();
    stop_if_signalled();
    const Journal journal = extraction.plan(id);
    std::optional<RootDirs> roots;
    try {
        staging.write_journal(journal);
        extraction.prepare(journal);
        // What the renames need, opened before the mark: none of it can fail after.
        roots.emplace(root_dirs_of(layout));
        stop_if_signalled();
        staging.mark_committed();
    } catch (...) {
        if (!roots) roots.emplace(root_dirs_of(layout));
        take_back(journal, *roots);
        throw;
    }
    try {
        finish(journal, staging.fd(), *roots, rename, Renamed::None);
    } catch (...) {
        // What is not in place goes at once (its hidden names, the empty folders made, the staging
        // directory): a journal kept for the next restore would be finished over what was written
        // since.
        take_back(journal, *roots);
        throw;
    }
    made.keep();
    staging.remove();
    if (cleanup_under_way())
        log::warn(kRestoreLog,
                  fmt::format("Restore of {} was completed before karvo stopped", utf8_lossy(id)));
}

// Only a stopped unit leaves the node's files alone: an activating unit (a crashed node that
// systemd restarts) starts its node in the middle of the restore.
void refuse_running_node(const std::string& node) {
    const service::UnitRunningAnswer a = service::query_service_running(node);
    if (a.answer == service::UnitRunning::Stopped) return;
    if (a.answer == service::UnitRunning::Running) {
        if (a.state == service::ServiceState::Active)
            throw KarvoError::backup(
                fmt::format("Node {} is running; stop it first with: karvo stop {}", node, node));
        throw KarvoError::backup(fmt::format("Node {} is running (its unit is {}); stop it first with: karvo stop {}",
                                             node, service::state_name(a.state), node));
    }
    // A host without systemd runs no unit (the test of sd_booted(3)).
    struct stat st {};
    if (a.not_started || ::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::debug(kRestoreLog, "Cannot ask systemd about the node's unit: " + a.cause);
        return;
    }
    throw KarvoError::backup(fmt::format("Cannot tell whether node {} is running: {}", node, a.cause));
}

// A restore's lock taken; one another run holds past the wait is told in the restore's own words:
// Backup "Another restore {what} is under way ({lock file} still held after 10 s)".
template <class Take>
FileLock restore_lock(Take take, const std::string& what) {
    try {
        return take();
    } catch (const LockHeldError& e) {
        throw KarvoError::backup(fmt::format("Another restore {} is under way ({} still held after {})", what,
                                             shown(e.lock_file()), limit_text(e.waited())));
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
}

RenameFn rename_of(const RestoreOptions& options) {
    return options.rename ? RenameFn(options.rename) : RenameFn(system_rename);
}

}  // namespace

std::optional<std::string> normalize_member_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> restore_key_file() {
    stdfs::path key = default_key_dir() / "backup.key";
    struct stat st {};
    if (::stat(key.c_str(), &st) == 0) return key;
    return std::nullopt;
}

std::filesystem::path restore_backup(const BackupManager& manager, std::string_view id,
                                     const RestoreOptions& options) {
    log::info(kRestoreLog, "Restoring backup: " + utf8_lossy(id));
    const std::optional<BackupMetadata> found = manager.destination.find_backup(id);
    if (!found) throw KarvoError::backup(fmt::format("Backup {} not found", utf8_lossy(id)));
    const BackupMetadata& record = *found;
    // It becomes part of every path below the data directory.
    config::validate_node_id(record.node_id);

    std::optional<age::X25519Identity> identity;
    if (record.encrypted) {
        if (!manager.key_file)
            throw KarvoError::backup("Encryption key required to restore encrypted backup");
        identity = read_identity_file(*manager.key_file);
    }

    // Both files are judged before anything else happens: a record or archive the node's user
    // wrote takes no lock, asks no unit and finishes no journal.
    const UniqueFd archive = manager.destination.open_archive(record);

    const config::Config cfg = config::Config::load();
    const stdfs::path data_dir = cfg.data_dir();
    Layout layout = layout_for(record.backup_type, record.node_id, data_dir);
    // Before anything is changed, a journal's replay included: the roots in the node's folders and
    // the ways to them hold no link of the service user's. Reached here, and again after the replay:
    // all later work goes from these descriptors.
    layout.reach_all();
    std::vector<SafeDir> places;
    const std::optional<stdfs::path> config_folder = config_folder_path();
    for (const stdfs::path& p : {data_dir / record.node_id, config_folder.value_or(stdfs::path())}) {
        if (p.empty()) continue;
        Reached at = reach_for_restore(p);
        if (at.exists()) places.push_back(std::move(at.folder));
    }

    // One restore of a node at a time: each would take the other's journal for a killed run's. The
    // lock names the node's restore, in the data directory (made for it, and removed again when the
    // restore fails and it holds nothing else).
    MadeDirs made_for_lock;
    io_as_karvo([&] { make_missing(reach_for_restore(data_dir), {}, &made_for_lock); });
    const FileLock node_lock =
        restore_lock([&] { return FileLock::take_name(data_dir / (record.node_id + ".restore")); },
                     "of node " + record.node_id);
    if (record.backup_type != BackupType::Config) refuse_running_node(record.node_id);
    // Restores of different nodes share the configuration folder (a full one writes it, every one
    // replays the journals in it): one at a time there too.
    std::optional<FileLock> folder_lock;
    if (const std::optional<std::string> dir = user_config_dir()) {
        io_as_karvo([&] { make_missing(reach_for_restore(*dir), {}, &made_for_lock); });
        folder_lock.emplace(restore_lock([&] { return FileLock::take(stdfs::path(*dir) / "karvo.restore"); },
                                         "into " + shown(*config_folder)));
    }

    const RenameFn rename = rename_of(options);
    Replay replay;
    replay.roots = [&data_dir](const Journal& j) -> std::optional<std::vector<stdfs::path>> {
        const std::optional<BackupType> type = parse_backup_type(j.type);
        if (!type) return std::nullopt;
        try {
            config::validate_node_id(j.node);
            return layout_for(*type, j.node, data_dir).root_dirs();
        } catch (const KarvoError&) {
            return std::nullopt;
        }
    };
    replay.before_finish = [](const Journal& j) {
        if (j.type != backup_type_text(BackupType::Config)) refuse_running_node(j.node);
    };
    replay.rename = rename;
    replay.restoring = record.id;
    std::vector<const SafeDir*> place_ptrs;
    for (const SafeDir& p : places) place_ptrs.push_back(&p);
    replay_journals(place_ptrs, replay);
    // Taking back a killed restore removes the folders it made, which may be roots of this one: a
    // descriptor of a removed folder takes no file.
    layout.reach_all();

    bool no_karvo_user = false;
    const std::optional<FileOwner> owner = node_owner(no_karvo_user);
    unpack(archive.get(), record.compressed, identity ? &*identity : nullptr, layout, owner, record.id,
           ExpectedDigest{record.checksum}, rename);
    if (no_karvo_user)
        log::warn(kRestoreLog, "There is no user or group karvo: the restored node files are owned by root");

    const stdfs::path target = layout.roots[0].dir;
    log::info(kRestoreLog, fmt::format("Restored backup {} to {}", record.id, shown(target)));
    made_for_lock.keep();
    return target;
}

void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     bool compressed) {
    const UniqueFd fd = io_as_karvo([&] { return open_regular_file(archive); });
    Replay replay;
    replay.roots = [&target](const Journal& j) -> std::optional<std::vector<stdfs::path>> {
        if (j.type != kArchiveType) return std::nullopt;
        return std::vector<stdfs::path>{target};
    };
    replay.before_finish = [](const Journal&) {};
    replay.rename = system_rename;
    replay.restoring = archive.filename().string();
    Layout layout = archive_layout(target);
    layout.reach_all();
    // The target is the one root: its staging directories lie in the folder the walk reached.
    if (const std::optional<SafeDir>& place = layout.roots[0].folder) replay_journals({&*place}, replay);
    unpack(fd.get(), compressed, nullptr, layout, std::nullopt, archive.filename().string(), std::nullopt,
           system_rename);
}

}  // namespace karvo::backup
