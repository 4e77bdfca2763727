/*
 * Judges the health of one node and gathers the findings in a report that can be written as JSON.
 * The service state is asked first, and only an active unit goes on to the HTTP, TCP, memory and
 * disk checks. Running curl or df is kept apart from judging what it printed, so the judgement
 * depends on plain arguments alone. A KarvoError from a status query becomes a failed entry, while
 * a node missing from the configuration throws. The report is healthy only when all its entries
 * passed.
 */
#include "service/health.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/tcp_connect.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "service/status.hpp"

namespace karvo::service {

namespace {

constexpr std::string_view kHealthLog = "karvo_service::health";
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr double kMemoryLimitGib = 16.0;
constexpr const char* kDataDir = "/var/lib/karvo";

using Clock = std::chrono::steady_clock;

}  // namespace

// Leaves the latency unset; a check that measured one sets it on the returned value.
HealthCheck HealthCheck::pass(std::string name, std::string message) {
    return HealthCheck{std::move(name), true, std::move(message), std::nullopt};
}

HealthCheck HealthCheck::fail(std::string name, std::string message) {
    return HealthCheck{std::move(name), false, std::move(message), std::nullopt};
}

// The latency_ms key is left out, not written as null, when no latency was measured.
Json HealthCheck::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["passed"] = passed;
    j["message"] = message;
    if (latency_ms) j["latency_ms"] = *latency_ms;
    return j;
}

Json HealthReport::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["healthy"] = healthy;
    j["checks"] = json_array_of(checks);
    j["timestamp"] = timestamp;
    return j;
}

Json to_json(const std::vector<HealthReport>& reports) { return json_array_of(reports); }

// Judges the status code before curl's exit status: a 2xx or 3xx passes only if curl also finished
// successfully, and another code fails whatever curl's exit status was. The latency is kept for a
// pass only.
HealthCheck http_check_from_code(std::uint16_t port, std::string_view code, const ExitStatus& curl_status,
                                 std::uint64_t latency_ms) {
    const auto failed = [&](const KarvoError& error) {
        return HealthCheck::fail("REST API", fmt::format("Port {} - {}", port, error.message()));
    };
    if (!code.empty() && (code.front() == '2' || code.front() == '3')) {
        // The status line alone is no answer: a node that stalls or drops the connection after it
        // would keep a track script's VIP on a node that cannot serve.
        if (!curl_status.success()) {
            // With no exit code to show, the status's own text stands in for the number.
            const std::string how = curl_status.code() ? fmt::format("curl exit status {}", *curl_status.code())
                                                       : "curl " + curl_status.to_string();
            return failed(KarvoError::service("Incomplete answer (" + how + ")"));
        }
        HealthCheck c = HealthCheck::pass("REST API", fmt::format("Responding on port {}", port));
        c.latency_ms = latency_ms;
        return c;
    }
    // curl prints 000 when it received no HTTP response. An empty code also ends here, as the
    // front() test above is guarded against it.
    return failed(code == "000" ? KarvoError::service("Connection refused")
                                : KarvoError::service("HTTP " + std::string(code)));
}

// The body goes to /dev/null and -w prints the status code, so curl's standard output is the code
// alone. Without -f, curl does not treat an HTTP error such as 503 as its own failure, and the
// code decides. The latency covers the whole curl run, process start included.
HealthCheck check_http_health(std::uint16_t port) {
    const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
    const Clock::time_point start = Clock::now();
    // No proxy reaches this host's loopback, and a proxy's answer would pass for the node's: the
    // request goes direct whatever proxy the environment names (curl reads the lower-case one first).
    const Command cmd{.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url},
                      .timeout = QUERY_LIMIT,
                      .env = {{"no_proxy", "*"}, {"NO_PROXY", "*"}}};
    Output out;
    try {
        out = run(cmd);
    } catch (const IoError& e) {
        return HealthCheck::fail("REST API", fmt::format("Port {} - {}", port, KarvoError::io(e).message()));
    }
    // Must come before the output is read: a curl stopped at the limit has given no result to
    // judge.
    if (out.timed_out) return HealthCheck::fail("REST API", fmt::format("Port {} - {}", port, stopped_at_limit(cmd)));
    const std::string code = utf8_lossy(out.out);
    log::debug(kHealthLog, "Health check " + url + " returned: " + code);
    return http_check_from_code(port, code, out.status, elapsed_ms(start));
}

HealthCheck check_tcp_port(const std::string& name, std::uint16_t port) {
    const ConnectOutcome outcome =
        connect_with_deadline(SocketAddress{IpAddress::v4(127, 0, 0, 1), port}, kConnectTimeout);
    if (outcome.connected()) {
        HealthCheck c = HealthCheck::pass(name, fmt::format("Listening on port {}", port));
        // Whole milliseconds, rounded down: a connect that took 1.9 ms is reported as 1.
        c.latency_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed).count());
        return c;
    }
    return HealthCheck::fail(
        name, fmt::format("Port {} - {}", port,
                          outcome.timed_out ? "connection timed out" : os_error_text(outcome.error)));
}

