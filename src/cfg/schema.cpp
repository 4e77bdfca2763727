/*
 * Checks a parsed TOML tree against a table of dotted-path rules and renders the findings as text
 * or JSON. validate_file reads and parses the text, builds a ConfigValidator and hands it the
 * tree; the validator's Walk then makes four passes that all append to one ValidationReport
 * through add, which keeps the counters and the valid flag in step with the issues. A concrete
 * path is turned into a rule by its index, which is shared by the rule table, the cut-up patterns
 * and the compiled expressions, so these three must stay parallel. Problems in the content come
 * back as issues in the report, while a failed read or parse throws.
 */
#include "cfg/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/printable.hpp"
#include "base/regex.hpp"
#include "base/safe_dir.hpp"
#include "cfg/document.hpp"
#include "cfg/text.hpp"

namespace karvo::cfg {

using toml_doc::Array;
using toml_doc::Entry;
using toml_doc::Kind;
using toml_doc::Table;
using toml_doc::Value;

namespace {

// The initialisers follow the member order of FieldRule, so reordering or inserting members there
// means adjusting this list. The result has no default, limits or pattern and is optional; the
// helpers below take such a rule by value and return the altered copy, which lets the calls nest.
FieldRule rule(FieldType type) { return FieldRule{type, {}, {}, {}, {}, {}, false}; }

// The default stays text even for integers and booleans, because it is quoted in a suggestion and
// never written into the document or checked against the rule's own type.
FieldRule with_default(FieldRule r, std::string text) {
    r.default_value = std::move(text);
    return r;
}

// Both ends are inclusive: with 1024 and 65535, 1024 passes and 1023 does not.
FieldRule with_range(FieldRule r, double min, double max) {
    r.min = min;
    r.max = max;
    return r;
}

// The order of the entries matters where patterns with "*" overlap, since the lookup takes the
// first one that fits. Each call builds a fresh table.
std::vector<std::pair<std::string, FieldRule>> builtin_rules() {
    using T = FieldType;
    std::vector<std::pair<std::string, FieldRule>> rules;
    rules.emplace_back("global.data_dir", with_default(rule(T::String), "/var/lib/karvo"));
    FieldRule log_level = with_default(rule(T::String), "info");
    log_level.allowed = {"trace", "debug", "info", "warn", "error"};
    rules.emplace_back("global.log_level", log_level);
    rules.emplace_back("monitoring.enabled", with_default(rule(T::Boolean), "true"));
    rules.emplace_back("monitoring.prometheus_port",
                       with_range(with_default(rule(T::Integer), "9100"), 1024, 65535));
    rules.emplace_back("monitoring.health_port",
                       with_range(with_default(rule(T::Integer), "9101"), 1024, 65535));
    rules.emplace_back("monitoring.collection_interval_secs",
                       with_range(with_default(rule(T::Integer), "15"), 1, 3600));
    rules.emplace_back("monitoring.thresholds.disk_percent",
                       with_range(with_default(rule(T::Integer), "90"), 1, 100));
    rules.emplace_back("monitoring.thresholds.memory_percent",
                       with_range(with_default(rule(T::Integer), "85"), 1, 100));
    rules.emplace_back("monitoring.thresholds.min_peers",
                       with_range(with_default(rule(T::Integer), "3"), 0, 1000));

    FieldRule id = rule(T::String);
    // The anchors and the leading class demand a letter first: "node-1" fits, while "1node" and an
    // empty id do not.
    id.pattern = "^[a-zA-Z][a-zA-Z0-9_-]*$";
    id.required = true;
    rules.emplace_back("nodes.instances.*.id", id);
    FieldRule role = rule(T::String);
    role.allowed = {"validator", "prover", "client"};
    role.required = true;
    rules.emplace_back("nodes.instances.*.role", role);
    FieldRule network = rule(T::String);
    network.allowed = {"mainnet", "testnet", "canary", "dev"};
    network.required = true;
    rules.emplace_back("nodes.instances.*.network", network);
    rules.emplace_back("nodes.instances.*.enabled", with_default(rule(T::Boolean), "true"));
    // Adds one rule for each port name, such as "nodes.instances.*.ports.bft". They carry no
    // default and are not required, so an instance may leave out any of them.
    for (const char* port : {"rest_lunor", "rest_varek", "p2p_lunor", "p2p_varek", "bft"})
        rules.emplace_back(std::string("nodes.instances.*.ports.") + port,
                           with_range(rule(T::Integer), 1024, 65535));
    return rules;
}

// Keeps empty pieces and returns at least one element: "a..b" gives "a", "", "b", and an empty
// text gives one empty string. The piece after the last separator is added before the loop
// returns.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        out.emplace_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// A concrete path cut at each "." and before each "[": "nodes.instances[0].id" gives nodes,
// instances, [0], id.
std::vector<std::string_view> path_segments(std::string_view path) {
    // The views point into the caller's path, so they must not outlive its characters.
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = path.find('.', from);
        std::string_view part =
            path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        // The search starts at position 1 so that a piece already beginning with "[" is not cut at
        // its own bracket. For "instances[0]" the bracket is at 9: "instances" is pushed, "[0]"
        // remains, the next search finds nothing and "[0]" is pushed after the loop. With
        // "a[0][1]" the loop runs twice and yields a, [0], [1].
        std::size_t bracket = part.find('[', 1);
        while (bracket != std::string_view::npos) {
            out.push_back(part.substr(0, bracket));
            part.remove_prefix(bracket);
            bracket = part.find('[', 1);
        }
        out.push_back(part);
        if (dot == std::string_view::npos) return out;
        from = dot + 1;
    }
}

// Looks at the brackets alone and does not check that digits stand between them.
bool is_index(std::string_view segment) {
    return !segment.empty() && segment.front() == '[' && segment.back() == ']';
}

// An empty path stands for the root, so a top-level key gets no leading dot. These joined paths
// are what the rule lookup cuts apart again and what the issues quote.
std::string child_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// An integer is accepted where a float is expected, but not the reverse: 15 fits a Float rule,
// while 15.0 breaks an Integer rule.
bool fits(const Value& value, FieldType type) {
    switch (type) {
        case FieldType::String:
            return value.kind() == Kind::String;
        case FieldType::Integer:
            return value.kind() == Kind::Integer;
        case FieldType::Float:
            return value.kind() == Kind::Float || value.kind() == Kind::Integer;
        case FieldType::Boolean:
            return value.kind() == Kind::Boolean;
        case FieldType::Array:
            return value.kind() == Kind::Array;
        case FieldType::Table:
            return value.kind() == Kind::Table;
    }
    return false;
}

// Gives nothing for values that are not numbers, which makes the caller skip the bounds. An
// integer is compared and quoted as a double, which is exact for magnitudes up to 2^53.
std::optional<double> number_of(const Value& value) {
    if (const std::int64_t* i = value.as_integer()) return static_cast<double>(*i);
    if (const double* f = value.as_float()) return *f;
    return std::nullopt;
}

// A missing bound stays missing instead of becoming a number, because the message picks its
// wording by which bounds are present.
std::optional<std::string> bound_text(const std::optional<double>& bound) {
    if (!bound) return std::nullopt;
    return number_text(*bound);
}

// Shorthand for the errors that carry no suggestion. Going through add is what marks the report
// invalid and counts the error.
void error(ValidationReport& report, ValidationError::Kind kind) {
    report.add(ValidationIssue{ValidationError{std::move(kind)}, ValidationSeverity::Error, std::nullopt});
}

// The checks after the type: bounds, allowed values, the pattern (`regex` null when the rule has
// none or it does not compile).
void check_value(const Value& value, const std::string& path, const FieldRule& rule, const Regex* regex,
                 ValidationReport& report) {
    // A mismatch ends the checks, so a value of the wrong type yields one issue and not further
    // ones about its range or spelling.
    if (!fits(value, rule.field_type)) {
        error(report, ValidationError::InvalidType{path, std::string(type_word(rule.field_type)),
                                                   std::string(toml_doc::type_name(value.kind()))});
        return;
    }
    // Either failing comparison reports both bounds, so the message can show the full range. For
    // 80 under a rule of 1024 to 65535, the lower test holds (1024 > 80) and the text ends in "is
    // out of range (1024 to 65535)".
    if (const std::optional<double> number = number_of(value)) {
        // Written as "bound > value", so that NaN, which compares false with everything, passes both.
        if (rule.min && *rule.min > *number)
            error(report, ValidationError::OutOfRange{path, number_text(*number), bound_text(rule.min),
                                                      bound_text(rule.max)});
        if (rule.max && *number > *rule.max)
            error(report, ValidationError::OutOfRange{path, number_text(*number), bound_text(rule.min),
                                                      bound_text(rule.max)});
    }
    // The allowed list and the pattern are tested independently, so one string can produce two
    // issues.
    if (const std::string* text = value.as_string()) {
        // The comparison is exact, so "INFO" is refused where "info" is listed. A list that is
        // present but empty refuses every string, unlike an absent one, which allows all.
        if (rule.allowed) {
            bool found = false;
            for (const std::string& a : *rule.allowed) found = found || a == *text;
            if (!found)
                error(report,
                      ValidationError::InvalidValue{
                          path, *text, fmt::format("Must be one of: {}", fmt::join(*rule.allowed, ", "))});
        }
        // The callers pass an expression solely when it was compiled from this rule's pattern,
        // which is why the pattern can be dereferenced here without a test.
        if (regex != nullptr && !regex->is_match(*text))
            error(report, ValidationError::InvalidValue{path, *text, "Must match pattern: " + *rule.pattern});
    }
}

// These capitalised words go into the JSON form of an issue. The return after the switch serves a
// value outside the enumerators.
const char* severity_name(ValidationSeverity s) {
    switch (s) {
        case ValidationSeverity::Error:
            return "Error";
        case ValidationSeverity::Warning:
            return "Warning";
        case ValidationSeverity::Info:
            return "Info";
    }
    return "Error";
}

}  // namespace

