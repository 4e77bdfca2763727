// The network library: settings, the diagnostics score and report, the node REST answers, the
// port table and the TCP ping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/socket_address.hpp"
#include "netns.hpp"
#include "network/diagnostics.hpp"
#include "network/local_ip.hpp"
#include "network/node_api.hpp"
#include "network/peers.hpp"
#include "network/ports.hpp"
#include "network/settings.hpp"
#include "network/sync.hpp"

namespace karvo::network {
namespace {

// Runs f and hands back the detail of the KarvoError it throws, for the caller to compare. A wrong
// kind is a non-fatal failure, so the detail still comes back. If nothing is thrown, the failure
// is recorded and the empty string returned, which also fails a caller that expects text. Other
// exception types pass through to gtest.
template <typename F>
std::string network_error(F&& f) {
    try {
        f();
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Network) << e.message();
        return e.detail();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// --- settings --------------------------------------------------------------------------------

TEST(NetworkSettings, HostAndNameSyntax) {
    // The false rows sit just past a rule: a port must lie in 1 to 65535 and be digits only, an
    // IPv6 address needs its brackets, brackets may not hold an IPv4 address, and a character that
    // would start a path, query or user part is refused. A trailing dot on the name is allowed.
    const std::pair<const char*, bool> hosts[] = {
        {"api.ipify.org", true}, {"127.0.0.1:8443", true}, {"[::1]:443", true}, {"[2001:db8::1]", true},
        {"localhost", true},     {"a-b.example.", true},   {"", false},         {"::1", false},
        {"[::1", false},         {"[1.2.3.4]:80", false},  {"host:0", false},   {"host:65536", false},
        {"host:+80", false},     {"host:", false},         {"a/b", false},      {"a?b", false},
        {"user@host", false},    {"-a.example", false},    {"a..b", false},     {"a b", false},
    };
    for (const auto& [text, ok] : hosts) EXPECT_EQ(settings::is_host_authority(text), ok) << text;
    EXPECT_TRUE(settings::is_dns_name("karvo-test.invalid"));
    EXPECT_FALSE(settings::is_dns_name("127.0.0.1:53"));
    // A DNS label holds at most 63 bytes, so 64 is one too many. The whole name is only 72 bytes,
    // far below the limit for a full name, so it is the label that fails.
    EXPECT_FALSE(settings::is_dns_name(std::string(64, 'a') + ".example"));
}

TEST(NetworkSettings, EnvironmentReplacesEachHost) {
    // Only entry 1 of the three hosts is replaced; entries 0 and 2 are checked below to show that
    // one variable does not disturb its neighbours.
    setenv(settings::EXTERNAL_IP_HOST_ENV[1], "127.0.0.1:8443", 1);
    setenv(settings::PROBE_HOST_ENV, "", 1);  // empty: the built-in value
    setenv(settings::DNS_TEST_NAME_ENV, "karvo-test.invalid", 1);
    const settings::Endpoints e = settings::endpoints_from_environment();
    EXPECT_EQ(e.external_ip_urls[0], "https://api.ipify.org/");
    // The variable supplies host and port alone; the scheme and the path /ip are still put around
    // it.
    EXPECT_EQ(e.external_ip_urls[1], "https://127.0.0.1:8443/ip");
    EXPECT_EQ(e.external_ip_urls[2], "https://icanhazip.com/");
    EXPECT_EQ(e.probe_url, "https://www.google.com/");
    EXPECT_EQ(e.dns_test_name, "karvo-test.invalid");

    // With a slash and a question mark the value could choose the path itself and push whatever is
    // appended into the query, so it has to be refused as a whole.
    setenv(settings::PROBE_HOST_ENV, "evil.example/x?", 1);
    try {
        settings::endpoints_from_environment();
        // A non-fatal failure, so that the variables are still cleared below.
        ADD_FAILURE() << "a path in the host was taken";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(),
                  "Configuration error: KARVO_PROBE_HOST must be a host name or IP address, with an optional "
                  ":port: \"evil.example/x?\"");
    }
    // The environment belongs to the whole process: left set, these would change the result of any
    // later test that reads the endpoints.
    unsetenv(settings::EXTERNAL_IP_HOST_ENV[1]);
    unsetenv(settings::PROBE_HOST_ENV);
    unsetenv(settings::DNS_TEST_NAME_ENV);
}

// --- diagnostics score and report ----------------------------------------------------------

struct Findings {
    // The defaults describe a faultless run worth 100 points, so a case names only what is wrong
    // with it. Designated initialisers must follow the order of declaration here: dns, internet,
    // node, nat, latencies.
    bool dns = true, internet = true, node = true, nat = false;
    // An entry without a value is a probe that got no answer.
    std::vector<std::optional<std::uint64_t>> latencies{};
};

// Builds a record from the findings and scores it. NAT is not set as a flag: it is expressed
// through the two addresses, from which score_findings works it out.
NetworkDiagnostics record_of(const Findings& f) {
    NetworkDiagnostics d;
    d.local_ip = "192.0.2.10";
    d.external_ip = f.nat ? "203.0.113.7" : "192.0.2.10";
    d.dns_working = f.dns;
    d.internet_connected = f.internet;
    d.node_api_reachable = f.node;
    for (const auto& l : f.latencies) d.latency_samples.push_back({"t", l});
    // Has to come last, since it reads the fields filled above to derive the score, the issues and
    // the NAT flag.
    score_findings(d, "http://127.0.0.1:3030");
    return d;
}

TEST(NetworkDiagnosticsScore, DeductionsAndLabels) {
    struct Case {
        Findings findings;
        int score;
        const char* label;
    };
    // The rows fix the deductions: DNS 30, internet 40, node 20, a mean latency above 500 ms 10,
    // NAT 5. All but latency add up to 95 and leave 5; with latency the sum is 105 and the score
    // stops at 0. In the second row the unanswered probes are left out of the mean: it stays 700,
    // where counting them as zero would give 233 and no deduction.
    const Case cases[] = {
        {{}, 100, "Excellent"},
        {{.latencies = {700, std::nullopt, std::nullopt}}, 90, "Excellent"},
        {{.nat = true}, 95, "Excellent"},
        {{.node = false, .nat = true}, 75, "Good"},
        {{.dns = false, .nat = true}, 65, "Fair"},
        {{.internet = false, .latencies = {501}}, 50, "Fair"},
        {{.internet = false, .nat = true, .latencies = {900}}, 45, "Poor"},
        {{.dns = false, .internet = false, .node = false, .nat = true}, 5, "Poor"},
        {{.dns = false, .internet = false, .node = false, .nat = true, .latencies = {600}}, 0, "Poor"},
        {{.latencies = {500, 500, 501}}, 100, "Excellent"},  // mean 500 does not count
    };
    for (const Case& c : cases) {
        const NetworkDiagnostics d = record_of(c.findings);
        EXPECT_EQ(d.health_score, c.score) << ::testing::PrintToString(d.issues);
        EXPECT_EQ(score_label(d.health_score), c.label);
    }
    // These are the scores just below a step or near it: 90 is still Excellent in the table above
    // and 89 is not, 50 is Fair and 49 is Poor.
    EXPECT_EQ(score_label(89), "Good");
    EXPECT_EQ(score_label(69), "Fair");
    EXPECT_EQ(score_label(49), "Poor");
}

TEST(NetworkDiagnosticsScore, IssuesInStepOrderWithTheMean) {
    // The mean is taken over the two answers and cut to a whole number: (10 + 1001) / 2 = 505.
    // Divided by all three samples it would be 337, and the latency issue would be missing.
    const NetworkDiagnostics d = record_of(
        {.dns = false, .internet = false, .node = false, .nat = true, .latencies = {10, 1001, std::nullopt}});
    EXPECT_EQ(d.issues, (std::vector<std::string>{"DNS resolution is not working", "No internet connectivity",
                                                  "Node API not reachable at http://127.0.0.1:3030",
                                                  "High average latency: 505 ms",
                                                  "Node is behind NAT - may affect P2P connectivity"}));
}

TEST(NetworkDiagnosticsScore, NatUnlessBothAddressesKnownAndEqual) {
    NetworkDiagnostics d;
    d.dns_working = d.internet_connected = d.node_api_reachable = true;
    // With one address unknown the two cannot be shown to be equal, and the record counts as
    // behind NAT.
    d.external_ip = "203.0.113.7";  // the local look-up failed
    score_findings(d, "x");
    EXPECT_TRUE(d.behind_nat);
    d.local_ip = "203.0.113.7";
    // Scoring the same record again must replace the earlier result. The NAT issue of the first
    // pass has to be gone, which the empty list below proves.
    score_findings(d, "x");
    EXPECT_FALSE(d.behind_nat);
    EXPECT_TRUE(d.issues.empty());
}

TEST(NetworkDiagnosticsReport, TextOfARunBehindNat) {
    NetworkDiagnostics d;
    d.local_ip = "10.0.0.5";
    d.external_ip = "203.0.113.7";
    // The node flag keeps its default of false, which costs 20 points; the differing addresses
    // cost 5 more, hence 75 in the text. The mean of 12 and 15 ms costs nothing.
    d.dns_working = d.internet_connected = true;
    d.latency_samples = {{"Cloudflare DNS", 12}, {"Google DNS", 15}, {"Quad9 DNS", std::nullopt}};
    score_findings(d, "http://127.0.0.1:3030");
    EXPECT_EQ(format_network_diagnostics(d),
              "Network Diagnostics\n"
              "═══════════════════\n"
              "\n"
              "Local IP:     10.0.0.5\n"
              "External IP:  203.0.113.7\n"
              "Behind NAT:   Yes\n"
              "\n"
              "DNS Resolution:      ✓\n"
              "Internet Connected:  ✓\n"
              "Node API Reachable:  ✗\n"
              "\n"
              "Latency Samples:\n"
              "  Cloudflare DNS: 12 ms\n"
              "  Google DNS: 15 ms\n"
              "  Quad9 DNS: timeout\n"
              "\n"
              "Health Score: 75/100 (Good)\n"
              "\n"
              "Issues Found:\n"
              "  ⚠ Node API not reachable at http://127.0.0.1:3030\n"
              "  ⚠ Node is behind NAT - may affect P2P connectivity\n");
}

TEST(NetworkDiagnosticsReport, CleanRunAndJson) {
    NetworkDiagnostics d;
    // Nothing to complain about and no samples: the latency and issue sections are then left out
    // altogether, headings included.
    d.dns_working = d.internet_connected = d.node_api_reachable = true;
    d.local_ip = d.external_ip = "198.51.100.4";
    score_findings(d, "x");
    EXPECT_EQ(
        format_network_diagnostics(d),
        "Network Diagnostics\n═══════════════════\n\nLocal IP:     198.51.100.4\nExternal IP:  198.51.100.4\n"
        "Behind NAT:   No\n\nDNS Resolution:      ✓\nInternet Connected:  ✓\nNode API Reachable:  ✓\n\n"
        "Health Score: 100/100 (Excellent)\n");

    NetworkDiagnostics unknown;
    // The only sample has no answer, so there is no mean and no latency deduction: 100 - 30 - 40 -
    // 20 - 5 = 5.
    unknown.latency_samples = {{"Quad9 DNS", std::nullopt}};
    score_findings(unknown, "x");
    // The comparison is exact, so it also holds the order of the keys, and that a value which is
    // not known is written as null instead of being dropped.
    EXPECT_EQ(to_pretty_json(unknown.to_json()),
              "{\n"
              "  \"local_ip\": null,\n"
              "  \"external_ip\": null,\n"
              "  \"behind_nat\": true,\n"
              "  \"dns_working\": false,\n"
              "  \"internet_connected\": false,\n"
              "  \"node_api_reachable\": false,\n"
              "  \"p2p_port_open\": null,\n"
              "  \"latency_samples\": [\n"
              "    {\n"
              "      \"target\": \"Quad9 DNS\",\n"
              "      \"latency_ms\": null\n"
              "    }\n"
              "  ],\n"
              "  \"health_score\": 5,\n"
              "  \"issues\": [\n"
              "    \"DNS resolution is not working\",\n"
              "    \"No internet connectivity\",\n"
              "    \"Node API not reachable at x\",\n"
              "    \"Node is behind NAT - may affect P2P connectivity\"\n"
              "  ]\n"
              "}");
    EXPECT_NE(format_network_diagnostics(unknown).find("Local IP:     Unknown\nExternal IP:  Unknown\n"),
              std::string::npos);
}

// --- the route reply -----------------------------------------------------------------------

// One netlink message of `type` with `seq`, its payload as given.
std::vector<std::uint8_t> message(std::uint16_t type, std::uint32_t seq,
                                  const std::vector<std::uint8_t>& payload) {
    nlmsghdr h{};
    // The length field counts header and payload but not the padding, while the buffer is rounded
    // up to a multiple of four. That padding lets a second message be appended directly behind the
    // first.
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::vector<std::uint8_t> out(NLMSG_ALIGN(h.nlmsg_len), 0);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + NLMSG_HDRLEN, payload.data(), payload.size());
    return out;
}

// The payload of a route message: a fixed rtmsg, then the attributes one after another, each
// padded to four bytes. Wrapped by message() it forms what the parser is given.
std::vector<std::uint8_t> route(
    const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attrs) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    std::vector<std::uint8_t> out(NLMSG_ALIGN(sizeof rt), 0);
    std::memcpy(out.data(), &rt, sizeof rt);
    for (const auto& [type, data] : attrs) {
        // The length covers the attribute's own header and its data, without padding: 4 + 4 = 8
        // for an interface index or an IPv4 address.
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(data.size())), type};
        std::vector<std::uint8_t> bytes(RTA_SPACE(data.size()), 0);
        std::memcpy(bytes.data(), &a, sizeof a);
        std::memcpy(bytes.data() + RTA_LENGTH(0), data.data(), data.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Netlink carries integers in the machine's own byte order, so the bytes are copied as they lie in
// memory.
std::vector<std::uint8_t> int_bytes(int v) {
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(NetworkLocalIp, RouteReplyReading) {
    // 16 bytes of netlink header, 12 of rtmsg and two attributes of 8 each: 44 bytes, the figure
    // the truncation further down relies on.
    auto reply = message(RTM_NEWROUTE, 1, route({{RTA_OIF, int_bytes(3)}, {RTA_PREFSRC, {192, 0, 2, 10}}}));
    RouteReply r = parse_route_reply(reply, 1);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.prefsrc, IpAddress::v4(192, 0, 2, 10));
    EXPECT_EQ(r.oif, 3);

    // Another request's answer first, then ours without a preferred source.
    auto two = message(RTM_NEWROUTE, 7, route({{RTA_PREFSRC, {10, 0, 0, 1}}}));
    const auto ours = message(RTM_NEWROUTE, 1, route({{RTA_OIF, int_bytes(2)}}));
    // Both messages now lie in one buffer, as one read may deliver them. The parser has to step
    // over sequence 7 by its length to reach sequence 1.
    two.insert(two.end(), ours.begin(), ours.end());
    r = parse_route_reply(two, 1);
    EXPECT_TRUE(r.answered);
    EXPECT_FALSE(r.prefsrc);
    EXPECT_EQ(r.oif, 2);

    nlmsgerr err{};
    // The kernel reports a failure as a negative errno inside an NLMSG_ERROR message; the parser
    // gives it back positive.
    err.error = -ENETUNREACH;
    std::vector<std::uint8_t> e(sizeof err);
    std::memcpy(e.data(), &err, sizeof err);
    r = parse_route_reply(message(NLMSG_ERROR, 1, e), 1);
    // A refusal is an answer too: the caller can stop waiting and look at the error.
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.error, ENETUNREACH);

    // A length running past the data, or an attribute running past its message, ends the reading.
    reply.resize(reply.size() - 4);
    // The header still claims 44 bytes but only 40 are left, so the message is not read at all,
    // not even its intact first attribute.
    EXPECT_FALSE(parse_route_reply(reply, 1).answered);
    auto broken = message(RTM_NEWROUTE, 1, route({{RTA_PREFSRC, {192, 0, 2, 10}}}));
    // The attribute starts at byte 28, after the 16 byte header and the 12 byte rtmsg. On a
    // little-endian machine this is the low byte of its length, which turns 8 into 200.
    broken[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 200;  // rta_len beyond the message
    r = parse_route_reply(broken, 1);
    // The message itself is whole, so it still counts as the answer; only the attribute is given
    // up.
    EXPECT_TRUE(r.answered);
    EXPECT_FALSE(r.prefsrc);
}

TEST(NetworkLocalIp, NoRouteInAnEmptyNamespace) {
    test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    EXPECT_EQ(
        network_error([] { get_local_ip(); }),
        "Failed to get local IP: The Local IP Address wasn't available in the network interfaces list/table");
}

// --- node REST answers ----------------------------------------------------------------------

TEST(NodeApi, UnsignedIntegerBodies) {
    // The whole body must be one unsigned JSON integer, with white space around it allowed. The
    // largest 64-bit value passes and the next one is refused, not clamped. 7.0 and 1e3 are whole
    // numbers in value, but JSON floats in form, and are refused as well.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"7", 7},    {" 7 \n", 7},  {"18446744073709551615", UINT64_MAX},
        {"-1", {}},  {"7.0", {}},   {"18446744073709551616", {}},
        {"7 8", {}}, {"\"7\"", {}}, {"", {}},
        {"{}", {}},  {"1e3", {}},   {"\xff", {}},
        {"1e999", {}},  // beyond a double: nlohmann's out_of_range, not its parse_error
    };
    for (const auto& [body, value] : cases) {
        std::string error;
        EXPECT_EQ(parse_json_unsigned(body, error), value) << body;
        if (!value) {
            EXPECT_TRUE(error.starts_with("error decoding response body: ")) << error;
        }
    }
    std::string error;
    parse_json_unsigned("nope", error);
    // The JSON library starts its messages with a tag of its own; it has to be cut off before the
    // text reaches a user.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
}

