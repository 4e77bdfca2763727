#include "diagnostics/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/toml_doc.hpp"

namespace karvo::diagnostics {

namespace {

constexpr std::array<std::string_view, 8> SECRET_WORDS{"password",   "secret", "key",        "token",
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

// Calls `on_line` with each line of `text` in turn: split at "\n", a "\r" just before it dropped,
// no empty last line after a final "\n". The lines are not collected: a file of empty lines would
// otherwise cost sixteen bytes a byte.
template <typename OnLine>
void for_each_config_line(std::string_view text, OnLine&& on_line) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::size_t count_config_lines(std::string_view text) {
    std::size_t n = 0;
    for_each_config_line(text, [&n](std::string_view) { ++n; });
    return n;
}

// The constructs that lines open and close: arrays, inline tables and multi-line strings. A
// tokenizer of TOML's quoting only: it needs no valid document, so that a file which does not
// parse is followed as far as its quotes and brackets tell. A "#" outside a string ends what it
// reads of a line.
//
// Of the open constructs it keeps two numbers, never the stack: how deep the lines are, and how
// deep the outermost construct lies that a redacted line opened (every construct inside that one
// goes with it). A copy of the stack per line cost lines times depth: 20 000 "[" over as many
// lines took gigabytes.
class ConstructScanner {
public:
    // Whether the next line starts inside a construct.
    bool inside() const { return depth_ > 0; }
    // Whether the next line starts inside a construct that a redacted line opened.
    bool inside_redacted() const { return redacted_from_.has_value(); }

    // Reads one line on from where the last one ended; `redacted` says whether that line went out
    // redacted, and so whether what it opens is.
    void feed(std::string_view line, bool redacted) {
        std::size_t i = 0;
        auto starts_triple = [&](char q) {
            return line.substr(i, 3) == std::string_view(q == '"' ? R"(""")" : "'''");
        };
        while (i < line.size()) {
            const char c = line[i];
            switch (mode_) {
                case Mode::Normal:
                    if (c == '#') {
                        i = line.size();
                        continue;
                    }
                    if (c == '"' || c == '\'') {
                        if (starts_triple(c)) {
                            mode_ = c == '"' ? Mode::MultiBasic : Mode::MultiLiteral;
                            open(redacted);
                            i += 3;
                            continue;
                        }
                        mode_ = c == '"' ? Mode::Basic : Mode::Literal;
                    } else if (c == '[' || c == '{') {
                        open(redacted);
                    } else if (c == ']' || c == '}') {
                        close();
                    }
                    ++i;
                    break;
                case Mode::Basic:
                    if (c == '\\') {
                        i += 2;
                        continue;
                    }
                    if (c == '"') mode_ = Mode::Normal;
                    ++i;
                    break;
                case Mode::Literal:
                    if (c == '\'') mode_ = Mode::Normal;
                    ++i;
                    break;
                case Mode::MultiBasic:
                case Mode::MultiLiteral: {
                    const char q = mode_ == Mode::MultiBasic ? '"' : '\'';
                    if (q == '"' && c == '\\') {
                        i += 2;
                        continue;
                    }
                    if (!starts_triple(q)) {
                        ++i;
                        break;
                    }
                    i += 3;
                    // Up to two more quotes belong to the content: `""""` ends with a quote inside.
                    for (int extra = 0; extra < 2 && i < line.size() && line[i] == q; ++extra) ++i;
                    mode_ = Mode::Normal;
                    close();
                    break;
                }
            }
        }
        // A single-line string cannot go on to the next line.
        if (mode_ == Mode::Basic || mode_ == Mode::Literal) mode_ = Mode::Normal;
    }

    void reset() {
        mode_ = Mode::Normal;
        depth_ = 0;
        redacted_from_.reset();
    }

private:
    enum class Mode { Normal, Basic, Literal, MultiBasic, MultiLiteral };

    void open(bool redacted) {
        if (redacted && !redacted_from_) redacted_from_ = depth_;
        ++depth_;
    }
    // A closer with nothing open is stray text (a file that does not parse) and closes nothing.
    void close() {
        if (depth_ == 0) return;
        --depth_;
        if (redacted_from_ && *redacted_from_ >= depth_) redacted_from_.reset();
    }

    Mode mode_ = Mode::Normal;
    std::size_t depth_ = 0;
    // The depth (from 0) of the outermost open construct that a redacted line opened.
    std::optional<std::size_t> redacted_from_;
};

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

// The key of a table header, "[a.b]" or "[[a]]" then only blanks or a comment; absent for any
// other line.
std::optional<std::string_view> table_header_key(std::string_view line) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || line[i] != '[') return std::nullopt;
    const bool array = line.compare(i, 2, "[[") == 0;
    const std::size_t key = skip_blanks(line, i + (array ? 2 : 1));
    const std::optional<std::size_t> end = key_end(line, key);
    if (!end) return std::nullopt;
    i = skip_blanks(line, *end);
    const std::string_view close = array ? "]]" : "]";
    if (line.compare(i, close.size(), close) != 0) return std::nullopt;
    i = skip_blanks(line, i + close.size());
    if (i != line.size() && line[i] != '#') return std::nullopt;
    return line.substr(key, *end - key);
}

// A line `<key> = ...`: its key as written and the position of its "=".
struct RedactionAssignment {
    std::string_view key;
    std::size_t sign;
};

// The assignment a line is, if any. The blank before the "=" is required: a bare base64 line such
// as "yAnz...Bmk=" must never pass for a key.
std::optional<RedactionAssignment> assignment_of(std::string_view line) {
    const std::size_t key = skip_blanks(line, 0);
    const std::optional<std::size_t> end = key_end(line, key);
    if (!end || *end >= line.size() || !is_blank(line[*end])) return std::nullopt;
    const std::size_t sign = skip_blanks(line, *end);
    if (sign >= line.size() || line[sign] != '=') return std::nullopt;
    return RedactionAssignment{line.substr(key, *end - key), sign};
}

// Whether a key as written (bare, "basic" and 'literal' parts joined by dots) names a secret as
// the parser reads it: `["\u006beys"]` is the table `keys`, whose entries the parsed path redacts,
// so the comments under it and its header are judged by that name too. Text without a backslash
// holds its parts as they are read; with one, the key alone is given to the parser, and every part
// it reads is judged. A key it refuses (`"\q"`) may be anything: secret.
bool written_key_is_secret(std::string_view key) {
    if (is_secret_key(key)) return true;
    if (key.find('\\') == std::string_view::npos) return false;
    try {
        const toml_doc::Table doc = toml_doc::parse(std::string(key) + " = 0");
        for (const toml_doc::Table* table = &doc; table != nullptr && !table->empty();) {
            const toml_doc::Entry& entry = *table->begin();
            if (is_secret_key(entry.key)) return true;
            table = entry.value.as_table();
        }
        return false;
    } catch (const toml_doc::Fault&) {
        return true;
    }
}

// One line of a file that does not parse, outside any construct a redacted line opened, and no
// comment (those go by the comment rule). `redacted` says whether what the line opens is to be
// taken along.
std::string redact_unparsed_line(std::string_view line, bool& redacted) {
    const std::optional<std::string_view> header = table_header_key(line);
    if (skip_blanks(line, 0) == line.size() || header) {
        redacted = is_secret_key(line) || (header && written_key_is_secret(*header));
        return redacted ? "[REDACTED LINE]" : std::string(line);
    }
    redacted = true;
    if (const std::optional<RedactionAssignment> assignment = assignment_of(line))
        return std::string(line.substr(0, assignment->sign)) + "= [REDACTED]";
    return "[REDACTED LINE]";
}

// ---- comments, the same whichever way the file goes ---------------------------------------------
//
// A secret commented out while it is rotated is still the secret. So a comment is redacted as the
// line it would be, by one rule that does not depend on whether the file parses: a comment naming
// a secret word, one under a secret table, and every comment inside a construct that a redacted
// comment opens.

bool is_comment(std::string_view line) {
    const std::size_t first = skip_blanks(line, 0);
    return first < line.size() && line[first] == '#';
}

class CommentRule {
public:
    // A live line (neither blank nor a comment) outside every live construct: a table header names
    // the table the comments below stand in; any live line ends what a redacted comment opened.
    void live(std::string_view line) {
        if (const auto key = table_header_key(line)) secret_table_ = written_key_is_secret(*key);
        following_.reset();
    }

    // A comment line outside every live construct, as it goes out.
    std::string comment(std::string_view line) {
        // The text follows the leading run of "#" and blanks.
        const std::size_t at = line.find_first_not_of("# \t");
        const std::size_t text_at = at == std::string_view::npos ? line.size() : at;
        const std::string_view text = line.substr(text_at);
        const bool inside = following_.inside();
        // A commented-out header counts as the table's own, for itself and the comments under it.
        if (const auto key = table_header_key(text))
            secret_table_ = secret_table_ || written_key_is_secret(*key);
        const std::optional<RedactionAssignment> assignment = assignment_of(text);
        const bool names_secret =
            is_secret_key(text) || (assignment && written_key_is_secret(assignment->key));
        if (!inside && !secret_table_ && !names_secret) return std::string(line);
        // What the redacted comment opens is followed through the next comments' texts.
        following_.feed(text, true);
        // Prose may put its first "=" after the secret ("passphrase: hunter2, vault=yes").
        if (assignment) return std::string(line.substr(0, text_at + assignment->sign)) + "= [REDACTED]";
        return "[REDACTED LINE]";
    }

private:
    bool secret_table_ = false;
    ConstructScanner following_;
};

}  // namespace

std::string redact_config_line(std::string_view line) {
    if (!is_secret_key(line)) return std::string(line);
    return redact_whole_value(line);
}

bool is_secret_key(std::string_view key) { return holds_any(key, SECRET_WORDS); }

std::string redact_config_text(std::string_view text) {
    const std::optional<std::vector<bool>> secret_lines = secret_value_lines(text, count_config_lines(text));
    // Each line's state is where the scanner stands: how deep it is, and whether a construct that
    // a redacted line opened is still open.
    ConstructScanner scanner;
    CommentRule comments;
    std::string out;
    out.reserve(text.size());
    std::size_t n = 0;
    for_each_config_line(text, [&](std::string_view line) {
        if (n > 0) out.push_back('\n');
        const bool outside = !scanner.inside();
        bool redacted = false;
        if (outside && is_comment(line)) {
            out += comments.comment(line);  // opens no live construct
        } else {
            if (outside && skip_blanks(line, 0) < line.size()) comments.live(line);
            if (scanner.inside_redacted()) {
                redacted = true;
                out += "[REDACTED LINE]";
            } else if (!secret_lines) {
                out += redact_unparsed_line(line, redacted);
            } else if ((*secret_lines)[n]) {
                redacted = true;
                out += redact_whole_value(line);
            } else {
                redacted = is_secret_key(line);
                out += redacted ? redact_whole_value(line) : std::string(line);
            }
            scanner.feed(line, redacted);
        }
        ++n;
    });
    return out;
}

}  // namespace karvo::diagnostics
