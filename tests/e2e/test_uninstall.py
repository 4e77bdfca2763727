"""karvo uninstall in the sandbox: what it stops and removes, what it leaves, and that it says so when
something could not be stopped or removed."""

import os
import re
import shutil
import signal
import sys
import unittest

from harness import FAKES, KARVO, KarvoTestCase, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
import service_systemctl as units  # noqa: E402
from service_support import SYSTEMCTL_HANDLER, config_toml  # noqa: E402

PLAIN = {"NO_COLOR": "1"}

TWO_NODES = """[general]
version = "0.1.0"

[components]

[[nodes.instances]]
id = "a"
role = "validator"
network = "testnet"
enabled = true

[nodes.instances.ports]

[nodes.instances.keys]
path = "/k/a"

[[nodes.instances]]
id = "b"
role = "client"
network = "testnet"
enabled = false

[nodes.instances.ports]

[nodes.instances.keys]
path = "/k/b"
"""

HEADER = "\n=== Uninstall Karvo ===\n\n"
CLOSING_KEPT = ("\n  • Note: Configuration and data were preserved. Use --purge to remove everything.\n"
                "\n  • karvo binary: The karvo binary itself was not removed. To remove it:\n"
                "  sudo rm /usr/local/bin/karvo\n")
CLOSING_PURGED = ("\n  • karvo binary: The karvo binary itself was not removed. To remove it:\n"
                  "  sudo rm /usr/local/bin/karvo\n")


# A runtime file as setup writes it, naming no keys path of its own: the node's keys lie where
# the keys commands find them without one.
RUNTIME = '[node]\nname = "x"\n'


def _write_secret(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("secret\n")
    os.chmod(path, 0o600)


def show_call(node_id):
    return ["systemctl", "show", f"karvo-{node_id}.service", "--property=ActiveState", "--value"]


class SystemFilesCase(KarvoTestCase):
    """Files under the sandbox's fixed system paths, put there and listed from the host side."""

    def setUp(self):
        super().setUp()
        require_sandbox(self)

    def put(self, path, text="x\n", owner=None):
        host = self.env.system_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(text)
        if owner is not None:
            os.chown(host, owner, owner)

    def left(self, directory):
        found = []
        root = self.env.system_path(directory)
        for base, dirs, files in os.walk(root):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(base, name), root))
        return sorted(found)


