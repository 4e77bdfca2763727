/*
 * Carries out the security commands: firewall, system hardening, certificates, node keys and two
 * checks of the host. dispatch_security unpacks the nested command variants and calls one
 * function, which asks the security library and prints the returned value as styled text or, where
 * offered, as JSON without title or colour. Success lines follow the library call, so an error
 * thrown there leaves none behind. The audit, the quick check and the hardening run print what
 * they have before they throw over what was left undone. Node ids are validated in
 * dispatch_key_security, not in the security_keys functions it calls.
 */
#include "cli/commands/security.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "security/audit.hpp"
#include "security/firewall.hpp"
#include "security/hardening.hpp"
#include "security/keys.hpp"
#include "security/tls.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

using security::CertCommands;
using security::FirewallCommands;
using security::KeySecurityCommands;
using ui::Color;
using ui::Style;

// Style is filled by position: the colour, then the bold flag, the dim flag and one more that
// stays off throughout these commands. Swapping two flags would still compile.
constexpr Style kBold{Color::None, true, false, false};
constexpr Style kDim{Color::None, false, true, false};
constexpr Style kBoldGreen{Color::Green, true, false, false};
constexpr Style kBoldRed{Color::Red, true, false, false};
constexpr Style kBoldYellow{Color::Yellow, true, false, false};

Style colour(Color c) { return Style{c, false, false, false}; }
std::string styled(std::string_view text, const Style& style) { return ui::paint(text, style); }
void line(std::string_view text) { ui::write_line(text); }
void print_security_json(const std::string& text) { ui::write_out(text + "\n"); }

security::RuleProtocol protocol_of(const std::string& typed) {
    // The command line already refused anything else.
    if (auto p = security::parse_protocol(typed)) return *p;
    // A caller that did not come through the command line gets an error naming the word, not a
    // default protocol that could open more than was asked for.
    throw KarvoError::other("Invalid protocol '" + typed + "': expected tcp, udp or any");
}

std::string yes_no(bool value) {
    return value ? styled("Yes", colour(Color::Green)) : styled("No", colour(Color::Red));
}

// A path is plain bytes on Linux and may not be UTF-8; the lossy conversion still gives text that
// can be put into a line.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new severity. Info leaves the switch and shares the dim style with a value outside the
// enumeration.
Style severity_style(security::Severity s) {
    switch (s) {
        case security::Severity::Critical:
            return kBoldRed;
        case security::Severity::High:
            return colour(Color::Red);
        case security::Severity::Medium:
            return colour(Color::Yellow);
        case security::Severity::Low:
            return colour(Color::Blue);
        case security::Severity::Info:
            break;
    }
    return kDim;
}

// A higher score is worse. The bounds are exclusive: 24 is green, 25 yellow, 50 red, and 75 or
// more bold red.
Style score_style(unsigned score) {
    if (score < 25) return colour(Color::Green);
    if (score < 50) return colour(Color::Yellow);
    if (score < 75) return colour(Color::Red);
    return kBoldRed;
}

security::KeyManager key_manager() { return security::KeyManager(std::string(security::kKeysBaseDir)); }

std::string key_kinds(const std::vector<security::KeyType>& keys) {
    std::vector<std::string> names;
    for (security::KeyType k : keys) names.emplace_back(security::key_type_text(k));
    return fmt::format("{}", fmt::join(names, ", "));
}

// Existence is tested first, since the mode of an absent file says nothing. The mode prints in
// octal, as chmod takes it: a stored 420 on an insecure key shows as "insecure (644)".
std::string key_status(const security::KeyInfo& k) {
    if (!k.exists) return styled("not found", kDim);
    if (k.permissions_secure) return styled("secure", colour(Color::Green));
    return styled(fmt::format("insecure ({:o})", k.permissions), colour(Color::Red));
}

// What a report could not look at, after the report: an empty line, "Not checked:" and the items.
void print_not_checked(const std::vector<std::string>& items) {
    // An empty list prints nothing, not even the heading, so callers may pass their list without
    // testing it.
    if (items.empty()) return;
    line("");
    line(styled("Not checked:", kBoldYellow));
    // Items name folders and programs' words.
    for (const std::string& item : items) line("  " + printable(item));
}

