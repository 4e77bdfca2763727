// Installation from the release server's archives: the latest version, then for each component a
// tar.gz archive and its SHA-256 checksum file, verified, the executable taken out of it and put
// into /usr/local/bin. A failing component is reported and the next one tried; any failure fails
// the whole method in the end.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"

namespace karvo::provision {

inline constexpr std::array<std::string_view, 3> BINARY_COMPONENTS = {"ossinet", "lunoros", "varekos"};
inline constexpr std::string_view DEFAULT_VERSION = "0.2.0";
// The target of this build, as the archive names spell it.
inline constexpr std::string_view ARCHIVE_ARCH = "x86_64";
inline constexpr std::string_view ARCHIVE_SYSTEM = "linux";

// The release server: RELEASE_BASE_URL, or its environment override (an https URL, or http to a
// loopback address; anything else is KarvoError::Config). No trailing "/".
std::string release_base_url();

// Whether a copy into the folder of executables that failed with `e` may succeed through sudo: a
// permission refused (EACCES, EPERM). A full disk or a failing one is the failure, reported as it is.
bool sudo_may_help(const IoError& e);

// The whole method. Throws KarvoError: the latest version could not be asked for or is not a
// version; or "<n> of 3 components not installed: <names>" after every component was tried.
void install_binaries();

// The trimmed body of "<base>/latest", or DEFAULT_VERSION (with a warning) for a non-2xx answer.
// Throws KarvoError::Http when no answer came.
std::string fetch_latest_version(const http::Client& client, const std::string& base);
// One component, from the temporary directories to the installed executable. Throws KarvoError.
void install_component(const http::Client& client, const std::string& base, const std::string& version,
                       std::string_view name);
// Streams the archive into `path`; returns its SHA-256. Throws KarvoError.
std::string download_archive(const http::Client& client, const std::string& url,
                             const std::filesystem::path& path);
// Compares `digest` with the first word of the checksum file. Throws KarvoError.
void verify_archive_checksum(const http::Client& client, const std::string& digest,
                             const std::string& checksum_url, std::string_view name);
// Takes the executable out of the archive and installs it at `dest`, mode 0755. Throws KarvoError.
void extract_and_install_binary(const std::filesystem::path& archive, std::string_view name,
                                const std::filesystem::path& dest);

// A version that may go into a URL: 1 to 64 of [0-9A-Za-z._+-], not starting with ".".
bool is_release_version(std::string_view text);
// The first whitespace-separated word of a checksum file, or nothing.
std::optional<std::string> checksum_digest(std::string_view body);

// Writes the executable of component `name` from the tar.gz `archive` into `unpack_dir` and returns
// its path, or nothing when the archive has none. Only regular files count, and only when their
// path is relative, holds no "..", and passes through no link of the archive; names ending in
// ".sha256", ".sig" or ".asc" never count. The first file named exactly `name` wins, else the first
// whose name begins with it. Nothing else is written. The whole archive is read, to its gzip
// trailer, and may inflate to MAX_RELEASE_ARCHIVE_BYTES at most. Throws IoError.
std::optional<std::filesystem::path> unpack_executable(const std::filesystem::path& archive,
                                                       std::string_view name,
                                                       const std::filesystem::path& unpack_dir);

}  // namespace karvo::provision
