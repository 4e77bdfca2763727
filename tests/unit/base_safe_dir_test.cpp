// SafeDir: root working beneath a folder another user owns follows none of that user's links, on
// the way or at the name, whatever the operation; the operator's own links are followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/output_file.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "private_mounts.hpp"
#include "scratch.hpp"
#include "scratch_dir.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;
using test_support::error_of;
using test_support::file_text;

constexpr uid_t kNobodyUid = 65534;

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "dir";
    if (S_ISLNK(mode)) return "link";
    if (S_ISREG(mode)) return "file";
    return "other";
}

// Everything about a tree that a write, chmod, lock or removal in it would change: each entry's
// kind, mode, owner, content or link text, and its change and modification times to the
// nanosecond (a lock file made and removed again leaves its folder's mtime moved).
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
    std::map<std::string, std::string> seen;
    auto note = [&](const stdfs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            seen[p.string()] = "missing";
            return;
        }
        std::string what = fmt::format("{} {:o} {}:{} m{}.{} c{}.{}", kind_of(st.st_mode), st.st_mode & 07777,
                                       st.st_uid, st.st_gid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += " " + file_text(p);
        if (S_ISLNK(st.st_mode)) what += " -> " + stdfs::read_symlink(p).string();
        seen[p.string()] = what;
    };
    note(root);
    for (const auto& e : stdfs::recursive_directory_iterator(root)) note(e.path());
    return seen;
}

mode_t safe_dir_mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void link_as(const stdfs::path& target, const stdfs::path& link, uid_t owner) {
    stdfs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// One operation at the path of a file, as its callers make it: the folder by the walk, then the
// operation by the folder's descriptor on the last name; the locks by their own walk. Returns what
// it read or where its lock lay, "ok" for a change done.
using Operation = std::function<std::string(const stdfs::path&)>;

std::string name_of(const stdfs::path& p) { return p.filename().native(); }
SafeDir folder_of(const stdfs::path& p) { return SafeDir::open(p.parent_path()); }

class SafeDirWalk : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to another user";
        outside_ = dir_ / "outside";
        theirs_ = dir_ / "theirs";
        stdfs::create_directories(outside_ / "deep");
        std::ofstream(outside_ / "secret") << "root only\n";
        std::ofstream(outside_ / "deep" / "file") << "deep\n";
        std::ofstream(dir_ / "source") << "copied\n";
        ASSERT_EQ(::chmod((outside_ / "secret").c_str(), 0600), 0);
        // Root's own links: a loop, one to the other user's real folder, and one to its link.
        stdfs::create_symlink("loop-b", dir_ / "loop-a");
        stdfs::create_symlink("loop-a", dir_ / "loop-b");
        stdfs::create_symlink("theirs/real", dir_ / "mine");
        stdfs::create_symlink(theirs_ / "way", dir_ / "chain");
    }
    void TearDown() override {
        set_openat2_for_tests(true);
        ScratchFolderTest::TearDown();
    }

    // The other user's folder, made anew for each case: its links at a name and on the way.
    void plant() {
        stdfs::remove_all(theirs_);
        stdfs::create_directories(theirs_ / "real");
        std::ofstream(theirs_ / "real" / "file") << "theirs\n";
        for (const stdfs::path& p : {theirs_, theirs_ / "real", theirs_ / "real" / "file"})
            ASSERT_EQ(::lchown(p.c_str(), kNobodyUid, kNobodyUid), 0);
        link_as(outside_ / "secret", theirs_ / "at-name", kNobodyUid);
        link_as(outside_, theirs_ / "way", kNobodyUid);
        link_as(outside_ / "deep", theirs_ / "up", kNobodyUid);
    }

    std::string refused(const std::string& link) const {
        return (dir_ / link).string() + " is a symbolic link owned by another user";
    }

    stdfs::path outside_;
    stdfs::path theirs_;
};

