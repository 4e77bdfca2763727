/*
 * Runs the network commands: handle_network visits the parsed command, and the peers group holds a
 * second variant that peers visits in turn. Commands that ask the node build its local API URL
 * from the port they were given. Where JSON is offered, the same fetched value goes either to
 * print_network_json or to a text formatter, so both forms show the same data. A KarvoError from
 * the library is not caught here and passes on to the caller of handle_network.
 */
#include "cli/commands/network.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "network/diagnostics.hpp"
#include "network/local_ip.hpp"
#include "network/node_api.hpp"
#include "network/peers.hpp"
#include "network/ports.hpp"
#include "network/settings.hpp"
#include "network/sync.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

using network::NetworkCommands;
using network::PeersCommands;

// The text is complete before the first write, so a failed serialization leaves standard output
// empty instead of holding half a document.
void print_network_json(const Json& value) {
    std::string text;
    try {
        // Strict handling makes dump throw on a string that is not valid UTF-8, where the other
        // handlers would replace or drop the bytes.
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw KarvoError::network("JSON serialization failed: " + network::json_error_text(e));
    }
    ui::write_document(text + "\n");
}

// With --json standard output carries the document alone, so the progress line goes here.
void write_stderr_line(std::string_view line) {
    // The length is passed on its own because a string_view need not end in a null byte.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void diagnostics(const NetworkCommands::Diagnostics& c) {
    // Settings are read before the progress line, so a bad one fails the command with nothing
    // printed.
    const network::settings::Endpoints endpoints = network::settings::endpoints_from_environment();
    const std::string api_url = network::local_api_url(c.port);
    auto say = c.json ? write_stderr_line : ui::write_line;
    say("Running network diagnostics...");
    say("");
    const network::NetworkDiagnostics record = network::run_network_diagnostics(api_url, endpoints);
    if (c.json) {
        print_network_json(record.to_json());
    } else {
        ui::write_out(network::format_network_diagnostics(record) + "\n");
    }
}

void peers(const PeersCommands& command) {
    std::visit(
        overloaded{
            [](const PeersCommands::List& c) {
                const auto client = network::node_api_client(network::local_api_url(c.port));
                const std::vector<network::PeerInfo> list = network::fetch_peers(client);
                // JSON is tested before emptiness: with --json an empty list is still written as a
                // document, not as the sentence below.
                if (c.json) {
                    print_network_json(json_array_of(list));
                } else if (list.empty()) {
                    ui::write_line("No peers connected.");
                } else {
                    ui::write_out(network::format_peer_table(list) + "\n");
                }
            },
            [](const PeersCommands::Count& c) {
                const auto client = network::node_api_client(network::local_api_url(c.port));
                ui::write_line(fmt::format("Connected peers: {}", network::fetch_peer_count(client)));
            },
            [](const PeersCommands::Connect& c) {
                ui::write_line("Connecting to " + c.address + "...");
                // The check runs before a client exists, so an address it throws on causes no
                // request; the "Connecting to" line is already out by then.
                network::check_peer_address(c.address);
                network::connect_peer(network::node_api_client(network::local_api_url(c.port)), c.address);
                ui::write_line("Connected to " + c.address);
            },
            [](const PeersCommands::Disconnect& c) {
                ui::write_line("Disconnecting from " + c.address + "...");
                network::check_peer_address(c.address);
                network::disconnect_peer(network::node_api_client(network::local_api_url(c.port)), c.address);
                ui::write_line("Disconnected from " + c.address);
            },
        },
        command.command);
}

void ping(const NetworkCommands::Ping& c) {
    ui::write_line("Pinging " + c.address + "...");
    // The time is a fraction of milliseconds shown to two decimals, so 12.3456 prints as 12.35ms.
    const double ms = network::tcp_ping(c.address);
    ui::write_line(fmt::format("Reply from {}: time={:.2f}ms", c.address, ms));
}

void ports(const NetworkCommands::Ports& c) {
    // Without a role the ports of a validator are checked.
    const std::vector<network::PortStatus> list = network::check_role_ports(c.role.value_or("validator"));
    if (c.json) {
        print_network_json(json_array_of(list));
    } else {
        ui::write_out(network::format_port_summary(list) + "\n");
    }
}

void sync(const NetworkCommands::Sync& c) {
    const network::SyncStatus status = network::fetch_sync_status(network::local_api_url(c.port));
    if (c.json) {
        print_network_json(status.to_json());
    } else {
        ui::write_out(network::format_sync_status(status) + "\n");
    }
}

}  // namespace

// The overloads have no generic fallback, so a new alternative in the variant fails to compile
// until it gets a handler here.
void handle_network(const NetworkCommands& command) {
    std::visit(
        overloaded{
            [](const NetworkCommands::Diagnostics& c) { diagnostics(c); },
            [](const NetworkCommands::Peers& c) { peers(c.command); },
            [](const NetworkCommands::Ping& c) { ping(c); },
            [](const NetworkCommands::Ports& c) { ports(c); },
            [](const NetworkCommands::Sync& c) { sync(c); },
            [](const NetworkCommands::ExternalIp&) {
                const auto endpoints = network::settings::endpoints_from_environment();
                ui::write_line("External IP: " + network::get_external_ip(endpoints));
            },
            [](const NetworkCommands::LocalIp&) { ui::write_line("Local IP: " + network::get_local_ip()); },
        },
        command.command);
}

}  // namespace karvo::cli
