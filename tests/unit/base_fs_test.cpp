#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "scratch.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;

class BaseFs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.emplace("karvo-base-fs").path();
        old_umask_ = umask(022);
        // Tests point TMPDIR elsewhere, or unset it; the rest of the run keeps its own.
        const char* tmpdir = std::getenv("TMPDIR");
        tmpdir_.emplace("TMPDIR", tmpdir ? tmpdir : "");
    }
    void TearDown() override {
        tmpdir_.reset();
        umask(old_umask_);
        scratch_.reset();
    }
    static mode_t mode_of(const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    static std::vector<std::string> entries_of(const stdfs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(d)) names.push_back(e.path().filename().string());
        return names;
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), {})); }

    std::optional<test_support::ScratchDir> scratch_;
    std::optional<test_support::ScopedVariable> tmpdir_;
    stdfs::path dir_;
    mode_t old_umask_ = 022;
};

TEST_F(BaseFs, ExplicitModeIgnoresUmask) {
    const stdfs::path secret = dir_ / "secret";
    umask(0);
    write_file_atomic(secret, "key", 0600);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(test_support::file_text(secret), "key");

    const stdfs::path shared = dir_ / "shared";
    umask(077);
    write_file_atomic(shared, "x", 0644);
    EXPECT_EQ(mode_of(shared), 0644u);
    // An explicit mode also replaces the mode of an existing file.
    write_file_atomic(shared, "y", 0600);
    EXPECT_EQ(mode_of(shared), 0600u);
}

