#include "ha/sync.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/text.hpp"
#include "base/tree_walk.hpp"
#include "config/config.hpp"
#include "config/system_files.hpp"
#include "ha/child.hpp"
#include "keys/folder.hpp"
#include "service/status.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kSyncLog = "karvo_ha::sync";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
std::string decoder_text(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const std::size_t end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

std::uint64_t parse_height(const std::string& body) {
    SortedJson j;
    try {
        j = SortedJson::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw HaError::network("Failed to parse block height: " + decoder_text(e));
    }
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() == 0) return 0;  // "-0"
    const std::string found = j.is_number_integer() ? "a negative integer"
                              : j.is_number_float() ? "a floating-point number"
                                                    : std::string("a JSON ") + j.type_name();
    throw HaError::network(
        "Failed to parse block height: invalid type: expected an unsigned 64-bit integer, found " + found);
}

// rsync's -e text is split at blanks; single quotes keep a word together, '' stands for one quote.
std::string rsync_word(const std::string& word) {
    if (word.find_first_of(" '\"") == std::string::npos) return word;
    return "'" + replace_all(word, "'", "''") + "'";
}

std::string display_node(const std::string& node_id) { return config::service_name(node_id); }

// The guard against rsync --delete under a live node: absent when rsync may run (the method is the
// operator's own, or the node is known to be stopped), else systemd's answer.
std::optional<service::UnitRunningAnswer> rsync_blocked(const HaConfig& config) {
    if (!config.sync.method.is_rsync()) return std::nullopt;
    service::UnitRunningAnswer a = service::query_service_running(config.pair.node_id);
    if (a.answer == service::UnitRunning::Stopped) return std::nullopt;
    return a;
}

enum class Asker { Round, Command };

// A lock held elsewhere says so itself; any other failure names the lock it was about.
std::string sync_lock_failure(const std::filesystem::path& marker, const IoError& e) {
    if (!e.raw_os_error()) return e.message();
    return "cannot take the sync lock of " + marker.string() + ": " + e.message();
}

std::string watch_failure(const std::filesystem::path& marker, const IoError& e) {
    return "cannot watch for " + marker.string() + ": " + e.message();
}

// Why this host must not pull now, checked under the sync lock; absent when it may.
std::optional<std::string> pull_refusal(const HaConfig& config, const std::filesystem::path& marker,
                                        Asker asker) {
    // The pair files name who pulls: a master demoted in memory keeps data the slave may lack.
    if (config.pair.role == HaRole::Master)
        return std::string("ha.toml names this host the master; only the slave pulls");
    if (std::optional<std::string> promoted = promoted_refusal(marker)) return promoted;
    const auto blocked = rsync_blocked(config);
    if (!blocked) return std::nullopt;
    const std::string unit = display_node(config.pair.node_id);
    if (blocked->answer == service::UnitRunning::Unknown)
        return "cannot tell whether " + unit + " is running on this host: " + blocked->cause;
    return unit + " is running on this host" + (asker == Asker::Command ? "; stop it before syncing" : "");
}

std::optional<FileId> sync_file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_id(st);
}

bool sync_is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether anything but folders lies beneath `keys`, walked as root walks the service user's tree.
// What cannot be looked at counts as holding a file: the peer is then listed first, which only
// ever keeps the standby's copy.
bool sync_keys_hold_a_file(const std::filesystem::path& keys) {
    try {
        const SafeDir folder = SafeDir::open(keys);
        TreeWalk walk(folder.fd(), keys);
        for (TreeWalk::Step step = walk.next(); step != TreeWalk::Step::End; step = walk.next()) {
            if (step != TreeWalk::Step::Entry) continue;
            if (walk.type() != DT_DIR) return true;
            if (walk.enter() == TreeWalk::Entered::NotAFolder) return true;
        }
        return false;
    } catch (const IoError& e) {
        return !(e.raw_os_error() && is_not_found_error(*e.raw_os_error()));
    }
}

}  // namespace

