// The fleet's node work against a scripted remote: how answers become node records, what the
// rolling update runs in which order and when it stops, the pauses, and the report texts. Real
// sessions, sshd and concurrency across processes are the end-to-end suite's
// (tests/e2e/test_fleet_ops.py).
#include <grp.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "child_answer.hpp"
#include "scratch.hpp"
#include "thread_starts.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fleet/fan_out.hpp"
#include "fleet/kept_output.hpp"
#include "fleet/operations.hpp"
#include "fleet/report.hpp"
#include "service/health.hpp"
#include "service/status.hpp"

namespace karvo::fleet {
namespace {

using namespace std::chrono_literals;

// Only the text is required, so a bare call is a command that succeeded. The exit code comes
// second here because tests set it more often than standard error, while CommandOutput itself
// takes both texts first and the code last.
CommandOutput out(std::string stdout_text, std::uint32_t exit_code = 0, std::string stderr_text = "") {
    return CommandOutput{std::move(stdout_text), std::move(stderr_text), exit_code};
}

// The three empty braces are optional settings the readers don't need. Id, host and role are set
// because a node record must carry exactly those three over from the configuration.
const NodeConfig NODE{"n1", "10.0.0.1", {}, {}, {}, "validator"};

// --- reading what a node's karvo prints --------------------------------------------------------

TEST(NodeStatusReader, HealthAnswers) {
    // One row gives a health answer and what must be read from it. An empty optional is an
    // expectation too: the record must hold no error or no figure there, not merely an unchecked
    // one.
    struct Case {
        const char* label;
        ExecuteResult health;
        NodeState state;
        std::optional<std::string> error;
        std::optional<double> cpu;
        std::optional<double> memory;
    };
    // The rows cover three forms of answer: a single object with a boolean verdict, an array with
    // one report per node, and a session error in place of output. A wrong verdict type in the
    // object form gives an unhealthy node without an error text, while in the array form it makes
    // the whole answer invalid. An empty array is unhealthy as well, with a reason of its own.
    const Case cases[] = {
        {"healthy object with an integer share",
         out(R"({"healthy": true, "cpu_percent": 12, "error": "x"})"),
         NodeState::Healthy,
         {},
         12.0,
         {}},
        {"fractions and white space around",
         out(" \n{\"healthy\":true,\"memory_percent\":40.5}\n\n"),
         NodeState::Healthy,
         {},
         {},
         40.5},
        {"unhealthy with its reason",
         out(R"({"healthy": false, "error": "disk full", "cpu_percent": 3})"),
         NodeState::Unhealthy,
         "disk full",
         3.0,
         {}},
        {"healthy as text", out(R"({"healthy": "true"})"), NodeState::Unhealthy, {}, {}, {}},
        {"no healthy member", out(R"({"cpu_percent": 1})"), NodeState::Unhealthy, {}, 1.0, {}},
        {"reason that is no text",
         out(R"({"healthy": false, "error": 5})"),
         NodeState::Unhealthy,
         {},
         {},
         {}},
        {"non-zero exit keeps the whole standard error",
         out(R"({"healthy": true, "cpu_percent": 1})", 1, "Error: 1 of 1 node(s) not healthy: a\n"),
         NodeState::Unhealthy,
         "Error: 1 of 1 node(s) not healthy: a\n",
         {},
         {}},
        {"a log line before the document",
         out("INFO starting\n{\"healthy\": true}"),
         NodeState::Unhealthy,
         "Invalid health output",
         {},
         {}},
        {"empty output", out(""), NodeState::Unhealthy, "Invalid health output", {}, {}},
        {"a JSON text", out("\"healthy\""), NodeState::Unhealthy, "Invalid health output", {}, {}},
        {"a JSON number", out("1"), NodeState::Unhealthy, "Invalid health output", {}, {}},
        // Beyond a double's range: valid JSON, read as not finite (and written as null).
        {"a share of 1e999",
         out(R"({"healthy": true, "cpu_percent": 1e999, "memory_percent": 5})"),
         NodeState::Healthy,
         {},
         INFINITY,
         5.0},
        {"-1e999 after a null and a text that looks like numbers",
         out(R"({"healthy": false, "cpu_percent": null, "error": "1e999 \" null", "memory_percent": -1e999})"),
         NodeState::Unhealthy,
         "1e999 \" null",
         {},
         -INFINITY},
        {"a number JSON does not allow stays unread",
         out(R"({"healthy": true, "cpu_percent": 01e999})"),
         NodeState::Unhealthy,
         "Invalid health output",
         {},
         {}},
        {"a share beyond 64 bits is still a number",
         out(R"({"healthy": true, "cpu_percent": 18446744073709551616})"),
         NodeState::Healthy,
         {},
         18446744073709551616.0,
         {}},
        {"this karvo's reports, all healthy",
         out(R"([{"id": "a", "healthy": true, "checks": []}, {"id": "b", "healthy": true}])"),
         NodeState::Healthy,
         {},
         {},
         {}},
        {"this karvo's reports, two unhealthy",
         out(R"([{"id": "a", "healthy": false}, {"id": "b", "healthy": true}, {"id": "c", "healthy": false}])"),
         NodeState::Unhealthy,
         "Unhealthy nodes: a, c",
         {},
         {}},
        {"no report at all", out("[]\n"), NodeState::Unhealthy, "No nodes configured on host", {}, {}},
        {"a report whose verdict is text",
         out(R"([{"id": "a", "healthy": "yes"}])"),
         NodeState::Unhealthy,
         "Invalid health output",
         {},
         {}},
        {"a report without id",
         out(R"([{"healthy": true}])"),
         NodeState::Unhealthy,
         "Invalid health output",
         {},
         {}},
        {"a report that is no object",
         out(R"([true])"),
         NodeState::Unhealthy,
         "Invalid health output",
         {},
         {}},
        {"the check could not run",
         ConnectionError::timeout(),
         NodeState::Unhealthy,
         "Health check failed: Timeout",
         {},
         {}},
        {"the session broke",
         ConnectionError::command_failed("gone"),
         NodeState::Unhealthy,
         "Health check failed: Command execution failed: gone",
         {},
         {}},
    };
    // Every row passes through the same checks, so a new form of answer needs only a new row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The status answer is fixed to exit code 1 with no output, so it contributes no figures.
        // The CPU and memory shares checked below can then only come from the health answer.
        const NodeStatus s = reached_node_status(NODE, c.health, out("", 1));
        // The rolling update's verdict reads the same answer the same way.
        if (const auto* o = std::get_if<CommandOutput>(&c.health); o && o->exit_code == 0) {
            // This reader gets standard output alone and can't know the exit code, which is why
            // rows with a non-zero exit are kept away from it. One such row prints a healthy
            // object and must still end as unhealthy.
            EXPECT_EQ(read_health_output(o->stdout_text).healthy, c.state == NodeState::Healthy);
        }
        EXPECT_EQ(s.state, c.state);
        // For a non-zero exit the expected text includes its final newline: standard error is
        // taken over untrimmed.
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.cpu_percent, c.cpu);
        EXPECT_EQ(s.memory_percent, c.memory);
        // None of the answers reports a disk share, so the field has to stay empty and not turn
        // into zero.
        EXPECT_EQ(s.disk_percent, std::nullopt);
        EXPECT_EQ(s.node_id, "n1");
        EXPECT_EQ(s.host, "10.0.0.1");
        EXPECT_EQ(s.role, "validator");
    }
    // JSON has no notation for infinity. The record keeps the value as infinite, and only writing
    // it out turns it into null, while the finite share beside it is written as usual.
    const Json infinite =
        reached_node_status(NODE, out(R"({"healthy": true, "cpu_percent": 1e999, "memory_percent": 5})"),
                            out("", 1))
            .to_json();
    EXPECT_TRUE(infinite["cpu_percent"].is_null());
    EXPECT_EQ(infinite["memory_percent"], 5.0);
}

