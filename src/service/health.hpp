// Health of one node: its unit, its REST interfaces, its P2P and consensus ports, its memory and
// the node data disk. The JSON form of HealthReport is what `karvo health --json` prints for fleet
// tools on other hosts; `karvo health --quiet` is keepalived's track script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace karvo::service {

struct HealthCheck {
    std::string name;
    bool passed = false;
    std::string message;
    std::optional<std::uint64_t> latency_ms;

    static HealthCheck pass(std::string name, std::string message);
    static HealthCheck fail(std::string name, std::string message);

    // latency_ms is left out when absent.
    Json to_json() const;
};

struct HealthReport {
    std::string id;
    bool healthy = false;  // every check passed
    std::vector<HealthCheck> checks;
    std::string timestamp;  // RFC 3339 in UTC with "+00:00"

    Json to_json() const;
};

Json to_json(const std::vector<HealthReport>& reports);

// Checks the node `node_id` of config.toml (loaded anew), enabled or not. Throws the KarvoError of
// Config::load, or KarvoError::Config "Node <id> not found in config"; every probe failure is a
// check of the report instead.
HealthReport check_node_health(const std::string& node_id);

// curl against http://127.0.0.1:<port>/health; named "REST API". Never throws.
HealthCheck check_http_health(std::uint16_t port);
// The verdict on curl's status code text and how curl ended: 2xx and 3xx pass when curl succeeded
// (a body cut short or stalled is "Incomplete answer (curl exit status <n>)"), "000" is a refused
// connection.
HealthCheck http_check_from_code(std::uint16_t port, std::string_view code, const ExitStatus& curl_status,
                                 std::uint64_t latency_ms);

// A TCP connect to 127.0.0.1:<port>, given 2 seconds. Never throws.
HealthCheck check_tcp_port(const std::string& name, std::uint16_t port);

// The Memory check from the unit's current memory; more than 16 GiB fails.
HealthCheck memory_check(std::optional<std::uint64_t> memory_bytes);
// The Disk check from `df -h` output: the use figure of the first data line that has one.
HealthCheck disk_check_from_df(std::string_view df_output);

}  // namespace karvo::service
