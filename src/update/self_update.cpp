#include "update/self_update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.hpp"
#include "update/download.hpp"
#include "update/replace.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

stdfs::path current_executable() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) throw KarvoError::update("Failed to get current executable: " + os_error_text(errno));
        if (static_cast<std::size_t>(n) < buf.size())
            return stdfs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

stdfs::path self_backup_path() {
    const stdfs::path executable = current_executable();
    refuse_side_file_name(executable);
    return with_extension(executable, "bak");
}

namespace {

bool tag_is_version(std::string_view tag, const Version& wanted) {
    try {
        return Version::parse(tag) == wanted;
    } catch (const KarvoError&) {
        return false;  // a tag that is no version is not the one asked for
    }
}

}  // namespace

KarvoError unable_to_check(const KarvoError& lookup) {
    return KarvoError::update("Unable to check for updates: " + lookup.detail());
}

const GitHubRelease& self_release(Releases& releases, const std::optional<std::string>& target) {
    if (target) {
        const Version wanted = parse_target_version(*target);
        const GitHubRelease& release = releases.tagged(SELF_REPO, *target);
        // The record is what would be installed, whatever tag the server was asked about.
        if (!tag_is_version(release.tag_name, wanted))
            throw KarvoError::update(
                fmt::format("Release {} does not match the requested version {}", release.tag_name, *target));
        if (release.draft) throw KarvoError::update(fmt::format("Release {} is a draft", release.tag_name));
        return release;
    }
    const GitHubRelease& release = releases.latest(SELF_REPO);
    if (release.draft) throw KarvoError::update("the latest release is a draft");
    return release;
}

void self_update(bool force, const std::optional<std::string>& target, Releases& releases) {
    // For the whole run, from the version check to the rename: another update or a rollback in
    // between would swap this run's .new and .bak, or have it report a release it did not install.
    const stdfs::path executable = current_executable();
    refuse_side_file_name(executable);
    const std::optional<FileLock> lock = lock_executable(executable, false);
    const Version current = Version::parse(CURRENT_VERSION);
    log::info(SELF_LOG_TARGET, fmt::format("Current version: {}", CURRENT_VERSION));

    const GitHubRelease* found = nullptr;
    try {
        found = &self_release(releases, target);
    } catch (const KarvoError& e) {
        if (target || e.kind() != KarvoError::Kind::Update)
            throw;  // a named release is looked up, not checked
        throw unable_to_check(e);
    }
    const GitHubRelease& release = *found;
    const Version latest = Version::parse(release.tag_name);
    if (!force && (target ? latest == current : !is_newer_version(latest, current))) {
        log::info(SELF_LOG_TARGET, "Already running latest version");
        return;
    }
    log::info(SELF_LOG_TARGET, "Updating to version " + latest.to_string());

    const auto asset = select_release_asset(release.assets, std::nullopt);
    if (!asset) throw KarvoError::update(fmt::format("No binary available for platform: {}", TARGET_TRIPLE));
    log::info(SELF_LOG_TARGET, fmt::format("Downloading {} ({} bytes)", asset->name, asset->size));

    const std::string binary =
        binary_from_asset(asset->name, download_verified(releases.client(), release, *asset), "karvo");
    replace_executable(
        executable, binary, SELF_LOG_TARGET,
        {.write_failed = "Failed to write new binary", .rename_failed = "Failed to replace binary"});
    log::info(SELF_LOG_TARGET, "Update complete! Please restart karvo.");
}

void self_update(bool force, const std::optional<std::string>& target) {
    Releases releases;
    self_update(force, target, releases);
}

}  // namespace karvo::update
