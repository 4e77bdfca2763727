// The one walk of a tree from outside: every entry once and each folder left once its entries are
// done, at any depth with a fixed few descriptors; a folder moved out of the tree is never taken for
// the one above it; the removal built on it stays on the tree's own mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/safe_dir.hpp"
#include "base/tree_walk.hpp"
#include "child_answer.hpp"
#include "error_of.hpp"
#include "few_descriptors.hpp"
#include "file_text.hpp"
#include "scratch_dir.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;

// Deeper than a path can name (PATH_MAX, 4096 bytes), and than a descriptor a level would allow
// under the limit FewDescriptors sets; the end-to-end tests go to 30 000 levels.
constexpr std::size_t kDeep = 2100;

void put(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// `depth` folders "d", one in the other beneath `top`, and the file "leaf" in the deepest, made by
// descriptors: no path names it.
void make_chain(const stdfs::path& top, std::size_t depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(leaf, 0);
    ASSERT_EQ(::write(leaf, "leaf", 4), 4);
    ::close(leaf);
}

// What a walk met, step by step: "entry <rel>", "left <rel>", "moved <rel>".
std::vector<std::string> walked(TreeWalk& walk, const std::function<bool(const TreeWalk&)>& enter) {
    std::vector<std::string> steps;
    for (;;) {
        switch (walk.next()) {
            case TreeWalk::Step::End:
                return steps;
            case TreeWalk::Step::Left:
                steps.push_back("left " + walk.rel());
                break;
            case TreeWalk::Step::Moved:
                steps.push_back("moved " + walk.rel());
                break;
            case TreeWalk::Step::Entry:
                steps.push_back("entry " + walk.rel());
                if (walk.type() == DT_DIR && enter(walk)) {
                    EXPECT_EQ(walk.enter(), TreeWalk::Entered::Yes);
                }
                break;
        }
    }
}

TreeWalk walk_of(const stdfs::path& dir) {
    const SafeDir folder = SafeDir::open(dir);
    return TreeWalk(folder.fd(), dir);
}

class TreeWalkTest : public test_support::ScratchFolderTest {
protected:
    void TearDown() override {
        set_tree_walk_entered_for_tests({});
        ScratchFolderTest::TearDown();
    }
};

TEST_F(TreeWalkTest, EveryEntryOnceAndEachFolderEnteredLeftAfterItsEntries) {
    put(dir_ / "tree" / "top", "t");
    put(dir_ / "tree" / "a" / "f1", "1");
    put(dir_ / "tree" / "a" / "b" / "f2", "2");
    stdfs::create_directories(dir_ / "tree" / "a" / "b" / "empty");
    put(dir_ / "tree" / "kept" / "inside", "not walked");
    put(dir_ / "elsewhere" / "secret", "s");
    stdfs::create_symlink(dir_ / "elsewhere", dir_ / "tree" / "a" / "link");

    TreeWalk walk = walk_of(dir_ / "tree");
    const std::vector<std::string> steps = walked(walk, [](const TreeWalk& w) { return w.name() != "kept"; });
    const std::multiset<std::string> met(steps.begin(), steps.end());
    EXPECT_EQ(met, (std::multiset<std::string>{"entry top", "entry a", "entry a/f1", "entry a/b",
                                               "entry a/b/f2", "entry a/b/empty", "left a/b/empty",
                                               "left a/b", "entry a/link", "left a", "entry kept"}));
    // A folder is left after each of its entries, and entered before them.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (const std::string folder : {"a", "a/b", "a/b/empty"}) {
            if (!steps[i].starts_with("entry " + folder + "/")) continue;
            const auto entered = std::find(steps.begin(), steps.end(), "entry " + folder) - steps.begin();
            const auto left = std::find(steps.begin(), steps.end(), "left " + folder) - steps.begin();
            EXPECT_LT(entered, static_cast<std::ptrdiff_t>(i)) << steps[i];
            EXPECT_GT(left, static_cast<std::ptrdiff_t>(i)) << steps[i];
        }
    }
    EXPECT_EQ(walk.depth(), 0u);
}

