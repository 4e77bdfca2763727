/*
 * Drives ufw through child processes and turns its text report into structured rules. To read the
 * state, get_firewall_status makes sure ufw is there and runs it; parse_ufw_status then passes the
 * table lines through parse_row, which cuts a line into columns, and rule_from_row, which takes
 * the To column apart into address, port and protocol. Changes build an argument vector and go
 * through the same run_ufw, which turns an I/O error, a reached time limit or a non-zero exit into
 * one KarvoError with the caller's prefix. No state is kept between calls.
 */
#include "security/firewall.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace karvo::security {

namespace {

constexpr std::string_view kFirewallLog = "karvo_security::firewall";

// The rule-table row of `ufw status`: To, the action (with its direction in verbose mode), From,
// then optionally a log attribute and " # comment". The columns are padded with blanks, and To and
// From may hold blanks themselves ("22/tcp (v6)", "Anywhere on eth0").
struct Row {
    // The texts are copies, not views, so a row and the rule made from it outlive the report they
    // were read from.
    std::string to;
    RuleAction action = RuleAction::Deny;
    bool limited = false;
    RuleDirection direction = RuleDirection::In;
    bool routed = false;
    std::string from;
    std::optional<std::string> comment;
};

// An absent result means "not an action", which is how parse_row finds where the To column ends.
// Case is ignored because the table writes its actions in capitals ("ALLOW").
std::optional<RuleAction> action_word(std::string_view word) {
    const std::string w = ascii_lower(word);
    if (w == "allow" || w == "limit") return RuleAction::Allow;  // LIMIT allows at a bounded rate
    if (w == "deny") return RuleAction::Deny;
    if (w == "reject") return RuleAction::Reject;
    return std::nullopt;
}

// " (log)", " (log-all)": what ufw appends to From for a logged rule.
std::string_view without_log_attribute(std::string_view from) {
    from = trim(from);
    for (std::string_view attr : {"(log)", "(log-all)"}) {
        // The strict size test leaves a text that consists of the attribute alone as it is, so
        // From is not emptied.
        if (from.size() > attr.size() && from.substr(from.size() - attr.size()) == attr) {
            return trim(from.substr(0, from.size() - attr.size()));
        }
    }
    return from;
}

// Erases the mark wherever it stands, along with the blank before it, so the words around it stay
// one blank apart: "Anywhere (v6) on eth0" becomes "Anywhere on eth0".
std::string without_v6(std::string text) {
    static constexpr std::string_view kV6 = " (v6)";
    for (std::size_t at; (at = text.find(kV6)) != std::string::npos;) text.erase(at, kV6.size());
    return text;
}

// Finds the first action word and reads outwards from it, since the column widths vary. "22/tcp
// ALLOW IN  Anywhere  # SSH" gives To "22/tcp", Allow, In, From "Anywhere" and the comment "SSH".
// A line without an action word gives nullopt.
std::optional<Row> parse_row(std::string_view line) {
    // Positions of the words, so that the columns keep their inner blanks.
    const std::vector<std::string_view> words = split_words(line);
    // The search starts at the second word because To fills at least the first; a To that itself
    // begins with an action word is not cut there.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto action = action_word(words[i]);
        if (!action) continue;
        Row row;
        row.action = *action;
        row.limited = ascii_lower(words[i]) == "limit";
        // The subtraction gives an offset only because split_words returns views into `line`;
        // words copied elsewhere would make it meaningless.
        row.to = std::string(trim(line.substr(0, static_cast<std::size_t>(words[i].data() - line.data()))));
        std::size_t rest_at = static_cast<std::size_t>(words[i].data() - line.data()) + words[i].size();
        // Without verbose mode no direction follows the action. The next word then already belongs
        // to From, so it must not be skipped, and the direction keeps its default, In.
        if (i + 1 < words.size()) {
            const std::string dir = ascii_lower(words[i + 1]);
            if (dir == "in" || dir == "out" || dir == "fwd") {
                if (dir == "out") row.direction = RuleDirection::Out;
                row.routed = dir == "fwd";
                rest_at = static_cast<std::size_t>(words[i + 1].data() - line.data()) + words[i + 1].size();
            }
        }
        std::string_view rest = line.substr(rest_at);
        // The comment starts at the first word that begins with "#".
        for (std::size_t at = 0; at < rest.size(); ++at) {
            // A "#" inside a word does not count, and the search ends at the first match, so a
            // later "#" stays part of the comment.
            if (rest[at] == '#' && (at == 0 || is_ascii_space(rest[at - 1]))) {
                std::string_view text = rest.substr(at + 1);
                // Only the one blank that belongs to the "# " separator goes; further blanks are
                // the comment's own.
                if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
                row.comment = std::string(text);
                rest = rest.substr(0, at);
                break;
            }
        }
        row.from = std::string(without_log_attribute(rest));
        return row;
    }
    return std::nullopt;
}

