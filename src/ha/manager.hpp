// The pair manager of one machine: built afresh from ha.toml by every `ha` command that acts on the
// pair, it bundles one copy of the configuration per concern, the heartbeat parts that the daemon
// start creates, and the role, state and counters that the status report shows. Nothing of it
// outlives the command. Log lines have the target karvo_ha; every failure is an HaError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/host.hpp"
#include "base/ip_address.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/failover.hpp"
#include "ha/fencing.hpp"
#include "ha/heartbeat.hpp"
#include "ha/peer_heard.hpp"
#include "ha/promotion.hpp"
#include "ha/sync.hpp"
#include "ha/types.hpp"
#include "ha/upgrade.hpp"
#include "ha/vip.hpp"

namespace karvo::ha {

// The pair as one command sees it (`ha status`).
struct HaStatus {
    std::string pair_name;
    HaRole local_role = HaRole::Master;
    HaState state = HaState::Normal;
    NodeHealth local_health;
    NodeHealth remote_health;
    std::optional<IpAddress> vip;
    bool vip_owned = false;
    std::optional<SystemTime> last_sync;
    std::optional<std::uint64_t> sync_lag;
    std::uint64_t uptime_secs = 0;
    std::uint32_t failover_count = 0;
    std::optional<SystemTime> last_failover;
    // The promotion marker of this host, when one stands: it runs as the master since then, whatever
    // ha.toml says (local_role is master and last_failover its time), or it cannot be read (`at`
    // absent: the configured role stays). Not part of the JSON, whose keys are fixed.
    struct Promoted {
        std::filesystem::path marker;
        std::optional<SystemTime> at;
        std::string error;
        HaRole configured = HaRole::Slave;  // the role in ha.toml
    };
    std::optional<Promoted> promoted;

    // The members in this order, both healths complete.
    Json to_json() const;
};

// Whether `ip addr show` output names `address` as one of the interface's own: each inet/inet6
// address (before its "/") compared as an address, so 10.0.0.10 does not make 10.0.0.1 owned.
bool vip_in_ip_output(std::string_view ip_output, const IpAddress& address);

// Whole seconds from `from` to `to`, 0 when the clock reads earlier than `from`.
std::uint64_t whole_seconds_between(SystemTime from, SystemTime to);

// What a promotion that started this host's node did with the virtual IP, for the caller to
// report: keepalived's answer to the reload (keepalived method), or why the address was not taken
// (the staged file's rename, `ip addr add`).
struct PromotionResult {
    std::optional<KeepalivedReload> reload;
    std::optional<std::string> vip_not_taken;  // the error's display text
};

// Where this host keeps what the HA commands leave behind; fixed in the product, tests point them
// elsewhere.
struct HaPaths {
    std::filesystem::path keepalived_dir{VipManager::KEEPALIVED_DIR};
    std::filesystem::path state_dir{PROMOTION_DIR};  // promotion markers
    std::filesystem::path run_dir{PEER_HEARD_DIR};   // when the daemon last heard its peer
};

class HaManager {
public:
    // No I/O, no log line.
    explicit HaManager(HaConfig config, HaPaths paths = {});
    HaManager(const HaManager&) = delete;
    HaManager& operator=(const HaManager&) = delete;

    // The daemon start: heartbeat sender and receiver, keepalived when the VIP is enabled, the
    // continuous sync on a slave with sync enabled. The first failure ends it; what was started
    // keeps running.
    void start();
    // The daemon stop, in order: sender, receiver, sync, keepalived. Each task is asked to end by
    // its flag and awaited once.
    void stop();

    // The status report: live checks of this host, the manager's records.
    HaStatus get_status(const host::Reader& reader = host::Reader()) const;
    // `ha sync`: one run on a slave, recorded as the last sync.
    void manual_sync(bool full);

    // `ha promote`: refused on a master (InvalidState, nothing logged or run). First what needs this
    // host alone (a peer entry that does not name this host, root, a node unit that can start, the
    // pair's lever lock (take_lever_lock), the VIP's checks and keepalived's file staged, the
    // promotion marker and the sync lock), so that a failure there leaves both hosts as they were;
    // then fences the peer, takes the virtual IP, starts the node, then role master, state normal,
    // one more failover. A failure to take the VIP after the fence does not stop the start: it is
    // returned, with keepalived's answer to the reload (a reload that failed or ran to its limit
    // leaves the VIP where it was), for the caller to report. The first other failure ends it with
    // role slave and state failover; a failure before the local start, or a signal before the fence,
    // removes this run's marker and staged file, and undoes nothing else; a failed start logs
    // FailoverManager::warn_not_started_after_fence first. From the fence's command to the end of
    // the start the end signals are held (HeldSignals), the first said in one line ("<signal>
    // held: the promotion ends once the local start has been asked"): one that came meanwhile ends
    // a failed fence at once (its marker and staged file gone), and otherwise the run once it has
    // reported.
    PromotionResult promote();
    // `ha demote`: refused on a slave; takes the pair's lever lock, releases the virtual IP, stops the node, standby, role
    // slave, then the WARN that no node of the pair may run now (FailoverManager::warn_no_node_left).
    // Starts no continuous sync: the one-shot command would end it at once (the HA daemon runs
    // it). Returns keepalived's answer to the reload, as promote() does.
    std::optional<KeepalivedReload> demote();
    // `ha failover`: FailoverManager::execute (the pair's lever lock, then the steps from the role
    // this host has); the counters and the role switch whatever the outcome.
    FailoverResult manual_failover(bool force);
    // `ha upgrade`: checks the node id and the version first (both go into the peer's command
    // lines: HaError::UpgradeFailed with the check's error), then the pair's lever lock, then the
    // run with state Upgrading.
    UpgradeReport upgrade(const std::string& version);

    HaConfig config;
    SyncManager sync;
    FailoverManager failover;
    FencingManager fencing;
    UpgradeManager upgrader;
    VipManager vip;
    std::optional<HeartbeatSender> heartbeat_sender;
    std::optional<HeartbeatReceiver> heartbeat_receiver;
    SystemTime started_at;
    std::uint32_t failover_count = 0;
    std::optional<SystemTime> last_failover;
    HaRole role;
    HaState state = HaState::Normal;

private:
    HaPaths paths_;
};

}  // namespace karvo::ha
