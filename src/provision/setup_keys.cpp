#include "provision/setup_keys.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/system_files.hpp"
#include "keys/key_set.hpp"
#include "ui/output.hpp"

namespace karvo::provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSetupKeysLog = "karvo_wizard::keys";

// Run as the service user with absolute, lexically normal folders as its arguments: for each, one
// line "<device> <inode> <parts not walked> <opened|closed|missing> [<key files>]". The walk goes
// from "/" one part at a time, links followed as the kernel follows them for that user; it ends at
// the first part it cannot enter: a folder it may not enter ends the walk at that folder itself
// (as an open of it by descriptor would), anything else at the folder it stands in, "missing"
// where nothing stands at that part. The key files are named for a folder walked whole. CDPATH
// would turn a `cd` into a search, and a part named "-" into a `cd` back to the last folder.
constexpr std::string_view kLookScript = R"sh(CDPATH=
for p in "$@"; do
    cd / || exit 1
    r=${p#/} at=. look=opened
    while [ -n "$r" ]; do
        part=${r%%/*}
        case $r in */*) next=${r#*/} ;; *) next= ;; esac
        if cd -P -- "./$part" 2>/dev/null; then r=$next; continue; fi
        look=closed
        if [ -d "$part" ]; then at=$part r=$next
        elif ! [ -e "$part" ] && ! [ -L "$part" ]; then look=missing
        fi
        break
    done
    id=$(stat -L -c '%d %i' -- "$at") || exit 1
    n=0 t=$r
    while [ -n "$t" ]; do n=$((n + 1)); case $t in */*) t=${t#*/} ;; *) t= ;; esac; done
    line="$id $n $look"
    if [ $look = opened ]; then
        for k in private.key public.key address validator.key; do [ -e "$k" ] && line="$line $k"; done
    fi
    printf '%s\n' "$line"
done
)sh";

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The last `count` parts of `path`, as a relative path's text; nullopt where it has fewer.
std::optional<std::string> last_parts(const fs::path& path, std::uint64_t count) {
    std::vector<std::string> parts;
    for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
    if (count > parts.size()) return std::nullopt;
    fs::path rest;
    for (std::size_t i = parts.size() - count; i < parts.size(); ++i) rest /= parts[i];
    return rest.generic_string();
}

// Whether another user may see further than this walk: it ended short of the folder at a part that
// stands there (a folder this user may not open, another user's link), not at one that is missing,
// which is missing for everyone.
bool others_may_see_further(const karvo::keys::ReachedFolder& reached) {
    if (reached.identity.rest.empty() || !reached.folder) return false;
    const std::string first = fs::path(reached.identity.rest).begin()->string();
    struct stat st {};
    if (::fstatat(reached.folder->fd(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return !is_not_found_error(errno);
}

// Setup's import of a node's keys, one sudo run as root of kLockKeysScript: the lock that the keys
// commands take on the folder (FileLock::take_folder run as root: "<device>-<inode>.lock" in
// /run/karvo-keys, root's own 0700 folder, made when missing and refused when another user owns it
// or may write it), the device and inode taken as the service user sees the folder, made as that
// user when missing. What that user's stat says is that user's to say: anything but
// "<digits>-<digits>" would take root's lock file out of /run/karvo-keys, through a link of its own,
// and is refused. Held on descriptor 9 of the root shell (`flock -w`, exit 75 when it stays held;
// a lock file that its holder removed on release is let go and the one at the name taken), and
// removed at the end as those runs remove theirs. Everything in the folder is then done as the
// service user (setpriv, its groups), by kPlaceKeysScript, with the lock's descriptor closed.
// Arguments: the user, the folder, the wait in seconds, kPlaceKeysScript, then its own.
constexpr std::string_view kLockKeysScript = R"sh(user=$1 folder=$2 wait=$3 place=$4
shift 4
umask 077
cd / || exit 1
locks=/run/karvo-keys
entry=$(getent passwd -- "$user") || { echo "no user $user" >&2; exit 1; }
gid=$(printf '%s\n' "$entry" | cut -d: -f4)
as_user() { setpriv --reuid="$user" --regid="$gid" --init-groups -- "$@"; }
mkdir -p -- "$locks" || exit 1
[ -d "$locks" ] && ! [ -L "$locks" ] || { echo "$locks is not a folder" >&2; exit 1; }
case $(stat -c '%u %A' -- "$locks") in
    "0 d????w????" | "0 d???????w?") echo "$locks may be written by its group or others" >&2; exit 1 ;;
    "0 d"*) ;;
    *) echo "$locks is owned by another user" >&2; exit 1 ;;