TEST_F(SafeDirWalk, NoLinkOfAnotherUserIsFollowed) {
    const std::map<std::string, Operation> operations = {
        {"read", [](const stdfs::path& p) { return folder_of(p).read(name_of(p), 1024); }},
        {"replace",
         [](const stdfs::path& p) {
             folder_of(p).replace(name_of(p), "new\n", 0600);
             return std::string("ok");
         }},
        {"copy_in",
         [this](const stdfs::path& p) {
             const UniqueFd source = open_regular_file(dir_ / "source");
             folder_of(p).copy_in(name_of(p), source.get(), dir_ / "source", MAX_KEY_FILE_BYTES, 0600);
             return std::string("ok");
         }},
        {"chmod",
         [](const stdfs::path& p) {
             folder_of(p).chmod(name_of(p), 0640);
             return std::string("ok");
         }},
        {"StagedSet",
         [](const stdfs::path& p) {
             const SafeDir folder = folder_of(p);
             SafeDir::StagedSet set(folder);
             set.add(name_of(p), 0600, [](int fd) { write_fd(fd, "new\n"); });
             set.commit();
             return std::string("ok");
         }},
        {"make_folder", [](const stdfs::path& p) { return folder_of(p).make_folder(name_of(p), 0700).path().string(); }},
        {"remove_tree",
         [](const stdfs::path& p) {
             folder_of(p).remove_tree(name_of(p));
             return std::string("ok");
         }},
        {"FileLock::take", [](const stdfs::path& p) { return FileLock::take(p).path().string(); }},
        {"FileLock::try_take", [](const stdfs::path& p) { return FileLock::try_take(p)->path().string(); }},
        {"stat_following",
         [](const stdfs::path& p) {
             const std::optional<struct stat> st = folder_of(p).stat_following(name_of(p));
             return st ? fmt::format("{} {}", kind_of(st->st_mode), st->st_size) : std::string("nothing");
         }},
    };
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    const struct {
        const char* row;
        stdfs::path path;
        std::string all;  // the outcome of every operation, unless `except` says otherwise
        std::map<std::string, std::string> except;
    } rows[] = {
        {"its link at the name", theirs_ / "at-name", "ok",
         {{"read", loop},
          {"chmod", loop},
          {"make_folder", refused("theirs/at-name")},
          {"stat_following", refused("theirs/at-name")},
          {"FileLock::take", refused("theirs/at-name")},
          {"FileLock::try_take", (theirs_ / ".at-name.lock").string()}}},
        {"its link on the way", theirs_ / "way" / "secret", refused("theirs/way"), {}},
        {"second in a chain after root's", dir_ / "chain" / "secret", refused("theirs/way"), {}},
        {"a loop", dir_ / "loop-a" / "secret", loop, {}},
        {"'..' out of its link", theirs_ / "up" / ".." / "secret", refused("theirs/up"), {}},
        {"root's link followed", dir_ / "mine" / "file", "ok",
         {{"read", "theirs\n"},
          {"stat_following", "file 7"},
          {"make_folder", "Not a directory (os error 20)"},
          {"FileLock::take", (theirs_ / "real" / ".file.lock").string()},
          {"FileLock::try_take", (theirs_ / "real" / ".file.lock").string()}}},
    };
    const std::map<std::string, std::string> before = snapshot(outside_);
    for (const bool openat2 : {true, false}) {
        set_openat2_for_tests(openat2);
        for (const auto& r : rows) {
            for (const auto& [name, operation] : operations) {
                plant();
                const auto it = r.except.find(name);
                const std::string expected = it == r.except.end() ? r.all : it->second;
                std::string got;
                try {
                    got = operation(r.path);
                } catch (const IoError& e) {
                    got = e.message();
                }
                const std::string where = fmt::format("{} x {}, openat2 {}", r.row, name, openat2);
                EXPECT_EQ(got, expected) << where;
                EXPECT_EQ(snapshot(outside_), before) << where;
                // No lock, no temporary is left in the other user's folders.
                for (const auto& e : stdfs::recursive_directory_iterator(theirs_))
                    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << where << ": " << e.path();
            }
        }
    }
}

// Where an operation that changes the name succeeded at the other user's link, the link itself
// was changed: replaced by the file, or removed.
TEST_F(SafeDirWalk, ALinkAtTheNameIsReplacedOrRemovedAsALink) {
    plant();
    const SafeDir theirs = SafeDir::open(theirs_);
    theirs.replace("at-name", "new\n", 0640, FileOwner{kNobodyUid, kNobodyUid});
    struct stat st {};
    ASSERT_EQ(::lstat((theirs_ / "at-name").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kNobodyUid);
    EXPECT_EQ(file_text(theirs_ / "at-name"), "new\n");

    // For advice: the link to look at, the second of a chain included.
    EXPECT_EQ(SafeDir::foreign_link_on_way(dir_ / "chain" / "x"), theirs_ / "way");
    EXPECT_EQ(SafeDir::foreign_link_on_way(theirs_ / "way"), theirs_ / "way");
    EXPECT_TRUE(theirs.remove_tree("way"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(theirs_ / "way")));
    EXPECT_TRUE(stdfs::exists(outside_ / "secret"));
    EXPECT_EQ(SafeDir::foreign_link_on_way(dir_ / "chain" / "x"), std::nullopt);  // its link is gone now
    EXPECT_EQ(SafeDir::foreign_link_on_way(dir_ / "mine" / "file"), std::nullopt);
    EXPECT_EQ(SafeDir::foreign_link_on_way(theirs_ / "up" / ".." / "x"), theirs_ / "up");
    EXPECT_EQ(SafeDir::foreign_link_on_way(theirs_ / "up"), theirs_ / "up");
}

class SafeDirOperations : public test_support::ScratchFolderTest {
protected:
    void TearDown() override {
        set_openat2_for_tests(true);
        ScratchFolderTest::TearDown();
    }
};

// The operator's own links, at any depth, owned by root or by the user running: followed; a chain
// of them as long as the kernel follows, and no longer.
TEST_F(SafeDirOperations, TheOperatorsLinksAreFollowedUpToForty) {
    stdfs::create_directories(dir_ / "end");
    std::ofstream(dir_ / "end" / "f") << "end\n";
    stdfs::create_symlink("end", dir_ / "l0");
    for (int i = 1; i <= 40; ++i) stdfs::create_symlink(fmt::format("l{}", i - 1), dir_ / fmt::format("l{}", i));
    for (const bool openat2 : {true, false}) {
        set_openat2_for_tests(openat2);
        EXPECT_EQ(SafeDir::open(dir_ / "l39").read("f", 64), "end\n");
        EXPECT_EQ(error_of([&] { SafeDir::open(dir_ / "l40"); }), "Too many levels of symbolic links (os error 40)");
        const SafeDir::Located at = SafeDir::locate(dir_ / "l39" / "f");
        EXPECT_EQ(at.folder.path(), dir_ / "end");
        EXPECT_EQ(at.name, "f");
    }
}

// A folder chain of `depth` folders "d" beneath `top`, made by descriptors (no path of it fits in
// PATH_MAX), with the file "leaf" in the deepest; `at(level)` is called in each folder on the way.
void make_chain(const stdfs::path& top, int depth, const std::function<void(int dir, int level)>& at) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = sub;
        at(fd, level + 1);
    }
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(leaf, "leaf\n", 5), 5);
    ::close(leaf);
    ::close(fd);
}

std::string chain_of(int levels) {
    std::string rel;
    for (int i = 0; i < levels; ++i) rel += i ? "/d" : "d";
    return rel;
}

