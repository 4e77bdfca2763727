// The heartbeat datagram, a wire format between hosts that may run different builds: the exact
// bytes written, and what the reader takes and refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ha/heartbeat.hpp"

namespace karvo::ha {
namespace {

// The parse result is dereferenced unchecked, so every text passed here has to be one that
// parse_rfc3339 accepts.
SystemTime at(const char* text) { return *parse_rfc3339(text); }

// Has to stay in step with SAMPLE, since the tests compare the two in both directions.
// block_height is not set here, which is what SAMPLE shows as null. 0.1f has no exact binary form,
// so it also checks that the writer gives the short 0.1 and not the digits of the value widened to
// double.
Heartbeat sample() {
    Heartbeat hb;
    hb.seq = 7;
    hb.timestamp = at("2026-12-15T20:14:26.120Z");
    hb.role = HaRole::Slave;
    hb.node_id = "v1";
    hb.services_running = true;
    hb.memory_percent = 41.5f;
    hb.cpu_percent = 0.1f;
    hb.disk_percent = 0.0f;
    return hb;
}

// The two raw literals join into one line with no white space between tokens. The reading test
// edits this text by searching for exact pieces of it, so a change in spelling or key order here
// also affects those cases.
const std::string SAMPLE =
    R"({"seq":7,"timestamp":"2026-12-15T20:14:26.120Z","role":"slave","node_id":"v1","services_running":true,)"
    R"("block_height":null,"memory_percent":41.5,"cpu_percent":0.1,"disk_percent":0.0})";

TEST(HeartbeatCodec, WritesTheRecordCompactInTableOrder) {
    EXPECT_EQ(encode_heartbeat(sample()), SAMPLE);

    struct Case {
        const char* time;
        const char* written;
    };
    // Fraction digits: none, 3, 6 or 9, the fewest that hold the value.
    for (const Case& c : {Case{"2026-12-15T20:14:26Z", "\"2026-12-15T20:14:26Z\""},
                          Case{"2026-12-15T20:14:26.120Z", "\"2026-12-15T20:14:26.120Z\""},
                          Case{"2026-12-15T20:14:26.000005Z", "\"2026-12-15T20:14:26.000005Z\""},
                          Case{"2026-12-15T20:14:26.000000001Z", "\"2026-12-15T20:14:26.000000001Z\""}}) {
        Heartbeat hb = sample();
        hb.timestamp = at(c.time);
        // The quotes belong to the searched text, so the whole JSON string has to match:
        // 26.120000Z would not pass for 26.120Z.
        EXPECT_NE(encode_heartbeat(hb)->find(c.written), std::string::npos) << c.time;
    }

    Heartbeat hb = sample();
    // 2^64 - 1, the largest 64-bit value. It would lose its last digits if it went through a
    // double.
    hb.block_height = 18446744073709551615ULL;
    // JSON has no number for NaN or infinity, so both are written as null, while a whole value
    // such as 100 keeps its ".0".
    hb.memory_percent = std::numeric_limits<float>::quiet_NaN();  // a host with a total memory of 0
    hb.cpu_percent = 100.0f;
    hb.disk_percent = std::numeric_limits<float>::infinity();
    // An offset found in SAMPLE fits this output too, because hb differs from sample() only from
    // block_height onwards.
    EXPECT_EQ(
        encode_heartbeat(hb)->substr(SAMPLE.find("\"block_height\"")),
        R"("block_height":18446744073709551615,"memory_percent":null,"cpu_percent":100.0,"disk_percent":null})");

    // The byte 0xff never occurs in UTF-8. The encoder then gives no datagram at all, not one with
    // the byte replaced.
    hb.node_id = "bad\xff";
    EXPECT_EQ(encode_heartbeat(hb), std::nullopt);
}

TEST(HeartbeatCodec, ReadsWhatAnotherBuildMaySend) {
    const Heartbeat base = sample();
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<Heartbeat> expected;
    };
    // 20:14:26.120 at +02:00 is two hours earlier in UTC, hence 18:14:26.120.
    Heartbeat offset = base;
    offset.timestamp = at("2026-12-15T18:14:26.120Z");
    Heartbeat with_height = base;
    with_height.block_height = 1500;
    // -3 and 1e20 are expected back unchanged: the reader does not hold percentages to 0..100.
    Heartbeat integers = base;
    integers.memory_percent = 41.0f;
    integers.cpu_percent = -3.0f;
    integers.disk_percent = 1e20f;
    Heartbeat max_seq = base;
    max_seq.seq = 18446744073709551615ULL;

