/*
 * Declares the sub-commands of the firewall, cert and keys groups, and turns what was parsed back
 * into typed command values. The build functions attach leaves made from small argument helpers;
 * the from_matches functions take the chosen sub-command's name and read its arguments. The two
 * halves are joined only by strings: the leaf names and argument ids given here are looked up
 * again below, so a rename must be made on both sides. Nothing here carries a command out.
 */
#include "security/cli.hpp"

#include "args/shorthands.hpp"
#include "security/firewall.hpp"

namespace karvo::security {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg port_positional() {
    return Arg::positional("port", "PORT", "Port number").required().parser(args::u16_parser());
}

// The text as typed, which the messages repeat; anything but tcp, udp or any (in any case) is
// refused here, where it would otherwise open the port for both TCP and UDP.
args::ValueParser protocol_parser() {
    // The variant's alternative tells success from failure: a plain string is the error text, a
    // Value is the accepted input. Returning s unwrapped would therefore pick the error side. An
    // input such as UDP passes and is kept as UDP, not lowered.
    return [](const std::string& s) -> std::variant<args::Value, std::string> {
        if (!parse_protocol(s)) return std::string("expected tcp, udp or any");
        return args::Value(s);
    };
}

// With a default in place the readers can take protocol as a plain string: allow 8080 without -p
// yields port 8080 and protocol tcp.
Arg protocol_option() {
    return Arg::option("protocol", 'p', "protocol", "PROTOCOL", "Protocol (tcp, udp, any)")
        .default_value("tcp")
        .parser(protocol_parser());
}

// The 0 stands where protocol_option passes its letter p, so these options have a long form only.
// The id is the underscored key the reader looks up, long_name the hyphenated flag; the default is
// given as text, like typed input.
Arg port_option(std::string id, std::string long_name, std::string value_name, std::string help,
                std::string default_port) {
    return Arg::option(std::move(id), 0, std::move(long_name), std::move(value_name), std::move(help))
        .default_value(std::move(default_port))
        .parser(args::u16_parser());
}

Arg common_name(std::string help) { return Arg::positional("common_name", "COMMON_NAME", std::move(help)).required(); }

// One value per occurrence and no splitting: "a,b" stays one name.
Arg san_option() { return Arg::option("san", 's', "san", "SAN", "Subject alternative names").multiple(); }

Arg node_id() { return Arg::positional("node_id", "NODE_ID", "Node ID").required(); }

}  // namespace

args::Command& build_firewall_subcommands(args::Command& cmd) {
    cmd.add(leaf("status", "Status", "Show firewall status", {json_flag()}));
    cmd.add(leaf("enable", "Enable firewall"));
    cmd.add(leaf("disable", "Disable firewall"));
    // The from option has neither a default nor a parser: leaving it out gives an empty optional
    // in Allow, and a given source is passed on unjudged.
    cmd.add(leaf("allow", "Allow", "Allow a port",
                 {port_positional(), protocol_option(),
                  Arg::option("from", 0, "from", "FROM", "Restrict to source IP/range")}));
    cmd.add(leaf("delete", "Delete", "Delete a firewall rule", {port_positional(), protocol_option()}));
    cmd.add(leaf("configure", "Configure", "Configure firewall for node operation",
                 {port_option("rest_lunor", "rest-lunor", "REST_LUNOR", "LUNOR REST API port", "3030"),
                  port_option("rest_varek", "rest-varek", "REST_VAREK", "VAREK REST API port", "4030"),
                  port_option("p2p_lunor", "p2p-lunor", "P2P_LUNOR", "LUNOR P2P port", "4130"),
                  port_option("p2p_varek", "p2p-varek", "P2P_VAREK", "VAREK P2P port", "4131"),
                  port_option("metrics", "metrics", "METRICS", "Metrics port", "9100")}));
    return cmd;
}

