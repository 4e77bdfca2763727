#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/archive.hpp"
#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/temporary.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "release_fixtures.hpp"

namespace karvo::archive {
namespace {

using test_support::error_of;

namespace stdfs = std::filesystem;

// A path too long for the name field alone: ustar puts its directory into the prefix field, GNU tar
// writes a long-name entry, PAX a path record.
const std::string kLongDir(60, 'd');
const std::string kLongName(90, 'n');

// Archives made by the real GNU tar and gzip.
class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        make_directories(dir() / "tree" / "sub");
        write_file_atomic(dir() / "tree" / "sub" / "tool", "#!/bin/sh\necho tool\n", 0755);
        make_directories(dir() / "tree" / kLongDir);
        write_file_atomic(dir() / "tree" / kLongDir / kLongName, "long name", 0644);
        ::symlink("sub/tool", (dir() / "tree" / "link").c_str());
        ::link((dir() / "tree" / "sub" / "tool").c_str(), (dir() / "tree" / "hard").c_str());
    }
    const stdfs::path& dir() const { return tmp_.path(); }

    // tar.gz bytes of tree/ in the given tar format.
    std::string tar_gz(const std::string& format) {
        const stdfs::path out = dir() / ("a-" + format + ".tar.gz");
        run_ok({"tar", "--format=" + format, "-czf", out, "-C", dir() / "tree", "--sort=name", "."});
        return test_support::file_text(out);
    }
    std::string gzip(const std::string& data) {
        write_file_atomic(dir() / "plain", data);
        run_ok({"gzip", "-kf", dir() / "plain"});
        return test_support::file_text(dir() / "plain.gz");
    }
    static void run_ok(std::vector<std::string> argv) {
        Output o = run(argv);
        ASSERT_TRUE(o.status.success()) << o.err;
    }

    // Every entry: path -> (type, data or link target).
    static std::map<std::string, std::pair<Entry::Type, std::string>> read_all(TarReader& tar) {
        std::map<std::string, std::pair<Entry::Type, std::string>> seen;
        while (auto e = tar.next()) {
            std::string data = e->link;
            if (e->type == Entry::Type::File) tar.read_data([&](std::string_view p) { data.append(p); });
            seen[e->path] = {e->type, data};
        }
        tar.finish();
        return seen;
    }

    TempDir tmp_{"archive-test"};
};

TEST_F(Archive, ReadsTheTarFormatsThroughGzip) {
    for (const char* format : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(format);
        const std::string bytes = tar_gz(format);
        TarReader tar(gunzip(memory_source(bytes)));
        auto seen = read_all(tar);
        using T = Entry::Type;
        // Sorted by name, "./hard" comes first and holds the data; the second name links to it.
        EXPECT_EQ(seen["./hard"], std::make_pair(T::File, std::string("#!/bin/sh\necho tool\n")));
        EXPECT_EQ(seen["./sub/tool"], std::make_pair(T::Hardlink, std::string("./hard")));
        EXPECT_EQ(seen["./" + kLongDir + "/" + kLongName], std::make_pair(T::File, std::string("long name")));
        EXPECT_EQ(seen["./link"], std::make_pair(T::Symlink, std::string("sub/tool")));
        EXPECT_EQ(seen["./sub/"].first, T::Directory);
    }
}

// A few hundred bytes of tar.gz can announce an entry of any size: past the reader's bound it fails
// by its header, before a byte of it is read, in every format and for a sparse member too.
TEST_F(Archive, AnEntryPastTheBoundFailsByItsHeader) {
    const int fd = ::open((dir() / "tree" / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 20), 0);
    ::close(fd);
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        const stdfs::path out = dir() / (std::string("sparse-") + format + ".tar.gz");
        run_ok({"tar", "--format=" + std::string(format), "--sparse", "-czf", out, "-C", dir() / "tree",
                "sparse"});
        const std::string bytes = test_support::file_text(out);
        TarReader bounded(gunzip(memory_source(bytes)), (1 << 20) - 1);
        EXPECT_EQ(error_of([&] { bounded.next(); }), "sparse is larger than 1048575 bytes");
        TarReader exact(gunzip(memory_source(bytes)), 1 << 20);
        const auto entry = exact.next();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->size, 1u << 20);
    }
}

