// Plain text helpers shared by every reader of program output and settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);
// Blanks, tabs, line ends, form feeds, vertical tabs.
bool is_ascii_space(char c);

// White space (blanks, tabs, line ends, form feeds, vertical tabs) cut from both ends.
std::string_view trim(std::string_view text);

// The lines of a text: each ends at a line feed, a carriage return before it is dropped, and a
// last line without a line feed still counts.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a text, split at runs of that white space.
std::vector<std::string_view> split_words(std::string_view text);

// The text with A-Z lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// `literal` as a glob pattern (fnmatch, glob) that matches only itself.
std::string glob_escape(std::string_view literal);

// `piece` written `count` times ("═" 19 times: a title rule).
std::string repeat(std::string_view piece, std::size_t count);

}  // namespace karvo