// A path past PATH_MAX, which no one call of the kernel takes, is walked part by part with the
// walk's rules at every depth: the operator's link deep in it followed, within the folder it must
// stay beneath or out of it.
TEST_F(SafeDirOperations, APathPastPathMaxIsWalkedPartByPart) {
    make_chain(dir_, 2100, [](int dir, int level) {
        if (level != 1000) return;
        ASSERT_EQ(::symlinkat("../d", dir, "again"), 0);   // the folder itself, reached from above
        std::string out;
        for (int i = 0; i <= level; ++i) out += "../";
        ASSERT_EQ(::symlinkat(out.c_str(), dir, "out"), 0);  // one level above the start
        if (::geteuid() == 0) {                                // another user's, to the same folder
            ASSERT_EQ(::symlinkat("../d", dir, "theirs"), 0);
            ASSERT_EQ(::fchownat(dir, "theirs", kNobodyUid, kNobodyUid, AT_SYMLINK_NOFOLLOW), 0);
        }
    });
    const std::string straight = chain_of(2100);
    const std::string through = chain_of(1000) + "/again/" + chain_of(1100);
    ASSERT_GT(straight.size(), std::size_t{PATH_MAX});
    const SafeDir top = SafeDir::open(dir_);
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2);
        set_openat2_for_tests(openat2);
        for (const std::string& rel : {straight, through}) {
            EXPECT_EQ(top.child(rel).read("leaf", 64), "leaf\n");
            EXPECT_EQ(top.child(rel, SafeDir::Reach::Beneath).read("leaf", 64), "leaf\n");
        }
        EXPECT_EQ(SafeDir::open(dir_ / straight).read("leaf", 64), "leaf\n");
        const std::string out = chain_of(1000) + "/out";
        EXPECT_EQ(top.child(out).path(), dir_.parent_path());
        EXPECT_EQ(error_of([&] { top.child(out, SafeDir::Reach::Beneath); }), "Invalid cross-device link (os error 18)");
        if (::geteuid() == 0) {
            const std::string theirs = chain_of(1000) + "/theirs";
            EXPECT_EQ(error_of([&] { top.child(theirs + "/" + chain_of(1100)); }),
                      (dir_ / theirs).string() + " is a symbolic link owned by another user");
        }
    }
}

// ".." is the parent of the folder reached: after a link, the link's target's parent, as the
// kernel takes it, never the name before it on the path; the walked path says where each folder
// lies.
TEST_F(SafeDirOperations, DotDotIsTheParentOfTheFolderReached) {
    stdfs::create_directories(dir_ / "a" / "b");
    stdfs::create_directories(dir_ / "c");
    std::ofstream(dir_ / "a" / "here") << "a\n";
    stdfs::create_symlink("a/b", dir_ / "to-b");
    for (const bool openat2 : {true, false}) {
        set_openat2_for_tests(openat2);
        const SafeDir up = SafeDir::open(dir_ / "to-b" / "..");
        EXPECT_EQ(up.path(), dir_ / "a");
        EXPECT_EQ(up.read("here", 64), "a\n");
        EXPECT_EQ(SafeDir::open(dir_ / "c" / ".." / "a" / ".").path(), dir_ / "a");
        // Beneath a folder: no way out.
        const SafeDir a = SafeDir::open(dir_ / "a");
        EXPECT_EQ(a.child("b/..", SafeDir::Reach::Beneath).path(), dir_ / "a");
        EXPECT_EQ(error_of([&] { a.child("..", SafeDir::Reach::Beneath); }), "Invalid cross-device link (os error 18)");
        EXPECT_EQ(a.child("..").path(), dir_);
    }
    set_openat2_for_tests(true);
    stdfs::create_symlink("../c", dir_ / "a" / "out");
    stdfs::create_symlink(dir_ / "a" / "b", dir_ / "a" / "abs");
    const SafeDir a = SafeDir::open(dir_ / "a");
    EXPECT_EQ(a.child("out").path(), dir_ / "c");
    EXPECT_EQ(error_of([&] { a.child("out", SafeDir::Reach::Beneath); }), "Invalid cross-device link (os error 18)");
    EXPECT_EQ(error_of([&] { a.child("abs", SafeDir::Reach::Beneath); }), "Invalid cross-device link (os error 18)");
    EXPECT_EQ(error_of([&] { SafeDir::open(dir_ / "a" / "here"); }), "Not a directory (os error 20)");
    EXPECT_EQ(error_of([&] { SafeDir::open(dir_ / "none"); }), "No such file or directory (os error 2)");
}