// The words end up as the expected type in InvalidType messages, so changing one changes both the
// text and the JSON output.
std::string_view type_word(FieldType type) {
    switch (type) {
        case FieldType::String:
            return "string";
        case FieldType::Integer:
            return "integer";
        case FieldType::Float:
            return "float";
        case FieldType::Boolean:
            return "boolean";
        case FieldType::Array:
            return "array";
        case FieldType::Table:
            return "table";
    }
    return "string";
}

// ---------------------------------------------------------------------------------------------
// Errors, issues and the report

std::string ValidationError::text() const {
    // One overload for each alternative of Kind. std::visit needs them all, so adding an
    // alternative without an overload here and in to_json stops the build.
    struct Text {
        std::string operator()(const MissingField& e) const {
            return e.section ? fmt::format("Missing required field '{}' in section '{}'", e.field, *e.section)
                             : fmt::format("Missing required field '{}'", e.field);
        }
        std::string operator()(const InvalidType& e) const {
            return fmt::format("Field '{}' has invalid type: expected {}, got {}", e.field, e.expected,
                               e.got);
        }
        // The wording follows the bounds present: both give "1 to 100", a lower one alone ">= 1",
        // an upper one alone "<= 100", and neither the general phrase.
        std::string operator()(const OutOfRange& e) const {
            std::string range = "valid range";
            if (e.min && e.max)
                range = *e.min + " to " + *e.max;
            else if (e.min)
                range = ">= " + *e.min;
            else if (e.max)
                range = "<= " + *e.max;
            return fmt::format("Field '{}' value '{}' is out of range ({})", e.field, e.value, range);
        }
        std::string operator()(const InvalidValue& e) const {
            return fmt::format("Field '{}' has invalid value '{}': {}", e.field, e.value, e.reason);
        }
        std::string operator()(const UnknownField& e) const {
            return e.section ? fmt::format("Unknown field '{}' in section '{}'", e.field, *e.section)
                             : fmt::format("Unknown field '{}'", e.field);
        }
        // Lists every path involved before the message, for example "Conflicting settings
        // monitoring.prometheus_port, monitoring.health_port: Multiple services configured on port
        // 9100".
        std::string operator()(const Conflict& e) const {
            return fmt::format("Conflicting settings {}: {}", fmt::join(e.fields, ", "), e.message);
        }
        std::string operator()(const ParseError& e) const {
            return e.line ? fmt::format("Parse error at line {}: {}", *e.line, e.message)
                          : fmt::format("Parse error: {}", e.message);
        }
    };
    return std::visit(Text{}, kind);
}

