// config.toml: the lenient reader (every accepted form, every message, which fault wins) and the
// canonical writer (byte-exact layout, string forms, round trip).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "toml_report.hpp"

namespace karvo::config {
namespace {

// The smallest document that reads.
const std::string MIN = "[general]\nversion = \"0.1.0\"\n[components]\n";

// MIN with one instance block whose body is given.
std::string with_instance(const std::string& body) { return MIN + "[[nodes.instances]]\n" + body; }

const std::string GOOD_INSTANCE =
    "id = \"n\"\nrole = \"validator\"\nnetwork = \"testnet\"\nenabled = true\nports = {}\nkeys = { path = "
    "\"/k\" }\n";

// The reader's full report for a document that must fail, and its message alone.
std::string report_of(const std::string& doc) {
    return test_support::toml_report_of([](const std::string& d) { Config::parse(d); }, doc);
}
std::string message_of(const std::string& doc) { return test_support::toml_message(report_of(doc)); }

TEST(ConfigRead, MessagesOfDocumentsThatDoNotFit) {
    struct Case {
        std::string doc;
        std::string message;
    };
    const std::string roles = "expected one of `validator`, `prover`, `client`, `dev`, `archive`, `rpc`";
    const std::vector<Case> cases = {
        {"", "missing field `general`"},
        {"[general]\nversion = \"0.1.0\"\n", "missing field `components`"},
        {"[components]\n", "missing field `general`"},
        {"[general]\n[components]\n", "missing field `version`"},
        // Every port is optional, but the table is not.
        {with_instance("id = \"n\"\nrole = \"dev\"\nnetwork = \"dev\"\nenabled = true\nkeys.path = \"/k\"\n"),
         "missing field `ports`"},
        // Missing fields are settled in field order, not document order.
        {with_instance("id = \"n\"\nnetwork = \"dev\"\nenabled = true\nports = {}\n"),
         "missing field `role`"},
        {with_instance("id = \"n\"\nrole = \"dev\"\nnetwork = \"dev\"\nenable = true\nports = {}\nkeys.path "
                       "= \"/k\"\n"),
         "missing field `enabled`"},
        {with_instance(
             "id = \"n\"\nrole = \"dev\"\nnetwork = \"dev\"\nenabled = true\nports = {}\nkeys = {}\n"),
         "missing field `path`"},
        // Key names are exact.
        {"[General]\nversion = \"0.1.0\"\n[components]\n", "missing field `general`"},

        {with_instance("role = \"Validator\"\n"), "unknown variant `Validator`, " + roles},
        {with_instance("role = \" validator\"\n"), "unknown variant ` validator`, " + roles},
        {with_instance("network = \"Mainnet\"\n"),
         "unknown variant `Mainnet`, expected one of `mainnet`, `testnet`, `canary`, `dev`"},
        {MIN + "install_method = \"Binary\"\n", "unknown variant `Binary`, expected `binary` or `source`"},
        {with_instance("role = 1\n"), "wanted string or table"},
        {with_instance("role = [\"validator\"]\n"), "wanted string or table"},
        {with_instance("role = 1979-05-27\n"), "wanted string or table"},

        // The one-key table form of an enum.
        {with_instance("role = {}\n"), "wanted exactly 1 element, found 0 elements"},
        {with_instance("role = { validator = {}, prover = {} }\n"),
         "wanted exactly 1 element, more than 1 element"},
        {with_instance("[nodes.instances.role]\n"), "expected table with exactly 1 entry, found empty table"},
        {with_instance("role = { validator = { x = 1 } }\n"), "expected empty table"},
        {with_instance("role = { validator = [1] }\n"), "expected empty array"},
        {with_instance("role = { validator = 1 }\n"), "expected table, found integer"},
        {with_instance("role = { validator = \"\" }\n"), "expected table, found string"},
        {with_instance("role = { Validator = {} }\n"), "unknown variant `Validator`, " + roles},

        {with_instance("ports = { rest_lunor = 65536 }\n"), "invalid value: integer `65536`, expected u16"},
        {with_instance("ports = { rest_lunor = -1 }\n"), "invalid value: integer `-1`, expected u16"},
        {with_instance("ports = { rest_lunor = \"3030\" }\n"), "invalid type: string \"3030\", expected u16"},
        {with_instance("ports = { rest_lunor = 3.5 }\n"), "invalid type: floating point `3.5`, expected u16"},
        {with_instance("ports = { rest_lunor = 3.0 }\n"), "invalid type: floating point `3.0`, expected u16"},
        {with_instance("enabled = \"true\"\n"), "invalid type: string \"true\", expected a boolean"},
        {with_instance("id = 7\n"), "invalid type: integer `7`, expected a string"},
        {with_instance("id = true\n"), "invalid type: boolean `true`, expected a string"},
        {with_instance("id = { a = 1 }\n"), "invalid type: map, expected a string"},
        {with_instance("id = [\"a\"]\n"), "invalid type: sequence, expected a string"},
        {with_instance("extra_args = \"--x\"\n"), "invalid type: string \"--x\", expected a sequence"},
        {with_instance("extra_args = [1]\n"), "invalid type: integer `1`, expected a string"},
        {with_instance("ports = 3030\n"), "invalid type: integer `3030`, expected struct Ports"},
        {with_instance("keys = \"/k\"\n"), "invalid type: string \"/k\", expected struct KeysConfig"},
        {"general = \"0.1.0\"\n[components]\n",
         "invalid type: string \"0.1.0\", expected struct GeneralConfig"},
        {"components = true\n[general]\nversion = \"1\"\n",
         "invalid type: boolean `true`, expected struct ComponentsConfig"},
        {"nodes = 5\n" + MIN, "invalid type: integer `5`, expected struct NodesConfig"},
        {MIN + "[nodes]\ninstances = {}\n", "invalid type: map, expected a sequence"},
        {MIN + "[nodes]\ninstances = [1]\n", "invalid type: integer `1`, expected struct NodeInstance"},

        // Positional forms with too few values.
        {"general = [\"0.1.0\"]\n[components]\n",
         "invalid length 1, expected struct GeneralConfig with 2 elements"},
        {"general = [\"0.1.0\", \"/d\"]\ncomponents = [\"a\", \"b\", \"c\"]\n",
         "invalid length 3, expected struct ComponentsConfig with 4 elements"},
        {with_instance("ports = [1, 2, 3]\n"), "invalid length 3, expected struct Ports with 8 elements"},
        {with_instance("keys = []\n"), "invalid length 0, expected struct KeysConfig with 1 element"},
        {MIN + "[nodes]\ninstances = [[\"n\", \"dev\", \"dev\", true, {}]]\n",
         "invalid length 5, expected struct NodeInstance with 7 elements"},
        // A bad element is reported before the missing ones after it.
        {"general = [1]\n[components]\n", "invalid type: integer `1`, expected a string"},

        // A bad value wins over a missing key of the same or an enclosing table.
        {with_instance("id = \"n\"\nrole = \"Bad\"\n"), "unknown variant `Bad`, " + roles},
        {"[components]\ninstall_method = \"x\"\n", "unknown variant `x`, expected `binary` or `source`"},
        // Of two bad values the first in the document wins, whatever the key order.
        {with_instance("ports = { tindle = 70000, bft = -1 }\n"),
         "invalid value: integer `70000`, expected u16"},
        {with_instance("role = 1\nkeys = 5\n"), "wanted string or table"},
        {"[nodes]\ninstances = 1\n[general]\nversion = 2\n[components]\n",
         "invalid type: integer `1`, expected a sequence"},
        {"[general]\nversion = 2\n[components]\n[nodes]\ninstances = 1\n",
         "invalid type: integer `2`, expected a string"},
        // A sub-table is mapped completely before the next key of its parent.
        {with_instance("id = \"n\"\nextra_args = 1\n[nodes.instances.ports]\nbft = 70000\n"),
         "invalid type: integer `1`, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(message_of(c.doc), c.message);
    }
}

TEST(ConfigRead, ReportShowsPositionLineAndCarets) {
    EXPECT_EQ(report_of(with_instance("role = 1\n")),
              "TOML parse error at line 5, column 8\n"
              "  |\n"
              "5 | role = 1\n"
              "  |        ^\n"
              "wanted string or table\n");
    EXPECT_EQ(report_of(with_instance("network = \"Mainnet\"\n")),
              "TOML parse error at line 5, column 11\n"
              "  |\n"
              "5 | network = \"Mainnet\"\n"
              "  |           ^^^^^^^^^\n"
              "unknown variant `Mainnet`, expected one of `mainnet`, `testnet`, `canary`, `dev`\n");
    // A fault of the whole document has no position.
    EXPECT_EQ(report_of(""), "missing field `general`\n");
}

TEST(ConfigRead, SyntaxErrorsAndRedefinitionsFailBeforeTheModel) {
    for (const std::string& doc : std::vector<std::string>{
             MIN + "[general]\n",                                              // a table header repeated
             "[general]\nversion = \"1\"\nversion = \"2\"\n[components]\n",    // a key twice
             "[general]\nversion = \"1\"\n[components]\n[general.version]\n",  // a dotted redefinition
             "[general\n",                                                     // malformed
             "[general]\nversion = \"0.1.0\n[components]\n",                   // unterminated string
         }) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(report_of(doc).rfind("TOML parse error at line ", 0), 0u);
    }
}

NodeInstance instance(std::string id, NodeRole role, Network network, bool enabled, Ports ports,
                      std::string keys, std::vector<std::string> extra = {}) {
    return NodeInstance{std::move(id),   role, network, enabled, ports, KeysConfig{std::move(keys)},
                        std::move(extra)};
}

TEST(ConfigRead, EveryAcceptedFormGivesTheSameModel) {
    Ports ports;
    ports.rest_lunor = 3030;
    ports.tindle = 0;
    Config expected;
    expected.general.data_dir = "";
    expected.components.install_method = InstallMethod::Source;
    expected.nodes.instances = {
        instance("a", NodeRole::Validator, Network::Testnet, true, ports, "/k", {"--x", "y"}),
        instance("a", NodeRole::Rpc, Network::Dev, false, {}, "/k2")};

    const std::string headers = R"(# comment
[general]
version = "0.1.0"   # trailing comment
data_dir = ''
[general.extra]
anything = [1, "two", { three = 3 }]

[components]
install_method = "source"
Install_Method = 7

[[nodes.instances]]
id = "a"
role = "validator"
network = "testnet"
enabled = true
extra_args = ["--x", 'y']
comment = "dropped"

[nodes.instances.ports]
rest_lunor = 3030
rest_lunar = "ignored"
tindle = 0

[nodes.instances.keys]
path = "/k"

[[nodes.instances]]
id = "a"
role = "rpc"
network = "dev"
enabled = false
ports = {}
keys = { path = "/k2" }
)";
    const std::string inline_and_dotted = R"(
general = { version = "0.1.0", data_dir = "" }
components.install_method = { source = {} }
nodes.instances = [
  { id = "a", role = { validator = [] }, network = "testnet", enabled = true, extra_args = ["--x", "y"], ports.rest_lunor = 3030, ports.tindle = 0, keys.path = "/k" },
  { keys = { path = "/k2" }, ports = {}, enabled = false, network = "dev", role = "rpc", id = "a" },
]
)";
    const std::string positional = R"(
general = ["0.1.0", ""]
components = { install_method = "source" }
nodes = [[
  ["a", "validator", "testnet", true, { rest_lunor = 3030, tindle = 0 }, ["/k"], ["--x", "y"]],
  ["a", "rpc", "dev", false, {}, { path = "/k2" }],
]]
)";
    const std::string enum_sections = R"(