// What karvo writes beside a name: whole, with exactly the mode asked, from a private temporary of
// its own shape that is gone afterwards; a new file never takes a name that is taken.
TEST_F(SafeDirOperations, WritesAreWholeWithTheirModeAndLeaveNothing) {
    const mode_t old_umask = ::umask(077);
    const SafeDir dir = SafeDir::open(dir_);
    stdfs::create_symlink(dir_ / "elsewhere", dir_ / "planted");
    dir.replace("config", "one\n", 0644);
    EXPECT_EQ(file_text(dir_ / "config"), "one\n");
    EXPECT_EQ(dir.stat("config")->st_mode & 07777, 0644u);
    // The temporary is made with the target's name and taken away when the fill fails.
    std::vector<std::string> seen;
    EXPECT_EQ(error_of([&] {
                  dir.replace_with("config", 0644, [&](int) {
                      seen = dir.entries();
                      throw IoError::from_errno(ENOSPC);
                  });
              }),
              "No space left on device (os error 28)");
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(temporary_shape_beside("config").matches(seen[0])) << seen[0];
    EXPECT_EQ(file_text(dir_ / "config"), "one\n");

    EXPECT_EQ(error_of([&] { dir.create_new("planted", "x", 0600); }), "File exists (os error 17)");
    EXPECT_EQ(error_of([&] { dir.create_new("config", "x", 0600); }), "File exists (os error 17)");
    dir.create_new("fresh", "two\n", 0640);
    EXPECT_EQ(dir.stat("fresh")->st_mode & 07777, 0640u);
    EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere"));

    const SafeDir made = dir.make_folder("sub", 0750);
    EXPECT_EQ(made.path(), dir_ / "sub");
    EXPECT_EQ(dir.stat("sub")->st_mode & 07777, 0750u);
    dir.make_folder("sub", 0700);  // an existing folder is left as it is
    EXPECT_EQ(dir.stat("sub")->st_mode & 07777, 0750u);
    EXPECT_EQ(error_of([&] { dir.make_folder("config", 0700); }), "Not a directory (os error 20)");
    for (const char* taken : {"sub", "planted", "config"})
        EXPECT_EQ(error_of([&] { dir.create_new_folder(taken, 0700); }), "File exists (os error 17)") << taken;
    EXPECT_EQ(dir.create_new_folder(".staging", 0710).path(), dir_ / ".staging");
    EXPECT_EQ(dir.stat(".staging")->st_mode & 07777, 0710u);
    EXPECT_TRUE(dir.remove(".staging"));
    EXPECT_EQ(error_of([&] { dir.read("sub/../config", 64); }), "Invalid argument (os error 22)");

    EXPECT_TRUE(dir.rename_no_replace("fresh", "renamed"));
    EXPECT_FALSE(dir.rename_no_replace("renamed", "config"));
    EXPECT_FALSE(dir.rename_no_replace("renamed", "planted"));
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config", "planted", "renamed", "sub"}));
    ::umask(old_umask);
}

// A set of files staged in a folder goes in whole or not at all: each layout a rename replaces whole
// (nothing there, a file, a link, which is replaced and never followed) takes the new set, each with
// its own mode; a folder or a file bound at any name, a write that fails and a set never committed
// leave every name as it was, and no temporary.
TEST_F(SafeDirOperations, AStagedSetIsPutInPlaceWholeOrNotAtAll) {
    if (const std::string why = test_support::why_no_private_mounts(); !why.empty()) GTEST_SKIP() << why;
    const mode_t old_umask = ::umask(022);
    const stdfs::path keys = dir_ / "keys";
    const stdfs::path victim = dir_ / "victim";
    const std::vector<std::string> names = {"public.key", "address", "private.key"};
    const std::map<std::string, mode_t> modes = {{"public.key", 0644}, {"address", 0640}, {"private.key", 0600}};
    // What the folder holds, each name's content or what stands there.
    auto held = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::directory_iterator(keys)) {
            const std::string name = e.path().filename().string();
            out[name] = e.is_symlink() ? "link" : e.is_directory() ? "folder" : file_text(e.path());
        }
        return out;
    };
    const struct {
        const char* row;
        std::function<void()> lay;  // the layout beside the old files
        std::string refusal;        // empty: the set goes in
        bool bound = false;         // a file bound over address (in the child's mount namespace)
        bool fill_fails = false;    // the second file's write fails
        bool committed = true;
    } rows[] = {
        {"nothing there", [&] { stdfs::remove_all(keys); stdfs::create_directories(keys); }, ""},
        {"the old set", [] {}, ""},
        {"a link at a name", [&] { stdfs::remove(keys / "address"); stdfs::create_symlink(victim, keys / "address"); },
         ""},
        {"a folder at a name", [&] { stdfs::remove(keys / "address"); stdfs::create_directory(keys / "address"); },
         fmt::format("Failed to write {}: IO error: Is a directory (os error 21)", (keys / "address").string())},
        {"a file bound at a name", [] {},
         fmt::format("Failed to write {0}: IO error: {0} is a mount point; karvo replaces this file whole",
                     (keys / "address").string()),
         true},
        {"a write that fails", [] {}, "Failed to write " + (keys / "address").string() +
                                          ": IO error: No space left on device (os error 28)",
         false, true},
        {"never committed", [] {}, "", false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        stdfs::remove_all(keys);
        stdfs::create_directories(keys);
        for (const std::string& name : names) write_file_atomic(keys / name, "old " + name, 0600);
        write_file_atomic(victim, "victim", 0600);
        std::ofstream(dir_ / "bound") << "bound";
        r.lay();
        const std::map<std::string, std::string> before = held();
        const std::string answer = test_support::in_private_mounts([&] {
            if (r.bound) test_support::bind_mount(dir_ / "bound", keys / "address");
            const SafeDir folder = SafeDir::open(keys);
            std::string got = error_of([&] {
                SafeDir::StagedSet set(folder);
                for (const std::string& name : names) {
                    set.add(name, modes.at(name), [&](int fd) {
                        if (r.fill_fails && name == "address") throw IoError::from_errno(ENOSPC);
                        write_fd(fd, "new " + name);
                    });
                }
                if (r.committed) set.commit();
            });
            // Gone with the set, whatever became of it.
            for (const auto& e : stdfs::directory_iterator(keys))
                if (e.path().filename().string().starts_with(".")) got += " left " + e.path().string();
            return got;
        });
        if (r.refusal.empty() && r.committed) {
            EXPECT_EQ(answer, "no error");
            std::map<std::string, std::string> expected;
            for (const std::string& name : names) expected[name] = "new " + name;
            EXPECT_EQ(held(), expected);
            for (const std::string& name : names) EXPECT_EQ(safe_dir_mode_of(keys / name), modes.at(name)) << name;
        } else {
            EXPECT_EQ(answer, r.committed ? r.refusal : "no error");
            EXPECT_EQ(held(), before);
        }
        EXPECT_EQ(file_text(victim), "victim");
        EXPECT_EQ(file_text(dir_ / "bound"), "bound");
    }
    ::umask(old_umask);
}

