#include "monitor/snapshot.hpp"

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "monitor/exposition.hpp"

namespace karvo::monitor {

namespace {

std::shared_ptr<const Snapshot> render(const NodeMetrics& metrics, const std::string& node_id) {
    return std::make_shared<const Snapshot>(Snapshot{metrics, format_prometheus_metrics(metrics, node_id)});
}

std::atomic<std::uint64_t> g_generations{0};

std::uint64_t next_generation() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

MetricsState::MetricsState(std::string node_id, SystemTime start)
    : node_id_(std::move(node_id)),
      snapshot_(render(NodeMetrics::zero(start), node_id_)),
      generation_(next_generation()) {}

void MetricsState::publish(const NodeMetrics& metrics) {
    snapshot_.store(render(metrics, node_id_), std::memory_order_release);
    generation_.store(next_generation(), std::memory_order_release);
}

void run_metrics_collector(MetricsState& state, std::chrono::nanoseconds interval,
                           const std::function<NodeMetrics()>& collect, const CollectorClock& clock) {
    const SteadyTime start = clock.now();
    for (std::uint64_t tick = 0;; ++tick) {
        // Deadlines from the start, not from the last wake-up: a late tick does not shift the rest.
        if (!clock.wait_until(start + interval * tick)) return;
        try {
            state.publish(collect());
        } catch (const std::exception&) {
            // The previous snapshot stays; /health turns STALE once it is old enough.
        }
    }
}

BackgroundCollector::BackgroundCollector(std::shared_ptr<MetricsState> state, std::chrono::nanoseconds interval,
                                         std::function<NodeMetrics()> collect)
    : control_(std::make_shared<Control>()) {
    auto collector = [control = control_, state = std::move(state), interval, collect = std::move(collect)] {
        CollectorClock clock{
            .now = [] { return std::chrono::steady_clock::now(); },
            .wait_until =
                [&control](SteadyTime deadline) {
                    std::unique_lock lock(control->mutex);
                    return !control->cv.wait_until(lock, deadline, [&] { return control->stop; });
                },
        };
        run_metrics_collector(*state, interval, collect, clock);
    };
    try {
        start_thread(std::move(collector)).detach();
    } catch (const IoError& e) {
        // An exporter whose numbers never move would serve zeros as the node's and answer /health
        // "OK" for a minute: no collector, nothing served.
        throw KarvoError::other("cannot start the metrics collector: " + thread_refusal_text(e));
    }
}

BackgroundCollector::~BackgroundCollector() { stop(); }

void BackgroundCollector::stop() {
    {
        std::lock_guard lock(control_->mutex);
        control_->stop = true;
    }
    control_->cv.notify_all();
}

}  // namespace karvo::monitor