[general]
version = "0.1.0"
data_dir = ""
[components.install_method.source]
[[nodes.instances]]
id = "a"
network = "testnet"
enabled = true
extra_args = ["--x", "y"]
ports = [3030, 1, 2, 3, 4, 5, 6, 0]
keys = ["/k"]
[nodes.instances.role]
validator = {}
ignored = 1
[[nodes.instances]]
id = "a"
role = "rpc"
network = "dev"
enabled = false
ports = {}
keys.path = "/k2"
)";
    Config positional_ports = expected;
    positional_ports.nodes.instances[0].ports = Ports{3030, 1, 2, 3, 4, 5, 6, 0};

    EXPECT_EQ(Config::parse(headers), expected);
    EXPECT_EQ(Config::parse(inline_and_dotted), expected);
    EXPECT_EQ(Config::parse(positional), expected);
    EXPECT_EQ(Config::parse(enum_sections), positional_ports);
}

TEST(ConfigRead, DefaultsOfOptionalParts) {
    Config expected;  // the default configuration
    EXPECT_EQ(Config::parse(MIN), expected);
    EXPECT_EQ(Config::parse(MIN + "[nodes]\n"), expected);
    EXPECT_EQ(Config::parse(MIN + "nodes = []\n"), expected);
    const Config c = Config::parse(MIN + "[[nodes.instances]]\n" + GOOD_INSTANCE);
    ASSERT_EQ(c.nodes.instances.size(), 1u);
    EXPECT_TRUE(c.nodes.instances[0].extra_args.empty());
    EXPECT_EQ(c.nodes.instances[0].ports, Ports{});
    EXPECT_FALSE(c.general.data_dir.has_value());
    // Ports at both ends of the range are numbers like any other.
    const Config ends =
        Config::parse(with_instance("id = \"n\"\nrole = \"dev\"\nnetwork = \"dev\"\nenabled = true\nports = "
                                    "{ bft = 0, prover = 65535 }\nkeys.path = \"\"\n"));
    EXPECT_EQ(ends.nodes.instances[0].ports.bft, 0);
    EXPECT_EQ(ends.nodes.instances[0].ports.prover, 65535);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ConfigWrite, DefaultDocument) {
    EXPECT_EQ(Config{}.to_toml(),
              "[general]\n"
              "version = \"0.1.0\"\n"
              "\n"
              "[components]\n"
              "\n"
              "[nodes]\n"
              "instances = []\n");
}

