// The security audit: one pass over the host in six sections (firewall, node key files, TLS
// certificates, listening TCP ports, hardening, the node services' unit files) that gives findings,
// their counts and a risk score; and the quick check, which looks at the firewall and the account
// and validator keys only. Both only read the host.
//
// A probe that cannot look (a folder that may not be read, `ss` missing, a hardening source, a unit
// file or a certificate that exists but cannot be read) raises no finding, as an absent thing would,
// but is logged as a warning and kept as an item that was not checked ("<path or program>:
// <reason>"): a run without the rights to look must not pass for a clean host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "security/clock.hpp"
#include "security/findings.hpp"
#include "security/firewall.hpp"
#include "security/hardening.hpp"
#include "security/tls.hpp"

namespace karvo::security {

// Counts keyed by a severity's display name or a category's name; only what occurs has an entry,
// kept in rank (severity) and declaration (category) order.
using FindingCounts = std::vector<std::pair<std::string, std::uint64_t>>;

struct SecurityAuditReport {
    SystemTime timestamp{};
    std::vector<std::string> nodes;
    std::vector<SecurityFinding> findings;
    FindingCounts severity_counts;
    FindingCounts category_counts;
    std::uint8_t risk_score = 0;
    // What could not be looked at, "<path or program>: <reason>", in the order met.
    std::vector<std::string> not_checked;

    // Throws JsonWriteError when a text is not UTF-8. `not_checked` is a last member only when it
    // holds items, so that the document of a complete audit stays as it was.
    Json to_json() const;
};

struct QuickCheckReport {
    std::vector<SecurityFinding> findings;
    std::vector<std::string> not_checked;  // as in the audit's report
};

// Where the audit looks; the defaults are the host's own places.
struct AuditHost {
    std::filesystem::path keys_base = "/var/lib/karvo";
    std::filesystem::path systemd_dir = "/etc/systemd/system";
    std::filesystem::path hardening_root = "/";
    // Empty: cert_dir().
    std::filesystem::path cert_dir;
    Clock clock = now_utc;
};

// Throws the KarvoError of the firewall query; every other probe only raises fewer findings.
SecurityAuditReport run_security_audit(const AuditHost& host = {});

// FW-001 or FW-002 and the insecure account and validator keys of every entry of the keys base,
// numbered KEY-<findings so far + 1>. Throws the KarvoError of the firewall query.
QuickCheckReport run_quick_check(const AuditHost& host = {});

// --- the sections' judgements, from what was read ---------------------------------------------------

std::vector<SecurityFinding> firewall_findings(const FirewallStatus& status);
std::vector<SecurityFinding> certificate_findings(const std::vector<CertificateInfo>& certs);
// From the output of `ss -tln` (no process names, which any local user chooses).
std::vector<SecurityFinding> listener_findings(std::string_view ss_output);
std::vector<SecurityFinding> hardening_findings(const std::vector<HardeningCheck>& checks);
// The recommended lines of the four directives whose names a unit file's text does not mention.
std::vector<std::string> missing_service_directives(std::string_view unit_text);

// "KEY-001"; more than three digits written in full.
std::string finding_id(std::string_view prefix, std::uint64_t number);
// The sum of the findings' weights (1, 3, 8, 15, 25 by rank), at most 100.
std::uint8_t risk_score(const std::vector<SecurityFinding>& findings);

// A text as one shell word: unchanged when it holds only [A-Za-z0-9._/-] (and is not empty), else
// single-quoted.
std::string shell_word(std::string_view text);

}  // namespace karvo::security