TEST(NodeApi, BaseUrlAndPaths) {
    EXPECT_EQ(local_api_url(std::nullopt), "http://127.0.0.1:3030");
    // Port 0 is a given value, not a missing one: only nullopt leads to the default 3030.
    EXPECT_EQ(local_api_url(0), "http://127.0.0.1:0");
    // Every trailing slash of the base goes, otherwise the path would begin with more than one.
    EXPECT_EQ(node_api_client("http://127.0.0.1:3030//").url("/health"), "http://127.0.0.1:3030/health");
    EXPECT_EQ(node_api_client("http://x").client.options().total_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(node_api_client("http://x").client.options().user_agent);
}

TEST(NodePeers, ListBodies) {
    EXPECT_TRUE(parse_peer_list(" [ ] ").empty());
    // Addresses are parsed and printed anew, not passed through as text: the last one comes back
    // in lower case, with its zero groups shortened and port 080 as 80.
    const auto peers = parse_peer_list(R"(["192.0.2.1:4130", "[::1]:4130", "[2001:DB8:0:0::1]:080"])");
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].address, "192.0.2.1:4130");
    EXPECT_EQ(peers[1].address, "[::1]:4130");
    EXPECT_EQ(peers[2].address, "[2001:db8::1]:80");

    // One bad element spoils the whole list, even after a good one as in the second row, and the
    // message counts elements from 0.
    const std::pair<const char*, const char*> bad[] = {
        {R"(["node.example:4130"])", "element 0: invalid socket address syntax: \"node.example:4130\""},
        {R"(["192.0.2.1:4130", 5])", "element 1: expected a string, found number"},
        {R"(["::1:4130"])", "element 0: invalid socket address syntax: \"::1:4130\""},
        {R"(["192.0.2.1"])", "element 0: invalid socket address syntax: \"192.0.2.1\""},
        {R"({"peers": []})", "expected an array of socket addresses, found object"},
        {"[1e999]", "number overflow parsing '1e999'"},
    };
    for (const auto& [body, why] : bad)
        EXPECT_EQ(network_error([&body = body] { parse_peer_list(body); }),
                  std::string("Failed to parse peers: error decoding response body: ") + why);
    // The array is never closed. The rest of the message is the parser's own wording, so only the
    // beginning is compared.
    EXPECT_TRUE(
        network_error([] { parse_peer_list("[\"1.2.3.4:1\""); }).starts_with("Failed to parse peers: "));
}

