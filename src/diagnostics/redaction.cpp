#include "diagnostics/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/toml_doc.hpp"

namespace karvo::diagnostics {

namespace {

constexpr std::array<std::string_view, 4> LINE_WORDS{"password", "secret", "key", "token"};
constexpr std::array<std::string_view, 8> KEY_WORDS{"password",   "secret", "key",        "token",
                                                    "passphrase", "passwd", "credential", "mnemonic"};

// The text lowered as full Unicode lower-casing lowers it, as far as a search for ASCII words can
// tell: ASCII letters, the Kelvin sign (U+212A), which becomes "k", and U+0130, which becomes "i"
// and a combining dot. Every other character lowers to characters outside ASCII, whose UTF-8 bytes
// can never be part of an ASCII word, so it is kept as it is.
std::string lower_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& words) {
    const std::string lower = lower_for_search(text);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string redact_whole_value(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "[REDACTED LINE]";
    return std::string(line.substr(0, eq)) + "= [REDACTED]";
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// For each line, the lines (from 0) on which the constructs still open at its start were opened:
// arrays, inline tables and multi-line strings, outermost first. A tokenizer of TOML's quoting
// only: it needs no valid document, so that a file which does not parse is followed as far as its
// quotes and brackets tell.
std::vector<std::vector<std::size_t>> open_constructs(const std::vector<std::string_view>& lines) {
    enum class Mode { Normal, Basic, Literal, MultiBasic, MultiLiteral };
    Mode mode = Mode::Normal;
    std::vector<std::size_t> open;  // opener lines of the brackets and the multi-line string
    std::vector<std::vector<std::size_t>> at_start;
    at_start.reserve(lines.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        at_start.push_back(open);
        const std::string_view line = lines[n];
        std::size_t i = 0;
        auto closes_multi = [&](char q) {
            if (line.compare(i, 3, std::string(3, q)) != 0) return false;
            i += 3;
            // Up to two more quotes belong to the content: `""""` ends with a quote inside.
            for (int extra = 0; extra < 2 && i < line.size() && line[i] == q; ++extra) ++i;
            return true;
        };
        while (i < line.size()) {
            const char c = line[i];
            switch (mode) {
                case Mode::Normal:
                    if (c == '#') {
                        i = line.size();
                        continue;
                    }
                    if (c == '"' || c == '\'') {
                        if (line.compare(i, 3, std::string(3, c)) == 0) {
                            mode = c == '"' ? Mode::MultiBasic : Mode::MultiLiteral;
                            open.push_back(n);
                            i += 3;
                            continue;
                        }
                        mode = c == '"' ? Mode::Basic : Mode::Literal;
                    } else if (c == '[' || c == '{') {
                        open.push_back(n);
                    } else if ((c == ']' || c == '}') && !open.empty()) {
                        open.pop_back();
                    }
                    ++i;
                    break;
                case Mode::Basic:
                    if (c == '\\') {
                        i += 2;
                        continue;
                    }
                    if (c == '"') mode = Mode::Normal;
                    ++i;
                    break;
                case Mode::Literal:
                    if (c == '\'') mode = Mode::Normal;
                    ++i;
                    break;
                case Mode::MultiBasic:
                    if (c == '\\') {
                        i += 2;
                        continue;
                    }
                    if (closes_multi('"')) {
                        mode = Mode::Normal;
                        open.pop_back();
                        continue;
                    }
                    ++i;
                    break;
                case Mode::MultiLiteral:
                    if (closes_multi('\'')) {
                        mode = Mode::Normal;
                        open.pop_back();
                        continue;
                    }
                    ++i;
                    break;
            }
        }
        // A single-line string cannot go on to the next line.
        if (mode == Mode::Basic || mode == Mode::Literal) mode = Mode::Normal;
    }
    return at_start;
}

void mark_line(std::vector<bool>& marks, const toml_doc::Region& region) {
    const std::uint32_t line = region.begin.line;
    if (line >= 1 && line <= marks.size()) marks[line - 1] = true;
}

void mark_secret_values(const toml_doc::Value& value, bool secret, std::vector<bool>& marks);

void mark_secret_entries(const toml_doc::Table& table, bool secret, std::vector<bool>& marks) {
    for (const toml_doc::Entry& entry : table) {
        const bool entry_secret = secret || is_secret_key(entry.key);
        if (entry_secret) mark_line(marks, entry.key_region);
        mark_secret_values(entry.value, entry_secret, marks);
    }
}

void mark_secret_values(const toml_doc::Value& value, bool secret, std::vector<bool>& marks) {
    if (secret) mark_line(marks, value.region());
    if (const toml_doc::Table* table = value.as_table()) {
        mark_secret_entries(*table, secret, marks);
    } else if (const toml_doc::Array* array = value.as_array()) {
        for (const toml_doc::Value& element : *array) mark_secret_values(element, secret, marks);
    }
}

// The lines on which a value under a secret key begins; absent when the text does not parse.
std::optional<std::vector<bool>> secret_value_lines(std::string_view text, std::size_t line_count) {
    std::optional<toml_doc::Table> doc;
    try {
        doc = toml_doc::parse(text);
    } catch (const toml_doc::Fault&) {
        return std::nullopt;
    }
    std::vector<bool> marks(line_count, false);
    mark_secret_entries(*doc, false, marks);
    return marks;
}

// ---- a file that does not parse ----------------------------------------------------------------
//
// Without a document no key is known to be harmless: one duplicate key would otherwise hand every
// passphrase and [keys] entry to the line rule, which knows four words. So no value is kept, only
// the file's shape: blank lines, comments and table headers, and the keys of assignments.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view line, std::size_t i) {
    while (i < line.size() && is_blank(line[i])) ++i;
    return i;
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The end of one key part at `i` (bare, "basic" with its escapes, or 'literal'), if one starts there.
std::optional<std::size_t> key_part_end(std::string_view line, std::size_t i) {
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '"' || line[i] == '\'') {
        const char quote = line[i];
        for (std::size_t j = i + 1; j < line.size(); ++j) {
            if (quote == '"' && line[j] == '\\') {
                ++j;
            } else if (line[j] == quote) {
                return j + 1;
            }
        }
        return std::nullopt;
    }
    std::size_t j = i;
    while (j < line.size() && is_bare_key_char(line[j])) ++j;
    if (j == i) return std::nullopt;
    return j;
}

// The end of a dotted key at `i`: parts joined by dots, with blanks allowed around each dot.
std::optional<std::size_t> key_end(std::string_view line, std::size_t i) {
    std::optional<std::size_t> end = key_part_end(line, i);
    while (end) {
        const std::size_t dot = skip_blanks(line, *end);
        if (dot >= line.size() || line[dot] != '.') return end;
        end = key_part_end(line, skip_blanks(line, dot + 1));
    }
    return std::nullopt;
}

// "[a.b]" or "[[a]]", then only blanks or a comment.
bool is_table_header(std::string_view line) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || line[i] != '[') return false;
    const bool array = line.compare(i, 2, "[[") == 0;
    const std::optional<std::size_t> end = key_end(line, skip_blanks(line, i + (array ? 2 : 1)));
    if (!end) return false;
    i = skip_blanks(line, *end);
    const std::string_view close = array ? "]]" : "]";
    if (line.compare(i, close.size(), close) != 0) return false;
    i = skip_blanks(line, i + close.size());
    return i == line.size() || line[i] == '#';
}

