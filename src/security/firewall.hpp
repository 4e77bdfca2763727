// The host firewall, ufw: its state read from `ufw status verbose`, and the changes made through
// `sudo -n ufw` (base/process.hpp run_privileged). Every operation runs a child with its own
// argument vector, never a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace karvo::security {

enum class RuleAction { Allow, Deny, Reject };
// "allow", "deny", "reject": the default policies in the status text, and the audit's texts.
const char* action_display(RuleAction a);
// "Allow", "Deny", "Reject": the JSON value and the status rows.
const char* action_name(RuleAction a);

enum class RuleDirection { In, Out };
const char* direction_name(RuleDirection d);  // "In", "Out"

enum class RuleProtocol { Tcp, Udp, Any };
const char* protocol_ufw(RuleProtocol p);   // "tcp", "udp", "any"
const char* protocol_json(RuleProtocol p);  // "Tcp", "Udp", "Any"
// The protocol an operator typed: "tcp", "udp" or "any" in any case; absent for any other text,
// which must not silently become "any" (a typo would open both TCP and UDP).
std::optional<RuleProtocol> parse_protocol(std::string_view text);

struct FirewallRule {
    std::uint32_t number = 0;  // 1-based among the rows of the rule table
    RuleAction action = RuleAction::Deny;
    bool limited = false;  // LIMIT: an Allow at a bounded rate, which `ufw delete limit` removes (not in JSON)
    RuleDirection direction = RuleDirection::In;
    // A route rule ("ALLOW FWD"): traffic passed on through the host, which opens none of its own
    // ports. Its direction reads In. Not in JSON.
    bool routed = false;
    RuleProtocol protocol = RuleProtocol::Any;
    std::string port;  // the To column's port word before any "/": "22", "OpenSSH"
    // The address or network that To begins with ("10.0.0.5 3030/tcp"), whose port word follows
    // it. Not in JSON.
    std::optional<std::string> destination;
    std::optional<std::string> from;  // the From column as shown: "Anywhere", "Anywhere (v6)", "10.0.0.0/8"
    std::optional<std::string> to;    // the To column without " (v6)": "22/tcp", "4030 on lo"
    std::optional<std::string> comment;  // the text after "# "
    // The IPv6 row ("22/tcp (v6)", "Anywhere (v6)"): ufw lists a rule of both families as two rows,
    // the IPv6 one after every IPv4 one. Not in JSON.
    bool v6 = false;

    Json to_json() const;
};

struct FirewallStatus {
    bool active = false;
    bool installed = false;
    std::vector<FirewallRule> rules;
    RuleAction default_incoming = RuleAction::Deny;
    RuleAction default_outgoing = RuleAction::Allow;

    Json to_json() const;
};

struct FirewallRuleSpec {
    std::uint16_t port = 0;
    RuleProtocol protocol = RuleProtocol::Tcp;
    std::optional<std::string> comment;
};

// An IPv4 or IPv6 address as inet_pton takes it, optionally with a "/prefix" of its family's range.
bool is_address_or_network(std::string_view text);

// Whether `ufw delete` did remove a rule, from what it printed on standard output (it ends with 0
// either way): not when it could not delete a non-existent rule, for IPv4 or IPv6, and deleted
// none. A rule that only exists for IPv4 ("Rule deleted", then the IPv6 refusal) was deleted.
bool ufw_deleted_a_rule(std::string_view output);

// Reads the report of `ufw status verbose` (or `ufw status`). `installed` is left false.
FirewallStatus parse_ufw_status(std::string_view report);

// True when `which ufw` finds it or /usr/sbin/ufw or /sbin/ufw is an executable file: the PATH of
// a user other than root often has no sbin.
bool ufw_installed();

// Each throws KarvoError (Other) with the action's prefix and the system's text or ufw's standard
// error, as ufw wrote it.
FirewallStatus get_firewall_status();
void add_firewall_rule(const FirewallRuleSpec& spec);
void add_firewall_rule_from(const std::string& from, std::uint16_t port, RuleProtocol protocol,
                            const std::optional<std::string>& comment);
void delete_firewall_rule(std::uint16_t port, RuleProtocol protocol);
void enable_firewall();
void disable_firewall();
// SSH (22) and the five node ports, all tcp and with their comments, in that order; stops at the
// first failure, keeping the rules added before it.
void configure_node_firewall(std::uint16_t rest_lunor, std::uint16_t rest_varek, std::uint16_t p2p_lunor,
                             std::uint16_t p2p_varek, std::uint16_t metrics);

}  // namespace karvo::security
