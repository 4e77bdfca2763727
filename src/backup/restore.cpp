#include "backup/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backup/age.hpp"
#include "backup/encryption.hpp"
#include "backup/sources.hpp"
#include "base/archive.hpp"
#include "base/byte_stream.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "service/control.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "karvo_backup::restore";
constexpr std::string_view kStagingPrefix = ".karvo-restore-";
constexpr std::size_t kCopyBuffer = 256 * 1024;

[[noreturn]] void os_failure(int err) { throw KarvoError::io(IoError::from_errno(err)); }
[[noreturn]] void os_failure() { os_failure(errno); }

std::string shown(const stdfs::path& p) { return utf8_lossy(p.string()); }

// "a/b/c" -> "a/b"; "c" -> "".
std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string last_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------
// Resolution beneath a directory

bool g_have_openat2 = true;

// Opens `rel` (a normalised name: no "..", no empty component) beneath the directory open at
// `root`. Links are followed only while they stay beneath it (EXDEV otherwise). Where the kernel has
// no openat2, no link is followed at all (ELOOP or ENOTDIR). Returns -1 with errno set.
int open_beneath(int root, const std::string& rel, int flags) {
    if (rel.empty()) return ::openat(root, ".", flags | O_CLOEXEC);
    if (g_have_openat2) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 64; ++attempt) {
            const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOSYS) return -1;
            break;
        }
        if (errno != ENOSYS) return -1;
        g_have_openat2 = false;
    }
    int cur = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    while (cur >= 0) {
        const std::size_t slash = rel.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string part = rel.substr(start, last ? std::string::npos : slash - start);
        const int next =
            ::openat(cur, part.c_str(), (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(cur);
        errno = err;
        cur = next;
        if (last) break;
        start = slash + 1;
    }
    return cur;
}

int open_dir_beneath(int root, const std::string& rel) {
    return open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
}

// ---------------------------------------------------------------------------------------------
// Where members go

struct NodeOwner {
    uid_t uid;
    gid_t gid;
};

// The owner of restored node data: the user and group "karvo", when run as root. `missing` tells
// that they should have been, but there is no such user or group.
std::optional<NodeOwner> node_owner(bool& missing) {
    missing = false;
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* pw = ::getpwnam("karvo");
    const struct group* gr = ::getgrnam("karvo");
    if (!pw || !gr) {
        missing = true;
        return std::nullopt;
    }
    return NodeOwner{pw->pw_uid, gr->gr_gid};
}

struct Root {
    stdfs::path dir;
    // What belongs to the node's user: all of the root, or what lies under this first component.
    bool node_all = false;
    std::string node_first;
    // When the root itself has to be made: the directories made at or below this one.
    std::optional<stdfs::path> node_from;
    UniqueFd fd;  // once it exists

    bool owned(const std::string& rel) const {
        return node_all || (!node_first.empty() && (rel == node_first || rel.starts_with(node_first + "/")));
    }
};

Root root_at(stdfs::path dir) {
    Root r;
    r.dir = std::move(dir);
    return r;
}

struct Place {
    std::size_t root;
    std::string rel;
};

// roots[0] is the main target, which holds the staging directory.
struct Layout {
    std::vector<Root> roots;
    // A normalised member name to where it goes; absent when nothing is left of it.
    std::function<std::optional<Place>(const std::string&)> place;
};

// The rest of `name` after its first component when that is `first` ("" for `first` itself).
std::optional<std::string> strip_first(const std::string& name, std::string_view first) {
    if (name == first) return std::string();
    if (name.size() > first.size() && name.starts_with(first) && name[first.size()] == '/')
        return name.substr(first.size() + 1);
    return std::nullopt;
}

std::optional<Place> placed(std::size_t root, std::string rel) {
    if (rel.empty()) return std::nullopt;
    return Place{root, std::move(rel)};
}

[[noreturn]] void no_config_dir() { throw KarvoError::backup("Could not find config directory"); }

Layout layout_for(const BackupMetadata& record, const stdfs::path& data_dir) {
    const std::string node = record.node_id;
    std::optional<stdfs::path> config_folder;
    if (auto dir = user_config_dir()) config_folder = stdfs::path(*dir) / "karvo";

    Layout l;
    switch (record.backup_type) {
        case BackupType::Full:
        case BackupType::Incremental: {
            l.roots.push_back(root_at(data_dir));
            l.roots[0].node_first = node;
            // A full backup took the configuration folder as "karvo/…": it goes back where it came
            // from, unless that is also the node's own name.
            const bool config_members = record.backup_type == BackupType::Full && node != "karvo";
            if (config_members && config_folder) l.roots.push_back(root_at(*config_folder));
            const bool has_folder = l.roots.size() > 1;
            l.place = [config_members, has_folder](const std::string& name) -> std::optional<Place> {
                if (config_members) {
                    if (auto rest = strip_first(name, "karvo")) {
                        if (!has_folder) no_config_dir();
                        return placed(1, *rest);
                    }
                }
                return placed(0, name);
            };
            break;
        }
        case BackupType::Config: {
            if (!config_folder) no_config_dir();
            l.roots.push_back(root_at(*config_folder));
            l.roots.push_back(root_at(data_dir / node));
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (name == "config.toml") return placed(1, name);
                if (auto rest = strip_first(name, "karvo")) return placed(0, *rest);
                return placed(0, name);
            };
            break;
        }
        case BackupType::Keys: {
            l.roots.push_back(root_at(data_dir / node / "keys"));
            l.roots[0].node_all = true;
            l.roots[0].node_from = data_dir / node;
            l.place = [](const std::string& name) -> std::optional<Place> {
                if (auto rest = strip_first(name, "keys")) return placed(0, *rest);
                return placed(0, name);
            };
            break;
        }
    }
    return l;
}

