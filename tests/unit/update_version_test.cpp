/*
 * Feeds literal text to the updater's parsing and choosing rules and compares what comes back:
 * versions, release records, the asset picked for this platform, checksum digests, backup paths,
 * component names and the status report. Refusals go through `error_of`, whose result is compared
 * with the whole message, so a changed word in an error fails a test. Most tests walk a table of
 * input and expected result, and print the input when a row fails. State outside a test is touched
 * in one place, the environment variable that replaces the release API's address.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "error_of.hpp"
#include "update/check.hpp"
#include "update/components.hpp"
#include "update/download.hpp"
#include "update/replace.hpp"
#include "update/version.hpp"

namespace karvo::update {
namespace {

using test_support::error_of;

TEST(Version, ParsesAndDisplays) {
    const std::pair<const char*, const char*> cases[] = {
        {"v1.2.3", "1.2.3"},
        {"  1.2.3\n", "1.2.3"},
        {"\u00a01.2.3\u3000", "1.2.3"},  // Unicode White_Space, not only ASCII
        {"vv1.2.3", "1.2.3"},
        {"1.+2.3", "1.2.3"},
        {"1.2.3.4", "1.2.3"},
        {"1.2.3-rc.1-hotfix", "1.2.3-rc.1-hotfix"},
        {"1.2.3-", "1.2.3-"},
        {"4294967295.0.0", "4294967295.0.0"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Version::parse(text).to_string(), shown) << text;
    // A trailing hyphen gives a pre-release that is present but empty, which is not the same as
    // none: the ordering test below ranks "1.2.3" above "1.2.3-".
    EXPECT_EQ(Version::parse("1.2.3-").pre, std::optional<std::string>(""));
    EXPECT_FALSE(Version::parse("1.2.3").pre.has_value());
}

// The messages show the order of the steps. The "v" is gone from the text quoted for "v1.2-rc1",
// so it is stripped before the parts are counted. "release-2024" has too few parts before its
// hyphen and is refused as a whole, before any part is read as a number. A capital "V" is not
// stripped and spoils the major number, and "+build5" stays in the patch number, as build metadata
// has no special meaning here.
TEST(Version, RefusesWhatIsNoVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2", "Configuration error: Invalid version format: 1.2"},
        {"v1.2-rc1", "Configuration error: Invalid version format: 1.2-rc1"},
        {"release-2024", "Configuration error: Invalid version format: release-2024"},
        {"2024.1", "Configuration error: Invalid version format: 2024.1"},
        {"V1.2.3", "Configuration error: Invalid major version: V1"},
        {"1.2.x", "Configuration error: Invalid patch version: x"},
        {"1.2.3+build5", "Configuration error: Invalid patch version: 3+build5"},
        {"1.2.99999999999", "Configuration error: Invalid patch version: 99999999999"},
        {"1.2.4294967296", "Configuration error: Invalid patch version: 4294967296"},
        {"1..3", "Configuration error: Invalid minor version: "},
        {"+.1.2", "Configuration error: Invalid major version: +"},
    };
    // The init capture gives the lambda an ordinary reference, since some compilers do not let a
    // lambda capture a structured binding directly.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&text = text] { Version::parse(text); }), message) << text;
}

// Numbers compare by value, so 1.10.0 is newer than 1.9.9, but pre-releases compare byte by byte:
// "rc10" is older than "rc9" because "1" sorts before "9". When one pre-release begins with the
// other, the longer is newer ("rc.1" over "rc"). With equal numbers, a version without a
// pre-release is newer than one with it, and equal versions are not newer than each other.
TEST(Version, OrdersNumbersThenReleasesThenPreReleaseBytes) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", true},          {"1.2.3", "1.2.3", false},
        {"1.2.3", "1.2.3-rc1", true},       {"1.2.3-rc1", "1.2.3", false},
        {"1.2.3-rc1", "1.2.3-beta", true},  {"1.2.3-rc.1", "1.2.3-rc", true},
        {"1.2.3-rc10", "1.2.3-rc9", false}, {"1.2.3", "1.2.3-", true},
        {"2.0.0-a", "1.99.99", true},       {"0.1.0", "0.1.0-rc1", true},
        {"0.0.9", "0.1.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(Version::parse(c.a), Version::parse(c.b)), c.newer)
            << c.a << " vs " << c.b;
}

// A target version goes into a URL here and into a command line on other hosts (fleet update).
TEST(Version, ATargetVersionHoldsOnlyLettersDigitsDotsAndHyphens) {
    // A leading "v" passes because it is a letter, and the pre-release may hold capitals and
    // further hyphens.
    for (const char* ok : {"1.2.3", "0.2.0-rc.1", "v1.2.3", "1.2.3-A-b", "1.2.3-beta.2-x"})
        EXPECT_NO_THROW(parse_target_version(ok)) << ok;
    // `Version::parse` alone would take each of these: it trims outer white space, and the other
    // odd characters sit in the pre-release, which it keeps as written. The refusal therefore
    // comes from the character rule, which looks at the untrimmed text and quotes it unchanged.
    for (const char* bad : {"1.2.3-rc/../x", "1.2.3-a?b", " 1.2.3", "1.2.3\n", "1.2.3-é", "1.2.3-a b",
                            "1.2.3-rc1 && reboot", "1.2.3-$(reboot)"})
        EXPECT_EQ(error_of([&] { parse_target_version(bad); }),
                  std::string("Configuration error: Invalid version format: ") + bad)
            << bad;
    // The reader's own refusal comes first.
    const std::pair<const char*, const char*> read_first[] = {
        {"1.2", "Configuration error: Invalid version format: 1.2"},
        {"1.2 ;x", "Configuration error: Invalid version format: 1.2 ;x"},
        {"1.2.3;reboot", "Configuration error: Invalid patch version: 3;reboot"},
        {"1.2.3+b", "Configuration error: Invalid patch version: 3+b"},
    };
    // "1.2.3;reboot" breaks both rules and gets the patch number's message, which proves that
    // parsing runs before the character check.
    for (const auto& [text, message] : read_first)
        EXPECT_EQ(error_of([&text = text] { parse_target_version(text); }), message) << text;
}

// ---------------------------------------------------------------------------------------------

const char* kRecord = R"({
  "url": "https://api.example/repos/a/b/releases/1", "id": 7,
  "author": {"login": "x", "nested": [1, {"name": null}, [true]]},
  "tag_name": "v0.2.0", "name": "Karvo 0.2.0", "draft": false, "prerelease": true,
  "published_at": "2024-05-01T10:05:00Z",
  "assets": [
    {"id": 1, "name": "karvo-x86_64-unknown-linux-gnu", "label": null, "size": 123,
     "browser_download_url": "https://dl.example/karvo", "uploader": {"login": "y"}},
    {"name": "karvo.sha256", "size": 0, "browser_download_url": "https://dl.example/karvo.sha256"}
  ],
  "body": "notes"
})";

// The record mixes in unlisted keys at the top level and inside an asset, with nested objects,
// arrays and nulls as values, and one more after the assets. The reader has to step over a whole
// value of any shape and still find the next listed key. The second asset's size of 0 is valid.
TEST(ReleaseRecord, ReadsTheListedKeysAndSkipsTheRest) {
    const GitHubRelease r = parse_release(kRecord);
    EXPECT_EQ(r.tag_name, "v0.2.0");
    EXPECT_EQ(r.name, "Karvo 0.2.0");
    EXPECT_FALSE(r.draft);
    EXPECT_TRUE(r.prerelease);
    EXPECT_EQ(r.published_at, "2024-05-01T10:05:00Z");
    // An assertion, not an expectation: the lines below index the list and would read past its end
    // if it were shorter.
    ASSERT_EQ(r.assets.size(), 2u);
    EXPECT_EQ(r.assets[0].name, "karvo-x86_64-unknown-linux-gnu");
    EXPECT_EQ(r.assets[0].browser_download_url, "https://dl.example/karvo");
    EXPECT_EQ(r.assets[0].size, 123u);
    EXPECT_EQ(r.assets[1].size, 0u);
}

TEST(ReleaseRecord, NullNameAndDateReadAsEmpty) {
    const GitHubRelease r = parse_release(
        R"({"tag_name":"v1.0.0","name":null,"draft":false,"prerelease":false,"assets":[],"published_at":null})");
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.published_at, "");
    EXPECT_TRUE(r.assets.empty());
}

// Each message names the field, and for an asset its position counted from 0. The case with two
// `name` keys in assets[1] also lacks a URL and a size, yet the duplicate is what gets reported,
// so duplicates are caught while reading and missing fields only afterwards.
TEST(ReleaseRecord, IsReadStrictly) {
    // A fragment without braces, `tag_name` or `assets`, so that each case can splice in its own
    // broken version of those two.
    const std::string base = R"("name":"n","draft":false,"prerelease":false,"published_at":"d")";
    const std::string asset = R"({"name":"a","browser_download_url":"u","size":1})";
    const std::pair<std::string, std::string> cases[] = {
        {"{" + base + R"(,"assets":[]})", "missing field `tag_name`"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":[{"name":"a","size":1}]})",
         "missing field `browser_download_url` in assets[0]"},
        {R"({"tag_name":"v1","tag_name":"v2",)" + base + R"(,"assets":[]})", "duplicate field `tag_name`"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":[)" + asset + R"(,{"name":"a","name":"b"}]})",
         "duplicate field `name` in assets[1]"},
        {R"({"tag_name":null,)" + base + R"(,"assets":[]})",
         "invalid type: null, expected a string for `tag_name`"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
         "invalid type: integer `-1`, expected a non-negative integer for `size` in assets[0]"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":[{"name":"a","browser_download_url":"u","size":1.5}]})",
         "invalid type: floating point `1.5`, expected a non-negative integer for `size` in assets[0]"},
        {R"({"tag_name":"v1","name":"n","draft":"no","prerelease":false,"published_at":"d","assets":[]})",
         "invalid type: string \"no\", expected a boolean for `draft`"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":{}})",
         "invalid type: map, expected a sequence for `assets`"},
        {R"({"tag_name":"v1",)" + base + R"(,"assets":[null]})",
         "invalid type: null, expected an asset object in assets[0]"},
        {"[]", "invalid type: sequence, expected a release object"},
    };
    for (const auto& [json, text] : cases)
        EXPECT_EQ(error_of([&json = json] { parse_release(json); }),
                  "Update error: Failed to parse release info: " + text)
            << json;
    // The JSON reader's own texts, without its bracketed tag.
    const std::string broken = error_of([] { parse_release(R"({"tag_name": v1})"); });
    // Only the start is compared, as the rest is the JSON library's wording. Columns count from 1:
    // the brace, the quoted key, the colon and the space fill 13, so the bare "v" is at 14.
    EXPECT_TRUE(
        broken.starts_with("Update error: Failed to parse release info: parse error at line 1, column 14: "
                           "syntax error while parsing value"))
        << broken;
    // A complete record followed by more text is refused too; the reader does not stop at the
    // closing brace.
    EXPECT_TRUE(error_of([&] { parse_release(std::string(kRecord) + " x"); }).find("parse error") !=
                std::string::npos);
}

// ---------------------------------------------------------------------------------------------

std::vector<GitHubAsset> assets(std::initializer_list<std::string> names) {
    // The URL and size are fillers derived from nothing but the name, so the name alone can decide
    // a choice.
    std::vector<GitHubAsset> out;
    for (const std::string& n : names) out.push_back({n, "https://dl/" + n, 1});
    return out;
}

// The full platform triple is tried before the shorter patterns, and the order of patterns
// outranks the order of the list: "b-linux-x86_64" wins over "a-linux_x86_64" listed ahead of it.
// Within one pattern the first match wins. A wanted program name picks its own file among several,
// but a triple match under another name is still taken when there is no better one. The "linux64"
// pattern matches only when no program name is given. Letter case counts.
TEST(AssetRule, PicksByTripleThenPatternMajor) {
    struct Case {
        std::vector<GitHubAsset> list;
        // The program name to prefer; nullopt when the caller has no preference.
        std::optional<std::string_view> binary;
        const char* chosen;  // nullptr: none
    };
    // Not const, because the loops below add generated cases before the list is run.
    std::vector<Case> cases = {
        {assets({"tool-linux-amd64.tar.gz", "tool-x86_64-unknown-linux-gnu.tar.gz"}), std::nullopt,
         "tool-x86_64-unknown-linux-gnu.tar.gz"},
        {assets({"a-linux_x86_64", "b-linux-x86_64"}), std::nullopt, "b-linux-x86_64"},
        {assets({"a-LINUX-X86_64", "b-Linux-x86_64"}), std::nullopt, nullptr},
        {assets({"other-x86_64-unknown-linux-gnu", "lunoros-x86_64-unknown-linux-gnu"}), "lunoros",
         "lunoros-x86_64-unknown-linux-gnu"},
        {assets({"other-x86_64-unknown-linux-gnu", "lunoros-x86_64-unknown-linux-gnu"}), std::nullopt,
         "other-x86_64-unknown-linux-gnu"},
        {assets({"tool-linux64.tar.gz"}), std::nullopt, "tool-linux64.tar.gz"},
        {assets({"lunoros-linux64.tar.gz"}), "lunoros", nullptr},
        {assets({"sdk-x86_64-unknown-linux-gnu.tar.gz", "pravik-x86_64-unknown-linux-gnu.tar.gz"}), "pravik",
         "pravik-x86_64-unknown-linux-gnu.tar.gz"},
        {assets({"sdk-x86_64-unknown-linux-gnu.tar.gz"}), "pravik", "sdk-x86_64-unknown-linux-gnu.tar.gz"},
        {assets({"x-linux_amd64", "y-linux-amd64"}), "lunoros", "y-linux-amd64"},
        // Checksum and signature files are never the program, though their names hold the triple.
        {assets({"karvo-x86_64-unknown-linux-gnu.sha256", "karvo-x86_64-unknown-linux-gnu.sig",
                 "karvo-x86_64-unknown-linux-gnu.asc", "karvo-x86_64-unknown-linux-gnu"}),
         std::nullopt, "karvo-x86_64-unknown-linux-gnu"},
        {assets({"karvo-x86_64-unknown-linux-gnu.sha256"}), std::nullopt, nullptr},
        {assets({}), std::nullopt, nullptr},
        // After the platform words, an archive the extractor reads or nothing: a bare binary.
        {assets({"lunoros-0.9.0-x86_64-unknown-linux-gnu"}), "lunoros",
         "lunoros-0.9.0-x86_64-unknown-linux-gnu"},
        {assets({"karvo-x86_64-unknown-linux-gnu.zip.txt", "karvo-x86_64-unknown-linux-gnu.tgz"}),
         std::nullopt, "karvo-x86_64-unknown-linux-gnu.tgz"},
        {assets({"karvo-linux_x86_64.zip.pem", "karvo-linux_x86_64.zip"}), std::nullopt,
         "karvo-linux_x86_64.zip"},
        {assets({"karvo-linux-x86_64-musl.tar.gz"}), std::nullopt, "karvo-linux-x86_64-musl.tar.gz"},
        // A .bin is no archive the extractor reads, nor a bare binary.
        {assets({"karvo-x86_64-unknown-linux-gnu.bin", "karvo-linux64.bin"}), std::nullopt, nullptr},
        // What follows the platform words is neither an archive nor nothing.
        {assets({"x86_64-unknown-linux-gnu-notes.md", "linux-amd64-checksums"}), std::nullopt, nullptr},
        // A version after the platform words, with or without its "v", before an archive or alone.
        {assets({"lunoros-x86_64-unknown-linux-gnu-v0.9.0"}), "lunoros",
         "lunoros-x86_64-unknown-linux-gnu-v0.9.0"},
        {assets({"karvo-linux-amd64-0.9.0.tar.gz"}), std::nullopt, "karvo-linux-amd64-0.9.0.tar.gz"},
        {assets({"karvo-linux_x86_64_v1.2.3-musl.zip"}), std::nullopt, "karvo-linux_x86_64_v1.2.3-musl.zip"},
        // The words are whole words: another ABI, or another word run into them, is not this platform.
        {assets({"lunoros-x86_64-unknown-linux-gnux32.tar.gz"}), "lunoros", nullptr},
        {assets({"karvo-x86_64-unknown-linux-gnux32.tar.gz"}), std::nullopt, nullptr},
        {assets({"karvo-mylinux-x86_64.tar.gz", "karvo-linux-x86_64s.tar.gz", "karvo-linux64x.zip"}),
         std::nullopt, nullptr},
        // Each pattern in its own spelling: "_" inside "x86_64" is part of the word.
        {assets({"karvo-linux-x86-64.tar.gz", "karvo-linux_x86-64.tar.gz"}), std::nullopt, nullptr},
        // Two libc words, or a version after the libc word, are no build of this host.
        {assets({"karvo-linux-x86_64-musl-gnu.tar.gz", "karvo-linux-x86_64-musl-0.9.0.tar.gz"}), std::nullopt,
         nullptr},
    };
    // A debug, CUDA, static, symbols or other-ABI build listed ahead of the plain one, as a list sorted
    // by name has it, at each step of the rule: the plain one is taken, and alone each is none.
    for (const char* other : {"-debug", "-cuda", "-static", "-symbols", "x32", "-gnux32"}) {
        // Six markers on four names, three cases each: 72 cases covering the triple, two shorter
        // patterns and the bare binary.
        for (const char* plain : {"lunoros-x86_64-unknown-linux-gnu.tar.gz", "lunoros-linux-x86_64.tar.gz",
                                  "lunoros-linux_amd64.zip", "lunoros-x86_64-unknown-linux-gnu"}) {
            std::string named = plain;
            // The marker goes in before the first dot, giving "lunoros-linux_amd64-debug.zip", or
            // at the end of a name without a dot. The archive extension stays intact, so only the
            // marker can cause the refusal.
            const std::size_t dot = named.find('.');
            named.insert(dot == std::string::npos ? named.size() : dot, other);
            // The marked build stands first, so a rule that took the first name holding the
            // platform words would fail here.
            cases.push_back({assets({named, plain}), "lunoros", plain});
            cases.push_back({assets({named, plain}), std::nullopt, plain});
            // Alone, the marked build must give no result: a wrong build is not a fallback for a
            // missing one.
            cases.push_back({assets({named}), "lunoros", nullptr});
        }
    }
    for (const char* suffix :
         {".sha512", ".sbom.json", ".pem", ".crt", ".intoto.jsonl", ".txt", ".sig", ".asc", ".sha256"}) {
        // Each file of a release's metadata listed ahead of what it describes, as a sorted list
        // has it; alone, it is no program.
        for (const char* archive : {"karvo-x86_64-unknown-linux-gnu.tar.gz", "karvo-linux-amd64.tar.gz"})
            cases.push_back({assets({std::string(archive) + suffix, archive}), std::nullopt, archive});
        // A bare binary has no archive extension, so the suffix is all that tells its metadata
        // from the program.
        const std::string bare = "lunoros-x86_64-unknown-linux-gnu";
        cases.push_back({assets({bare + suffix, bare}), "lunoros", "lunoros-x86_64-unknown-linux-gnu"});
        cases.push_back({assets({bare + suffix}), std::nullopt, nullptr});
    }
    for (const auto& c : cases) {
        const auto chosen = select_release_asset(c.list, c.binary);
        if (c.chosen) {
            // Stops the test before an empty optional is dereferenced on the next line.
            ASSERT_TRUE(chosen.has_value()) << c.chosen;
            EXPECT_EQ(chosen->name, c.chosen);
        } else {
            // The streamed name is evaluated only when the expectation fails, and then `chosen`
            // holds a value.
            EXPECT_FALSE(chosen.has_value()) << chosen->name;
        }
    }
}

// The list helps the user see why nothing matched, so an empty release gets words of its own
// instead of an empty list.
TEST(AssetRule, TheErrorForNoneListsWhatTheReleaseHolds) {
    const std::string start = "No binary available for platform: x86_64-unknown-linux-gnu";
    EXPECT_EQ(no_platform_asset(start, assets({})).message(),
              "Update error: " + start + "; the release lists no files");
    EXPECT_EQ(no_platform_asset(start, assets({"karvo-gnu-debug.tar.gz", "karvo.sha256"})).message(),
              "Update error: " + start + "; the release lists karvo-gnu-debug.tar.gz, karvo.sha256");
    std::vector<GitHubAsset> many;
    // Thirteen names pass the limit of ten that are spelled out, leaving "and 3 more".
    for (int i = 0; i < 13; ++i) many.push_back({fmt::format("f{}", i), "https://dl/f", 1});
    EXPECT_EQ(
        no_platform_asset(start, many).message(),
        "Update error: " + start + "; the release lists f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 3 more");
}

// One trailing slash is dropped from the replacement, so that a path can be appended. Plain http
// passes for the loopback address [::1], with a port, but not for another host, and that refusal
// quotes the value.
TEST(ReleaseApiBase, OnlyHttpsOrLoopbackReplacesIt) {
    // Cleared first, since a value inherited from the shell running the tests would hide the
    // default.
    unsetenv("KARVO_RELEASE_API_URL");
    EXPECT_EQ(release_api_base(), "https://api.github.com");
    setenv("KARVO_RELEASE_API_URL", "http://[::1]:8080/", 1);
    EXPECT_EQ(release_api_base(), "http://[::1]:8080");
    setenv("KARVO_RELEASE_API_URL", "http://api.example.org", 1);
    EXPECT_EQ(error_of([] { release_api_base(); }),
              "Configuration error: KARVO_RELEASE_API_URL must be an https URL, or an http URL of a loopback "
              "address: \"http://api.example.org\"");
    // The environment belongs to the whole process, so a value left here would reach tests that
    // run later.
    unsetenv("KARVO_RELEASE_API_URL");
}

// The whole first word must be exactly 64 hexadecimal digits: 63, 65, or 64 with a letter "x" run
// into them give no digest, not a shortened one. White space before the word is skipped, a file
// name after it is optional, and capitals come back in lower case so that digests compare as plain
// text.
TEST(Checksum, TheFirstWordMustBeADigest) {
    const std::string hex(64, 'a');
    const std::string upper(64, 'F');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {hex + "  karvo\n", hex},
        {"\n " + upper, std::string(64, 'f')},
        {hex, hex},
        {hex.substr(1) + "  karvo", std::nullopt},
        {hex + "0", std::nullopt},
        {hex + "x  karvo", std::nullopt},
        {"<html>" + hex, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(sha256_of_checksum_file(text), digest) << text;
}

// Only the last extension is replaced, so "karvo.tar.gz" becomes "karvo.tar.bak". The dot that
// starts ".karvo" begins no extension and the new one is appended, while the lone dot ending
// "karvo." counts as an empty extension and is replaced.
TEST(Files, TheExtensionIsReplaced) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/local/bin/karvo", "/usr/local/bin/karvo.bak"},
        {"/opt/karvo.old", "/opt/karvo.bak"},
        {"/opt/karvo.tar.gz", "/opt/karvo.tar.bak"},
        {"/opt/.karvo", "/opt/.karvo.bak"},
        {"/opt/karvo.", "/opt/karvo.bak"},
        {"karvo", "karvo.bak"},
    };
    for (const auto& [path, backup] : cases) EXPECT_EQ(with_extension(path, "bak").string(), backup) << path;
}

// ---------------------------------------------------------------------------------------------

TEST(Components, NamesAreLowerCasedNotTrimmed) {
    const std::pair<const char*, std::optional<Component>> cases[] = {
        {"LUNOROS", Component::Lunoros},
        {"Lunor", Component::Lunoros},
        {"lunoros", Component::Lunoros},
        {"varek", Component::Varekos},
        {"VAREKOS", Component::Varekos},
        {"language", Component::Ruk},
        {"ruk", Component::Ruk},
        {"SDK", Component::Sdk},
        {"VARE\u212A", Component::Varekos},  // KELVIN SIGN lower-cases to "k"
        {"lunoros ", std::nullopt},
        {"lun", std::nullopt},
        {"pravik", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, component] : cases) EXPECT_EQ(parse_component(name), component) << name;
}

TEST(Unicode, LowerCaseIsTheFullMapping) {
    // "ß" is already lower case and stays, while the three-byte KELVIN SIGN becomes a one-byte
    // "k": the length in bytes can change.
    EXPECT_EQ(to_lower_full("ÀÉÎ Straße \u212A"), "àéî straße k");
    // One character becomes two, an "i" and a combining dot, which a mapping from one character to
    // one could not give.
    EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");
    // A byte that is not valid UTF-8 turns into the replacement character; it is neither dropped
    // nor an error.
    EXPECT_EQ(to_lower_full("\xff"), "\uFFFD");
    // The no-break space, tab and newline all separate words, and white space at the ends yields
    // no empty pieces. The pieces are views that own no text.
    EXPECT_EQ(split_white_space(" lunoros\u00a01.4.2\t(build\n77) "),
              (std::vector<std::string_view>{"lunoros", "1.4.2", "(build", "77)"}));
    // Only the ends are trimmed; the space between "x" and "y" stays.
    EXPECT_EQ(trim_white_space("\u2003 x y \u2028"), "x y");
}

// One `info` goes through three states in turn, and each step changes only some fields, so the
// later expectations depend on what the earlier steps left.
TEST(StatusText, IsExact) {
    UpdateInfo info;
    info.current_version = "0.1.0";
    info.latest_version = "0.1.0";
    EXPECT_EQ(format_version_info(info),
              "Update Status\n"
              "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\n"
              "\n"
              "Karvo Version: 0.1.0\n"
              "Latest Version: 0.1.0 (up to date)\n"
              "\n"
              "All components are up to date.\n");

    // Components appear in the order given. The unchecked names follow on one line, joined by
    // commas, with no blank line between.
    info.latest_version = "0.2.0";
    info.update_available = true;
    info.components = {{"lunoros", "1.2.9", "1.3.0"}, {"sdk", "0.1.0", "0.2.0-rc1"}};
    info.unchecked = {"varekos", "ruk"};
    EXPECT_EQ(format_version_info(info),
              "Update Status\n"
              "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\n"
              "\n"
              "Karvo Version: 0.1.0\n"
              "Latest Version: 0.2.0 (update available!)\n"
              "\n"
              "Component Updates Available:\n"
              "  lunoros 1.2.9 \u2192 1.3.0\n"
              "  sdk 0.1.0 \u2192 0.2.0-rc1\n"
              "Could not check: varekos, ruk\n");

    // `update_available` is still true from the step before, yet without a latest version the
    // report says "Unable to check". With `ruk` unchecked, the line saying that all components are
    // up to date must not appear, even though no component update is listed.
    info.latest_version.reset();
    info.components.clear();
    info.unchecked = {"ruk"};
    EXPECT_EQ(format_version_info(info),
              "Update Status\n"
              "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\n"
              "\n"
              "Karvo Version: 0.1.0\n"
              "Latest Version: Unable to check\n"
              "\n"
              "Could not check: ruk\n");
}

}  // namespace
}  // namespace karvo::update
