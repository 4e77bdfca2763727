#include "backup/restore_extraction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backup/restore.hpp"
#include "backup/restore_failure.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_folders.hpp"
#include "backup/restore_journal.hpp"
#include "backup/restore_staging.hpp"
#include "base/archive.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/mount_point.hpp"
#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"
#include "keys/key_set.hpp"

namespace karvo::backup {

namespace {

namespace stdfs = std::filesystem;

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
    std::optional<journal::PlannedState> before;
    journal::PlannedState placed;
    bool key = false;  // a file of the node's keys folder itself
};

// The folders the members need beneath the roots, one node a folder, each known by its own name
// beneath the node above it: member names of any depth take memory linear in their length, where a
// table of each folder's whole path would take the square of it (a member 30 000 folders deep, a
// gigabyte). Nodes come parents first.
class Folders final : public journal::FolderTree {
public:
    enum class Staged { Unknown, No, InTree };
    struct Node {
        std::size_t root = 0;
        std::size_t parent = kNone;  // kNone: a root's own node
        std::string name;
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
            nodes_.push_back({root, kNone, {}, item});
        }
        return children_.at(roots_[root], rel, [&](std::size_t parent, const std::string& name) {
            const std::size_t depth = nodes_[parent].depth + 1;
            nodes_.push_back({root, parent, name, item});
            nodes_.back().depth = depth;
            return nodes_.size() - 1;
        });
    }
    // The folder `name` of `parent`, if a member needs it.
    std::optional<std::size_t> child(std::size_t parent, const std::string& name) const {
        return children_.child(parent, name);
    }
    // Root `root`'s own node, if a member needs it.
    std::optional<std::size_t> root_node(std::size_t root) const {
        if (root >= roots_.size() || roots_[root] == kNone) return std::nullopt;
        return roots_[root];
    }
    Node& operator[](std::size_t i) { return nodes_[i]; }
    const Node& operator[](std::size_t i) const { return nodes_[i]; }
    std::size_t size() const { return nodes_.size(); }
    bool is_root(std::size_t i) const { return nodes_[i].parent == kNone; }

    std::size_t parent(std::size_t f) const override { return nodes_[f].parent; }
    const std::string& name(std::size_t f) const override { return nodes_[f].name; }
    std::size_t depth(std::size_t f) const override { return nodes_[f].depth; }
    std::size_t root(std::size_t f) const override { return nodes_[f].root; }

private:
    std::vector<Node> nodes_;
    std::vector<std::size_t> roots_;  // a root's node, kNone until needed
    journal::FolderIndex children_;
};

// A folder the target did not have while the archive was read: its files are staged as a tree
// under "t<index>" in the staging directory, moved into place whole when the folder is still
// missing at the check.
struct Tree {
    std::size_t root;
    std::size_t folder;  // its node in Folders
    bool whole = false;  // moved in one rename
    std::size_t files = 0;
};

// Refuses a name whose attributes (those the kernel reports, from statx) keep a rename from
// replacing it or from going through it: immutable, or append-only where `append_refuses` (a file
// itself, or the folder its hidden name is renamed in).
void extraction_refuse_attributes(std::uint64_t attributes, bool append_refuses, const std::string& member,
                                  const stdfs::path& path) {
    const char* what = (attributes & STATX_ATTR_IMMUTABLE)                  ? "immutable"
                       : append_refuses && (attributes & STATX_ATTR_APPEND) ? "append-only"
                                                                            : nullptr;
    if (what) throw KarvoError::backup(fmt::format("Cannot restore {}: {} is {}", member, shown(path), what));
}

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

// A directory the preparation makes: one of a root's missing chain (`folder` kNone), or the folder
// of a member beneath it.
struct PlannedDir {
    std::size_t root;
    std::size_t folder = Folders::kNone;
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
            return restoring(item->member, layout_.stage_dir, f);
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

