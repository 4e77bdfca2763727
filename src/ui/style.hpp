// Console styling: ANSI SGR sequences, written only when the stream's styling decision says so.
// The decision for a stream is made once per process, at its first styled write:
//   on when the stream is a terminal, NO_COLOR is not set (to any value), TERM is set and not
//   "dumb" and CLICOLOR is unset or not "0"; forced on by CLICOLOR_FORCE other than "0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo::ui {

enum class Color { None = 0, Black = 30, Red = 31, Green = 32, Yellow = 33, Blue = 34, Magenta = 35, Cyan = 36, White = 37 };

struct Style {
    Color color = Color::None;
    bool bold = false;
    bool dim = false;
    bool italic = false;
};

enum class Stream { Stdout, Stderr };

// The decision itself, from explicit inputs (the unit tests drive it with a table).
struct StyleEnv {
    bool is_terminal = false;
    const char* no_color = nullptr;  // value of NO_COLOR, nullptr when unset
    const char* term = nullptr;
    const char* clicolor = nullptr;
    const char* clicolor_force = nullptr;
};
bool decide_styling(const StyleEnv& env);

// The cached decision for a stream of this process.
bool styling_enabled(Stream stream);

// The text wrapped in the style's sequences (colour, bold, dim, italic, then text, then reset), or
// the plain text when `enabled` is false or the style is empty.
std::string paint(std::string_view text, const Style& style, bool enabled);
// The same, with the cached decision of the stream.
std::string paint(std::string_view text, const Style& style, Stream stream = Stream::Stdout);

// Test seam: fixes the decision of a stream (true/false), or forgets it (nullopt) so that the next
// use decides again from the environment.
void set_styling_for_tests(Stream stream, std::optional<bool> enabled);

// Writes one whole line (a line feed is added) to standard output in one write under a lock.
void write_line(std::string_view line);
// A blank line on standard output.
inline void empty_line() { write_line(""); }
// Writes text as it is to standard output in one write under the same lock.
void write_out(std::string_view text);
// Writes text as it is to standard error (a remote command's error output, say), in one write.
// Like a log line, text that standard error cannot take is dropped.
void write_err_text(std::string_view text);

// Where the confirmation of a write to the output path `output` goes: standard error when the path
// names the file standard output is (its device and inode), unless that is a character device (a
// terminal, /dev/null), since the line would enter the output it confirms ("-o /dev/stdout | ssh
// host 'cat > node.toml'"); standard output otherwise. Asked before the write, which may put a new
// file in the old one's place.
Stream confirmation_stream(const std::string& output);
// Writes text as it is to the stream: write_out or write_err_text.
void write_to(Stream stream, std::string_view text);

// Standard output is checked, not trusted: the first write that fails is remembered (its errno) and
// nothing more is written after it. main reports a failure before the process ends; a reader that
// went away (EPIPE) ends the process quietly instead, as it ends the platform's own tools.
std::optional<int> stdout_failure();
// Records a failure found elsewhere (flushing stdio); the first one recorded stays.
void record_stdout_failure(int err);
// Throws ChainedError "Failed to write to standard output: <os error text>" when a write failed,
// unless the reader went away; only the first call after the failure throws.
void check_stdout();
// Writes a command's document (its JSON, say) and checks at once that it reached standard output,
// so that a lost document fails the command before anything else is said about it.
void write_document(std::string_view text);

}  // namespace karvo::ui
