// Built-in settings of the node software's network: where new nodes find their first peers and
// where the operator reads about the node service.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace karvo::config::settings {

// Shown in the Documentation= line of every generated unit.
inline constexpr std::string_view DOCUMENTATION_URL = "https://docs.ossinet.network/karvo";

// Each bootstrap peer as host:port; they all listen on the network's peer port, 4130.
inline constexpr std::array<std::string_view, 2> MAINNET_BOOTSTRAP_PEERS = {
    "boot-1.mainnet.ossinet.network:4130",
    "boot-2.mainnet.ossinet.network:4130",
};
inline constexpr std::array<std::string_view, 2> TESTNET_BOOTSTRAP_PEERS = {
    "boot-1.testnet.ossinet.network:4130",
    "boot-2.testnet.ossinet.network:4130",
};
inline constexpr std::array<std::string_view, 1> CANARY_BOOTSTRAP_PEERS = {
    "boot.canary.ossinet.network:4130",
};
// A dev network has no public peers.
inline constexpr std::span<const std::string_view> DEV_BOOTSTRAP_PEERS = {};

}  // namespace karvo::config::settings
