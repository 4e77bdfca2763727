"""start, stop and restart: what reaches systemctl, what the operator reads, and the exit status."""

import os
import shutil
import sys
import unittest

from harness import FAKES, KARVO, MOUNTS_SH, sandbox_available

sys.path.insert(0, os.path.join(FAKES, "lib"))
from service_support import ServiceCase, unit_name  # noqa: E402

QUIET_COLOUR = {"NO_COLOR": "1"}


def header(title):
    return f"\n=== {title} ===\n\n"


class OneNode(ServiceCase):
    """A node handled successfully: the print sequence, the argument vectors, the unit's new state."""

    CASES = [
        # verb, state before, header, lines after the header, log line
        ("start", "inactive", "Starting Services",
         ["  → Starting a...", "  → Starting a...", "  ✓ a started successfully", "  ✓ a started"],
         " INFO Service a started\n"),
        ("stop", "active", "Stopping Services",
         ["  → Stopping a...", "  → Stopping a...", "  ✓ a stopped", "  ✓ a stopped"],
         " INFO Service a stopped\n"),
        ("restart", "active", "Restarting Services",
         ["  → Restarting a...", "  → Restarting a...", "  ✓ a restarted successfully", "  ✓ a restarted"],
         " INFO Service a restarted\n"),
    ]

    def test_cases(self):
        for verb, before, title, lines, log_line in self.CASES:
            with self.subTest(verb=verb):
                old = self.unit("a", ActiveState=before)
                self.env.clear_calls()
                r = self.env.run(verb, "a", env=QUIET_COLOUR)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, header(title) + "\n".join(lines) + "\n")
                self.assertEqual(r.stderr, log_line)

                unit = unit_name("a")
                self.assert_calls([["sudo", "-n", "systemctl", verb, unit]], prog="sudo")
                # A stop is never probed; a start or restart is, after its wait.
                probe = [] if verb == "stop" else [["is-active", "--quiet", unit]]
                self.assertEqual(self.systemctl_calls(), [[verb, unit]] + probe)

                now = self.unit_state("a")
                self.assertEqual(now["ActiveState"], "inactive" if verb == "stop" else "active")
                if verb == "restart":
                    self.assertNotEqual(now["MainPID"], old["MainPID"])


class Failures(ServiceCase):
    """Every node is reported and the next one taken, but a failure never ends in exit status 0."""

    def test_unit_that_dies_within_the_settle_time_is_a_failed_start(self):
        for verb in ("start", "restart"):
            with self.subTest(verb=verb):
                # systemctl succeeds, but the process is gone before the probe after the wait.
                self.unit("a", ActiveState="inactive", run_seconds=0)
                r = self.env.run(verb, "a")
                self.assert_status(r, 1)
                self.assertIn(f"  ✗ Failed to {verb} a: Service error: a failed to {verb} - check logs with: "
                              f"karvo logs a\n", r.stdout)
                self.assertNotIn("✓", r.stdout)
                self.assertEqual(r.stderr, f"Error: Failed to {verb} 1 of 1 node(s): a\n")

    def test_systemd_error_text_kept_whole_and_the_next_node_still_handled(self):
        self.unit("a", ActiveState="active")
        r = self.env.run("stop", "ghost", "a", env=QUIET_COLOUR)
        self.assert_status(r, 1)
        self.assertEqual(
            r.stdout,
            header("Stopping Services")
            + "  → Stopping ghost...\n"
            "  → Stopping ghost...\n"
            # systemd's line end stays in the message: an empty line follows.
            "  ✗ Failed to stop ghost: Service error: Failed to stop ghost: Failed to stop karvo-ghost.service: "
            "Unit karvo-ghost.service not loaded.\n"
            "\n"
            "  → Stopping a...\n"
            "  → Stopping a...\n"
            "  ✓ a stopped\n"
            "  ✓ a stopped\n")
        self.assertEqual(r.stderr, " INFO Service a stopped\nError: Failed to stop 1 of 2 node(s): ghost\n")
        self.assertEqual(self.unit_state("a")["ActiveState"], "inactive")

    def test_multi_line_systemd_error(self):
        self.unit("a", ActiveState="inactive", start_error=True)
        r = self.env.run("start", "a")
        self.assert_status(r, 1)
        self.assertIn(
            "  ✗ Failed to start a: Service error: Failed to start a: Job for karvo-a.service failed because the "
            "control process exited with error code.\n"
            "See \"systemctl status karvo-a.service\" and \"journalctl -xeu karvo-a.service\" for details.\n\n",
            r.stdout)
        # A refused start is not probed.
        self.assertEqual(self.systemctl_calls(), [["start", unit_name("a")]])

    def test_start_without_sudo_is_an_io_error_that_names_it(self):
        r = self.env.run("start", "a", env={"PATH": self.env.tmp})
        self.assert_status(r, 1)
        self.assertIn("  ✗ Failed to start a: IO error: cannot run sudo: No such file or directory (os error 2)\n",
                      r.stdout)

    def test_invalid_ids_never_reach_systemctl(self):
        # systemctl would read these as patterns over every karvo unit.
        for bad in ("*", "karvo-*", "a?", "[ab]", "../x", "a b"):
            for verb in ("start", "stop", "restart"):
                with self.subTest(verb=verb, id=bad):
                    self.env.clear_calls()
                    r = self.env.run(verb, "a", bad)
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.startswith(f'Error: Configuration error: Invalid node ID "{bad}"'),
                                    r.describe())
                    self.assertEqual(self.env.calls(), [])
                    self.assertNotIn("→", r.stdout)