// The day is taken in UTC, so the same certificate shows the same date whatever the time zone of
// the host.
std::string cert_date(std::chrono::sys_seconds t) { return format_utc(t, "%Y-%m-%d"); }

std::string expiry_status(const security::CertificateInfo& c) {
    // The day count is negative once the end date has passed, so the sign is turned: -3 prints as
    // "EXPIRED 3 days ago". This case must come first, because a negative count would otherwise
    // fall into the red "Expires in" branch.
    if (c.is_expired) return styled(fmt::format("EXPIRED {} days ago", -c.days_until_expiry), kBoldRed);
    // Up to 7 days left is red, 8 to 30 is yellow, and 31 or more is green.
    const Color tone = c.days_until_expiry < 8     ? Color::Red
                       : c.days_until_expiry <= 30 ? Color::Yellow
                                                   : Color::Green;
    return styled(fmt::format("Expires in {} days", c.days_until_expiry), colour(tone));
}

}  // namespace

// --- firewall ------------------------------------------------------------------------------------

void security_firewall_status(bool json) {
    const security::FirewallStatus status = security::get_firewall_status();
    if (json) {
        // The report goes in as a callable, so to_json runs when the helper calls it and not while
        // the argument is being built. The other or_error calls in the security commands work the
        // same way.
        print_security_json(to_pretty_json_or_error([&] { return status.to_json(); }));
        return;
    }
    ui::print_title("Firewall Status", 40);
    line("Installed: " + yes_no(status.installed));
    line("Active: " + yes_no(status.active));
    line(std::string("Default Incoming: ") + security::action_display(status.default_incoming));
    line(std::string("Default Outgoing: ") + security::action_display(status.default_outgoing));
    line("");
    // Without rules the text ends after the defaults, with no "Rules:" heading over an empty list.
    if (status.rules.empty()) return;
    line(styled("Rules:", kBold));
    // A rule without a source address is shown as coming from "Anywhere"; the number in brackets
    // is the one the library stored with the rule, not a count made here.
    for (const security::FirewallRule& r : status.rules) {
        line(fmt::format("  {} {} {} {}", styled(fmt::format("[{}]", r.number), kDim), r.port,
                         styled(security::action_name(r.action), colour(Color::Green)),
                         r.from.value_or("Anywhere")));
    }
}

void security_firewall_enable() {
    security::enable_firewall();
    line(styled("Firewall enabled", kBoldGreen));
}

void security_firewall_disable() {
    security::disable_firewall();
    line(styled("Firewall disabled", Style{Color::Yellow, true, false, false}));
}

void security_firewall_allow(std::uint16_t port, const std::string& protocol,
                             const std::optional<std::string>& from) {
    // The word is converted before the firewall is touched, so an invalid protocol changes
    // nothing. The messages below repeat the word as typed, not the parsed value.
    const security::RuleProtocol proto = protocol_of(protocol);
    // A source address selects a different library call. Without one the rule is added with no
    // source limit, and the message leaves out the "from" part.
    if (from) {
        security::add_firewall_rule_from(*from, port, proto, std::nullopt);
        line(styled(fmt::format("Allowed {}/{} from {}", port, protocol, *from), colour(Color::Green)));
    } else {
        security::add_firewall_rule({port, proto, std::nullopt});
        line(styled(fmt::format("Allowed {}/{}", port, protocol), colour(Color::Green)));
    }
}

void security_firewall_delete(std::uint16_t port, const std::string& protocol) {
    security::delete_firewall_rule(port, protocol_of(protocol));
    line(styled(fmt::format("Deleted rule for {}/{}", port, protocol), colour(Color::Yellow)));
}

void security_firewall_configure(std::uint16_t rest_lunor, std::uint16_t rest_varek, std::uint16_t p2p_lunor,
                                 std::uint16_t p2p_varek, std::uint16_t metrics) {
    // This line announces the work and appears even if the configuration then fails. The list of
    // ports below is printed after the call has returned, so it appears on success alone.
    line(styled("Configuring firewall for node operation...", colour(Color::Cyan)));
    security::configure_node_firewall(rest_lunor, rest_varek, p2p_lunor, p2p_varek, metrics);
    line(styled("Firewall configured for node operation", kBoldGreen));
    // The SSH line is fixed text, while the five lines after it show the ports passed in.
    line("  SSH: 22/tcp");
    line(fmt::format("  LUNOR REST: {}/tcp", rest_lunor));
    line(fmt::format("  VAREK REST: {}/tcp", rest_varek));
    line(fmt::format("  LUNOR P2P: {}/tcp", p2p_lunor));
    line(fmt::format("  VAREK P2P: {}/tcp", p2p_varek));
    line(fmt::format("  Metrics: {}/tcp", metrics));
}

