// Outside text made fit for a terminal or a log: no control character or non-UTF-8 byte that a file,
// a peer or a program hands over reaches either raw (house rule 1, "outside text is escaped"). The
// logger, the error report and the TOML error excerpt apply it themselves; a text report applies it
// where outside text enters. debug_quote is the quoted form of the same escape, for structural output.
#pragma once

#include <string>
#include <string_view>

namespace karvo {

// A text in Rust-like debug quoting: double quotes, with ", \ and control characters escaped.
std::string debug_quote(const std::string& text);

// Outside text (from files, peers, programs) as a terminal or a log may show it: C0 control
// characters but tab, DEL, C1 control characters and bytes that are not UTF-8 are escaped as
// debug_quote escapes them ("\u{1b}", "\n", "\x80"); everything else, quotes and backslashes
// included, is unchanged and nothing is quoted, so that a second pass changes nothing.
std::string printable(std::string_view text);
// The same with line feeds kept, for texts of several lines (an error report, a file excerpt).
std::string printable_lines(std::string_view text);

}  // namespace karvo
