#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ui/columns.hpp"

namespace karvo::ui {
namespace {

TEST(Columns, PadsByCharactersAndNeverCuts) {
    EXPECT_EQ(pad("ab", 4), "ab  ");
    EXPECT_EQ(pad("ab", 4, Align::Right), "  ab");
    EXPECT_EQ(pad("h\u00f6st", 6), "h\u00f6st  ");  // ö is two bytes, one character
    EXPECT_EQ(pad("\u2500\u2500", 3, Align::Right), " \u2500\u2500");
    EXPECT_EQ(pad("toolong", 3), "toolong");
    EXPECT_EQ(char_count("a\u00f6\u2500"), 3u);
    // A cell from outside is shown escaped and padded as shown.
    EXPECT_EQ(pad("n\x1b[2J", 12), "n\\u{1b}[2J  ");

    const std::array<Column, 3> cols{{{4}, {3, Align::Right}, {2}}};
    EXPECT_EQ(table_row(cols, std::vector<std::string>{"id", "22", "x"}), "id    22 x ");
    EXPECT_EQ(table_row(cols, std::vector<std::string>{"long-id", "2222", "x", "extra"}, " | "),
              "long-id | 2222 | x  | extra");
    EXPECT_EQ(table_row(cols, std::vector<std::string>{"a", "1", "b", "\x07"}), "a      1 b  \\u{7}");
}

}  // namespace
}  // namespace karvo::ui
