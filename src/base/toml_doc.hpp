// A TOML document as a small tree of our own, for every reader of TOML files (config.toml, ha.toml,
// fleet.toml, the cfg files). toml_doc.cpp is the one translation unit that includes toml++; nothing
// else sees it, so the readers and the cfg validator compile fast and cannot depend on its quirks.
//
// Every key and value carries its place in the text, so a reader can report a fault on the model
// ("missing field", "invalid type") in the same positioned form as a syntax error: see `report`.
// The model-reading vocabulary over this tree is in base/toml_reader.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace karvo::toml_doc {

// Lines and columns count from 1; columns count code points, as toml++ does. Line 0 means "no place"
// (a value built in memory).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

// From the first code point to one past the last (on the same line, end.column - begin.column code
// points). A table's region is its header or, for a table made by dotted keys, its first key.
struct Region {
    Position begin;
    Position end;
    bool operator==(const Region&) const = default;
};

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

// The type word of a kind as users read it in reports: "string", "integer", "float", "boolean",
// "datetime", "array", "table". All four datetime kinds are "datetime".
std::string_view type_name(Kind kind);

enum class DatetimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// A datetime is kept as text: nothing here computes with it, and the text is what is shown and
// written back. `text` is the normalised TOML form: "T" between date and time, the fraction as
// written, "Z" for a zero offset ("1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5").
struct Datetime {
    DatetimeKind kind = DatetimeKind::OffsetDateTime;
    std::string text;
    bool operator==(const Datetime&) const = default;
};

class Value;
struct Entry;
using Array = std::vector<Value>;

// A table keeps its entries in document order (readers take keys in the order of the file, so the
// first fault in the file is the one reported) and finds a key by its exact bytes. `ascending()`
// gives the order of key bytes, for walks that must not depend on how the file was laid out.
class Table {
public:
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Entry* entry(std::string_view key) const;
    // The entries sorted by key bytes (std::string's order).
    std::vector<std::reference_wrapper<const Entry>> ascending() const;

    // Replaces the value of `key` in place, or appends a new entry. Returns the stored value. Like
    // every pointer into the table, it stays valid only until the table's next set or erase.
    Value& set(std::string key, Value value, Region key_region = {});
    bool erase(std::string_view key);

    // Written `{ ... }` in the file. A table made by dotted keys inside an inline table is not inline
    // itself; the inline table that holds it is.
    bool is_inline() const { return inline_; }
    void set_inline(bool value) { inline_ = value; }

    // Same keys with equal values; order, places and inline-ness do not count.
    bool operator==(const Table& other) const;

private:
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    bool inline_ = false;
};

class Value {
public:
    using Data = std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table>;

    // Defined below Entry: clang with libstdc++ instantiates the table's members here, and a
    // vector of an incomplete Entry does not build.
    Value(Data data, Region region = {});  // NOLINT

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    const Region& region() const { return region_; }
    const Data& data() const { return data_; }
    Data& data() { return data_; }

    // The value when it is of that kind, else null.
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_float() const { return std::get_if<double>(&data_); }
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const Datetime* as_datetime() const { return std::get_if<Datetime>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const Table* as_table() const { return std::get_if<Table>(&data_); }
    Table* as_table() { return std::get_if<Table>(&data_); }

    // Equal kind and content; places do not count. Floats compare as doubles (NaN is unequal).
    bool operator==(const Value& other) const { return data_ == other.data_; }

private:
    Data data_;
    Region region_;
};

struct Entry {
    std::string key;
    Region key_region;  // the key's own text; for a dotted key the segment that names this entry
    Value value;
};

inline Value::Value(Data data, Region region) : data_(std::move(data)), region_(region) {}

// A fault in a document: a syntax error, or a reader's complaint about the model. Thrown by `parse`
// and by the reader vocabulary; `report` turns it into the text users see.
class Fault : public std::exception {
public:
    explicit Fault(std::string message, std::optional<Region> where = std::nullopt)
        : message_(std::move(message)), where_(where) {}
    const std::string& message() const { return message_; }
    const std::optional<Region>& where() const { return where_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::optional<Region> where_;
};

// A UTF-8 byte-order mark at the very start of a file is no part of the document: `parse` and
// `report` both skip it, so callers pass the file's text as read.
std::string_view skip_bom(std::string_view text);

// Keys with more dot-separated parts are refused before toml++ sees the text: toml++ recurses once
// per nested table (when it records regions and when it frees the tree), so a key of 150 000 parts
// crashed the process. Real files nest fewer than ten levels.
inline constexpr std::size_t MAX_KEY_PARTS = 256;
// Tables nested through inline tables can add a dotted key at each level (256 levels of
// `{ a.….a = {` nest 65 536 tables); this bounds the whole depth, so that every recursive walk of the
// tree (building it, freeing it, a validator's walk) stays within some thousand frames. toml++ itself
// refuses arrays and inline tables nested more than 256 levels, with its own message.
inline constexpr std::size_t MAX_TABLE_DEPTH = 1024;

// Parses a whole TOML 1.0 document (the text may start with a byte-order mark). Throws Fault: a
// syntax error or a repeated key with toml++'s message and place, or a key past the limits above.
Table parse(std::string_view text);

// The positioned report of a fault in `text` (the text that was parsed), the form every TOML reader
// of the system shows after its prefix ("TOML parse error: ", "Failed to parse config: "...):
//
//     TOML parse error at line 5, column 8
//       |
//     5 | role = 1
//       |        ^
//     wanted string or table
//
// The carets cover the fault's region on its first line. The line is quoted through printable(),
// and only its 80 characters around the fault when it is longer, an ellipsis ("…") where it is cut:
// a line of megabytes is no excerpt. A fault without a place is its message alone. Always ends
// with a line feed.
std::string report(std::string_view text, const Fault& fault);

}  // namespace karvo::toml_doc
