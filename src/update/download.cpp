/*
 * Fetches a release asset into memory, checks it and hands back the executable inside.
 * download_verified runs the checks: it calls download_binary for the asset and, where the release
 * lists one, again for the checksum file, whose text sha256_of_checksum_file reduces to a digest
 * it can compare. A body past its limit comes back as a count in `total`, not as an exception, so
 * a caller has to look at `total` before it uses the bytes or the digest. binary_from_asset is a
 * separate step that takes bytes already in memory and checks no digest itself.
 */
#include "update/download.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/dynlib.hpp"
#include "base/out_of_memory.hpp"
#include "base/sha256.hpp"
#include "update/archive.hpp"

namespace karvo::update {

namespace {

// A checksum file holds one line; anything much larger is not one.
constexpr std::uint64_t kMaxChecksumFileBytes = 64 * 1024;

// Plain range tests give false for a negative char, where std::isxdigit would first need a cast to
// unsigned char.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Download download_binary(const http::Client& client, const std::string& url, std::uint64_t limit, bool digest,
                         std::string_view shown) {
    // Which file of the release failed: the asset or its checksum file.
    const std::string of = shown.empty() ? std::string() : fmt::format(" ({})", shown);
    Download d;
    std::unique_ptr<Sha256> sha;
    if (digest) {
        // Made before the request, so that a digest library that cannot be loaded fails the run
        // before anything is fetched.
        try {
            sha = std::make_unique<Sha256>();
        } catch (const dynlib::LoadError& e) {
            throw KarvoError::update(fmt::format("Failed to download: {}{}", e.what(), of));
        }
    }
    // Set by the first piece, it tells a body that broke off from a request that got none.
    bool body_started = false;
    http::Response r;
    try {
        r = client.download({.url = url, .max_bytes = limit}, [&](std::string_view piece) {
            body_started = true;
            d.bytes.append(piece);
            d.total += piece.size();
            if (sha) sha->update(piece);
        });
    } catch (const http::Error& e) {
        // The transfer stopped at the first byte past the limit: that byte is counted, so that the
        // size check that follows tells a body too long. Nothing more of an endless one is read.
        if (e.kind() == http::Error::Kind::TooLarge) {
            // With a limit of 65536 this gives 65537; `sha256` stays empty on this return.
            d.total = limit + 1;
            return d;
        }
        if (e.kind() == http::Error::Kind::Load)
            throw KarvoError::update("Failed to create HTTP client: " + e.message());
        if (body_started)
            throw KarvoError::update(fmt::format("Failed to read download: {}{}", e.message(), of));
        throw KarvoError::update(fmt::format("Failed to download: {}{}", e.message(), of));
    }
    if (!r.success()) throw KarvoError::update(fmt::format("Download failed: {}{}", r.status_line(), of));
    if (sha) d.sha256 = sha->finish_hex();
    return d;
}

std::optional<std::string> sha256_of_checksum_file(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() &&
           (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n'))
        ++start;
    std::size_t end = start;
    while (end < text.size() && is_hex(text[end])) ++end;
    // A run of 63 or 65 digits is refused, and so is an empty text, where both positions are 0.
    if (end - start != 64) return std::nullopt;
    // "<64 digits>  name" passes and "<64 digits>-name" does not; the name itself is not compared
    // with the asset's.
    if (end < text.size() &&
        !(text[end] == ' ' || text[end] == '\t' || text[end] == '\r' || text[end] == '\n'))
        return std::nullopt;
    std::string digest(text.substr(start, 64));
    // finish_hex gives lower case and download_verified compares the strings exactly.
    for (char& c : digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return digest;
}

std::string download_verified(const http::Client& client, const GitHubRelease& release,
                              const GitHubAsset& asset) {
    const Activity activity("downloading the release");
    // A declared size past what any download may be is refused before a byte is fetched.
    if (asset.size > http::MAX_DOWNLOAD_BYTES)
        throw KarvoError::update(
            fmt::format("{} is larger than {} bytes", asset.name, http::MAX_DOWNLOAD_BYTES));
    // Looked up before the download, because it decides whether the body is hashed as it arrives.
    // Without such a file only the size is checked.
    const GitHubAsset* checksum = find_asset(release, asset.name + ".sha256");
    // With the declared size as the limit, an asset of 1000 bytes gives 1001 for any longer body
    // and less for a shorter one, so one comparison catches both.
    Download d =
        download_binary(client, asset.browser_download_url, asset.size, checksum != nullptr, asset.name);
    if (d.total != asset.size)
        throw KarvoError::update(
            fmt::format("Failed to verify {}: expected {} bytes, got {}", asset.name, asset.size, d.total));
    if (checksum) {
        const Download file = download_binary(client, checksum->browser_download_url, kMaxChecksumFileBytes,
                                              false, fmt::format("the checksum file {}", checksum->name));
        // A file past the limit is not parsed, even if its first bytes hold a digest.
        const auto expected =
            file.total <= kMaxChecksumFileBytes ? sha256_of_checksum_file(file.bytes) : std::nullopt;
        if (!expected)
            throw KarvoError::update(
                fmt::format("Failed to verify {}: {} holds no SHA-256 digest", asset.name, checksum->name));
        if (*expected != d.sha256)
            throw KarvoError::update(fmt::format("Failed to verify {}: checksum mismatch", asset.name));
    }
    // A member of a local is not moved implicitly; without std::move the whole asset would be
    // copied.
    return std::move(d.bytes);
}

std::string binary_from_asset(std::string_view asset_name, std::string bytes, std::string_view binary) {
    const Activity activity("unpacking the release");
    // For a name that is no archive the empty optional equals neither format, so the bytes are
    // returned as they came and `binary` is not used.
    const std::optional<ArchiveFormat> format = archive_format(asset_name);
    if (format == ArchiveFormat::TarGz) return extract_binary_from_tar_gz(bytes, binary, asset_name);
    if (format == ArchiveFormat::Zip) return extract_binary_from_zip(bytes, binary, asset_name);
    return bytes;
}

}  // namespace karvo::update