// Status answers may add figures but never decide the state: whatever this second answer is, even
// a timeout, the node stays healthy with no error.
TEST(NodeStatusReader, StatusAnswersFillFiguresOnly) {
    // The empty initialisers let a row name just the leading figures it expects, and the defaulted
    // comparison then checks all five at once. A figure that appears unasked therefore fails the
    // row.
    struct Figures {
        std::optional<std::uint64_t> block_height{};
        std::optional<std::uint64_t> peer_count{};
        std::optional<std::string> uptime{};
        std::optional<std::string> version{};
        std::optional<double> cpu{};
        bool operator==(const Figures&) const = default;
    };
    struct Case {
        const char* label;
        ExecuteResult status;
        Figures want;
    };
    // A figure of the wrong kind is dropped alone: with a height of 1e999 the peer count of 8 is
    // still read. In the array row only running units count. Their shares add up, 1.5 + 2.0 = 3.5,
    // and the shortest uptime wins, 90 seconds out of 7200 and 90, printed as "1m 30s". The
    // stopped unit's 5 seconds and the stray 7 are passed over.
    const Case cases[] = {
        {"every figure",
         out(R"({"block_height": 1200, "peer_count": 8, "uptime": "2h 5m", "version": "1.4.2"})"),
         {1200, 8, "2h 5m", "1.4.2", {}}},
        {"wrong kinds", out(R"({"block_height": -1, "peer_count": 3.0, "uptime": 5, "version": 2})"), {}},
        {"a count as text", out(R"({"peer_count": "5"})"), {}},
        {"the largest count", out(R"({"block_height": 18446744073709551615})"), {18446744073709551615u}},
        {"a count beyond 64 bits", out(R"({"block_height": 18446744073709551616})"), {}},
        {"a count beyond a double", out(R"({"block_height": 1e999, "peer_count": 8})"), {{}, 8}},
        {"non-zero exit", out(R"({"block_height": 1})", 1), {}},
        {"not JSON", out("block_height: 1"), {}},
        {"no session", ConnectionError::timeout(), {}},
        {"this karvo's unit states",
         out(R"([{"id": "a", "running": true, "uptime_secs": 7200, "cpu_percent": 1.5},
                 {"id": "b", "running": true, "uptime_secs": 90, "cpu_percent": 2.0},
                 {"id": "c", "running": false, "uptime_secs": 5, "cpu_percent": null}, 7])"),
         {{}, {}, "1m 30s", {}, 3.5}},
        {"no unit running",
         out(R"([{"id": "a", "running": false, "uptime_secs": null, "cpu_percent": null}])"),
         {}},
        {"no units", out("[]"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The health answer carries a verdict and no shares, so a CPU figure in the record must
        // have come from the status answer.
        const NodeStatus s = reached_node_status(NODE, out(R"({"healthy": true})"), c.status);
        EXPECT_EQ(s.state, NodeState::Healthy);
        EXPECT_EQ(s.error, std::nullopt);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments. The same is done wherever a braced value is compared in these tests.
        EXPECT_EQ((Figures{s.block_height, s.peer_count, s.uptime, s.version, s.cpu_percent}), c.want);
    }
    // A failed health check leaves the figures to the status answer.
    const NodeStatus s = reached_node_status(NODE, out("", 1, "boom\n"), out(R"({"block_height": 7})"));
    // Exit code 1 settles the state, yet the height of 7 from the other answer is still filled in:
    // the two answers are read independently of each other.
    EXPECT_EQ(s.state, NodeState::Unhealthy);
    EXPECT_EQ(s.block_height, 7u);
}

// The documents this karvo's health and status commands print, read back by the fleet: a renamed
// member must break here, not on a fleet.
TEST(NodeStatusReader, ReadsTheServiceRecords) {
    // One passing and one failing report are enough, since the fleet reads the id and the verdict
    // of each and names only the failing ones.
    service::HealthReport good{"a", true, {service::HealthCheck::pass("Service", "Running")}, "t"};
    service::HealthReport bad{"b", false, {service::HealthCheck::fail("REST API", "down")}, "t"};
    // The text is produced by the service's own serialiser and not typed by hand. That is what
    // ties the two sides together: changing a member there changes the input here.
    const auto health = [](std::vector<service::HealthReport> r) { return out(service::to_json(r).dump(2)); };
    EXPECT_EQ(reached_node_status(NODE, health({good}), out("", 1)).state, NodeState::Healthy);
    const NodeStatus mixed = reached_node_status(NODE, health({good, bad}), out("", 1));
    EXPECT_EQ(mixed.state, NodeState::Unhealthy);
    EXPECT_EQ(mixed.error, "Unhealthy nodes: b");

    // This unit has run for 4000 seconds and the next one for 61, so the fleet must report the
    // shorter time, "1m 1s". The shares 2.5 and 0.5 are exact in binary, which lets their sum be
    // compared with 3.0 without a tolerance.
    service::ServiceStatus up{"a", true,   service::ServiceState::Active, true, 4000, 1 << 20, 2.5f,
                              42,  "Ready"};
    service::ServiceStatus newer{"b", true, service::ServiceState::Active, true, 61, {}, 0.5f, 43, {}};
    // A stopped unit has no uptime and no share. It must neither pull the shortest uptime down nor
    // disturb the sum.
    service::ServiceStatus down{"c", false, service::ServiceState::Inactive, false, {}, {}, {}, {}, {}};
    const NodeStatus s = reached_node_status(NODE, health({good}),
                                             out(service::to_json(std::vector{up, newer, down}).dump(2)));
    EXPECT_EQ(s.uptime, "1m 1s");
    EXPECT_EQ(s.cpu_percent, 3.0);
}

// With no session there are no answers to read, so the record consists of the configured id, host
// and role, the state and a fixed error text.
TEST(NodeStatusReader, UnreachableKeepsOnlyWhoTheNodeIs) {
    const NodeStatus s = unreachable_node_status(NODE);
    // The whole record is compared, so each empty brace asserts that a figure was left unset.
    EXPECT_EQ(s, (NodeStatus{"n1",
                             "10.0.0.1",
                             NodeState::Unreachable,
                             "validator",
                             {},
                             {},
                             {},
                             {},
                             {},
                             {},
                             {},
                             "Cannot connect to node"}));
}

// --- a scripted remote ---------------------------------------------------------------------------

// An answer as the operator's command gets it: its output into the sink.
RunResult as_run(const ExecuteResult& answer, OutputSink& output) {
    // A session error ends the run before the sink is touched, so a node that was never reached
    // leaves both of its streams empty.
    if (const auto* e = std::get_if<ConnectionError>(&answer)) return *e;
    const auto& o = std::get<CommandOutput>(answer);
    // The flag says whether the bytes belong to standard error. All of standard output is
    // delivered first, so tests with this helper don't exercise interleaved streams.
    output.keep(false, o.stdout_text);
    output.keep(true, o.stderr_text);
    return Finished{o.exit_code};
}

// Answers by (node id, command); the last answer of a list repeats. Records every call and pause
// as a line ("update a", "health a", "sleep 30.000000000") under a lock.
class Script {
public:
    // Replaces the whole list for this node and command. It takes no lock, so answers have to be
    // set before the remote is handed to code that starts threads.
    void answer(const std::string& node, const std::string& command, std::vector<ExecuteResult> answers) {
        answers_[{node, command}] = std::deque<ExecuteResult>(answers.begin(), answers.end());
    }
    // A copy made under the lock, so the caller can sort or search it while the script stays as it
    // was.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // One user for each call, in the same order as the calls; pauses add nothing here.
    std::vector<std::string> users() {
        std::lock_guard lock(mutex_);
        return users_;
    }
    // The limit of every call: "health a 30", "update a none".
    std::vector<std::string> limits() {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    // Builds the four functions the fleet code works through: a query with a limit, an operator's
    // command with a sink, the clock and the pause. Three of them hold a pointer to this script,
    // so the script must outlive the remote and everything that uses it.
    Remote remote() {
        return Remote{
            [this](const SshConnection& c, const std::string& command, std::uint64_t limit) {
                return call(c, command, limit);
            },
            [this](const SshConnection& c, const std::string& command, OutputSink& output) {
                // Commands run for the operator come without a limit. The empty optional is
                // recorded as "none", which lets a test tell them apart from queries.
                return as_run(call(c, command, std::nullopt), output);
            },
            // Each thread's clock advances 5 ms a reading: nodes run on threads of their own, and
            // a shared clock would let one node's readings fall between another's.
            [] {
                // The counter lives as long as its thread and is not reset between tests, so only
                // differences mean anything. Work timed with one reading before and one after
                // always lasts 5 ms, which makes durations exact in the expected results.
                thread_local std::int64_t ms = 0;
                return MonotonicTime(std::chrono::milliseconds(ms += 5));
            },
            [this](const Pause& p) {
                std::lock_guard lock(mutex_);
                // Nanoseconds are padded to nine digits so that the text reads as a decimal
                // fraction: 30 seconds and 0 nanoseconds give eight zeros plus "0", hence "sleep
                // 30.000000000". The padding needs a value of at most nine digits, that is, below
                // one second.
                events_.push_back("sleep " + std::to_string(p.secs) + "." +
                                  std::string(9 - std::to_string(p.nanos).size(), '0') +
                                  std::to_string(p.nanos));
            },
        };
    }

private:
    // Both kinds of command end here. Recording the call and choosing its answer happen under one
    // lock, so the three lists stay in step and two threads can't take the same queued answer.
    ExecuteResult call(const SshConnection& c, const std::string& command,
                       std::optional<std::uint64_t> limit) {
        std::lock_guard lock(mutex_);
        const std::string& id = c.node().id;
        events_.push_back(short_name(command) + " " + id);
        users_.push_back(c.user());
        // The last event is the line added just above, because the lock keeps other threads out in
        // between. The limit text is that line plus the seconds or "none".
        limits_.push_back(events_.back() + " " + (limit ? std::to_string(*limit) : "none"));
        // Answers are found by the full command, not by its short name, so a scripted update
        // answers only for the exact version it was given.
        auto it = answers_.find({id, command});
        // Without a script a node behaves well: the probe answers "ok", health is good, and other
        // commands succeed with empty output. Tests therefore script only what should go wrong.
        if (it == answers_.end() || it->second.empty()) {
            if (command == "echo ok") return out("ok\n");
            if (command == "karvo health --json") return out(R"({"healthy": true})");
            return out("");
        }
        // The answer is copied before the queue moves on, and the last one is never removed. With
        // the answers "exit 1, healthy", the first call fails and all later ones are healthy; a
        // list of one answers the same way forever.
        ExecuteResult r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
    }
    // Shortens the known commands so that expected event lists stay readable. The version is lost
    // from an update's line, and an unknown command such as "uptime" is recorded as it is.
    static std::string short_name(const std::string& command) {
        if (command == "echo ok") return "probe";
        if (command == "karvo health --json") return "health";
        if (command == "karvo status --json") return "status";
        if (command.starts_with("karvo update --version ")) return "update";
        return command;
    }

    // Guards the lists and the answer queues below against the threads that work on several nodes
    // at once.
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::deque<ExecuteResult>> answers_;
    std::vector<std::string> events_;
    std::vector<std::string> users_;
    std::vector<std::string> limits_;
};

// The texts a report wrote, runs to one stream joined.
struct OutputPiece {
    // Which stream the text went to. The order of pieces matters because it shows when a report
    // changes from one stream to the other.
    bool to_stderr = false;
    std::string text;
    bool operator==(const OutputPiece&) const = default;
};
// Collects what the exec report writes. Neighbouring texts for the same stream are merged, so the
// expectations depend on the switches between streams and not on how finely the report splits its
// writes.
std::vector<OutputPiece> exec_pieces(const std::vector<OperationResult>& results) {
    std::vector<OutputPiece> pieces;
    write_exec(results, [&](bool to_stderr, std::string_view text) {
        if (!pieces.empty() && pieces.back().to_stderr == to_stderr)
            pieces.back().text += text;
        else
            pieces.push_back({to_stderr, std::string(text)});
    });
    return pieces;
}
// The update report goes to a single destination, so its pieces can simply be joined.
std::string update_text(const std::vector<OperationResult>& results) {
    std::string text;
    write_update(results, [&](std::string_view piece) { text += piece; });
    return text;
}
// Joins the JSON that is written in pieces, which lets tests compare it with a complete document.
std::string results_json(const std::vector<OperationResult>& results) {
    std::string text;
    write_results_json(results, [&](std::string_view piece) { text += piece; });
    return text;
}

// Updates of one batch run at once, so their order is free: each run of them is sorted.
std::vector<std::string> settled(std::vector<std::string> events) {
    // Each round sorts one run of updates and steps over the event that ended it. For "update b,
    // update a, sleep, update d" the first run becomes a, b, the sleep stays in place, and d is a
    // run of its own. Batches don't mix, because a health check or a pause stands between them.
    for (auto it = events.begin(); it != events.end();) {
        auto end =
            std::find_if(it, events.end(), [](const std::string& e) { return !e.starts_with("update "); });
        // When the current event is no update, the run is empty and sorting it does nothing; the
        // loop still moves on by one.
        std::sort(it, end);
        // Stepping past the end would be undefined, so a run that reaches the end stops there.
        it = end == events.end() ? end : end + 1;
    }
    return events;
}

// Makes an enabled node for each id, with the host "<id>.example". Only the batch delay is set, to
// 60 seconds, which differs from the 30-second health pause and so keeps the two apart in the
// events. Everything else keeps its default unless a test changes it.
FleetConfig fleet_of(std::vector<std::string> ids) {
    FleetConfig f;
    f.name = "prod";
    for (const auto& id : ids) f.nodes.push_back(NodeConfig{id, id + ".example"});
    f.rolling_update.batch_delay_secs = 60;
    return f;
}

// --- single operations ---------------------------------------------------------------------------

TEST(ExecuteOnNode, OutcomesAndTheirJson) {
    // Node a is reached and its command fails; node b is never reached. The two must remain
    // distinguishable in the result.
    Script script;
    script.answer("a", "uptime", {out("up 3 days\n", 2, "warn\n")});
    script.answer("b", "uptime", {ConnectionError::connection_failed("refused")});
    const Remote remote = script.remote();
    // Runs on the calling thread, one node after the other, so the scripted clock gives a duration
    // of exactly 5 ms for the command that ran.
    const std::vector<OperationResult> results =
        execute_sequential({{"a", "h"}, {"b", "h"}}, SshDefaults{}, "uptime", remote);
    ASSERT_EQ(results.size(), 2u);
    // A command that ran and ended with code 2 is no success, but it has no error text: its code
    // and its output already say what happened.
    EXPECT_EQ(results[0], (OperationResult{"a", false, "up 3 days\n", "warn\n", 2, 5, {}}));
    // When nothing ran, the exit code is set to 1, the duration to 0 and the error carries the
    // reason. The code alone can't show whether a command was started.
    EXPECT_EQ(results[1], (OperationResult{"b", false, "", "", 1, 0, "Connection failed: refused"}));
    // Pins the order of the members, the indentation and the null for an absent error, since
    // scripts may read this text.
    EXPECT_EQ(results_json(results), R"([
  {
    "node_id": "a",
    "success": false,
    "stdout": "up 3 days\n",
    "stderr": "warn\n",
    "exit_code": 2,
    "duration_ms": 5,
    "error": null
  },
  {
    "node_id": "b",
    "success": false,
    "stdout": "",
    "stderr": "",
    "exit_code": 1,
    "duration_ms": 0,
    "error": "Connection failed: refused"
  }
])");
    // No results still make a valid document, an empty array on one line.
    EXPECT_EQ(results_json({}), "[]");
}

// A node that fails the probe is asked nothing more, which spares it two further waits for the
// limit.
TEST(NodeStatusQuery, ProbeFirstThenHealthAndStatusWithTheFleetsSshTable) {
    Script script;
    script.answer("down", "echo ok", {ConnectionError::timeout()});
    FleetConfig fleet = fleet_of({"up", "down", "off"});
    // The disabled node must vanish entirely: it isn't in the total of 2, has no record and gets
    // no call.
    fleet.nodes[2].enabled = false;
    fleet.ssh.user = "ops";
    const FleetStatus s = get_fleet_status(fleet, script.remote());
    EXPECT_EQ(s.fleet_name, "prod");
    EXPECT_EQ(
        (std::vector<std::uint64_t>{s.total_nodes, s.healthy_nodes, s.unhealthy_nodes, s.unreachable_nodes}),
        (std::vector<std::uint64_t>{2, 1, 0, 1}));
    ASSERT_EQ(s.nodes.size(), 2u);
    EXPECT_EQ(s.nodes[0].state, NodeState::Healthy);
    EXPECT_EQ(s.nodes[1], unreachable_node_status(fleet.nodes[1]));
    std::vector<std::string> up, down;
    // Nodes are queried at the same time, so their calls may interleave and only the order within
    // one node is fixed. Anything not for "up" lands in the second list, so a call to the disabled
    // node would show up there and fail the comparison.
    for (const auto& e : script.events()) (e.ends_with(" up") ? up : down).push_back(e);
    EXPECT_EQ(up, (std::vector<std::string>{"probe up", "health up", "status up"}));
    EXPECT_EQ(down, (std::vector<std::string>{"probe down"}));
    // Each call must have used the fleet's SSH user, the probe as well as the later queries.
    for (const auto& user : script.users()) EXPECT_EQ(user, "ops");
}

// Nodes are pinged in turn, so the events can be compared without sorting, and the clock on the
// one calling thread gives each ping exactly 5 ms.
TEST(Ping, OneNodeAtATimeWithItsLatency) {
    Script script;
    // The session works, but the text isn't exactly "ok". Such a node counts as not reachable,
    // although its latency is still measured.
    script.answer("b", "echo ok", {out("OK\n")});
    FleetConfig fleet = fleet_of({"a", "b", "c"});
    fleet.nodes[2].enabled = false;
    const std::vector<PingResult> results = ping_nodes(fleet, script.remote());
    EXPECT_EQ(results, (std::vector<PingResult>{{"a", "a.example", true, 5}, {"b", "b.example", false, 5}}));
    EXPECT_EQ(script.events(), (std::vector<std::string>{"probe a", "probe b"}));
    EXPECT_EQ(to_pretty_json(json_array_of(results)), R"([
  {
    "node_id": "a",
    "host": "a.example",
    "reachable": true,
    "latency_ms": 5
  },
  {
    "node_id": "b",
    "host": "b.example",
    "reachable": false,
    "latency_ms": 5
  }
])");
}

