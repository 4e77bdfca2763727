// The snapshot the endpoint serves and the collector loop that refreshes it.
//
// The collector builds an immutable record (the metrics and the exposition body rendered once from
// them) and publishes it with one atomic pointer swap: it never waits behind a reader, and a reader
// never sees half a snapshot. A generation number beside the pointer lets each I/O thread keep its
// own copy and look at the shared pointer only when the number moved (once per period), so that
// requests on different cores do not contend for one reference count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "monitor/collector.hpp"

namespace karvo::monitor {

struct Snapshot {
    NodeMetrics metrics;
    std::string exposition;  // format_prometheus_metrics(metrics, label)
};

// What the collector and the request handlers share.
class MetricsState {
public:
    // Starts with the zero snapshot stamped `start`.
    MetricsState(std::string node_id, SystemTime start);

    const std::string& node_id() const { return node_id_; }

    // Renders and publishes a new snapshot; the generation moves after the pointer.
    void publish(const NodeMetrics& metrics);

    std::shared_ptr<const Snapshot> load() const { return snapshot_.load(std::memory_order_acquire); }
    // Unique in the process, across states too: a copy keyed by it is never mistaken for another
    // state's snapshot.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    const std::string node_id_;
    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
    // On a cache line of its own: read on every request, written every 15 s.
    alignas(64) std::atomic<std::uint64_t> generation_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The collector's clock: the current time and a wait that ends at the deadline, or early with
// false when the loop is to stop.
struct CollectorClock {
    std::function<SteadyTime()> now;
    std::function<bool(SteadyTime)> wait_until;
};

// Collects and publishes at start + k × interval (k = 0, 1, …) on the steady clock, the first at
// once. Ticks missed while a collection ran long fire at once one after another, and the schedule
// stays where it was set (no drift). A collection that throws keeps the previous snapshot. Returns
// when the clock's wait says stop.
void run_metrics_collector(MetricsState& state, std::chrono::nanoseconds interval,
                           const std::function<NodeMetrics()>& collect, const CollectorClock& clock);

// run_metrics_collector on a thread of its own, never on an I/O thread (it runs programs and asks
// statvfs). The thread is detached: it holds nothing that the end of the process must wait for,
// and stop() only asks it to end at its next wait. Where no thread can be had, the constructor
// throws KarvoError "cannot start the metrics collector: <cause>", before anything is served.
class BackgroundCollector {
public:
    BackgroundCollector(std::shared_ptr<MetricsState> state, std::chrono::nanoseconds interval,
                        std::function<NodeMetrics()> collect);
    ~BackgroundCollector();
    BackgroundCollector(const BackgroundCollector&) = delete;
    BackgroundCollector& operator=(const BackgroundCollector&) = delete;

    void stop();

private:
    struct Control {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };
    std::shared_ptr<Control> control_;
};

}  // namespace karvo::monitor
