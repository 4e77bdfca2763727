// Data synchronisation of a pair: the slave pulls the node's data, keys and configuration from its
// peer with rsync over ssh (or runs the operator's own command), once for `ha sync` or every
// `interval_secs` in the HA daemon's continuous sync task, which also measures how many blocks this
// machine is behind. Log lines have the target karvo_ha::sync; every failure is an HaError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/run_flag.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "ha/config.hpp"
#include "ha/guarded.hpp"
#include "ha/promotion.hpp"
#include "ha/types.hpp"

namespace karvo::ha {

// The node REST interface, on 127.0.0.1 for this machine and on the peer's host for the other.
inline constexpr std::uint16_t NODE_REST_PORT = 3030;
// A peer that accepts the connection and never answers must not hold up a round for ever.
inline constexpr std::chrono::seconds HEIGHT_QUERY_LIMIT{5};

// GET http://<host>:<port>/testnet/latest/height, the body a JSON unsigned 64-bit integer (the status
// is not looked at). HaError::Network "Failed to query block height: <cause>" or "Failed to parse
// block height: <cause>".
std::uint64_t query_block_height(const std::string& host, std::uint16_t port);
using HeightQuery = std::function<std::uint64_t(const std::string& host, std::uint16_t port)>;

// A sync entry as a local path: every "{node_id}" replaced, then a leading "~" expanded.
std::string local_sync_path(const std::string& entry, const std::string& node_id);
// The -e text: "ssh -p <port> -i <key> -o BatchMode=yes", the key in single quotes (a quote in it
// doubled, rsync's rule) when it holds a blank or a quote, since rsync splits the text at blanks.
std::string rsync_remote_shell(const NodeConnectionConfig& peer);
// rsync -az --delete [--update] -e <shell> --info=progress2 [--exclude=<excluded>] <user>@<host>:<L>
// <parent of L>/
std::vector<std::string> rsync_argv(const NodeConnectionConfig& peer, const std::string& local_path, bool full,
                                    const std::string& excluded = {});

// Where the rsync entry at `local_path` meets the node's keys folder `keys_folder`: when the entry is
// that folder or a folder above it (where the walks of the two names end alike, keys::identify_folder:
// a link of root's on the way counts, and so does a folder not made yet), the keys folder's path on
// the peer as the entry names it, and the anchored rsync pattern that leaves it out of the entry's
// transfer (empty when the entry is the keys folder itself: nothing else is transferred). Absent
// otherwise.
struct KeysPlace {
    std::string peer;
    std::string excluded;

