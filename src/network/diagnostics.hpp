// `network diagnostics`: the host's network as a node on it sees it, condensed into a score, and
// the two address look-ups that `network external-ip` and `network local-ip` offer on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "network/settings.hpp"

namespace karvo::network {

struct LatencySample {
    std::string target;  // the label, not the address
    std::optional<std::uint64_t> latency_ms;

    Json to_json() const;
};

struct NetworkDiagnostics {
    std::optional<std::string> local_ip;
    std::optional<std::string> external_ip;
    bool behind_nat = true;
    bool dns_working = false;
    bool internet_connected = false;
    bool node_api_reachable = false;
    std::optional<bool> p2p_port_open;  // never found out: always absent
    std::vector<LatencySample> latency_samples;
    std::uint8_t health_score = 0;
    std::vector<std::string> issues;

    Json to_json() const;
};

// The address the services report for this host, each service tried in turn with 5 seconds; an
// answer counts only when it is 2xx and its trimmed body reads as an IP address (returned in its
// standard form). Throws KarvoError::Network "Failed to determine external IP".
std::string get_external_ip(const settings::Endpoints& endpoints);

// Every step in order; a failed step is a finding, never an error.
NetworkDiagnostics run_network_diagnostics(const std::string& api_url, const settings::Endpoints& endpoints);

// Sets behind_nat from the addresses, then the issues and the score from the findings.
void score_findings(NetworkDiagnostics& record, const std::string& api_url);

// "Excellent" (90 to 100), "Good" (70 to 89), "Fair" (50 to 69) or "Poor".
std::string_view score_label(std::uint8_t score);

// The text report; every line ends with a line feed.
std::string format_network_diagnostics(const NetworkDiagnostics& record);

}  // namespace karvo::network
