#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/cleanup.hpp"
#include "base/file_lock.hpp"
#include "base/process.hpp"
#include "base/temporary.hpp"
#include "few_descriptors.hpp"
#include "file_text.hpp"
#include "scratch.hpp"

namespace karvo {
namespace {

namespace fs = std::filesystem;
using test_support::DeathTestFolder;
using test_support::file_text;
using test_support::ScopedVariable;
using test_support::ScratchDir;

void age(const fs::path& path, std::chrono::minutes by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void put(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// The name a maker draws with `prefix` in `dir`, the file it made there removed again: names are
// taken from the makers, so that a right one is right by their hand, not by the test's.
std::string drawn_name(const fs::path& dir, const std::string& prefix) {
    CreatedFile f = create_unique_file(dir, prefix);
    ::close(f.fd);
    f.held.release();
    fs::remove(f.path);
    return f.path.filename().string();
}

// `name` with its character at `at` (from the end, 1 the last) changed to `to`, or to another
// letter when it is `to` already.
std::string with_changed(std::string name, std::size_t at, char to = 'q') {
    char& c = name[name.size() - at];
    c = c == to ? 'r' : to;
    return name;
}

// The first of `names` whose check does not hold: a name whose random letters or prefix changed
// keeps a check by chance one time in 3844, and such a name would prove nothing.
std::string first_unchecked(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        const std::size_t at = n.size() - TEMPORARY_CHECK_LENGTH;
        if (temporary_name_check(n.substr(0, at)) != n.substr(at)) return n;
    }
    ADD_FAILURE() << "every name kept its check";
    return {};
}

// A name's shape, part by part: the random part is twelve letters and digits whose last two are the
// check of all the name before them, digits only digits, and text only itself (glob characters
// included).
TEST(BaseCleanup, AShapeMatchesExactlyItsMakersNames) {
    const ScratchDir scratch;
    const fs::path dir = scratch.path();
    const std::string prefix = ".[x]*.karvo-";
    const TemporaryShape beside = unique_name_shape(TemporaryKind::File, prefix);
    TemporaryShape stamped(TemporaryKind::File);
    stamped.text(".").any().text("-").digits(8).text("-").digits(6).text(".tar.gz.karvo-").random();
    const std::string made = drawn_name(dir, prefix);
    const std::string random = made.substr(prefix.size());
    ASSERT_EQ(random.size(), TEMPORARY_RANDOM_LENGTH) << made;
    const std::string archive = drawn_name(dir, ".n1-full-20240101-000000.tar.gz.karvo-");
    const struct {
        const TemporaryShape& shape;
        std::string name;
        bool matches;
    } rows[] = {
        {beside, made, true},
        {beside, with_changed(made, 1), false},  // a wrong check
        {beside, with_changed(made, 2), false},
        {beside,
         first_unchecked(
             {with_changed(made, 3, 'q'), with_changed(made, 3, 's'), with_changed(made, 3, 'u')}),
         false},                                           // a random letter changed
        {beside, made.substr(0, made.size() - 1), false},  // eleven
        {beside, made + "7", false},                       // thirteen
        {beside, prefix + "_" + random.substr(1), false},  // not a letter or digit
        {beside, prefix + random.substr(0, 6), false},     // an older karvo's six, no check
        {beside, prefix + "backup", false},                // an operator's copy
        {beside, drawn_name(dir, ".x1.karvo-"), false},    // the glob characters are text
        {beside, drawn_name(dir, ".[x]*.tmp-"), false},    // another maker's word
        {beside, made.substr(1), false},                   // not hidden
        {stamped, archive, true},
        {stamped, drawn_name(dir, ".n-1-20240101-000000.tar.gz.karvo-"), true},
        // The random part of another name: the check holds over the name it was drawn for.
        {stamped,
         first_unchecked({".n2-full-20240101-000000.tar.gz.karvo-" + archive.substr(archive.size() - 12),
                          ".n3-full-20240101-000000.tar.gz.karvo-" + archive.substr(archive.size() - 12),
                          ".n4-full-20240101-000000.tar.gz.karvo-" + archive.substr(archive.size() - 12)}),
         false},
        {stamped, drawn_name(dir, ".-20240101-000000.tar.gz.karvo-"), false},  // no id
        {stamped, drawn_name(dir, ".n1-2024010a-000000.tar.gz.karvo-"), false},
        {stamped, drawn_name(dir, ".n1-20240101-000000.tar.gz."), false},  // rsync's
        {stamped, drawn_name(dir, ".n1-20240101-000000.tar.gz.age.karvo-"), false},
    };
    for (const auto& row : rows) EXPECT_EQ(row.shape.matches(row.name), row.matches) << row.name;
    EXPECT_TRUE(fs::is_empty(dir));
}

// What a killed run leaves of a file made by create_unique_file: the file, no longer held.
fs::path left_file(const fs::path& dir, const std::string& prefix) {
    CreatedFile f = create_unique_file(dir, prefix);
    ::close(f.fd);
    return f.path;
}

// The same of a folder made by create_unique_folder, with a part written in it.
fs::path left_folder(const fs::path& dir, const std::string& prefix) {
    const CreatedFolder f = create_unique_folder(dir, prefix);
    put(f.path / "part", "partial");
    return f.path;
}

// What a run killed while it held a lock leaves of it: the lock file as FileLock made it, no
// longer held (the child ends without letting go, as a kill ends it).
fs::path left_lock(const fs::path& target) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const FileLock lock = FileLock::take(target);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lock_file_for(target);
}

// A sweep takes only what proves to be karvo's own and abandoned: the maker's exact shape and kind,
// its check holding whatever the mode, this user's, one link or its marker, an hour old (a folder
// by its marker) and held by no run. A shape without a random part asks for the status karvo gives
// what it makes there: a 0700 folder with its marker, a lock file as FileLock makes it (empty,
// 0600). Every look-alike stays, a link's target untouched.
TEST(BaseCleanup, SweepTakesOnlyKarvosOwnStaleUnheldLeftovers) {
    const ScratchDir scratch;
    const fs::path dir = scratch.path() / "d";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(dir);
    put(outside, "keep me");
    const auto two_hours = std::chrono::minutes(120);
    const std::string file_prefix = ".a.karvo-";
    const std::string folder_prefix = ".karvo-x-";

    struct Row {
        std::string what;
        fs::path path;
        bool goes;
    };
    std::vector<Row> rows;
    auto file = [&](const std::string& what, bool goes,
                    const std::function<void(const fs::path&)>& change = {}) {
        const fs::path p = left_file(dir, file_prefix);
        if (change) change(p);
        rows.push_back({what, p, goes});
    };
    auto folder = [&](const std::string& what, bool goes,
                      const std::function<void(const fs::path&)>& change = {}) {
        const fs::path p = left_folder(dir, folder_prefix);
        if (change) change(p);
        rows.push_back({what, p, goes});
    };
    // A look-alike planted at `name`: a file, or a folder holding a temporary's marker.
    auto planted = [&](const std::string& what, const std::string& name, bool is_folder, mode_t mode) {
        const fs::path p = dir / name;
        if (is_folder) {
            fs::create_directory(p);
            const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            mark_temporary_folder(fd.get());
        } else {
            put(p);
        }
        ::chmod(p.c_str(), mode);
        rows.push_back({what, p, false});
    };
    auto lock = [&](const std::string& what, const std::string& target, bool goes,
                    const std::function<void(const fs::path&)>& change = {}) {
        const fs::path p = left_lock(dir / target);
        if (change) change(p);
        rows.push_back({what, p, goes});
    };
    // A leftover made at `made`, then renamed by hand to `to`.
    auto moved = [&](const std::string& what, const fs::path& made, const fs::path& to, bool goes) {
        fs::rename(made, to);
        rows.push_back({what, to, goes});
    };
    const fs::path marker(TEMPORARY_MARKER);

    file("a killed run's file", true);
    file("a file killed once it had its final mode", true, [](const fs::path& p) {
        put(p, "whole");
        ::chmod(p.c_str(), 0755);
    });
    file("a file with a second link", false,
         [&](const fs::path& p) { fs::create_hard_link(p, scratch.path() / "second"); });
    const fs::path file_made = left_file(dir, file_prefix);
    moved("a file whose check is wrong", file_made, with_changed(file_made.string(), 1), false);
    const fs::path longer_made = left_file(dir, file_prefix);
    moved("a file of a longer name", longer_made, longer_made.string() + "7", false);
    folder("a killed run's folder, a link inside", true, [&](const fs::path& p) {
        fs::create_directories(p / "sub");
        put(p / "sub" / "f");
        fs::create_symlink(outside, p / "link");
    });
    folder("a folder given another mode", true, [](const fs::path& p) { ::chmod(p.c_str(), 0755); });
    folder("a folder without its marker", false, [&](const fs::path& p) { fs::remove(p / marker); });
    folder("a folder whose marker holds something", false, [&](const fs::path& p) { put(p / marker, "x"); });
    folder("a folder whose marker has another mode", false,
           [&](const fs::path& p) { ::chmod((p / marker).c_str(), 0644); });
    folder("a folder whose marker is a link", false, [&](const fs::path& p) {
        fs::remove(p / marker);
        fs::create_symlink(outside, p / marker);
    });
    const fs::path folder_made = left_folder(dir, folder_prefix);
    moved("a folder whose check is wrong", folder_made, with_changed(folder_made.string(), 2), false);
    // A maker killed between its mkdirat and its marker leaves its folder empty, 0700 less the umask:
    // it goes by rmdir alone, while anything more than that stays.
    auto unmarked = [&](const fs::path& p) {
        fs::remove(p / "part");
        fs::remove(p / marker);
        return p;
    };
    folder("a folder killed before its marker", true, [&](const fs::path& p) { unmarked(p); });
    folder("a folder killed before its marker, 0500 by umask 0277", true,
           [&](const fs::path& p) { ::chmod(unmarked(p).c_str(), 0700 & ~0277); });
    folder("an unmarked folder holding a file", false, [&](const fs::path& p) { put(unmarked(p) / "f"); });
    folder("an unmarked folder of mode 0755", false,
           [&](const fs::path& p) { ::chmod(unmarked(p).c_str(), 0755); });
    const fs::path unmarked_made = unmarked(left_folder(dir, folder_prefix));
    moved("an unmarked folder whose check is wrong", unmarked_made, with_changed(unmarked_made.string(), 2),
          false);
    const std::string file_name = drawn_name(dir, file_prefix);
    planted("a file of the folders' shape", drawn_name(dir, folder_prefix), false, 0600);
    planted("a folder of the files' shape", file_name, true, 0700);
    planted("an older karvo's six characters", file_prefix + file_name.substr(file_prefix.size(), 6), false,
            0600);
    planted("an operator's copy", file_prefix + "backup", false, 0600);
    planted("another maker's word", drawn_name(dir, ".a.tmp-"), false, 0600);
    const std::string link_name = drawn_name(dir, file_prefix);
    fs::create_symlink(outside, dir / link_name);
    rows.push_back({"a link of the shape", dir / link_name, false});
    // Shapes without a random part: what stands there shows itself karvo's by its status alone.
    moved("a marked folder of a fixed name", left_folder(dir, folder_prefix), dir / "stage-01", true);
    moved("a marked folder of a fixed name, another mode", left_folder(dir, folder_prefix), dir / "stage-02",
          false);
    moved("an unmarked folder of a fixed name", unmarked(left_folder(dir, folder_prefix)), dir / "stage-03",
          false);
    ::chmod((dir / "stage-02").c_str(), 0755);
    lock("a killed holder's lock file", "l1", true);
    lock("a lock file holding text", "l2", false, [](const fs::path& p) { put(p, "pid 4242"); });
    lock("a lock file of another mode", "l3", false, [](const fs::path& p) { ::chmod(p.c_str(), 0644); });
    lock("a lock file with a second link", "l4", false,
         [&](const fs::path& p) { fs::create_hard_link(p, scratch.path() / "lock-link"); });
    if (::geteuid() == 0) {
        file("another user's file", false,
             [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); });
        folder("another user's folder", false,
               [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); });
        folder("another user's unmarked folder", false,
               [&](const fs::path& p) { ASSERT_EQ(::chown(unmarked(p).c_str(), 65534, 65534), 0); });
        lock("another user's lock file", "l5", false,
             [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); });
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) age(e.path(), two_hours);

    // Aged alike, but fresh by what the sweep judges: the file itself, a folder's marker.
    const fs::path fresh_file = left_file(dir, file_prefix);
    const fs::path fresh_folder = left_folder(dir, folder_prefix);
    const fs::path fresh_lock = left_lock(dir / "l6");
    const fs::path fresh_unmarked = left_folder(dir, folder_prefix);
    fs::remove(fresh_unmarked / "part");
    fs::remove(fresh_unmarked / marker);
    age(fresh_folder, two_hours);
    // Held by a live run.
    CreatedFile held_file = create_unique_file(dir, file_prefix);
    CreatedFolder held_folder = create_unique_folder(dir, folder_prefix);
    std::optional<FileLock> held_lock = FileLock::take(dir / "l7");
    for (const fs::path& p : {held_file.path, held_folder.path, held_folder.path / marker, held_lock->path()})
        age(p, two_hours);

    const std::vector<TemporaryShape> shapes = {
        unique_name_shape(TemporaryKind::File, file_prefix),
        unique_name_shape(TemporaryKind::Folder, folder_prefix),
        std::move(TemporaryShape(TemporaryKind::Folder).text("stage-").digits(2)),
        std::move(TemporaryShape(TemporaryKind::File).text(".l").digits(1).text(".lock"))};
    sweep_stale_temporaries(dir, shapes);
    for (const Row& row : rows) EXPECT_EQ(!fs::exists(fs::symlink_status(row.path)), row.goes) << row.what;
    for (const fs::path& p : {fresh_file, fresh_folder, fresh_lock, fresh_unmarked, held_file.path,
                              held_folder.path, held_lock->path()})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(file_text(outside), "keep me");

    // Once its run lets go, a held one is a leftover like any other.
    held_file.held.release();
    ::close(held_file.fd);
    held_folder.held.release();
    held_folder.fd = UniqueFd();
    sweep_stale_temporaries(dir, shapes);
    EXPECT_FALSE(fs::exists(held_file.path));
    EXPECT_FALSE(fs::exists(held_folder.path));
    EXPECT_TRUE(fs::exists(fresh_file));
}