// The position of the "=" of a line `<key> = ...`. The blank before it is required: a bare base64
// line such as "yAnz...Bmk=" must never pass for a key.
std::optional<std::size_t> assignment_sign(std::string_view line) {
    const std::optional<std::size_t> end = key_end(line, skip_blanks(line, 0));
    if (!end || *end >= line.size() || !is_blank(line[*end])) return std::nullopt;
    const std::size_t sign = skip_blanks(line, *end);
    if (sign >= line.size() || line[sign] != '=') return std::nullopt;
    return sign;
}

// One line of a file that does not parse, outside any construct a redacted line opened. `redacted`
// says whether what the line opens is to be taken along.
std::string redact_unparsed_line(std::string_view line, bool& redacted) {
    const std::size_t first = skip_blanks(line, 0);
    const bool kept_shape = first == line.size() || line[first] == '#' || is_table_header(line);
    if (kept_shape) {
        redacted = is_secret_key(line);
        return redacted ? "[REDACTED LINE]" : std::string(line);
    }
    redacted = true;
    if (const std::optional<std::size_t> sign = assignment_sign(line))
        return std::string(line.substr(0, *sign)) + "= [REDACTED]";
    return "[REDACTED LINE]";
}

}  // namespace

std::string redact_config_line(std::string_view line) {
    if (!holds_any(line, LINE_WORDS)) return std::string(line);
    return redact_whole_value(line);
}

bool is_secret_key(std::string_view key) { return holds_any(key, KEY_WORDS); }

std::string redact_config_text(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::optional<std::vector<bool>> secret_lines = secret_value_lines(text, lines.size());
    const std::vector<std::vector<std::size_t>> open = open_constructs(lines);

    std::vector<bool> redacted(lines.size(), false);
    std::string out;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (n > 0) out.push_back('\n');
        const bool inside_redacted =
            std::any_of(open[n].begin(), open[n].end(), [&](std::size_t opener) { return redacted[opener]; });
        if (inside_redacted) {
            redacted[n] = true;
            out += "[REDACTED LINE]";
        } else if (!secret_lines) {
            bool line_redacted = false;
            out += redact_unparsed_line(lines[n], line_redacted);
            redacted[n] = line_redacted;
        } else if ((*secret_lines)[n]) {
            redacted[n] = true;
            out += redact_whole_value(lines[n]);
        } else {
            redacted[n] = holds_any(lines[n], LINE_WORDS);
            out += redacted[n] ? redact_whole_value(lines[n]) : std::string(lines[n]);
        }
    }
    return out;
}

}  // namespace karvo::diagnostics
