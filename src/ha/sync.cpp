#include "ha/sync.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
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
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "base/tree_walk.hpp"
#include "config/config.hpp"
#include "config/system_files.hpp"
#include "ha/child.hpp"
#include "ha/ssh.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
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

namespace {

// The remote side of every pull of the node's keys folder, run by the peer's login shell through
// --rsync-path as `sh -c <this> karvo-keys <folder> <rsync's own arguments>`. A login other than
// root reads as itself, as any rsync would. Root walks <folder> one part at a time as SafeDir walks
// (a link followed only when root owns it, each of a chain judged, forty at most; ".." the parent of
// the folder reached; each folder entered proven the one looked at), stays in the folder it reached
// and runs rsync there, on "./" in place of the folder's name, as the folder's owner with that
// owner's own groups (setpriv): whatever the owner links or swaps in the folder, or at its name, is
// then read with no more rights than the owner has. A part missing is told in rsync's words, which
// the pull reads as a missing folder; every program of it speaks the C locale, whatever the login's,
// since the walk reads what stat says of each part.
constexpr std::string_view kSyncReadAsOwner =
    "LC_ALL=C; export LC_ALL; f=$1; shift; [ \"$(id -u)\" = 0 ] || exec rsync \"$@\"; "
    "say() { printf \"%s\\n\" \"karvo-keys: $*\" >&2; exit 1; }; "
    "case $f in /*) cd / || exit 1;; esac; rest=$f; links=0; "
    "while [ -n \"$rest\" ]; do "
    "part=${rest%%/*}; case $rest in */*) rest=${rest#*/};; *) rest=;; esac; "
    "case $part in \"\"|.) continue;; ..) cd -P .. || exit 1; continue;; esac; "
    "if [ ! -e \"./$part\" ] && [ ! -L \"./$part\" ]; then "
    "say \"\\\"$f\\\" failed: No such file or directory\"; fi; "
    "s=$(stat -c \"%u %d:%i %F\" -- \"./$part\") || exit 1; "
    "owner=${s%% *}; s=${s#* }; ino=${s%% *}; kind=${s#* }; here=$(pwd -P); "
    "case $kind in "
    "\"symbolic link\") "
    "[ \"$owner\" = 0 ] || say \"${here%/}/$part is a symbolic link owned by another user\"; "
    "links=$((links + 1)); "
    "[ \"$links\" -le 40 ] || say \"\\\"$f\\\" failed: Too many levels of symbolic links\"; "
    "t=$(readlink -- \"./$part\") || exit 1; case $t in /*) cd / || exit 1;; esac; rest=$t/$rest;; "
    "directory) cd -P -- \"./$part\" || exit 1; "
    "[ \"$(stat -c %d:%i .)\" = \"$ino\" ] || say \"${here%/}/$part was replaced while it was walked\";; "
    "*) say \"\\\"$f\\\" failed: Not a directory\";; "
    "esac; done; "
    "o=$(stat -c %u .) || exit 1; n=$#; "
    "for a do [ \"$n\" = 1 ] && a=./; set -- \"$@\" \"$a\"; shift; n=$((n - 1)); done; "
    "[ \"$o\" = 0 ] && exec rsync \"$@\"; "
    "u=$(getent passwd \"$o\") || say \"$(pwd -P) is owned by uid $o, who has no account here\"; "
    "g=${u#*:*:*:}; g=${g%%:*}; "
    "exec setpriv --reuid=\"$o\" --regid=\"$g\" --init-groups -- rsync \"$@\"";

// A name as an rsync filter pattern matches it: wildcards escaped, which rsync reads as escapes only
// in a pattern that holds a wildcard.
std::string rsync_literal(const std::string& name) {
    if (name.find_first_of("*?[") == std::string::npos) return name;
    std::string out;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The entry's path without the slashes it may end in, as rsync names it in its messages.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::optional<KeysPlace> keys_place(const std::string& local_path, const std::filesystem::path& keys_folder) {
    // The keys folder itself, or a folder above it on the way down to it, by where the walk of each
    // name ends: a link of root's on the way counts, and so does a folder not made yet.
    const keys::FolderIdentity entry = keys::identify_folder(local_path);
    std::filesystem::path above = keys_folder.lexically_normal();
    while (above.has_relative_path() && !above.has_filename()) above = above.parent_path();
    std::vector<std::string> rel;
    while (keys::identify_folder(above) != entry) {
        if (!above.has_relative_path()) return std::nullopt;
        rel.insert(rel.begin(), above.filename().string());
        above = above.parent_path();
    }
    KeysPlace place;
    place.peer = without_trailing_slashes(local_path);
    // Anchored at the transfer's root: beneath the entry's own name, unless the entry is written
    // with a slash, when rsync sends what the folder holds.
    std::vector<std::string> anchored = rel;
    if (!rel.empty() && !local_path.ends_with('/'))
        anchored.insert(anchored.begin(), std::filesystem::path(place.peer).filename().string());
    for (const std::string& part : anchored) place.excluded += "/" + rsync_literal(part);
    for (const std::string& part : rel) place.peer = (std::filesystem::path(place.peer) / part).string();
    return place;
}

bool lies_in_keys_folder(const std::string& local_path, const std::filesystem::path& keys_folder) {
    // By where the walks end, as keys_place judges: a link of root's into the folder counts too.
    const keys::FolderIdentity keys = keys::identify_folder(keys_folder);
    std::filesystem::path above =
        std::filesystem::path(without_trailing_slashes(local_path)).lexically_normal();
    while (above.has_relative_path()) {
        above = above.parent_path();
        if (keys::identify_folder(above) == keys) return true;
    }
    return false;
}

std::optional<KeysPlace> entry_keys_place(const std::string& local_path,
                                          const std::filesystem::path& keys_folder,
                                          const std::filesystem::path& default_folder) {
    if (std::optional<KeysPlace> place = keys_place(local_path, keys_folder)) return place;
    if (keys::identify_folder(keys_folder) == keys::identify_folder(default_folder)) return std::nullopt;
    // The entry `ha init` writes names the default folder: it stands for the folder the node reads,
    // which the peer holds at the same path.
    std::optional<KeysPlace> place = keys_place(local_path, default_folder);
    if (place) place->peer = keys_folder.string();
    return place;
}

std::string rsync_path_as_owner(const std::string& place) {
    return display_argv({"sh", "-c", std::string(kSyncReadAsOwner), "karvo-keys", place});
}

namespace {

// What every pull of the key set passes: the peer read as the folder's owner, and root's staging
// given modes of its own (no -p: the master's folder mode never reaches the staging folder).
std::vector<std::string> key_set_pull_head(const NodeConnectionConfig& peer, const std::string& place,
                                           std::string_view links) {
    return {"rsync",
            std::string(links),
            "--chmod=D700,F600",
            "--timeout=60",
            "--max-size=" + std::to_string(MAX_KEY_FILE_BYTES),
            "-e",
            rsync_remote_shell(peer),
            "--rsync-path=" + rsync_path_as_owner(place)};
}

}  // namespace

std::vector<std::string> rsync_key_set_argv(const NodeConnectionConfig& peer, const std::string& place,
                                            const std::filesystem::path& staging,
                                            const std::vector<std::string>& followed) {
    std::vector<std::string> argv = key_set_pull_head(peer, place, followed.empty() ? "-rl" : "-rL");
    if (followed.empty()) {
        argv.insert(argv.end(),
                    {"--filter=- /*.replaced-*", "--filter=- /.*.karvo-*",
                     "--filter=- /" + std::string(TEMPORARY_MARKER), "--filter=+ /*/", "--filter=- /*/**"});
    } else {
        argv.emplace_back("--filter=- /*/**");
        for (const std::string& name : followed) argv.push_back("--filter=+ /" + rsync_literal(name));
        argv.emplace_back("--filter=- /*");
    }
    argv.push_back(peer.ssh_user + "@" + peer.host + ":" + place + "/");
    argv.push_back(staging.string() + "/");
    return argv;
}

std::vector<std::string> rsync_key_subfolders_argv(const NodeConnectionConfig& peer, const std::string& place,
                                                   bool full, const std::filesystem::path& left_out) {
    std::vector<std::string> argv{"rsync", "-az", "--delete", "--timeout=60"};
    if (!full) argv.emplace_back("--update");
    argv.insert(argv.end(),
                {"-e", rsync_remote_shell(peer), "--rsync-path=" + rsync_path_as_owner(place),
                 "--info=progress2", "--from0", "--exclude-from=" + left_out.string(), "--filter=+ /*/",
                 "--filter=- /*", peer.ssh_user + "@" + peer.host + ":" + place + "/", "./"});
    return argv;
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
    return fmt::format("ssh -p {} -i {} -o BatchMode=yes {}", peer.ssh_port, rsync_word(key),
                       fmt::join(SSH_WATCHED_OPTIONS, " "));
}

std::vector<std::string> rsync_argv(const NodeConnectionConfig& peer, const std::string& local_path,
                                    bool full, const std::string& excluded) {
    std::vector<std::string> argv{"rsync", "-az", "--delete", "--timeout=60"};
    if (!full) argv.emplace_back("--update");
    argv.emplace_back("-e");
    argv.push_back(rsync_remote_shell(peer));
    argv.emplace_back("--info=progress2");
    if (!excluded.empty()) argv.push_back("--exclude=" + excluded);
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

void warn_keys_not_carried(const std::string& node_id, const std::filesystem::path& keys) {
    log::warn(kSyncLog,
              fmt::format("no sync entry covers node {}'s keys folder {}: the standby holds no spare key",
                          node_id, keys.string()));
}

// How run_sync starts a child: under the sync lock and the watch, with a limit where given, in the
// folder open at a descriptor where given.
using SyncPull =
    std::function<ChildResult(std::vector<std::string>, std::optional<std::chrono::milliseconds>, const SafeDir*)>;

// A temporary of this run's own, or HaError::Io.
template <typename Make>
auto sync_temporary(const Make& make) {
    try {
        return make();
    } catch (const IoError& e) {
        throw HaError::io(e);
    }
}

// The master's key set as it landed in root's staging: the regular files at the top of its keys
// folder (a key's link followed as the folder's owner), the links at other names as links, and
// the names of its subfolders.
struct PulledKeySet {
    PulledKeySet() : staging(sync_temporary([] { return TempDir("karvo-sync-keys"); })) {}

    TempDir staging;
    std::vector<std::string> files;
    std::map<std::string, std::string> links;  // name: the link's text
    std::vector<std::string> subfolders;
    bool missing = false;  // the master has no keys folder there
};

HaError keys_folder_unreachable(const std::filesystem::path& keys_folder, const IoError& e) {
    return HaError::sync_failed("cannot reach the keys folder " + keys_folder.string() + ": " + e.message());
}

// What rsync made in root's staging is this run's own: a file or link of anyone else there was
// not put there by the pull.
void require_staged_own(const struct stat& st, const std::filesystem::path& shown) {
    if (st.st_uid != ::geteuid())
        throw HaError::sync_failed(
            fmt::format("{} is owned by uid {}, not by this run: the staging was tampered with",
                        shown.string(), st.st_uid));
}

// Sorts what stands at `name` of the staging into `set`; returns the name when it is a key's link,
// which the next pull follows.
std::optional<std::string> take_staged(const SafeDir& staged, std::string name, PulledKeySet& set) {
    const std::optional<struct stat> st = staged.stat(name);
    if (!st) return std::nullopt;
    if (S_ISDIR(st->st_mode)) {
        set.subfolders.push_back(std::move(name));
    } else if (S_ISREG(st->st_mode)) {
        set.files.push_back(std::move(name));
    } else if (S_ISLNK(st->st_mode)) {
        require_staged_own(*st, staged.path() / name);
        if (keys::is_node_key_file(name)) return name;
        if (std::optional<std::string> text = staged.link_text(name))
            set.links.emplace(std::move(name), std::move(*text));
    }
    return std::nullopt;
}

// Pulls the master's set into `set`'s staging folder; false when the watch stopped it. A master
// whose set is empty or missing while the standby's folder holds a file (an unmounted disk, a
// reinstall) keeps the standby's copy: HaError::SyncFailed.
bool pull_key_set(const NodeConnectionConfig& peer, const KeysPlace& place,
                  const std::filesystem::path& keys_folder, const SyncPull& pull, MarkerWatch& watch,
                  PulledKeySet& set) {
    // A standby's folder that cannot be written is refused before anything of it is pulled.
    try {
        SafeDir::open(keys_folder);
    } catch (const IoError& e) {
        if (!e.raw_os_error() || !is_not_found_error(*e.raw_os_error())) throw keys_folder_unreachable(keys_folder, e);
    }
    const auto run = [&](const std::vector<std::string>& argv) -> std::optional<ChildResult> {
        if (watch.stop_due()) return std::nullopt;
        log::debug(kSyncLog, "Pulling the master's keys: " + display_argv(argv));
        // A few small files: a peer that stops answering must not hold the run.
        ChildResult r = pull(argv, SSH_LIMIT, nullptr);
        if (r.stopped) return std::nullopt;
        return r;
    };
    const std::optional<ChildResult> r = run(rsync_key_set_argv(peer, place.peer, set.staging.path()));
    if (!r) return false;
    set.missing = !r->success() && r->err.find("\"" + place.peer + "\" failed: No such file or directory") !=
                                       std::string::npos;
    if (!r->success() && !set.missing)
        throw HaError::sync_failed("rsync failed for " + place.peer + ": " + r->err);
    try {
        const SafeDir staged = SafeDir::open(set.staging.path());
        std::vector<std::string> followed;
        for (std::string& name : staged.entries()) {
            if (name == TEMPORARY_MARKER) continue;
            if (std::optional<std::string> link = take_staged(staged, std::move(name), set))
                followed.push_back(std::move(*link));
        }
        if (!followed.empty()) {
            // A key the owner keeps behind a link (on another disk) comes as its bytes, read as the
            // owner: a link to what the owner cannot read fails the set.
            const std::optional<ChildResult> again =
                run(rsync_key_set_argv(peer, place.peer, set.staging.path(), followed));
            if (!again) return false;
            if (!again->success())
                throw HaError::sync_failed("rsync failed for " + place.peer + ": " + again->err);
            for (std::string& name : followed)
                if (take_staged(staged, name, set))
                    throw HaError::sync_failed(
                        fmt::format("the master's {}/{} came as a link", place.peer, name));
        }
    } catch (const IoError& e) {
        throw HaError::io(e);
    }
    std::sort(set.files.begin(), set.files.end());
    if (set.files.empty() && set.links.empty() && sync_keys_hold_a_file(keys_folder)) {
        const std::string kept = "; the standby's copy is kept";
        throw HaError::sync_failed(set.missing ? "the master has no " + place.peer + kept
                                               : "the master's " + place.peer + " holds no file" + kept);
    }
    return true;
}

// Whether the standby's keys folder, open as `folder`, has a subfolder.
bool sync_has_subfolder(const SafeDir& folder) {
    for (const std::string& name : folder.entries()) {
        const std::optional<struct stat> st = folder.stat(name);
        if (st && S_ISDIR(st->st_mode)) return true;
    }
    return false;
}

// The subfolders of the standby's keys folder `folder` as the other entries sync (rsync -az
// --delete), the files at its top left alone: every name there that is no folder is kept out of
// the step, on both sides, so that no master's folder of that name replaces the standby's file
// (WARN naming both). False when the watch stopped it.
bool sync_key_subfolders(const NodeConnectionConfig& peer, const KeysPlace& place,
                         const std::filesystem::path& keys_folder, const SafeDir& folder,
                         const PulledKeySet& pulled, bool full, const SyncPull& pull, MarkerWatch& watch) {
    std::string left_out;
    for (const std::string& name : folder.entries()) {
        const std::optional<struct stat> st = folder.stat(name);
        if (!st || S_ISDIR(st->st_mode)) continue;
        // One NUL-ended pattern each (--from0): a name may hold any byte but NUL and "/".
        left_out += "/" + rsync_literal(name);
        left_out += '\0';
        if (std::find(pulled.subfolders.begin(), pulled.subfolders.end(), name) != pulled.subfolders.end())
            log::warn(kSyncLog, fmt::format("Left out the master's folder {}/{}: the standby's {} is a file",
                                            place.peer, name, (keys_folder / name).string()));
    }
    TempFile list = sync_temporary([] { return TempFile(); });
    list.write(left_out);
    const std::vector<std::string> argv = rsync_key_subfolders_argv(peer, place.peer, full, list.path());
    if (watch.stop_due()) return false;
    log::debug(kSyncLog, "Running rsync in " + keys_folder.string() + ": " + display_argv(argv));
    const ChildResult r = pull(argv, std::nullopt, &folder);
    if (r.stopped) return false;
    if (!r.success()) throw HaError::sync_failed("rsync failed for " + place.peer + ": " + r.err);
    return true;
}

// Puts the pulled set into the standby's keys folder `keys_folder`, reached as SafeDir reaches it
// (root's link followed, the service user's refused), as every writer of a node's keys does
// (keys::place_node_keys under the folder's lock): the key files as one set once one of them
// differs, what they replace kept; each other file that differs as it is, a link as a link.
// Subfolders of the keys folder sync as the other entries do. False when the watch stopped the run.
bool land_key_set(const NodeConnectionConfig& peer, const KeysPlace& place, const std::filesystem::path& keys_folder,
                  const PulledKeySet& pulled, bool full, const SyncPull& pull, MarkerWatch& watch) {
    std::optional<SafeDir> folder;
    const bool brings = !pulled.files.empty() || !pulled.links.empty() || !pulled.subfolders.empty();
    try {
        if (!brings) {
            // Nothing to put there: a folder missing here stays missing.
            try {
                folder.emplace(SafeDir::open(keys_folder));
            } catch (const IoError& e) {
                if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return true;
                throw;
            }
        } else {
            folder.emplace(SafeDir::make_folders(keys_folder, 0700, SafeDir::Owners::OfParent));
        }
    } catch (const IoError& e) {
        throw keys_folder_unreachable(keys_folder, e);
    }
    try {
        if (!pulled.missing && (!pulled.subfolders.empty() || sync_has_subfolder(*folder)) &&
            !sync_key_subfolders(peer, place, keys_folder, *folder, pulled, full, pull, watch))
            return false;
        if (pulled.files.empty() && pulled.links.empty()) return true;
        const FileLock lock = keys::lock_keys_folder(*folder, keys_folder);
        const SafeDir staged = SafeDir::open(pulled.staging.path());
        std::vector<keys::KeySource> key_files;
        std::vector<keys::KeySource> sources;
        std::vector<std::string> taken;
        bool key_differs = false;
        for (const std::string& name : pulled.files) {
            UniqueFd file = staged.open_regular(name);
            struct stat st {};
            if (::fstat(file.get(), &st) != 0) throw IoError::last_os_error();
            require_staged_own(st, pulled.staging.path() / name);
            const bool differs = !folder->holds_bytes_of(name, file.get());
            keys::KeySource source =
                keys::judged_key_source(name, std::move(file), std::filesystem::path(place.peer) / name);
            if (keys::is_node_key_file(name)) {
                key_differs = key_differs || differs;
                if (differs) taken.push_back(name);
                key_files.push_back(std::move(source));
            } else if (differs) {
                taken.push_back(name);
                sources.push_back(std::move(source));
            }
        }
        // The key files go in whole once one differs, so that the account they bring is whole.
        if (key_differs) std::move(key_files.begin(), key_files.end(), std::back_inserter(sources));
        std::vector<std::string> kept;
        if (!sources.empty()) {
            const keys::PlacedKeys placed = keys::place_node_keys(*folder, sources, now_utc());
            for (const std::filesystem::path& k : placed.kept) kept.push_back(k.filename().string());
        }
        for (const auto& [name, text] : pulled.links) {
            if (folder->link_text(name) == text) continue;
            keys::place_folder_link(*folder, name, text);
            taken.push_back(name);
        }
        std::sort(taken.begin(), taken.end());
        if (taken.empty()) return true;
        if (kept.empty()) {
            log::info(kSyncLog, fmt::format("Took the master's {}", fmt::join(taken, ", ")));
        } else {
            log::warn(kSyncLog, fmt::format("Took the master's {}; kept the standby's as {}", fmt::join(taken, ", "),
                                            fmt::join(kept, ", ")));
        }
    } catch (const IoError& e) {
        throw HaError::sync_failed(e.message());
    } catch (const KarvoError& e) {
        throw HaError::sync_failed(e.message());
    }
    return true;
}

// What run_sync does with one entry of `paths`.
struct SyncEntry {
    std::string local;
    std::optional<KeysPlace> keys;  // where it carries the node's key set
    bool skipped = false;           // it lies in the keys folder
};

}  // namespace

bool run_sync(const HaConfig& config, bool full, MarkerWatch& watch, FileLock& lock,
              const std::optional<std::filesystem::path>& runtime_file) {
    const std::string& id = config.pair.node_id;
    const auto pull = [&](std::vector<std::string> argv, std::optional<std::chrono::milliseconds> limit = {},
                          const SafeDir* in = nullptr) {
        // The child's working directory is that folder itself, taken by its descriptor before exec.
        std::optional<std::string> cwd;
        if (in) cwd = fmt::format("/proc/self/fd/{}", in->fd());
        return run_child(Command{.argv = std::move(argv),
                                 .timeout = limit,
                                 .cwd = std::move(cwd),
                                 .stop_fd = watch.stop_fd(),
                                 .ends_with_karvo = true,
                                 .pass_fd = lock.share_with_children()});
    };
    if (!config.sync.method.is_rsync()) {
        warn_keys_not_carried(id, sync_node_keys_folder(id, runtime_file));
        if (watch.stop_due()) return false;
        const ChildResult r = pull({"sh", "-c", *config.sync.method.custom});
        if (r.stopped) return false;
        if (!r.success()) throw HaError::sync_failed("Custom sync command failed: " + r.err);
        return true;
    }
    std::vector<SyncEntry> entries;
    for (const std::string& entry : config.sync.paths) {
        SyncEntry& e = entries.emplace_back();
        e.local = local_sync_path(entry, id);
        std::filesystem::path parent = std::filesystem::path(e.local).parent_path();
        // An entry that holds the default keys folder brings the node's folder: made first, so that
        // its first round already finds the keys where every later one (and the keys commands) will.
        if (keys_place(e.local, config::default_keys_path(id))) parent = config::default_keys_path(id).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            if (!std::filesystem::exists(parent, ec)) {
                std::filesystem::create_directories(parent, ec);
                if (ec) throw HaError::io(IoError::from_errno(ec.value()));
            }
        }
    }
    // Asked once the entries' folders stand: a node folder the sync made is where its keys are.
    const std::filesystem::path keys = sync_node_keys_folder(id, runtime_file);
    bool carried = false;
    for (SyncEntry& e : entries) {
        if (lies_in_keys_folder(e.local, keys)) {
            // rsync would write the node's keys as any file: a dangling link over a key, the older
            // of two keys kept by --update.
            e.skipped = true;
            log::warn(kSyncLog,
                      fmt::format("{} lies in node {}'s keys folder {}, which travels as its key set",
                                  e.local, id, keys.string()));
            continue;
        }
        e.keys = entry_keys_place(e.local, keys, config::default_keys_path(id));
        carried = carried || e.keys.has_value();
    }
    if (!carried) warn_keys_not_carried(id, keys);