bool at_or_below(const stdfs::path& path, const stdfs::path& base) {
    auto p = path.begin();
    for (const stdfs::path& part : base) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// Makes `root.dir` with its missing parents (default bits) and opens it; returns the directories it
// made, outermost first.
std::vector<stdfs::path> make_root(Root& root, const std::optional<NodeOwner>& owner) {
    std::vector<stdfs::path> made;
    stdfs::path so_far;
    for (const stdfs::path& part : root.dir) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0777) == 0) {
            made.push_back(so_far);
            if (owner && root.node_from && at_or_below(so_far, *root.node_from) &&
                ::lchown(so_far.c_str(), owner->uid, owner->gid) != 0)
                os_failure();
        } else if (errno != EEXIST) {
            os_failure();
        }
    }
    root.fd = UniqueFd(::open(root.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd) os_failure();
    return made;
}

// Removes the directories a restore made for its target when it fails before anything was moved.
class MadeDirs {
public:
    void add(std::vector<stdfs::path> dirs) { dirs_.insert(dirs_.end(), dirs.begin(), dirs.end()); }
    void keep() { dirs_.clear(); }
    ~MadeDirs() {
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    }

private:
    std::vector<stdfs::path> dirs_;
};

// ---------------------------------------------------------------------------------------------
// The staging directory

class Staging {
public:
    explicit Staging(const stdfs::path& inside) {
        std::string tmpl = (inside / (std::string(kStagingPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) os_failure();
        path_ = tmpl;
        fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) {
            const int err = errno;
            ::rmdir(path_.c_str());
            os_failure(err);
        }
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    ~Staging() {
        // Only flat files are ever made in it.
        if (DIR* d = ::fdopendir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            ::closedir(d);
            for (const std::string& n : names) ::unlinkat(fd_.get(), n.c_str(), 0);
        }
        if (::rmdir(path_.c_str()) != 0)
            log::warn(kTarget, fmt::format("Could not remove {}: {}", shown(path_), os_error_text(errno)));
    }

    int fd() const { return fd_.get(); }
    std::string name() const { return path_.filename().string(); }
    std::string next_name() { return fmt::format("{:06}", ++count_); }

private:
    stdfs::path path_;
    UniqueFd fd_;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// File copies, for a move that would cross file systems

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

std::string random_suffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) os_failure();
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3],
                       bytes[4], bytes[5]);
}

