"""status: the compact and detailed views line by line, and the JSON that fleet tools parse."""

import json
import os
import re
import sys
import time
import unittest

from harness import FAKES

sys.path.insert(0, os.path.join(FAKES, "lib"))
from service_support import ServiceCase, config_toml, ordered, unit_name  # noqa: E402
import service_systemctl as units  # noqa: E402

INVALID_ID_ERROR = ('Error: Configuration error: Invalid node ID "bad*": a node ID is 1 to 64 letters, digits, '
                    "'_', '.' or '-', starts with a letter or digit and does not contain \"..\"")


def member_list(**values):
    """A ServiceStatus as the order-keeping parse gives it, members in the contract's order."""
    keys = ("id", "running", "state", "enabled", "uptime_secs", "memory_bytes", "cpu_percent", "pid", "status_text")
    return [(k, values.get(k)) for k in keys]


class Views(ServiceCase):
    def setUp(self):
        super().setUp()
        self.configure(("a", True, {}), ("b", False, {}), ("c", True, {}), ("d", True, {}))
        self.pid = self.unit("a", ActiveState="active", enabled=True, up_secs=3725, MemoryCurrent=1536,
                             StatusText="Syncing block 17")["MainPID"]
        self.unit("b", ActiveState="inactive")
        self.unit("c", ActiveState="failed", enabled=True)
        self.unit("d", ActiveState="activating", MainPID=units.spawn_process(self.env.scenario, 60))

    def test_compact_view_has_its_colour_codes_on_any_output(self):
        r = self.env.run("status")
        self.assert_status(r, 0)
        self.assertEqual(
            r.stdout,
            "\n=== Node Status ===\n\n\n"
            "\x1b[32m●\x1b[0m a (active)\n"
            "\x1b[90m○\x1b[0m b (inactive)\n"
            "\x1b[31m×\x1b[0m c (failed)\n"
            "\x1b[33m◐\x1b[0m d (activating)\n"
            "\n"
            "  • Summary: 1/4 nodes running\n")

    def test_detailed_view(self):
        r = self.env.run("status", "--detailed")
        self.assert_status(r, 0)
        # The real ps gives the CPU share of a young process: a figure with one decimal.
        self.assertEqual(
            re.sub(r"CPU: \d+\.\d%\n", "CPU: <cpu>%\n", r.stdout),
            "\n=== Node Status ===\n\n"
            "● a (active)\n"
            f"    PID: {self.pid}\n"
            "    Uptime: 1h 2m\n"
            "    Memory: 1.5 KB\n"
            "    CPU: <cpu>%\n"
            "    Boot: enabled\n"
            "    Status: Syncing block 17\n"
            "\n"
            "○ b (inactive)\n"
            "    Boot: disabled\n"
            "\n"
            # Not running: no details, even with a main process.
            "× c (failed)\n"
            "    Boot: enabled\n"
            "\n"
            "◐ d (activating)\n"
            "    Boot: disabled\n"
            "\n"
            "\n"
            "  • Summary: 1/4 nodes running\n")

    def test_queries_of_an_active_and_a_stopped_unit(self):
        self.configure(("a", True, {}), ("b", True, {}))
        r = self.env.run("status")
        self.assert_status(r, 0)
        a, b = unit_name("a"), unit_name("b")
        self.assertEqual(self.systemctl_calls(), [
            ["show", a, "--property=ActiveState", "--value"],
            ["is-enabled", "--quiet", a],
            ["show", a, "--property=MainPID,MemoryCurrent,ActiveEnterTimestamp,StatusText"],
            ["show", b, "--property=ActiveState", "--value"],
            ["is-enabled", "--quiet", b],
        ])

    def test_json_members_in_order_with_nulls_and_number_forms(self):
        self.configure(("a", True, {}), ("b", False, {}), ("ghost", True, {}), ("bad*", True, {}))
        r = self.env.run("status", "--json", "--verbose", env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.startswith("[\n  {\n    \"id\": \"a\",\n"), r.describe())
        self.assertTrue(r.stdout.endswith("\n  }\n]\n"), r.describe())
        got = ordered(r.stdout)

        uptime = got[0][4][1]
        self.assertEqual(uptime[0], "int")
        self.assertTrue(3725 <= int(uptime[1]) < 3725 + 60, uptime)
        got[0][4] = ("uptime_secs", "<uptime>")
        assert_cpu_form(self, got[0][6][1])
        got[0][6] = ("cpu_percent", "<cpu>")
        self.assertEqual(got, [
            member_list(id="a", running=True, state="active", enabled=True, uptime_secs="<uptime>",
                        memory_bytes=("int", "1536"), cpu_percent="<cpu>", pid=("int", str(self.pid)),
                        status_text="Syncing block 17"),
            member_list(id="b", running=False, state="inactive", enabled=False),
            # systemd knows no such unit: inactive, and is-enabled fails.
            member_list(id="ghost", running=False, state="inactive", enabled=False),
            member_list(id="bad*", running=False, state="unknown", enabled=False, status_text=INVALID_ID_ERROR),
        ])
        # Log lines never reach standard output, and an id that is no node id never reaches systemctl.
        self.assertIn('DEBUG Failed to get status for "bad*": Configuration error: Invalid node ID', r.stderr)
        self.assertIn("Failed to get unit file state for karvo-ghost.service", r.stderr)
        self.assertFalse(any("bad*" in " ".join(c) for c in self.env.calls()))

        r = self.env.run("status", "--detailed")
        self.assertIn(f'◐ "bad*" (unknown)\n    Boot: disabled\n    Status: {INVALID_ID_ERROR}\n\n', r.stdout)


