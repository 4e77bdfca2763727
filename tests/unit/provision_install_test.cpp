/*
 * Checks what goes into an install's addresses: which version strings are accepted, how a checksum
 * is read from a body, and how two environment variables replace the built-in servers. Both tests
 * that set a variable change the whole process's environment, so they unset it before reading the
 * default and again at the end, for a leftover value would reach later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.hpp"
#include "provision/install/binary.hpp"
#include "provision/install/source.hpp"

namespace karvo::provision {
namespace {

TEST(InstallBinary, OnlyAVersionGoesIntoTheUrls) {
    const std::string longest(64, '9');
    const std::string too_long(65, '9');
    // A dot may end a version ("1.") but not lead it (".1").
    for (std::string_view ok : {"0.2.0", "1.4.0-rc.1+b7", "v2", "2024_06", "A", "1."})
        EXPECT_TRUE(is_release_version(ok)) << ok;
    EXPECT_TRUE(is_release_version(longest));
    for (std::string_view bad :
         {"", ".1", "..", "../x", "1/2", "1.0 beta", "1.0\n", "1%2e", "1?x", "1#x", "é"})
        EXPECT_FALSE(is_release_version(bad)) << bad;
    EXPECT_FALSE(is_release_version(too_long));
}

TEST(InstallBinary, TheChecksumIsTheFirstWord) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"abc", "abc"},
        {"ABC  ossinet-0.2.0-x86_64-linux.tar.gz\n", "ABC"},
        {"\n\t abc\tname", "abc"},
        {"", std::nullopt},
        {" \r\n\t", std::nullopt},
    };
    // The word comes back as written, "ABC" in upper case, and a body of white space gives no
    // digest instead of an empty one.
    for (const auto& [body, word] : cases) EXPECT_EQ(checksum_digest(body), word) << body;
}

TEST(InstallBinary, TheReleaseServerOverrideIsChecked) {
    unsetenv("KARVO_RELEASE_BASE_URL");
    EXPECT_EQ(release_base_url(), "https://releases.ossinet.network");
    setenv("KARVO_RELEASE_BASE_URL", "http://127.0.0.1:8000/", 1);
    EXPECT_EQ(release_base_url(), "http://127.0.0.1:8000");
    setenv("KARVO_RELEASE_BASE_URL", "http://releases.example.org", 1);
    try {
        release_base_url();
        ADD_FAILURE() << "a plain http server elsewhere was taken";
    } catch (const KarvoError& e) {
        EXPECT_EQ(
            e.message(),
            "Configuration error: KARVO_RELEASE_BASE_URL must be an https URL, or an http URL of a loopback "
            "address: \"http://releases.example.org\"");
    }
    unsetenv("KARVO_RELEASE_BASE_URL");
}

TEST(InstallSource, TheGitBaseOverrideNamesEachRepository) {
    // The expected addresses name this row's repository, so reordering SOURCE_REPOS breaks the
    // test.
    const auto& row = config::settings::SOURCE_REPOS[1];
    unsetenv("KARVO_SOURCE_GIT_BASE");
    EXPECT_EQ(git_url(row), "https://git.ossinet.network/lunor-varek/lunoros.git");
    setenv("KARVO_SOURCE_GIT_BASE", "/srv/repos//", 1);
    // Both trailing slashes go, and the override replaces everything before the repository's name.
    EXPECT_EQ(git_url(row), "/srv/repos/lunoros.git");
    setenv("KARVO_SOURCE_GIT_BASE", "", 1);  // empty: the built-in address, as unset
    EXPECT_EQ(git_url(row), "https://git.ossinet.network/lunor-varek/lunoros.git");
    unsetenv("KARVO_SOURCE_GIT_BASE");
    for (const auto& r : config::settings::SOURCE_REPOS) {
        EXPECT_TRUE(r.radicle_id.starts_with("rad:z")) << r.name;
        EXPECT_TRUE(r.git_url.ends_with("/" + std::string(r.name) + ".git")) << r.name;
        EXPECT_EQ(r.binary, r.name);
    }
}

}  // namespace
}  // namespace karvo::provision
