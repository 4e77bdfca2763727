/*
 * Looks for a component in a fixed list of places, asks the executable found there for its
 * version, and either compares that with the latest release or installs the release over it.
 * Checking and updating share the COMPONENTS table and the search for the place, but an update
 * compares no versions. The check turns a component's failure into a warning and goes on to the
 * next one, while an update lets the error out to its caller. In an update, programs set aside go
 * back before the search, and the chosen path stays locked from before the download until the
 * replacement is done.
 */
#include "update/components.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "update/download.hpp"
#include "update/replace.hpp"
#include "update/trusted_backup.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

namespace {

// An empty path stands for a place under a home that is not known, and is turned down before the
// disk is asked.
bool place_exists(const stdfs::path& p) {
    if (p.empty()) return false;
    try {
        return path_exists(p);
    } catch (const IoError&) {
        return false;  // a place that cannot be searched holds nothing we can run
    }
}

// Logs and records in one step, so a name in `unchecked` has its reason in the log.
void warn_unchecked(const ComponentInfo& c, const std::string& error, ComponentCheck& check) {
    log::warn(COMPONENTS_LOG_TARGET,
              fmt::format("Failed to check {} for updates: {}", c.display_name, error));
    check.unchecked.emplace_back(c.display_name);
}

}  // namespace

// Indexes the table by the enumerator's value, so the rows of COMPONENTS must stay in the order of
// the enum.
const ComponentInfo& info(Component c) { return COMPONENTS[static_cast<std::size_t>(c)]; }

// "SDK" is lower-cased to "sdk" and matches. The empty second spelling in that row is skipped, or
// an empty name would stand for the sdk.
std::optional<Component> parse_component(std::string_view name) {
    const std::string lower = to_lower_full(name);
    for (const auto& c : COMPONENTS)
        for (std::string_view spelling : c.spellings)
            if (!spelling.empty() && lower == spelling) return c.component;
    return std::nullopt;
}

namespace {

// The places a component is looked for, in order: /usr/local/bin/<binary>, <home>/.cargo/bin/<binary>,
// <home>/.local/bin/<binary> (empty paths without a home).
std::array<stdfs::path, 3> component_places(Component c) {
    const std::string_view binary = info(c).binary;
    const auto home = home_dir();
    return {
        stdfs::path("/usr/local/bin") / binary,
        home ? stdfs::path(*home) / ".cargo" / "bin" / binary : stdfs::path(),
        home ? stdfs::path(*home) / ".local" / "bin" / binary : stdfs::path(),
    };
}

}  // namespace

stdfs::path find_component_binary(Component c) {
    const std::array<stdfs::path, 3> places = component_places(c);
    for (const auto& p : places)
        if (place_exists(p)) return p;
    // With nothing installed this is where a first install goes, so a caller that wants to run the
    // file must still test that it exists.
    return places[0];
}

void put_back_set_aside_at_places(Component c, std::string_view log_target) {
    for (const stdfs::path& place : component_places(c)) {
        if (place.empty()) continue;
        struct stat st {};
        // lstat looks at the entry itself, so a .rollback that is a link counts even when its
        // target is gone.
        if (::lstat(with_extension(place, "rollback").c_str(), &st) != 0) continue;
        const std::optional<FileLock> lock = lock_executable(place, false);
        if (lock) put_back_set_aside(place, log_target);
    }
}

InstalledVersion installed_version(Component c) {
    const stdfs::path binary = find_component_binary(c);
    if (!place_exists(binary)) return {};
    const Command cmd{.argv = {binary.string(), "--version"}, .timeout = QUERY_LIMIT};
    Output o;
    try {
        o = run(cmd);
    } catch (const IoError& e) {
        // It cannot be started: as good as not installed. One that started and failed is not.
        if (!e.raw_os_error()) return {.failure = e.message()};
        return {};
    }
    // Tested before the exit status: a process stopped at the limit must be reported as a failure,
    // not fall through to "no version".
    if (o.timed_out) return {.failure = stopped_at_limit(cmd)};
    if (!o.status.success()) return {};
    const std::string text = utf8_lossy(o.out);
    // From "ruk 1.4.2 (abc)" this takes "1.4.2"; a word such as "v1.4.2" is passed over, as it
    // begins with a letter.
    for (std::string_view word : split_white_space(text))
        if (word.front() >= '0' && word.front() <= '9') return {.version = std::string(word)};
    return {};
}

