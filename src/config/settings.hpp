// Built-in settings of the node software's network: where new nodes find their first peers, where the
// operator reads about the node service and where its source code is kept.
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

// The maker's source server, organisation path included: a repository is cloned from
// <base>/<name>.git. The environment variable KARVO_REPOSITORY_BASE_URL replaces it (a mirror, or
// local bare repositories through file://).
inline constexpr std::string_view REPOSITORY_BASE_URL = "https://source.ossinet.network/ossinet";
inline constexpr const char* REPOSITORY_BASE_URL_ENV = "KARVO_REPOSITORY_BASE_URL";

// The repository of the Tindle IDE.
inline constexpr std::string_view TINDLE_REPO = "karvo-tindle";

// Every repository of the maker, in name order.
inline constexpr std::array<std::string_view, 24> MAKER_REPOS = {
    "ci-dashboard",  // CI dashboard
    "context",       // shared context for tools and assistants
    "contracts",     // smart contracts
    "design",        // design system
    "docs",          // documentation
    "governor",      // governance front end
    "homepage",
    "karvo",         // this tool
    TINDLE_REPO,     // the Tindle IDE
    "lunor-vm",      // virtual machine of lunor
    "lunoros",       // node program of lunor
    "messenger",
    "ossinet-cli",      // command-line client
    "ossinet-core",     // the core
    "ossinet-network",  // network SDK
    "pravik",           // the SDK
    "ruk",              // the ruk language
    "ruk-examples",
    "translations",
    "varek-vm",          // virtual machine of varek
    "varekos",           // node program of varek
    "vistrel",           // block explorer
    "wallet",
    "wallet-extension",  // browser wallet
};

inline constexpr std::array<std::string_view, 6> CORE_REPOS = {"ossinet-core", "ruk",          "lunor-vm",
                                                               "varek-vm",     "ossinet-network", "pravik"};
inline constexpr std::array<std::string_view, 7> FRONTEND_REPOS = {"design",    "wallet", "governor", "vistrel",
                                                                   "messenger", "docs",   TINDLE_REPO};

}  // namespace karvo::config::settings
