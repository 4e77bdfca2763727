/*
 * Gives findings their fixed names and their JSON form. Severities are named through tables
 * indexed by rank, categories through a switch, and to_json puts both into one object per finding.
 */
#include "security/findings.hpp"

namespace karvo::security {

// The cast makes the enumerators' values the rank, so reordering them also shifts which name both
// tables below return.
std::size_t severity_rank(Severity s) { return static_cast<std::size_t>(s); }

const char* severity_display(Severity s) {
    static constexpr const char* kNames[kSeverityCount] = {"INFO", "LOW", "MEDIUM", "HIGH", "CRITICAL"};
    return kNames[severity_rank(s)];
}

const char* severity_json(Severity s) {
    static constexpr const char* kNames[kSeverityCount] = {"Info", "Low", "Medium", "High", "Critical"};
    return kNames[severity_rank(s)];
}

const char* category_name(FindingCategory c) {
    // Without a default label a compiler can warn about an unhandled enumerator; a value that
    // matches no case ends up as System.
    switch (c) {
        case FindingCategory::Firewall:
            return "Firewall";
        case FindingCategory::Permissions:
            return "Permissions";
        case FindingCategory::Network:
            return "Network";
        case FindingCategory::Authentication:
            return "Authentication";
        case FindingCategory::Certificates:
            return "Certificates";
        case FindingCategory::System:
            return "System";
        case FindingCategory::Service:
            return "Service";
    }
    return "System";
}

Json SecurityFinding::to_json() const {
    // Starting from an object keeps an empty context an empty object; should a key occur twice,
    // the later value wins.
    Json ctx = Json::object();
    for (const auto& [key, value] : context) ctx[key] = value;
    return Json{{"id", id},
                {"category", category_name(category)},
                {"severity", severity_json(severity)},
                {"title", title},
                {"description", description},
                {"remediation", remediation},
                {"auto_fixable", auto_fixable},
                {"context", std::move(ctx)}};
}

Json findings_json(const std::vector<SecurityFinding>& findings) { return json_array_of(findings); }

}  // namespace karvo::security
