/*
 * Takes a configuration file from held file to text to tree, and later from a changed tree back
 * over the same held file, with parse faults turned into KarvoError.
 */
#include "cfg/document.hpp"

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/toml_write.hpp"

namespace karvo::cfg {

std::string fault_report(std::string_view text, const toml_doc::Fault& fault) {
    std::string out = toml_doc::report(text, fault);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

toml_doc::Table parse_document(std::string_view text) {
    try {
        return toml_doc::parse(text);
    } catch (const toml_doc::Fault& fault) {
        throw KarvoError::toml_parse(LowerError{fault_report(text, fault), {}});
    }
}

ReadDocument read_document(const std::filesystem::path& path) {
    HeldFile file = io_as_karvo([&] { return HeldFile::open(path); });
    std::string text = io_as_karvo([&] { return read_config_text(file.fd.get()); });
    // Parsed while `text` is still whole: the return below moves it away.
    toml_doc::Table tree = parse_document(text);
    return {std::move(file), std::move(text), std::move(tree)};
}

void rewrite_document(const ReadDocument& read, const toml_doc::Table& document) {
    // Serialised before the file is touched, so a tree that cannot be written leaves it as it was.
    const std::string text = toml_doc::write(document);
    io_as_karvo([&] {
        check_config_file_size(text);
        rewrite_held(read.file, text, RewriteRule::Output, read.text);
    });
}

}  // namespace karvo::cfg
