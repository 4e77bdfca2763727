// The failover steps with the real sh, the fencing with a fake ssh and real sockets, the TCP probe
// in a network namespace of the test's own, and promotion and demotion on the pair manager.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanup.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cli/commands/ha.hpp"
#include "fixture_tree.hpp"
#include "ha/failover.hpp"
#include "ha/fencing.hpp"
#include "ha/manager.hpp"
#include "ha/peer_heard.hpp"
#include "ha/promotion.hpp"
#include "ha_support.hpp"
#include "netns.hpp"
#include "ui/style.hpp"

namespace karvo::ha {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using FailoverStepsTest = testing::Scratch;

HaConfig failover_pair_config(HaRole role, std::uint16_t peer_port = 22) {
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
    // Takes one connection and closes it, so that pending() tells of the next.
    static void accept_and_close(const Listening& l) {
        const int fd = ::accept4(l.fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(FailoverStepsTest, ScriptsRunThroughShAsOneArgument) {
    const FailoverManager m(failover_pair_config(HaRole::Master));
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
    const FailoverManager m(failover_pair_config(HaRole::Slave));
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

class FencingTest : public testing::Scratch {
protected:
    // The ssh stand-in, a fixed home for its key, and the log's plain lines, as a fence reads them.
    void fence_with_logged_ssh() {
        use_fakes({"ssh"});
        setenv("HOME", "/home/op", 1);
        unsetenv("KARVO_LOG");
        setenv("NO_COLOR", "1", 1);
    }
    // The call log and the call numbers start again, and the answers of the calls.
    void fresh_calls() {
        std::filesystem::remove(dir() / "calls.log");
        std::filesystem::remove_all(dir() / "scenario" / "ssh");
        std::filesystem::remove(dir() / "scenario" / ".count-ssh");
    }
    void answer_call(int n, const std::string& out, const std::string& err, int status) {
        const auto d = dir() / "scenario" / "ssh" / std::to_string(n);
        write(d / "stdout", out);
        write(d / "stderr", err);
        write(d / "status", std::to_string(status) + "\n");
    }
    // Every call without an answer of its own hangs, as ssh to a wedged peer does.
    void hang_unanswered() {
        const auto handler = dir() / "scenario" / "ssh" / "handler";
        write(handler, "#!/bin/sh\nexec sleep 30\n");
        std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    }
};

// The ssh of the fence to the peer at 127.0.0.1:<port>, with `command` run there.
std::vector<std::string> peer_ssh(std::uint16_t port, const std::string& command) {
    return {"ssh",
            "-p",
            std::to_string(port),
            "-i",
            "/home/op/.ssh/pair",
            "-o",
            "ConnectTimeout=5",
            "-o",
            "BatchMode=yes",
            "karvo@127.0.0.1",
            command};
}
std::vector<std::string> fence_argv(std::uint16_t port) {
    return peer_ssh(port, "sudo systemctl stop karvo-v1 && sudo systemctl stop keepalived");
}
std::vector<std::string> state_argv(std::uint16_t port) {
    return peer_ssh(port, "systemctl show karvo-v1 --property=ActiveState --value");
}
// One fence, its outcome ("fenced", or the refusal's message) and what it logged at INFO and above.
std::pair<std::string, std::string> fence_logged(FencingManager& fencing) {
    log::init(log::Level::Info);
    ::testing::internal::CaptureStderr();
    std::string outcome = "fenced";
    try {
        fencing.fence_remote_node();
    } catch (const HaError& e) {
        outcome = e.message();
    }
    std::string logged = ::testing::internal::GetCapturedStderr();
    log::init(log::Level::Off);
    return {std::move(outcome), std::move(logged)};
}

// ssh decides first: exit 0 is fenced, any other exit but 255 is the remote command's on a live
// host. Then, for an ssh that ended without its status (255: its session cut, or the peer never
// reached) or at its limit, the probe; where that proves nothing the node's state is asked for,
// since the fence's command may have stopped the node before the end. Fenced means stopped.
TEST_F(FencingTest, FencedMeansTheNodeStoppedThere) {
    fence_with_logged_ssh();
    Listening up;
    const std::uint16_t closed = [] {
        Listening gone;
        return gone.port();
    }();
    struct Answer {
        std::string out, err;
        int status;
    };
    const Answer cut{"", "Connection to 127.0.0.1 closed by remote host.\r\n", 255};
    const Answer keepalived{"", "Failed to stop keepalived.service: Unit keepalived.service not loaded.\n",
                            5};
    const Answer inactive{"inactive\n", "", 0}, failed{"failed\n", "", 0}, active{"active\n", "", 0};
    const Answer stopping{"deactivating\n", "", 0}, nothing{"", "", 0};
    const std::string fenced = " INFO Remote node fenced via SSH (karvo-v1 is inactive there)\n";
    const std::string cannot_tell = " WARN Cannot tell whether karvo-v1 still runs on 127.0.0.1: ";
    const std::string may_have = "; the fence's command may have stopped it\n";
    // Every peer here is a port of this host: what its probe finds proves nothing of a master.
    const auto on_this_host = [](std::uint16_t port) {
        return "127.0.0.1:" + std::to_string(port) +
               " is on this host (a forwarder?), which cannot tell a dead master; set [master] host to the "
               "master's own address to promote";
    };
    const std::string accepted = " WARN Remote node not proven down: " + on_this_host(up.port()) + "\n";
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // call by call, from the second where the first `hangs`
        bool port_up;
        std::chrono::milliseconds limit;
        bool hangs;
        bool fenced;                      // else refused
        std::size_t calls;                // of ssh; for one asked again while it stops, at least this
        std::vector<std::string> logged;  // lines of the log, in order, among others
        // The refusal, when it is not "reachable": a peer that never answered is not proven down.
        std::string not_proven = "";
    };
    const auto limit = SYSTEMCTL_LIMIT;
    const Case cases[] = {
        {"exit 0",
         {{"", "warning: added host\n", 0}},
         true,
         limit,
         false,
         true,
         1,
         {" INFO Remote node fenced via SSH\n"}},
        {"the session cut after the stop", {cut, inactive}, true, limit, false, true, 2, {accepted, fenced}},
        {"the session cut, the node failed",
         {cut, failed},
         true,
         limit,
         false,
         true,
         2,
         {accepted, " INFO Remote node fenced via SSH (karvo-v1 is failed there)\n"}},
        {"the session cut before the stop",
         {cut, active},
         true,
         limit,
         false,
         false,
         2,
         {accepted, " WARN karvo-v1 is active on 127.0.0.1\n"},
         on_this_host(up.port())},
        {"the session cut, no answer after",
         {cut, cut},
         true,
         limit,
         false,
         false,
         2,
         {accepted, cannot_tell +
                        "ssh failed (exit status: 255): Connection to 127.0.0.1 closed by remote host." +
                        may_have},
         on_this_host(up.port())},
        {"a refused port, no answer after",
         {cut, cut},
         false,
         limit,
         false,
         false,
         2,
         {" WARN Remote node not proven down: " + on_this_host(closed) + "\n",
          cannot_tell + "ssh failed (exit status: 255): Connection to 127.0.0.1 closed by remote host." +
              may_have},
         on_this_host(closed)},
        {"the fence at its limit, then inactive",
         {inactive},
         true,
         std::chrono::milliseconds(300),
         true,
         true,
         2,
         {" WARN SSH fencing failed: IO error: " + display_argv(fence_argv(up.port())) +
              " did not finish within 300 ms and was stopped\n",
          accepted, fenced}},
        {"the remote command failed, the node stopped",
         {keepalived, inactive},
         true,
         limit,
         false,
         true,
         2,
         {fenced}},
        {"the remote command failed, the node failed", {keepalived, failed}, true, limit, false, true, 2, {}},
        {"the remote command failed, the node active",
         {keepalived, active},
         true,
         limit,
         false,
         false,
         2,
         {" WARN karvo-v1 is active on 127.0.0.1\n"}},
        {"the node stopping, then stopped",
         {keepalived, stopping, inactive},
         true,
         limit,
         false,
         true,
         3,
         {fenced}},
        {"the node still stopping at the limit",
         {keepalived, stopping, stopping, stopping, stopping},
         true,
         std::chrono::milliseconds(1500),
         false,
         false,
         3,
         {" WARN karvo-v1 is deactivating on 127.0.0.1\n"}},
        {"the state asked, ssh failing",
         {keepalived, {"inactive\n", "", 255}},
         true,
         limit,
         false,
         false,
         2,
         {cannot_tell + "ssh failed (exit status: 255)" + may_have}},
        {"the state asked, no state in the answer",
         {keepalived, nothing},
         true,
         limit,
         false,
         false,
         2,
         {cannot_tell + "the answer held no state" + may_have}},
        {"ssh that cannot start",
         {},
         true,
         limit,
         false,
         false,
         0,
         {" WARN SSH fencing failed: IO error: No such file or directory (os error 2)\n", accepted},
         on_this_host(up.port())},
        {"ssh that cannot start, a refused port",
         {},
         false,
         limit,
         false,
         false,
         0,
         {" WARN SSH fencing failed: IO error: No such file or directory (os error 2)\n"},
         on_this_host(closed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_calls();
        const int first = c.hangs ? 2 : 1;
        for (std::size_t i = 0; i < c.answers.size(); ++i)
            answer_call(first + static_cast<int>(i), c.answers[i].out, c.answers[i].err, c.answers[i].status);
        if (c.hangs) hang_unanswered();
        const std::string path = getenv("PATH");
        if (std::string(c.name).starts_with("ssh that cannot start")) setenv("PATH", "/nonexistent", 1);
        const std::uint16_t port = c.port_up ? up.port() : closed;
        FencingManager fencing(failover_pair_config(HaRole::Slave, port), dir() / "run");
        fencing.set_stop_limit(c.limit);
        const auto [outcome, logged] = fence_logged(fencing);
        setenv("PATH", path.c_str(), 1);
        const std::string refused = c.not_proven.empty()
                                        ? "Fencing failed: Remote node is reachable but SSH fencing failed"
                                        : "Fencing failed: Remote node is not proven down: " + c.not_proven;
        EXPECT_EQ(outcome, c.fenced ? "fenced" : refused);
        std::size_t at = 0;
        for (const std::string& line : c.logged) {
            at = logged.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "in:\n" << logged;
        }
        const Calls made = calls();
        if (c.answers.size() == 5) {
            EXPECT_GE(made.size(), c.calls);  // asked again while it stops, as often as the time allows
        } else {
            EXPECT_EQ(made.size(), c.calls);
        }
        for (std::size_t i = 0; i < made.size(); ++i)
            EXPECT_EQ(made[i], i ? state_argv(port) : fence_argv(port));
        // Only an ssh that did not reach the peer, or was stopped at its limit, makes the probe.
        const bool probed = logged.find("Remote node not proven down") != std::string::npos;
        EXPECT_EQ(up.pending(), probed && c.port_up);
        while (up.pending()) Listening::accept_and_close(up);
    }
    unsetenv("NO_COLOR");

    // An id that is no node id never reaches the peer's shell.
    HaConfig cfg = failover_pair_config(HaRole::Slave, up.port());
    cfg.pair.node_id = "v1; reboot";
    fresh_calls();
    EXPECT_THROW(FencingManager(cfg, dir() / "run").fence_remote_node(), HaError);
    EXPECT_TRUE(calls().empty());
}

// Through a jump host, the fence's own ssh tells what the jump host found: its words of the
// master decide, the direct probe is not taken (nothing connects to the master's port from here),
// and where the route can prove nothing at all (a proxy command) the refusal says so. ssh is a
// stand-in answering -G first, then the fence, then the question of the node's state.
TEST_F(FencingTest, ThroughAJumpHostOnlyItsWordsProveTheMasterDown) {
    fence_with_logged_ssh();
    Listening up;
    const std::string port = std::to_string(up.port());
    const std::string jumped = "hostname 127.0.0.1\nproxyjump karvo@[192.0.2.2]:2222\n";
    const std::string greeting_cut =
        "stdio forwarding failed\nkex_exchange_identification: Connection closed by remote host\n"
        "Connection closed by UNKNOWN port 65535\n";
    const std::string silent =
        "127.0.0.1 is reached through karvo@[192.0.2.2]:2222, which gave no answer about it; a jump host "
        "cannot "
        "tell a dead master by its silence";
    struct Case {
        const char* name;
        std::string route;                 // ssh -G's answer
        std::string err;                   // the fence's ssh's, exit 255
        std::optional<std::string> state;  // the node's state, when it is asked
        bool fenced;
        std::string refusal = "";  // "Remote node is not proven down: …", or "reachable"
    };
    const Case cases[] = {
        {"no route to the master from the jump host", jumped,
         "channel 0: open failed: connect failed: No route to host\n" + greeting_cut, std::nullopt, true},
        {"the jump host's connect timed out", jumped,
         "channel 0: open failed: connect failed: Connection timed out\n" + greeting_cut, std::nullopt, true},
        {"the master's sshd stopped", jumped,
         "channel 0: open failed: connect failed: Connection refused\n" + greeting_cut, "active\n", false,
         "karvo@[192.0.2.2]:2222 answered: 127.0.0.1 port " + port + " refused the connection"},
        {"forwarding refused by the jump host", jumped,
         "channel 0: open failed: administratively prohibited: open failed\n" + greeting_cut, "active\n",
         false, "karvo@[192.0.2.2]:2222 answered: administratively prohibited: open failed"},
        // ssh's own connection to the jump host: its "No route to host" is no word of the jump host's.
        {"the jump host down", jumped,
         "ssh: connect to host 192.0.2.2 port 2222: No route to host\r\n"
         "kex_exchange_identification: Connection closed by remote host\r\nConnection closed by UNKNOWN port "
         "65535\r\n",
         "active\n", false, silent},
        {"no greeting within ssh's wait", jumped,
         "Connection timed out during banner exchange\r\nConnection to UNKNOWN port 65535 timed out\r\n",
         "active\n", false, silent},
        {"nothing said", jumped, "", "active\n", false, silent},
        {"the login refused", jumped, "karvo@127.0.0.1: Permission denied (publickey).\r\n", "active\n",
         false, "reachable"},
        {"the session cut after the stop", jumped, "Connection to 127.0.0.1 closed by remote host.\r\n",
         "inactive\n", true},
        {"a proxy command", "hostname 127.0.0.1\nproxycommand nc -X connect -x proxy:3128 %h %p\n",
         "channel 0: open failed: connect failed: No route to host\n", "active\n", false,
         "127.0.0.1 is reached through nc -X connect -x proxy:3128 %h %p, which gave no answer about it; a "
         "jump "
         "host cannot tell a dead master by its silence"},
        {"a chain of jump hosts", "hostname 127.0.0.1\nproxyjump a.example,b.example\n",
         "channel 0: open failed: connect failed: No route to host\n" + greeting_cut, "active\n", false,
         "127.0.0.1 is reached through the jump hosts a.example,b.example, whose answers cannot be told "
         "apart: "
         "one before the last may be the one that answered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_calls();
        answer_call(1, c.route, "", 0);
        answer_call(2, "", c.err, 255);
        if (c.state) answer_call(3, *c.state, "", 0);
        FencingManager fencing(failover_pair_config(HaRole::Slave, up.port()), dir() / "run");
        fencing.check_peer_is_another_host();
        const auto [outcome, logged] = fence_logged(fencing);
        if (c.fenced) {
            EXPECT_EQ(outcome, "fenced");
        } else if (c.refusal == "reachable") {
            EXPECT_EQ(outcome, "Fencing failed: Remote node is reachable but SSH fencing failed");
        } else {
            EXPECT_EQ(outcome, "Fencing failed: Remote node is not proven down: " + c.refusal);
        }
        if (!c.refusal.empty() && c.refusal != "reachable") {
            EXPECT_NE(logged.find(" WARN Remote node not proven down: " + c.refusal + "\n"),
                      std::string::npos)
                << logged;
        }
        // -G, the fence, and the node's state only where no word proved the master down.
        EXPECT_EQ(calls().size(), c.state ? 3u : 2u);
        // Never a connection from this host to the master's port.
        EXPECT_FALSE(up.pending());
    }
    unsetenv("NO_COLOR");
}

// The judge through a jump host, word by word, the heartbeat record beside it; and the routes on
// which nothing could prove a master down.
TEST(FencingThroughAJump, OnlyTheJumpHostsWordsCountAsDown) {
    const auto facts = [](std::string err, bool ended = true) {
        return JumpFacts{"198.51.100.10", 22, "bastion", std::move(err), ended, std::nullopt, std::nullopt};
    };
    const auto heard = [](JumpFacts f, std::chrono::nanoseconds ago) {
        f.heard_ago = ago;
        return f;
    };
    const std::string silent =
        "198.51.100.10 is reached through bastion, which gave no answer about it; a jump host "
        "cannot tell a dead master by its silence";
    const std::string no_route =
        "channel 0: open failed: connect failed: No route to host\nstdio forwarding failed\n"
        "kex_exchange_identification: Connection closed by remote host\n";
    struct Case {
        const char* name;
        JumpFacts facts;
        std::optional<std::string> why;
        bool answered = false;
    };
    const Case cases[] = {
        {"no route", facts(no_route), std::nullopt},
        {"no route, said at the limit", facts(no_route, false), std::nullopt},
        {"timed out", facts("channel 2: open failed: connect failed: Connection timed out\r\n"),
         std::nullopt},
        {"no route, a heartbeat long ago", heard(facts(no_route), std::chrono::seconds(9)), std::nullopt},
        {"no route, a heartbeat lately", heard(facts(no_route), std::chrono::milliseconds(1500)),
         "its heartbeat was heard 1 s ago"},
        {"refused", facts("channel 0: open failed: connect failed: Connection refused\n"),
         "bastion answered: 198.51.100.10 port 22 refused the connection"},
        {"network unreachable at the jump host",
         facts("channel 0: open failed: connect failed: Network is unreachable\n"),
         "bastion answered: connect failed: Network is unreachable"},
        // ssh's own failures that merely read alike.
        {"the jump host unreachable",
         facts("ssh: connect to host bastion port 22: No route to host\r\n"
               "kex_exchange_identification: Connection closed by remote host\r\n"),
         silent},
        {"the banner's wait", facts("Connection timed out during banner exchange\r\n"), silent},
        {"the jump host's login refused",
         facts("karvo@bastion: Permission denied (publickey).\r\n"
               "kex_exchange_identification: Connection closed by remote host\r\n"),
         silent},
        {"an old ssh's greeting cut",
         facts("ssh_exchange_identification: Connection closed by remote host\r\n"), silent},
        {"the master's login refused", facts("karvo@198.51.100.10: Permission denied (publickey).\r\n"),
         "198.51.100.10 answered through bastion", true},
        {"the master's host key unknown", facts("Host key verification failed.\r\n"),
         "198.51.100.10 answered through bastion", true},
        {"the master's words, at the limit", facts("Host key verification failed.\r\n", false), silent},
        {"nothing said", facts(""), silent},
    };
    for (const Case& c : cases) {
        const JumpJudgement j = judge_through_jump(c.facts, std::chrono::seconds(2));
        EXPECT_EQ(j.why, c.why) << c.name;
        EXPECT_EQ(j.answered, c.answered) << c.name;
    }

    // ssh -G's words of the route; "none" is no proxy, and through one the hostname is not where ssh lands.
    const auto route = [](const std::string& g) {
        return ssh_route("host master\nuser karvo\n" + g, "master");
    };
    EXPECT_EQ(route("hostname 198.51.100.10\n").lands_at, "198.51.100.10");
    EXPECT_EQ(route("hostname 198.51.100.10\n").jump, std::nullopt);
    EXPECT_EQ(route("hostname 198.51.100.10\nproxyjump none\nproxycommand none\n").lands_at, "198.51.100.10");
    const SshRoute jumped = route("hostname 198.51.100.10\nproxyjump karvo@[192.0.2.2]:2222\n");
    EXPECT_EQ(jumped.lands_at, "master");
    EXPECT_EQ(jumped.jump, "karvo@[192.0.2.2]:2222");
    EXPECT_EQ(route("hostname 198.51.100.10\nproxycommand nc %h %p\n").proxy_command, "nc %h %p");
    EXPECT_EQ(route("hostname 198.51.100.10\nproxycommand nc %h %p\n").lands_at, "master");

    HaConfig cfg = failover_pair_config(HaRole::Slave, 2222);
    const auto nothing = [&](const std::string& host, SshRoute r) {
        cfg.master.host = host;
        return route_proves_nothing(cfg, r);
    };
    EXPECT_EQ(nothing("198.51.100.10", {"198.51.100.10", std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(nothing("master", {"198.51.100.10", std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(nothing("198.51.100.10", {"198.51.100.10", "bastion", std::nullopt}), std::nullopt);
    // Reached from the jump host, a loopback address is the jump host's own: its words judge.
    EXPECT_EQ(nothing("127.0.0.1", {"127.0.0.1", "bastion", std::nullopt}), std::nullopt);
    EXPECT_EQ(
        nothing("fwd", {"::ffff:127.0.0.1", std::nullopt, std::nullopt}),
        "::ffff:127.0.0.1:2222 is on this host (a forwarder?), which cannot tell a dead master; set [master] "
        "host to the master's own address to promote");
    EXPECT_EQ(
        nothing("198.51.100.10", {"198.51.100.10", std::nullopt, "nc %h %p"}),
        "198.51.100.10 is reached through nc %h %p, which gave no answer about it; a jump host cannot tell a "
        "dead master by its silence");
    EXPECT_EQ(
        nothing("198.51.100.10", {"198.51.100.10", "a,b", std::nullopt}),
        "198.51.100.10 is reached through the jump hosts a,b, whose answers cannot be told apart: one before "
        "the last may be the one that answered");
}

// A resolver that answers from a table, as /etc/hosts would: the names of a host's own addresses.
int table_resolver(const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
    const std::map<std::string, const char*> table = {{"me.example", "127.0.1.1"},
                                                      {"mine.example", "192.0.2.5"},
                                                      {"mapped.example", "::ffff:192.0.2.5"},
                                                      {"far.example", "198.51.100.2"},
                                                      {"other.example", "192.0.2.77"}};
    const auto it = table.find(host);
    if (it == table.end()) return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(it->second, service, &numeric, found);
}

// A peer entry that names this host is refused before anything is done; two network namespaces
// of one machine are two hosts, and a loopback address written as such may be a forwarded port.
// ssh is a stand-in: where root's ssh configuration makes it land is its answer to -G.
using FencingSelfPeer = testing::Scratch;

TEST_F(FencingSelfPeer, OnlyThisHostsOwnAddressesNameIt) {
    use_fakes({"ssh"});
    test_support::FreshNetns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    // Run from this thread, in its namespace: an address of its own, and a point-to-point link.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "addr", "add", "192.0.2.5/24", "dev", "lo"},
          std::vector<std::string>{"ip", "addr", "add", "198.51.100.1", "peer", "198.51.100.2", "dev", "lo"}})
        ASSERT_TRUE(run(argv).status.success()) << display_argv(argv);
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"192.0.2.5", "192.0.2.5"},
        {"198.51.100.1", "198.51.100.1"},
        {"198.51.100.2", std::nullopt},  // the far end of the link
        {"192.0.2.77", std::nullopt},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"127.0.0.1", std::nullopt},  // loopback as written: a forwarded port
        {"127.0.1.1", std::nullopt},
        {"::1", std::nullopt},
        {"::ffff:127.0.0.1", std::nullopt},
        {"::ffff:192.0.2.5", "192.0.2.5"},  // a mapped address reaches its IPv4 address
        {"::ffff:c000:205", "192.0.2.5"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::ffff:198.51.100.2", std::nullopt},
        {"me.example", "127.0.1.1"},  // a name of this host's, loopback included
        {"mine.example", "192.0.2.5"},
        {"mapped.example", "192.0.2.5"},
        {"far.example", std::nullopt},
        {"other.example", std::nullopt},
        {"unknown.example", std::nullopt},  // left to ssh
    };
    for (const auto& [host, self] : cases) {
        const std::optional<IpAddress> found =
            address_of_this_host(host, 22, std::chrono::seconds(10), table_resolver);
        EXPECT_EQ(found ? std::optional<std::string>(found->to_string()) : std::nullopt,
                  self ? std::optional<std::string>(*self) : std::nullopt)
            << host;
    }
    // A resolver that never answers holds the check no longer than its limit.
    const auto hung = [](const char*, const char*, const addrinfo*, addrinfo**) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return EAI_AGAIN;
    };
    EXPECT_EQ(address_of_this_host("wedged.example", 22, std::chrono::milliseconds(50), hung), std::nullopt);

    // The refusal, in the words of the table to mend.
    HaConfig cfg = failover_pair_config(HaRole::Slave);
    try {
        cfg.master.host = "192.0.2.5";
        FencingManager(cfg).check_peer_is_another_host();
        ADD_FAILURE() << "accepted";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(),
                  "Configuration error: the [master] entry names this host (192.0.2.5); exchange the "
                  "hosts of [master] and [slave], not only role");
    }
    cfg.master.host = "127.0.0.1";
    EXPECT_NO_THROW(FencingManager(cfg).check_peer_is_another_host());

    // Where ssh lands decides: its -G answer's hostname, judged as the text would be; the text itself
    // where ssh -G fails, names none, or goes through a proxy, which connects from elsewhere.
    const std::string g_prefix = "host master\nuser karvo\n";
    struct Landing {
        const char* name;
        std::string out;
        int status;
        const char* host;                   // the entry's
        std::optional<const char*> refused;  // the address named, else allowed
    };
    const Landing landings[] = {
        {"an alias to this host", g_prefix + "hostname 192.0.2.5\nport 22\n", 0, "master", "192.0.2.5"},
        {"an alias to its mapped form", g_prefix + "hostname ::ffff:192.0.2.5\n", 0, "master", "192.0.2.5"},
        {"an alias to the master", g_prefix + "hostname 198.51.100.2\n", 0, "192.0.2.5", std::nullopt},
        {"an alias to a loopback sshd", g_prefix + "hostname 127.0.0.1\n", 0, "master", std::nullopt},
        {"a jump host", g_prefix + "hostname 192.0.2.5\nproxyjump bastion\n", 0, "master", std::nullopt},
        {"a proxy command", g_prefix + "hostname 192.0.2.5\nproxycommand nc %h %p\n", 0, "master",
         std::nullopt},
        {"a proxy command of none", g_prefix + "hostname 192.0.2.5\nproxycommand none\n", 0, "master",
         "192.0.2.5"},
        {"the jump host's own entry", g_prefix + "hostname 198.51.100.2\nproxyjump bastion\n", 0, "192.0.2.5",
         "192.0.2.5"},
        {"no hostname", g_prefix, 0, "192.0.2.5", "192.0.2.5"},
        {"ssh -G failing", "hostname 198.51.100.2\n", 255, "192.0.2.5", "192.0.2.5"},
    };
    cfg.master.ssh_key = "/keys/pair";
    for (const Landing& l : landings) {
        SCOPED_TRACE(l.name);
        std::filesystem::remove(dir() / "calls.log");
        answer("ssh", l.out, "", l.status);
        cfg.master.host = l.host;
        const std::optional<std::string> refusal = self_peer_refusal(cfg);
        EXPECT_EQ(refusal, l.refused ? std::optional<std::string>(
                                           "the [master] entry names this host (" + std::string(*l.refused) +
                                           "); exchange the hosts of [master] and [slave], not only role")
                                     : std::nullopt);
        // The fence's own connection, its command left out.
        EXPECT_EQ(calls(), (Calls{{"ssh", "-G", "-p", "22", "-i", "/keys/pair", "-o", "ConnectTimeout=5", "-o",
                                   "BatchMode=yes", "karvo@" + std::string(l.host)}}));
    }
    // Without ssh, the text.
    setenv("PATH", dir().c_str(), 1);
    cfg.master.host = "192.0.2.5";
    EXPECT_TRUE(self_peer_refusal(cfg).has_value());
    cfg.master.host = "master";
    EXPECT_FALSE(self_peer_refusal(cfg).has_value());
}

// Down only on proof of silence: what the facts of each kind of end prove. The probe that gathers
// them runs against real peers in tests/e2e/test_ha_failover.py.
TEST(FencingProbe, OnlySilenceCountsAsDown) {
    const IpAddress master = *IpAddress::parse("192.0.2.7");
    const IpAddress self = *IpAddress::parse("192.0.2.1");
    const IpAddress router = *IpAddress::parse("192.0.2.254");
    const InterfaceState up{"veth0", IFF_UP | IFF_RUNNING};
    const auto icmp = [](std::uint8_t type, std::uint8_t code, std::optional<IpAddress> from,
                         bool v6 = false) {
        return IcmpReport{v6, type, code, from};
    };
    const auto ended = [&](int error, bool timed_out, std::optional<IcmpReport> report = std::nullopt) {
        SilenceFacts f;
        f.host = "192.0.2.7";
        f.target = SocketAddress{master, 22};
        f.probe.sent = true;
        f.probe.source = self;
        f.probe.outcome.error = error;
        f.probe.outcome.timed_out = timed_out;
        f.probe.icmp = report;
        f.source = up;
        return f;
    };
    const auto with = [](SilenceFacts f, auto change) {
        change(f);
        return f;
    };
    const std::nullopt_t down = std::nullopt;
    // An attempt from `source`, an interface on br0 or br0 itself, whose ports are these.
    const auto on_br0 = [&](const char* source, std::vector<BridgePort> ports) {
        return with(ended(ETIMEDOUT, true), [&](SilenceFacts& f) {
            f.source->name = source;
            f.bridges = {{"br0", ports}};
        });
    };
    struct Case {
        const char* name;
        SilenceFacts facts;
        std::optional<std::string> why;
    };
    const Case cases[] = {
        {"our deadline, nothing heard", ended(ETIMEDOUT, true), down},
        {"our neighbour failure", ended(EHOSTUNREACH, false, icmp(3, 1, self)), down},
        {"a router's host unreachable", ended(EHOSTUNREACH, false, icmp(3, 1, router)), down},
        {"a router's network unreachable", ended(ENETUNREACH, false, icmp(3, 0, router)), down},
        {"an IPv6 neighbour failure", ended(EHOSTUNREACH, false, icmp(1, 3, self, true)), down},
        {"a heartbeat long ago",
         with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.heard_ago = std::chrono::seconds(9); }), down},
        {"a name",
         with(ended(ETIMEDOUT, true),
              [](SilenceFacts& f) {
                  f.host = "master.example";
                  f.target.reset();
              }),
         "master.example is a name, not an IP address"},
        {"cannot send", with(ended(EHOSTUNREACH, false), [](SilenceFacts& f) { f.probe.sent = false; }),
         "cannot send to 192.0.2.7: No route to host (os error 113)"},
        {"no interface holds the source",
         with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.source.reset(); }),
         "no interface of this host holds 192.0.2.1"},
        {"the interface down", with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.source->flags = 0; }),
         "veth0 is down"},
        {"no carrier", with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.source->flags = IFF_UP; }),
         "veth0 has no carrier"},
        // A guest's port keeps the bridge running with its uplink unplugged.
        {"a bridge with a port without carrier",
         on_br0("br0", {{"veth0", true, false}, {"vnet0", true, true}}), "veth0 of br0 has no carrier"},
        {"a VLAN over a bridge with a port down",
         on_br0("br0.10", {{"veth0", true, true}, {"vnet0", false, false}}), "vnet0 of br0 has no carrier"},
        {"a bridge whose ports all have carrier",
         on_br0("br0.10", {{"veth0", true, true}, {"vnet0", true, true}}), down},
        // A bond is up while one of its links is: its own flags say what they say.
        {"a bond", with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.source->name = "bond0"; }), down},
        {"connected", ended(0, false), "192.0.2.7 port 22 accepted the connection"},
        {"refused", ended(ECONNREFUSED, false), "192.0.2.7 port 22 refused the connection"},
        {"the master's host-prohibited", ended(EHOSTUNREACH, false, icmp(3, 10, master)),
         "192.0.2.7 answered: ICMP type 3 code 10"},
        {"host unreachable from the master itself", ended(EHOSTUNREACH, false, icmp(3, 1, master)),
         "192.0.2.7 answered: ICMP type 3 code 1"},
        {"a router's admin-prohibited", ended(EHOSTUNREACH, false, icmp(3, 13, router)),
         "192.0.2.254 answered: ICMP type 3 code 13"},
        {"an IPv6 admin-prohibited", ended(EHOSTUNREACH, false, icmp(1, 1, router, true)),
         "192.0.2.254 answered: ICMPv6 type 1 code 1"},
        {"a report naming nobody", ended(EHOSTUNREACH, false, icmp(3, 1, std::nullopt)),
         "an ICMP type 3 code 1 came from nobody named"},
        {"unreachable without a report", ended(EHOSTUNREACH, false),
         "the attempt failed (No route to host (os error 113)) without an ICMP report"},
        {"a report before our deadline", ended(ETIMEDOUT, true, icmp(3, 1, router)),
         "192.0.2.254 answered: ICMP type 3 code 1"},
        {"another failure", ended(EACCES, false), "the attempt failed: Permission denied (os error 13)"},
        {"a heartbeat lately",
         with(ended(ETIMEDOUT, true), [](SilenceFacts& f) { f.heard_ago = std::chrono::milliseconds(1999); }),
         "its heartbeat was heard 1 s ago"},
        {"a heartbeat record that cannot be read",
         with(ended(ETIMEDOUT, true),
              [](SilenceFacts& f) { f.heard_unknown = "cannot read /run/x: holds no time"; }),
         "cannot read /run/x: holds no time"},
    };
    for (const Case& c : cases) EXPECT_EQ(why_not_silent(c.facts, std::chrono::seconds(2)), c.why) << c.name;
}