FirewallRule rule_from_row(Row row, std::uint32_t number) {
    FirewallRule rule;
    rule.number = number;
    rule.action = row.action;
    rule.limited = row.limited;
    rule.direction = row.direction;
    rule.routed = row.routed;
    // This must run before without_v6 below, which removes the mark from To. From keeps its mark,
    // so the two rows of a rule for both families still differ in their shown text.
    rule.v6 = row.to.find(" (v6)") != std::string::npos || row.from.find("(v6)") != std::string::npos;
    rule.to = without_v6(std::move(row.to));
    // The words are views into rule.to, which must not change while they are in use below.
    const std::vector<std::string_view> to_words = split_words(*rule.to);
    // "10.0.0.5 3030/tcp": a rule to one address names its port after it; "10.0.0.5" alone is
    // every port of it.
    std::size_t at = 0;
    if (!to_words.empty() && is_address_or_network(to_words.front())) {
        rule.destination = std::string(to_words.front());
        at = 1;
    }
    const std::string_view first =
        at < to_words.size() && to_words[at] != "on" ? to_words[at] : std::string_view();
    // Without a slash the whole word is the port and the protocol stays Any: "OpenSSH" is kept as
    // it is, whereas "3030/tcp" splits into "3030" and Tcp.
    const std::size_t slash = first.find('/');
    rule.port = std::string(first.substr(0, slash));
    if (slash != std::string_view::npos) {
        const std::string_view after = first.substr(slash + 1);
        const std::string_view proto = after.substr(0, after.find('/'));
        rule.protocol = proto == "tcp"   ? RuleProtocol::Tcp
                        : proto == "udp" ? RuleProtocol::Udp
                                         : RuleProtocol::Any;
    }
    rule.from = std::move(row.from);
    rule.comment = std::move(row.comment);
    return rule;
}

// Looks for texts such as "deny (incoming)" in one line that names several policies. Where none of
// the three actions matches, the default already in `status` stays.
void read_default_policies(std::string_view line, FirewallStatus& status) {
    auto policy = [&](std::string_view which, RuleAction& into) {
        for (RuleAction a : {RuleAction::Deny, RuleAction::Allow, RuleAction::Reject}) {
            if (line.find(fmt::format("{} ({})", action_display(a), which)) != std::string_view::npos) {
                into = a;
                return;
            }
        }
    };
    policy("incoming", status.default_incoming);
    policy("outgoing", status.default_outgoing);
}

// `sudo -n ufw ARGS...` (run_privileged): standard output and error, or the failure message with
// the given prefix.
Output run_ufw(const std::vector<std::string>& args, std::string_view failure_prefix) {
    const Command cmd{.argv = args, .timeout = TOOL_LIMIT};
    Output out;
    try {
        out = run_privileged(cmd);
    } catch (const IoError& e) {
        throw KarvoError::other(fmt::format("{}{}", failure_prefix, e.message()));
    }
    // The time limit is tested before the exit status: a child stopped at the limit would
    // otherwise be reported by whatever it had left on standard error.
    if (out.timed_out)
        throw KarvoError::other(fmt::format("{}{}", failure_prefix, stopped_at_limit(as_privileged(cmd))));
    if (!out.status.success())
        throw KarvoError::other(fmt::format("{}{}", failure_prefix, utf8_lossy(out.err)));
    return out;
}

std::string rule_text(std::uint16_t port, RuleProtocol protocol) {
    return fmt::format("{}/{}", port, protocol_ufw(protocol));
}

// For the log only; ufw gets the vector itself. Each argument is quoted, so a comment with blanks
// or commas still reads as one item.
std::string bracketed(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(args[i]);
    }
    return out + "]";
}

// The regular-file test is needed because X_OK on a folder means that it may be searched. stat
// follows links, so a link to the program counts.
bool is_executable_file(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

}  // namespace

