// FileLock (one run at a time per file) and replace_file_atomic (an edited file stays the
// operator's: its links, mode and owner).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "base/safe_dir.hpp"
#include "config/restore_lock.hpp"
#include "error_of.hpp"
#include "file_flag.hpp"
#include "file_text.hpp"
#include "private_mounts.hpp"
#include "scratch_dir.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;
using test_support::error_of;
using test_support::file_text;
using namespace std::chrono_literals;

struct stat lstat_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

mode_t mode_of(const stdfs::path& p) { return lstat_of(p).st_mode & 07777; }

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `body` in a child process and returns its exit status (the child's assertions are its own).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ReplaceFileAtomic : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        ScratchFolderTest::TearDown();
    }
    mode_t old_umask_ = 022;
};

// A chain of links, relative and absolute, is followed to its last file, which alone is replaced:
// each link stays a link, the file keeps its mode, and nothing is left beside it.
TEST_F(ReplaceFileAtomic, FollowsTheChainAndKeepsTheMode) {
    stdfs::create_directories(dir_ / "etc" / "real");
    const stdfs::path file = dir_ / "etc" / "real" / "config.toml";
    write_file_atomic(file, "old\n", 0640);
    stdfs::create_symlink(file, dir_ / "etc" / "second");         // absolute
    stdfs::create_symlink("etc/second", dir_ / "config.toml");    // relative to its own folder
    const ino_t before = lstat_of(file).st_ino;

    replace_file_atomic(dir_ / "config.toml", "new\n", 0600);

    EXPECT_TRUE(stdfs::is_symlink(dir_ / "config.toml"));
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "etc" / "second"));
    EXPECT_EQ(file_text(file), "new\n");
    EXPECT_EQ(mode_of(file), 0640u);  // the file's, not the mode for a new one
    EXPECT_NE(lstat_of(file).st_ino, before);  // replaced by a rename, never written in place
    EXPECT_EQ(names_in(dir_ / "etc" / "real"), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(SafeDir::locate(dir_ / "config.toml").path(), file);
}

// What is not there is made with the mode given, the target of a dangling link included.
TEST_F(ReplaceFileAtomic, MakesWhatIsMissing) {
    ::umask(077);
    replace_file_atomic(dir_ / "fresh", "a", 0644);
    EXPECT_EQ(mode_of(dir_ / "fresh"), 0644u);
    replace_file_atomic(dir_ / "plain", "b");
    EXPECT_EQ(mode_of(dir_ / "plain"), 0600u);  // 0666 less the umask

    stdfs::create_symlink("made-later", dir_ / "dangling");
    replace_file_atomic(dir_ / "dangling", "c", 0640);
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(file_text(dir_ / "made-later"), "c");
    EXPECT_EQ(mode_of(dir_ / "made-later"), 0640u);
}

TEST_F(ReplaceFileAtomic, RefusesWhatIsNoRegularFile) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink("fifo", dir_ / "to-fifo");
    stdfs::create_directory(dir_ / "folder");
    stdfs::create_symlink("loop-b", dir_ / "loop-a");
    stdfs::create_symlink("loop-a", dir_ / "loop-b");
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"fifo", "not a regular file (a named pipe)"},  // refused, never opened: no reader to wait for
        {"to-fifo", "not a regular file (a named pipe)"},
        {"folder", "Is a directory (os error 21)"},
        {"loop-a", "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { replace_file_atomic(dir_ / c.name, "x"); }), c.error) << c.name;
    }
    EXPECT_TRUE(S_ISFIFO(lstat_of(dir_ / "fifo").st_mode));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"fifo", "folder", "loop-a", "loop-b", "to-fifo"}));
}

// Root gives the new file the old one's owner and group: a file of the operator's stays his.
TEST_F(ReplaceFileAtomic, RootKeepsTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    const stdfs::path file = dir_ / "fleet.toml";
    write_file_atomic(file, "old", 0604);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    stdfs::create_symlink(file, dir_ / "link");
    replace_file_atomic(dir_ / "link", "new");
    const struct stat st = lstat_of(file);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(file_text(file), "new");
}

class FileLockTest : public test_support::ScratchFolderTest {};