TEST_F(TreeWalkTest, ATreeDeeperThanAnyPathTakesAFewDescriptors) {
    stdfs::create_directories(dir_ / "tree");
    put(dir_ / "tree" / "top", "t");
    make_chain(dir_ / "tree", kDeep);
    const test_support::FewDescriptors few(12);
    {
        TreeWalk walk = walk_of(dir_ / "tree");
        std::size_t entries = 0, left = 0, deepest = 0;
        std::string leaf;
        for (TreeWalk::Step step; (step = walk.next()) != TreeWalk::Step::End;) {
            if (step == TreeWalk::Step::Left) ++left;
            if (step != TreeWalk::Step::Entry) continue;
            ++entries;
            deepest = std::max(deepest, walk.depth());
            if (walk.name() == "leaf") leaf = walk.rel();
            if (walk.type() == DT_DIR) {
                ASSERT_EQ(walk.enter(), TreeWalk::Entered::Yes) << walk.depth();
            }
        }
        EXPECT_EQ(entries, kDeep + 2);
        EXPECT_EQ(left, kDeep);
        EXPECT_EQ(deepest, kDeep);
        std::string expected;
        for (std::size_t i = 0; i < kDeep; ++i) expected += "d/";
        EXPECT_EQ(leaf, expected + "leaf");
    }
    // And the removal built on it, with as few.
    EXPECT_TRUE(SafeDir::open(dir_).remove_tree("tree"));
    EXPECT_FALSE(stdfs::exists(dir_ / "tree"));
}

// The moment comes by the walk's own event: the first folder it enters beneath the tree's top is
// renamed out of the tree, next to files named as the tree's other folders are. Had the way up been
// taken on trust, those would be walked (and removed) in place of the tree's own.
class MovedOut : public TreeWalkTest {
protected:
    void SetUp() override {
        TreeWalkTest::SetUp();
        for (const std::string name : {"s1", "s2", "s3", "s4"}) {
            put(dir_ / "tree" / name / "inner" / "file", name);
            put(dir_ / "outside" / name, "outside's own " + name);
        }
        set_tree_walk_entered_for_tests([this](const TreeWalk& w) {
            if (!moved_.empty() || w.depth() != 1) return;
            moved_ = w.name();
            stdfs::rename(dir_ / "tree" / moved_, dir_ / "outside" / "moved");
        });
    }

    // Each file of the folder outside the tree, with its text.
    std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> files;
        for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "outside"))
            if (e.is_regular_file())
                files[stdfs::relative(e.path(), dir_ / "outside").string()] =
                    test_support::file_text(e.path());
        return files;
    }
    std::map<std::string, std::string> outside_before() const {
        return {{"s1", "outside's own s1"},
                {"s2", "outside's own s2"},
                {"s3", "outside's own s3"},
                {"s4", "outside's own s4"}};
    }

    std::string moved_;
};

TEST_F(MovedOut, TheWalkSaysSoAndGoesOnInTheTree) {
    TreeWalk walk = walk_of(dir_ / "tree");
    const std::vector<std::string> steps = walked(walk, [](const TreeWalk&) { return true; });
    ASSERT_FALSE(moved_.empty());
    std::vector<std::string> expected;
    for (const std::string name : {"s1", "s2", "s3", "s4"}) {
        expected.push_back("entry " + name);
        expected.push_back("entry " + name + "/inner");
        expected.push_back("entry " + name + "/inner/file");
        expected.push_back("left " + name + "/inner");
        // What it held when it was entered is walked from where it went; then the walk is back in
        // the tree, not in the folder the moved one went to.
        expected.push_back((name == moved_ ? "moved " : "left ") + name);
    }
    std::vector<std::string> sorted_steps = steps, sorted_expected = expected;
    std::sort(sorted_steps.begin(), sorted_steps.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_steps, sorted_expected);
}