Json ValidationError::to_json() const {
    // The tags and keys are written out as strings, so renaming a struct or member leaves the JSON
    // unchanged, and a change meant for its readers has to be made here.
    struct Fields {
        Json operator()(const MissingField& e) const {
            return {{"MissingField", {{"field", e.field}, {"section", json_opt(e.section)}}}};
        }
        Json operator()(const InvalidType& e) const {
            return {{"InvalidType", {{"field", e.field}, {"expected", e.expected}, {"got", e.got}}}};
        }
        Json operator()(const OutOfRange& e) const {
            return {{"OutOfRange",
                     {{"field", e.field},
                      {"value", e.value},
                      {"min", json_opt(e.min)},
                      {"max", json_opt(e.max)}}}};
        }
        Json operator()(const InvalidValue& e) const {
            return {{"InvalidValue", {{"field", e.field}, {"value", e.value}, {"reason", e.reason}}}};
        }
        Json operator()(const UnknownField& e) const {
            return {{"UnknownField", {{"field", e.field}, {"section", json_opt(e.section)}}}};
        }
        Json operator()(const Conflict& e) const {
            return {{"Conflict", {{"fields", e.fields}, {"message", e.message}}}};
        }
        Json operator()(const ParseError& e) const {
            return {{"ParseError", {{"line", json_opt(e.line)}, {"message", e.message}}}};
        }
    };
    return std::visit(Fields{}, kind);
}