    // The final names the backup's record lists judged before anything is staged, one statx each,
    // and refused as check() refuses them: a file that is a mount point, immutable, append-only or a
    // directory, a folder a file is renamed in that is immutable or append-only, an immutable folder
    // a missing one would be made or moved in. check() takes what was found here, and judges only
    // the names the record lacks. A name that cannot be judged here (a folder that cannot be
    // entered, a statx that fails) is left to check().
    void judge_record(const std::vector<std::string>& names) {
        on_target(nullptr, [&] { refresh_roots(); });
        for (const std::string& raw : names) {
            const std::optional<std::string> name = normalize_member_name(raw);
            if (!name) continue;
            const std::optional<Place> place = on_target(nullptr, [&] { return layout_.place(*name); });
            if (!place || place->rel.empty() || !layout_.roots[place->root].folder) continue;
            const std::size_t folder = judged_.at(place->root, parent_view(place->rel), 0);
            std::pair<std::size_t, std::string> key{folder, journal::last_of(place->rel)};
            if (judged_files_.contains(key)) continue;
            const std::string member = utf8_lossy(raw);
            if (judged_folder(folder, member) != Seen::There) continue;
            const int parent = judged_cursor_.open(folder);
            extraction_refuse_attributes(*judged_attributes_[folder], true, member, judged_path(folder));
            struct statx st {};
            if (::statx(parent, key.second.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_BASIC_STATS | STATX_MNT_ID, &st) == 0) {
                refuse_final_name(parent, key.second, st, member, judged_path(folder) / key.second,
                                  layout_.roots[place->root].dir);
                judged_files_.emplace(std::move(key), journal::planned_state(st));
            } else if (errno == ENOENT) {
                judged_files_.emplace(std::move(key), std::nullopt);
            }
        }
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
            item.key = !is_dir && place->root == layout_.keys_root && item.rel.find('/') == std::string::npos;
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

    // Every destination, before anything changes; finds the directories to be made. A name no rename
    // may replace is refused here, from one statx of each final name and of each folder met, where
    // the kernel would refuse it only after the commit mark: a file that is a mount point, immutable
    // or append-only; a folder a file is renamed in that is immutable or append-only (which takes
    // the hidden name, then refuses its rename and its removal); an immutable folder that a moved
    // folder or a made one goes into.
    void check() {
        refresh_roots();
        attributes_.assign(folders_.size(), std::nullopt);
        std::vector<bool> root_exists;
        for (Root& r : layout_.roots) root_exists.push_back(r.folder.has_value());
        // A staged tree goes whole where its folder is still missing, the folder above it is there,
        // and a rename can take it there (the same mount).
        for (Tree& t : trees_) {
            const Root& r = layout_.roots[t.root];
            t.whole = false;
            if (!r.folder) continue;
            const int parent = target_dir(folders_[t.folder].parent);
            struct stat st {};
            t.whole = parent >= 0 && same_mount(staging_.fd(), parent) &&
                      ::fstatat(parent, folders_[t.folder].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                      errno == ENOENT;
            if (t.whole)
                extraction_refuse_attributes(folder_attributes(parent, folders_[t.folder].parent), false,
                                             items_[folders_[t.folder].needed_by].member,
                                             path_of(folders_[t.folder].parent));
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
            for (std::size_t m = 0; m < count; ++m) planned_.push_back({i, Folders::kNone});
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
                planned_.push_back({n.root, g});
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
            if (parent >= 0)
                extraction_refuse_attributes(folder_attributes(parent, n.parent), false, member,
                                             path_of(n.parent));
            n.missing = true;
            planned_.push_back({n.root, g});
        }
        // The files of one folder come one after another: its folder is opened once for them all.
        for (const auto& [key, index] : files_) {
            const Folders::Node& folder = folders_[key.first];
            const Root& r = layout_.roots[folder.root];
            if (!root_exists[folder.root] || folder.missing) continue;
            const int parent = target_dir(key.first);
            const std::string& member = items_[index].member;
            if (parent < 0) refuse(errno, member, path_of(key.first), r);
            extraction_refuse_attributes(folder_attributes(parent, key.first), true, member,
                                         path_of(key.first));
            if (const auto judged = judged_at(key.first, key.second)) {
                items_[index].before = *judged;
                continue;
            }
            struct statx st {};
            if (::statx(parent, key.second.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_BASIC_STATS | STATX_MNT_ID, &st) == 0) {
                refuse_final_name(parent, key.second, st, member, path_of(key.first, key.second), r.dir);
                items_[index].before = journal::planned_state(st);
            } else if (errno != ENOENT) {
                restore_failed(member, path_of(key.first, key.second), errno);
            }
        }
    }

    // What the preparation will do, with a hidden name for every file.
    journal::Journal plan(const std::string& id) {
        journal::Journal j;
        j.id = id;
        j.type = layout_.type;
        j.node = layout_.node;
        j.add_roots(layout_.root_dirs());
        j.hidden_stem = journal::new_hidden_stem();
        // The folder table: every folder the members need, by its name beneath the one above it,
        // made where the preparation makes it or a tree's move brings it beneath the tree's top
        // folder. The top folder is karvo's only once the move happened (take_back tells), and
        // until then may be someone else's, made there meanwhile.
        std::vector<bool> made(folders_.size(), false);
        for (const PlannedDir& d : planned_) {
            if (d.folder == Folders::kNone)
                ++j.made_to_root[d.root];
            else
                made[d.folder] = true;
        }
        for (std::size_t r = 0; r < layout_.roots.size(); ++r)
            j.made_to_root[r] += layout_.roots[r].made_before;
        std::vector<std::size_t> entry(folders_.size());
        for (std::size_t g = 0; g < folders_.size(); ++g) {
            const Folders::Node& n = folders_[g];
            entry[g] = folders_.is_root(g)
                           ? n.root
                           : j.add_folder(entry[n.parent], n.name,
                                          made[g] || (in_whole_tree(g) && trees_[n.tree].folder != g));
        }
        for (Tree& t : trees_) t.files = 0;
        // A node's private key goes in last: its presence says that its account is whole.
        placed_.clear();
        std::optional<std::size_t> private_key;
        for (std::size_t k = 0; k < items_.size(); ++k) {
            const Item& item = items_[k];
            if (item.dir || item.staged.empty()) continue;
            if (item.tree && trees_[*item.tree].whole) {
                ++trees_[*item.tree].files;
                continue;
            }
            if (item.key && item.rel == keys::kNodeKeyFiles.front())
                private_key = k;
            else
                placed_.push_back(k);
        }
        if (private_key) placed_.push_back(*private_key);
        for (const std::size_t k : placed_) {
            const Item& item = items_[k];
            j.files.push_back({entry[item.folder], journal::last_of(item.rel), item.before, item.placed});
        }
        for (std::size_t k = 0; k < trees_.size(); ++k) {
            if (trees_[k].whole) j.moves.push_back({entry[trees_[k].folder], k, trees_[k].files});
        }
        if (layout_.keys_root) {
            const SystemTime now = now_utc();
            j.keep = journal::Journal::Keep{
                *layout_.keys_root,
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                restoring("", layout_.roots[*layout_.keys_root].dir, [&] { return set_aside(private_key); })};
        }
        return j;
    }

    // Makes the directories and puts every file at its hidden name: all the space the restore takes.
    void prepare(const journal::Journal& j) {
        std::set<std::size_t> to_sync;  // folders
        for (const PlannedDir& d : planned_) {
            stop_if_signalled();
            Root& root = layout_.roots[d.root];
            if (d.folder == Folders::kNone) {
                // The whole chain to the root at once, from the folder the walk reached above it.
                if (root.folder) continue;
                const auto owners = layout_.made_owners(root, *root.reached, owner_);
                const bool keys = layout_.keys_root && &root == &layout_.roots[*layout_.keys_root];
                root.folder.emplace(restoring("", root.dir, [&] {
                    return journal::make_missing(std::move(*root.reached), owners, nullptr,
                                                 keys ? std::optional<mode_t>(0700) : std::nullopt);
                }));
                root.reached.reset();
                continue;
            }
            const Folders::Node& n = folders_[d.folder];
            const std::string& member = items_[n.needed_by].member;
            const int parent = target_dir(n.parent);
            if (parent < 0) refuse(errno, "", path_of(n.parent), root);
            if (::mkdirat(parent, n.name.c_str(), 0777) != 0) {
                if (errno != EEXIST) restore_failed(member, path_of(d.folder), errno);
            } else if (owner_ && root.node &&
                       ::fchownat(parent, n.name.c_str(), owner_->uid, owner_->gid, AT_SYMLINK_NOFOLLOW) !=
                           0) {
                restore_failed(member, path_of(d.folder), errno);
            }
            to_sync.insert(n.parent);
        }

        // A file of a whole tree staged beside it (a later member of a name taken there) joins it.
        for (const Item& item : items_) {
            if (item.dir || item.staged.empty() || !item.tree || !trees_[*item.tree].whole) continue;
            if (!item.staged_folder) {
                const int dir = restoring(item.member, layout_.stage_dir, [&] { return staged_dir(item.folder); });
                if (::renameat(staging_.fd(), item.staged.c_str(), dir, journal::last_of(item.rel).c_str()) !=
                    0)
                    restore_failed(item.member, layout_.stage_dir, errno);
            }
        }
        if (::syncfs(staging_.fd()) != 0) restore_failed("", layout_.stage_dir, errno);
        std::size_t next = 0;
        for (const std::size_t k : placed_) {
            const Item& item = items_[k];
            stop_if_signalled();
            const std::string hidden = j.hidden(next++);
            const Root& root = layout_.roots[item.root];
            const int dir = target_dir(item.folder);
            if (dir < 0) refuse(errno, item.member, path_of(item.folder), root);
            restoring(item.member, path_of(item.folder), [&] {
                // Moved, not linked: the staged name is not needed again, and its removal would cost
                // a call of its own for each file.
                const int from = staged_at(item);
                if (move_to_hidden(from, item.staged, dir, hidden) != 0) {
                    if (errno != EXDEV && errno != EPERM) throw IoError::last_os_error();
                    copy_to_hidden(from, item.staged, dir, hidden);
                }
            });
            to_sync.insert(item.folder);
        }
        for (const std::size_t folder : to_sync) {
            const int dir = target_dir(folder);
            if (dir < 0 || !journal::sync_dir_fd(dir)) restore_failed("", path_of(folder), errno);
        }
    }

private:
    // A final name's statx, refused where no rename may replace it: a directory, an immutable or
    // append-only file, a mount point.
    void refuse_final_name(int parent, const std::string& name, const struct statx& st, const std::string& member,
                           const stdfs::path& path, const stdfs::path& into) {
        if (S_ISDIR(st.stx_mode))
            throw KarvoError::backup(fmt::format("Cannot restore {}: a directory stands at {}", member, shown(path)));
        extraction_refuse_attributes(st.stx_attributes & st.stx_attributes_mask, true, member, path);
        const bool mounted = on_target(nullptr, [&] {
            return restoring(member, into, [&] { return is_mount_point_at(parent, name, st); });
        });
        if (mounted)
            throw KarvoError::backup(fmt::format("Cannot restore {}: {}", member, mount_point_refusal(path).message()));
    }

    // How a folder of the record's names stood before staging.
    enum class Seen : unsigned char { Unknown, There, Missing, Unjudged };

    stdfs::path judged_path(std::size_t folder) const {
        const stdfs::path& dir = layout_.roots[judged_.root(folder)].dir;
        return judged_.is_root(folder) ? dir : dir / judged_.rel(folder);
    }

    // Whether the record's folder is there, its attributes read once (judged_attributes_); the folders
    // above it settled first, from the top down. A missing folder whose parent is immutable is refused
    // for `member`: neither a move nor a mkdir could take it there.
    Seen judged_folder(std::size_t folder, const std::string& member) {
        judged_state_.resize(judged_.size(), Seen::Unknown);
        judged_attributes_.resize(judged_.size());
        std::vector<std::size_t> unsettled;
        for (std::size_t n = folder; judged_state_[n] == Seen::Unknown; n = judged_.parent(n)) {
            unsettled.push_back(n);
            if (judged_.is_root(n)) break;
        }
        for (auto it = unsettled.rbegin(); it != unsettled.rend(); ++it) {
            const std::size_t n = *it;
            const Seen above = judged_.is_root(n) ? Seen::There : judged_state_[judged_.parent(n)];
            Seen& seen = judged_state_[n];
            seen = above;
            if (above != Seen::There) continue;
            const int fd = judged_cursor_.open(n);
            if (fd >= 0) {
                judged_attributes_[n] = file_attributes(fd);
                if (!judged_attributes_[n]) seen = Seen::Unjudged;
                continue;
            }
            seen = errno == ENOENT ? Seen::Missing : Seen::Unjudged;
            if (seen == Seen::Missing && !judged_.is_root(n))
                extraction_refuse_attributes(*judged_attributes_[judged_.parent(n)], false, member,
                                             judged_path(judged_.parent(n)));
        }
        return judged_state_[folder];
    }

    // What judge_record found at the final name `name` of the folder `folder` (of folders_): absent
    // (nullopt) when it judged nothing there; the name's planned state, itself nullopt for a name
    // that was not there.
    std::optional<std::optional<journal::PlannedState>> judged_at(std::size_t folder, const std::string& name) {
        if (judged_files_.empty()) return std::nullopt;
        if (judged_of_.size() < folders_.size()) {
            const std::size_t from = judged_of_.size();
            judged_of_.resize(folders_.size(), Folders::kNone);
            for (std::size_t g = from; g < folders_.size(); ++g) {
                const Folders::Node& n = folders_[g];
                std::optional<std::size_t> j;
                if (folders_.is_root(g))
                    j = judged_.root_node(n.root);
                else if (judged_of_[n.parent] != Folders::kNone)
                    j = judged_.child(judged_of_[n.parent], n.name);
                judged_of_[g] = j.value_or(Folders::kNone);
            }
        }
        if (judged_of_[folder] == Folders::kNone) return std::nullopt;
        const auto it = judged_files_.find({judged_of_[folder], name});
        if (it == judged_files_.end()) return std::nullopt;
        return it->second;
    }

    // The account files of the keys folder that a new private key (the item `private_key`) sets
    // aside: those the restore does not bring, unless the key in place is that very key.
    std::vector<std::string> set_aside(const std::optional<std::size_t>& private_key) {
        const Root& r = layout_.roots[*layout_.keys_root];
        if (!private_key || !r.folder) return {};
        const Item& key = items_[*private_key];
        const UniqueFd staged(
            ::openat(staged_at(key), key.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        return keys::account_files_set_aside(*r.folder, staged.get(), [&](std::string_view name) {
            return std::any_of(placed_.begin(), placed_.end(),
                               [&](std::size_t k) { return items_[k].key && items_[k].rel == name; });
        });
    }

    // Who a staged file is given to: a key file, as the keys commands place one, the owner of the
    // file it replaces, else the keys folder's (the owner that folder is made with, where it is
    // missing); any other file of the node's, the node's user; nothing otherwise.
    std::optional<FileOwner> file_owner(const Item& item) const {
        const Root& r = layout_.roots[item.root];
        if (!item.key) return owner_ && r.node ? owner_ : std::nullopt;
        if (r.folder) return r.folder->inherited_owner(item.rel);
        if (!r.reached || r.reached->missing.empty()) return owner_;
        return layout_.made_owners(r, *r.reached, owner_)(r.reached->missing.size() - 1);
    }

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
                restore_failed(member, path, err);
        }
    }

    // The attributes the kernel reports of the target's folder open at `fd`, read once for each.
    std::uint64_t folder_attributes(int fd, std::size_t folder) {
        if (!attributes_[folder]) {
            attributes_[folder] = file_attributes(fd);
            if (!attributes_[folder])
                restore_failed(items_[folders_[folder].needed_by].member, path_of(folder), errno);
        }
        return *attributes_[folder];
    }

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
            } else if (::fstatat(parent, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                n.unreachable = true;
                trees_.push_back({n.root, folder});
                tree = trees_.size() - 1;
            }
        }
        if (!tree) return;
        folders_[folder].tree = *tree;
        // Made in the staged folder above it, whatever the length of its path.
        const bool top = trees_[*tree].folder == folder;
        const int at = top ? staging_.fd() : staged_dir(n.parent);
        const std::string name = top ? journal::tree_name(*tree) : n.name;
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
            staged_fd_ = UniqueFd(::openat(staging_.fd(), journal::tree_name(tree).c_str(), kStagedDirFlags));
            if (!staged_fd_) os_failure();
            staged_tree_ = tree;
            staged_node_ = trees_[tree].folder;
        }
        // Both lie beneath the tree's top folder.
        const journal::FolderTree::Way way = folders_.way(staged_node_, folder);
        for (std::size_t k = 0; k < way.up; ++k) {
            UniqueFd up(::openat(staged_fd_.get(), "..", kStagedDirFlags));
            if (!up) os_failure();
            staged_fd_ = std::move(up);
            staged_node_ = folders_[staged_node_].parent;
        }
        for (const std::size_t n : way.down) {
            UniqueFd next(::openat(staged_fd_.get(), folders_[n].name.c_str(), kStagedDirFlags | O_NOFOLLOW));
            if (!next) os_failure();
            staged_fd_ = std::move(next);
            staged_node_ = n;
        }
        return staged_fd_.get();
    }
    // The target's folder of a node, reached from the one opened last (the members' folders come
    // parents first): a tree of any depth costs an open a folder. A link on the way is left to the
    // walk from the root, which judges it (open_dir_beneath). -1 with errno.
    int target_dir(std::size_t node) { return target_.open(node); }

    // The folder a staged file lies in.
    int staged_at(const Item& item) {
        return item.staged_folder ? staged_dir(*item.staged_folder) : staging_.fd();
    }

    void stage_file(archive::TarReader& tar, const archive::Entry& entry, Item& item) {
        if (auto tree = on_target(&item, [&] { return tree_dir(item.folder); })) {
            item.tree = *tree;
            item.staged_folder = item.folder;
            item.staged = journal::last_of(item.rel);
        } else {
            item.staged = staging_.next_name();
        }
        const std::optional<FileOwner> given = on_target(&item, [&] { return file_owner(item); });
        // Made with its own bits where the umask alone decides what creation gives (no default ACL
        // in the staging directory) and leaves them whole; otherwise 0600, then chmod. The staging
        // directory is 0700: no one else reaches the file before it is complete either way. A key
        // file is its owner's alone.
        const mode_t bits = entry.mode & (item.key ? 0600 : 0777);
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
            if (given && ::fchown(fd.get(), given->uid, given->gid) != 0) os_failure();
            if (!exact && ::fchmod(fd.get(), bits) != 0) os_failure();
            if (entry.mtime) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, *entry.mtime};
                if (::futimens(fd.get(), times) != 0) os_failure();
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) os_failure();
            item.placed = journal::placed_state(st);
            fd.close();
        });
    }

    void add(Item item) {
        root_used_[item.root] = true;
        if (!item.dir) {
            const std::pair<std::size_t, std::string> key{item.folder, journal::last_of(item.rel)};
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
    std::vector<PlannedDir> planned_;  // the directories to be made, parents first
    std::vector<std::size_t> placed_;  // the items put at hidden names, in the journal's order
    std::vector<Tree> trees_;          // the folders staged as trees
    std::vector<std::optional<std::uint64_t>> attributes_;  // of the target's folders, as check() read them
    Folders judged_;  // the folders of the record's names (judge_record)
    std::vector<Seen> judged_state_;
    std::vector<std::optional<std::uint64_t>> judged_attributes_;
    std::map<std::pair<std::size_t, std::string>, std::optional<journal::PlannedState>> judged_files_;
    std::vector<std::size_t> judged_of_;  // a node of folders_ -> its node of judged_, kNone
    journal::FolderCursor judged_cursor_{judged_, [this](std::size_t r) {
                                             const Root& root = layout_.roots[r];
                                             return root.folder ? root.fd() : -1;
                                         }};
    static constexpr int kStagedDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    UniqueFd staged_fd_;  // the staged folder open last (staged_dir)
    journal::FolderCursor target_{folders_, [this](std::size_t r) {
                                      const Root& root = layout_.roots[r];
                                      return root.folder ? root.fd() : -1;
                                  }};  // the target's folders (target_dir)
    std::size_t staged_tree_ = 0;
    std::size_t staged_node_ = 0;
    bool target_fault_ = false;
};

// The roots' folders as the walk reached them, for the journal's work.
journal::RootDirs root_dirs_of(const Layout& layout) {
    journal::RootDirs dirs;
    for (const Root& r : layout.roots) {
        if (r.folder)
            dirs.emplace_back(SafeDir::of_descriptor(r.folder->fd(), r.folder->path()));
        else
            dirs.emplace_back();
    }
    return dirs;
}

}  // namespace