std::optional<std::string> peer_keys_place(const std::string& local_path, const std::filesystem::path& keys) {
    const std::optional<FileId> entry = sync_file_id(local_path);
    if (!entry) return std::nullopt;
    // K itself, or a folder above it on the way down to it, by what the names reach.
    std::filesystem::path above = keys;
    std::filesystem::path rel;
    for (;;) {
        if (sync_file_id(above) == entry) break;
        if (!above.has_relative_path()) return std::nullopt;
        rel = rel.empty() ? above.filename() : above.filename() / rel;
        above = above.parent_path();
    }
    if (!sync_keys_hold_a_file(keys)) return std::nullopt;
    std::string place = rel.empty() ? local_path : (std::filesystem::path(local_path) / rel).string();
    // Named as rsync names it in its refusals: without the slashes an entry may end in.
    while (place.size() > 1 && place.back() == '/') place.pop_back();
    return place;
}

KeysListing read_keys_listing(std::string_view listing) {
    KeysListing out;
    bool place_seen = false;
    for (std::string_view line : split_lines(listing)) {
        // "<mode> <size> <date> <time> <name>", a name with blanks in more words; a line of fewer
        // names no entry.
        const std::vector<std::string_view> words = split_words(line);
        if (words.size() < 5) continue;
        const char type = words[0].front();
        // rsync lists the place first, before all that lies beneath it.
        if (!place_seen) {
            place_seen = true;
            out.link = type == 'l';
        } else if (type != 'd') {
            out.holds_a_file = true;
        }
    }
    return out;
}

std::vector<std::string> rsync_list_argv(const NodeConnectionConfig& peer, const std::string& path) {
    return {"rsync", "--list-only", "-r", "--timeout=60", "-e", rsync_remote_shell(peer),
            peer.ssh_user + "@" + peer.host + ":" + path};
}

std::uint64_t query_block_height(const std::string& host, std::uint16_t port) {
    const std::string url = fmt::format("http://{}:{}/testnet/latest/height", host, port);
    http::Response response;
    try {
        const http::Client client({.total_timeout = std::chrono::milliseconds(HEIGHT_QUERY_LIMIT)});
        response = client.get(url);
    } catch (const http::Error& e) {
        throw HaError::network("Failed to query block height: " + e.message());
    }
    return parse_height(response.body);
}

std::string local_sync_path(const std::string& entry, const std::string& node_id) {
    return expand_tilde(replace_all(entry, "{node_id}", node_id));
}

// A first copy may take hours, so rsync has no limit of its own; a peer that goes silent does not
// hold it: ssh gives up on a connection that is not made within 5 s or whose peer answers no
// keep-alive for a minute, and rsync on a transfer that moves nothing for 60 s.
std::string rsync_remote_shell(const NodeConnectionConfig& peer) {
    const std::string key = expand_tilde(utf8_lossy(peer.ssh_key));
    return fmt::format(
        "ssh -p {} -i {} -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=15 -o ServerAliveCountMax=4",
        peer.ssh_port, rsync_word(key));
}

std::vector<std::string> rsync_argv(const NodeConnectionConfig& peer, const std::string& local_path,
                                    bool full) {
    std::vector<std::string> argv{"rsync", "-az", "--delete", "--timeout=60"};
    if (!full) argv.emplace_back("--update");
    argv.emplace_back("-e");
    argv.push_back(rsync_remote_shell(peer));
    argv.emplace_back("--info=progress2");
    argv.push_back(peer.ssh_user + "@" + peer.host + ":" + local_path);
    // Into the parent, so that rsync makes or updates the last component itself: the copy is L on
    // every run, never L/L. A path without a parent goes to the current directory.
    const std::string parent = std::filesystem::path(local_path).parent_path().string();
    argv.push_back(parent.empty() ? "./" : parent + "/");
    return argv;
}

SyncManager::SyncManager(HaConfig config, std::filesystem::path state_dir)
    : config_(std::move(config)),
      state_dir_(std::move(state_dir)),
      shared_(std::make_shared<SyncShared>()),
      height_(query_block_height) {}

SyncManager::~SyncManager() {
    shared_->running.clear();
    if (task_ && task_->joinable()) task_->join();
}