Json ValidationIssue::to_json() const {
    Json out = Json::object();
    out["error"] = error.to_json();
    out["severity"] = severity_name(severity);
    out["suggestion"] = json_opt(suggestion);
    return out;
}

// Issues must enter through this method: one pushed straight onto the vector would leave the
// counters and the flag behind. An Info issue is stored but touches neither counter, and nothing
// sets the flag back to true.
void ValidationReport::add(ValidationIssue issue) {
    if (issue.severity == ValidationSeverity::Error) {
        valid = false;
        ++error_count;
    } else if (issue.severity == ValidationSeverity::Warning) {
        ++warning_count;
    }
    issues.push_back(std::move(issue));
}

Json ValidationReport::to_json() const {
    Json out = Json::object();
    out["valid"] = valid;
    out["issues"] = json_array_of(issues);
    out["error_count"] = error_count;
    out["warning_count"] = warning_count;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The validator

struct ConfigValidator::Patterns {
    // Element i belongs to rule i. It is empty both for a rule without a pattern and for one whose
    // pattern did not compile, so the vector keeps the length of the rule table.
    std::vector<std::optional<Regex>> of_rule;
};

ConfigValidator::ConfigValidator() : ConfigValidator(builtin_rules()) {}

// Each pass of the loop appends one element to the segments and one to the expressions, even for a
// rule without a pattern; skipping one would shift the later indices onto the wrong rules.
ConfigValidator::ConfigValidator(std::vector<std::pair<std::string, FieldRule>> rules)
    : rules_(std::move(rules)), patterns_(std::make_unique<Patterns>()) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        // emplace keeps the first index when a pattern occurs twice, which agrees with the
        // first-match order of the segment search.
        exact_.emplace(rules_[i].first, i);
        segments_.push_back(split(rules_[i].first, '.'));
        const std::optional<std::string>& pattern = rules_[i].second.pattern;
        // A pattern that does not compile disables its check, without an issue.
        patterns_->of_rule.push_back(pattern ? Regex::try_compile(*pattern) : std::nullopt);
    }
}