TEST(NodePeers, JsonHasEveryField) {
    PeerInfo p;
    // Everything else keeps its default, so the text below also records the defaults: outbound,
    // not syncing, zero bytes, and null for what is unknown.
    p.address = "[::1]:4130";
    EXPECT_EQ(
        to_pretty_json(json_array_of(std::vector<PeerInfo>{p})),
        "[\n  {\n    \"address\": \"[::1]:4130\",\n    \"peer_id\": null,\n    \"direction\": \"outbound\",\n"
        "    \"block_height\": null,\n    \"latency_ms\": null,\n    \"connected_since\": null,\n"
        "    \"bytes_sent\": 0,\n    \"bytes_received\": 0,\n    \"version\": null,\n"
        "    \"is_syncing\": false\n  }\n]");
    EXPECT_EQ(to_pretty_json(json_array_of(std::vector<PeerInfo>{})), "[]");
}

TEST(NodePeers, TableWidthsAreMinimums) {
    PeerInfo plain;
    plain.address = "192.0.2.1:4130";
    PeerInfo full;
    // At 33 characters it pushes the rest of its row to the right; the address is printed in full
    // instead of being cut to fit.
    full.address = "[2001:db8:1111:2222:3333::1]:4130";  // longer than its column
    full.direction = PeerDirection::Inbound;
    full.block_height = 123456;
    full.latency_ms = 12;
    full.is_syncing = true;
    const std::string rule = "──────────────────────────────────────────────────────────────────────";
    EXPECT_EQ(format_peer_table({plain, full}),
              "Connected Peers: 2\n"
              "ADDRESS                     DIR     HEIGHT    LATENCY      SYNCING\n" +
                  rule +
                  "\n"
                  "192.0.2.1:4130              OUT          -          -           no\n"
                  "[2001:db8:1111:2222:3333::1]:4130    IN     123456      12 ms          yes\n");
}