void unpack(int archive_fd, bool compressed, const age::X25519Identity* identity, Layout& layout,
            const std::optional<FileOwner>& owner, const std::string& id,
            const std::optional<ExpectedDigest>& expected, const journal::RenameFn& rename,
            const std::function<void()>& before_commit, const std::vector<std::string>& record_files) {
    // Held from before the staging directory is made to the end, and declared first: a signal's
    // cleanup would race the extraction that writes into it, and what is below is removed or taken
    // back before a signal that came meanwhile ends karvo. Before the commit mark the work stops at
    // the next member, chunk or file and is taken back; after it the renames run to their end.
    const HeldWork held;
    journal::MadeDirs made;
    if (layout.stage->blocked) refuse_blocked(layout.stage_dir, *layout.stage->blocked);
    const std::size_t count = layout.stage->missing.size();
    const SafeDir stage_folder = restoring("", layout.stage_dir, [&] {
        return journal::make_missing(
            std::move(*layout.stage),
            [&](std::size_t i) { return layout.owner_of(owner, true, layout.stage_dir, count, i); }, &made);
    });
    layout.stage.reset();
    // Made in an append-only folder, the staging directory could never be removed again.
    if (const std::optional<std::uint64_t> attributes = file_attributes(stage_folder.fd()))
        extraction_refuse_attributes(*attributes, true, "into " + shown(layout.stage_dir), layout.stage_dir);
    Staging staging(stage_folder);
    Extraction extraction(layout, owner, staging);
    extraction.judge_record(record_files);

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
        {
            const EarlyWriteback writeback(staging.fd());
            extraction.stage(tar);
        }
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
    journal::Journal journal = extraction.plan(id);
    std::optional<journal::RootDirs> roots;
    std::vector<stdfs::path> kept;
    try {
        staging.write_journal(journal);
        extraction.prepare(journal);
        // The roots' folders, opened before the mark. The folders beneath them are opened as the
        // renames reach them, after it: a failure there ends the renames as a failed rename does,
        // and what is not in place is taken back below.
        roots.emplace(root_dirs_of(layout));
        // What the keys folder's files replace, kept before anything is replaced; the journal then
        // holds the states the keeping left, which the next restore finds at the names.
        kept = journal::keep_replaced_keys(journal, *roots);
        if (!kept.empty()) staging.rewrite_journal(journal);
        if (before_commit) before_commit();
        stop_if_signalled();
        staging.mark_committed();
    } catch (...) {
        if (!roots) roots.emplace(root_dirs_of(layout));
        journal::take_back(journal, staging.fd(), *roots);
        throw;
    }
    try {
        journal::finish(journal, staging.fd(), *roots, rename, journal::Renamed::None);
    } catch (...) {
        // What is not in place goes at once (its hidden names, the empty folders made, the staging
        // directory): a journal kept for the next restore would be finished over what was written
        // since.
        journal::take_back(journal, staging.fd(), *roots);
        throw;
    }
    // A kept copy is a second name of the key it kept until the renames: only now may it be narrowed.
    if (journal.keep && (*roots)[journal.keep->root])
        for (const stdfs::path& path : kept) narrow_kept_file(*(*roots)[journal.keep->root], path.filename().string());
    for (const stdfs::path& path : kept) log::warn(kRestoreLog, "Kept the key it replaced: " + shown(path));
    if (journal.keep && !journal.keep->set_aside.empty())
        log::warn(kRestoreLog,
                  fmt::format("Set aside {} of the replaced account: backup {} does not hold them",
                              fmt::join(journal.keep->set_aside, ", "), utf8_lossy(id)));
    made.keep();
    staging.remove();
    if (cleanup_under_way())
        log::warn(kRestoreLog,
                  fmt::format("Restore of {} was completed before karvo stopped", utf8_lossy(id)));
}

}  // namespace karvo::backup
