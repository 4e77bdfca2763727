// The failover steps with the real sh, the fencing with a fake ssh and real sockets, the TCP probe
// in a network namespace of the test's own, and promotion and demotion on the pair manager.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "ha/failover.hpp"
#include "ha/fencing.hpp"
#include "ha/manager.hpp"
#include "ha_support.hpp"
#include "netns.hpp"

namespace karvo::ha {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using FailoverStepsTest = testing::Scratch;

HaConfig pair_config(HaRole role, std::uint16_t peer_port = 22) {
    HaConfig c;
    c.pair = {"v1-ha-pair", role, "v1"};
    c.master = {"127.0.0.1", peer_port, "karvo", "~/.ssh/pair"};
    c.slave = {"127.0.0.1", peer_port, "karvo", "~/.ssh/pair"};
    c.vip = {true, VipMethod::Keepalived, *IpAddress::parse("10.0.0.10"), "eth0", "24", "s3cret"};
    return c;
}

// A listening socket on 127.0.0.1; pending() tells whether anyone connected.
class Listening {
public:
    Listening() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listening() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(FailoverStepsTest, ScriptsRunThroughShAsOneArgument) {
    const FailoverManager m(pair_config(HaRole::Master));
    struct Case {
        std::string script;
        bool success;
        std::string message;
    };
    for (const Case& c : {Case{"echo ok", true, "ok\n"},
                          Case{"echo 'a; b' \"c\"\necho two", true, "a; b c\ntwo\n"},
                          Case{"echo only-err >&2; exit 1", false, ""},
                          Case{"printf 'x\\377y'", true, "x\xEF\xBF\xBDy"},
                          Case{"kill -9 $$", false, ""}}) {
        SCOPED_TRACE(c.script);
        const FailoverStep s = m.run_failover_script("pre_failover", c.script);
        EXPECT_EQ(s.name, "pre_failover");
        EXPECT_EQ(s.success, c.success);
        EXPECT_EQ(s.message, c.message);
    }
    const FailoverStep slow = m.run_failover_script("post_failover", "sleep 2");
    EXPECT_GE(slow.duration_ms, 2000u);

    setenv("PATH", dir().c_str(), 1);  // no sh
    const FailoverStep none = m.run_failover_script("pre_failover", "true");
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message, "Error: No such file or directory (os error 2)");
}

TEST_F(FailoverStepsTest, ServiceSteps) {
    use_fakes({"systemctl"});
    const FailoverManager m(pair_config(HaRole::Slave));
    answer("systemctl", "", "Unit karvo-v1.service not loaded.\n", 5);
    EXPECT_NO_THROW(m.stop_services());
    try {
        m.start_services_as_master();
        FAIL() << "no error";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(), "Failover failed: Failed to start services: Unit karvo-v1.service not loaded.\n");
    }
    m.configure_as_slave();
    EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "karvo-v1"}, {"systemctl", "start", "karvo-v1"}}));
    setenv("PATH", dir().c_str(), 1);
    try {
        m.stop_services();
        FAIL() << "no error";
    } catch (const HaError& e) {
        EXPECT_EQ(e.kind(), HaError::Kind::Io);
    }
}

using FencingTest = testing::Scratch;

