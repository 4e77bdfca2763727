#include "cfg/text.hpp"

#include <charconv>

namespace karvo::cfg {

std::string title_block(std::string_view title, std::size_t rule_width, const Painter& paint) {
    std::string rule;
    for (std::size_t i = 0; i < rule_width; ++i) rule += "\u2500";
    return paint(title, BOLD_CYAN) + "\n" + paint(rule, DIM) + "\n";
}

std::string number_text(double value) {
    // The longest shortest forms: 309 digits for the largest double, 326 characters for the smallest
    // subnormal ("0." and 323 zeros before its 5).
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace karvo::cfg
