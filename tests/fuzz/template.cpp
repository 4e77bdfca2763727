// The template renderer: a built-in template (the first byte picks it), its content replaced by the
// input's first part when that is not empty, filled with the NUL-separated KEY=VALUE parts after it.
#include <string>

#include "cfg/templates.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const std::vector<cfg::ConfigTemplate> templates = cfg::builtin_templates();
    const fuzz::Split in = fuzz::split(data, size, static_cast<unsigned>(templates.size()));
    cfg::ConfigTemplate tmpl = templates[in.pick];
    std::string_view rest = in.rest;
    const std::size_t cut = rest.find('\0');
    const std::string_view content = rest.substr(0, cut);
    if (!content.empty()) tmpl.content = std::string(content);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view part = rest.substr(0, end);
        const std::size_t eq = part.find('=');
        pairs.emplace_back(std::string(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const cfg::TemplateValues values = cfg::values_from_pairs(pairs);
    (void)tmpl.missing(values);
    fuzz::refused_cleanly([&] { (void)tmpl.render(values); });
    return 0;
}