void SyncManager::run_sync_command(bool full) const {
    const std::filesystem::path marker = promotion_marker(state_dir_, config_.pair.node_id);
    std::optional<FileLock> lock;
    try {
        lock = take_sync_lock(marker, FileLock::DEFAULT_WAIT);
    } catch (const IoError& e) {
        throw HaError::sync_failed(sync_lock_failure(marker, e));
    }
    if (const std::optional<std::string> why = pull_refusal(config_, marker, Asker::Command))
        throw HaError::sync_failed(*why);
    std::optional<MarkerWatch> watch;
    try {
        watch.emplace(marker);
    } catch (const IoError& e) {
        throw HaError::sync_failed(watch_failure(marker, e));
    }
    if (!run_sync(config_, full, *watch, *lock)) {
        // Only the marker's arrival stops a one-off run.
        throw HaError::sync_failed(promoted_refusal(marker).value_or("the run was stopped"));
    }
}

namespace {

// Where the node keeps its keys (keys::node_keys_folder), its runtime file looked for beside
// `runtime_file` where a test names one.
std::filesystem::path sync_node_keys_folder(const std::string& node_id,
                                            const std::optional<std::filesystem::path>& runtime_file) {
    keys::KeysPlaces places;
    if (runtime_file) places.runtime_dir = runtime_file->parent_path();
    try {
        return keys::node_keys_folder(node_id, nullptr, places);
    } catch (const KarvoError& e) {
        throw HaError::sync_failed(e.message());
    }
}

}  // namespace

bool run_sync(const HaConfig& config, bool full, MarkerWatch& watch, FileLock& lock,
              const std::optional<std::filesystem::path>& runtime_file) {
    const std::string& id = config.pair.node_id;
    const std::filesystem::path keys =
        sync_node_keys_folder(id, runtime_file);
    const auto pull = [&](std::vector<std::string> argv,
                          std::optional<std::chrono::milliseconds> limit = {}) {
        return run_child(Command{.argv = std::move(argv),
                                 .timeout = limit,
                                 .stop_fd = watch.stop_fd(),
                                 .ends_with_karvo = true,
                                 .pass_fd = lock.share_with_children()});
    };
    if (!config.sync.method.is_rsync()) {
        if (watch.stop_due()) return false;
        const ChildResult r = pull({"sh", "-c", *config.sync.method.custom});
        if (r.stopped) return false;
        if (!r.success()) throw HaError::sync_failed("Custom sync command failed: " + r.err);
        return true;
    }
    const NodeConnectionConfig& peer = config.peer_of(config.pair.role);
    for (const std::string& entry : config.sync.paths) {
        const std::string local = local_sync_path(entry, config.pair.node_id);
        const std::filesystem::path parent = std::filesystem::path(local).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            if (!std::filesystem::exists(parent, ec)) {
                std::filesystem::create_directories(parent, ec);
                if (ec) throw HaError::io(IoError::from_errno(ec.value()));
            }
        }
        // The standby's keys are the pair's one spare: a master whose folder holds none (an
        // unmounted disk, a reinstall) must not mirror that over them.
        if (const std::optional<std::string> place = peer_keys_place(local, keys)) {
            // The transfer copies the master's place as what it is, a link as a link, unless the
            // entry is the folder itself written with a slash, which rsync follows: so is it listed.
            const bool followed =
                local.ends_with('/') && local.substr(0, local.find_last_not_of('/') + 1) == *place;
            const std::vector<std::string> list = rsync_list_argv(peer, followed ? *place + "/" : *place);
            if (watch.stop_due()) return false;
            log::debug(kSyncLog, "Listing the master's keys: " + display_argv(list));
            // A query, unlike the transfers: a peer that stops answering must not hold the run.
            const ChildResult r = pull(list, SSH_LIMIT);
            if (r.stopped) return false;
            if (!r.success()) {
                if (r.err.find("\"" + *place + "\" failed: No such file or directory") != std::string::npos)
                    throw HaError::sync_failed("the master has no " + *place + "; the standby's copy is kept");
                throw HaError::sync_failed("rsync failed for " + local + ": " + r.err);
            }
            const KeysListing listed = read_keys_listing(r.out);
            // A link would take the place of the standby's folder, and of the keys in it; one link
            // for another leaves the standby's keys where its link led.
            if (listed.link) {
                if (!sync_is_link(*place))
                    throw HaError::sync_failed("the master's " + *place +
                                               " is a link; the standby's copy is kept");
            } else if (!listed.holds_a_file) {
                throw HaError::sync_failed("the master's " + *place + " holds no file; the standby's copy is kept");
            }
        }
        const std::vector<std::string> argv = rsync_argv(peer, local, full);
        // Looked at just before each start: a marker that came since the last look stops the run
        // before rsync writes a byte.
        if (watch.stop_due()) return false;
        log::debug(kSyncLog, "Running rsync: " + display_argv(argv));
        const ChildResult r = pull(argv);
        if (r.stopped) return false;
        if (!r.success()) throw HaError::sync_failed("rsync failed for " + local + ": " + r.err);
    }
    return true;
}