// Each maker sweeps what its own runs killed outright left, and nothing else: a run of the test
// binary makes a TempFile, a TempDir and a StagedFile and is killed by SIGKILL; aged an hour, each
// leftover goes at its maker's next use, while the look-alikes beside them stay.
TEST(BaseCleanupDeathTest, MakersSweepWhatTheirKilledRunsLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathTestFolder folder("KARVO_UNIT_KILLED_DIR", [](const fs::path& made) {
        fs::create_directories(made / "tmp");
        fs::create_directories(made / "etc");
    });
    const fs::path base = folder.path();
    const fs::path tmp = base / "tmp";
    const ScopedVariable tmpdir("TMPDIR", tmp.string());
    const fs::path etc = base / "etc";
    const fs::path target = etc / "config.toml";
    const fs::path made = base / "made";
    EXPECT_EXIT(
        {
            const TempFile file;
            const TempDir dir("unit");
            put(dir.path() / "part", "partial");
            const StagedFile staged(target, "new");
            std::ofstream(made) << file.path().string() << "\n" << dir.path().string() << "\n";
            ::kill(::getpid(), SIGKILL);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::ifstream in(made);
    std::string file_left, dir_left;
    in >> file_left >> dir_left;
    ASSERT_TRUE(fs::exists(file_left));
    ASSERT_TRUE(fs::exists(fs::path(dir_left) / "part"));
    std::vector<fs::path> staged_left;
    for (const auto& e : fs::directory_iterator(etc)) staged_left.push_back(e.path());
    ASSERT_EQ(staged_left.size(), 1u);
    EXPECT_TRUE(temporary_shape_beside("config.toml").matches(staged_left[0].filename().string()))
        << staged_left[0];

    // Look-alikes: an operator's names, karvo's older names of six characters, a right name with
    // a wrong check, without its marker or with a second link, another target's. The right names
    // are drawn by the makers.
    const std::string staged_name = staged_left[0].filename().string();
    const std::string staged_prefix = temporary_prefix_beside("config.toml");
    const struct {
        fs::path path;
        bool folder;
    } look_alikes[] = {
        {tmp / "karvo-v0.1.0", true},
        {tmp / "karvo-backup", false},
        {tmp / drawn_name(tmp, "karvo-unit-"), true},   // not hidden
        {tmp / drawn_name(tmp, ".karvo-unit-"), true},  // no marker
        {tmp / drawn_name(tmp, ".karvo-"), false},      // a second link, below
        {etc / drawn_name(etc, ".config.toml.tmp-"), false},
        {etc / with_changed(staged_name, 1), false},
        {etc / (staged_prefix + staged_name.substr(staged_prefix.size(), 6)), false},
        {etc / (staged_prefix + "backup"), false},
        {etc / drawn_name(etc, temporary_prefix_beside("other.toml")), false},
    };
    for (const auto& l : look_alikes) {
        if (l.folder) {
            fs::create_directory(l.path);
            put(l.path / "part");
        } else {
            put(l.path);
        }
        ASSERT_EQ(::chmod(l.path.c_str(), l.folder ? 0700 : 0600), 0);
    }
    fs::create_hard_link(look_alikes[4].path, base / "second-link");
    for (const fs::path& d : {tmp, etc})
        for (const auto& e : fs::recursive_directory_iterator(d)) age(e.path(), std::chrono::minutes(61));

    {
        const TempFile next;
        EXPECT_FALSE(fs::exists(file_left));
        EXPECT_TRUE(fs::exists(dir_left));  // a folder: TempDir's to sweep
    }
    {
        const TempDir next("unit");
        EXPECT_FALSE(fs::exists(dir_left));
    }
    write_file_atomic(target, "newer");
    EXPECT_FALSE(fs::exists(staged_left[0]));
    EXPECT_EQ(file_text(target), "newer");
    for (const auto& l : look_alikes) EXPECT_TRUE(fs::exists(l.path)) << l.path;
}

// Reads a line from a FIFO that a child of the run writes once it is there.
std::string wait_for_line(const fs::path& fifo) {
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    return line;
}

// A signal during held work is a cleanup under way from the moment it is noted, before the
// cleanup thread wakes: work that ends right after it waits for the signal's end, and karvo ends
// by the signal, never by its own exit as if the signal had not come.
TEST(BaseCleanupDeathTest, ASignalNotedDuringHeldWorkEndsKarvoEvenIfTheWorkEndsFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                const HeldWork held;
                ::raise(SIGINT);
                if (!cleanup_under_way()) std::_Exit(3);
            }
            wait_if_cleanup_under_way();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// Where no cleanup thread could be started (no descriptor left for its wake-up), held work leaves
// SIGQUIT its default action, as the other end signals keep theirs: a handler would note it for no
// one, and the run would go on as if it had never come.
TEST(BaseCleanupDeathTest, HeldWorkWithoutACleanupThreadLeavesSigquitItsDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const struct rlimit no_core {};
            ::setrlimit(RLIMIT_CORE, &no_core);
            const test_support::FewDescriptors none(0);
            const HeldWork held;
            ::raise(SIGQUIT);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGQUIT), "");
}

