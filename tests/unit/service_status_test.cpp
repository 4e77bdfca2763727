/*
 * Exercises the path from systemd's raw text to the status reported for a service: the state word
 * and the property lines are parsed, a start time becomes an uptime, memory is formatted and the
 * result is printed as JSON. Readings that are missing stay empty optionals after parsing and come
 * out as null in the JSON. The last test covers the way back to systemd, where an id is validated
 * before it turns into a unit name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "service/control.hpp"
#include "service/status.hpp"

namespace karvo::service {
namespace {

TEST(ServiceState, ActiveStateTextIsTrimmedAndCaseFolded) {
    struct Case {
        const char* text;
        ServiceState state;
    };
    // The whole trimmed text has to match one state, so "active running" is Unknown rather than
    // Active, and so is an empty answer.
    const Case cases[] = {
        {"active\n", ServiceState::Active},        {"  ACTIVE \r\n", ServiceState::Active},
        {"inactive", ServiceState::Inactive},      {"failed", ServiceState::Failed},
        {"activating", ServiceState::Activating},  {"deactivating", ServiceState::Deactivating},
        {"reloading", ServiceState::Reloading},    {"", ServiceState::Unknown},
        {"active running", ServiceState::Unknown}, {"maintenance", ServiceState::Unknown},
        {"unknown", ServiceState::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_service_state(c.text), c.state) << c.text;
}

TEST(UnitDetails, ReadByKeyWhateverTheOrder) {
    // systemd prints the properties in its own order, not in the order they were asked for.
    const UnitDetails d = parse_unit_details(
        "MainPID=4242\nStatusText=Syncing block 17\nMemoryCurrent=104857600\n"
        "ActiveEnterTimestamp=Mon 2024-01-01 10:00:00 UTC\n");
    EXPECT_EQ(d.pid, 4242u);
    EXPECT_EQ(d.memory_bytes, 104857600u);
    EXPECT_EQ(d.active_enter_timestamp, "Mon 2024-01-01 10:00:00 UTC");
    EXPECT_EQ(d.status_text, "Syncing block 17");

    // One input covers CRLF line ends, a leading plus sign and a last line without a newline.
    const UnitDetails reversed = parse_unit_details(
        "ActiveEnterTimestamp=Mon 2024-01-01 10:00:00 "
        "UTC\r\nMemoryCurrent=+7\r\nStatusText=ok\r\nMainPID=+9");
    EXPECT_EQ(reversed.pid, 9u);
    EXPECT_EQ(reversed.memory_bytes, 7u);
    EXPECT_EQ(reversed.status_text, "ok");
}

TEST(UnitDetails, UnsetAndUnusableValuesStayAbsent) {
    struct Case {
        const char* output;
        // Whether each value is expected to be present, not what it holds.
        bool pid, memory, timestamp, status;
    };
    // systemd gives a MainPID of 0 when there is no main process, so that is dropped, while a
    // MemoryCurrent of 0 is a real reading and is kept. Numbers are not trimmed: a blank before or
    // after the digits makes the value unusable. Keys must match in full, including case.
    const Case cases[] = {
        {"MainPID=0\nMemoryCurrent=[not set]\nActiveEnterTimestamp=\nStatusText=\n", false, false, false,
         false},
        {"ActiveEnterTimestamp=n/a\n", false, false, false, false},
        {"MainPID= 12\nMemoryCurrent=12 \n", false, false, false, false},
        {"MainPID=-3\nMemoryCurrent=infinity\n", false, false, false, false},
        {"no equals sign here\nMainPID\n", false, false, false, false},
        {"MainPIDX=5\nmainpid=5\n", false, false, false, false},
        {"MainPID=1\nMemoryCurrent=0\nActiveEnterTimestamp=x\nStatusText= \n", true, true, true, true},
    };
    for (const Case& c : cases) {
        const UnitDetails d = parse_unit_details(c.output);
        EXPECT_EQ(d.pid.has_value(), c.pid) << c.output;
        EXPECT_EQ(d.memory_bytes.has_value(), c.memory) << c.output;
        EXPECT_EQ(d.active_enter_timestamp.has_value(), c.timestamp) << c.output;
        EXPECT_EQ(d.status_text.has_value(), c.status) << c.output;
    }
    // A status text keeps its blanks, and only the first "=" splits.
    EXPECT_EQ(parse_unit_details("StatusText= a=b ").status_text, " a=b ");
}

TEST(UnitDetails, StartTimeInTheFutureIsZeroUptime) {
    // The start comes first and the current time second, so 1000 and 1090 give 90. A start later
    // than now is cut to 0 instead of giving a negative span.
    EXPECT_EQ(uptime_from(1000, 1090), 90u);
    EXPECT_EQ(uptime_from(1000, 1000), 0u);
    EXPECT_EQ(uptime_from(2000, 1000), 0u);
}

TEST(ServiceStatusText, MemoryFigures) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is picked before rounding: 1048575 is one byte short of a MB, so it is divided by
    // 1024 and the resulting 1023.999 rounds up to 1024.0 KB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776ULL, "1024.0 GB"},  // no unit above GB here
    };
    for (const Case& c : cases) EXPECT_EQ(format_memory(c.bytes), c.text) << c.bytes;
}

TEST(ServiceStatusJson, EveryMemberInOrderWithNullsKept) {
    // Only the id and the state are set, so the expected text also fixes the defaults: false for
    // the flags and null for the rest.
    ServiceStatus stopped;
    stopped.id = "validator-1";
    stopped.state = ServiceState::Inactive;
    EXPECT_EQ(to_pretty_json(to_json(std::vector<ServiceStatus>{stopped})),
              "[\n"
              "  {\n"
              "    \"id\": \"validator-1\",\n"
              "    \"running\": false,\n"
              "    \"state\": \"inactive\",\n"
              "    \"enabled\": false,\n"
              "    \"uptime_secs\": null,\n"
              "    \"memory_bytes\": null,\n"
              "    \"cpu_percent\": null,\n"
              "    \"pid\": null,\n"
              "    \"status_text\": null\n"
              "  }\n"
              "]");

    // The memory figure is the largest 64-bit value, which a detour through double would round to
    // 18446744073709551616.
    ServiceStatus up{"n",  true,      ServiceState::Active, true, 3725, 18446744073709551615ULL, 12.3f,
                     4242, "Error: x"};
    EXPECT_EQ(to_pretty_json(up.to_json()),
              "{\n"
              "  \"id\": \"n\",\n"
              "  \"running\": true,\n"
              "  \"state\": \"active\",\n"
              "  \"enabled\": true,\n"
              "  \"uptime_secs\": 3725,\n"
              "  \"memory_bytes\": 18446744073709551615,\n"
              "  \"cpu_percent\": 12.3,\n"
              "  \"pid\": 4242,\n"
              "  \"status_text\": \"Error: x\"\n"
              "}");
    EXPECT_EQ(to_pretty_json(to_json(std::vector<ServiceStatus>{})), "[]");
}

TEST(ServiceStatusJson, CpuPercentInItsShortestSinglePrecisionForm) {
    struct Case {
        float value;
        const char* text;
    };
    // Widened to double, 12.3f is about 12.3000002, so printing at double precision would show
    // stray digits. Whole values keep one decimal, as in 100.0.
    const Case cases[] = {{2.5f, "2.5"}, {0.0f, "0.0"},   {12.3f, "12.3"},
                          {0.1f, "0.1"}, {99.9f, "99.9"}, {100.0f, "100.0"}};
    for (const Case& c : cases) {
        ServiceStatus s;
        s.cpu_percent = c.value;
        EXPECT_EQ(s.to_json()["cpu_percent"].dump(), c.text) << c.value;
    }
    // JSON has no literal for infinity or NaN, so both are written as null.
    ServiceStatus odd;
    odd.cpu_percent = std::numeric_limits<float>::infinity();
    EXPECT_EQ(odd.to_json()["cpu_percent"].dump(), "null");
    odd.cpu_percent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(odd.to_json()["cpu_percent"].dump(), "null");
}

TEST(ServiceUnitName, ChecksTheIdBeforeItBecomesAUnit) {
    EXPECT_EQ(validated_unit_name("validator-1"), "karvo-validator-1.service");
    // systemctl reads a unit argument as a glob: these must never reach it.
    for (const char* bad : {"*", "a*", "node?", "[ab]", "", "-x", "a/b", "..", "a b", "--all"}) {
        // EXPECT_THROW would check only the type; catching the error by hand lets its kind be
        // compared too.
        try {
            validated_unit_name(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::Config) << bad;
        }
    }
}

}  // namespace
}  // namespace karvo::service
