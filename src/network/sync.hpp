// The local node's sync state through its REST interface: its latest height and its peer count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace karvo::network {

struct SyncStatus {
    bool is_synced = false;
    std::uint64_t current_height = 0;
    std::optional<std::uint64_t> target_height;
    std::uint64_t blocks_behind = 0;
    double progress = 0.0;  // 0.0 to 1.0
    std::optional<std::uint64_t> eta_seconds;
    std::optional<double> blocks_per_second;
    std::uint64_t sync_peers = 0;

    // Every key in declaration order, absent values as null; progress always a floating number.
    Json to_json() const;
};

// GET <base>/testnet/latest/height (a 2xx answer with one JSON unsigned integer) and
// GET <base>/testnet/peers/count (0 unless a 2xx answer with one), with a client of its own.
// The node knows only its own height, so the status is always synced. Throws KarvoError::Network
// "Failed to fetch height: …" or "Failed to parse height: …" (a non-2xx answer:
// "Failed to parse height: API returned error: <status>").
SyncStatus fetch_sync_status(const std::string& base_url);

// The "Sync Status" block; every line ends with a line feed.
std::string format_sync_status(const SyncStatus& status);

// The remaining time of a sync: 59 -> "59s", 125 -> "2m 5s", 3600 -> "1h 0m", 86400 -> "1d 0h".
std::string format_eta(std::uint64_t seconds);

}  // namespace karvo::network
