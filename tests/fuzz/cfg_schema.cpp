// `cfg validate`: the TOML document reader and the built-in rules over what it read.
#include "base/toml_doc.hpp"
#include "cfg/schema.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const cfg::ConfigValidator validator;
    fuzz::refused_cleanly<toml_doc::Fault>([&] {
        const toml_doc::Table doc = toml_doc::parse(fuzz::text_of(data, size));
        const cfg::ValidationReport report = validator.validate(doc);
        (void)cfg::format_report_text(report, "config.toml", false);
        (void)cfg::format_report_json(report);
    });
    return 0;
}
