// What every update decision rests on: the version of this build and of the releases, the release
// record of the code-hosting service's API with its strict reader, the lookups of one run, and the
// rule that picks the asset for this platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/version.hpp"
#include "base/http.hpp"

namespace karvo::update {

inline constexpr std::string_view CURRENT_VERSION = KARVO_VERSION;
inline constexpr std::string_view TARGET_TRIPLE = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view OS_NAME = "linux";
inline constexpr std::string_view ARCH_NAME = "x86_64";
inline constexpr std::string_view SELF_REPO = "Lunor-Varek-Network/karvo";
inline constexpr std::string_view USER_AGENT = "karvo";

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::optional<std::string> pre;  // the text after the first "-"; may be empty

    // Blanks around it and leading lower-case "v"s are dropped; "+" has no meaning of its own.
    // Throws KarvoError::config: "Invalid version format: <t>", "Invalid major version: <piece>"...
    static Version parse(std::string_view text);
    // "1.2.3", "1.2.3-rc1", "1.2.3-" for an empty pre-release.
    std::string to_string() const;
    bool operator==(const Version&) const = default;
};

// True when `a` is strictly newer: numbers first, then a release above its pre-releases, then the
// pre-release texts byte by byte (rc9 above rc10).
bool is_newer_version(const Version& a, const Version& b);

// The tag without its leading lower-case "v"s; nothing else is removed.
std::string strip_v(std::string_view tag);

struct GitHubAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
};

struct GitHubRelease {
    std::string tag_name;
    std::string name;  // empty when the API sends null
    bool prerelease = false;
    bool draft = false;
    std::vector<GitHubAsset> assets;
    std::string published_at;  // empty when the API sends null
};

// Reads one release record: every key required, a key twice an error, other keys skipped, `name`
// and `published_at` null read as empty. Throws KarvoError::update("Failed to parse release info: …").
GitHubRelease parse_release(std::string_view json);

// The asset of this platform, first match winning. A candidate holds the platform words as whole
// words ("-", "_", "." or the name's start before them, one of those or its end after them), each
// spelled as listed, and after them at most a version ("v0.9.0", "0.9.0"), then at most a libc word
// of a build this host runs ("gnu", "musl"), then an archive the extractor reads (is_archive_suffix:
// ".tar.gz", ".tgz", ".zip") or nothing at all (a bare executable). A debug, CUDA, static, symbols
// or other-ABI build ("-gnu-debug.tar.gz", "-gnux32.tar.gz"), checksum, signature, SBOM and other
// files of a release never count as the program, nor does a ".bin". With a binary name the first
// holding the target triple and that name; then the first holding the triple; then, pattern by
// pattern over all assets, "linux-x86_64", "linux_x86_64", "linux-amd64", "linux_amd64" and,
// without a binary name (karvo itself), "linux64".
std::optional<GitHubAsset> select_release_asset(std::span<const GitHubAsset> assets,
                                                std::optional<std::string_view> binary);

// The most asset names the error for none lists.
inline constexpr std::size_t NO_ASSET_NAMES_SHOWN = 10;
// The error where select_release_asset finds none: KarvoError::update("<text>; the release lists
// <name>, <name>, ..." (the first NO_ASSET_NAMES_SHOWN, then " and <n> more"), or "<text>; the
// release lists no files"), so that the operator sees what the release offered.
KarvoError no_platform_asset(std::string_view text, std::span<const GitHubAsset> assets);

// The asset named exactly `name`.
const GitHubAsset* find_asset(const GitHubRelease& release, std::string_view name);

// The release API base: the built-in one, or the environment's override (an https URL, or http to a
// loopback address; anything else is KarvoError::config). No trailing "/".
std::string release_api_base();

// The release lookups of one run. Each record is fetched once, so the release that was checked is
// the one installed; a failed lookup is kept and thrown again. Errors are KarvoError::update with
// the texts "Failed to create HTTP client: ", "Failed to fetch release info: ", "GitHub API returned
// error: <code> <reason>", "Failed to parse release info: ".
class Releases {
public:
    // Reads the base setting; throws KarvoError::config.
    Releases();
    explicit Releases(std::string api_base);

    // /repos/<repo>/releases/latest.
    const GitHubRelease& latest(std::string_view repo);
    // The release of one version: /releases/tags/v<version>, on 404 /releases/tags/<version>.
    const GitHubRelease& tagged(std::string_view repo, std::string_view version);

    const http::Client& client() const { return client_; }

private:
    const GitHubRelease& fetch(const std::string& key, const std::vector<std::string>& paths);
    GitHubRelease request(const std::string& url, bool& not_found) const;

    std::string base_;
    http::Client client_;
    std::map<std::string, std::variant<GitHubRelease, KarvoError>> cache_;
};

// A target version given on the command line (`update --version V`, `fleet update V`): it must read
// as a version and hold only ASCII letters, digits, "." and "-", because it goes into a URL here and
// into a command line on other hosts, where a space or ";" would change the command. Throws the
// parse error, or KarvoError::config "Invalid version format: <text>" for any other character.
Version parse_target_version(std::string_view text);

}  // namespace karvo::update
