/*
 * Ties a background collector and the HTTP server together through one shared state, then serves
 * on the calling thread.
 */
#include "monitor/metrics.hpp"

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "monitor/collector.hpp"
#include "monitor/label.hpp"
#include "monitor/server.hpp"
#include "monitor/snapshot.hpp"

namespace karvo::monitor {

void start_metrics_server(const MonitorConfig& config, const std::optional<std::string>& node, unsigned io_threads) {
    // An empty `node` still counts as given and is used as it stands.
    const std::string label = node ? *node : resolve_node_label();
    auto state = std::make_shared<MetricsState>(label, now_utc());

    Collector collector(label);
    // The closure owns its copy of the collector; mutable lets collect() change that copy between
    // rounds.
    BackgroundCollector background(state, std::chrono::seconds(config.collection_interval_secs),
                                   [collector]() mutable { return collector.collect(); });

    const std::string address = std::string(kListenAddress) + ":" + std::to_string(config.prometheus_port);
    log::info("karvo_monitor::metrics", "Starting metrics server on " + address);

    ServerLimits limits;
    // Includes the calling thread: 4 asks for three more, and 0 is raised to 1.
    limits.threads = io_threads;
    MetricsServer server(state, kListenAddress, config.prometheus_port, limits);
    server.run();
    // run() returns only when stopped, which nothing here does.
    throw KarvoError::io(IoError::custom("Server error: the server stopped"));
}

}  // namespace karvo::monitor
