#include "security/audit.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "security/keys.hpp"

namespace karvo::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAuditLog = "karvo_security::audit";

constexpr std::uint16_t kKnownPorts[] = {22, 3030, 4030, 4130, 4131, 4132, 5000, 9100, 9101};

// A port as the firewall rules and `ss` write it: decimal digits, one leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

SecurityFinding finding(std::string id, FindingCategory category, Severity severity, std::string title,
                        std::string description, std::string remediation, bool auto_fixable) {
    SecurityFinding f;
    f.id = std::move(id);
    f.category = category;
    f.severity = severity;
    f.title = std::move(title);
    f.description = std::move(description);
    f.remediation = std::move(remediation);
    f.auto_fixable = auto_fixable;
    return f;
}

SecurityFinding firewall_not_installed() {
    return finding("FW-001", FindingCategory::Firewall, Severity::High, "Firewall not installed",
                   "UFW firewall is not installed on this system.", "Install ufw: sudo apt install ufw",
                   false);
}

SecurityFinding firewall_disabled() {
    return finding("FW-002", FindingCategory::Firewall, Severity::High, "Firewall disabled",
                   "UFW firewall is installed but not active.", "Enable firewall: sudo ufw enable", true);
}

// Whether the To column names the loopback interface ("4030 on lo"): such a rule opens nothing to
// the network.
bool on_loopback(const FirewallRule& rule) {
    if (!rule.to) return false;
    const std::vector<std::string_view> words = split_words(*rule.to);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "on" && words[i + 1] == "lo") return true;
    }
    return false;
}

// A route rule passes traffic on through the host and opens none of its ports.
bool open_to_anyone(const FirewallRule& rule) {
    return rule.action == RuleAction::Allow && rule.direction == RuleDirection::In && !rule.routed && rule.from &&
           (*rule.from == "Anywhere" || *rule.from == "Anywhere (v6)") && !on_loopback(rule);
}

// The From column without the " (v6)" of an IPv6 row: "Anywhere (v6)" is the twin of "Anywhere".
std::optional<std::string> family_neutral(const std::optional<std::string>& from) {
    if (!from) return std::nullopt;
    std::string text = *from;
    if (text.ends_with(" (v6)")) text.resize(text.size() - 5);
    return text;
}

// How the source of an IPv6 rule with no IPv4 twin is spelled: ufw makes a rule of both families
// from "allow 22/tcp" or "from any", and of IPv6 alone from "from ::/0". Nothing for a rule of
// both families, an IPv4 row (of a host whose ufw may keep IPv4 alone, where the short form is
// exact), or one whose destination names its family.
std::optional<std::string_view> one_family_source(const FirewallRule& rule,
                                                  const std::vector<FirewallRule>& rules) {
    if (rule.destination || !rule.v6) return std::nullopt;
    const auto twin = [&](const FirewallRule& r) {
        return r.v6 != rule.v6 && r.action == rule.action && r.limited == rule.limited &&
               r.direction == rule.direction && r.routed == rule.routed && r.protocol == rule.protocol &&
               r.port == rule.port && r.destination == rule.destination && r.to == rule.to &&
               r.comment == rule.comment && family_neutral(r.from) == family_neutral(rule.from);
    };
    if (std::any_of(rules.begin(), rules.end(), twin)) return std::nullopt;
    return "::/0";
}

// The ufw arguments that spell this rule with `ports` (ports as the rule's port text writes them,
// before any "/") in place of its own: the rule as ufw shows it ("allow 3030/tcp"), or, for a
// rule bound to an interface, to one destination address or to one family (`source`), ufw's long
// form, which the short one cannot express; with `comment`, the rule's comment after it.
std::string rule_args(const FirewallRule& rule, std::string_view ports,
                      std::optional<std::string_view> source, bool comment) {
    const std::string action = rule.limited ? "limit" : "allow";
    const std::string to = rule.to.value_or(rule.port);
    const std::vector<std::string_view> words = split_words(to);
    std::optional<std::string_view> interface;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == "on") interface = words[i + 1];
    }
    const std::string commented =
        comment && rule.comment ? " comment " + shell_word(*rule.comment) : std::string();
    if (!interface && !rule.destination && !source) {
        const std::string_view shown = words.empty() ? std::string_view(rule.port) : words.front();
        const std::size_t slash = shown.find('/');
        std::string spelled(ports);
        if (slash != std::string_view::npos) spelled += shown.substr(slash);
        return action + " " + shell_word(spelled) + commented;
    }
    std::string args = action;
    if (interface) args += " in on " + shell_word(*interface);
    if (source) args += fmt::format(" from {}", *source);
    args += fmt::format(" to {} port {}", rule.destination ? shell_word(*rule.destination) : "any", ports);
    if (rule.protocol != RuleProtocol::Any) args += fmt::format(" proto {}", protocol_ufw(rule.protocol));
    return args + commented;
}

