// What the security audit and the quick check report: a severity, an area of the host and one
// finding per problem. Findings are only ever written out, never read back.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace karvo::security {

// In rank order (0 to 4): tables indexed by severity use severity_rank().
enum class Severity { Info, Low, Medium, High, Critical };
inline constexpr std::size_t kSeverityCount = 5;
inline constexpr std::array<Severity, kSeverityCount> kSeverities{
    Severity::Info, Severity::Low, Severity::Medium, Severity::High, Severity::Critical};

std::size_t severity_rank(Severity s);
// "INFO", "LOW", "MEDIUM", "HIGH", "CRITICAL": the text shown to the operator.
const char* severity_display(Severity s);
// "Info", "Low", "Medium", "High", "Critical": the JSON value.
const char* severity_json(Severity s);

enum class FindingCategory { Firewall, Permissions, Network, Authentication, Certificates, System, Service };
inline constexpr std::array<FindingCategory, 7> kFindingCategories{
    FindingCategory::Firewall,       FindingCategory::Permissions,  FindingCategory::Network,
    FindingCategory::Authentication, FindingCategory::Certificates, FindingCategory::System,
    FindingCategory::Service};

// The variant's name, as shown, used as a key and written to JSON.
const char* category_name(FindingCategory c);

struct SecurityFinding {
    std::string id;
    FindingCategory category = FindingCategory::System;
    Severity severity = Severity::Info;
    std::string title;
    std::string description;
    std::string remediation;
    bool auto_fixable = false;
    // Further facts; its order carries no meaning.
    std::map<std::string, std::string> context;

    // The eight members, always present, in field order.
    Json to_json() const;
};

// The findings as a JSON array in list order ([] when empty).
Json findings_json(const std::vector<SecurityFinding>& findings);

}  // namespace karvo::security