// read_default_policies builds its search texts from these words, so they must stay spelled as ufw
// prints them.
const char* action_display(RuleAction a) {
    switch (a) {
        case RuleAction::Allow:
            return "allow";
        case RuleAction::Deny:
            return "deny";
        case RuleAction::Reject:
            return "reject";
    }
    return "deny";
}

const char* action_name(RuleAction a) {
    switch (a) {
        case RuleAction::Allow:
            return "Allow";
        case RuleAction::Deny:
            return "Deny";
        case RuleAction::Reject:
            return "Reject";
    }
    return "Deny";
}

const char* direction_name(RuleDirection d) { return d == RuleDirection::In ? "In" : "Out"; }

// These words go into ufw's arguments, both in "22/tcp" and after "proto".
const char* protocol_ufw(RuleProtocol p) {
    switch (p) {
        case RuleProtocol::Tcp:
            return "tcp";
        case RuleProtocol::Udp:
            return "udp";
        case RuleProtocol::Any:
            return "any";
    }
    return "any";
}

const char* protocol_json(RuleProtocol p) {
    switch (p) {
        case RuleProtocol::Tcp:
            return "Tcp";
        case RuleProtocol::Udp:
            return "Udp";
        case RuleProtocol::Any:
            return "Any";
    }
    return "Any";
}

std::optional<RuleProtocol> parse_protocol(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (t == "tcp") return RuleProtocol::Tcp;
    if (t == "udp") return RuleProtocol::Udp;
    if (t == "any") return RuleProtocol::Any;
    return std::nullopt;
}

Json FirewallRule::to_json() const {
    return Json{{"number", number},
                {"action", action_name(action)},
                {"direction", direction_name(direction)},
                {"protocol", protocol_json(protocol)},
                {"port", port},
                {"from", json_opt(from)},
                {"to", json_opt(to)},
                {"comment", json_opt(comment)}};
}

Json FirewallStatus::to_json() const {
    return Json{{"active", active},
                {"installed", installed},
                {"rules", json_array_of(rules)},
                {"default_incoming", action_name(default_incoming)},
                {"default_outgoing", action_name(default_outgoing)}};
}

bool is_address_or_network(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    unsigned char buf[16];
    int family = 0;
    if (::inet_pton(AF_INET, address.c_str(), buf) == 1) {
        family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
        family = AF_INET6;
    } else {
        return false;
    }
    if (slash == std::string_view::npos) return true;
    const std::string_view prefix = text.substr(slash + 1);
    if (prefix.starts_with('+')) return false;
    return parse_unsigned(prefix, family == AF_INET ? 32 : 128).index() == 0;
}

bool ufw_deleted_a_rule(std::string_view output) {
    bool deleted = false;
    bool refused = false;
    for (std::string_view line : split_lines(output)) {
        line = trim(line);
        if (line.starts_with("Rule deleted")) deleted = true;  // and " (v6)"
        if (line.starts_with("Could not delete non-existent rule")) refused = true;
    }
    // When neither line was printed the answer is true: only an explicit refusal counts against
    // ufw's exit status of 0.
    return deleted || !refused;
}

FirewallStatus parse_ufw_status(std::string_view report) {
    FirewallStatus status;
    // "Status: inactive" does not contain this text, so a plain search is enough.
    status.active = report.find("Status: active") != std::string_view::npos;
    bool in_table = false;
    for (std::string_view line : split_lines(report)) {
        if (line.find("Default:") != std::string_view::npos) read_default_policies(line, status);
        if (!in_table) {
            // The rule table starts after the underline of its heading ("--   ------   ----").
            in_table = line.substr(0, 2) == "--";
            // This passes over the underline itself too, so the first line tried as a row is the
            // one after it.
            continue;
        }
        if (trim(line).empty()) continue;
        if (auto row = parse_row(line)) {
            // The number is taken before the row is added, so the first is 1. A line that
            // parse_row rejects uses up no number.
            status.rules.push_back(
                rule_from_row(std::move(*row), static_cast<std::uint32_t>(status.rules.size() + 1)));
        }
    }
    return status;
}

