// The rule by which an operator's output file is written: what is replaced whole, what is written
// in place, what is written through (a descriptor, a FIFO) and what is refused. The cases that
// depend on who writes run in a child as nobody (uid 65534), with or without a group of the file's.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/output_file.hpp"
#include "base/process.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "child_answer.hpp"
#include "config/config.hpp"
#include "file_flag.hpp"
#include "file_text.hpp"
#include "fleet/config.hpp"
#include "ha/config.hpp"
#include "private_mounts.hpp"
#include "scratch.hpp"
#include "scratch_dir.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kOtherGroup = 4242;  // a group nobody is given only when the case says so

struct Writer {
    uid_t uid;
    std::vector<gid_t> groups;  // supplementary
};
const Writer kRoot{0, {}};
const Writer kNobodyAlone{kNobody, {}};
const Writer kNobodyInOther{kNobody, {kOtherGroup}};

std::string io_error_of(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const IoError& e) {
        return e.message();
    }
}

// `action` run as `who` (another user than root: in a child): "" on success, else the error's text.
std::string run_as(const Writer& who, const std::function<void()>& action) {
    if (who.uid == 0) return io_error_of(action);
    return test_support::child_answer([&] {
        const bool became = ::setgroups(who.groups.size(), who.groups.data()) == 0 &&
                            ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
                            ::setresuid(who.uid, who.uid, who.uid) == 0;
        return became ? io_error_of(action) : std::string("could not become the writer");
    });
}

// write_output_file run as `who`.
std::string write_as(const Writer& who, const stdfs::path& path, std::string_view data,
                     OutputKind kind = OutputKind::AnyFile) {
    return run_as(who, [&] { write_output_file(path, data, kind); });
}

struct stat stat_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

class OutputFile : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as other users";
        ScratchFolderTest::SetUp();
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // nobody passes through
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        ::umask(old_umask_);
        ScratchFolderTest::TearDown();
    }
    // A file of `uid`:`gid` with `mode`, in `folder` (made with `folder_mode` and root's) under dir_.
    stdfs::path plant(const std::string& folder, mode_t folder_mode, uid_t uid, gid_t gid, mode_t mode) {
        const stdfs::path d = dir_ / folder;
        stdfs::create_directories(d);
        EXPECT_EQ(::chmod(d.c_str(), folder_mode), 0);
        const stdfs::path f = d / "out";
        write_file_atomic(f, "old content\n", mode, FileOwner{uid, gid});
        return f;
    }

    mode_t old_umask_ = 022;
};

// Regular files: whether they are replaced (a new inode) or written in place, and what they keep.
TEST_F(OutputFile, RegularFilesByWhoWritesAndWhoOwnsThem) {
    struct Case {
        const char* name;
        Writer who;
        mode_t folder_mode;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool replaced;
    };
    const Case cases[] = {
        // Nobody may write the file but make nothing beside it.
        {"own file in a read-only folder", kNobodyAlone, 0555, kNobody, kNogroup, 0644, false},
        // A new file could not be root's.
        {"another user's file", kNobodyAlone, 0777, 0, 0, 0666, false},
        // Its readers through the group would lose it.
        {"group the writer is not in", kNobodyAlone, 0777, kNobody, kOtherGroup, 0664, false},
        {"group the writer is in", kNobodyInOther, 0777, kNobody, kOtherGroup, 0640, true},
        {"root replaces anyone's", kRoot, 0755, kNobody, kOtherGroup, 0604, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path f = plant(std::to_string(&c - cases), c.folder_mode, c.uid, c.gid, c.mode);
        const ino_t before = stat_of(f).st_ino;
        EXPECT_EQ(write_as(c.who, f, "new\n"), "");
        EXPECT_EQ(test_support::file_text(f), "new\n");
        const struct stat after = stat_of(f);
        EXPECT_EQ(after.st_ino != before, c.replaced);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        EXPECT_EQ(std::distance(stdfs::directory_iterator(f.parent_path()), {}), 1);  // no temporary left
    }
}

TEST_F(OutputFile, AReplacedLinkStaysALinkAndADanglingOneMakesItsTarget) {
    const stdfs::path target = plant("real", 0777, kNobody, kNogroup, 0640);
    const ino_t before = stat_of(target).st_ino;
    stdfs::create_symlink(target, dir_ / "link");
    stdfs::create_symlink("real/new", dir_ / "dangling");
    EXPECT_EQ(write_as(kNobodyAlone, dir_ / "link", "through\n"), "");
    EXPECT_EQ(write_as(kRoot, dir_ / "dangling", "made\n"), "");
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "link"));
    EXPECT_EQ(test_support::file_text(target), "through\n");
    EXPECT_NE(stat_of(target).st_ino, before);  // replaced in the target's own folder
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0640u);
    EXPECT_EQ(test_support::file_text(dir_ / "real" / "new"), "made\n");
    EXPECT_EQ(stat_of(dir_ / "real" / "new").st_mode & 07777, 0644u);
}

