"""The karvo process as a whole: streams, exit status, error report, logging and start-up."""

import os
import signal
import subprocess
import sys
import tarfile
import unittest

from harness import FAKES, KARVO, Env

sys.path.insert(0, os.path.join(FAKES, "lib"))
from service_support import closed_port  # noqa: E402


class ExitStatusAndStreams(unittest.TestCase):
    """Which stream gets the text and which status the process ends with."""

    CASES = [
        # args, status, stream that holds the text, fragment
        ([], 2, "stderr", "Usage: karvo [OPTIONS] <COMMAND>"),
        (["--help"], 0, "stdout", "Unified installer and launcher for the LUNOR/VAREK Network"),
        (["-h"], 0, "stdout", "Karvo: LUNOR/VAREK Network Installer & Launcher"),
        (["help", "logs"], 0, "stdout", "Usage: karvo logs [OPTIONS] <NODE_ID>"),
        (["--version"], 0, "stdout", "karvo 0.1.0\n"),
        (["ha", "upgrade", "-V"], 0, "stdout", "karvo 0.1.0\n"),
        (["stat"], 2, "stderr", "unrecognized subcommand 'stat'"),
        (["fleet"], 2, "stderr", "Commands:"),
        (["logs", "n", "-l", "abc"], 2, "stderr", "invalid digit found in string"),
        (["ha", "notify"], 2, "stderr", "<EVENT>"),
    ]

    def test_cases(self):
        with Env() as env:
            for args, status, stream, fragment in self.CASES:
                with self.subTest(args=args):
                    r = env.run(*args)
                    self.assertEqual(r.status, status, r.stderr)
                    text = r.stdout if stream == "stdout" else r.stderr
                    other = r.stderr if stream == "stdout" else r.stdout
                    self.assertIn(fragment, text)
                    self.assertEqual(other, "")

    def test_version_is_one_line_at_every_depth(self):
        with Env() as env:
            for args in (["-V"], ["status", "--version"], ["backup", "schedule", "setup", "-V"]):
                with self.subTest(args=args):
                    r = env.run(*args)
                    self.assertEqual((r.status, r.stdout), (0, "karvo 0.1.0\n"))

    def run_into(self, env, stdout, *args):
        """karvo with standard output on `stdout` (a descriptor or an open file)."""
        return subprocess.run([KARVO, *args], stdout=stdout, stderr=subprocess.PIPE, env=env.environ(), timeout=30)

    def test_output_that_cannot_be_written_fails(self):
        full = "Error: Failed to write to standard output: No space left on device (os error 28)\n"
        CASES = [
            # args, standard error; nothing is configured here
            (["--version"], full),
            (["--help"], full),
            (["status"], full),
            (["status", "--json"], full),
            # The lost document is the failure, before anything is said about what it held.
            (["health", "--json"], full),
            # A text report: the command's own failure first, then the lost output.
            (["health"], "Error: No node to check\n" + full),
        ]
        with Env() as env, open("/dev/full", "wb") as dev_full:
            for args, stderr in CASES:
                with self.subTest(args=args):
                    proc = self.run_into(env, dev_full, *args)
                    self.assertEqual((proc.returncode, proc.stderr.decode()), (1, stderr))

    def test_a_stream_closed_at_start_stays_closed(self):
        # As `>&-` or a supervisor leaves it: what karvo writes there fails as it would on the closed
        # stream, and nothing karvo opens takes its number.
        bad = "Error: Failed to write to standard output: Bad file descriptor (os error 9)\n"
        CASES = [
            # redirection, args, status, standard output, standard error
            (">&-", ["--version"], 1, "", bad),
            (">&-", ["status", "--json"], 1, "", bad),
            # A closed standard error silences karvo; the status is the command's.
            ("2>&-", ["--version"], 0, "karvo 0.1.0\n", ""),
            ("2>&-", ["health"], 1, "  • Nodes: No nodes configured. Run 'karvo setup' first.\n", ""),
            ("<&-", ["--version"], 0, "karvo 0.1.0\n", ""),
            ("<&- >&- 2>&-", ["status", "--json"], 1, "", ""),
        ]
        with Env() as env:
            for redirect, args, status, stdout, stderr in CASES:
                with self.subTest(redirect, args=args):
                    r = env.run_command(["sh", "-c", f'exec "$@" {redirect}', "sh", KARVO, *args])
                    self.assertEqual((r.status, r.stdout, r.stderr), (status, stdout, stderr))

    @unittest.skipUnless(os.geteuid() == 0, "needs root: gives a link away")
    def test_a_file_written_while_standard_error_is_closed_gets_no_log_line(self):
        # The backup warns of another user's link while its archive is open for writing: with
        # standard error closed, an archive that took its number would hold the warning.
        with Env() as env:
            node = os.path.join(env.home, ".ossinet", "n1")
            os.makedirs(node)
            with open(os.path.join(node, "db"), "w") as f:
                f.write("data\n")
            os.symlink("db", os.path.join(node, "link"))
            os.lchown(os.path.join(node, "link"), 65534, 65534)
            dest = os.path.join(env.home, "backups")
            r = env.run_command(["sh", "-c", 'exec "$@" 2>&-', "sh", KARVO, "-v", "backup", "create", "-n", "n1",
                                 "-d", dest])
            self.assertEqual((r.status, r.stderr), (0, ""), r.stdout)
            names = sorted(os.listdir(dest))
            self.assertEqual([n.split(".", 1)[1] for n in names], ["meta.json", "tar.gz"])
            for name in names:
                with open(os.path.join(dest, name), "rb") as f:
                    self.assertNotIn(b"Leaving out", f.read(), name)
            with tarfile.open(os.path.join(dest, names[1])) as archive:
                self.assertEqual(archive.getnames(), ["n1/db"])

    def test_a_reader_that_went_away_ends_it_quietly(self):
        # Like the platform's own tools: SIGPIPE, silently, unless the command failed on its own.
        CASES = [
            (["--help"], -signal.SIGPIPE, b""),
            (["--version"], -signal.SIGPIPE, b""),
            (["status", "--json"], -signal.SIGPIPE, b""),
            (["health"], 1, b"Error: No node to check\n"),
        ]
        with Env() as env:
            for args, status, stderr in CASES:
                with self.subTest(args=args):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    try:
                        proc = self.run_into(env, write_end, *args)
                    finally:
                        os.close(write_end)
                    self.assertEqual((proc.returncode, proc.stderr), (status, stderr))


