"""`backup schedule setup|remove|status` in the sandbox, where /etc/systemd/system and /usr/local/bin are
fresh directories and the built karvo stands in /usr/local/bin: the unit texts and their mode,
`systemd-analyze verify` of the pair, the calendar expressions against `systemd-analyze calendar`,
the fake systemctl's calls, and systemd's refusals.
"""

import os
import shutil
import stat
import subprocess

from harness import KARVO, KarvoTestCase, require_sandbox
from test_backup_create import node_config

UNIT_DIR = "/etc/systemd/system"
RULE = "\u2500" * 22
RELOAD = ["systemctl", "daemon-reload"]
ENABLE = ["systemctl", "enable", "karvo-backup.timer"]
START = ["systemctl", "start", "karvo-backup.timer"]


def service_text(exec_start):
    return ("[Unit]\nDescription=Karvo Scheduled Backup\nAfter=network-online.target\n\n[Service]\nType=oneshot\n"
            f"ExecStart={exec_start}\nUser=root\nNice=19\nIOSchedulingClass=idle\n\n[Install]\n"
            "WantedBy=multi-user.target\n")


def timer_text(calendar):
    return ("[Unit]\nDescription=Karvo Backup Timer\n\n[Timer]\n"
            f"OnCalendar={calendar}\nPersistent=true\nRandomizedDelaySec=300\n\n[Install]\nWantedBy=timers.target\n")


class ScheduleCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        require_sandbox()
        self.env.install_karvo()
        self.timer = self.env.system_path(UNIT_DIR + "/karvo-backup.timer")
        self.service = self.env.system_path(UNIT_DIR + "/karvo-backup.service")
        # The nodes the schedules back up: a run of a node without its folder is refused.
        for node in ("default", "n1"):
            os.makedirs(os.path.join(self.env.home, ".ossinet", node))

    def karvo(self, *args, status=0, umask=None):
        argv = ["/usr/local/bin/karvo", *args]
        if umask is not None:
            argv = ["sh", "-c", f'umask {umask} && exec "$@"', "sh", *argv]
        r = self.env.run_command(argv, sandbox=True, env={"NO_COLOR": "1"})
        self.assert_status(r, status)
        return r

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def units(self):
        return [p for p in (self.service, self.timer) if os.path.exists(p)]


