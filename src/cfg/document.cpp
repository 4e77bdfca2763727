#include "cfg/document.hpp"

#include "base/error.hpp"
#include "base/fs.hpp"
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

toml_doc::Table read_document(const std::filesystem::path& path) {
    return parse_document(io_as_karvo([&] { return read_config_file(path); }));
}

void rewrite_document(const std::filesystem::path& path, const toml_doc::Table& document) {
    const std::string text = toml_doc::write(document);
    io_as_karvo([&] {
        check_config_file_size(text);
        write_output_file(path, text, OutputKind::RegularFile);
    });
}

}  // namespace karvo::cfg
