#include "base/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace karvo::toml_doc {

namespace {

[[noreturn]] void serialize_fault(std::string message) {
    throw KarvoError::toml_serialize(LowerError{std::move(message), {}});
}

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string format_key(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : quote_basic(key);
}

// A table written under a `[header]` of its own rather than as a value on its parent's line.
bool is_section(const Value& v) {
    const Table* t = v.as_table();
    return t != nullptr && !t->is_inline();
}

// An array written as `[[header]]` sections: every item a table that was not written inline.
bool is_table_array(const Value& v) {
    const Array* a = v.as_array();
    if (a == nullptr || a->empty()) return false;
    for (const Value& item : *a) {
        if (!is_section(item)) return false;
    }
    return true;
}

class Writer {
public:
    std::string take() { return std::move(out_); }

    void section(const Table& table, const std::string& path) {
        body(table);
        for (const Entry& e : table.ascending()) {
            if (!written_in_body(e)) sub_sections(e, path);
        }
    }

private:
    // A header with more dotted parts than a reader takes is not written: such a table goes on its
    // parent's line as an inline table instead.
    bool written_in_body(const Entry& e) const {
        if (depth_ + 1 > MAX_KEY_PARTS) return true;
        return !is_section(e.value) && !is_table_array(e.value);
    }

    void body(const Table& table) {
        for (const Entry& e : table.ascending()) {
            if (!written_in_body(e)) continue;
            out_ += format_key(e.key);
            out_ += " = ";
            value(e.value);
            out_ += '\n';
        }
    }

    void header(const std::string& line) {
        if (!out_.empty()) out_ += '\n';
        out_ += line;
        out_ += '\n';
    }

    void sub_sections(const Entry& e, const std::string& parent) {
        const std::string path = parent.empty() ? format_key(e.key) : parent + "." + format_key(e.key);
        ++depth_;
        if (const Table* t = e.value.as_table()) {
            // A table that holds nothing but further sections gets them alone: `[a.b]` makes `a`.
            bool plain = t->empty();
            for (const Entry& child : *t) plain = plain || written_in_body(child);
            if (plain) header("[" + path + "]");
            section(*t, path);
        } else {
            for (const Value& item : *e.value.as_array()) {
                header("[[" + path + "]]");
                section(*item.as_table(), path);
            }
        }
        --depth_;
    }

    void value(const Value& v) {
        switch (v.kind()) {
            case Kind::String:
                out_ += quote_basic(*v.as_string());
                return;
            case Kind::Integer:
                out_ += std::to_string(*v.as_integer());
                return;
            case Kind::Float:
                out_ += format_float(*v.as_float());
                return;
            case Kind::Boolean:
                out_ += *v.as_bool() ? "true" : "false";
                return;
            case Kind::Datetime:
                out_ += v.as_datetime()->text;
                return;
            case Kind::Array: {
                out_ += '[';
                bool first = true;
                for (const Value& item : *v.as_array()) {
                    if (!first) out_ += ", ";
                    first = false;
                    value(item);
                }
                out_ += ']';
                return;
            }
            case Kind::Table:
                inline_table(*v.as_table());
                return;
        }
    }

    // `{ a = 1, b.c = 2 }`: a table inside an inline one that was not itself inline came from dotted
    // keys, and goes back as dotted keys, which keeps the braces no deeper than the file had them.
    void inline_table(const Table& table) {
        if (table.empty()) {
            out_ += "{}";
            return;
        }
        out_ += "{ ";
        bool first = true;
        inline_entries(table, "", first);
        out_ += " }";
    }

    void inline_entries(const Table& table, const std::string& prefix, bool& first) {
        for (const Entry& e : table.ascending()) {
            const std::string key = prefix + format_key(e.key);
            const Table* sub = e.value.as_table();
            if (sub != nullptr && !sub->is_inline() && !sub->empty()) {
                inline_entries(*sub, key + ".", first);
                continue;
            }
            if (!first) out_ += ", ";
            first = false;
            out_ += key;
            out_ += " = ";
            value(e.value);
        }
    }

    std::string out_;
    std::size_t depth_ = 0;
};

// Fails on the first text (key or string value) that TOML cannot hold.
void check_utf8(const Table& table);

void check_utf8(const Value& v) {
    if (const std::string* s = v.as_string()) {
        if (!is_valid_utf8(*s)) serialize_fault("string value is not valid UTF-8");
    } else if (const Array* a = v.as_array()) {
        for (const Value& item : *a) check_utf8(item);
    } else if (const Table* t = v.as_table()) {
        check_utf8(*t);
    }
}

void check_utf8(const Table& table) {
    for (const Entry& e : table) {
        if (!is_valid_utf8(e.key)) serialize_fault("key is not valid UTF-8");
        check_utf8(e.value);
    }
}

bool same_value(const Value& a, const Value& b);

bool same_array(const Array& a, const Array& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
    }
    return true;
}

bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Float: {
            const double x = *a.as_float();
            const double y = *b.as_float();
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Kind::Array:
            return same_array(*a.as_array(), *b.as_array());
        case Kind::Table:
            return same_tree(*a.as_table(), *b.as_table());
        default:
            return a == b;
    }
}

}  // namespace

std::string escape_basic(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string quote_basic(std::string_view text) { return "\"" + escape_basic(text) + "\""; }

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc() ? end : buf);
    // "1" and "-0" would read back as integers.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

bool same_tree(const Table& a, const Table& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a) {
        const Value* theirs = b.find(e.key);
        if (theirs == nullptr || !same_value(e.value, *theirs)) return false;
    }
    return true;
}

std::string write(const Table& root) {
    check_utf8(root);
    Writer writer;
    writer.section(root, "");
    std::string text = writer.take();
    // The proof that the text says what the tree says: a datetime whose text was built in memory, a
    // nesting deeper than a reader takes, anything the layout above gets wrong, fails here instead
    // of in the file.
    try {
        if (!same_tree(parse(text), root)) serialize_fault("the document does not read back as written");
    } catch (const Fault& f) {
        serialize_fault("the document does not read back as TOML: " + f.message());
    }
    return text;
}

}  // namespace karvo::toml_doc
