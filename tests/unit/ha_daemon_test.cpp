// The HA daemon's parts that are values or calls: the load figures of a heartbeat, the rsync
// command lines, one round of the continuous sync against fakes, and the pieces of the status
// report. The sockets, threads and real peers are in tests/e2e/test_ha_daemon.py.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanup.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/run_flag.hpp"
#include "cli/commands/ha.hpp"
#include "fixture_tree.hpp"
#include "ha/host_load.hpp"
#include "ha/manager.hpp"
#include "ha/peer_heard.hpp"
#include "ha/promotion.hpp"
#include "ha/sync.hpp"
#include "ha_support.hpp"
#include "thread_starts.hpp"
#include "ui/style.hpp"

namespace karvo::ha {
namespace {

using Calls = std::vector<std::vector<std::string>>;

class HostLoadTree : public karvo::testing::FixtureTree {};

TEST_F(HostLoadTree, FiguresFromOneReading) {
    put("/proc/meminfo", "MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    6000000 kB\n");
    put("/proc/stat", "cpu  300 0 100 500 100 0 0 0 0 0\ncpu0 300 0 100 500 100 0 0 0 0 0\n");
    const HostLoad load = read_host_load(host::Reader(root_));
    EXPECT_FLOAT_EQ(load.memory_percent, 25.0f);
    EXPECT_FLOAT_EQ(load.cpu_percent, 40.0f);  // busy 400 of 1000 ticks since boot

    // A total of 0 and a missing file give figures that JSON writes as null.
    put("/proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
    std::filesystem::remove(root_ / "proc/stat");
    const HostLoad none = read_host_load(host::Reader(root_));
    EXPECT_TRUE(std::isnan(none.memory_percent));
    EXPECT_TRUE(std::isnan(none.cpu_percent));
    NodeHealth h;
    h.memory_percent = none.memory_percent;
    EXPECT_TRUE(h.to_json()["memory_percent"].is_null());
}

HaConfig slave_config() {
    HaConfig c;
    c.pair = {"p", HaRole::Slave, "v1"};
    c.master = {"192.0.2.1", 2222, "karvo", "/keys/id"};
    c.slave = {"192.0.2.2", 22, "karvo", "/other"};
    return c;
}

// What a run whose entries name no keys says of the node's keys folder: with neither a runtime file
// nor a node folder under /var/lib/karvo on the test host, the data folder's (HOME is /home/op).
const std::string kNoSpareKey =
    " WARN no sync entry covers node v1's keys folder /home/op/.ossinet/v1/keys: the standby holds no spare "
    "key\n";

class SyncTest : public testing::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        setenv("HOME", "/home/op", 1);
        use_fakes({"rsync", "systemctl", "curl"});
    }
    std::filesystem::path state() const { return dir() / "state"; }
    std::filesystem::path marker() const { return state() / "v1.promoted"; }
    // What one round logs at `level` and above.
    std::string logged_round(const HaConfig& c, SyncShared& shared, log::Level level) const {
        unsetenv("KARVO_LOG");
        setenv("NO_COLOR", "1", 1);
        log::init(level);
        ::testing::internal::CaptureStderr();
        continuous_sync_round(
            c, shared, [](const std::string&, std::uint16_t) -> std::uint64_t { return 0; }, marker());
        std::string logged = ::testing::internal::GetCapturedStderr();
        log::init(log::Level::Off);
        unsetenv("NO_COLOR");
        return logged;
    }
    bool rsync_ran() const {
        for (const auto& call : calls())
            if (call[0] == "rsync") return true;
        return false;
    }
};

// A silent peer holds no sync: ssh gives up on a connection or its keep-alives, rsync on a transfer
// that moves nothing for a minute.
TEST_F(SyncTest, RsyncCommandLines) {
    const std::string kAlive = " -o ConnectTimeout=5 -o ServerAliveInterval=15 -o ServerAliveCountMax=4";
    NodeConnectionConfig peer = slave_config().master;
    EXPECT_EQ(rsync_argv(peer, "/var/lib/karvo/v1/ledger", false),
              (std::vector<std::string>{"rsync", "-az", "--delete", "--timeout=60", "--update", "-e",
                                        "ssh -p 2222 -i /keys/id -o BatchMode=yes" + kAlive, "--info=progress2",
                                        "karvo@192.0.2.1:/var/lib/karvo/v1/ledger", "/var/lib/karvo/v1/"}));
    EXPECT_EQ(rsync_argv(peer, "data", true),
              (std::vector<std::string>{"rsync", "-az", "--delete", "--timeout=60", "-e",
                                        "ssh -p 2222 -i /keys/id -o BatchMode=yes" + kAlive, "--info=progress2",
                                        "karvo@192.0.2.1:data", "./"}));

    const std::pair<const char*, std::string> keys[] = {
        {"~/.ssh/id_ed25519", "ssh -p 2222 -i /home/op/.ssh/id_ed25519 -o BatchMode=yes" + kAlive},
        {"/my keys/id", "ssh -p 2222 -i '/my keys/id' -o BatchMode=yes" + kAlive},
        {"/o'brien/id", "ssh -p 2222 -i '/o''brien/id' -o BatchMode=yes" + kAlive},
        {"/q\"/id", "ssh -p 2222 -i '/q\"/id' -o BatchMode=yes" + kAlive},
        {"~other/id", "ssh -p 2222 -i ~other/id -o BatchMode=yes" + kAlive},
    };
    for (const auto& [key, shell] : keys) {
        peer.ssh_key = key;
        EXPECT_EQ(rsync_remote_shell(peer), shell) << key;
    }

    EXPECT_EQ(local_sync_path("/var/lib/karvo/{node_id}/{node_id}", "v1"), "/var/lib/karvo/v1/v1");
    EXPECT_EQ(local_sync_path("~/.karvo/config.toml", "v1"), "/home/op/.karvo/config.toml");
    EXPECT_EQ(local_sync_path("~op/x", "v1"), "~op/x");
}

TEST_F(SyncTest, ARunStopsAtTheFirstFailingPath) {
    HaConfig c = slave_config();
    const auto root = dir() / "data";
    c.sync.paths = {(root / "a").string(), (root / "{node_id}/b").string(), (root / "c").string()};
    answer("systemctl", "inactive\n", "", 0);
    // The second path fails as rsync fails for a path the peer lacks.
    write(dir() / "scenario/rsync/2/stderr",
          "rsync: change_dir \"/x\" failed: No such file or directory (2)\n");
    write(dir() / "scenario/rsync/2/status", "23\n");
    SyncManager sync(c, state());
    try {
        sync.run_sync_command(true);
        ADD_FAILURE() << "no failure";
    } catch (const HaError& e) {
        EXPECT_EQ(e.kind(), HaError::Kind::SyncFailed);
        EXPECT_EQ(e.message(), "Sync failed: rsync failed for " + (root / "v1/b").string() +
                                   ": rsync: change_dir \"/x\" failed: No such file or directory (2)\n");
    }
    const Calls calls = this->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "show", "karvo-v1.service",
                                                  "--property=ActiveState", "--value"}));
    EXPECT_EQ(calls[1].back(), root.string() + "/");
    EXPECT_EQ(calls[2].back(), (root / "v1").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(root / "v1"));  // parents made before rsync runs
    EXPECT_EQ(sync.last_sync(), std::nullopt);
}