// Copies the staged file beside its destination (holes, bits, owner and time kept) and renames the
// copy over it.
void copy_into_place(int staging, const std::string& staged, int dir, const std::string& name) {
    UniqueFd in(::openat(staging, staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) os_failure();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) os_failure();

    std::string tmp;
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        tmp = std::string(kStagingPrefix) + random_suffix();
        out =
            UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) os_failure();
    }
    if (!out) os_failure(EEXIST);
    try {
        io_as_karvo([&] {
            const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            std::vector<char> buf(kCopyBuffer);
            if (auto regions = sparse_regions(in.get(), size)) {
                for (const tar::DataRegion& r : *regions)
                    copy_range(in.get(), out.get(), r.offset, r.length, buf);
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
            if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) throw IoError::last_os_error();
        });
    } catch (...) {
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }
    ::unlinkat(staging, staged.c_str(), 0);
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
// Staging, checking and moving the members

struct Item {
    bool dir = false;
    std::size_t root = 0;
    std::string rel;
    std::string member;  // as shown in messages
    std::string staged;  // files only
};

using Key = std::pair<std::size_t, std::string>;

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

class Extraction {
public:
    Extraction(Layout& layout, const std::optional<NodeOwner>& owner, Staging& staging)
        : layout_(layout), owner_(owner), staging_(staging) {}

    // Whether the failure that ended stage() came from the target's side (a write, a placement)
    // rather than from reading the archive.
    bool target_fault() const { return target_fault_; }

    // Runs a step of the target's side: its failure is no fault of the archive.
    template <class F>
    decltype(auto) on_target(F&& f) {
        try {
            return f();
        } catch (...) {
            target_fault_ = true;
            throw;
        }
    }

    void stage(archive::TarReader& tar) {
        while (auto entry = tar.next()) {
            const std::string member = utf8_lossy(entry->path);
            const std::optional<std::string> name = normalize_member_name(entry->path);
            if (!name) {
                log::warn(kTarget, fmt::format("Skipping {}: its name leads out of the target", member));
                continue;
            }
            const bool is_dir = entry->type == archive::Entry::Type::Directory;
            if (!is_dir && entry->type != archive::Entry::Type::File) {
                log::warn(kTarget, fmt::format("Skipping {} {}: only regular files are restored",
                                               skipped_kind(entry->type), member));
                continue;
            }
            std::optional<Place> place = on_target([&] { return layout_.place(*name); });
            if (!place) {
                if (!is_dir)
                    log::warn(kTarget, fmt::format("Skipping {}: nothing is left of its name", member));
                continue;
            }
            Item item{is_dir, place->root, std::move(place->rel), member, {}};
            if (!is_dir) stage_file(tar, *entry, item);
            add(std::move(item));
        }
    }

    // Every destination, before anything is moved.
    void check() {
        std::vector<bool> root_exists;
        for (Root& r : layout_.roots) {
            if (!r.fd) {
                r.fd = UniqueFd(::open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!r.fd && errno != ENOENT) refuse(errno, "", r.dir, r);
            }
            root_exists.push_back(r.fd.valid());
        }
        for (const auto& [key, index] : files_) {
            if (dirs_.count(key)) {
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: the archive holds both a file and a directory at {}",
                                items_[index].member, shown(path_of(key))));
            }
            if (key.first == 0 &&
                (key.second == staging_.name() || key.second.starts_with(staging_.name() + "/")))
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: it names the staging directory", items_[index].member));
        }

        // Parents sort before their children, so a missing directory is known before what is under it.
        std::set<Key> missing;
        for (const auto& [key, member] : dirs_) {
            const Root& r = layout_.roots[key.first];
            if (!root_exists[key.first] || missing.count({key.first, parent_of(key.second)})) {
                missing.insert(key);
                continue;
            }
            UniqueFd fd(open_dir_beneath(r.fd.get(), key.second));
            if (fd) continue;
            const int err = errno;
            if (err != ENOENT) refuse(err, member, path_of(key), r);
            // The parent exists: anything under this name is a link that leads nowhere.
            UniqueFd parent(open_dir_beneath(r.fd.get(), parent_of(key.second)));
            struct stat st {};
            if (parent && ::fstatat(parent.get(), last_of(key.second).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                throw KarvoError::backup(
                    fmt::format("Cannot restore {}: {} is a symbolic link that leads nowhere", member,
                                shown(path_of(key))));
            missing.insert(key);
        }
        for (const auto& [key, index] : files_) {
            const Root& r = layout_.roots[key.first];
            const std::string parent_rel = parent_of(key.second);
            if (!root_exists[key.first] || missing.count({key.first, parent_rel})) continue;
            UniqueFd parent(open_dir_beneath(r.fd.get(), parent_rel));
            if (!parent) refuse(errno, items_[index].member, path_of({key.first, parent_rel}), r);
            struct stat st {};
            if (::fstatat(parent.get(), last_of(key.second).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode))
                    throw KarvoError::backup(fmt::format("Cannot restore {}: a directory stands at {}",
                                                         items_[index].member, shown(path_of(key))));
            } else if (errno != ENOENT) {
                os_failure();
            }
        }
    }

    // Puts everything in place, file by file; what was replaced is replaced by rename.
    void move() {
        if (::syncfs(staging_.fd()) != 0) os_failure();
        for (const Item& item : items_) {
            if (item.staged.empty() && !item.dir) continue;  // replaced by a later member of that name
            Root& root = layout_.roots[item.root];
            if (!root.fd) make_root(root, owner_);
            if (item.dir) {
                directory(item.root, item.rel, item.member);
                continue;
            }
            const int dir = directory(item.root, parent_of(item.rel), item.member);
            const std::string name = last_of(item.rel);
            if (::renameat(staging_.fd(), item.staged.c_str(), dir, name.c_str()) != 0) {
                if (errno != EXDEV) os_failure();
                copy_into_place(staging_.fd(), item.staged, dir, name);
            }
            dirty_ = true;
        }
        flush();
    }