// The destructor and the move constructor are defined here because destroying the unique_ptr needs
// the complete Patterns type, which the header merely declares. Declaring the move constructor
// also rules out copying and assignment.
ConfigValidator::~ConfigValidator() = default;
ConfigValidator::ConfigValidator(ConfigValidator&&) noexcept = default;

// The pointer leads into the validator's own table and must not be used after the validator is
// gone. It is null when no rule covers the path.
const FieldRule* ConfigValidator::find_rule(std::string_view path) const {
    const std::optional<std::size_t> r = rule_index(path);
    return r ? &rules_[*r].second : nullptr;
}

// The hash lookup settles paths without wildcards at once; other paths are cut up and compared
// with the rules in turn.
std::optional<std::size_t> ConfigValidator::rule_index(std::string_view path) const {
    if (const auto it = exact_.find(std::string(path)); it != exact_.end()) return it->second;
    const std::vector<std::string_view> segments = path_segments(path);
    for (std::size_t r = 0; r < rules_.size(); ++r) {
        const std::vector<std::string>& pattern = segments_[r];
        // Equal length is required, so "*" stands for exactly one segment.
        // "nodes.instances[0].ports.bft" has five (nodes, instances, [0], ports, bft), as does
        // "nodes.instances.*.ports.bft", and [0] meets the "*".
        if (pattern.size() != segments.size()) continue;
        bool match = true;
        for (std::size_t i = 0; match && i < segments.size(); ++i)
            match = pattern[i] == "*" || pattern[i] == segments[i] || is_index(segments[i]);
        if (match) return r;
    }
    return std::nullopt;
}

class ConfigValidator::Walk {
public:
    // Holds references to both objects, so it has to stay within the call that owns them.
    Walk(const ConfigValidator& validator, ValidationReport& report) : v_(validator), report_(report) {}

    // Follows each required path down from the root and reports it when a step is absent. Presence
    // alone counts: a value of the wrong type is left for the later walk over the values.
    void required_fields(const Table& document) {
        for (const auto& [pattern, rule] : v_.rules_) {
            if (!rule.required || pattern.find('*') != std::string::npos) continue;
            const Table* table = &document;
            bool present = true;
            for (const std::string& segment : split(pattern, '.')) {
                const Value* next = table ? table->find(segment) : nullptr;
                if (next == nullptr) {
                    present = false;
                    break;
                }
                // Becomes null when the value is not a table, and the next step then finds
                // nothing. With `monitoring = 5`, the path "monitoring.enabled" passes its first
                // step and is missing at the second.
                table = next->as_table();
            }
            if (present) continue;
            // Cut at the last dot: "global.data_dir" gives field "data_dir" in section "global". A
            // path without a dot has no section, and the message leaves that part out.
            const std::size_t dot = pattern.rfind('.');
            ValidationError::MissingField missing{
                dot == std::string::npos ? pattern : pattern.substr(dot + 1),
                dot == std::string::npos ? std::nullopt : std::optional<std::string>(pattern.substr(0, dot))};
            std::optional<std::string> suggestion;
            if (rule.default_value) suggestion = "Default value: " + *rule.default_value;
            report_.add(ValidationIssue{{missing}, ValidationSeverity::Error, suggestion});
        }
    }

