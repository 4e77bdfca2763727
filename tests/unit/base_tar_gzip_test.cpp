// The tar writer's header fields and members, the parallel gzip writer (inflated back by zlib,
// which checks the CRC and the length) and the threaded sink stage, with GNU tar and gzip reading
// what they make where the format is the point.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/atomic_write.hpp"
#include "base/byte_stream.hpp"
#include "base/gzip_writer.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/tar_writer.hpp"
#include "base/threaded_sink.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"
#include "thread_starts.hpp"

namespace karvo {
namespace {

std::string field(std::size_t width, std::int64_t value) {
    std::string f(width, 'x');
    tar::put_number(f.data(), width, value);
    return f;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

TEST(TarNumbers, OctalWhileItFitsThenBase256) {
    const struct {
        std::size_t width;
        std::int64_t value;
        std::string expected;
    } cases[] = {
        {8, 0644, std::string("0000644\0", 8)},
        {8, 2097151, std::string("7777777\0", 8)},                            // the largest octal uid
        {8, 2097152, bytes({0x80, 0, 0, 0, 0, 0x20, 0, 0})},                  // one more: base-256
        {12, 8589934591, std::string("77777777777\0", 12)},                   // 8 GiB - 1
        {12, 8589934592, bytes({0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0})},     // 8 GiB
        {12, 9663676416, bytes({0x80, 0, 0, 0, 0, 0, 0, 2, 0x40, 0, 0, 0})},  // 9 GiB
        {12, -1, std::string(12, '\xff')},
        {12, -86400, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xae, 0x80})},
    };
    for (const auto& c : cases) EXPECT_EQ(field(c.width, c.value), c.expected) << c.value;
}

// Sums the header as a reader does, the checksum field counted as blanks.
unsigned checksum_of(const char* block) {
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(i >= 148 && i < 156 ? ' ' : block[i]);
    return sum;
}

TEST(TarHeaders, LongNameRecordThenTheHeader) {
    tar::Member m;
    m.name = std::string(150, 'n') + "\xff";
    m.mode = 0100755;  // only the permission bits are written
    m.uid = 1000;
    m.gid = 3000000;
    m.mtime = 1797329700;
    m.size = 5;
    const std::string h = tar::member_headers(m);
    ASSERT_EQ(h.size(), 3 * 512u);
    EXPECT_EQ(std::string(h.data(), 13), "././@LongLink");
    EXPECT_EQ(h[156], 'L');
    EXPECT_EQ(std::string(&h[124], 12), std::string("00000000230\0", 12));  // 151 bytes and the NUL: 152
    EXPECT_EQ(std::string(&h[512], 151), m.name);
    EXPECT_EQ(h[512 + 151], '\0');
    const char* main = &h[1024];
    EXPECT_EQ(std::string(main, 100), m.name.substr(0, 100));
    EXPECT_EQ(std::string(main + 100, 8), std::string("0000755\0", 8));
    EXPECT_EQ(std::string(main + 108, 8), std::string("0001750\0", 8));
    EXPECT_EQ(static_cast<unsigned char>(main[116]), 0x80);  // gid past 2097151
    EXPECT_EQ(std::string(main + 124, 12), std::string("00000000005\0", 12));
    EXPECT_EQ(main[156], '0');
    EXPECT_EQ(std::string(main + 257, 8), std::string("ustar  \0", 8));
    for (const char* block : {h.data(), main}) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "%06o", checksum_of(block));
        EXPECT_EQ(std::string(block + 148, 8), std::string(expected, 6) + std::string("\0 ", 2));
    }
}

TEST(TarHeaders, SparseMapInTheHeaderAndExtensionBlocks) {
    tar::Member m;
    m.name = "n1/sparse";
    m.size = 9663676416;  // 9 GiB
    m.sparse = true;
    for (std::uint64_t i = 0; i < 30; ++i) m.regions.push_back({i * 4096 * 2, 4096});
    m.regions.push_back({m.size, 0});  // ends in a hole
    const std::string h = tar::member_headers(m);
    ASSERT_EQ(h.size(), 3 * 512u);  // 31 regions: 4 in the header, 21 and 6 in two extension blocks
    EXPECT_EQ(h[156], 'S');
    EXPECT_EQ(std::string(&h[124], 12), field(12, 30 * 4096));   // the data stored
    EXPECT_EQ(std::string(&h[483], 12), field(12, 9663676416));  // the real size, base-256
    EXPECT_EQ(std::string(&h[386], 12), field(12, 0));
    EXPECT_EQ(std::string(&h[386 + 3 * 24], 12), field(12, 3 * 8192));
    EXPECT_EQ(h[482], 1);
    EXPECT_EQ(std::string(&h[512], 12), field(12, 4 * 8192));
    EXPECT_EQ(std::string(&h[512 + 20 * 24 + 12], 12), field(12, 4096));
    EXPECT_EQ(h[512 + 504], 1);
    EXPECT_EQ(std::string(&h[1024 + 5 * 24], 12), field(12, 9663676416));  // the closing empty region
    EXPECT_EQ(std::string(&h[1024 + 5 * 24 + 12], 12), field(12, 0));
    EXPECT_EQ(h[1024 + 504], 0);
}

