// SafeDir: root working beneath a folder another user owns follows none of that user's links, on
// the way or at the name, whatever the operation; the operator's own links are followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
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
             folder_of(p).copy_in(name_of(p), dir_ / "source", MAX_KEY_FILE_BYTES, 0600);
             return std::string("ok");
         }},
        {"chmod",
         [](const stdfs::path& p) {
             folder_of(p).chmod(name_of(p), 0640);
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

}  // namespace
}  // namespace karvo
