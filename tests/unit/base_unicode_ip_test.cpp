// Unicode upper case and white space; IP addresses read strictly and written in standard form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ip_address.hpp"
#include "base/unicode.hpp"

namespace karvo {
namespace {

TEST(BaseUnicode, UpperCaseIsTheFullMapping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"master", "MASTER"},
        {"Fault", "FAULT"},
        {"maſter", "MASTER"},         // long s
        {"maﬆer", "MASTER"},          // the st ligature becomes two letters
        {"straße", "STRASSE"},        // sharp s
        {"ǆ", "Ǆ"},                   // a run with stride 2 neighbours
        {"ΐ", "\u0399\u0308\u0301"},  // one code point to three
        {"ﬃ", "FFI"},
        {"ꞵ", "Ꞵ"},
        {"𐐨", "𐐀"},  // outside the BMP
        {"ÿ", "Ÿ"},
        {"ǅ", "Ǆ"},  // title case goes to upper case
        {"ABC 123 ✓", "ABC 123 ✓"},
        {"a\xFF"
         "b",
         "A\uFFFDB"},  // invalid UTF-8 is replaced, not dropped
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_upper_full(in), out) << in;
}

TEST(BaseUnicode, TrimStartWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t\r\v\fpriority 1", "priority 1"},
        {"\u00A0\u3000\u2003priority", "priority"},
        {"\u200Bpriority", "\u200Bpriority"},  // zero-width space has no White_Space property
        {"\xFF priority", "\xFF priority"},    // not UTF-8: the blanks end there
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_start_white_space(in), out) << in;
}

TEST(BaseUnicode, TrimWhiteSpaceAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  aleo1 x \r\n", "aleo1 x"},
        {"\u2028addr\u00A0\u3000", "addr"},
        {"addr\u200B", "addr\u200B"},
        {" \u00A01.2.3\u3000\n", "1.2.3"},
        {"a b", "a b"},
        {"1.2.3 \xFF", "1.2.3 \xFF"},  // an invalid byte is no blank
        {"\xE2\x80", "\xE2\x80"},    // nor is a cut-off sequence
        {" \t\n", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(BaseIpAddress, ParsesOnlyWholeAddresses) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::102:304", "::102:304"},
        {"fe80::ABCD", "fe80::abcd"},
    };
    for (const auto& [in, out] : good) {
        const auto ip = IpAddress::parse(in);
        ASSERT_TRUE(ip) << in;
        EXPECT_EQ(ip->to_string(), out) << in;
    }
    for (const char* bad :
         {"", "256.1.1.1", "1.2.3", "01.2.3.4", " 10.0.0.1", "10.0.0.1 ", "10.0.0.1/24", "10.0.0.1:80",
          "[::1]", "fe80::1%eth0", "1::2::3", "host.example", "::ffff:01.2.3.4"}) {
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
    }
    EXPECT_FALSE(IpAddress::parse(std::string("10.0.0.1\0x", 10)));
    EXPECT_TRUE(IpAddress::parse("10.0.0.1")->is_v4());
    EXPECT_FALSE(IpAddress::parse("::1")->is_v4());
    EXPECT_EQ(IpAddress(), IpAddress::v4(0, 0, 0, 0));
    EXPECT_NE(*IpAddress::parse("::"), IpAddress());
}

// A mapped address reaches its IPv4 address; only the mapped prefix unmaps (the compatible ::a.b.c.d
// and the translated 64:ff9b::/96 are addresses of their own).
TEST(BaseIpAddress, UnmappedIsTheIPv4AddressAConnectionReaches) {
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:192.0.2.1", "192.0.2.1"}, {"::FFFF:c000:201", "192.0.2.1"}, {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::ffff:127.0.0.1", "127.0.0.1"}, {"192.0.2.1", "192.0.2.1"},        {"::192.0.2.1", "::c000:201"},
        {"64:ff9b::c000:201", "64:ff9b::c000:201"}, {"::1", "::1"},           {"::", "::"},
    };
    for (const auto& [in, out] : cases) {
        const IpAddress ip = IpAddress::parse(in)->unmapped();
        EXPECT_EQ(ip.to_string(), out) << in;
        EXPECT_EQ(ip.is_v4(), IpAddress::parse(out)->is_v4()) << in;
        EXPECT_EQ(ip.is_loopback(), IpAddress::parse(in)->is_loopback()) << in;
    }
    EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.1")->unmapped(), IpAddress::v4(192, 0, 2, 1));
}

}  // namespace
}  // namespace karvo
