#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/run_flag.hpp"
#include "ha/child.hpp"
#include "ha/error.hpp"
#include "scratch.hpp"

namespace karvo::ha {
namespace {

using namespace std::chrono_literals;

// A program still running at its limit is an Io failure that says so: killed by SIGKILL, its
// status and empty standard error would tell a caller nothing.
TEST(HaChild, APastItsLimitIsAnIoErrorThatSaysWhy) {
    try {
        run_child({"sh", "-c", "echo partial >&2; exec sleep 30"}, 200ms);
        FAIL() << "no error";
    } catch (const HaError& e) {
        EXPECT_EQ(
            e.message(),
            "IO error: sh -c 'echo partial >&2; exec sleep 30' did not finish within 200 ms and was stopped");
        EXPECT_EQ(e.causes().size(), 1u);
    }
    const ChildResult quick = run_child({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
    EXPECT_FALSE(quick.success());
    EXPECT_EQ(quick.out, "out\n");
    EXPECT_EQ(quick.err, "err\n");
}

// What run_child gave, in one text: its answer or its failure.
std::string outcome_of(const Command& cmd) {
    try {
        const ChildResult r = run_child(cmd);
        return r.status.to_string() + (r.stopped ? " stopped" : "") + "\nout: " + r.out + "\nerr: " + r.err;
    } catch (const HaError& e) {
        return "failed: " + e.message();
    }
}

// The sync's children start by fork and exec rather than posix_spawn: everything else of a child
// is as it was, from the streams and the exit status to the failures before the program runs.
TEST(HaChild, AChildThatEndsWithKarvoRunsAsAnyOther) {
    test_support::ScratchDir scratch;
    const std::filesystem::path plain = scratch.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho never\n";
    ::chmod(plain.c_str(), 0644);
    std::ofstream(scratch.path() / "lock");
    const int lock = ::open((scratch.path() / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 3);
    RunFlag stop;
    stop.set();
    stop.clear();  // readable: a stop asked for before the child starts
    // Which descriptors the shell holds: the standard three, and the lock where it is passed.
    const std::string fds =
        "n=0; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n + 1)); done";
    const std::string group = "read -r pid _ _ _ pgrp _ < /proc/$$/stat; [ $pid = $pgrp ] && echo leads";
    const Command cases[] = {
        {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}},
        {.argv = {"sh", "-c", "cat; echo \"$KARVO_CHILD_TEST\"; pwd"},
         .stdin_data = "fed\n",
         .env = {{"KARVO_CHILD_TEST", "set"}},
         .cwd = scratch.path().string()},
        {.argv = {"sh", "-c", "kill -9 $$"}},
        {.argv = {"sh", "-c", group}, .timeout = 30s},
        {.argv = {"sh", "-c", fds}},
        {.argv = {"sh", "-c", "exec sleep 30"}, .timeout = 100ms},
        {.argv = {"sh", "-c", "exec sleep 30"}, .stop_fd = stop.wake_fd()},
        {.argv = {"karvo-no-such-program"}},
        {.argv = {plain.string()}},
        {.argv = {"sh"}, .cwd = (scratch.path() / "missing").string()},
    };
    for (const Command& c : cases) {
        SCOPED_TRACE(c.argv.back());
        Command forked = c;
        forked.ends_with_karvo = true;
        Command passing = c;
        passing.pass_fd = lock;
        const std::string spawned = outcome_of(c);
        EXPECT_EQ(outcome_of(forked), spawned);
        if (c.argv.back() == fds) {
            EXPECT_EQ(spawned, "exit status: 0\nout: 0\n1\n2\n\nerr: ");
            EXPECT_EQ(outcome_of(passing),
                      "exit status: 0\nout: 0\n1\n2\n" + std::to_string(lock) + "\n\nerr: ");
        } else {
            EXPECT_EQ(outcome_of(passing), spawned);
        }
    }
    EXPECT_EQ(outcome_of(cases[1]),
              "exit status: 0\nout: fed\nset\n" + scratch.path().string() + "\n\nerr: ");
    EXPECT_EQ(outcome_of(cases[3]), "exit status: 0\nout: leads\n\nerr: ");
    EXPECT_EQ(outcome_of(cases[7]), "failed: IO error: No such file or directory (os error 2)");
    EXPECT_EQ(outcome_of(cases[8]), "failed: IO error: Permission denied (os error 13)");
    ::close(lock);
}

bool lock_is_free(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// Waits (many seconds at most) for `file` to hold a line.
pid_t pid_in(const std::filesystem::path& file) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// A karvo killed with SIGKILL takes the child with it, while whatever the child started lives on
// with the lock it was passed: held until the last process of the run has gone. This test process
// stands in for init (a subreaper), so that it reaps the orphans and learns how they ended.
TEST(HaChild, AChildEndsWithAKilledKarvoAndItsRunHoldsTheLock) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ends with karvo" : "a plain child");
        test_support::ScratchDir scratch;
        const std::filesystem::path lock_file = scratch.path() / "lock";
        const std::filesystem::path child = scratch.path() / "child.pid";
        const std::filesystem::path grandchild = scratch.path() / "grandchild.pid";
        std::ofstream{lock_file};
        const std::string script =
            "sleep 600 & echo $! > " + grandchild.string() + "; echo $$ > " + child.string() + "; wait";
        const pid_t karvo = ::fork();
        ASSERT_GE(karvo, 0);
        if (karvo == 0) {
            const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
            try {
                run_child(Command{
                    .argv = {"sh", "-c", script}, .stop_fd = -1, .ends_with_karvo = ends, .pass_fd = fd});
            } catch (...) {
            }
            ::_exit(3);
        }
        const pid_t sh = pid_in(child);
        const pid_t sleeper = pid_in(grandchild);
        ASSERT_GT(sh, 0);
        ASSERT_GT(sleeper, 0);
        ASSERT_EQ(::kill(karvo, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(karvo, &status, 0), karvo);
        if (ends) {
            // The orphan comes to this process; it was ended by the signal, not by anyone here.
            ASSERT_EQ(::waitpid(sh, &status, 0), sh);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_EQ(::waitpid(sh, &status, WNOHANG), 0) << "the plain child ended with karvo";
        }
        EXPECT_FALSE(lock_is_free(lock_file));
        // Each reaped here once it has ended: the shell first, whose end hands its child over.
        if (!ends) {
            ::kill(sh, SIGKILL);
            ::waitpid(sh, &status, 0);
        }
        ::kill(sleeper, SIGKILL);
        ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
        EXPECT_TRUE(lock_is_free(lock_file));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace karvo::ha