esac
as_user mkdir -p -- "$folder" || exit 1
id=$(as_user stat -L -c '%d-%i' -- "$folder") || exit 1
case $id in
    [0-9]*-[0-9]*) case ${id%%-*}${id#*-} in *[!0-9]*) id= ;; esac ;;
    *) id= ;;
esac
[ -n "$id" ] || { echo "$folder has no device and inode that name a lock" >&2; exit 1; }
lock=$locks/$id.lock
tries=0
while :; do
    { : >>"$lock" && exec 9<"$lock"; } || exit 1
    flock -E 75 -w "$wait" 9 || exit $?
    [ "$(stat -L -c %i /dev/fd/9)" = "$(stat -c %i -- "$lock" 2>/dev/null)" ] && break
    exec 9<&-
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "$lock keeps being replaced" >&2; exit 1; }
done
trap 'rm -f -- "$lock"' EXIT
trap 'exit 1' HUP INT TERM
as_user sh -c "$place" sh "$folder" "$id" "$@" 9<&-
)sh";

// The set placed as keys::place_node_keys places one, by the service user in its folder `$1` (cd'd
// into, and refused when it is no longer the folder that `$2` names by device and inode): `$3` the
// ending of the kept names (".replaced-<stamp>" of replaced_name), then "<name> <bytes> <mode>" for
// each file, private.key last, the bytes of each in turn on the standard input. Each is staged
// beside its name (mktemp, 0600 from the start, then its mode) and synced; every name is judged (a
// folder or a mount point refuses the set); each file of other bytes that the set replaces is kept
// by a hard link "<name><ending>" ("-2", "-3" after it where taken), and so are the public.key and
// address that a new private key takes with it; a kept copy that cannot be made refuses the set,
// the kept copies made so far removed. Then the files are renamed over their names (mv -T replaces
// a link as a name), the account's files set aside are removed, the private key goes in last, each
// kept copy that is a regular file is made readable by its owner alone (as narrow_kept_file does,
// only now that its name holds the new file; best effort), and the folder is synced. Standard output says "at <name>" before the work on each name, "kept
// <name> <kept>", "placing" before the first name changes (from there on the kept copies stay
// whatever ends the run), "aside <name>", and "done" at the end; a signal or a failure removes the
// temporaries (and, before "placing", the kept copies).
constexpr std::string_view kPlaceKeysScript = R"sh(folder=$1 id=$2 replaced=$3
shift 3
umask 077
cd -P -- "$folder" || exit 1
[ "$(stat -c '%d-%i' .)" = "$id" ] || { echo "$folder was replaced while it was locked" >&2; exit 1; }
staged= kept= names= private= aside=
drop() { for f in $staged $kept; do rm -f -- "$f"; done; }
trap 'drop; exit 1' HUP INT TERM
fail() { drop; exit 1; }
there() { [ -e "$1" ] || [ -L "$1" ]; }
same() { [ -f "$2" ] && ! [ -L "$2" ] && cmp -s -- "$1" "$2"; }
while [ $# -ge 3 ]; do
    echo "at $1"
    t=$(mktemp -- ".$1.karvo-XXXXXX") || fail
    staged="$staged $t"
    head -c "$2" >"$t" || fail
    [ "$(stat -c %s -- "$t")" = "$2" ] || { echo "the key ended early" >&2; fail; }
    { chmod -- "$3" "$t" && sync -- "$t"; } || fail
    if [ "$1" = private.key ]; then private=$t; else names="$names $1:$t"; fi
    shift 3
done
if [ -n "$private" ] && ! same "$private" private.key; then
    for a in public.key address; do
        case " $names " in *" $a:"*) ;; *) there "$a" && aside="$aside $a" ;; esac
    done