TEST(ConfigWrite, OneNodeDocument) {
    Config c;
    c.components.install_method = InstallMethod::Binary;
    Ports ports;
    ports.rest_lunor = 3030;
    ports.p2p_lunor = 4130;
    c.nodes.instances.push_back(
        instance("my-node", NodeRole::Validator, Network::Testnet, true, ports, "/var/lib/karvo/keys"));
    EXPECT_EQ(c.to_toml(),
              "[general]\n"
              "version = \"0.1.0\"\n"
              "\n"
              "[components]\n"
              "install_method = \"binary\"\n"
              "\n"
              "[[nodes.instances]]\n"
              "id = \"my-node\"\n"
              "role = \"validator\"\n"
              "network = \"testnet\"\n"
              "enabled = true\n"
              "extra_args = []\n"
              "\n"
              "[nodes.instances.ports]\n"
              "rest_lunor = 3030\n"
              "p2p_lunor = 4130\n"
              "\n"
              "[nodes.instances.keys]\n"
              "path = \"/var/lib/karvo/keys\"\n");
}

TEST(ConfigWrite, EverythingSetInFieldOrder) {
    Config c;
    c.general.version = "2";
    c.general.data_dir = "";
    c.components = {std::string("o"), std::string("r"), std::string("s"), InstallMethod::Source};
    c.nodes.instances.push_back(
        instance("a", NodeRole::Dev, Network::Dev, false, Ports{8, 7, 6, 5, 4, 3, 2, 1}, "/k", {"--one"}));
    c.nodes.instances.push_back(instance("b", NodeRole::Rpc, Network::Canary, true, {}, "/k2", {"x", "y"}));
    EXPECT_EQ(
        c.to_toml(),
        "[general]\nversion = \"2\"\ndata_dir = \"\"\n"
        "\n[components]\nossinet = \"o\"\nruk = \"r\"\nsdk = \"s\"\ninstall_method = \"source\"\n"
        "\n[[nodes.instances]]\nid = \"a\"\nrole = \"dev\"\nnetwork = \"dev\"\nenabled = false\n"
        "extra_args = [\"--one\"]\n"
        "\n[nodes.instances.ports]\nrest_lunor = 8\nrest_varek = 7\np2p_lunor = 6\np2p_varek = 5\nbft = 4\n"
        "prover = 3\nvistrel = 2\ntindle = 1\n"
        "\n[nodes.instances.keys]\npath = \"/k\"\n"
        "\n[[nodes.instances]]\nid = \"b\"\nrole = \"rpc\"\nnetwork = \"canary\"\nenabled = true\n"
        "extra_args = [\n    \"x\",\n    \"y\",\n]\n"
        "\n[nodes.instances.ports]\n"
        "\n[nodes.instances.keys]\npath = \"/k2\"\n");
}

