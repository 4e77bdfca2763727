/*
 * Asks systemctl, date and ps about node units and turns their text into status records. A full
 * query goes in steps: ActiveState, then is-enabled, and for an active unit alone the details,
 * whose start timestamp goes to date and whose PID goes to ps. Failures travel in two ways:
 * get_service_status throws and get_all_status turns the exception into a record, while
 * query_active_state hands back the cause as data for the two running checks. The figures of one
 * record come from separate program runs, so a unit that changes state in between can show a mix.
 */
#include "service/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <variant>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "service/control.hpp"

namespace karvo::service {

namespace {

constexpr std::string_view kStatusLog = "karvo_service::status";

// Indexed by the numeric value of ServiceState, so the order must match the enum. "unknown" has to
// stay last because parse_service_state leaves the last entry out of its search.
constexpr std::array<std::string_view, 7> kStateNames = {"active",       "inactive",  "failed", "activating",
                                                         "deactivating", "reloading", "unknown"};
// Shares its index with kStateNames: a new state needs an entry at the same position in both
// tables.
constexpr std::array<std::string_view, 7> kStateTitles = {"Active",       "Inactive",  "Failed", "Activating",
                                                          "Deactivating", "Reloading", "Unknown"};

// A systemctl query; past the query's limit it has failed.
Output run_query(std::vector<std::string> argv, const StatusQuery& query) {
    const Command cmd{.argv = std::move(argv), .timeout = query.limit};
    Output out = io_as_karvo([&] { return run(cmd); });
    // A timeout comes back as a flag, not as an exception; without this test a cut-off answer
    // would be parsed as a whole one. A non-zero exit is left to the caller.
    if (out.timed_out) throw KarvoError::io(IoError::custom(stopped_at_limit(cmd)));
    return out;
}

// What a helper program printed, absent when it could not run or ran past the limit.
std::optional<std::string> helper_output(std::vector<std::string> argv, const StatusQuery& query) {
    // Uptime and CPU share are extras, so a host without date or ps still gets a status.
    try {
        Output out = run({.argv = std::move(argv), .timeout = query.limit});
        if (out.timed_out) return std::nullopt;
        return utf8_lossy(out.out);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

// `date -d <timestamp> +%s`: the start time in seconds since the epoch, absent when date cannot run
// or does not understand the timestamp.
std::optional<std::uint64_t> epoch_seconds(const std::string& timestamp, const StatusQuery& query) {
    // date ends its number with a line feed and parse_u64 refuses blanks, hence the trim. The exit
    // status is not consulted: a date that rejects the timestamp prints no number, which parses as
    // absent.
    auto out = helper_output({"date", "-d", timestamp, "+%s"}, query);
    return out ? parse_u64(trim(*out)) : std::nullopt;
}

// The ps figure is CPU time over the life of the process, not its load at this moment. A process
// that has ended since its PID was read gives no output and so an absent value.
std::optional<float> cpu_percent_of(std::uint32_t pid, const StatusQuery& query) {
    auto out = helper_output({"ps", "-p", std::to_string(pid), "-o", "%cpu", "--no-headers"}, query);
    return out ? parse_f32(trim(*out)) : std::nullopt;
}

// The answer is the exit code alone, so a unit systemctl does not know reads as not enabled.
// Without `quiet` the output is inherited instead of captured, which bypasses run_query and needs
// its own timeout test.
bool is_enabled(const std::string& unit, const StatusQuery& query) {
    std::vector<std::string> argv{"systemctl", "is-enabled", "--quiet", unit};
    if (query.quiet) return run_query(std::move(argv), query).status.code() == 0;
    const Command cmd{.argv = std::move(argv), .timeout = query.limit};
    const Output out = io_as_karvo([&] { return run_inherit_output(cmd); });
    if (out.timed_out) throw KarvoError::io(IoError::custom(stopped_at_limit(cmd)));
    return out.status.code() == 0;
}

std::uint64_t now_epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

std::string_view state_name(ServiceState state) { return kStateNames[static_cast<std::size_t>(state)]; }
std::string_view state_title(ServiceState state) { return kStateTitles[static_cast<std::size_t>(state)]; }

ServiceState parse_service_state(std::string_view text) {
    std::string word(trim(text));
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "Failed\n" becomes "failed", matches index 2 and gives ServiceState::Failed.
    for (std::size_t i = 0; i + 1 < kStateNames.size(); ++i) {
        if (word == kStateNames[i]) return static_cast<ServiceState>(i);
    }
    return ServiceState::Unknown;
}

Json ServiceStatus::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["running"] = running;
    j["state"] = std::string(state_name(state));
    j["enabled"] = enabled;
    j["uptime_secs"] = json_opt(uptime_secs);
    j["memory_bytes"] = json_opt(memory_bytes);
    j["cpu_percent"] = json_opt_f32(cpu_percent);
    j["pid"] = json_opt(pid);
    j["status_text"] = json_opt(status_text);
    return j;
}

Json to_json(const std::vector<ServiceStatus>& statuses) { return json_array_of(statuses); }

// The map holds views into `show_output`, so whatever outlives the call is copied into a string.
// Lines split at the first '=' only: "StatusText=peers=5" keeps "peers=5". If a key came twice,
// the later line would win.
UnitDetails parse_unit_details(std::string_view show_output) {
    std::map<std::string_view, std::string_view> values;
    for (std::string_view line : split_lines(show_output)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    };

    UnitDetails d;
    if (auto v = value("MainPID")) {
        // systemd reports MainPID 0 for a unit without a main process; that must not reach ps as a
        // PID.
        if (auto pid = parse_u32(*v); pid && *pid != 0) d.pid = pid;
    }
    if (auto v = value("MemoryCurrent"); v && *v != "[not set]") d.memory_bytes = parse_u64(*v);
    // A blank timestamp has to stop here, because GNU date reads a blank date as midnight today
    // and would yield a plausible but wrong uptime.
    if (auto v = value("ActiveEnterTimestamp"); v && !v->empty() && *v != "n/a")
        d.active_enter_timestamp = std::string(*v);
    if (auto v = value("StatusText"); v && !v->empty()) d.status_text = std::string(*v);
    return d;
}

std::uint64_t uptime_from(std::uint64_t started_at, std::uint64_t now) {
    // The comparison guards the unsigned subtraction: 100 and 160 give 60, while 160 and 100 give
    // 0 instead of wrapping.
    return now > started_at ? now - started_at : 0;
}

// The unit is chosen from the exact byte count before rounding, so 1536 gives "1.5 KB" and 1048575
// gives "1024.0 KB", not "1.0 MB".
std::string format_memory(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024ULL * 1024) return fmt::format("{:.1f} KB", b / 1024.0);
    if (bytes < 1024ULL * 1024 * 1024) return fmt::format("{:.1f} MB", b / 1048576.0);
    return fmt::format("{:.1f} GB", b / 1073741824.0);
}

ServiceStatus get_service_status(const std::string& name, const StatusQuery& query) {
    // An invalid id throws here, before any program is started.
    const std::string unit = validated_unit_name(name);

    ServiceStatus status;
    status.id = name;
    // The exit status is not looked at: a systemctl that fails without printing a state leaves
    // Unknown.
    Output state = run_query({"systemctl", "show", unit, "--property=ActiveState", "--value"}, query);
    status.state = parse_service_state(utf8_lossy(state.out));

    // Asked before the early return below, since a stopped unit can still be enabled.
    status.enabled = is_enabled(unit, query);

    status.running = status.state == ServiceState::Active;
    // A unit that is not active costs two program runs instead of up to five, and its details stay
    // absent.
    if (!status.running) return status;

    Output details = run_query(
        {"systemctl", "show", unit, "--property=MainPID,MemoryCurrent,ActiveEnterTimestamp,StatusText"}, query);
    UnitDetails d = parse_unit_details(utf8_lossy(details.out));
    status.pid = d.pid;
    status.memory_bytes = d.memory_bytes;
    status.status_text = std::move(d.status_text);
    if (d.active_enter_timestamp) {
        if (auto started = epoch_seconds(*d.active_enter_timestamp, query)) {
            status.uptime_secs = uptime_from(*started, now_epoch_seconds());
        }
    }
    if (status.pid) status.cpu_percent = cpu_percent_of(*status.pid, query);
    return status;
}

namespace {

// The unit's ActiveState, or why systemctl did not tell it. The query is captured: the HA daemon
// asks once per heartbeat, and a unit that does not exist must not print systemctl's complaint into
// the daemon's log each time; a hung systemctl must not stall that loop for ever.
struct ActiveStateAnswer {
    std::optional<ServiceState> state;  // absent: `cause` says why
    std::string cause;
    bool not_started = false;  // systemctl could not be started at all
};

// The inner try singles out a program that could not be started, which sets `not_started`; the
// outer one catches the KarvoError of an invalid id. Unlike in get_service_status, a non-zero exit
// counts as a failure here.
ActiveStateAnswer query_active_state(const std::string& name) {
    try {
        std::vector<std::string> argv{"systemctl", "show", validated_unit_name(name), "--property=ActiveState",
                                      "--value"};
        const Command cmd{.argv = argv, .timeout = QUERY_LIMIT};
        Output out;
        try {
            out = run(cmd);
        } catch (const IoError& e) {
            return {std::nullopt, KarvoError::io(e).detail(), true};
        }
        // Tested before the exit status, so that the cause names the limit and not the way the
        // stopped program ended.
        if (out.timed_out) return {std::nullopt, stopped_at_limit(cmd), false};
        if (!out.status.success()) {
            const std::string err(trim(utf8_lossy(out.err)));
            return {std::nullopt,
                    display_argv(argv) + " failed (" + out.status.to_string() + ")" + (err.empty() ? "" : ": " + err),
                    false};
        }
        return {parse_service_state(utf8_lossy(out.out)), {}, false};
    } catch (const KarvoError& e) {
        return {std::nullopt, e.detail(), false};
    }
}

}  // namespace

bool is_service_running(const std::string& name) {
    // An absent state compares unequal to Active, so failures give false without a test of their
    // own.
    return query_active_state(name).state == ServiceState::Active;
}

UnitRunningAnswer query_service_running(const std::string& name) {
    const ActiveStateAnswer a = query_active_state(name);
    if (!a.state) return {UnitRunning::Unknown, a.cause, ServiceState::Unknown, a.not_started};
    // A state word that parse_service_state does not know arrives as Unknown and counts as
    // Running, because only these two states show that the unit is down.
    const bool stopped = *a.state == ServiceState::Inactive || *a.state == ServiceState::Failed;
    return {stopped ? UnitRunning::Stopped : UnitRunning::Running, {}, *a.state, false};
}

std::vector<ServiceStatus> get_all_status() {
    // Loaded outside the try, so a broken configuration reaches the caller instead of becoming a
    // record.
    const config::Config cfg = config::Config::load();
    std::vector<ServiceStatus> all;
    all.reserve(cfg.nodes.instances.size());
    for (const auto& node : cfg.nodes.instances) {
        // One try per node keeps a failing unit from hiding the others. Nodes are asked one after
        // another, so the waits for a hung systemctl add up.
        try {
            all.push_back(get_service_status(node.id));
        } catch (const KarvoError& e) {
            log::debug(kStatusLog,
                       "Failed to get status for " + config::display_node_id(node.id) + ": " + e.message());
            ServiceStatus failed;
            failed.id = node.id;
            failed.status_text = "Error: " + e.message();
            all.push_back(std::move(failed));
        }
    }
    return all;
}

}  // namespace karvo::service
