// The one translation unit that includes toml++ (compiled header-only). toml++ checks the syntax; its
// tree is copied at once into ours and dropped.
#include "base/toml_doc.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

namespace karvo::toml_doc {

// ---------------------------------------------------------------------------------------------
// Table

Table::const_iterator Table::begin() const { return entries_.begin(); }
Table::const_iterator Table::end() const { return entries_.end(); }

const Entry* Table::entry(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

const Value* Table::find(std::string_view key) const {
    const Entry* e = entry(key);
    return e ? &e->value : nullptr;
}

Value* Table::find(std::string_view key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

std::vector<std::reference_wrapper<const Entry>> Table::ascending() const {
    std::vector<std::reference_wrapper<const Entry>> out;
    out.reserve(index_.size());
    for (const auto& [key, i] : index_) out.emplace_back(entries_[i]);
    return out;
}

Value& Table::set(std::string key, Value value, Region key_region) {
    if (const auto it = index_.find(key); it != index_.end()) {
        Entry& e = entries_[it->second];
        e.value = std::move(value);
        return e.value;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), key_region, std::move(value)});
    return entries_.back().value;
}

bool Table::erase(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, i] : index_) {
        if (i > at) --i;
    }
    return true;
}

bool Table::operator==(const Table& other) const {
    if (index_.size() != other.index_.size()) return false;
    for (const auto& [key, i] : index_) {
        const Value* theirs = other.find(key);
        if (!theirs || !(entries_[i].value == *theirs)) return false;
    }
    return true;
}

std::string_view type_name(Kind kind) {
    switch (kind) {
        case Kind::String:
            return "string";
        case Kind::Integer:
            return "integer";
        case Kind::Float:
            return "float";
        case Kind::Boolean:
            return "boolean";
        case Kind::Datetime:
            return "datetime";
        case Kind::Array:
            return "array";
        case Kind::Table:
            return "table";
    }
    return "value";
}

