#include "provision/setup_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/system_files.hpp"
#include "keys/key_set.hpp"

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

// The path where the walk of `reached` ended, as the kernel names the folder, with the rest beneath
// it: what another user is asked to walk. nullopt where the folder has no name to give.
std::optional<fs::path> path_from(const karvo::keys::ReachedFolder& reached) {
    if (!reached.folder) return std::nullopt;
    std::error_code ec;
    const fs::path at = fs::read_symlink(fmt::format("/proc/self/fd/{}", reached.folder->fd()), ec);
    if (ec || !at.is_absolute()) return std::nullopt;
    return (at / reached.identity.rest).lexically_normal();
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
    if (::geteuid() == 0) return SetupKeysView(nullptr);
    return SetupKeysView([](const Command& cmd) {
        Command as_service_user = cmd;
        as_service_user.as_user = std::string(config::SERVICE_USER);
        return run_privileged(as_service_user);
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
        if (std::optional<fs::path> path = path_from(reached)) {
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
            if (std::optional<fs::path> path = path_from(reached)) ask({folder}, {*path});
        }
        if (const auto answer = answers_.find(folder); answer != answers_.end()) {
            if (answer->second.kind == ServiceUserLook::Kind::Missing) return {};
            if (answer->second.kind == ServiceUserLook::Kind::Opened) return {answer->second.names, std::nullopt};
        }
        return {{}, e.message()};
    }
}

}  // namespace karvo::provision