    const NodeConnectionConfig& peer = config.peer_of(config.pair.role);
    // A key set that cannot be carried fails the run once the other entries are done: the data and
    // the configuration still come, and the standby's keys stay as they were.
    std::optional<HaError> keys_failure;
    for (const SyncEntry& e : entries) {
        if (e.skipped) continue;
        // The standby's keys are the pair's one spare: they travel as a set of their own.
        std::optional<PulledKeySet> pulled;
        if (e.keys) {
            try {
                if (!pull_key_set(peer, *e.keys, keys, pull, watch, pulled.emplace())) return false;
            } catch (const HaError& failure) {
                if (!keys_failure) keys_failure = failure;
                pulled.reset();
            }
        }
        if (!e.keys || !e.keys->excluded.empty()) {
            const std::vector<std::string> argv =
                rsync_argv(peer, e.local, full, e.keys ? e.keys->excluded : "");
            // Looked at just before each start: a marker that came since the last look stops the
            // run before rsync writes a byte.
            if (watch.stop_due()) return false;
            log::debug(kSyncLog, "Running rsync: " + display_argv(argv));
            const ChildResult r = pull(argv);
            if (r.stopped) return false;
            if (!r.success()) {
                if (keys_failure) log::error(kSyncLog, keys_failure->message());
                throw HaError::sync_failed("rsync failed for " + e.local + ": " + r.err);
            }
        }
        if (pulled) {
            try {
                if (!land_key_set(peer, *e.keys, keys, *pulled, full, pull, watch)) return false;
            } catch (const HaError& failure) {
                if (!keys_failure) keys_failure = failure;
            }
        }
    }
    if (keys_failure) throw *keys_failure;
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