TEST_F(FileLockTest, HeldByOneAndGoneWithIt) {
    const stdfs::path file = dir_ / "fleet.toml";
    {
        const FileLock lock = FileLock::take(file);  // the file itself need not exist
        EXPECT_EQ(lock.path(), dir_ / ".fleet.toml.lock");
        EXPECT_EQ(mode_of(lock.path()), 0600u);
        EXPECT_FALSE(FileLock::try_take(file).has_value());
        EXPECT_EQ(error_of([&] { FileLock::take(file, 200ms); }),
                  file.string() + " is in use by another karvo run (still held after 200 ms)");
        EXPECT_EQ(error_of([&] { FileLock::take(file, 1s); }),
                  file.string() + " is in use by another karvo run (still held after 1 s)");
    }
    EXPECT_TRUE(names_in(dir_).empty());  // the holder removed its lock file
    std::optional<FileLock> again = FileLock::try_take(file);
    ASSERT_TRUE(again.has_value());
    // Moved, it is still held once and released once.
    FileLock moved = std::move(*again);
    again.reset();
    EXPECT_FALSE(FileLock::try_take(file).has_value());
    moved = FileLock::take(dir_ / "other");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{".other.lock"});
}

// A run that was killed left its lock file; the kernel dropped its flock, and the next run takes it
// and, since it is a lock file as karvo makes them, removes it when done. Anything else at a lock's
// name is locked all the same, and kept as it was: another tool's lock holding text, a file of
// another mode, of a second link, of another user.
TEST_F(FileLockTest, TakesOverALeftLockFileAndKeepsAnyOther) {
    // What a run killed while it held the lock of `target` leaves.
    auto killed_holder = [&](const std::string& target) {
        EXPECT_EQ(in_child([&] {
                      const FileLock lock = FileLock::take(dir_ / target);
                      ::_exit(0);
                      return 1;
                  }),
                  0);
    };
    const struct {
        std::string target;
        std::function<void(const stdfs::path&)> change;
        bool kept;
        bool as_root = false;  // only root gives a file away
    } rows[] = {
        {"ha.toml", {}, false},
        {"text.toml", [](const stdfs::path& p) { std::ofstream(p) << "pid 4242\n"; }, true},
        {"linked.toml", [&](const stdfs::path& p) { stdfs::create_hard_link(p, dir_ / "second-link"); },
         true},
        {"plain.toml",
         [](const stdfs::path& p) {
             stdfs::remove(p);
             std::ofstream{p};  // made by hand, 0644 less nothing: not karvo's
         },
         true},
        {"theirs.toml", [](const stdfs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        if (row.as_root && ::geteuid() != 0) continue;
        killed_holder(row.target);
        const stdfs::path lock_file = dir_ / ("." + row.target + ".lock");
        ASSERT_TRUE(stdfs::exists(lock_file));
        if (row.change) row.change(lock_file);
        const struct stat before = lstat_of(lock_file);
        const std::string text = file_text(lock_file);
        {
            const FileLock lock = FileLock::take(dir_ / row.target);
            EXPECT_EQ(lock.path(), lock_file);
            EXPECT_FALSE(FileLock::try_take(dir_ / row.target).has_value());
        }
        EXPECT_EQ(stdfs::exists(lock_file), row.kept);
        if (!row.kept) continue;
        const struct stat after = lstat_of(lock_file);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(file_text(lock_file), text);
    }
}

// A lock file is made exclusively and 0600 exactly, whatever the umask: the status by which the next
// run knows it karvo's, and removes it.
TEST_F(FileLockTest, MakesItsLockFile0600WhateverTheUmask) {
    const mode_t old = ::umask(0277);
    {
        const FileLock lock = FileLock::take(dir_ / "narrow.toml");
        EXPECT_EQ(mode_of(lock.path()), 0600u);
    }
    ::umask(old);
    EXPECT_TRUE(names_in(dir_).empty());
}

// Every way to a file meets one lock: the one beside the last file of the chain of links.
TEST_F(FileLockTest, ALinkSharesItsFilesLock) {
    stdfs::create_directory(dir_ / "real");
    std::ofstream(dir_ / "real" / "config.toml") << "x";
    stdfs::create_symlink("real/config.toml", dir_ / "config.toml");
    stdfs::create_symlink("real/not-yet.toml", dir_ / "dangling.toml");
    EXPECT_EQ(lock_file_for(dir_ / "config.toml"), dir_ / "real" / ".config.toml.lock");
    EXPECT_EQ(lock_file_for(dir_ / "dangling.toml"), dir_ / "real" / ".not-yet.toml.lock");
    const FileLock lock = FileLock::take(dir_ / "config.toml");
    EXPECT_FALSE(FileLock::try_take(dir_ / "real" / "config.toml").has_value());
    // A descriptor of karvo's own names the file it holds, and so its lock.
    const UniqueFd fd(::open((dir_ / "real" / "config.toml").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const stdfs::path by_fd = "/dev/fd/" + std::to_string(fd.get());
    EXPECT_EQ(lock_file_for(by_fd), lock.path());
}

// A name a run owns is locked where it is: a link at it, even the operator's own, leads the lock
// nowhere; waiting for it is as for a file.
TEST_F(FileLockTest, ANameIsLockedBesideItself) {
    stdfs::create_directory(dir_ / "elsewhere");
    stdfs::create_symlink(dir_ / "elsewhere" / "target", dir_ / "n1.restore");
    {
        const FileLock lock = FileLock::take_name(dir_ / "n1.restore");
        EXPECT_EQ(lock.path(), dir_ / ".n1.restore.lock");
        EXPECT_FALSE(FileLock::try_take(dir_ / "n1.restore").has_value());
        EXPECT_EQ(error_of([&] { FileLock::take_name(dir_ / "n1.restore", 200ms); }),
                  (dir_ / "n1.restore").string() + " is in use by another karvo run (still held after 200 ms)");
        // The lock of the file the link names is another one, beside that file.
        EXPECT_EQ(FileLock::take(dir_ / "n1.restore").path(), dir_ / "elsewhere" / ".target.lock");
    }
    EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"elsewhere", "n1.restore"}));
}

// A holder removes its lock file only while the name still holds the file it locked: one made there
// anew (after an operator removed the first) is the lock of the run that holds it now.
TEST_F(FileLockTest, ReleaseLeavesALockFileThatIsNoLongerItsOwn) {
    std::optional<FileLock> first = FileLock::take(dir_ / "a.toml");
    stdfs::remove(dir_ / ".a.toml.lock");
    const FileLock second = FileLock::take(dir_ / "a.toml");
    first.reset();
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{".a.toml.lock"});
    EXPECT_FALSE(FileLock::try_take(dir_ / "a.toml").has_value());
}

