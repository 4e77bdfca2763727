#include "update/version.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/number.hpp"
#include "base/out_of_memory.hpp"
#include "base/unicode.hpp"
#include "config/settings.hpp"
#include "update/archive.hpp"

namespace karvo::update {

namespace {

std::uint32_t parse_piece(std::string_view piece, std::string_view which) {
    const auto v = parse_unsigned(piece, UINT32_MAX);
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return static_cast<std::uint32_t>(*n);
    throw KarvoError::config(fmt::format("Invalid {} version: {}", which, piece));
}

}  // namespace

std::string strip_v(std::string_view tag) {
    while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
    return std::string(tag);
}

Version Version::parse(std::string_view text) {
    const std::string t = strip_v(trim_white_space(text));
    Version v;
    std::string_view numeric = t;
    if (const auto dash = t.find('-'); dash != std::string::npos) {
        v.pre = t.substr(dash + 1);
        numeric = std::string_view(t).substr(0, dash);
    }
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto dot = numeric.find('.');
        pieces.push_back(numeric.substr(0, dot));
        if (dot == std::string_view::npos) break;
        numeric.remove_prefix(dot + 1);
    }
    if (pieces.size() < 3) throw KarvoError::config("Invalid version format: " + t);
    v.major = parse_piece(pieces[0], "major");
    v.minor = parse_piece(pieces[1], "minor");
    v.patch = parse_piece(pieces[2], "patch");
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (pre) s += "-" + *pre;
    return s;
}

bool is_newer_version(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.patch != b.patch) return a.patch > b.patch;
    if (!a.pre) return b.pre.has_value();
    if (!b.pre) return false;
    return *a.pre > *b.pre;  // std::string compares bytes as unsigned char
}