using test_support::FakeFile;

std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

TEST(TarWriter, EndsWithExactlyTwoZeroBlocks) {
    StringSink sink;
    tar::TarWriter w(sink);
    tar::Member m;
    m.name = "a";
    m.size = 3;
    FakeFile f("xyz");
    EXPECT_EQ(w.add_file(m, f), tar::Change::None);
    w.finish();
    ASSERT_TRUE(sink.finished());
    ASSERT_EQ(sink.data().size(), 512u + 512u + 1024u);  // header, data block, end of archive
    EXPECT_EQ(sink.data().substr(512, 4), std::string("xyz\0", 4));
    EXPECT_EQ(sink.data().substr(1024), std::string(1024, '\0'));
}

struct Listed {
    Output gzip_test;
    Output listing;
};

// The members through the parallel gzip writer into a file, then gzip -t and tar -tv of it.
Listed write_and_list(const std::filesystem::path& file,
                      const std::vector<std::pair<tar::Member, std::string>>& members,
                      std::vector<tar::Change>* changes = nullptr) {
    write_file_atomic_from(file, 0600, [&](ByteSink& out) {
        ParallelGzipSink gz(out, {.workers = 3, .block_size = 64 * 1024});
        tar::TarWriter w(gz);
        for (const auto& [m, data] : members) {
            FakeFile f(data);
            const tar::Change c = w.add_file(m, f);
            if (changes) changes->push_back(c);
        }
        w.finish();
        EXPECT_EQ(w.bytes_written() % 512, 0u);
    });
    return {run({"gzip", "-t", file.string()}),
            run({"tar", "--numeric-owner", "--full-time", "--utc", "-tvzf", file.string()})};
}

TEST(TarWriter, FilesThatChangeWhileReadKeepTheirHeaderSize) {
    test_support::ScratchDir dir;
    const auto member = [](std::string name, std::uint64_t size) {
        tar::Member m;
        m.name = std::move(name);
        m.size = size;
        m.mtime = 1797329700;
        return m;
    };
    // Grew: the header says 1000 bytes, the file has 5000 by the time it is read. Shrank: the
    // header says 300000, the file holds 1000. A sparse file shrank into its second region.
    tar::Member sparse = member("sparse", 1 << 20);
    sparse.sparse = true;
    sparse.regions = {{0, 4096}, {512 * 1024, 8192}, {1 << 20, 0}};
    std::vector<tar::Change> changes;
    const Listed l = write_and_list(dir.path() / "a.tar.gz",
                                    {{member("grew", 1000), pattern(5000, 1)},
                                     {member("shrank", 300000), pattern(1000, 2)},
                                     {member("same", 70000), pattern(70000, 3)},
                                     {sparse, pattern(512 * 1024 + 100, 4)}},
                                    &changes);
    EXPECT_EQ(changes, (std::vector<tar::Change>{tar::Change::Grew, tar::Change::Shrank, tar::Change::None,
                                                 tar::Change::Shrank}));
    EXPECT_TRUE(l.gzip_test.status.success()) << l.gzip_test.err;
    ASSERT_TRUE(l.listing.status.success()) << l.listing.err;
    EXPECT_EQ(l.listing.out,
              "-rw-r--r-- 0/0            1000 2026-12-15 10:15:00 grew\n"
              "-rw-r--r-- 0/0          300000 2026-12-15 10:15:00 shrank\n"
              "-rw-r--r-- 0/0           70000 2026-12-15 10:15:00 same\n"
              "-rw-r--r-- 0/0         1048576 2026-12-15 10:15:00 sparse\n");
    const Output extracted = run({"tar", "-xOzf", (dir.path() / "a.tar.gz").string(), "shrank"});
    EXPECT_EQ(extracted.out, pattern(1000, 2) + std::string(299000, '\0'));
}

// Inflates a gzip member with zlib, which checks the trailer's CRC-32 and length.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

TEST(ParallelGzip, OneMemberThatInflatesBackWhateverTheCuts) {
    const std::size_t block = 64 * 1024;
    std::string text;
    while (text.size() < 5 * block + 123)
        text += "height=" + std::to_string(text.size() * 7919 % 100003) + " peer ok\n";
    for (unsigned workers : {1u, 4u}) {
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 5 * block + 123}) {
            StringSink sink;
            {
                ParallelGzipSink gz(sink, {.workers = workers, .block_size = block});
                // Pieces of odd sizes, so that block cuts fall inside writes.
                for (std::size_t at = 0; at < n; at += 7777)
                    gz.write(std::string_view(text).substr(at, std::min<std::size_t>(7777, n - at)));
                gz.finish();
            }
            ASSERT_TRUE(sink.finished());
            const std::string& gz = sink.data();
            EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
            EXPECT_EQ(gunzip(gz), text.substr(0, n)) << workers << " workers, " << n << " bytes";
            if (n > block) {
                // Primed with the previous block, the cuts cost next to nothing against one stream.
                uLongf one = compressBound(n);
                std::string single(one, '\0');
                compress2(reinterpret_cast<Bytef*>(single.data()), &one,
                          reinterpret_cast<const Bytef*>(text.data()), n, 6);
                EXPECT_LT(gz.size(), one + 18 + 64) << workers << " workers";
            }
        }
    }
}

