// The shared readers of numbers and text lines.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/number.hpp"
#include "base/text.hpp"

namespace karvo {
namespace {

// Pins what the number readers and the line and trim helpers accept, by literal input and expected
// result. The number readers answer bad text with an empty optional, so one comparison covers both
// success and refusal. The text helpers are checked by the exact pieces they return. The tests
// share no state and can run in any order.
TEST(BaseNumber, UnsignedNumbersTakeAPlusButNothingAround) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"++5", std::nullopt},
        {"5k", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
    // The largest 32-bit value still fits; one more gives no value rather than wrapping to 0.
    EXPECT_EQ(parse_u32("4294967295"), 4294967295U);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

TEST(BaseNumber, FloatsAsPrintfPrintsThem) {
    EXPECT_EQ(parse_f32("2.5"), 2.5f);
    EXPECT_EQ(parse_f32("+0.3"), 0.3f);
    EXPECT_EQ(parse_f32("-1"), -1.0f);
    EXPECT_EQ(parse_f32("1e2"), 100.0f);
    // A number too large for a float reads as infinity and is not refused.
    EXPECT_TRUE(std::isinf(*parse_f32("1e60")));
    EXPECT_TRUE(std::isinf(*parse_f32("1e400")));
    EXPECT_EQ(parse_f32("1e-400"), 0.0f);
    // NaN is unequal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(*parse_f32("nan")));
    for (const char* bad : {"", "+", "+-1", "1.5%", " 1", "abc", "1,5"})
        EXPECT_EQ(parse_f32(bad), std::nullopt) << bad;
}

TEST(BaseText, LinesDropCarriageReturnsAndKeepAnUnendedLast) {
    const auto lines = split_lines("a=1\r\nb=2\n\nc=3");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a=1");
    EXPECT_EQ(lines[1], "b=2");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "c=3");
    EXPECT_TRUE(split_lines("").empty());
}

TEST(BaseText, TrimCutsWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim(" \t\r\n\f\vactive \n running\r\n"), "active \n running");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");  // a no-break space is not cut
}

}  // namespace
}  // namespace karvo
