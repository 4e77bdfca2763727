// Unicode text operations that byte-wise ASCII helpers get wrong: full case mapping and the
// White_Space property.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// Upper case by the full Unicode mapping ("ß" gives "SS", "ſ" gives "S"). Invalid UTF-8 sequences
// become U+FFFD first.
std::string to_upper_full(std::string_view text);
// Lower case by the full Unicode mapping ("İ" gives "i̇", the Kelvin sign "k"), each code point on
// its own (no final-sigma rule). Invalid UTF-8 sequences become U+FFFD first.
std::string to_lower_full(std::string_view text);

// Code points with the Unicode White_Space property (ASCII blanks and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp);

// The code points of well-formed UTF-8 text; absent when it is not well-formed.
std::optional<std::u32string> utf8_code_points(std::string_view text);

// The text without its leading White_Space code points. Bytes that are not UTF-8 end the blank
// prefix.
std::string_view trim_start_white_space(std::string_view text);
// The same at the end, and at both ends. Bytes that are not UTF-8 are never blank.
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);
// The words between runs of White_Space code points; bytes that are not UTF-8 belong to words.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace karvo