class Uninstall(SystemFilesCase):
    def setUp(self):
        super().setUp()
        # systemd knows the units, none of them running.
        self.env.handler("systemctl", SYSTEMCTL_HANDLER)
        for unit in ("karvo-a.service", "karvo-b.service", "karvo-backup.service"):
            units.write_unit(self.env.scenario, unit)
        self.addCleanup(units.kill_all, self.env.scenario)
        self.put("/usr/local/bin/ossinet")
        self.put("/usr/local/bin/lunoros")
        self.put("/usr/local/bin/karvo")
        self.put("/usr/local/bin/other")
        self.put("/opt/karvo/bin/ossinet")
        self.put("/opt/karvo/bin/varekos")
        for unit in ("karvo-a.service", "karvo-backup.service", "karvo-backup.timer", "unrelated.service",
                     "karvo-a.service.d/override.conf", "multi-user.target.wants/karvo-a.service"):
            self.put("/etc/systemd/system/" + unit)

    def uninstall(self, *args, argv=None):
        return self.env.run_command(argv or [KARVO, "uninstall", *args], sandbox=True, env=PLAIN)

    def assert_left_alone(self):
        self.assertEqual(self.left("/usr/local/bin"), ["karvo", "other"])
        self.assertEqual(self.left("/etc/systemd/system"),
                         ["karvo-a.service.d", "karvo-a.service.d/override.conf", "karvo-backup.timer",
                          "multi-user.target.wants", "multi-user.target.wants/karvo-a.service", "unrelated.service"])

    def test_yes_removes_binaries_in_both_directories_and_the_karvo_units(self):
        r = self.uninstall("--yes")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, HEADER +
                         "  → Stopping services...\n"
                         "  ✓ Services stopped\n"
                         "  → Removing binaries...\n"
                         "  ✓ Removed /usr/local/bin/ossinet\n"
                         "  ✓ Removed /opt/karvo/bin/ossinet\n"
                         "  ✓ Removed /usr/local/bin/lunoros\n"
                         "  ✓ Removed /opt/karvo/bin/varekos\n"
                         "  → Removing systemd services...\n"
                         "\n  ✓ Uninstall complete\n" + CLOSING_KEPT)
        self.assertEqual(r.stderr, "")
        self.assert_left_alone()
        self.assertEqual(self.left("/opt/karvo/bin"), [])
        # No config.toml: only the units' own state is asked, and neither runs.
        self.assertEqual(self.env.calls(), [show_call("a"), show_call("backup")])

        again = self.uninstall("--yes")
        self.assert_status(again, 0)
        self.assertNotIn("Removed", again.stdout)

    def test_every_configured_node_is_stopped_and_a_failed_stop_is_told(self):
        self.env.write(".karvo/config.toml", TWO_NODES)
        # b runs, and its stop is refused: asked afterwards, it still runs.
        units.write_unit(self.env.scenario, "karvo-b.service", ActiveState="active",
                         MainPID=units.spawn_process(self.env.scenario, units.MAX_RUN_SECONDS))
        self.env.answer("systemctl", call=2, stderr="Failed to stop karvo-b.service: Access denied\n", status=1)
        r = self.uninstall("-y")
        self.assert_status(r, 1)
        self.assertIn("  → Stopping services...\n"
                      "  → Stopping a...\n"
                      "  ✓ a stopped\n"
                      "  → Stopping b...\n"
                      "  ✗ Failed to stop b: Service error: Failed to stop b: Failed to stop karvo-b.service: "
                      "Access denied\n\n"
                      "  → Removing binaries...\n", r.stdout)
        self.assertNotIn("Services stopped", r.stdout)
        self.assertNotIn("Uninstall complete", r.stdout)
        self.assertTrue(r.stdout.endswith("  → Removing systemd services...\n" + CLOSING_KEPT), r.stdout)
        self.assertEqual(r.stderr, " INFO Service a stopped\n"
                                   "Error: Uninstall incomplete: 1 item(s) could not be stopped or removed\n")
        # karvo-backup's node was not stopped: asked, and inactive.
        self.assert_calls([["systemctl", "stop", "karvo-a.service"], ["systemctl", "stop", "karvo-b.service"],
                           show_call("b"), show_call("backup")], prog="systemctl")
        # The steps after the failure still ran.
        self.assert_left_alone()

    def test_a_second_run_finds_units_systemd_no_longer_knows(self):
        self.env.write(".karvo/config.toml", TWO_NODES)
        self.assert_status(self.uninstall("--yes"), 0)
        # Their files gone, systemd forgets the units: a stop now fails with "not loaded", and the
        # unit asked about afterwards is inactive.
        for unit in ("karvo-a.service", "karvo-b.service"):
            os.remove(units.unit_path(self.env.scenario, unit))
        self.env.clear_calls()
        again = self.uninstall("--yes")
        self.assert_status(again, 0)
        self.assertEqual(again.stdout, HEADER +
                         "  → Stopping services...\n"
                         "  → Stopping a...\n"
                         "  → Stopping b...\n"
                         "  ✓ Services stopped\n"
                         "  → Removing binaries...\n"
                         "  → Removing systemd services...\n"
                         "\n  ✓ Uninstall complete\n" + CLOSING_KEPT)
        self.assertEqual(again.stderr, "")
        self.assert_calls([["systemctl", "stop", "karvo-a.service"], show_call("a"),
                           ["systemctl", "stop", "karvo-b.service"], show_call("b")], prog="systemctl")

    def test_a_configuration_that_does_not_load_is_told_and_counted(self):
        self.env.write(".karvo/config.toml", "[general\n")
        r = self.uninstall("--yes")
        self.assert_status(r, 1)
        self.assertIn("  → Stopping services...\n  ✗ Could not load configuration: TOML parse error: ", r.stdout)
        self.assertNotIn("Services stopped", r.stdout)
        self.assertTrue(r.stderr.endswith("Error: Uninstall incomplete: 1 item(s) could not be stopped or removed\n"))
        self.assertEqual(self.env.calls("systemctl"), [show_call("a"), show_call("backup")])
        self.assertEqual(self.left("/opt/karvo/bin"), [])

    def test_a_removal_that_fails_is_a_warning_and_the_rest_goes_on(self):
        # /opt/karvo/bin and /etc/karvo read-only inside the namespace: unlink fails there even for root.
        script = ("for d in /opt/karvo/bin /etc/karvo; do mount --bind $d $d && mount -o remount,bind,ro $d; done && "
                  'exec "$0" uninstall --yes --purge')
        self.put("/etc/karvo/nodes/a.toml", RUNTIME)
        os.makedirs(os.path.join(self.env.home, ".karvo", "sub"))
        os.makedirs(os.path.join(self.env.home, ".ossinet", "keys"))
        r = self.uninstall(argv=["sh", "-c", script, KARVO])
        self.assert_status(r, 1)
        self.assertIn("  ✓ Removed /usr/local/bin/ossinet\n"
                      "  ⚠ Could not remove /opt/karvo/bin/ossinet: Read-only file system (os error 30)\n"
                      "  ✓ Removed /usr/local/bin/lunoros\n"
                      "  ⚠ Could not remove /opt/karvo/bin/varekos: Read-only file system (os error 30)\n"
                      "  → Removing systemd services...\n"
                      "  → Purging data and configuration...\n"
                      f"  ✓ Removed {self.env.home}/.karvo\n"
                      f"  ✓ Removed {self.env.home}/.ossinet\n"
                      "  ⚠ Could not remove config dir /etc/karvo/nodes: Read-only file system (os error 30)\n"
                      + CLOSING_PURGED, r.stdout)
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 3 item(s) could not be stopped or removed\n")
        self.assertEqual(self.left("/etc/karvo"), ["nodes", "nodes/a.toml"])
        self.assertEqual(self.left("/opt/karvo/bin"), ["ossinet", "varekos"])
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))
        self.assert_left_alone()

    def test_purge_removes_the_directories_and_says_nothing_of_missing_ones(self):
        os.makedirs(os.path.join(self.env.home, ".karvo"))
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\n')
        self.put("/etc/karvo/nodes/a.toml", RUNTIME)
        self.put("/etc/karvo/ha.toml")
        r = self.uninstall("--purge", "--yes")
        self.assert_status(r, 0)
        self.assertIn("  → Purging data and configuration...\n"
                      f"  ✓ Removed {self.env.home}/.karvo\n"
                      "  ✓ Removed /etc/karvo/nodes\n"
                      "\n  ✓ Uninstall complete\n" + CLOSING_PURGED, r.stdout)
        self.assertNotIn(".ossinet", r.stdout)
        self.assertEqual(sorted(os.listdir(self.env.home)), [".config"])
        # Only the nodes' runtime files: the HA pair's file is not a node's.
        self.assertEqual(self.left("/etc/karvo"), ["ha.toml"])

    def test_purge_stays_on_the_folders_own_mounts(self):
        # In the sandbox's mount namespace: a tmpfs in the data folder and a file bound over one of
        # its files, each named and left; beside them a link to a folder outside, removed as a link.
        data = os.path.join(self.env.home, ".ossinet")
        outside = os.path.join(self.env.root, "outside")
        for rel in ("n1/keys/validator.key", "n1/ledger/.keep", "n1/bound"):
            self.env.write(f".ossinet/{rel}", "x\n")
        os.makedirs(outside)
        with open(os.path.join(outside, "kept"), "w") as f:
            f.write("outside's own\n")
        os.symlink(outside, os.path.join(data, "n1", "link"))
        script = ('mount -t tmpfs karvo-test "$1/n1/ledger" && echo "on the tmpfs" >"$1/n1/ledger/db" && '
                  'mount --bind "$2/kept" "$1/n1/bound" && "$0" uninstall --yes --purge; '
                  'echo "status $?"; cat "$1/n1/ledger/db" "$1/n1/bound"')
        r = self.env.run_command(["sh", "-c", script, KARVO, data, outside], sandbox=True,
                                 env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 0)
        # The first of the two the walk met is named; what is mounted, and what was bound, is whole.
        warning = re.search(rf"  ⚠ Could not remove data dir {re.escape(data)}: (.*) is a mount point, left in place\n",
                            r.stdout)
        self.assertIsNotNone(warning, r.stdout)
        self.assertIn(warning.group(1), (f"{data}/n1/ledger", f"{data}/n1/bound"))
        self.assertTrue(r.stdout.endswith("status 1\non the tmpfs\noutside's own\n"), r.stdout)
        self.assertNotIn("Uninstall complete", r.stdout)
        # Outside the namespace, the mount points and the folders above them alone are left.
        found = sorted(os.path.relpath(os.path.join(base, n), data)
                       for base, dirs, files in os.walk(data) for n in dirs + files)
        self.assertEqual(found, ["n1", "n1/bound", "n1/ledger", "n1/ledger/.keep"])
        with open(os.path.join(outside, "kept")) as f:
            self.assertEqual(f.read(), "outside's own\n")

    def test_without_a_terminal_the_question_answers_no_and_nothing_changes(self):
        self.env.write(".karvo/config.toml", TWO_NODES)
        for args, purge_lines in (((), ""), (("--purge",), "  - Delete all configuration files\n"
                                                          "  - Delete all data (blockchain data, logs)\n"
                                                          "  ⚠ PURGE MODE: All data will be permanently deleted!\n")):
            with self.subTest(args=args):
                r = self.uninstall(*args)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, HEADER + "\n  ⚠ This will:\n"
                                 "  - Stop all running node services\n"
                                 "  - Remove installed binaries (ossinet, lunoros, varekos)\n" + purge_lines +
                                 "\n  • Cancelled: No changes made\n")
                self.assertEqual(self.env.calls(), [])
                self.assertEqual(self.left("/opt/karvo/bin"), ["ossinet", "varekos"])
                self.assertTrue(os.path.exists(os.path.join(self.env.home, ".karvo", "config.toml")))


