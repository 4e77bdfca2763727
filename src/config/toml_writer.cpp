/*
 * Turns texts into TOML strings and appends headers and key lines to one growing document. A
 * single pass over a text notes which troublesome characters and quote runs it holds, and those
 * flags decide the form it is written in. The writer only appends, so the order of calls is the
 * order of the document: a table's header must come before its keys. Texts are quoted before their
 * line is started, so one that is refused leaves the document as it was.
 */
#include "config/toml_writer.hpp"

#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace karvo::config::toml_text {

namespace {

// Controls that no unescaped TOML string may hold. A tab is fine in every form.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Newline is kept apart from control because the multi-line forms can hold it. A carriage return
// does count as control, so a text with CRLF line ends is written with escapes.
struct Scan {
    bool dquote = false, squote = false, backslash = false, newline = false, control = false;
    bool triple_dquote = false, triple_squote = false;
};

Scan scan(std::string_view text) {
    Scan s;
    int dq_run = 0, sq_run = 0;
    for (char ch : text) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative
        // and pass for a control.
        const auto c = static_cast<unsigned char>(ch);
        // Counts quotes in a row and falls back to 0 at any other character: a""b" gives runs of
        // 1, 2 and 1, so no triple is flagged.
        dq_run = (c == '"') ? dq_run + 1 : 0;
        sq_run = (c == '\'') ? sq_run + 1 : 0;
        if (dq_run >= 3) s.triple_dquote = true;
        if (sq_run >= 3) s.triple_squote = true;
        if (c == '"')
            s.dquote = true;
        else if (c == '\'')
            s.squote = true;
        else if (c == '\\')
            s.backslash = true;
        else if (c == '\n')
            s.newline = true;
        else if (is_control(c))
            s.control = true;
    }
    return s;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            break;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\u00";
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

std::string escaped(std::string_view text, bool multiline) {
    // TOML drops a line feed right after the opening delimiter, so this one adds nothing to the
    // value, and a line feed that begins the text itself survives.
    std::string out = multiline ? "\"\"\"\n" : "\"";
    int dq_run = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            // On one line every quote closes the string; over several lines only a third in a row does.
            if (!multiline || dq_run == 2) {
                out += "\\\"";
                // The escaped quote breaks the run: four quotes come out as ""\"" and never put
                // three bare ones together.
                dq_run = 0;
            } else {
                out += '"';
                ++dq_run;
            }
            continue;
        }
        dq_run = 0;
        if (c == '\\')
            out += "\\\\";
        else if (multiline && c == '\n')
            out += '\n';
        else if (c == '\t' || is_control(c))
            append_escape(out, c);
        else
            out += ch;
    }
    out += multiline ? "\"\"\"" : "\"";
    return out;
}

std::string delimited(std::string_view delim, std::string_view text, bool newline) {
    std::string out(delim);
    if (newline) out += '\n';
    out += text;
    out += delim;
    return out;
}

}  // namespace

std::string quote(std::string_view text) {
    // Must come first: the scan looks only for ASCII characters and would let malformed bytes
    // through.
    if (!is_valid_utf8(text)) {
        throw KarvoError::toml_serialize(LowerError{"string value is not valid UTF-8", {}});
    }
    const Scan s = scan(text);
    if (!s.dquote && !s.backslash && !s.newline && !s.control) return delimited("\"", text, false);
    // Literal strings have no escapes, so C:\tmp can stand as it is, but a single quote would end
    // them.
    if (!s.squote && !s.newline && !s.control) return delimited("'", text, false);
    // One or two quotes at the end of the text may touch the closing delimiter; TOML reads them as
    // content.
    if (!s.backslash && !s.control && !s.triple_dquote) return delimited("\"\"\"", text, s.newline);
    if (!s.control && !s.triple_squote) return delimited("'''", text, s.newline);
    // Reached not only for controls: a text with a backslash and three single quotes in a row fits
    // no earlier form either.
    return escaped(text, s.newline);
}

void DocumentWriter::open_header(std::string_view line) {
    if (!out_.empty()) out_ += '\n';
    out_ += line;
    out_ += '\n';
}

void DocumentWriter::header(std::string_view name) { open_header("[" + std::string(name) + "]"); }

void DocumentWriter::array_header(std::string_view name) { open_header("[[" + std::string(name) + "]]"); }

// Key and value go out verbatim, so the value must already be valid TOML and the key a valid bare
// key.
void DocumentWriter::raw(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
}

void DocumentWriter::quoted_array(std::string_view key, std::span<const std::string> quoted) {
    if (quoted.size() <= 1) {
        raw(key, quoted.empty() ? "[]" : "[" + quoted.front() + "]");
        return;
    }
    // Two elements give an opening line, two indented lines each ending in a comma, and the
    // closing bracket; TOML allows the last comma.
    std::string value = "[\n";
    for (const auto& q : quoted) value += "    " + q + ",\n";
    value += "]";
    raw(key, value);
}

void DocumentWriter::string_array(std::string_view key, std::span<const std::string> texts) {
    std::vector<std::string> quoted;
    for (const auto& t : texts) quoted.push_back(quote(t));
    quoted_array(key, quoted);
}

void DocumentWriter::string_array(std::string_view key, std::span<const std::string_view> texts) {
    std::vector<std::string> quoted;
    for (const auto& t : texts) quoted.push_back(quote(t));
    quoted_array(key, quoted);
}

}  // namespace karvo::config::toml_text