// What stands at the lock's name is not the lock's to follow or wait on.
TEST_F(FileLockTest, RefusesAPlantedLinkOrFifo) {
    stdfs::create_symlink(dir_ / "victim", dir_ / ".a.lock");
    ASSERT_EQ(::mkfifo((dir_ / ".b.lock").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { FileLock::take(dir_ / "a"); }),
              (dir_ / ".a.lock").string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(error_of([&] { FileLock::take(dir_ / "b"); }),
              (dir_ / ".b.lock").string() + ": not a regular file (a named pipe)");
    EXPECT_FALSE(stdfs::exists(dir_ / "victim"));
    EXPECT_EQ(error_of([&] { FileLock::take(dir_ / "missing" / "c"); }), "No such file or directory (os error 2)");
}

// Processes that each add one to a counter under the lock, many times at once: every addition
// counts. A waiter that took the lock of a file its holder had just removed would run beside the
// next holder, and additions would be lost.
TEST_F(FileLockTest, SerialisesReadModifyWriteAcrossProcesses) {
    const stdfs::path counter = dir_ / "counter";
    write_file_atomic(counter, "0");
    constexpr int kProcesses = 6;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                for (int i = 0; i < kRounds; ++i) {
                    const FileLock lock = FileLock::take(counter, 60s);
                    const int n = std::stoi(file_text(counter));
                    write_file_atomic(counter, std::to_string(n + 1));
                }
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(file_text(counter), std::to_string(kProcesses * kRounds));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"counter"});
}

// A user who may write a file but not its folder (root's folder, the user's own file) cannot make a
// lock file beside it, nor rename anything there: the runs meet on the file itself.
TEST_F(FileLockTest, AFolderWithoutRoomForALockLocksTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const stdfs::path file = dir_ / "shared.toml";
    std::ofstream(file) << "x";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const int status = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        const FileLock lock = FileLock::take(file);
        if (lock.path() != file) return 4;
        if (FileLock::try_take(file).has_value()) return 5;
        // No file and no room for its lock: the folder's refusal, as a write would meet it.
        if (error_of([&] { FileLock::take(dir_ / "absent.toml"); }) != "Permission denied (os error 13)") return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared.toml"});
    EXPECT_EQ(file_text(file), "x");
}

