#include "ha/manager.hpp"

#include <fmt/format.h>

#include "base/cleanup.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/udp.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/host_load.hpp"
#include "update/version.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kManagerLog = "karvo_ha";
constexpr std::string_view kHeartbeatTarget = "karvo_ha::heartbeat";

Json opt_time(const std::optional<SystemTime>& t) { return t ? Json(rfc3339(*t)) : Json(nullptr); }


}  // namespace

Json HaStatus::to_json() const {
    Json j = Json::object();
    j["pair_name"] = pair_name;
    j["local_role"] = role_name(local_role);
    j["state"] = state_json_name(state);
    j["local_health"] = local_health.to_json();
    j["remote_health"] = remote_health.to_json();
    j["vip"] = vip ? Json(vip->to_string()) : Json(nullptr);
    j["vip_owned"] = vip_owned;
    j["last_sync"] = opt_time(last_sync);
    j["sync_lag"] = json_opt(sync_lag);
    j["uptime_secs"] = uptime_secs;
    j["failover_count"] = failover_count;
    j["last_failover"] = opt_time(last_failover);
    return j;
}

bool vip_in_ip_output(std::string_view ip_output, const IpAddress& address) {
    for (std::string_view line : split_lines(ip_output)) {
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        for (std::size_t w = 0; w + 1 < words.size(); ++w) {
            if (words[w] != "inet" && words[w] != "inet6") continue;
            std::string_view text = words[w + 1];
            text = text.substr(0, text.find('/'));
            if (const auto a = IpAddress::parse(text); a && *a == address) return true;
        }
    }
    return false;
}