TEST(NodePeers, AddressesThatWouldChangeTheRequest) {
    // A dot that is not the whole address is no dot segment.
    for (const char* ok : {"192.0.2.1:4130", "[::1]:4130", "node.example:4130", "peer-1", ".x", "x."})
        EXPECT_NO_THROW(check_peer_address(ok)) << ok;
    // Each of these could alter the path, query, fragment or header lines of a request built from
    // the address. The right-hand column is the form shown in the message: control characters are
    // escaped, a no-break space is printed as it is.
    const std::pair<std::string, const char*> bad[] = {
        {"", "\"\""},
        {".", "\".\""},
        {"..", "\"..\""},
        {"../../x", "\"../../x\""},
        {"a/b", "\"a/b\""},
        {"a?b", "\"a?b\""},
        {"a#b", "\"a#b\""},
        {"a%2fb", "\"a%2fb\""},
        {"a b", "\"a b\""},
        {"a\r\nX: y", "\"a\\r\\nX: y\""},
        {"a\tb", "\"a\\tb\""},
        {"a\u00a0b", "\"a\u00a0b\""},
        {"a\x7f", "\"a\\u{7f}\""},
    };
    for (const auto& [address, quoted] : bad)
        EXPECT_EQ(network_error([&address = address] { check_peer_address(address); }),
                  std::string("Invalid address: ") + quoted)
            << address;
    // The byte 0xff is never valid UTF-8, so the address is refused; how it is quoted is left
    // open.
    EXPECT_TRUE(network_error([] { check_peer_address("a\xff"); }).starts_with("Invalid address: "));
}

