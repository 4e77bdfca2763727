// The output helpers that give every human-readable report the same look. All write whole lines
// to standard output (print_error included). Messages and values pass printable_lines(): they
// often carry outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace karvo::ui {

void print_header(std::string_view title);                 // "", "=== title ===", ""
void print_section(std::string_view title);                // "", "--- title ---"
void print_kv(std::string_view key, std::string_view value);  // "  key: value"
void print_list_item(std::string_view label, std::string_view value);  // "  • label: value"
void print_success(std::string_view message);  // "  ✓ message"
void print_error(std::string_view message);    // "  ✗ message"
void print_warning(std::string_view message);  // "  ⚠ message"
void print_step(std::string_view message);     // "  → message" (cyan arrow)
void print_hint(std::string_view message);     // "  → message" (dim arrow)
void print_banner();

// The title of a report on a line of its own and under it a dim rule of `rule_width` U+2500
// characters. Most reports show the title in bold cyan; some in bold alone.
enum class TitleStyle { BoldCyan, Bold };
void print_title(std::string_view title, std::size_t rule_width, TitleStyle style = TitleStyle::BoldCyan);


enum class SizeUnit { B, KB, MB, GB, TB };

// 1536 -> "1.5 KB"; binary multiples, one decimal, " B" below 1024. Sizes beyond `largest` are
// shown in it: with GB, 2 TiB is "2048.0 GB".
std::string format_size(std::uint64_t bytes, SizeUnit largest = SizeUnit::TB);

}  // namespace karvo::ui