// The `ufw delete` arguments that remove this rule (and its v6 twin): `delete allow 3030` would
// not match a 3030/tcp rule.
std::string delete_rule_args(const FirewallRule& rule, std::optional<std::string_view> source) {
    return rule_args(rule, rule.port, source, false);
}

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

// The port ranges a rule's port text (before any "/") covers, as ufw writes a multiport rule: a
// ","-separated list of ports and "a:b" ranges (a <= b), each port read as port_number reads one;
// nullopt for any other text (a service name, "+4030x").
std::optional<std::vector<PortRange>> covered_ranges(std::string_view text) {
    std::vector<PortRange> ranges;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        at = comma + 1;
        const std::size_t colon = item.find(':');
        const std::optional<std::uint16_t> low = port_number(item.substr(0, colon));
        const std::optional<std::uint16_t> high =
            colon == std::string_view::npos ? low : port_number(item.substr(colon + 1));
        if (!low || !high || *low > *high) return std::nullopt;
        ranges.emplace_back(*low, *high);
    }
    return ranges;
}

constexpr std::uint16_t kRestPorts[] = {3030, 4030};

// The rule's ranges with each of `cut` (ascending) taken out, in the rule's order: 3000:5000 less
// 3030 and 4030 is 3000:3029, 3031:4029 and 4031:5000.
std::vector<PortRange> ranges_without(const std::vector<PortRange>& ranges,
                                      const std::vector<std::uint16_t>& cut) {
    std::vector<PortRange> left;
    for (PortRange r : ranges) {
        bool gone = false;
        for (std::uint16_t p : cut) {
            if (p < r.first || p > r.second) continue;
            if (p > r.first) left.emplace_back(r.first, static_cast<std::uint16_t>(p - 1));
            if (p == r.second) {
                gone = true;
                break;
            }
            r.first = static_cast<std::uint16_t>(p + 1);
        }
        if (!gone) left.push_back(r);
    }
    return left;
}

// The ranges as ufw takes them in a rule's port text: "a:b" for a range (ufw refuses "a:a"),
// ","-separated, with at most fourteen separators (",", ":") a rule, so in as many rules as that
// needs.
std::vector<std::string> ufw_port_lists(const std::vector<PortRange>& ranges) {
    constexpr std::size_t kMostSeparators = 14;
    std::vector<std::string> lists;
    std::size_t separators = 0;
    for (const PortRange& r : ranges) {
        const bool single = r.first == r.second;
        std::string item = single ? std::to_string(r.first) : fmt::format("{}:{}", r.first, r.second);
        const std::size_t own = single ? 0 : 1;
        if (lists.empty() || separators + 1 + own > kMostSeparators) {
            lists.push_back(std::move(item));
            separators = own;
        } else {
            lists.back() += "," + item;
            separators += 1 + own;
        }
    }
    return lists;
}

// Pasted as it stands, the fix closes only the REST ports: a list or range ("22,3030/tcp",
// "3000:5000/tcp") is first added again without them, with the rule's own action, protocol,
// interface, destination, family and comment, so that its other ports (SSH among them) stay open
// at every step, and nothing the rule did not open is opened; then the rule goes, and each REST
// port it opened is allowed from loopback of its family.
std::string restrict_access(const FirewallRule& rule, const std::vector<FirewallRule>& rules,
                            const std::vector<PortRange>& ranges, const std::vector<std::uint16_t>& rest) {
    const std::optional<std::string_view> source = one_family_source(rule, rules);
    std::vector<std::string> steps;
    for (const std::string& ports : ufw_port_lists(ranges_without(ranges, rest)))
        steps.push_back("sudo ufw " + rule_args(rule, ports, source, true));
    steps.push_back("sudo ufw delete " + delete_rule_args(rule, source));
    const std::string_view loopback = source ? "::1" : "127.0.0.1";
    for (std::uint16_t p : rest)
        steps.push_back(fmt::format("sudo ufw allow from {} to any port {}", loopback, p));
    std::string text = "Restrict access: ";
    for (std::size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "" : " && ") + steps[i];
    return text;
}

