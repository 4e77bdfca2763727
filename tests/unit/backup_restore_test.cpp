// Unpacking into a target: member names, what replaces what, and the refusals that must come before
// the first file is moved. Whole restores (types, keys, checksums, hostile archives made by other
// tools) are in the end-to-end suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "backup/restore.hpp"
#include "base/byte_stream.hpp"
#include "base/fs.hpp"
#include "base/gzip_writer.hpp"
#include "base/tar_writer.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

namespace stdfs = std::filesystem;

using test_support::error_of;

using Bytes = test_support::FakeFile;

struct File {
    std::string name;
    std::string data;
    std::uint32_t mode = 0644;
    std::int64_t mtime = 1797329700;
};

tar::Member member(const File& f) {
    tar::Member m;
    m.name = f.name;
    m.mode = f.mode;
    m.mtime = f.mtime;
    m.size = f.data.size();
    return m;
}

// A tar.gz of the files; without `end` the tar stream stops after the last member.
std::string tar_gz(const std::vector<File>& files, bool end = true) {
    StringSink tar_bytes;
    {
        tar::TarWriter tar(tar_bytes);
        for (const File& f : files) {
            Bytes reader(f.data);
            tar.add_file(member(f), reader);
        }
        if (end) tar.finish();
    }
    StringSink out;
    ParallelGzipSink gz(out, GzipOptions{.workers = 1});
    gz.write(tar_bytes.data());
    gz.finish();
    return out.data();
}

// Names, kinds, permission bits and contents under a directory.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) what += ":" + test_support::file_text(it->path());
        if (S_ISLNK(st.st_mode)) what += "->" + stdfs::read_symlink(it->path()).string();
        seen[stdfs::relative(it->path(), root).string()] = what;
    }
    return seen;
}

TEST(Restore, NormalizesMemberNames) {
    const struct {
        const char* name;
        std::optional<std::string> placed;
    } cases[] = {
        {"n1/db/a", "n1/db/a"},    {"/abs/f", "abs/f"},         {"//x///y/", "x/y"},    {"./a/./b", "a/b"},
        {"../evil", std::nullopt}, {"a/../../b", std::nullopt}, {"a/..", std::nullopt}, {"...", "..."},
        {"..a/b", "..a/b"},        {"/", std::nullopt},         {".", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_member_name(c.name), c.placed) << c.name;
}

class Extract : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = scratch_.path() / "target";
        make_directories(target_ / "a");
        write_file_atomic(target_ / "keep.txt", "mine\n");
        write_file_atomic(target_ / "a" / "replace.txt", "old\n", 0600);
    }
    void extract(const std::string& archive_bytes) {
        write_file_atomic(scratch_.path() / "x.tar.gz", archive_bytes);
        extract_archive(scratch_.path() / "x.tar.gz", target_, true);
    }

    test_support::ScratchDir scratch_;
    stdfs::path target_;
};

TEST_F(Extract, ReplacesAndAddsFilesAndKeepsTheRest) {
    // A sparse member: 8 MiB with 10 bytes of data in its middle.
    StringSink tar_bytes;
    {
        tar::TarWriter tar(tar_bytes);
        std::string sparse(8 << 20, '\0');
        std::memcpy(&sparse[4 << 20], "0123456789", 10);
        Bytes reader(sparse);
        tar::Member big = member({"big", "", 0640});
        big.size = sparse.size();
        big.sparse = true;
        big.regions = {{4 << 20, 10}, {8 << 20, 0}};
        tar.add_file(big, reader);
        for (const File& f : std::vector<File>{{"a/replace.txt", "new\n", 04755, 1000000000},
                                               {"/abs/f", "abs\n"},
                                               {"./b//c", "c\n"},
                                               {"../evil", "evil\n"},
                                               {"dup", "first\n"},
                                               {"dup", "second\n"}}) {
            Bytes r(f.data);
            tar.add_file(member(f), r);
        }
        tar.finish();
    }
    StringSink gz_bytes;
    ParallelGzipSink gz(gz_bytes, GzipOptions{.workers = 1});
    gz.write(tar_bytes.data());
    gz.finish();
    extract(gz_bytes.data());

    EXPECT_EQ(test_support::file_text(target_ / "keep.txt"), "mine\n");
    EXPECT_EQ(test_support::file_text(target_ / "a" / "replace.txt"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat((target_ / "a" / "replace.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id dropped
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(test_support::file_text(target_ / "abs" / "f"), "abs\n");
    EXPECT_EQ(test_support::file_text(target_ / "b" / "c"), "c\n");
    EXPECT_EQ(test_support::file_text(target_ / "dup"), "second\n");
    EXPECT_FALSE(stdfs::exists(scratch_.path() / "evil"));

    ASSERT_EQ(::stat((target_ / "big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the holes stayed holes
    EXPECT_EQ(test_support::file_text(target_ / "big").substr(4 << 20, 10), "0123456789");

    for (const auto& e : stdfs::directory_iterator(target_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".karvo-restore-")) << e.path();
}

TEST_F(Extract, RefusesBeforeTheFirstMove) {
    make_directories(scratch_.path() / "outside");
    ::symlink((scratch_.path() / "outside").c_str(), (target_ / "out").c_str());
    ::symlink("a", (target_ / "inside").c_str());
    write_file_atomic(target_ / "plain", "a file\n");
    make_directories(target_ / "dir");

    // Each archive's first member would be moved first; it must not be.
    const File first{"first", "would be first\n"};
    const struct {
        const char* what;
        std::string archive;
        std::string error;
    } cases[] = {
        {"a link that leads out", tar_gz({first, {"out/f", "x"}}), "leads out of"},
        {"a file where a directory goes", tar_gz({first, {"plain/f", "x"}}), "plain is not a directory"},
        {"a directory where a file goes", tar_gz({first, {"dir", "x"}}), "a directory stands at"},
        {"a file and a directory at once", tar_gz({first, {"p", "x"}, {"p/q", "y"}}),
         "both a file and a directory"},
        {"no end-of-archive blocks", tar_gz({first}, false), "ends before its end-of-archive blocks"},
    };
    const auto before = snapshot(target_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(error_of([&] { extract(c.archive); }).find(c.error), std::string::npos)
            << error_of([&] { extract(c.archive); });
        EXPECT_EQ(snapshot(target_), before);
        EXPECT_TRUE(stdfs::is_empty(scratch_.path() / "outside"));
    }

    // A link that stays inside the target is followed.
    extract(tar_gz({{"inside/f", "through\n"}}));
    EXPECT_EQ(test_support::file_text(target_ / "a" / "f"), "through\n");
}

}  // namespace
}  // namespace karvo::backup
