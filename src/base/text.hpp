// Plain text helpers shared by every reader of program output and settings.
#pragma once

#include <string_view>
#include <vector>

namespace karvo {

// White space (blanks, tabs, line ends, form feeds, vertical tabs) cut from both ends.
std::string_view trim(std::string_view text);

// The lines of a text: each ends at a line feed, a carriage return before it is dropped, and a
// last line without a line feed still counts.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace karvo
