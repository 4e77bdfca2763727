// What the cfg reports share: their styled title block and their number text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ui/style.hpp"

namespace karvo::cfg {

// Styles a piece of text when the report is styled (the stream's decision, taken once by the
// handler), and leaves it plain otherwise.
class Painter {
public:
    explicit Painter(bool enabled) : enabled_(enabled) {}
    std::string operator()(std::string_view text, const ui::Style& style) const {
        return ui::paint(text, style, enabled_);
    }

private:
    bool enabled_;
};

inline constexpr ui::Style BOLD{ui::Color::None, true};
inline constexpr ui::Style DIM{ui::Color::None, false, true};
inline constexpr ui::Style BOLD_CYAN{ui::Color::Cyan, true};
inline constexpr ui::Style BOLD_GREEN{ui::Color::Green, true};
inline constexpr ui::Style BOLD_RED{ui::Color::Red, true};
inline constexpr ui::Style BOLD_YELLOW{ui::Color::Yellow, true};
inline constexpr ui::Style CYAN{ui::Color::Cyan};
inline constexpr ui::Style GREEN{ui::Color::Green};
inline constexpr ui::Style RED{ui::Color::Red};
inline constexpr ui::Style YELLOW{ui::Color::Yellow};

// The title in bold cyan and under it a dim rule of `rule_width` "─", each with its line feed.
std::string title_block(std::string_view title, std::size_t rule_width, const Painter& paint);

// A 64-bit float as the shortest fixed-point text that reads back as the same value, without an
// exponent and without a trailing ".0": 80 gives "80", 0.5 gives "0.5", 1e20 gives
// "100000000000000000000".
std::string number_text(double value);

}  // namespace karvo::cfg
