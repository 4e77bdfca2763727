#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "base/cleanup.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "file_text.hpp"
#include "scratch.hpp"

namespace karvo {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::ScratchDir;

void age(const fs::path& path, std::chrono::minutes by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void put(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// What a sweep takes: stale leftovers of its own pattern and kind, ours and held by no run. What a
// live run holds, what is fresh, a link (its target untouched), another kind or another user's
// file stays.
TEST(BaseCleanup, SweepTakesOnlyStaleUnheldLeftoversOfItsPattern) {
    const ScratchDir scratch;
    const fs::path dir = scratch.path() / "d";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(dir);
    put(outside, "keep me");
    const auto two_hours = std::chrono::minutes(120);

    put(dir / ".a.tmp-stale1");
    put(dir / ".a.tmp-fresh1");
    put(dir / ".a.tmp-held01");
    const int held_fd = ::open((dir / ".a.tmp-held01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    HeldTemporary held(dir / ".a.tmp-held01", TemporaryKind::File, held_fd);
    ::close(held_fd);
    fs::create_symlink(outside, dir / ".a.tmp-link01");
    fs::create_directory(dir / ".a.tmp-fold01");
    put(dir / ".a.tmp-toolong");
    put(dir / "b.tmp-other1");
    bool other_user = false;
    if (::geteuid() == 0) {
        put(dir / ".a.tmp-nobody");
        other_user = ::chown((dir / ".a.tmp-nobody").c_str(), 65534, 65534) == 0;
    }
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != ".a.tmp-fresh1") age(e.path(), two_hours);

    sweep_stale_temporaries(dir, ".a.tmp-??????", TemporaryKind::File);
    EXPECT_FALSE(fs::exists(dir / ".a.tmp-stale1"));
    for (const char* kept : {".a.tmp-fresh1", ".a.tmp-held01", ".a.tmp-fold01", ".a.tmp-toolong", "b.tmp-other1"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(dir / ".a.tmp-link01"));
    EXPECT_EQ(file_text(outside), "keep me");
    if (other_user) {
        EXPECT_TRUE(fs::exists(dir / ".a.tmp-nobody"));
    }

    // Once its run lets go, the held one is a leftover like any other.
    held.release();
    sweep_stale_temporaries(dir, ".a.tmp-??????", TemporaryKind::File);
    EXPECT_FALSE(fs::exists(dir / ".a.tmp-held01"));

    // A folder goes with what it holds, never through a link inside it.
    const fs::path folder = dir / "karvo-x-stale1";
    fs::create_directories(folder / "sub");
    put(folder / "sub" / "f");
    fs::create_symlink(scratch.path(), folder / "link");
    age(folder, two_hours);
    const fs::path live = dir / "karvo-x-live01";
    fs::create_directory(live);
    const HeldTemporary live_held(live, TemporaryKind::Folder);
    age(live, two_hours);
    sweep_stale_temporaries(dir, "karvo-x-??????", TemporaryKind::Folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(file_text(outside), "keep me");
    EXPECT_TRUE(fs::exists(dir / ".a.tmp-fold01"));

    // A name's glob characters match only themselves.
    put(dir / "[x]*.tmp-stale2");
    put(dir / "x1.tmp-stale2");
    age(dir / "[x]*.tmp-stale2", two_hours);
    age(dir / "x1.tmp-stale2", two_hours);
    sweep_stale_temporaries(dir, glob_escape("[x]*.tmp-") + "??????", TemporaryKind::File);
    EXPECT_FALSE(fs::exists(dir / "[x]*.tmp-stale2"));
    EXPECT_TRUE(fs::exists(dir / "x1.tmp-stale2"));
}

// Each maker sweeps what killed runs left of its own kind: a temporary folder or file of the same
// prefix an hour old goes; one a live run holds stays.
TEST(BaseCleanup, MakersSweepTheirOwnLeftovers) {
    const ScratchDir scratch;
    const char* old_tmpdir = ::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    {
        const TempDir live("karvo-unit");
        fs::create_directory(scratch.path() / "karvo-unit-killed");
        put(scratch.path() / "karvo-unit-afile1");
        for (const auto& e : fs::directory_iterator(scratch.path())) age(e.path(), std::chrono::minutes(61));
        const TempDir next("karvo-unit");
        EXPECT_FALSE(fs::exists(scratch.path() / "karvo-unit-killed"));
        EXPECT_TRUE(fs::exists(live.path()));
        EXPECT_TRUE(fs::exists(scratch.path() / "karvo-unit-afile1"));  // a file: TempFile's to sweep
        const TempFile file("karvo-unit");
        EXPECT_FALSE(fs::exists(scratch.path() / "karvo-unit-afile1"));
    }
    const fs::path target = scratch.path() / "config.toml";
    put(scratch.path() / ".config.toml.tmp-killed");
    age(scratch.path() / ".config.toml.tmp-killed", std::chrono::minutes(61));
    write_file_atomic(target, "new");
    EXPECT_FALSE(fs::exists(scratch.path() / ".config.toml.tmp-killed"));
    EXPECT_EQ(file_text(target), "new");
    if (old_tmpdir) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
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
    constexpr const char* kDirVariable = "KARVO_UNIT_SIGNAL_DIR";
    std::optional<ScratchDir> scratch;
    fs::path base;
    if (const char* given = ::getenv(kDirVariable)) {
        base = given;
    } else {
        scratch.emplace();
        base = scratch->path();
        ASSERT_EQ(::mkfifo((base / "started").c_str(), 0600), 0);
        ::setenv(kDirVariable, base.c_str(), 1);
        ::setenv("TMPDIR", base.c_str(), 1);
    }
    const fs::path fifo = base / "started";
    const fs::path made = base / "made";
    EXPECT_EXIT(
        {
            const TempDir dir("karvo-unit-signal");
            const TempFile file("karvo-unit-signal");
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
    ::unsetenv("TMPDIR");
    ::unsetenv(kDirVariable);
}

}  // namespace
}  // namespace karvo
