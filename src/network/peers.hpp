// The local node's peers through its REST interface: the list, the count, connecting and
// disconnecting one, and the peer table of `network peers list`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "network/node_api.hpp"

namespace karvo::network {

enum class PeerDirection { Inbound, Outbound };

struct PeerInfo {
    std::string address;
    std::optional<std::string> peer_id;
    PeerDirection direction = PeerDirection::Outbound;
    std::optional<std::uint64_t> block_height;
    std::optional<std::uint64_t> latency_ms;
    std::optional<SystemTime> connected_since;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::optional<std::string> version;
    bool is_syncing = false;

    // Every key in declaration order, absent values as null.
    Json to_json() const;
};

// The body of the peer list: a JSON array of numeric socket addresses, each made a PeerInfo with
// its address in the standard form ("[::1]:4130"). Throws KarvoError::Network
// "Failed to parse peers: <description>".
std::vector<PeerInfo> parse_peer_list(std::string_view body);

// GET <base>/testnet/peers/all. Throws KarvoError::Network "Failed to fetch peers: …",
// "API returned error: <status>" or "Failed to parse peers: …".
std::vector<PeerInfo> fetch_peers(const NodeApiClient& client);

// GET <base>/testnet/peers/count; a non-2xx answer counts the peer list instead. Throws
// KarvoError::Network "Failed to fetch peer count: …", "Failed to parse peer count: …" or an
// error of fetch_peers.
std::uint64_t fetch_peer_count(const NodeApiClient& client);

// An address that may go into the request path: not empty, not ".", and none of "/", "?", "#",
// "%", "..", white space, control characters or bytes that are not UTF-8, which would change the
// request. Throws
// KarvoError::Network "Invalid address: <address debug-quoted>".
void check_peer_address(std::string_view address);

// POST <base>/testnet/peers/connect/<address> (disconnect/<address>) without a body; the address
// goes in as typed. Throws KarvoError::Network "Failed to connect to peer: …" or
// "Failed to connect: <answer body>" (and the disconnect forms).
void connect_peer(const NodeApiClient& client, std::string_view address);
void disconnect_peer(const NodeApiClient& client, std::string_view address);

// "Connected Peers: N", the header row, a rule of 70 "─" and one row per peer; every line ends
// with a line feed. Column widths are minimums counted in characters.
std::string format_peer_table(const std::vector<PeerInfo>& peers);

}  // namespace karvo::network