V1_CONFIG = config_toml([("v1", True, {})])

# The stateful systemctl, made to fail one verb, and telling at each stop whether the unit file was
# still there: a stop must come before the file goes.
FAILING_SYSTEMCTL = f"""#!/bin/sh
if [ "$1" = stop ]; then
    if [ -e "/etc/systemd/system/$2" ]; then echo "$2 present" >>"$KARVO_FAKE_SCENARIO/stops"
    else echo "$2 gone" >>"$KARVO_FAKE_SCENARIO/stops"; fi
fi
# "failing" holds the verb, and the one unit it fails for when only one.
read -r verb unit 2>/dev/null <"$KARVO_FAKE_SCENARIO/failing"
if [ "$verb" = "$1" ] && {{ [ -z "$unit" ] || [ "$unit" = "$2" ]; }}; then
    case $1 in
        show) echo "Failed to connect to bus: No such file or directory" >&2; exit 1 ;;
        stop) echo "Failed to stop $2: Access denied" >&2; exit 1 ;;
    esac
fi
exec /usr/bin/python3 {FAKES}/lib/service_systemctl.py "$@"
"""

UNIT = "/etc/systemd/system/karvo-v1.service"
STOPPING = "  → Stopping v1...\n"
STOPPED = STOPPING + "  ✓ v1 stopped\n"
STOP_FAILED = (STOPPING + "  ✗ Failed to stop v1: Service error: Failed to stop v1: Failed to stop karvo-v1.service: "
               "Access denied\n\n")
