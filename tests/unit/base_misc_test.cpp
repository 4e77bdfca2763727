// JSON, time and environment helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "scratch.hpp"
#include "time_points.hpp"

namespace karvo {
namespace {

// Pins the exact text or value that the JSON, time and environment helpers give, by comparing
// results with literals, so a change of format fails here. The JSON and time tests share no state
// and mostly run through tables of inputs. The environment test changes the process's own
// variables, so its steps depend on their order: each lookup sees what the calls before it set or
// removed.
TEST(BaseJson, F32PrintsShortestForm) {
    const std::pair<float, const char*> cases[] = {
        {2.5f, "2.5"},
        {0.0f, "0.0"},
        {0.1f, "0.1"},
        {1e-7f, "1e-07"},
        {16777216.0f, "16777216.0"},
        {-0.3f, "-0.3"},
        {NAN, "null"},
        // The shortest digits that read back as the float, not every digit of its integer part.
        {123456789.0f, "123456790.0"},
        {1e10f, "10000000000.0"},
        {100.0f, "100.0"},
    };
    // Going through double would show here: 0.1f widened prints as 0.10000000149011612.
    for (const auto& [value, text] : cases) EXPECT_EQ(json_f32(value).dump(), text) << value;
    EXPECT_EQ(json_opt_f32(std::nullopt).dump(), "null");
}

TEST(BaseJson, PrettyKeepsOrderAndUtf8) {
    Json doc = Json::object();
    // Inserted before "alpha" and expected before it, so sorting the keys would fail.
    doc["zeta"] = "é ✓";
    doc["alpha"] = Json::array({1, json_f32(0.1f)});
    doc["none"] = nullptr;
    doc["empty"] = Json::object();
    EXPECT_EQ(to_pretty_json(doc),
              "{\n  \"zeta\": \"é ✓\",\n  \"alpha\": [\n    1,\n    0.1\n  ],\n  \"none\": null,\n  \"empty\": {}\n}");
    // The byte FF never occurs in UTF-8 and comes out as U+FFFD (EF BF BD) instead of throwing.
    // The literal is split because "b" is a hex digit and would join the escape.
    EXPECT_EQ(to_pretty_json(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(BaseJson, SortedFormPrintsKeysInByteOrderAtEveryLevel) {
    SortedJson doc = SortedJson::object();
    doc["zeta"] = 1;
    doc["é"] = 2;
    // "Z" (5A) sorts before "a" (61), and "é" (first byte C3) after "z" (7A). The inner keys are
    // given in reverse to show that nesting is sorted too.
    doc["Zeta"] = SortedJson{{"b", 1}, {"a", SortedJson::array({SortedJson{{"y", 1}, {"x", nullptr}}})}};
    doc["alpha"] = "\xFF";
    EXPECT_EQ(to_pretty_json(doc),
              "{\n  \"Zeta\": {\n    \"a\": [\n      {\n        \"x\": null,\n        \"y\": 1\n      }\n    ],\n"
              "    \"b\": 1\n  },\n  \"alpha\": \"\xEF\xBF\xBD\",\n  \"zeta\": 1,\n  \"é\": 2\n}");
}

using test_support::at;

TEST(BaseTime, Rfc3339Fractions) {
    const std::int64_t t = 1797365666;  // 2026-12-15T20:14:26Z
    // A fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 120'000 ns gives .000120,
    // its last zero kept. One nanosecond before the epoch borrows from the second before.
    const std::pair<SystemTime, const char*> cases[] = {
        {at(t), "2026-12-15T20:14:26Z"},
        {at(t, 500'000'000), "2026-12-15T20:14:26.500Z"},
        {at(t, 1'000), "2026-12-15T20:14:26.000001Z"},
        {at(t, 120'000), "2026-12-15T20:14:26.000120Z"},
        {at(t, 123'456'789), "2026-12-15T20:14:26.123456789Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(0, -1), "1969-12-31T23:59:59.999999999Z"},
        {at(-310435200), "1960-03-01T00:00:00Z"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339(time), text);
    EXPECT_EQ(rfc3339(at(t, 5'000'000), UtcSuffix::PlusZero), "2026-12-15T20:14:26.005+00:00");
}

TEST(BaseTime, FormatUtc) {
    const SystemTime t = at(1797365666, 123'456'789);
    EXPECT_EQ(format_utc(t, "%Y%m%d_%H%M%S"), "20261215_201426");
    // Digits are cut, not rounded: 123456789 ns gives 123456 for %6f, where rounding would give
    // 123457.
    EXPECT_EQ(format_utc(t, "%H:%M:%S.%3f|%6f|%9f"), "20:14:26.123|123456|123456789");
    // The pair %% is consumed first, so the 3f after it is plain text.
    EXPECT_EQ(format_utc(t, "%s %Z 100%%3f"), "1797365666 UTC 100%3f");
    EXPECT_EQ(format_utc(at(-310435200), "%Y-%m-%d %s"), "1960-03-01 -310435200");
    EXPECT_EQ(format_utc(t, ""), "");
}

TEST(BaseTime, FormatDurationUnitBoundaries) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    };
    // The two largest units are kept and the rest is dropped: 90061 s is 1d 1h 1m 1s and prints
    // "1d 1h".
    const Case cases[] = {{0, "0s"},         {59, "59s"},      {60, "1m 0s"},
                          {3599, "59m 59s"}, {3600, "1h 0m"},  {86399, "23h 59m"},
                          {86400, "1d 0h"},  {90061, "1d 1h"}, {864000, "10d 0h"}};
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.secs), c.text) << c.secs;
}

class BaseEnv : public ::testing::Test {
protected:
    // Constructed before the test body makes its first change. A variable not listed here is the
    // test's own to remove, as KARVO_TEST_EMPTY is.
    const test_support::SavedEnv saved_{"HOME", "XDG_CONFIG_HOME"};
};

TEST_F(BaseEnv, HomeAndConfigDir) {
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(home_dir(), "/home/someone");
    EXPECT_EQ(user_config_dir(), "/home/someone/.config");
    setenv("XDG_CONFIG_HOME", "/etc/xdg-here", 1);
    EXPECT_EQ(user_config_dir(), "/etc/xdg-here");
    // Empty and relative values count as unset, so the answer comes from HOME, still set above.
    for (const char* ignored : {"", "relative/dir"}) {
        setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(user_config_dir(), "/home/someone/.config") << ignored;
    }

    // An empty HOME falls back to the password database, as an unset one does.
    setenv("HOME", "", 1);
    const auto from_passwd = home_dir();
    unsetenv("HOME");
    EXPECT_EQ(home_dir(), from_passwd);
    // The entry depends on the host, so having none is accepted, but an empty path is not.
    if (from_passwd) {
        EXPECT_FALSE(from_passwd->empty());
    }

    EXPECT_TRUE(env_var("KARVO_SURELY_UNSET") == std::nullopt);
    setenv("KARVO_TEST_EMPTY", "", 1);
    // Set but empty differs from unset here; env_nonempty treats it as false.
    EXPECT_EQ(env_var("KARVO_TEST_EMPTY"), "");
    EXPECT_FALSE(env_nonempty("KARVO_TEST_EMPTY"));
    unsetenv("KARVO_TEST_EMPTY");
}

}  // namespace
}  // namespace karvo