Version parse_target_version(std::string_view text) {
    Version v = Version::parse(text);
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '.' || c == '-';
        if (!ok) throw KarvoError::config("Invalid version format: " + std::string(text));
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// The release record. nlohmann's DOM parser keeps the last of two equal keys, so the record is read
// through its SAX interface, which reports every key as it comes.

namespace {

using nlohmann::json;

enum class Field { None, Skip, TagName, Name, Prerelease, Draft, Assets, PublishedAt, AssetName, Url, Size };

struct FieldSpec {
    std::string_view key;
    Field field;
};
constexpr std::array<FieldSpec, 6> kReleaseFields = {{{"tag_name", Field::TagName},
                                                      {"name", Field::Name},
                                                      {"prerelease", Field::Prerelease},
                                                      {"draft", Field::Draft},
                                                      {"assets", Field::Assets},
                                                      {"published_at", Field::PublishedAt}}};
constexpr std::array<FieldSpec, 3> kAssetFields = {
    {{"name", Field::AssetName}, {"browser_download_url", Field::Url}, {"size", Field::Size}}};

class ReleaseReader : public nlohmann::json_sax<json> {
public:
    GitHubRelease release;
    std::string error;

    bool null() override { return value("null", Kind::Null); }
    bool boolean(bool v) override {
        if (skip_scalar()) return true;
        if (field_ == Field::Prerelease || field_ == Field::Draft) {
            (field_ == Field::Draft ? release.draft : release.prerelease) = v;
            return done_value();
        }
        return value(v ? "boolean `true`" : "boolean `false`", Kind::Other);
    }
    bool number_integer(number_integer_t v) override {
        return value(fmt::format("integer `{}`", v), Kind::Other);
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (skip_scalar()) return true;
        if (field_ == Field::Size) {
            asset_.size = v;
            return done_value();
        }
        return value(fmt::format("integer `{}`", v), Kind::Other);
    }
    bool number_float(number_float_t, const string_t& text) override {
        return value(fmt::format("floating point `{}`", text), Kind::Other);
    }
    bool string(string_t& v) override {
        if (skip_scalar()) return true;
        switch (field_) {
            case Field::TagName:
                release.tag_name = std::move(v);
                return done_value();
            case Field::Name:
                release.name = std::move(v);
                return done_value();
            case Field::PublishedAt:
                release.published_at = std::move(v);
                return done_value();
            case Field::AssetName:
                asset_.name = std::move(v);
                return done_value();
            case Field::Url:
                asset_.browser_download_url = std::move(v);
                return done_value();
            default:
                return value(fmt::format("string {}", json(v).dump()), Kind::Other);
        }
    }
    bool binary(binary_t&) override { return value("bytes", Kind::Other); }

    bool start_object(std::size_t) override {
        if (skip_depth_ > 0 || field_ == Field::Skip) return enter_skip();
        if (level_ == Level::Top) {
            level_ = Level::Release;
            return true;
        }
        if (level_ == Level::Assets && field_ == Field::None) {
            level_ = Level::Asset;
            asset_ = {};
            asset_seen_ = {};
            return true;
        }
        return type_error("map");
    }
    bool end_object() override {
        if (skip_depth_ > 0) return leave_skip();
        if (level_ == Level::Asset) {
            if (!check_missing(kAssetFields, asset_seen_,
                               fmt::format(" in assets[{}]", release.assets.size())))
                return false;
            release.assets.push_back(std::move(asset_));
            level_ = Level::Assets;
            return true;
        }
        if (!check_missing(kReleaseFields, release_seen_, "")) return false;
        level_ = Level::Done;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_depth_ > 0 || field_ == Field::Skip) return enter_skip();
        if (level_ == Level::Release && field_ == Field::Assets) {
            level_ = Level::Assets;
            field_ = Field::None;
            return true;
        }
        return type_error("sequence");
    }
    bool end_array() override {
        if (skip_depth_ > 0) return leave_skip();
        level_ = Level::Release;  // only the assets list is entered
        return done_value();
    }

    bool key(string_t& k) override {
        if (skip_depth_ > 0) return true;
        if (level_ == Level::Release) return take_key(k, kReleaseFields, release_seen_);
        return take_key(k, kAssetFields, asset_seen_);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string text = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 3: …": the bracket is noise.
        if (const auto close = text.find("] ");
            text.starts_with("[json.exception") && close != std::string::npos)
            text.erase(0, close + 2);
        error = std::move(text);
        return false;
    }

private:
    enum class Level { Top, Release, Assets, Asset, Done };
    enum class Kind { Null, Other };

    // A scalar inside a skipped value, or the whole of one.
    bool skip_scalar() {
        if (skip_depth_ > 0) return true;
        if (field_ != Field::Skip) return false;
        field_ = Field::None;
        return true;
    }
    bool enter_skip() {
        ++skip_depth_;
        return true;
    }
    bool leave_skip() {
        if (--skip_depth_ == 0) field_ = Field::None;
        return true;
    }
    bool done_value() {
        field_ = Field::None;
        return true;
    }

    // A scalar that no typed callback took: skipped, a null that reads as empty, or a type error.
    bool value(std::string described, Kind kind) {
        if (skip_depth_ > 0) return true;
        if (field_ == Field::Skip) return done_value();
        if (kind == Kind::Null && (field_ == Field::Name || field_ == Field::PublishedAt))
            return done_value();
        return type_error(std::move(described));
    }

    bool type_error(std::string described) {
        if (level_ == Level::Top) {
            error = fmt::format("invalid type: {}, expected a release object", described);
            return false;
        }
        if (level_ == Level::Assets) {
            error = fmt::format("invalid type: {}, expected an asset object in assets[{}]", described,
                                release.assets.size());
            return false;
        }
        error = fmt::format("invalid type: {}, expected {} for `{}`", described, expected(), key_);
        if (level_ == Level::Asset) error += fmt::format(" in assets[{}]", release.assets.size());
        return false;
    }

    const char* expected() const {
        switch (field_) {
            case Field::Prerelease:
            case Field::Draft:
                return "a boolean";
            case Field::Assets:
                return "a sequence";
            case Field::Size:
                return "a non-negative integer";
            default:
                return "a string";
        }
    }

    template <std::size_t N>
    bool take_key(const std::string& k, const std::array<FieldSpec, N>& specs, std::array<bool, 6>& seen) {
        key_ = k;
        for (std::size_t i = 0; i < N; ++i) {
            if (specs[i].key != k) continue;
            if (seen[i]) {
                error = fmt::format("duplicate field `{}`", k);
                if (level_ == Level::Asset) error += fmt::format(" in assets[{}]", release.assets.size());
                return false;
            }
            seen[i] = true;
            field_ = specs[i].field;
            return true;
        }
        field_ = Field::Skip;
        return true;
    }

    template <std::size_t N>
    bool check_missing(const std::array<FieldSpec, N>& specs, const std::array<bool, 6>& seen,
                       const std::string& where) {
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i]) continue;
            error = fmt::format("missing field `{}`{}", specs[i].key, where);
            return false;
        }
        return true;
    }

    Level level_ = Level::Top;
    Field field_ = Field::None;
    int skip_depth_ = 0;
    std::string key_;
    GitHubAsset asset_;
    std::array<bool, 6> release_seen_{};
    std::array<bool, 6> asset_seen_{};
};

}  // namespace