TEST_F(OutputFile, WhatIsRefusedIsLeftAsItWas) {
    // The writer's own read-only file: a rename would skip the mode that says "not to be written".
    const stdfs::path read_only = plant("ro", 0777, kNobody, kNogroup, 0444);
    EXPECT_EQ(write_as(kNobodyAlone, read_only, "new\n"), "Permission denied (os error 13)");
    EXPECT_EQ(test_support::file_text(read_only), "old content\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(read_only.parent_path()), {}), 1);

    stdfs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    struct Case {
        stdfs::path path;
        OutputKind kind;
        const char* error;
    };
    const Case cases[] = {
        {dir_ / "missing" / "out", OutputKind::AnyFile, "No such file or directory (os error 2)"},
        {dir_ / "folder", OutputKind::AnyFile, "Is a directory (os error 21)"},
        {dir_ / "folder", OutputKind::RegularFile, "Is a directory (os error 21)"},
        // A rewrite of a file just read never waits on what took its place.
        {dir_ / "fifo", OutputKind::RegularFile, "not a regular file (a named pipe)"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_as(kRoot, c.path, "x", c.kind), c.error) << c.path;
    EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
    EXPECT_TRUE(stdfs::is_empty(dir_ / "folder"));
}

// An append-only folder (chattr +a) takes a new file but no rename and no removal: an output is
// made, or written over, at its own name with no temporary, as the shell's `>` writes it, and
// links at the name are judged as anywhere else. A save there stays refused, as does a new output
// in an immutable folder, which takes no file at all.
TEST_F(OutputFile, AnAppendOnlyFolderTakesTheOutputInPlace) {
    const stdfs::path d = dir_ / "appending";
    const stdfs::path frozen = dir_ / "frozen";
    for (const stdfs::path& f : {d, frozen}) {
        stdfs::create_directories(f);
        ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
    }
    const stdfs::path secret = dir_ / "secret";
    write_file_atomic(secret, "root only\n", 0600);
    stdfs::create_symlink("target", d / "dangling");
    stdfs::create_symlink(secret, d / "theirs");
    ASSERT_EQ(::lchown((d / "theirs").c_str(), kNobody, kNogroup), 0);
    const test_support::FileFlag appending(d, FS_APPEND_FL);
    const test_support::FileFlag immutable(frozen, FS_IMMUTABLE_FL);
    if (!appending.refused().empty()) GTEST_SKIP() << appending.refused();
    if (!immutable.refused().empty()) GTEST_SKIP() << immutable.refused();

    EXPECT_EQ(write_as(kRoot, d / "out", "new\n"), "");
    EXPECT_EQ(write_as(kNobodyAlone, d / "mine", "nobody's\n"), "");
    EXPECT_EQ(write_as(kRoot, d / "dangling", "made\n"), "");
    const ino_t made = stat_of(d / "out").st_ino;
    EXPECT_EQ(write_as(kRoot, d / "out", "written again, longer\n"), "");
    EXPECT_EQ(write_as(kNobodyAlone, d / "mine", "x\n"), "");
    EXPECT_EQ(write_as(kRoot, d / "theirs", "stolen\n"),
              (d / "theirs").string() + " is a symbolic link owned by another user");
    EXPECT_EQ(run_as(kRoot, [&] { replace_file_atomic(d / "saved", "saved\n"); }),
              "Operation not permitted (os error 1)");
    EXPECT_EQ(run_as(kRoot, [&] { replace_file_atomic(d / "out", "saved\n"); }),
              "Operation not permitted (os error 1)");
    EXPECT_EQ(write_as(kRoot, frozen / "out", "new\n"), "Operation not permitted (os error 1)");

    EXPECT_EQ(test_support::file_text(d / "out"), "written again, longer\n");
    EXPECT_EQ(stat_of(d / "out").st_ino, made);
    EXPECT_EQ(test_support::file_text(d / "mine"), "x\n");
    EXPECT_EQ(test_support::file_text(d / "target"), "made\n");
    EXPECT_EQ(test_support::file_text(secret), "root only\n");
    for (const char* name : {"out", "mine", "target"}) {
        const struct stat st = stat_of(d / name);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;  // 0666 less the umask
        EXPECT_EQ(st.st_uid, std::string_view(name) == "mine" ? kNobody : 0u) << name;
    }
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"dangling", "mine", "out", "target", "theirs"}));  // no temporary
    EXPECT_TRUE(stdfs::is_empty(frozen));
}