std::optional<SecurityFinding> rule_finding(const FirewallRule& rule,
                                            const std::vector<FirewallRule>& rules) {
    // The REST API and the metrics are served over TCP: a UDP rule opens neither.
    if (!open_to_anyone(rule) || rule.protocol == RuleProtocol::Udp) return std::nullopt;
    const auto ranges = covered_ranges(std::string_view(rule.port).substr(0, rule.port.find('/')));
    if (!ranges) return std::nullopt;
    const auto covers = [&](std::uint16_t p) {
        return std::any_of(ranges->begin(), ranges->end(),
                           [p](const auto& r) { return r.first <= p && p <= r.second; });
    };
    // One finding a rule, the REST ports first: deleting the rule closes them all.
    const std::optional<std::uint16_t> port = covers(3030)   ? std::optional<std::uint16_t>(3030)
                                              : covers(4030) ? std::optional<std::uint16_t>(4030)
                                              : covers(9100) ? std::optional<std::uint16_t>(9100)
                                                             : std::nullopt;
    if (!port) return std::nullopt;
    // Both kinds take the rule number + 10: the rule numbers are unique, so the ids are too.
    const std::string id = finding_id("FW-", std::uint64_t{rule.number} + 10);
    if (*port == 3030 || *port == 4030) {
        std::vector<std::uint16_t> rest;
        for (std::uint16_t p : kRestPorts) {
            if (covers(p)) rest.push_back(p);
        }
        SecurityFinding f =
            finding(id, FindingCategory::Firewall, Severity::Medium,
                    fmt::format("REST API exposed publicly (port {})", *port),
                    "REST API ports should typically be restricted to localhost or specific IPs.",
                    restrict_access(rule, rules, *ranges, rest), false);
        f.context["port"] = std::to_string(*port);
        return f;
    }
    if (*port == 9100) {
        return finding(id, FindingCategory::Firewall, Severity::Low, "Prometheus metrics exposed publicly",
                       "Metrics endpoint should be restricted to monitoring infrastructure.",
                       "Restrict to monitoring IP range.", false);
    }
    return std::nullopt;
}

// A key file is judged by what a link there names, but root's `chmod` would follow the link to
// whatever the node's user aimed it at: a linked key, or a key reached through a link of another
// user on the way (each link of a chain judged, as fix-permissions judges them, which refuses to go
// through it), is advised to have the link made a file or folder first, and is not one that
// fix-permissions repairs.
SecurityFinding key_finding(std::string id, std::string title, const KeyInfo& key, std::string_view node) {
    const std::string path = shell_word(utf8_lossy(key.path.native()));
    struct stat st {};
    const bool linked = ::lstat(key.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    std::optional<fs::path> foreign = SafeDir::foreign_link_on_way(key.path);
    if (foreign == key.path) foreign.reset();  // the key itself: advised as a linked key
    std::string remediation = "Fix with: chmod 600 " + path;
    if (foreign)
        remediation = fmt::format("Fix with: replace the link {} by the folder itself, then chmod 600 {}",
                                  shell_word(utf8_lossy(foreign->native())), path);
    else if (linked)
        remediation =
            fmt::format("Fix with: replace the link {} by the key file itself, then chmod 600 {}", path, path);
    SecurityFinding f = finding(
        std::move(id), FindingCategory::Permissions, Severity::High, std::move(title),
        fmt::format("Key file has permissions {:o}, should be 600 or stricter.", key.permissions),
        std::move(remediation), !linked && !foreign);
    f.context["node_id"] = std::string(node);
    f.context["key_type"] = key_type_text(key.key_type);
    return f;
}

// What the probes could not look at. Each is logged as the warning "Cannot <what> <subject>:
// <reason>" and kept as "<subject>: <reason>" for the report.
class Unchecked {
public:
    void add(std::string_view what, std::string_view subject, std::string_view reason) {
        add_as(fmt::format("Cannot {} {}: {}", what, subject, reason),
               fmt::format("{}: {}", subject, reason));
    }
    void add_as(std::string_view warning, std::string item) {
        log::warn(kAuditLog, warning);
        items_.push_back(std::move(item));
    }
    // A source that could not be read, "<path>: <reason>", once: warned as "Cannot read <item>".
    void add_unread(const std::string& item) {
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) add_as("Cannot read " + item, item);
    }
    // An item its own probe has warned of already.
    void keep(std::string item) { items_.push_back(std::move(item)); }
    std::vector<std::string> take() { return std::move(items_); }

private:
    std::vector<std::string> items_;
};