class SysClassNet : public karvo::testing::FixtureTree {
protected:
    // A device of /sys/class/net with these flags and carrier ("": none to read, as when down).
    void device(const std::string& name, const std::string& flags, const std::string& carrier) {
        put("/sys/class/net/" + name + "/flags", flags + "\n");
        if (!carrier.empty()) put("/sys/class/net/" + name + "/carrier", carrier + "\n");
    }
    void below(const std::string& upper, const std::string& lower) {
        link("/sys/class/net/" + upper + "/lower_" + lower, "../" + lower);
    }
    void bridge(const std::string& name, std::initializer_list<std::string> ports) {
        put("/sys/class/net/" + name + "/bridge/stp_state", "0\n");
        for (const std::string& port : ports) {
            link("/sys/class/net/" + name + "/brif/" + port, "../../" + port + "/brport");
            below(name, port);
        }
    }
    std::vector<BridgeState> of(const std::string& interface) const {
        return bridges_below(interface, root_ / "sys/class/net");
    }
};

// Which bridges lie under an interface, and their ports' states, as /sys tells them.
TEST_F(SysClassNet, TheBridgesBelowAnInterface) {
    device("veth0", "0x1003", "0");  // up, its peer gone
    device("vnet0", "0x1003", "1");
    device("vnet1", "0x1002", "");  // down: no carrier to read
    device("br0", "0x1003", "1");
    bridge("br0", {"vnet0", "veth0", "vnet1"});
    device("br0.10", "0x1003", "1");
    below("br0.10", "br0");
    device("eth1", "0x1003", "0");
    device("eth2", "0x1003", "1");
    device("bond0", "0x1403", "1");
    put("/sys/class/net/bond0/bonding/mode", "active-backup 1\n");
    below("bond0", "eth1");
    below("bond0", "eth2");
    device("mv0", "0x1003", "1");
    below("mv0", "bond0");
    // A loop of lower links, which no real host has, ends.
    below("eth1", "mv0");

    const std::vector<BridgeState> br0{
        {"br0", {{"veth0", true, false}, {"vnet0", true, true}, {"vnet1", false, false}}}};
    EXPECT_EQ(of("br0"), br0);
    EXPECT_EQ(of("br0.10"), br0);
    EXPECT_EQ(of("bond0"), std::vector<BridgeState>{});
    EXPECT_EQ(of("mv0"), std::vector<BridgeState>{});
    EXPECT_EQ(of("vnet0"), std::vector<BridgeState>{});  // a port alone is no bridge
    EXPECT_EQ(of("nosuch0"), std::vector<BridgeState>{});
    // A bridge below a bond below a VLAN: three levels.
    device("vlan0", "0x1003", "1");
    below("vlan0", "mv0");
    below("bond0", "br0");
    EXPECT_EQ(of("vlan0"), br0);
}