    bool operator==(const KeysPlace&) const = default;
};
std::optional<KeysPlace> keys_place(const std::string& local_path, const std::filesystem::path& keys_folder);
// Whether the entry at `local_path` lies beneath the node's keys folder `keys_folder` (the folder
// itself not counted), by where the walks of the names end, as keys_place judges.
bool lies_in_keys_folder(const std::string& local_path, const std::filesystem::path& keys_folder);
// Where the entry at `local_path` carries the node's key set: keys_place of the keys folder; else,
// for a node whose keys folder is not the default one (`default_folder`, /var/lib/karvo/<id>/keys,
// which the entries of `ha init` name), keys_place of the default folder, the entry standing for
// the keys folder wherever it lies: the set is pulled from that same path on the peer, and the
// default folder is left out of the entry's own transfer.
std::optional<KeysPlace> entry_keys_place(const std::string& local_path,
                                          const std::filesystem::path& keys_folder,
                                          const std::filesystem::path& default_folder);
// The --rsync-path of every pull of the keys folder `place`: the peer's rsync run where root's walk
// of `place` ends (a link followed only when root owns it), as the owner of that folder (setpriv
// with the owner's groups), so that a root login reads the master's keys with the owner's rights
// and no more; another login reads as itself.
std::string rsync_path_as_owner(const std::string& place);
// The pull of the master's key set into root's staging `staging` (0700, made before, its mode never
// changed: no -p; what rsync makes there is 0700 or 0600): rsync -rl --chmod=D700,F600 --timeout=60
// --max-size=<MAX_KEY_FILE_BYTES> -e <shell> --rsync-path=<as owner> with filters that take what
// stands at the top of <place>/, links as links, not their .replaced- copies nor karvo's
// temporaries, and its subfolders without what they hold. With `followed`, the key files among
// them that came as links, pulled again with -rL (read as the owner).
std::vector<std::string> rsync_key_set_argv(const NodeConnectionConfig& peer, const std::string& place,
                                            const std::filesystem::path& staging,
                                            const std::vector<std::string>& followed = {});
// The subfolders of the keys folder, as the other entries sync: rsync -az --delete [--update] ...
// --rsync-path=<as owner> --info=progress2 --from0 --exclude-from=<left_out> --filter=+ /*/
// --filter=- /* <user>@<host>:<place>/ ./, run in the keys folder as the walk opened it: by its
// path, root's rsync would follow a link that the folder's owner put in its place since.
// `left_out` holds the anchored names, NUL-ended, of every file at the top of the standby's folder,
// which the step neither replaces nor removes.
std::vector<std::string> rsync_key_subfolders_argv(const NodeConnectionConfig& peer, const std::string& place,
                                                   bool full, const std::filesystem::path& left_out);

// One run for a machine configured by `config` (its peer is the other table), under the sync lock
// `lock` that the caller took, without the checks it guards. The parents of the entries are made
// first; then the node's keys folder (where the node reads its keys, keys::node_keys_folder; its
// runtime file looked for beside `runtime_file` where given) travels as a key set: an entry that
// lies in it is skipped (WARN "<entry> lies in node <id>'s keys folder <folder>, which travels as
// its key set"), an entry that carries it (entry_keys_place) leaves it out of its transfer, and
// where none does, WARN "no sync entry covers node <id>'s keys folder <folder>: the standby holds no
// spare key" (the custom method always). The master's set is pulled on its own into root's staging
// (rsync_key_set_argv, within SSH_LIMIT: HaError::Io past it), read as the master folder's owner,
// each staged file proven this run's own regular file, and put in place as every writer of a
// node's keys does (keys::place_node_keys under the folder's lock): the key files once one of
// their bytes differ, the standby's key files of other bytes kept as <name>.replaced-<stamp> (WARN
// "Took the master's <names>; kept the standby's as <kept names>"), any other file that differs as
// it is (a link as a link), nothing removed but what a new private key sets aside. A set that
// cannot be carried fails the run once the other entries are done (HaError::SyncFailed, naming the
// folder): the master's set empty or missing while the standby's folder holds a file ("the master's
// <path> holds no file; the standby's copy is kept", "the master has no <path>; the standby's copy
// is kept"), its rsync failing, the standby's folder unreachable (a link of the service user's
// there) or a placement refused. When `watch` stops (the marker or the daemon's stop), the rsync or
// custom command under way is stopped (SIGTERM to its group, SIGKILL 5 s later), or none is started
// (the watch is asked just before each start), and the run ends there: false. True when the run
// went through. Each child ends with karvo, even a karvo killed with SIGKILL, and holds the lock
// open for as long as it and whatever it started live: a pull never goes on unlocked, and a
// promotion waits for the last of them.
bool run_sync(const HaConfig& config, bool full, MarkerWatch& watch, FileLock& lock,
              const std::optional<std::filesystem::path>& runtime_file = std::nullopt);

// What the continuous sync task shares with its manager.
struct SyncShared {
    RunFlag running;
    Guarded<std::optional<SystemTime>> last_sync;
    Guarded<std::optional<std::uint64_t>> sync_lag;
};

// One round of the continuous sync, then the two heights and the lag. It pulls only under the sync
// lock (taken without waiting), on a host that ha.toml names the slave, with no promotion marker
// (`marker`), this host's node known to be stopped and the marker watched; else WARN "Sync skipped:
// <why>" ("another karvo run holds <lock>", "cannot watch for <marker>: <error>" ...). A run that the stop of
// the task or the marker's arrival ends logs INFO "Sync run stopped" and records nothing. Never throws for a
// failed run.
void continuous_sync_round(const HaConfig& config, SyncShared& shared, const HeightQuery& height,
                           const std::filesystem::path& marker);
// The task body: rounds until the flag is found clear, `interval` apart (a clear wakes the pause).
void continuous_sync_loop(HaConfig config, std::chrono::seconds interval, std::shared_ptr<SyncShared> shared,
                          HeightQuery height, std::filesystem::path marker);

class SyncManager {
public:
    // `state_dir`: where promotions leave their marker (PROMOTION_DIR; tests point it elsewhere).
    explicit SyncManager(HaConfig config,
                         std::filesystem::path state_dir = std::filesystem::path(PROMOTION_DIR));
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    const HaConfig& config() const { return config_; }

    // One run, full or incremental (--update), under the sync lock (waiting up to 10 s: SyncFailed
    // with the lock's text). It refuses (SyncFailed) on a host ha.toml names the master, while a
    // promotion marker stands (promoted_refusal, also when one appears during the run, which stops
    // it), and, with rsync, unless this host's node unit is known to be stopped: `rsync --delete`
    // under a live node corrupts its data ("karvo-<id> is running on this host; stop it before
    // syncing", or "cannot tell whether karvo-<id> is running on this host: <cause>").
    void run_sync_command(bool full) const;

    // Starts the task; refuses a master (HaError::InvalidState), does nothing when one runs.
    void start_continuous_sync(HaRole current_role);
    // Clears the flag, which also stops a run under way, waits for the task and logs "Continuous
    // sync stopped", also when no task ran.
    void stop_continuous_sync();
    bool has_task() const { return task_.has_value(); }

    std::optional<SystemTime> last_sync() const { return shared_->last_sync.get(); }
    std::optional<std::uint64_t> sync_lag() const { return shared_->sync_lag.get(); }
    void record_sync(SystemTime at) { shared_->last_sync.set(at); }

    // Test seam: how the continuous sync asks a node for its height.
    void set_height_query(HeightQuery query) { height_ = std::move(query); }

private:
    HaConfig config_;
    std::filesystem::path state_dir_;
    std::shared_ptr<SyncShared> shared_;
    std::optional<Thread> task_;
    HeightQuery height_;
};

}  // namespace karvo::ha
