// The configuration file as the cfg commands that change it see it: read whole and parsed into the
// generic tree, and written back whole from the tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/rewrite.hpp"
#include "base/toml_doc.hpp"

namespace karvo::cfg {

// The positioned report of a TOML fault in `text`, without its final line feed (the error that
// carries it adds its own line end).
std::string fault_report(std::string_view text, const toml_doc::Fault& fault);

// Parses a file's text; a fault is KarvoError::TomlParse with the positioned report.
toml_doc::Table parse_document(std::string_view text);

// A configuration file read to be rewritten: held open from the read to the write (HeldFile), with
// the text read and its tree.
struct ReadDocument {
    HeldFile file;
    std::string text;
    toml_doc::Table tree;
};

// Reads the file (KarvoError::Io, read_config_file's failures and the walk's refusal) and parses it
// (KarvoError::TomlParse with the positioned report), in this order.
ReadDocument read_document(const std::filesystem::path& path);

// Writes the whole document over the file `read` holds, the file it read and no other, by
// rewrite_held's output rule: replaced where the new file keeps its mode, owner, group and
// attributes, refused where this user may not write it (the file as it was), else written over in
// place, the text read put back should that write fail; only while the file still holds, byte for
// byte, the text read. Throws KarvoError::TomlSerialize or Io ("<path> was replaced during the run;
// nothing was written", "<path> was changed during the run; nothing was written").
void rewrite_document(const ReadDocument& read, const toml_doc::Table& document);

}  // namespace karvo::cfg
