// Writing a TOML tree (base/toml_doc.hpp) back as a whole document, for the commands that change a
// configuration file through its tree (`cfg migrate`, `cfg profile apply`). The text is generated
// from the tree alone: comments, blank lines and the file's own key order are not kept.
#pragma once

#include <string>
#include <string_view>

#include "base/toml_doc.hpp"

namespace karvo::toml_doc {

// The content of a TOML basic string (without the quotes): `\` and `"` escaped, and every control
// character, tab included, as `\b \t \n \f \r` or `\uXXXX`. The text must be valid UTF-8.
std::string escape_basic(std::string_view text);
// The text between double quotes, escaped as above.
std::string quote_basic(std::string_view text);

// The shortest text that reads back as the same 64-bit float, always written as a float: "1.0",
// "0.1", "1e+300", "-0.0", "nan", "inf", "-inf".
std::string format_float(double value);

// The document as TOML text: in every table its plain values first, then its tables as `[a.b]`
// sections and its arrays of tables as `[[a.b]]`, keys in ascending byte order, one blank line
// before each section header but the first line of the file. A table read as inline (`{ ... }`)
// stays inline. The text is read back before it is returned and must give the same tree (floats
// compared bit for bit, every NaN alike): a document that cannot be written so, or that holds text
// that is not valid UTF-8, throws KarvoError::TomlSerialize, so that no caller ever writes a file
// that reads differently from the tree it meant.
std::string write(const Table& root);

// Same keys, kinds and contents; floats equal bit for bit or both NaN (Value's == takes NaN as
// unequal to itself, and 0.0 as equal to -0.0). Order, places and inline-ness do not count.
bool same_tree(const Table& a, const Table& b);

}  // namespace karvo::toml_doc
