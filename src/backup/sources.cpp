#include "backup/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/restore.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSourcesLog = "karvo_backup::backup";

// Backup "Cannot read {path}: {cause}; run the backup as root or as the node's user": a source, or a
// part of one, that the running user may not read. A backup without it would pass for one of the
// node.
[[noreturn]] void unreadable(const stdfs::path& path, int err) { unreadable_for_backup(path, os_error_text(err)); }

// The status of `p` (links followed); absent only where it is not there (ENOENT, ENOTDIR). Any other
// failure on the way (EACCES, ELOOP ...) fails the backup: unreadable is not absent.
std::optional<struct stat> source_status(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    unreadable(p, errno);
}

bool source_exists(const stdfs::path& p) { return source_status(p).has_value(); }

[[noreturn]] void refuse_source(const stdfs::path& source, const IoError& refusal) {
    throw KarvoError::backup(fmt::format("Cannot back up {}: {}", utf8_lossy(source.string()), refusal.message()));
}

// A part of a source that cannot be read: the backup fails, naming it once.
[[noreturn]] void read_failure(const std::string& path, int err) { unreadable(path, err); }

// A member's bytes straight from its open file.
class FileReader : public tar::MemberReader {
public:
    FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
    std::size_t read_at(char* buf, std::size_t size, std::uint64_t offset) override {
        for (;;) {
            const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) read_failure(path_, errno);
        }
    }

private:
    int fd_;
    const std::string& path_;
};

class Archiver {
public:
    Archiver(tar::TarWriter& tar, const std::optional<FileId>& skip, const std::vector<FileId>& left_out,
             const std::function<void(std::string_view)>& before_member)
        : tar_(tar), skip_(skip), left_out_(left_out), before_member_(before_member) {}

    // Each source is reached by the walk that follows no link of another user; a refusal on the
    // way fails the backup before anything of the source is read.
    void add_source(const Source& s) {
        const stdfs::path& source = s.path;
        const std::string path = source.string();
        const std::string& name = s.name;
        try {
            const SafeDir::Located at = SafeDir::locate(source);
            const std::optional<struct stat> st = at.folder.stat(at.name);
            if (!st) return;  // gone since it was collected
            if (S_ISDIR(st->st_mode)) {
                const SafeDir dir = at.folder.child(at.name);
                walk(dir, name, source);
            } else if (S_ISREG(st->st_mode)) {
                add_open_file(at.folder.open_regular(at.name).release(), name, path);
            }
        } catch (const IoError& e) {
            if (!e.raw_os_error()) refuse_source(source, e);
            if (e.raw_os_error() == ENOENT) return;
            read_failure(path, *e.raw_os_error());
        }
    }

    std::vector<std::string> take_names() { return std::move(names_); }

private:
    // Walks the source directory `dir` by the one walk of a tree (base/tree_walk.hpp): any depth, a
    // few descriptors; a folder moved out of the source meanwhile is left out, never read from
    // where it went. Each folder's listing is read whole as it is entered, so that the order is the
    // one the directory had when it was read.
    void walk(const SafeDir& dir, const std::string& prefix, const stdfs::path& source) {
        std::optional<TreeWalk> w;
        try {
            w.emplace(dir.fd(), source);
        } catch (const IoError& e) {
            read_failure(source.string(), e.raw_os_error().value_or(EIO));
        }
        if (leaves_out(w->dir_id(), [&] { return source; })) return;
        for (;;) {
            TreeWalk::Step step{};
            try {
                step = w->next();
            } catch (const IoError& e) {
                read_failure(w->path().string(), e.raw_os_error().value_or(EIO));
            }
            if (step == TreeWalk::Step::End) return;
            if (step == TreeWalk::Step::Left) continue;
            if (step == TreeWalk::Step::Moved) {
                log::warn(kSourcesLog, fmt::format("Leaving out {}: it was moved while the backup read it",
                                                   utf8_lossy(w->path().string())));
                continue;
            }
            // A restore's unfinished files (decrypted keys among them): archived, they would come
            // back as node files or pass for a restore's journal.
            if (w->name().starts_with(kRestoreNamePrefix)) continue;
            add_entry(*w, prefix);
        }
    }

