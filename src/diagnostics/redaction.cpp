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

// The lines on which a value under a secret key begins; none when the text does not parse.
std::vector<bool> secret_value_lines(std::string_view text, std::size_t line_count) {
    std::vector<bool> marks(line_count, false);
    std::optional<toml_doc::Table> doc;
    try {
        doc = toml_doc::parse(text);
    } catch (const toml_doc::Fault&) {
        // The line rule and the bracket tracking still hold for a file that does not parse.
        return marks;
    }
    mark_secret_entries(*doc, false, marks);
    return marks;
}

}  // namespace

std::string redact_config_line(std::string_view line) {
    if (!holds_any(line, LINE_WORDS)) return std::string(line);
    return redact_whole_value(line);
}

bool is_secret_key(std::string_view key) { return holds_any(key, KEY_WORDS); }

std::string redact_config_text(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::vector<bool> secret_lines = secret_value_lines(text, lines.size());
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
        } else if (secret_lines[n]) {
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
