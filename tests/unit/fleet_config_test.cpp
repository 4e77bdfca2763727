// fleet.toml: where it lives, the canonical writer (golden bytes), saving, and the JSON of nodes
// and status records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "file_text.hpp"
#include "fleet/config.hpp"
#include "fleet/status.hpp"
#include "scratch_dir.hpp"
#include "toml_report.hpp"

namespace karvo::fleet {
namespace {

namespace stdfs = std::filesystem;

// Takes the fleet configuration through its whole cycle: working out its path from the
// environment, parsing text into a FleetConfig, writing it as TOML, and saving to and loading from
// a scratch folder. sample() supplies one rich model to the round-trip, golden-bytes, save and
// JSON tests, so a change to it must be carried into their expected texts. Parse failures pass
// through report_of and message_of, load failures through failure_kind, and their wording is
// compared exactly. Where a path depends on the environment, the test sets the variables itself.
TEST(FleetPaths, ConfigDirectoryAndHome) {
    {
        // An absolute XDG_CONFIG_HOME is used as it stands, with karvo/fleet.toml appended. The
        // block ends the variable's scope before the next case sets its own.
        const test_support::ScopedVariable xdg("XDG_CONFIG_HOME", "/tmp/cfg");
        EXPECT_EQ(fleet_config_path(), "/tmp/cfg/karvo/fleet.toml");
    }
    {
        // A relative value is passed over rather than joined to the working directory: with "rel"
        // set, the path comes from HOME plus .config.
        const test_support::ScopedVariable xdg("XDG_CONFIG_HOME", "rel");
        const test_support::ScopedVariable home("HOME", "/home/op");
        EXPECT_EQ(fleet_config_path(), "/home/op/.config/karvo/fleet.toml");
        EXPECT_EQ(default_key_path(), "/home/op/.ssh/id_ed25519");
        EXPECT_EQ(SshDefaults{}.key_path, "/home/op/.ssh/id_ed25519");  // computed when the default is made
    }
    // Neither a configuration directory nor a home: the relative, unexpanded forms.
    EXPECT_EQ(fleet_config_path_in(std::nullopt), "~/.config/karvo/fleet.toml");
    EXPECT_EQ(default_key_path_in(std::nullopt), "~/.ssh/id_ed25519");
    // The argument is the configuration directory itself, so no .config goes between: /x becomes
    // /x/karvo/fleet.toml.
    EXPECT_EQ(fleet_config_path_in("/x"), "/x/karvo/fleet.toml");
}

// The three nodes cover the shapes a node can take: n1 has the two required fields only, n2 sets
// every field, n3 adds just a tag. Tests rely on this order, for one by taking nodes[1] as the
// full node.
FleetConfig sample() {
    FleetConfig c;
    c.name = "prod";
    c.ssh.key_path = "/home/op/.ssh/id_ed25519";
    c.ssh.port = 2200;
    c.nodes.push_back(NodeConfig{"n1", "10.0.0.1"});
    NodeConfig full{"n2", "node-2.example.org", 2222, "root", "/keys/n2", "validator", {"eu", "gpu"}, false};
    c.nodes.push_back(full);
    // The empty braces leave port, user, key_path and role unset, so the writer omits those keys.
    // A single tag is written on one line, while the two tags of n2 get a line each.
    c.nodes.push_back(NodeConfig{"n3", "::1", {}, {}, {}, {}, {"one"}});
    c.rolling_update.batch_size = 0;
    // 2^63 - 1, the largest signed 64-bit integer, which is as far as TOML integers are sure to
    // reach, although the reader's messages call the field a u64.
    c.rolling_update.health_check_retries = 9223372036854775807ull;
    return c;
}

// The model a document reads as, with the default key path of this process.
FleetConfig read(const std::string& doc) { return FleetConfig::parse(doc); }

// The reader's full report for a document that must fail, and its message alone.
std::string report_of(const std::string& doc) {
    // The parsed model is dropped, as only the error that parsing throws matters here.
    return test_support::toml_report_of([](const std::string& d) { FleetConfig::parse(d); }, doc);
}
std::string message_of(const std::string& doc) { return test_support::toml_message(report_of(doc)); }

// Each expected model is the default one plus the changes a document asks for, so a key the
// document leaves out must keep its default.
TEST(FleetRead, DocumentsAndTheirModels) {
    // The default key path depends on the environment. Built in the same process as the parsed
    // models, this value carries the same path as they do.
    const FleetConfig defaults;
    // Works on a copy, so that one case's change can't leak into the next.
    const auto with = [&](auto change) {
        FleetConfig c = defaults;
        change(c);
        return c;
    };
    struct Case {
        const char* label;
        std::string doc;
        FleetConfig want;
    };
    const std::vector<Case> cases = {
        {"empty", "", defaults},
        {"name only", "name = \"prod\"\n", with([](FleetConfig& c) { c.name = "prod"; })},
        {"ssh sets only the port", "[ssh]\nport = 2200\n", with([](FleetConfig& c) { c.ssh.port = 2200; })},
        {"rolling update sets only the batch", "[rolling_update]\nbatch_size = 5\n",
         with([](FleetConfig& c) { c.rolling_update.batch_size = 5; })},
        {"zeros and the largest integer",
         "[rolling_update]\nbatch_size = 0\nhealth_check_retries = 9223372036854775807\n[ssh]\nport = 0\n"
         "timeout_secs = 0\n",
         with([](FleetConfig& c) {
             // Zero is a value, not a sign of absence: batch_size 0 replaces the default 1, and
             // port 0 replaces 22.
             c.rolling_update.batch_size = 0;
             c.rolling_update.health_check_retries = 9223372036854775807ull;
             c.ssh.port = 0;
             c.ssh.timeout_secs = 0;
         })},
        {"a node with id and host only", "[[nodes]]\nid = \"a\"\nhost = \"h\"\n", with([](FleetConfig& c) {
             // The fields left out here, enabled and the tags among them, keep the defaults of
             // NodeConfig, as they must when the keys are missing from the document.
             c.nodes = {NodeConfig{"a", "h"}};
         })},
        {"a full node, keys in any order",
         "[[nodes]]\nenabled = false\ntags = [\"x\", \"y\"]\nrole = \"free text\"\nkey_path = \"~/k\"\n"
         "user = \"u\"\nport = 65535\nhost = \"h\"\nid = \"a\"\n",
         with([](FleetConfig& c) {
             // 65535 is the top of the u16 range, and the tilde in the key path stays as written.
             c.nodes = {NodeConfig{"a", "h", 65535, "u", "~/k", "free text", {"x", "y"}, false}};
         })},
        {"unknown keys at every level",
         "extra = 1\n[ssh]\nwhat = [1]\n[[nodes]]\nid = \"a\"\nhost = \"h\"\nmore = { x = 1 }\n"
         "[rolling_update]\nother = true\n[elsewhere]\nx = 1\n",
         with([](FleetConfig& c) {
             // Unknown keys and tables are skipped without an error, so the node is the only
             // difference from the defaults.
             c.nodes = {NodeConfig{"a", "h"}};
         })},
        {"duplicate ids", "[[nodes]]\nid = \"a\"\nhost = \"1\"\n[[nodes]]\nid = \"a\"\nhost = \"2\"\n",
         with([](FleetConfig& c) {
             // The reader neither rejects nor merges nodes that share an id; both stay, in
             // document order.
             c.nodes = {NodeConfig{"a", "1"}, NodeConfig{"a", "2"}};
         })},
        {"inline tables and dotted keys", "ssh.port = 2200\nnodes = [{ id = \"a\", host = \"h\" }]\n",
         with([](FleetConfig& c) {
             // Other TOML spellings of [ssh] and [[nodes]] must lead to the same model.
             c.ssh.port = 2200;
             c.nodes = {NodeConfig{"a", "h"}};
         })},
        {"byte-order mark", "\xEF\xBB\xBFname = \"b\"\n", with([](FleetConfig& c) { c.name = "b"; })},
    };
    // Compares whole models, so a field changed by accident fails a case as surely as the field it
    // is about.
    for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.want) << c.label;
}

TEST(FleetRead, DocumentsThatDoNotFit) {
    // The wording separates range from type: 70000 is an integer but exceeds 65535, hence "invalid
    // value", while 1.5 is no integer at all, hence "invalid type".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[nodes]]\nid = \"a\"\n", "missing field `host`"},
        {"[[nodes]]\nhost = \"h\"\n", "missing field `id`"},
        {"[[nodes]]\nid = \"a\"\nhost = \"h\"\nport = 70000\n",
         "invalid value: integer `70000`, expected u16"},
        {"[[nodes]]\nid = \"a\"\nhost = \"h\"\nport = -1\n", "invalid value: integer `-1`, expected u16"},
        {"[rolling_update]\nbatch_size = -1\n", "invalid value: integer `-1`, expected u64"},
        {"[rolling_update]\nhealth_check_retries = -3\n", "invalid value: integer `-3`, expected u64"},
        {"[ssh]\ntimeout_secs = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"[[nodes]]\nid = \"a\"\nhost = \"h\"\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"[[nodes]]\nid = \"a\"\nhost = \"h\"\ntags = \"x\"\n",
         "invalid type: string \"x\", expected a sequence"},
        {"[[nodes]]\nid = \"a\"\nhost = \"h\"\ntags = [1]\n", "invalid type: integer `1`, expected a string"},
        {"[rolling_update]\nabort_on_failure = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"name = 1\n", "invalid type: integer `1`, expected a string"},
        {"nodes = 5\n", "invalid type: integer `5`, expected a sequence"},
        {"nodes = [1]\n", "invalid type: integer `1`, expected struct NodeConfig"},
        {"ssh = 1\n", "invalid type: integer `1`, expected struct SshDefaults"},
        {"rolling_update = [1, 2]\n", "invalid type: sequence, expected struct RollingUpdateConfig"},
        // The first fault in the document is the one reported.
        {"[ssh]\nport = \"x\"\n[[nodes]]\nid = 1\n", "invalid type: string \"x\", expected u16"},
    };
    for (const auto& [doc, message] : cases) EXPECT_EQ(message_of(doc), message) << doc;
}

TEST(FleetRead, TheReportShowsWhere) {
    // The fifth line is the port, and "port = " takes seven characters, so the value starts at
    // column 8. The five carets span the five digits of 70000.
    EXPECT_EQ(report_of("name = \"x\"\n[[nodes]]\nid = \"a\"\nhost = \"h\"\nport = 70000\n"),
              "TOML parse error at line 5, column 8\n"
              "  |\n"
              "5 | port = 70000\n"
              "  |        ^^^^^\n"
              "invalid value: integer `70000`, expected u16\n");
    // For a repeated key only the line is checked, that of the second "name"; the rest of the
    // wording is left open.
    EXPECT_NE(report_of("name = \"x\"\nname = \"y\"\n").find("line 2"), std::string::npos);
}

TEST(FleetRead, WhatWasWrittenReadsBack) {
    // The sample mixes unset fields, a zero and the largest integer, so the round trip also shows
    // that omitted keys come back as unset.
    const FleetConfig c = sample();
    EXPECT_EQ(read(c.to_toml()), c);
}

TEST(FleetWrite, GoldenBytes) {
    // Fixes key order, blank lines and array layout. Values that sample() doesn't set, such as the
    // user "karvo" and the 30 s timeout, come from the defaults, so a changed default alters this
    // text too.
    EXPECT_EQ(sample().to_toml(),
              "name = \"prod\"\n"
              "\n"
              "[ssh]\n"
              "port = 2200\n"
              "user = \"karvo\"\n"
              "key_path = \"/home/op/.ssh/id_ed25519\"\n"
              "timeout_secs = 30\n"
              "\n"
              "[[nodes]]\n"
              "id = \"n1\"\n"
              "host = \"10.0.0.1\"\n"
              "tags = []\n"
              "enabled = true\n"
              "\n"
              "[[nodes]]\n"
              "id = \"n2\"\n"
              "host = \"node-2.example.org\"\n"
              "port = 2222\n"
              "user = \"root\"\n"
              "key_path = \"/keys/n2\"\n"
              "role = \"validator\"\n"
              "tags = [\n"
              "    \"eu\",\n"
              "    \"gpu\",\n"
              "]\n"
              "enabled = false\n"
              "\n"
              "[[nodes]]\n"
              "id = \"n3\"\n"
              "host = \"::1\"\n"
              "tags = [\"one\"]\n"
              "enabled = true\n"
              "\n"
              "[rolling_update]\n"
              "batch_size = 0\n"
              "batch_delay_secs = 60\n"
              "health_check_timeout_secs = 120\n"
              "health_check_retries = 9223372036854775807\n"
              "abort_on_failure = true\n");

    // Without nodes the writer emits "nodes = []", which has to come before [ssh]: after that
    // header the key would belong to the ssh table.
    FleetConfig empty;
    // Set by hand because the default depends on HOME, which would make the expected bytes differ
    // between machines.
    empty.ssh.key_path = "/k";
    EXPECT_EQ(empty.to_toml(),
              "name = \"default\"\n"
              "nodes = []\n"
              "\n"
              "[ssh]\n"
              "port = 22\n"
              "user = \"karvo\"\n"
              "key_path = \"/k\"\n"
              "timeout_secs = 30\n"
              "\n"
              "[rolling_update]\n"
              "batch_size = 1\n"
              "batch_delay_secs = 60\n"
              "health_check_timeout_secs = 120\n"
              "health_check_retries = 3\n"
              "abort_on_failure = true\n");
}

using FleetDir = test_support::ScratchFolderTest;

TEST_F(FleetDir, SaveMakesFoldersAndReplacesTheWholeFile) {
    // Neither a nor b exists yet, so the first save has to create both levels.
    const stdfs::path file = dir_ / "a" / "b" / "fleet.toml";
    const FleetConfig c = sample();
    save_fleet_config(c, file);
    EXPECT_EQ(test_support::file_text(file), c.to_toml());
    // Has no nodes and so gives a shorter text than the sample: if the second save left old bytes
    // behind the new ones, the comparison would show them.
    FleetConfig smaller;
    smaller.ssh.key_path = "/k";
    ::chmod(file.c_str(), 0640);
    save_fleet_config(smaller, file);
    EXPECT_EQ(test_support::file_text(file), smaller.to_toml());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode
}

TEST_F(FleetDir, AKeyPathThatIsNotUtf8TouchesNothing) {
    // The folder is missing on purpose: its absence afterwards shows that the save failed before
    // creating anything on disk.
    const stdfs::path file = dir_ / "new" / "fleet.toml";
    // The bad byte sits first in the fleet-wide key path, then in that of a node, since either one
    // must stop the save.
    for (bool on_node : {false, true}) {
        FleetConfig c;
        // A valid default, so that in the node pass the failure can come only from the node's
        // path.
        c.ssh.key_path = "/k";
        if (on_node)
            c.nodes.push_back(NodeConfig{"n", "h", {}, {}, "/home/\xff/key"});
        else
            c.ssh.key_path = "/home/\xff/.ssh/id_ed25519";
        try {
            save_fleet_config(c, file);
            ADD_FAILURE() << "saved";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::TomlSerialize);
            EXPECT_EQ(e.message(), "TOML serialization error: path contains invalid UTF-8 characters");
        }
        EXPECT_FALSE(stdfs::exists(dir_ / "new"));
    }
}