fi
all="$names $aside ${private:+private.key:$private}"
for e in $all; do
    n=${e%%:*}
    echo "at $n"
    if [ -d "$n" ] && ! [ -L "$n" ]; then echo "Is a directory" >&2; fail; fi
    if ! [ -L "$n" ] && mountpoint -q -- "$n"; then echo "$folder/$n is a mount point; karvo replaces this file whole" >&2; fail; fi
done
for e in $all; do
    n=${e%%:*} t=${e#*:}
    there "$n" || continue
    [ "$t" != "$n" ] && same "$t" "$n" && continue
    k=$n$replaced i=1
    while there "$k"; do
        i=$((i + 1))
        [ $i -le 10000 ] || { echo "every kept name is taken" >&2; fail; }
        k=$n$replaced-$i
    done
    echo "at $k"
    ln -PT -- "$n" "$k" || fail
    kept="$kept $k"
    echo "kept $n $k"
done
made=$kept kept=
echo placing
for e in $names; do echo "at ${e%%:*}"; mv -fT -- "${e#*:}" "${e%%:*}" || fail; done
for a in $aside; do echo "at $a"; rm -f -- "$a" || fail; echo "aside $a"; done
if [ -n "$private" ]; then echo "at private.key"; mv -fT -- "$private" private.key || fail; fi
for k in $made; do [ -f "$k" ] && ! [ -L "$k" ] && { chmod u-xs,g-rwxs,o-rwxt -- "$k" || :; }; done
sync -- . || fail
echo done
)sh";

// What the place script said of its work: what it placed (all of `count` once it said "done"),
// kept and set aside, the last name it was at, and whether it began to change names.
struct SetupKeysPlaced {
    karvo::keys::PlacedKeys placed;
    std::string at;
    bool placing = false;
    bool done = false;
};

SetupKeysPlaced placed_as_said(const fs::path& folder, const Output& out, std::size_t count) {
    SetupKeysPlaced said;
    for (std::string_view line : split_lines(out.out)) {
        const std::vector<std::string_view> words = split_words(line);
        if (line.starts_with("at ")) said.at = std::string(line.substr(3));
        if (words.size() == 3 && words[0] == "kept") said.placed.kept.push_back(folder / std::string(words[2]));
        if (words.size() == 2 && words[0] == "aside") said.placed.set_aside.emplace_back(words[1]);
        if (line == "placing") said.placing = true;
        if (line == "done") said.done = true;
    }
    if (said.done) said.placed.placed = count;
    return said;
}

// The failure of an import that did not place its set, naming the name its script was at last.
std::string import_failed_at(const fs::path& folder, const SetupKeysPlaced& said, const Output& out) {
    const std::string err(trim(utf8_lossy(out.err)));
    if (said.at.empty()) return "Failed to import keys into " + folder.string() + ": " + err;
    return "Failed to import " + (folder / said.at).string() + ": " + err;
}

// The failure of an import stopped at its limit before its set was placed: the step and where it
// was, then what stands. The scripts are the command's own and no part of what the operator is told.
std::string import_stopped(const fs::path& folder, const SetupKeysPlaced& said) {
    std::string text = fmt::format("Importing keys into {} did not finish within {}", folder.string(),
                                   limit_text(TOOL_LIMIT));
    if (!said.at.empty()) text += ", at " + (folder / said.at).string();
    return text + (said.placing ? "; some of its keys may be in place, each key it replaced kept"
                                : "; the keys there before stay whole");
}

}  // namespace