// An unknown usage passes, so a host that gives no figure does not make the node unhealthy. The
// limit itself passes too: 17179869184 bytes is exactly 16.0, and only more than that fails.
HealthCheck memory_check(std::optional<std::uint64_t> memory_bytes) {
    if (!memory_bytes) return HealthCheck::pass("Memory", "Unable to determine usage");
    const double gib = static_cast<double>(*memory_bytes) / 1073741824.0;
    if (gib > kMemoryLimitGib) return HealthCheck::fail("Memory", fmt::format("High usage: {:.1f} GB", gib));
    return HealthCheck::pass("Memory", fmt::format("{:.1f} GB", gib));
}

// Takes the fifth column of the first usable line after the header. For "/dev/sda1 50G 42G 8G 85%
// /var" the fields split on whitespace, fields[4] is "85%", the sign is stripped and 85 gives a
// passing warning. Lines with fewer than five fields or no number there are skipped.
HealthCheck disk_check_from_df(std::string_view df_output) {
    const std::vector<std::string_view> lines = split_lines(df_output);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> fields;
        std::string_view rest = lines[i];
        while (!rest.empty()) {
            const std::size_t begin = rest.find_first_not_of(" \t\n\r\f\v");
            if (begin == std::string_view::npos) break;
            rest.remove_prefix(begin);
            const std::size_t end = rest.find_first_of(" \t\n\r\f\v");
            fields.push_back(rest.substr(0, end));
            // The last field reaches the end of the line, and remove_prefix with npos would be
            // undefined behaviour.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (fields.size() < 5) continue;
        std::string_view use = fields[4];
        while (!use.empty() && use.back() == '%') use.remove_suffix(1);
        const auto percent = parse_u32(use);
        if (!percent) continue;
        // The higher threshold has to be tested first. 90 and above fails, while 80 to 89 still
        // passes and shows only in the message.
        if (*percent >= 90) return HealthCheck::fail("Disk", fmt::format("Critical: {}% used", *percent));
        if (*percent >= 80) return HealthCheck::pass("Disk", fmt::format("Warning: {}% used", *percent));
        return HealthCheck::pass("Disk", fmt::format("{}% used", *percent));
    }
    return HealthCheck::pass("Disk", "OK");
}

HealthReport check_node_health(const std::string& node_id) {
    const config::Config cfg = config::Config::load();
    const config::NodeInstance* node = cfg.find_node(node_id);
    if (node == nullptr)
        throw KarvoError::config("Node " + config::display_node_id(node_id) + " not found in config");

    HealthReport report;
    report.id = node_id;

    // An error from the status query ends as a failed Service entry, so the caller still gets a
    // report.
    HealthCheck service = [&] {
        try {
            const ServiceStatus status = get_service_status(node_id);
            if (status.state != ServiceState::Active) {
                return HealthCheck::fail("Service", "Service is " + std::string(state_name(status.state)));
            }
            if (status.uptime_secs)
                return HealthCheck::pass("Service", "Running for " + format_duration(*status.uptime_secs));
            return HealthCheck::pass("Service", "Service is running");
        } catch (const KarvoError& e) {
            return HealthCheck::fail("Service", "Failed to check: " + e.message());
        }
    }();
    // Read before the move below, after which the entry belongs to the report.
    const bool service_up = service.passed;
    report.checks.push_back(std::move(service));

    // With the service down the report holds the Service entry alone, so a stopped node does not
    // add a failure for each port.
    if (service_up) {
        const config::Ports& ports = node->ports;
        if (ports.rest_lunor) report.checks.push_back(check_http_health(*ports.rest_lunor));
        if (ports.rest_varek) {
            HealthCheck c = check_http_health(*ports.rest_varek);
            // The check names itself "REST API"; the new name tells the two endpoints apart in the
            // report.
            c.name = "VAREK REST API";
            report.checks.push_back(std::move(c));
        }
        if (ports.p2p_lunor) report.checks.push_back(check_tcp_port("P2P", *ports.p2p_lunor));
        if (ports.p2p_varek) {
            HealthCheck c = check_tcp_port("P2P", *ports.p2p_varek);
            c.name = "VAREK P2P";
            report.checks.push_back(std::move(c));
        }
        if (ports.bft) report.checks.push_back(check_tcp_port("BFT Consensus", *ports.bft));

        try {
            // Asks for the status a second time. A failed query fails the check, whereas a status
            // without a memory figure passes.
            report.checks.push_back(memory_check(get_service_status(node_id).memory_bytes));
        } catch (const KarvoError&) {
            report.checks.push_back(HealthCheck::fail("Memory", "Failed to get memory info"));
        }

        const Command df_cmd{.argv = {"df", "-h", kDataDir}, .timeout = QUERY_LIMIT};
        try {
            const Output df = run(df_cmd);
            // A df stopped at its limit has found nothing out: that is no pass.
            report.checks.push_back(df.timed_out ? HealthCheck::fail("Disk", stopped_at_limit(df_cmd))
                                                 : disk_check_from_df(utf8_lossy(df.out)));
        } catch (const OutputTooLarge& e) {
            // Output over the size limit is a failed check, unlike the IoError below, which
            // passes.
            report.checks.push_back(HealthCheck::fail("Disk", e.message()));
        } catch (const IoError&) {
            report.checks.push_back(HealthCheck::pass("Disk", "Unable to check"));
        }
    }

    // The Service entry is always present, so this never turns true from an empty list.
    report.healthy = true;
    for (const auto& c : report.checks) report.healthy = report.healthy && c.passed;
    report.timestamp = rfc3339(now_utc(), UtcSuffix::PlusZero);
    return report;
}

}  // namespace karvo::service