    // The destination, should it be reached another way than its path (a bind mount): that path
    // was checked before. `path()` gives the folder's path, made only for the warning: each folder's,
    // at every level of a deep tree, would cost as much as the tree's depth each time.
    template <class Path>
    bool leaves_out(const FileId& folder, Path&& path) const {
        if (!skip_ || folder != *skip_) return false;
        log::warn(kSourcesLog,
                  fmt::format("Leaving out {}: it is the backup destination", utf8_lossy(path().string())));
        return true;
    }

    // The entry the walk met. Its path is made only where it is used: a folder's, at every level
    // of a deep tree, would cost as much as the tree's depth each time.
    void add_entry(TreeWalk& w, const std::string& prefix) {
        if (w.type() == DT_DIR) {
            TreeWalk::Entered entered{};
            try {
                entered = w.enter();
            } catch (const IoError& e) {
                read_failure(w.path().string(), e.raw_os_error().value_or(EIO));
            }
            if (entered == TreeWalk::Entered::Gone) read_failure(w.path().string(), ENOENT);
            if (entered != TreeWalk::Entered::Yes) read_failure(w.path().string(), ENOTDIR);
            // Archived by a source of its own, or a keys folder the node does not read.
            if (std::find(left_out_.begin(), left_out_.end(), w.dir_id()) != left_out_.end()) {
                w.skip_rest();
                return;
            }
            if (leaves_out(w.dir_id(), [&] { return w.path(); })) w.skip_rest();
            return;
        }
        if (w.type() != DT_REG && w.type() != DT_LNK) return;
        const std::string child_path = w.path().string();
        const std::string child_name = prefix + "/" + w.rel();
        if (w.type() == DT_REG) {
            open_member(w.dir(), w.name(), child_name, child_path);
            return;
        }
        struct stat lst {};
        if (::fstatat(w.dir(), w.name().c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
            read_failure(child_path, errno);
        // Run as root, such a link reads what its owner may not: the restore would hand it over.
        if (!operators_own(lst)) {
            log::warn(kSourcesLog, fmt::format("Leaving out {}: it is a symbolic link owned by another user",
                                               utf8_lossy(child_path)));
            return;
        }
        add_link_target(child_name, child_path);
    }

    // Only a link to a regular file becomes a member; its target is judged before it is opened, so
    // a link to a FIFO or a device is never opened, and each link of its chain is judged as the
    // walk judges it.
    void add_link_target(const std::string& name, const std::string& path) {
        std::optional<SafeDir::Located> at;
        try {
            at.emplace(SafeDir::locate(path));
            const std::optional<struct stat> st = at->folder.stat(at->name);
            if (!st || !S_ISREG(st->st_mode)) return;
        } catch (const IoError& e) {
            if (!e.raw_os_error())
                log::warn(kSourcesLog, fmt::format("Leaving out {}: {}", utf8_lossy(path), e.message()));
            return;  // a link that leads nowhere gets no member
        }
        UniqueFd file;
        try {
            file = at->folder.open_regular(at->name);
        } catch (const IoError& e) {
            read_failure(path, e.raw_os_error().value_or(EIO));
        }
        add_open_file(file.release(), name, path);
    }

    void open_member(int dirfd, const std::string& entry, const std::string& name, const std::string& path) {
        // Non-blocking: should the entry have become a FIFO since it was listed, the open must not
        // wait for a writer (an unattended run would hang).
        const int fd =
            ::openat(dirfd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) read_failure(path, errno);
        add_open_file(fd, name, path);
    }

    // Archives the file open at `fd`, which it takes over.
    void add_open_file(int fd, const std::string& name, const std::string& path) {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0) read_failure(path, errno);
        if (!S_ISREG(st.st_mode)) {
            log::warn(kSourcesLog, fmt::format("{}: no longer a regular file; left out", utf8_lossy(path)));
            return;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

        tar::Member m = tar::Member::of_file(name, st);
        // Allocated blocks short of the size: there are holes worth asking the file system about.
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 < m.size) {
            if (auto regions = sparse_regions(fd, m.size)) {
                m.sparse = true;
                m.regions = std::move(*regions);
            }
        }
        std::string listed = utf8_lossy(name);
        if (before_member_) before_member_(listed);
        FileReader reader(fd, path);
        if (tar_.add_file(m, reader) != tar::Change::None)
            log::warn(kSourcesLog, fmt::format("{}: file changed as we read it", utf8_lossy(path)));
        names_.push_back(std::move(listed));
    }

    tar::TarWriter& tar_;
    std::optional<FileId> skip_;
    const std::vector<FileId>& left_out_;
    const std::function<void(std::string_view)>& before_member_;
    std::vector<std::string> names_;
};

}  // namespace

