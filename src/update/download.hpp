// One release asset from download to a checked executable in memory: the download must be the
// record's `size`, must match the release's "<asset>.sha256" when there is one, and is unpacked when
// it is an archive. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "update/version.hpp"

namespace karvo::update {

struct Download {
    std::string bytes;        // at most `limit` bytes of the body
    std::uint64_t total = 0;  // the body's bytes; `limit` + 1 when it went on past the limit
    std::string sha256;       // of the body within the limit, 64 lower-case hex digits, when asked for
};

// One GET of a release asset, redirects followed, ended at the first byte past `limit`. Throws
// KarvoError::update: "Failed to create HTTP client: ", "Failed to download: " (no answer),
// "Download failed: <code> <reason>", "Failed to read download: " (the body broke off); libcrypto
// missing for the digest as "Failed to download: ". A `shown` file ("<asset>", "the checksum file
// <name>") follows each but the first in brackets: "Download failed: 404 Not Found (<shown>)".
Download download_binary(const http::Client& client, const std::string& url, std::uint64_t limit, bool digest,
                         std::string_view shown = {});

// The asset's bytes, downloaded and checked against its size and checksum file. Throws
// KarvoError::update, the checks as "Failed to verify <asset>: expected <n> bytes, got <m>" and
// "Failed to verify <asset>: checksum mismatch".
std::string download_verified(const http::Client& client, const GitHubRelease& release,
                              const GitHubAsset& asset);

// The executable inside an asset: an archive by its name (archive_format: ".tar.gz" or ".tgz", ".zip")
// searched for `binary`, anything else the executable itself.
std::string binary_from_asset(std::string_view asset_name, std::string bytes, std::string_view binary);

// The first word of a checksum file when it is a SHA-256 digest (64 hex digits, either case), in
// lower case; else nothing.
std::optional<std::string> sha256_of_checksum_file(std::string_view text);

}  // namespace karvo::update