// The entries of a folder, in listing order, by name (invalid UTF-8 replaced), with whether each is
// a directory (a link followed). A folder that is absent has none; one that cannot be read has
// none and is not checked.
struct Entry {
    std::string name;
    std::string raw;
    bool is_dir = false;
};

std::vector<Entry> list_folder(const fs::path& dir, std::string_view what, Unchecked& unchecked) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        const int err = errno;
        if (!is_not_found_error(err))
            unchecked.add("read " + std::string(what), utf8_lossy(dir.native()), os_error_text(err));
        return entries;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                unchecked.add("read " + std::string(what), utf8_lossy(dir.native()), os_error_text(errno));
            break;
        }
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        Entry entry{utf8_lossy(raw), std::string(raw), false};
        struct stat st {};
        if (::stat((dir / entry.raw).c_str(), &st) == 0) entry.is_dir = S_ISDIR(st.st_mode);
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return entries;
}

// The insecure files of a kind (each of the account's two), with a failure kept as not checked
// rather than raised: the section goes on without that key.
std::vector<KeyInfo> insecure_files(const KeyManager& keys, const std::string& node, KeyType kind,
                                    Unchecked& unchecked) {
    std::vector<KeyInfo> found;
    try {
        for (KeyInfo& key : keys.get_key_files(node, kind)) {
            if (!key.permissions_secure) found.push_back(std::move(key));
        }
    } catch (const KarvoError& e) {
        unchecked.add("check", utf8_lossy(keys.key_path(node, kind).native()), e.message());
    }
    return found;
}

std::vector<SecurityFinding> key_findings(const fs::path& base, const std::vector<Entry>& entries,
                                          Unchecked& unchecked) {
    const KeyManager keys(base);
    std::vector<SecurityFinding> found;
    for (const Entry& node : entries) {
        if (!node.is_dir) continue;
        for (KeyType kind : kKeyTypes) {
            for (const KeyInfo& key : insecure_files(keys, node.raw, kind, unchecked)) {
                SecurityFinding f = key_finding(
                    finding_id("KEY-", found.size() + 1),
                    fmt::format("Insecure {} key permissions for {}", key_type_text(kind), node.name), key,
                    node.name);
                if (kind == KeyType::Network || kind == KeyType::Prover) f.severity = Severity::Medium;
                f.context["path"] = utf8_lossy(key.path.native());
                found.push_back(std::move(f));
            }
        }
    }
    return found;
}

std::vector<SecurityFinding> cert_section(const fs::path& dir, const Clock& clock, Unchecked& unchecked) {
    try {
        CertificateListing listing = read_certificates(dir, clock);
        // A certificate that could not be read may expire tomorrow: not checked, never none.
        for (std::string& item : listing.not_checked) unchecked.keep(std::move(item));
        return certificate_findings(listing.certificates);
    } catch (const KarvoError& e) {
        unchecked.add("list the certificates in", utf8_lossy(dir.native()), e.message());
        return {};
    }
}

std::vector<SecurityFinding> port_section(Unchecked& unchecked) {
    // No process names (-p): any local user names its own processes, line feeds included, and such a
    // name would read as lines of the list.
    const Command cmd{.argv = {"ss", "-tln"}, .timeout = TOOL_LIMIT};
    Output out;
    try {
        out = run(cmd);
    } catch (const IoError& e) {
        // The runner's own failures (output past the cap) already name the program.
        const std::string item = (e.raw_os_error() ? "ss: " : "") + e.message();
        unchecked.add_as("Cannot list the listening ports: " + item, item);
        return {};
    }
    // What a killed ss printed is no full list: an audit of it would miss listeners unsaid.
    if (out.timed_out) {
        unchecked.add_as("Cannot list the listening ports: " + stopped_at_limit(cmd),
                         "ss: did not finish within " + limit_text(*cmd.timeout) + " and was stopped");
        return {};
    }
    // One that failed ("Cannot open netlink socket") may have listed none or some: what it printed
    // is still read, and the list is not taken for the whole.
    if (!out.status.success()) {
        const std::string err(trim(utf8_lossy(out.err)));
        const std::string item = "ss: " + (err.empty() ? out.status.to_string() : err);
        unchecked.add_as("Cannot list the listening ports: " + item, item);
    }
    return listener_findings(utf8_lossy(out.out));
}