ComponentCheck check_component_updates(Releases& releases) {
    ComponentCheck check;
    for (const auto& c : COMPONENTS) {
        const InstalledVersion installed = installed_version(c.component);
        if (installed.failure) {
            warn_unchecked(c, *installed.failure, check);
            continue;
        }
        if (!installed.version) continue;
        // The lookup and both parses share one try, so a KarvoError from them costs this component
        // its check and the loop goes on.
        try {
            const GitHubRelease& release = releases.latest(c.repo);
            if (release.prerelease || release.draft) continue;
            const std::string latest = strip_v(release.tag_name);
            const Version current_v = Version::parse(*installed.version);
            const Version latest_v = Version::parse(latest);
            if (is_newer_version(latest_v, current_v))
                check.updates.push_back({std::string(c.display_name), *installed.version, latest});
        } catch (const KarvoError& e) {
            warn_unchecked(c, e.message(), check);
        }
    }
    return check;
}

void update_component(Component component, Releases& releases) {
    const Activity activity("updating a component");
    const ComponentInfo& c = info(component);
    // Must come before find_component_binary: while its program is set aside a place looks empty,
    // and the search would settle on a later place or the default.
    put_back_set_aside_at_places(component, COMPONENTS_LOG_TARGET);
    const GitHubRelease& release = releases.latest(c.repo);
    const auto asset = select_release_asset(release.assets, c.binary);
    if (!asset)
        throw no_platform_asset(
            fmt::format("No {} binary available for platform: {}", c.display_name, TARGET_TRIPLE),
            release.assets);
    log::info(COMPONENTS_LOG_TARGET, fmt::format("Downloading {} ({} bytes)", asset->name, asset->size));

    const stdfs::path target = find_component_binary(component);
    // From before the download to the rename, as for karvo itself; a component may be installed
    // where nothing was yet, so its folder is made here.
    const std::optional<FileLock> lock = lock_executable(target, true);
    // The state may have changed between the first pass and the taking of this lock, so the chosen
    // place is looked at again under it.
    put_back_set_aside(target, COMPONENTS_LOG_TARGET);
    // The whole executable is in memory before replace_executable runs, so a failed download or
    // unpacking does not reach the replacement.
    const std::string binary =
        binary_from_asset(asset->name, download_verified(releases.client(), release, *asset), c.binary);
    replace_executable(target, binary, COMPONENTS_LOG_TARGET,
                       {.write_failed = "Failed to write binary",
                        .rename_failed = "Failed to install binary",
                        .source = asset->name});
    log::info(COMPONENTS_LOG_TARGET, fmt::format("Updated {} successfully", c.display_name));
}

// Each name must be one that parse_component knows, as its result is used without a test;
// check_component_updates fills in display names, which it does know.
void update_components(const std::vector<ComponentUpdate>& updates, Releases& releases) {
    if (updates.empty()) {
        log::info(COMPONENTS_LOG_TARGET, "All components are up to date");
        return;
    }
    for (const auto& u : updates) {
        const auto component = parse_component(u.name);  // display names are spellings of the table
        log::info(COMPONENTS_LOG_TARGET,
                  fmt::format("Updating {} from {} to {}", u.name, u.current_version, u.latest_version));
        // Installs what `releases` gives as the latest at this point; u.latest_version serves the
        // log line alone.
        update_component(*component, releases);
    }
}

}  // namespace karvo::update