std::vector<std::optional<ServiceUserLook>> look_as_service_user(const RunAsServiceUser& run,
                                                                 const std::vector<fs::path>& folders) {
    std::vector<std::optional<ServiceUserLook>> looks(folders.size());
    std::vector<std::string> argv{"sh", "-c", std::string(kLookScript), "sh"};
    for (const fs::path& path : folders) argv.push_back(path.string());
    Output out;
    try {
        out = run(Command{.argv = std::move(argv), .timeout = TOOL_LIMIT});
    } catch (const IoError& e) {
        log::debug(kSetupKeysLog, "The service user could not be asked: " + e.message());
        return looks;
    }
    const std::vector<std::string_view> lines = split_lines(out.out);
    if (out.timed_out || !out.status.success() || lines.size() != folders.size()) {
        log::debug(kSetupKeysLog, "The service user could not be asked: " + utf8_lossy(out.err));
        return looks;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> words = split_words(lines[i]);
        if (words.size() < 4) continue;
        const std::optional<std::uint64_t> device = number(words[0]);
        const std::optional<std::uint64_t> inode = number(words[1]);
        const std::optional<std::uint64_t> count = number(words[2]);
        const std::optional<std::string> rest = count ? last_parts(folders[i], *count) : std::nullopt;
        if (!device || !inode || !rest) continue;
        ServiceUserLook look{{*device, *inode, *rest}, ServiceUserLook::Kind::Closed, {}};
        if (words[3] == "opened" && rest->empty()) {
            look.kind = ServiceUserLook::Kind::Opened;
            for (std::size_t w = 4; w < words.size(); ++w) {
                const auto known = std::find(karvo::keys::kNodeKeyFiles.begin(), karvo::keys::kNodeKeyFiles.end(), words[w]);
                if (known != karvo::keys::kNodeKeyFiles.end()) look.names.emplace_back(*known);
            }
        } else if (words[3] == "missing") {
            look.kind = ServiceUserLook::Kind::Missing;
        }
        looks[i] = std::move(look);
    }
    return looks;
}

SetupKeysView::SetupKeysView(RunAsServiceUser runner) : runner_(std::move(runner)) {}

SetupKeysView SetupKeysView::for_this_run() {
    if (::geteuid() != 0) {
        return SetupKeysView([](const Command& cmd) {
            Command as_service_user = cmd;
            as_service_user.as_user = std::string(config::SERVICE_USER);
            return run_privileged(as_service_user);
        });
    }
    // Root becomes that user itself, with its groups, as the import's own script does.
    const struct passwd* entry = ::getpwnam(std::string(config::SERVICE_USER).c_str());
    if (!entry) return SetupKeysView(nullptr);
    const std::vector<std::string> as_user{"setpriv", fmt::format("--reuid={}", entry->pw_uid),
                                           fmt::format("--regid={}", entry->pw_gid), "--init-groups", "--"};
    return SetupKeysView([as_user](const Command& cmd) {
        Command as_service_user = cmd;
        as_service_user.argv.insert(as_service_user.argv.begin(), as_user.begin(), as_user.end());
        return run(as_service_user);
    });
}

void SetupKeysView::ask(const std::vector<fs::path>& folders, const std::vector<fs::path>& walked) {
    std::vector<std::optional<ServiceUserLook>> looks = look_as_service_user(runner_, walked);
    // A helper that answered nothing (sudo refused, the user unknown) is not asked again: the
    // operator is not to be asked for a password at every comparison.
    if (std::none_of(looks.begin(), looks.end(), [](const auto& look) { return look.has_value(); })) runner_ = nullptr;
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (looks[i]) answers_[folders[i]] = std::move(*looks[i]);
}

std::vector<karvo::keys::FolderIdentity> SetupKeysView::identify(const std::vector<fs::path>& folders) {
    std::vector<karvo::keys::FolderIdentity> seen;
    std::vector<bool> further;
    std::vector<fs::path> asked, walked;
    for (const fs::path& folder : folders) {
        const karvo::keys::ReachedFolder reached = karvo::keys::reach_folder(folder);
        seen.push_back(reached.identity);
        further.push_back(runner_ && others_may_see_further(reached));
        if (!further.back() || answers_.contains(folder) ||
            std::find(asked.begin(), asked.end(), folder) != asked.end())
            continue;
        if (std::optional<fs::path> path = karvo::keys::reached_path(reached)) {
            asked.push_back(folder);
            walked.push_back(std::move(*path));
        }
    }
    if (!asked.empty()) ask(asked, walked);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!further[i]) continue;
        if (const auto answer = answers_.find(folders[i]); answer != answers_.end()) seen[i] = answer->second.identity;
    }
    return seen;
}

