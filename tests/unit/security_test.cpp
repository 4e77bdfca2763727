/*
 * Unit tests that pin down what the security code reports about a host and what it writes for it:
 * findings as JSON, ufw reports parsed into rules, hardening checks, and self-signed certificates.
 * The pure functions are fed tables of texts and expected results, looped over with the row's text
 * as the failure message. The hardening tests lay out a small file tree under a scratch folder and
 * pass that folder as the host's root, so a test sets the files first and runs the checks after.
 * The certificate tests write real pairs into a scratch folder under a frozen clock and read them
 * back with the openssl tool or by listing the folder. The two fixtures build their folder anew
 * for each test and share no state between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "file_text.hpp"
#include "private_mounts.hpp"
#include "scratch.hpp"
#include "security/findings.hpp"
#include "security/firewall.hpp"
#include "security/hardening.hpp"
#include "security/tls.hpp"

namespace karvo::security {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// --- findings ------------------------------------------------------------------------------------

TEST(SecurityFindings, NamesAndTheJsonForm) {
    // Severity has two spellings: capitals for display and the mixed-case form for JSON, so one
    // must not be swapped for the other.
    EXPECT_STREQ(severity_display(Severity::High), "HIGH");
    EXPECT_STREQ(severity_json(Severity::High), "High");
    EXPECT_STREQ(severity_display(Severity::Info), "INFO");
    // Rank is the index in kSeverities, so reordering that array changes the ranks and a new
    // severity needs a rank that fits its place.
    for (std::size_t i = 0; i < kSeverities.size(); ++i) EXPECT_EQ(severity_rank(kSeverities[i]), i);
    EXPECT_STREQ(category_name(FindingCategory::Certificates), "Certificates");

    // The title holds a quote and a backslash so that the expected text below also proves the
    // escaping: both must come out with a backslash before them.
    SecurityFinding f{
        "FW-001", FindingCategory::Firewall, Severity::High, "say \"hi\" \\ now", "d", "r", true, {}};
    // An empty list prints as a bare pair of brackets with no line break inside, unlike a filled
    // one, which is indented by two blanks per level.
    EXPECT_EQ(to_pretty_json(findings_json({})), "[]");
    EXPECT_EQ(
        to_pretty_json(findings_json({f})),
        "[\n  {\n    \"id\": \"FW-001\",\n    \"category\": \"Firewall\",\n    \"severity\": \"High\",\n"
        "    \"title\": \"say \\\"hi\\\" \\\\ now\",\n    \"description\": \"d\",\n    \"remediation\": "
        "\"r\",\n"
        "    \"auto_fixable\": true,\n    \"context\": {}\n  }\n]");
    f.context = {{"port", "22"}};
    EXPECT_EQ(f.to_json()["context"], Json({{"port", "22"}}));
}

// --- firewall ------------------------------------------------------------------------------------

TEST(SecurityFirewall, ProtocolTextsAnOperatorMayType) {
    struct Case {
        const char* text;
        std::optional<RuleProtocol> protocol;
    };
    // Only letter case is forgiven. A leading blank, a misspelling, a protocol other than these
    // three or an empty text gives nullopt and does not fall back to Any, so a typing error cannot
    // widen a rule.
    const Case cases[] = {
        {"tcp", RuleProtocol::Tcp}, {"TCP", RuleProtocol::Tcp}, {"Udp", RuleProtocol::Udp},
        {"any", RuleProtocol::Any}, {"ANY", RuleProtocol::Any}, {"tpc", std::nullopt},
        {"icmp", std::nullopt},     {"", std::nullopt},         {" tcp", std::nullopt},
        {"tcp/udp", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_protocol(c.text), c.protocol) << c.text;
}

// Reports as Debian's ufw 0.36 writes them (captured in a network namespace).
constexpr const char* kVerboseActive =
    "Status: active\n"
    "Logging: on (low)\n"
    "Default: deny (incoming), allow (outgoing), disabled (routed)\n"
    "New profiles: skip\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "22/tcp                     ALLOW IN    Anywhere                   # SSH\n"
    "3030/tcp                   ALLOW IN    10.0.0.0/8                \n"
    "5000/udp                   DENY IN     Anywhere                  \n"
    "6000                       REJECT IN   Anywhere                  \n"
    "7000/tcp                   LIMIT IN    Anywhere                  \n"
    "4030 on lo                 ALLOW IN    Anywhere                  \n"
    "22/tcp (OpenSSH)           ALLOW IN    Anywhere                  \n"
    "3030/tcp on eth0           ALLOW IN    Anywhere                  \n"
    "22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH\n"
    "4030 (v6) on lo            ALLOW IN    Anywhere (v6)             \n"
    "22/tcp (OpenSSH (v6))      ALLOW IN    Anywhere (v6)             \n"
    "\n"
    "53/udp                     ALLOW OUT   Anywhere                  \n"
    "53/udp (v6)                ALLOW OUT   Anywhere (v6)             \n"
    "\n";

// The shorter report has no defaults line and mostly no direction in the Action column; "LIMIT" or
// "ALLOW" alone is read as incoming, while "ALLOW OUT" still names its direction. OpenSSH is an
// application profile, which has neither port number nor protocol.
constexpr const char* kPlainActive =
    "Status: active\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "7000/tcp                   LIMIT       Anywhere                  \n"
    "OpenSSH                    ALLOW       Anywhere                  \n"
    "OpenSSH (v6)               ALLOW       Anywhere (v6)             \n"
    "\n"
    "53/udp                     ALLOW OUT   Anywhere                  \n";

// One expected rule. The tables fill it by position, so the order of these fields is the order of
// the values in each row.
struct Row {
    std::uint32_t number;
    RuleAction action;
    RuleDirection direction;
    RuleProtocol protocol;
    std::string port;
    std::string from;
    std::string to;
    std::optional<std::string> comment;
};

// Compares a parsed report with the expected rows in order. The size is asserted first because the
// loop indexes both lists; the assertion leaves this helper only, not the test that called it. A
// rule's destination is not compared here and has its own loop in ReadsOtherReports.
void expect_rules(const FirewallStatus& s, const std::vector<Row>& rows) {
    ASSERT_EQ(s.rules.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FirewallRule& r = s.rules[i];
        const Row& e = rows[i];
        EXPECT_EQ(r.number, e.number) << i;
        EXPECT_EQ(r.action, e.action) << i;
        EXPECT_EQ(r.direction, e.direction) << i;
        EXPECT_EQ(r.protocol, e.protocol) << i;
        EXPECT_EQ(r.port, e.port) << i;
        EXPECT_EQ(r.from, e.from) << i;
        EXPECT_EQ(r.to, e.to) << i;
        EXPECT_EQ(r.comment, e.comment) << i;
    }
}

// Numbers run on through the IPv6 rules and over the blank line before the outgoing ones, so
// 53/udp is rule 12 and not a new 1. LIMIT is recorded as Allow. The "(v6)" mark is dropped from
// the To text but kept in From: "22/tcp (OpenSSH (v6))" becomes "22/tcp (OpenSSH)" from "Anywhere
// (v6)". An interface or profile name stays in To and is cut from the port, so "4030 on lo" has
// port 4030, and having no slash it has protocol Any.
TEST(SecurityFirewall, ReadsTheRulesOfAVerboseReport) {
    using A = RuleAction;
    using P = RuleProtocol;
    constexpr auto In = RuleDirection::In;
    const FirewallStatus s = parse_ufw_status(kVerboseActive);
    EXPECT_TRUE(s.active);
    // The text of a report, even an active one, does not set installed; the parser leaves that
    // flag false.
    EXPECT_FALSE(s.installed);
    EXPECT_EQ(s.default_incoming, A::Deny);
    EXPECT_EQ(s.default_outgoing, A::Allow);
    expect_rules(
        s, {
               {1, A::Allow, In, P::Tcp, "22", "Anywhere", "22/tcp", "SSH"},
               {2, A::Allow, In, P::Tcp, "3030", "10.0.0.0/8", "3030/tcp", std::nullopt},
               {3, A::Deny, In, P::Udp, "5000", "Anywhere", "5000/udp", std::nullopt},
               {4, A::Reject, In, P::Any, "6000", "Anywhere", "6000", std::nullopt},
               {5, A::Allow, In, P::Tcp, "7000", "Anywhere", "7000/tcp", std::nullopt},
               {6, A::Allow, In, P::Any, "4030", "Anywhere", "4030 on lo", std::nullopt},
               {7, A::Allow, In, P::Tcp, "22", "Anywhere", "22/tcp (OpenSSH)", std::nullopt},
               {8, A::Allow, In, P::Tcp, "3030", "Anywhere", "3030/tcp on eth0", std::nullopt},
               {9, A::Allow, In, P::Tcp, "22", "Anywhere (v6)", "22/tcp", "SSH"},
               {10, A::Allow, In, P::Any, "4030", "Anywhere (v6)", "4030 on lo", std::nullopt},
               {11, A::Allow, In, P::Tcp, "22", "Anywhere (v6)", "22/tcp (OpenSSH)", std::nullopt},
               {12, A::Allow, RuleDirection::Out, P::Udp, "53", "Anywhere", "53/udp", std::nullopt},
               {13, A::Allow, RuleDirection::Out, P::Udp, "53", "Anywhere (v6)", "53/udp", std::nullopt},
           });
}

// Covers reports that differ from the verbose one. In the second block "(log)" is dropped, the
// double blank inside the comment survives, and "53/UDP" keeps port 53 but gets Any, since the
// report's protocol is matched in lower case only, unlike what parse_protocol accepts from an
// operator.
TEST(SecurityFirewall, ReadsOtherReports) {
    using A = RuleAction;
    using P = RuleProtocol;
    constexpr auto In = RuleDirection::In;
    expect_rules(parse_ufw_status(kPlainActive),
                 {
                     {1, A::Allow, In, P::Tcp, "7000", "Anywhere", "7000/tcp", std::nullopt},
                     {2, A::Allow, In, P::Any, "OpenSSH", "Anywhere", "OpenSSH", std::nullopt},
                     {3, A::Allow, In, P::Any, "OpenSSH", "Anywhere (v6)", "OpenSSH", std::nullopt},
                     {4, A::Allow, RuleDirection::Out, P::Udp, "53", "Anywhere", "53/udp", std::nullopt},
                 });

    // Carriage returns, a logged rule, a comment with blanks, and a protocol in upper case.
    expect_rules(parse_ufw_status("Status: active\r\n\r\nTo  Action  From\r\n--  ------  ----\r\n"
                                  "80/tcp   ALLOW IN   192.168.0.0/16   (log) # web  server\r\n"
                                  "53/UDP   DENY IN   Anywhere\r\n"),
                 {
                     {1, A::Allow, In, P::Tcp, "80", "192.168.0.0/16", "80/tcp", "web  server"},
                     {2, A::Deny, In, P::Any, "53", "Anywhere", "53/UDP", std::nullopt},
                 });

    // Rules to one address or network name their port after it; one to an address alone is every port.
    const FirewallStatus to_addresses = parse_ufw_status(
        "Status: active\n\nTo  Action  From\n--  ------  ----\n"
        "10.0.0.5 3030/tcp          ALLOW IN    Anywhere\n"
        "10.0.0.0/8 4030 on eth0    ALLOW IN    Anywhere\n"
        "10.0.0.6                   ALLOW IN    Anywhere\n"
        "10.0.0.7/tcp               ALLOW IN    Anywhere\n"
        "10.0.0.12 22/tcp (OpenSSH) ALLOW IN    Anywhere\n"
        "2001:db8::1 3030/udp       ALLOW IN    Anywhere (v6)\n"
        "10.0.0.0/33 3030           ALLOW IN    Anywhere\n");
    // A leading address or network is skipped before the port is read, so the first rule has port
    // 3030 while To keeps the full text. An address alone leaves the port empty. With "/tcp"
    // straight after the address, the part before the slash is taken as the port. A prefix of 33
    // is longer than the 32 bits of an IPv4 address, so that text is not a network and is cut at
    // its slash in the same way.
    expect_rules(to_addresses,
                 {
                     {1, A::Allow, In, P::Tcp, "3030", "Anywhere", "10.0.0.5 3030/tcp", std::nullopt},
                     {2, A::Allow, In, P::Any, "4030", "Anywhere", "10.0.0.0/8 4030 on eth0", std::nullopt},
                     {3, A::Allow, In, P::Any, "", "Anywhere", "10.0.0.6", std::nullopt},
                     {4, A::Allow, In, P::Tcp, "10.0.0.7", "Anywhere", "10.0.0.7/tcp", std::nullopt},
                     {5, A::Allow, In, P::Tcp, "22", "Anywhere", "10.0.0.12 22/tcp (OpenSSH)", std::nullopt},
                     {6, A::Allow, In, P::Udp, "3030", "Anywhere (v6)", "2001:db8::1 3030/udp", std::nullopt},
                     {7, A::Allow, In, P::Any, "10.0.0.0", "Anywhere", "10.0.0.0/33 3030", std::nullopt},
                 });
    // Indexes match the rows above. The two nullopt entries are the fourth and seventh rules,
    // whose first word was not accepted as an address or network; the others hold that word
    // without the port, interface or profile.
    const std::vector<std::optional<std::string>> destinations = {
        "10.0.0.5", "10.0.0.0/8", "10.0.0.6", std::nullopt, "10.0.0.12", "2001:db8::1", std::nullopt};
    for (std::size_t i = 0; i < destinations.size(); ++i)
        EXPECT_EQ(to_addresses.rules[i].destination, destinations[i]) << i;

    // Text that does not announce an active firewall, even an error or nothing at all, yields an
    // inactive status with no rules and the built-in policy of deny in, allow out. No exception is
    // expected for such input.
    for (const char* inactive : {"Status: inactive\n", "", "ERROR: problem running\n"}) {
        const FirewallStatus s = parse_ufw_status(inactive);
        EXPECT_FALSE(s.active) << inactive;
        EXPECT_TRUE(s.rules.empty()) << inactive;
        EXPECT_EQ(s.default_incoming, A::Deny);
        EXPECT_EQ(s.default_outgoing, A::Allow);
    }

    // One defaults line and the policy expected from it.
    struct Policy {
        const char* line;
        RuleAction incoming;
        RuleAction outgoing;
    };
    // The two directions are read separately, and the routed part has no effect on them. When a
    // line names neither direction, as in the last row, the built-in deny in and allow out remain.
    for (const Policy& p :
         {Policy{"Default: allow (incoming), deny (outgoing), disabled (routed)", A::Allow, A::Deny},
          Policy{"Default: reject (incoming), reject (outgoing), disabled (routed)", A::Reject, A::Reject},
          Policy{"Default: disabled (routed)", A::Deny, A::Allow}}) {
        const FirewallStatus s = parse_ufw_status(std::string("Status: active\n") + p.line + "\n");
        EXPECT_EQ(s.default_incoming, p.incoming) << p.line;
        EXPECT_EQ(s.default_outgoing, p.outgoing) << p.line;
        EXPECT_TRUE(s.rules.empty());
    }
}

TEST(SecurityFirewall, ADeleteOfNoRuleIsNoDeletion) {
    // What ufw prints on standard output, with IPv6 on and off; it ends with 0 in every case.
    struct Case {
        const char* output;
        bool deleted;
    };
    // Since the exit status does not tell a miss from a deletion, the text decides: one "Rule
    // deleted" line is enough, in either order, and only output that reports misses without a
    // deletion gives false.
    const Case cases[] = {
        {"Rule deleted\nRule deleted (v6)\n", true},
        {"Rule deleted\n", true},
        {"Rule deleted\nCould not delete non-existent rule (v6)\n", true},  // a rule for IPv4 only
        {"Could not delete non-existent rule (v6)\nRule deleted\n", true},
        {"Could not delete non-existent rule\nCould not delete non-existent rule (v6)\n", false},
        {"Could not delete non-existent rule\n", false},
        {"Could not delete non-existent rule (v6)\n", false},
        {"", true},  // a ufw that says nothing is taken at its exit status
    };
    for (const Case& c : cases) EXPECT_EQ(ufw_deleted_a_rule(c.output), c.deleted) << c.output;
}

// The comparison is made on the dumped text, so it also fixes the order of the members. The rule's
// direction, to and comment are left unset to show their defaults: "In" for the first and null,
// not an omitted member, for the other two.
TEST(SecurityFirewall, JsonMembersInOrderWithNulls) {
    FirewallStatus s;
    s.installed = true;
    FirewallRule r;
    r.number = 1;
    r.action = RuleAction::Allow;
    r.protocol = RuleProtocol::Tcp;
    r.port = "22";
    r.from = "Anywhere";
    s.rules.push_back(r);
    EXPECT_EQ(s.to_json().dump(),
              "{\"active\":false,\"installed\":true,\"rules\":[{\"number\":1,\"action\":\"Allow\","
              "\"direction\":\"In\","
              "\"protocol\":\"Tcp\",\"port\":\"22\",\"from\":\"Anywhere\",\"to\":null,\"comment\":null}],"
              "\"default_incoming\":\"Deny\",\"default_outgoing\":\"Allow\"}");
}

// --- hardening -----------------------------------------------------------------------------------

class HardeningHost : public ::testing::Test {
protected:
    // The optional delays making the folder until the test starts and lets TearDown end it at a
    // fixed point. root_ is a copy of the path and must not be used after that.
    void SetUp() override { root_ = scratch_.emplace("karvo-security-host").path(); }
    void TearDown() override { scratch_.reset(); }

    // Writes one file of the pretend host, making its parent folders first. The path must be
    // relative: joining root_ with a path that begins with a slash would discard root_ and reach
    // the real host's file. A second call for the same path replaces the content, which is how
    // tests spoil one value after hardened().
    void put(const std::string& path, const std::string& content) {
        const stdfs::path p = root_ / path;
        stdfs::create_directories(p.parent_path());
        write_file_atomic(p, content);
    }
    // Sets the mode with chmod after creation because the mode given to new folders is reduced by
    // the umask, which would make the result depend on who runs the test.
    void home(const std::string& name, mode_t mode) {
        const stdfs::path p = root_ / "home" / name;
        stdfs::create_directories(p);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    // A host where every check passes.
    void hardened() {
        // Tests start from this state and then change single sources, so a failing check can be
        // blamed on that change. The limits line uses tabs and the /tmp options put noexec last,
        // which also exercises the splitting of fields and options.
        put("etc/ssh/sshd_config", "PermitRootLogin no\nPasswordAuthentication no\n");
        put("proc/sys/kernel/randomize_va_space", "2\n");
        put("proc/sys/kernel/dmesg_restrict", "1\n");
        put("proc/sys/net/ipv4/ip_forward", "0\n");
        put("proc/sys/net/ipv4/tcp_syncookies", "1\n");
        put("proc/mounts", "sysfs /sys sysfs rw 0 0\ntmpfs /tmp tmpfs rw,nosuid,nodev,noexec 0 0\n");
        put("etc/security/limits.conf", "# core dumps\n*\thard\tcore\t0\n");
        home("alice", 0750);
    }
    // Runs the checks afresh on each call and indexes them by name, losing the report's order.
    // Looking up a name with brackets that no check carries quietly creates a default-built entry,
    // so the names in the tests must be spelled exactly as the checks spell them.
    std::map<std::string, HardeningCheck> checks() {
        std::map<std::string, HardeningCheck> out;
        for (auto& c : run_hardening_checks(root_)) out.emplace(c.name, c);
        return out;
    }

    std::optional<test_support::ScratchDir> scratch_;
    // Stands for / of the host being judged. It is passed to the check and config functions, so
    // paths such as etc/ssh/sshd_config are looked up below it and the machine running the tests
    // is not examined.
    stdfs::path root_;
};

TEST_F(HardeningHost, AHardenedHostPassesEveryCheck) {
    hardened();
    const HardeningReport r = get_hardening_report(root_);
    EXPECT_EQ(r.total_checks, 10u);
    EXPECT_EQ(r.passed, 10u);
    EXPECT_EQ(r.failed, 0u);
    std::vector<std::string> names;
    for (const auto& c : r.checks) {
        names.push_back(c.name);
        EXPECT_TRUE(c.passed) << c.name << ": " << c.current_value.value_or("(none)");
        // Passing checks state what they wanted too, so the report can show the expected value
        // whatever the outcome.
        EXPECT_TRUE(c.expected_value.has_value());
    }
    // The order is part of the contract here, and the indexes used below (0, 3 and 6) rely on it.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "SSH root login disabled", "SSH password authentication", "SSH Protocol version",
                  "ASLR enabled", "dmesg restricted", "/tmp noexec mount", "Home directory permissions",
                  "Core dumps disabled", "IP forwarding disabled", "SYN cookies enabled"}));
    // ASLR shows the value it read even when it passes. The home check has nothing to show when no
    // home offends, so its current value is absent.
    EXPECT_EQ(r.checks[3].current_value, "2");
    EXPECT_EQ(r.checks[6].current_value, std::nullopt);
    // The current value is what the config says, while the expected value names both accepted
    // settings. There is no "not_checked" member at the end, because this check could read its
    // source.
    EXPECT_EQ(
        r.to_json()["checks"][0].dump(),
        "{\"name\":\"SSH root login disabled\",\"description\":\"Root login via SSH should be disabled or "
        "restricted.\",\"passed\":true,\"current_value\":\"no\",\"expected_value\":\"no or "
        "prohibit-password\","
        "\"severity\":\"High\",\"remediation\":\"Set 'PermitRootLogin no' in /etc/ssh/sshd_config\","
        "\"auto_fixable\":false}");
}

// With no files at all, each check falls back in its own way. The missing sshd_config fails root
// login with no value, while password login fails on sshd's default of yes. Missing kernel values
// fail, except for ip_forward, where absence passes. No homes means none offends.
TEST_F(HardeningHost, AnEmptyHostIsJudgedPerCheck) {
    auto c = checks();
    // The lookup goes through the map's brackets, which may insert, so c is captured by reference
    // and is not const.
    auto expect = [&](const char* name, bool passed, std::optional<std::string> current) {
        EXPECT_EQ(c[name].passed, passed) << name;
        EXPECT_EQ(c[name].current_value, current) << name;
    };
    expect("SSH root login disabled", false, std::nullopt);
    expect("SSH password authentication", false, "yes (default)");
    expect("SSH Protocol version", true, "2");
    expect("ASLR enabled", false, std::nullopt);
    expect("dmesg restricted", false, std::nullopt);
    expect("/tmp noexec mount", false, "exec allowed");
    expect("Home directory permissions", true, std::nullopt);
    expect("Core dumps disabled", false, "enabled");
    expect("IP forwarding disabled", true, std::nullopt);
    expect("SYN cookies enabled", false, std::nullopt);
}

// A source that is there but cannot be read (here a folder or a link loop in its place, as root
// reads everything else) is judged as the check judges an unreadable one, and kept as an item of
// its check, once in the report; beside it, an absent source, a dangling home and a value that is
// not text are the checks' own cases and give none.
TEST_F(HardeningHost, ASourceThatCannotBeReadIsNotChecked) {
    // Lays a symbolic link that points at itself. Opening it fails with a link-loop error for root
    // too, which a file with no read permission would not do. What stood there is removed first,
    // as a link cannot be made over an existing name.
    const auto loop = [&](const std::string& path) {
        stdfs::remove_all(root_ / path);
        stdfs::create_directories((root_ / path).parent_path());
        stdfs::create_symlink(root_ / path, root_ / path);
    };
    // A folder where a file is expected can be opened but not read as one, so the read fails for
    // root as well.
    const auto folder = [&](const std::string& path) {
        stdfs::remove_all(root_ / path);
        stdfs::create_directories(root_ / path);
    };
    // The numbers are Linux's errno values for EISDIR and ELOOP; the text is compared literally,
    // so the tests hold for that platform's numbering.
    const std::string is_dir = ": Is a directory (os error 21)";
    const std::string looped = ": Too many levels of symbolic links (os error 40)";
    // Rows name passed and current only where they differ from false and no value. The lay
    // functions are merely stored here and run later, after the host has been rebuilt.
    const struct {
        const char* row;
        std::function<void()> lay;
        std::vector<std::string> checks;  // the checks that keep the item
        std::string item;                 // under the root; empty: none
        bool passed = false;              // what those checks say, as for an unreadable source
        std::optional<std::string> current = std::nullopt;
    } rows[] = {
        {"sshd_config a folder", [&] { folder("etc/ssh/sshd_config"); },
         {"SSH root login disabled", "SSH password authentication"}, "etc/ssh/sshd_config" + is_dir},
        {"an included file a loop",
         [&] {
             // The main file is readable and says no, yet the root login check is expected to fail
             // with no value. The first setting wins in sshd_config, so an included file that
             // cannot be read might have decided the matter before that line, and the whole
             // configuration counts as unread.
             put("etc/ssh/sshd_config", "Include local.conf\nPermitRootLogin no\n");
             loop("etc/ssh/local.conf");
         },
         {"SSH root login disabled", "SSH password authentication"}, "etc/ssh/local.conf" + looped},
        {"an included folder a loop",
         [&] {
             // Here the folder of the pattern cannot be listed. The item names that folder, not
             // the pattern and not the main file.
             put("etc/ssh/sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\nPermitRootLogin no\n");
             loop("etc/ssh/sshd_config.d");
         },
         {"SSH root login disabled", "SSH password authentication"}, "etc/ssh/sshd_config.d" + looped},
        {"a kernel value a loop", [&] { loop("proc/sys/kernel/randomize_va_space"); }, {"ASLR enabled"},
         "proc/sys/kernel/randomize_va_space" + looped},
        {"ip_forward a folder", [&] { folder("proc/sys/net/ipv4/ip_forward"); }, {"IP forwarding disabled"},
         "proc/sys/net/ipv4/ip_forward" + is_dir, true},
        {"/proc/mounts a folder", [&] { folder("proc/mounts"); }, {"/tmp noexec mount"}, "proc/mounts" + is_dir,
         false, "exec allowed"},
        {"/home a loop", [&] { loop("home"); }, {"Home directory permissions"}, "home" + looped, true},
        {"a home a loop", [&] { loop("home/loop"); }, {"Home directory permissions"}, "home/loop" + looped, true},
        {"limits.conf a folder", [&] { folder("etc/security/limits.conf"); }, {"Core dumps disabled"},
         "etc/security/limits.conf" + is_dir, false, "enabled"},
        {"sshd_config absent", [&] { stdfs::remove(root_ / "etc/ssh/sshd_config"); }, {}, ""},
        {"a dangling home", [&] { stdfs::create_symlink(root_ / "gone", root_ / "home/gone"); }, {}, ""},
        {"a value not text", [&] { put("proc/sys/net/ipv4/tcp_syncookies", "\xff\n"); }, {}, ""},
    };
    // Each row starts from a complete hardened host, so a source spoiled by the row before cannot
    // leak in. Removing root_ itself is fine, because put() and home() create missing parents
    // again.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        stdfs::remove_all(root_);
        hardened();
        r.lay();
        const HardeningReport report = get_hardening_report(root_);
        const std::string item = r.item.empty() ? "" : (root_ / r.item).string();
        EXPECT_EQ(report.not_checked, item.empty() ? std::vector<std::string>{} : std::vector<std::string>{item});
        for (const HardeningCheck& c : report.checks) {
            // Checks that do not use the spoiled source must keep no item and must not be marked
            // as unread, so one bad source cannot blur the rest of the report.
            const bool keeps = std::find(r.checks.begin(), r.checks.end(), c.name) != r.checks.end();
            EXPECT_EQ(c.not_checked, keeps ? std::vector<std::string>{item} : std::vector<std::string>{}) << c.name;
            EXPECT_EQ(c.judged_unread(), keeps) << c.name;
            // A row has room for one current value, and for sshd_config that is the root login
            // check's. The password check is held only to the item and the unread mark.
            if (!keeps || c.name == "SSH password authentication") continue;
            EXPECT_EQ(c.passed, r.passed) << c.name;
            EXPECT_EQ(c.current_value, r.current) << c.name;
        }
        // The member is added only when there is something to list, and then as the last one, so a
        // report without unread sources keeps its plain form.
        const Json json = report.to_json();
        EXPECT_EQ(json.contains("not_checked"), !item.empty());
        if (!item.empty()) {
            EXPECT_EQ((--json.end()).key(), "not_checked");
        }
        // A check whose source could not be read still counts in the total; it is judged, not
        // dropped.
        EXPECT_EQ(report.total_checks, 10u);
    }
    // A home that offends is a finding whatever else could not be listed.
    stdfs::remove_all(root_);
    // Carol's 0755 is a real offence while the looped home stays unlisted. The item is still
    // recorded, but judged_unread is false, because the failure rests on something that was seen.
    hardened();
    home("carol", 0755);
    loop("home/loop");
    const HardeningCheck homes = checks()["Home directory permissions"];
    EXPECT_FALSE(homes.passed);
    EXPECT_EQ(homes.not_checked.size(), 1u);
    EXPECT_FALSE(homes.judged_unread());
}

// Separates three outcomes. " 1 " is trimmed to "1" and fails because ASLR passes at 2. A lone
// line break is a value that was read and is empty, so current is "" and not absent. A byte that
// is not UTF-8 gives no value, and the check then does what it does for a missing file: SYN
// cookies fail and IP forwarding passes.
TEST_F(HardeningHost, KernelValuesAreTrimmedAndMustBeText) {
    hardened();
    put("proc/sys/kernel/randomize_va_space", " 1 \n");
    put("proc/sys/kernel/dmesg_restrict", "\n");
    put("proc/sys/net/ipv4/tcp_syncookies", "\xff\n");  // not UTF-8: unreadable
    put("proc/sys/net/ipv4/ip_forward", "\xff");
    auto c = checks();
    EXPECT_EQ(c["ASLR enabled"].current_value, "1");
    EXPECT_FALSE(c["ASLR enabled"].passed);
    EXPECT_EQ(c["dmesg restricted"].current_value, "");
    EXPECT_FALSE(c["dmesg restricted"].passed);
    EXPECT_EQ(c["SYN cookies enabled"].current_value, std::nullopt);
    EXPECT_FALSE(c["SYN cookies enabled"].passed);
    EXPECT_EQ(c["IP forwarding disabled"].current_value, std::nullopt);
    EXPECT_TRUE(c["IP forwarding disabled"].passed);
}

TEST_F(HardeningHost, SshdConfigIsReadAsSshdReadsIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // under etc/ssh
        // nullopt means no line that applies sets the keyword, while an empty string means the
        // keyword stands there without a value.
        std::optional<std::string> permit;
        std::optional<std::string> password;
    };
    // Keywords ignore case and may be joined to the value by "="; values keep their case but lose
    // quotes and trailing comments. The first setting wins. Lines under a Match for a user do not
    // count, those under "Match all" do. An Include is read in place, its files in name order and
    // relative names from etc/ssh: a.conf beats b.conf although b is listed first here. A Match
    // opened in an included file ends with that file, and one around an Include also rules out the
    // "Match all" inside it.
    const Case cases[] = {
        {"absent", {{"sshd_config", "# PermitRootLogin yes\nUsePAM yes\n"}}, std::nullopt, std::nullopt},
        {"case and =",
         {{"sshd_config", "permitrootlogin=No\n  PASSWORDAUTHENTICATION = no # key only\n"}},
         "No",
         "no"},
        {"quotes",
         {{"sshd_config", "PermitRootLogin \"without-password\"\nPasswordAuthentication 'yes'\n"}},
         "without-password",
         "yes"},
        {"first wins", {{"sshd_config", "PermitRootLogin yes\nPermitRootLogin no\n"}}, "yes", std::nullopt},
        {"whole words",
         {{"sshd_config", "PermitRootLoginX no\nPasswordAuthenticationz no\n"}},
         std::nullopt,
         std::nullopt},
        {"no value", {{"sshd_config", "PermitRootLogin\n"}}, "", std::nullopt},
        {"match",
         {{"sshd_config", "PasswordAuthentication no\nMatch User bob\n  PermitRootLogin yes\n"}},
         std::nullopt,
         "no"},
        {"match all",
         {{"sshd_config", "Match User bob\nPermitRootLogin yes\nMatch all\nPermitRootLogin no\n"}},
         "no",
         std::nullopt},
        {"include first",
         {{"sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\nPermitRootLogin yes\n"},
          {"sshd_config.d/b.conf", "PermitRootLogin no\n"},
          {"sshd_config.d/a.conf", "PasswordAuthentication no\n"}},
         "no",
         "no"},
        {"include relative, in order",
         {{"sshd_config", "PermitRootLogin yes\nInclude extra/*.conf\n"},
          {"extra/b.conf", "PasswordAuthentication yes\n"},
          {"extra/a.conf", "PasswordAuthentication no\n"}},
         "yes",
         "no"},
        {"match ends with the included file",
         {{"sshd_config", "Include inc.conf\nPermitRootLogin no\n"},
          {"inc.conf", "Match User x\nPermitRootLogin yes\n"}},
         "no",
         std::nullopt},
        {"include inside a match",
         {{"sshd_config", "Match User x\nInclude inc.conf\nMatch all\nPasswordAuthentication no\n"},
          {"inc.conf", "Match all\nPermitRootLogin yes\n"}},
         std::nullopt,
         "no"},
        {"include without matches",
         {{"sshd_config", "Include none/*.conf\nPermitRootLogin no\n"}},
         "no",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Clears the files of the case before, since several cases reuse names such as inc.conf.
        stdfs::remove_all(root_ / "etc");
        for (const auto& [path, content] : c.files) put("etc/ssh/" + path, content);
        // The absolute pattern in the "include first" case finds its files only because it too is
        // resolved below the given root.
        const auto d = read_sshd_config(root_);
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_EQ(d->permit_root_login, c.permit) << c.name;
        EXPECT_EQ(d->password_authentication, c.password) << c.name;
    }

    stdfs::remove_all(root_ / "etc");
    EXPECT_FALSE(read_sshd_config(root_).has_value());
    // A file that includes itself must end in a refusal and not in endless recursion; the result
    // is the same nullopt as for a missing file.
    put("etc/ssh/sshd_config", "Include loop.conf\n");
    put("etc/ssh/loop.conf", "Include loop.conf\n");
    EXPECT_FALSE(read_sshd_config(root_).has_value());
    // The directive before the bad byte is complete and valid, but a file that is not UTF-8 is
    // refused whole, so nothing is taken from the part that could be decoded.
    put("etc/ssh/sshd_config", "PermitRootLogin no\n\xff\n");
    EXPECT_FALSE(read_sshd_config(root_).has_value());
}

TEST_F(HardeningHost, SshChecksFollowTheDirectives) {
    struct Case {
        const char* config;
        bool root_passes;
        std::optional<std::string> root_value;
        bool password_passes;
        std::string password_value;
    };
    // A config that exists but leaves out PermitRootLogin passes on the default, unlike a missing
    // config, which fails. Values are compared without regard to case and shown as written.
    // forced-commands-only does not pass, as it still admits root, and a bare keyword fails with
    // an empty value instead of taking the default.
    const Case cases[] = {
        {"UsePAM yes\n", true, "prohibit-password (default)", false, "yes (default)"},
        {"PermitRootLogin without-password\nPasswordAuthentication No\n", true, "without-password", true,
         "No"},
        {"PermitRootLogin PROHIBIT-PASSWORD\n", true, "PROHIBIT-PASSWORD", false, "yes (default)"},
        {"PermitRootLogin forced-commands-only\nPasswordAuthentication yes\n", false, "forced-commands-only",
         false, "yes"},
        {"PermitRootLogin\n", false, "", false, "yes (default)"},
    };
    for (const Case& c : cases) {
        put("etc/ssh/sshd_config", c.config);
        // The this-> is needed: the new variable's name is already in scope in its own initializer
        // and would hide the method.
        auto checks = this->checks();
        EXPECT_EQ(checks["SSH root login disabled"].passed, c.root_passes) << c.config;
        EXPECT_EQ(checks["SSH root login disabled"].current_value, c.root_value) << c.config;
        EXPECT_EQ(checks["SSH password authentication"].passed, c.password_passes) << c.config;
        EXPECT_EQ(checks["SSH password authentication"].current_value, c.password_value) << c.config;
    }
}

TEST_F(HardeningHost, HomeDirectoriesThatOthersMayReadOrChangeOffend) {
    struct Case {
        mode_t mode;
        bool offends;
    };
    // Group write or a permission for others offends, with 0711 the one accepted row that has a
    // bit for others: it passes while 0751 does not. For example, 0740 gives the group read only
    // and passes, 0720 fails on group write, and 0704 fails on read for others. Setgid in 02750
    // changes nothing, and the sticky bit in 01777 does not excuse the 0777 below it.
    const Case cases[] = {{0700, false}, {0711, false}, {0750, false}, {0740, false},  {0710, false},
                          {0751, true},  {0755, true},  {0770, true},  {0777, true},   {0707, true},
                          {0705, true},  {0720, true},  {0704, true},  {02750, false}, {01777, true}};
    for (const Case& c : cases) EXPECT_EQ(home_mode_offends(c.mode), c.offends) << std::oct << c.mode;

    home("alice", 0755);
    home("bob", 0700);
    home("carol", 0707);
    // A plain file under home is skipped, whatever its mode. The link made next is followed to
    // alice's folder, so the same 755 is expected twice, once under each name.
    put("home/notes.txt", "not a directory");
    stdfs::create_directory_symlink(root_ / "home" / "alice", root_ / "home" / "link");
    const HardeningCheck c = checks()["Home directory permissions"];
    EXPECT_FALSE(c.passed);
    // Listing order is the directory's own: compare the entries, not their order.
    std::vector<std::string> parts;
    std::string text = c.current_value.value_or("");
    // Splits the value at ", ". With "alice: 755, carol: 707" the first pass stores "alice: 755"
    // and erases it with its separator; no separator is then left, the loop ends, and the last
    // piece is stored after it.
    for (std::size_t at; (at = text.find(", ")) != std::string::npos; text.erase(0, at + 2))
        parts.push_back(text.substr(0, at));
    parts.push_back(text);
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<std::string>{"alice: 755", "carol: 707", "link: 755"}));
}

TEST(SecurityHardening, CoreDumpLimitLines) {
    struct Case {
        const char* text;
        bool disabled;
    };
    // A line counts only with exactly four fields after the comment is cut: the domain "*", the
    // type "hard" or "-" (which sets hard and soft together), "core" and 0. A soft limit can be
    // raised again by the user and a group's line covers only that group, so neither is enough.
    // The words are case-sensitive, and "*hard" is one field, which leaves three.
    const Case cases[] = {
        {"* hard core 0\n", true},
        {"*\thard\tcore\t0\n", true},
        {"  *   -   core   0  # all users\n", true},
        {"# * hard core 0\n", false},
        {"* soft core 0\n", false},
        {"@adm hard core 0\n", false},
        {"* hard core 0 extra\n", false},
        {"* hard core unlimited\n", false},
        {"* Hard core 0\n", false},
        {"*hard core 0\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(limits_disable_core_dumps(c.text), c.disabled) << c.text;
}

// The mount point must equal /tmp as a whole field, so /tmp/x does not stand in for it. Without a
// line for /tmp the answer is false, the same as for a mount that lacks the option.
TEST(SecurityHardening, TheFirstTmpMountDecides) {
    EXPECT_TRUE(tmp_mounted_noexec("tmpfs /tmp tmpfs rw,noexec 0 0\n"));
    EXPECT_FALSE(tmp_mounted_noexec("tmpfs /tmp tmpfs rw 0 0\ntmpfs /tmp tmpfs rw,noexec 0 0\n"));
    EXPECT_FALSE(tmp_mounted_noexec("tmpfs /tmp/x tmpfs rw,noexec 0 0\n/dev/sda1 / ext4 rw 0 0\n"));
    EXPECT_FALSE(tmp_mounted_noexec(""));
}

// --- certificates --------------------------------------------------------------------------------

TEST(SecurityTls, SanTextsBecomeDnsNamesOrAddresses) {
    struct Case {
        const char* text;
        std::size_t ip_bytes;  // 0 for a DNS name
    };
    // Only a strict address literal becomes an address, with 4 bytes for IPv4 and 16 for IPv6; an
    // IPv4-mapped one stays at 16. Leading zeros, brackets, a zone, blanks, a prefix length or an
    // octet of 256 make the text a DNS name. The row with a comma stays one name, so text cannot
    // add a second entry of another kind.
    const Case cases[] = {
        {"10.0.0.5", 4},        {"::1", 16},         {"fe80::1", 16},
        {"::ffff:1.2.3.4", 16}, {"010.0.0.1", 0},    {"[::1]", 0},
        {"fe80::1%eth0", 0},    {" 10.0.0.1", 0},    {"10.0.0.1 ", 0},
        {"10.0.0", 0},          {"10.0.0.256", 0},   {"10.0.0.0/8", 0},
        {"node1.example", 0},   {"a,IP:1.2.3.4", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        const auto v = classify_san(c.text);
        if (c.ip_bytes == 0) {
            ASSERT_TRUE(std::holds_alternative<SanDns>(v)) << c.text;
            // The name is kept exactly as typed, blanks included; nothing is trimmed or corrected
            // on the way.
            EXPECT_EQ(std::get<SanDns>(v).name, c.text);
        } else {
            ASSERT_TRUE(std::holds_alternative<SanIp>(v)) << c.text;
            EXPECT_EQ(std::get<SanIp>(v).bytes.size(), c.ip_bytes) << c.text;
        }
    }
    // IA5String holds ASCII only, so a name with an umlaut is refused and not converted. The
    // failure line is reached only if nothing was thrown.
    try {
        classify_san("bücher.example");
        ADD_FAILURE();
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Invalid DNS name: Invalid IA5String: 'bücher.example'");
    }
}

TEST(SecurityTls, CommonNamesThatCannotNameTheFiles) {
    // Names become file names by adding ".crt" or ".key", so even "." and ".." are harmless: they
    // give "..crt" and "...crt", which are ordinary files. Blanks and letters beyond ASCII are
    // allowed too.
    for (const char* ok : {"web", "my host", "node.example.com", "ünïcode", ".", ".."}) {
        EXPECT_EQ(common_name_problem(ok), "") << ok;
    }
    struct Case {
        std::string cn;
        const char* problem;
    };
    // A slash would turn the name into a path. The last row is U+0085, a control character that
    // takes two bytes in UTF-8, so the control test has to look at decoded characters; the byte
    // before it in the table, 0x7f, is the ASCII one that lies above the printable range.
    const Case cases[] = {
        {"", "it must not be empty"},
        {"a/b", "it must not contain '/'"},
        {"../x", "it must not contain '/'"},
        {"\xff", "it must be valid UTF-8"},
        {"a\nb", "it must not contain control characters"},
        {"a\tb", "it must not contain control characters"},
        {"a\x7f", "it must not contain control characters"},
        {"a\xc2\x85", "it must not contain control characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(common_name_problem(c.cn), c.problem) << c.cn;
}

class CertDir : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_.emplace("karvo-security-certs").path(); }
    void TearDown() override { scratch_.reset(); }

    // timegm reads the fields as UTC, whereas mktime would apply the machine's time zone and shift
    // the midnights that the tests depend on. The tm starts zeroed because strptime fills only
    // what the format names. A bad text is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    static SystemTime at(const char* rfc3339) {
        std::tm tm{};
        EXPECT_NE(strptime(rfc3339, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << rfc3339;
        return SystemTime(std::chrono::seconds(timegm(&tm)));
    }
    // A clock that gives the same moment however often it is asked. The time is captured by value,
    // as the returned function outlives this call.
    static Clock fixed(SystemTime t) {
        return [t] { return t; };
    }
    // Reads certificates with a separate program, so the tests do not rely on the code that wrote
    // them. A failed run is recorded with its error text, but the output is still returned and the
    // test goes on.
    std::string openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        const Output out = run(args);
        EXPECT_TRUE(out.status.success()) << out.err;
        return out.out;
    }
    std::string dates(const std::string& cn) {
        return openssl({"x509", "-noout", "-startdate", "-enddate", "-in", (dir_ / (cn + ".crt")).string()});
    }

    std::optional<test_support::ScratchDir> scratch_;
    stdfs::path dir_;
};

TEST_F(CertDir, ValidityBoundsAtMidnightFromOneReading) {
    struct Case {
        const char* now;
        std::uint32_t days;
        const char* dates;
        const char* time_type;
    };
    // The start is cut back to midnight UTC and the days are added to that: at 23:59 with one day,
    // the certificate ends one minute later. Zero days gives equal bounds. X.509 writes dates
    // through 2049 as UTCTime and later ones as GeneralizedTime, so the last two rows sit on
    // either side of that border.
    const Case cases[] = {
        {"2025-03-01T00:00:00Z", 365,
         "notBefore=Mar  1 00:00:00 2025 GMT\nnotAfter=Mar  1 00:00:00 2026 GMT\n", "UTCTIME"},
        {"2025-03-01T15:00:00Z", 0, "notBefore=Mar  1 00:00:00 2025 GMT\nnotAfter=Mar  1 00:00:00 2025 GMT\n",
         "UTCTIME"},
        {"2025-03-01T23:59:00Z", 1, "notBefore=Mar  1 00:00:00 2025 GMT\nnotAfter=Mar  2 00:00:00 2025 GMT\n",
         "UTCTIME"},
        {"2049-12-31T12:00:00Z", 0, "notBefore=Dec 31 00:00:00 2049 GMT\nnotAfter=Dec 31 00:00:00 2049 GMT\n",
         "UTCTIME"},
        {"2049-12-31T12:00:00Z", 1, "notBefore=Dec 31 00:00:00 2049 GMT\nnotAfter=Jan  1 00:00:00 2050 GMT\n",
         "GENERALIZEDTIME"},
    };
    for (const Case& c : cases) {
        const CertificateInfo info = generate_self_signed_cert(dir_, "web", {}, c.days, fixed(at(c.now)));
        EXPECT_EQ(dates("web"), c.dates) << c.now;
        // One match anywhere in the dump is enough. In the last row only the end date lies in
        // 2050; the start is still in 2049.
        const std::string asn1 = openssl({"asn1parse", "-in", (dir_ / "web.crt").string()});
        EXPECT_NE(asn1.find(c.time_type), std::string::npos) << c.now << "\n" << asn1;
        // The record keeps the moment itself, not the midnight written into the certificate.
        EXPECT_EQ(info.not_before, std::chrono::time_point_cast<seconds>(at(c.now)));
        EXPECT_EQ(info.not_after - info.not_before, hours(24) * c.days);
        EXPECT_EQ(info.days_until_expiry, c.days);
        EXPECT_TRUE(info.is_self_signed);
        // With 0 days the record's end equals the clock's moment, and that exact moment is not yet
        // expired.
        EXPECT_FALSE(info.is_expired);
    }
}

TEST_F(CertDir, AValidityPastTheYear9999WritesNothing) {
    // A folder that does not exist yet, so its absence afterwards proves that the refusal came
    // before the folder was made and not just before the files.
    const stdfs::path inner = dir_ / "certs";
    const auto now = fixed(at("2025-03-01T12:00:00Z"));
    // The second number is the largest a 32-bit unsigned count can hold, so the date arithmetic
    // has to survive it and end in an error, not wrap round to an acceptable date.
    for (std::uint32_t days : {3000000u, 4294967295u}) {
        EXPECT_THROW(generate_self_signed_cert(inner, "web", {}, days, now), KarvoError) << days;
    }
    EXPECT_FALSE(stdfs::exists(inner));
    EXPECT_THROW(generate_self_signed_cert(inner, "web", {}, 2912749, now), KarvoError);  // 10000-01-01
    EXPECT_FALSE(stdfs::exists(inner));
    // The last day a certificate can hold: 2025-03-01 plus 2,912,748 days.
    generate_self_signed_cert(dir_, "web", {}, 2912748, now);
    EXPECT_EQ(dates("web"), "notBefore=Mar  1 00:00:00 2025 GMT\nnotAfter=Dec 31 00:00:00 9999 GMT\n");
}

TEST_F(CertDir, ExpiryCountsWholeDaysTowardZero) {
    // notAfter 2025-03-02T00:00:00Z.
    generate_self_signed_cert(dir_, "edge", {}, 1, fixed(at("2025-03-01T10:00:00Z")));
    const SystemTime not_after = at("2025-03-02T00:00:00Z");
    struct Case {
        SystemTime now;
        std::int64_t days;
        bool expired;
    };
    // Division drops the fraction toward zero: 25 hours past the end is -1, not -2, and anything
    // less than a day to either side is 0. So 0 days does not tell whether a certificate is still
    // good; the expired flag does, and it turns true one millisecond after the end.
    const Case cases[] = {
        {not_after - hours(23), 0, false},
        {not_after - hours(24 * 30) - seconds(1), 30, false},
        {not_after - std::chrono::milliseconds(1), 0, false},
        {not_after, 0, false},
        {not_after + std::chrono::milliseconds(1), 0, true},
        {not_after + seconds(1), 0, true},
        {not_after + hours(1), 0, true},
        {not_after + hours(25), -1, true},
    };
    for (const Case& c : cases) {
        const auto list = list_certificates(dir_, fixed(c.now));
        // The key lies in the same folder, yet the list has one entry, so a pair is reported once.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].days_until_expiry, c.days) << rfc3339(c.now);
        EXPECT_EQ(list[0].is_expired, c.expired) << rfc3339(c.now);
        // The pair was made at 10:00, but the list reads the certificate itself and so gives its
        // midnights, unlike the record that generate_self_signed_cert returns.
        EXPECT_EQ(rfc3339(list[0].not_after), "2025-03-02T00:00:00Z");
        EXPECT_EQ(rfc3339(list[0].not_before), "2025-03-01T00:00:00Z");
    }
}

// A pair is replaced by two renames: a certificate or a key bound over its name is refused before
// either is written, so that no certificate stands beside another pair's key; a folder bound over
// the certificates' is written as any.
TEST_F(CertDir, ABoundCertificateOrKeyIsRefusedBeforeEitherIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (const std::string why = test_support::why_no_private_mounts(); !why.empty()) GTEST_SKIP() << why;
    const stdfs::path certs = dir_ / "certs";
    const stdfs::path real = dir_ / "real";
    const auto now = fixed(at("2025-03-01T12:00:00Z"));
    struct Case {
        const char* bound;  // the name bound over, "" for the folder
        std::string error;
    };
    // The messages are built from the path under certs, the name the caller asked for, and not
    // from the bind's source. The folder case expects no error.
    const Case cases[] = {
        {"web.key", "Failed to write private key: " + (certs / "web.key").string() +
                        " is a mount point; karvo replaces this file whole"},
        {"web.crt", "Failed to write certificate: " + (certs / "web.crt").string() +
                        " is a mount point; karvo replaces this file whole"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        stdfs::remove_all(certs);
        stdfs::remove_all(real);
        generate_self_signed_cert(certs, "web", {}, 30, now);
        // Copies the pair to real, which serves as the source of the binds, so the mounted name
        // shows the same content as before and a later difference must come from writing.
        stdfs::copy(certs, real);
        const std::string crt = test_support::file_text(certs / "web.crt");
        const std::string key = test_support::file_text(certs / "web.key");
        // The body returns an empty text when it finishes; an exception comes back as text that
        // starts with "threw: ", which is how the refusals are compared below.
        const std::string error = test_support::in_private_mounts([&] {
            if (*c.bound != '\0')
                test_support::bind_mount(real / c.bound, certs / c.bound);
            else
                test_support::bind_mount(real, certs);
            generate_self_signed_cert(certs, "web", {}, 60, now);
            return std::string();
        });
        EXPECT_EQ(error, c.error.empty() ? "" : "threw: " + c.error);
        // The binds exist only inside the private mounts. When the folder was bound, what was
        // written under certs landed in real, so that is where to look from out here.
        const stdfs::path written = *c.bound == '\0' ? real : certs;
        // Both files must still be the old ones after a refusal and both must be new after a
        // success; one old beside one new would be a certificate whose key does not match.
        EXPECT_EQ(test_support::file_text(written / "web.crt") == crt, !c.error.empty());
        EXPECT_EQ(test_support::file_text(written / "web.key") == key, !c.error.empty());
        if (!c.error.empty()) {
            // The file behind the bind must be untouched as well, since writing through the mount
            // would have changed it while the name under certs looked the same from outside.
            EXPECT_EQ(test_support::file_text(real / "web.crt"), crt);
            EXPECT_EQ(test_support::file_text(real / "web.key"), key);
        }
        // The folder holds just the certificate and the key.
        EXPECT_EQ(std::distance(stdfs::directory_iterator(written), {}), 2);  // nothing pending
    }
}

}  // namespace
}  // namespace karvo::security