// Queries karvo sends have a limit; what the operator runs (exec, the update itself) has none.
TEST(RemoteLimits, EachQueryHasItsLimit) {
    Script script;
    FleetConfig fleet = fleet_of({"a"});
    // The general limit and the health limit get different values, so the recorded numbers show
    // which setting each call used.
    fleet.ssh.timeout_secs = 7;
    fleet.rolling_update.health_check_timeout_secs = 40;
    // No retries means one attempt after the update, which keeps the list of limits short.
    fleet.rolling_update.health_check_retries = 0;
    get_fleet_status(fleet, script.remote());
    ping_nodes(fleet, script.remote());
    execute_sequential(fleet.nodes, fleet.ssh, "uptime", script.remote());
    rolling_update(fleet, "2.0.0", false, script.remote());
    // The same health command has a limit of 7 in a status query and of 40 after an update. The
    // update has none, because an installation may take longer than any query should.
    EXPECT_EQ(script.limits(), (std::vector<std::string>{"probe a 7", "health a 7", "status a 7", "probe a 7",
                                                         "uptime a none", "update a none", "health a 40"}));
}

// --- the rolling update --------------------------------------------------------------------------

TEST(HealthPause, TimeoutSpreadOverTheAttempts) {
    // The pause is the timeout divided by the number of attempts, in whole seconds plus
    // nanoseconds, with the remainder cut off and not rounded.
    struct Case {
        std::uint64_t timeout;
        std::uint32_t attempts;
        Pause want;
    };
    // For 10 seconds over 3 attempts the quotient is 3 and the remainder 1, which gives 333333333
    // ns. The large rows need integer arithmetic: 9223372036854775807 / 4 leaves a remainder of 3,
    // hence 750000000 ns, and a double couldn't hold the seconds exactly. In the last row rounding
    // up would give a full 1000000000 ns, which is no valid fraction of a second.
    const Case cases[] = {
        {120, 4, {30, 0}},
        {10, 3, {3, 333333333}},
        {0, 4, {0, 0}},
        {120, 1, {120, 0}},
        {9223372036854775807u, 4, {2305843009213693951u, 750000000}},
        {18446744073709551615u, 4294967295u, {4294967297u, 0}},
        {4294967294u, 4294967295u, {0, 999999999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " / " + std::to_string(c.attempts));
        EXPECT_EQ(health_pause(c.timeout, c.attempts), c.want);
    }
}

// The check gives back the number of attempts, which is the retries plus the first try, and
// refuses settings that leave it without a usable number.
TEST(RollingUpdate, SettingsItCannotWorkWith) {
    RollingUpdateConfig s;
    EXPECT_EQ(check_rolling_update_settings(s), 4u);
    // The largest number of retries that still works: one more attempt makes 4294967295, the
    // highest 32-bit value. With 4294967295 retries the sum would wrap to 0 attempts.
    s.health_check_retries = 4294967294u;
    EXPECT_EQ(check_rolling_update_settings(s), 4294967295u);
    // Turns a refusal into its message. Settings that pass give "(accepted)", so a check that
    // stops throwing shows up as a text difference.
    const auto refusal = [](RollingUpdateConfig settings) {
        try {
            check_rolling_update_settings(settings);
        } catch (const KarvoError& e) {
            return e.message();
        }
        return std::string("(accepted)");
    };
    s.health_check_retries = 4294967295u;
    EXPECT_EQ(refusal(s),
              "Configuration error: rolling_update.health_check_retries must be below 4294967295");
    EXPECT_EQ(refusal(RollingUpdateConfig{0}),
              "Configuration error: rolling_update.batch_size must be at least 1");

    // An empty fleet checks nothing and contacts nobody.
    Script script;
    // A batch size of 0 is refused for a fleet with nodes, but with no nodes the settings aren't
    // looked at, so this call must succeed with empty results.
    FleetConfig empty = fleet_of({});
    empty.rolling_update.batch_size = 0;
    const RollingUpdate nothing = rolling_update(empty, "1.2.3", false, script.remote());
    EXPECT_TRUE(nothing.results.empty());
    EXPECT_TRUE(nothing.unchecked.empty());
    EXPECT_TRUE(script.events().empty());
    // The version becomes part of a command line on the node, so text that a shell would read as a
    // second command is refused. That must happen before the first node is contacted, which the
    // empty event list confirms.
    EXPECT_THROW(rolling_update(fleet_of({"a"}), "1.2.3;reboot", false, script.remote()), KarvoError);
    EXPECT_TRUE(script.events().empty());
}

struct Scenario {
    // Shown when a check fails, so that the failing scenario can be found in the table.
    const char* label;
    std::uint64_t batch_size;
    bool abort_on_failure;
    bool skip_health;
    // Sets up the script before the update starts. A function is used because scenarios differ in
    // which nodes and which commands they make fail.
    std::function<void(Script&)> answers;
    // The expected events after the updates within a batch have been sorted; health checks and
    // pauses are listed exactly as they happen.
    std::vector<std::string> events;
    std::vector<std::pair<std::string, bool>> results;  // node id, success
    std::optional<std::string> failure;                 // what the command ends with
};

// Drives four nodes through batches and checks four things each time: the order of events, the
// results, which nodes were left out, and the final message.
TEST(RollingUpdate, BatchesHealthWaitsAndAborts) {
    // The id is captured by value, because the returned function is called long after the argument
    // is gone.
    const auto update_fails = [](const std::string& id) {
        return [id](Script& s) {
            s.answer(id, "karvo update --version 2.0.0", {out("", 1, "no such release")});
        };
    };
    // A single scripted answer repeats forever, so the node stays unhealthy through every attempt.
    const auto never_healthy = [](const std::string& id) {
        return [id](Script& s) { s.answer(id, "karvo health --json", {out(R"({"healthy": false})")}); };
    };
    // The default settings allow four attempts, and the timeout of 120 seconds spread over them
    // gives 30 seconds. Pauses come only between attempts, so a node that never recovers shows
    // four checks and three pauses.
    const std::string pause = "sleep 30.000000000";
    // Updates in a batch run together, so with abort set the other nodes of a batch still finish
    // when one fails. Only the health checks and later batches are dropped. Health checks run in
    // node order, one node at a time, so an unhealthy b leaves c updated but not checked. The
    // message lists failed, not updated and unchecked nodes separately and omits a part that would
    // be empty. With health skipped, no node is called unchecked.
    const Scenario scenarios[] = {
        {"four nodes in batches of three",
         3,
         true,
         false,
         [](Script&) {},
         {"update a", "update b", "update c", "health a", "health b", "health c", "sleep 60.000000000",
          "update d", "health d"},
         {{"a", true}, {"b", true}, {"c", true}, {"d", true}},
         {}},
        {"a failed update stops before any health check",
         3,
         true,
         false,
         update_fails("b"),
         {"update a", "update b", "update c"},
         {{"a", true}, {"b", false}, {"c", true}},
         "rolling update failed for: b; not updated: d; updated, not checked: a, c"},
        {"a failed update in the last batch leaves no node behind",
         3,
         true,
         false,
         update_fails("d"),
         {"update a", "update b", "update c", "health a", "health b", "health c", "sleep 60.000000000",
          "update d"},
         {{"a", true}, {"b", true}, {"c", true}, {"d", false}},
         "rolling update failed for: d"},
        {"without abort, the failed node is checked too and the next batch follows",
         3,
         false,
         false,
         update_fails("b"),
         {"update a", "update b", "update c", "health a", "health b", "health c", "sleep 60.000000000",
          "update d", "health d"},
         {{"a", true}, {"b", false}, {"c", true}, {"d", true}},
         "rolling update failed for: b"},
        {"a node that never gets healthy stops the rest of its batch",
         3,
         true,
         false,
         never_healthy("b"),
         {"update a", "update b", "update c", "health a", "health b", pause, "health b", pause, "health b",
          pause, "health b"},
         {{"a", true}, {"b", false}, {"c", true}},
         "rolling update failed for: b; not updated: d; updated, not checked: c"},
        {"the first node of a batch never gets healthy",
         2,
         true,
         false,
         never_healthy("c"),
         {"update a", "update b", "health a", "health b", "sleep 60.000000000", "update c", "update d", "health c",
          pause, "health c", pause, "health c", pause, "health c"},
         {{"a", true}, {"b", true}, {"c", false}, {"d", true}},
         "rolling update failed for: c; updated, not checked: d"},
        {"without abort, an unhealthy node fails and the update goes on",
         2,
         false,
         false,
         never_healthy("a"),
         {"update a", "update b", "health a", pause, "health a", pause, "health a", pause, "health a",
          "health b", "sleep 60.000000000", "update c", "update d", "health c", "health d"},
         {{"a", false}, {"b", true}, {"c", true}, {"d", true}},
         "rolling update failed for: a"},
        {"skipping health, a failed update names no node unchecked",
         2,
         true,
         true,
         update_fails("a"),
         {"update a", "update b"},
         {{"a", false}, {"b", true}},
         "rolling update failed for: a; not updated: c, d"},
        {"skipping health",
         1,
         true,
         true,
         never_healthy("a"),
         {"update a", "sleep 60.000000000", "update b", "sleep 60.000000000", "update c",
          "sleep 60.000000000", "update d"},
         {{"a", true}, {"b", true}, {"c", true}, {"d", true}},
         {}},
        {"every kind of unhealthy answer before a healthy one",
         4,
         true,
         false,
         [](Script& s) {
             // Four answers meet four attempts: exit code 1, text that isn't JSON, a timeout and
             // finally a healthy report. The node just makes it, which shows that each bad answer
             // costs one attempt and none ends the checks early. Node d is checked only after c
             // has recovered.
             s.answer("c", "karvo health --json",
                      {out("", 1), out("not json"), ConnectionError::timeout(),
                       out(R"([{"id": "x", "healthy": true}])")});
         },
         {"update a", "update b", "update c", "update d", "health a", "health b", "health c", pause,
          "health c", pause, "health c", pause, "health c", "health d"},
         {{"a", true}, {"b", true}, {"c", true}, {"d", true}},
         {}},
    };
    // Each scenario gets a fresh script and fleet, so neither events nor half-used answers carry
    // over.
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.label);
        Script script;
        sc.answers(script);
        FleetConfig fleet = fleet_of({"a", "b", "c", "d"});
        fleet.rolling_update.batch_size = sc.batch_size;
        fleet.rolling_update.abort_on_failure = sc.abort_on_failure;
        const RollingUpdate update = rolling_update(fleet, "2.0.0", sc.skip_health, script.remote());
        EXPECT_EQ(settled(script.events()), sc.events);
        std::vector<std::pair<std::string, bool>> got;
        // Results are compared unsorted: they come in node order even though the updates of a
        // batch may finish in another.
        for (const auto& r : update.results) got.emplace_back(r.node_id, r.success);
        EXPECT_EQ(got, sc.results);
        // The enabled nodes are passed along because a node that was never updated has no result,
        // and comparing the two lists is how it can be named. An empty optional means the command
        // ends successfully.
        EXPECT_EQ(update_failure(update, enabled_nodes(fleet)), sc.failure);
    }
}

