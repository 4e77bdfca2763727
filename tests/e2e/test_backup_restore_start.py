"""A restore of node n1 killed (SIGKILL) past its commit mark leaves the node's files part old, part
new, with its journal in place. `karvo start`, `karvo restart` and `backup create` then never run or
back up that mix: a start of the stopped node finishes the restore first (or, killed before the mark,
takes it back), a restart of the running node and a create refuse and say how out. The systemctl
stand-in answers the unit's state from a file, logs each call (as the sudo stand-in does) and, at a
start or restart, notes what the node's files held then; each restore and command runs in the
sandbox, whose /run (with /run/systemd/system) is its own tmpfs.
"""

import fcntl
import os
import signal
import time

from harness import KARVO, sandboxed_as_root
from test_backup_restore import KILL_SHIM, RestoreCase, staging_dirs

SYSTEMD = '/bin/mkdir -p /run/systemd/system && exec "$@"'


class KilledPastTheMark(RestoreCase):
    # The kind of restore, its backup's members (all new), the node's files before (all old).
    KINDS = {
        "full": ("n1-full-20261215-101500", [f"n1/db/{n}" for n in "abc"], [f"db/{n}" for n in "abc"]),
        "keys": ("n1-keys-20261215-101500", ["keys/validator.key", "keys/address"],
                 ["keys/validator.key", "keys/address"]),
    }

    def setUp(self):
        super().setUp()
        self.n1 = os.path.join(self.data, "n1")
        self.state = os.path.join(self.env.root, "unit-state")
        self.seen = os.path.join(self.env.root, "seen-at-start")
        # show: the unit's state; is-active: whether it is active; start, restart: it becomes active,
        # and what the node's files held at that moment is noted.
        self.env.handler("systemctl", f"""#!/bin/sh
state=$(cat '{self.state}')
case "$1" in
  show) echo "$state" ;;
  is-active) [ "$state" = active ] ;;
  start|restart) for f in {' '.join(f"'{self.n1}/{p}'" for k in self.KINDS.values() for p in k[2])}; do
        [ -f "$f" ] && head -c 3 "$f" >> '{self.seen}'; done; echo >> '{self.seen}'; echo active > '{self.state}' ;;
esac
""")
        for kind, (backup_id, members, _) in self.KINDS.items():
            tree = os.path.join(self.env.root, "tree-" + kind)
            for m in members:
                self.put(os.path.join(tree, m), b"new " + m.encode() + b"\n", mode=0o600)
            self.store(self.gnu_tar(tree, members[0].split("/")[0]), backup_id, type=kind, files=members)

    def unit(self, state):
        with open(self.state, "w") as f:
            f.write(state + "\n")

    def run_in_sandbox(self, *args, extra=None):
        return self.env.run_command(["/bin/sh", "-c", SYSTEMD, "sh", KARVO, *args],
                                    env={"NO_COLOR": "1", **(extra or {})}, sandbox=sandboxed_as_root())

    def files(self, kind):
        out = []
        for p in self.KINDS[kind][2]:
            with open(os.path.join(self.n1, p), "rb") as f:
                out.append(f.read(3))
        return out

    def killed(self, kind, past_the_mark=True):
        """The node's files as they were, then a restore of `kind` killed at the last point where
        its journal stands as asked: past its commit mark with the files a mix, or before it."""
        backup_id, _, paths = self.KINDS[kind]
        count = os.path.join(self.env.root, "count")
        shim = {"LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo"}
        self.old()
        self.unit("inactive")
        self.assert_status(self.run_in_sandbox("backup", "restore", backup_id, extra={**shim, "KARVO_KILL_COUNT": count}), 0)
        with open(count) as f:
            total = int(f.read())
        for at in range(total, 0, -1):
            self.old()
            for d in staging_dirs(self.data):
                self.remove_tree(d)
            r = self.run_in_sandbox("backup", "restore", backup_id, extra={**shim, "KARVO_KILL_AT": str(at)})
            self.assertEqual(r.status, -signal.SIGKILL, r.describe())
            journals = staging_dirs(self.data)
            committed = any(os.path.exists(os.path.join(d, "commit")) for d in journals)
            files = self.files(kind)
            if past_the_mark and committed and set(files) == {b"new", b"old"}:
                return journals
            if not past_the_mark and not committed and any(os.path.exists(os.path.join(d, "plan")) for d in journals):
                self.assertEqual(files, [b"old"] * len(paths))
                return journals
        self.fail(f"no point of the {kind} restore left its journal {'past' if past_the_mark else 'before'} the mark")

    def old(self):
        for k in self.KINDS.values():
            for p in k[2]:
                self.put(os.path.join(self.n1, p), b"old " + p.encode() + b"\n", mode=0o600)
        for name in os.listdir(os.path.join(self.n1, "keys")):
            if ".replaced-" in name:
                os.remove(os.path.join(self.n1, "keys", name))

    def remove_tree(self, path):
        for top, dirs, files in os.walk(path, topdown=False):
            for n in files:
                os.remove(os.path.join(top, n))
            for n in dirs:
                os.rmdir(os.path.join(top, n))
        os.rmdir(path)

    def test_start_restart_and_create_after_the_kill(self):
        # the kind, killed past the mark, what runs after the kill (and the unit's state then), the
        # outcome it meets
        rows = [
            (kind, True, command, state, outcome)
            for kind in self.KINDS
            for command, state, outcome in (("start", "inactive", "finished"), ("restart", "inactive", "finished"),
                                            ("restart", "active", "refused"), ("backup create", "inactive", "refused"))
        ] + [("full", False, "start", "inactive", "taken back")]
        for kind, past, command, state, outcome in rows:
            with self.subTest(kind, past_the_mark=past, command=command, unit=state):
                backup_id = self.KINDS[kind][0]
                journals = self.killed(kind, past)
                if os.path.exists(self.seen):
                    os.remove(self.seen)
                self.unit(state)
                self.env.clear_calls()
                if command == "backup create":
                    r = self.run_in_sandbox("backup", "create", "-n", "n1", "-b", "full", "-d", self.dest + "-new")
                else:
                    r = self.run_in_sandbox(command, "n1")
                verb = command.split()[-1]
                if outcome == "refused":
                    self.assert_status(r, 1)
                    staging = ", ".join(journals)
                    if command == "backup create":
                        self.assertIn(f"Error: Backup error: node n1 has an interrupted restore ({staging}): "
                                      f"`karvo start n1` or `karvo backup restore {backup_id}` finishes it\n", r.stderr)
                        self.assertFalse(os.path.exists(self.dest + "-new") and os.listdir(self.dest + "-new"))
                    else:
                        self.assertIn(f"✗ Failed to {verb} n1: Service error: node n1 runs on an interrupted restore "
                                      f"({staging}): stop it, then `karvo start n1` finishes it\n", r.stdout)
                    self.assertNotIn(["sudo", "-n", "systemctl", verb, "karvo-n1.service"], self.env.calls("sudo"))
                    self.assertEqual(staging_dirs(self.data), journals)
                    # The way out it names: a start of the stopped node finishes it.
                    self.unit("inactive")
                    r = self.run_in_sandbox("start", "n1")
                    verb = "start"
                self.assert_status(r, 0)
                self.assertIn(f"✓ n1 {verb}ed successfully\n", r.stdout)
                expected = b"old" if outcome == "taken back" else b"new"
                took = "Took back the interrupted restore" if outcome == "taken back" else "Finished the interrupted restore"
                self.assertIn(f" WARN {took} of {backup_id}\n", r.stderr)
                # What the unit started on, and what stands now: all one backup's.
                with open(self.seen, "rb") as f:
                    at_start = f.read().split(b"\n")[0]
                width = len(self.KINDS["full"][2]) + len(self.KINDS["keys"][2])
                self.assertEqual(len(at_start), 3 * width)
                self.assertEqual(self.files(kind), [expected] * len(self.KINDS[kind][2]))
                self.assertIn(expected * len(self.KINDS[kind][2]), at_start)
                self.assertEqual(staging_dirs(self.data), [])
                self.assertEqual(self.env.calls("sudo"), [["sudo", "-n", "systemctl", verb, "karvo-n1.service"]])

    def test_the_configuration_folder_torn_by_another_nodes_restore_is_not_backed_up(self):
        """n1's full restore, killed past its mark, writes the configuration folder too, its journal in
        n1's folder. A backup of n2 that takes the configuration folder (full, config) refuses, naming
        n1; one that does not (incremental) goes ahead."""
        backup_id = self.KINDS["full"][0]
        nodes = "".join(f'\n[[nodes.instances]]\nid = "{n}"\nrole = "validator"\nnetwork = "testnet"\n'
                        f'enabled = true\nextra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\n'
                        f'path = "{os.path.join(self.data, n, "keys")}"\n' for n in ("n1", "n2"))
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\n' + nodes)
        journals = self.killed("full")
        self.put(os.path.join(self.data, "n2", "db", "a"), b"n2 data\n")
        for kind, outcome in (("full", 1), ("config", 1), ("incremental", 0)):
            with self.subTest(kind):
                dest = os.path.join(self.env.root, "n2-" + kind)
                r = self.run_in_sandbox("backup", "create", "-n", "n2", "-b", kind, "-d", dest)
                self.assert_status(r, outcome)
                if outcome:
                    self.assertIn(f"Error: Backup error: node n1 has an interrupted restore ({', '.join(journals)}): "
                                  f"`karvo start n1` or `karvo backup restore {backup_id}` finishes it\n", r.stderr)
                    self.assertFalse(os.path.exists(dest) and os.listdir(dest))
        self.assertEqual(staging_dirs(self.data), journals)

    def test_a_start_that_waits_for_a_restore_looks_once_the_restore_has_ended(self):
        """A start that comes while a restore of the node holds the node's restore lock waits for it,
        and looks for interrupted restores only once it holds the lock: the restore, killed past its
        mark meanwhile, is finished before the unit starts. The start looked before it waited, found
        nothing (the restore had not staged yet) and ran the node on the mix the kill left."""
        backup_id = self.KINDS["full"][0]
        journals = self.killed("full")
        # The killed restore as it stood while it held the lock, before it staged anything.
        aside = os.path.join(self.env.root, "aside")
        os.makedirs(aside)
        for d in journals:
            os.rename(d, os.path.join(aside, os.path.basename(d)))
        if os.path.exists(self.seen):
            os.remove(self.seen)
        self.unit("inactive")
        self.env.clear_calls()
        # The host's lock of the node's restore, root's, which every start and restore of n1 meets.
        if not sandboxed_as_root():
            self.skipTest("the host's restore lock is root's")
        lock = os.path.join(self.env.system_path("/run/karvo-restore"), ".n1.restore.lock")
        held = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            start = self.env.popen(["/bin/sh", "-c", SYSTEMD, "sh", KARVO, "start", "n1"], env={"NO_COLOR": "1"},
                                   sandbox=sandboxed_as_root())
            # The start waits for the lock once it has the lock file open.
            want = os.stat(lock)
            deadline = time.monotonic() + 60  # a guard against a hang, no measure
            while not self.holds_open(start.pid, want):
                self.assertIsNone(start.poll(), "the start ended before it waited for the lock")
                self.assertLess(time.monotonic(), deadline, "the start never waited for the lock")
                time.sleep(0.01)
            # The restore, killed past its mark, lets the lock go.
            for d in journals:
                os.rename(os.path.join(aside, os.path.basename(d)), d)
        finally:
            os.unlink(lock)
            os.close(held)
        out, err = start.communicate(timeout=60)
        self.assertEqual(start.returncode, 0, err.decode())
        self.assertIn(f" WARN Finished the interrupted restore of {backup_id}\n", err.decode())
        with open(self.seen, "rb") as f:
            at_start = f.read().split(b"\n")[0]
        self.assertIn(b"new" * len(self.KINDS["full"][2]), at_start)
        self.assertEqual(self.files("full"), [b"new"] * len(self.KINDS["full"][2]))
        self.assertEqual(staging_dirs(self.data), [])
        self.assertEqual(self.env.calls("sudo"), [["sudo", "-n", "systemctl", "start", "karvo-n1.service"]])

    @staticmethod
    def holds_open(pid, want):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except FileNotFoundError:
            return False
        for fd in fds:
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                return True
        return False

    def test_a_node_never_restored_starts_and_is_backed_up_as_before(self):
        self.old()
        self.unit("inactive")
        r = self.run_in_sandbox("start", "n1")
        self.assert_status(r, 0)
        self.assertNotIn("interrupted", r.stderr)
        r = self.run_in_sandbox("backup", "create", "-n", "n1", "-b", "full", "-d", self.dest + "-new")
        self.assert_status(r, 0)

    def test_a_journal_the_replay_must_leave_refuses_the_start_with_the_way_out(self):
        """A commit mark whose journal is not one of a restore into the node's folders (its bytes
        damaged), or a staging folder of another user's: the replay leaves it, saying so, and the
        start refuses, naming the staging folder and the removal that clears it; nothing is started.
        A backup of the node gives that same way out, not a start that would refuse again."""
        def damaged(journal):
            with open(os.path.join(journal, "commit"), "r+b") as f:
                f.truncate(10)
            return "its journal is not one of a restore into this node's folders"

        def anothers(journal):
            os.chown(journal, 65534, 65534)
            return "it belongs to another user"

        for name, spoil in (("damaged", damaged), ("another user's", anothers)):
            with self.subTest(name):
                if spoil is anothers and os.geteuid() != 0:
                    self.skipTest("needs root to give the folder away")
                journals = self.killed("full")
                why = spoil(journals[0])
                self.unit("inactive")
                self.env.clear_calls()
                r = self.run_in_sandbox("start", "n1")
                self.assert_status(r, 1)
                self.assertIn(f" WARN Leaving {journals[0]}: {why}\n", r.stderr)
                way_out = (f"node n1 has an interrupted restore ({journals[0]}) that karvo cannot finish; once its "
                           f"files are checked, remove it with: rm -rf -- {journals[0]}\n")
                self.assertIn(f"✗ Failed to start n1: Service error: {way_out}", r.stdout)
                self.assertEqual(self.env.calls("sudo"), [])
                self.assertEqual(staging_dirs(self.data), journals)
                r = self.run_in_sandbox("backup", "create", "-n", "n1", "-b", "full", "-d", self.dest + "-new")
                self.assert_status(r, 1)
                self.assertIn(f"Error: Backup error: {way_out}", r.stderr)