SHOW_FAILED = (f"  ⚠ Could not remove {UNIT}: cannot tell whether karvo-v1 is running: systemctl show karvo-v1.service "
               "--property=ActiveState --value failed (exit status: 1): Failed to connect to bus: No such file or "
               "directory\n")


class UnitsOfTheHost(KarvoTestCase):
    """The node list is HOME's; the unit files are the host's. A unit whose node was not stopped is
    looked at, and stopped, before its file goes; one that may still run keeps its file."""

    def setUp(self):
        super().setUp()
        require_sandbox(self)
        self.env.handler("systemctl", FAILING_SYSTEMCTL)
        self.addCleanup(units.kill_all, self.env.scenario)

    def test_each_home_by_each_unit_state(self):
        homes = {"config": V1_CONFIG, "none": None, "unloadable": "[general\n"}
        states = ("active", "inactive", "show fails", "stop fails")
        for home, config in homes.items():
            for state in states:
                with self.subTest(home=home, unit=state):
                    self.run_case(config, state)

    def run_case(self, config, state):
        self.env.clear_calls()
        for name in ("stops", "failing"):
            if os.path.exists(os.path.join(self.env.scenario, name)):
                os.remove(os.path.join(self.env.scenario, name))
        config_file = os.path.join(self.env.home, ".karvo", "config.toml")
        if os.path.exists(config_file):
            os.remove(config_file)
        if config is not None:
            self.env.write(".karvo/config.toml", config)
        unit_file = self.env.system_path(UNIT)
        os.makedirs(os.path.dirname(unit_file), exist_ok=True)
        with open(unit_file, "w") as f:
            f.write("[Service]\n")
        units.kill_all(self.env.scenario)
        if state == "inactive":
            units.write_unit(self.env.scenario, "karvo-v1.service")
        else:
            units.write_unit(self.env.scenario, "karvo-v1.service", ActiveState="active",
                             MainPID=units.spawn_process(self.env.scenario, units.MAX_RUN_SECONDS))
        if state in ("show fails", "stop fails"):
            with open(os.path.join(self.env.scenario, "failing"), "w") as f:
                f.write(state.split()[0])

        # What each step says and asks, by the home and the unit.
        loaded = config == V1_CONFIG
        stop_first = []  # the stops of the node list
        step3 = "  → Stopping services...\n"
        failures = 0
        if loaded:
            stop_first = [["stop", "karvo-v1.service"]]
            if state == "stop fails":
                # Asked after the failed stop: it still runs.
                stop_first.append(show_call("v1")[1:])
                step3 += STOP_FAILED
                failures += 1
            else:
                step3 += STOPPED + "  ✓ Services stopped\n"
        elif config is None:
            step3 += "  ✓ Services stopped\n"
        else:
            step3 = ""  # the load error's lines, looked at below
            failures += 1
        calls = list(stop_first)
        step5 = "  → Removing systemd services...\n"
        kept = False
        if not loaded or state == "stop fails":
            calls.append(show_call("v1")[1:])
            if state == "show fails":
                step5 += SHOW_FAILED
                kept = True
            elif state == "stop fails":
                calls += [["stop", "karvo-v1.service"], show_call("v1")[1:]]
                step5 += STOP_FAILED
                kept = True
            elif state == "active":
                calls.append(["stop", "karvo-v1.service"])
                step5 += STOPPED
        failures += kept

        r = self.env.run_command([KARVO, "uninstall", "--yes"], sandbox=True, env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 1 if failures else 0)
        self.assertIn(step3 + "  → Removing binaries...\n" + step5 + ("" if failures else "\n  ✓ Uninstall complete\n")
                      + CLOSING_KEPT, r.stdout)
        if config is not None and not loaded:
            self.assertIn("  ✗ Could not load configuration: TOML parse error: ", r.stdout)
        self.assertEqual(r.stderr, f"Error: Uninstall incomplete: {failures} item(s) could not be stopped or removed\n"
                         if failures else "")
        self.assertEqual([c[1:] for c in self.env.calls("systemctl")], calls)
        self.assertEqual(os.path.exists(unit_file), kept)
        # Every stop came while the unit file was still there.
        stops = [["stop", "karvo-v1.service"]] * sum(c == ["stop", "karvo-v1.service"] for c in calls)
        if stops:
            with open(os.path.join(self.env.scenario, "stops")) as f:
                self.assertEqual(f.read(), "karvo-v1.service present\n" * len(stops))
        # A unit file goes exactly when its unit no longer runs.
        active = units.current(units.read_unit(self.env.scenario, "karvo-v1.service"))["ActiveState"] == "active"
        self.assertEqual(active, kept)