TEST_F(Archive, ReadsFromAFileAndSkipsUnreadData) {
    write_file_atomic(dir() / "x.tar.gz", tar_gz("gnu"));
    const int fd = ::open((dir() / "x.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TarReader tar(gunzip(file_source(fd)));
    int files = 0;
    while (auto e = tar.next()) files += e->type == Entry::Type::File;
    tar.finish();
    ::close(fd);
    EXPECT_EQ(files, 2);  // the long name and the first name of the tool
}

TEST_F(Archive, TheGzipTrailerAndWhatFollowsItAreChecked) {
    const std::string good = tar_gz("gnu");
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::string bad_length = good;
    bad_length[bad_length.size() - 1] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"wrong CRC", bad_crc, "gzip: incorrect data check"},
        {"wrong length", bad_length, "gzip: incorrect length check"},
        {"cut short", good.substr(0, good.size() - 4), "gzip: unexpected end of the compressed data"},
        {"garbage after", good + "junk", "gzip: trailing garbage after the compressed data"},
        {"not gzip", "plain text, long enough to be read", "gzip: incorrect header check"},
        {"empty", "", "gzip: unexpected end of the compressed data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] {
                      TarReader tar(gunzip(memory_source(c.bytes)));
                      read_all(tar);
                  }),
                  c.error);
    }
    // Members one after the other are one stream, and zero padding after the last is allowed.
    const std::string doubled = gzip("first ") + gzip("second") + std::string(512, '\0');
    Source twice = gunzip(memory_source(doubled));
    std::string text;
    char buf[3];
    while (std::size_t n = twice(buf, sizeof buf)) text.append(buf, n);
    EXPECT_EQ(text, "first second");
}