// --- hardening -----------------------------------------------------------------------------------

void security_hardening_status(bool json) {
    const security::HardeningReport report = security::get_hardening_report();
    if (json) {
        print_security_json(to_pretty_json(report.to_json()));
        return;
    }
    ui::print_title("System Hardening Status", 50);
    // With no checks at all the score is 100, which also avoids dividing by zero. Otherwise it is
    // a rounded percentage: 7 of 9 passed gives 77.78 and prints as "78% (7/9 checks passed)".
    const double score = report.total_checks == 0 ? 100.0
                                                  : static_cast<double>(report.passed) /
                                                        static_cast<double>(report.total_checks) * 100.0;
    line(fmt::format("Score: {:.0f}% ({}/{} checks passed)", score, report.passed, report.total_checks));
    line("");
    for (const security::HardeningCheck& c : report.checks) {
        // A passed check takes one dim line; a failed one adds its description and the remedy, so
        // the entries that need work stand out.
        if (c.passed) {
            line(styled("✓", colour(Color::Green)) + " " + styled(c.name, kDim));
            continue;
        }
        line(styled("✗", colour(Color::Red)) + " " + styled(c.name, kBold));
        line("    " + styled(c.description, kDim));
        line("    Fix: " + styled(c.remediation, colour(Color::Yellow)));
    }
    // The report stands as the checks judged it, and the command succeeds; what they could not
    // read is said, so that an unread source does not pass for a hardened one.
    print_not_checked(report.not_checked);
}

void security_hardening_apply() {
    // The library reports a setting it could not change as an entry with applied unset, so one
    // call can return successes and failures together. An empty result means there was nothing to
    // change.
    const std::vector<security::HardeningChange> changes = security::apply_hardening();
    if (changes.empty()) {
        line(styled("No hardening changes needed", colour(Color::Green)));
        return;
    }
    std::size_t failed = 0;
    std::vector<std::string> applied;
    // This pass sorts the outcomes so that the successes can be printed as one block; the failures
    // are counted here and printed by a second pass over the same list.
    for (const auto& c : changes) {
        if (c.applied) {
            applied.push_back(c.text);
        } else {
            ++failed;
        }
    }
    if (!applied.empty()) {
        line(styled("Applied hardening:", kBoldGreen));
        for (const std::string& text : applied) line("  ✓ " + text);
        line("");
        line(styled("Note: Changes may need to be persisted to sysctl.conf", kDim));
    }
    // Failures go through print_error after the applied block, each with its key and the reason,
    // because the exception below carries no more than the totals.
    for (const auto& c : changes) {
        if (!c.applied) ui::print_error(fmt::format("Failed to set {}: {}", c.key, c.error));
    }
    // The throw comes last so that every outcome has been printed. With 2 failures among 5 changes
    // the command fails with "Failed to apply 2 of 5 hardening settings"; nothing here undoes the
    // 3 that were applied.
    if (failed > 0) {
        throw KarvoError::other(
            fmt::format("Failed to apply {} of {} hardening settings", failed, changes.size()));
    }
}

// --- certificates --------------------------------------------------------------------------------

void security_cert_list(bool json) {
    const std::vector<security::CertificateInfo> certs = security::list_certificates(security::cert_dir());
    // JSON is handled before the empty case, so a host without certificates yields a JSON document
    // and not the "No certificates found" sentence.
    if (json) {
        print_security_json(to_pretty_json_or_error([&] { return json_array_of(certs); }));
        return;
    }
    if (certs.empty()) {
        line(styled("No certificates found", kDim));
        return;
    }
    ui::print_title("Certificates", 60);
    for (const security::CertificateInfo& c : certs) {
        line("");
        // Names and issuers are the certificate files' own words.
        line(styled(printable(c.common_name), kBold));
        line("  Issuer: " + printable(c.issuer));
        line("  SANs: " + printable(fmt::format("{}", fmt::join(c.san, ", "))));
        line(fmt::format("  Valid: {} to {}", cert_date(c.not_before), cert_date(c.not_after)));
        line("  Status: " + expiry_status(c));
        if (c.is_self_signed) line("  " + styled("(self-signed)", kDim));
    }
}

