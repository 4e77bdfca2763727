// Unicode text operations that byte-wise ASCII helpers get wrong: full upper-case mapping and the
// White_Space property.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// Upper case by the full Unicode mapping ("ß" gives "SS", "ſ" gives "S"). Invalid UTF-8 sequences
// become U+FFFD first.
std::string to_upper_full(std::string_view text);

// Code points with the Unicode White_Space property (ASCII blanks and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp);

// The text without its leading White_Space code points. Bytes that are not UTF-8 end the blank
// prefix.
std::string_view trim_start_white_space(std::string_view text);

// The words of a text split at runs of White_Space code points, leading and trailing ones ignored.
// Bytes that are not UTF-8 belong to the words.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text without its leading and trailing White_Space code points. Bytes that are not UTF-8 are
// never blank.
std::string_view trim_white_space(std::string_view text);

}  // namespace karvo