std::vector<SecurityFinding> service_section(const fs::path& dir, Unchecked& unchecked) {
    std::vector<SecurityFinding> found;
    for (const Entry& e : list_folder(dir, "the unit folder", unchecked)) {
        const std::string_view name = e.name;
        if (!name.starts_with("karvo-") || !name.ends_with(".service")) continue;
        // A unit file, a link followed (a link to /dev/null masks the unit: nothing to judge).
        const fs::path path = dir / e.raw;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string text;
        try {
            text = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
        } catch (const IoError& error) {
            // There but not readable: its directives are not known to be there.
            unchecked.add_unread(fmt::format("{}: {}", utf8_lossy(path.native()), error.message()));
            continue;
        }
        if (!is_valid_utf8(text)) continue;  // not UTF-8 text: the file raises nothing
        const std::vector<std::string> missing = missing_service_directives(text);
        if (missing.empty()) continue;
        std::string joined;
        for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        SecurityFinding f =
            finding(finding_id("SVC-", found.size() + 1), FindingCategory::Service, Severity::Low,
                    fmt::format("Service {} missing security hardening", e.name),
                    "Systemd service is missing security directives: " + joined,
                    "Add security directives to service file and reload systemd.", false);
        f.context["service"] = e.name;
        f.context["missing"] = joined;
        found.push_back(std::move(f));
    }
    return found;
}

FindingCounts counts_by_severity(const std::vector<SecurityFinding>& findings) {
    FindingCounts counts;
    // Highest first, as the report lists them.
    for (auto it = kSeverities.rbegin(); it != kSeverities.rend(); ++it) {
        const auto n = static_cast<std::uint64_t>(std::count_if(
            findings.begin(), findings.end(), [&](const SecurityFinding& f) { return f.severity == *it; }));
        if (n > 0) counts.emplace_back(severity_display(*it), n);
    }
    return counts;
}

FindingCounts counts_by_category(const std::vector<SecurityFinding>& findings) {
    FindingCounts counts;
    for (FindingCategory c : kFindingCategories) {
        const auto n = static_cast<std::uint64_t>(std::count_if(
            findings.begin(), findings.end(), [&](const SecurityFinding& f) { return f.category == c; }));
        if (n > 0) counts.emplace_back(category_name(c), n);
    }
    return counts;
}

Json counts_json(const FindingCounts& counts) {
    Json out = Json::object();
    for (const auto& [key, n] : counts) out[key] = n;
    return out;
}

void append(std::vector<SecurityFinding>& to, std::vector<SecurityFinding> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The `cert renew` that makes the file found again with the names it carries: a renewal keeps
// nothing of the old certificate, and clients that check the names would fail on a bare one. The
// common name comes first where the file's stem (the name renew gives the new one) is another;
// the final localhost and 127.0.0.1 are left out, since generation adds them again. A .pem file is
// renewed as a .crt and .key pair, which the operator then puts in its place.
std::string renewal_advice(const CertificateInfo& c) {
    const std::string file = utf8_lossy(c.cert_path.filename().native());
    std::string stem = file;
    const bool pem = stem.ends_with(".pem");
    if (pem || stem.ends_with(".crt")) stem.resize(stem.size() - 4);
    std::vector<std::string> names = c.alt_names;
    if (names.size() >= 2 && names[names.size() - 2] == "localhost" && names.back() == "127.0.0.1")
        names.resize(names.size() - 2);
    if (c.common_name != stem && c.common_name != "unknown" &&
        std::find(c.alt_names.begin(), c.alt_names.end(), c.common_name) == c.alt_names.end())
        names.insert(names.begin(), c.common_name);
    // A word that begins with "-" would read as an option: such a name is given joined to its
    // option, and such a stem after "--", where no option is read.
    std::string advice = "Renew certificate: karvo security cert renew";
    const bool stem_last = stem.starts_with("-");
    if (!stem_last) advice += " " + shell_word(stem);
    for (const std::string& name : names)
        advice += name.starts_with("-") ? " " + shell_word("--san=" + name) : " -s " + shell_word(name);
    if (stem_last) advice += " -- " + shell_word(stem);
    if (pem) advice += fmt::format(", then use {}.crt and {}.key in place of {}", stem, stem, file);
    return advice;
}

fs::path cert_dir_of(const AuditHost& host) { return host.cert_dir.empty() ? cert_dir() : host.cert_dir; }

}  // namespace