void security_cert_generate(const std::string& common_name, const std::vector<std::string>& san,
                            std::uint32_t days) {
    // The name, the SANs and the paths printed below come from the certificate that was returned,
    // so they show what was made; the validity line repeats the requested number of days.
    const security::CertificateInfo c =
        security::generate_self_signed_cert(security::cert_dir(), common_name, san, days);
    line(styled("Certificate generated", kBoldGreen));
    line("  Common Name: " + c.common_name);
    line(fmt::format("  SANs: {}", fmt::join(c.san, ", ")));
    line(fmt::format("  Valid for: {} days", days));
    line("  Certificate: " + c.cert_path.string());
    line("  Private Key: " + c.key_path.string());
}

// Renewal calls the same generator as security_cert_generate, with the validity fixed at 365 days.
// The SANs are the ones passed in: no existing certificate is read here to carry its names over,
// so a caller who wants to keep them must give them again.
void security_cert_renew(const std::string& common_name, const std::vector<std::string>& san) {
    const security::CertificateInfo c =
        security::generate_self_signed_cert(security::cert_dir(), common_name, san, 365);
    line(styled("Certificate renewed", kBoldGreen));
    line("  Valid until: " + cert_date(c.not_after));
}

void security_cert_delete(const std::string& common_name) {
    security::delete_certificate(security::cert_dir(), common_name);
    line(styled("Certificate '" + common_name + "' deleted", colour(Color::Yellow)));
}

// --- audit and quick check ---------------------------------------------------------------------

namespace {

// After a report that could not look everywhere: the items, then a failure, so that a run without
// the rights to look (or without `ss`) never passes for a clean host. In JSON the items are the
// report's own (or not shown) and only the failure is added.
void fail_if_incomplete(std::string_view what, const std::vector<std::string>& items) {
    if (items.empty()) return;
    throw KarvoError::other(
        fmt::format("{} incomplete: {} item(s) could not be checked", what, items.size()));
}

}  // namespace

void security_audit(bool json) {
    const security::SecurityAuditReport report = security::run_security_audit();
    if (json) {
        print_security_json(to_pretty_json_or_error([&] { return report.to_json(); }));
        // The document is written before the failure is raised, so a reader of standard output
        // gets the whole report even though the command then fails.
        fail_if_incomplete("Security audit", report.not_checked);
        return;
    }
    ui::print_title("Security Audit Report", 50);
    line("Timestamp: " + format_utc(report.timestamp, "%Y-%m-%d %H:%M:%S UTC"));
    line("Risk Score: " + styled(std::to_string(report.risk_score), score_style(report.risk_score)) + "/100");
    line("");
    line(styled("Findings by Severity:", kBold));
    // The walk over kSeverities runs backwards and looks up each count by display name, so the
    // order of the lines follows that array and not severity_counts. A severity with a count of
    // zero gets no line.
    for (auto it = security::kSeverities.rbegin(); it != security::kSeverities.rend(); ++it) {
        for (const auto& [name, n] : report.severity_counts) {
            if (name == security::severity_display(*it) && n > 0)
                line(styled(fmt::format("  {}: {}", name, n), severity_style(*it)));
        }
    }
    line("");
    if (report.findings.empty()) {
        // The all-clear needs both lists empty. With no findings but 2 unchecked items, this line
        // is left out, the items are listed and the command fails.
        if (report.not_checked.empty()) line(styled("No security issues found!", kBoldGreen));
    } else {
        line(styled("Findings:", kBold));
        for (const security::SecurityFinding& f : report.findings) {
            line("");
            line(fmt::format("{} {} {}", f.id,
                             styled(fmt::format("[{}]", security::severity_display(f.severity)),
                                    severity_style(f.severity)),
                             styled(printable(f.title), kBold)));
            line("  " + printable(f.description));
            line("  " + styled("Fix", colour(Color::Green)) + ": " + printable(f.remediation));
            if (f.auto_fixable) line("  " + styled("(auto-fixable)", kDim));
        }
    }
    // Listing must come before failing: fail_if_incomplete throws on a list that is not empty, and
    // its message holds the number of items, not their names.
    print_not_checked(report.not_checked);
    fail_if_incomplete("Security audit", report.not_checked);
}

