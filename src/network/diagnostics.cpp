/*
 * Probes the host's network one step after another, collects the findings in a NetworkDiagnostics
 * record, and derives a score and a list of issues from them. Failed probes leave an absent or
 * false value in the record and a debug log line at most, so a run goes on to its end. Scoring has
 * to come after the probes, and both the JSON and the text form only read the finished record.
 */
#include "network/diagnostics.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/ip_address.hpp"
#include "base/log.hpp"
#include "base/socket_address.hpp"
#include "base/tcp_connect.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "network/dns.hpp"
#include "network/local_ip.hpp"
#include "network/node_api.hpp"

namespace karvo::network {

namespace {

constexpr std::string_view kDiagnosticsLog = "karvo_network::diagnostics";
// Bounds each request or connect by itself, not the whole run: three silent latency targets alone
// can take 3 × 5 = 15 s.
constexpr std::chrono::seconds kProbeTimeout{5};

struct LatencyTarget {
    std::string_view label;
    std::string_view address;
};

// Numeric addresses keep name resolution out of the measurement, so these samples can succeed
// while DNS is down.
constexpr std::array<LatencyTarget, 3> kLatencyTargets = {
    {{"Cloudflare DNS", "1.1.1.1:53"}, {"Google DNS", "8.8.8.8:53"}, {"Quad9 DNS", "9.9.9.9:53"}}};

http::Client probe_client() { return http::Client(http::Options{.total_timeout = kProbeTimeout}); }

// Any answer counts, a redirect too: following it could only turn an answer into a failure.
http::Client reachability_client() {
    return http::Client(http::Options{.total_timeout = kProbeTimeout, .max_redirects = 0});
}

// Whether any HTTP answer came, whatever its status.
bool answers(const http::Client& client, http::Method method, const std::string& url) {
    try {
        // The response is dropped: a 404 or 500 gives true just as a 200 does, and only an
        // http::Error gives false.
        client.send({.method = method, .url = url});
        return true;
    } catch (const http::Error& e) {
        log::debug(kDiagnosticsLog, url + ": " + e.message());
        return false;
    }
}

// Times a TCP connect. An unparsable address, a refused connect and an expired deadline all give
// the same empty result.
std::optional<std::uint64_t> latency_to(std::string_view address) {
    const auto target = SocketAddress::parse(address);
    if (!target) return std::nullopt;
    const ConnectOutcome outcome = connect_with_deadline(*target, kProbeTimeout);
    if (!outcome.connected()) return std::nullopt;
    // The cast truncates: 12.9 ms becomes 12, and a connect under 1 ms becomes 0, which still
    // counts as a sample.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed).count());
}

std::string_view mark(bool ok) { return ok ? "✓" : "✗"; }

}  // namespace

Json LatencySample::to_json() const {
    Json j = Json::object();
    j["target"] = target;
    j["latency_ms"] = json_opt(latency_ms);
    return j;
}

// health_score and issues are copied as they stand, so score_findings must have run on the record
// first.
Json NetworkDiagnostics::to_json() const {
    Json j = Json::object();
    j["local_ip"] = json_opt(local_ip);
    j["external_ip"] = json_opt(external_ip);
    j["behind_nat"] = behind_nat;
    j["dns_working"] = dns_working;
    j["internet_connected"] = internet_connected;
    j["node_api_reachable"] = node_api_reachable;
    j["p2p_port_open"] = json_opt(p2p_port_open);
    j["latency_samples"] = json_array_of(latency_samples);
    j["health_score"] = health_score;
    j["issues"] = issues;
    return j;
}

std::string get_external_ip(const settings::Endpoints& endpoints) {
    // The first acceptable answer wins, so the order of the list is the order of preference.
    for (const std::string& url : endpoints.external_ip_urls) {
        const http::Client client = probe_client();
        http::Response response;
        try {
            response = client.get(url);
        } catch (const http::Error& e) {
            log::debug(kDiagnosticsLog, url + ": " + e.message());
            continue;
        }
        if (!response.success() || !is_valid_utf8(response.body)) continue;
        // A captive portal's page answered with 200 is no address of this host.
        if (const auto ip = IpAddress::parse(trim(response.body))) return ip->to_string();
        log::debug(kDiagnosticsLog, url + ": the answer is not an IP address");
    }
    // Reached when every service failed or gave an unusable answer, and also when the list is
    // empty.
    throw KarvoError::network("Failed to determine external IP");
}

NetworkDiagnostics run_network_diagnostics(const std::string& api_url, const settings::Endpoints& endpoints) {
    NetworkDiagnostics d;
    try {
        d.local_ip = get_local_ip();
    } catch (const KarvoError& e) {
        log::debug(kDiagnosticsLog, e.message());
    }
    try {
        d.external_ip = get_external_ip(endpoints);
    } catch (const KarvoError& e) {
        log::debug(kDiagnosticsLog, e.message());
    }

    const std::vector<dns::NameServer> servers = dns::public_name_servers();
    const dns::LookupResult lookup = dns::lookup_ip(endpoints.dns_test_name, servers);
    d.dns_working = lookup.ok();
    if (!lookup.ok())
        log::debug(kDiagnosticsLog, "DNS look-up of " + endpoints.dns_test_name + ": " + lookup.error);

    d.internet_connected = answers(reachability_client(), http::Method::Head, endpoints.probe_url);

    const http::Client node = reachability_client();
    // The plain URL is asked only when /health gave no answer at all; a 404 from /health already
    // counts as reachable. Trailing slashes are cut so that the path does not become "//health".
    d.node_api_reachable =
        answers(node, http::Method::Get, std::string(without_trailing_slashes(api_url)) + "/health") ||
        answers(node, http::Method::Get, api_url);

    // A target that fails still gets its entry, so the report shows a row for each.
    for (const LatencyTarget& target : kLatencyTargets)
        d.latency_samples.push_back({std::string(target.label), latency_to(target.address)});

    score_findings(d, api_url);
    return d;
}

// Works on the record alone, without any network access, so findings filled in by hand can be
// scored too. Each finding takes off a fixed amount independently of the others: DNS down behind
// NAT gives 100 - 30 - 5 = 65, "Fair".
void score_findings(NetworkDiagnostics& d, const std::string& api_url) {
    // Only two known and textually equal addresses mean no NAT; if either look-up failed, the host
    // counts as behind NAT.
    d.behind_nat = !(d.local_ip && d.external_ip && *d.local_ip == *d.external_ip);
    // Lets the same record be scored again without doubling its issues.
    d.issues.clear();
    int score = 100;
    if (!d.dns_working) {
        d.issues.emplace_back("DNS resolution is not working");
        score -= 30;
    }
    if (!d.internet_connected) {
        d.issues.emplace_back("No internet connectivity");
        score -= 40;
    }
    if (!d.node_api_reachable) {
        d.issues.push_back("Node API not reachable at " + api_url);
        score -= 20;
    }
    std::uint64_t sum = 0, count = 0;
    for (const LatencySample& s : d.latency_samples) {
        if (!s.latency_ms) continue;
        sum += *s.latency_ms;
        ++count;
    }
    // Only answered samples enter the average: 300, none and 900 give 1200 / 2 = 600, an issue.
    // Without any answer nothing is deducted, and count > 0 prevents a division by zero. The
    // division drops the fraction, so 1001 / 2 = 500 is not over the limit.
    if (count > 0 && sum / count > 500) {
        d.issues.push_back(fmt::format("High average latency: {} ms", sum / count));
        score -= 10;
    }
    if (d.behind_nat) {
        d.issues.emplace_back("Node is behind NAT - may affect P2P connectivity");
        score -= 5;
    }
    // All deductions together make 105, so the score can reach -5, which the cast would turn into
    // 251 without the clamp.
    d.health_score = static_cast<std::uint8_t>(score > 0 ? score : 0);
}

std::string_view score_label(std::uint8_t score) {
    // The thresholds must be tested from the highest down, since a score of 95 passes each of
    // them.
    if (score >= 90) return "Excellent";
    if (score >= 70) return "Good";
    if (score >= 50) return "Fair";
    return "Poor";
}

std::string format_network_diagnostics(const NetworkDiagnostics& d) {
    // 19 is the number of characters in the title, so the rule is as wide as the text.
    std::string out = "Network Diagnostics\n" + repeat("═", 19) + "\n\n";
    out += "Local IP:     " + d.local_ip.value_or("Unknown") + "\n";
    out += "External IP:  " + d.external_ip.value_or("Unknown") + "\n";
    out += fmt::format("Behind NAT:   {}\n\n", d.behind_nat ? "Yes" : "No");
    out += fmt::format("DNS Resolution:      {}\n", mark(d.dns_working));
    out += fmt::format("Internet Connected:  {}\n", mark(d.internet_connected));
    out += fmt::format("Node API Reachable:  {}\n", mark(d.node_api_reachable));
    // run_network_diagnostics leaves this field absent, so its reports omit the line.
    if (d.p2p_port_open) out += fmt::format("P2P Port Open:       {}\n", mark(*d.p2p_port_open));
    out += "\n";
    if (!d.latency_samples.empty()) {
        out += "Latency Samples:\n";
        for (const LatencySample& s : d.latency_samples) {
            // Any absent latency reads "timeout" here, a refused connect included.
            out += "  " + s.target + ": " +
                   (s.latency_ms ? std::to_string(*s.latency_ms) + " ms" : "timeout") + "\n";
        }
        out += "\n";
    }
    out += fmt::format("Health Score: {}/100 ({})\n", d.health_score, score_label(d.health_score));
    if (!d.issues.empty()) {
        out += "\nIssues Found:\n";
        for (const std::string& issue : d.issues) out += "  ⚠ " + issue + "\n";
    }
    return out;
}

}  // namespace karvo::network
