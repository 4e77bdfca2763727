#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "base/cleanup.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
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

// A name's shape, part by part: the random part is six letters and digits, digits only digits,
// and text only itself (glob characters included).
TEST(BaseCleanup, AShapeMatchesExactlyItsMakersNames) {
    const TemporaryShape beside = TemporaryShape(TemporaryKind::File).text(".[x]*.karvo-").random();
    TemporaryShape stamped(TemporaryKind::File);
    stamped.text(".").any().text("-").digits(8).text("-").digits(6).text(".tar.gz.karvo-").random();
    const struct {
        const TemporaryShape& shape;
        std::string name;
        bool matches;
    } rows[] = {
        {beside, ".[x]*.karvo-aZ09bY", true},
        {beside, ".x1.karvo-aZ09bY", false},          // the glob characters are text
        {beside, ".[x]*.karvo-aZ09b", false},         // five
        {beside, ".[x]*.karvo-aZ09bY7", false},       // seven
        {beside, ".[x]*.karvo-aZ_9bY", false},        // not a letter or digit
        {beside, ".[x]*.tmp-aZ09bY", false},          // another maker's word
        {beside, "[x]*.karvo-aZ09bY", false},         // not hidden
        {stamped, ".n1-full-20240101-000000.tar.gz.karvo-Ab12Cd", true},
        {stamped, ".n-1-20240101-000000.tar.gz.karvo-Ab12Cd", true},
        {stamped, ".-20240101-000000.tar.gz.karvo-Ab12Cd", false},  // no id
        {stamped, ".n1-2024010a-000000.tar.gz.karvo-Ab12Cd", false},
        {stamped, ".n1-20240101-000000.tar.gz.Ab12Cd", false},      // rsync's
        {stamped, ".n1-20240101-000000.tar.gz.age.karvo-Ab12Cd", false},
    };
    for (const auto& row : rows) EXPECT_EQ(row.shape.matches(row.name), row.matches) << row.name;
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

// A sweep takes only what proves to be karvo's own and abandoned: the maker's exact shape and kind,
// this user's, 0600 with one link or 0700 with its marker, an hour old (a folder by its marker)
// and held by no run. Every look-alike stays, a link's target untouched.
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
    auto file = [&](const std::string& what, bool goes, const std::function<void(const fs::path&)>& change = {}) {
        const fs::path p = left_file(dir, file_prefix);
        if (change) change(p);
        rows.push_back({what, p, goes});
    };
    auto folder = [&](const std::string& what, bool goes, const std::function<void(const fs::path&)>& change = {}) {
        const fs::path p = left_folder(dir, folder_prefix);
        if (change) change(p);
        rows.push_back({what, p, goes});
    };
    auto planted = [&](const std::string& what, const std::string& name, bool is_folder, mode_t mode) {
        const fs::path p = dir / name;
        if (is_folder) {
            fs::create_directory(p);
            put(p / std::string(TEMPORARY_MARKER), "");
            ::chmod((p / std::string(TEMPORARY_MARKER)).c_str(), 0600);
        } else {
            put(p);
        }
        ::chmod(p.c_str(), mode);
        rows.push_back({what, p, false});
    };
    const fs::path marker(TEMPORARY_MARKER);

    file("a killed run's file", true);
    file("a file given another mode", false, [](const fs::path& p) { ::chmod(p.c_str(), 0644); });
    file("a file with a second link", false, [&](const fs::path& p) { fs::create_hard_link(p, scratch.path() / "second"); });
    folder("a killed run's folder, a link inside", true, [&](const fs::path& p) {
        fs::create_directories(p / "sub");
        put(p / "sub" / "f");
        fs::create_symlink(outside, p / "link");
    });
    folder("a folder without its marker", false, [&](const fs::path& p) { fs::remove(p / marker); });
    folder("a folder given another mode", false, [](const fs::path& p) { ::chmod(p.c_str(), 0755); });
    folder("a folder whose marker holds something", false, [&](const fs::path& p) { put(p / marker, "x"); });
    folder("a folder whose marker has another mode", false, [&](const fs::path& p) { ::chmod((p / marker).c_str(), 0644); });
    folder("a folder whose marker is a link", false, [&](const fs::path& p) {
        fs::remove(p / marker);
        fs::create_symlink(outside, p / marker);
    });
    planted("a file of the folders' shape", folder_prefix + "Ab12Cd", false, 0600);
    planted("a folder of the files' shape", file_prefix + "Ab12Cd", true, 0700);
    planted("a longer name", file_prefix + "Ab12Cd7", false, 0600);
    planted("another maker's word", ".a.tmp-Ab12Cd", false, 0600);
    fs::create_symlink(outside, dir / (file_prefix + "Li12nk"));
    rows.push_back({"a link of the shape", dir / (file_prefix + "Li12nk"), false});
    if (::geteuid() == 0) {
        file("another user's file", false, [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); });
        folder("another user's folder", false, [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); });
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) age(e.path(), two_hours);

    // Aged alike, but fresh by what the sweep judges: the file itself, a folder's marker.
    const fs::path fresh_file = left_file(dir, file_prefix);
    const fs::path fresh_folder = left_folder(dir, folder_prefix);
    age(fresh_folder, two_hours);
    // Held by a live run.
    CreatedFile held_file = create_unique_file(dir, file_prefix);
    CreatedFolder held_folder = create_unique_folder(dir, folder_prefix);
    for (const fs::path& p : {held_file.path, held_folder.path, held_folder.path / marker}) age(p, two_hours);

    const std::vector<TemporaryShape> shapes = {TemporaryShape(TemporaryKind::File).text(file_prefix).random(),
                                                TemporaryShape(TemporaryKind::Folder).text(folder_prefix).random()};
    sweep_stale_temporaries(dir, shapes);
    for (const Row& row : rows) EXPECT_EQ(!fs::exists(fs::symlink_status(row.path)), row.goes) << row.what;
    for (const fs::path& p : {fresh_file, fresh_folder, held_file.path, held_folder.path}) EXPECT_TRUE(fs::exists(p)) << p;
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
        testing::KilledBySignal(SIGKILL), "");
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

    // Look-alikes: an operator's names, karvo's older names, a right name at another mode or
    // without its marker, another target's.
    const struct {
        fs::path path;
        bool folder;
        mode_t mode;
    } look_alikes[] = {
        {tmp / "karvo-v0.1.0", true, 0700},
        {tmp / "karvo-backup", false, 0600},
        {tmp / "karvo-unit-Ab12Cd", true, 0700},
        {tmp / ".karvo-unit-Ab12Cd", true, 0700},  // no marker
        {tmp / ".karvo-Ab12Cd", false, 0644},
        {etc / ".config.toml.tmp-Ab12Cd", false, 0600},
        {etc / ".config.toml.karvo-Ab12Cd", false, 0644},
        {etc / ".other.toml.karvo-Ab12Cd", false, 0600},
    };
    for (const auto& l : look_alikes) {
        if (l.folder) {
            fs::create_directory(l.path);
            put(l.path / "part");
        } else {
            put(l.path);
        }
        ASSERT_EQ(::chmod(l.path.c_str(), l.mode), 0);
    }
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

