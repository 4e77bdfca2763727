/*
 * Lists, counts, connects and disconnects peers through the node's REST interface, and renders
 * them as JSON or a text table. A fetched body passes through parse_peer_list, which accepts the
 * whole list or throws at the first bad element. The count has an endpoint of its own and falls
 * back to the length of the list. Both peer actions share one POST helper, and transport errors
 * and refusals become KarvoError with a prefix for the operation.
 */
#include "network/peers.hpp"

#include <array>

#include "base/error.hpp"
#include "base/printable.hpp"
#include "base/socket_address.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "ui/columns.hpp"

namespace karvo::network {

namespace {

constexpr std::string_view kPeersPath = "/testnet/peers/all";
constexpr std::string_view kCountPath = "/testnet/peers/count";

// Widths and alignments in the order of the cells that format_peer_table passes; the array size
// ties the two together.
constexpr std::array<ui::Column, 5> kColumns = {{{25, ui::Align::Left},
                                                 {5, ui::Align::Right},
                                                 {10, ui::Align::Right},
                                                 {10, ui::Align::Right},
                                                 {12, ui::Align::Right}}};

[[noreturn]] void parse_failure(std::string_view why) {
    throw KarvoError::network("Failed to parse peers: " + decode_error(why));
}

// The parts in which connecting and disconnecting differ. The views point at string literals, so
// they outlive the call.
struct PeerAction {
    std::string_view path;            // "/testnet/peers/connect/"
    std::string_view request_failed;  // "Failed to connect to peer: "
    std::string_view refused;         // "Failed to connect: "
};

// Appends `address` to the path as it stands, without encoding; check_peer_address is a separate
// call. A request that gets no response and one that the node turns down carry different prefixes.
void post_peer_action(const NodeApiClient& client, const PeerAction& action, std::string_view address) {
    http::Response response;
    try {
        response = client.client.post(client.url(action.path) + std::string(address));
    } catch (const http::Error& e) {
        throw KarvoError::network(std::string(action.request_failed) + e.message());
    }
    if (response.success()) return;
    // The node's body is the reason shown. It may hold any bytes, hence the lossy conversion.
    throw KarvoError::network(std::string(action.refused) + utf8_lossy(response.body));
}

// Covers C0, DEL and C1. 0xA0, the no-break space, is left to the white space test.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

// Each key is present in every object; a missing connected_since is written as null.
Json PeerInfo::to_json() const {
    Json j = Json::object();
    j["address"] = address;
    j["peer_id"] = json_opt(peer_id);
    j["direction"] = direction == PeerDirection::Inbound ? "inbound" : "outbound";
    j["block_height"] = json_opt(block_height);
    j["latency_ms"] = json_opt(latency_ms);
    j["connected_since"] = connected_since ? Json(rfc3339(*connected_since)) : Json(nullptr);
    j["bytes_sent"] = bytes_sent;
    j["bytes_received"] = bytes_received;
    j["version"] = json_opt(version);
    j["is_syncing"] = is_syncing;
    return j;
}

std::vector<PeerInfo> parse_peer_list(std::string_view body) {
    // Comes before parsing, so a body with bad bytes is reported as such and not as a syntax
    // error.
    if (!is_valid_utf8(body)) parse_failure("invalid UTF-8");
    Json list;
    try {
        list = Json::parse(body);
    } catch (const Json::exception& e) {  // a parse error, or a number out of range (out_of_range)
        parse_failure(json_error_text(e));
    }
    if (!list.is_array())
        parse_failure("expected an array of socket addresses, found " + std::string(list.type_name()));
    std::vector<PeerInfo> peers;
    peers.reserve(list.size());
    // The index is kept for the messages: it counts from 0, so a bad second entry is "element 1".
    // One bad entry rejects the whole list.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        if (!item.is_string())
            parse_failure("element " + std::to_string(i) + ": expected a string, found " + item.type_name());
        const std::string& text = item.get_ref<const std::string&>();
        const auto address = SocketAddress::parse(text);
        if (!address)
            parse_failure("element " + std::to_string(i) + ": " + std::string(SocketAddress::PARSE_ERROR) +
                          ": " + debug_quote(text));
        PeerInfo peer;
        // Stores the parsed address written out again, not the node's own spelling. The list holds
        // addresses only, so the other fields keep their defaults.
        peer.address = address->to_string();
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::vector<PeerInfo> fetch_peers(const NodeApiClient& client) {
    http::Response response;
    try {
        response = client.client.get(client.url(kPeersPath));
    } catch (const http::Error& e) {
        throw KarvoError::network("Failed to fetch peers: " + e.message());
    }
    if (!response.success()) throw KarvoError::network("API returned error: " + response.status_line());
    return parse_peer_list(response.body);
}

// Costs a second request when the count endpoint answers without success.
std::uint64_t fetch_peer_count(const NodeApiClient& client) {
    http::Response response;
    try {
        response = client.client.get(client.url(kCountPath));
    } catch (const http::Error& e) {
        throw KarvoError::network("Failed to fetch peer count: " + e.message());
    }
    // Any unsuccessful status leads to counting the full list, and errors from then on carry
    // fetch_peers' wording. A transport error above does not fall back, nor does a successful
    // answer with an unreadable body.
    if (!response.success()) return fetch_peers(client).size();
    std::string error;
    const auto count = parse_json_unsigned(response.body, error);
    if (!count) throw KarvoError::network("Failed to parse peer count: " + error);
    return *count;
}

// Throws unless `address` can stand as one path segment: "/" would start another, "?" and "#"
// would end the path, and "%" would begin an escape. ".." is refused anywhere, so "a..b" fails
// too.
void check_peer_address(std::string_view address) {
    // "" and "." are refused with "..": the HTTP layer resolves a dot segment away, and the node
    // would be given the collection's own path instead of a peer.
    bool unsafe = address.empty() || address == "." || address.find_first_of("/?#%") != std::string_view::npos ||
                  address.find("..") != std::string_view::npos;
    if (!unsafe) {
        const auto points = utf8_code_points(address);
        // Text that yields no code points optional is refused; the loop below then runs over an
        // empty string.
        unsafe = !points;
        for (char32_t cp : points.value_or(std::u32string()))
            unsafe = unsafe || is_control(cp) || is_unicode_white_space(cp);
    }
    // Quoted through debug_quote because the refused text may hold control characters.
    if (unsafe) throw KarvoError::network("Invalid address: " + debug_quote(std::string(address)));
}

// Returns normally only when the node answers with success; the response body is then ignored.
void connect_peer(const NodeApiClient& client, std::string_view address) {
    post_peer_action(
        client, {"/testnet/peers/connect/", "Failed to connect to peer: ", "Failed to connect: "}, address);
}

void disconnect_peer(const NodeApiClient& client, std::string_view address) {
    post_peer_action(
        client, {"/testnet/peers/disconnect/", "Failed to disconnect from peer: ", "Failed to disconnect: "},
        address);
}

// Each line, the last included, ends with a line break. With no peers the result is still the
// count of 0, the headings and the rule.
std::string format_peer_table(const std::vector<PeerInfo>& peers) {
    auto row = [](std::array<std::string, 5> cells) { return ui::table_row(kColumns, cells) + "\n"; };
    std::string out = "Connected Peers: " + std::to_string(peers.size()) + "\n";
    out += row({"ADDRESS", "DIR", "HEIGHT", "LATENCY", "SYNCING"});
    out += repeat("─", 70) + "\n";
    for (const PeerInfo& p : peers) {
        // Height and latency are optional and show "-" when absent, so a known height of 0 prints
        // as "0". Peers from parse_peer_list carry an address alone and show the defaults
        // elsewhere.
        out += row({p.address, p.direction == PeerDirection::Inbound ? "IN" : "OUT",
                    p.block_height ? std::to_string(*p.block_height) : "-",
                    p.latency_ms ? std::to_string(*p.latency_ms) + " ms" : "-", p.is_syncing ? "yes" : "no"});
    }
    return out;
}

}  // namespace karvo::network
