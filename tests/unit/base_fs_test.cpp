#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "file_text.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;

class BaseFs : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/karvo-base-fs-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        old_umask_ = umask(022);
    }
    void TearDown() override {
        umask(old_umask_);
        stdfs::remove_all(dir_);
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
    copy_file_atomic(src, dest, 0755);
    EXPECT_EQ(test_support::file_text(dest), big);
    EXPECT_EQ(mode_of(dest), 0755u);
    struct stat after {};
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    // A new inode: a program running from the old file keeps it.
    EXPECT_NE(before.st_ino, after.st_ino);

    EXPECT_THROW(copy_file_atomic(dir_ / "absent", dest, 0755), IoError);
    EXPECT_THROW(copy_file_atomic(src, dir_ / "no-dir" / "dest", 0755), IoError);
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
        EXPECT_EQ(copy_secret_file(src, dir_ / "copy"), 6u);
        EXPECT_FALSE(stdfs::is_symlink(dir_ / "copy"));
        EXPECT_EQ(mode_of(dir_ / "copy"), 0600u);
    }
    EXPECT_EQ(test_support::file_text(elsewhere), "keep");
    ASSERT_EQ(chmod(src.c_str(), 0400), 0);
    copy_secret_file(src, dir_ / "copy");
    EXPECT_EQ(mode_of(dir_ / "copy"), 0400u);

    // Onto itself: read whole before the rename.
    copy_secret_file(src, src);
    EXPECT_EQ(test_support::file_text(src), "secret");

    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    try {
        copy_secret_file(dir_ / "fifo", dir_ / "from-fifo");
        ADD_FAILURE() << "a FIFO was copied";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "not a regular file (a named pipe)");
    }
    EXPECT_FALSE(stdfs::exists(dir_ / "from-fifo"));
}

TEST_F(BaseFs, PrivateDirectoriesAndNewFiles) {
    umask(022);
    const stdfs::path deep = dir_ / "a" / "b" / "c";
    make_private_directories(deep / "");
    for (const stdfs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u);
    ASSERT_EQ(chmod((dir_ / "a").c_str(), 0755), 0);
    make_private_directories(deep);  // existing folders keep their mode
    EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
    write_file_atomic(dir_ / "file", "x", 0644);
    EXPECT_THROW(make_private_directories(dir_ / "file"), IoError);
    EXPECT_THROW(make_private_directories(dir_ / "file" / "sub"), IoError);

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

// A write killed before its rename leaves its temporary; the next write of that file removes what
// is clearly such a leftover and nothing else.
// A write beside a target sweeps the temporaries that killed writes of that target left (made as
// the writer makes them, then let go), and nothing that only looks like one.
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
    auto planted = [&](const std::string& name, mode_t mode) {
        const stdfs::path p = dir_ / name;
        write_file_atomic(p, "leftover", mode);
        set_age(p, true);
        return p;
    };
    const stdfs::path stale = left("config.toml", true);
    const stdfs::path stale_key = left("private.key", true);
    const stdfs::path fresh = left("config.toml", false);  // maybe a write going on
    const stdfs::path kept[] = {
        fresh,
        left("other.toml", true),                      // another file's
        planted(".config.toml.karvo-Ab12Cd.bak", 0600),  // longer
        planted(".config.toml.karvo-Ab12Cd", 0644),      // not a temporary's mode
        planted(".config.toml.tmp-Ab12Cd", 0600),        // not karvo's shape
    };
    ASSERT_EQ(::mkdir((dir_ / ".config.toml.karvo-dir123").c_str(), 0700), 0);
    set_age(dir_ / ".config.toml.karvo-dir123", true);

    write_file_atomic(target, "new\n");
    EXPECT_FALSE(stdfs::exists(stale));
    EXPECT_TRUE(stdfs::exists(stale_key));  // another target's
    write_new_file(dir_ / "private.key", "secret\n", 0600);
    EXPECT_FALSE(stdfs::exists(stale_key));
    for (const auto& k : kept) EXPECT_TRUE(stdfs::exists(k)) << k;
    EXPECT_TRUE(stdfs::exists(dir_ / ".config.toml.karvo-dir123"));
    EXPECT_EQ(test_support::file_text(target), "new\n");
}

// A temporary keeps the mode a sweep knows it by until it takes its name: it is 0600 while it is
// written, whatever mode and owner the file gets, and gets them just before its rename.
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
