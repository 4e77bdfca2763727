// The version reader, and the check that keeps an operator's version from changing a remote
// command line.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "update/version.hpp"

namespace karvo::update {
namespace {

std::string parse_error(std::string_view text) {
    try {
        Version::parse(text);
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Config);
        return e.message();
    }
    return "(parsed)";
}

TEST(Version, Parse) {
    struct Case {
        const char* text;
        Version want;
    };
    const Case cases[] = {
        {"1.2.3", {1, 2, 3, {}}},
        {"v1.2.3", {1, 2, 3, {}}},
        {"vv1.2.3", {1, 2, 3, {}}},
        {" \u00a01.2.3\n", {1, 2, 3, {}}},
        {"1.+2.3", {1, 2, 3, {}}},
        {"1.2.3.4", {1, 2, 3, {}}},
        {"1.2.3-rc.1-hotfix", {1, 2, 3, "rc.1-hotfix"}},
        {"1.2.3-", {1, 2, 3, ""}},
        {"4294967295.0.0", {4294967295u, 0, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Version::parse(c.text), c.want);
    }
    EXPECT_EQ(Version::parse("1.2.3-").to_string(), "1.2.3-");
    EXPECT_EQ(Version::parse("v1.2.3-rc1").to_string(), "1.2.3-rc1");
}

TEST(Version, ParseErrors) {
    EXPECT_EQ(parse_error("1.2"), "Configuration error: Invalid version format: 1.2");
    EXPECT_EQ(parse_error("v1.2-rc1"), "Configuration error: Invalid version format: 1.2-rc1");
    EXPECT_EQ(parse_error(""), "Configuration error: Invalid version format: ");
    EXPECT_EQ(parse_error("V1.2.3"), "Configuration error: Invalid major version: V1");
    EXPECT_EQ(parse_error("1.x.3"), "Configuration error: Invalid minor version: x");
    EXPECT_EQ(parse_error("1.2.x"), "Configuration error: Invalid patch version: x");
    EXPECT_EQ(parse_error("1.2.3+build5"), "Configuration error: Invalid patch version: 3+build5");
    EXPECT_EQ(parse_error("1.2.99999999999"), "Configuration error: Invalid patch version: 99999999999");
}

TEST(TargetVersion, OnlyLettersDigitsDotsAndHyphensTravel) {
    for (const char* ok : {"1.2.3", "v1.2.3", "1.2.3-rc1", "1.2.3-beta.2-x"}) {
        SCOPED_TRACE(ok);
        EXPECT_NO_THROW(parse_target_version(ok));
    }
    struct Case {
        const char* text;
        const char* error;
    };
    const Case refused[] = {
        {"1.2.3;reboot", "Configuration error: Invalid patch version: 3;reboot"},
        {"1.2.3-rc1 && reboot", "Configuration error: Invalid version format: 1.2.3-rc1 && reboot"},
        {"1.2.3-$(reboot)", "Configuration error: Invalid version format: 1.2.3-$(reboot)"},
        {" 1.2.3", "Configuration error: Invalid version format:  1.2.3"},
        {"1.2.3\n", "Configuration error: Invalid version format: 1.2.3\n"},
        {"1.2.3-é", "Configuration error: Invalid version format: 1.2.3-é"},
        // The reader's own refusal comes first.
        {"1.2 ;x", "Configuration error: Invalid version format: 1.2 ;x"},
        {"1.2.3+b", "Configuration error: Invalid patch version: 3+b"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        try {
            parse_target_version(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

}  // namespace
}  // namespace karvo::update