class NodeList(ServiceCase):
    """Which nodes a command without ids takes, and what ids given on the command line do."""

    def setUp(self):
        super().setUp()
        self.configure(("a", True, {}), ("b", False, {}), ("c", True, {}))
        for node in "abc":
            self.unit(node, ActiveState="active")

    def stopped(self):
        return [c[4] for c in self.env.calls("sudo")]

    def test_enabled_nodes_in_file_order(self):
        r = self.env.run("stop")
        self.assert_status(r, 0)
        self.assertEqual(self.stopped(), [unit_name("a"), unit_name("c")])

    def test_given_ids_unchanged_disabled_and_duplicates_included(self):
        r = self.env.run("stop", "b", "a", "b")
        self.assert_status(r, 0)
        self.assertEqual(self.stopped(), [unit_name("b"), unit_name("a"), unit_name("b")])

    def test_id_not_in_the_configuration_goes_to_systemctl(self):
        self.unit("elsewhere", ActiveState="active")
        r = self.env.run("stop", "elsewhere")
        self.assert_status(r, 0)
        self.assertEqual(self.stopped(), [unit_name("elsewhere")])


    def test_invalid_id_in_the_configuration_fails_that_node_only(self):
        self.configure(("bad*", True, {}), ("c", True, {}), ("a", True, {}))
        r = self.env.run("stop")
        self.assert_status(r, 1)
        # An id that is no node id is shown in its quoted form, as the error quotes it.
        self.assertIn('  → Stopping "bad*"...\n  ✗ Failed to stop "bad*": Configuration error: Invalid node ID "bad*": ',
                      r.stdout)
        self.assertEqual(self.stopped(), [unit_name("c"), unit_name("a")])
        self.assertTrue(r.stderr.endswith('Error: Failed to stop 1 of 3 node(s): "bad*"\n'), r.describe())


class NoNodes(ServiceCase):
    CASES = [
        ("start", "Starting Services", "No nodes configured. Run 'karvo setup' first."),
        ("stop", "Stopping Services", "No nodes configured."),
        ("restart", "Restarting Services", "No nodes configured."),
    ]

    def test_no_configuration_and_only_disabled_nodes(self):
        for configured in (False, True):
            if configured:
                self.configure(("off", False, {}))
            for verb, title, value in self.CASES:
                with self.subTest(verb=verb, configured=configured):
                    r = self.env.run(verb)
                    self.assert_status(r, 0)
                    self.assertEqual(r.stdout, header(title) + f"  • Nodes: {value}\n")
                    self.assertEqual(self.env.calls(), [])

    def test_unreadable_configuration_fails_with_context(self):
        self.env.write(".karvo/config.toml", "[general\n")
        for verb, title, _ in self.CASES:
            with self.subTest(verb=verb):
                r = self.env.run(verb)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, header(title))
                self.assertTrue(r.stderr.startswith("Error: Failed to load configuration\n\nCaused by:\n"
                                                    "    0: TOML parse error: "), r.describe())


class StartWithoutARestoreLock(ServiceCase):
    """A start takes the lock of its node's restore where the data directory can hold it; where it has
    no place for it, it starts as it would (the restore's own asks guard the node there)."""

    def test_starts_where_no_lock_can_be_had(self):
        data = os.path.join(self.env.home, ".ossinet")

        def unparsable():
            self.env.write(".karvo/config.toml", "[general\nnot toml\n")

        def fifo_at_the_lock():
            os.makedirs(data)
            os.mkfifo(os.path.join(data, ".a.restore.lock"))

        rows = [
            ("no data directory", None, False),
            ("a lock file it may not open", fifo_at_the_lock, False),
            ("a data directory it cannot write", lambda: os.makedirs(data), True),
        ]
        for name, prepare, read_only in rows:
            with self.subTest(name):
                if read_only and not sandbox_available():
                    self.skipTest("no private mount namespace here")
                if os.path.exists(os.path.join(self.env.home, ".karvo", "config.toml")):
                    os.remove(os.path.join(self.env.home, ".karvo", "config.toml"))
                if os.path.isdir(data):
                    shutil.rmtree(data)
                if prepare:
                    prepare()
                self.unit("a", ActiveState="inactive")
                argv = [KARVO, "start", "a"]
                if read_only:
                    argv = [MOUNTS_SH, "--read-only", data, "--", *argv]
                r = self.env.run_command(argv, env=QUIET_COLOUR, sandbox=read_only)
                self.assert_status(r, 0)
                self.assertIn("  ✓ a started successfully\n", r.stdout)
                self.assertEqual(self.unit_state("a")["ActiveState"], "active")

    def test_a_configuration_that_does_not_parse_refuses_the_start(self):
        """No data folder to look in is no look made: the start refuses, nothing started."""
        self.env.write(".karvo/config.toml", "[general\nnot toml\n")
        self.unit("a", ActiveState="inactive")
        for verb in ("start", "restart"):
            with self.subTest(verb):
                self.env.clear_calls()
                r = self.env.run(verb, "a", env=QUIET_COLOUR)
                self.assert_status(r, 1)
                config = os.path.join(self.env.home, ".karvo", "config.toml")
                self.assertIn(f"cannot look for an interrupted restore of node a in {config}: TOML parse error", r.stdout)
                self.assertIn("; `sudo karvo start a` looks and finishes it\n", r.stdout)
                self.assertEqual(self.env.calls("sudo"), [])
                self.assertEqual(self.unit_state("a")["ActiveState"], "inactive")


if __name__ == "__main__":
    unittest.main()