// Runs f and returns the kind of the KarvoError it throws, storing the text if the caller passed a
// pointer. When f returns normally, the test is marked as failed and Other is returned merely to
// have a value. Exceptions of other types pass through.
KarvoError::Kind failure_kind(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const KarvoError& e) {
        if (message) *message = e.message();
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return KarvoError::Kind::Other;
}

TEST_F(FleetDir, LoadingTellsAbsenceFromFailure) {
    // Held for the whole test, so load_fleet_config, which takes no path, looks at the same file
    // as the variable below.
    const test_support::ScopedVariable xdg("XDG_CONFIG_HOME", dir_.c_str());
    const stdfs::path file = dir_ / "karvo" / "fleet.toml";
    EXPECT_EQ(load_fleet_config(), FleetConfig{});  // no folder, no file
    std::string message;
    // The same missing file is an error when its path is given explicitly; only load_fleet_config
    // turns absence into defaults.
    EXPECT_EQ(failure_kind([&] { parse_fleet_config(file); }, &message), KarvoError::Kind::Io);
    EXPECT_EQ(message, "IO error: No such file or directory (os error 2)");

    // The temporary stream closes at the end of the statement, so the file is in place before the
    // load.
    std::ofstream(dir_ / "karvo") << "a file where the folder should be";
    EXPECT_EQ(load_fleet_config(), FleetConfig{});  // ENOTDIR is an absence too
    // The plain file has to go, or the directories below could not be created under its name.
    stdfs::remove(dir_ / "karvo");

    // Makes fleet.toml itself a directory: something exists at the path, so the load must fail
    // rather than fall back to defaults.
    stdfs::create_directories(file);
    EXPECT_EQ(failure_kind([] { load_fleet_config(); }, &message), KarvoError::Kind::Io);
    EXPECT_EQ(message, "IO error: Is a directory (os error 21)");
    // Removes only the empty fleet.toml directory; its parent karvo stays for the files written
    // next.
    stdfs::remove(file);

    // A lone 0xFF byte never occurs in UTF-8. The content is refused as an Io failure, not as a
    // TOML parse error.
    std::ofstream(file, std::ios::binary) << "name = \"\xff\"\n";
    EXPECT_EQ(failure_kind([] { load_fleet_config(); }, &message), KarvoError::Kind::Io);
    EXPECT_EQ(message, "IO error: stream did not contain valid UTF-8");

    // Opening the stream truncates the earlier content. The \xBF escape ends by itself because "n"
    // is no hex digit.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBFname = \"bom\"\n";
    EXPECT_EQ(load_fleet_config().name, "bom");
    EXPECT_EQ(parse_fleet_config(file).name, "bom");
}