TEST_F(MovedOut, ARemovalFailsNamingItAndTouchesNothingOutside) {
    const std::string error = test_support::error_of([&] { SafeDir::open(dir_).remove_tree("tree"); });
    ASSERT_FALSE(moved_.empty());
    EXPECT_EQ(error, (dir_ / "tree" / moved_).string() + " was moved away while it was removed");
    EXPECT_EQ(outside(), outside_before());
}

// Run in a child of its own, in a mount namespace of its own: what `body` says, or why it could not
// run ("skip: ...").
std::string in_own_mount_namespace(const std::function<std::string()>& body) {
    return test_support::child_answer([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip: no mount namespace here";
        try {
            return body();
        } catch (const std::exception& e) {
            return std::string("exception: ") + e.what();
        }
    });
}

// What is mounted in a tree stays, with the folders above it, and says so; the rest goes. Beside it
// the ordinary cases: a link to a folder elsewhere, which goes as a link.
TEST_F(TreeWalkTest, ARemovalLeavesWhatIsMountedInTheTree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    put(dir_ / "tree" / "plain" / "file", "goes");
    put(dir_ / "tree" / "deep" / "er" / "tmp" / ".keep", "");
    put(dir_ / "tree" / "bound" / ".keep", "");
    put(dir_ / "tree" / "bound-file", "");
    put(dir_ / "elsewhere" / "folder" / "kept", "the bound folder's own");
    put(dir_ / "elsewhere" / "file", "the bound file's own");
    stdfs::create_symlink(dir_ / "elsewhere", dir_ / "tree" / "link");
    const std::string said = in_own_mount_namespace([&]() -> std::string {
        const stdfs::path t = dir_ / "tree";
        if (::mount("tmpfs", (t / "deep" / "er" / "tmp").c_str(), "tmpfs", 0, "size=1m") != 0)
            return "skip: no tmpfs";
        put(t / "deep" / "er" / "tmp" / "on-tmpfs", "the tmpfs's own");
        // A bind mount of the tree's own file system: the same device, another mount.
        if (::mount((dir_ / "elsewhere" / "folder").c_str(), (t / "bound").c_str(), nullptr, MS_BIND,
                    nullptr) != 0 ||
            ::mount((dir_ / "elsewhere" / "file").c_str(), (t / "bound-file").c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            return "skip: no bind mount";
        std::string result = test_support::error_of([&] { SafeDir::open(dir_).remove_tree("tree"); });
        result += " | " + test_support::file_text(t / "deep" / "er" / "tmp" / "on-tmpfs");
        result += " | " + test_support::file_text(t / "bound" / "kept");
        result += " | " + test_support::file_text(t / "bound-file");
        return result;
    });
    if (said.starts_with("skip: ")) GTEST_SKIP() << said;
    // The first met of the three is named: the listing's order decides which.
    const std::set<std::string> mounts = {(dir_ / "tree" / "deep" / "er" / "tmp").string(),
                                          (dir_ / "tree" / "bound").string(),
                                          (dir_ / "tree" / "bound-file").string()};
    const std::string named = said.substr(0, said.find(" is a mount point, left in place | "));
    EXPECT_TRUE(mounts.contains(named)) << said;
    EXPECT_TRUE(said.ends_with(
        " is a mount point, left in place | the tmpfs's own | the bound folder's own | the bound file's own"))
        << said;
    // Outside the namespace: the mount points and the folders above them, nothing else.
    std::set<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "tree"))
        left.insert(stdfs::relative(e.path(), dir_ / "tree").string());
    EXPECT_EQ(left, (std::set<std::string>{"deep", "deep/er", "deep/er/tmp", "deep/er/tmp/.keep", "bound",
                                           "bound/.keep", "bound-file"}));
    EXPECT_EQ(test_support::file_text(dir_ / "elsewhere" / "folder" / "kept"), "the bound folder's own");
    EXPECT_EQ(test_support::file_text(dir_ / "elsewhere" / "file"), "the bound file's own");
}

}  // namespace
}  // namespace karvo
