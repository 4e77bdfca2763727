// One pass over a line of `journalctl -o json`: checks that the line is one JSON value and keeps
// the four top-level string members the log analysis reads, without building a document. A busy
// node's day is millions of lines, and a document per line is most of the time of the analysis.
//
// The scanner accepts exactly what nlohmann::json::accept accepts for a valid UTF-8 text: RFC 8259
// values with surrounding blanks (space, tab, CR, LF), a byte-order mark only as the very first
// bytes, no comments, no trailing commas, strings with valid escapes (surrogates only in pairs),
// and numbers whose value is finite as a double. Nesting depth is unbounded (no recursion). Of
// duplicate keys the last wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::diagnostics {

// A string value as it stands between its quotes.
struct JsonStringRef {
    std::string_view raw;
    bool escaped = false;  // holds backslash escapes: decode with unescape_json_string
};

struct JournalFields {
    bool is_object = false;
    // The last value of each top-level key when it is a string; absent when the key is missing or
    // its last value is of another type.
    std::optional<JsonStringRef> message;   // MESSAGE
    std::optional<JsonStringRef> priority;  // PRIORITY
    std::optional<JsonStringRef> realtime;  // __REALTIME_TIMESTAMP
    std::optional<JsonStringRef> unit;      // _SYSTEMD_UNIT
};

// What a scan keeps between lines, so that scanning allocates nothing in the long run.
struct JsonScratch {
    std::vector<char> stack;
    std::string key;
    std::string number;
};

enum class ScanStatus {
    Ok,
    NotJson,
    // A string holds bytes that are not UTF-8: scan the line again once decoded with every
    // invalid sequence replaced by U+FFFD (utf8_lossy), which the JSON reader then sees. Nothing
    // else in a line depends on the decoding: outside strings any byte above 0x7F, replaced or
    // not, makes a line that is not JSON.
    InvalidUtf8,
};

// Scans `line` (any bytes; a line feed in it is white space). `fields` is set when Ok.
ScanStatus scan_journal_line(std::string_view line, JsonScratch& scratch, JournalFields& fields);
// For a line known to be valid UTF-8: absent when it is not exactly one JSON value.
std::optional<JournalFields> scan_journal_line(std::string_view line, JsonScratch& scratch);

// The text of a string value that scan_journal_line accepted, escapes decoded; appended to `out`.
void unescape_json_string(std::string_view raw, std::string& out);

}  // namespace karvo::diagnostics
