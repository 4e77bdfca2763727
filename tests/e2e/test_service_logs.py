"""logs: the journal reader gets the terminal, its argument vector and its exit status in the report."""

import os
import signal
import subprocess
import unittest

from harness import KARVO, KarvoTestCase

INVALID = 'Error: Configuration error: Invalid node ID "*": '
# No other suite runs anything as this uid.
LONE_UID = 46083


class Logs(KarvoTestCase):
    def test_argument_vectors(self):
        CASES = [
            (["a"], ["-u", "karvo-a.service", "-n", "100", "--no-pager"]),
            (["a", "--lines", "0", "--follow"], ["-u", "karvo-a.service", "-f", "--no-pager"]),
            (["a", "-l", "20", "-f"], ["-u", "karvo-a.service", "-n", "20", "-f", "--no-pager"]),
            (["node.2", "-l", "1"], ["-u", "karvo-node.2.service", "-n", "1", "--no-pager"]),
        ]
        for args, expected in CASES:
            with self.subTest(args=args):
                self.env.clear_calls()
                r = self.env.run("logs", *args)
                self.assert_status(r, 0)
                # Neither sudo nor a shell stands between.
                self.assert_calls([["journalctl", *expected]])

    def test_streams_are_handed_over(self):
        self.env.handler("journalctl", "#!/bin/sh\necho 'Dec 15 node[1]: block 7'\necho 'journal note' >&2\n"
                                       "read line && echo \"read: $line\"\n")
        r = self.env.run("logs", "a", stdin="typed\n")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Dec 15 node[1]: block 7\nread: typed\n")
        self.assertEqual(r.stderr, "journal note\n")

    def test_failed_reader_reported_by_its_exit_status(self):
        CASES = [
            ("#!/bin/sh\nexit 1\n", "Error: Service error: journalctl exited with status exit status: 1\n"),
            ("#!/bin/sh\nexit 130\n", "Error: Service error: journalctl exited with status exit status: 130\n"),
            ("#!/bin/sh\nkill -KILL $$\n", "Error: Service error: journalctl exited with status signal: 9 (SIGKILL)\n"),
            ("#!/bin/sh\nkill -TERM $$\n",
             "Error: Service error: journalctl exited with status signal: 15 (SIGTERM)\n"),
            # A SIGINT that only journalctl got (`kill -INT <pid>`) did not come from the terminal.
            ("#!/bin/sh\nkill -INT $$\n", "Error: Service error: journalctl exited with status signal: 2 (SIGINT)\n"),
        ]
        for script, report in CASES:
            with self.subTest(script=script):
                self.env.handler("journalctl", script)
                r = self.env.run("logs", "a")
                self.assert_status(r, 1)
                # The error alone, without a cause block.
                self.assertEqual(r.stderr, report)

    def test_interrupt_ends_the_command_itself(self):
        # Ctrl+C reaches the terminal's whole process group, journalctl and karvo alike: karvo ends by
        # the same signal, with no report.
        self.env.handler("journalctl", "#!/bin/sh\nkill -INT 0\nsleep 5\n")
        r = self.env.run("logs", "a", "-f")
        self.assertEqual(r.status, -signal.SIGINT, r.describe())
        self.assertEqual(r.stderr, "")

    def test_a_reader_that_went_away_ends_it_quietly(self):
        # `karvo logs a | head -2` with a journal that never ends: journalctl dies of the closed
        # pipe, and karvo ends as it does when its own output is closed.
        self.env.handler("journalctl", "#!/bin/sh\nwhile :; do echo 'node[1]: block'; done\n")
        karvo = subprocess.Popen([KARVO, "logs", "a", "-f"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.env.environ(), start_new_session=True)
        head = subprocess.run(["head", "-2"], stdin=karvo.stdout, capture_output=True, timeout=60)
        karvo.stdout.close()
        try:
            err = karvo.stderr.read()
            karvo.wait(timeout=60)
        finally:
            if karvo.poll() is None:
                os.killpg(karvo.pid, signal.SIGKILL)
                karvo.wait()
            karvo.stderr.close()
        self.assertEqual(head.stdout, b"node[1]: block\nnode[1]: block\n")
        self.assertEqual((karvo.returncode, err), (-signal.SIGPIPE, b""))

    def test_a_reader_that_cannot_be_started_is_named(self):
        # None on the PATH, or no process left to give (RLIMIT_NPROC, which counts every process of
        # a uid: the run is made as one that no other suite uses, so that with 1 none can start).
        os.chmod(self.env.root, 0o755)
        as_lone_uid = ["setpriv", f"--reuid={LONE_UID}", f"--regid={LONE_UID}", "--clear-groups"]
        CASES = [
            ("no reader", [KARVO], {"PATH": self.env.tmp}, "No such file or directory (os error 2)"),
            ("no process", ["prlimit", "--nproc=1", "--", *as_lone_uid, KARVO], None,
             "Resource temporarily unavailable (os error 11)"),
        ]
        for name, argv, env, cause in CASES:
            with self.subTest(name):
                r = self.env.run_command([*argv, "logs", "a"], env=env)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: IO error: cannot run journalctl: {cause}\n")
                self.assertEqual(self.env.calls("journalctl"), [])

    def test_verbose_shows_the_argument_list_first(self):
        self.env.handler("journalctl", "#!/bin/sh\necho from-journal >&2\n")
        r = self.env.run("logs", "a", "-v", env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, 'DEBUG Running journalctl with args: ["-u", "karvo-a.service", "-n", "100", '
                                   '"--no-pager"]\nfrom-journal\n')

    def test_invalid_id_never_reaches_journalctl(self):
        # journalctl -u takes a pattern as well.
        r = self.env.run("logs", "*")
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith(INVALID), r.describe())
        self.assertEqual(self.env.calls(), [])


if __name__ == "__main__":
    unittest.main()