// Both nodes end up failed but for different reasons, and each result must name the first thing
// that went wrong on that node.
TEST(RollingUpdate, HealthFailureIsAFailedResultAndAFailedUpdateKeepsItsOwnError) {
    Script script;
    // Node a updates without trouble and then reports unhealthy, so only the check can fail it.
    script.answer("a", "karvo health --json", {out(R"({"healthy": false})")});
    script.answer("b", "karvo update --version 2.0.0", {ConnectionError::timeout()});
    // Node b also fails its health check. With abort off that check really runs, and its failure
    // must not replace the error of the update.
    script.answer("b", "karvo health --json", {ConnectionError::timeout()});
    FleetConfig fleet = fleet_of({"a", "b"});
    fleet.rolling_update.batch_size = 2;
    fleet.rolling_update.abort_on_failure = false;
    fleet.rolling_update.health_check_retries = 0;  // one attempt, no pause
    const auto results = rolling_update(fleet, "2.0.0", false, script.remote()).results;
    ASSERT_EQ(results.size(), 2u);
    // The exit code 0 and the 5 ms are those of the update, which did succeed. The failed check
    // changes only the success flag and the error.
    EXPECT_EQ(results[0], (OperationResult{"a", false, "", "", 0, 5, "Health check failed after update"}));
    // "Timeout" is the update's own error, not the text for a failed health check.
    EXPECT_EQ(results[1], (OperationResult{"b", false, "", "", 1, 0, "Timeout"}));
    EXPECT_EQ(settled(script.events()),
              (std::vector<std::string>{"update a", "update b", "health a", "health b"}));
}