TEST(ConfigWrite, StringForms) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"C:\\dir", "'C:\\dir'"},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"it's\\", "'''it's\\'''"},
        {"a\\b\nc", "'''\na\\b\nc'''"},
        {"\"\"\" and '''", "\"\\\"\\\"\\\" and '''\""},
        {"\"\"\"\\\n'''", "\"\"\"\n\"\"\\\"\\\\\n'''\"\"\""},
        {"bell\a", "\"bell\\u0007\""},
        {"del\x7F", "\"del\\u007F\""},
        {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
        {"\b\f\x1B\t\"", "\"\\b\\f\\u001B\\t\\\"\""},
        {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Config cfg;
        cfg.general.version = c.text;
        const std::string doc = cfg.to_toml();
        EXPECT_EQ(doc.substr(0, doc.find("\n\n[components]")), "[general]\nversion = " + c.written);
        EXPECT_EQ(Config::parse(doc).general.version, c.text);
    }
}

TEST(ConfigWrite, TextThatIsNotUtf8CannotBeWritten) {
    Config c;
    c.general.data_dir = std::string("/srv/\xFF");
    try {
        c.to_toml();
        FAIL() << "written";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::TomlSerialize);
    }
}

TEST(ConfigWrite, RoundTripIsStable) {
    const std::vector<std::string> texts = {"",
                                            "x",
                                            "a\"b",
                                            "a'b",
                                            "\"'",
                                            "\n",
                                            "\n\n\"\"",
                                            "''''",
                                            "\"\"\"\"",
                                            "x\"",
                                            "x\"\"",
                                            "\"x",
                                            "'x'",
                                            "x'\nq'",
                                            "\\\n\"\"\"\n'''",
                                            "\x01\x7F",
                                            "\"\n",
                                            "end\"\"\"",
                                            "\xC2\x85 next line",
                                            "\t\"\\"};
    Config c;
    c.general.data_dir = texts.back();
    c.components.ossinet = "\"\"";
    c.components.ruk = "''";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Ports p;
        p.vistrel = static_cast<std::uint16_t>(i);
        c.nodes.instances.push_back(instance("n" + std::to_string(i), ALL_NODE_ROLES[i % 6],
                                             ALL_NETWORKS[i % 4], i % 2 == 0, p, texts[i],
                                             {texts[i], texts[(i + 1) % texts.size()]}));
    }
    const std::string once = c.to_toml();
    const Config back = Config::parse(once);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.to_toml(), once);
}

