#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/process.hpp"

namespace karvo {
namespace {

Output sh(const std::string& script) { return run({"sh", "-c", script}); }

TEST(BaseProcess, ExitCodesAndSignals) {
    Output ok = sh("printf out; printf err >&2");
    EXPECT_TRUE(ok.status.success());
    EXPECT_EQ(ok.out, "out");
    EXPECT_EQ(ok.err, "err");
    EXPECT_EQ(ok.status.to_string(), "exit status: 0");

    Output three = sh("exit 3");
    EXPECT_FALSE(three.status.success());
    EXPECT_EQ(three.status.code(), 3);
    EXPECT_EQ(three.status.to_string(), "exit status: 3");

    Output killed = sh("kill -9 $$");
    EXPECT_EQ(killed.status.code(), std::nullopt);
    EXPECT_EQ(killed.status.signal(), 9);
    EXPECT_EQ(killed.status.to_string(), "signal: 9 (SIGKILL)");

    EXPECT_EQ(ExitStatus::signaled(15).to_string(), "signal: 15 (SIGTERM)");
    EXPECT_EQ(ExitStatus::signaled(64).to_string(), "signal: 64");
}

TEST(BaseProcess, LargeOutputOnBothStreamsAndStdin) {
    // stderr is filled first: a runner that read stdout to its end before stderr would hang here.
    Output o = sh("head -c 3000000 /dev/zero >&2; head -c 4000000 /dev/zero; head -c 1000 /dev/zero >&2");
    EXPECT_TRUE(o.status.success());
    EXPECT_EQ(o.out.size(), 4000000u);
    EXPECT_EQ(o.err.size(), 3001000u);

    // cat writes back while it is still being fed: both pipes fill up at once.
    std::string input(5000000, 'x');
    for (std::size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>('a' + i % 26);
    Command cmd{.argv = {"cat"}, .stdin_data = input};
    Output echoed = run(cmd);
    EXPECT_TRUE(echoed.status.success());
    EXPECT_TRUE(echoed.out == input);
}

TEST(BaseProcess, StdinIsDevNullUnlessGiven) {
    EXPECT_EQ(run({"readlink", "/proc/self/fd/0"}).out, "/dev/null\n");
    Command empty{.argv = {"cat"}, .stdin_data = std::string()};
    EXPECT_EQ(run(empty).out, "");
    // A child that stops reading early must not take the parent down with SIGPIPE.
    Command early{.argv = {"head", "-c", "1"}, .stdin_data = std::string(2000000, 'y')};
    Output o = run(early);
    EXPECT_EQ(o.out, "y");
}

TEST(BaseProcess, TimeoutKillsTheChild) {
    Command cmd{.argv = {"sh", "-c", "printf started; exec sleep 30"}, .timeout = std::chrono::milliseconds(200)};
    Output o = run(cmd);
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(o.status.signal(), SIGKILL);
    EXPECT_EQ(o.out, "started");
    Command quick{.argv = {"true"}, .timeout = std::chrono::milliseconds(60000)};
    EXPECT_FALSE(run(quick).timed_out);
}

TEST(BaseProcess, StreamingHandsOnEveryByteAndKeepsStderr) {
    std::string seen;
    std::size_t pieces = 0;
    Output o = run_streaming(
        Command{.argv = {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo oops >&2; exit 3"}},
        [&](std::string_view piece) {
            seen.append(piece);
            ++pieces;
        });
    EXPECT_EQ(o.status.code(), 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "oops\n");
    EXPECT_EQ(seen, std::string(3000000, 'x'));
    EXPECT_GT(pieces, 1u);

    // What the receiver throws ends the child and leaves the call.
    EXPECT_THROW(run_streaming(Command{.argv = {"sh", "-c", "echo a; exec sleep 30"}},
                               [](std::string_view) { throw IoError::custom("stop"); }),
                 IoError);
}

// A runaway writer is killed once the two streams together pass the limit, however it writes; what
// is streamed to a receiver is not kept and so is not limited.
TEST(BaseProcess, CaptureLimitEndsARunawayChild) {
    const std::string limit_mib = std::to_string(CAPTURE_LIMIT >> 20);
    const std::string exact = "head -c " + std::to_string(CAPTURE_LIMIT) + " /dev/zero";
    struct Case {
        const char* name;
        std::string script;
    };
    const Case over[] = {
        {"stdout without end", "exec yes"},
        {"stderr without end", "exec yes >&2"},
        {"both streams, each under the limit", exact + " >&2; exec yes"},
        {"one byte over", exact + "; printf x >&2"},
        // The child is killed; a grandchild that keeps the pipe open is not waited for.
        {"a grandchild writing", "yes & exec sleep 30"},
    };
    for (const Case& c : over) {
        SCOPED_TRACE(c.name);
        try {
            run({"sh", "-c", c.script});
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "sh: output larger than " + limit_mib + " MiB");
            EXPECT_EQ(e.raw_os_error(), std::nullopt);
        }
    }

    Output at_limit = sh(exact);
    EXPECT_TRUE(at_limit.status.success());
    EXPECT_EQ(at_limit.out.size(), CAPTURE_LIMIT);

    std::size_t streamed = 0;
    Output o = run_streaming(Command{.argv = {"sh", "-c", exact + "; " + exact + "; echo done >&2"}},
                             [&](std::string_view piece) { streamed += piece.size(); });
    EXPECT_TRUE(o.status.success());
    EXPECT_EQ(streamed, 2 * CAPTURE_LIMIT);
    EXPECT_EQ(o.err, "done\n");
    EXPECT_THROW(run_streaming(Command{.argv = {"sh", "-c", "exec yes >&2"}}, [](std::string_view) {}), IoError);
}

TEST(BaseProcess, MissingProgramIsIoError) {
    for (const char* program : {"karvo-no-such-program", "/nonexistent/prog"}) {
        try {
            run({program});
            ADD_FAILURE() << program << " started";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
            EXPECT_EQ(e.raw_os_error(), 2);
        }
    }
    Command bad_cwd{.argv = {"true"}, .cwd = "/nonexistent-karvo-dir"};
    EXPECT_THROW(run(bad_cwd), IoError);
}

TEST(BaseProcess, EnvironmentAndWorkingDirectory) {
    setenv("KARVO_TEST_INHERITED", "kept", 1);
    setenv("KARVO_TEST_REPLACED", "old", 1);
    Command cmd{.argv = {"sh", "-c",
                         "printf '%s|%s|%s|' \"$KARVO_TEST_INHERITED\" \"$KARVO_TEST_REPLACED\" \"$KARVO_TEST_NEW\";"
                         " env | grep -c '^KARVO_TEST_REPLACED='; pwd"},
                .env = {{"KARVO_TEST_REPLACED", "new"}, {"KARVO_TEST_NEW", "a b"}},
                .cwd = "/proc"};
    EXPECT_EQ(run(cmd).out, "kept|new|a b|1\n/proc\n");
    unsetenv("KARVO_TEST_INHERITED");
    unsetenv("KARVO_TEST_REPLACED");
}

TEST(BaseProcess, NoInheritedDescriptors) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    Output o = sh("ls /proc/$$/fd");
    ::close(fd);
    EXPECT_EQ(o.out, "0\n1\n2\n");
}

TEST(BaseProcess, RunInherit) {
    EXPECT_EQ(run_inherit(Command{.argv = {"sh", "-c", "exit 4"}}).code(), 4);
    EXPECT_EQ(run_inherit(Command{.argv = {"sh", "-c", "kill -INT $$"}}).signal(), SIGINT);
    EXPECT_THROW(run_inherit(Command{.argv = {"karvo-no-such-program"}}), IoError);
}

TEST(BaseProcess, RunInteractiveTellsATerminalInterruptFromOneForTheChildOnly) {
    struct Case {
        const char* script;
        bool interrupted;
    };
    // A terminal's Ctrl+C reaches karvo and the child alike; `kill -INT <child>` only the child.
    // The parent survives its own SIGINT, and the child gets the default action back.
    const Case cases[] = {
        {"kill -INT $$", false},
        {"kill -INT $PPID; kill -INT $$", true},
        {"kill -INT $PPID; exit 0", true},
    };
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    ASSERT_NE(before.sa_handler, SIG_IGN) << "run with SIGINT ignored: nothing to tell apart";
    for (const Case& c : cases) {
        const InteractiveExit exit = run_interactive(Command{.argv = {"sh", "-c", c.script}});
        EXPECT_EQ(exit.interrupted, c.interrupted) << c.script;
        if (std::string_view(c.script).ends_with("$$")) {
            EXPECT_EQ(exit.status.signal(), SIGINT) << c.script;
        }
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, before.sa_handler) << "SIGINT is handled as before afterwards";
    }
}

TEST(BaseProcess, DisplayArgv) {
    EXPECT_EQ(display_argv({"systemctl", "start", "karvo-node@a_1.service", "--user=x,y"}),
              "systemctl start karvo-node@a_1.service --user=x,y");
    EXPECT_EQ(display_argv({"echo", "", "a b", "it's", "$HOME", "*"}), "echo '' 'a b' 'it'\\''s' '$HOME' '*'");
}

}  // namespace
}  // namespace karvo