// The daemon's record of its peer's heartbeat, as a promotion reads it back.
TEST(PeerHeard, TheRecordReadsBack) {
    const std::chrono::nanoseconds t = std::chrono::seconds(12345) + std::chrono::nanoseconds(6789);
    EXPECT_EQ(peer_heard_text(t), "12345.000006789\n");
    EXPECT_EQ(parse_peer_heard(peer_heard_text(t)), t);
    EXPECT_EQ(parse_peer_heard("0.000000000"), std::chrono::nanoseconds(0));
    for (const char* bad : {"", "12345", "12345.1", "12345.0000067890", "+1.000000000", "1.+00000000",
                            " 1.000000000", "1.000000000\n\n", "99999999999999.000000000"})
        EXPECT_EQ(parse_peer_heard(bad), std::nullopt) << bad;
}

using PeerHeardFile = testing::Scratch;

// A reading in one text: "none", "at <ns>" or why it cannot be told.
std::string reading_of(const std::filesystem::path& file) {
    const PeerHeard h = read_peer_heard(file);
    if (h.unknown) return *h.unknown;
    return h.at ? "at " + std::to_string(h.at->count()) : "none";
}

// Made when the daemon starts and removed by its stop, written at most once a second, private, in
// a folder of its own; read back as a promotion reads it: a record counts only while the daemon
// that writes it runs (holds its lock), and what it cannot say is no proof of silence.
TEST_F(PeerHeardFile, TheRecordSaysWhatTheRunningDaemonHeard) {
    const auto file = peer_heard_file(dir() / "run", "v1");
    EXPECT_EQ(file, dir() / "run" / "v1.peer-heard");
    EXPECT_EQ(reading_of(file), "none");
    const std::chrono::nanoseconds t0 = std::chrono::seconds(100);
    {
        PeerHeardRecorder recorder = PeerHeardRecorder::open(file);
        EXPECT_EQ(read(file), "none\n");
        EXPECT_EQ(reading_of(file), "none");  // nothing heard since the start
        recorder.heard(t0);
        EXPECT_EQ(reading_of(file), "at 100000000000");
        recorder.heard(t0 + std::chrono::milliseconds(999));
        EXPECT_EQ(reading_of(file), "at 100000000000");
        recorder.heard(t0 + std::chrono::seconds(1));
        EXPECT_EQ(reading_of(file), "at 101000000000");
        EXPECT_EQ(std::filesystem::status(file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(std::filesystem::status(dir() / "run").permissions(), std::filesystem::perms::owner_all);

        // A write that fails (here past the file-size limit, as a full /run refuses one) leaves no
        // stale time: the record is emptied, and the next heartbeat tries again.
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 8;
        const auto xfsz = ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
        recorder.heard(t0 + std::chrono::seconds(2));
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, xfsz);
        EXPECT_EQ(read(file), "");
        EXPECT_EQ(reading_of(file), "this host's daemon could not record the peer's heartbeat (" +
                                        file.string() + " is empty)");
        recorder.heard(t0 + std::chrono::seconds(2));
        EXPECT_EQ(reading_of(file), "at 102000000000");

        write(file, "yesterday\n");
        EXPECT_EQ(reading_of(file), "cannot read " + file.string() + ": holds no boot-clock time");
        std::filesystem::remove(file);
        EXPECT_EQ(reading_of(file),
                  "cannot read " + file.string() + ": No such file or directory (os error 2)");
        recorder.heard(t0 + std::chrono::seconds(3));
        // A daemon killed now leaves its record behind, and its lock with it.
    }
    EXPECT_EQ(read(file), peer_heard_text(t0 + std::chrono::seconds(3)));
    EXPECT_EQ(reading_of(file), "none");

    // The ordered stop takes the record away.
    PeerHeardRecorder again = PeerHeardRecorder::open(file);
    again.heard(t0);
    again.close();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(reading_of(file), "none");
    EXPECT_THROW(peer_heard_file(dir(), "../v1"), HaError);
}

// A record younger than the daemon's own rule for a miss is no proof of silence.
TEST(PeerHeard, TheWindowSpansTheDaemonsRule) {
    struct Case {
        std::uint64_t interval_ms, timeout_ms;
        std::uint32_t checks;
        std::uint64_t window_ms;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : {Case{1000, 5000, 3, 9000}, Case{3000, 1000, 3, 11000}, Case{200, 600, 2, 2000},
                          Case{3000, 1000, 0, 5000}, Case{0, 0, 0, 1000}, Case{huge, 1, 3, 1ULL << 40},
                          Case{2, huge, 1, 1ULL << 40}, Case{huge / 2, 0, 4, 1ULL << 40}}) {
        HaConfig config;
        config.heartbeat.interval_ms = c.interval_ms;
        config.heartbeat.timeout_ms = c.timeout_ms;
        config.failover.confirmation_checks = c.checks;
        EXPECT_EQ(heard_window(config).count(), static_cast<std::int64_t>(c.window_ms))
            << c.interval_ms << "/" << c.timeout_ms << "/" << c.checks;
    }
}

class PromotionTest : public testing::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        use_fakes({"ssh", "systemctl"});
        paths = {dir() / "keepalived", dir() / "state", dir() / "run"};
        conf = paths.keepalived_dir / "keepalived.conf";
        marker = paths.state_dir / "v1.promoted";
        write(conf, kBackup);
    }
    void fail_call(const char* prog, int n, const std::string& out, const std::string& err, int status) {
        const auto d = dir() / "scenario" / prog / std::to_string(n);
        write(d / "stdout", out);
        write(d / "stderr", err);
        write(d / "status", std::to_string(status) + "\n");
    }
    // What a promotion that fails logs at WARN and above.
    static std::string warnings_of_failed_promotion(HaManager& m) {
        unsetenv("KARVO_LOG");
        setenv("NO_COLOR", "1", 1);
        log::init(log::Level::Warn);
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(m.promote(), HaError);
        std::string logged = ::testing::internal::GetCapturedStderr();
        log::init(log::Level::Off);
        unsetenv("NO_COLOR");
        return logged;
    }
    static constexpr const char* kBackup = "vrrp_instance VI_KARVO {\n    state BACKUP\n    priority 50\n}\n";
    const std::vector<std::string> kLoadState{"systemctl", "show", "karvo-v1", "--property=LoadState", "--value"};
    HaPaths paths;
    std::filesystem::path conf;
    std::filesystem::path marker;
};