// A run ended by SIGTERM: its child group goes, its temporaries go, and it ends by that signal.
TEST(BaseCleanupDeathTest, ASignalEndsTheChildrenAndRemovesTheTemporaries) {
    // A fresh process for the run (the test binary again, for this test alone): the registry and
    // its thread are its own. It finds its folder in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathTestFolder folder("KARVO_UNIT_SIGNAL_DIR", [](const fs::path& made) {
        ASSERT_EQ(::mkfifo((made / "started").c_str(), 0600), 0);
    });
    const fs::path base = folder.path();
    const ScopedVariable tmpdir("TMPDIR", base.string());
    const fs::path fifo = base / "started";
    const fs::path made = base / "made";
    EXPECT_EXIT(
        {
            const TempDir dir("unit-signal");
            const TempFile file;
            put(dir.path() / "inside");
            std::ofstream(made) << dir.path().string() << "\n" << file.path().string() << "\n";
            std::thread([&] {
                run(Command{.argv = {"sh", "-c", "sleep 300 & echo $! >" + fifo.string() + "; exec sleep 300"}});
            }).detach();
            const std::string pid = wait_for_line(fifo);
            std::ofstream(made, std::ios::app) << pid << "\n";
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        testing::KilledBySignal(SIGTERM), "");
    std::ifstream in(made);
    std::string dir, file;
    pid_t grandchild = 0;
    in >> dir >> file >> grandchild;
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(file));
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
