// The generated texts of a node: runtime file, systemd unit, logrotate file.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "config/system_files.hpp"

namespace karvo::config {
namespace {

NodeInstance node(NodeRole role, Network network, Ports ports = {},
                  std::string keys = "/var/lib/karvo/keys/v1") {
    NodeInstance n;
    n.id = "v1";
    n.role = role;
    n.network = network;
    n.ports = ports;
    n.keys.path = std::move(keys);
    return n;
}

TEST(ConfigRuntimeFile, ValidatorWithPorts) {
    Ports p;
    p.rest_lunor = 3030;
    p.p2p_lunor = 4130;
    p.p2p_varek = 4131;
    p.bft = 5000;
    p.prover = 6000;  // reaches only the firewall
    const std::string peers = std::string("bootstrap_peers = [\n    \"") +
                              std::string(settings::TESTNET_BOOTSTRAP_PEERS[0]) + "\",\n    \"" +
                              std::string(settings::TESTNET_BOOTSTRAP_PEERS[1]) + "\",\n]\n";
    EXPECT_EQ(render_runtime_config(node(NodeRole::Validator, Network::Testnet, p, "/keys/")),
              "[node]\nname = \"v1\"\nkeys_path = \"/keys/\"\n"
              "\n[network]\nnetwork = \"testnet\"\nlunor_p2p_listen = \"0.0.0.0:4130\"\n"
              "varek_p2p_listen = \"0.0.0.0:4131\"\n" +
                  peers +
                  "max_peers = 50\n"
                  "\n[consensus]\nenabled = true\nbft_listen = \"0.0.0.0:5000\"\nvalidator_key = "
                  "\"/keys//validator.key\"\n"
                  "\n[api]\nlunor_rest_enabled = true\nlunor_rest_listen = "
                  "\"0.0.0.0:3030\"\nvarek_rest_enabled = false\n"
                  "cors_origins = [\"*\"]\n"
                  "\n[logging]\nlevel = \"info\"\nformat = \"pretty\"\nfile = \"/var/log/karvo/v1.log\"\n");
}

TEST(ConfigRuntimeFile, SectionsFollowRoleAndNetwork) {
    // No ports: no listen keys, both rest flags false; a dev network has no peers.
    EXPECT_EQ(render_runtime_config(node(NodeRole::Client, Network::Dev)),
              "[node]\nname = \"v1\"\nkeys_path = \"/var/lib/karvo/keys/v1\"\n"
              "\n[network]\nnetwork = \"dev\"\nbootstrap_peers = []\nmax_peers = 50\n"
              "\n[api]\nlunor_rest_enabled = false\nvarek_rest_enabled = false\ncors_origins = [\"*\"]\n"
              "\n[logging]\nlevel = \"info\"\nformat = \"pretty\"\nfile = \"/var/log/karvo/v1.log\"\n");
    const std::string canary = render_runtime_config(node(NodeRole::Validator, Network::Canary));
    EXPECT_NE(
        canary.find("bootstrap_peers = [\"" + std::string(settings::CANARY_BOOTSTRAP_PEERS[0]) + "\"]\n"),
        std::string::npos);
    EXPECT_NE(canary.find("[consensus]\nenabled = true\nvalidator_key = "),
              std::string::npos);  // no bft_listen
    for (NodeRole role :
         {NodeRole::Prover, NodeRole::Client, NodeRole::Dev, NodeRole::Archive, NodeRole::Rpc}) {
        EXPECT_EQ(render_runtime_config(node(role, Network::Mainnet)).find("[consensus]"), std::string::npos);
    }
    EXPECT_EQ(bootstrap_peers(Network::Mainnet).size(), 2u);
    for (auto peer : bootstrap_peers(Network::Mainnet)) EXPECT_TRUE(peer.ends_with(":4130"));
}

TEST(ConfigUnit, ValidatorUnitVerbatim) {
    EXPECT_EQ(render_systemd_unit(node(NodeRole::Validator, Network::Testnet), "/home/op/.karvo/v1.toml"),
              "[Unit]\n"
              "Description=Karvo Node - v1 (Validator)\n"
              "Documentation=" +
                  std::string(settings::DOCUMENTATION_URL) +
                  "\n"
                  "After=network-online.target radicle-node.service\n"
                  "Wants=network-online.target\n"
                  "\n"
                  "[Service]\n"
                  "Type=simple\n"
                  "User=karvo\n"
                  "Group=karvo\n"
                  "ExecStart=/usr/local/bin/ossinet start --node-type validator --config "
                  "\"/home/op/.karvo/v1.toml\"\n"
                  "ExecReload=/bin/kill -HUP $MAINPID\n"
                  "Restart=always\n"
                  "RestartSec=10\n"
                  "TimeoutStopSec=30\n"
                  "\n"
                  "# Resource limits\n"
                  "LimitNOFILE=65535\n"
                  "LimitNPROC=65535\n"
                  "\n"
                  "# Security hardening\n"
                  "NoNewPrivileges=true\n"
                  "ProtectSystem=strict\n"
                  "ProtectHome=read-only\n"
                  "PrivateTmp=true\n"
                  "ReadWritePaths=/var/lib/karvo /var/log/karvo\n"
                  "\n"
                  "# Environment\n"
                  "Environment=\"RUST_LOG=info\"\n"
                  "Environment=\"RUST_BACKTRACE=1\"\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
}

TEST(ConfigUnit, StartLinePerRoleAndExtraArguments) {
    struct Case {
        NodeRole role;
        std::vector<std::string> extra;
        std::string tail;  // what follows "/usr/local/bin/ossinet start "
    };
    const std::vector<Case> cases = {
        {NodeRole::Dev, {}, "--node-type client --dev --config \"/c/v1.toml\""},
        {NodeRole::Archive, {}, "--node-type client --config \"/c/v1.toml\""},
        {NodeRole::Rpc, {}, "--node-type client --config \"/c/v1.toml\""},
        {NodeRole::Prover, {}, "--node-type prover --config \"/c/v1.toml\""},
        {NodeRole::Client, {"--a b", "c"}, "--node-type client --config \"/c/v1.toml\" \"--a b\" \"c\""},
        // systemd must pass these on literally: no specifier, variable or escape expansion.
        {NodeRole::Client,
         {"%n", "$HOME", "${X}", "a\\b", "say \"x\"", ";", ""},
         "--node-type client --config \"/c/v1.toml\" \"%%n\" \"$$HOME\" \"$${X}\" \"a\\\\b\" \"say "
         "\\\"x\\\"\" \";\" \"\""},
    };
    for (const auto& c : cases) {
        NodeInstance n = node(c.role, Network::Dev);
        n.extra_args = c.extra;
        const std::string unit = render_systemd_unit(n, "/c/v1.toml");
        const std::string prefix = "\nExecStart=/usr/local/bin/ossinet start ";
        const auto at = unit.find(prefix);
        ASSERT_NE(at, std::string::npos);
        const auto start = at + prefix.size();
        EXPECT_EQ(unit.substr(start, unit.find('\n', start) - start), c.tail);
    }
    EXPECT_NE(render_systemd_unit(node(NodeRole::Rpc, Network::Dev), "/c").find("(RPC Server)\n"),
              std::string::npos);
}

TEST(ConfigUnit, ArgumentsAUnitCannotCarryAreRefused) {
    for (const std::string& bad : std::vector<std::string>{"a\nb", "tab\t", "\x7F", "\xFF"}) {
        EXPECT_THROW(quote_exec_arg(bad), KarvoError);
        NodeInstance n = node(NodeRole::Client, Network::Dev);
        n.extra_args = {bad};
        try {
            render_systemd_unit(n, "/c");
            FAIL();
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::Config);
        }
    }
    EXPECT_EQ(quote_exec_arg("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(ConfigLogrotate, Verbatim) {
    EXPECT_EQ(render_logrotate_config("v1"),
              "/var/log/karvo/v1.log {\n"
              "    daily\n"
              "    missingok\n"
              "    rotate 14\n"
              "    compress\n"
              "    delaycompress\n"
              "    notifempty\n"
              "    create 0640 karvo karvo\n"
              "    su karvo karvo\n"
              "    sharedscripts\n"
              "    postrotate\n"
              "        systemctl reload karvo-v1 > /dev/null 2>&1 || true\n"
              "    endscript\n"
              "}\n");
    EXPECT_EQ(unit_path("v1"), "/etc/systemd/system/karvo-v1.service");
    EXPECT_EQ(logrotate_path("v1"), "/etc/logrotate.d/karvo-v1");
}

TEST(ConfigPorts, SetPortsInFieldOrder) {
    Ports p{1, std::nullopt, 3, 4, 22, std::nullopt, 3, 8};
    EXPECT_EQ(p.set_ports(), (std::vector<std::uint16_t>{1, 3, 4, 22, 3, 8}));
    EXPECT_TRUE(Ports{}.set_ports().empty());
}

}  // namespace
}  // namespace karvo::config