    // Together with the overload below, visits the tree recursively and checks each table entry
    // that has a rule. The depth of the recursion follows the nesting of the document.
    void values(const Table& table, const std::string& path) {
        for (const Entry& e : table.ascending()) {
            const std::string child = child_path(path, e.key);
            if (const std::optional<std::size_t> r = v_.rule_index(child)) {
                const std::optional<Regex>& regex = v_.patterns_->of_rule[*r];
                check_value(e.value, child, v_.rules_[*r].second, regex ? &*regex : nullptr, report_);
            }
            // Descends whether or not the entry had a rule or passed it, so a fault high up does
            // not hide those in its children.
            values(e.value, child);
        }
    }

    // Array elements are not looked up themselves; the index is added to the path, and the entries
    // of a table inside are checked on the way down. For instance, "nodes.instances" leads to
    // "nodes.instances[0]" and from there to "nodes.instances[0].id". Scalars end the descent.
    void values(const Value& value, const std::string& path) {
        if (const Table* table = value.as_table()) {
            values(*table, path);
        } else if (const Array* array = value.as_array()) {
            for (std::size_t i = 0; i < array->size(); ++i)
                values((*array)[i], fmt::format("{}[{}]", path, i));
        }
    }

    // Only tables are examined: keys inside arrays never are.
    void unknown_fields(const Table& table, const std::string& path) {
        for (const Entry& e : table.ascending()) {
            const std::string child = child_path(path, e.key);
            // Warns when the path lies outside the known prefixes and has no rule either. An
            // unknown table is reported and then entered: `[extra]` with key `a` gives one warning
            // for "extra" without a section and another for "a" in section "extra".
            if (!known_section(child) && !v_.rule_index(child)) {
                ValidationError::UnknownField unknown{
                    e.key, path.empty() ? std::nullopt : std::optional<std::string>(path)};
                report_.add(
                    ValidationIssue{{unknown}, ValidationSeverity::Warning, "This field may be ignored"});
            }
            if (const Table* sub = e.value.as_table()) unknown_fields(*sub, child);
        }
    }

    void port_conflicts(const Table& document) {
        // Collects the paths using each port. The ordered map makes the conflicts come out by
        // ascending port number, and each list keeps the order of discovery, monitoring before the
        // instances.
        std::map<std::int64_t, std::vector<std::string>> users;
        if (const Value* monitoring = document.find("monitoring"); monitoring && monitoring->as_table()) {
            for (const char* key : {"prometheus_port", "health_port"}) {
                const Value* port = monitoring->as_table()->find(key);
                // Absent ports and values that are not integers are passed over, so a rule's
                // default never takes part in a conflict.
                if (port && port->as_integer())
                    users[*port->as_integer()].push_back(std::string("monitoring.") + key);
            }
        }
        const Value* nodes = document.find("nodes");
        const Value* instances = nodes && nodes->as_table() ? nodes->as_table()->find("instances") : nullptr;
        if (instances && instances->as_array()) {
            const Array& items = *instances->as_array();
            for (std::size_t i = 0; i < items.size(); ++i) {
                const Value* ports = items[i].as_table() ? items[i].as_table()->find("ports") : nullptr;
                if (ports == nullptr || ports->as_table() == nullptr) continue;
                // Every integer entry of the table counts, including names that have no rule, and
                // the range is not considered here.
                for (const Entry& e : ports->as_table()->ascending()) {
                    if (e.value.as_integer())
                        users[*e.value.as_integer()].push_back(
                            fmt::format("nodes.instances[{}].ports.{}", i, e.key));
                }
            }
        }
        // The entries are bound without const because the path lists are moved into the issues;
        // the map is not read again afterwards. A port shared by three services gives one issue
        // naming all three.
        for (auto& [port, fields] : users) {
            if (fields.size() < 2) continue;
            ValidationError::Conflict conflict{std::move(fields),
                                               fmt::format("Multiple services configured on port {}", port)};
            report_.add(
                ValidationIssue{{conflict}, ValidationSeverity::Error, "Use unique ports for each service"});
        }
    }

private:
    // A plain prefix test, so that top-level keys such as `globals` count as inside the sections.
    static bool known_section(std::string_view path) {
        for (std::string_view prefix : {"global", "monitoring", "nodes", "metadata"}) {
            // substr stops at the end of a shorter path, so "glob" is compared whole and simply
            // differs from "global".
            if (path.substr(0, prefix.size()) == prefix) return true;
        }
        return false;
    }