TEST_F(FleetDir, SaveFailuresAreIo) {
    // A regular file used as the parent folder, so the directory for fleet.toml can't be made.
    const stdfs::path blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    FleetConfig c;
    c.ssh.key_path = "/k";
    try {
        save_fleet_config(c, blocker / "fleet.toml");
        ADD_FAILURE() << "saved";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Io);
    }
}

// Records are compared as dumped text, so key order counts. Unset optional fields appear as null
// here, whereas the TOML writer leaves them out.
TEST(FleetJson, NodeAndStatusRecords) {
    EXPECT_EQ(
        NodeConfig({"n1", "10.0.0.1"}).to_json().dump(),
        R"({"id":"n1","host":"10.0.0.1","port":null,"user":null,"key_path":null,"role":null,"tags":[],"enabled":true})");
    EXPECT_EQ(
        sample().nodes[1].to_json().dump(),
        R"({"id":"n2","host":"node-2.example.org","port":2222,"user":"root","key_path":"/keys/n2","role":"validator","tags":["eu","gpu"],"enabled":false})");

    // The fields are filled by position: the empty braces are the measurements and version that an
    // unreachable node lacks, and the last string is the error.
    const NodeStatus down{"n1", "10.0.0.1", NodeState::Unreachable,  "prover", {}, {}, {}, {}, {},
                          {},   {},         "Cannot connect to node"};
    EXPECT_EQ(
        down.to_json().dump(),
        R"({"node_id":"n1","host":"10.0.0.1","state":"unreachable","role":"prover","block_height":null,)"
        R"("peer_count":null,"cpu_percent":null,"memory_percent":null,"disk_percent":null,"uptime":null,)"
        R"("version":null,"error":"Cannot connect to node"})");
    // The block height is 2^64 - 1 and must come out digit for digit, not rounded through a
    // double. JSON has no infinity or NaN, so both turn into null, while a peer count of 0 stays
    // 0. The error is left unset.
    NodeStatus up{"n2",
                  "h",
                  NodeState::Healthy,
                  std::nullopt,
                  18446744073709551615ull,
                  0,
                  12.5,
                  std::numeric_limits<double>::infinity(),
                  std::nan(""),
                  "1h",
                  "0.3.1"};
    EXPECT_EQ(
        up.to_json().dump(),
        R"({"node_id":"n2","host":"h","state":"healthy","role":null,"block_height":18446744073709551615,)"
        R"("peer_count":0,"cpu_percent":12.5,"memory_percent":null,"disk_percent":null,"uptime":"1h",)"
        R"("version":"0.3.1","error":null})");
    EXPECT_EQ(node_state_name(NodeState::Unhealthy), "unhealthy");
}

}  // namespace
}  // namespace karvo::fleet