// Fails once `limit` bytes have gone through.
class FailingSink : public ByteSink {
public:
    explicit FailingSink(std::size_t limit) : limit_(limit) {}
    void write(std::string_view data) override {
        got_ += data.size();
        if (got_ > limit_) throw IoError::from_errno(ENOSPC);
    }
    void finish() override { finished_ = true; }
    bool finished_ = false;

private:
    std::size_t limit_;
    std::size_t got_ = 0;
};

TEST(ParallelGzip, AFailureBelowReachesTheWriterAndNothingHangs) {
    const std::string random_data = [] {
        std::mt19937 rng(7);
        std::string s(2 << 20, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    }();
    FailingSink sink(100000);
    std::string error;
    try {
        ParallelGzipSink gz(sink, {.workers = 2, .block_size = 64 * 1024});
        for (int i = 0; i < 4; ++i) gz.write(random_data);
        gz.finish();
    } catch (const IoError& e) {
        error = e.message();
    }
    EXPECT_EQ(error, os_error_text(ENOSPC));
    EXPECT_FALSE(sink.finished_);
    // Abandoned without a finish, the sink stops its threads.
    StringSink quiet;
    {
        ParallelGzipSink gz(quiet, {.workers = 2});
        gz.write(random_data);
    }
}

// A host that gives fewer threads: the workers it gets share the stream, the caller writes where no
// writer could start, and without any worker the sink refuses to start.
TEST(ParallelGzip, GoesOnWithTheWorkersItGetsAndWritesWithoutAWriter) {
    const std::size_t block = 64 * 1024;
    std::string text;
    while (text.size() < 40 * block + 5) text += "height=" + std::to_string(text.size() % 99991) + " peer ok\n";
    // Threads given: the workers first (4 asked), then the writer.
    for (const std::optional<unsigned> allowed : {std::optional<unsigned>(1), std::optional<unsigned>(3),
                                                  std::optional<unsigned>(4), std::optional<unsigned>()}) {
        StringSink sink;
        {
            const test_support::ThreadStartsLimited limited(allowed);
            ParallelGzipSink gz(sink, {.workers = 4, .block_size = block});
            for (std::size_t at = 0; at < text.size(); at += 10007)
                gz.write(std::string_view(text).substr(at, 10007));
            gz.finish();
        }
        ASSERT_TRUE(sink.finished());
        EXPECT_EQ(gunzip(sink.data()), text) << allowed.value_or(99) << " threads";
    }

    StringSink untouched;
    try {
        const test_support::ThreadStartsLimited none(0);
        ParallelGzipSink gz(untouched, {.workers = 4});
        ADD_FAILURE() << "started";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "cannot start a thread: " + test_support::kThreadRefused);
    }
    EXPECT_EQ(untouched.data(), "");

    // The caller that writes meets the failure below, and the workers stop.
    FailingSink failing(100000);
    std::string error;
    try {
        const test_support::ThreadStartsLimited workers_only(2);
        ParallelGzipSink gz(failing, {.workers = 2, .block_size = block});
        for (int i = 0; i < 8; ++i) gz.write(text);
        gz.finish();
    } catch (const IoError& e) {
        error = e.message();
    }
    EXPECT_EQ(error, os_error_text(ENOSPC));
}

TEST(ThreadedSink, WithoutItsThreadWritesOnTheCallersThread) {
    StringSink sink;
    const std::string logged = test_support::logged_at(log::Level::Debug, [&] {
        const test_support::ThreadStartsLimited none(0);
        ThreadedSink stage(sink, 100000, 3);
        stage.start("test stage");
        stage.write("abc");
        // Passed down at once: no thread holds it back.
        EXPECT_EQ(sink.data(), "abc");
        stage.write(pattern(250000, 5));
        EXPECT_EQ(sink.data().size(), 250003u);
        stage.finish();
    });
    EXPECT_TRUE(sink.finished());
    EXPECT_EQ(sink.data(), "abc" + pattern(250000, 5));
    EXPECT_EQ(logged, "DEBUG Started 0 of 1 test stage threads: " + test_support::kThreadRefused + "\n");
}

TEST(ThreadedSink, PassesTheBytesInOrderAndReportsAFailure) {
    const std::string data = pattern(3 << 20, 9);
    StringSink sink;
    {
        ThreadedSink stage(sink, 100000, 3);
        stage.start("test");
        for (std::size_t at = 0; at < data.size(); at += 65537)
            stage.write(std::string_view(data).substr(at, 65537));
        stage.finish();
    }
    EXPECT_TRUE(sink.finished());
    EXPECT_EQ(sink.data(), data);

    FailingSink failing(250000);
    std::string error;
    try {
        ThreadedSink stage(failing, 100000, 2);
        stage.start("test");
        stage.write(data);
        stage.finish();
    } catch (const IoError& e) {
        error = e.message();
    }
    EXPECT_EQ(error, os_error_text(ENOSPC));
}

}  // namespace
}  // namespace karvo