    const ConfigValidator& v_;
    ValidationReport& report_;
};

// No pass reads what another has added, so their order decides the order of the issues and nothing
// else. The validator itself is unchanged and can be used for further documents.
ValidationReport ConfigValidator::validate(const Table& document) const {
    ValidationReport report;
    Walk walk(*this, report);
    walk.required_fields(document);
    walk.values(document, "");
    walk.unknown_fields(document, "");
    walk.port_conflicts(document);
    return report;
}

void validate_value(const Value& value, const std::string& path, const FieldRule& rule,
                    ValidationReport& report) {
    // Compiled anew on each call, unlike the expressions a ConfigValidator keeps, which matters
    // when many values are checked. The local object has to live until check_value returns, since
    // that receives a pointer to it.
    const std::optional<Regex> regex = rule.pattern ? Regex::try_compile(*rule.pattern) : std::nullopt;
    check_value(value, path, rule, regex ? &*regex : nullptr, report);
}

// ---------------------------------------------------------------------------------------------
// Output

std::string format_report_text(const ValidationReport& report, std::string_view path, bool styled) {
    const Painter paint(styled);
    std::string out = title_block("Configuration Validation", 50, paint);
    out += fmt::format("Path: {}\nErrors: {}\nWarnings: {}\n\n", printable(path), report.error_count,
                       report.warning_count);

    // Picks out one severity at a time while keeping the order found, which separates errors from
    // warnings that are mixed in the report. Info issues are not printed by either call; they
    // appear in the JSON form.
    const auto issue_lines = [&](ValidationSeverity severity, std::string_view mark, const ui::Style& style) {
        for (const ValidationIssue& issue : report.issues) {
            if (issue.severity != severity) continue;
            // Issues name the file's keys and quote its values.
            out += "  " + paint(mark, style) + " " + printable(issue.error.text()) + "\n";
            if (issue.suggestion)
                out += "    " + paint("Suggestion", DIM) + ": " + printable(*issue.suggestion) + "\n";
        }
    };
    // Warnings do not make a report invalid, so the success line can be followed by the warnings
    // section below.
    if (report.valid) {
        out += paint("Configuration is valid!", BOLD_GREEN) + "\n";
    } else {
        out += paint("Validation failed:", BOLD_RED) + "\n";
        issue_lines(ValidationSeverity::Error, "\u2717", RED);
    }
    if (report.warning_count > 0) {
        out += "\n" + paint("Warnings:", BOLD_YELLOW) + "\n";
        issue_lines(ValidationSeverity::Warning, "\u26A0", YELLOW);
    }
    return out;
}

std::string format_report_json(const ValidationReport& report) {
    return to_pretty_json(report.to_json()) + "\n";
}

ValidationReport validate_file(const std::string& path) {
    // Declared outside the try block because the parse failure further down needs the text again
    // to build its positioned report.
    std::string text;
    try {
        // Read as a rewrite reads it: a link judged by its owner (root must not quote the file
        // behind another user's link), a link of /proc followed by the kernel.
        text = read_config_text(SafeDir::locate(path).open_regular().get());
    } catch (const IoError& e) {
        // Read failures are turned into configuration errors, so callers meet the same error kind
        // whether reading or parsing failed.
        throw KarvoError::config("Failed to read config file: " + e.message());
    }
    Table document;
    try {
        document = toml_doc::parse(text);
    } catch (const toml_doc::Fault& fault) {
        throw KarvoError::config("Failed to parse config file: " + fault_report(text, fault));
    }
    // A document that breaks the rules is a normal return, so the caller must look at the report's
    // valid flag and not rely on an exception.
    return ConfigValidator().validate(document);
}

}  // namespace karvo::cfg