// --- sync -------------------------------------------------------------------------------------

TEST(NodeSync, TextOfBothStates) {
    SyncStatus synced;
    // In this state the text leaves out target, distance and progress, although progress is set.
    // The JSON below still has every field.
    synced.is_synced = true;
    synced.current_height = 500;
    synced.progress = 1.0;
    synced.sync_peers = 7;
    EXPECT_EQ(format_sync_status(synced),
              "Sync Status\n═══════════\n\nStatus:  ✓ Synced\nHeight:  500\nPeers:   7 syncing\n");
    EXPECT_EQ(to_pretty_json(synced.to_json()),
              "{\n  \"is_synced\": true,\n  \"current_height\": 500,\n  \"target_height\": null,\n"
              "  \"blocks_behind\": 0,\n  \"progress\": 1.0,\n  \"eta_seconds\": null,\n"
              "  \"blocks_per_second\": null,\n  \"sync_peers\": 7\n}");

    SyncStatus behind;
    behind.current_height = 750;
    behind.target_height = 900;
    behind.blocks_behind = 150;
    // A fraction from 0 to 1, printed as a percentage. The formatter shows the fields as given and
    // does not derive them from each other: 750 of 900 would be 83.3%, and 150 blocks at 12.5 per
    // second would be 12 s, not 20.
    behind.progress = 0.75;
    behind.blocks_per_second = 12.5;
    behind.eta_seconds = 20;
    EXPECT_EQ(
        format_sync_status(behind),
        "Sync Status\n═══════════\n\nStatus:  ⟳ Syncing\nHeight:  750\nTarget:  900\nBehind:  150 blocks\n"
        "Progress: 75.0%\nSpeed:   12.5 blocks/sec\nETA:     20s\nPeers:   0 syncing\n");
}