class Setup(ScheduleCase):
    def verify_units(self):
        r = self.env.run_command(["systemd-analyze", "verify", UNIT_DIR + "/karvo-backup.timer",
                                  UNIT_DIR + "/karvo-backup.service"], sandbox=True)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "")

    def test_units_modes_and_systemctl_steps(self):
        r = self.karvo("backup", "schedule", "setup", "0 2 * * *", umask="000")
        self.assertEqual(r.stdout, "Scheduled backup configured: 0 2 * * *\n")
        default_dest = os.path.join(self.env.home, ".ossinet", "backups")
        self.assertEqual(self.read(self.service), service_text(
            f"/usr/local/bin/karvo backup create --backup-type full --dest {default_dest} "))
        self.assertEqual(self.read(self.timer), timer_text("*-*-* 2:00:00"))
        for path in self.units():
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, path)
        self.assert_calls([RELOAD, ENABLE, START], prog="systemctl")
        self.verify_units()

        # Again, with a node, a relative destination with a blank and encryption: replaced in place.
        self.assert_status(self.env.run("backup", "generate-key"), 0)
        self.env.clear_calls()
        os.makedirs(os.path.join(self.env.home, "work"))
        r = self.env.run_command(["/usr/local/bin/karvo", "backup", "schedule", "setup", "*/15 * * * *", "-n", "n1",
                                  "-d", "my backups", "-e"], sandbox=True, cwd=os.path.join(self.env.home, "work"))
        self.assert_status(r, 0)
        dest = os.path.join(self.env.home, "work", "my backups")
        self.assertEqual(self.read(self.service), service_text(
            f'/usr/local/bin/karvo backup create --backup-type full --encrypt --dest "{dest}" --node n1'))
        self.assertEqual(self.read(self.timer), timer_text("*-*-* *:0/15:00"))
        self.assert_calls([RELOAD, ENABLE, START], prog="systemctl")
        self.verify_units()

    def test_refusals_write_nothing(self):
        data = os.path.join(self.env.home, ".ossinet")
        node = os.path.join(data, "n1")
        karvo_dir = os.path.join(self.env.config_home, "karvo")
        custom = os.path.join(self.env.home, "custom-keys")
        os.makedirs(custom)
        self.env.write(".karvo/config.toml", node_config({"n1": custom}))
        cases = [
            ("encryption without a key pair", ["0 2 * * *", "-e"],
             "Error: Backup error: Failed to read encryption key: No such file or directory (os error 2)\n"),
            ("a node id that climbs", ["0 2 * * *", "-n", "../etc"], "Error: Configuration error: Invalid node ID"),
            ("a control character in the destination", ["0 2 * * *", "-d", "/srv/a\nb"],
             "Error: Configuration error: Backup destination"),
            ("an invalid destination", ["0 2 * * *", "-d", "sftp://host"],
             "Error: Configuration error: Invalid SFTP destination. Format: sftp://host:path\n"),
            # Creation cannot store there: every scheduled run would fail.
            ("an S3 destination", ["0 2 * * *", "-d", "s3://b/p"],
             "Error: Backup error: S3 backup destination not yet implemented\n"),
            ("an SFTP destination", ["0 2 * * *", "-d", "sftp://u@h:/p"],
             "Error: Backup error: SFTP backup destination not yet implemented\n"),
            ("four fields", ["0 2 * *"],
             "Error: Backup error: Invalid cron expression: 0 2 * *. Expected 5 fields (min hour day month dow)\n"),
            ("a destination in the node's folder", ["0 2 * * *", "-n", "n1", "-d", os.path.join(node, "bk")],
             f"Error: Backup error: Backup destination {node}/bk lies inside {node}, which this backup archives; "
             "choose another with --dest\n"),
            # Each run takes in the keys where the node reads them, outside the data directory too.
            ("a destination in the node's keys folder", ["0 2 * * *", "-n", "n1", "-d", os.path.join(custom, "bk")],
             f"Error: Backup error: Backup destination {custom}/bk lies inside {custom}, which this backup "
             "archives; choose another with --dest\n"),
        ]
        for name, args, error in cases:
            with self.subTest(name):
                r = self.karvo("backup", "schedule", "setup", *args, status=1)
                self.assertIn(error, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(self.units(), [])
                self.assert_calls([], prog="systemctl")

        # Schedules whose every run would back up no node data: a mistyped node, with and without the
        # configuration folder, no node named and no "default", a data directory the run from "/"
        # would read elsewhere.
        def config_folder():
            os.makedirs(karvo_dir, exist_ok=True)

        def no_default():
            os.rmdir(os.path.join(data, "default"))

        def relative():
            self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\ndata_dir = "rel/data"\n\n'
                                                 "[components]\n\n")
            os.makedirs(os.path.join(self.env.home, "rel", "data", "n1"))

        missing = (f"Error: Backup error: Cannot schedule backups of node n1typo: {data}/n1typo does not exist; "
                   "each run would back up the configuration folder alone\n")
        rows = [
            ("a mistyped node, no configuration folder", None, ["-n", "n1typo"],
             "Error: Backup error: No files found to backup for node n1typo\n"),
            ("a mistyped node beside the configuration folder", config_folder, ["-n", "n1typo"], missing),
            ("no node named, no default", no_default, [],
             f"Error: Backup error: Cannot schedule backups of node default: {data}/default does not exist; "
             "each run would back up the configuration folder alone\n"),
            ("a relative data directory", relative, ["-n", "n1"],
             "Error: Backup error: Cannot schedule backups: general.data_dir rel/data is relative, and the "
             "scheduled run starts in /\n"),
        ]
        for name, prepare, args, error in rows:
            with self.subTest(name):
                if prepare:
                    prepare()
                r = self.karvo("backup", "schedule", "setup", "0 2 * * *", *args, status=1)
                self.assertEqual(r.stderr, error)
                self.assertEqual(self.units(), [])
                self.assert_calls([], prog="systemctl")

    def test_a_linked_or_empty_node_folder_is_scheduled(self):
        data = os.path.join(self.env.home, ".ossinet")
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, os.path.join(data, "linked"))
        # A node that config.toml does not name but whose folder exists is scheduled too.
        for node in ("linked", "n1"):
            with self.subTest(node):
                self.env.clear_calls()
                self.karvo("backup", "schedule", "setup", "0 2 * * *", "-n", node)
                self.assertIn(f" --node {node}\n", self.read(self.service))
                self.assert_calls([RELOAD, ENABLE, START], prog="systemctl")

    def test_no_program_to_run_writes_nothing(self):
        installed = self.env.system_path("/usr/local/bin/karvo")
        for name, cause in (("missing", "No such file or directory (os error 2)"),
                            ("not executable", "Permission denied (os error 13)")):
            with self.subTest(name):
                if name == "missing":
                    os.remove(installed)
                else:
                    shutil.copy2(KARVO, installed)
                    os.chmod(installed, 0o644)
                r = self.env.run_command([KARVO, "backup", "schedule", "setup", "0 2 * * *"], sandbox=True,
                                         env={"NO_COLOR": "1"})
                self.assert_status(r, 1)
                self.assertIn("Error: Backup error: Cannot schedule backups: /usr/local/bin/karvo is not an executable "
                              f"file: {cause}; install karvo there first\n", r.stderr)
                self.assertEqual(self.units(), [])
                self.assert_calls([], prog="systemctl")

    def test_systemd_refusing_a_step_fails_the_setup(self):
        self.env.answer("systemctl", stderr="Failed to enable unit: Unit file karvo-backup.timer is masked.\n",
                        status=1, call=2)
        r = self.karvo("backup", "schedule", "setup", "0 2 * * *", status=1)
        self.assertIn("Failed to enable unit: Unit file karvo-backup.timer is masked.\n", r.stderr)
        self.assertTrue(r.stderr.endswith(
            "Error: Backup error: systemctl enable karvo-backup.timer failed (exit status: 1)\n"), r.stderr)
        self.assertEqual(r.stdout, "")
        self.assert_calls([RELOAD, ENABLE], prog="systemctl")

    def test_calendar_expressions_against_systemd(self):
        # cron text, what follows "OnCalendar=", and systemd's normalized form of it.
        rows = [
            ("0 2 * * *", "*-*-* 2:00:00", "*-*-* 02:00:00"),
            ("30 2 * * *", "*-*-* 2:30:00", "*-*-* 02:30:00"),
            ("5 2 * * *", "*-*-* 2:5:00", "*-*-* 02:05:00"),
            ("0 0 * * *", "daily", "*-*-* 00:00:00"),
            ("0 0 1 * *", "monthly", "*-*-01 00:00:00"),
            ("0 3 15 * *", "*-*-15 3:0:00", "*-*-15 03:00:00"),
            ("0 * * * *", "*-*-* *:00:00", "*-*-* *:00:00"),
            ("0 0 * * 0", "Sun *-*-* 0:0:00", "Sun *-*-* 00:00:00"),
            ("0 0 * * 7", "Sun *-*-* 0:0:00", "Sun *-*-* 00:00:00"),
            ("*/15 * * * *", "*-*-* *:0/15:00", "*-*-* *:00/15:00"),
            ("0 9 * * 1-5", "Mon,Tue,Wed,Thu,Fri *-*-* 9:0:00", "Mon..Fri *-*-* 09:00:00"),
            ("0 0 * * 5-7", "Fri,Sat,Sun *-*-* 0:0:00", "Fri..Sun *-*-* 00:00:00"),
            ("0 0 * * */2", "Tue,Thu,Sat,Sun *-*-* 0:0:00", "Tue,Thu,Sat,Sun *-*-* 00:00:00"),
            ("0 0 1 6 *", "*-6-1 0:0:00", "*-06-01 00:00:00"),
            ("0,30 8-18/2 */2 1,7 *", "*-1,7-1/2 8..18/2:0,30:00", "*-01,07-01/2 08..18/2:00,30:00"),
            # The largest step of each field that systemd still takes.
            ("*/59 * * * *", "*-*-* *:0/59:00", "*-*-* *:00/59:00"),
            ("0 */23 * * *", "*-*-* 0/23:0:00", "*-*-* 00/23:00:00"),
            ("0 0 */30 * *", "*-*-1/30 0:0:00", "*-*-01/30 00:00:00"),
            ("0 0 1 */11 *", "*-1/11-1 0:0:00", "*-01/11-01 00:00:00"),
            ("0\t3\t*\t*\t*", "*-*-* 3:00:00", "*-*-* 03:00:00"),
            ("  0  3 * * *\u3000", "*-*-* 3:00:00", "*-*-* 03:00:00"),
        ]
        for cron, calendar, normalized in rows:
            with self.subTest(cron):
                self.karvo("backup", "schedule", "setup", cron)
                self.assertEqual(self.read(self.timer), timer_text(calendar))
                r = self.env.run_command(["systemd-analyze", "calendar", calendar])
                self.assert_status(r, 0)
                self.assertIn(f"Normalized form: {normalized}\n", r.stdout)

        refused = [
            ("0 0 15 * 1", "Day of month and day of week cannot both be restricted: cron runs on either, systemd "
                           "only on both"),
            ("0 0 * *", "Expected 5 fields (min hour day month dow)"),
            ("0 0 * * * *", "Expected 5 fields (min hour day month dow)"),
            ("0 0 * JAN *", "Names such as JAN are not supported; use numbers"),
            ("60 0 * * *", "Minute value 60 is out of range 0-59"),
            ("0 0 0 * *", "Day of month value 0 is out of range 1-31"),
            ("*/0 * * * *", "Minute step 0 in */0 is out of range 1-59"),
            ("*/60 * * * *", "Minute step 60 in */60 is out of range 1-59"),
            ("0 */24 * * *", "Hour step 24 in */24 is out of range 1-23"),
            ("0 0 */31 * *", "Day of month step 31 in */31 is out of range 1-30"),
            ("0 0 1 */12 *", "Month step 12 in */12 is out of range 1-11"),
            ("0 0 * * 5-1", "Day of week range 5-1 runs backwards"),
        ]
        for name in os.listdir(os.path.dirname(self.timer)):
            os.remove(os.path.join(os.path.dirname(self.timer), name))
        for cron, why in refused:
            with self.subTest(cron):
                r = self.karvo("backup", "schedule", "setup", cron, status=1)
                self.assertTrue(r.stderr.endswith(f"Error: Backup error: Invalid cron expression: {cron}. {why}\n"),
                                r.stderr)
                self.assertEqual(self.units(), [])


    def test_a_unit_that_cannot_be_changed_is_named(self):
        """Two unit files are written and removed: a failure names the one it met. An immutable
        timer (chattr +i) refuses its replacement after the service's, as the service's removal;
        a timer bound over its name is refused before either is written (it is replaced whole)."""
        old = {self.service: "# the old service\n", self.timer: "# the old timer\n"}
        for path, text in old.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        if subprocess.run(["chattr", "+i", self.timer], capture_output=True).returncode != 0:
            self.skipTest("no immutable files here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.timer, self.service], capture_output=True)
        unit = UNIT_DIR + "/karvo-backup"

        def fails_with(r, message, cause):
            # The error's cause is the system's text alone, as for any IO error.
            self.assertTrue(r.stderr.endswith(f"Error: {message}: IO error: {cause}\n\nCaused by:\n    {cause}\n"),
                            r.stderr)

        r = self.karvo("backup", "schedule", "setup", "0 2 * * *", status=1)
        fails_with(r, f"Failed to write {unit}.timer", "Operation not permitted (os error 1)")
        self.assertEqual(self.read(self.timer), old[self.timer])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.timer))),
                         ["karvo-backup.service", "karvo-backup.timer"])
        self.assert_calls([], prog="systemctl")

        subprocess.run(["chattr", "-i", self.timer], check=True)
        subprocess.run(["chattr", "+i", self.service], check=True)
        r = self.karvo("backup", "schedule", "remove", status=1)
        fails_with(r, f"Failed to remove {unit}.service", "Operation not permitted (os error 1)")
        subprocess.run(["chattr", "-i", self.service], check=True)
        self.env.clear_calls()

        held = os.path.join(self.env.root, "held-timer")
        for path in (self.service, self.timer, held):
            with open(path, "w", encoding="utf-8") as f:
                f.write(old.get(path, "# the old timer\n"))
        argv = ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", held, f"{unit}.timer",
                "/usr/local/bin/karvo", "backup", "schedule", "setup", "0 2 * * *"]
        r = self.env.run_command(argv, sandbox=True, env={"NO_COLOR": "1"})
        self.assert_status(r, 1)
        fails_with(r, f"Failed to write {unit}.timer", f"{unit}.timer is a mount point; karvo replaces this file whole")
        for path, text in {**old, held: "# the old timer\n"}.items():
            self.assertEqual(self.read(path), text)
        self.assert_calls([], prog="systemctl")


