// The configuration file as the cfg commands that change it see it: read whole and parsed into the
// generic tree, and written back whole from the tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/toml_doc.hpp"

namespace karvo::cfg {

// The positioned report of a TOML fault in `text`, without its final line feed (the error that
// carries it adds its own line end).
std::string fault_report(std::string_view text, const toml_doc::Fault& fault);

// Parses a file's text; a fault is KarvoError::TomlParse with the positioned report.
toml_doc::Table parse_document(std::string_view text);

// Reads the file (KarvoError::Io, read_config_file's failures) and parses it (KarvoError::TomlParse
// with the positioned report), in this order.
toml_doc::Table read_document(const std::filesystem::path& path);

// Writes the whole document over the file at `path` by the output rule of write_output_file, a
// regular file only: replaced atomically where the new file keeps its mode, owner and group (a link
// followed to its target), refused where this user may not write it (the file as it was), else
// written in place. Throws KarvoError::TomlSerialize or Io.
void rewrite_document(const std::filesystem::path& path, const toml_doc::Table& document);

}  // namespace karvo::cfg
