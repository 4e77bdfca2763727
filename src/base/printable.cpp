#include "base/printable.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace karvo {

namespace {

enum class Escape { Quoted, Printable, PrintableLines };

// The one escape loop of debug_quote and printable. Quoted escapes '"', '\\' and every control
// character; the printable forms keep tab (and line feed) and leave quotes and backslashes alone.
void escape_into(std::string& out, std::string_view text, Escape mode) {
    const bool quoted = mode == Escape::Quoted;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7f && (!quoted || (c != '"' && c != '\\'))) {
            // Runs of plain ASCII, the common case, are copied whole.
            std::size_t j = i + 1;
            while (j < n && s[j] >= 0x20 && s[j] < 0x7f && (!quoted || (s[j] != '"' && s[j] != '\\'))) ++j;
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        if ((c == '\t' && !quoted) || (c == '\n' && mode == Escape::PrintableLines)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(text.substr(i));
        const std::size_t len = step.valid ? step.length : 0;
        if (len == 0) {
            // Not UTF-8: the byte is shown as \xNN so that the form stays printable and unambiguous.
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (c == 0xC2 && s[i + 1] <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", s[i + 1]);  // C1 control characters, like the C0 ones
            i += 2;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
}

}  // namespace

std::string debug_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    escape_into(out, text, Escape::Quoted);
    out += '"';
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_into(out, text, Escape::Printable);
    return out;
}

std::string printable_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_into(out, text, Escape::PrintableLines);
    return out;
}

}  // namespace karvo
