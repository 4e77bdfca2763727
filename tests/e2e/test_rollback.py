"""rollback: a component swapped with the backup its update kept (in the sandbox, where
/usr/local/bin is a directory of the test's), karvo's own backup, the listing, and a run without
the rights to the folder.
"""

import os
import shutil
import stat
import time

from harness import KARVO, KarvoTestCase, require_sandbox
from test_update import copy_loader

BIN = "/usr/local/bin"


def script(version):
    return f"#!/bin/sh\necho lunoros {version}\n".encode()


class RollbackCase(KarvoTestCase):
    def karvo(self, *args, exe=KARVO, sandbox=True, loader=None):
        return self.env.run_command([*([loader] if loader else []), exe, *args], env={"NO_COLOR": "1"},
                                    sandbox=sandbox)

    def put(self, path, content, age=None, mode=0o755):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        if age is not None:
            when = time.time() - age
            os.utime(path, (when, when))
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class Components(RollbackCase):
    def setUp(self):
        super().setUp()
        require_sandbox()
        self.exe = self.env.system_path(f"{BIN}/lunoros")

    def test_swaps_and_swaps_back(self):
        self.put(self.exe, script("1.3.0"))
        self.put(self.exe + ".bak", script("1.2.0"), mode=0o700)
        r = self.karvo("rollback", "lunor")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Rolling back lunor...\n")
        self.assertEqual(r.stderr, " INFO Rolling back lunor to previous version...\n INFO lunor rollback complete!\n")
        self.assertEqual((self.read(self.exe), self.read(self.exe + ".bak")), (script("1.2.0"), script("1.3.0")))
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o700)
        self.assert_status(self.karvo("rollback", "LUNOROS"), 0)
        self.assertEqual((self.read(self.exe), self.read(self.exe + ".bak")), (script("1.3.0"), script("1.2.0")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.exe))), ["lunoros", "lunoros.bak"])

    def test_refusals_touch_nothing(self):
        self.put(self.exe, script("1.3.0"))
        CASES = [
            (["rollback", "pravik"], "Rolling back pravik...\n", "Error: Update error: Unknown component: pravik\n"),
            (["rollback", "lunoros"], "Rolling back lunoros...\n",
             "Error: Update error: No backup available for lunoros rollback\n"),
        ]
        for args, out, err in CASES:
            with self.subTest(args):
                r = self.karvo(*args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), (out, err))
                self.assertEqual(os.listdir(os.path.dirname(self.exe)), ["lunoros"])

    def test_the_backup_is_looked_for_beside_the_found_executable(self):
        # lunoros lives in ~/.cargo/bin only; a leftover backup in /usr/local/bin is neither listed nor used.
        self.put(os.path.join(self.env.home, ".cargo", "bin", "lunoros"), script("1.3.0"))
        self.put(self.exe + ".bak", script("1.0.0"))
        r = self.karvo("rollback", "lunoros")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Update error: No backup available for lunoros rollback\n")
        r = self.karvo("rollback", "--list", "lunoros")
        self.assertEqual(r.stdout, "No rollback targets available.\n")

    def test_the_listing_in_order_with_ages(self):
        # karvo's own backup sits beside the karvo that runs: a copy of the built one.
        own = os.path.join(self.env.root, "karvo-bin", "karvo")
        os.makedirs(os.path.dirname(own))
        shutil.copy(KARVO, own)
        self.put(own + ".bak", b"old karvo", age=2 * 86400 + 60)
        self.put(self.env.system_path(f"{BIN}/varekos.bak"), b"old varekos", age=3 * 3600 + 5)
        self.put(os.path.join(self.env.home, ".local", "bin", "pravik"), b"pravik")
        self.put(os.path.join(self.env.home, ".local", "bin", "pravik.bak"), b"old pravik", age=5 * 60 + 1)
        r = self.karvo("rollback", "--list", exe=own)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Available Rollback Targets\n==========================\n\n"
                                   "  karvo (backup: 2 days ago)\n  varekos (backup: 3 hours ago)\n"
                                   "  sdk (backup: 5 minutes ago)\n")


def truncated_karvo():
    """The first MiB of karvo: an ELF header whose program is cut off, as a disk that filled up leaves it."""
    with open(KARVO, "rb") as f:
        return f.read(1 << 20)