karvo::keys::IdentifyFolders SetupKeysView::identifier() {
    return [this](const std::vector<fs::path>& folders) { return identify(folders); };
}

SetupKeysView::Held SetupKeysView::held_keys(const fs::path& folder) {
    try {
        const SafeDir dir = SafeDir::open(folder);
        Held held;
        for (std::string_view name : karvo::keys::kNodeKeyFiles)
            if (dir.stat_following(name)) held.names.emplace_back(name);
        return held;
    } catch (const IoError& e) {
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return {};
        if (runner_ && !answers_.contains(folder)) {
            const karvo::keys::ReachedFolder reached = karvo::keys::reach_folder(folder);
            if (std::optional<fs::path> path = karvo::keys::reached_path(reached)) ask({folder}, {*path});
        }
        if (const auto answer = answers_.find(folder); answer != answers_.end()) {
            if (answer->second.kind == ServiceUserLook::Kind::Missing) return {};
            if (answer->second.kind == ServiceUserLook::Kind::Opened) return {answer->second.names, std::nullopt};
        }
        return {{}, e.message()};
    }
}

}  // namespace karvo::provision

namespace karvo::provision {

void check_key_import(const config::KeyImport& import) {
    io_as_karvo([&] { karvo::keys::open_key_sources(import); });
}

void import_node_keys(std::string_view node_id, const config::KeyImport& import) {
    const std::string source = utf8_lossy(import.source.native());
    ui::print_step("Importing keys from " + printable(source) + "...");
    // Where the node reads its keys: the runtime file just written names them.
    const fs::path keys = karvo::keys::node_keys_folder(node_id);
    // Every file read as the operator before any is placed, the private key last, as `keys import`
    // reads them: what the service user places is what the operator could read.
    std::vector<std::string> args{"sh",
                                  "-c",
                                  std::string(kLockKeysScript),
                                  "sh",
                                  std::string(config::SERVICE_USER),
                                  keys.string(),
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     FileLock::DEFAULT_WAIT).count()),
                                  std::string(kPlaceKeysScript),
                                  replaced_name("", now_utc())};
    std::string bytes;
    std::size_t count = 0;
    io_as_karvo([&] {
        for (karvo::keys::KeySource& from : karvo::keys::open_key_sources(import)) {
            struct stat st {};
            if (::fstat(from.fd.get(), &st) != 0) throw IoError::last_os_error();
            const std::string content = read_to_limit(from.fd.get(), MAX_KEY_FILE_BYTES);
            args.push_back(from.name);
            args.push_back(std::to_string(content.size()));
            args.push_back(fmt::format("{:o}", st.st_mode & 0600));
            bytes += content;
            ++count;
        }
    });
    const Output out = io_as_karvo([&] {
        return run_privileged({.argv = std::move(args), .stdin_data = std::move(bytes), .timeout = TOOL_LIMIT});
    });
    const SetupKeysPlaced said = placed_as_said(keys, out, count);
    if (out.timed_out && !said.done) {
        // What stands is told first: the kept copies of what the names given up on replaced.
        if (said.placing) karvo::keys::report_placed_keys(said.placed, import.source);
        throw KarvoError::key_management(import_stopped(keys, said));
    }
    if (!out.timed_out && out.status.code() == 75)
        throw KarvoError::key_management(fmt::format("{} is in use by another karvo run (still held after {})",
                                                     keys.string(), limit_text(FileLock::DEFAULT_WAIT)));
    if (!said.done || (!out.timed_out && !out.status.success()))
        throw KarvoError::key_management(import_failed_at(keys, said, out));
    // Placed whole, and the run stopped only in what came after (the lock's release, sudo's end).
    if (out.timed_out)
        ui::print_warning(fmt::format("Importing keys into {} did not finish within {}, after its keys were placed",
                                      printable(keys.string()), limit_text(TOOL_LIMIT)));
    karvo::keys::report_placed_keys(said.placed, import.source);
    ui::print_success(fmt::format("Imported {} key file(s)", count));
}

}  // namespace karvo::provision
