#include "update/self_update.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "update/download.hpp"
#include "update/replace.hpp"
#include "update/trusted_backup.hpp"

namespace karvo::update {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNoExecutable = "Failed to get current executable: ";

stdfs::path proc_self_exe() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) throw KarvoError::update(std::string(kNoExecutable) + os_error_text(errno));
        if (static_cast<std::size_t>(n) < buf.size())
            return stdfs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

// The running program among the loaded objects: the one whose program headers the auxiliary vector
// names (the loader points it at the program when it was itself started as one), else the first with
// no name. The order dl_iterate_phdr reports them in is not promised.
int main_object(struct dl_phdr_info* info, std::size_t, void* found) {
    const auto program_headers = static_cast<std::uintptr_t>(::getauxval(AT_PHDR));
    const bool main = program_headers != 0
                          ? reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) == program_headers
                          : info->dlpi_name == nullptr || *info->dlpi_name == '\0';
    if (!main) return 0;
    *static_cast<struct dl_phdr_info*>(found) = *info;
    return 1;
}

// Whether the file holds the ELF header and program headers the running program was loaded from.
// Compared as bytes, not by device and inode, so that it holds on any file system.
bool is_running_program(int fd) {
    struct dl_phdr_info program {};
    dl_iterate_phdr(main_object, &program);
    if (program.dlpi_phdr == nullptr) return false;
    // The ELF header is loaded with the segment that begins at the file's first byte.
    const ElfW(Ehdr)* header = nullptr;
    for (ElfW(Half) i = 0; i < program.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = program.dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0)
            header = reinterpret_cast<const ElfW(Ehdr)*>(program.dlpi_addr + ph.p_vaddr);
    }
    if (header == nullptr || header->e_phentsize != sizeof(ElfW(Phdr)) ||
        header->e_phnum != program.dlpi_phnum)
        return false;
    const auto bytes_of = [](const void* at, std::size_t size) {
        return std::string_view(static_cast<const char*>(at), size);
    };
    return file_holds(fd, bytes_of(header, sizeof *header), 0) &&
           file_holds(fd, bytes_of(program.dlpi_phdr, sizeof(ElfW(Phdr)) * program.dlpi_phnum),
                      static_cast<off_t>(header->e_phoff));
}

}  // namespace

stdfs::path current_executable() {
    // Started through the dynamic loader (a karvo without its x bit, or on a noexec mount), the
    // kernel's executable is the loader: replacing that would leave nothing on the host able to start.
    const stdfs::path path = proc_self_exe();
    bool same = false;
    try {
        const UniqueFd fd = open_regular_file(path);
        same = is_running_program(fd.get());
    } catch (const IoError& e) {
        throw KarvoError::update(std::string(kNoExecutable) + e.message());
    }
    if (!same)
        throw KarvoError::update(
            fmt::format("{}{} is not the file karvo runs from", kNoExecutable, utf8_lossy(path.string())));
    return path;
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
    const Activity activity("updating karvo");
    // For the whole run, from the version check to the rename: another update or a rollback in
    // between would swap this run's .new and .bak, or have it report a release it did not install.
    const stdfs::path executable = current_executable();
    refuse_side_file_name(executable);
    const std::optional<FileLock> lock = lock_executable(executable, false);
    // A rollback killed between its steps may have left karvo's backup under its .rollback name.
    put_back_set_aside(executable, SELF_LOG_TARGET);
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
    if (!asset)
        throw no_platform_asset(fmt::format("No binary available for platform: {}", TARGET_TRIPLE),
                                release.assets);
    log::info(SELF_LOG_TARGET, fmt::format("Downloading {} ({} bytes)", asset->name, asset->size));

    const std::string binary =
        binary_from_asset(asset->name, download_verified(releases.client(), release, *asset), "karvo");
    replace_executable(executable, binary, SELF_LOG_TARGET,
                       {.write_failed = "Failed to write new binary",
                        .rename_failed = "Failed to replace binary",
                        .source = asset->name});
    log::info(SELF_LOG_TARGET, "Update complete! Please restart karvo.");
}

void self_update(bool force, const std::optional<std::string>& target) {
    Releases releases;
    self_update(force, target, releases);
}

}  // namespace karvo::update
