// `cfg template`: the five built-in configuration templates, TOML texts with `{{name}}` placeholders
// and the declared variables that fill them, and their rendering into a loadable file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace karvo::cfg {

struct TemplateVariable {
    std::string name;
    std::string description;
    std::optional<std::string> default_value;
    std::optional<std::string> pattern;
    bool required = false;

    // Required and without a default: the only kind ever reported missing.
    bool required_without_default() const { return required && !default_value; }
    // {"name", "description", "default", "required", "pattern"}, absent ones null.
    Json to_json() const;
};

// The operator's values by key; the last `--var` for a key wins.
using TemplateValues = std::map<std::string, std::string, std::less<>>;
TemplateValues values_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

struct ConfigTemplate {
    std::string name;
    std::string description;
    std::string content;                      // as stored and shown; ends with one line feed
    std::vector<TemplateVariable> variables;  // declared order: of every listing and every check

    // {"name", "description", "content", "variables"}.
    Json to_json() const;

    // In declared order, the variables required without default that `values` does not name.
    std::vector<const TemplateVariable*> missing(const TemplateValues& values) const;

    // The content with `values`, as a file that reads as TOML. Per declared variable, in order: a
    // given value (an empty one too) must match the pattern, searched anywhere ("Variable '{n}' value
    // '{v}' does not match pattern '{p}'"); else the default; else "Required variable '{n}' not
    // provided" when it is required; else it stays unresolved. Keys no variable declares are
    // ignored. Then one left-to-right pass replaces each `{{word}}` by its resolved value (a value
    // between double quotes in the content escaped as TOML basic-string content; patterned values
    // elsewhere as they are); an unresolved placeholder stays as written and inserted text is never
    // scanned again. Section blocks (`{{#x}}` to `{{/x}}`), which no variable can fill, come out as
    // comments. A result that does not read as TOML is "Rendered template is not valid TOML: "
    // and the positioned report. Every failure is KarvoError::Config with that message.
    std::string render(const TemplateValues& values) const;
};

// node-basic, node-full, validator, prover, fleet: a new list on each call, in this order.
std::vector<ConfigTemplate> builtin_templates();

// The template of exactly this name (case matters), or KarvoError::Config "Unknown template: {name}".
ConfigTemplate lookup_template(std::string_view name);

// The texts of the commands, `styled` or plain; every line ends with a line feed.
std::string format_template_list(const std::vector<ConfigTemplate>& templates, bool styled);
std::string format_template_text(const ConfigTemplate& tmpl, bool styled);
// "Missing required variables:", a line per variable, an empty line and the hint naming the first.
std::string format_missing_variables(const std::vector<const TemplateVariable*>& missing, bool styled);
std::string format_template_written(std::string_view path, bool styled);

// `template show --json`: the pretty document and a line feed.
std::string format_template_json(const ConfigTemplate& tmpl);

}  // namespace karvo::cfg
