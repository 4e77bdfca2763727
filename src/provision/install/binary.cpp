/*
 * Asks the release server for the current version, then downloads, checks, unpacks and installs
 * one component after another. install_binaries hands one version and one HTTP client to
 * install_component, where the order matters: the digest of the download is compared with the
 * published checksum before the archive is opened. Unpacking writes into a temporary folder, and
 * the chosen executable is copied from there to its destination, through sudo when permission is
 * refused. HTTP, file and library errors become KarvoError on the way up, so that one component's
 * failure can be recorded while the loop goes on.
 */
#include "provision/install/binary.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/archive.hpp"
#include "base/bounded_read.hpp"
#include "base/copy.hpp"
#include "base/dynlib.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "base/temporary.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "ui/output.hpp"

namespace karvo::provision {

namespace {

namespace stdfs = std::filesystem;
using config::settings::RELEASE_BASE_URL;
using config::settings::RELEASE_BASE_URL_ENV;

constexpr std::string_view kBinaryLog = "karvo_install::binary";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Hex digests may be written in either case, so "AB12" and "ab12" must count as the same. The
// length test comes first because the loop indexes b by a's size.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The components of a path in the archive, "." and empty ones dropped; nothing when the path is
// absolute or climbs with "..".
std::optional<std::vector<std::string>> relative_parts(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    // Takes one component per turn: "./bin//ossinet" gives "bin" and "ossinet", since the "." and
    // the empty piece between the slashes are dropped. "./" leaves an empty list rather than
    // nullopt, so the caller has to test for both.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// True when `parts` lie strictly below one of the links: extracted, the file would go wherever the
// link points.
bool below_a_link(const std::vector<std::string>& parts, const std::vector<std::vector<std::string>>& links) {
    for (const auto& link : links) {
        // Whole components are compared, so a link "bin" covers "bin/ossinet" but not
        // "bin2/ossinet". A link as long as the path or longer cannot lie above it, and skipping
        // it also keeps std::equal from reading past the end of parts.
        if (link.size() >= parts.size()) continue;
        if (std::equal(link.begin(), link.end(), parts.begin())) return true;
    }
    return false;
}

// Such a file begins with the component's name too: without this test "ossinet.sha256" could be
// taken as the candidate in place of an executable.
bool is_signature_or_checksum(std::string_view name) {
    return name.ends_with(".sha256") || name.ends_with(".sig") || name.ends_with(".asc");
}

// The entry's data into a new file of ours: never through a link, never over an existing file.
void write_entry(archive::TarReader& tar, const stdfs::path& path) {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0) throw IoError::last_os_error();
    tar.read_data([&](std::string_view piece) { write_fd(out.get(), piece); });
    out.close();
}

KarvoError from_http(const http::Error& e) { return e.to_karvo(); }

}  // namespace

std::string release_base_url() { return http::base_url_setting(RELEASE_BASE_URL_ENV, RELEASE_BASE_URL); }

bool is_release_version(std::string_view text) {
    // The leading dot is refused so that neither "." nor ".." can become a folder of the URL; "/",
    // "%" and "?" fail the loop's test, so the text stays one path segment. "0.2.0" passes.
    if (text.empty() || text.size() > 64 || text.front() == '.') return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> checksum_digest(std::string_view body) {
    // Trimmed first, so that leading space cannot yield an empty word: "  ab12  ossinet.tar.gz"
    // gives "ab12". The word is not checked for length or hex digits; a malformed one fails the
    // comparison in verify_archive_checksum.
    body = trim(body);
    if (body.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < body.size() && !is_ascii_space(body[end])) ++end;
    return std::string(body.substr(0, end));
}

std::optional<stdfs::path> unpack_executable(const stdfs::path& archive, std::string_view name,
                                             const stdfs::path& unpack_dir) {
    // The reader below gets the bare descriptor, so this owner must stay alive until the last read
    // from the archive.
    const UniqueFd in = open_regular_file(archive);
    archive::TarReader tar(
        archive::gunzip(archive::file_source(in.get()), archive::MAX_RELEASE_ARCHIVE_BYTES),
        archive::MAX_RELEASE_ENTRY_BYTES);

    std::vector<std::vector<std::string>> links;
    std::optional<stdfs::path> candidate;
    while (auto entry = tar.next()) {
        auto parts = relative_parts(entry->path);
        if (!parts || parts->empty()) continue;
        // A link is remembered but not created, and it is not a candidate itself, even when its
        // name is the component's.
        if (entry->type == archive::Entry::Type::Symlink || entry->type == archive::Entry::Type::Hardlink) {
            links.push_back(*parts);
            continue;
        }
        if (entry->type != archive::Entry::Type::File || below_a_link(*parts, links)) continue;
        const std::string& file_name = parts->back();
        if (!is_valid_utf8(file_name) || is_signature_or_checksum(file_name) || !file_name.starts_with(name))
            continue;
        if (file_name == name) {
            // The target is built from the component's name, not from the entry's path, so folders
            // in the archive have no say in where the file lands.
            const stdfs::path exact = unpack_dir / name;
            write_entry(tar, exact);
            tar.finish();
            return exact;
        }
        // The first prefix match is kept, under a file name that leaves the exact one free. With
        // "ossinet-0.2.0" listed before "ossinet", the first goes to "ossinet.candidate", then the
        // second is created as "ossinet" and returned; under one shared name O_EXCL would refuse
        // it.
        if (!candidate) {
            candidate = unpack_dir / (std::string(name) + ".candidate");
            write_entry(tar, *candidate);
        }
    }
    tar.finish();
    return candidate;
}

std::string fetch_latest_version(const http::Client& client, const std::string& base) {
    http::Response r;
    try {
        r = client.get(base + "/latest");
    } catch (const http::Error& e) {
        throw from_http(e);
    }
    // The body is not judged here: an empty 2xx answer comes back as an empty string, which
    // install_binaries refuses through is_release_version.
    if (r.success()) return std::string(trim(r.body));
    log::warn(kBinaryLog, "Could not fetch latest version, using default");
    return std::string(DEFAULT_VERSION);
}

std::string download_archive(const http::Client& client, const std::string& url, const stdfs::path& path) {
    http::FileDownload d;
    try {
        d = http::download_to_file(client, {.url = url}, path);
    } catch (const http::Error& e) {
        if (e.kind() == http::Error::Kind::TooLarge)
            throw KarvoError::installation(fmt::format("{} is larger than {} bytes", path.filename().string(),
                                                       http::MAX_DOWNLOAD_BYTES));
        throw from_http(e);
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    } catch (const dynlib::LoadError& e) {  // libcrypto for the digest
        throw KarvoError::installation(e.what());
    }
    // An answer with an error status is still an answer and need not have thrown above; without
    // this test its digest would be returned as if it were the archive's.
    if (!d.response.success())
        throw KarvoError::network(
            fmt::format("Failed to download {}: HTTP {}", url, d.response.status_line()));
    return d.sha256;
}

void verify_archive_checksum(const http::Client& client, const std::string& digest,
                             const std::string& checksum_url, std::string_view name) {
    http::Response r;
    try {
        r = client.get(checksum_url);
    } catch (const http::Error& e) {
        throw from_http(e);
    }
    if (!r.success())
        throw KarvoError::network(
            fmt::format("Failed to fetch checksum from {}: HTTP {}", checksum_url, r.status_line()));
    const auto expected = checksum_digest(r.body);
    if (!expected) throw KarvoError::installation("Invalid checksum format");
    if (!equal_ignoring_case(*expected, digest))
        throw KarvoError::installation(fmt::format("Checksum verification failed for {}", name));
}

bool sudo_may_help(const IoError& e) {
    const auto err = e.raw_os_error();
    return err && (*err == EACCES || *err == EPERM);
}

void extract_and_install_binary(const stdfs::path& archive, std::string_view name, const stdfs::path& dest) {
    // Must outlive both the copy and the sudo fallback, as they read the executable from this
    // folder.
    const TempDir unpack = io_as_karvo([] { return TempDir("unpack"); });
    const auto executable = io_as_karvo([&] { return unpack_executable(archive, name, unpack.path()); });
    if (!executable) throw KarvoError::installation(fmt::format("Binary '{}' not found in archive", name));

    try {
        copy_file_atomic(*executable, dest, 0755, MAX_BINARY_FILE_BYTES);
    } catch (const IoError& e) {
        // sudo helps where permission is missing; a full disk or a failing one it cannot mend, and
        // the fault must be reported as it is, naming the one of the components' files it met.
        if (!sudo_may_help(e)) throw write_failure(dest, e);
        log::debug(kBinaryLog,
                   fmt::format("Copy to {} failed ({}), installing with sudo", dest.string(), e.message()));
        // The arguments are passed separately, so a space in a path needs no quoting. install sets
        // the mode itself, which matters when the file ends up owned by root and the chmod below
        // is refused.
        const ExitStatus status = io_as_karvo([&] {
            return run_privileged_inherit({.argv = {"install", "-m", "755", executable->string(), dest.string()}});
        });
        if (!status.success())
            throw KarvoError::installation("Failed to install binary to " + dest.parent_path().string());
    }
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) ::chmod(dest.c_str(), 0755);  // best effort: root may own it now
}

void install_component(const http::Client& client, const std::string& base, const std::string& version,
                       std::string_view name) {
    // For "ossinet" at 0.2.0 this gives "ossinet-0.2.0-x86_64-linux.tar.gz", found under the
    // folder "0.2.0" of the base URL; the checksum has the same URL with ".sha256" added.
    const std::string archive_name =
        fmt::format("{}-{}-{}-{}.tar.gz", name, version, ARCHIVE_ARCH, ARCHIVE_SYSTEM);
    const std::string url = fmt::format("{}/{}/{}", base, version, archive_name);
    const std::string checksum_url = url + ".sha256";
    const stdfs::path dest = config::Paths::make().bin_dir / name;

    ui::print_step(fmt::format("Installing {}", name));
    {
        const TempDir download = io_as_karvo([] { return TempDir("download"); });
        const stdfs::path archive = download.path() / (std::string(name) + ".tar.gz");
        ui::print_step("  Downloading...");
        const std::string digest = download_archive(client, url, archive);
        ui::print_step("  Verifying checksum...");
        verify_archive_checksum(client, digest, checksum_url, name);
        ui::print_success("  Checksum verified");
        ui::print_step("  Installing...");
        extract_and_install_binary(archive, name, dest);
    }
    ui::print_success(fmt::format("  {} installed successfully", name));
}

void install_binaries() {
    const std::string base = release_base_url();
    log::info(kBinaryLog, "Starting binary installation...");
    // Archives and checksums come the same way: the check means something only over a secure channel.
    const http::Client client(http::Options{.https_only = true});
    const std::string version = fetch_latest_version(client, base);
    if (!is_release_version(version))
        throw KarvoError::installation("Invalid version from release server: " + debug_quote(version));
    log::info(kBinaryLog, "Installing version", {log::display("version", version)});

    std::vector<std::string_view> failed;
    for (std::string_view name : BINARY_COMPONENTS) {
        try {
            // The wrapper turns a file error that install_component lets through into a
            // KarvoError; otherwise it would pass the handler below and end the loop before the
            // remaining components were tried.
            io_as_karvo([&] { install_component(client, base, version, name); });
            log::info(kBinaryLog, "Component installed successfully", {log::text("component", name)});
        } catch (const KarvoError& e) {
            log::warn(kBinaryLog, "Failed to install component",
                      {log::text("component", name), log::display("error", e.message())});
            ui::print_warning(fmt::format("  Failed to install {}: {}", name, e.message()));
            failed.push_back(name);
        }
    }
    // Thrown after the loop, so what did install stays in place. With just the second component
    // failing, the message reads "1 of 3 components not installed: lunoros".
    if (!failed.empty())
        throw KarvoError::installation(fmt::format("{} of {} components not installed: {}", failed.size(),
                                                   BINARY_COMPONENTS.size(), fmt::join(failed, ", ")));
    ui::print_success("Binary installation complete");
}

}  // namespace karvo::provision