void security_check(bool json) {
    const security::QuickCheckReport report = security::run_quick_check();
    const std::vector<security::SecurityFinding>& findings = report.findings;
    if (json) {
        // The JSON form holds the findings alone, so unchecked items show up there as nothing but
        // the failure at the end.
        print_security_json(to_pretty_json_or_error([&] { return security::findings_json(findings); }));
    } else if (!findings.empty()) {
        line(styled(fmt::format("Found {} issues:", findings.size()), kBoldYellow));
        for (const security::SecurityFinding& f : findings)
            line(fmt::format("  {} [{}] {}", f.id, security::severity_display(f.severity),
                             printable(f.title)));
        print_not_checked(report.not_checked);
    } else if (report.not_checked.empty()) {
        line(styled("Quick security check passed!", kBoldGreen));
    } else {
        print_not_checked(report.not_checked);
    }
    // This runs for JSON and text alike. It looks at the unchecked items and not at the findings,
    // so a complete check that found issues still returns normally.
    fail_if_incomplete("Quick security check", report.not_checked);
}

// --- key security --------------------------------------------------------------------------------

void security_keys_list(const std::string& node_id, bool json) {
    const security::KeyManager keys = key_manager();
    std::vector<security::KeyInfo> infos;
    // Each key type gets an entry whether or not its file exists, so an absent key appears in the
    // list as "✗" with "not found" instead of being left out.
    for (security::KeyType kind : security::kKeyTypes) infos.push_back(keys.get_key_info(node_id, kind));
    if (json) {
        print_security_json(to_pretty_json_or_error([&] { return json_array_of(infos); }));
        return;
    }
    ui::print_title(fmt::format("Keys for node '{}'", node_id), 50, ui::TitleStyle::Bold);
    for (const security::KeyInfo& k : infos) {
        line(fmt::format("  {} {}: {}", k.exists ? "✓" : "✗",
                         styled(security::key_type_text(k.key_type), kBold), key_status(k)));
    }
}

void security_keys_backup(const std::string& node_id) {
    // The manager is a temporary that lasts for this one call; the backup record is copied out and
    // holds all that the lines below print.
    const security::KeyBackupInfo backup = key_manager().backup_keys(node_id);
    line(styled("Keys backed up", kBoldGreen));
    line("  Location: " + path_text(backup.path));
    line("  Keys: " + key_kinds(backup.keys));
    line(fmt::format("  Size: {} bytes", backup.size));
}

void security_keys_backups(const std::string& node_id, bool json) {
    const std::vector<security::KeyBackupInfo> backups = key_manager().list_key_backups(node_id);
    if (json) {
        print_security_json(to_pretty_json_or_error([&] { return json_array_of(backups); }));
        return;
    }
    // This sentence is for the text form; the JSON branch above has already returned, with an
    // array even when there are no backups.
    if (backups.empty()) {
        line(styled("No backups found", kDim));
        return;
    }
    ui::print_title(fmt::format("Key backups for '{}'", node_id), 50, ui::TitleStyle::Bold);
    for (const security::KeyBackupInfo& b : backups) {
        line("");
        line(styled(format_utc(b.timestamp, "%Y-%m-%d %H:%M:%S"), kBold));
        line("  Path: " + path_text(b.path));
        line("  Keys: " + key_kinds(b.keys));
        line(fmt::format("  Size: {} bytes", b.size));
    }
}

void security_keys_rotate(const std::string& node_id, const std::string& key_type) {
    // Parsing comes before the manager is used, so an unknown type stops the command with no key
    // touched. The message below prints the text of the parsed type, not the word as typed.
    const security::KeyType kind = security::parse_key_type(key_type);
    key_manager().rotate_key(node_id, kind);
    line(
        styled(fmt::format("Key rotation initiated for {} key", security::key_type_text(kind)), kBoldYellow));
    // Rotation is reported as initiated, not done: the running node has to be restarted for it to
    // complete.
    line(styled("Restart the node to complete rotation.", kDim));
}