TEST(NodeSync, EtaTable) {
    // At most the two largest units are shown and the rest is dropped: 125 s is 2 * 60 + 5, and a
    // full hour has no seconds part. 59 and 60 sit on either side of the first step.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {3600, "1h 0m"}, {86400, "1d 0h"}};
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_eta(secs), text);
}

// --- ports -----------------------------------------------------------------------------------

TEST(NetworkPorts, HolderFromSsLines) {
    const std::string head = "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
    // The name runs to its closing quote, so a comma within it is kept. An entry whose pid cannot
    // be read as a number, or is too large, is passed over and the search goes on: the row with
    // 99999999999 yields "second" from the next line, the first of the two holders there.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {head + "LISTEN 0 4096 0.0.0.0:3030 0.0.0.0:* users:((\"lunoros\",pid=1234,fd=12))\n", "lunoros"},
        {head + "LISTEN 0 4096 0.0.0.0:3030 0.0.0.0:* users:((\"a,b\",pid=1,fd=3))\r\n", "a,b"},
        {head + "LISTEN 0 4096 0.0.0.0:3030 0.0.0.0:*\n", std::nullopt},  // not our process: no users
        {head + "LISTEN 0 4096 0.0.0.0:3030 0.0.0.0:* users:((\"x\",pid=abc,fd=3))\n", std::nullopt},
        {head + "LISTEN 0 4096 0.0.0.0:3030 0.0.0.0:* users:((\"x\",pid=+9,fd=3))\n", "x"},
        {head + "LISTEN 0 4096 0.0.0.0:4130 0.0.0.0:* users:((\"other\",pid=5,fd=3))\n", std::nullopt},
        {head + "LISTEN 0 1 0.0.0.0:3030 0.0.0.0:* users:((\"x\",pid=99999999999,fd=3))\n"
                "LISTEN 0 1 [::]:3030 [::]:* users:((\"second\",pid=8,fd=4),(\"third\",pid=9,fd=4))\n",
         "second"},
        {"", std::nullopt},
    };
    for (const auto& [output, name] : cases) EXPECT_EQ(parse_port_holder(output, 3030), name) << output;
}