GitHubRelease parse_release(std::string_view text) {
    ReleaseReader reader;
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    if (!ok) {
        throw KarvoError::update("Failed to parse release info: " +
                                 (reader.error.empty() ? std::string("invalid JSON") : reader.error));
    }
    return std::move(reader.release);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The separators that begin and end a word of an asset's name.
bool asset_word_break(char c) { return c == '-' || c == '_' || c == '.'; }

bool asset_digit_at(std::string_view s, std::size_t at) {
    return at < s.size() && s[at] >= '0' && s[at] <= '9';
}

// The length of a version at the start of `s` ("v0.9.0", "0.9.0", "2"): digits in dotted groups,
// a "v" before them allowed; 0 where none stands there. A dot not followed by a digit ends it, as
// in "0.9.0.tar.gz".
std::size_t asset_version_length(std::string_view s) {
    std::size_t i = s.starts_with('v') ? 1 : 0;
    if (!asset_digit_at(s, i)) return 0;
    for (;;) {
        while (asset_digit_at(s, i)) ++i;
        if (i + 1 < s.size() && s[i] == '.' && asset_digit_at(s, i + 1)) {
            ++i;
            continue;
        }
        return i;
    }
}

// Takes a separator and the word after it off the front of `rest`, where `word_length` finds such a
// word there and it ends at a break or at the end of the name; else leaves `rest` as it is.
bool asset_take_word(std::string_view& rest, std::size_t (*word_length)(std::string_view)) {
    if (rest.empty() || !asset_word_break(rest.front())) return false;
    const std::size_t n = word_length(rest.substr(1));
    if (n == 0 || (1 + n < rest.size() && !asset_word_break(rest[1 + n]))) return false;
    rest.remove_prefix(1 + n);
    return true;
}

// The length of a libc word naming a build this host runs: a glibc build, as karvo's own, or a
// static musl one, which runs on any Linux of this architecture.
std::size_t asset_libc_length(std::string_view s) {
    for (std::string_view word : {"gnu", "musl"})
        if (s.starts_with(word)) return word.size();
    return 0;
}

// Whether what follows the platform words in a name leaves it the program of this platform: at
// most a version, then at most a libc word of a build this host runs, then an archive the
// extractor reads or nothing at all (a bare executable). A debug, CUDA, static or symbols build
// ("-debug.tar.gz"), a checksum, signature, certificate, SBOM, attestation or note of a release
// (".sha256", ".sig", ".sbom.json", ".txt"...), or any other file, never is: taken, it was
// installed as the program, or failed to start as one.
bool asset_tail_fits(std::string_view rest) {
    asset_take_word(rest, asset_version_length);
    asset_take_word(rest, asset_libc_length);
    return rest.empty() || is_archive_suffix(rest);
}

// Whether `name` holds the platform words `words` as whole words (a break or the name's start
// before them, a break or its end after them) followed by what asset_tail_fits takes. So
// "...-linux-gnux32.tar.gz" does not hold "...-linux-gnu", and "linux_x86_64" is not
// "linux-x86-64".
bool names_program_after(std::string_view name, std::string_view words) {
    for (std::size_t at = name.find(words); at != std::string_view::npos; at = name.find(words, at + 1)) {
        if (at > 0 && !asset_word_break(name[at - 1])) continue;
        const std::string_view rest = name.substr(at + words.size());
        if (!rest.empty() && !asset_word_break(rest.front())) continue;
        if (asset_tail_fits(rest)) return true;
    }
    return false;
}

}  // namespace

