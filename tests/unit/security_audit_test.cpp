/*
 * Checks how system state becomes security findings. ufw status text, certificate records, ss
 * output and unit file text go in as literals or hand-filled structs, and the ids, severities,
 * texts and advice that come out are compared with exact values. The firewall tests run
 * parse_ufw_status first, then set the installed flag themselves before calling firewall_findings.
 * Two helpers reduce findings to their ids or fetch one by id, and the last test covers the risk
 * score, id format and shell quoting.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "security/audit.hpp"

namespace karvo::security {
namespace {

using Ids = std::vector<std::string>;

// Keeps order and duplicates, so one comparison of the result shows a missing, extra or reordered
// finding.
Ids ids_of(const std::vector<SecurityFinding>& findings) {
    Ids ids;
    for (const SecurityFinding& f : findings) ids.push_back(f.id);
    return ids;
}

// The result points into the caller's vector, so pass a named one that outlives it, never a
// temporary. An unknown id throws, which ends the test with the id in its message.
const SecurityFinding& by_id(const std::vector<SecurityFinding>& findings, const std::string& id) {
    for (const SecurityFinding& f : findings) {
        if (f.id == id) return f;
    }
    throw std::runtime_error("no finding " + id);
}

TEST(SecurityAudit, FirewallStateFindings) {
    FirewallStatus absent;
    absent.default_incoming = RuleAction::Allow;  // not looked at without ufw
    EXPECT_EQ(ids_of(firewall_findings(absent)), Ids{"FW-001"});
    // A copy, since the vector indexed here is a temporary that is gone after this statement.
    const SecurityFinding missing = firewall_findings(absent)[0];
    EXPECT_EQ(std::tuple(missing.severity, missing.auto_fixable, missing.title),
              std::tuple(Severity::High, false, std::string("Firewall not installed")));

    FirewallStatus inactive = parse_ufw_status("Status: inactive\n");
    // Set by the test, so the result does not hang on what the parser leaves in this flag: a
    // status without it would be judged as FW-001.
    inactive.installed = true;
    EXPECT_EQ(ids_of(firewall_findings(inactive)), Ids{"FW-002"});
    EXPECT_TRUE(firewall_findings(inactive)[0].auto_fixable);

    // A reject default refuses incoming traffic too: only allow raises FW-003.
    FirewallStatus rejecting =
        parse_ufw_status("Status: active\nDefault: reject (incoming), reject (outgoing)\n");
    rejecting.installed = true;
    EXPECT_EQ(ids_of(firewall_findings(rejecting)), Ids{});
    FirewallStatus open = parse_ufw_status("Status: active\nDefault: allow (incoming), allow (outgoing)\n");
    open.installed = true;
    const std::vector<SecurityFinding> found = firewall_findings(open);
    // Stops the test here if nothing was found, because found[0] is read next.
    ASSERT_EQ(ids_of(found), Ids{"FW-003"});
    EXPECT_EQ(found[0].description, "Default incoming policy is 'allow'. Should be 'deny' for security.");
    EXPECT_EQ(found[0].severity, Severity::Medium);
}

// A finding for row n of the table has the id FW-(10+n), so rows that raise nothing show as gaps
// in the ids. Row 4 is bound to lo, row 6 denies, rows 7 and 17 name a source network, row 9 is
// outgoing, row 11 holds no plain port number and row 16 names no port. Rows 22 and 23 are well
// formed but miss 3030, 4030 and 9100: 3031:4029 ends one short of 4030. Inserting a row shifts
// the expected ids after it.
TEST(SecurityAudit, ExposedRulesAsUfwShowsThem) {
    // Rows as Debian's ufw prints them.
    FirewallStatus status = parse_ufw_status(R"(Status: active
Default: deny (incoming), allow (outgoing), disabled (routed)

To                         Action      From
--                         ------      ----
22/tcp                     ALLOW IN    Anywhere
3030/tcp                   ALLOW IN    Anywhere
9100                       ALLOW IN    Anywhere
4030 on lo                 ALLOW IN    Anywhere
3030/tcp on eth0           ALLOW IN    Anywhere
3030                       DENY IN     Anywhere
4030                       ALLOW IN    10.0.0.0/8
4030/tcp                   LIMIT IN    Anywhere
3030/tcp                   ALLOW OUT   Anywhere
3030/tcp (v6)              ALLOW IN    Anywhere (v6)
+4030x                     ALLOW IN    Anywhere
10.0.0.5 3030/tcp          ALLOW IN    Anywhere
10.0.0.8 4030 on eth0      ALLOW IN    Anywhere
10.0.0.10 3030/tcp         LIMIT IN    Anywhere
2001:db8::/32 4030/tcp     ALLOW IN    Anywhere (v6)
10.0.0.6                   ALLOW IN    Anywhere
10.0.0.11 3030             ALLOW IN    10.1.0.0/16
3000:3100/tcp              ALLOW IN    Anywhere
4030,9100/tcp              ALLOW IN    Anywhere
3000:9200/tcp              ALLOW IN    Anywhere
9000:9200                  ALLOW IN    Anywhere
3031:4029/tcp              ALLOW IN    Anywhere
80,443,8000:8100/tcp       ALLOW IN    Anywhere
3100:3000/tcp              ALLOW IN    Anywhere
3030,/tcp                  ALLOW IN    Anywhere
10.0.0.5 22,3030/tcp       ALLOW IN    Anywhere
3030,3040:3050/tcp on eth0 LIMIT IN    Anywhere
3029:3030,3030:3031/tcp    ALLOW IN    Anywhere
1000:5000,1:2,3:4,5:6,7:8,9:10,11:12/tcp ALLOW IN    Anywhere
)");
    status.installed = true;
    const std::vector<SecurityFinding> found = firewall_findings(status);
    // Rule numbers + 10, for both kinds: the metrics rule 3 is FW-013, never another rule's id.
    // A range or list of ports is read whole, one finding a rule: the REST one where it opens 3030
    // or 4030 (named 3030 where it opens both), else the metrics one where it opens 9100. A range
    // that ends before it starts, or an empty item, reads as no port.
    EXPECT_EQ(ids_of(found),
              (Ids{"FW-012", "FW-013", "FW-015", "FW-018", "FW-020", "FW-022", "FW-023", "FW-024", "FW-025",
                   "FW-028", "FW-029", "FW-030", "FW-031", "FW-036", "FW-037", "FW-038", "FW-039"}));
    // The advice holds commands to run, so a changed character matters. FW-030 shows the cutting:
    // 3000:9200 without 3030 and 4030 leaves 3000:3029, 3031:4029 and 4031:9200, so 9100 stays
    // open. FW-039 shows the split: its first new rule holds 7 ranges, thus 7 colons and 6 commas,
    // 13 in all. Adding 9:10 would bring one more of each and make 15, over the limit of fourteen,
    // so 9:10 and 11:12 go in a second rule.
    const std::vector<std::pair<std::string, std::string>> remediations = {
        {"FW-012",
         "Restrict access: sudo ufw delete allow 3030/tcp && sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-013", "Restrict to monitoring IP range."},
        {"FW-015",
         "Restrict access: sudo ufw delete allow in on eth0 to any port 3030 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-018",
         "Restrict access: sudo ufw delete limit 4030/tcp && sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-020",
         "Restrict access: sudo ufw delete allow 3030/tcp && sudo ufw allow from 127.0.0.1 to any port 3030"},
        // A rule to one address is deleted by ufw's long form with that address.
        {"FW-022",
         "Restrict access: sudo ufw delete allow to 10.0.0.5 port 3030 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-023",
         "Restrict access: sudo ufw delete allow in on eth0 to 10.0.0.8 port 4030 && "
         "sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-024",
         "Restrict access: sudo ufw delete limit to 10.0.0.10 port 3030 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-025",
         "Restrict access: sudo ufw delete allow to '2001:db8::/32' port 4030 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 4030"},
        // A list or range is added again without its REST ports before it goes: the others stay open
        // at every step. Each REST port it opens is allowed from loopback.
        {"FW-028",
         "Restrict access: sudo ufw allow '3000:3029,3031:3100/tcp' && "
         "sudo ufw delete allow '3000:3100/tcp' && sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-029",
         "Restrict access: sudo ufw allow 9100/tcp && sudo ufw delete allow '4030,9100/tcp' && "
         "sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-030",
         "Restrict access: sudo ufw allow '3000:3029,3031:4029,4031:9200/tcp' && "
         "sudo ufw delete allow '3000:9200/tcp' && sudo ufw allow from 127.0.0.1 to any port 3030 && "
         "sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-031", "Restrict to monitoring IP range."},
        // Added again as the rule was: its destination, interface, protocol and LIMIT kept.
        {"FW-036",
         "Restrict access: sudo ufw allow to 10.0.0.5 port 22 proto tcp && "
         "sudo ufw delete allow to 10.0.0.5 port 22,3030 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 3030"},
        {"FW-037",
         "Restrict access: sudo ufw limit in on eth0 to any port 3040:3050 proto tcp && "
         "sudo ufw delete limit in on eth0 to any port 3030,3040:3050 proto tcp && "
         "sudo ufw allow from 127.0.0.1 to any port 3030"},
        // A range cut down to one port is that port: ufw refuses "3031:3031".
        {"FW-038",
         "Restrict access: sudo ufw allow '3029,3031/tcp' && "
         "sudo ufw delete allow '3029:3030,3030:3031/tcp' && sudo ufw allow from 127.0.0.1 to any port 3030"},
        // Past the fourteen "," and ":" that ufw takes in one rule, the rest goes in another.
        {"FW-039",
         "Restrict access: sudo ufw allow '1000:3029,3031:4029,4031:5000,1:2,3:4,5:6,7:8/tcp' && "
         "sudo ufw allow '9:10,11:12/tcp' && "
         "sudo ufw delete allow '1000:5000,1:2,3:4,5:6,7:8,9:10,11:12/tcp' && "
         "sudo ufw allow from 127.0.0.1 to any port 3030 && sudo ufw allow from 127.0.0.1 to any port 4030"},
    };
    for (const auto& [id, text] : remediations) EXPECT_EQ(by_id(found, id).remediation, text) << id;
    const SecurityFinding& rest = by_id(found, "FW-012");
    EXPECT_EQ(std::tuple(rest.title, rest.severity, rest.auto_fixable),
              std::tuple(std::string("REST API exposed publicly (port 3030)"), Severity::Medium, false));
    EXPECT_EQ(rest.context, (std::map<std::string, std::string>{{"port", "3030"}}));
    const SecurityFinding& metrics = by_id(found, "FW-013");
    EXPECT_EQ(std::tuple(metrics.title, metrics.severity),
              std::tuple(std::string("Prometheus metrics exposed publicly"), Severity::Low));
    EXPECT_TRUE(metrics.context.empty());
    // FW-030 opens both REST ports, yet title and context name 3030 alone; its advice above covers
    // both. Spelling out std::pair once gives the list its element type, and the bare braces after
    // it follow.
    for (const auto& [id, port] : {std::pair{"FW-028", "3030"}, {"FW-029", "4030"}, {"FW-030", "3030"}}) {
        const SecurityFinding& ranged = by_id(found, id);
        EXPECT_EQ(ranged.title, fmt::format("REST API exposed publicly (port {})", port)) << id;
        EXPECT_EQ(ranged.context, (std::map<std::string, std::string>{{"port", port}})) << id;
    }
    // 9000:9200 holds 9100 but no REST port, so it counts as a metrics rule.
    EXPECT_EQ(by_id(found, "FW-031").severity, Severity::Low);
}

// Advice that puts a rule back must not widen it. Row 4 is IPv6 alone, since row 1 lists 4030 and
// not 3030, so it comes back with from ::/0 and loopback is ::1; a plain allow 22/tcp would open
// IPv4 too. Rows 2, 3 and 7 are UDP and raise nothing, even where they hold 3030 or 9100.
TEST(SecurityAudit, TheAdviceOpensOnlyWhatTheRuleOpened) {
    // A rule of IPv6 alone, and its twin-less IPv6 list to one interface; a commented rule of both
    // families; UDP lists that hold the REST and metrics ports.
    FirewallStatus status = parse_ufw_status(R"(Status: active

To                         Action      From
--                         ------      ----
22,4030/tcp                ALLOW IN    Anywhere                   # node ports
3030/udp                   ALLOW IN    Anywhere
9000:9200/udp              ALLOW IN    Anywhere
22,3030/tcp (v6)           ALLOW IN    Anywhere (v6)
22,4030/tcp (v6)           ALLOW IN    Anywhere (v6)              # node ports
3030,8080/tcp (v6) on eth0 ALLOW IN    Anywhere (v6)
3030/udp (v6)              ALLOW IN    Anywhere (v6)
)");
    status.installed = true;
    const std::vector<SecurityFinding> found = firewall_findings(status);
    EXPECT_EQ(ids_of(found), (Ids{"FW-011", "FW-014", "FW-015", "FW-016"}));
    // FW-011 and FW-015 expect the same text because row 5 is the IPv6 half of row 1. The rule's
    // comment goes on the new allow, and the delete leaves it out.
    const std::vector<std::pair<std::string, std::string>> remediations = {
        {"FW-011",
         "Restrict access: sudo ufw allow 22/tcp comment 'node ports' && "
         "sudo ufw delete allow '22,4030/tcp' && sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-014",
         "Restrict access: sudo ufw allow from ::/0 to any port 22 proto tcp && "
         "sudo ufw delete allow from ::/0 to any port 22,3030 proto tcp && "
         "sudo ufw allow from ::1 to any port 3030"},
        // The IPv6 twin of a rule of both families is advised as the rule is: one delete removes both.
        {"FW-015",
         "Restrict access: sudo ufw allow 22/tcp comment 'node ports' && "
         "sudo ufw delete allow '22,4030/tcp' && sudo ufw allow from 127.0.0.1 to any port 4030"},
        {"FW-016",
         "Restrict access: sudo ufw allow in on eth0 from ::/0 to any port 8080 proto tcp && "
         "sudo ufw delete allow in on eth0 from ::/0 to any port 3030,8080 proto tcp && "
         "sudo ufw allow from ::1 to any port 3030"},
    };
    for (const auto& [id, text] : remediations) EXPECT_EQ(by_id(found, id).remediation, text) << id;
}

// The steps seen here are 30 days for Medium, 7 for High and 0 for Critical; 31 raises nothing.
// Ids count findings, not certificates, so d30 in second place is CERT-001. Zero days left reads
// as expiring or expired by the is_expired flag, as d0 and the last entry show. auto_fixable
// follows is_self_signed in all six.
TEST(SecurityAudit, CertificatesByDaysLeft) {
    auto cert = [](std::string name, std::int64_t days, bool expired, bool self_signed) {
        CertificateInfo c;
        c.cert_path = "/certs/" + name + ".crt";
        // Moved from only after the path above has used it.
        c.common_name = std::move(name);
        c.days_until_expiry = days;
        c.is_expired = expired;
        c.is_self_signed = self_signed;
        return c;
    };
    const std::vector<SecurityFinding> found = certificate_findings(
        {cert("d31", 31, false, true), cert("d30", 30, false, true), cert("d7", 7, false, false),
         cert("d1", 1, false, true), cert("d0", 0, false, true), cert("gone", -3, true, true),
         cert("node's cert", 0, true, false)});
    ASSERT_EQ(ids_of(found), (Ids{"CERT-001", "CERT-002", "CERT-003", "CERT-004", "CERT-005", "CERT-006"}));
    const std::vector<std::tuple<Severity, std::string, std::string, bool>> expected = {
        {Severity::Medium, "Certificate expiring soon: d30", "Certificate expires in 30 days.", true},
        {Severity::High, "Certificate expiring soon: d7", "Certificate expires in 7 days.", false},
        {Severity::High, "Certificate expiring soon: d1", "Certificate expires in 1 days.", true},
        {Severity::Critical, "Certificate expiring soon: d0", "Certificate expires in 0 days.", true},
        {Severity::Critical, "Certificate expired: gone", "Certificate expired 3 days ago.", true},
        {Severity::Critical, "Certificate expired: node's cert", "Certificate expired 0 days ago.", false},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::tuple(found[i].severity, found[i].title, found[i].description, found[i].auto_fixable),
                  expected[i]);
    }
    EXPECT_EQ(found[4].remediation, "Renew certificate: karvo security cert renew gone");
    // The description drops the sign, 3 days ago, while the context keeps the raw -3.
    EXPECT_EQ(found[4].context,
              (std::map<std::string, std::string>{{"common_name", "gone"}, {"days_until_expiry", "-3"}}));
    // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
    // escaped quote is added and the word is opened again.
    EXPECT_EQ(found[5].remediation, "Renew certificate: karvo security cert renew 'node'\\''s cert'");
}

TEST(SecurityAudit, RenewalAdviceKeepsTheFileAndItsNames) {
    struct Case {
        std::string file;
        std::string common_name;
        std::vector<std::string> alt_names;
        std::string advice;
    };
    const std::string renew = "Renew certificate: karvo security cert renew ";
    // The first argument is the file's stem, not the common name: node-api.crt with common name d7
    // gives node-api -s d7. A common name of unknown is not passed on as a name. In the first case
    // five names shrink to three once the final pair is dropped. Words with a star or colons come
    // back quoted, so the shell takes *.example as it stands.
    const std::vector<Case> cases = {
        // What generation made: the names given, then localhost and 127.0.0.1, which it adds again.
        {"web.crt",
         "web",
         {"node1.example", "10.0.0.5", "::1", "localhost", "127.0.0.1"},
         renew + "web -s node1.example -s 10.0.0.5 -s '::1'"},
        // Another common name than the file's stem goes first, unless it is a SAN already.
        {"node-api.crt", "d7", {}, renew + "node-api -s d7"},
        {"node-api.crt", "d7", {"a.example", "d7"}, renew + "node-api -s a.example -s d7"},
        {"x.crt", "unknown", {"localhost"}, renew + "x -s localhost"},
        // Only a final localhost, 127.0.0.1 pair is generation's own.
        {"y.crt", "y", {"127.0.0.1", "localhost"}, renew + "y -s 127.0.0.1 -s localhost"},
        {"web.pem",
         "web",
         {"*.example", "localhost", "127.0.0.1"},
         renew + "web -s '*.example', then use web.crt and web.key in place of web.pem"},
    };
    for (const Case& c : cases) {
        // Days left and the expiry flag keep their defaults, which already raise a finding; the
        // ASSERT below relies on that.
        CertificateInfo info;
        info.cert_path = "/certs/" + c.file;
        info.common_name = c.common_name;
        info.alt_names = c.alt_names;
        const std::vector<SecurityFinding> found = certificate_findings({info});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].remediation, c.advice) << c.file;
    }
}

TEST(SecurityAudit, ListenersOnAllInterfaces) {
    const std::string ss = R"(State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess
LISTEN 0      128          0.0.0.0:8080       0.0.0.0:*    users:(("python3",pid=10,fd=3))
LISTEN 0      128        127.0.0.1:8081       0.0.0.0:*
LISTEN 0      128             [::]:8082          [::]:*
LISTEN 0      128                *:8083             *:*
LISTEN 0      128          0.0.0.0:22         0.0.0.0:*
LISTEN 0      128          0.0.0.0:40000      0.0.0.0:*
LISTEN 0      128          0.0.0.0:9101       0.0.0.0:*
LISTEN 0      128   0.0.0.0%eth0:8084        0.0.0.0:*
LISTEN 0      128          0.0.0.0:8080       0.0.0.0:*
LISTEN 0      128          0.0.0.0:http       0.0.0.0:*
LISTEN 0      128
ESTAB  0      0            0.0.0.0:8085       1.2.3.4:5
)";
    const std::vector<SecurityFinding> found = listener_findings(ss);
    ASSERT_EQ(ids_of(found), (Ids{"NET-001", "NET-002", "NET-003", "NET-004"}));
    EXPECT_EQ(found[0].context,
              (std::map<std::string, std::string>{{"port", "8080"}, {"address", "0.0.0.0:8080"}}));
    EXPECT_EQ(found[1].context.at("address"), "*:8083");
    // The address stays as ss printed it, interface suffix included.
    EXPECT_EQ(found[2].context.at("address"), "0.0.0.0%eth0:8084");
    EXPECT_EQ(found[3].context.at("port"), "8080");
    EXPECT_EQ(found[0].title, "Unknown service on port 8080");
    EXPECT_EQ(found[0].description,
              "Port 8080 is listening on all interfaces but is not a known Karvo service.");
}

// The check goes by directive name alone: a commented line, an empty value and PrivateTmp=0 all
// count as present. What is missing comes back with the value to set, and the order is compared
// too.
TEST(SecurityAudit, UnitFilesNeedTheFourDirectiveNames) {
    EXPECT_EQ(missing_service_directives("[Service]\nPrivateTmp=true\n"),
              (std::vector<std::string>{"NoNewPrivileges=true", "ProtectSystem=strict", "ProtectHome=true"}));
    EXPECT_TRUE(missing_service_directives(
                    "#NoNewPrivileges=no\nProtectSystem=\nProtectHome=read-only\nPrivateTmp=0\n")
                    .empty());
}

TEST(SecurityAudit, ScoreIdsAndShellWords) {
    // Sets nothing but the severity, the one field these scores vary by.
    auto of = [](std::vector<Severity> severities) {
        std::vector<SecurityFinding> findings(severities.size());
        for (std::size_t i = 0; i < severities.size(); ++i) findings[i].severity = severities[i];
        return risk_score(findings);
    };
    EXPECT_EQ(of({}), 0);
    EXPECT_EQ(of({Severity::High, Severity::High, Severity::Low}), 33);
    EXPECT_EQ(of({Severity::Info, Severity::Medium, Severity::Critical}), 34);
    EXPECT_EQ(of(std::vector<Severity>(7, Severity::High)), 100);
    // At 25 points each, 300 critical findings sum to 7500; kept in a byte that is 76, which a cap
    // of 100 applied afterwards would let through.
    EXPECT_EQ(of(std::vector<Severity>(300, Severity::Critical)), 100);  // 7500 would wrap a byte

    // Numbers are padded to three digits but not cut to them.
    EXPECT_EQ(finding_id("KEY-", 1), "KEY-001");
    EXPECT_EQ(finding_id("FW-", 105), "FW-105");
    EXPECT_EQ(finding_id("NET-", 1234), "NET-1234");

    // A word of plain characters stays bare. In single quotes the shell expands nothing, so $(...)
    // remains text, and an empty word needs its quotes or it would vanish from the command.
    EXPECT_EQ(shell_word("node-1.example_a"), "node-1.example_a");
    EXPECT_EQ(shell_word("a b"), "'a b'");
    EXPECT_EQ(shell_word("$(rm -rf /)"), "'$(rm -rf /)'");
    EXPECT_EQ(shell_word(""), "''");
}

}  // namespace
}  // namespace karvo::security