std::uint64_t whole_seconds_between(SystemTime from, SystemTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

HaManager::HaManager(HaConfig cfg, HaPaths paths)
    : config(std::move(cfg)),
      sync(config, paths.state_dir),
      failover(config, paths.state_dir),
      fencing(config, paths.run_dir),
      upgrader(config),
      vip(config, paths.keepalived_dir),
      started_at(now_utc()),
      role(config.pair.role),
      paths_(std::move(paths)) {}

void HaManager::start() {
    log::info(kManagerLog, fmt::format("Starting HA daemon as {}", role_name(role)));
    heartbeat_sender.emplace(config);
    heartbeat_receiver.emplace(config);
    const HeartbeatConfig& hb = config.heartbeat;

    // The sender: an ephemeral port, connected to the peer, whose address must be an IP literal.
    UniqueFd out = io_as_ha([] { return udp::bind(*udp::SocketAddress::parse("0.0.0.0:0")); });
    io_as_ha([&] { udp::set_nonblocking(out.get()); });
    const std::string remote_text = fmt::format("{}:{}", config.peer_of(config.pair.role).host, hb.port);
    const std::optional<udp::SocketAddress> remote = udp::SocketAddress::parse(remote_text);
    if (!remote)
        throw HaError::config("Invalid remote address: " + std::string(udp::SocketAddress::PARSE_ERROR));
    io_as_ha([&] { udp::connect(out.get(), *remote); });
    // Where our own heartbeats come from: a peer entry that names this host would hear them.
    const udp::SocketAddress own_sender = io_as_ha([&] { return udp::local_address(out.get()); });
    io_as_ha([&] { heartbeat_sender->start(std::move(out)); });
    log::info(kHeartbeatTarget, "Heartbeat sender started");

    const std::string bind_text = fmt::format("0.0.0.0:{}", hb.port);
    const std::optional<udp::SocketAddress> local = udp::SocketAddress::parse(bind_text);
    if (!local)
        throw HaError::config("Invalid bind address: " + std::string(udp::SocketAddress::PARSE_ERROR));
    UniqueFd in;
    try {
        in = udp::bind(*local);
    } catch (const IoError& e) {
        throw HaError::io("cannot bind the heartbeat port " + bind_text + ": ", e);
    }
    io_as_ha([&] { udp::set_nonblocking(in.get()); });
    // Strangers' datagrams are dropped by the kernel, so that a flood at the port neither costs the
    // daemon a core nor delays the verdict on the peer; the receiver still checks each source.
    try {
        udp::accept_only_from(in.get(), remote->ip);
    } catch (const IoError& e) {
        log::warn(kHeartbeatTarget, std::string("Cannot filter the heartbeat port by sender: ") + e.what());
    }
    // Where a promotion on this host learns that the peer is alive: made before the receiver
    // listens, so that no heartbeat goes unrecorded and a record that cannot be had stops the start.
    const std::filesystem::path heard_file = peer_heard_file(paths_.run_dir, config.pair.node_id);
    std::optional<PeerHeardRecorder> heard;
    try {
        heard.emplace(PeerHeardRecorder::open(heard_file));
    } catch (const IoError& e) {
        throw HaError::io("cannot create " + heard_file.string() + ": ", e);
    }
    heartbeat_receiver->start(std::move(in), remote->ip, own_sender, std::move(heard),
                              TwoNodesCheck{config.pair.node_id, config.peer_of(config.pair.role).host,
                                            heartbeat_sender->node_reading()});
    log::info(kHeartbeatTarget, fmt::format("Heartbeat receiver started on port {}", hb.port));

    if (config.vip.enabled) vip.setup();
    if (role == HaRole::Slave && config.sync.enabled) sync.start_continuous_sync(role);
    log::info(kManagerLog, "HA daemon started successfully");
}

void HaManager::stop() {
    log::info(kManagerLog, "Stopping HA daemon");
    if (heartbeat_sender) {
        heartbeat_sender->stop();
        log::info(kHeartbeatTarget, "Heartbeat sender stopped");
    }
    if (heartbeat_receiver) {
        heartbeat_receiver->stop();
        log::info(kHeartbeatTarget, "Heartbeat receiver stopped");
    }
    sync.stop_continuous_sync();
    if (config.vip.enabled) vip.cleanup();
    log::info(kManagerLog, "HA daemon stopped");
}

HaStatus HaManager::get_status(const host::Reader& reader) const {
    HaStatus s;
    const HostLoad load = read_host_load(reader);
    const SystemTime now = now_utc();
    s.local_health.services_running = node_running(config.pair.node_id);
    s.local_health.memory_percent = load.memory_percent;
    s.local_health.cpu_percent = load.cpu_percent;
    s.local_health.reachable = true;
    s.local_health.last_heartbeat = now;

    if (heartbeat_receiver) {
        if (const std::optional<Heartbeat> hb = heartbeat_receiver->last_heartbeat()) {
            s.remote_health.reachable = true;
            s.remote_health.last_heartbeat = hb->timestamp;
            s.remote_health.services_running = hb->services_running;
            s.remote_health.block_height = hb->block_height;
            s.remote_health.memory_percent = hb->memory_percent;
            s.remote_health.cpu_percent = hb->cpu_percent;
            s.remote_health.disk_percent = hb->disk_percent;
        }
    }

    if (config.vip.enabled) {
        const ChildResult ip = run_child({"ip", "addr", "show", config.vip.interface}, QUERY_LIMIT);
        s.vip_owned = vip_in_ip_output(ip.out, config.vip.address);
        s.vip = config.vip.address;
    }

    s.last_sync = sync.last_sync();
    s.sync_lag = sync.sync_lag();
    s.pair_name = config.pair.name;
    s.local_role = role;
    s.state = state;
    s.uptime_secs = whole_seconds_between(started_at, now_utc());
    s.failover_count = failover_count;
    s.last_failover = last_failover;
    // A promotion outlives its command on disk only: this host has run as the master since.
    if (config::is_valid_node_id(config.pair.node_id)) {
        const std::filesystem::path marker = promotion_marker(paths_.state_dir, config.pair.node_id);
        if (const std::optional<MarkerReading> m = read_promotion_marker(marker)) {
            s.promoted = HaStatus::Promoted{marker, m->at, m->error, config.pair.role};
            if (m->at) {
                s.local_role = HaRole::Master;
                s.last_failover = m->at;
            }
        }
    }
    return s;
}

void HaManager::manual_sync(bool full) {
    if (role == HaRole::Master) throw HaError::invalid_state("slave", "master");
    state = HaState::Syncing;
    log::info(kManagerLog, full ? "Starting full sync" : "Starting incremental sync");
    sync.run_sync_command(full);
    sync.record_sync(now_utc());
    log::info(kManagerLog, full ? "Full sync completed" : "Incremental sync completed");
    state = HaState::Normal;
}

PromotionResult HaManager::promote() {
    if (role == HaRole::Master) throw HaError::invalid_state("slave", "master");
    log::info(kManagerLog, "Promoting slave to master");
    state = HaState::Failover;
    // Each of these once failed after the fence, leaving no node on either host (or fenced this
    // host itself, beside the master).
    fencing.check_peer_is_another_host();
    failover.check_can_start();
    // One lever at a time, taken before keepalived's file, which a demotion's release locks too.
    const FileLock lever = take_lever_lock(failover.marker(), config.pair.node_id);
    VipTakeover takeover = vip.prepare_acquire();
    PromotionMarker promoted = PromotionMarker::take(failover.marker());
    // From the fence's command on, the pair may have no node until this host's starts: a signal
    // (a dropped session, a supervisor's stop) waits for the start; one that came during a fence
    // that failed ends the run there, this run's marker and staged file gone.
    HeldSignals window(fencing.window_limit(), "the promotion ends once the local start has been asked");
    fencing.fence_remote_node();
    // From here on the pair has no node until this host's starts: a node without the VIP still
    // signs, so what keeps the VIP from following is reported once the node runs.
    PromotionResult result;
    try {
        result.reload = takeover.acquire();
    } catch (const HaError& e) {
        result.vip_not_taken = e.message();
    } catch (const IoError& e) {
        result.vip_not_taken = HaError::io(e).message();
    }
    // The node may run from here on: its data must never be pulled over.
    promoted.keep();
    try {
        failover.start_services_as_master();
    } catch (const HaError&) {
        window.release();
        if (result.vip_not_taken)
            log::warn(kManagerLog, "The virtual IP was not taken either: " + *result.vip_not_taken);
        if (result.reload && !result.reload->success()) {
            const std::string_view err = trim(result.reload->err);
            log::warn(kManagerLog, "keepalived did not reload either: " +
                                       (err.empty() ? result.reload->status.to_string() : std::string(err)));
        }
        failover.warn_not_started_after_fence();
        throw;
    }
    window.release();
    role = HaRole::Master;
    state = HaState::Normal;
    ++failover_count;
    last_failover = now_utc();
    log::info(kManagerLog, "Promotion complete, now running as master");
    return result;
}

std::optional<KeepalivedReload> HaManager::demote() {
    if (role != HaRole::Master) throw HaError::invalid_state("master", "slave");
    const FileLock lever = take_lever_lock(failover.marker(), config.pair.node_id);
    log::info(kManagerLog, "Demoting master to slave");
    state = HaState::Failover;
    std::optional<KeepalivedReload> reload;
    if (config.vip.enabled) reload = vip.release_vip();
    failover.stop_services();
    failover.configure_as_slave();
    role = HaRole::Slave;
    state = HaState::Normal;
    log::info(kManagerLog, "Demotion complete, now running as slave");
    // A step-down asked for by name, not a hand-over: it must not read as one.
    failover.warn_no_node_left();
    return reload;
}

FailoverResult HaManager::manual_failover(bool force) {
    log::info(kManagerLog, fmt::format("Manual failover triggered (force={})", force ? "true" : "false"));
    state = HaState::Failover;
    FailoverResult result = failover.execute(force, fencing);
    ++failover_count;
    last_failover = now_utc();
    role = result.to_role;
    state = HaState::Normal;
    return result;
}

UpgradeReport HaManager::upgrade(const std::string& version) {
    // Both go into command lines that the peer's shell runs: "1.0; reboot" would reboot it.
    try {
        config::validate_node_id(config.pair.node_id);
        update::parse_target_version(version);
    } catch (const KarvoError& e) {
        throw HaError::upgrade_failed(e.detail());
    }
    const FileLock lever = take_lever_lock(failover.marker(), config.pair.node_id);
    log::info(kManagerLog, "Starting zero-downtime upgrade to " + version);
    state = HaState::Upgrading;
    UpgradeReport report = upgrader.run_zero_downtime_upgrade(role, version);
    state = HaState::Normal;
    if (report.success) log::info(kManagerLog, "Zero-downtime upgrade complete");
    return report;
}

}  // namespace karvo::ha