std::string_view skip_bom(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    return text;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The depth guard. A light scan that follows TOML's lexical rules far enough to see every key: table
// headers, the keys of key/value lines and the keys inside inline tables. It skips strings (all four
// forms) and comments, and tracks the brackets of values, so text inside a string or a comment never
// counts. It does not judge the syntax: on malformed text it may see less than toml++ would, which is
// harmless, because toml++ stops at the first error and never builds what follows it.

// toml++'s limit on nested arrays and inline tables.
constexpr std::size_t MAX_NESTED_VALUES = TOML_MAX_NESTED_VALUES;
static_assert(MAX_NESTED_VALUES <= 256, "the guard's bound on tables assumes toml++'s default nesting limit");

class DepthGuard {
public:
    explicit DepthGuard(std::string_view text) : text_(text) {}

    void run() {
        while (!at_end()) line();
    }

private:
    // An open `{` or `[` of a value, and the table depth of the key whose value holds it: the keys
    // of an inline table, also one inside an array, add their parts to that depth.
    struct Open {
        char bracket;
        std::size_t depth;
    };

    bool at_end() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }

    void advance() {
        const char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;
        }
    }

    Position here() const { return {line_, column_}; }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') advance();
    }

    void skip_comment() {
        while (!at_end() && peek() != '\n') advance();
    }

    static bool bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    }

    // A string of any form, from its opening quote. Single-line strings end at the line's end at the
    // latest (an unterminated one is toml++'s fault to report).
    void skip_string() {
        const char quote = peek();
        const bool basic = quote == '"';
        if (peek(1) == quote && peek(2) == quote) {
            advance(), advance(), advance();
            while (!at_end()) {
                if (basic && peek() == '\\') {
                    advance();
                    if (!at_end()) advance();
                } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
                    advance(), advance(), advance();
                    // Up to two more quotes belong to the content: `"""a"""""` holds `a""`.
                    for (int i = 0; i < 2 && peek() == quote; ++i) advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!at_end() && peek() != '\n') {
            if (basic && peek() == '\\') {
                advance();
                if (!at_end() && peek() != '\n') advance();
            } else if (peek() == quote) {
                advance();
                return;
            } else {
                advance();
            }
        }
    }

    // A key of one or more parts (bare or quoted, dot-separated, blanks around the dots). `outer` is
    // the depth of the table that holds it; returns the depth of the key's value.
    std::size_t key(std::size_t outer) {
        skip_blanks();
        const Position begin = here();
        std::size_t parts = 0;
        Position end = begin;
        for (;;) {
            skip_blanks();
            if (bare_key_char(peek())) {
                while (bare_key_char(peek())) advance();
            } else if (peek() == '"' || peek() == '\'') {
                skip_string();
            } else {
                break;
            }
            ++parts;
            end = here();
            if (parts > MAX_KEY_PARTS)
                throw Fault(fmt::format("key has more than {} dotted parts", MAX_KEY_PARTS),
                            Region{begin, end});
            if (outer + parts > MAX_TABLE_DEPTH)
                throw Fault(fmt::format("tables nested more than {} levels deep", MAX_TABLE_DEPTH),
                            Region{begin, end});
            skip_blanks();
            if (peek() != '.') break;
            advance();
        }
        return outer + parts;
    }

    // One line of the document outside any value: blank, a comment, a table header or a key/value
    // pair whose value may run over further lines.
    void line() {
        skip_blanks();
        if (peek() == '[') {
            advance();
            if (peek() == '[') advance();
            header_depth_ = key(0);
            rest_of_value(0);
            return;
        }
        if (bare_key_char(peek()) || peek() == '"' || peek() == '\'') {
            rest_of_value(key(header_depth_));
            return;
        }
        rest_of_value(0);
    }

    // Everything up to the end of the line on which the open brackets close (for a header or a
    // comment line nothing is open, so that is this line). `depth` is that of the line's key.
    void rest_of_value(std::size_t depth) {
        std::vector<Open> open;
        while (!at_end()) {
            const char c = peek();
            if (c == '\n') {
                advance();
                if (open.empty()) return;
            } else if (c == '#') {
                skip_comment();
            } else if (c == '"' || c == '\'') {
                skip_string();
            } else if (c == '[' || c == '{') {
                advance();
                open.push_back({c, depth});
                // toml++ refuses values nested this deep at or before this point, with its own
                // message, and reads nothing after it: the scan has seen every key it will build.
                if (open.size() > MAX_NESTED_VALUES) {
                    pos_ = text_.size();
                    return;
                }
                if (c == '{') depth = inline_key(depth);
            } else if (c == ']' || c == '}') {
                advance();
                if (!open.empty()) open.pop_back();
                depth = open.empty() ? 0 : open.back().depth;
            } else if (c == ',') {
                advance();
                if (!open.empty() && open.back().bracket == '{') depth = inline_key(open.back().depth);
            } else {
                advance();
            }
        }
    }

    // After `{` or a `,` inside an inline table: the next key, if one stands there.
    std::size_t inline_key(std::size_t outer) {
        skip_blanks();
        if (bare_key_char(peek()) || peek() == '"' || peek() == '\'') return key(outer);
        return outer;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    std::size_t header_depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// From toml++'s tree to ours

Region region_of(const toml::source_region& r) {
    return {{r.begin.line, r.begin.column}, {r.end.line, r.end.column}};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

Value convert(const toml::node& node);

Table convert_table(const toml::table& table) {
    // toml++ iterates sorted by key; the keys' places give back the order of the document.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    Table out;
    out.set_inline(table.is_inline());
    for (const auto& [key, value] : entries)
        out.set(std::string(key->str()), convert(*value), region_of(key->source()));
    return out;
}

Value convert(const toml::node& node) {
    const Region where = region_of(node.source());
    switch (node.type()) {
        case toml::node_type::string:
            return {node.as_string()->get(), where};
        case toml::node_type::integer:
            return {node.as_integer()->get(), where};
        case toml::node_type::floating_point:
            return {node.as_floating_point()->get(), where};
        case toml::node_type::boolean:
            return {node.as_boolean()->get(), where};
        case toml::node_type::date:
            return {Datetime{DatetimeKind::LocalDate, streamed(node.as_date()->get())}, where};
        case toml::node_type::time:
            return {Datetime{DatetimeKind::LocalTime, streamed(node.as_time()->get())}, where};
        case toml::node_type::date_time: {
            const toml::date_time& dt = node.as_date_time()->get();
            return {Datetime{dt.is_local() ? DatetimeKind::LocalDateTime : DatetimeKind::OffsetDateTime,
                             streamed(dt)},
                    where};
        }
        case toml::node_type::array: {
            Array out;
            out.reserve(node.as_array()->size());
            for (const toml::node& element : *node.as_array()) out.push_back(convert(element));
            return {std::move(out), where};
        }
        case toml::node_type::table:
            return {convert_table(*node.as_table()), where};
        case toml::node_type::none:
            break;
    }
    throw Fault("value of unknown type", where);
}

// ---------------------------------------------------------------------------------------------
// The report

std::string_view line_of(std::string_view text, std::size_t line_no) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line_no; ++n) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Columns count code points; so does the width of the line.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Table parse(std::string_view text) {
    text = skip_bom(text);
    DepthGuard(text).run();
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw Fault(std::string(e.description()), region_of(e.source()));
    }
    Table out = convert_table(root);
    out.set_inline(false);
    return out;
}

std::string report(std::string_view text, const Fault& fault) {
    text = skip_bom(text);
    std::string out;
    if (fault.where() && fault.where()->begin.line > 0) {
        const Position& begin = fault.where()->begin;
        const Position& end = fault.where()->end;
        const std::string line_no = std::to_string(begin.line);
        const std::string gutter(line_no.size() + 1, ' ');
        const std::string_view content = line_of(text, begin.line);
        const std::size_t column = std::max<std::size_t>(begin.column, 1);
        const std::size_t width = code_points(content);
        std::size_t carets = 1;
        if (end.line == begin.line && end.column > begin.column)
            carets = end.column - begin.column;
        else if (end.line > begin.line && width >= column)
            carets = width - column + 1;
        carets = std::max<std::size_t>(1, std::min(carets, width >= column ? width - column + 1 : 1));

        out += fmt::format("TOML parse error at line {}, column {}\n", begin.line, column);
        out += gutter + "|\n";
        out += line_no + " | " + std::string(content) + "\n";
        out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    }
    out += fault.message() + "\n";
    return out;
}

}  // namespace karvo::toml_doc