TEST_F(OutputFile, DescriptorsAndFifosAreWrittenThrough) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Resolved, /dev/fd/N names "pipe:[…]", where no file may be made beside it.
    EXPECT_EQ(write_as(kRoot, "/dev/fd/" + std::to_string(fds[1]), "into the pipe"), "");
    ::close(fds[1]);
    char buf[64] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "into the pipe");
    ::close(fds[0]);

    EXPECT_EQ(write_as(kNobodyAlone, "/dev/null", "gone"), "");
    EXPECT_TRUE(stdfs::is_character_file("/dev/null"));

    const stdfs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    std::string got;
    std::thread reader([&] { got = test_support::file_text(fifo); });
    EXPECT_EQ(write_as(kRoot, fifo, "through the fifo"), "");
    reader.join();
    EXPECT_EQ(got, "through the fifo");
    EXPECT_TRUE(stdfs::is_fifo(fifo));
}

// A swap between the read and the write: whatever now stands at the name, or at the folder's, is
// not written, whether the file would have been replaced or written in place.
TEST_F(OutputFile, AFileSwappedAfterItsReadIsNeverWritten) {
    const std::function<void(const stdfs::path&)> swaps[] = {
        // The folder's owner renames a link to another file over the name.
        [](const stdfs::path& f) {
            stdfs::create_symlink(f.parent_path().parent_path() / "other", f.string() + ".new");
            stdfs::rename(f.string() + ".new", f);
        },
        // ... or another file.
        [](const stdfs::path& f) {
            write_file_atomic(f.string() + ".new", "planted\n", 0666);
            stdfs::rename(f.string() + ".new", f);
        },
        // The folder goes and a link to another one takes its name.
        [](const stdfs::path& f) {
            stdfs::remove_all(f.parent_path());
            stdfs::create_symlink(f.parent_path().parent_path(), f.parent_path());
        },
    };
    // The writers: root replaces, nobody writes root's open file in place (both by the handle
    // read), and replace_file_atomic given what a configuration's load read.
    struct Rewriter {
        const char* name;
        Writer who;
        bool by_handle;
    };
    const Rewriter rewriters[] = {
        {"root's rewrite", kRoot, true}, {"nobody's rewrite", kNobodyAlone, true}, {"a save", kRoot, false}};
    for (const Rewriter& w : rewriters) {
        for (const auto& swap : swaps) {
            SCOPED_TRACE(::testing::Message() << w.name << ", swap " << (&swap - swaps));
            stdfs::remove_all(dir_ / "room");
            stdfs::create_directories(dir_ / "room" / "folder");
            ASSERT_EQ(::chmod((dir_ / "room" / "folder").c_str(), 0777), 0);
            const stdfs::path other = dir_ / "room" / "other";
            write_file_atomic(other, "root only\n", 0600);
            const stdfs::path f = dir_ / "room" / "folder" / "out";
            write_file_atomic(f, "old\n", 0666);
            HeldFile held = HeldFile::open(f);
            FileRead read;
            read_config_file(f, read);
            swap(f);
            EXPECT_EQ(run_as(w.who,
                             [&] {
                                 if (w.by_handle)
                                     rewrite_held(held, "new\n", RewriteRule::Output, "old\n");
                                 else
                                     replace_file_atomic(f, "new\n", std::nullopt, read);
                             }),
                      f.string() + " was replaced during the run; nothing was written");
            EXPECT_EQ(test_support::file_text(other), "root only\n");
            if (stdfs::is_directory(stdfs::symlink_status(f.parent_path()))) {
                EXPECT_EQ(std::distance(stdfs::directory_iterator(f.parent_path()), {}), 1);  // no temporary
            }
        }
    }
}