// A round skips rsync unless systemd says the node is stopped; only a stopped node's round runs it.
TEST_F(SyncTest, ARoundRunsRsyncOnlyUnderANodeKnownToBeStopped) {
    HaConfig c = slave_config();
    c.sync.paths = {(dir() / "x").string()};
    const std::string show = "systemctl show karvo-v1.service --property=ActiveState --value";
    const std::string unknown = " WARN Sync skipped: cannot tell whether karvo-v1 is running on this host: ";
    const std::string running = " WARN Sync skipped: karvo-v1 is running on this host\n";
    const std::pair<std::string, std::string> cases[] = {
        {"echo active", running},
        {"echo activating", running},
        {"echo 'Failed to connect to bus' >&2; exit 1",
         unknown + show + " failed (exit status: 1): Failed to connect to bus\n"},
        {"exec sleep 60", unknown + show + " did not finish within 10 s and was stopped\n"},
        {"echo inactive", kNoSpareKey},
        {"echo failed", kNoSpareKey},
    };
    unsetenv("KARVO_LOG");
    setenv("NO_COLOR", "1", 1);
    log::init(log::Level::Warn);
    for (const auto& [answer, warning] : cases) {
        SCOPED_TRACE(answer);
        std::filesystem::remove(dir() / "calls.log");
        write(dir() / "scenario/systemctl/handler", "#!/bin/sh\n" + answer + "\n");
        std::filesystem::permissions(dir() / "scenario/systemctl/handler", std::filesystem::perms::owner_all);
        SyncShared shared;
        ::testing::internal::CaptureStderr();
        continuous_sync_round(
            c, shared, [](const std::string&, std::uint16_t) -> std::uint64_t { return 9; }, marker());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
        EXPECT_EQ(rsync_ran(), warning == kNoSpareKey);
        EXPECT_EQ(shared.last_sync.get().has_value(), warning == kNoSpareKey);
    }
    log::init(log::Level::Off);
    unsetenv("NO_COLOR");
}

