// The canonical TOML writer shared by config.toml and the per-node runtime files. It writes the
// exact layout itself rather than through a library formatter, so the bytes stay fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace karvo::config::toml_text {

// A text as a TOML string, in the first form that can hold it: basic, literal, multi-line basic,
// multi-line literal, then basic with escapes. Throws KarvoError::TomlSerialize when the text is
// not valid UTF-8 (TOML cannot hold it).
std::string quote(std::string_view text);

// Builds a document table by table: one blank line before every header but the first, bare keys,
// "key = value" lines, a final line feed.
class DocumentWriter {
public:
    void header(std::string_view name);        // [name]
    void array_header(std::string_view name);  // [[name]]
    void raw(std::string_view key, std::string_view value);
    void string(std::string_view key, std::string_view text) { raw(key, quote(text)); }
    void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
    void integer(std::string_view key, std::uint64_t value) { raw(key, std::to_string(value)); }
    // Zero or one element on the key's line; two or more one per line, indented, with a trailing comma.
    void string_array(std::string_view key, std::span<const std::string> texts);
    void string_array(std::string_view key, std::span<const std::string_view> texts);

    const std::string& text() const { return out_; }

private:
    void open_header(std::string_view line);
    void quoted_array(std::string_view key, std::span<const std::string> quoted);
    std::string out_;
};

}  // namespace karvo::config::toml_text