// A file edited in its own inode between the read and the write is never written over: an edit
// (a line appended with >>, the same size rewritten, the file cut, an edit just after the
// replacement's temporary is synced) stays whole and no temporary is left, whether the file is
// replaced (root's rewrite) or written in place (nobody's of root's file, root's of a file of two
// links). What changes no byte (a touch, a read, a second link) lets the rewrite go ahead.
TEST_F(OutputFile, AFileEditedAfterItsReadIsNeverWritten) {
    const auto append = [](const stdfs::path& f) { std::ofstream(f, std::ios::app) << "edit = 1\n"; };
    struct Edit {
        const char* name;
        std::function<void(const stdfs::path&)> before;    // between the read and the write
        std::function<void(const stdfs::path&)> at_check;  // at the seam before the check
        std::string left;                                  // the file's text after the rewrite
    };
    const Edit edits[] = {
        {"a line appended", append, {}, "old\nedit = 1\n"},
        {"as many bytes rewritten",
         [](const stdfs::path& f) { std::ofstream(f, std::ios::in) << "new"; },
         {},
         "new\n"},
        {"cut to zero", [](const stdfs::path& f) { stdfs::resize_file(f, 0); }, {}, ""},
        {"an edit after the temporary is synced", {}, append, "old\nedit = 1\n"},
    };
    const Edit harmless[] = {
        {"touched",
         [](const stdfs::path& f) { stdfs::last_write_time(f, stdfs::file_time_type::clock::now()); },
         {},
         "written\n"},
        {"read", [](const stdfs::path& f) { (void)test_support::file_text(f); }, {}, "written\n"},
        {"a second link made",
         [](const stdfs::path& f) { stdfs::create_hard_link(f, f.parent_path() / "second"); },
         {},
         "written\n"},
    };
    struct Rewriter {
        const char* name;
        Writer who;
        bool two_links;
    };
    const Rewriter rewriters[] = {{"root's replacement", kRoot, false},
                                  {"nobody's in place", kNobodyAlone, false},
                                  {"root's in place", kRoot, true}};
    for (const Rewriter& w : rewriters) {
        for (const bool goes_ahead : {false, true}) {
            for (const Edit& e :
                 goes_ahead ? std::span<const Edit>(harmless) : std::span<const Edit>(edits)) {
                SCOPED_TRACE(::testing::Message() << w.name << ", " << e.name);
                stdfs::remove_all(dir_ / "folder");
                stdfs::create_directories(dir_ / "folder");
                ASSERT_EQ(::chmod((dir_ / "folder").c_str(), 0777), 0);
                const stdfs::path f = dir_ / "folder" / "node.toml";
                write_file_atomic(f, "old\n", 0666);
                if (w.two_links) stdfs::create_hard_link(f, dir_ / "folder" / "link");
                const HeldFile held = HeldFile::open(f);
                const std::string read = read_config_text(held.fd.get());
                if (e.before) e.before(f);
                WriteOverFaults faults;
                if (e.at_check) faults.before_text_check = [&] { e.at_check(f); };
                set_write_over_faults_for_tests(faults);
                const std::string error =
                    run_as(w.who, [&] { rewrite_held(held, "written\n", RewriteRule::Output, read); });
                set_write_over_faults_for_tests({});
                EXPECT_EQ(error,
                          goes_ahead ? "" : f.string() + " was changed during the run; nothing was written");
                EXPECT_EQ(test_support::file_text(f), e.left);
                for (const char* other : {"link", "second"}) {
                    if (stdfs::exists(dir_ / "folder" / other)) {
                        EXPECT_EQ(test_support::file_text(dir_ / "folder" / other), e.left) << other;
                    }
                }
                for (const auto& entry : stdfs::directory_iterator(dir_ / "folder"))
                    EXPECT_EQ(entry.path().filename().string().find(".karvo-"), std::string::npos)
                        << entry.path();
            }
        }
    }
}