class Purge(SystemFilesCase):
    """--purge removes each node's own data, keys and ledger included, whichever of config.toml, a
    unit file or a runtime file names the node, and nothing beside it."""

    SERVICE_UID = 65534  # the service user, as far as ownership goes

    def setUp(self):
        super().setUp()
        self.env.handler("systemctl", FAILING_SYSTEMCTL)
        self.addCleanup(units.kill_all, self.env.scenario)

    def plant(self, path, target):
        """A link of the service user's, as it may make any in its own folders."""
        host = self.env.system_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        os.symlink(target, host)
        os.lchown(host, self.SERVICE_UID, self.SERVICE_UID)

    def test_each_nodes_own_data_goes_and_nothing_beside_it(self):
        svc = self.SERVICE_UID
        # v1 and v3 in HOME's list; v2 known only from its unit, v4 only from its runtime file.
        self.env.write(".karvo/config.toml", config_toml([("v1", True, {}), ("v3", True, {})]))
        for node in ("v1", "v2", "v3"):
            self.put(f"/etc/systemd/system/karvo-{node}.service", "[Service]\n")
        for node in ("v1", "v4"):
            self.put(f"/etc/karvo/nodes/{node}.toml", RUNTIME)
        self.put("/etc/karvo/ha.toml", "ha\n")
        units.write_unit(self.env.scenario, "karvo-v1.service")
        # v3 runs and will not stop.
        units.write_unit(self.env.scenario, "karvo-v3.service", ActiveState="active",
                         MainPID=units.spawn_process(self.env.scenario, units.MAX_RUN_SECONDS))
        with open(os.path.join(self.env.scenario, "failing"), "w") as f:
            f.write("stop karvo-v3.service\n")
        for node in ("v1", "v3"):
            self.put(f"/var/lib/karvo/{node}/keys/validator.key", "secret\n", svc)
        self.put("/var/lib/karvo/v1/ledger/db", owner=svc)
        self.put("/var/lib/karvo/v2/ledger/db", owner=svc)
        # The service user's links lead out of its folders: removed as links, never followed.
        self.plant("/var/lib/karvo/v1/ledger/outside", "/etc/karvo")
        self.plant("/var/lib/karvo/v4", "/etc/karvo")
        self.put("/var/lib/karvo/keys/operator.key", "karvo's own\n")
        for name in ("v1.log", "v1.log.1", "v1.log.2.gz", "v2.log", "v3.log", "other.log", "v10.log"):
            self.put(f"/var/log/karvo/{name}", owner=svc)
        for node in ("v1", "v2", "v3", "v4"):
            self.put(f"/etc/logrotate.d/karvo-{node}")

        r = self.env.run_command([KARVO, "uninstall", "--yes", "--purge"], sandbox=True,
                                 env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 1)
        # The nodes' own data first; config.toml names v3, whose data stays, and so stays itself.
        self.assertIn("  → Purging data and configuration...\n"
                      "  ✓ Removed /var/lib/karvo/v1\n"
                      "  ✓ Removed /var/log/karvo/v1.log\n"
                      "  ✓ Removed /var/log/karvo/v1.log.1\n"
                      "  ✓ Removed /var/log/karvo/v1.log.2.gz\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-v1\n"
                      "  ⚠ Could not remove data dir /var/lib/karvo/v3: karvo-v3 may still be running\n"
                      "  ✓ Removed /var/lib/karvo/v2\n"
                      "  ✓ Removed /var/log/karvo/v2.log\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-v2\n"
                      "  ✓ Removed /var/lib/karvo/v4\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-v4\n"
                      f"  ⚠ Kept {self.env.home}/.karvo: it names v3, whose data is still there\n"
                      "  ✓ Removed /etc/karvo/nodes\n" + CLOSING_PURGED, r.stdout)
        # v3's stop failed twice (its node, then its unit), and its files stay.
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 3 item(s) could not be stopped or removed\n")
        self.assertEqual(self.left("/var/lib/karvo"), ["keys", "keys/operator.key", "v3", "v3/keys",
                                                       "v3/keys/validator.key"])
        self.assertEqual(self.left("/var/log/karvo"), ["other.log", "v10.log", "v3.log"])
        self.assertEqual(self.left("/etc/logrotate.d"), ["karvo-v3"])
        self.assertEqual(self.left("/etc/karvo"), ["ha.toml"])
        self.assertEqual(self.left("/etc/systemd/system"), ["karvo-v3.service"])
        self.assertTrue(os.path.exists(os.path.join(self.env.home, ".karvo", "config.toml")))

    def test_keys_outside_the_purged_folders_are_named_and_kept(self):
        """The purge deletes no keys folder outside its own folders, and names each that still
        holds keys: a custom folder, the disk that root's link at a node's "keys" leads to (the link
        goes, the disk's folder stays), a folder bound at a node's "keys" (its own removal names it);
        a folder behind another user's link, which root does not follow to look, and a node whose
        folder cannot be found are named too. Each is an item left; an empty custom
        folder and the keys inside the node's own folder go unsaid."""
        root = self.env.root
        nodes = {"c1": f"{root}/srv/c1keys", "e1": f"{root}/srv/e1keys", "l1": "/var/lib/karvo/l1/keys",
                 "b1": "/var/lib/karvo/b1/keys", "d1": "/var/lib/karvo/d1/keys", "o1": f"{root}/op/keys"}
        config = config_toml([(node, True, {}) for node in nodes])
        for node, path in nodes.items():
            config = config.replace(f'path = "/var/lib/karvo/{node}/keys"', f'path = "{path}"')
            units.write_unit(self.env.scenario, f"karvo-{node}.service")
        self.env.write(".karvo/config.toml", config)
        # r1 is known from its runtime file alone, whose keys path cannot be a folder.
        self.put("/etc/karvo/nodes/r1.toml", '[node]\nkeys_path = "keys"\n')
        for rel in ("srv/c1keys/private.key", "srv/c1keys/validator.key", "disk/l1keys/validator.key",
                    "bound-b1/validator.key"):
            _write_secret(os.path.join(root, rel))
        os.makedirs(f"{root}/srv/e1keys")
        # o1's keys lie behind another user's link, which root does not follow to look.
        _write_secret(f"{root}/op-disk/private.key")
        os.makedirs(f"{root}/op")
        os.symlink(f"{root}/op-disk", f"{root}/op/keys")
        os.lchown(f"{root}/op/keys", 4321, 4321)
        self.put("/var/lib/karvo/d1/keys/validator.key", "secret\n", self.SERVICE_UID)
        self.put("/var/lib/karvo/l1/ledger/db", owner=self.SERVICE_UID)
        os.symlink(f"{root}/disk/l1keys", self.env.system_path("/var/lib/karvo/l1/keys"))
        os.makedirs(self.env.system_path("/var/lib/karvo/b1/keys"))
        script = 'mount --bind "$1" /var/lib/karvo/b1/keys && "$0" uninstall --yes --purge'
        r = self.env.run_command(["sh", "-c", script, KARVO, f"{root}/bound-b1"], sandbox=True,
                                 env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 1)
        by_hand = "remove them by hand once they are backed up\n"
        self.assertIn("  ✓ Removed /var/lib/karvo/l1\n"
                      "  ⚠ Could not remove data dir /var/lib/karvo/b1: /var/lib/karvo/b1/keys is a mount point, "
                      "left in place\n"
                      "  ✓ Removed /var/lib/karvo/d1\n"
                      f"  ⚠ Kept {self.env.home}/.karvo: it names b1, whose data is still there\n"
                      "  ✓ Removed /etc/karvo/nodes\n"
                      f"  ⚠ Kept node c1's keys in {root}/srv/c1keys (outside karvo's folders): {by_hand}"
                      f"  ⚠ Kept node l1's keys in {root}/disk/l1keys (outside karvo's folders): {by_hand}"
                      f"  ⚠ Could not look in node o1's keys folder {root}/op/keys: remove its keys by hand once "
                      "they are backed up\n"
                      "  ⚠ Could not find node r1's keys folder (Key management error: The keys path of node 'r1' "
                      "(/etc/karvo/nodes/r1.toml) is not an absolute path: 'keys'): remove its keys by hand once "
                      "they are backed up\n" + CLOSING_PURGED, r.stdout)
        self.assertNotIn("Uninstall complete", r.stdout)
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 5 item(s) could not be stopped or removed\n")
        # Every key outside stays, and so does the empty custom folder.
        for rel, names in (("srv/c1keys", ["private.key", "validator.key"]), ("srv/e1keys", []),
                           ("op-disk", ["private.key"]),
                           ("disk/l1keys", ["validator.key"]), ("bound-b1", ["validator.key"])):
            self.assertEqual(sorted(os.listdir(os.path.join(root, rel))), names, rel)
        self.assertEqual(self.left("/var/lib/karvo"), ["b1", "b1/keys"])

    def test_names_that_are_no_node_keep_their_files(self):
        # Unit file names that hold no valid id: systemd cannot be asked about them, so they stay.
        strays = ("karvo-..service", "karvo-...service", "karvo-a b.service")
        for name in strays:
            self.put(f"/etc/systemd/system/{name}", "[Service]\n")
        # karvo's own ids, known from a unit file and a runtime file: no node's, and their folders,
        # log and logrotate file are not purged as one's.
        self.put("/etc/systemd/system/karvo-keys.service", "[Service]\n")
        self.put("/etc/karvo/nodes/backups.toml", RUNTIME)
        self.put("/var/lib/karvo/keys/operator.key", "karvo's own\n")
        self.put("/var/lib/karvo/backups/v1.tar.gz", "a backup\n")
        self.put("/var/log/karvo/keys.log")
        self.put("/etc/logrotate.d/karvo-keys")

        r = self.env.run_command([KARVO, "uninstall", "--yes", "--purge"], sandbox=True,
                                 env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 1)

        def kept(name):
            unit = name[:-len(".service")]
            return (f"  ⚠ Could not remove /etc/systemd/system/{name}: cannot tell whether {unit} is running: "
                    f"Invalid node ID \"{unit[len('karvo-'):]}\": a node ID is 1 to 64 letters, digits, '_', '.' or "
                    "'-', starts with a letter or digit and does not contain \"..\"\n")

        self.assertIn("  → Removing systemd services...\n"
                      + "".join(kept(name) for name in ("karvo-...service", "karvo-..service", "karvo-a b.service"))
                      + "  → Purging data and configuration...\n"
                      "  ✓ Removed /etc/karvo/nodes\n" + CLOSING_PURGED, r.stdout)
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 3 item(s) could not be stopped or removed\n")
        # Only the valid id was asked about.
        self.assertEqual(self.env.calls("systemctl"), [show_call("keys")])
        self.assertEqual(self.left("/etc/systemd/system"), sorted(strays))
        self.assertEqual(self.left("/var/lib/karvo"), ["backups", "backups/v1.tar.gz", "keys", "keys/operator.key"])
        self.assertEqual(self.left("/var/log/karvo"), ["keys.log"])
        self.assertEqual(self.left("/etc/logrotate.d"), ["karvo-keys"])

    def test_the_product_folder_goes_once_empty(self):
        # /etc/karvo made inside the sandbox, where it is no mount point of the test's.
        del self.env.system["/etc/karvo"]
        self.env.write(".karvo/config.toml", V1_CONFIG)
        units.write_unit(self.env.scenario, "karvo-v1.service")
        self.put("/var/log/karvo/v1.log")
        script = ("mkdir -p /etc/karvo/nodes && printf '[node]\\n' >/etc/karvo/nodes/v1.toml && "
                  '"$0" uninstall --yes --purge && if [ -e /etc/karvo ]; then echo KEPT; fi')
        r = self.env.run_command(["sh", "-c", script, KARVO], sandbox=True, env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 0)
        self.assertIn("  ✓ Removed /var/log/karvo/v1.log\n"
                      f"  ✓ Removed {self.env.home}/.karvo\n"
                      "  ✓ Removed /etc/karvo/nodes\n"
                      "  ✓ Removed /etc/karvo\n"
                      "\n  ✓ Uninstall complete\n", r.stdout)
        self.assertTrue(r.stdout.endswith("  sudo rm /usr/local/bin/karvo\n"), r.stdout)