// Zero is a valid setting for both waits: the update goes on at once but still makes the pause
// calls, with a length of 0.
TEST(RollingUpdate, ZeroDelayAndZeroTimeout) {
    Script script;
    // The first check fails and the second succeeds, so exactly one health pause occurs.
    script.answer("a", "karvo health --json", {out("", 1), out(R"({"healthy": true})")});
    FleetConfig fleet = fleet_of({"a", "b"});
    fleet.rolling_update.batch_delay_secs = 0;
    fleet.rolling_update.health_check_timeout_secs = 0;
    rolling_update(fleet, "v2.0.0-rc1", false, script.remote());
    // The first pause lies between the two checks of node a, the second between the batches.
    // Batches hold one node by default, so nothing runs side by side and the events need no
    // sorting.
    EXPECT_EQ(script.events(),
              (std::vector<std::string>{"update a", "health a", "sleep 0.000000000", "health a",
                                        "sleep 0.000000000", "update b", "health b"}));
    // A delay of zero is printed in nanoseconds, any whole number of seconds with "s".
    EXPECT_EQ(batch_delay_text(0), "0ns");
    EXPECT_EQ(batch_delay_text(60), "60s");
}

// --- running at once -----------------------------------------------------------------------------

TEST(RunAtOnce, EveryTaskRunsAtTheSameTime) {
    // Large enough that a fan-out with a small fixed number of workers would fail the test.
    constexpr std::size_t N = 64;
    std::mutex m;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::atomic<std::size_t> saw_all{0};
    // The tasks form a meeting point: each one counts itself and waits until all have arrived. The
    // last to arrive finds the condition already true and its notification releases the others.
    // Waiting gives up the lock, which is what lets the remaining tasks in.
    run_at_once(N, [&](std::size_t) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Only possible when all N are running: one after the other, each would time out.
        if (cv.wait_for(lock, 20s, [&] { return arrived == N; })) ++saw_all;
    });
    EXPECT_EQ(saw_all, N);
}

// An exception in one task must neither stop the others nor get lost on its thread: it is thrown
// again in the caller after all tasks have ended.
TEST(RunAtOnce, AFailureComesBackOnceAllHaveEnded) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_at_once(8,
                             [&](std::size_t i) {
                                 ++ran;
                                 if (i == 3) throw std::runtime_error("x");
                             }),
                 std::runtime_error);
    // All eight ran, including those after index 3. The count can be read here because no task is
    // still running once the call has thrown.
    EXPECT_EQ(ran, 8);
}