void SyncManager::start_continuous_sync(HaRole current_role) {
    if (current_role == HaRole::Master) throw HaError::invalid_state("slave", "master");
    if (shared_->running.set()) return;
    // An interval beyond what the clock can add is as good as none.
    const std::chrono::seconds interval(std::min<std::uint64_t>(config_.sync.interval_secs, 1ULL << 32));
    // Checked here: an id that can name no marker fails the start, not every round.
    std::filesystem::path marker = promotion_marker(state_dir_, config_.pair.node_id);
    Thread t;
    try {
        t = start_thread(continuous_sync_loop, config_, interval, shared_, height_, std::move(marker));
    } catch (const IoError&) {
        shared_->running.clear();  // no task runs: a later start tries again
        throw;
    }
    // A handle kept from an earlier start is let go without waiting for that task.
    if (task_ && task_->joinable()) task_->detach();
    task_.emplace(std::move(t));
    log::info(kSyncLog, "Continuous sync started");
}

void SyncManager::stop_continuous_sync() {
    shared_->running.clear();
    if (task_) {
        Thread t = std::move(*task_);
        task_.reset();
        if (t.joinable()) t.join();
    }
    log::info(kSyncLog, "Continuous sync stopped");
}

void continuous_sync_round(const HaConfig& config, SyncShared& shared, const HeightQuery& height,
                           const std::filesystem::path& marker) {
    std::optional<FileLock> lock;
    std::optional<std::string> why;
    try {
        // Never waited for: the holder is a promotion, or an `ha sync` that pulls the same data.
        lock = try_sync_lock(marker);
        if (!lock) why = "another karvo run holds " + lock_file_for(marker).string();
    } catch (const IoError& e) {
        why = sync_lock_failure(marker, e);
    }
    if (!why) why = pull_refusal(config, marker, Asker::Round);
    if (why) {
        log::warn(kSyncLog, "Sync skipped: " + *why);
        return;
    }
    // A first copy may outlast systemd's stop time-out, which would kill the daemon with keepalived
    // still running: the stop ends the run, and rsync drops its partial file. A promotion of this
    // host ends it too, before it starts the node. Without the watch nothing is pulled.
    std::optional<MarkerWatch> watch;
    try {
        watch.emplace(marker, shared.running.wake_fd());
    } catch (const IoError& e) {
        log::warn(kSyncLog, "Sync skipped: " + watch_failure(marker, e));
        return;
    }
    try {
        if (!run_sync(config, false, *watch, *lock)) {
            log::info(kSyncLog, "Sync run stopped");
            return;
        }
    } catch (const HaError& e) {
        log::error(kSyncLog, "Sync failed: " + e.message());
        return;
    } catch (const IoError& e) {
        log::error(kSyncLog, "Sync failed: " + HaError::io(e).message());
        return;
    }
    lock.reset();
    shared.last_sync.set(now_utc());
    log::debug(kSyncLog, "Incremental sync completed");
    auto height_of = [&](const std::string& host) -> std::uint64_t {
        try {
            return height(host, NODE_REST_PORT);
        } catch (const HaError&) {
            return 0;
        }
    };
    const std::uint64_t local = height_of("127.0.0.1");
    const std::uint64_t peer = height_of(config.peer_of(config.pair.role).host);
    shared.sync_lag.set(peer > local ? peer - local : 0);
}

void continuous_sync_loop(HaConfig config, std::chrono::seconds interval, std::shared_ptr<SyncShared> shared,
                          HeightQuery height, std::filesystem::path marker) {
    while (shared->running.is_set()) {
        continuous_sync_round(config, *shared, height, marker);
        shared->running.pause(interval);
    }
}

}  // namespace karvo::ha