std::vector<stdfs::path> Sources::paths() const {
    std::vector<stdfs::path> out;
    for (const Source& s : list) out.push_back(s.path);
    return out;
}

[[noreturn]] void no_key_files(const stdfs::path& keys_folder, const std::string& node_id) {
    throw KarvoError::backup(
        fmt::format("No key files found in {} for node {}", utf8_lossy(keys_folder.string()), node_id));
}

namespace {

// The node's folders are the service user's: a link of its own there, or on the way, would have
// root archive what that user may not read.
void refuse_foreign_link(const stdfs::path& p) {
    if (auto link = SafeDir::foreign_link_on_way(p))
        throw KarvoError::backup(fmt::format("Cannot back up {}: {} is a symbolic link owned by another user",
                                             utf8_lossy(p.string()), utf8_lossy(link->string())));
}

// Whether the folder holds anything at all, as the walk reaches it; one it cannot list holds
// nothing it could archive.
bool holds_entries(const stdfs::path& folder) {
    try {
        return !SafeDir::open(folder).entries().empty();
    } catch (const IoError& e) {
        if (e.raw_os_error() && *e.raw_os_error() != ENOENT && *e.raw_os_error() != ENOTDIR)
            unreadable(folder, *e.raw_os_error());
        return false;
    }
}

// The keys of a full or incremental backup: where the node reads them is the node folder's own
// "keys" (its default, a bind mount there), the walk of the node's folder takes them as it always
// has; anywhere else (a custom path, root's link to a data disk, which the walk would not follow)
// the keys folder is a source of its own under the names that folder's files have, and no walk
// takes it again by another way, nor the node folder's "keys" whose names it takes.
void add_node_keys(Sources& out, const stdfs::path& node_dir, const std::string& node_id,
                   const stdfs::path& keys_folder) {
    refuse_foreign_link(keys_folder);
    const stdfs::path beside = node_dir / "keys";
    struct stat keys {};
    struct stat at {};
    if (const std::optional<struct stat> st = source_status(keys_folder)) keys = *st;
    const bool keys_exist = S_ISDIR(keys.st_mode);
    if (::lstat(beside.c_str(), &at) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) unreadable(beside, errno);
        at = {};
    }
    const bool beside_is_folder = S_ISDIR(at.st_mode);
    const bool same = keys_exist && beside_is_folder && file_id(keys) == file_id(at);
    if (same) return;
    if (keys_exist) {
        out.list.push_back({keys_folder, node_id + "/keys"});
        out.left_out.push_back(file_id(keys));
    }
    if (beside_is_folder) {
        out.left_out.push_back(file_id(at));
        if (holds_entries(beside))
            log::warn(kSourcesLog,
                      fmt::format("{} holds files, but node {} reads its keys from {}",
                                  utf8_lossy(beside.string()), node_id, utf8_lossy(keys_folder.string())));
    }
}

}  // namespace

