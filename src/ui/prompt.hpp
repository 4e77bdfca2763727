// Questions to the operator, drawn on standard error, keys read from the controlling terminal one
// at a time. No prompt but confirm_plain ever fails: without a usable terminal each returns its default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::ui {

// A line of text; Enter on an empty entry gives the default. Absent when no terminal can be used.
std::optional<std::string> prompt_text(std::string_view prompt, std::string_view default_text);
// A line of text with no default: Enter on an empty entry waits for text. Absent when no terminal
// can be used.
std::optional<std::string> prompt_input(std::string_view prompt);
// A single-choice menu with the first entry preselected: Up/Down (or k/j) move, Enter or Space
// chooses. The index chosen; absent when no terminal can be used or there is nothing to choose.
std::optional<std::size_t> prompt_select(std::string_view prompt, const std::vector<std::string>& labels);
// Yes/no with default yes; "y"/"Y", "n"/"N" or Enter, every other key ignored.
bool confirm(std::string_view prompt);
// Yes/no with default no.
bool confirm_default_no(std::string_view prompt);
// Yes/no shown with default yes on a terminal, for questions that guard destructive work: when no
// terminal can be used it answers no, never yes.
bool confirm_destructive(std::string_view prompt);
// Yes/no with default yes, without marks or colours ("Proceed? [Y/n] "), for a question that must
// be answered: when it cannot be asked or read it throws IoError (ENOTTY without a usable
// terminal, else the read's error) instead of answering for the operator.
bool confirm_plain(std::string_view prompt);

}  // namespace karvo::ui
