// The alert rules and the renderings of a snapshot: the figures come from /proc, statvfs and the
// clock of a host that may be odd (a stepped clock, a NaN share, counters near their limits), the
// node id and thresholds from a hand-edited config.toml. Nothing here may crash or overflow.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <limits>

#include "base/json.hpp"
#include "monitor/alerts.hpp"
#include "monitor/dashboard.hpp"
#include "monitor/exposition.hpp"

namespace {

karvo::SystemTime time_from(FuzzedDataProvider& in) {
    // Any time a clock can be set to, 1824 to 2116, however far apart the two readings: the
    // difference of two nanosecond counts of this range cannot overflow.
    constexpr std::int64_t reach = std::int64_t{1} << 62;
    return karvo::SystemTime(std::chrono::nanoseconds(in.ConsumeIntegralInRange<std::int64_t>(-reach, reach)));
}

float share_from(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return in.ConsumeBool() ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        case 2: return in.ConsumeFloatingPointInRange<float>(0.0f, 100.0f);
        default: return in.ConsumeFloatingPoint<float>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo::monitor;
    FuzzedDataProvider in(data, size);

    NodeMetrics m;
    m.block_height = in.ConsumeIntegral<std::uint64_t>();
    m.peer_count = in.ConsumeIntegral<std::uint32_t>();
    m.sync_progress = in.ConsumeBool() ? std::numeric_limits<double>::quiet_NaN() : in.ConsumeFloatingPoint<double>();
    m.memory_usage = in.ConsumeIntegral<std::uint64_t>();
    m.memory_total = in.ConsumeIntegral<std::uint64_t>();
    m.cpu_percent = share_from(in);
    m.disk_usage_percent = share_from(in);
    m.disk_io = {in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                 in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>()};
    m.network_io = {in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                    in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>()};
    m.uptime_secs = in.ConsumeIntegral<std::uint64_t>();
    m.timestamp = time_from(in);

    AlertThresholds t;
    t.min_peers = in.ConsumeIntegral<std::uint32_t>();
    t.disk_percent = in.ConsumeIntegral<std::uint8_t>();
    t.memory_percent = in.ConsumeIntegral<std::uint8_t>();
    t.cpu_percent = in.ConsumeIntegral<std::uint8_t>();
    const karvo::SystemTime now = time_from(in);
    // The whole dashboard is large and slow to build: its label quoting is tried on every input.
    const bool whole_dashboard = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::string node_id = in.ConsumeRemainingBytesAsString();

    // None of this may fail: any exception escapes, and libFuzzer reports it.
    const auto alerts = check_alerts(m, t, [now] { return now; });
    (void)format_alerts_report(alerts);
    for (const auto& a : alerts) (void)karvo::to_pretty_json(a.to_json());
    (void)format_alert_test(m, t, alerts);
    (void)karvo::to_pretty_json(m.to_json());
    (void)format_metrics_text(m, node_id);
    (void)format_prometheus_metrics(m, node_id);
    (void)promql_label_value(node_id);
    if (whole_dashboard) (void)generate_grafana_dashboard(node_id);
    return 0;
}