class BackupsThatDoNotRun(RollbackCase):
    """A backup is put back only when "<backup> --version" exits 0 within 10 s: karvo could not roll
    itself back again, nor a node start, from one that does not."""

    CASES = [
        # name, the backup's bytes, the error after "Failed to verify backup: " (None: any)
        ("truncated karvo", truncated_karvo(), None),
        ("exits 1", b"#!/bin/sh\nexit 1\n", "exit status: 1"),
        # {name}: the backup's file name, at the end of its path as the run sees it.
        ("hangs", b"#!/bin/sh\nexec sleep 60\n", "{name} --version did not finish within 10 s and was stopped"),
    ]

    def check_refusals(self, exe, rollback, announced):
        backup = exe + ".bak"
        for name, content, status in self.CASES:
            with self.subTest(name):
                self.put(backup, content)
                before = {p: self.read(p) for p in (exe, backup)}
                r = rollback()
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[:-1], [announced], r.stderr)
                last = r.stderr.splitlines()[-1]
                self.assertTrue(last.startswith("Error: Update error: Failed to verify backup: "), last)
                if status:
                    if "{name}" in status:
                        self.assertTrue(last.endswith("/" + status.format(name=os.path.basename(backup))), last)
                    else:
                        self.assertEqual(last, f"Error: Update error: Failed to verify backup: {status}")
                self.assertEqual({p: self.read(p) for p in (exe, backup)}, before)
                self.assertEqual(sorted(os.listdir(os.path.dirname(exe))),
                                 sorted(os.path.basename(p) for p in (exe, backup)))

    def test_karvo(self):
        exe = os.path.join(self.env.root, "karvo-bin", "karvo")
        os.makedirs(os.path.dirname(exe))
        shutil.copy(KARVO, exe)
        self.check_refusals(exe, lambda: self.karvo("rollback", exe=exe, sandbox=False),
                            " INFO Rolling back to previous version...")

    def test_a_component(self):
        require_sandbox()
        exe = self.put(self.env.system_path(f"{BIN}/lunoros"), script("1.3.0"))
        self.check_refusals(exe, lambda: self.karvo("rollback", "lunoros"),
                            " INFO Rolling back lunoros to previous version...")


class Own(RollbackCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.env.root, "karvo-bin")
        self.exe = os.path.join(self.dir, "karvo")
        os.makedirs(self.dir)
        shutil.copy(KARVO, self.exe)

    def test_without_a_backup(self):
        r = self.karvo("rollback", exe=self.exe, sandbox=False)
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("Rolling back karvo...\n",
                                                "Error: Update error: No backup available for rollback\n"))

    def test_run_under_the_name_of_its_own_side_file(self):
        # As karvo.rollback it would swap karvo.bak over itself, its only copy.
        self.put(self.exe + ".bak", b"old karvo")
        for name in ("karvo.bak", "karvo.rollback"):
            with self.subTest(name):
                exe = os.path.join(self.dir, name)
                shutil.copy(KARVO, exe)
                before = {n: self.read(os.path.join(self.dir, n)) for n in os.listdir(self.dir)}
                r = self.karvo("rollback", exe=exe, sandbox=False)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Update error: {exe} is named like its own .bak, .new or .rollback "
                                           "file\n")
                self.assertEqual({n: self.read(os.path.join(self.dir, n)) for n in os.listdir(self.dir)}, before)
                # Nor is it listed as its own backup.
                r = self.karvo("rollback", "--list", exe=exe)
                self.assertEqual(r.stdout, "No rollback targets available.\n")
                if name != "karvo.bak":
                    os.remove(exe)

    def test_through_the_loader_nothing_is_swapped_or_listed(self):
        # Started through a copy of the loader beside it, /proc/self/exe is that copy; a backup of
        # the loader's name that starts is planted, and so is karvo's own.
        loader = copy_loader(self.dir)
        self.put(self.exe + ".bak", b"#!/bin/sh\necho karvo 0.0.9\n")
        self.put(os.path.splitext(loader)[0] + ".bak", b"#!/bin/sh\necho not a loader\n")
        before = {n: self.read(os.path.join(self.dir, n)) for n in os.listdir(self.dir)}
        r = self.karvo("rollback", exe=self.exe, loader=loader)
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("Rolling back karvo...\n", "Error: Update error: Failed to get current "
                                                f"executable: {loader} is not the file karvo runs from\n"))
        self.assertEqual({n: self.read(os.path.join(self.dir, n)) for n in os.listdir(self.dir)}, before)
        r = self.karvo("rollback", "--list", exe=self.exe, loader=loader)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "No rollback targets available.\n")
        # Started directly, the same karvo lists its own backup.
        r = self.karvo("rollback", "--list", exe=self.exe)
        self.assertRegex(r.stdout, r"\n\n  karvo \(backup: \d+ seconds ago\)\n$")

    def test_a_folder_it_may_not_write_fails_at_the_first_rename(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run karvo as another user")
        old = b"#!/bin/sh\necho karvo 0.0.9\n"  # a backup that starts, so the swap is tried
        self.put(self.exe + ".bak", old)
        os.chmod(self.env.root, 0o755)
        os.chmod(self.dir, 0o555)
        self.addCleanup(os.chmod, self.dir, 0o755)
        r = self.env.run_command(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self.exe,
                                  "rollback"], env={"NO_COLOR": "1"}, cwd="/")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, " INFO Rolling back to previous version...\n"
                                   "Error: Update error: Failed to move current binary: Permission denied (os error 13)\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["karvo", "karvo.bak"])
        self.assertEqual(self.read(self.exe + ".bak"), old)