std::string finding_id(std::string_view prefix, std::uint64_t number) {
    return fmt::format("{}{:03}", prefix, number);
}

std::string shell_word(std::string_view text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '/';
    });
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<SecurityFinding> firewall_findings(const FirewallStatus& status) {
    if (!status.installed) return {firewall_not_installed()};
    std::vector<SecurityFinding> found;
    if (!status.active) found.push_back(firewall_disabled());
    // A reject default refuses incoming traffic as deny does (with an answer): only allow opens it.
    if (status.default_incoming == RuleAction::Allow) {
        found.push_back(finding("FW-003", FindingCategory::Firewall, Severity::Medium,
                                "Default incoming policy not deny",
                                fmt::format("Default incoming policy is '{}'. Should be 'deny' for security.",
                                            action_display(status.default_incoming)),
                                "Set default: sudo ufw default deny incoming", true));
    }
    for (const FirewallRule& rule : status.rules) {
        if (auto f = rule_finding(rule, status.rules)) found.push_back(std::move(*f));
    }
    return found;
}

std::vector<SecurityFinding> certificate_findings(const std::vector<CertificateInfo>& certs) {
    std::vector<SecurityFinding> found;
    for (const CertificateInfo& c : certs) {
        if (c.days_until_expiry >= 31) continue;
        const Severity severity = c.days_until_expiry <= 0   ? Severity::Critical
                                  : c.days_until_expiry <= 7 ? Severity::High
                                                             : Severity::Medium;
        SecurityFinding f =
            finding(finding_id("CERT-", found.size() + 1), FindingCategory::Certificates, severity,
                    c.is_expired ? "Certificate expired: " + c.common_name
                                 : "Certificate expiring soon: " + c.common_name,
                    c.is_expired ? fmt::format("Certificate expired {} days ago.", -c.days_until_expiry)
                                 : fmt::format("Certificate expires in {} days.", c.days_until_expiry),
                    renewal_advice(c), c.is_self_signed);
        f.context["common_name"] = c.common_name;
        f.context["days_until_expiry"] = std::to_string(c.days_until_expiry);
        found.push_back(std::move(f));
    }
    return found;
}

std::vector<SecurityFinding> listener_findings(std::string_view ss_output) {
    std::vector<SecurityFinding> found;
    for (std::string_view line : split_lines(ss_output)) {
        if (line.find("LISTEN") == std::string_view::npos) continue;
        const std::vector<std::string_view> fields = split_words(line);
        // State, Recv-Q, Send-Q, then the local address: the fifth field is the peer ("0.0.0.0:*").
        if (fields.size() < 4) continue;
        const std::string_view address = fields[3];
        const std::size_t colon = address.rfind(':');
        const std::optional<std::uint16_t> port =
            port_number(colon == std::string_view::npos ? address : address.substr(colon + 1));
        if (!port) continue;
        if (!address.starts_with("0.0.0.0") && !address.starts_with("*")) continue;
        if (*port >= 32768 ||
            std::find(std::begin(kKnownPorts), std::end(kKnownPorts), *port) != std::end(kKnownPorts))
            continue;
        SecurityFinding f = finding(
            finding_id("NET-", found.size() + 1), FindingCategory::Network, Severity::Low,
            fmt::format("Unknown service on port {}", *port),
            fmt::format("Port {} is listening on all interfaces but is not a known Karvo service.", *port),
            "Verify this service is intended. Consider restricting to localhost.", false);
        f.context["port"] = std::to_string(*port);
        f.context["address"] = std::string(address);
        found.push_back(std::move(f));
    }
    return found;
}

