// A stream cut into lines: whatever the pieces it arrives in, the same lines, none past the bound.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/line_stream.hpp"

namespace karvo {
namespace {

// The lines of `stream` fed in pieces of `piece` bytes; no `max`: the stream's own bound.
std::vector<std::string> lines_of(std::string_view stream, std::size_t piece, bool decode,
                                  std::optional<std::size_t> max) {
    std::vector<std::string> out;
    // Copies each line, so the result does not depend on what the view points to after the call.
    const auto keep = [&](std::string_view line) { out.emplace_back(line); };
    LineStream lines = max ? LineStream(keep, decode, *max) : LineStream(keep, decode);
    // `piece` must not be 0, or the loop never ends; substr shortens the last piece to what is
    // left.
    for (std::size_t i = 0; i < stream.size(); i += piece)
        lines.feed(stream.substr(i, piece));
    // Hands out a last line that has no line end, such as "ccc" in the first case below.
    lines.finish();
    return out;
}

TEST(BaseLineStream, LinesAreCutAtTheBoundAndTheRestDropped) {
    struct Case {
        const char* name;
        std::string_view stream;
        bool decode;
        std::vector<std::string> lines;  // with a bound of 8 bytes
    };
    // Declared before the cases and complete by then: a Case holds only a view of it.
    std::string endless(100000, 'y');
    endless.append("\r\nafter\n");
    // The bound counts bytes before decoding: of "1234567\xC3\xA9" the first 8 are kept, and the
    // lone \xC3 becomes a three-byte U+FFFD, 10 bytes in all.
    const std::vector<Case> cases = {
        {"short lines, CRLF, empty ones", "a\r\n\nbb\n\r\nccc", true, {"a", "bb", "ccc"}},
        {"exactly the bound, with and without CR",
         "12345678\r\n12345678\nx",
         true,
         {"12345678", "12345678", "x"}},
        {"one past the bound", "123456789\nnext", true, {"12345678", "next"}},
        {"an endless line, then more", endless, true, {"yyyyyyyy", "after"}},
        {"a CR inside a long line is content", "1234567\r9abc\n", false, {"1234567\r"}},
        {"the last line keeps its CR, cut", "last line\r", false, {"last lin"}},
        {"a sequence cut at the bound is replaced", "1234567\xC3\xA9\n", true, {"1234567\xEF\xBF\xBD"}},
        {"undecoded, as it came", "1234567\xC3\xA9\n\xFF\n", false, {"1234567\xC3", "\xFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes 1 to 12, then 1009, 2006 and so on: the small ones split CR from LF and \xC3 from
        // \xA9, the large steps keep the endless case quick.
        for (std::size_t piece = 1; piece <= c.stream.size(); piece += piece < 12 ? 1 : 997)
            ASSERT_EQ(lines_of(c.stream, piece, c.decode, 8), c.lines) << "pieces of " << piece;
    }
}

TEST(BaseLineStream, TheBoundIsAMebibyteUnlessGiven) {
    const std::string long_line(LineStream::MAX_LINE_BYTES + 10, 'z');
    const std::vector<std::string> got = lines_of(long_line + "\nend\n", 65536, true, std::nullopt);
    // Stops here on a wrong count, before got[0] and got[1] are read.
    ASSERT_EQ(got.size(), 2u);
    // Written out rather than taken from MAX_LINE_BYTES, so that a changed constant fails here.
    EXPECT_EQ(got[0].size(), std::size_t{1} << 20);
    EXPECT_EQ(got[1], "end");
}

}  // namespace
}  // namespace karvo
