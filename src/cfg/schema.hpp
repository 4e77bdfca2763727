// `cfg validate`: the built-in schema of a configuration file and the validator that checks a TOML
// tree against it. The validator works on the generic tree (base/toml_doc.hpp), never on the node
// configuration model, and never changes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/toml_doc.hpp"

namespace karvo::cfg {

enum class FieldType { String, Integer, Float, Boolean, Array, Table };

// "string", "integer", "float", "boolean", "array", "table".
std::string_view type_word(FieldType type);

// One schema entry; the rule table maps a dotted path pattern ("*" for any one segment) to it.
struct FieldRule {
    FieldType field_type = FieldType::String;
    std::optional<std::string> default_value;  // as text, shown in a missing field's suggestion
    std::optional<std::vector<std::string>> allowed;
    std::optional<std::string> pattern;
    std::optional<double> min;  // inclusive
    std::optional<double> max;  // inclusive
    bool required = false;      // checked only for patterns without "*"
};

enum class ValidationSeverity { Error, Warning, Info };

struct ValidationError {
    struct MissingField {
        std::string field;
        std::optional<std::string> section;
    };
    struct InvalidType {
        std::string field;
        std::string expected;
        std::string got;
    };
    struct OutOfRange {
        std::string field;
        std::string value;
        std::optional<std::string> min;
        std::optional<std::string> max;
    };
    struct InvalidValue {
        std::string field;
        std::string value;
        std::string reason;
    };
    struct UnknownField {
        std::string field;
        std::optional<std::string> section;
    };
    struct Conflict {
        std::vector<std::string> fields;
        std::string message;
    };
    struct ParseError {
        std::optional<std::uint64_t> line;
        std::string message;
    };

    using Kind =
        std::variant<MissingField, InvalidType, OutOfRange, InvalidValue, UnknownField, Conflict, ParseError>;
    Kind kind;

    // "Field 'x' has invalid type: expected integer, got string", ...
    std::string text() const;
    // Externally tagged: {"InvalidType": {"field": ..., "expected": ..., "got": ...}}.
    Json to_json() const;
};

struct ValidationIssue {
    ValidationError error;
    ValidationSeverity severity = ValidationSeverity::Error;
    std::optional<std::string> suggestion;
    Json to_json() const;
};

struct ValidationReport {
    bool valid = true;
    std::vector<ValidationIssue> issues;  // in the order found
    std::uint64_t error_count = 0;
    std::uint64_t warning_count = 0;

    // An Error makes the report invalid; a Warning only counts.
    void add(ValidationIssue issue);
    Json to_json() const;
};

class ConfigValidator {
public:
    // The built-in rule table.
    ConfigValidator();
    // Any rules, in this order (tests of the passes the built-in table leaves idle).
    explicit ConfigValidator(std::vector<std::pair<std::string, FieldRule>> rules);
    ~ConfigValidator();
    ConfigValidator(ConfigValidator&&) noexcept;

    // The required fields, the walk over every value, the unknown fields, the port conflicts, in
    // this order, on one fresh report.
    ValidationReport validate(const toml_doc::Table& document) const;

    // The rule of a concrete dotted path ("nodes.instances[0].id"): its exact text first, then the
    // first pattern in table order that matches segment by segment ("*" and "[i]" match any one).
    const FieldRule* find_rule(std::string_view path) const;

    const std::vector<std::pair<std::string, FieldRule>>& rules() const { return rules_; }

private:
    class Walk;
    std::optional<std::size_t> rule_index(std::string_view path) const;
    struct Patterns;
    std::vector<std::pair<std::string, FieldRule>> rules_;
    std::unordered_map<std::string, std::size_t> exact_;
    std::vector<std::vector<std::string>> segments_;  // of each rule's pattern
    std::unique_ptr<Patterns> patterns_;              // each rule's expression, compiled once
};

// The checks of one value against one rule: type (stop on a mismatch), lower bound, upper bound,
// allowed values, pattern. Every issue is an Error without suggestion.
void validate_value(const toml_doc::Value& value, const std::string& path, const FieldRule& rule,
                    ValidationReport& report);

// The report as `cfg validate` prints it, `styled` or plain; every line ends with a line feed.
std::string format_report_text(const ValidationReport& report, std::string_view path, bool styled);
// Pretty-printed JSON with a final line feed.
std::string format_report_json(const ValidationReport& report);

// Reads and parses the file and validates it with the built-in rules. Throws KarvoError::Config
// "Failed to read config file: ..." or "Failed to parse config file: " and the positioned report.
ValidationReport validate_file(const std::string& path);

}  // namespace karvo::cfg
