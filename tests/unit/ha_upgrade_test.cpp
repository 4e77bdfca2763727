// The zero-downtime upgrade as a table of (role, what the platform answers) -> report, with fakes
// for the child karvo, df, ip, ssh and systemctl, a height stub and the pause seam; markers in the
// scratch directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ha/upgrade.hpp"
#include "ha_support.hpp"

namespace karvo::ha {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

HaConfig pair_config(HaRole role) {
    HaConfig c;
    c.pair = {"v1-ha-pair", role, "v1"};
    c.master = {"10.0.0.1", 2201, "karvo", "/keys/master"};
    c.slave = {"10.0.0.2", 2202, "karvo", "/keys/slave"};
    c.vip.enabled = true;
    c.vip.address = *IpAddress::parse("10.0.0.10");
    return c;
}

const Names MASTER_PHASES{"Pre-flight Checks",    "Trigger Remote Upgrade", "Wait for Remote Sync",
                          "Graceful Swap",        "Upgrade Local",          "Resume Normal Operation"};
const Names SLAVE_PHASES{"Pre-flight Checks", "Pause Sync",         "Upgrade Local",          "Restart and Sync",
                         "Signal Swap Ready", "Wait for Promotion", "Trigger Remote Upgrade", "Resume Normal Operation"};

const std::string IP_WITH_VIP = "2: eth0: <UP>\n    inet 10.0.0.2/24 scope global eth0\n    inet 10.0.0.10/24 scope global secondary eth0\n";
const std::string IP_NEAR_VIP = "2: eth0: <UP>\n    inet 10.0.0.2/24 scope global eth0\n    inet 10.0.0.100/24 scope global secondary eth0\n";

class UpgradeTest : public testing::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        use_fakes({"karvo", "df", "ip", "ssh", "systemctl"});
        answer("karvo", "karvo 1.2.3\n", "", 0);
        answer("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 50G 20G 30G 40% /\n", "", 0);
        answer("ip", IP_WITH_VIP, "", 0);
        answer("systemctl", "active\n", "", 0);
        markers = dir() / "markers";
        std::filesystem::create_directories(markers);
    }

    UpgradeReport run(HaRole role, std::optional<std::string> demote_config = std::nullopt) {
        UpgradeManager m(pair_config(role), markers);
        m.set_pause([this](std::chrono::milliseconds t) { pauses.push_back(t); });
        m.set_height_query([this](const std::string& host, std::uint16_t port) -> std::uint64_t {
            EXPECT_EQ(port, 3030);
            asked.push_back(host);
            const auto& h = host == "127.0.0.1" ? local_height : peer_height;
            if (!h) throw HaError::network("Failed to query block height: refused");
            return *h;
        });
        return m.run_zero_downtime_upgrade(role, "2.0.0", demote_config);
    }

    static Names names(const UpgradeReport& r) {
        Names n;
        for (const auto& p : r.phases) n.push_back(p.name);
        return n;
    }
    static const UpgradePhase& phase(const UpgradeReport& r, const std::string& name) {
        for (const auto& p : r.phases)
            if (p.name == name) return p;
        throw std::runtime_error("no phase " + name);
    }
    Calls calls_of(const std::string& prog) const {
        Calls out;
        for (auto& c : calls())
            if (c[0] == prog) out.push_back(c);
        return out;
    }

    std::filesystem::path markers;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> asked;
    std::optional<std::uint64_t> local_height = 200;
    std::optional<std::uint64_t> peer_height = 204;
};