class RemoveAndStatus(ScheduleCase):
    def test_remove_twice_and_a_failing_reload(self):
        self.karvo("backup", "schedule", "setup", "0 2 * * *")
        self.env.clear_calls()
        # Stop and disable fail for a unit that is not loaded; that is no failure of remove.
        self.env.answer("systemctl", stderr="Unit karvo-backup.timer not loaded.\n", status=5, call=1)
        self.env.answer("systemctl", status=1, call=2)
        for _ in range(2):
            r = self.karvo("backup", "schedule", "remove")
            self.assertEqual(r.stdout, "Scheduled backup removed.\n")
            self.assertEqual(self.units(), [])
        stop, disable = ["systemctl", "stop", "karvo-backup.timer"], ["systemctl", "disable", "karvo-backup.timer"]
        self.assert_calls([stop, disable, RELOAD, stop, disable, RELOAD], prog="systemctl")

        self.env.clear_calls()
        self.env.answer("systemctl", status=1, call=3)
        r = self.karvo("backup", "schedule", "remove", status=1)
        self.assertTrue(r.stderr.endswith("Error: Backup error: systemctl daemon-reload failed (exit status: 1)\n"),
                        r.stderr)

    def test_status(self):
        r = self.karvo("backup", "schedule", "status")
        self.assertEqual(r.stdout, f"Backup Schedule Status\n{RULE}\nEnabled: No\n\n")
        self.assert_calls([], prog="systemctl")

        self.karvo("backup", "schedule", "setup", "0 2 * * *")
        self.env.clear_calls()
        self.env.answer("systemctl", stdout=(
            "Id=karvo-backup.timer\nActiveState=active\n"
            "TimersCalendar={ OnCalendar=*-*-* 02:00:00 ; next_elapse=Thu 2026-12-17 02:00:00 UTC }\n"
            "NextElapseUSecRealtime=1797476400000000\nLastTriggerUSecRealtime=n/a\n"))
        r = self.karvo("backup", "schedule", "status")
        self.assertEqual(r.stdout, f"Backup Schedule Status\n{RULE}\nEnabled: Yes\nSchedule: *-*-* 02:00:00\n"
                                   "Next run: 2026-12-17 03:00:00 UTC\n\n")
        self.assert_calls([["systemctl", "show", "karvo-backup.timer", "--no-pager"]], prog="systemctl")