args::Command& build_cert_subcommands(args::Command& cmd) {
    cmd.add(leaf("list", "List", "List certificates", {json_flag()}));
    cmd.add(leaf("generate", "Generate", "Generate a self-signed certificate",
                 {common_name("Common name (hostname)"), san_option(),
                  Arg::option("days", 'd', "days", "DAYS", "Validity in days")
                      .default_value("365")
                      .parser(args::u32_parser())}));
    // No days option here, so Renew carries no validity period, unlike Generate, where days falls
    // back to 365.
    cmd.add(
        leaf("renew", "Renew", "Renew a certificate", {common_name("Common name to renew"), san_option()}));
    cmd.add(leaf("delete", "Delete", "Delete a certificate", {common_name("Common name to delete")}));
    return cmd;
}

args::Command& build_key_security_subcommands(args::Command& cmd) {
    cmd.add(leaf("list", "List", "List keys for a node", {node_id(), json_flag()}));
    cmd.add(leaf("backup", "Backup", "Backup keys", {node_id()}));
    cmd.add(leaf("backups", "Backups", "List key backups", {node_id(), json_flag()}));
    // The key types are listed in the help text only; no parser checks them, so any word reaches
    // Rotate as key_type.
    cmd.add(leaf(
        "rotate", "Rotate", "Rotate a key",
        {node_id(), Arg::positional("key_type", "KEY_TYPE", "Key type (account, network, validator, prover)")
                        .required()}));
    cmd.add(leaf("fix-permissions", "FixPermissions", "Fix insecure key permissions", {node_id()}));
    return cmd;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

FirewallCommands firewall_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "status") return {FirewallCommands::Status{take_flag(s, "json")}};
    if (name == "enable") return {FirewallCommands::Enable{}};
    if (name == "disable") return {FirewallCommands::Disable{}};
    if (name == "allow")
        return {FirewallCommands::Allow{args::take_u16(s, "port"), take_string(s, "protocol"), take_opt_string(s, "from")}};
    if (name == "delete") return {FirewallCommands::Delete{args::take_u16(s, "port"), take_string(s, "protocol")}};
    // All five members are uint16_t and filled by position, so a swap here would still compile;
    // the order must follow the declaration of Configure.
    if (name == "configure")
        return {FirewallCommands::Configure{args::take_u16(s, "rest_lunor"), args::take_u16(s, "rest_varek"),
                                            args::take_u16(s, "p2p_lunor"), args::take_u16(s, "p2p_varek"),
                                            args::take_u16(s, "metrics")}};
    // Reached when no name above matched, for instance after a leaf was added without a branch
    // here. No return follows, so the function depends on this call not coming back.
    unknown_subcommand(name);
}

CertCommands cert_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "list") return {CertCommands::List{take_flag(s, "json")}};
    if (name == "generate")
        return {CertCommands::Generate{take_string(s, "common_name"), take_strings(s, "san"),
                                       args::take_u32(s, "days")}};
    if (name == "renew") return {CertCommands::Renew{take_string(s, "common_name"), take_strings(s, "san")}};
    if (name == "delete") return {CertCommands::Delete{take_string(s, "common_name")}};
    unknown_subcommand(name);
}

KeySecurityCommands key_security_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "list") return {KeySecurityCommands::List{take_string(s, "node_id"), take_flag(s, "json")}};
    // Backup and FixPermissions hold the same single field, so the variant's alternative alone
    // tells them apart.
    if (name == "backup") return {KeySecurityCommands::Backup{take_string(s, "node_id")}};
    if (name == "backups") return {KeySecurityCommands::Backups{take_string(s, "node_id"), take_flag(s, "json")}};
    if (name == "rotate")
        return {KeySecurityCommands::Rotate{take_string(s, "node_id"), take_string(s, "key_type")}};
    if (name == "fix-permissions") return {KeySecurityCommands::FixPermissions{take_string(s, "node_id")}};
    unknown_subcommand(name);
}

}  // namespace karvo::security