TEST(ConfigWrite, ReadingNormalisesAnyLayout) {
    const std::string messy =
        "# hand edited\n  [general]\n  version='0.1.0'\n[components]\ninstall_method={binary={}}\n"
        "[[nodes.instances]]\nkeys.path='/"
        "k'\nports.bft=1\nenabled=true\nnetwork='mainnet'\nrole='prover'\nid='x'\n";
    const std::string canonical = Config::parse(messy).to_toml();
    EXPECT_EQ(
        canonical,
        "[general]\nversion = \"0.1.0\"\n\n[components]\ninstall_method = \"binary\"\n\n[[nodes.instances]]\n"
        "id = \"x\"\nrole = \"prover\"\nnetwork = \"mainnet\"\nenabled = true\nextra_args = []\n\n"
        "[nodes.instances.ports]\nbft = 1\n\n[nodes.instances.keys]\npath = \"/k\"\n");
    EXPECT_EQ(Config::parse(canonical).to_toml(), canonical);
}

// ---------------------------------------------------------------------------------------------
// The enums

TEST(ConfigEnums, NamesDisplayAndOrder) {
    const char* roles[] = {"validator", "prover", "client", "dev", "archive", "rpc"};
    for (std::size_t i = 0; i < ALL_NODE_ROLES.size(); ++i) {
        EXPECT_EQ(index_of(ALL_NODE_ROLES[i]), i);
        EXPECT_EQ(role_name(ALL_NODE_ROLES[i]), roles[i]);
        EXPECT_EQ(parse_role(roles[i]), ALL_NODE_ROLES[i]);
    }
    EXPECT_EQ(role_display_name(NodeRole::Dev), "Developer");
    EXPECT_EQ(role_display_name(NodeRole::Rpc), "RPC Server");
    EXPECT_EQ(network_display_name(Network::Dev), "dev");
    EXPECT_EQ(parse_network("dev"), Network::Dev);
    EXPECT_EQ(parse_install_method("source"), InstallMethod::Source);
    EXPECT_FALSE(parse_role("Validator"));
    EXPECT_FALSE(parse_network("main-net"));
    EXPECT_FALSE(parse_install_method("Source"));
}

}  // namespace
}  // namespace karvo::config
