/*
 * Declares the command tree for the network group and turns the parsed matches into the typed
 * variants of the header. The two halves meet only in strings: each name passed to leaf and each
 * argument id declared in the builders is looked up again by the from_matches functions, so a
 * rename or a new command has to be made in both. Both halves nest the same way, with peers
 * handled by its own pair of functions.
 */
#include "network/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::network {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg port_option() { return args::port_option("Node API port"); }

Arg peer_address() { return Arg::positional("address", "ADDRESS", "Peer address").required(); }

}  // namespace

args::Command& build_network_peers_subcommands(args::Command& cmd) {
    cmd.add(leaf("list", "List", "List connected peers", {port_option(), json_flag()}));
    cmd.add(leaf("count", "Count", "Get peer count", {port_option()}));
    cmd.add(leaf("connect", "Connect", "Connect to a peer", {peer_address(), port_option()}));
    cmd.add(leaf("disconnect", "Disconnect", "Disconnect from a peer", {peer_address(), port_option()}));
    return cmd;
}

args::Command& build_network_subcommands(args::Command& cmd) {
    cmd.add(leaf("diagnostics", "Diagnostics", "Run network diagnostics", {port_option(), json_flag()}));

    // The group shares its about text with its `list`.
    args::Command peers = leaf("peers", "Peers", "List connected peers");
    // The sub-commands have to be attached before the std::move below, which hands the finished
    // group to cmd.
    build_network_peers_subcommands(peers);
    // peers_commands_from_matches takes a sub-command unconditionally, so the group must not match
    // without one.
    peers.require_subcommand().help_when_empty();
    cmd.add(std::move(peers));

    cmd.add(
        leaf("ping", "Ping", "Ping a host",
             {Arg::positional("address", "ADDRESS", "Host to ping (address:port or address)").required()}));
    // The role stays optional: without it the typed form carries an empty optional, and no default
    // is filled in here.
    cmd.add(
        leaf("ports", "Ports", "Check port status",
             {Arg::option("role", 'r', "role", "ROLE", "Role to check ports for (validator, prover, client)"),
              json_flag()}));
    cmd.add(leaf("sync", "Sync", "Check sync status", {port_option(), json_flag()}));
    cmd.add(leaf("external-ip", "Get external IP address"));
    cmd.add(leaf("local-ip", "Get local IP address"));
    return cmd;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

PeersCommands peers_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    // s refers to what sub points at, so sub has to stay alive until the fields are taken.
    Matches& s = *sub;
    if (name == "list") return {PeersCommands::List{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    if (name == "count") return {PeersCommands::Count{args::take_opt_u16(s, "port")}};
    if (name == "connect") return {PeersCommands::Connect{take_string(s, "address"), args::take_opt_u16(s, "port")}};
    if (name == "disconnect")
        return {PeersCommands::Disconnect{take_string(s, "address"), args::take_opt_u16(s, "port")}};
    // Nothing is returned after this call, so it must not come back. It is reached when a declared
    // name has no branch above.
    unknown_subcommand(name);
}

NetworkCommands network_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "diagnostics") return {NetworkCommands::Diagnostics{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    // The second level reads from s, not m: for "network peers count", m yields "peers" and s
    // yields "count".
    if (name == "peers") return {NetworkCommands::Peers{peers_commands_from_matches(s)}};
    if (name == "ping") return {NetworkCommands::Ping{take_string(s, "address")}};
    if (name == "ports") return {NetworkCommands::Ports{take_opt_string(s, "role"), take_flag(s, "json")}};
    if (name == "sync") return {NetworkCommands::Sync{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    if (name == "external-ip") return {NetworkCommands::ExternalIp{}};
    if (name == "local-ip") return {NetworkCommands::LocalIp{}};
    unknown_subcommand(name);
}

}  // namespace karvo::network
