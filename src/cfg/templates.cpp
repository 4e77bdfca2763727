#include "cfg/templates.hpp"

#include <unordered_map>

#include "base/error.hpp"
#include "base/printable.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/toml_write.hpp"
#include "cfg/document.hpp"
#include "cfg/text.hpp"

namespace karvo::cfg {

namespace {

// The lines from one that is exactly `{{#name}}` to the one that is exactly `{{/name}}` (or to the
// end when it never comes), each with "# " in front. Such a block repeats for a list that no
// `--var` can give, so it stays in the file as a sample for the operator, and the file loads.
std::string comment_sections(std::string_view content) {
    static const Regex opening("^\\{\\{#(\\w+)\\}\\}$");
    // PCRE2 told that a subject is UTF-8 reads it as such without a look: only a checked one is.
    const bool utf8 = is_valid_utf8(content);
    std::string out;
    std::string closing;  // the line that ends the block being commented, empty outside one
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        const std::string_view line = content.substr(0, nl);
        const std::string_view rest =
            nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        if (closing.empty()) {
            if (const auto m = opening.search(line, 0, utf8))
                closing = "{{/" + std::string(m->str(line, 1)) + "}}";
        }
        if (!closing.empty()) {
            out += "# ";
            if (line == closing) closing.clear();
        }
        out += line;
        if (nl != std::string_view::npos) out += '\n';
        content = rest;
    }
    return out;
}

Regex compile_or(std::string_view pattern, const char* prefix) {
    try {
        return Regex(pattern);
    } catch (const RegexError& e) {
        throw KarvoError::config(prefix + e.message());
    }
}

}  // namespace

Json TemplateVariable::to_json() const {
    return Json{{"name", name},
                {"description", description},
                {"default", json_opt(default_value)},
                {"required", required},
                {"pattern", json_opt(pattern)}};
}

TemplateValues values_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    TemplateValues values;
    for (const auto& [key, value] : pairs) values.insert_or_assign(key, value);
    return values;
}

Json ConfigTemplate::to_json() const {
    return Json{{"name", name},
                {"description", description},
                {"content", content},
                {"variables", json_array_of(variables)}};
}

std::vector<const TemplateVariable*> ConfigTemplate::missing(const TemplateValues& values) const {
    std::vector<const TemplateVariable*> out;
    for (const TemplateVariable& v : variables)
        if (v.required_without_default() && !values.contains(v.name)) out.push_back(&v);
    return out;
}

std::string ConfigTemplate::render(const TemplateValues& values) const {
    std::unordered_map<std::string, std::string> resolved;
    for (const TemplateVariable& v : variables) {
        if (const auto given = values.find(v.name); given != values.end()) {
            if (v.pattern) {
                const Regex re = compile_or(*v.pattern, "Invalid regex pattern: ");
                if (!re.is_match(given->second))
                    throw KarvoError::config("Variable '" + v.name + "' value '" + given->second +
                                             "' does not match pattern '" + *v.pattern + "'");
            }
            resolved.emplace(v.name, given->second);
        } else if (v.default_value) {
            resolved.emplace(v.name, *v.default_value);
        } else if (v.required) {
            throw KarvoError::config("Required variable '" + v.name + "' not provided");
        }
    }

    const Regex placeholder = compile_or("\\{\\{(\\w+)\\}\\}", "Invalid regex: ");
    const std::string source = comment_sections(content);
    const bool utf8 = is_valid_utf8(source);
    std::string out;
    std::size_t copied = 0;
    for (auto m = placeholder.search(source, 0, utf8); m; m = placeholder.search(source, copied, utf8)) {
        const auto [begin, end] = m->span();
        out.append(source, copied, begin - copied);
        copied = end;
        const auto value = resolved.find(std::string(m->str(source, 1)));
        if (value == resolved.end()) {
            out.append(source, begin, end - begin);
            continue;
        }
        // Between quotes a value is string content, so no text can end the string and add TOML of
        // its own; elsewhere only patterned values stand, and they are inserted as they are.
        const bool quoted =
            begin > 0 && source[begin - 1] == '"' && end < source.size() && source[end] == '"';
        out += quoted ? toml_doc::escape_basic(value->second) : value->second;
    }
    out.append(source, copied);

    // What is written is loaded by other tools later: a value that breaks the syntax (a port with a
    // leading zero, a device list of a lone comma) fails here rather than there.
    try {
        toml_doc::parse(out);
    } catch (const toml_doc::Fault& fault) {
        throw KarvoError::config("Rendered template is not valid TOML: " + fault_report(out, fault));
    }
    return out;
}

ConfigTemplate lookup_template(std::string_view name) {
    std::vector<ConfigTemplate> templates = builtin_templates();
    for (ConfigTemplate& t : templates)
        if (t.name == name) return std::move(t);
    throw KarvoError::config("Unknown template: " + std::string(name));
}

std::string format_template_list(const std::vector<ConfigTemplate>& templates, bool styled) {
    const Painter paint(styled);
    std::string out = title_block("Available Templates", 60, paint);
    for (const ConfigTemplate& t : templates) {
        out += "\n" + paint(t.name, BOLD) + "\n  " + t.description + "\n";
        std::string required;
        for (const TemplateVariable& v : t.variables) {
            if (!v.required_without_default()) continue;
            if (!required.empty()) required += ", ";
            required += v.name;
        }
        if (!required.empty()) out += "  " + paint("Required vars", DIM) + ": " + required + "\n";
    }
    return out;
}

std::string format_template_text(const ConfigTemplate& tmpl, bool styled) {
    const Painter paint(styled);
    std::string out = title_block(tmpl.name, 60, paint);
    out += tmpl.description + "\n\n" + paint("Variables:", BOLD) + "\n";
    for (const TemplateVariable& v : tmpl.variables) {
        out += "\n  " + paint(v.name, BOLD) + " " +
               (v.required_without_default() ? paint("(required)", RED) : paint("(optional)", DIM)) + "\n";
        out += "    " + v.description + "\n";
        if (v.default_value) out += "    Default: " + paint(*v.default_value, GREEN) + "\n";
        if (v.pattern) out += "    Pattern: " + paint(*v.pattern, DIM) + "\n";
    }
    out += "\n" + paint("Usage:", BOLD) + "\n";
    out += "  karvo cfg template render " + tmpl.name + " --var node_name=my-node [--var key=value ...]\n";
    return out;
}

std::string format_missing_variables(const std::vector<const TemplateVariable*>& missing, bool styled) {
    const Painter paint(styled);
    std::string out = paint("Missing required variables:", BOLD_RED) + "\n";
    for (const TemplateVariable* v : missing)
        out += "  " + paint(v->name, BOLD) + " - " + v->description + "\n";
    if (!missing.empty()) out += "\nUse --var " + missing.front()->name + "=VALUE to provide\n";
    return out;
}

std::string format_template_written(std::string_view path, bool styled) {
    return Painter(styled)("Configuration written to " + printable(path), BOLD_GREEN) + "\n";
}

std::string format_template_json(const ConfigTemplate& tmpl) {
    return to_pretty_json_or_error([&] { return tmpl.to_json(); }) + "\n";
}

}  // namespace karvo::cfg
