#include "network/cli.hpp"

#include "args/shorthands.hpp"

namespace karvo::network {

using args::Arg;
using args::json_flag;
using args::leaf;

namespace {

Arg port_option() { return Arg::option("port", 'p', "port", "PORT", "Node API port").parser(args::u16_parser()); }

args::Command port_and_json(std::string name, std::string group_id, std::string about) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(port_option());
    c.add(json_flag());
    return c;
}

args::Command peer_address_command(std::string name, std::string group_id, std::string about) {
    args::Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    c.add(Arg::positional("address", "ADDRESS", "Peer address").required());
    c.add(port_option());
    return c;
}

}  // namespace

args::Command& build_network_peers_subcommands(args::Command& cmd) {
    cmd.add(port_and_json("list", "List", "List connected peers"));

    args::Command count = leaf("count", "Count", "Get peer count");
    count.add(port_option());
    cmd.add(std::move(count));

    cmd.add(peer_address_command("connect", "Connect", "Connect to a peer"));
    cmd.add(peer_address_command("disconnect", "Disconnect", "Disconnect from a peer"));
    return cmd;
}

args::Command& build_network_subcommands(args::Command& cmd) {
    cmd.add(port_and_json("diagnostics", "Diagnostics", "Run network diagnostics"));

    // The group shares its about text with its `list`.
    args::Command peers = leaf("peers", "Peers", "List connected peers");
    build_network_peers_subcommands(peers);
    peers.require_subcommand().help_when_empty();
    cmd.add(std::move(peers));

    args::Command ping = leaf("ping", "Ping", "Ping a host");
    ping.add(Arg::positional("address", "ADDRESS", "Host to ping (address:port or address)").required());
    cmd.add(std::move(ping));

    args::Command ports = leaf("ports", "Ports", "Check port status");
    ports.add(Arg::option("role", 'r', "role", "ROLE", "Role to check ports for (validator, prover, client)"));
    ports.add(json_flag());
    cmd.add(std::move(ports));

    cmd.add(port_and_json("sync", "Sync", "Check sync status"));
    cmd.add(leaf("external-ip", "Get external IP address"));
    cmd.add(leaf("local-ip", "Get local IP address"));
    return cmd;
}

// Braced initialisers are evaluated in order, so the first missing field is the one reported.

PeersCommands peers_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "list") return {PeersCommands::List{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    if (name == "count") return {PeersCommands::Count{args::take_opt_u16(s, "port")}};
    if (name == "connect") return {PeersCommands::Connect{take_string(s, "address"), args::take_opt_u16(s, "port")}};
    if (name == "disconnect")
        return {PeersCommands::Disconnect{take_string(s, "address"), args::take_opt_u16(s, "port")}};
    unknown_subcommand(name);
}

NetworkCommands network_commands_from_matches(args::Matches& m) {
    using namespace args;
    auto [name, sub] = take_subcommand(m);
    Matches& s = *sub;
    if (name == "diagnostics") return {NetworkCommands::Diagnostics{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    if (name == "peers") return {NetworkCommands::Peers{peers_commands_from_matches(s)}};
    if (name == "ping") return {NetworkCommands::Ping{take_string(s, "address")}};
    if (name == "ports") return {NetworkCommands::Ports{take_opt_string(s, "role"), take_flag(s, "json")}};
    if (name == "sync") return {NetworkCommands::Sync{args::take_opt_u16(s, "port"), take_flag(s, "json")}};
    if (name == "external-ip") return {NetworkCommands::ExternalIp{}};
    if (name == "local-ip") return {NetworkCommands::LocalIp{}};
    unknown_subcommand(name);
}

}  // namespace karvo::network