Sources collect_sources(const stdfs::path& data_dir, const std::string& node_id, BackupType type,
                        const stdfs::path& keys_folder) {
    const stdfs::path node_dir = data_dir / node_id;
    std::optional<stdfs::path> config_folder;
    if (auto dir = user_config_dir()) config_folder = stdfs::path(*dir) / "karvo";

    Sources out;
    const auto take = [&](const stdfs::path& p, bool node_s) {
        if (node_s) refuse_foreign_link(p);
        if (source_exists(p)) out.list.push_back({p, p.filename().string()});
    };
    switch (type) {
        case BackupType::Full:
            take(node_dir, true);
            add_node_keys(out, node_dir, node_id, keys_folder);
            if (config_folder) take(*config_folder, false);
            break;
        case BackupType::Incremental:
            take(node_dir, true);
            add_node_keys(out, node_dir, node_id, keys_folder);
            break;
        case BackupType::Config:
            if (config_folder) take(*config_folder, false);
            take(node_dir / "config.toml", true);
            break;
        case BackupType::Keys:
            refuse_foreign_link(keys_folder);
            if (const std::optional<struct stat> st = source_status(keys_folder); !st || !S_ISDIR(st->st_mode))
                no_key_files(keys_folder, node_id);
            out.list.push_back({keys_folder, "keys"});
            break;
    }
    return out;
}

std::optional<std::vector<tar::DataRegion>> sparse_regions(int fd, std::uint64_t size) {
    std::vector<tar::DataRegion> regions;
    std::uint64_t offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole from here on
            return std::nullopt;
        }
        if (static_cast<std::uint64_t>(data) >= size) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return std::nullopt;
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        regions.push_back({static_cast<std::uint64_t>(data), end - static_cast<std::uint64_t>(data)});
        offset = end;
    }
    ::lseek(fd, 0, SEEK_SET);
    if (regions.size() == 1 && regions[0].offset == 0 && regions[0].length == size) return std::nullopt;
    // A file that ends in a hole ends its map with an empty region at its size, as GNU tar writes it.
    if (regions.empty() || regions.back().offset + regions.back().length < size) regions.push_back({size, 0});
    return regions;
}

void refuse_destination_inside(const stdfs::path& destination, const std::vector<stdfs::path>& sources) {
    struct Source {
        FileId id;
        const stdfs::path* path;
    };
    std::vector<Source> dirs;
    for (const stdfs::path& s : sources) {
        struct stat st {};
        if (::stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back({{st.st_dev, st.st_ino}, &s});
    }
    if (dirs.empty()) return;

    // The nearest directory of the destination that exists; then each one above it, by "..", so
    // that a symbolic link on the way leads where the walk of the sources would go.
    stdfs::path nearest = stdfs::absolute(destination);
    UniqueFd fd;
    for (;;) {
        fd = UniqueFd(::open(nearest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd || !nearest.has_relative_path()) break;
        if (errno != ENOENT && errno != ENOTDIR) throw KarvoError::io(IoError::last_os_error());
        nearest = nearest.parent_path();
    }
    if (!fd) throw KarvoError::io(IoError::last_os_error());
    for (;;) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw KarvoError::io(IoError::last_os_error());
        for (const Source& s : dirs) {
            if (s.id == FileId{st.st_dev, st.st_ino})
                throw KarvoError::backup(fmt::format(
                    "Backup destination {} lies inside {}, which this backup archives; choose another with --dest",
                    utf8_lossy(destination.string()), utf8_lossy(s.path->string())));
        }
        // Where the way up cannot be looked up, there is nothing more to compare.
        UniqueFd up(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up) return;
        struct stat ust {};
        if (::fstat(up.get(), &ust) != 0) throw KarvoError::io(IoError::last_os_error());
        if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return;  // the root
        fd = std::move(up);
    }
}

std::vector<std::string> archive_sources(const Sources& sources, tar::TarWriter& tar,
                                         const std::optional<FileId>& skip,
                                         const std::function<void(std::string_view)>& before_member) {
    Archiver archiver(tar, skip, sources.left_out, before_member);
    for (const Source& s : sources.list) archiver.add_source(s);
    return archiver.take_names();
}

}  // namespace karvo::backup