    // Has to equal the end of SAMPLE, closing brace included, or the replacement below will not
    // find it.
    const std::string tail = R"("memory_percent":41.5,"cpu_percent":0.1,"disk_percent":0.0})";
    // Replaces only the first match, so "{" means the opening brace and new keys land in front of
    // seq. If the piece is missing, the expectation records its name and replace then throws
    // out_of_range, so a stale case cannot pass unnoticed.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = SAMPLE;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Accepted inputs come first, refused ones after the blank line. The array form takes its
    // values in the key order of SAMPLE and needs exactly nine. 18446744073709551616 is 2^64, one
    // past the largest seq. The last case uses an ordinary literal because a raw one would keep
    // \xff as four characters.
    const std::vector<Case> cases = {
        {"as written", SAMPLE, base},
        {"surrounding white space", " \n\t" + SAMPLE + " \r\n", base},
        {"keys in another order",
         R"({"disk_percent":0.0,"cpu_percent":0.1,"memory_percent":41.5,"block_height":null,)"
         R"("services_running":true,"node_id":"v1","role":"slave","timestamp":"2026-12-15T20:14:26.120Z","seq":7})",
         base},
        {"unknown keys with any value", with("{", R"({"extra":{"a":[1,{"seq":-1}]},"more":[],"n":null,)"),
         base},
        {"block_height left out", with(R"("block_height":null,)", ""), base},
        {"block_height a number", with(R"("block_height":null)", R"("block_height":1500)"), with_height},
        {"numeric offset, converted to UTC", with("20:14:26.120Z", "20:14:26.120+02:00"), offset},
        {"percentages as integers or exponents",
         with(tail, R"("memory_percent":41,"cpu_percent":-3,"disk_percent":1e20})"), integers},
        {"largest seq", with(R"("seq":7)", R"("seq":18446744073709551615)"), max_seq},
        {"the nine values as an array",
         R"([7,"2026-12-15T20:14:26.120Z","slave","v1",true,null,41.5,0.1,0.0])", base},

        {"a key twice", with(R"("seq":7,)", R"("seq":7,"seq":8,)"), std::nullopt},
        {"a key twice, the same value", with(R"("node_id":"v1",)", R"("node_id":"v1","node_id":"v1",)"),
         std::nullopt},
        {"an unknown key twice", with("{", R"({"x":1,"x":2,)"), std::nullopt},
        {"disk_percent left out", with(R"(,"disk_percent":0.0)", ""), std::nullopt},
        {"seq left out", with(R"("seq":7,)", ""), std::nullopt},
        {"negative seq", with(R"("seq":7)", R"("seq":-1)"), std::nullopt},
        {"fractional seq", with(R"("seq":7)", R"("seq":7.0)"), std::nullopt},
        {"seq beyond 64 bits", with(R"("seq":7)", R"("seq":18446744073709551616)"), std::nullopt},
        {"a percentage null", with(R"("cpu_percent":0.1)", R"("cpu_percent":null)"), std::nullopt},
        {"a percentage as text", with(R"("cpu_percent":0.1)", R"("cpu_percent":"0.1")"), std::nullopt},
        {"role in capitals", with(R"("slave")", R"("Slave")"), std::nullopt},
        {"role not a text", with(R"("slave")", "1"), std::nullopt},
        {"timestamp without zone", with("20:14:26.120Z", "20:14:26.120"), std::nullopt},
        {"services_running as a number", with(R"("services_running":true)", R"("services_running":1)"),
         std::nullopt},
        {"a field holding an object", with(R"("node_id":"v1")", R"("node_id":{"v":1})"), std::nullopt},
        {"eight values", R"([7,"2026-12-15T20:14:26.120Z","slave","v1",true,null,41.5,0.1])", std::nullopt},
        {"ten values", R"([7,"2026-12-15T20:14:26.120Z","slave","v1",true,null,41.5,0.1,0.0,1])",
         std::nullopt},
        {"something after the value", SAMPLE + "x", std::nullopt},
        {"two values", SAMPLE + SAMPLE, std::nullopt},
        {"cut short", SAMPLE.substr(0, SAMPLE.size() - 1), std::nullopt},
        {"a lone number", "7", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8 in a text", with(R"("v1")", "\"v\xff\""), std::nullopt},
    };
    // Floats are compared too, so the decimal 0.1 has to come back as exactly 0.1f. A failed case
    // prints its name and the loop goes on.
    for (const Case& c : cases) EXPECT_EQ(decode_heartbeat(c.bytes), c.expected) << c.name;
}

TEST(HeartbeatCodec, WhatIsWrittenReadsBack) {
    Heartbeat hb = sample();
    hb.block_height = 42;
    // The nearest float is 123456792, so the text only has to identify that float, not repeat the
    // digits typed here.
    hb.memory_percent = 123456789.0f;
    hb.cpu_percent = 1e-7f;
    hb.timestamp = at("1999-01-02T03:04:05.123456789Z");
    EXPECT_EQ(decode_heartbeat(*encode_heartbeat(hb)), hb);
}

}  // namespace
}  // namespace karvo::ha
