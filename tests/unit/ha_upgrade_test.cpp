// The zero-downtime upgrade as a table of (role, the two hosts' node states) -> report and the
// hosts' state at the end. Each host has its own systemctl stand-in that keeps the unit's state and
// logs every start, restart and stop; ssh runs the remote command with the peer's stand-ins first
// on PATH, so the peer's `karvo health` asks the peer's systemd. Markers in the scratch directory.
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

HaConfig upgrade_pair_config(HaRole role) {
    HaConfig c;
    c.pair = {"v1-ha-pair", role, "v1"};
    c.master = {"10.0.0.1", 2201, "karvo", "/keys/master"};
    c.slave = {"10.0.0.2", 2202, "karvo", "/keys/slave"};
    return c;
}

const Names MASTER_PHASES{"Pre-flight Checks", "Trigger Remote Upgrade", "Upgrade Local", "Resume Normal Operation"};
const Names SLAVE_PHASES{"Pre-flight Checks", "Pause Sync", "Upgrade Local", "Trigger Remote Upgrade",
                         "Resume Normal Operation"};

// systemctl of host H: the unit's state in <dir>/H.<unit>, "inactive" until started; a file
// <dir>/H.show-fails makes `show` fail as it does without a bus.
const char* const SYSTEMCTL = R"sh(#!/bin/sh
h=@HOST@; d=@DIR@; u=${2%.service}
case "$1" in
show) [ -e "$d/$h.show-fails" ] && { echo "Failed to connect to bus: No such file or directory" >&2; exit 1; }
      cat "$d/$h.$u" 2>/dev/null || echo inactive ;;
start|restart) echo "$h: $1 $u" >> "$d/events"; echo active > "$d/$h.$u" ;;
stop) echo "$h: stop $u" >> "$d/events"; echo inactive > "$d/$h.$u" ;;
esac
)sh";

// karvo of host H: health follows its node (a standby fails it), update self is logged; a file
// <dir>/H.update-fails makes the update fail.
const char* const KARVO = R"sh(#!/bin/sh
h=@HOST@; d=@DIR@
case "$1" in
--version) echo "karvo 1.2.3" ;;
health) [ "$(systemctl show karvo-v1.service --property=ActiveState --value)" = active ] ;;
update) [ -e "$d/$h.update-fails" ] && { echo "no such release"; exit 1; }
        echo "$h: karvo replaced by $4" >> "$d/events"; echo "updated to $4" ;;
esac
)sh";

// ssh: the remote command (the last argument) on the peer.
const char* const SSH = R"sh(#!/bin/sh
for last; do :; done
PATH=@DIR@/peer-bin:$PATH exec sh -c "$last"
)sh";

class UpgradeTest : public testing::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        use_fakes({"karvo", "df", "ssh", "systemctl"});
        answer("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 50G 20G 30G 40% /\n", "", 0);
        hosts = dir() / "hosts";
        markers = dir() / "markers";
        std::filesystem::create_directories(markers);
        script(dir() / "scenario/systemctl/handler", SYSTEMCTL, "local");
        script(dir() / "scenario/karvo/handler", KARVO, "local");
        script(dir() / "scenario/ssh/handler", SSH, "peer");
        script(hosts / "peer-bin/systemctl", SYSTEMCTL, "peer");
        script(hosts / "peer-bin/karvo", KARVO, "peer");
    }

    void script(const std::filesystem::path& path, std::string text, const std::string& host) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@HOST@", host}, {"@DIR@", hosts.string()}})
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        write(path, text);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // The node of "local" or "peer": "active" or "inactive".
    void set_node(const std::string& host, const std::string& state) { write(hosts / (host + ".karvo-v1"), state + "\n"); }
    std::string node(const std::string& host) const {
        const std::string s = read(hosts / (host + ".karvo-v1"));
        return s.empty() ? "inactive" : s.substr(0, s.find('\n'));
    }
    Names events() const {
        Names out;
        std::string text = read(hosts / "events");
        for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1))
            out.push_back(text.substr(0, at));
        return out;
    }

    UpgradeReport run(HaRole role) const {
        return UpgradeManager(upgrade_pair_config(role), markers).run_zero_downtime_upgrade(role, "2.0.0");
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

    std::filesystem::path hosts;
    std::filesystem::path markers;
};