KILL_SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests",
                                                               "tools", "libkill_shim.so")
NODES = ("a1", "b2", "c3")
# karvo's own folders beside the nodes', and a dot folder: no node's, whatever their names.
NOT_NODES = ("keys/operator.key", "lunor/x", "key-backups/x", ".cache/x")


class PurgedTwice(SystemFilesCase):
    """However a purge ends (killed, failing on a node's folder, or a plain uninstall before it), the
    files that name the nodes outlast their data, and the next purge removes what is left."""

    SERVICE_UID = 65534

    def setUp(self):
        super().setUp()
        self.env.handler("systemctl", SYSTEMCTL_HANDLER)
        self.addCleanup(units.kill_all, self.env.scenario)

    def lay_out(self):
        """Three nodes of this HOME, each with its runtime file, unit, the service user's keys and
        ledger, log and logrotate file; karvo's own folders beside them."""
        for host in self.env.system.values():
            for name in os.listdir(host):
                path = os.path.join(host, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
        shutil.rmtree(os.path.join(self.env.home, ".karvo"), ignore_errors=True)
        self.env.write(".karvo/config.toml", config_toml([(n, True, {}) for n in NODES]))
        for n in NODES:
            self.put(f"/etc/karvo/nodes/{n}.toml", RUNTIME)
            self.put(f"/etc/systemd/system/karvo-{n}.service", "[Service]\n")
            units.write_unit(self.env.scenario, f"karvo-{n}.service")
            self.put(f"/etc/logrotate.d/karvo-{n}")
            self.put(f"/var/log/karvo/{n}.log", owner=self.SERVICE_UID)
            for rel in ("keys/validator.key", "keys/private.key", "ledger/db"):
                self.put(f"/var/lib/karvo/{n}/{rel}", "secret\n", self.SERVICE_UID)
            for rel in ("", "/keys", "/ledger"):
                os.chown(self.env.system_path(f"/var/lib/karvo/{n}{rel}"), self.SERVICE_UID, self.SERVICE_UID)
        for rel in NOT_NODES:
            self.put(f"/var/lib/karvo/{rel}", owner=self.SERVICE_UID)

    def purge(self, home=None, before=""):
        """uninstall --yes --purge in the sandbox, after the shell commands `before`."""
        env = {**PLAIN, "KARVO_LOG": "off"}
        if home is not None:
            env["HOME"] = home
        return self.env.run_command(["sh", "-c", before + '"$0" uninstall --yes --purge', KARVO], sandbox=True, env=env)

    def killed_after_the_first_node(self):
        # stdout a file, so that each line is a write the kill shim counts: karvo dies just before
        # the line after the first node's folder went, and the file holds exactly what it said.
        prefix = (HEADER + "  → Stopping services...\n"
                  + "".join(f"  → Stopping {n}...\n  ✓ {n} stopped\n" for n in NODES)
                  + "  ✓ Services stopped\n  → Removing binaries...\n  → Removing systemd services...\n"
                  "  → Purging data and configuration...\n  ✓ Removed /var/lib/karvo/a1\n")
        out = os.path.join(self.env.root, "killed.out")
        r = self.env.run_command(["sh", "-c", 'exec "$0" uninstall --yes --purge >"$1"', KARVO, out], sandbox=True,
                                 env={**PLAIN, "KARVO_LOG": "off", "LD_PRELOAD": KILL_SHIM,
                                      "KARVO_KILL_AT": str(prefix.count("\n") + 1)})
        self.assertEqual(r.status, -signal.SIGKILL, r.describe())
        with open(out) as f:
            self.assertEqual(f.read(), prefix)
        os.remove(out)
        self.assertEqual(sorted(os.listdir(self.env.system_path("/var/lib/karvo"))),
                         sorted({rel.split("/")[0] for rel in NOT_NODES} | {"b2", "c3"}))

    def linked(self):
        """Shell commands that make /var/lib/karvo root's link to the same folder bound at
        /opt/data/karvo, a usual layout for a large disk."""
        return (f'umount /var/lib/karvo && rmdir /var/lib/karvo && mkdir -p /opt/data/karvo && '
                f'mount --bind "{self.env.system["/var/lib/karvo"]}" /opt/data/karvo && '
                'ln -s ../../opt/data/karvo /var/lib/karvo && ')

    def failed_on_a_mount(self, before="", data="/var/lib/karvo"):
        # A file system mounted in a1's ledger stays, and so does a1's folder above it: the files
        # naming a1 stay with them. The mount ends with the sandbox.
        r = self.purge(before=before + 'mount -t tmpfs karvo-test /var/lib/karvo/a1/ledger && ')
        self.assert_status(r, 1)
        self.assertIn("  → Purging data and configuration...\n"
                      f"  ⚠ Could not remove data dir /var/lib/karvo/a1: {data}/a1/ledger is a mount point, "
                      "left in place\n"
                      "  ✓ Removed /var/log/karvo/a1.log\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-a1\n"
                      "  ✓ Removed /var/lib/karvo/b2\n"
                      "  ✓ Removed /var/log/karvo/b2.log\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-b2\n"
                      "  ✓ Removed /var/lib/karvo/c3\n"
                      "  ✓ Removed /var/log/karvo/c3.log\n"
                      "  ✓ Removed /etc/logrotate.d/karvo-c3\n"
                      f"  ⚠ Kept {self.env.home}/.karvo: it names a1, whose data is still there\n"
                      "  ⚠ Kept /etc/karvo/nodes: it names a1, whose data is still there\n" + CLOSING_PURGED, r.stdout)
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 1 item(s) could not be stopped or removed\n")
        self.assertEqual(self.left("/etc/karvo"), ["nodes"] + [f"nodes/{n}.toml" for n in NODES])

    def plain_uninstall(self):
        r = self.env.run_command([KARVO, "uninstall", "--yes"], sandbox=True, env={**PLAIN, "KARVO_LOG": "off"})
        self.assert_status(r, 0)
        # The unit files gone, systemd forgets the units: the next run's stops fail "not loaded".
        for n in NODES:
            os.remove(units.unit_path(self.env.scenario, f"karvo-{n}.service"))

    def test_the_next_purge_removes_what_the_first_left(self):
        other_home = os.path.join(self.env.root, "root-home")
        os.makedirs(other_home)
        for first in (self.killed_after_the_first_node, self.failed_on_a_mount, self.plain_uninstall):
            for home in (None, other_home):
                with self.subTest(first=first.__name__, home=home):
                    self.lay_out()
                    first()
                    r = self.purge(home)
                    self.assert_status(r, 0)
                    self.assertIn("\n  ✓ Uninstall complete\n" + CLOSING_PURGED, r.stdout)
                    self.assertNotIn("Left", r.stdout)
                    self.assertEqual(self.left("/var/lib/karvo"),
                                     sorted({*NOT_NODES, *{rel.split("/")[0] for rel in NOT_NODES}}))
                    for folder in ("/var/log/karvo", "/etc/logrotate.d", "/etc/karvo", "/etc/systemd/system"):
                        self.assertEqual(self.left(folder), [], folder)
                    # Another HOME's configuration is not this run's to remove.
                    self.assertEqual(os.path.exists(os.path.join(self.env.home, ".karvo")), home is not None)
                    self.assertEqual(os.listdir(other_home), [])

    def test_through_roots_link_to_the_data(self):
        self.lay_out()
        # The walk names the mount where the link led.
        self.failed_on_a_mount(self.linked(), "/opt/data/karvo")
        r = self.purge(before=self.linked())
        self.assert_status(r, 0)
        self.assertIn("  ✓ Removed /var/lib/karvo/a1\n", r.stdout)
        self.assertEqual(self.left("/var/lib/karvo"), sorted({*NOT_NODES, *{rel.split("/")[0] for rel in NOT_NODES}}))
        self.assertEqual(self.left("/etc/karvo"), [])

    def test_a_folder_no_file_names_is_left_whole(self):
        self.lay_out()
        svc = self.SERVICE_UID
        self.put("/var/lib/karvo/z9/ledger/db", "someone's\n", svc)
        self.put("/var/lib/karvo/y8", "a file\n", svc)  # a file is no node's folder
        os.symlink("/etc/karvo", self.env.system_path("/var/lib/karvo/x7"))
        r = self.purge()
        self.assert_status(r, 1)
        self.assertIn("  ✓ Removed /etc/logrotate.d/karvo-c3\n"
                      "  ⚠ Left /var/lib/karvo/z9: no file names it a node; remove it by hand if it is one\n"
                      f"  ✓ Removed {self.env.home}/.karvo\n"
                      "  ✓ Removed /etc/karvo/nodes\n" + CLOSING_PURGED, r.stdout)
        self.assertEqual(r.stderr, "Error: Uninstall incomplete: 1 item(s) could not be stopped or removed\n")
        self.assertEqual(self.left("/var/lib/karvo"),
                         sorted({*NOT_NODES, *{rel.split("/")[0] for rel in NOT_NODES}, "x7", "y8", "z9", "z9/ledger",
                                 "z9/ledger/db"}))


if __name__ == "__main__":
    unittest.main()