TEST_F(PromotionTest, PromoteFencesTakesTheVipAndStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a promotion starts the node, as root only";
    HaManager m(failover_pair_config(HaRole::Slave), paths);
    const PromotionResult result = m.promote();
    ASSERT_TRUE(result.reload.has_value());
    EXPECT_TRUE(result.reload->success());
    EXPECT_EQ(result.vip_not_taken, std::nullopt);
    EXPECT_EQ(read(conf), "vrrp_instance VI_KARVO {\n    state BACKUP\n    priority 100\n}");
    EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Master, HaState::Normal}));
    EXPECT_EQ(m.failover_count, 1u);
    EXPECT_TRUE(m.last_failover.has_value());
    const Calls c = calls();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(c[0].begin(), c[0].begin() + 2)), (std::vector<std::string>{"ssh", "-G"}));
    EXPECT_EQ(c[1], kLoadState);
    EXPECT_EQ(c[2].back(), "sudo systemctl stop karvo-v1 && sudo systemctl stop keepalived");
    EXPECT_EQ(c[3], (std::vector<std::string>{"systemctl", "reload", "keepalived"}));
    EXPECT_EQ(c[4], (std::vector<std::string>{"systemctl", "start", "karvo-v1"}));
    // The marker stays: one line, the time of the promotion.
    const std::string text = read(marker);
    ASSERT_TRUE(text.ends_with("\n"));
    EXPECT_TRUE(parse_rfc3339(text.substr(0, text.size() - 1)).has_value()) << text;
    EXPECT_EQ(std::filesystem::status(marker).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(paths.state_dir).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(PromotionTest, RefusalsAndFailuresUndoNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a promotion starts the node, as root only";
    {
        HaManager m(failover_pair_config(HaRole::Master), paths);
        try {
            m.promote();
            FAIL();
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Not in expected state: expected slave, got master");
        }
        EXPECT_EQ(m.state, HaState::Normal);
        HaManager s(failover_pair_config(HaRole::Slave), paths);
        try {
            s.demote();
            FAIL();
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Not in expected state: expected master, got slave");
        }
        EXPECT_TRUE(calls().empty());
    }
    {
        // Cloud API: refused before anything is done on either host.
        HaConfig cfg = failover_pair_config(HaRole::Slave);
        cfg.vip.method = VipMethod::CloudApi;
        HaManager m(cfg, paths);
        EXPECT_THROW(m.promote(), HaError);
        EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Slave, HaState::Failover}));
        ASSERT_EQ(calls().size(), 2u);
        EXPECT_EQ(calls()[0][1], "-G");
        EXPECT_EQ(calls()[1], kLoadState);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    {
        // The peer's node still runs: nothing of this run stays, keepalived's file included.
        std::filesystem::remove(dir() / "calls.log");
        std::filesystem::remove(dir() / "scenario" / ".count-ssh");
        fail_call("ssh", 2, "", "sudo: a password is required\n", 1);  // the first is ssh -G
        fail_call("ssh", 3, "active\n", "", 0);
        HaManager m(failover_pair_config(HaRole::Slave), paths);
        try {
            m.promote();
            FAIL();
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Fencing failed: Remote node is reachable but SSH fencing failed");
        }
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(read(conf), kBackup);
        for (const auto& call : calls())
            EXPECT_NE(call, (std::vector<std::string>{"systemctl", "start", "karvo-v1"}));
        std::filesystem::remove_all(dir() / "scenario" / "ssh");
    }
    {
        // The node does not start: the VIP stays taken, the counters stay, and so does the marker;
        // a WARN says that no node runs now, before the error.
        std::filesystem::remove(dir() / "calls.log");
        std::filesystem::remove(dir() / "scenario" / ".count-systemctl");
        fail_call("systemctl", 3, "", "start failed\n", 1);
        HaManager m(failover_pair_config(HaRole::Slave), paths);
        EXPECT_EQ(warnings_of_failed_promotion(m),
                  " WARN karvo-v1 did not start here after the fence of 127.0.0.1: no node of this pair runs; "
                  "start it here (`systemctl start karvo-v1`) once the cause is mended\n");
        EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Slave, HaState::Failover}));
        EXPECT_EQ(m.failover_count, 0u);
        EXPECT_NE(read(conf).find("priority 100"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(marker));
    }
}

