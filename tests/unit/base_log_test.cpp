#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"

namespace karvo::log {
namespace {

using L = Level;

TEST(BaseLog, FilterTable) {
    struct Probe {
        const char* target;
        Level level;
        bool shown;
    };
    struct Case {
        const char* text;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"debug", {{"karvo", L::Debug, true}, {"curl", L::Trace, false}, {"x::y", L::Error, true}}},
        {"WARN", {{"karvo", L::Info, false}, {"karvo", L::Warn, true}}},
        {"off", {{"karvo", L::Error, false}}},
        // Without a bare level only the named targets log.
        {"karvo::net=trace", {{"karvo::net", L::Trace, true}, {"karvo::net::dns", L::Trace, true},
                              {"karvo::network", L::Error, false}, {"karvo", L::Error, false}}},
        // The longest matching target wins, in whatever order the directives come.
        {"karvo::net::dns=error, info ,karvo=debug",
         {{"karvo::net::dns", L::Warn, false}, {"karvo::net", L::Debug, true}, {"karvo", L::Debug, true},
          {"karvo_config", L::Debug, false}, {"other", L::Info, true}}},
        {"a=info,a=off", {{"a", L::Error, false}}},
        {"error,", {{"x", L::Error, true}, {"x", L::Warn, false}}},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.text);
        ASSERT_TRUE(f) << c.text;
        for (const auto& p : c.probes) EXPECT_EQ(f->enabled(p.level, p.target), p.shown) << c.text << " " << p.target;
    }
    for (const char* bad : {"", ",", "loud", "karvo", "karvo=", "=info", "a=info,b=nope", "a b=info", "in\xFF" "fo"}) {
        EXPECT_FALSE(parse_filter(bad)) << bad;
    }
}

TEST(BaseLog, LineFormat) {
    const std::vector<Field> fields = {text("path", "/etc/a \"b\""), display("port", "8776")};
    EXPECT_EQ(format_line(L::Info, "Service started", fields, false),
              " INFO Service started path=\"/etc/a \\\"b\\\"\" port=8776\n");
    EXPECT_EQ(format_line(L::Error, "boom", {}, false), "ERROR boom\n");
    EXPECT_EQ(format_line(L::Warn, "w", {}, false), " WARN w\n");
    EXPECT_EQ(format_line(L::Info, "m", std::span(fields).subspan(1), true),
              "\x1b[32m INFO\x1b[0m m \x1b[3mport\x1b[0m\x1b[2m=\x1b[0m8776\n");
    // Outside text in the message or a field cannot break the line or reach the terminal raw.
    const std::vector<Field> outside = {display("node", "n1\x1b[2J"), text("asset", "a\nb")};
    EXPECT_EQ(format_line(L::Warn,
                          "from peer\nERROR forged \xC2\x9B"
                          "31m",
                          outside, false),
              " WARN from peer\\nERROR forged \\u{9b}31m node=n1\\u{1b}[2J asset=\"a\\nb\"\n");
    // A program's words end with their own line end: the log line has its own.
    EXPECT_EQ(format_line(L::Warn, "ssh: denied\r\n", {}, false), " WARN ssh: denied\n");
    const std::pair<Level, const char*> colours[] = {
        {L::Trace, "\x1b[35mTRACE"}, {L::Debug, "\x1b[34mDEBUG"}, {L::Warn, "\x1b[33m WARN"}, {L::Error, "\x1b[31mERROR"}};
    for (const auto& [level, head] : colours) {
        EXPECT_EQ(format_line(level, "x", {}, true), std::string(head) + "\x1b[0m x\n");
    }
}

// The process-wide logger: the filter comes from KARVO_LOG unless it is unusable, colour from NO_COLOR.
TEST(BaseLog, InitAndEvent) {
    setenv("KARVO_LOG", "karvo=not-a-level", 1);
    setenv("NO_COLOR", "1", 1);
    init(L::Warn);
    EXPECT_TRUE(enabled(L::Warn, "anything"));
    EXPECT_FALSE(enabled(L::Info, "anything"));
    ::testing::internal::CaptureStderr();
    warn("karvo", "disk low", {display("free", "3%")});
    info("karvo", "hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), " WARN disk low free=3%\n");

    setenv("KARVO_LOG", "error,karvo::net=debug", 1);
    setenv("NO_COLOR", "", 1);
    init(L::Trace);
    EXPECT_TRUE(enabled(L::Debug, "karvo::net"));
    EXPECT_FALSE(enabled(L::Warn, "karvo"));
    ::testing::internal::CaptureStderr();
    debug("karvo::net", "probe");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x1b[34mDEBUG\x1b[0m probe\n");

    unsetenv("KARVO_LOG");
    unsetenv("NO_COLOR");
    init(L::Off);  // back to the silence of a process that never called init()
}

}  // namespace
}  // namespace karvo::log