// A set that keeps what it replaces keeps each file at a name it changes, unless that is a regular
// file of the very bytes staged: a file of other bytes, a link (as the link, never followed, even
// to a file of those bytes), a dangling link, a FIFO (judged without waiting for a writer), and a
// file set aside by a removal, each under its name ".replaced-<stamp>", one stamp for the set. A
// kept name that is taken refuses the set before any rename, naming the file, and takes back the
// kept names made before it.
TEST_F(SafeDirOperations, AStagedSetKeepsWhatItReplaces) {
    const stdfs::path keys = dir_ / "keys";
    const stdfs::path victim = dir_ / "victim";
    // 2026-03-01T12:34:56Z
    const SystemTime when{std::chrono::seconds(1772368496)};
    const std::string stamp = ".replaced-20260301T123456Z";
    EXPECT_EQ(replaced_name("validator.key", when), "validator.key" + stamp);
    // What a name holds: its content, "link -> <text>", "fifo" or nothing.
    auto held = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::directory_iterator(keys)) {
            const std::string name = e.path().filename().string();
            out[name] = e.is_symlink() ? "link -> " + stdfs::read_symlink(e.path()).string()
                        : e.is_fifo()  ? "fifo"
                                       : file_text(e.path());
        }
        return out;
    };
    using Held = std::map<std::string, std::string>;
    const struct {
        const char* row;
        std::function<void()> lay;  // what stands at the names before
        Held after;                 // what the folder holds after the commit
        std::string refusal;        // empty: the set goes in
    } rows[] = {
        {"nothing there", [] {}, {{"a", "new a"}, {"b", "new b"}}, ""},
        {"the same bytes",
         [&] {
             write_file_atomic(keys / "a", "new a", 0600);
             write_file_atomic(keys / "gone", "g", 0600);
         },
         {{"a", "new a"}, {"b", "new b"}, {"gone" + stamp, "g"}},
         ""},
        {"other bytes, and a file set aside",
         [&] {
             write_file_atomic(keys / "a", "old a", 0600);
             write_file_atomic(keys / "b", "new b", 0644);  // the same bytes, another mode: nothing kept
             write_file_atomic(keys / "gone", "g", 0600);
         },
         {{"a", "new a"}, {"a" + stamp, "old a"}, {"b", "new b"}, {"gone" + stamp, "g"}},
         ""},
        {"a link to a file of the same bytes, and a dangling one",
         [&] {
             write_file_atomic(victim, "new a", 0600);
             stdfs::create_symlink(victim, keys / "a");
             stdfs::create_symlink(dir_ / "nowhere", keys / "b");
         },
         {{"a", "new a"},
          {"a" + stamp, "link -> " + victim.string()},
          {"b", "new b"},
          {"b" + stamp, "link -> " + (dir_ / "nowhere").string()}},
         ""},
        {"a FIFO",
         [&] { ASSERT_EQ(::mkfifo((keys / "a").c_str(), 0600), 0); },
         {{"a", "new a"}, {"a" + stamp, "fifo"}, {"b", "new b"}},
         ""},
        {"a kept name already taken",
         [&] {
             write_file_atomic(keys / "a", "old a", 0600);
             write_file_atomic(keys / "b", "old b", 0600);
             write_file_atomic(keys / ("b" + stamp), "earlier", 0600);
         },
         {},
         fmt::format("Failed to write {}: IO error: File exists (os error 17)", (keys / "b").string())},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        stdfs::remove_all(keys);
        stdfs::create_directories(keys);
        stdfs::remove(victim);
        r.lay();
        const Held before = held();
        const SafeDir folder = SafeDir::open(keys);
        std::vector<stdfs::path> kept;
        const std::string answer = error_of([&] {
            SafeDir::StagedSet set(folder);
            set.keep_replaced(when);
            set.add("a", 0600, [](int fd) { write_fd(fd, "new a"); });
            set.add_removal("gone");
            set.add("b", 0600, [](int fd) { write_fd(fd, "new b"); });
            kept = set.commit();
        });
        if (!r.refusal.empty()) {
            EXPECT_EQ(answer, r.refusal);
            EXPECT_EQ(held(), before);
            continue;
        }
        EXPECT_EQ(answer, "no error");
        EXPECT_EQ(held(), r.after);
        std::vector<stdfs::path> expected;
        for (const std::string name : {"a", "gone", "b"})
            if (r.after.count(name + stamp)) expected.push_back(keys / (name + stamp));
        EXPECT_EQ(kept, expected);
        if (stdfs::exists(victim)) { EXPECT_EQ(file_text(victim), "new a"); }
    }
}

// A tree goes by descriptors: the links in it go as links, and what they name stays.
TEST_F(SafeDirOperations, RemoveTreeTakesLinksAsLinks) {
    stdfs::create_directories(dir_ / "keep" / "inner");
    std::ofstream(dir_ / "keep" / "inner" / "file") << "kept\n";
    stdfs::create_directories(dir_ / "tree" / "a" / "b");
    std::ofstream(dir_ / "tree" / "a" / "b" / "f") << "x";
    ASSERT_EQ(::mkfifo((dir_ / "tree" / "a" / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(dir_ / "keep", dir_ / "tree" / "a" / "to-keep");
    stdfs::create_symlink(dir_ / "keep" / "inner" / "file", dir_ / "tree" / "to-file");
    const SafeDir dir = SafeDir::open(dir_);
    EXPECT_TRUE(dir.remove_tree("tree"));
    EXPECT_FALSE(dir.remove_tree("tree"));
    EXPECT_FALSE(dir.remove("tree"));
    EXPECT_EQ(file_text(dir_ / "keep" / "inner" / "file"), "kept\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep"});
    EXPECT_EQ(error_of([&] { dir.remove("keep"); }), "Directory not empty (os error 39)");
    EXPECT_TRUE(SafeDir::open(dir_ / "keep").remove_tree("inner"));
    EXPECT_TRUE(dir.remove("keep"));
}

// The birth time the file system gave `p` (a link's own).
struct timespec born(const stdfs::path& p) {
    struct statx stx {};
    EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx), 0) << p;
    return {static_cast<time_t>(stx.stx_btime.tv_sec), static_cast<long>(stx.stx_btime.tv_nsec)};
}