// A signal that comes while the fence's command runs on to its own limit (the master's stop
// outlasts it) stays held over all that follows it up to the start, the asking of the peer and the
// VIP among it: this host's node starts, the run says so, and only then ends by that signal.
TEST(PromotionDeathTest, ASignalOverAFenceAtItsLimitWaitsForTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "a promotion starts the node, as root only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace fs = std::filesystem;
    const test_support::DeathTestFolder folder("KARVO_UNIT_HELD_FENCE_DIR", [](const fs::path& made) {
        fs::create_directories(made / "keepalived");
        std::ofstream(made / "keepalived" / "keepalived.conf") << "vrrp_instance VI_KARVO {\n    state BACKUP\n}\n";
        // ssh -G and the question after the fence answer at once.
        const fs::path handler = made / "scenario" / "ssh" / "handler";
        fs::create_directories(handler.parent_path());
        std::ofstream(handler) << "#!/bin/sh\ncase \"$*\" in\n"
                                  "*'systemctl stop'*) kill -HUP \"$KARVO_UNIT_PROMOTING\"; exec sleep 3600 ;;\n"
                                  "*ActiveState*) echo inactive ;;\nesac\nexit 0\n";
        fs::permissions(handler, fs::perms::owner_all);
    });
    const test_support::SavedEnv saved{"PATH", "KARVO_FAKE_LOG", "KARVO_FAKE_SCENARIO", "KARVO_UNIT_PROMOTING"};
    testing::put_fakes_first(folder.path(), {"ssh", "systemctl"});
    const HaPaths paths{folder.path() / "keepalived", folder.path() / "state", folder.path() / "run"};
    EXPECT_EXIT(
        {
            setenv("KARVO_UNIT_PROMOTING", std::to_string(::getpid()).c_str(), 1);
            HaManager m(failover_pair_config(HaRole::Slave), paths);
            m.fencing.set_stop_limit(std::chrono::milliseconds(300));
            m.promote();
            std::fputs("promoted\n", stderr);
            end_run_if_signal_due();
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGHUP), "promoted");
    std::ifstream log(folder.path() / "calls.log");
    std::string calls((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(calls.find(R"(["systemctl","start","karvo-v1"])"), std::string::npos) << calls;
}

// After the fence the pair has no node until this host's starts: what keeps the VIP from following
// (a reload at its limit, the staged file's rename, `ip addr add`) is reported once the node runs.
TEST_F(PromotionTest, AfterTheFenceTheVipNeverStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "a promotion starts the node, as root only";
    use_fakes({"ssh", "systemctl", "ip", "arping"});
    const auto handler = [&](const char* prog, const std::string& body) {
        const auto path = dir() / "scenario" / prog / "handler";
        write(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    struct Case {
        const char* name;
        VipMethod method;
        std::function<void(HaManager&)> arrange;
        std::optional<std::string> reload_err;  // a reload that failed, its text
        std::optional<std::string> not_taken;
    };
    const Case cases[] = {
        {"a reload at its limit", VipMethod::Keepalived,
         [&](HaManager& m) {
             handler("systemctl", "[ \"$1\" = reload ] && exec sleep 30\n[ \"$1\" = show ] && echo loaded\nexit 0");
             m.vip.set_reload_limit(std::chrono::milliseconds(300));
         },
         "IO error: systemctl reload keepalived did not finish within 300 ms and was stopped", std::nullopt},
        // The fence's ssh puts a folder where keepalived's file was: the staged file cannot go in.
        {"a rename that fails", VipMethod::Keepalived,
         [&](HaManager&) {
             handler("ssh", "case \"$*\" in *stop*) rm -f '" + conf.string() + "'; mkdir '" + conf.string() +
                                "';; esac\nexit 0");
         },
         std::nullopt, "VIP management error: Failed to write keepalived config: "},
        {"ip addr add refused", VipMethod::Manual,
         [&](HaManager&) {
             answer("ip", "", "RTNETLINK answers: Operation not permitted\n", 2);
         },
         std::nullopt, "VIP management error: Failed to add VIP: RTNETLINK answers: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir() / "scenario");
        std::filesystem::create_directories(dir() / "scenario");
        std::filesystem::remove(dir() / "calls.log");
        std::filesystem::remove_all(paths.state_dir);
        std::filesystem::remove_all(conf);
        write(conf, kBackup);
        HaConfig cfg = failover_pair_config(HaRole::Slave);
        cfg.vip.method = c.method;
        cfg.vip.interface = "lo";
        HaManager m(cfg, paths);
        c.arrange(m);
        const PromotionResult r = m.promote();
        EXPECT_EQ((std::pair{m.role, m.state}), (std::pair{HaRole::Master, HaState::Normal}));
        bool started = false;
        for (const auto& call : calls()) started = started || call == Calls::value_type{"systemctl", "start", "karvo-v1"};
        EXPECT_TRUE(started);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(r.reload && !r.reload->success() ? std::optional<std::string>(r.reload->err) : std::nullopt,
                  c.reload_err);
        if (c.not_taken) {
            ASSERT_TRUE(r.vip_not_taken.has_value());
            EXPECT_TRUE(r.vip_not_taken->starts_with(*c.not_taken)) << *r.vip_not_taken;
        } else {
            EXPECT_EQ(r.vip_not_taken, std::nullopt);
        }
    }
    // A node that does not start after all: a reload that failed on the way is said before the
    // error too, or nobody hears of it.
    const std::string not_started =
        " WARN karvo-v1 did not start here after the fence of 127.0.0.1: no node of this pair runs; "
        "start it here (`systemctl start karvo-v1`) once the cause is mended\n";
    const std::pair<const char*, std::string> reloads[] = {
        {"exec sleep 30", " WARN keepalived did not reload either: IO error: systemctl reload keepalived did not "
                          "finish within 300 ms and was stopped\n"},
        {"echo 'Job for keepalived.service failed.' >&2; exit 1",
         " WARN keepalived did not reload either: Job for keepalived.service failed.\n"},
        {"exit 3", " WARN keepalived did not reload either: exit status: 3\n"},
        {"exit 0", ""},
    };
    for (const auto& [reload, warned] : reloads) {
        SCOPED_TRACE(reload);
        std::filesystem::remove_all(dir() / "scenario");
        std::filesystem::create_directories(dir() / "scenario");
        std::filesystem::remove(dir() / "calls.log");
        std::filesystem::remove_all(paths.state_dir);
        write(conf, kBackup);
        handler("systemctl", std::string("case \"$1\" in\nreload) ") + reload +
                                 " ;;\nstart) echo 'start failed' >&2; exit 1 ;;\nshow) echo loaded ;;\nesac\nexit 0");
        HaManager m(failover_pair_config(HaRole::Slave), paths);
        m.vip.set_reload_limit(std::chrono::milliseconds(300));
        EXPECT_EQ(warnings_of_failed_promotion(m), warned + not_started);
    }
}

// A promoted host reports itself the master from its marker, whatever ha.toml says, and a marker
// it cannot read as a question, with the configured role.
TEST_F(PromotionTest, AStatusReadsThePromotionMarker) {
    HaConfig cfg = failover_pair_config(HaRole::Slave);
    cfg.vip.enabled = false;
    answer("systemctl", "inactive\n", "", 0);
    ui::set_styling_for_tests(ui::Stream::Stdout, false);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string role;
        std::optional<std::string> promoted;  // the line after "Role", when there is one
        Json last_failover;
    };
    const std::string at = "2026-12-15T20:14:26.120Z";
    const Case cases[] = {
        {"no marker", [] {}, "SLAVE", std::nullopt, nullptr},
        {"a promotion's marker", [&] { write(marker, at + "\n"); }, "MASTER",
         "  Promoted: 2026-12-15 20:14:26.120 UTC (" + marker.string() + "; ha.toml says slave)", at},
        {"a marker that holds no time", [&] { write(marker, "yesterday\n"); }, "SLAVE",
         "  Promoted: cannot tell (" + marker.string() + " holds no time)", nullptr},
        {"a marker that is no file", [&] { std::filesystem::create_directories(marker); }, "SLAVE",
         "  Promoted: cannot tell (Is a directory (os error 21))", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(marker);
        c.make();
        const HaStatus s = HaManager(cfg, paths).get_status();
        const std::vector<std::string> lines = cli::ha_status_lines(s);
        EXPECT_EQ(lines[2], "  Role: " + c.role);
        EXPECT_EQ(lines[3], c.promoted.value_or("  State: normal"));
        const Json j = s.to_json();
        EXPECT_EQ(j["local_role"], c.role == "MASTER" ? "master" : "slave");
        EXPECT_EQ(j["last_failover"], c.last_failover);
        EXPECT_EQ(j.size(), 12u) << "no key of its own";
    }
    ui::set_styling_for_tests(ui::Stream::Stdout, std::nullopt);
}

// A failover that this host cannot make ends before any fence with this host's own reason.
TEST_F(PromotionTest, AFailoverThatCannotTakeOverSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a takeover is checked as root only";
    answer("systemctl", "not-found\n", "", 0);
    HaManager m(failover_pair_config(HaRole::Slave), paths);
    const FailoverResult r = m.manual_failover(false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failover failed: karvo-v1 cannot start on this host: not-found");
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.back().name, "fence_remote");
    // Only where ssh would land is asked; no stop here, no fence there.
    EXPECT_EQ(calls().size(), 2u);
    for (const auto& call : calls()) {
        if (call[0] == "ssh") {
            EXPECT_EQ(call[1], "-G");
        }
        EXPECT_NE(call, (std::vector<std::string>{"systemctl", "stop", "karvo-v1"}));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Root writes nothing into a state folder that another user could have put or changed.
TEST_F(PromotionTest, AHostileStateFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder's owner is judged as root only";
    const auto state = paths.state_dir;
    const auto elsewhere = dir() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const Case cases[] = {
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(state);
             ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
         },
         state.string() + " is owned by another user (uid 65534)"},
        {"a folder its group may write",
         [&] {
             std::filesystem::create_directory(state);
             ASSERT_EQ(::chmod(state.c_str(), 0770), 0);
         },
         state.string() + " may be written by its group or others (mode 0770)"},
        {"a folder anyone may write",
         [&] {
             std::filesystem::create_directory(state);
             ASSERT_EQ(::chmod(state.c_str(), 01777), 0);
         },
         state.string() + " may be written by its group or others (mode 1777)"},
        {"another user's link at its name",
         [&] {
             std::filesystem::create_directory(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, state);
             ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);
         },
         state.string() + " is a symbolic link owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        std::filesystem::remove_all(elsewhere);
        c.make();
        try {
            PromotionMarker::take(marker);
            ADD_FAILURE() << "written";
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(), "Failover failed: cannot write " + marker.string() + ": " + c.why);
        }
        try {
            try_sync_lock(marker);
            ADD_FAILURE() << "locked";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), c.why);
        }
        try {
            PeerHeardRecorder::open(peer_heard_file(state, "v1"));
            ADD_FAILURE() << "recorded";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), c.why);
        }
        const auto inside = std::filesystem::is_symlink(state) ? elsewhere : state;
        EXPECT_TRUE(std::filesystem::is_empty(inside));
    }
}

TEST_F(PromotionTest, DemoteReleasesStopsAndReportsTheReload) {
    write(conf, "vrrp_instance VI_KARVO {\n\tpriority 100\r\n}\n");
    answer("systemctl", "", "Job for keepalived.service failed.\n", 1);
    HaConfig cfg = failover_pair_config(HaRole::Master);
    HaManager m(cfg, paths);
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
    HaManager plain(cfg, paths);
    EXPECT_FALSE(plain.demote().has_value());
    EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "karvo-v1"}}));
}

}  // namespace
}  // namespace karvo::ha