TEST_F(UpgradeTest, NoRunStartsOrStopsANodeAndOnlyTheNormalPairIsUpgraded) {
    struct Case {
        std::string name;
        HaRole role;
        std::string master_node, slave_node;  // "active", "inactive"
        bool local_show_fails;
        std::string local_running;  // the pre-flight's word
        bool remote_healthy;
        bool upgraded;
    };
    const Case cases[] = {
        {"master of a normal pair", HaRole::Master, "active", "inactive", false, "true", false, true},
        {"slave of a normal pair", HaRole::Slave, "active", "inactive", false, "false", true, true},
        // The slave's node serving beside the master's: two signers, refused before anything runs.
        {"slave whose own node runs", HaRole::Slave, "active", "active", false, "true", true, false},
        {"slave whose systemd does not answer", HaRole::Slave, "active", "inactive", true, "unknown", true, false},
        {"slave whose master is down", HaRole::Slave, "inactive", "inactive", false, "false", false, false},
        {"master whose node is stopped", HaRole::Master, "inactive", "inactive", false, "false", false, false},
        {"master whose systemd does not answer", HaRole::Master, "active", "inactive", true, "unknown", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(hosts / "events");
        std::filesystem::remove(hosts / "local.show-fails");
        const bool master = c.role == HaRole::Master;
        set_node(master ? "local" : "peer", c.master_node);
        set_node(master ? "peer" : "local", c.slave_node);
        if (c.local_show_fails) write(hosts / "local.show-fails", "");
        write(markers / "karvo-ha-sync-paused", "1");
        write(markers / "karvo-ha-swap-ready", "");

        const UpgradeReport r = run(c.role);
        EXPECT_EQ(phase(r, "Pre-flight Checks").details,
                  (Names{"Current version: 1.2.3", "Target version: 2.0.0", "Disk space sufficient: true",
                         std::string("Remote node healthy: ") + (c.remote_healthy ? "true" : "false"),
                         "Local node running: " + c.local_running, "Not currently upgrading: true"}));
        EXPECT_EQ(r.success, c.upgraded) << (r.error ? *r.error : "");
        if (c.upgraded) {
            EXPECT_EQ(names(r), master ? MASTER_PHASES : SLAVE_PHASES);
            // Both copies of karvo replaced, the peer's first on a master; no node started,
            // restarted or stopped on either host.
            EXPECT_EQ(events(), master ? (Names{"peer: karvo replaced by 2.0.0", "local: karvo replaced by 2.0.0"})
                                       : (Names{"local: karvo replaced by 2.0.0", "peer: karvo replaced by 2.0.0"}));
            EXPECT_EQ(phase(r, "Resume Normal Operation").details,
                      (Names{std::string("Local healthy: ") + (master ? "true" : "false"),
                             std::string("Remote healthy: ") + (master ? "false" : "true")}));
            EXPECT_FALSE(std::filesystem::exists(markers / "karvo-ha-sync-paused"));
            EXPECT_FALSE(std::filesystem::exists(markers / "karvo-ha-swap-ready"));
        } else {
            EXPECT_EQ(r.error, "Pre-flight checks failed");
            EXPECT_EQ(names(r), Names{"Pre-flight Checks"});
            EXPECT_EQ(events(), Names{});  // nothing replaced
            EXPECT_TRUE(std::filesystem::exists(markers / "karvo-ha-sync-paused"));
        }
        // The pair ends as it began: the master's node alone when it was the normal pair.
        EXPECT_EQ(node(master ? "local" : "peer"), c.master_node);
        EXPECT_EQ(node(master ? "peer" : "local"), c.slave_node);
    }
}

TEST_F(UpgradeTest, PreflightJudgesTheDisk) {
    set_node("local", "active");
    for (const auto& [use, sufficient] : {std::pair{"98%", true}, {"99%", false}, {"100%", false}}) {
        SCOPED_TRACE(use);
        std::filesystem::remove_all(hosts / "events");
        answer("df", std::string("Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 50G 20G 30G ") + use + " /\n",
               "", 0);
        const UpgradeReport r = run(HaRole::Master);
        EXPECT_EQ(r.phases[0].details[2], std::string("Disk space sufficient: ") + (sufficient ? "true" : "false"));
        EXPECT_EQ(names(r), sufficient ? MASTER_PHASES : Names{"Pre-flight Checks"});
        EXPECT_EQ(events().size(), sufficient ? 2u : 0u);
    }
}

TEST_F(UpgradeTest, FailedCommandsBecomeFailedPhasesAndTheRunGoesOn) {
    // The peer refuses the release; no karvo on this host's PATH: "Error: ".
    set_node("local", "active");
    write(hosts / "peer.update-fails", "");
    std::filesystem::remove(dir() / "bin" / "karvo");
    const UpgradeReport r = run(HaRole::Master);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Upgrade failed - check phase details");
    EXPECT_EQ(names(r), MASTER_PHASES);
    EXPECT_EQ(phase(r, "Pre-flight Checks").details[0], "Current version: ");
    EXPECT_EQ(phase(r, "Trigger Remote Upgrade").details, Names{"no such release\n"});
    EXPECT_EQ(phase(r, "Upgrade Local").details, Names{"Error: No such file or directory (os error 2)"});
    EXPECT_TRUE(phase(r, "Resume Normal Operation").success);
    EXPECT_EQ(r.started_at + std::chrono::seconds(r.duration_secs), r.completed_at);

    // The peer of a master is the slave table; the command lines as they reach ssh.
    Calls ssh;
    for (const auto& c : calls())
        if (c[0] == "ssh") ssh.push_back(c);
    const std::vector<std::string> head{"ssh", "-p", "2202", "-i", "/keys/slave"};
    auto with = [&](std::initializer_list<std::string> rest) {
        std::vector<std::string> v = head;
        v.insert(v.end(), rest);
        return v;
    };
    EXPECT_EQ(
        ssh,
        (Calls{
            with({"-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "karvo@10.0.0.2", "karvo health --quiet"}),
            // A peer that dies during the update ends this ssh within about a minute.
            with({"-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4",
                  "-o", "BatchMode=yes", "karvo@10.0.0.2", "karvo update self --version 2.0.0 --force"}),
            with({"-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "karvo@10.0.0.2",
                  "karvo health --quiet"})}));
}

}  // namespace
}  // namespace karvo::ha