void security_keys_fix_permissions(const std::string& node_id) {
    // The result lists the files that were changed, so an empty one means no mode had to be
    // altered.
    const std::vector<security::PermissionFix> fixes = key_manager().fix_permissions(node_id);
    if (fixes.empty()) {
        line(styled("All key permissions are already secure", colour(Color::Green)));
        return;
    }
    line(styled("Fixed permissions:", kBoldGreen));
    // Both modes print in octal: a file taken from 420 to 384 shows as "644 → 600".
    for (const security::PermissionFix& f : fixes)
        line(fmt::format("  {}{}: {:o} → {:o}", security::key_type_text(f.key_type),
                         security::other_file_note(f.key_type, f.file), f.old_mode, f.new_mode));
}

namespace {

// The node id names folders under /var/lib/karvo that root writes to: checked before any path is
// built from it. `rotate` judges its key type first.
void dispatch_key_security(const KeySecurityCommands& keys) {
    // Each alternative validates the node id itself, since nothing runs ahead of the visit. A new
    // key command must do the same before it calls its function.
    std::visit(overloaded{
                   [](const KeySecurityCommands::List& c) {
                       config::validate_node_id(c.node_id);
                       security_keys_list(c.node_id, c.json);
                   },
                   [](const KeySecurityCommands::Backup& c) {
                       config::validate_node_id(c.node_id);
                       security_keys_backup(c.node_id);
                   },
                   [](const KeySecurityCommands::Backups& c) {
                       config::validate_node_id(c.node_id);
                       security_keys_backups(c.node_id, c.json);
                   },
                   [](const KeySecurityCommands::Rotate& c) {
                       // The result is dropped on purpose: the call is here for its throw, so that
                       // with both arguments wrong the key type is the one reported.
                       // security_keys_rotate parses the word again to get the value.
                       security::parse_key_type(c.key_type);
                       config::validate_node_id(c.node_id);
                       security_keys_rotate(c.node_id, c.key_type);
                   },
                   [](const KeySecurityCommands::FixPermissions& c) {
                       config::validate_node_id(c.node_id);
                       security_keys_fix_permissions(c.node_id);
                   },
               },
               keys.command);
}

}  // namespace

// --- dispatch ------------------------------------------------------------------------------------

void dispatch_security(const SecurityCommands& command) {
    // Audit and check run directly; the other groups carry a variant of their own. The overload
    // sets have no generic fallback, so an alternative added to a group fails to compile until it
    // is handled.
    std::visit(
        overloaded{
            [](const SecurityCommands::Audit& a) { security_audit(a.json); },
            [](const SecurityCommands::Check& c) { security_check(c.json); },
            [](const SecurityCommands::Keys& k) { dispatch_key_security(k.command); },
            [](const SecurityCommands::Firewall& f) {
                // The first command member is the group and the second is the variant inside it,
                // hence the doubled name at the end of this visit; the certificate and hardening
                // groups are unpacked the same way.
                std::visit(overloaded{
                               [](const FirewallCommands::Status& c) { security_firewall_status(c.json); },
                               [](const FirewallCommands::Enable&) { security_firewall_enable(); },
                               [](const FirewallCommands::Disable&) { security_firewall_disable(); },
                               [](const FirewallCommands::Allow& c) {
                                   security_firewall_allow(c.port, c.protocol, c.from);
                               },
                               [](const FirewallCommands::Delete& c) {
                                   security_firewall_delete(c.port, c.protocol);
                               },
                               [](const FirewallCommands::Configure& c) {
                                   security_firewall_configure(c.rest_lunor, c.rest_varek, c.p2p_lunor,
                                                               c.p2p_varek, c.metrics);
                               },
                           },
                           f.command.command);
            },
            [](const SecurityCommands::Cert& c) {
                std::visit(
                    overloaded{
                        [](const CertCommands::List& l) { security_cert_list(l.json); },
                        [](const CertCommands::Generate& g) {
                            security_cert_generate(g.common_name, g.san, g.days);
                        },
                        [](const CertCommands::Renew& r) { security_cert_renew(r.common_name, r.san); },
                        [](const CertCommands::Delete& d) { security_cert_delete(d.common_name); },
                    },
                    c.command.command);
            },
            [](const SecurityCommands::Hardening& h) {
                std::visit(overloaded{
                               [](const HardeningCommands::Status& s) { security_hardening_status(s.json); },
                               [](const HardeningCommands::Apply&) { security_hardening_apply(); },
                           },
                           h.command.command);
            },
        },
        command.command);
}

}  // namespace karvo::cli