// An append-only folder (chattr +a) would take a lock file but never let it go: the runs meet on
// the file itself there, as in a folder with no room for one, and no name is left behind. A
// folder in it is locked as itself by any user but root, whose lock lies in a folder of its own.
TEST_F(FileLockTest, AnAppendOnlyFolderLocksTheFileAndKeepsNoName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const stdfs::path d = dir_ / "appending";
    stdfs::create_directories(d / "keys");
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);  // room for nobody's lock file, but for the flag
    ASSERT_EQ(::chown((d / "keys").c_str(), 65534, 65534), 0);
    const stdfs::path file = d / "node.toml";
    std::ofstream(file) << "x";
    const test_support::FileFlag appending(d, FS_APPEND_FL);
    if (!appending.refused().empty()) GTEST_SKIP() << appending.refused();
    {
        const FileLock lock = FileLock::take(file);
        EXPECT_EQ(lock.path(), file);
        EXPECT_FALSE(FileLock::try_take(file).has_value());
        EXPECT_EQ(error_of([&] { FileLock::take(file, 100ms); }),
                  file.string() + " is in use by another karvo run (still held after 100 ms)");
        // No file and no lock file that could go again: the folder's refusal, as a write meets it.
        EXPECT_EQ(error_of([&] { FileLock::take(d / "absent.toml"); }),
                  "Operation not permitted (os error 1)");
    }
    EXPECT_TRUE(FileLock::try_take(file).has_value());
    const int status = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        const FileLock lock =
            FileLock::take_folder(SafeDir::open(d / "keys"), d / "keys", dir_ / "never-made");
        return lock.path() == d / "keys" ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"keys", "node.toml"}));
    EXPECT_EQ(file_text(file), "x");
}

// A folder that runs change as a whole (a node's keys) is locked, as root, by what it is: every way
// to it (root's link, a trailing "/", a bind mount elsewhere) meets the one lock in root's own
// folder of locks, which the folder's owner can neither hold nor plant anything in; the lock goes
// with its holder.
TEST_F(FileLockTest, AsRootAFolderIsLockedByWhatItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "the locks of root's runs";
    if (const std::string why = test_support::why_no_private_mounts(); !why.empty()) GTEST_SKIP() << why;
    const stdfs::path keys = dir_ / "keys";
    stdfs::create_directories(keys);
    stdfs::create_directories(dir_ / "bound");
    stdfs::create_directories(dir_ / "run");
    stdfs::create_symlink(keys, dir_ / "via");
    ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);  // the node's folder, whose user may write it
    const stdfs::path locks = dir_ / "run" / "karvo-keys";
    const struct stat st = lstat_of(keys);
    const stdfs::path lock_file = locks / fmt::format("{}-{}.lock", st.st_dev, st.st_ino);
    const std::string answer = test_support::in_private_mounts([&] {
        test_support::bind_mount(keys, dir_ / "bound");
        const FileLock lock = FileLock::take_folder(SafeDir::open(keys), keys, locks);
        std::string out = lock.path() == lock_file ? "" : "locked at " + lock.path().string() + "\n";
        out += fmt::format("{:o} {:o}\n", mode_of(locks), mode_of(lock_file));
        for (const stdfs::path& way : {dir_ / "via", dir_ / "keys/", dir_ / "bound"})
            out += error_of([&] { FileLock::take_folder(SafeDir::open(way), way, locks, 100ms); }) + "\n";
        return out;
    });
    std::string expected = "700 600\n";
    for (const char* way : {"via", "keys/", "bound"})
        expected += (dir_ / way).string() + " is in use by another karvo run (still held after 100 ms)\n";
    EXPECT_EQ(answer, expected);
    EXPECT_TRUE(names_in(locks).empty());
    EXPECT_TRUE(names_in(keys).empty());
    EXPECT_EQ(FileLock::take_folder(SafeDir::open(dir_ / "via"), dir_ / "via", locks).path(), lock_file);
}