// Until the clock that the file systems stamp new files with has passed `t`, so that a folder made
// from then on is born after one made before: an event, one tick of that clock.
void until_clock_passes(const struct timespec& t) {
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) return;
        ::usleep(1000);
    }
}

std::string owner_and_mode(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    std::string what = fmt::format("{} {:o} {}:{}", kind_of(st.st_mode), st.st_mode & 07777, st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) what += " -> " + stdfs::read_symlink(p).string();
    if (S_ISDIR(st.st_mode))
        for (const auto& e : stdfs::recursive_directory_iterator(p))
            what += " " + e.path().lexically_relative(p).string();
    return what;
}

// The folder a maker has just made, swapped by the owner of the folder it lies in (between its
// mkdirat and its open, where the seam acts) for one of its choosing: whichever maker, the folder
// at the name is refused and left as it stands, given to nobody; with nothing swapped, each makes
// its folder with the owner and mode asked.
TEST_F(SafeDirWalk, AFolderSwappedInWhileItIsMadeIsRefusedAndLeftAsItIs) {
    const stdfs::path room = dir_ / "room";  // the other user's folder, where it may rename
    stdfs::create_directories(room);
    ASSERT_EQ(::chown(room.c_str(), kNobodyUid, kNobodyUid), 0);
    const FileOwner nobody{kNobodyUid, kNobodyUid};
    struct Maker {
        const char* name;
        std::function<stdfs::path(const SafeDir&, const std::string&)> make;  // the folder made
        std::string made;  // what stands at the name when nothing was swapped
    };
    const std::string theirs = fmt::format("dir 750 {0}:{0}", kNobodyUid);
    const Maker makers[] = {
        {"make_folder", [&](const SafeDir& d, const std::string& n) { return d.make_folder(n, 0750, nobody).path(); },
         theirs},
        {"create_new_folder",
         [&](const SafeDir& d, const std::string& n) { return d.create_new_folder(n, 0750, nobody).path(); }, theirs},
        {"make_folders",
         [](const SafeDir& d, const std::string& n) {
             return SafeDir::make_folders(d.path() / n / "inner", 0750, SafeDir::Owners::OfParent).path();
         },
         theirs + " inner"},
        {"create_unique_folder_at",
         [](const SafeDir& d, const std::string& n) {
             return create_unique_folder_at(d.fd(), d.path(), n + "-").path;
         },
         "dir 700 0:0 .karvo-temporary"},
    };
    struct Decoy {
        const char* row;
        std::function<void(const stdfs::path&)> make;
    };
    const Decoy decoys[] = {
        {"root's empty 0700 folder", [](const stdfs::path& p) { stdfs::create_directory(p); }},
        {"root's key-backups", [](const stdfs::path& p) {
             stdfs::create_directories(p / "node_20261217_000000");
             std::ofstream(p / "node_20261217_000000" / "private.key") << "backed up\n";
         }},
        {"its own empty 0700 folder", [](const stdfs::path& p) {
             stdfs::create_directory(p);
             ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyUid), 0);
         }},
        {"its link to root's folder", [&](const stdfs::path& p) { link_as(outside_, p, kNobodyUid); }},
    };
    const mode_t old_umask = ::umask(022);
    // Every decoy made, and born, before any maker is called.
    struct timespec latest {};
    for (const Maker& m : makers) {
        for (std::size_t i = 0; i < std::size(decoys); ++i) {
            const stdfs::path decoy = room / fmt::format("decoy-{}-{}", m.name, i);
            decoys[i].make(decoy);
            if (stdfs::is_directory(stdfs::symlink_status(decoy))) ::chmod(decoy.c_str(), 0700);
            const struct timespec t = born(decoy);
            if (t.tv_sec > latest.tv_sec || (t.tv_sec == latest.tv_sec && t.tv_nsec > latest.tv_nsec)) latest = t;
        }
    }
    until_clock_passes(latest);
    const SafeDir at = SafeDir::open(room);
    for (const Maker& m : makers) {
        for (std::size_t i = 0; i < std::size(decoys); ++i) {
            SCOPED_TRACE(fmt::format("{} x {}", m.name, decoys[i].row));
            const std::string decoy = fmt::format("decoy-{}-{}", m.name, i);
            const std::string before = owner_and_mode(room / decoy);
            std::string named;
            set_after_mkdir_for_tests([&](int dir, const std::string& name) {
                if (!named.empty()) return;  // the first folder made is the one swapped
                named = name;
                ASSERT_EQ(::unlinkat(dir, name.c_str(), AT_REMOVEDIR), 0);
                ASSERT_EQ(::renameat(dir, decoy.c_str(), dir, name.c_str()), 0);
            });
            const std::string error = error_of([&] { m.make(at, fmt::format("{}-{}", m.name, i)); });
            set_after_mkdir_for_tests({});
            EXPECT_EQ(error, (room / named).string() + " was replaced while it was made");
            EXPECT_EQ(owner_and_mode(room / named), before);
        }
        // Nothing swapped: made, with the owner and mode asked.
        SCOPED_TRACE(m.name);
        const stdfs::path made = m.make(at, fmt::format("{}-kept", m.name));
        const stdfs::path top = room / made.lexically_relative(room).begin()->string();
        EXPECT_EQ(owner_and_mode(top), m.made);
    }
    ::umask(old_umask);
}