std::optional<GitHubAsset> select_release_asset(std::span<const GitHubAsset> assets,
                                                std::optional<std::string_view> binary) {
    const auto has = [](const GitHubAsset& a, std::string_view s) {
        return a.name.find(s) != std::string::npos;
    };
    if (binary) {
        for (const auto& a : assets)
            if (names_program_after(a.name, TARGET_TRIPLE) && has(a, *binary)) return a;
    }
    for (const auto& a : assets)
        if (names_program_after(a.name, TARGET_TRIPLE)) return a;

    std::vector<std::string> patterns = {fmt::format("{}-{}", OS_NAME, ARCH_NAME),
                                         fmt::format("{}_{}", OS_NAME, ARCH_NAME)};
    if (OS_NAME == "linux" && ARCH_NAME == "x86_64") {
        patterns.insert(patterns.end(), {"linux-amd64", "linux_amd64"});
        if (!binary) patterns.emplace_back("linux64");
    }
    for (const auto& pattern : patterns)
        for (const auto& a : assets)
            if (names_program_after(a.name, pattern)) return a;
    return std::nullopt;
}

KarvoError no_platform_asset(std::string_view text, std::span<const GitHubAsset> assets) {
    if (assets.empty()) return KarvoError::update(fmt::format("{}; the release lists no files", text));
    std::string seen;
    for (std::size_t i = 0; i < assets.size() && i < NO_ASSET_NAMES_SHOWN; ++i)
        seen += (i == 0 ? "" : ", ") + assets[i].name;
    if (assets.size() > NO_ASSET_NAMES_SHOWN)
        seen += fmt::format(" and {} more", assets.size() - NO_ASSET_NAMES_SHOWN);
    return KarvoError::update(fmt::format("{}; the release lists {}", text, seen));
}

const GitHubAsset* find_asset(const GitHubRelease& release, std::string_view name) {
    for (const auto& a : release.assets)
        if (a.name == name) return &a;
    return nullptr;
}

std::string release_api_base() {
    return http::base_url_setting(config::settings::RELEASE_API_BASE_URL_ENV,
                                  config::settings::RELEASE_API_BASE_URL);
}

// ---------------------------------------------------------------------------------------------

namespace {

KarvoError fetch_error(const http::Error& e) {
    if (e.kind() == http::Error::Kind::Load)
        return KarvoError::update("Failed to create HTTP client: " + e.message());
    return KarvoError::update("Failed to fetch release info: " + e.message());
}

}  // namespace

Releases::Releases() : Releases(release_api_base()) {}

Releases::Releases(std::string api_base)
    : base_(std::move(api_base)),
      // The record, the asset and its checksum all come this way, redirects included.
      client_(http::Options{.user_agent = std::string(USER_AGENT), .https_only = true}) {}

const GitHubRelease& Releases::latest(std::string_view repo) {
    const std::string path = fmt::format("/repos/{}/releases/latest", repo);
    return fetch(path, {path});
}

const GitHubRelease& Releases::tagged(std::string_view repo, std::string_view version) {
    const std::string prefix = fmt::format("/repos/{}/releases/tags/", repo);
    return fetch(prefix + std::string(version),
                 {fmt::format("{}v{}", prefix, version), prefix + std::string(version)});
}

const GitHubRelease& Releases::fetch(const std::string& key, const std::vector<std::string>& paths) {
    const Activity activity("looking up the release");
    auto it = cache_.find(key);
    if (it == cache_.end()) {
        std::variant<GitHubRelease, KarvoError> result = KarvoError::update("no lookup made");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            bool not_found = false;
            try {
                result = request(base_ + paths[i], not_found);
                break;
            } catch (const KarvoError& e) {
                result = e;
                if (!not_found) break;
            }
        }
        it = cache_.emplace(key, std::move(result)).first;
    }
    if (const auto* e = std::get_if<KarvoError>(&it->second)) throw *e;
    return std::get<GitHubRelease>(it->second);
}

GitHubRelease Releases::request(const std::string& url, bool& not_found) const {
    // A release record is a few KB: the client's bound on a body read whole ends a larger answer.
    http::Response r;
    try {
        r = client_.get(url);
    } catch (const http::Error& e) {
        if (e.kind() == http::Error::Kind::TooLarge)
            throw KarvoError::update("Failed to parse release info: " + e.message());
        throw fetch_error(e);
    }
    if (!r.success()) {
        not_found = r.status == 404;
        throw KarvoError::update("GitHub API returned error: " + r.status_line());
    }
    return parse_release(r.body);
}

}  // namespace karvo::update
