/*
 * Checks the rules for styling and for printing sizes with tables of inputs and expected results.
 * The styling decision takes its environment as an argument, so those cases need neither a
 * terminal nor changes to the process's variables. Painting is tried with an explicit flag and
 * with the decision stored for a stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::ui {
namespace {

// env holds, in order, whether the stream is a terminal, then NO_COLOR, TERM, CLICOLOR and
// CLICOLOR_FORCE; nullptr means unset, which differs from an empty string.
struct StylingCase {
    const char* name;
    StyleEnv env;
    bool expected;
};

// CLICOLOR_FORCE at 1, yes or empty wins over the rest; at 0 it has no say and the others decide.
// Then no terminal, a set NO_COLOR, an unset or dumb TERM, or CLICOLOR at 0 is enough to turn
// styling off.
TEST(DecideStyling, FollowsTheEnvironment) {
    const StylingCase cases[] = {
        {"terminal with TERM", {true, nullptr, "xterm-256color", nullptr, nullptr}, true},
        {"not a terminal", {false, nullptr, "xterm", nullptr, nullptr}, false},
        {"NO_COLOR empty", {true, "", "xterm", nullptr, nullptr}, false},
        {"NO_COLOR set", {true, "1", "xterm", nullptr, nullptr}, false},
        {"TERM unset", {true, nullptr, nullptr, nullptr, nullptr}, false},
        {"TERM dumb", {true, nullptr, "dumb", nullptr, nullptr}, false},
        {"TERM empty is still set", {true, nullptr, "", nullptr, nullptr}, true},
        {"CLICOLOR 0", {true, nullptr, "xterm", "0", nullptr}, false},
        {"CLICOLOR 1", {true, nullptr, "xterm", "1", nullptr}, true},
        {"CLICOLOR empty", {true, nullptr, "xterm", "", nullptr}, true},
        {"CLICOLOR_FORCE on a file", {false, nullptr, "xterm", nullptr, "1"}, true},
        {"CLICOLOR_FORCE beats everything", {false, "1", "dumb", "0", "yes"}, true},
        {"CLICOLOR_FORCE empty still forces", {false, nullptr, nullptr, nullptr, ""}, true},
        {"CLICOLOR_FORCE 0 does not force", {false, nullptr, "xterm", nullptr, "0"}, false},
        {"CLICOLOR_FORCE 0 leaves a terminal on", {true, nullptr, "xterm", nullptr, "0"}, true},
        {"CLICOLOR 0 overridden by CLICOLOR_FORCE", {true, nullptr, "xterm", "0", "1"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_styling(c.env), c.expected) << c.name;
}

struct PaintCase {
    Style style;
    bool enabled;
    const char* text;
    std::string expected;
};

// An empty style writes no codes, not even the reset, while an empty text with a style keeps its
// codes.
TEST(Paint, WritesColourThenAttributesThenReset) {
    const PaintCase cases[] = {
        {{Color::Red, false, false, false}, true, "x", "\x1b[31mx\x1b[0m"},
        {{Color::None, true, false, false}, true, "x", "\x1b[1mx\x1b[0m"},
        {{Color::Green, true, false, false}, true, "ok", "\x1b[32m\x1b[1mok\x1b[0m"},
        {{Color::None, false, true, false}, true, "x", "\x1b[2mx\x1b[0m"},
        {{Color::None, false, false, true}, true, "x", "\x1b[3mx\x1b[0m"},
        {{Color::White, true, true, true}, true, "x", "\x1b[37m\x1b[1m\x1b[2m\x1b[3mx\x1b[0m"},
        {{Color::Black, false, false, false}, true, "x", "\x1b[30mx\x1b[0m"},
        {{Color::Magenta, false, false, false}, true, "x", "\x1b[35mx\x1b[0m"},
        {{Color::Cyan, true, false, false}, true, "", "\x1b[36m\x1b[1m\x1b[0m"},
        {{}, true, "plain", "plain"},
        {{Color::Red, true, true, true}, false, "off", "off"},
    };
    for (const auto& c : cases) EXPECT_EQ(paint(c.text, c.style, c.enabled), c.expected) << c.expected;
}

TEST(Paint, UsesTheStreamDecision) {
    set_styling_for_tests(Stream::Stderr, true);
    set_styling_for_tests(Stream::Stdout, false);
    EXPECT_EQ(paint("e", {Color::Yellow, false, false, false}, Stream::Stderr), "\x1b[33me\x1b[0m");
    EXPECT_EQ(paint("o", {Color::Yellow, false, false, false}, Stream::Stdout), "o");
    // There is no fixture here to undo the forced decisions, which would otherwise carry over to
    // later tests in the same process.
    set_styling_for_tests(Stream::Stderr, std::nullopt);
    set_styling_for_tests(Stream::Stdout, std::nullopt);
}

// The unit is chosen before rounding: 1048575 bytes is still below 1 MB, so it is divided by 1024
// to about 1023.999 and prints as 1024.0 KB, not 1.0 MB.
TEST(FormatSize, BinaryMultiplesWithOneDecimal) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048524, "1023.9 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {3ULL * 1073741824 / 2, "1.5 GB"},
        {1099511627775ULL, "1024.0 GB"},
        {1099511627776ULL, "1.0 TB"},
        {5ULL * 1099511627776ULL, "5.0 TB"},
        {18446744073709551615ULL, "16777216.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
    // A largest unit keeps bigger sizes in it.
    EXPECT_EQ(format_size(2199023255552ULL, SizeUnit::GB), "2048.0 GB");
    // The given unit is a ceiling, not a fixed choice, so a small size keeps its smaller unit.
    EXPECT_EQ(format_size(1536, SizeUnit::GB), "1.5 KB");
    EXPECT_EQ(format_size(1536, SizeUnit::B), "1536 B");
}

}  // namespace
}  // namespace karvo::ui