// A process of the test's own, paused until the test ends it: in a mount namespace of its own
// where `dir` is a tmpfs holding "file" ("its own\n") and is its working directory, with
// descriptor 3 on that file; or run as nobody in `dir`.
class Paused {
public:
    enum class As { RootInItsNamespace, Nobody };

    Paused(const stdfs::path& dir, As as) {
        const std::string folder = dir.string();
        const std::string file = (dir / "file").string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            bool ok = true;
            if (as == As::RootInItsNamespace) {
                ok = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount("its-own", folder.c_str(), "tmpfs", 0, "mode=0755") == 0;
                const int fd = ok ? ::open(file.c_str(), O_RDWR | O_CREAT, 0644) : -1;
                ok = fd >= 0 && ::write(fd, "its own\n", 8) == 8 && ::dup2(fd, 3) == 3;
            } else {
                ok = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyUid, kNobodyUid, kNobodyUid) == 0 &&
                     ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
            }
            ok = ok && ::chdir(folder.c_str()) == 0;
            if (ok) (void)!::write(ready[1], "r", 1);
            ::close(ready[1]);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    ~Paused() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool ready() const { return ready_; }
    stdfs::path proc() const { return fmt::format("/proc/{}", pid_); }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The outcome of an operation: what it read, "ok" for a change done, or the error's text.
std::string outcome(const std::function<std::string()>& f) {
    try {
        return f();
    } catch (const IoError& e) {
        return e.message();
    }
}

// A link of /proc is followed by the kernel, never read as text: through another mount namespace's
// cwd or root, the file its process sees is read and written, and the host's file at the path its
// text names stays as it was; nobody's process is nobody's to follow; a descriptor of karvo's own
// is written as a program writes its output, and the file it names in karvo's own namespace is
// rewritten in its folder while that path still leads to it; a regular file elsewhere has no
// folder to be written in; with and without openat2.
TEST_F(SafeDirWalk, ALinkOfProcIsFollowedByTheKernel) {
    const stdfs::path ns = dir_ / "ns";
    stdfs::create_directories(ns);
    std::ofstream(ns / "file") << "the host's\n";
    const Paused in_namespace(ns, Paused::As::RootInItsNamespace);
    ASSERT_TRUE(in_namespace.ready());
    ::chmod(dir_.c_str(), 0755);
    const Paused nobody(dir_, Paused::As::Nobody);
    ASSERT_TRUE(nobody.ready());
    const stdfs::path gone = dir_ / "gone";
    const UniqueFd deleted(::open(gone.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(deleted.valid());
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    const UniqueFd here(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::ofstream(dir_ / "own-file") << "own-file\n";

    using Check = std::function<std::string(const stdfs::path&)>;
    const Check read = [](const stdfs::path& p) {
        return outcome([&] {
            const SafeDir::Located at = SafeDir::locate(p);
            return read_to_limit(at.open_regular().get(), 64);
        });
    };
    const Check read_in = [](const stdfs::path& folder) {
        return outcome([&] { return SafeDir::open(folder).open_regular_following("file") ? "found" : "nothing"; });
    };
    const Check output = [](const stdfs::path& p) {
        return outcome([&] {
            write_output_file(p, "written\n");
            return std::string("ok");
        });
    };
    const Check rewrite = [](const stdfs::path& p) {
        return outcome([&] {
            replace_file_atomic(p, "rewritten\n");
            return std::string("ok");
        });
    };
    const Check held = [](const stdfs::path& p) {
        return outcome([&] {
            HeldFile::open(p);
            return std::string("ok");
        });
    };
    const Check lock = [](const stdfs::path& p) { return outcome([&] { return FileLock::take(p).path().string(); }); };
    const stdfs::path cwd = in_namespace.proc() / "cwd";
    const stdfs::path its_fd = in_namespace.proc() / "fd" / "3";
    const stdfs::path own_deleted = fmt::format("/dev/fd/{}", deleted.get());
    const stdfs::path own_pipe = fmt::format("/proc/self/fd/{}", pipe_read.get());
    const stdfs::path own_folder = fmt::format("/proc/thread-self/fd/{}", here.get());
    const std::string nobodys = (nobody.proc() / "cwd").string() + " is a symbolic link owned by another user";
    const std::string no_folder = " is a link of /proc: name the file by its own path";
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(fmt::format("openat2 {}", openat2));
        set_openat2_for_tests(openat2);
        std::ofstream(ns / "file") << "the host's\n";
        std::ofstream(cwd / "file") << "its own\n";
        // Through its working directory and its root: its own files, read and written.
        EXPECT_EQ(read(cwd / "file"), "its own\n");
        EXPECT_EQ(read(in_namespace.proc() / "root" / ns.relative_path() / "file"), "its own\n");
        EXPECT_EQ(read_in(cwd), "found");
        EXPECT_EQ(output(cwd / "out"), "ok");
        EXPECT_EQ(rewrite(in_namespace.proc() / "root" / ns.relative_path() / "file"), "ok");
        EXPECT_EQ(test_support::file_text(cwd / "out"), "written\n");
        EXPECT_EQ(test_support::file_text(cwd / "file"), "rewritten\n");
        EXPECT_EQ(lock(cwd / "file"), (cwd / ".file.lock").string());
        // ... while the host's stay as they were.
        EXPECT_EQ(test_support::file_text(ns / "file"), "the host's\n");
        EXPECT_FALSE(stdfs::exists(ns / "out"));
        // Its descriptor of a regular file (the one replaced just now): read, but no folder to write
        // beside it.
        EXPECT_EQ(read(its_fd), "its own\n");
        for (const Check& writer : {output, rewrite, held})
            EXPECT_EQ(writer(its_fd), its_fd.string() + no_folder);
        EXPECT_EQ(lock(its_fd), its_fd.string() + no_folder);
        // Nobody's process: refused, whatever goes on after its link.
        for (const Check& f : {read, output, rewrite, lock}) EXPECT_EQ(f(nobody.proc() / "cwd" / "own-file"), nobodys);
        EXPECT_EQ(read_in(nobody.proc() / "cwd"), nobodys);
        // Karvo's own: a deleted file written as its output, a pipe never waited on or rewritten, a
        // folder walked on from.
        EXPECT_EQ(output(own_deleted), "ok");
        std::string back(16, '\0');
        back.resize(static_cast<std::size_t>(::pread(deleted.get(), back.data(), back.size(), 0)));
        EXPECT_EQ(back, "written\n");
        EXPECT_EQ(rewrite(own_deleted), own_deleted.string() + no_folder);
        for (const Check& f : {read, rewrite, held}) EXPECT_EQ(f(own_pipe), "not a regular file (a named pipe)");
        EXPECT_EQ(read(own_folder / "own-file"), "own-file\n");
        EXPECT_EQ(rewrite(own_folder / "own-file"), "ok");
        EXPECT_EQ(test_support::file_text(dir_ / "own-file"), "rewritten\n");
        EXPECT_EQ(read(own_folder), "Is a directory (os error 21)");
        std::ofstream(dir_ / "own-file") << "own-file\n";
        // Karvo's own descriptor of a file in a folder (/dev/fd/N, /dev/stdin < node.toml): that file
        // where it lies, its lock beside it, rewritten there.
        const UniqueFd own_file(::open((dir_ / "own-file").c_str(), O_RDONLY | O_CLOEXEC));
        const stdfs::path own_named = fmt::format("/dev/fd/{}", own_file.get());
        const stdfs::path real_dir = stdfs::canonical(dir_);
        EXPECT_EQ(held(own_named), "ok");
        EXPECT_EQ(lock(own_named), (real_dir / ".own-file.lock").string());
        EXPECT_EQ(rewrite(own_named), "ok");
        EXPECT_EQ(test_support::file_text(dir_ / "own-file"), "rewritten\n");
        std::ofstream(dir_ / "own-file") << "own-file\n";
        // ... but not where its path leads elsewhere by now: a file system mounted over its folder.
        const std::string over_mounted = test_support::in_private_mounts([&] {
            const stdfs::path m = dir_ / "mounted";
            stdfs::create_directories(m);
            test_support::mount_tmpfs(m);
            std::ofstream(m / "file") << "under\n";
            const UniqueFd under(::open((m / "file").c_str(), O_RDONLY | O_CLOEXEC));
            test_support::mount_tmpfs(m);
            std::ofstream(m / "file") << "over\n";
            const stdfs::path named = fmt::format("/dev/fd/{}", under.get());
            const std::string answer = rewrite(named);
            return (answer == named.string() + no_folder ? std::string("refused") : answer) + ", " +
                   test_support::file_text(m / "file");
        });
        if (!over_mounted.starts_with(test_support::kNoMountNamespace)) {
            EXPECT_EQ(over_mounted, "refused, over\n");
        }
    }
}

// Under sudo, the links of the user who ran it are the operator's own, root's as well; the
// service user's, and anyone's when karvo does not run as root or SUDO_UID is no plain number of a
// user, stay refused. A link of several names is nobody's own, root's included.
TEST_F(SafeDirWalk, TheOperatorsLinksUnderSudoAndAHardLinkOfALink) {
    constexpr uid_t kOperator = 4321;
    std::ofstream(dir_ / "target") << "reached\n";
    link_as(dir_ / "target", dir_ / "operators", kOperator);
    link_as(dir_ / "target", dir_ / "services", kNobodyUid);
    const auto read = [&](const char* name) {
        return outcome([&] { return SafeDir::open(dir_).open_regular_following(name) ? "followed" : "nothing"; });
    };
    const std::string refused_operators = refused("operators");
    const struct {
        std::optional<std::string> sudo_uid;
        std::string operators;
    } rows[] = {
        {"4321", "followed"},        {std::nullopt, refused_operators}, {"0", refused_operators},
        {"+4321", refused_operators}, {" 4321", refused_operators},       {"4321 ", refused_operators},
        {"04321x", refused_operators}, {"", refused_operators},            {"99999999999999999999", refused_operators},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sudo_uid.value_or("(unset)"));
        std::optional<test_support::ScopedVariable> sudo;
        if (r.sudo_uid) sudo.emplace("SUDO_UID", *r.sudo_uid);
        else ::unsetenv("SUDO_UID");
        EXPECT_EQ(read("operators"), r.operators);
        EXPECT_EQ(read("services"), refused("services"));
    }
    // Root's effective uid alone is no sudo: a real uid of its own ignores SUDO_UID.
    const test_support::ScopedVariable sudo("SUDO_UID", "4321");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool became = ::setresuid(kOperator + 1, 0, 0) == 0;
        struct stat st {};
        const bool followed = ::lstat((dir_ / "operators").c_str(), &st) == 0 && operators_own(st);
        ::_exit(became && !followed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Root's own link to a root-only file, hard-linked by another user into a folder of its own.
    plant();
    ASSERT_EQ(::linkat(AT_FDCWD, (dir_ / "mine").c_str(), AT_FDCWD, (theirs_ / "hard").c_str(), 0), 0);
    for (const bool openat2 : {true, false}) {
        set_openat2_for_tests(openat2);
        EXPECT_EQ(error_of([&] { SafeDir::open(theirs_ / "hard"); }), refused("theirs/hard"));
        EXPECT_EQ(error_of([&] { SafeDir::open(dir_ / "mine"); }), refused("mine"));  // one link, two names
    }
}

}  // namespace
}  // namespace karvo
