/*
 * Lays out table rows by escaping each cell, counting its code points and filling it with spaces
 * up to the column width.
 */
#include "ui/columns.hpp"

#include <algorithm>

#include "base/printable.hpp"

namespace karvo::ui {

// Skips UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts as one.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad(std::string_view text, std::size_t width, Align align) {
    // Cells hold names from files and peers' answers: escaped first, then counted as shown.
    const std::string shown = printable(text);
    const std::size_t n = char_count(shown);
    // The comparison keeps the unsigned subtraction from wrapping when a cell is wider than its
    // column.
    const std::string fill(n < width ? width - n : 0, ' ');
    return align == Align::Left ? shown + fill : fill + shown;
}

std::string table_row(std::span<const Column> columns, std::span<const std::string> cells,
                      std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += separator;
        out += i < columns.size() ? pad(cells[i], columns[i].width, columns[i].align) : printable(cells[i]);
    }
    return out;
}

}  // namespace karvo::ui