class ErrorReport(unittest.TestCase):
    def test_a_failed_command_reports_once_with_status_one(self):
        with Env() as env:
            r = env.run("monitor", "dashboard", "-o", os.path.join(env.home, "missing", "d.json"))
            self.assertEqual(r.status, 1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, "Error: No such file or directory (os error 2)\n")

    def test_update_and_rollback_reach_one_handler_by_precedence(self):
        # The release API is a port nothing listens on, so each handler shows itself by its first
        # words and fails (or, for the listings, succeeds) without reaching anything.
        CHECK, SELF, FULL = "Update Status\n", "", "Checking for updates...\n"
        CASES = [
            (["update", "--check", "--self-only"], CHECK, 1),
            (["update", "--check", "list"], "Installed Components\n", 0),
            (["update", "--self-only", "--force"], SELF, 1),
            (["update", "self", "--force"], SELF, 1),
            (["update", "--force"], FULL, 1),
            (["rollback", "lunoros", "--list"], "No rollback targets available.\n", 0),
            (["rollback", "lunoros"], "Rolling back lunoros...\n", 1),
        ]
        api = {"KARVO_RELEASE_API_URL": f"http://127.0.0.1:{closed_port()}", "NO_COLOR": "1"}
        with Env() as env:
            for args, first, status in CASES:
                with self.subTest(args=args):
                    r = env.run(*args, env=api)
                    self.assertEqual(r.status, status, r.stderr)
                    self.assertTrue(r.stdout.startswith(first) and (first or r.stdout == ""), r.stdout)
                    if first == SELF:
                        self.assertIn("Error: Update error: Unable to check for updates: Failed to fetch release info:",
                                      r.stderr)

    def test_backtrace_only_when_asked(self):
        with Env() as env:
            # Any failure will do: a pair file that is not there.
            failing = ("ha", "status", "-c", os.path.join(env.root, "none.toml"))
            self.assertNotIn("Stack backtrace:", env.run(*failing).stderr)
            r = env.run(*failing, env={"KARVO_BACKTRACE": "1"})
            self.assertEqual(r.status, 1)
            self.assertIn("\n\nStack backtrace:\n", r.stderr)
            self.assertNotIn("Stack backtrace:", env.run(*failing, env={"KARVO_BACKTRACE": "0"}).stderr)

    def test_bad_worker_count_is_an_internal_fault(self):
        with Env() as env:
            for value in ("0", "abc", "-1", "", "99999999999"):
                with self.subTest(value=value):
                    r = env.run("--version", env={"KARVO_WORKER_THREADS": value})
                    self.assertEqual(r.status, 101, r.stderr)
                    self.assertIn("Failed building the Runtime", r.stderr)
            for value in ("4", "+4", "0004"):
                self.assertEqual(env.run("--version", env={"KARVO_WORKER_THREADS": value}).status, 0, value)


class Logging(unittest.TestCase):
    """Level from the flags, KARVO_LOG over them, lines on standard error, colour by NO_COLOR."""

    DEBUG_LINE = 'DEBUG Running journalctl with args: ["-u", "karvo-a.service", "-n", "100", "--no-pager"]\n'

    CASES = [
        # flags, environment, debug line shown
        ([], {}, False),
        (["-v"], {}, True),
        (["-v", "-q"], {}, True),
        (["-q"], {"KARVO_LOG": "debug"}, True),
        (["-v"], {"KARVO_LOG": "info"}, False),
        (["-v"], {"KARVO_LOG": "not a filter"}, True),
        (["-v"], {"KARVO_LOG": ""}, True),
        ([], {"KARVO_LOG": "karvo_service=debug"}, True),
        ([], {"KARVO_LOG": "karvo_service::logs=debug,karvo_service=off"}, True),
        ([], {"KARVO_LOG": "karvo_service::logs=info,karvo_service=debug"}, False),
        ([], {"KARVO_LOG": "karvo_config=debug"}, False),
        ([], {"KARVO_LOG": "karvo_serv=debug"}, False),
    ]

    def test_filter_table(self):
        with Env() as env:
            for flags, extra, shown in self.CASES:
                with self.subTest(flags=flags, env=extra):
                    r = env.run("logs", "a", *flags, env={"NO_COLOR": "1", **extra})
                    self.assertEqual(r.status, 0, r.describe())
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, self.DEBUG_LINE if shown else "")

    def test_colour_follows_no_color_only(self):
        with Env() as env:
            coloured = env.run("logs", "a", "-v", env={"NO_COLOR": ""}).stderr
            self.assertTrue(coloured.startswith("\x1b[34mDEBUG\x1b[0m Running journalctl"), coloured)
            plain = env.run("logs", "a", "-v", env={"NO_COLOR": "1"}).stderr
            self.assertEqual(plain, self.DEBUG_LINE)


if __name__ == "__main__":
    unittest.main()