private:
    stdfs::path path_of(const Key& key) const {
        const stdfs::path& dir = layout_.roots[key.first].dir;
        return key.second.empty() ? dir : dir / key.second;
    }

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
                os_failure(err);
        }
    }

    void stage_file(archive::TarReader& tar, const archive::Entry& entry, Item& item) {
        item.staged = staging_.next_name();
        const bool node_owned = owner_ && layout_.roots[item.root].owned(item.rel);
        UniqueFd fd = on_target([&] {
            UniqueFd f(::openat(staging_.fd(), item.staged.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f) os_failure();
            return f;
        });
        tar.read_blocks([&](std::uint64_t offset, std::string_view data) {
            on_target([&] { io_as_karvo([&] { pwrite_all(fd.get(), data, offset); }); });
        });
        on_target([&] {
            if (::ftruncate(fd.get(), static_cast<off_t>(entry.size)) != 0) os_failure();
            if (node_owned && ::fchown(fd.get(), owner_->uid, owner_->gid) != 0) os_failure();
            if (::fchmod(fd.get(), entry.mode & 0777) != 0) os_failure();
            if (entry.mtime) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, *entry.mtime};
                if (::futimens(fd.get(), times) != 0) os_failure();
            }
            io_as_karvo([&] { fd.close(); });
        });
    }

    void add(Item item) {
        const Key key{item.root, item.rel};
        if (item.dir) {
            dirs_.emplace(key, item.member);
        } else {
            for (std::string p = parent_of(item.rel); !p.empty(); p = parent_of(p))
                dirs_.emplace(Key{item.root, p}, item.member);
            if (auto it = files_.find(key); it != files_.end()) {
                // The later member of a name wins, as tar has it.
                Item& earlier = items_[it->second];
                ::unlinkat(staging_.fd(), earlier.staged.c_str(), 0);
                earlier.staged.clear();
                it->second = items_.size();
            } else {
                files_.emplace(key, items_.size());
            }
        }
        items_.push_back(std::move(item));
    }

    // The directory `rel` beneath the root, made (with what is missing above it) when it is not there.
    int directory(std::size_t root_index, const std::string& rel, const std::string& member) {
        if (cached_ && cached_key_ == Key{root_index, rel}) return cached_.get();
        flush();
        const Root& root = layout_.roots[root_index];
        UniqueFd fd(open_dir_beneath(root.fd.get(), rel));
        if (!fd && errno == ENOENT) {
            std::size_t start = 0;
            for (;;) {
                const std::size_t slash = rel.find('/', start);
                const std::string prefix = slash == std::string::npos ? rel : rel.substr(0, slash);
                UniqueFd have(open_dir_beneath(root.fd.get(), prefix));
                if (!have) {
                    if (errno != ENOENT) refuse(errno, member, path_of({root_index, prefix}), root);
                    UniqueFd parent(open_dir_beneath(root.fd.get(), parent_of(prefix)));
                    if (!parent) refuse(errno, member, path_of({root_index, parent_of(prefix)}), root);
                    const std::string name = last_of(prefix);
                    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) os_failure();
                    if (owner_ && root.owned(prefix) &&
                        ::fchownat(parent.get(), name.c_str(), owner_->uid, owner_->gid,
                                   AT_SYMLINK_NOFOLLOW) != 0)
                        os_failure();
                    ::fsync(parent.get());
                }
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            fd = UniqueFd(open_dir_beneath(root.fd.get(), rel));
        }
        if (!fd) refuse(errno, member, path_of({root_index, rel}), root);
        cached_ = std::move(fd);
        cached_key_ = {root_index, rel};
        return cached_.get();
    }

    // Makes the renames into the directory in hand durable.
    void flush() {
        if (cached_ && dirty_ && ::fsync(cached_.get()) != 0) os_failure();
        dirty_ = false;
        cached_ = UniqueFd();
    }

    Layout& layout_;
    std::optional<NodeOwner> owner_;
    Staging& staging_;
    std::vector<Item> items_;
    std::map<Key, std::size_t> files_;  // destination -> its item
    std::map<Key, std::string> dirs_;   // every directory the files need, with a member needing it
    bool target_fault_ = false;
    UniqueFd cached_;
    Key cached_key_;
    bool dirty_ = false;
};