TEST(NetworkPorts, SummaryText) {
    std::vector<PortStatus> ports = {{3030, "LUNOR REST API", false, std::nullopt, "lunoros"},
                                     {9101, "Health Check", false, std::nullopt, std::nullopt},
                                     {5000, "BFT Consensus", true, std::nullopt, std::nullopt}};
    EXPECT_EQ(format_port_summary(ports),
              "Port Status\n═══════════\n\n"
              " 3030 (LUNOR REST API ) - ✗ in use by lunoros\n"
              " 9101 (Health Check   ) - ✗ in use\n"
              " 5000 (BFT Consensus  ) - ✓ available\n"
              "\nSummary: 1 available, 2 in use\n"
              "\n⚠ Some ports are in use. You may need to stop conflicting services.\n");
    // Any local user names the process that holds a port.
    ports[0].process = "lunoros\x1b[2J";
    // Printed raw, ESC [2J would clear the terminal of whoever reads the summary; escaped, it is
    // plain text.
    EXPECT_NE(format_port_summary(ports).find(" in use by lunoros\\u{1b}[2J\n"), std::string::npos);
    // Leaves only port 5000, so ports[0] below is that entry. With nothing in use the closing
    // warning disappears too.
    ports.erase(ports.begin(), ports.begin() + 2);
    EXPECT_EQ(format_port_summary(ports),
              "Port Status\n═══════════\n\n 5000 (BFT Consensus  ) - ✓ available\n\nSummary: 1 available, 0 "
              "in use\n");
    EXPECT_EQ(to_pretty_json(ports[0].to_json()),
              "{\n  \"port\": 5000,\n  \"service\": \"BFT Consensus\",\n  \"available_locally\": true,\n"
              "  \"open_externally\": null,\n  \"process\": null\n}");
}

