// Reading ha.toml: every accepted form, the faults in the reader's words, which fault wins, and the
// round trip through the canonical writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ha/config.hpp"

namespace karvo::ha {
namespace {

// Parses small ha.toml documents with HaConfig::parse and checks either the values that come back
// or the wording of the HaError. The documents are built from the four string constants: MIN is
// the shortest document that parses, and with() splices extra lines into one of its tables. Faults
// go through report_of(), which returns the whole report, and message_of(), which cuts it to its
// last line. The final test sends changed configs through to_toml() and back. Namespace constants
// in one source file are initialised top to bottom, so MIN must stay below the three parts it
// joins.
const std::string PAIR = "[pair]\nname = \"p\"\nrole = \"slave\"\nnode_id = \"n1\"\n";
const std::string NODES = "[master]\nhost = \"10.0.0.1\"\n[slave]\nhost = \"10.0.0.2\"\n";
const std::string EMPTY_REST = "[heartbeat]\n[sync]\n[failover]\n[vip]\n";
const std::string MIN = PAIR + NODES + EMPTY_REST;

// MIN with `line` added to the table `table` (the table must stay in MIN's order).
std::string with(const std::string& table, const std::string& line) {
    // The inserted text lands directly under the header, so it may hold several lines joined by
    // \n. The table has to be one of MIN's headers, because the insert position is computed
    // straight from the result of find.
    std::string doc = MIN;
    // The closing bracket and newline are part of the search text, so "[sync]" cannot match a
    // longer header such as "[sync.method]".
    const std::string header = "[" + table + "]\n";
    doc.insert(doc.find(header) + header.size(), line + "\n");
    return doc;
}

// Returns the full text of the parse error and checks in passing that its kind is Config. A
// document that parses is recorded as a failure and gives an empty string, so the caller's own
// comparison fails as well.
std::string report_of(const std::string& doc) {
    try {
        HaConfig::parse(doc);
    } catch (const HaError& e) {
        EXPECT_EQ(e.kind(), HaError::Kind::Config);
        return e.text();
    }
    // ADD_FAILURE rather than FAIL: FAIL expands to a bare return, which does not compile in a
    // function that returns a string.
    ADD_FAILURE() << "accepted:\n" << doc;
    return {};
}

// The fault's own words: the report's last line.
std::string message_of(const std::string& doc) {
    std::string r = report_of(doc);
    // The trailing newline goes first, otherwise rfind would stop at it and the last line would
    // come out empty.
    if (!r.empty() && r.back() == '\n') r.pop_back();
    const auto nl = r.rfind('\n');
    // A report without a place is a single line, so it is returned whole with its "Failed to parse
    // config: " prefix; one with a source excerpt gives just the words below the carets.
    return nl == std::string::npos ? r : r.substr(nl + 1);
}

TEST(HaConfigRead, EmptyTablesGiveEveryDefault) {
    // The default ssh_key is built from HOME, so it is fixed before parsing; the expected
    // /home/op/.ssh/id_ed25519 below depends on it.
    setenv("HOME", "/home/op", 1);
    const HaConfig c = HaConfig::parse(MIN);
    EXPECT_EQ(c.pair, (PairConfig{"p", HaRole::Slave, "n1"}));
    EXPECT_EQ(c.master, (NodeConnectionConfig{"10.0.0.1", 22, "karvo", "/home/op/.ssh/id_ed25519"}));
    EXPECT_EQ(c.heartbeat, (HeartbeatConfig{1000, 5000, 9200}));
    EXPECT_EQ(c.sync, (SyncConfig{true, 60, default_sync_paths(), SyncMethod::rsync()}));
    EXPECT_EQ(c.failover, (FailoverConfig{FailoverMode::Automatic, 3, std::nullopt, std::nullopt}));
    EXPECT_EQ(c.vip, (VipConfig{false, VipMethod::Keepalived, IpAddress(), "eth0", "24", std::nullopt}));
}

TEST(HaConfigRead, AcceptedForms) {
    struct Case {
        std::string doc;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert.
        bool (*check)(const HaConfig&);
    };
    const std::vector<Case> cases = {
        {with("sync", "method = { custom = \"zfs send\" }"),
         [](const HaConfig& c) { return c.sync.method == SyncMethod::custom_command("zfs send"); }},
        {MIN + "[sync.method]\ncustom = \"zfs send\"\n",
         [](const HaConfig& c) { return c.sync.method == SyncMethod::custom_command("zfs send"); }},
        {with("sync", "method = { rsync = {} }"), [](const HaConfig& c) { return c.sync.method.is_rsync(); }},
        {with("vip", "netmask = \"16\"\naddress = \"2001:DB8::1\"\nmethod = \"manual\"\nauth_pass = \"pw\""),
         [](const HaConfig& c) {
             // The address was written as 2001:DB8::1 and is compared in its lower-case printed
             // form. The netmask is text, so "16" is compared as a string.
             return c.vip.netmask == "16" && c.vip.address.to_string() == "2001:db8::1" &&
                    c.vip.method == VipMethod::Manual && c.vip.auth_pass == "pw";
         }},
        {with("heartbeat", "port = 0\nunknown = [1, { x = 2 }]"),
         [](const HaConfig& c) { return c.heartbeat.port == 0; }},
        {"future = { anything = true }\n" + MIN, [](const HaConfig& c) { return c.pair.node_id == "n1"; }},
        {"heartbeat = [10, 20]\nsync = [false]\nfailover = []\nvip = [true, \"cloudapi\"]\n" + PAIR + NODES,
         [](const HaConfig& c) {
             // A table may be given as an array, read in field order, with defaults for what is
             // left off the end: [10, 20] sets the interval and timeout and leaves the port at
             // 9200. Such keys have to stand before the first header, since TOML would otherwise
             // count them as part of that table.
             return c.heartbeat == HeartbeatConfig{10, 20, 9200} && !c.sync.enabled &&
                    c.sync.paths == default_sync_paths() && c.vip.enabled &&
                    c.vip.method == VipMethod::CloudApi;
         }},
        {"pair = { name = \"p\", role = \"master\", node_id = \"n\" }\nmaster = [\"a\", 2222]\nslave = { "
         "host = \"b\" }\n" +
             EMPTY_REST,
         [](const HaConfig& c) {
             // All three spellings of a table in one document: inline for pair and slave, an array
             // of host and port for master, and headers for the rest.
             return c.pair.role == HaRole::Master && c.master.ssh_port == 2222 && c.slave.host == "b";
         }},
        {with("failover", "mode = \"manual\"\npre_failover_script = \"a\"\nconfirmation_checks = 4294967295"),
         [](const HaConfig& c) {
             // 4294967295 is the largest u32 and must be accepted; Faults holds the neighbouring
             // case, 4294967296, which must not be.
             return c.failover.mode == FailoverMode::Manual && c.failover.pre_failover_script == "a" &&
                    c.failover.confirmation_checks == 4294967295u;
         }},
        // Nothing beyond the types is judged.
        {with("heartbeat", "interval_ms = 9000\ntimeout_ms = 1") + "",
         [](const HaConfig& c) { return c.heartbeat.timeout_ms == 1; }},
    };
    for (const auto& c : cases) {
        // The try sits inside the loop, so a document that is wrongly refused is reported with its
        // text and the remaining cases still run.
        try {
            EXPECT_TRUE(c.check(HaConfig::parse(c.doc))) << ::testing::PrintToString(c.doc);
        } catch (const HaError& e) {
            ADD_FAILURE() << e.message() << "\n" << c.doc;
        }
    }
}

// Pairs a document with words its report must contain. The later rows fix which fault wins: a port
// of 70000 in [heartbeat] is reported although pair is missing too, so absent tables are looked
// for after the present ones are read. A [pair] without name beats a bad port in the [heartbeat]
// below it, because a table's missing fields are settled before the next table is read.
TEST(HaConfigRead, Faults) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "missing field `pair`"},
        {PAIR + NODES + "[heartbeat]\n[sync]\n[failover]\n", "missing field `vip`"},
        {NODES + EMPTY_REST, "missing field `pair`"},
        {"[pair]\nname = \"p\"\nnode_id = \"n\"\n" + NODES + EMPTY_REST, "missing field `role`"},
        {PAIR + "[master]\nssh_port = 22\n[slave]\nhost = \"b\"\n" + EMPTY_REST, "missing field `host`"},
        {with("sync", "method = \"custom\""), "invalid type: unit variant, expected newtype variant"},
        {with("sync", "method = { custom = 5 }"), "invalid type: integer `5`, expected a string"},
        {with("sync", "method = {}"), "wanted exactly 1 element, found 0 elements"},
        {with("sync", "method = { rsync = {}, custom = \"x\" }"),
         "wanted exactly 1 element, more than 1 element"},
        {with("sync", "method = 1"), "wanted string or table"},
        // A section is held to the one key as an inline table is: a `paths` written below the
        // header is refused, not dropped for the default paths.
        {MIN + "[sync.method]\n", "wanted exactly 1 element, found 0 elements"},
        {with("sync", "method = \"scp\""), "unknown variant `scp`, expected `rsync` or `custom`"},
        {with("sync", "paths = [\"/a\", 2]"), "invalid type: integer `2`, expected a string"},
        {with("vip", "method = \"Keepalived\""),
         "unknown variant `Keepalived`, expected one of `keepalived`, `cloudapi`, `manual`"},
        {"[pair]\nname = \"p\"\nrole = \"Master\"\nnode_id = \"n\"\n" + NODES + EMPTY_REST,
         "unknown variant `Master`, expected `master` or `slave`"},
        {"[pair]\nname = \"p\"\nrole = 1\nnode_id = \"n\"\n" + NODES + EMPTY_REST,
         "invalid type: integer `1`, expected variant identifier"},
        {"[pair]\nname = \"p\"\nrole = { master = {} }\nnode_id = \"n\"\n" + NODES + EMPTY_REST,
         "invalid type: map, expected variant identifier"},
        {with("vip", "netmask = 24"), "invalid type: integer `24`, expected a string"},
        {with("vip", "address = \"10.0.0.300\""), "invalid IP address syntax"},
        {with("vip", "address = 5"), "invalid type: integer `5`, expected IP address"},
        {with("heartbeat", "interval_ms = -1"), "invalid value: integer `-1`, expected u64"},
        {with("failover", "confirmation_checks = 4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {PAIR + "[master]\nhost = \"a\"\nssh_port = 70000\n[slave]\nhost = \"b\"\n" + EMPTY_REST,
         "invalid value: integer `70000`, expected u16"},
        {"heartbeat = 5\n" + PAIR + NODES + "[sync]\n[failover]\n[vip]\n",
         "invalid type: integer `5`, expected struct HeartbeatConfig"},
        {"pair = [\"p\", \"master\"]\n" + NODES + EMPTY_REST,
         "invalid length 2, expected struct PairConfig with 3 elements"},
        {"master = []\n" + PAIR + "[slave]\nhost = \"b\"\n" + EMPTY_REST,
         "invalid length 0, expected struct NodeConnectionConfig with 4 elements"},
        // Present tables are read first, in file order, each one whole.
        {"[vip]\nenabled = 1\n[pair]\nname = 2\n", "invalid type: integer `1`, expected a boolean"},
        {"[heartbeat]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
        {"[pair]\nrole = \"slave\"\nname = 5\n", "invalid type: integer `5`, expected a string"},
        {"[pair]\nrole = \"slave\"\n[heartbeat]\nport = \"x\"\n", "missing field `name`"},
        {"[sync]\n[master]\nhost = \"a\"\n", "missing field `pair`"},
        {PAIR + EMPTY_REST, "missing field `master`"},
        {"[pair\n", "expected ']'"},
    };
    for (const auto& [doc, message] : cases) {
        const std::string got = message_of(doc);
        // A search rather than an equality, because a report without a place still carries its
        // prefix. If the document was accepted, got is empty and the search fails here too.
        EXPECT_NE(got.find(message), std::string::npos)
            << "document: " << ::testing::PrintToString(doc) << "\ngot: " << got;
    }
}

TEST(HaConfigRead, ReportHasThePlace) {
    // MIN has 12 lines, the last being [vip], so the added line is number 13. "netmask = " takes
    // 10 characters, which puts the value at column 11, and the two carets match the two digits of
    // 24.
    EXPECT_EQ(report_of(with("vip", "netmask = 24")),
              "Failed to parse config: TOML parse error at line 13, column 11\n"
              "   |\n"
              "13 | netmask = 24\n"
              "   |           ^^\n"
              "invalid type: integer `24`, expected a string\n");
    // A fault in the number of keys belongs to the section as a whole, so the place is its header:
    // column 1, with 13 carets for the 13 characters of [sync.method], not the surplus key below
    // it.
    EXPECT_EQ(report_of(MIN + "[sync.method]\ncustom = \"zfs send\"\npaths = [\"/data\"]\n"),
              "Failed to parse config: TOML parse error at line 13, column 1\n"
              "   |\n"
              "13 | [sync.method]\n"
              "   | ^^^^^^^^^^^^^\n"
              "wanted exactly 1 element, more than 1 element\n");
    // A missing table has no position in the document, so the report goes straight from the prefix
    // to the message, with no excerpt.
    EXPECT_EQ(report_of(""), "Failed to parse config: missing field `pair`\n");
}

TEST(HaConfigRead, RoundTripNormalises) {
    setenv("HOME", "/home/op", 1);
    HaConfig c = HaConfig::parse(MIN);
    // Newline, backslash and both kinds of quote in one value, so no simple quoting style can
    // carry it unescaped.
    c.sync.method = SyncMethod::custom_command("line\nbreak \\ 'q' \"d\"");
    c.sync.paths = {"/one"};
    c.failover.post_failover_script = "echo 'post'";
    c.vip.auth_pass = "s3cret";
    // An IPv4-mapped IPv6 address: the equality below requires it to come back equal to what was
    // set, whatever spelling the writer picks.
    c.vip.address = *IpAddress::parse("::ffff:10.0.0.1");
    c.master.ssh_key = "C:\\keys\\id";
    // The first check compares values, the second text: once written, a document must come out
    // byte for byte the same when it is read and written again.
    EXPECT_EQ(HaConfig::parse(c.to_toml()), c);
    EXPECT_EQ(HaConfig::parse(c.to_toml()).to_toml(), c.to_toml());

    // Comments and unknown keys are accepted on reading but not kept, so this document is written
    // exactly as plain MIN is. Saving a hand-edited file therefore loses both.
    const std::string commented = "# pair file\n" + with("heartbeat", "extra = 1 # gone after saving");
    EXPECT_EQ(HaConfig::parse(commented).to_toml(), HaConfig::parse(MIN).to_toml());
}

}  // namespace
}  // namespace karvo::ha