TEST_F(SyncTest, TheCustomMethodRunsOnceVerbatim) {
    HaConfig c = slave_config();
    const auto marker = dir() / "ran";
    c.sync.method = SyncMethod::custom_command("echo '{node_id}' >> " + marker.string());
    answer("systemctl", "active\n", "", 0);  // the running-node check belongs to rsync
    SyncManager(c, state()).run_sync_command(false);
    EXPECT_EQ(read(marker), "{node_id}\n");
    // What the command carries is its own: a round says that no entry carries the keys.
    SyncShared shared;
    EXPECT_EQ(logged_round(c, shared, log::Level::Warn), kNoSpareKey);
    EXPECT_EQ(read(marker), "{node_id}\n{node_id}\n");

    c.sync.method = SyncMethod::custom_command("echo out; echo err >&2; exit 3");
    try {
        SyncManager(c, state()).run_sync_command(true);
        ADD_FAILURE() << "no failure";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(), "Sync failed: Custom sync command failed: err\n");
    }
}

TEST_F(SyncTest, ARoundRecordsTheLag) {
    HaConfig c = slave_config();
    c.sync.paths = {(dir() / "x").string()};
    answer("systemctl", "inactive\n", "", 0);
    struct Case {
        std::map<std::string, std::optional<std::uint64_t>> heights;  // absent: the query fails
        std::uint64_t lag;
    };
    const Case cases[] = {
        {{{"127.0.0.1", std::nullopt}, {"192.0.2.1", 1500}}, 1500},  // local node down
        {{{"127.0.0.1", 1600}, {"192.0.2.1", 1500}}, 0},             // the peer behind
        {{{"127.0.0.1", 1490}, {"192.0.2.1", 1500}}, 10},
        {{{"127.0.0.1", 5}, {"192.0.2.1", std::nullopt}}, 0},
    };
    for (const Case& k : cases) {
        SyncShared shared;
        std::vector<std::pair<std::string, std::uint16_t>> asked;
        continuous_sync_round(
            c, shared,
            [&](const std::string& host, std::uint16_t port) -> std::uint64_t {
                asked.emplace_back(host, port);
                const auto h = k.heights.at(host);
                if (!h) throw HaError::network("Failed to query block height: down");
                return *h;
            },
            marker());
        EXPECT_EQ(shared.sync_lag.get(), k.lag);
        EXPECT_NE(shared.last_sync.get(), std::nullopt);
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", 3030},
                                                                             {"192.0.2.1", 3030}}));
    }

    // A failed run keeps the records and asks no height.
    answer("rsync", "", "ssh: connect to host 192.0.2.1 port 2222: No route to host\n", 255);
    SyncShared shared;
    shared.sync_lag.set(7);
    continuous_sync_round(
        c, shared,
        [](const std::string&, std::uint16_t) -> std::uint64_t {
            ADD_FAILURE() << "height asked";
            return 0;
        },
        marker());
    EXPECT_EQ(shared.sync_lag.get(), 7u);
    EXPECT_EQ(shared.last_sync.get(), std::nullopt);
}

