// Extraction from the release archives that tests/fakes/lib/release_archives.py makes with the real
// tools at build time (each checked there by a reference reader), and the Deflate64 inflater alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "release_fixtures.hpp"
#include "update/archive.hpp"
#include "update/deflate64.hpp"
#include "update/zip.hpp"

namespace karvo::update {
namespace {

using test_support::fixture;

const std::string& payload() {
    static const std::string p = [] {
        std::string s = "#!/bin/sh\necho lunoros 1.2.0\n";
        for (int i = 0; i < 400; ++i) s += "# line " + std::to_string(i) + " of the lunoros program\n";
        return s;
    }();
    return p;
}

// The data or the error message of one extraction.
std::string outcome(const std::function<std::string()>& f) {
    try {
        const std::string data = f();
        return data == payload() ? "payload" : "other: " + data.substr(0, 40);
    } catch (const KarvoError& e) {
        return e.message();
    }
}

TEST(Extraction, TakesTheFirstEntryOfTheBinarysFileName) {
    struct Case {
        const char* file;
        const char* binary;
        std::string expected;  // "payload", or the whole error, or a prefix ending in "…"
        bool zip = std::string_view(file).ends_with(".zip");
    };
    const Case cases[] = {
        // tar: ustar's prefix field, GNU long names and PAX path records all give the long path; the
        // directory of the same length comes first, bin/lunoros-cli is not a match by prefix, and
        // later/lunoros comes after the first match.
        {"t-ustar.tar.gz", "lunoros", "payload"},
        {"t-gnu.tar.gz", "lunoros", "payload"},
        {"t-pax.tar.gz", "lunoros", "payload"},
        {"t-gnu.tar.gz", "varekos", "Update error: Binary varekos not found in archive"},
        {"t-upper.tar.gz", "lunoros", "Update error: Binary lunoros not found in archive"},
        {"t-sdk.tar.gz", "pravik", "payload"},
        // libarchive's own gzip filter lets this pass; zlib checks the trailer (read ahead here, the
        // archive being small, before the first entry is handed out).
        {"t-badcrc.tar.gz", "lunoros", "Update error: Failed to read entry: gzip: incorrect data check"},
        {"t-badcrc.tar.gz", "varekos", "Update error: Failed to read entry: gzip: incorrect data check"},
        {"t-truncated.tar.gz", "varekos", "Update error: Failed to read entry: …"},
        {"not-an-archive", "lunoros", "Update error: Failed to read entry: gzip: incorrect header check"},
        // A sparse map that puts its data past the member's size is a binary that cannot be read.
        {"t-sparse-past-base256.tar.gz", "lunoros",
         "Update error: Failed to read binary: tar: lunoros: a data block at byte 1125899906842624 ends "
         "past the entry's size 1048576"},
        // The same bytes named .zip.
        // ZIP, every method of the readers.
        {"z-stored.zip", "lunoros", "payload"},
        {"z-deflate.zip", "lunoros", "payload"},
        {"z-bzip2.zip", "lunoros", "payload"},
        {"z-deflate64.zip", "lunoros", "payload"},
        {"z-lzma.zip", "lunoros", "payload"},
        {"z-xz.zip", "lunoros", "payload"},
        {"z-zstd.zip", "lunoros", "payload"},
        {"z-zip64.zip", "lunoros", "payload"},
        {"z-zip64-count.zip", "lunoros", "payload"},
        {"z-cp437.zip", "lunoros", "payload"},
        {"z-utf8.zip", "lunoros", "payload"},
        {"z-deflate.zip", "varekos", "Update error: Binary varekos not found in archive"},
        // Unsafe names are passed over, also a directory of the binary's name; ./pkg/./lunoros is taken.
        {"z-unsafe.zip", "lunoros", "payload"},
        // An entry that cannot be opened ends it, before the wanted one.
        {"z-encrypted.zip", "lunoros",
         "Update error: Failed to read entry: README: encrypted entries are not supported"},
        {"z-ppmd.zip", "lunoros",
         "Update error: Failed to read entry: pkg/lunoros: unsupported compression method 98 (PPMd)"},
        {"z-first-unknown.zip", "lunoros",
         "Update error: Failed to read entry: README: unsupported compression method 98 (PPMd)"},
        {"z-badcrc.zip", "lunoros", "Update error: Failed to read binary: CRC-32 mismatch"},
        {"not-an-archive", "lunoros",
         "Update error: Failed to read zip: not a ZIP archive: no end of central directory record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.binary);
        const std::string bytes = fixture(c.file);
        const std::string got = outcome([&] {
            return c.zip ? extract_binary_from_zip(bytes, c.binary)
                         : extract_binary_from_tar_gz(bytes, c.binary);
        });
        if (c.expected.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - std::string("…").size())))
                << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

TEST(Extraction, SparseMembersComeOutWholeAndCutOnesFail) {
    // All hole, data then hole, hole then data, in the old GNU map and PAX 1.0: the holes come out as
    // zeros up to the member's size, byte for byte as tar -xzf writes them.
    for (const char* format : {"gnu", "pax"}) {
        for (const char* layout : {"hole", "data-hole", "hole-data"}) {
            const std::string name = std::string("t-sparse-") + format + "-" + layout;
            SCOPED_TRACE(name);
            const std::string expected = fixture(name + ".out");
            ASSERT_EQ(expected.size(), 1u << 20);
            EXPECT_EQ(extract_binary_from_tar_gz(fixture(name + ".tar.gz"), "lunoros"), expected);
        }
    }
    // A stream that ends inside the member's data is no binary, however the holes are filled.
    for (const char* cut : {"t-sparse-cut.tar.gz", "t-data-cut.tar.gz"}) {
        SCOPED_TRACE(cut);
        const std::string got = outcome([&] { return extract_binary_from_tar_gz(fixture(cut), "lunoros"); });
        EXPECT_EQ(got, "Update error: Failed to read binary: Truncated tar archive");
    }
}

TEST(Extraction, ZipNamesAreDecodedByTheirFlag) {
    const std::string cp437 = fixture("z-cp437.zip");
    EXPECT_EQ(zip::Archive(cp437).entries().at(0).name, "dir-\u00fc\u00f6/lunoros");
    const std::string utf8 = fixture("z-utf8.zip");
    EXPECT_EQ(zip::Archive(utf8).entries().at(0).name, "dir-\u00e9/lunoros");
    EXPECT_EQ(zip::cp437_to_utf8("a\x80\xe1\xff"), "a\u00c7\u00df\u00a0");
    const std::string many = fixture("z-zip64-count.zip");
    EXPECT_EQ(zip::Archive(many).entries().size(), 65537u);
}

TEST(Extraction, AnArchiveCutShortFailsCleanly) {
    // Every cut of every ZIP either fails with a message or, past the data, still reads.
    for (const char* file : {"z-deflate.zip", "z-deflate64.zip", "z-bzip2.zip", "z-lzma.zip", "z-xz.zip",
                             "z-zstd.zip", "z-zip64.zip"}) {
        SCOPED_TRACE(file);
        const std::string bytes = fixture(file);
        for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
            const std::string got =
                outcome([&] { return extract_binary_from_zip(bytes.substr(0, cut), "lunoros"); });
            EXPECT_TRUE(got.starts_with("Update error: Failed to read ")) << cut << ": " << got;
        }
    }
}

TEST(EntryNames, FileNameAndSafety) {
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"bin/lunoros", "lunoros"},  {"lunoros", "lunoros"},
        {"bin/lunoros/", "lunoros"}, {"bin/lunoros/.", "lunoros"},
        {"a/./lunoros", "lunoros"},  {"a/..", std::nullopt},
        {"/", std::nullopt},         {".", std::nullopt},
        {"", std::nullopt},          {"bin/lu\xffnoros", "lu\uFFFDnoros"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(entry_file_name(path), name) << path;

    for (const char* ok : {"lunoros", "a/../lunoros", "./a/lunoros", "a//b"})
        EXPECT_TRUE(is_safe_entry_name(ok)) << ok;
    for (std::string_view bad : {std::string_view("../lunoros"), std::string_view("/usr/bin/lunoros"),
                                 std::string_view("a/../../lunoros"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------

TEST(Deflate64, InflatesWhat7ZipWrites) {
    for (const char* name : {"d64-text", "d64-random", "d64-twice"}) {
        SCOPED_TRACE(name);
        const std::string raw = fixture(std::string(name) + ".raw");
        const std::string expected = fixture(std::string(name) + ".out");
        std::string out;
        EXPECT_EQ(inflate_deflate64(raw, out, expected.size()), raw.size());
        EXPECT_TRUE(out == expected) << "differs at "
                                     << std::mismatch(out.begin(), out.end(), expected.begin()).first -
                                            out.begin();
    }
    // The doubled 40000-byte block reaches back further than DEFLATE's 32 KiB.
    EXPECT_LT(fixture("d64-twice.raw").size(), 45000u);
}

TEST(Deflate64, TruncatedCorruptOrOversizedStreamsFail) {
    const std::string raw = fixture("d64-twice.raw");
    const std::string expected = fixture("d64-twice.out");
    auto inflate = [&](std::string_view in, std::size_t max) {
        std::string out;
        try {
            inflate_deflate64(in, out, max);
        } catch (const IoError& e) {
            EXPECT_TRUE(e.message().starts_with("deflate64: ")) << e.message();
            EXPECT_LE(out.size(), max);
            return std::string("error");
        }
        return out;
    };
    for (std::size_t cut = 0; cut < raw.size(); cut += 101)
        EXPECT_EQ(inflate(raw.substr(0, cut), expected.size()), "error") << cut;
    EXPECT_EQ(inflate(raw, expected.size() - 1), "error");
    // Flipped bytes: an error, or some output that is not the data; never a crash (ASan build).
    for (std::size_t at = 0; at < raw.size(); at += 97) {
        std::string bad = raw;
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        EXPECT_NE(inflate(bad, expected.size()), expected) << at;
    }
    const std::string text = fixture("d64-text.raw");
    for (std::size_t at = 0; at < text.size(); at += 13) {
        std::string bad = text;
        bad[at] = static_cast<char>(bad[at] ^ 0xFF);
        inflate(bad, 1 << 20);
    }
    EXPECT_EQ(inflate(std::string("\x07", 1), 100), "error");  // block type 3
}

}  // namespace
}  // namespace karvo::update