// A configuration's save writes the file its load read, or nothing: a file put in its place
// meanwhile, or where there was none, stays as it is, and no temporary is left.
TEST_F(OutputFile, AConfigurationIsSavedOnlyOverTheFileItsLoadRead) {
    const stdfs::path home = dir_ / "home";
    const test_support::ScopedVariable home_variable("HOME", home.string());
    stdfs::create_directories(home / ".karvo");
    const stdfs::path fleet_file = dir_ / "fleet" / "fleet.toml";
    const stdfs::path ha_file = dir_ / "ha" / "ha.toml";
    stdfs::create_directories(fleet_file.parent_path());
    stdfs::create_directories(ha_file.parent_path());
    write_file_atomic(fleet_file, fleet::FleetConfig{}.to_toml(), 0644);
    ha::HaConfig{}.save(ha_file);
    // Each row: the file, and its load, which gives its save.
    struct Row {
        const char* name;
        stdfs::path file;
        std::function<std::function<void()>()> load;
    };
    const Row rows[] = {
        {"config.toml, missing at the load", home / ".karvo" / "config.toml",
         [] { return [c = config::Config::load()] { c.save(); }; }},
        {"fleet.toml", fleet_file,
         [&] {
             return [c = fleet::parse_fleet_config(fleet_file), &fleet_file] {
                 fleet::save_fleet_config(c, fleet_file);
             };
         }},
        {"ha.toml", ha_file,
         [&] { return [c = ha::HaConfig::load(ha_file), &ha_file] { c.rewrite(ha_file); }; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::function<void()> save = row.load();
        write_file_atomic(row.file.string() + ".new", "planted\n", 0644);
        stdfs::rename(row.file.string() + ".new", row.file);
        std::string error;
        try {
            save();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(row.file.string() + " was replaced during the run; nothing was written"),
                  std::string::npos)
            << error;
        EXPECT_EQ(test_support::file_text(row.file), "planted\n");
        for (const auto& e : stdfs::directory_iterator(row.file.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".karvo-"), std::string::npos) << e.path();
    }
}

// What a write in place needs it takes before a byte changes: a longer text that finds no room
// leaves the file as it was, and a write failing midway puts back the text read.
TEST_F(OutputFile, AWriteInPlaceNeverLeavesTheFileCut) {
    const stdfs::path f = dir_ / "node.toml";
    const std::string old(4096, 'o');
    const std::string longer(8192, 'n');
    struct Case {
        const char* name;
        WriteOverFaults faults;
        bool size_limit;  // RLIMIT_FSIZE at the old size, as a full disk refuses room
    };
    const Case cases[] = {
        {"no room under the size limit", {}, true},
        {"no fallocate, no room", {true, std::nullopt, {}, {}}, true},
        {"the text's write fails midway", {false, 100, {}, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_atomic(f, old, 0666);
        const ino_t before = stat_of(f).st_ino;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit{old.size(), old.size()};
            if (c.size_limit) ::setrlimit(RLIMIT_FSIZE, &limit);
            set_write_over_faults_for_tests(c.faults);
            const UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CLOEXEC));
            const std::string error = io_error_of([&] { write_over(fd.get(), 4096, longer, old); });
            ::_exit(error.empty() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
        EXPECT_EQ(test_support::file_text(f), old);
        EXPECT_EQ(stat_of(f).st_ino, before);
    }
    // A shorter text without faults: cut to its length, the same file.
    const UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CLOEXEC));
    write_over(fd.get(), 4096, "short\n", std::nullopt);
    EXPECT_EQ(test_support::file_text(f), "short\n");
}

// A signal that comes during a write in place ends karvo only once the write is done, however long
// it takes: the file holds the whole new text, never a part, and the run ends by that signal.
TEST(OutputFileDeathTest, ASignalWaitsForAWriteInPlaceToEnd) {
    // A fresh process for the run (the test binary again): the cleanup thread is its own. It finds
    // the folder the test made in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string old(4096, 'o');
    const std::string text(8192, 'n');
    const test_support::DeathTestFolder folder("KARVO_UNIT_IN_PLACE_DIR", [&](const stdfs::path& dir) {
        write_file_atomic(dir / "node.toml", old, 0644);
    });
    const stdfs::path f = folder.path() / "node.toml";
    EXPECT_EXIT(
        {
            WriteOverFaults faults;
            faults.before_text = [] {
                // The handler has run when kill returns: the cleanup is under way, and the write goes
                // on well past the two seconds a child's start is given.
                ::kill(::getpid(), SIGTERM);
                std::this_thread::sleep_for(std::chrono::seconds(3));
            };
            set_write_over_faults_for_tests(faults);
            const UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CLOEXEC));
            write_over(fd.get(), static_cast<off_t>(old.size()), text, old);
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(test_support::file_text(f), text);
}

// A folder every user may write beneath /dev (/dev/shm) is walked as any other: root's output there
// follows no link another user planted, and the file it names stays as it was.
TEST_F(OutputFile, ALinkOfAnotherUserUnderDevShmIsNotFollowed) {
    if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    std::string templ = "/dev/shm/karvo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const stdfs::path shared = templ;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const stdfs::path target = dir_ / "root-only";
    write_file_atomic(target, "root only\n", 0600);
    const stdfs::path link = shared / "x";
    stdfs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNogroup), 0);
    const std::string error = write_as(kRoot, link, "new\n");
    stdfs::remove_all(shared);
    EXPECT_EQ(error, link.string() + " is a symbolic link owned by another user");
    EXPECT_EQ(test_support::file_text(target), "root only\n");
}

