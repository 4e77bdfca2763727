/*
 * Asks the node for its latest height and its peer count and turns them into a status record,
 * which can be rendered as JSON or as text. The two requests are not equal: without a height there
 * is no status and the caller gets an exception, while a peer count that cannot be had becomes 0.
 * Both go through one client made for the call.
 */
#include "network/sync.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "network/node_api.hpp"

namespace karvo::network {

namespace {

std::uint64_t peer_count_or_zero(const NodeApiClient& client) {
    try {
        const http::Response response = client.client.get(client.url("/testnet/peers/count"));
        if (!response.success()) return 0;
        std::string error;
        // The parser wants a place for its error text; it is dropped because a bad body counts as
        // 0 here.
        return parse_json_unsigned(response.body, error).value_or(0);
    } catch (const http::Error&) {
        return 0;
    }
}

}  // namespace

Json SyncStatus::to_json() const {
    Json j = Json::object();
    j["is_synced"] = is_synced;
    j["current_height"] = current_height;
    j["target_height"] = json_opt(target_height);
    j["blocks_behind"] = blocks_behind;
    j["progress"] = progress;
    j["eta_seconds"] = json_opt(eta_seconds);
    j["blocks_per_second"] = json_opt(blocks_per_second);
    j["sync_peers"] = sync_peers;
    return j;
}

SyncStatus fetch_sync_status(const std::string& base_url) {
    const NodeApiClient client = node_api_client(base_url);
    // Declared outside the try block so that the checks below can read it; only the request itself
    // is reported as a failed fetch.
    http::Response response;
    try {
        response = client.client.get(client.url("/testnet/latest/height"));
    } catch (const http::Error& e) {
        throw KarvoError::network("Failed to fetch height: " + e.message());
    }
    // An error page whose body happens to be a number is no height.
    if (!response.success())
        throw KarvoError::network("Failed to parse height: API returned error: " + response.status_line());
    std::string error;
    const auto height = parse_json_unsigned(response.body, error);
    if (!height) throw KarvoError::network("Failed to parse height: " + error);

    SyncStatus status;
    // No target height is known, so these are fixed values, and target, speed and ETA stay absent.
    status.is_synced = true;
    status.current_height = *height;
    status.blocks_behind = 0;
    status.progress = 1.0;
    // Asked last: a failed height has thrown by now, which saves the second request.
    status.sync_peers = peer_count_or_zero(client);
    return status;
}

std::string format_sync_status(const SyncStatus& s) {
    std::string out = "Sync Status\n" + repeat("═", 11) + "\n\n";
    out += fmt::format("Status:  {}\n", s.is_synced ? "✓ Synced" : "⟳ Syncing");
    out += fmt::format("Height:  {}\n", s.current_height);
    if (s.target_height) out += fmt::format("Target:  {}\n", *s.target_height);
    // Records from fetch_sync_status have is_synced set and skip this block.
    if (!s.is_synced) {
        out += fmt::format("Behind:  {} blocks\n", s.blocks_behind);
        // progress is a fraction, so 0.4567 prints as 45.7%.
        out += fmt::format("Progress: {:.1f}%\n", s.progress * 100.0);
        if (s.blocks_per_second) out += fmt::format("Speed:   {:.1f} blocks/sec\n", *s.blocks_per_second);
        if (s.eta_seconds) out += fmt::format("ETA:     {}\n", format_eta(*s.eta_seconds));
    }
    out += fmt::format("Peers:   {} syncing\n", s.sync_peers);
    return out;
}

std::string format_eta(std::uint64_t seconds) { return format_duration(seconds); }

}  // namespace karvo::network