// What a stream inflates to is bounded over all its members: the bound itself passes, one byte more
// fails, wherever the reader is (the stream alone, a tar entry's header, the data, the trailer).
TEST_F(Archive, GunzipStopsOneBytePastItsBound) {
    const std::string two_members = gzip("first ") + gzip("second");
    const std::string tar = tar_gz("gnu");
    std::string tar_bytes;
    {
        Source whole = gunzip(memory_source(tar));
        char buf[4096];
        while (std::size_t n = whole(buf, sizeof buf)) tar_bytes.append(buf, n);
    }
    auto read_stream = [](const std::string& gz, std::uint64_t bound) {
        Source s = gunzip(memory_source(gz), bound);
        std::string text;
        char buf[5];
        while (std::size_t n = s(buf, sizeof buf)) text.append(buf, n);
        return text;
    };
    auto read_tar = [&](const std::string& gz, std::uint64_t bound) {
        TarReader reader(gunzip(memory_source(gz), bound));
        return std::to_string(read_all(reader).size()) + " entries";
    };
    const std::string every_entry = read_tar(tar, UINT64_MAX);
    const struct {
        const char* name;
        std::function<std::string(const std::string&, std::uint64_t)> read;
        const std::string& gz;
        std::uint64_t bound;
        std::string expected;
    } cases[] = {
        {"two members at the bound", read_stream, two_members, 12, "first second"},
        {"two members a byte past it", read_stream, two_members, 11,
         "gzip: the archive holds more than 11 bytes"},
        {"nothing allowed", read_stream, two_members, 0, "gzip: the archive holds more than 0 bytes"},
        {"a tar at the bound", read_tar, tar, tar_bytes.size(), every_entry},
        {"a tar a byte past it", read_tar, tar, tar_bytes.size() - 1,
         fmt::format("gzip: the archive holds more than {} bytes", tar_bytes.size() - 1)},
        {"a tar past it in its first header", read_tar, tar, 100,
         "gzip: the archive holds more than 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        const std::string error = error_of([&] { got = c.read(c.gz, c.bound); });
        EXPECT_EQ(error == "no error" ? got : error, c.expected);
    }
    // Past the bound there is no room left to count from: a read after the failure fails the same
    // way and inflates nothing into the buffer, nor reads the compressed stream on.
    const std::string zeros = gzip(std::string(1 << 20, '\0'));
    std::size_t compressed_reads = 0;
    Source counted = [&, in = memory_source(zeros)](char* buffer, std::size_t capacity) mutable {
        ++compressed_reads;
        return in(buffer, std::min<std::size_t>(capacity, 64));
    };
    Source bounded = gunzip(std::move(counted), 10);
    std::vector<char> buf(4096, '#');
    EXPECT_EQ(bounded(buf.data(), 4), 4u);
    EXPECT_EQ(error_of([&] { bounded(buf.data(), buf.size()); }),
              "gzip: the archive holds more than 10 bytes");
    const std::size_t reads = compressed_reads;
    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(error_of([&] { bounded(buf.data(), buf.size()); }),
              "gzip: the archive holds more than 10 bytes");
    EXPECT_EQ(std::count(buf.begin(), buf.end(), '#'), static_cast<std::ptrdiff_t>(buf.size()));
    EXPECT_EQ(compressed_reads, reads);
}

// A sparse member's map may put a block anywhere: one that ends past the size the member declares
// fails before a zero of the holes up to it, or a byte of it, reaches the sink of either reader.
// Without the check the holes alone would come to 8 GiB, and to a petabyte at 2^50.
TEST(SparseMaps, ABlockPastTheEntrysSizeFailsBeforeTheSinkGetsAnything) {
    const std::pair<const char*, const char*> maps[] = {
        {"t-sparse-past-gnu.tar.gz", "8589934591"},
        {"t-sparse-past-pax.tar.gz", "8589934591"},
        {"t-sparse-past-base256.tar.gz", "1125899906842624"},
    };
    for (const auto& [file, offset] : maps) {
        for (const bool blocks : {false, true}) {
            SCOPED_TRACE(std::string(file) + (blocks ? " read_blocks" : " read_data"));
            const std::string bytes = test_support::fixture(file);
            TarReader tar(gunzip(memory_source(bytes)));
            const auto entry = tar.next();
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->path, "lunoros");
            EXPECT_EQ(entry->size, 1u << 20);
            int pieces = 0;
            const std::string error = error_of([&] {
                if (blocks)
                    tar.read_blocks([&](std::uint64_t, std::string_view) { ++pieces; });
                else
                    tar.read_data([&](std::string_view) { ++pieces; });
            });
            EXPECT_EQ(error,
                      fmt::format("tar: lunoros: a data block at byte {} ends past the entry's size 1048576",
                                  offset));
            EXPECT_EQ(pieces, 0);
        }
    }
}

// An old GNU sparse ("S") member of `size` bytes whose map holds `blocks` (offset, length; at most
// four), block i stored as that many bytes of 'a' + i, then the end of the archive: a map GNU tar
// refuses, when a block ends past the size or overlaps another, can be written all the same.
std::string old_gnu_sparse_tar(std::uint64_t size,
                               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks) {
    std::string header(512, '\0');
    auto put = [&](std::size_t at, const std::string& field) { header.replace(at, field.size(), field); };
    auto octal = [](std::uint64_t n, int width) { return fmt::format("{:0{}o}", n, width - 1) + '\0'; };
    std::string data;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        put(386 + 24 * i, octal(blocks[i].first, 12));
        put(398 + 24 * i, octal(blocks[i].second, 12));
        data.append(blocks[i].second, static_cast<char>('a' + i));
    }
    put(0, "lunoros");
    put(100, octal(0755, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(data.size(), 12));  // what is stored: the map's blocks
    put(136, octal(0, 12));
    header[156] = 'S';
    put(257, std::string("ustar  \0", 8));
    put(483, octal(size, 12));
    put(148, std::string(8, ' '));
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    put(148, fmt::format("{:06o}", sum) + '\0');
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return header + data + std::string(1024, '\0');
}