// What the shell command `script` prints, run under the tools' limit.
std::string command_output(const std::string& script) {
    return run(Command{.argv = {"sh", "-c", script}, .timeout = TOOL_LIMIT}).out;
}

// Whether the shell command `script` succeeds in `dir`, run under the tools' limit.
bool shell_in(const stdfs::path& dir, const std::string& script) {
    const Output out = run(Command{.argv = {"sh", "-c", script}, .timeout = TOOL_LIMIT, .cwd = dir.string()});
    return out.status.success() && !out.timed_out;
}

// A replacement carries what the file carries; what it cannot carry makes it a write in place.
TEST_F(OutputFile, ARewriteKeepsAclAttributesAndLinks) {
    struct Case {
        const char* name;
        const char* setup;  // run on the file "out" in the case's folder
        bool refuse_xattr;
        bool replaced;
    };
    const Case cases[] = {
        {"an ACL entry", "setfacl -m u:65534:r out && setfattr -n user.origin -v operator out", false, true},
        // The folder's default ACL would give the new file nobody's read: the file has none.
        {"a default ACL over a 0640 file", "setfacl -d -m u:65534:r . && chmod 0640 out", false, true},
        {"a hard link", "ln out second", false, false},
        {"an attribute that cannot be set", "setfattr -n user.origin -v operator out", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path d = dir_ / std::to_string(&c - cases);
        stdfs::create_directories(d);
        const stdfs::path f = d / "out";
        write_file_atomic(f, "old\n", 0644);
        ASSERT_TRUE(shell_in(d, c.setup));
        const std::string acl_before = command_output("getfacl -cp '" + f.string() + "'");
        const std::string attrs_before = command_output("getfattr --absolute-names -d '" + f.string() + "'");
        const std::string nobody_reads = run_as(kNobodyAlone, [&] { read_regular_file(f, 100); });
        const ino_t before = stat_of(f).st_ino;
        set_xattr_refused_for_tests(c.refuse_xattr);
        EXPECT_EQ(write_as(kRoot, f, "new\n"), "");
        set_xattr_refused_for_tests(false);
        EXPECT_EQ(stat_of(f).st_ino != before, c.replaced);
        EXPECT_EQ(test_support::file_text(f), "new\n");
        EXPECT_EQ(command_output("getfacl -cp '" + f.string() + "'"), acl_before);
        EXPECT_EQ(command_output("getfattr --absolute-names -d '" + f.string() + "'"), attrs_before);
        EXPECT_EQ(run_as(kNobodyAlone, [&] { read_regular_file(f, 100); }), nobody_reads);
        for (const auto& e : stdfs::directory_iterator(d)) EXPECT_EQ(test_support::file_text(e.path()), "new\n") << e.path();
    }
}

// A copy made no more readable than its file (a migration's backup): it takes the file's ACL, or
// none where the file has none, a folder's default ACL not inherited; where that ACL cannot be set
// its mode loses the group bits (the ACL's mask), and a file without an ACL keeps its plain mode,
// on a file system without ACLs too.
TEST_F(OutputFile, ACopyIsNoMoreReadableThanItsFile) {
    struct Case {
        const char* name;
        const char* setup;  // run in the case's folder, on the file "out" (0640)
        bool refuse_xattr;
        std::string acl;  // the copy's, by getfacl -cp
    };
    const Case cases[] = {
        {"the file's own ACL", "setfacl -m u:daemon:r,g::--- out", false,
         "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n\n"},
        {"a default ACL over the folder", "setfacl -d -m u:daemon:rw .", false,
         "user::rw-\ngroup::r--\nother::---\n\n"},
        {"the file's ACL refused", "setfacl -m u:daemon:r,g::--- out", true,
         "user::rw-\ngroup::---\nother::---\n\n"},
        {"no ACL, attributes refused", "true", true, "user::rw-\ngroup::r--\nother::---\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path d = dir_ / std::to_string(&c - cases);
        stdfs::create_directories(d);
        write_file_atomic(d / "out", "old\n", 0640);
        ASSERT_TRUE(shell_in(d, c.setup));
        const UniqueFd file(::open((d / "out").c_str(), O_RDONLY | O_CLOEXEC));
        const mode_t mode = stat_of(d / "out").st_mode & 07777;
        set_xattr_refused_for_tests(c.refuse_xattr);
        SafeDir::open(d).replace_access_of("copy", "old\n", mode, std::nullopt, file.get());
        set_xattr_refused_for_tests(false);
        EXPECT_EQ(command_output("getfacl -cp '" + (d / "copy").string() + "'"), c.acl);
        EXPECT_EQ(test_support::file_text(d / "copy"), "old\n");
    }
    // A file system that keeps no ACL (ramfs): the plain mode.
    const std::string on_ramfs = test_support::in_private_mounts([&] {
        const stdfs::path m = dir_ / "ramfs";
        stdfs::create_directories(m);
        if (::mount("karvo-test", m.c_str(), "ramfs", 0, nullptr) != 0) return std::string("no ramfs");
        write_file_atomic(m / "out", "old\n", 0640);
        const UniqueFd file(::open((m / "out").c_str(), O_RDONLY | O_CLOEXEC));
        SafeDir::open(m).replace_access_of("copy", "old\n", 0640, std::nullopt, file.get());
        return fmt::format("{:o}", stat_of(m / "copy").st_mode & 07777);
    });
    if (!on_ramfs.starts_with(test_support::kNoMountNamespace) && on_ramfs != "no ramfs") {
        EXPECT_EQ(on_ramfs, "640");
    }
}

}  // namespace
}  // namespace karvo
