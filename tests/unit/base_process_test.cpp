#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cleanup.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/run_flag.hpp"
#include "scratch.hpp"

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

TEST(BaseProcess, TimeoutStopsTheChild) {
    // A limit of seconds: ample for the shell's first line however loaded the machine.
    Command cmd{.argv = {"sh", "-c", "printf started; exec sleep 30"}, .timeout = std::chrono::seconds(3)};
    Output o = run(cmd);
    EXPECT_TRUE(o.timed_out);
    EXPECT_FALSE(o.went_silent);
    EXPECT_EQ(o.status.signal(), SIGTERM);
    EXPECT_EQ(o.out, "started");
    // One that will not go is killed after its grace; what it printed on the way is kept.
    // Its limit leaves the shell ample time to set its trap first, however slow the machine.
    Command stubborn{.argv = {"sh", "-c", "trap 'echo term' TERM; echo up; while :; do sleep 0.05; done"},
                     .timeout = std::chrono::seconds(3)};
    o = run(stubborn);
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(o.status.signal(), SIGKILL);
    EXPECT_EQ(o.out, "up\nterm\n");
    Command quick{.argv = {"true"}, .timeout = std::chrono::milliseconds(60000)};
    EXPECT_FALSE(run(quick).timed_out);
}

// Whether a process still runs (a zombie that nobody has reaped yet does not).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A process killed is gone a moment later; the wait is bounded generously.
bool gone(pid_t pid) {
    for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

// A child with a limit leads a group of its own, and what it leaves running in it ends with it: at
// its limit, or at once when it ends, so that a program that finished is neither waited for to the
// limit nor reported as stopped there.
TEST(BaseProcess, WhatAChildLeavesRunningEndsWithItsGroup) {
    const test_support::ScratchDir scratch;
    const std::filesystem::path pids = scratch.path() / "pids";
    struct Case {
        const char* name;
        std::string script;
        bool timed_out;
        std::string out;
    };
    const std::string note = "echo $! >>" + pids.string() + "; ";
    const Case cases[] = {
        {"left behind by a program that ended", "sleep 300 & " + note + "echo done", false, "done\n"},
        {"one that ignores SIGTERM", "(trap '' TERM; exec sleep 300) & " + note + "echo done", false, "done\n"},
        {"one that holds no pipe", "sleep 300 >/dev/null 2>&1 & " + note + "echo done", false, "done\n"},
        {"the program itself hangs", "sleep 300 & " + note + "echo started; exec sleep 300", true, "started\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pids);
        const Output o = run({.argv = {"sh", "-c", c.script}, .timeout = std::chrono::seconds(c.timed_out ? 1 : 120)});
        EXPECT_EQ(o.timed_out, c.timed_out);
        EXPECT_EQ(o.out, c.out);
        if (!c.timed_out) {
            EXPECT_TRUE(o.status.success());
        }
        const std::vector<pid_t> left = pids_in(pids);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(gone(left[0])) << "pid " << left[0];
    }
    const Output group =
        run({.argv = {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"}, .timeout = std::chrono::seconds(60)});
    std::istringstream words(group.out);
    pid_t pgid = 0, pid = 0;
    words >> pgid >> pid;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
}

// Makes the calling process (a death test's child) a session leader with a pseudo-terminal as its
// controlling terminal, or without any.
void take_a_terminal(bool terminal) {
    if (::setsid() < 0) std::_Exit(2);
    if (terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(2);
        // The first terminal a session leader opens becomes its controlling terminal.
        if (::open(::ptsname(master), O_RDWR) < 0) std::_Exit(2);
    }
}

// A child that may ask on karvo's terminal (attended work, a child on the inherited streams, the
// asking of run_privileged) must be in the terminal's foreground group, karvo's; a child with a
// limit, or without a terminal, leads a group of its own, so that the whole of it ends at the limit.
TEST(BaseProcessDeathTest, OnlyWorkThatMayAskStaysInKarvosGroupWhileThereIsATerminal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto note_group = [](const std::filesystem::path& dir) {
        return "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat >" + (dir / "group").string() + "\n";
    };
    const test_support::DeathTestFolder folder("KARVO_UNIT_GROUP_DIR", [&](const std::filesystem::path& dir) {
        // run_privileged's sudo notes its group itself, whatever it is asked to run.
        for (const char* name : {"note-group", "sudo"}) {
            std::ofstream(dir / name) << note_group(dir);
            std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        }
    });
    const std::filesystem::path group = folder.path() / "group";
    const std::filesystem::path note = folder.path() / "note-group";
    const std::string path = folder.path().string() + ":/usr/bin:/bin";
    const auto limit = std::chrono::seconds(60);
    RunFlag flag;
    flag.set();
    struct Case {
        const char* name;
        std::function<void()> run;
        bool with_terminal;  // in karvo's group with a terminal (never without one)
    };
    const Case cases[] = {
        {"attended, captured", [&] { run(Command{.argv = {note.string()}}); }, true},
        {"attended, inherited", [&] { run_inherit({.argv = {note.string()}}); }, true},
        {"inherited, with a limit", [&] { run_inherit({.argv = {note.string()}, .timeout = limit}); }, true},
        {"captured, with a limit", [&] { run({.argv = {note.string()}, .timeout = limit}); }, false},
        {"captured, with a silence limit", [&] { run({.argv = {note.string()}, .silence = limit}); }, false},
        {"captured, with a stop descriptor", [&] { run({.argv = {note.string()}, .stop_fd = flag.wake_fd()}); },
         false},
        {"a limited privileged step", [&] { run_privileged({.argv = {"true"}, .timeout = limit}); }, false},
        {"a privileged step with a stop descriptor",
         [&] { run_privileged({.argv = {"true"}, .stop_fd = flag.wake_fd()}); }, false},
        {"attended privileged work", [&] { run_privileged({.argv = {"true"}}); }, true},
        {"attended privileged work, inherited", [&] { run_privileged_inherit({.argv = {"true"}}); }, true},
    };
    for (const Case& c : cases) {
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (terminal ? ", with a terminal" : ", without one"));
            // Exits 0 when the child ran in the caller's group.
            const auto in_callers_group = [&] {
                take_a_terminal(terminal);
                ::setenv("PATH", path.c_str(), 1);
                c.run();
                std::ifstream in(group);
                pid_t pgrp = 0;
                in >> pgrp;
                std::_Exit(pgrp == ::getpgrp() ? 0 : 1);
            };
            EXPECT_EXIT(in_callers_group(), ::testing::ExitedWithCode(terminal && c.with_terminal ? 0 : 1), "");
        }
    }
}

// run_privileged's sudo, a stand-in that logs how it was called and refuses -n without a ticket
// unless the program is in NOPASSWD.
constexpr const char* kSudoStandIn = R"(#!/bin/sh
here=${0%/*}
echo "$*" >>"$here/log"
case $1 in
    -v) [ -e "$here/ask-fails" ] && exit 1
        [ -e "$here/no-ticket" ] || : >"$here/ticket"
        exit 0 ;;
    -n) shift
        [ "$1" = -u ] && shift 2
        if [ ! -e "$here/ticket" ] && ! grep -qx "$1" "$here/nopasswd" 2>/dev/null; then
            echo "sudo: a password is required" >&2
            exit 1
        fi
        exec "$@" ;;
    *) exec "$@" ;;
esac
)";

// A limited step never asks while its clock runs; refused for want of a password, it asks `sudo
// -v` once a run when there is a terminal and karvo is not root, and falls back to plain sudo when
// no ticket is kept. Each row runs as a user other than root (root is dropped to nobody first),
// except the one about root.
TEST(BaseProcessDeathTest, APrivilegedStepAsksOnlyWhenRefusedAndOnlyOnATerminal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test_support::DeathTestFolder folder("KARVO_UNIT_SUDO_DIR", [](const std::filesystem::path& dir) {
        std::ofstream(dir / "sudo") << kSudoStandIn;
        std::filesystem::permissions(dir / "sudo", std::filesystem::perms::all);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    });
    const std::filesystem::path dir = folder.path();
    const std::string path = dir.string() + ":/usr/bin:/bin";
    const Command step{.argv = {"echo", "done"}, .timeout = std::chrono::seconds(60)};
    struct Case {
        const char* name;
        bool terminal;
        bool as_root;
        std::vector<const char*> marks;  // files that set the stand-in's behaviour
        int steps;                       // how many times the step runs in the one run
        std::string log;                 // how sudo was called, in order
        std::string outcome;             // the last step's output, or what it threw
    };
    const Case cases[] = {
        {"no password needed", true, false, {"nopasswd"}, 2, "-n echo done\n-n echo done\n", "done\n"},
        {"a ticket from sudo -v", true, false, {}, 2, "-n echo done\n-v\n-n echo done\n-n echo done\n", "done\n"},
        {"sudo -v fails", true, false, {"ask-fails"}, 1, "-n echo done\n-v\n", "sudo -v failed: exit status: 1"},
        {"no ticket kept", true, false, {"no-ticket"}, 2,
         "-n echo done\n-v\n-n echo done\necho done\n-n echo done\necho done\n", "done\n"},
        {"no terminal", false, false, {}, 1, "-n echo done\n", "sudo: a password is required\n"},
        {"root", true, true, {}, 1, "-n echo done\n", "sudo: a password is required\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* mark : {"log", "ticket", "nopasswd", "ask-fails", "no-ticket"})
            std::filesystem::remove(dir / mark);
        for (const char* mark : c.marks) std::ofstream(dir / mark) << "echo\n";
        if (c.as_root && ::geteuid() != 0) continue;
        const auto runs = [&] {
            take_a_terminal(c.terminal);
            const bool drop = !c.as_root && ::geteuid() == 0;
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            ::setenv("PATH", path.c_str(), 1);
            std::string outcome;
            try {
                Output o;
                for (int i = 0; i < c.steps; ++i) o = run_privileged(step);
                outcome = o.status.success() ? o.out : o.err;
            } catch (const IoError& e) {
                outcome = e.message();
            }
            std::ifstream in(dir / "log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::_Exit(log == c.log && outcome == c.outcome ? 0 : 1);
        };
        EXPECT_EXIT(runs(), ::testing::ExitedWithCode(0), "");
    }
}

// What sudo is given: -u and the bytes for the program's standard input; one that cannot start
// says that it is sudo, and keeps the error number.
TEST(BaseProcess, RunPrivilegedPassesTheUserAndStandardInputAndNamesAMissingSudo) {
    const test_support::ScratchDir scratch;
    const std::filesystem::path dir = scratch.path();
    std::ofstream(dir / "sudo") << kSudoStandIn;
    std::filesystem::permissions(dir / "sudo", std::filesystem::perms::owner_all);
    std::ofstream(dir / "ticket") << "";
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    const Output o = run_privileged(
        {.argv = {"cat"}, .stdin_data = "key bytes", .timeout = std::chrono::seconds(60), .as_user = "karvo"});
    EXPECT_EQ(o.out, "key bytes");
    std::ifstream in(dir / "log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "-n -u karvo cat");
    EXPECT_EQ(display_argv(as_privileged({.argv = {"install", "-d"}, .as_user = "karvo"}).argv),
              "sudo -n -u karvo install -d");
    // The other runners never drop the user silently.
    EXPECT_THROW(run(Command{.argv = {"true"}, .as_user = "karvo"}), IoError);

    ::setenv("PATH", "/nonexistent-karvo-dir", 1);
    for (const bool limited : {true, false}) {
        try {
            run_privileged({.argv = {"true"}, .timeout = limited ? std::optional(std::chrono::milliseconds(60000))
                                                                 : std::nullopt});
            ADD_FAILURE() << "sudo started";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "cannot run sudo: No such file or directory (os error 2)");
            EXPECT_EQ(e.raw_os_error(), ENOENT);
        }
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A stop descriptor (a RunFlag's wake_fd) ends the child once it becomes readable: SIGTERM first,
// so that the program may end in order.
TEST(BaseProcess, AStopDescriptorEndsTheChild) {
    const test_support::ScratchDir scratch;
    const std::filesystem::path fifo = scratch.path() / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunFlag flag;
    flag.set();
    std::thread stopper([&] {
        std::ifstream ready(fifo);  // opens once the child has opened it for writing
        std::string line;
        std::getline(ready, line);
        flag.clear();
    });
    const Command cmd{.argv = {"sh", "-c",
                               "trap 'echo stopping; exit 7' TERM; echo ready >" + fifo.string() +
                                   "; while :; do sleep 0.05; done"},
                      .timeout = std::chrono::seconds(120),
                      .stop_fd = flag.wake_fd()};
    const Output o = run(cmd);
    stopper.join();
    EXPECT_TRUE(o.stopped);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status.code(), 7);
    EXPECT_EQ(o.out, "stopping\n");

    // A descriptor that never wakes changes nothing.
    flag.set();
    const Output quiet = run({.argv = {"sh", "-c", "echo ok"}, .stop_fd = flag.wake_fd()});
    EXPECT_FALSE(quiet.stopped);
    EXPECT_EQ(quiet.out, "ok\n");
}

// Silence counts from the last output on either stream; a program that ends is never stopped.
TEST(BaseProcess, SilenceStopsAProgramThatStopsTalking) {
    std::string seen;
    const Command silent{.argv = {"sh", "-c", "echo a; echo b >&2; exec sleep 300"},
                         .silence = std::chrono::seconds(3)};  // ample time for its first lines
    const Output o = run_streaming(silent, [&](std::string_view piece) { seen.append(piece); });
    EXPECT_TRUE(o.timed_out);
    EXPECT_TRUE(o.went_silent);
    EXPECT_EQ(seen, "a\n");
    EXPECT_EQ(o.err, "b\n");
    EXPECT_EQ(stopped_at_limit(silent, o), "sh -c 'echo a; echo b >&2; exec sleep 300' printed nothing for 3 s "
                                           "and was stopped");
    const Output ended = run({.argv = {"sh", "-c", "echo a"}, .silence = std::chrono::seconds(3)});
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.out, "a\n");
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
        } catch (const OutputTooLarge& e) {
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
    EXPECT_THROW(run_streaming(Command{.argv = {"sh", "-c", "exec yes >&2"}}, [](std::string_view) {}),
                 OutputTooLarge);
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
    // The cleanup's handlers are in place before the first child in any case.
    watch_end_signals();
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