std::vector<SecurityFinding> hardening_findings(const std::vector<HardeningCheck>& checks) {
    std::vector<SecurityFinding> found;
    for (const HardeningCheck& c : checks) {
        // A check that failed only for want of reading its source says nothing of the host.
        if (c.passed || c.judged_unread()) continue;
        found.push_back(finding(finding_id("SYS-", found.size() + 1), FindingCategory::System, c.severity,
                                c.name, c.description, c.remediation, c.auto_fixable));
    }
    return found;
}

std::vector<std::string> missing_service_directives(std::string_view unit_text) {
    static constexpr std::pair<std::string_view, std::string_view> kDirectives[] = {
        {"NoNewPrivileges=", "NoNewPrivileges=true"},
        {"ProtectSystem=", "ProtectSystem=strict"},
        {"ProtectHome=", "ProtectHome=true"},
        {"PrivateTmp=", "PrivateTmp=true"},
    };
    std::vector<std::string> missing;
    for (const auto& [name, line] : kDirectives) {
        if (unit_text.find(name) == std::string_view::npos) missing.emplace_back(line);
    }
    return missing;
}

std::uint8_t risk_score(const std::vector<SecurityFinding>& findings) {
    static constexpr std::uint64_t kWeights[kSeverityCount] = {1, 3, 8, 15, 25};
    std::uint64_t sum = 0;
    for (const SecurityFinding& f : findings) sum += kWeights[severity_rank(f.severity)];
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(sum, 100));
}

Json SecurityAuditReport::to_json() const {
    Json node_names = Json::array();
    for (const std::string& n : nodes) node_names.push_back(n);
    Json out{{"timestamp", rfc3339(timestamp)},
             {"nodes", std::move(node_names)},
             {"findings", findings_json(findings)},
             {"severity_counts", counts_json(severity_counts)},
             {"category_counts", counts_json(category_counts)},
             {"risk_score", risk_score}};
    if (!not_checked.empty()) out["not_checked"] = not_checked;
    return out;
}

SecurityAuditReport run_security_audit(const AuditHost& host) {
    SecurityAuditReport report;
    report.timestamp = read_clock(host.clock);
    log::info(kAuditLog, "Starting security audit...");
    Unchecked unchecked;
    append(report.findings, firewall_findings(get_firewall_status()));
    const std::vector<Entry> entries = list_folder(host.keys_base, "the node key folder", unchecked);
    append(report.findings, key_findings(host.keys_base, entries, unchecked));
    append(report.findings, cert_section(cert_dir_of(host), host.clock, unchecked));
    append(report.findings, port_section(unchecked));
    const std::vector<HardeningCheck> checks = run_hardening_checks(host.hardening_root);
    for (const HardeningCheck& c : checks) {
        for (const std::string& item : c.not_checked) unchecked.add_unread(item);
    }
    append(report.findings, hardening_findings(checks));
    append(report.findings, service_section(host.systemd_dir, unchecked));
    report.severity_counts = counts_by_severity(report.findings);
    report.category_counts = counts_by_category(report.findings);
    report.risk_score = risk_score(report.findings);
    for (const Entry& e : entries) {
        if (e.is_dir) report.nodes.push_back(e.name);
    }
    report.not_checked = unchecked.take();
    return report;
}

QuickCheckReport run_quick_check(const AuditHost& host) {
    const FirewallStatus status = get_firewall_status();
    QuickCheckReport report;
    std::vector<SecurityFinding>& found = report.findings;
    if (!status.installed) {
        found.push_back(firewall_not_installed());
    } else if (!status.active) {
        found.push_back(firewall_disabled());
    }
    Unchecked unchecked;
    const KeyManager keys(host.keys_base);
    for (const Entry& node : list_folder(host.keys_base, "the node key folder", unchecked)) {
        for (KeyType kind : {KeyType::Account, KeyType::Validator}) {
            for (const KeyInfo& key : insecure_files(keys, node.raw, kind, unchecked))
                found.push_back(key_finding(finding_id("KEY-", found.size() + 1),
                                            fmt::format("Insecure {} key permissions", key_type_text(kind)), key,
                                            node.name));
        }
    }
    report.not_checked = unchecked.take();
    return report;
}

}  // namespace karvo::security