TEST_F(SyncTest, TheContinuousSyncStartsOnceAndNeverOnAMaster) {
    HaConfig c = slave_config();
    c.sync.paths = {};
    c.sync.interval_secs = 3600;
    answer("systemctl", "inactive\n", "", 0);
    SyncManager sync(c, state());
    try {
        sync.start_continuous_sync(HaRole::Master);
        ADD_FAILURE() << "started on a master";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(), "Not in expected state: expected slave, got master");
    }
    EXPECT_FALSE(sync.has_task());
    sync.set_height_query([](const std::string&, std::uint16_t) -> std::uint64_t { return 0; });
    sync.start_continuous_sync(HaRole::Slave);
    sync.start_continuous_sync(HaRole::Slave);
    EXPECT_TRUE(sync.has_task());
    // The first round runs at once (nothing to pull); then the task sleeps for an hour, and the stop
    // wakes it rather than waiting that out.
    for (int i = 0; i < 3000 && !sync.last_sync(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(sync.last_sync(), std::nullopt);
    sync.stop_continuous_sync();
    EXPECT_FALSE(sync.has_task());

    // A master demoted in memory (the file still says master) may start the task, whose rounds
    // pull nothing: the data it keeps may be newer than its peer's.
    c.pair.role = HaRole::Master;
    c.sync.paths = {(dir() / "x").string()};
    unsetenv("KARVO_LOG");
    setenv("NO_COLOR", "1", 1);
    log::init(log::Level::Warn);
    ::testing::internal::CaptureStderr();
    {
        const auto own_state = dir() / "demoted";
        SyncManager demoted(c, own_state);
        demoted.set_height_query([](const std::string&, std::uint16_t) -> std::uint64_t { return 0; });
        demoted.start_continuous_sync(HaRole::Slave);
        EXPECT_TRUE(demoted.has_task());
        // The round has begun once it made the sync lock's folder; the stop waits for its end.
        for (int i = 0; i < 3000 && !std::filesystem::exists(own_state); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        demoted.stop_continuous_sync();
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    log::init(log::Level::Off);
    unsetenv("NO_COLOR");
    EXPECT_EQ(logged, " WARN Sync skipped: ha.toml names this host the master; only the slave pulls\n");
    EXPECT_FALSE(rsync_ran());
}

// Every sync run holds the sync lock and pulls nothing while a promotion marker stands.
// What a run started and what left its group (a daemon the custom command forked) holds the sync
// lock as the run did, on the same lock file: the next run, and a promotion, meet it there.
TEST_F(SyncTest, WhatARunLeftBehindKeepsTheSyncLock) {
    HaConfig c = slave_config();
    const auto pid_file = dir() / "escaped.pid";
    for (const bool escapes : {false, true}) {
        SCOPED_TRACE(escapes ? "a process that left the group" : "a run that ended whole");
        c.sync.method = SyncMethod::custom_command(
            escapes ? "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file.string()
                    : "true");
        SyncManager(c, state()).run_sync_command(false);
        EXPECT_TRUE(std::filesystem::exists(lock_file_for(marker())));
        std::optional<FileLock> next = try_sync_lock(marker());
        EXPECT_EQ(next.has_value(), !escapes);
        if (!escapes) continue;
        const pid_t escaped = std::stoi(read(pid_file));
        ::kill(escaped, SIGKILL);
        // Not this process's child: gone once its descriptors are.
        for (int i = 0; i < 3000 && !next; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            next = try_sync_lock(marker());
        }
        EXPECT_TRUE(next.has_value());
    }
}

TEST_F(SyncTest, NothingIsPulledWhilePromotedOrLocked) {
    HaConfig c = slave_config();
    c.sync.paths = {(dir() / "x").string()};
    answer("systemctl", "inactive\n", "", 0);
    const std::string promoted =
        "this host was promoted to master at 2026-12-15T20:14:26Z; pulling would replace "
        "its newer data (remove " +
        marker().string() + " once it is the slave again)";
    unsetenv("KARVO_LOG");
    setenv("NO_COLOR", "1", 1);
    log::init(log::Level::Warn);
    const auto round = [&] {
        SyncShared shared;
        ::testing::internal::CaptureStderr();
        continuous_sync_round(
            c, shared, [](const std::string&, std::uint16_t) -> std::uint64_t { return 0; }, marker());
        EXPECT_FALSE(shared.last_sync.get().has_value());
        return ::testing::internal::GetCapturedStderr();
    };
    const auto command = [&] {
        try {
            SyncManager(c, state()).run_sync_command(false);
        } catch (const HaError& e) {
            return e.message();
        }
        return std::string("pulled");
    };

    {
        // Another run holds the lock: the round does not wait for it.
        std::filesystem::create_directories(state());
        const FileLock held = FileLock::take(marker());
        EXPECT_EQ(round(),
                  " WARN Sync skipped: another karvo run holds " + lock_file_for(marker()).string() + "\n");
    }
    write(marker(), "2026-12-15T20:14:26Z\n");
    EXPECT_EQ(round(), " WARN Sync skipped: " + promoted + "\n");
    EXPECT_EQ(command(), "Sync failed: " + promoted);
    // The operator's way back: the marker removed, the runs pull again.
    std::filesystem::remove(marker());
    EXPECT_EQ(command(), "pulled");
    log::init(log::Level::Off);
    unsetenv("NO_COLOR");
}

// A marker that appears while a run pulls stops its child, as the daemon's stop does.
TEST_F(SyncTest, TheMarkerStopsARunUnderWay) {
    HaConfig c = slave_config();
    const auto started = dir() / "started";
    c.sync.method = SyncMethod::custom_command("touch " + started.string() + "; exec sleep 600");
    std::optional<std::string> failure;
    std::thread run([&] {
        try {
            SyncManager(c, state()).run_sync_command(false);
            failure = "pulled";
        } catch (const HaError& e) {
            failure = e.message();
        }
    });
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool began = std::filesystem::exists(started);
    // Taken once the run lets go of the sync lock, which it does only when its child has ended.
    const PromotionMarker promoting = PromotionMarker::take(marker());
    run.join();
    ASSERT_TRUE(began);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->starts_with("Sync failed: this host was promoted to master at ")) << *failure;
}

// A marker or a stop that came before the watch stops the run at once, and one that comes between
// two children keeps the next from starting at all.
TEST_F(SyncTest, NoChildStartsOnceTheMarkerCame) {
    const auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    SafeDir::open_state_folder(state());
    {
        const MarkerWatch quiet(marker());
        EXPECT_FALSE(readable(quiet.stop_fd()));
        RunFlag daemon;
        daemon.set();
        daemon.clear();  // the daemon's stop, already asked for
        const MarkerWatch stopping(marker(), daemon.wake_fd());
        EXPECT_TRUE(readable(stopping.stop_fd()));
    }
    write(marker(), "2026-12-15T20:14:26Z\n");
    EXPECT_TRUE(readable(MarkerWatch(marker()).stop_fd()));
    std::filesystem::remove(marker());

    // The first path's rsync is the promotion: it writes the marker, and the second never runs.
    HaConfig c = slave_config();
    c.sync.paths = {(dir() / "a").string(), (dir() / "b").string()};
    write(dir() / "scenario/systemctl/handler", "#!/bin/sh\necho inactive\n");
    write(dir() / "scenario/rsync/handler",
          "#!/bin/sh\necho 2026-12-15T20:14:26Z > " + marker().string() + "\n");
    for (const char* prog : {"systemctl", "rsync"})
        std::filesystem::permissions(dir() / "scenario" / prog / "handler",
                                     std::filesystem::perms::owner_all);
    SyncShared shared;
    EXPECT_EQ(logged_round(c, shared, log::Level::Info), kNoSpareKey + " INFO Sync run stopped\n");
    int rsyncs = 0;
    for (const auto& call : calls()) rsyncs += call[0] == "rsync";
    EXPECT_EQ(rsyncs, 1);
    EXPECT_FALSE(shared.last_sync.get().has_value());
}

// A daemon whose tasks cannot all start fails its start with the refusal (exit 1), whichever task
// it was, and stops those that did start.
TEST_F(SyncTest, ADaemonTaskThatCannotStartFailsTheStart) {
    answer("systemctl", "inactive\n", "", 0);
    // Settled first: the signal watch would take a thread of its own at the first child.
    watch_end_signals();
    HaConfig c = slave_config();
    c.heartbeat.port = 0;
    c.sync.paths = {(dir() / "x").string()};
    const std::string refused = "cannot start a thread: " + test_support::kThreadRefused;
    // Threads given, in the order the daemon starts them: the sender, the receiver, the sync.
    for (unsigned allowed : {0u, 1u, 2u}) {
        std::string error;
        {
            HaManager m(c, HaPaths{dir() / "keepalived", state(), dir() / "run"});
            const test_support::ThreadStartsLimited limited(allowed);
            try {
                m.start();
                ADD_FAILURE() << "started with " << allowed;
            } catch (const HaError& e) {
                error = e.message();
            } catch (const IoError& e) {
                error = e.message();
            }
        }
        EXPECT_TRUE(error.ends_with(refused)) << allowed << ": " << error;
    }
}

// A watch that cannot be had (no thread to give) pulls nothing and ends neither the daemon's task
// nor `ha sync` otherwise than by a failure of its own.
TEST_F(SyncTest, AWatchThatCannotStartPullsNothing) {
    HaConfig c = slave_config();
    c.sync.paths = {(dir() / "x").string()};
    answer("systemctl", "inactive\n", "", 0);
    const std::string why = "cannot watch for " + marker().string() +
                            ": cannot start a thread: Resource temporarily unavailable (os error 11)";
    const test_support::ThreadStartsLimited none(0);
    SyncShared shared;
    EXPECT_EQ(logged_round(c, shared, log::Level::Warn), " WARN Sync skipped: " + why + "\n");
    try {
        SyncManager(c, state()).run_sync_command(false);
        ADD_FAILURE() << "pulled";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(), "Sync failed: " + why);
    }
    EXPECT_FALSE(rsync_ran());
    EXPECT_FALSE(shared.last_sync.get().has_value());
}

// An entry that reaches the node's keys folder leaves it out of its transfer, whatever name leads
// there and whether or not it is made yet; the set travels on its own.
TEST_F(SyncTest, AnEntryThatReachesTheKeysFolderLeavesItOut) {
    const auto lib = dir() / "lib";
    const auto node = lib / "v1";
    const auto keys = node / "keys";
    std::filesystem::create_directories(keys);
    std::filesystem::create_directories(node / "ledger");
    std::filesystem::create_directory_symlink(node, lib / "v1link");
    write(node / "config.toml", "");
    const auto odd = lib / "odd" / "k*s[1]";
    struct Row {
        const char* name;
        std::string entry;
        std::filesystem::path keys;
        std::optional<KeysPlace> place;
    };
    const Row rows[] = {
        {"the keys folder", keys.string(), keys, KeysPlace{keys.string(), ""}},
        {"the keys folder with a slash", keys.string() + "/", keys, KeysPlace{keys.string(), ""}},
        {"the node's folder", node.string(), keys, KeysPlace{keys.string(), "/v1/keys"}},
        {"the node's folder with a slash", node.string() + "/", keys, KeysPlace{keys.string(), "/keys"}},
        {"the node's folder by root's link", (lib / "v1link").string(), keys,
         KeysPlace{(lib / "v1link" / "keys").string(), "/v1link/keys"}},
        {"not made yet", (lib / "v2").string(), lib / "v2" / "keys",
         KeysPlace{(lib / "v2" / "keys").string(), "/v2/keys"}},
        {"a name rsync would read as a pattern", (lib / "odd").string(), odd,
         KeysPlace{odd.string(), "/odd/k\\*s\\[1]"}},
        {"an entry beside the keys", (node / "ledger").string(), keys, std::nullopt},
        {"a file", (node / "config.toml").string(), keys, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(keys_place(r.entry, r.keys), r.place);
    }
    const NodeConnectionConfig peer = slave_config().master;
    const std::string shell = rsync_remote_shell(peer);
    EXPECT_EQ(rsync_argv(peer, node.string(), false, "/v1/keys"),
              (std::vector<std::string>{"rsync", "-az", "--delete", "--timeout=60", "--update", "-e", shell,
                                        "--info=progress2", "--exclude=/v1/keys", "karvo@192.0.2.1:" + node.string(),
                                        lib.string() + "/"}));
    const std::string as_owner = "--rsync-path=" + rsync_path_as_owner(keys.string());
    const std::vector<std::string> head{
        "--chmod=D700,F600", "--timeout=60", "--max-size=4194304", "-e", shell, as_owner};
    const auto pull = [&](const char* links, std::vector<std::string> filters) {
        std::vector<std::string> argv{"rsync", links};
        argv.insert(argv.end(), head.begin(), head.end());
        argv.insert(argv.end(), filters.begin(), filters.end());
        argv.insert(argv.end(), {"karvo@192.0.2.1:" + keys.string() + "/", "/tmp/staging/"});
        return argv;
    };
    EXPECT_EQ(rsync_key_set_argv(peer, keys.string(), "/tmp/staging"),
              pull("-rl", {"--filter=- /*.replaced-*", "--filter=- /.*.karvo-*",
                           "--filter=- /.karvo-temporary", "--filter=+ /*/", "--filter=- /*/**"}));
    EXPECT_EQ(
        rsync_key_set_argv(peer, keys.string(), "/tmp/staging", {"validator.key", "k*"}),
        pull("-rL", {"--filter=- /*/**", "--filter=+ /validator.key", "--filter=+ /k\\*", "--filter=- /*"}));
    EXPECT_EQ(rsync_key_subfolders_argv(peer, keys.string(), true, "/tmp/left-out"),
              (std::vector<std::string>{"rsync", "-az", "--delete", "--timeout=60", "-e", shell, as_owner,
                                        "--info=progress2", "--from0", "--exclude-from=/tmp/left-out",
                                        "--filter=+ /*/", "--filter=- /*",
                                        "karvo@192.0.2.1:" + keys.string() + "/", "./"}));
}

// The entry `ha init` writes for the keys names the default folder: it stands for the folder the
// node reads wherever that lies, and an entry beneath the keys folder carries nothing of it.
TEST_F(SyncTest, TheDefaultKeysEntryStandsForTheNodesKeysFolder) {
    const auto lib = dir() / "lib";
    const auto node = lib / "v1";
    const auto fallback = node / "keys";
    const auto custom = dir() / "srv" / "v1keys";
    std::filesystem::create_directories(fallback);
    std::filesystem::create_directories(custom);
    std::filesystem::create_directory_symlink(custom, lib / "custom-link");
    struct Row {
        const char* name;
        std::string entry;
        std::filesystem::path keys;
        std::optional<KeysPlace> place;
        bool inside = false;
    };
    const Row rows[] = {
        {"the default entry, the default layout", fallback.string(), fallback,
         KeysPlace{fallback.string(), ""}},
        {"the default entry, a custom folder", fallback.string(), custom, KeysPlace{custom.string(), ""}},
        {"the node's folder, a custom folder", node.string(), custom, KeysPlace{custom.string(), "/v1/keys"}},
        {"above the node's folder, a custom folder", lib.string(), custom,
         KeysPlace{custom.string(), "/lib/v1/keys"}},
        {"the custom folder itself", custom.string(), custom, KeysPlace{custom.string(), ""}},
        {"the custom folder by root's link", (lib / "custom-link").string(), custom,
         KeysPlace{(lib / "custom-link").string(), ""}},
        {"no keys named", (node / "ledger").string(), custom, std::nullopt},
        {"a key of the default folder", (fallback / "validator.key").string(), fallback, std::nullopt, true},
        {"a folder beneath the custom folder", (custom / "sub").string() + "/", custom, std::nullopt, true},
        {"a key by root's link", (lib / "custom-link" / "validator.key").string(), custom, std::nullopt,
         true},
        // The default folder is no keys folder of a node that reads another one.
        {"a key of the default folder, a custom folder", (fallback / "validator.key").string(), custom,
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(lies_in_keys_folder(r.entry, r.keys), r.inside);
        if (!r.inside) {
            EXPECT_EQ(entry_keys_place(r.entry, r.keys, fallback), r.place);
        }
    }
}

// The master's side of a pull of the keys folder, as its login shell runs --rsync-path with rsync's
// own arguments after it: a root login walks to the folder as SafeDir walks and hands rsync the
// folder it reached, read as that folder's owner; any other login runs rsync as itself. rsync,
// setpriv and id are stand-ins that say what they were asked.
TEST_F(SyncTest, TheMastersKeysAreReadAsTheirFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user";
    const auto lib = dir() / "lib";
    const auto bin = dir() / "bin";
    const auto login = dir() / "login";  // a login other than root's
    for (const auto& d : {lib / "root", lib / "own", bin, login}) std::filesystem::create_directories(d);
    const auto script = [](const std::filesystem::path& p, const std::string& body) {
        write(p, "#!/bin/sh\n" + body);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    script(bin / "rsync", "echo \"rsync $(pwd -P) $*\"\n");
    script(bin / "setpriv", "echo \"setpriv $1 $2 $3\"; shift 4; exec \"$@\"\n");
    script(bin / "id", "echo 0\n");
    script(login / "id", "echo 1000\n");
    ASSERT_EQ(::chown((lib / "own").c_str(), 65534, 65534), 0);
    std::filesystem::create_directory_symlink(lib / "own", lib / "roots-link");
    std::filesystem::create_directory_symlink(lib / "root", lib / "theirs");
    ASSERT_EQ(::lchown((lib / "theirs").c_str(), 65534, 65534), 0);
    write(lib / "file", "");
    uid_t nobody_knows = 54321;
    while (::getpwuid(nobody_knows) != nullptr) ++nobody_knows;
    std::filesystem::create_directories(lib / "orphan");
    ASSERT_EQ(::chown((lib / "orphan").c_str(), nobody_knows, nobody_knows), 0);

    const std::string as_owner = "setpriv --reuid=65534 --regid=65534 --init-groups\n";
    const std::string own = (lib / "own").string();
    struct Row {
        const char* name;
        std::string folder;
        std::string out;
        std::string err;
        std::filesystem::path path = {};
    };
    const Row rows[] = {
        {"root's folder", (lib / "root").string(),
         "rsync " + (lib / "root").string() + " --server --sender -lr . ./\n", ""},
        {"the owner's folder", own, as_owner + "rsync " + own + " --server --sender -lr . ./\n", ""},
        {"root's link to it", (lib / "roots-link").string(),
         as_owner + "rsync " + own + " --server --sender -lr . ./\n", ""},
        {"up from root's link", (lib / "roots-link" / ".." / "own").string(),
         as_owner + "rsync " + own + " --server --sender -lr . ./\n", ""},
        {"another user's link", (lib / "theirs").string(), "",
         "karvo-keys: " + (lib / "theirs").string() + " is a symbolic link owned by another user\n"},
        {"no such folder", (lib / "none" / "keys").string(), "",
         "karvo-keys: \"" + (lib / "none" / "keys").string() + "\" failed: No such file or directory\n"},
        {"a file", (lib / "file").string(), "",
         "karvo-keys: \"" + (lib / "file").string() + "\" failed: Not a directory\n"},
        {"an owner with no account", (lib / "orphan").string(), "",
         fmt::format("karvo-keys: {} is owned by uid {}, who has no account here\n",
                     (lib / "orphan").string(), nobody_knows)},
        {"another login", (lib / "theirs").string(),
         "rsync " + dir().string() + " --server --sender -lr . " + (lib / "theirs").string() + "/\n", "",
         login},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path =
            (r.path.empty() ? bin : r.path).string() + ":" + bin.string() + ":/usr/bin:/bin";
        const Output o = run(
            Command{.argv = {"sh", "-c",
                             rsync_path_as_owner(r.folder) + " --server --sender -lr . " + r.folder + "/"},
                    .env = {{"PATH", path}},
                    .cwd = dir().string()});
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(o.status.success(), r.err.empty());
    }
}

TEST(HaStatusPieces, VipOwnershipComparesAddresses) {
    const std::string out =
        "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen "
        "1000\n"
        "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
        "    inet 10.0.0.10/24 brd 10.0.0.255 scope global eth0\n"
        "       valid_lft forever preferred_lft forever\n"
        "    inet 10.0.0.2 peer 10.0.0.3/32 scope global eth0\n"
        "    inet6 2001:db8::10/64 scope global\n"
        "    inet6 fe80::5054:ff:fe12:3456/64 scope link\n";
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.10", true},    {"10.0.0.1", false},      {"10.0.0.2", true},     {"10.0.0.3", false},
        {"2001:db8::10", true}, {"2001:DB8:0::10", true}, {"2001:db8::1", false}, {"52.54.0.12", false},
    };
    for (const auto& [address, owned] : cases)
        EXPECT_EQ(vip_in_ip_output(out, *IpAddress::parse(address)), owned) << address;
    EXPECT_FALSE(vip_in_ip_output("", IpAddress::v4(10, 0, 0, 10)));
}

TEST(HaStatusPieces, UptimeIsNeverNegative) {
    const SystemTime t0 = *parse_rfc3339("2026-01-01T00:00:00Z");
    EXPECT_EQ(whole_seconds_between(t0, t0 + std::chrono::milliseconds(2999)), 2u);
    EXPECT_EQ(whole_seconds_between(t0, t0 - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(whole_seconds_between(t0, t0), 0u);
}

TEST(HaStatusPieces, ANewManagerStartsNothing) {
    HaConfig c = slave_config();
    c.pair.role = HaRole::Master;
    const HaManager m(c);
    EXPECT_EQ(m.role, HaRole::Master);
    EXPECT_EQ(m.state, HaState::Normal);
    EXPECT_EQ(m.failover_count, 0u);
    EXPECT_EQ(m.last_failover, std::nullopt);
    EXPECT_FALSE(m.heartbeat_sender || m.heartbeat_receiver || m.sync.has_task());
    EXPECT_EQ(m.sync.config(), c);
    EXPECT_EQ(m.vip.config(), c);
}

// What a fresh manager never shows: the lines that depend on the daemon's records.
TEST(HaStatusPieces, TextLinesOfAFilledReport) {
    HaStatus s;
    s.pair_name = "pair-one\x1b[2J";  // as a hand-edited ha.toml may hold it
    s.local_role = HaRole::Slave;
    s.state = HaState::SplitBrain;
    s.local_health.services_running = true;
    s.remote_health.reachable = true;
    s.remote_health.last_heartbeat = *parse_rfc3339("2026-12-15T20:14:26.120Z");
    s.last_sync = *parse_rfc3339("2026-12-15T20:14:00Z");
    s.sync_lag = 19;
    s.uptime_secs = 3600;
    s.failover_count = 2;
    s.last_failover = *parse_rfc3339("2026-12-15T19:00:00.000005Z");

    ui::set_styling_for_tests(ui::Stream::Stdout, false);
    EXPECT_EQ(cli::ha_status_lines(s),
              (std::vector<std::string>{
                  "[HA] HA Pair: pair-one\\u{1b}[2J", "", "  Role: SLAVE", "  State: split-brain",
                  "  Last Sync: 2026-12-15 20:14:00 UTC", "  Sync Lag: 19 blocks", "",
                  "  Local Node:", "    Status: healthy", "", "  Remote Node:", "    Status: reachable",
                  "    Last Heartbeat: 2026-12-15 20:14:26.120 UTC", "", "  Uptime: 3600 seconds",
                  "  Failovers: 2", "  Last Failover: 2026-12-15 19:00:00.000005 UTC"}));

    // The lag in one colour as one word: green below 5, yellow to 19, red from 20.
    ui::set_styling_for_tests(ui::Stream::Stdout, true);
    const std::pair<std::uint64_t, const char*> lags[] = {{4, "\x1b[32m4 blocks\x1b[0m"},
                                                          {5, "\x1b[33m5 blocks\x1b[0m"},
                                                          {19, "\x1b[33m19 blocks\x1b[0m"},
                                                          {20, "\x1b[31m20 blocks\x1b[0m"}};
    for (const auto& [lag, painted] : lags) {
        s.sync_lag = lag;
        EXPECT_EQ(cli::ha_status_lines(s)[5], std::string("  Sync Lag: ") + painted);
    }
    EXPECT_EQ(cli::ha_status_lines(s)[2], "  Role: \x1b[33m\x1b[1mSLAVE\x1b[0m");
    EXPECT_EQ(cli::ha_status_lines(s)[11], "    Status: \x1b[32mreachable\x1b[0m");
    ui::set_styling_for_tests(ui::Stream::Stdout, std::nullopt);
}

}  // namespace
}  // namespace karvo::ha