// A host that gives fewer threads than tasks: the threads it gave share the tasks, each taking the
// next one when it is done with one. Each task here ends only once the next one has begun, which
// tasks run one after another on one thread (the calling thread's, while started threads sit
// idle) never see: the wait is a guard only. The fan-out's threads have small stacks.
TEST(RunAtOnce, TheThreadsTheHostGaveShareTheTasks) {
    constexpr std::size_t N = 12;
    // With one started thread and with three, so that sharing is tested at its smallest and with
    // several helpers.
    for (const unsigned allowed : {1u, 3u}) {
        SCOPED_TRACE(allowed);
        // Lives for one round of the loop, so each round runs under its own limit.
        const test_support::ThreadStartsLimited limited(allowed);
        std::mutex m;
        std::condition_variable cv;
        std::vector<bool> begun(N, false);
        std::size_t saw_next = 0;
        std::set<std::thread::id> threads;
        std::size_t largest_stack = 0;
        const std::thread::id caller = std::this_thread::get_id();
        // With two threads, one takes task 0 and waits while the other begins task 1, which frees
        // the first to take task 2, and so on. At least two threads must therefore be at work all
        // the time, or a wait runs into its time limit.
        run_at_once(N, [&](std::size_t i) {
            std::size_t stack = 0;
            // The calling thread is left out of the measurement, since its stack was not chosen by
            // the fan-out.
            if (std::this_thread::get_id() != caller) {
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &stack);
                    // Reading a running thread's attributes fills an object that has to be
                    // destroyed again, or what it holds would leak with every task.
                    pthread_attr_destroy(&attr);
                }
            }
            std::unique_lock lock(m);
            largest_stack = std::max(largest_stack, stack);
            threads.insert(std::this_thread::get_id());
            // The task announces itself before it waits. In the opposite order the previous task
            // would be held up until this one was done waiting.
            begun[i] = true;
            cv.notify_all();
            // The last task has no successor and counts at once. The conversion to bool is needed
            // because the vector hands out a proxy object and not a real bool.
            if (i + 1 == N || cv.wait_for(lock, 20s, [&] { return bool(begun[i + 1]); })) ++saw_next;
        });
        EXPECT_EQ(saw_next, N);
        EXPECT_GE(threads.size(), 2u);
        // The calling thread works too, so one more than the allowed number of started threads may
        // appear, but no more.
        EXPECT_LE(threads.size(), allowed + 1);
        // Guards the next check: a size still at 0 would mean that no started thread was measured,
        // and the upper bound would then pass without proving anything.
        EXPECT_GT(largest_stack, 0u);
        EXPECT_LT(largest_stack, std::size_t{1} << 20);  // not the platform's 8 MiB
    }
    // No thread at all: the calling thread runs every task, once each, in order.
    const test_support::ThreadStartsLimited none(0);
    // No lock is needed here, because with no started threads the calling thread is the only one
    // that writes.
    std::vector<std::size_t> order;
    run_at_once(5, [&](std::size_t i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// A node whose work runs out of memory (its task throws std::bad_alloc) is that node's error, and
// the other nodes' records stand: at once with a thread each, on the threads a host gave, in turn,
// and probed one by one.
TEST(RunAtOnce, ANodeOutOfMemoryIsThatNodesErrorAndTheReportStands) {
    // Throws before any answer is given, as if memory ran out while node b's work was being
    // prepared. Every other node gets a normal answer.
    const auto short_for_b = [](const SshConnection& c) {
        if (c.node().id == "b") throw std::bad_alloc();
    };
    // Written out by hand because a script can only return answers, not throw. The clock is the
    // real one, so durations of nodes that worked aren't compared.
    const Remote remote{
        [&](const SshConnection& c, const std::string& command, std::uint64_t) -> ExecuteResult {
            short_for_b(c);
            if (command == "echo ok") return out("ok\n");
            if (command == "karvo health --json") return out(R"({"healthy": true})");
            return out("");
        },
        [&](const SshConnection& c, const std::string&, OutputSink& output) -> RunResult {
            short_for_b(c);
            return as_run(out(c.node().id), output);
        },
        [] { return std::chrono::steady_clock::now(); }, [](const Pause&) {}};
    const FleetConfig fleet = fleet_of({"a", "b", "c"});
    // Has the same shape as a node that couldn't be reached: exit code 1, no output, no duration,
    // and the reason as its error.
    const OperationResult out_of_memory{"b", false, "", "", 1, 0, "out of memory"};
    // An empty value sets no limit, so each task can have its thread. With 1, a single started
    // thread and the caller share the three nodes, so the failure has to be caught for each task
    // and not once for a thread.
    for (const std::optional<unsigned> allowed : {std::optional<unsigned>{}, std::optional<unsigned>{1}}) {
        SCOPED_TRACE(allowed ? std::to_string(*allowed) : "no limit");
        const test_support::ThreadStartsLimited limited(allowed);
        const FleetStatus status = get_fleet_status(fleet, remote);
        ASSERT_EQ(status.nodes.size(), 3u);
        EXPECT_EQ(status.nodes[0].state, NodeState::Healthy);
        EXPECT_EQ(status.nodes[1].node_id, "b");
        EXPECT_EQ(status.nodes[1].state, NodeState::Unreachable);
        // The node counts as unreachable, but its error names the real cause and not the usual
        // text for a failed connection.
        EXPECT_EQ(status.nodes[1].error, "out of memory");
        EXPECT_EQ(status.nodes[2].state, NodeState::Healthy);
        EXPECT_EQ((std::vector<std::uint64_t>{status.healthy_nodes, status.unreachable_nodes}),
                  (std::vector<std::uint64_t>{2, 1}));

        // The same expectations hold for both ways of running a command, so a caller can switch
        // between them without handling errors differently.
        for (const bool parallel : {true, false}) {
            SCOPED_TRACE(parallel ? "parallel" : "in turn");
            const auto results = parallel ? execute_parallel(fleet.nodes, fleet.ssh, "x", remote)
                                          : execute_sequential(fleet.nodes, fleet.ssh, "x", remote);
            ASSERT_EQ(results.size(), 3u);
            EXPECT_TRUE(results[0].success);
            EXPECT_EQ(results[0].stdout_text.text(), "a");
            EXPECT_EQ(results[1], out_of_memory);
            EXPECT_TRUE(results[2].success);
            EXPECT_EQ(failed_nodes(results), std::vector<std::string>{"b"});
        }
    }
    // Pinging runs on the calling thread and doesn't depend on the limits above. Its result has no
    // error field, so node b simply shows as not reachable.
    const auto pings = ping_nodes(fleet, remote);
    ASSERT_EQ(pings.size(), 3u);
    EXPECT_EQ((std::vector<bool>{pings[0].reachable, pings[1].reachable, pings[2].reachable}),
              (std::vector<bool>{true, false, true}));
}

TEST(ExecuteParallel, ResultsInNodeOrderWhateverFinishesFirst) {
    std::vector<NodeConfig> nodes;
    // The number in the id is read back from a single character further down, so this scheme works
    // for at most ten nodes.
    for (int i = 0; i < 6; ++i) nodes.push_back({"n" + std::to_string(i), "h"});
    // Each node ends only once the next one has: the last finishes first, the first last. The wait
    // is a guard only: a fan-out that runs one node at a time never sees the next one end.
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    // The place at which each node finished, counted from 0; -1 means it is still running and is
    // what the waiting node looks at.
    std::vector<int> finish_rank(nodes.size(), -1);
    Remote remote{
        [](const SshConnection&, const std::string&, std::uint64_t) -> ExecuteResult { return out(""); },
        [&](const SshConnection& c, const std::string&, OutputSink& output) -> RunResult {
            const std::size_t i = static_cast<std::size_t>(c.node().id[1] - '0');
            std::unique_lock lock(mutex);
            // Node i waits for node i + 1, and the last node waits for nobody. That forces the
            // order n5, n4, down to n0.
            if (i + 1 < finish_rank.size()) cv.wait_for(lock, 20s, [&] { return finish_rank[i + 1] >= 0; });
            // The rank is stored under the lock and before the notification, so the node woken by
            // it finds the value it waits for.
            finish_rank[i] = finished++;
            cv.notify_all();
            return as_run(out(c.node().id), output);
        },
        [] { return std::chrono::steady_clock::now(); }, [](const Pause&) {}};
    const auto results = execute_parallel(nodes, SshDefaults{}, "x", remote);
    // Each node prints its own id, so a result stored in the wrong place is noticed.
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(results[i].stdout_text.text(), nodes[i].id);
    // Confirms that the nodes really finished in reverse. Without this check, results in node
    // order could also come from nodes that ran in order.
    EXPECT_EQ(finish_rank[5], 0);
}

// --- what the operator's commands print, kept ----------------------------------------------------

std::string joined(const KeptStream& stream, std::size_t piece_bytes, bool text, bool* whole_characters = nullptr) {
    // Reads a stream back in pieces of at most the given size, either as raw bytes or as decoded
    // text, and joins them.
    std::string all;
    const auto take = [&](std::string_view piece) {
        // The flag is only ever cleared, so the caller sets it to true first. Each decoded piece
        // must be valid on its own: a report writes pieces separately and must not emit half a
        // character.
        if (whole_characters && !is_valid_utf8(piece)) *whole_characters = false;
        all += piece;
    };
    if (text)
        stream.for_each_text_piece(take, piece_bytes);
    else
        stream.for_each_piece(take, piece_bytes);
    return all;
}

// A node's first bytes (both streams) stay in memory, the rest of each stream goes to a spool of its
// own; read back in pieces, and decoded piece by piece, the bytes and the text are the whole's.
TEST(KeptOutput, TheWholeInOrderAcrossMemoryAndSpool) {
    // The memory threshold and the piece size are chosen per row so that characters are cut by
    // one, by the other or by both.
    struct Case {
        const char* label;
        std::size_t memory;
        std::vector<std::pair<bool, std::string>> arrivals;  // standard error?, bytes
        std::size_t piece;                                   // read back in pieces of this size
    };
    // In the second row the threshold of 5 falls after "abcd" and the first byte of a two-byte
    // character. In the interleaved row a character of each stream continues after bytes of the
    // other, so decoding must follow each stream by itself. Some literals are split in two because
    // a hex escape would otherwise swallow following letters such as "f" or "e".
    const Case cases[] = {
        {"all in memory", 64, {{false, "out\n"}, {true, "err\n"}, {false, "more\n"}}, 2},
        {"a two-byte character across the threshold", 5, {{false, "abcd\xc3\xa9" "fgh"}}, 4},
        {"a four-byte character across a read piece", 2, {{false, "ab"}, {false, "x\xf0\x9f\x98\x80yz"}}, 3},
        {"an invalid byte across the threshold", 3, {{false, "ab\xe2\x82"}, {false, "Z\xff\x80q"}}, 2},
        {"a sequence cut at the end of the output", 1, {{false, "ab\xe2\x82"}}, 3},
        {"both streams interleaved past the threshold", 4,
         {{false, "o1\xc3"}, {true, "\xa9" "e1"}, {false, "\xa9" "o2"}, {true, "e2\xf4"}, {false, "o3"}}, 1},
        {"nothing in memory", 0, {{true, "\xe2\x82\xac\xe2\x82"}, {true, "\xac" "!"}}, 1},
    };
    // The spools are made in this folder, so looking into it at the end shows whether any of them
    // left a name behind.
    test_support::ScratchDir tmp("karvo-kept");
    const test_support::ScopedVariable in_tmp("TMPDIR", tmp.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        KeptOutput kept(c.memory);
        std::string out, err;
        for (const auto& [is_stderr, bytes] : c.arrivals) {
            // True tells the sender to go on. It has to stay true when the output moves from
            // memory to the spool.
            EXPECT_TRUE(kept.keep(is_stderr, bytes));
            (is_stderr ? err : out) += bytes;
        }
        EXPECT_EQ(kept.failure("cmd"), std::nullopt);
        for (const auto& [stream, bytes] : {std::pair{&kept.out(), out}, std::pair{&kept.err(), err}}) {
            // The size counts raw bytes, not characters and not the longer text that replacing
            // invalid bytes can produce.
            EXPECT_EQ(stream->size(), bytes.size());
            EXPECT_EQ(joined(*stream, c.piece, false), bytes);
            bool whole = true;
            // Decoding in pieces must equal decoding everything at once. The difference would show
            // at a cut: a character split between two pieces must not turn into replacement marks.
            EXPECT_EQ(joined(*stream, c.piece, true, &whole), utf8_lossy(bytes));
            EXPECT_TRUE(whole);
            EXPECT_EQ(stream->text(), utf8_lossy(bytes));
            // Equality depends on the bytes alone: a stream that is partly in a spool equals one
            // built from a string.
            EXPECT_EQ(*stream, KeptStream(bytes));
        }
        // The reports read a spooled result as they read one kept in memory.
        const OperationResult spooled{"n", false, kept.out(), kept.err(), 3, 7, {}};
        // The same result with its output given as plain strings, as the reference for all three
        // reports.
        const OperationResult in_memory{"n", false, out, err, 3, 7, {}};
        EXPECT_EQ(results_json({spooled}), results_json({in_memory}));
        EXPECT_EQ(exec_pieces({spooled}), exec_pieces({in_memory}));
        EXPECT_EQ(update_text({spooled}), update_text({in_memory}));
    }
    // The spools have no names: nothing is left to remove, whatever ends karvo.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The calling process in a mount namespace of its own, `folder` bound over itself (read-only when
// so asked). Nothing when it worked, else why not.
std::string bound(const std::filesystem::path& folder, bool read_only) {
    // The namespace keeps the mounts inside this process. Marking everything private comes before
    // the bind, because mounts could otherwise spread to the parent's namespace. Binding the
    // folder over itself makes it a mount of its own, so it can become read-only without touching
    // the file system around it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("no private bind mount here: ") + std::strerror(errno);
    // Read-only takes a second call, since the kernel ignores that flag when the bind is first
    // made. Remounting together with the bind flag changes this one mount only.
    if (read_only &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::string("cannot bind read-only: ") + std::strerror(errno);
    return "";
}

std::string became_nobody() {
    // The order matters: groups first, then the group id, and the user id last, because giving up
    // root also gives up the right to change the other two. Setting the real, effective and saved
    // ids leaves no way back to root.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                   ::setresuid(65534, 65534, 65534) == 0
               ? ""
               : "cannot become nobody";
}

// Where no spool can be made, the output stays in memory, in order, both streams together within
// the cap (lowered here); past it the rest is dropped and the failure names the folder. Beside each
// such TMPDIR, its legal neighbour spools, past the cap too.
TEST(KeptOutput, ASpoolThatCannotBeMadeKeepsTheOutputInMemory) {
    // Without root the binds and the change of user would fail, and the test would report those
    // failures and not the behaviour it is about.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind folders and to become nobody";
    test_support::ScratchDir tmp("karvo-kept");
    const std::filesystem::path base = tmp.path();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);  // nobody passes through
    std::filesystem::create_directory(base / "folder");
    // A regular file in the place of a folder: the path exists, but nothing can be created below
    // it.
    std::ofstream(base / "a-file") << "x";
    std::filesystem::create_directory(base / "nobodys");
    // Owned by user 65534, so that the process can still make a spool after it has given up root.
    ASSERT_EQ(::chown((base / "nobodys").c_str(), 65534, 65534), 0);
    // Pairs a folder setting with the change the child makes to itself first. The cause is the
    // exact system error expected in the message.
    struct Case {
        const char* label;
        std::filesystem::path tmpdir;
        std::function<std::string()> become;  // in the child, before anything is kept
        const char* cause;                    // why no spool; nullptr: it spools
    };
    const auto as_is = [] { return std::string(); };
    // The first four rows can't spool and differ only in the reason; the last three use similar
    // folders where spooling works. That rules out the bind itself or the change of user as the
    // cause of a failure.
    const Case cases[] = {
        {"missing", base / "missing", as_is, "No such file or directory (os error 2)"},
        {"a file", base / "a-file", as_is, "Not a directory (os error 20)"},
        {"a read-only bind", base / "folder", [&] { return bound(base / "folder", true); },
         "Read-only file system (os error 30)"},
        {"root's folder, for nobody", base / "folder", became_nobody, "Permission denied (os error 13)"},
        {"a folder", base / "folder", as_is, nullptr},
        {"a writable bind", base / "folder", [&] { return bound(base / "folder", false); }, nullptr},
        {"nobody's own folder, for nobody", base / "nobodys", became_nobody, nullptr},
    };
    // Four bytes before the spool would begin, sixteen in memory at most without one.
    const std::vector<std::pair<bool, std::string>> within = {
        {false, "abc"}, {true, "defgh"}, {false, "ijk\xc3"}, {true, "lm"}, {false, "\xa9"}};
    // These add up to 3 + 8 + 5 + 1 = 17 bytes, one more than the 16 allowed in memory. The list
    // above has 3 + 5 + 4 + 2 + 1 = 15, which is beyond the 4 bytes where a spool begins but still
    // fits, and it splits a two-byte character around some standard error.
    const std::vector<std::pair<bool, std::string>> past = {
        {false, "abc"}, {true, "defghijk"}, {false, "lmnop"}, {true, "q"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test_support::ScopedVariable in_tmp("TMPDIR", c.tmpdir.string());
        // Runs in a child process because a new mount namespace and a dropped user id can't be
        // undone; the parent has to stay root for the next row. Test macros in the child wouldn't
        // reach the parent's report, so failures travel back as text.
        const std::string wrong = test_support::child_answer([&]() -> std::string {
            // If the preparation fails, its reason becomes the answer. The row then fails with
            // that reason and doesn't pass without having tested anything.
            if (std::string why = c.become(); !why.empty()) return why;
            std::string wrong;
            // Collects every expectation that doesn't hold, so one run of the child reports all of
            // them.
            const auto expect = [&](bool holds, const std::string& what) {
                if (!holds) wrong += what + "; ";
            };
            for (const auto* arrivals : {&within, &past}) {
                // Four bytes are kept before a spool is tried, and sixteen are the most that
                // memory takes when there is none. Each list starts with a new object, so the
                // overflow of one can't affect the other.
                KeptOutput kept(4, 16);
                std::string out, err;
                for (const auto& [is_stderr, bytes] : *arrivals) {
                    // Keeping goes on saying yes even after the cap is passed. The command on the
                    // node isn't cut short; the loss is reported at the end.
                    expect(kept.keep(is_stderr, bytes), "keep said stop");
                    (is_stderr ? err : out) += bytes;
                }
                // Only both together lose output: too many bytes and no spool. Where a spool
                // works, the same 17 bytes must come back whole.
                if (arrivals == &past && c.cause) {
                    expect(kept.failure("make all") ==
                               "make all: output could not be kept: cannot make a spool file in " +
                                   c.tmpdir.string() + ": " + c.cause,
                           "past the cap: " + kept.failure("make all").value_or("(kept)"));
                    // After the failure neither stream holds anything, not even the bytes that had
                    // fitted, so a partial output can't be taken for the full one.
                    expect(kept.out().empty() && kept.err().empty(), "past the cap, something kept");
                } else {
                    expect(!kept.failure("make all"), kept.failure("make all").value_or(""));
                    // Compared stream by stream, so bytes that were kept but put into the wrong
                    // stream are noticed too.
                    expect(kept.out() == KeptStream(out) && kept.err() == KeptStream(err),
                           "kept " + kept.out().text() + " / " + kept.err().text());
                    // The character whose second byte arrived after some standard error must be
                    // decoded as one character.
                    expect(kept.out().text() == utf8_lossy(out), "text " + kept.out().text());
                }
            }
            return wrong;
        });
        EXPECT_EQ(wrong, "");
    }
    // The spools have no names: nothing is left in the folders.
    EXPECT_TRUE(std::filesystem::is_empty(base / "folder"));
    // Checked for this folder as well, since here the spool was made by a process that was no
    // longer root.
    EXPECT_TRUE(std::filesystem::is_empty(base / "nobodys"));
}

// Written piece by piece, the results read byte for byte as the house's JSON writer prints them.
TEST(ResultsJson, AsTheJsonWriterPrintsThem) {
    // All ASCII characters except NUL, so each control character and everything JSON must escape
    // passes through the piecewise writer.
    std::string every_byte;
    for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
    // The second string of the first result holds characters of two, three and four bytes. The
    // second result has invalid and cut-off sequences plus control characters, also in the error,
    // which isn't a kept stream and may take another path through the writer.
    const std::vector<OperationResult> results = {
        {"a \"quoted\" \\ id", true, every_byte, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 0, 12, {}},
        {"b", false, "bad \xff\xfe bytes \xe2\x82", "\x1b[31m\x7f\xc2\x85", 1, 0, "Timeout \x01"},
    };
    Json expected = Json::array();
    // Builds the same document through the general writer from decoded text, because JSON can't
    // hold invalid UTF-8.
    for (const auto& r : results)
        expected.push_back(Json{{"node_id", r.node_id},
                                {"success", r.success},
                                {"stdout", r.stdout_text.text()},
                                {"stderr", r.stderr_text.text()},
                                {"exit_code", r.exit_code},
                                {"duration_ms", r.duration_ms},
                                {"error", json_opt(r.error)}});
    EXPECT_EQ(results_json(results), to_pretty_json(expected));
    EXPECT_EQ(results_json({}), to_pretty_json(Json::array()));
}

// --- the report texts ----------------------------------------------------------------------------

SystemTime at(const char* rfc3339_text) { return *parse_rfc3339(rfc3339_text); }

TEST(Dashboard, Golden) {
    // One node for each state. The second has no role and no figures, so every empty column must
    // show "-", and the third has a name wider than its column.
    std::vector<NodeStatus> nodes = {
        {"validator-01",
         "10.0.0.1",
         NodeState::Healthy,
         "validator",
         1234567,
         12,
         5.5,
         {},
         {},
         "2d 3h",
         "1.0"},
        {"prover-01", "10.0.0.2", NodeState::Unhealthy, {}, {}, {}, {}, {}, {}, {}, {}, "boom"},
        {"a-node-with-a-very-long-name", "10.0.0.3", NodeState::Unreachable, "rpc"},
    };
    // The totals are counted from the nodes' states and aren't passed in, so they can't disagree
    // with the list.
    const FleetStatus s = FleetStatus::of("prod", nodes, at("2026-03-01T09:30:05.123456789Z"));
    // The name of 28 characters exceeds its column of 20 and pushes the rest of the line to the
    // right: names are never shortened, since a cut one might not identify the node. One healthy
    // node of three gives 33.3%. The time is shown in whole seconds.
    EXPECT_EQ(render_dashboard(s),
              "Fleet: prod\n"
              "Timestamp: 2026-03-01 09:30:05 UTC\n"
              "\n"
              "Nodes: 3 total | 1 healthy | 1 unhealthy | 1 unreachable\n"
              "Health: 33.3%\n"
              "\n"
              "NODE                 STATUS       ROLE            BLOCK    PEERS   UPTIME\n"
              "------------------------------------------------------------------------------\n"
              "validator-01         ✓ healthy    validator     1234567       12    2d 3h\n"
              "prover-01            ✗ unhealthy  -                   -        -        -\n"
              "a-node-with-a-very-long-name ? unreachable rpc                 -        -        -\n");
    // The JSON keeps all nine decimals that the dashboard drops. The cut at 50 characters ends
    // just after the timestamp's comma.
    EXPECT_EQ(to_pretty_json(s.to_json()).substr(0, 50),
              "{\n  \"timestamp\": \"2026-03-01T09:30:05.123456789Z\",");

    const FleetStatus two_of_three = FleetStatus::of(
        "p",
        {{"a", "h", NodeState::Healthy}, {"b", "h", NodeState::Healthy}, {"c", "h", NodeState::Unhealthy}},
        at("2026-03-01T09:30:05Z"));
    // Two of three is 66.67, so 66.7% shows that the share is rounded and not cut off.
    EXPECT_NE(render_dashboard(two_of_three).find("Health: 66.7%\n"), std::string::npos);
    EXPECT_EQ(to_pretty_json(two_of_three.to_json()).substr(0, 40),
              "{\n  \"timestamp\": \"2026-03-01T09:30:05Z\",");
}

// A fleet without nodes would divide zero by zero; it counts as fully healthy, 100.0%, and the
// table still prints its heading.
TEST(Dashboard, EmptyFleet) {
    const FleetStatus s = FleetStatus::of("default", {}, at("2026-03-01T09:30:05Z"));
    EXPECT_EQ(render_dashboard(s),
              "Fleet: default\n"
              "Timestamp: 2026-03-01 09:30:05 UTC\n"
              "\n"
              "Nodes: 0 total | 0 healthy | 0 unhealthy | 0 unreachable\n"
              "Health: 100.0%\n"
              "\n"
              "NODE                 STATUS       ROLE            BLOCK    PEERS   UPTIME\n"
              "------------------------------------------------------------------------------\n");
    EXPECT_EQ(to_pretty_json(s.to_json()),
              "{\n  \"timestamp\": \"2026-03-01T09:30:05Z\",\n  \"fleet_name\": \"default\",\n  "
              "\"total_nodes\": 0,\n"
              "  \"healthy_nodes\": 0,\n  \"unhealthy_nodes\": 0,\n  \"unreachable_nodes\": 0,\n  \"nodes\": "
              "[]\n}");
}

TEST(PingReport, Golden) {
    // Columns are padded by characters and not by bytes: "nœud-02" has 7 characters in 8 bytes and
    // still lines up with "node-01". Latency is printed for the unreachable node as well.
    EXPECT_EQ(render_ping({{"node-01", "192.168.1.10", true, 42}, {"nœud-02", "host-é", false, 30001}}),
              "✓ node-01              192.168.1.10                   42ms\n"
              "✗ nœud-02              host-é                         30001ms\n"
              "\n"
              "1/2 nodes reachable\n");
    // With no pings the blank line and the summary remain, so the output is never empty.
    EXPECT_EQ(render_ping({}), "\n0/0 nodes reachable\n");
}

TEST(ExecReport, Golden) {
    // A success whose output lacks a final newline, a failure with output on both streams, and a
    // node that was never reached.
    const std::vector<OperationResult> results = {
        {"a", true, "word", "", 0, 10, {}},
        {"b", false, "line\n", "bad thing", 3, 12, {}},
        {"c", false, "", "", 1, 0, "Timeout"},
    };
    // Standard output passes through untouched, so "word" without a newline is followed directly
    // by "Exit code: 0". Standard error does get a newline added. A node with an error shows that
    // error and no exit code, because no command ended there.
    EXPECT_EQ(exec_pieces(results),
              (std::vector<OutputPiece>{
                  {false, "═══ a ═══\nwordExit code: 0\n\n═══ b ═══\nline\n"},
                  {true, "bad thing\n"},
                  {false, "Exit code: 3\n\n═══ c ═══\nError: Timeout\n\nSummary: 1 succeeded, 2 failed\n"},
              }));
    // Without nodes there is no blank line before the summary.
    EXPECT_EQ(exec_pieces({}), (std::vector<OutputPiece>{{false, "Summary: 0 succeeded, 0 failed\n"}}));
    // The id and an error are escaped; what the command printed passes through as it is.
    EXPECT_EQ(exec_pieces({{"n\x1b", false, "raw\x1b\n", "", 1, 0, {}}, {"m", false, "", "", 1, 0, "Io: \x07"}}),
              (std::vector<OutputPiece>{{false,
                                         "═══ n\\u{1b} ═══\nraw\x1b\nExit code: 1\n\n═══ m ═══\nError: Io: \\u{7}\n\n"
                                         "Summary: 0 succeeded, 2 failed\n"}}));
    // Names every node without success, whether its command failed or it was never reached.
    EXPECT_EQ(failed_nodes(results), (std::vector<std::string>{"b", "c"}));
}

TEST(UpdateReport, Golden) {
    // A successful node shows only its time, and its output is left out. A failed one shows its
    // error if it has one, otherwise what it wrote to standard error, indented. That text keeps
    // its own newline and the report adds another, which is where the blank line after it comes
    // from.
    EXPECT_EQ(update_text({
                  {"a", true, "updated\n", "", 0, 1500, {}},
                  {"b", false, "", "", 0, 900, "Health check failed after update"},
                  {"c", false, "", "no such release\n", 1, 30, {}},
              }),
              "✓ a (1500ms)\n"
              "✗ b (900ms)\n"
              "  Error: Health check failed after update\n"
              "✗ c (30ms)\n"
              "  no such release\n\n"
              "\n"
              "Rolling update complete: 1 succeeded, 2 failed\n");
    // The blank line before the summary is printed even when nothing precedes it.
    EXPECT_EQ(update_text({}), "\nRolling update complete: 0 succeeded, 0 failed\n");
    // The id and what the far side said, escaped; its lines kept.
    EXPECT_EQ(update_text({{"n\x1b[2J", false, "", "bad\x07\nline\n", 1, 5, {}}}),
              "✗ n\\u{1b}[2J (5ms)\n  bad\\u{7}\nline\n\n\nRolling update complete: 0 succeeded, 1 failed\n");
}

}  // namespace
}  // namespace karvo::fleet