TEST_F(UpgradeTest, MasterSequenceUpgradesThePeerFirstAndDemotesWithThePairFile) {
    write(markers / "karvo-ha-swap-ready", "");
    const UpgradeReport r = run(HaRole::Master, "/etc/pairs/a.toml");
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(names(r), MASTER_PHASES);
    EXPECT_EQ(r.version, "2.0.0");
    EXPECT_EQ(phase(r, "Pre-flight Checks").details,
              (Names{"Current version: 1.2.3", "Target version: 2.0.0", "Disk space sufficient: true",
                     "Remote node healthy: true", "Not currently upgrading: true"}));
    // In step at the first try: no pause at all.
    EXPECT_EQ(phase(r, "Wait for Remote Sync").details, Names{"Block heights match"});
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(phase(r, "Graceful Swap").details, Names{"karvo 1.2.3\n"});
    EXPECT_EQ(phase(r, "Upgrade Local").details, (Names{"Upgrading to 2.0.0", "karvo 1.2.3\n"}));
    EXPECT_EQ(phase(r, "Resume Normal Operation").details, (Names{"Local healthy: true", "Remote healthy: true"}));
    EXPECT_FALSE(std::filesystem::exists(markers / "karvo-ha-swap-ready"));
    EXPECT_EQ(r.started_at + std::chrono::seconds(r.duration_secs), r.completed_at);

    // The peer of a master is the slave table, for every ssh and height query.
    const std::vector<std::string> ssh{"ssh", "-p", "2202", "-i", "/keys/slave"};
    auto with = [&](std::initializer_list<std::string> rest) {
        std::vector<std::string> v = ssh;
        v.insert(v.end(), rest);
        return v;
    };
    EXPECT_EQ(calls_of("ssh"),
              (Calls{with({"-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "karvo@10.0.0.2", "karvo health --quiet"}),
                     with({"-o", "BatchMode=yes", "karvo@10.0.0.2", "karvo update self --version 2.0.0 --force"}),
                     with({"-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "karvo@10.0.0.2", "karvo health --quiet"})}));
    EXPECT_EQ(calls_of("karvo"), (Calls{{"karvo", "--version"},
                                        {"karvo", "ha", "demote", "-c", "/etc/pairs/a.toml"},
                                        {"karvo", "update", "self", "--version", "2.0.0", "--force"}}));
    EXPECT_EQ(asked, (Names{"127.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(calls_of("systemctl"),
              (Calls{{"systemctl", "show", "karvo-v1.service", "--property=ActiveState", "--value"}}));
}

TEST_F(UpgradeTest, PreflightJudgesDiskAndPeerAndEndsTheRunAlone) {
    struct Case {
        std::string use;
        int ssh_status;
        bool passes;
    };
    for (const Case& c : {Case{"98%", 0, true}, Case{"99%", 0, false}, Case{"100%", 0, false},
                          Case{"40%", 255, false}}) {
        SCOPED_TRACE(c.use + " ssh " + std::to_string(c.ssh_status));
        std::filesystem::remove(dir() / "calls.log");
        answer("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 50G 20G 30G " + c.use + " /\n", "", 0);
        answer("ssh", "", "", c.ssh_status);
        write(markers / "karvo-ha-sync-paused", "1");
        const UpgradeReport r = run(HaRole::Master);
        if (c.passes) {
            EXPECT_EQ(names(r), MASTER_PHASES);
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Pre-flight checks failed");
        ASSERT_EQ(names(r), Names{"Pre-flight Checks"});
        EXPECT_EQ(r.phases[0].details[2], std::string("Disk space sufficient: ") + (c.use == "40%" ? "true" : "false"));
        EXPECT_EQ(r.phases[0].details[3], std::string("Remote node healthy: ") + (c.ssh_status ? "false" : "true"));
        // Nothing after the peer's health check; no marker touched.
        const Calls all = calls();
        EXPECT_EQ(all.back()[0], "ssh");
        EXPECT_EQ(all.size(), 3u);
        EXPECT_TRUE(std::filesystem::exists(markers / "karvo-ha-sync-paused"));
    }
}

TEST_F(UpgradeTest, SlaveSequencePausesSyncRestartsAndWaitsForTheVip) {
    // The child karvo sees the marker that Pause Sync wrote.
    write(dir() / "scenario" / "karvo" / "handler",
          "#!/bin/sh\ncat '" + (markers / "karvo-ha-sync-paused").string() + "' >> '" + (dir() / "seen").string() +
              "' 2>/dev/null\necho 'karvo 1.2.3'\n");
    std::filesystem::permissions(dir() / "scenario" / "karvo" / "handler", std::filesystem::perms::owner_all);
    const UpgradeReport r = run(HaRole::Slave);
    EXPECT_TRUE(r.success) << (r.error ? *r.error : "");
    EXPECT_EQ(names(r), SLAVE_PHASES);
    EXPECT_EQ(read(dir() / "seen"), "1");  // seen by "update self" only: pre-flight runs before
    EXPECT_EQ(phase(r, "Restart and Sync").details, Names{"Services restarted and synced"});
    EXPECT_EQ(phase(r, "Signal Swap Ready").details, Names{"Signaled master for swap"});
    EXPECT_EQ(phase(r, "Wait for Promotion").details, Names{"Promoted to master"});
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
    EXPECT_FALSE(std::filesystem::exists(markers / "karvo-ha-sync-paused"));
    const Calls ssh = calls_of("ssh");
    ASSERT_EQ(ssh.size(), 4u);
    EXPECT_EQ(ssh[1], (std::vector<std::string>{"ssh", "-p", "2201", "-i", "/keys/master", "-o", "BatchMode=yes",
                                                "karvo@10.0.0.1", "touch /tmp/karvo-ha-swap-ready"}));
    EXPECT_EQ(calls_of("ip"), (Calls{{"ip", "addr", "show"}}));
    EXPECT_EQ(calls_of("systemctl")[0], (std::vector<std::string>{"systemctl", "restart", "karvo-v1"}));
}

TEST_F(UpgradeTest, WaitsRunOutOfTriesAndTheSequenceGoesOn) {
    // A neighbour of the virtual IP is not the virtual IP; heights 200 and 205 are not in step.
    answer("ip", IP_NEAR_VIP, "", 0);
    peer_height = 205;
    const UpgradeReport slave = run(HaRole::Slave);
    EXPECT_FALSE(slave.success);
    EXPECT_EQ(slave.error, "Upgrade failed - check phase details");
    EXPECT_EQ(names(slave), SLAVE_PHASES);
    EXPECT_EQ(phase(slave, "Wait for Promotion").details, Names{"Timeout waiting for promotion"});
    EXPECT_EQ(phase(slave, "Restart and Sync").details, Names{"Services restarted, sync in progress"});
    EXPECT_EQ(calls_of("ip").size(), 60u);
    EXPECT_EQ(pauses.size(), 61u);  // the settle pause and one after each try
    EXPECT_EQ(pauses.back(), std::chrono::seconds(5));

    pauses.clear();
    asked.clear();
    local_height.reset();  // the peer is then not asked
    const UpgradeReport master = run(HaRole::Master);
    EXPECT_EQ(names(master), MASTER_PHASES);
    EXPECT_EQ(phase(master, "Wait for Remote Sync").details, Names{"Timeout waiting for remote sync"});
    EXPECT_TRUE(phase(master, "Graceful Swap").success);
    EXPECT_EQ(pauses.size(), 60u);
    EXPECT_EQ(asked, Names(60, "127.0.0.1"));
}

TEST_F(UpgradeTest, FailedCommandsBecomeFailedPhases) {
    // The remote upgrade exits 1: its output is still the detail. No karvo on PATH: "Error: ".
    answer("ssh", "remote said no\n", "", 1);
    write(dir() / "scenario" / "ssh" / "1" / "status", "0\n");
    std::filesystem::remove(dir() / "bin" / "karvo");
    const UpgradeReport r = run(HaRole::Master);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(phase(r, "Pre-flight Checks").details[0], "Current version: ");
    EXPECT_EQ(phase(r, "Trigger Remote Upgrade").details, Names{"remote said no\n"});
    EXPECT_FALSE(phase(r, "Trigger Remote Upgrade").success);
    EXPECT_EQ(phase(r, "Graceful Swap").details, Names{"Error: No such file or directory (os error 2)"});
    EXPECT_EQ(phase(r, "Upgrade Local").details, Names{"Error: No such file or directory (os error 2)"});
    EXPECT_EQ(phase(r, "Resume Normal Operation").details, (Names{"Local healthy: true", "Remote healthy: false"}));
}

TEST_F(UpgradeTest, HeightsInStepWhenLessThanFiveApart) {
    UpgradeManager m(pair_config(HaRole::Master), markers);
    for (auto [a, b, in_step] : {std::tuple{200, 204, true}, {204, 200, true}, {200, 205, false}, {205, 200, false}}) {
        m.set_height_query([a = a, b = b](const std::string& host, std::uint16_t) -> std::uint64_t {
            return host == "127.0.0.1" ? a : b;
        });
        EXPECT_EQ(m.query_block_heights(), in_step) << a << " " << b;
    }
}

}  // namespace
}  // namespace karvo::ha