TEST_F(FencingTest, SshDecidesFirstThenTheProbe) {
    use_fakes({"ssh"});
    setenv("HOME", "/home/op", 1);
    Listening up;
    HaConfig cfg = pair_config(HaRole::Slave, up.port());

    // Exit 0: fenced, no probe.
    answer("ssh", "", "warning: added host\n", 0);
    EXPECT_EQ(FencingManager(cfg).fence_remote_node(), "warning: added host\n");
    EXPECT_FALSE(up.pending());
    EXPECT_EQ(calls(), (Calls{{"ssh", "-p", std::to_string(up.port()), "-i", "/home/op/.ssh/pair", "-o",
                               "ConnectTimeout=5", "-o", "BatchMode=yes", "karvo@127.0.0.1",
                               "sudo systemctl stop karvo-v1 && sudo systemctl stop keepalived"}}));

    // What a fencing that must not happen ends with.
    const auto refusal = [&] {
        try {
            FencingManager(cfg).fence_remote_node();
        } catch (const HaError& e) {
            return e.message();
        }
        return std::string("fenced a live peer");
    };
    const std::string kReachable = "Fencing failed: Remote node is reachable but SSH fencing failed";

    // 255 from a live peer (a refused key): the port answers, so the peer is not fenced.
    answer("ssh", "", "karvo@127.0.0.1: Permission denied (publickey).\r\n", 255);
    EXPECT_EQ(refusal(), kReachable);
    EXPECT_TRUE(up.pending());

    // The same with nothing listening: a refusal comes from a running host, so not fenced either.
    const std::uint16_t port = up.port();
    up.close();
    cfg = pair_config(HaRole::Slave, port);
    EXPECT_THROW(FencingManager(cfg).fence_remote_node(), HaError);

    // Any other exit is the remote command's, on a live host: refused at once, no probe.
    Listening again;
    cfg = pair_config(HaRole::Slave, again.port());
    answer("ssh", "", "sudo: a password is required\n", 1);
    EXPECT_EQ(refusal(), kReachable);
    EXPECT_FALSE(again.pending());

    // An id that is no node id never reaches the peer's shell.
    cfg.pair.node_id = "v1; reboot";
    std::filesystem::remove(dir() / "calls.log");
    EXPECT_THROW(FencingManager(cfg).fence_remote_node(), HaError);
    EXPECT_TRUE(calls().empty());
}

// Down only on proof of silence: what each kind of end proves, on a veth of the test's own.
TEST(FencingProbe, OnlySilenceCountsAsDown) {
    const test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    Listening up;
    const std::uint16_t open_port = up.port();
    Listening gone;
    const std::uint16_t closed_port = gone.port();
    gone.close();
    // A neighbour that never answers (the frames go out, nothing comes back), a route that ends in
    // "host unreachable" and one that a local rule forbids.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
          {"ip", "link", "set", "veth0", "up"},
          {"ip", "link", "set", "veth1", "up"},
          {"ip", "addr", "add", "192.0.2.1/24", "dev", "veth0"},
          {"ip", "neigh", "add", "192.0.2.99", "lladdr", "02:00:00:00:00:99", "dev", "veth0", "nud", "permanent"},
          {"ip", "route", "add", "unreachable", "198.51.100.0/24"},
          {"ip", "route", "add", "prohibit", "203.0.113.0/24"}}) {
        const Output o = run(argv);
        if (!o.status.success()) GTEST_SKIP() << argv[1] << ": " << o.err;
    }
    struct Case {
        const char* host;
        std::uint16_t port;
        ProbeOutcome outcome;
    };
    const Case cases[] = {
        {"127.0.0.1", open_port, ProbeOutcome::Answered},
        {"localhost", open_port, ProbeOutcome::Answered},
        {"127.0.0.1", closed_port, ProbeOutcome::Answered},  // refused: a running host said so
        {"192.0.2.99", 22, ProbeOutcome::Silent},            // our deadline
        {"198.51.100.7", 22, ProbeOutcome::Silent},          // EHOSTUNREACH
        {"203.0.113.7", 22, ProbeOutcome::Unproven},         // EACCES from a local rule
        {"no-such-host.invalid", 22, ProbeOutcome::Unproven},
    };
    // A deadline of seconds: an answer on loopback comes well within it however loaded the machine.
    for (const Case& c : cases)
        EXPECT_EQ(probe_tcp(c.host, c.port, std::chrono::seconds(2)), c.outcome) << c.host << ":" << c.port;
}

class PromotionTest : public testing::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        use_fakes({"ssh", "systemctl"});
        conf = dir() / "keepalived" / "keepalived.conf";
        write(conf, "vrrp_instance VI_KARVO {\n    state BACKUP\n    priority 50\n}\n");
    }
    std::filesystem::path conf;
};