def assert_cpu_form(test, value):
    """ps prints one decimal; the JSON keeps that shortest form (not the widened double)."""
    test.assertEqual(value[0], "float")
    test.assertRegex(value[1], r"^\d+\.\d$")


class Details(ServiceCase):
    """What the details query gives, read into the record."""

    assert_cpu_form = assert_cpu_form

    def record(self, env=None, **state):
        self.configure(("a", True, {}))
        self.unit("a", ActiveState="active", **state)
        r = self.env.run("status", "--json", env=env)
        self.assert_status(r, 0)
        return dict(ordered(r.stdout)[0])

    def test_cpu_figure_in_its_shortest_form(self):
        # 123456789 is the float 123456792, whose shortest text is 123456790: not every integer digit.
        bin_dir = os.path.join(self.env.root, "ps-bin")
        os.makedirs(bin_dir)
        ps = os.path.join(bin_dir, "ps")
        path = {"PATH": f"{bin_dir}:{self.env.environ()['PATH']}"}
        for printed, text in (("123456789", "123456790.0"), ("100.0", "100.0"), ("12.3", "12.3"), ("0.0", "0.0")):
            with self.subTest(printed=printed):
                with open(ps, "w") as f:
                    f.write(f"#!/bin/sh\necho ' {printed}'\n")
                os.chmod(ps, 0o755)
                self.assertEqual(self.record(env=path)["cpu_percent"], ("float", text))

    def test_values_systemd_leaves_unset(self):
        future = units.systemd_timestamp(time.time() + 3600)
        CASES = [
            # state of the unit, expected (uptime_secs, memory_bytes, pid present, cpu_percent present)
            ({"ActiveEnterTimestamp": future}, (("int", "0"), None, True, True)),
            ({"ActiveEnterTimestamp": "n/a"}, (None, None, True, True)),
            ({"ActiveEnterTimestamp": "not a time"}, (None, None, True, True)),
            ({"MemoryCurrent": None, "ActiveEnterTimestamp": ""}, (None, None, True, True)),
            ({"MemoryCurrent": 0}, (None, ("int", "0"), True, True)),
            ({"MemoryCurrent": "+77"}, (None, ("int", "77"), True, True)),
            ({"MemoryCurrent": "18446744073709551616"}, (None, None, True, True)),
            # No main process: no pid and no CPU figure.
            ({"MainPID": 0}, (None, None, False, False)),
        ]
        for state, (uptime, memory, has_pid, has_cpu) in CASES:
            with self.subTest(state=state):
                rec = self.record(**state)
                self.assertEqual(rec["uptime_secs"], uptime)
                self.assertEqual(rec["memory_bytes"], memory)
                self.assertEqual(rec["pid"] is not None, has_pid)
                if has_cpu:
                    self.assert_cpu_form(rec["cpu_percent"])
                else:
                    self.assertIsNone(rec["cpu_percent"])
                self.assertIs(rec["running"], True)

    def test_status_text_kept_as_systemd_gives_it(self):
        self.assertEqual(self.record(StatusText="  Ready: height 5 ")["status_text"], "  Ready: height 5 ")


class UnsafeIds(ServiceCase):
    def test_an_id_with_an_escape_sequence_never_reaches_the_terminal_raw(self):
        raw = "\x1b[2Jx"  # clears the screen when printed as it is
        quoted = '"\\u{1b}[2Jx"'
        # The keys path of config_toml would hold the raw character too, which TOML refuses.
        self.env.write(".karvo/config.toml", config_toml([(raw, True, {}), ("a", True, {})]).replace(
            f"/var/lib/karvo/{raw}/keys", "/var/lib/karvo/x/keys"))
        self.unit("a", ActiveState="inactive")
        for args in (["status", "-v"], ["status", "--detailed"], ["health"], ["stop"], ["configure", "--list"]):
            with self.subTest(args=args):
                r = self.env.run(*args, env={"NO_COLOR": "1"})
                self.assertIn(quoted, r.stdout, r.describe())
                self.assertNotIn(raw, r.stdout + r.stderr)
        # Other hosts read the id from JSON, where it stays as it is.
        r = self.env.run("status", "--json")
        self.assertEqual([s["id"] for s in json.loads(r.stdout)], [raw, "a"])


class Empty(ServiceCase):
    def test_nothing_configured(self):
        for json_mode, expected in ((True, "[]\n"), (False, "  • Nodes: No nodes configured. Run 'karvo setup' first.\n")):
            with self.subTest(json=json_mode):
                r = self.env.run("status", *(["--json"] if json_mode else []))
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, expected)
                self.assertEqual(self.env.calls(), [])

    def test_unreadable_configuration_without_context(self):
        self.env.write(".karvo/config.toml", "[general\n")
        r = self.env.run("status", "--json")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(re.match(r"Error: TOML parse error: ", r.stderr), r.describe())


if __name__ == "__main__":
    unittest.main()
