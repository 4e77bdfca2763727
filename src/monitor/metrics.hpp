// `monitor start`: the metrics endpoint with its collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace karvo::monitor {

struct MonitorConfig {
    std::uint16_t prometheus_port = 9100;
    std::uint64_t collection_interval_secs = 15;
};

// The address the endpoint listens on: every IPv4 address.
inline constexpr const char* kListenAddress = "0.0.0.0";

// Fixes the node label (`node` when given, else resolve_node_label()), starts the collector,
// logs "Starting metrics server on 0.0.0.0:<port>", binds and serves on `io_threads` threads until
// the process ends. Throws KarvoError::Io "Failed to bind to 0.0.0.0:<port>: <os error text>" when
// the bind fails; the collector then stops at its next wait and holds nothing up.
[[noreturn]] void start_metrics_server(const MonitorConfig& config, const std::optional<std::string>& node,
                                       unsigned io_threads);

}  // namespace karvo::monitor