TEST_F(BaseFs, WithoutModeKeepsExistingOrUsesUmask) {
    const stdfs::path fresh = dir_ / "fresh";
    umask(027);
    write_file_atomic(fresh, "one");
    EXPECT_EQ(mode_of(fresh), 0640u);

    ASSERT_EQ(chmod(fresh.c_str(), 0604), 0);
    write_file_atomic(fresh, "two");
    EXPECT_EQ(mode_of(fresh), 0604u);
    EXPECT_EQ(test_support::file_text(fresh), "two");
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(BaseFs, FailureLeavesTargetAndNoTemporary) {
    try {
        write_file_atomic(dir_ / "missing" / "file", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }

    const stdfs::path target = dir_ / "a-directory";
    stdfs::create_directory(target);
    stdfs::path inside = target / "kept";
    write_file_atomic(inside, "content");
    EXPECT_THROW(write_file_atomic(target, "x"), IoError);
    EXPECT_TRUE(stdfs::is_directory(target));
    EXPECT_EQ(test_support::file_text(inside), "content");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(BaseFs, StagedFilesReplaceTogetherOrNotAtAll) {
    const stdfs::path a = dir_ / "a";
    const stdfs::path b = dir_ / "b";
    write_file_atomic(a, "old a");
    {
        StagedFile staged_a(a, "new a");
        EXPECT_EQ(test_support::file_text(a), "old a");  // nothing visible before the commit
        EXPECT_THROW(StagedFile(dir_ / "missing" / "b", "new b"), IoError);
    }  // not committed: the temporary file goes
    EXPECT_EQ(test_support::file_text(a), "old a");
    EXPECT_EQ(entries(), 1u);

    StagedFile staged_a(a, "new a");
    StagedFile staged_b(b, "new b", 0600);
    staged_a.commit();
    staged_b.commit();
    EXPECT_EQ(test_support::file_text(a), "new a");
    EXPECT_EQ(mode_of(b), 0600u);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(BaseFs, BoundedReadTakesRegularFilesOnly) {
    const stdfs::path file = dir_ / "f";
    write_file_atomic(file, "12345");
    EXPECT_EQ(read_regular_file(file, 5), "12345");
    EXPECT_EQ(read_regular_file("/proc/sys/kernel/ostype", 100), "Linux\n");  // size 0 under /proc

    const stdfs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A file that says it holds 2 GiB (all hole) is refused by its size, unread.
    const stdfs::path huge = dir_ / "huge";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    const stdfs::path link = dir_ / "link";
    stdfs::create_symlink(file, link);
    const stdfs::path dangling = dir_ / "dangling";
    stdfs::create_symlink(dir_ / "none", dangling);
    struct Case {
        stdfs::path path;
        std::size_t max;
        Links links;
        const char* message;  // empty: read
    };
    const Case cases[] = {
        {file, 4, Links::Follow, "file is larger than 4 bytes"},
        {huge, MAX_DATA_FILE_BYTES, Links::Follow, "file is larger than 67108864 bytes"},
        {fifo, 100, Links::Follow, "not a regular file (a named pipe)"},  // refused at once, never waited on
        {"/dev/zero", 100, Links::Follow, "not a regular file (a character device)"},
        {dir_, 100, Links::Follow, "Is a directory (os error 21)"},
        {dir_ / "none", 100, Links::Follow, "No such file or directory (os error 2)"},
        {link, 100, Links::Follow, ""},
        {link, 100, Links::Refuse, "Too many levels of symbolic links (os error 40)"},
        {dangling, 100, Links::Refuse, "Too many levels of symbolic links (os error 40)"},
        {dangling, 100, Links::Follow, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.links == Links::Refuse ? " refusing links" : ""));
        try {
            EXPECT_EQ(read_regular_file(c.path, c.max, c.links), "12345");
            EXPECT_EQ(read_config_file(c.path, c.max, c.links), "12345");
            EXPECT_STREQ(c.message, "");
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // The stream opens give the same verdict, the bound aside.
        try {
            const UniqueFd fd = open_regular_file(c.path, c.links);
            EXPECT_EQ(read_to_limit(fd.get(), c.max), "12345");
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(BaseFs, WhatIsSavedAsAConfigurationFileStaysReadable) {
    EXPECT_NO_THROW(check_config_file_size(std::string(MAX_CONFIG_FILE_BYTES, 'x')));
    try {
        check_config_file_size(std::string(MAX_CONFIG_FILE_BYTES + 1, 'x'));
        ADD_FAILURE() << "a file past the bound passed";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "file would be larger than 4194304 bytes, the limit for a configuration file");
    }
}

TEST_F(BaseFs, TempFile) {
    setenv("TMPDIR", dir_.c_str(), 1);
    stdfs::path kept;
    {
        TempFile t;
        const stdfs::path p = t.path();
        EXPECT_EQ(p.parent_path(), dir_);
        EXPECT_TRUE(TemporaryShape(TemporaryKind::File).text(".karvo-").random().matches(p.filename().string()))
            << p;
        EXPECT_EQ(mode_of(p), 0600u);
        t.write("first, longer");
        t.write("second");
        EXPECT_EQ(test_support::file_text(p), "second");

        TempFile moved(std::move(t));
        EXPECT_EQ(moved.path(), p);
        TempFile other;
        kept = other.path();
        other.release();
    }
    EXPECT_TRUE(stdfs::exists(kept));
    EXPECT_EQ(entries(), 1u);

    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), "/tmp");
    unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), "/tmp");
}

TEST_F(BaseFs, TempDirIsPrivateAndGoesWithItsContent) {
    setenv("TMPDIR", dir_.c_str(), 1);
    const stdfs::path outside = dir_ / "outside";
    make_directories(outside);
    write_file_atomic(outside / "keep", "kept");
    stdfs::path seen;
    {
        TempDir t("unpack");
        seen = t.path();
        EXPECT_EQ(seen.parent_path(), dir_);
        EXPECT_TRUE(
            TemporaryShape(TemporaryKind::Folder).text(".karvo-unpack-").random().matches(seen.filename().string()))
            << seen;
        EXPECT_EQ(mode_of(seen), 0700u);
        // Marked before anything else was made in it.
        EXPECT_EQ(entries_of(seen), (std::vector<std::string>{std::string(TEMPORARY_MARKER)}));
        EXPECT_EQ(mode_of(seen / std::string(TEMPORARY_MARKER)), 0600u);
        EXPECT_EQ(stdfs::file_size(seen / std::string(TEMPORARY_MARKER)), 0u);
        make_directories(seen / "a" / "b");
        write_file_atomic(seen / "a" / "b" / "file", "x");
        // A link inside goes, what it points to stays.
        stdfs::create_directory_symlink(outside, seen / "link");
        TempDir moved(std::move(t));
        EXPECT_EQ(moved.path(), seen);
    }
    unsetenv("TMPDIR");
    EXPECT_FALSE(stdfs::exists(seen));
    EXPECT_EQ(test_support::file_text(outside / "keep"), "kept");
}

TEST_F(BaseFs, CopyFileAtomicReplacesByRename) {
    const stdfs::path src = dir_ / "src";
    const stdfs::path dest = dir_ / "dest";
    std::string big(3 << 20, 'x');
    big[12345] = 'y';
    write_file_atomic(src, big, 0600);
    write_file_atomic(dest, "old", 0644);
    struct stat before {};
    ASSERT_EQ(stat(dest.c_str(), &before), 0);
    umask(077);
    copy_file_atomic(src, dest, 0755, MAX_BINARY_FILE_BYTES);
    EXPECT_EQ(test_support::file_text(dest), big);
    EXPECT_EQ(mode_of(dest), 0755u);
    struct stat after {};
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    // A new inode: a program running from the old file keeps it.
    EXPECT_NE(before.st_ino, after.st_ino);

    EXPECT_THROW(copy_file_atomic(dir_ / "absent", dest, 0755, MAX_BINARY_FILE_BYTES), IoError);
    EXPECT_THROW(copy_file_atomic(src, dir_ / "no-dir" / "dest", 0755, MAX_BINARY_FILE_BYTES), IoError);
    EXPECT_EQ(test_support::file_text(dest), big);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(BaseFs, SecretCopiesAreTheOwnersOnly) {
    const stdfs::path src = dir_ / "key";
    write_file_atomic(src, "secret", 0644);
    // A link planted at the target is replaced, and what it pointed to is left alone.
    const stdfs::path elsewhere = dir_ / "elsewhere";
    write_file_atomic(elsewhere, "keep", 0644);
    stdfs::create_symlink(elsewhere, dir_ / "copy");
    for (mode_t mask : {022, 077, 0}) {
        umask(mask);
        EXPECT_EQ(copy_secret_file(src, dir_ / "copy", MAX_KEY_FILE_BYTES), 6u);
        EXPECT_FALSE(stdfs::is_symlink(dir_ / "copy"));
        EXPECT_EQ(mode_of(dir_ / "copy"), 0600u);
    }
    EXPECT_EQ(test_support::file_text(elsewhere), "keep");
    ASSERT_EQ(chmod(src.c_str(), 0400), 0);
    copy_secret_file(src, dir_ / "copy", MAX_KEY_FILE_BYTES);
    EXPECT_EQ(mode_of(dir_ / "copy"), 0400u);

    // Onto itself: read whole before the rename.
    copy_secret_file(src, src, MAX_KEY_FILE_BYTES);
    EXPECT_EQ(test_support::file_text(src), "secret");

    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    try {
        copy_secret_file(dir_ / "fifo", dir_ / "from-fifo", MAX_KEY_FILE_BYTES);
        ADD_FAILURE() << "a FIFO was copied";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "not a regular file (a named pipe)");
    }
    EXPECT_FALSE(stdfs::exists(dir_ / "from-fifo"));
}

// What a folder holds, down to the blocks each entry takes: a copy that was refused has made,
// allocated and left nothing.
std::vector<std::string> blocks_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        out.push_back(fmt::format("{} {} {}", e.path().filename().string(), st.st_size, st.st_blocks));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every copy has a bound. A source whose size passes it is refused before a byte is read or
// anything made (a sparse file of 300 MB allocates nothing), and one that holds more than its size
// says (a file under /proc says 0) is stopped at the first byte past it: the destination stays as
// it was, and nothing is left beside it.
TEST_F(BaseFs, CopiesEndAtTheirBound) {
    using Copy = std::function<void(const stdfs::path&, const stdfs::path&, std::size_t)>;
    const struct {
        const char* name;
        Copy copy;
    } copies[] = {
        {"copy_secret_file", [](const stdfs::path& s, const stdfs::path& d, std::size_t max) { copy_secret_file(s, d, max); }},
        {"copy_file_atomic",
         [](const stdfs::path& s, const stdfs::path& d, std::size_t max) { copy_file_atomic(s, d, 0600, max); }},
        {"SafeDir::copy_in",
         [](const stdfs::path& s, const stdfs::path& d, std::size_t max) {
             const UniqueFd in = open_regular_file(s);
             SafeDir::open(d.parent_path()).copy_in(d.filename().native(), in.get(), s, max, 0600);
         }},
    };
    const stdfs::path from = dir_ / "from";
    const stdfs::path to = dir_ / "to";
    stdfs::create_directories(from);
    stdfs::create_directories(to);
    std::string four_mib(MAX_KEY_FILE_BYTES, 'k');
    four_mib.back() = 'z';
    write_file_atomic(from / "exact", four_mib, 0600);
    write_file_atomic(from / "over", four_mib + "!", 0600);
    {
        const UniqueFd sparse(::open((from / "sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(sparse.valid());
        ASSERT_EQ(::ftruncate(sparse.get(), off_t{300} << 20), 0);
    }
    const stdfs::path dest = to / "validator.key";
    for (const auto& c : copies) {
        write_file_atomic(dest, "old", 0600);
        c.copy(from / "exact", dest, MAX_KEY_FILE_BYTES);
        EXPECT_EQ(test_support::file_text(dest), four_mib) << c.name;

        write_file_atomic(dest, "old", 0600);
        const std::vector<std::string> before = blocks_in(to);
        const struct {
            stdfs::path source;
            std::size_t max;
            std::string error;
        } refused[] = {
            {from / "over", MAX_KEY_FILE_BYTES, (from / "over").string() + " is larger than 4194304 bytes"},
            {from / "sparse", MAX_KEY_FILE_BYTES, (from / "sparse").string() + " is larger than 4194304 bytes"},
            {"/proc/self/status", 64, "/proc/self/status is larger than 64 bytes"},
        };
        for (const auto& r : refused) {
            EXPECT_EQ(test_support::error_of([&] { c.copy(r.source, dest, r.max); }), r.error) << c.name;
            EXPECT_EQ(blocks_in(to), before) << c.name << " " << r.source;
            EXPECT_EQ(test_support::file_text(dest), "old") << c.name;
        }
    }
}

// A source that grows while it is copied: the copy ends at the first byte past the bound rather
// than follow it. The copy writes into a pipe whose reader makes the file grow once the first
// bytes arrive and only then drains it, so the growth comes while the copy is half-way.
TEST_F(BaseFs, ACopyStopsAtTheFirstBytePastTheBoundOfAGrowingFile) {
    constexpr std::size_t kBound = 256 << 10;
    const stdfs::path src = dir_ / "growing";
    write_file_atomic(src, std::string(kBound, 'a'), 0600);
    const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in.valid());
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    ASSERT_EQ(::fcntl(write_end.get(), F_SETPIPE_SZ, 64 << 10), 64 << 10);
    std::size_t drained = 0;
    std::thread reader([&] {
        pollfd p{read_end.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, -1), 1);
        std::ofstream(src, std::ios::app | std::ios::binary) << std::string(kBound, 'b');
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) drained += static_cast<std::size_t>(n);
    });
    const std::string error =
        test_support::error_of([&] { copy_fd_bounded(in.get(), write_end.get(), kBound, src); });
    write_end.close();
    reader.join();
    EXPECT_EQ(error, src.string() + " is larger than 262144 bytes");
    EXPECT_LE(drained, kBound);
}

TEST_F(BaseFs, PrivateDirectoriesAndNewFiles) {
    umask(022);
    const stdfs::path deep = dir_ / "a" / "b" / "c";
    EXPECT_EQ(SafeDir::make_folders(deep / "", 0700).path(), deep);
    for (const stdfs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u);
    ASSERT_EQ(chmod((dir_ / "a").c_str(), 0755), 0);
    SafeDir::make_folders(deep, 0700);  // existing folders keep their mode
    EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
    write_file_atomic(dir_ / "file", "x", 0644);
    EXPECT_THROW(SafeDir::make_folders(dir_ / "file", 0700), IoError);
    EXPECT_THROW(SafeDir::make_folders(dir_ / "file" / "sub", 0700), IoError);

    write_new_file(dir_ / "new", "data", 0600);
    EXPECT_EQ(test_support::file_text(dir_ / "new"), "data");
    EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
    stdfs::create_symlink(dir_ / "target", dir_ / "link");
    for (const char* taken : {"new", "link"}) {
        try {
            write_new_file(dir_ / taken, "other", 0600);
            ADD_FAILURE() << taken << " was written";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), (dir_ / taken).string() + ": File exists (os error 17)");
        }
    }
    EXPECT_EQ(test_support::file_text(dir_ / "new"), "data");
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));
    // The content went through a temporary file, and none is left behind.
    for (const auto& entry : stdfs::directory_iterator(dir_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

    // The umask narrows the mode unless it is to be exact.
    umask(077);
    write_new_file(dir_ / "narrowed", "", 0644);
    create_new_file(dir_ / "exact", "", 0644, true);
    EXPECT_EQ(mode_of(dir_ / "narrowed"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "exact"), 0644u);
    umask(022);
}

// A write beside a target sweeps the temporaries that killed writes of that target left (made as
// the writer makes them, then let go, at whatever mode they had reached), and nothing that only
// looks like one, its name drawn by the maker all the same. A file rewritten by descriptor
// (SafeDir) and one rewritten by its path make and sweep the same temporaries.
TEST_F(BaseFs, LeftoverTemporariesOfTheTargetAreSwept) {
    const stdfs::path target = dir_ / "config.toml";
    auto set_age = [](const stdfs::path& p, bool old) {
        if (!old) return;
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 3600, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    // What a write of `name` killed after it made its temporary leaves.
    auto left = [&](const std::string& name, bool old) {
        CreatedFile f = create_unique_file(dir_, temporary_prefix_beside(name));
        write_fd(f.fd, "partial");
        ::close(f.fd);
        set_age(f.path, old);
        return f.path;
    };
    // A leftover of `name`'s write, renamed to what `rename` makes of its name.
    auto renamed = [&](const std::string& name,
                       const std::function<std::string(const std::string&)>& rename) {
        const stdfs::path p = left(name, true);
        const stdfs::path to = dir_ / rename(p.filename().string());
        stdfs::rename(p, to);
        set_age(to, true);
        return to;
    };
    const stdfs::path stale = left("config.toml", true);
    const stdfs::path stale_key = left("private.key", true);
    // Killed once it had its final mode: still the writer's by its name.
    const stdfs::path stale_final = left("config.toml", true);
    ASSERT_EQ(::chmod(stale_final.c_str(), 0644), 0);
    const stdfs::path fresh = left("config.toml", false);  // maybe a write going on
    const std::string prefix = temporary_prefix_beside("config.toml");
    const stdfs::path kept[] = {
        fresh,
        left("other.toml", true),                                                 // another file's
        renamed("config.toml", [](const std::string& n) { return n + ".bak"; }),  // longer
        renamed("config.toml",
                [&](const std::string& n) { return prefix + n.substr(prefix.size(), 6); }),  // older
        renamed("config.toml",
                [](const std::string& n) {  // a wrong check
                    return n.substr(0, n.size() - 1) + (n.back() == 'q' ? "r" : "q");
                }),
        renamed("config.toml",
                [&](const std::string& n) {  // not karvo's shape
                    return ".config.toml.tmp-" + n.substr(prefix.size());
                }),
    };
    // A folder of a temporary's name: no writer of a file makes one.
    const stdfs::path folder = renamed("config.toml", [](const std::string& n) { return n; });
    stdfs::remove(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    set_age(folder, true);

    write_file_atomic(target, "new\n");
    EXPECT_FALSE(stdfs::exists(stale));
    EXPECT_FALSE(stdfs::exists(stale_final));
    EXPECT_TRUE(stdfs::exists(stale_key));  // another target's
    write_new_file(dir_ / "private.key", "secret\n", 0600);
    EXPECT_FALSE(stdfs::exists(stale_key));
    for (const auto& k : kept) EXPECT_TRUE(stdfs::exists(k)) << k;
    EXPECT_TRUE(stdfs::exists(folder));
    EXPECT_EQ(test_support::file_text(target), "new\n");

    const stdfs::path stale_again = left("config.toml", true);
    SafeDir::open(dir_).replace("config.toml", "newer\n", 0644);
    EXPECT_FALSE(stdfs::exists(stale_again));
    for (const auto& k : kept) EXPECT_TRUE(stdfs::exists(k)) << k;
    EXPECT_EQ(test_support::file_text(target), "newer\n");
}

// A temporary is its writer's alone until it takes its name: it is 0600 while it is written,
// whatever mode and owner the file gets, and gets them just before its rename.
TEST_F(BaseFs, AStagedFileTakesItsModeOnlyAtItsRename) {
    const stdfs::path target = dir_ / "unit.service";
    std::vector<mode_t> seen;
    auto staged_mode = [&](int fd) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        seen.push_back(st.st_mode & 07777);
    };
    StagedFile staged(target, mode_t{0644}, staged_mode);
    umask(027);
    StagedFile fresh(dir_ / "fresh", std::nullopt, staged_mode);
    EXPECT_EQ(seen, (std::vector<mode_t>{0600, 0600}));
    for (const auto& e : stdfs::directory_iterator(dir_)) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    staged.commit();
    fresh.commit();
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(dir_ / "fresh"), 0640u);
    write_new_file(dir_ / "new", "x", 0666);
    EXPECT_EQ(mode_of(dir_ / "new"), 0640u);
    EXPECT_EQ(entries(), 3u);
}

}  // namespace
}  // namespace karvo
