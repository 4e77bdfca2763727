/*
 * Builds each report line as one string and hands it to write_line. Messages and values are
 * escaped first and painted afterwards, with the styling chosen for standard output. The marked
 * messages share mark_line and differ only in mark and style, and the size formatter returns its
 * text instead of printing it.
 */
#include "ui/output.hpp"

#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "base/printable.hpp"
#include "ui/style.hpp"

namespace karvo::ui {

namespace {

constexpr Style kTitle{Color::White, true, false, false};
constexpr Style kDim{Color::None, false, true, false};
constexpr Style kValue{Color::Cyan, true, false, false};
constexpr Style kCyan{Color::Cyan, false, false, false};

std::string styled(std::string_view text, const Style& style) { return paint(text, style, Stream::Stdout); }

// The parts are views, often of temporaries made in the call itself. Those live until the full
// expression ends, and the text is copied here before that, so nested styled() calls are fine; a
// list of such views kept for later would dangle.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

// Messages and values often carry outside words (a program's error, a name from a file): no control
// character of theirs but the line feed reaches the terminal. The helpers' own styling is added
// around them.
void mark_line(std::string_view mark, const Style& style, std::string_view message) {
    write_line(concat({"  ", styled(mark, style), " ", printable_lines(message)}));
}

// Each art line starts one column left of the one above, so the letters lean forward.
constexpr std::string_view kBannerArt =
    "    __ __ ___    ___  _   ______\n"
    "   / //_//   |  / _ \\| | / / __ \\\n"
    "  / ,<  / /| | / , _/| |/ / / / /\n"
    " / /| |/ ___ |/ /| | |   / /_/ /\n"
    "/_/ |_/_/  |_/_/ |_| |__/\\____/\n";

}  // namespace

void print_header(std::string_view title) {
    write_line("");
    write_line(styled(concat({"=== ", title, " ==="}), kTitle));
    write_line("");
}

void print_section(std::string_view title) {
    write_line("");
    write_line(styled(concat({"--- ", title, " ---"}), kTitle));
}

void print_kv(std::string_view key, std::string_view value) {
    // Escaping has to come before styling: the other way round it would also hit the escape
    // sequences that styled() adds.
    write_line(concat({"  ", styled(key, kDim), ": ", styled(printable_lines(value), kValue)}));
}

void print_list_item(std::string_view label, std::string_view value) {
    write_line(
        concat({"  ", styled("•", kDim), " ", styled(concat({label, ":"}), kCyan), " ", printable_lines(value)}));
}

void print_success(std::string_view message) { mark_line("✓", {Color::Green, true, false, false}, message); }
void print_error(std::string_view message) { mark_line("✗", {Color::Red, true, false, false}, message); }
void print_warning(std::string_view message) { mark_line("⚠", {Color::Yellow, true, false, false}, message); }
void print_step(std::string_view message) { mark_line("→", kCyan, message); }
void print_hint(std::string_view message) { mark_line("→", kDim, message); }

void print_banner() {
    std::string block = concat({"\n", kBannerArt, "\n", "LUNOR/VAREK Network Installer", "\n"});
    write_line(styled(block, kTitle));
}

void print_title(std::string_view title, std::size_t rule_width, TitleStyle style) {
    const Style title_style{style == TitleStyle::BoldCyan ? Color::Cyan : Color::None, true, false, false};
    write_line(styled(title, title_style));
    std::string rule;
    // U+2500 takes three bytes in UTF-8, so the rule is appended character by character; a width
    // of 40 gives 120 bytes.
    for (std::size_t i = 0; i < rule_width; ++i) rule += "\u2500";
    write_line(styled(rule, kDim));
}

// Takes the first unit, from the largest down, that is allowed and not bigger than the size. 2 TiB
// with GB as `largest` skips TB and gives 2^41 / 2^30 = "2048.0 GB".
std::string format_size(std::uint64_t bytes, SizeUnit largest) {
    struct Unit {
        SizeUnit unit;
        std::uint64_t base;
        const char* name;
    };
    // Largest first: with KB in front, every size from 1024 up would be shown in KB.
    static constexpr Unit kUnits[] = {{SizeUnit::TB, 1ULL << 40, "TB"},
                                      {SizeUnit::GB, 1ULL << 30, "GB"},
                                      {SizeUnit::MB, 1ULL << 20, "MB"},
                                      {SizeUnit::KB, 1ULL << 10, "KB"}};
    for (const Unit& u : kUnits) {
        // Relies on SizeUnit being declared from small to large. With B as `largest` all entries
        // are skipped and the plain byte count is returned.
        if (u.unit > largest) continue;
        // fmt rather than printf: the decimal point must not follow the locale.
        if (bytes >= u.base) return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(u.base), u.name);
    }
    return fmt::format("{} B", bytes);
}

}  // namespace karvo::ui