TEST_F(PromotionTest, PromoteFencesTakesTheVipAndStarts) {
    HaManager m(pair_config(HaRole::Slave), dir() / "keepalived");
    const auto reload = m.promote();
    ASSERT_TRUE(reload.has_value());
    EXPECT_TRUE(reload->success());
    EXPECT_EQ(read(conf), "vrrp_instance VI_KARVO {\n    state BACKUP\n    priority 100\n}");
    EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Master, HaState::Normal}));
    EXPECT_EQ(m.failover_count, 1u);
    EXPECT_TRUE(m.last_failover.has_value());
    const Calls c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0][0], "ssh");
    EXPECT_EQ(c[1], (std::vector<std::string>{"systemctl", "reload", "keepalived"}));
    EXPECT_EQ(c[2], (std::vector<std::string>{"systemctl", "start", "karvo-v1"}));
}

TEST_F(PromotionTest, RefusalsAndFailuresUndoNothing) {
    {
        HaManager m(pair_config(HaRole::Master), dir() / "keepalived");
        try {
            m.promote();
            FAIL();
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Not in expected state: expected slave, got master");
        }
        EXPECT_EQ(m.state, HaState::Normal);
        HaManager s(pair_config(HaRole::Slave), dir() / "keepalived");
        try {
            s.demote();
            FAIL();
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Not in expected state: expected master, got slave");
        }
        EXPECT_TRUE(calls().empty());
    }
    {
        // Cloud API: fails after the fence.
        HaConfig cfg = pair_config(HaRole::Slave);
        cfg.vip.method = VipMethod::CloudApi;
        HaManager m(cfg, dir() / "keepalived");
        EXPECT_THROW(m.promote(), HaError);
        EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Slave, HaState::Failover}));
        EXPECT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0][0], "ssh");
    }
    {
        // The node does not start: the VIP stays taken, the counters stay.
        std::filesystem::remove(dir() / "calls.log");
        write(dir() / "scenario" / "systemctl" / "2" / "stderr", "start failed\n");
        write(dir() / "scenario" / "systemctl" / "2" / "status", "1\n");
        HaManager m(pair_config(HaRole::Slave), dir() / "keepalived");
        EXPECT_THROW(m.promote(), HaError);
        EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Slave, HaState::Failover}));
        EXPECT_EQ(m.failover_count, 0u);
        EXPECT_NE(read(conf).find("priority 100"), std::string::npos);
    }
}

TEST_F(PromotionTest, DemoteReleasesStopsAndReportsTheReload) {
    write(conf, "vrrp_instance VI_KARVO {\n\tpriority 100\r\n}\n");
    answer("systemctl", "", "Job for keepalived.service failed.\n", 1);
    HaConfig cfg = pair_config(HaRole::Master);
    HaManager m(cfg, dir() / "keepalived");
    const auto reload = m.demote();
    ASSERT_TRUE(reload.has_value());
    EXPECT_FALSE(reload->success());
    EXPECT_EQ(reload->err, "Job for keepalived.service failed.\n");
    EXPECT_EQ(read(conf), "vrrp_instance VI_KARVO {\n    priority 50\n}");
    EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Slave, HaState::Normal}));
    EXPECT_EQ(m.failover_count, 0u);
    EXPECT_FALSE(m.sync.has_task());
    EXPECT_EQ(calls(), (Calls{{"systemctl", "reload", "keepalived"}, {"systemctl", "stop", "karvo-v1"}}));

    // Without a VIP nothing but the unit.
    std::filesystem::remove(dir() / "calls.log");
    cfg.vip.enabled = false;
    HaManager plain(cfg, dir() / "keepalived");
    EXPECT_FALSE(plain.demote().has_value());
    EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "karvo-v1"}}));
}

}  // namespace
}  // namespace karvo::ha