struct ExpectedDigest {
    std::string id;
    std::string checksum;
};

// Reads the whole archive into the staging directory, proves it good, checks every destination and
// only then moves the files into place.
void unpack(int archive_fd, bool compressed, const age::X25519Identity* identity, Layout& layout,
            const std::optional<NodeOwner>& owner, const std::optional<ExpectedDigest>& expected) {
    MadeDirs made;
    made.add(make_root(layout.roots[0], owner));
    Staging staging(layout.roots[0].dir);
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
    if (failure && expected && !extraction.target_fault()) {
        try {
            digest.drain();
            whole = true;
        } catch (...) {
        }
    }
    if (expected && whole) {
        const std::string computed = digest.hex();
        if (computed != expected->checksum)
            throw KarvoError::backup(fmt::format("Backup {} checksum mismatch! Expected: {}, Got: {}",
                                                 expected->id, utf8_lossy(expected->checksum), computed));
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const IoError& e) {
            throw KarvoError::io(e);
        }
    }

    extraction.check();
    made.keep();
    extraction.move();
}

void refuse_running_node(const std::string& node) {
    bool active = false;
    try {
        active = service::is_service_active(node);
    } catch (const KarvoError& e) {
        if (e.kind() != KarvoError::Kind::Io) throw;
        // No systemctl: no unit that could be running.
        log::debug(kTarget, "Cannot ask systemd about the node's unit: " + e.message());
    }
    if (active)
        throw KarvoError::backup(
            fmt::format("Node {} is running; stop it first with: karvo stop {}", node, node));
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

std::filesystem::path restore_backup(const BackupManager& manager, std::string_view id) {
    log::info(kTarget, "Restoring backup: " + utf8_lossy(id));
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

    const config::Config cfg = config::Config::load();
    Layout layout = layout_for(record, cfg.data_dir());
    if (record.backup_type != BackupType::Config) refuse_running_node(record.node_id);

    const UniqueFd archive = manager.destination.open_archive(record);
    bool no_karvo_user = false;
    const std::optional<NodeOwner> owner =
        record.backup_type == BackupType::Config ? std::nullopt : node_owner(no_karvo_user);
    unpack(archive.get(), record.compressed, identity ? &*identity : nullptr, layout, owner,
           ExpectedDigest{record.id, record.checksum});
    if (no_karvo_user)
        log::warn(kTarget, "There is no user or group karvo: the restored node files are owned by root");

    const stdfs::path target = layout.roots[0].dir;
    log::info(kTarget, fmt::format("Restored backup {} to {}", record.id, shown(target)));
    return target;
}

void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     bool compressed) {
    const UniqueFd fd = io_as_karvo([&] { return open_regular_file(archive); });
    Layout layout;
    layout.roots.push_back(root_at(target));
    layout.place = [](const std::string& name) { return placed(0, name); };
    unpack(fd.get(), compressed, nullptr, layout, std::nullopt, std::nullopt);
}

}  // namespace karvo::backup