// The node's restore lock of the host: root makes its folder 0755 and the lock file 0644, so that
// another user's run opens that file and waits on the same flock; that user makes no file there.
// The lock file goes with the root run that made it.
TEST_F(FileLockTest, AsRootTheNodesRestoreLockIsOneEveryUserMeets) {
    if (::geteuid() != 0) GTEST_SKIP() << "the locks of root's runs";
    const stdfs::path locks = dir_ / "run" / "karvo-restore";
    stdfs::create_directories(dir_ / "run");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "run").c_str(), 0755);
    config::set_node_restore_locks_for_tests(locks);
    struct Reset {
        ~Reset() { config::set_node_restore_locks_for_tests({}); }
    } reset;
    const stdfs::path lock_file = locks / ".v1.restore.lock";
    {
        const FileLock held = config::take_node_restore_lock("v1");
        EXPECT_EQ(held.path(), lock_file);
        EXPECT_EQ(fmt::format("{:o} {:o}", mode_of(locks), mode_of(lock_file)), "755 644");
        // Another user: the lock is held (it opens the file, and waits), and no file of its own is made.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
            int code = 11;
            try {
                (void)FileLock::take_name_open_to_all(locks / "v1.restore", 50ms);
            } catch (const LockHeldError&) {
                code = 0;
            } catch (...) {
                code = 12;
            }
            try {
                (void)FileLock::take_name_open_to_all(locks / "v2.restore", 50ms);
                code = 13;
            } catch (const LockHeldError&) {
                code = 14;
            } catch (const IoError& e) {
                if (e.raw_os_error() != EACCES) code = 15;
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Kept for the next run of any user to meet on.
    EXPECT_EQ(names_in(locks), std::vector<std::string>{".v1.restore.lock"});
}

// Root's folder of locks and the lock in it are root's alone: another user's link or a FIFO at the
// lock's name is refused, never followed or waited on, and so is a folder of locks that another
// user owns or may write.
TEST_F(FileLockTest, AsRootTheFolderOfLocksIsRootsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the locks of root's runs";
    const stdfs::path keys = dir_ / "keys";
    stdfs::create_directories(keys);
    const stdfs::path locks = dir_ / "karvo-keys";
    const struct stat st = lstat_of(keys);
    const stdfs::path lock_file = locks / fmt::format("{}-{}.lock", st.st_dev, st.st_ino);
    const stdfs::path victim = dir_ / "victim";
    const struct {
        const char* row;
        std::function<void()> plant;
        std::string refusal;
    } rows[] = {
        {"another user's link at the lock's name",
         [&] {
             stdfs::create_symlink(victim, lock_file);
             ASSERT_EQ(::lchown(lock_file.c_str(), 65534, 65534), 0);
         },
         lock_file.string() + ": Too many levels of symbolic links (os error 40)"},
        {"a FIFO at the lock's name", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0); },
         lock_file.string() + ": not a regular file (a named pipe)"},
        {"a folder of locks of another user's", [&] { ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0); },
         locks.string() + " is owned by another user (uid 65534)"},
        {"a folder of locks its group may write", [&] { ASSERT_EQ(::chmod(locks.c_str(), 0770), 0); },
         locks.string() + " may be written by its group or others (mode 0770)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        stdfs::remove_all(locks);
        ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
        std::ofstream(victim) << "untouched";
        r.plant();
        EXPECT_EQ(error_of([&] { FileLock::take_folder(SafeDir::open(keys), keys, locks, 100ms); }), r.refusal);
        EXPECT_EQ(file_text(victim), "untouched");
        EXPECT_EQ(names_in(keys), std::vector<std::string>{});
    }
}

// As any other user, a folder is locked beside itself where the walk found it, as a file is: a link
// to it meets the same lock; in a folder where no lock file can be made, the folder itself is locked.
TEST_F(FileLockTest, AsAnotherUserAFolderIsLockedBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const stdfs::path mine = dir_ / "mine";
    stdfs::create_directories(mine / "keys");
    stdfs::create_directories(dir_ / "roots" / "keys");
    for (const stdfs::path& p : {mine, mine / "keys", dir_ / "roots" / "keys"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    const int status = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        stdfs::create_symlink(mine / "keys", mine / "via");
        const stdfs::path never = dir_ / "never-made";
        {
            const FileLock lock = FileLock::take_folder(SafeDir::open(mine / "keys"), mine / "keys", never);
            if (lock.path() != mine / ".keys.lock") return 4;
            if (error_of([&] { FileLock::take_folder(SafeDir::open(mine / "via"), mine / "via", never, 100ms); }) !=
                (mine / "via").string() + " is in use by another karvo run (still held after 100 ms)")
                return 5;
        }
        if (stdfs::exists(mine / ".keys.lock") || stdfs::exists(never)) return 6;
        // Root's folder around it takes no lock file of this user's.
        const stdfs::path held = dir_ / "roots" / "keys";
        const FileLock lock = FileLock::take_folder(SafeDir::open(held), held, never);
        if (lock.path() != held) return 7;
        if (error_of([&] { FileLock::take_folder(SafeDir::open(held), held, never, 100ms); }) !=
            held.string() + " is in use by another karvo run (still held after 100 ms)")
            return 8;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(dir_ / "roots"), std::vector<std::string>{"keys"});
}

}  // namespace
}  // namespace karvo
