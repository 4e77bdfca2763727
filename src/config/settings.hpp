// Built-in settings of the node software's network: where new nodes find their first peers, where
// the operator reads about the node service, where its source code is kept, and the outside servers
// that installation reaches.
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

// The release server of the node archives (HTTPS, no trailing "/"): "<base>/latest" names the
// current version, "<base>/<version>/<archive>" and "<archive URL>.sha256" hold the archives.
inline constexpr std::string_view RELEASE_BASE_URL = "https://releases.ossinet.network";
// Replaces RELEASE_BASE_URL: an https URL, or http only to a loopback address.
inline constexpr const char* RELEASE_BASE_URL_ENV = "KARVO_RELEASE_BASE_URL";

// The code-hosting service's REST API, whose release records carry karvo and the node components
// (HTTPS, no trailing "/"). Replaced by the environment variable below: an https URL, or http only
// to a loopback address.
inline constexpr std::string_view RELEASE_API_BASE_URL = "https://api.github.com";
inline constexpr const char* RELEASE_API_BASE_URL_ENV = "KARVO_RELEASE_API_URL";

// The installer of the node software's toolchain (the Rust project's rustup script).
inline constexpr std::string_view RUSTUP_INSTALLER_URL = "https://sh.rustup.rs";
// Scheme and host of the GPU vendor's download server; the keyring path below it is fixed.
inline constexpr std::string_view CUDA_REPOSITORY_URL = "https://developer.download.nvidia.com";

// The maker's source repository of one node component.
struct SourceRepo {
    std::string_view name;        // the component
    std::string_view radicle_id;  // "rad:z..."
    std::string_view git_url;     // HTTPS clone URL, ending in "/<name>.git"
    std::string_view binary;      // the executable the build produces
};

inline constexpr std::array<SourceRepo, 3> SOURCE_REPOS = {{
    {"ossinet", "rad:zMASi45ub7Qe4ZE36UT5G6cU4ud8", "https://git.ossinet.network/lunor-varek/ossinet.git", "ossinet"},
    {"lunoros", "rad:zFhhe4deS4F3cw9KTAb8dLcukC7ed", "https://git.ossinet.network/lunor-varek/lunoros.git", "lunoros"},
    {"varekos", "rad:zhDQ7cn5d4gEYkbUrMWeWQLGsCmr", "https://git.ossinet.network/lunor-varek/varekos.git", "varekos"},
}};
// Replaces the git URLs' base: the repositories are then cloned from "<base>/<name>.git" (a URL
// or a local folder of bare repositories).
inline constexpr const char* SOURCE_GIT_BASE_ENV = "KARVO_SOURCE_GIT_BASE";

// The public name the diagnostics resolve to tell whether name resolution works (with port 80,
// as a client about to connect would); its addresses are not used.
inline constexpr const char* DNS_CHECK_HOST = "dns.google";

}  // namespace karvo::config::settings
