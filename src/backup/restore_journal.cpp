#include "backup/restore_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <utility>
#include <variant>

#include "backup/destinations.hpp"
#include "backup/restore.hpp"
#include "backup/restore_failure.hpp"
#include "backup/sources.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/tree_walk.hpp"
#include "base/utf8.hpp"

namespace karvo::backup::journal {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kHiddenRandomBytes = 8;

// Random bytes drawn in batches: a restore of many files names each one, and one getrandom(2)
// for each name would cost as much as writing the file.
std::string random_hex(std::size_t bytes) {
    thread_local unsigned char pool[256];  // the most one call gives whole, signals or not
    thread_local std::size_t left = 0;
    // A child forked without exec shares the pool as it was: it draws afresh, or it and its
    // parent would name their files alike.
    thread_local pid_t filled_by = 0;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    if (filled_by != ::getpid()) left = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        if (left == 0) {
            filled_by = ::getpid();
            if (::getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) os_failure();
            left = sizeof pool;
        }
        const unsigned char b = pool[--left];
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

bool is_hidden_name(std::string_view name) {
    if (!name.starts_with(kRestoreNamePrefix)) return false;
    const std::string_view rest = name.substr(kRestoreNamePrefix.size());
    return rest.size() == 2 * kHiddenRandomBytes && rest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Words ended by NUL, the one byte no path and no id holds: a magic word, then "id", "type" and
// "node" with their values, "root" PATH for each root, "dir" PATH for each directory made, "file"
// ROOT REL HIDDEN BEFORE PLACED for each file (BEFORE "-" for a name planned absent, else seven
// numbers joined by ","; PLACED three: size and mtime), "move" ROOT REL STAGED COUNT for each
// staged tree, and "end", without which the journal was cut short. Version 1 had no BEFORE and
// PLACED.
constexpr std::string_view kJournalMagic = "karvo-restore-journal 2";
constexpr std::string_view kJournalMagicV1 = "karvo-restore-journal 1";

std::string encode_state(const PlannedState& s, bool whole) {
    if (!whole) return fmt::format("{},{},{}", s.size, s.mtime_sec, s.mtime_nsec);
    return fmt::format("{},{},{},{},{},{},{}", s.dev, s.ino, s.size, s.mtime_sec, s.mtime_nsec, s.ctime_sec,
                       s.ctime_nsec);
}

std::optional<PlannedState> decode_state(std::string_view w, bool whole) {
    std::vector<std::int64_t> n;
    while (true) {
        const std::size_t comma = w.find(',');
        const std::string_view part = w.substr(0, comma);
        if (part.empty() || part.size() > 20) return std::nullopt;
        std::int64_t v = 0;
        std::uint64_t u = 0;
        // Device and inode numbers and sizes are unsigned; times may lie before 1970.
        const bool is_unsigned = whole ? n.size() < 3 : n.empty();
        if (is_unsigned) {
            const auto r = std::from_chars(part.data(), part.data() + part.size(), u);
            if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
            v = static_cast<std::int64_t>(u);
        } else {
            const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
            if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
        }
        n.push_back(v);
        if (comma == std::string_view::npos) break;
        w.remove_prefix(comma + 1);
    }
    PlannedState s;
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    if (whole) {
        if (n.size() != 7) return std::nullopt;
        s = {u(n[0]), u(n[1]), u(n[2]), n[3], n[4], n[5], n[6]};
    } else {
        if (n.size() != 3) return std::nullopt;
        s.size = u(n[0]);
        s.mtime_sec = n[1];
        s.mtime_nsec = n[2];
    }
    return s;
}

std::optional<Journal> decode(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;  // cut in a word
        words.push_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    std::size_t at = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (at >= words.size()) return std::nullopt;
        return words[at++];
    };
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        auto k = next();
        auto v = next();
        if (!k || !v || *k != key) return std::nullopt;
        return std::string(*v);
    };
    // A root's index (at most 4 digits) or a count (at most 12).
    auto number = [](std::optional<std::string_view> w, std::size_t most) {
        return w && !w->empty() && w->size() <= most &&
               w->find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::optional<std::string_view> magic = next();
    if (magic != kJournalMagic && magic != kJournalMagicV1) return std::nullopt;
    Journal j;
    j.version = magic == kJournalMagic ? 2 : 1;
    auto id = field("id");
    auto type = field("type");
    auto node = field("node");
    if (!id || !type || !node) return std::nullopt;
    j.id = *id;
    j.type = *type;
    j.node = *node;
    for (;;) {
        auto word = next();
        if (!word) return std::nullopt;
        if (*word == "end") return at == words.size() ? std::optional<Journal>(std::move(j)) : std::nullopt;
        if (*word == "root" || *word == "dir") {
            auto path = next();
            if (!path || path->empty()) return std::nullopt;
            (*word == "root" ? j.roots : j.dirs).emplace_back(std::string(*path));
        } else if (*word == "file") {
            auto root = next();
            auto rel = next();
            auto hidden = next();
            if (!number(root, 4) || !rel || !hidden) return std::nullopt;
            Journal::File f{std::stoul(std::string(*root)), std::string(*rel), std::string(*hidden), {}, {}};
            if (j.version >= 2) {
                auto before = next();
                auto placed = next();
                if (!before || !placed) return std::nullopt;
                if (*before != "-") {
                    f.before = decode_state(*before, true);
                    if (!f.before) return std::nullopt;
                }
                const std::optional<PlannedState> p = decode_state(*placed, false);
                if (!p) return std::nullopt;
                f.placed = *p;
            }
            j.files.push_back(std::move(f));
        } else if (*word == "move") {
            auto root = next();
            auto rel = next();
            auto staged = next();
            auto count = next();
            if (!number(root, 4) || !rel || !staged || !number(count, 12)) return std::nullopt;
            j.moves.push_back({std::stoul(std::string(*root)), std::string(*rel), std::string(*staged),
                               static_cast<std::size_t>(std::stoull(std::string(*count)))});
        } else {
            return std::nullopt;
        }
    }
}

// Whether a journal read back only does what a restore with these roots could have planned: its
// files are normalised names beneath its roots, put in place from hidden names beside them, and the
// directories it made lie at or beneath a root, or above one.
bool sound(const Journal& j, const std::vector<stdfs::path>& roots) {
    if (j.id.empty() || j.roots != roots) return false;
    for (const stdfs::path& d : j.dirs) {
        bool near_root = false;
        for (const stdfs::path& r : roots) near_root = near_root || at_or_below(d, r) || at_or_below(r, d);
        if (!near_root) return false;
    }
    auto beneath_root = [&](std::size_t root, const std::string& rel) {
        return root < roots.size() && normalize_member_name(rel) == rel && !has_restore_component(rel);
    };
    for (const Journal::File& f : j.files) {
        if (!beneath_root(f.root, f.rel) || !is_hidden_name(f.hidden)) return false;
    }
    for (const Journal::Move& m : j.moves) {
        if (!beneath_root(m.root, m.rel) || !is_tree_name(m.staged)) return false;
    }
    return true;
}

}  // namespace

PlannedState planned_state(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

PlannedState placed_state(const struct stat& st) {
    PlannedState s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    return s;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string last_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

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

std::string new_hidden_name() { return std::string(kRestoreNamePrefix) + random_hex(kHiddenRandomBytes); }

bool sync_dir_fd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

int open_dir_beneath(int root, const std::string& rel) {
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
        if (part == "..") {
            r.folder = r.folder.child(part);
            continue;
        }
        const std::optional<struct stat> st = r.folder.stat(part);
        if (!st) {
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
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::unlinkat(it->first.fd(), it->second.c_str(), AT_REMOVEDIR);
}

void MadeDirs::add(const SafeDir& parent, std::string name) {
    made_.emplace_back(SafeDir::of_descriptor(parent.fd(), parent.path()), std::move(name));
}

bool sync_folder(int dir) {
    const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && sync_dir_fd(readable.get());
}

SafeDir make_missing(Reached r, const std::function<std::optional<FileOwner>(std::size_t)>& owner,
                     MadeDirs* made) {
    if (r.blocked) throw IoError::from_errno(ENOTDIR);
    const mode_t mode = 0777 & ~current_umask();
    for (std::size_t i = 0; i < r.missing.size(); ++i) {
        const std::string& name = r.missing[i];
        std::optional<SafeDir> next;
        try {
            next.emplace(r.folder.create_new_folder(name, mode, owner ? owner(i) : std::nullopt));
            if (made) made->add(r.folder, name);
            if (!sync_folder(r.folder.fd())) throw IoError::last_os_error();
        } catch (const IoError& e) {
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
        if (r.exists())
            roots.emplace_back(std::move(r.folder));
        else
            roots.emplace_back();
    }
    return roots;
}

int DirCache::open(int root_fd, std::size_t root, const std::string& rel) {
    if (!fd_ || root_ != root || rel_ != rel) {
        fd_ = UniqueFd(open_dir_beneath(root_fd, rel));
        if (!fd_) return -1;
        root_ = root;
        rel_ = rel;
    }
    return fd_.get();
}

int system_rename(int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); }

std::string encode(const Journal& j) {
    std::string out;
    auto put = [&out](std::string_view word) {
        out.append(word);
        out.push_back('\0');
    };
    put(kJournalMagic);
    put("id");
    put(j.id);
    put("type");
    put(j.type);
    put("node");
    put(j.node);
    for (const stdfs::path& r : j.roots) {
        put("root");
        put(r.string());
    }
    for (const stdfs::path& d : j.dirs) {
        put("dir");
        put(d.string());
    }
    for (const Journal::File& f : j.files) {
        put("file");
        put(std::to_string(f.root));
        put(f.rel);
        put(f.hidden);
        put(f.before ? encode_state(*f.before, true) : std::string("-"));
        put(encode_state(f.placed, false));
    }
    for (const Journal::Move& m : j.moves) {
        put("move");
        put(std::to_string(m.root));
        put(m.rel);
        put(m.staged);
        put(std::to_string(m.files));
    }
    put("end");
    return out;
}

bool is_tree_name(std::string_view name) {
    return name.size() > 1 && name.size() <= 12 && name.front() == 't' &&
           name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

namespace {

// Puts what the staged folder open at `from` holds into the folder open at `to`, one by one: folders
// made where missing (with the staged one's owner), files renamed over their final names. For a
// staged tree whose place a folder took meanwhile. Both trees are walked side by side by the one
// walk of a tree (base/tree_walk.hpp), at any depth with a few descriptors, each way up proven on
// both sides: a folder of the target moved meanwhile stops the merge there. Returns 0, or the error
// number.
int merge_tree(int from, int to) {
    try {
        TreeWalk staged(from, {});
        FolderTrail target(to);
        for (;;) {
            switch (staged.next()) {
                case TreeWalk::Step::End:
                    return 0;
                case TreeWalk::Step::Moved:
                    return ENOENT;
                case TreeWalk::Step::Left:
                    if (!target.up()) return ENOENT;
                    break;
                case TreeWalk::Step::Entry: {
                    const char* n = staged.name().c_str();
                    struct stat st {};
                    if (::fstatat(staged.dir(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                    if (!S_ISDIR(st.st_mode)) {
                        if (::renameat(staged.dir(), n, target.fd(), n) != 0) return errno;
                        break;
                    }
                    if (::mkdirat(target.fd(), n, st.st_mode & 07777) == 0) {
                        if (::fchownat(target.fd(), n, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
                            return errno;
                    } else if (errno != EEXIST) {
                        return errno;
                    }
                    if (const int err = target.down(n)) return err;
                    if (staged.enter() != TreeWalk::Entered::Yes) return ENOENT;
                    break;
                }
            }
        }
    } catch (const IoError& e) {
        return e.raw_os_error().value_or(EIO);
    }
}

}  // namespace

void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename, Renamed renamed) {
    std::size_t total = j.files.size();
    for (const Journal::Move& m : j.moves) total += m.files;
    std::size_t done = 0;
    auto stopped = [&](int err) {
        throw KarvoError::backup(
            fmt::format("Restore of {} stopped after {} of {} files: {}; run karvo backup restore {} again to "
                        "finish it",
                        utf8_lossy(j.id), done, total, os_error_text(err), utf8_lossy(j.id)));
    };
    std::set<std::pair<std::size_t, std::string>> touched;
    DirCache cache;
    for (const Journal::File& f : j.files) {
        // A root no file needs may not exist.
        if (f.root >= roots.size() || !roots[f.root]) stopped(ENOENT);
        const std::string dir_rel = parent_of(f.rel);
        const int dir = cache.open(roots[f.root]->fd(), f.root, dir_rel);
        if (dir < 0) stopped(errno);
        struct stat st {};
        if (renamed == Renamed::Some && ::fstatat(dir, f.hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) stopped(errno);
            ++done;
            continue;
        }
        const std::string name = last_of(f.rel);
        if (rename(dir, f.hidden.c_str(), name.c_str()) != 0) stopped(errno);
        touched.insert({f.root, dir_rel});
        ++done;
    }
    for (const Journal::Move& m : j.moves) {
        if (m.root >= roots.size() || !roots[m.root]) stopped(ENOENT);
        const std::string dir_rel = parent_of(m.rel);
        UniqueFd dir(open_dir_beneath(roots[m.root]->fd(), dir_rel));
        if (!dir) stopped(errno);
        const std::string name = last_of(m.rel);
        int err = ::renameat2(staging, m.staged.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0
                      ? 0
                      : errno;
        if (err == EINVAL || err == ENOSYS) {  // a file system without a rename that never replaces
            struct stat st {};
            err = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0     ? EEXIST
                  : ::renameat(staging, m.staged.c_str(), dir.get(), name.c_str()) == 0 ? 0
                                                                                        : errno;
        }
        if (err == EEXIST) {
            UniqueFd from(
                ::openat(staging, m.staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            UniqueFd to(open_dir_beneath(roots[m.root]->fd(), m.rel));
            if (!from || !to) stopped(errno);
            if (const int merge_err = merge_tree(from.get(), to.get())) stopped(merge_err);
        } else if (err != 0 && err != ENOENT) {  // gone: moved before
            stopped(err);
        }
        touched.insert({m.root, dir_rel});
        done += m.files;
    }
    for (const auto& [root, rel] : touched) {
        UniqueFd dir(open_dir_beneath(roots[root]->fd(), rel));
        if (!dir || !sync_dir_fd(dir.get()))
            log::warn(kRestoreLog,
                      fmt::format("Could not sync {}: {}", shown(j.roots[root] / rel), os_error_text(errno)));
    }
}

void take_back(const Journal& j, const RootDirs& roots) {
    DirCache cache;
    for (const Journal::File& f : j.files) {
        if (f.root >= roots.size() || !roots[f.root]) continue;
        const int dir = cache.open(roots[f.root]->fd(), f.root, parent_of(f.rel));
        if (dir >= 0) ::unlinkat(dir, f.hidden.c_str(), 0);
    }
    // Each from its parent as the walk reaches it now: only an empty folder goes.
    for (auto it = j.dirs.rbegin(); it != j.dirs.rend(); ++it) {
        if (!it->has_parent_path() || it->filename().empty()) continue;
        try {
            const SafeDir parent = SafeDir::open(it->parent_path());
            ::unlinkat(parent.fd(), it->filename().c_str(), AT_REMOVEDIR);
        } catch (const IoError&) {
        }
    }
}

void remove_staging(int staging, const SafeDir& parent, const std::string& name) {
    ::unlinkat(staging, kCommit, 0);
    ::unlinkat(staging, kPlan, 0);
    std::vector<std::string> names;
    try {
        names = SafeDir::of_descriptor(staging, parent.path() / name).entries();
    } catch (const IoError&) {
    }
    for (const std::string& n : names) {
        if (::unlinkat(staging, n.c_str(), 0) == 0 || errno != EISDIR) continue;
        try {
            remove_tree_at(staging, n, parent.path() / name);  // a staged tree
        } catch (const IoError&) {
        }
    }
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0)
        log::warn(kRestoreLog,
                  fmt::format("Could not remove {}: {}", shown(parent.path() / name), os_error_text(errno)));
}

namespace {

// The journal `mark` of the staging directory open at `dir`, when the operator wrote it
// (operators_own) and no one else may change it: a journal names files that root renames over
// others.
enum class JournalRead { Missing, Untrusted, Unreadable };
std::variant<std::string, JournalRead> read_journal(const SafeDir& dir, const char* mark) {
    try {
        const std::optional<struct stat> st = dir.stat(mark);
        if (!st) return JournalRead::Missing;
        UniqueFd fd = dir.open_regular(mark);
        struct stat fst {};
        if (::fstat(fd.get(), &fst) != 0) return JournalRead::Unreadable;
        if (!written_by_operator(fst)) return JournalRead::Untrusted;
        return read_to_limit(fd.get(), kMaxJournalBytes);
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP) return JournalRead::Untrusted;  // a link at the mark's name
        return JournalRead::Unreadable;
    }
}

// How a committed journal's files stand now: the first of its names that changed since it was
// written (a file still to place whose final name is no longer as planned, a placed one that no
// longer has the size and time it was given, a folder where a tree is still to move, a folder that
// cannot be reached), and how many of its files are in place.
struct Standing {
    std::optional<stdfs::path> changed;
    std::size_t placed = 0;
    std::size_t total = 0;
};

Standing standing_of(const Journal& j, int staging, const RootDirs& roots) {
    Standing s;
    auto changed = [&](std::size_t root, const std::string& rel) {
        if (!s.changed) s.changed = j.roots[root] / rel;
    };
    DirCache cache;
    for (const Journal::File& f : j.files) {
        ++s.total;
        const int dir = f.root < roots.size() && roots[f.root]
                            ? cache.open(roots[f.root]->fd(), f.root, parent_of(f.rel))
                            : -1;
        if (dir < 0) {
            changed(f.root, f.rel);
            continue;
        }
        struct stat hidden {
        }, final_st{};
        const bool pending = ::fstatat(dir, f.hidden.c_str(), &hidden, AT_SYMLINK_NOFOLLOW) == 0;
        const bool there = ::fstatat(dir, last_of(f.rel).c_str(), &final_st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool absent = !there && errno == ENOENT;
        if (!pending) ++s.placed;
        const bool as_left = pending ? (f.before ? there && planned_state(final_st) == *f.before : absent)
                                     : there && placed_state(final_st) == f.placed;
        if (!as_left) changed(f.root, f.rel);
    }
    for (const Journal::Move& m : j.moves) {
        s.total += m.files;
        struct stat st {};
        if (::fstatat(staging, m.staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            s.placed += m.files;  // moved before
            continue;
        }
        const UniqueFd dir(m.root < roots.size() && roots[m.root]
                               ? open_dir_beneath(roots[m.root]->fd(), parent_of(m.rel))
                               : -1);
        if (!dir || ::fstatat(dir.get(), last_of(m.rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT)
            changed(m.root, m.rel);
    }
    return s;
}

void leave_staging(const stdfs::path& path, std::string_view why) {
    log::warn(kRestoreLog, fmt::format("Leaving {}: {}", shown(path), why));
}

void replay_one(const SafeDir& place, const std::string& name, const Replay& replay) {
    const stdfs::path path = place.path() / name;
    UniqueFd dir(::openat(place.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;  // a hidden name a journal lists, or gone
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) os_failure();
        log::debug(kRestoreLog, fmt::format("{} belongs to a restore that runs", shown(path)));
        return;
    }
    struct stat dst {};
    if (::fstat(dir.get(), &dst) != 0) os_failure();
    if (!operators_own(dst)) {
        leave_staging(path, "it belongs to another user");
        return;
    }
    const SafeDir staging = SafeDir::of_descriptor(dir.get(), path);
    for (const char* mark : {kCommit, kPlan}) {
        const bool committed = mark == std::string_view(kCommit);
        std::variant<std::string, JournalRead> text = read_journal(staging, mark);
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Missing) continue;
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Untrusted) {
            leave_staging(path, "its journal is owned by another user or writable by others");
            return;
        }
        std::optional<Journal> j;
        if (text.index() == 0) j = decode(std::get<std::string>(text));
        if (!j && !committed) break;  // a plan cut short: nothing was prepared yet
        std::optional<std::vector<stdfs::path>> roots;
        if (j) roots = replay.roots(*j);
        if (!j || !roots || !sound(*j, *roots)) {
            leave_staging(path, "its journal is not one of a restore into this node's folders");
            return;
        }
        const RootDirs dirs = reach_roots(*roots);
        if (committed) {
            // Finished only over files still as it left them: put over work done since on the mix,
            // the old backup would destroy newer data.
            std::string why;
            if (j->version < 2) {
                why = "its journal predates this version of karvo";
            } else if (const Standing st = standing_of(*j, dir.get(), dirs); st.changed) {
                why = fmt::format("{} changed since; {} of its {} files had been put in place",
                                  shown(*st.changed), st.placed, st.total);
                if (j->id != replay.restoring)
                    why += fmt::format("; run karvo backup restore {} again to restore it whole",
                                       utf8_lossy(j->id));
            }
            if (why.empty()) {
                replay.before_finish(*j);
                finish(*j, dir.get(), dirs, replay.rename);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog, "Finished the interrupted restore of " + utf8_lossy(j->id));
            } else {
                take_back(*j, dirs);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog,
                          fmt::format("Took back the rest of the interrupted restore of {}: {}",
                                      utf8_lossy(j->id), why));
            }
        } else {
            take_back(*j, dirs);
            remove_staging(dir.get(), place, name);
            log::warn(kRestoreLog, "Took back the interrupted restore of " + utf8_lossy(j->id));
        }
        return;
    }
    remove_staging(dir.get(), place, name);
}

}  // namespace

void replay_journals(const std::vector<const SafeDir*>& places, const Replay& replay) {
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const SafeDir* place : places) {
        struct stat st {};
        if (::fstat(place->fd(), &st) != 0) os_failure();
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        std::vector<std::string> names;
        try {
            for (std::string& n : place->entries())
                if (std::string_view(n).starts_with(kRestoreNamePrefix)) names.push_back(std::move(n));
        } catch (const IoError& e) {
            throw KarvoError::io(e);
        }
        for (const std::string& n : names) replay_one(*place, n, replay);
    }
}

}  // namespace karvo::backup::journal
