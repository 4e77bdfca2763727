// Table cells padded to a width counted in characters (code points), so that a host name with a
// non-ASCII letter lines up like any other. A cell longer than its column is never cut: it pushes
// the rest of its row to the right. Cells pass printable(): they often hold outside text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace karvo::ui {

enum class Align { Left, Right };

struct Column {
    std::size_t width;
    Align align = Align::Left;
};

// The number of code points of UTF-8 text.
std::size_t char_count(std::string_view text);

// printable(`text`) padded with spaces to `width` characters, on the right (Left) or on the left
// (Right).
std::string pad(std::string_view text, std::size_t width, Align align = Align::Left);

// Each cell padded to its column (the last one too), joined by `separator`. Cells beyond the
// columns are appended unpadded.
std::string table_row(std::span<const Column> columns, std::span<const std::string> cells,
                      std::string_view separator = " ");

}  // namespace karvo::ui
