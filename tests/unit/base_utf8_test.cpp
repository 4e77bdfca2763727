// The UTF-8 reader: the lossy decoder and the check agree on what is well-formed; decoded in pieces,
// a text reads as it does whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/printable.hpp"
#include "base/utf8.hpp"

namespace karvo {
namespace {

TEST(BaseUtf8, LossyReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain é € 𝄞", "plain é € 𝄞"},
        {"\x80", r},
        {"\xC0\xAF", r + r},  // overlong lead bytes are never valid
        {"\xE2\x82", r},      // truncated at the end: one replacement
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        // The Unicode standard's example of the maximal-subpart rule.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

TEST(BaseUtf8, ValidOnlyWhenEverySequenceIsWellFormed) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain é € 𝄞", true},
        {std::string("nul\0inside", 10), true},
        {"\x80", false},
        {"\xC0\xAF", false},  // overlong
        {"\xE2\x82", false},  // truncated at the end
        {"ok \xE2\x82 then more", false},
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last one
        {"\xF4\x90\x80\x80", false},  // above it
        {"\xEF\xBF\xBD", true},       // a replacement character is itself valid
    };
    for (const auto& [in, valid] : cases) {
        EXPECT_EQ(is_valid_utf8(in), valid) << in;
        EXPECT_EQ(utf8_lossy(in) == in, valid) << in;
    }
}

TEST(BaseUtf8, LongAsciiRunsAroundASequenceAtEveryOffset) {
    // ASCII is skipped eight bytes at a time: a sequence must be found wherever it falls.
    const std::string r = "\xEF\xBF\xBD";
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a'), after(23, 'b');
        EXPECT_EQ(utf8_lossy(before + "\xE2\x82" + after), before + r + after) << at;
        EXPECT_FALSE(is_valid_utf8(before + "\xE2\x82" + after)) << at;
        EXPECT_TRUE(is_valid_utf8(before + "\xE2\x82\xAC" + after)) << at;
    }
}

TEST(BaseUtf8, ShortenedOnACharacterBoundary) {
    // "ab" and a four-byte character: a limit inside the character keeps "ab" alone.
    const std::string text = "ab\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_shortened(text, 6), text);
    EXPECT_EQ(utf8_shortened(text, 7), text);
    for (std::size_t limit : {2, 3, 4, 5}) EXPECT_EQ(utf8_shortened(text, limit), "ab...") << limit;
    EXPECT_EQ(utf8_shortened(text, 1), "a...");
    EXPECT_EQ(utf8_shortened(text, 0), "...");
}

// Cut into pieces anywhere, twice over, a text decodes as it does whole, and each piece's decoding
// ends on a whole character.
TEST(BaseUtf8, DecodedInPiecesAsWhole) {
    const std::string texts[] = {
        "plain é € 𝄞 end",
        "\xE2\x82",                        // cut short at the end
        "a\xE2\x82" "b\xF0\x9F\x98" "c",    // two cut short, each followed by ASCII
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",  // four-byte characters side by side
        "\xC3\xC3\xA9\xA9",                  // a lead byte that a lead byte follows
        "\xED\xA0\x80\xF4\x90\x80\x80\xC0\xAF",  // a surrogate, above U+10FFFF, overlong
        "\x80\xBF\xFF\xFE",                  // lone continuation bytes and bytes never used
        "\xE0\x80\xE0\xA0\x80",             // a second byte out of range, then a good one
    };
    for (const std::string& text : texts) {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            for (std::size_t j = i; j <= text.size(); ++j) {
                Utf8LossyDecoder decoder;
                std::string out;
                for (const std::string_view piece : {std::string_view(text).substr(0, i),
                                                     std::string_view(text).substr(i, j - i),
                                                     std::string_view(text).substr(j)}) {
                    std::string part;
                    decoder.feed(piece, part);
                    EXPECT_TRUE(is_valid_utf8(part));
                    out += part;
                }
                decoder.finish(out);
                EXPECT_EQ(out, utf8_lossy(text)) << debug_quote(text) << " cut at " << i << " and " << j;
            }
        }
    }
}

}  // namespace
}  // namespace karvo