// A TCP listener on an address of the namespace.
int listen_on(const char* ip, std::uint16_t port) {
    // The caller owns the descriptor and closes it. Failures here are non-fatal, so a descriptor
    // comes back even when bind or listen did not succeed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Nobody calls accept: the kernel completes a connection on its own while the queue has room,
    // which is enough for a ping to succeed.
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

TEST(NetworkPorts, RoleTablesAndBusyPorts) {
    test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    auto ports_of = [](const std::vector<PortStatus>& list) {
        std::vector<int> out;
        for (const auto& p : list) out.push_back(p.port);
        return out;
    };
    // Six ports are common to every role tested here, and the role's own port comes last. The
    // indexes used further down depend on this order.
    EXPECT_EQ(ports_of(check_role_ports("validator")),
              (std::vector<int>{3030, 4030, 4130, 4131, 9100, 9101, 5000}));
    // The role name is matched without regard to case.
    EXPECT_EQ(ports_of(check_role_ports("PrOvEr")),
              (std::vector<int>{3030, 4030, 4130, 4131, 9100, 9101, 4132}));
    EXPECT_EQ(ports_of(check_role_ports("client")), (std::vector<int>{3030, 4030, 4130, 4131, 9100, 9101}));

    // One listener takes all addresses, the other only the loopback one; either must make its port
    // count as busy.
    const int all = listen_on("0.0.0.0", 4130);
    const int loop = listen_on("127.0.0.1", 5000);
    EXPECT_FALSE(is_port_available(4130));
    EXPECT_FALSE(is_port_available(5000));
    EXPECT_TRUE(is_port_available(4131));
    const auto list = check_role_ports("validator");
    // Index 2 is port 4130 and index 6 is port 5000, the role's own.
    EXPECT_FALSE(list[2].available_locally);
    EXPECT_FALSE(list[6].available_locally);
    EXPECT_FALSE(list[6].process);  // the role's own port is never looked up
    ::close(all);
    ::close(loop);
}

// --- TCP ping --------------------------------------------------------------------------------

TEST(NetworkPing, OnlyNumericSocketAddresses) {
    // A host name is refused, never looked up. A missing or too large port, a leading space and an
    // IPv6 address without brackets fail in the same way.
    for (const char* text : {"::1", "localhost:22", "1.2.3.4:", "1.2.3.4:70000", " 1.2.3.4:80", "host"})
        EXPECT_EQ(network_error([&] { tcp_ping(text); }), "Invalid address: invalid socket address syntax")
            << text;
}

TEST(NetworkPing, ConnectsOrSaysWhyNot) {
    test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    const int fd = listen_on("127.0.0.1", 80);
    // The time depends on the machine, so only its sign is checked.
    EXPECT_GE(tcp_ping("127.0.0.1"), 0.0);  // ":80" added
    ::close(fd);
    // The listener has just been closed, so the same address now refuses at once; the order of
    // these steps matters.
    EXPECT_EQ(network_error([] { tcp_ping("127.0.0.1:80"); }),
              "Connection failed: Connection refused (os error 111)");
    // The namespace has no route beyond loopback, so the connection fails locally and at once,
    // without waiting for a time-out.
    EXPECT_EQ(network_error([] { tcp_ping("203.0.113.1:80"); }),
              "Connection failed: Network is unreachable (os error 101)");
}

}  // namespace
}  // namespace karvo::network