// Bytes as runs of one byte ("100 a, 65180 \0"), so that a failure shows what differs.
std::string byte_runs(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", j - i,
                           bytes[i] ? std::string(1, bytes[i]) : "\\0");
        i = j;
    }
    return out;
}

// libarchive hands a block over in parts where its read-ahead ends; a source of a few hundred bytes
// a call puts that end inside the blocks. The first part of a block that ends past the size lies
// within it, and still reaches no sink: nothing of that block does, nor a zero of the hole before it.
TEST(SparseMaps, ABlockThatStraddlesTheSizeFailsAtItsFirstPart) {
    constexpr std::uint64_t kSize = 65536;
    const std::string past = "tar: lunoros: a data block at byte 65280 ends past the entry's size 65536";
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
        std::string error;                                       // "" for none
        std::vector<std::pair<std::uint64_t, std::string>> got;  // what read_blocks hands over
    } cases[] = {
        {"alone", {{kSize - 256, 512}}, past, {}},
        {"after a block", {{0, 100}, {kSize - 256, 512}}, past, {{0, std::string(100, 'a')}}},
        {"overlapping",
         {{0, 100}, {50, 100}},
         "tar: lunoros: overlapping data blocks",
         {{0, std::string(100, 'a')}}},
        // Within the size, the parts of a block come out whole.
        {"ending at the size",
         {{0, 100}, {kSize - 512, 512}},
         "",
         {{0, std::string(100, 'a')}, {kSize - 512, std::string(512, 'b')}}},
    };
    for (const auto& c : cases) {
        const std::string tar = old_gnu_sparse_tar(kSize, c.blocks);
        for (const bool blocks : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (blocks ? " read_blocks" : " read_data"));
            Source bytes = memory_source(tar);
            TarReader reader([&](char* buffer, std::size_t capacity) {
                return bytes(buffer, std::min<std::size_t>(capacity, 700));
            });
            const auto entry = reader.next();
            ASSERT_TRUE(entry);
            ASSERT_EQ(entry->size, kSize);
            std::map<std::uint64_t, std::string> pieces;  // joined where one part follows another
            std::string data;
            const std::string error = error_of([&] {
                if (blocks)
                    reader.read_blocks([&](std::uint64_t offset, std::string_view piece) {
                        auto last = pieces.empty() ? pieces.end() : std::prev(pieces.end());
                        if (last != pieces.end() && last->first + last->second.size() == offset)
                            last->second.append(piece);
                        else
                            pieces[offset] = std::string(piece);
                    });
                else
                    reader.read_data([&](std::string_view piece) { data.append(piece); });
            });
            EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
            std::string expected;  // what read_data hands over: up to the block that fails, or all of it
            for (const auto& [offset, piece] : c.got) {
                expected.resize(offset, '\0');
                expected += piece;
            }
            if (c.error.empty()) expected.resize(kSize, '\0');
            if (blocks) {
                std::map<std::uint64_t, std::string> got, wanted;
                for (const auto& [offset, piece] : pieces) got[offset] = byte_runs(piece);
                for (const auto& [offset, piece] : c.got) wanted[offset] = byte_runs(piece);
                EXPECT_EQ(got, wanted);
            } else {
                EXPECT_EQ(byte_runs(data), byte_runs(expected));
            }
        }
    }
}

TEST_F(Archive, NotATarAndSourceFailuresAreErrors) {
    EXPECT_EQ(error_of([&] {
                  TarReader tar(gunzip(memory_source(gzip(std::string(2048, 'x')))));
                  tar.next();
              }),
              "Unrecognized archive format");
    Source failing = [](char*, std::size_t) -> std::size_t { throw IoError::from_errno(EIO); };
    EXPECT_EQ(error_of([&] { TarReader tar(std::move(failing)); }), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace karvo::archive