bool ufw_installed() {
    const Command cmd{.argv = {"which", "ufw"}, .timeout = QUERY_LIMIT};
    try {
        const Output out = run(cmd);
        // A which that hangs or floods has not said that ufw is missing.
        if (out.timed_out) throw KarvoError::other(stopped_at_limit(cmd));
        if (out.status.success()) return true;
    } catch (const OutputTooLarge& e) {
        // Kept apart from the case below, which would go on to the files and hide that `which`
        // misbehaved.
        throw KarvoError::io(e);
    } catch (const IoError&) {
        // No `which`: the files decide.
    }
    return is_executable_file("/usr/sbin/ufw") || is_executable_file("/sbin/ufw");
}

FirewallStatus get_firewall_status() {
    // The default status reads as not installed, inactive and without rules, and no privileged
    // command is run for it.
    if (!ufw_installed()) return FirewallStatus{};
    // A non-zero exit is a failure: a sudo that refuses for want of a password prints nothing on
    // standard output, which would read as an inactive firewall without rules.
    const Output out = run_ufw({"ufw", "status", "verbose"}, "Failed to get ufw status: ");
    FirewallStatus status = parse_ufw_status(utf8_lossy(out.out));
    status.installed = true;
    return status;
}

// Port 3030, Tcp and the comment "LUNOR P2P" become `ufw allow 3030/tcp comment "LUNOR P2P"`, with
// the comment as a single argument.
void add_firewall_rule(const FirewallRuleSpec& spec) {
    std::vector<std::string> args{"ufw", "allow", rule_text(spec.port, spec.protocol)};
    if (spec.comment) {
        args.push_back("comment");
        args.push_back(*spec.comment);
    }
    log::debug(kFirewallLog, "Adding firewall rule: " + bracketed(args));
    run_ufw(args, "Failed to add ufw rule: ");
}

void add_firewall_rule_from(const std::string& from, std::uint16_t port, RuleProtocol protocol,
                            const std::optional<std::string>& comment) {
    std::vector<std::string> args{"ufw",   "allow",
                                  "from",  from,
                                  "to",    "any",
                                  "port",  std::to_string(port),
                                  "proto", protocol_ufw(protocol)};
    if (comment) {
        args.push_back("comment");
        args.push_back(*comment);
    }
    log::debug(kFirewallLog,
               fmt::format("Adding firewall rule from {}: port {}/{}", from, port, protocol_ufw(protocol)));
    run_ufw(args, "Failed to add ufw rule: ");
}

// Names the rule by the same text add_firewall_rule uses, not by its row number, which shifts as
// rules come and go. Rules limited to a source or made with LIMIT are different rules to ufw and
// are not matched.
void delete_firewall_rule(std::uint16_t port, RuleProtocol protocol) {
    constexpr std::string_view kFailure = "Failed to delete ufw rule: ";
    const Output out = run_ufw({"ufw", "--force", "delete", "allow", rule_text(port, protocol)}, kFailure);
    // ufw ends with 0 when there was no such rule: a mistyped port must not read as removed while
    // the rule meant stays open.
    const std::string said = utf8_lossy(out.out);
    if (!ufw_deleted_a_rule(said)) throw KarvoError::other(fmt::format("{}{}", kFailure, said));
}

// Without --force ufw may ask for confirmation, for instance over SSH, where enabling it can cut
// the connection.
void enable_firewall() { run_ufw({"ufw", "--force", "enable"}, "Failed to enable ufw: "); }

void disable_firewall() { run_ufw({"ufw", "disable"}, "Failed to disable ufw: "); }

void configure_node_firewall(std::uint16_t rest_lunor, std::uint16_t rest_varek, std::uint16_t p2p_lunor,
                             std::uint16_t p2p_varek, std::uint16_t metrics) {
    // SSH comes first, so a failure at a later rule leaves port 22 already allowed. Only rules are
    // added here; enabling the firewall is a separate call.
    const FirewallRuleSpec rules[] = {
        {22, RuleProtocol::Tcp, "SSH"},
        {rest_lunor, RuleProtocol::Tcp, "LUNOR REST API"},
        {rest_varek, RuleProtocol::Tcp, "VAREK REST API"},
        {p2p_lunor, RuleProtocol::Tcp, "LUNOR P2P"},
        {p2p_varek, RuleProtocol::Tcp, "VAREK P2P"},
        {metrics, RuleProtocol::Tcp, "Prometheus Metrics"},
    };
    for (const FirewallRuleSpec& rule : rules) add_firewall_rule(rule);
}

}  // namespace karvo::security