// Where the cleanup thread runs, held work takes SIGQUIT for its own time alone: during the work a
// SIGQUIT is a cleanup under way that waits for the work, takes a temporary made meanwhile and ends
// karvo by SIGQUIT; once the work is over SIGQUIT has its default action again.
TEST(BaseCleanupDeathTest, HeldWorkTakesSigquitForItsOwnTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathTestFolder folder("KARVO_UNIT_QUIT_DIR");
    const ScopedVariable tmpdir("TMPDIR", folder.path().string());
    const fs::path made = folder.path() / "made";
    EXPECT_EXIT(
        {
            const struct rlimit no_core {};
            ::setrlimit(RLIMIT_CORE, &no_core);
            {
                const HeldWork held;
                ::raise(SIGQUIT);
                if (!cleanup_under_way()) std::_Exit(3);
                // Never ended by the work: the cleanup's to remove.
                const TempFile* late = new TempFile;
                std::ofstream(made) << late->path().string() << "\n";
            }
            wait_if_cleanup_under_way();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGQUIT), "");
    std::string late;
    std::ifstream(made) >> late;
    ASSERT_FALSE(late.empty());
    EXPECT_FALSE(fs::exists(late));
    EXPECT_EXIT(
        {
            { const HeldWork held; }
            struct sigaction now {};
            if (::sigaction(SIGQUIT, nullptr, &now) != 0) std::_Exit(3);
            std::_Exit(now.sa_handler == SIG_DFL && (now.sa_flags & SA_SIGINFO) == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Held work's own children never wait for the cleanup that waits for the work: a child running as
// the signal comes ends into the work, which sees the cleanup under way; none starts after it (the
// start fails as the work's own steps stop); the work ends, and karvo by the signal.
TEST(BaseCleanupDeathTest, HeldWorksChildrenNeitherStartNorEndIntoTheWaitOfItsCleanup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            watch_end_signals();
            {
                const HeldWork held;
                const Output ran =
                    run(Command{.argv = {"/bin/sh", "-c", "kill -INT $PPID"}, .timeout = TOOL_LIMIT});
                if (!ran.status.success() || !cleanup_under_way()) std::_Exit(3);
                try {
                    run(Command{.argv = {"/bin/true"}, .timeout = TOOL_LIMIT});
                    std::_Exit(4);
                } catch (const IoError&) {
                }
            }
            wait_if_cleanup_under_way();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// Held work's child, a query the work waits on, is ended by the cleanup as the signal comes, not
// at its own limit (here an hour: waiting for it would hang the test): the work sees the cleanup
// under way and ends, and karvo by the signal.
TEST(BaseCleanupDeathTest, HeldWorksChildIsEndedAtTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            watch_end_signals();
            {
                const HeldWork held;
                try {
                    run(Command{.argv = {"/bin/sh", "-c", "kill -INT $PPID; exec sleep 3600"},
                                .timeout = std::chrono::hours(1)});
                } catch (const IoError&) {
                }
                if (!cleanup_under_way()) std::_Exit(3);
            }
            wait_if_cleanup_under_way();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// A signal in a held window (HeldSignals) waits for the window's end: no cleanup begins, the step's
// children start and end as without it, and a second signal is held too. The first says so in one
// line, the second says nothing. Released, the first is due: the run goes on to say what it did, and
// ends by that signal once it asks. The end signals and the others karvo holds only in a window
// (Ctrl-\ among them) alike.
TEST(BaseCleanupDeathTest, ASignalInAHeldWindowWaitsForItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGPWR, SIGSTKFLT}) {
        SCOPED_TRACE(signal_name(sig));
        const std::string held = std::string(signal_name(sig)) + " held: the step ends at its end\n";
        EXPECT_EXIT(
            {
                // A core of SIGQUIT's would be left behind.
                const rlimit no_core{};
                ::setrlimit(RLIMIT_CORE, &no_core);
                watch_end_signals();
                {
                    HeldSignals window(std::chrono::hours(1), "the step ends at its end");
                    ::raise(sig);
                    const Output ran = run(Command{.argv = {"/bin/sh", "-c", "kill -HUP $PPID; echo ran"},
                                                   .timeout = TOOL_LIMIT});
                    if (!ran.status.success() || ran.out != "ran\n") std::_Exit(3);
                    if (cleanup_under_way() || held_signal() != sig) std::_Exit(4);
                    window.release();
                }
                if (cleanup_under_way() || held_signal() != sig) std::_Exit(5);
                std::fputs("reported\n", stderr);
                end_run_if_signal_due();
                std::_Exit(0);
            },
            ::testing::KilledBySignal(sig), ::testing::Truly([&](const std::string& err) {
                const std::size_t at = err.find(held);
                return at != std::string::npos &&
                       err.find(" held: ", at + held.size()) == std::string::npos &&
                       err.find("reported\n", at) != std::string::npos;
            }));
    }
    // Without a signal, a released window leaves nothing due, and gives the signals it took back
    // their default action; one ignored before it stays ignored, and raised in it does nothing.
    EXPECT_EXIT(
        {
            watch_end_signals();
            ::signal(SIGUSR2, SIG_IGN);
            {
                HeldSignals window(std::chrono::hours(1), "not said");
                ::raise(SIGUSR2);
                window.release();
            }
            end_run_if_signal_due();
            struct sigaction quit {};
            struct sigaction usr2 {};
            ::sigaction(SIGQUIT, nullptr, &quit);
            ::sigaction(SIGUSR2, nullptr, &usr2);
            std::_Exit(held_signal() == 0 && quit.sa_handler == SIG_DFL && usr2.sa_handler == SIG_IGN ? 0
                                                                                                      : 3);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("held")));
}

// A held signal acts at once where the window goes unreleased (its step failed), the temporaries
// removed as by any end signal; and where the window outlives its limit, it acts then.
TEST(BaseCleanupDeathTest, AHeldSignalActsWhenItsStepFailsOrOutlivesItsLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathTestFolder folder("KARVO_UNIT_HELD_DIR");
    const ScopedVariable tmpdir("TMPDIR", folder.path().string());
    const fs::path made = folder.path() / "made";
    EXPECT_EXIT(
        {
            watch_end_signals();
            const TempFile* temporary = new TempFile;
            std::ofstream(made) << temporary->path().string() << "\n";
            {
                const HeldSignals window(std::chrono::hours(1), "the step ends at its end");
                ::raise(SIGHUP);
                if (cleanup_under_way()) std::_Exit(3);
            }
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGHUP), "");
    std::string temporary;
    std::ifstream(made) >> temporary;
    ASSERT_FALSE(temporary.empty());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EXIT(
        {
            watch_end_signals();
            const HeldSignals window(std::chrono::milliseconds(50), "the step ends at its end");
            ::raise(SIGINT);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// A run ended by SIGTERM: its child group goes, its temporaries go, and it ends by that signal.
TEST(BaseCleanupDeathTest, ASignalEndsTheChildrenAndRemovesTheTemporaries) {
    // A fresh process for the run (the test binary again, for this test alone): the registry and
    // its thread are its own. It finds its folder in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathTestFolder folder("KARVO_UNIT_SIGNAL_DIR", [](const fs::path& made) {
        ASSERT_EQ(::mkfifo((made / "started").c_str(), 0600), 0);
        put(made / ".theirs.toml.lock", "another tool's lock");
        ::chmod((made / ".theirs.toml.lock").c_str(), 0600);
    });
    const fs::path base = folder.path();
    const ScopedVariable tmpdir("TMPDIR", base.string());
    const fs::path fifo = base / "started";
    const fs::path made = base / "made";
    EXPECT_EXIT(
        {
            const TempDir dir("unit-signal");
            const TempFile file;
            // Its own lock file goes with it; another's at a lock's name is locked and kept.
            const FileLock own = FileLock::take(base / "own.toml");
            const FileLock theirs = FileLock::take(base / "theirs.toml");
            put(dir.path() / "inside");
            std::ofstream(made) << dir.path().string() << "\n" << file.path().string() << "\n";
            std::thread([&] {
                run(Command{
                    .argv = {"sh", "-c", "sleep 300 & echo $! >" + fifo.string() + "; exec sleep 300"}});
            }).detach();
            const std::string pid = wait_for_line(fifo);
            std::ofstream(made, std::ios::app) << pid << "\n";
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
    std::ifstream in(made);
    std::string dir, file;
    pid_t grandchild = 0;
    in >> dir >> file >> grandchild;
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(base / ".own.toml.lock"));
    EXPECT_EQ(file_text(base / ".theirs.toml.lock"), "another tool's lock");
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) {
            std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            gone = text.find(") Z") != std::string::npos;
        }
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "pid " << grandchild;
}

}  // namespace
}  // namespace karvo
