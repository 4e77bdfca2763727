"""rollback: a component swapped with the backup its update kept (in the sandbox, where
/usr/local/bin is a directory of the test's), karvo's own backup, the listing, a run without the
rights to the folder, a run killed at each of its steps, and backups planted by another user.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time

from harness import FAKES, KARVO, MOUNTS_SH, KarvoTestCase, require_sandbox
from test_update import copy_loader, original_karvo

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, ReleaseApi  # noqa: E402

BIN = "/usr/local/bin"
TRIPLE = "x86_64-unknown-linux-gnu"
SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools",
                                                           "libkill_shim.so")
NOBODY = 65534


def script(version):
    return f"#!/bin/sh\necho lunoros {version}\n".encode()


def needs_root(test):
    if os.geteuid() != 0:
        test.skipTest("needs root to plant another user's files")


def with_umask(umask, prefix=()):
    """The prefix that runs a command (after `prefix`) under `umask`, as a user whose umask is 002
    runs it."""
    return ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *prefix]


def as_user(uid, umask=None):
    """The prefix that runs a command as `uid` (its group `uid`, no other groups), under `umask`
    when given (with_umask)."""
    prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    return prefix if umask is None else with_umask(umask, prefix)


def version_wrapper(name):
    """A backup that finds its program by "$0", as a wrapper installed beside a folder of its own does."""
    return f'#!/bin/sh\nexec "$(dirname "$0")/{name}.d/real" "$@"\n'.encode()


def version_dispatcher(name):
    """A backup that answers by the name it was started as ("basename $0"), as a multi-call program does."""
    return (f'#!/bin/sh\ncase "$(basename "$0")" in\n  {name}|{name}.bak) echo "{name} 0.0.9" ;;\n'
            f'  *) echo "$(basename "$0"): no such program here" >&2; exit 2 ;;\nesac\n').encode()


class RollbackCase(KarvoTestCase):
    def karvo(self, *args, exe=KARVO, sandbox=True, loader=None, env=None, prefix=()):
        return self.env.run_command([*prefix, *([loader] if loader else []), exe, *args],
                                    env={"NO_COLOR": "1", **(env or {})}, sandbox=sandbox)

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

    def clear(self, *folders):
        """Removes every file in `folders`, for the next row of a table."""
        for folder in folders:
            for left in os.listdir(folder):
                os.remove(os.path.join(folder, left))

    def snapshot(self, folder):
        """Each name in `folder`: a link's text or a file's bytes, with its mode and owner."""
        out = {}
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                what = ("folder", self.snapshot(path))
            else:
                what = self.read(path)
            out[name] = (what, stat.S_IMODE(st.st_mode), st.st_uid)
        return out

    def open_to(self, uid, home_mode=0o755):
        """The scratch folder reachable by `uid`, its TMPDIR writable by all as /tmp is, the home
        root's and closed to writes by others."""
        os.chmod(self.env.root, 0o755)
        os.chmod(self.env.tmp, 0o1777)
        os.chmod(self.env.home, home_mode)

    def users_folder(self, path, uid, mode):
        """The folder `path` and those above it up to HOME made `uid`'s, `path` itself with `mode`."""
        os.makedirs(path, exist_ok=True)
        folder = path
        while os.path.normpath(folder) != os.path.normpath(self.env.home):
            os.chown(folder, uid, uid)
            folder = os.path.dirname(folder)
        os.chmod(path, mode)

    def nobodys_ruk(self, content):
        """65534's 0775 ruk in its 0775 ~/.cargo/bin, of its group, as a user with umask 002 has it."""
        require_sandbox()
        needs_root(self)
        self.open_to(NOBODY)
        folder = os.path.join(self.env.home, ".cargo", "bin")
        self.users_folder(folder, NOBODY, 0o775)
        exe = self.put(os.path.join(folder, "ruk"), content, mode=0o775)
        os.chown(exe, NOBODY, NOBODY)
        return exe

    def karvo_copy(self, path):
        """karvo (stripped, as the update suite runs it) at `path`; returns its bytes."""
        source, data = original_karvo()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(source, path)
        os.chmod(path, 0o755)
        return data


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

    def test_a_link_at_the_program_is_swapped_as_a_name(self):
        """The operator's link at the program's name (to a release folder, say) trades places with
        the backup as a name, and comes back with the next rollback; its target is never written."""
        target = self.put(os.path.join(self.env.home, ".opt", "lunoros-1.3.0"), script("1.3.0"))
        os.makedirs(os.path.dirname(self.exe), exist_ok=True)
        os.symlink(target, self.exe)
        self.put(self.exe + ".bak", script("1.2.0"))
        self.assert_status(self.karvo("rollback", "lunoros"), 0)
        self.assertEqual((os.path.islink(self.exe), self.read(self.exe)), (False, script("1.2.0")))
        self.assertEqual(os.readlink(self.exe + ".bak"), target)
        self.assert_status(self.karvo("rollback", "lunoros"), 0)
        self.assertEqual((os.readlink(self.exe), self.read(self.exe + ".bak")), (target, script("1.2.0")))
        self.assertEqual(self.read(target), script("1.3.0"))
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


class MadeByTheUpdate(RollbackCase):
    """The way back that karvo's own update makes: a 0775 program (umask 002) becomes 0755 and its
    backup keeps 0775, of the program's group. The rollback takes that backup, and a second one
    swaps back, byte for byte."""

    UMASK = with_umask(0o002)

    def setUp(self):
        super().setUp()
        self.api = ReleaseApi()
        self.api.__enter__()
        self.addCleanup(self.api.__exit__)

    def run_both_ways(self, exe, update, rollback, old, new):
        self.assert_status(update(), 0)
        self.assertEqual((self.read(exe), self.read(exe + ".bak")), (new, old))
        self.assertEqual((stat.S_IMODE(os.stat(exe).st_mode), stat.S_IMODE(os.stat(exe + ".bak").st_mode)),
                         (0o755, 0o775))
        for installed, backup in ((old, new), (new, old)):
            r = rollback()
            self.assert_status(r, 0)
            self.assertEqual((self.read(exe), self.read(exe + ".bak")), (installed, backup))
        self.assertEqual(sorted(os.listdir(os.path.dirname(exe))),
                         sorted(os.path.basename(p) for p in (exe, exe + ".bak")))

    def test_karvo(self):
        exe = os.path.join(self.env.root, "karvo-bin", "karvo")
        data = self.karvo_copy(exe)
        os.chmod(exe, 0o775)
        newer = data + b"\n-- a newer karvo --\n"
        self.api.publish("Lunor-Varek-Network/karvo", "v0.2.0", [Asset(f"karvo-{TRIPLE}", newer)])
        env = {"KARVO_RELEASE_API_URL": self.api.base}
        self.run_both_ways(exe, lambda: self.karvo("update", "self", exe=exe, sandbox=False, env=env, prefix=self.UMASK),
                           lambda: self.karvo("rollback", exe=exe, sandbox=False), data, newer)

    def test_roots_lunoros(self):
        require_sandbox()
        exe = self.put(self.env.system_path(f"{BIN}/lunoros"), script("1.2.0"), mode=0o775)
        self.api.publish("Lunor-Varek-Network/lunoros", "v1.3.0", [Asset(f"lunoros-{TRIPLE}", script("1.3.0"))])
        env = {"KARVO_RELEASE_API_URL": self.api.base}
        self.run_both_ways(exe, lambda: self.karvo("update", "component", "lunoros", env=env, prefix=self.UMASK),
                           lambda: self.karvo("rollback", "lunoros"), script("1.2.0"), script("1.3.0"))

    def test_another_users_ruk_in_a_folder_of_its_group(self):
        exe = self.nobodys_ruk(script("0.9.0"))
        self.api.publish("Lunor-Varek-Network/ruk", "v1.0.0", [Asset(f"ruk-{TRIPLE}", script("1.0.0"))])
        nobody = as_user(NOBODY, umask=0o002)
        env = {"KARVO_RELEASE_API_URL": self.api.base}
        self.run_both_ways(exe, lambda: self.karvo("update", "component", "ruk", env=env, prefix=nobody),
                           lambda: self.karvo("rollback", "ruk", prefix=nobody), script("0.9.0"), script("1.0.0"))
        self.assertEqual({os.stat(p).st_uid for p in (exe, exe + ".bak")}, {NOBODY})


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
        # What it says on standard error: its first line that holds more than white space.
        ("says why", b"#!/bin/sh\necho >&2\necho '  libnode.so.3: cannot open shared object file ' >&2\n"
                     b"echo 'and more' >&2\nexit 127\n", "exit status: 127 (libnode.so.3: cannot open shared object file)"),
        # Of a longer line its first 200 bytes, cut before a character that the 200th byte is part of.
        ("says 200 bytes", f"#!/bin/sh\necho 'x{'é' * 99}y' >&2\nexit 127\n".encode(),
         f"exit status: 127 (x{'é' * 99}y)"),
        ("says more", f"#!/bin/sh\necho 'x{'é' * 600}' >&2\nexit 127\n".encode(),
         f"exit status: 127 (x{'é' * 99}...)"),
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


class BackupsThatUseTheirName(RollbackCase):
    """A backup runs for its check by its own name where only root, the program's owner and the
    program's group may change what that name holds: a wrapper that finds its program by "$0" and a
    program that answers by its name start as they do by hand, and are swapped in. Where anyone else
    may rename a folder on the way, the backup runs by karvo's descriptor of it, whatever its name
    then holds, and such a backup does not start there."""

    KINDS = {"a $0 wrapper": version_wrapper, "a basename dispatcher": version_dispatcher}

    def karvo_in(self, mode, group=None):
        def make():
            folder = os.path.join(self.env.root, "karvo-bin")
            os.makedirs(folder)
            if group is not None:
                needs_root(self)
                os.chown(folder, -1, group)
            os.chmod(folder, mode)
            exe = os.path.join(folder, "karvo")
            self.karvo_copy(exe)
            return exe, lambda: self.karvo("rollback", exe=exe, sandbox=False), ()
        return make

    def lunoros(self):
        require_sandbox()
        exe = self.put(self.env.system_path(f"{BIN}/lunoros"), script("1.3.0"))
        return exe, lambda: self.karvo("rollback", "lunoros"), ()

    def ruk_of_nobody(self):
        exe = self.nobodys_ruk(script("1.3.0"))
        return exe, lambda: self.karvo("rollback", "ruk", prefix=as_user(NOBODY, umask=0o002)), (NOBODY, NOBODY)

    def plant(self, exe, kind, owner):
        """The backup of `kind` beside `exe`, with the program it runs in its folder; all `owner`'s."""
        name = os.path.basename(exe)
        real = self.put(os.path.join(os.path.dirname(exe), f"{name}.d", "real"), f"#!/bin/sh\necho {name} 0.0.9\n".encode())
        backup = self.put(exe + ".bak", self.KINDS[kind](name), mode=0o775 if owner else 0o755)
        if owner:
            for path in (exe, backup, real, os.path.dirname(real)):
                os.chown(path, *owner)

    def clean(self):
        for folder in (os.path.join(self.env.root, "karvo-bin"), os.path.join(self.env.home, ".cargo"),
                       self.env.system_path(BIN)):
            if os.path.isdir(folder):
                shutil.rmtree(folder)
        os.makedirs(self.env.system_path(BIN))
        os.chmod(self.env.system_path(BIN), 0o755)

    def check(self, layouts, swapped):
        for layout_name, layout in layouts:
            for kind in self.KINDS:
                with self.subTest(layout_name, kind=kind):
                    self.clean()
                    exe, rollback, owner = layout()
                    self.plant(exe, kind, owner)
                    before = self.snapshot(os.path.dirname(exe))
                    r = rollback()
                    if swapped:
                        self.assert_status(r, 0)
                        self.assertEqual((self.read(exe), self.read(exe + ".bak")),
                                         (before[os.path.basename(exe) + ".bak"][0], before[os.path.basename(exe)][0]))
                        self.assertEqual(subprocess.run([exe, "--version"], capture_output=True).returncode, 0)
                    else:
                        self.assert_status(r, 1)
                        last = r.stderr.splitlines()[-1]
                        self.assertTrue(last.startswith("Error: Update error: Failed to verify backup: exit status: "),
                                        last)
                        if kind == "a $0 wrapper":
                            self.assertTrue(last.endswith(": not found)"), last)
                        self.assertEqual(self.snapshot(os.path.dirname(exe)), before)

    def test_where_only_its_owners_may_rename_it_starts_by_its_name(self):
        self.check([
            ("karvo in a 0755 folder", self.karvo_in(0o755)),
            ("root's lunoros", self.lunoros),
            ("root's backup in a 1777 folder", self.karvo_in(0o1777)),
            ("another user's ruk in a 0775 folder of its group", self.ruk_of_nobody),
        ], swapped=True)

    def test_where_others_may_rename_on_the_way_it_runs_by_its_descriptor(self):
        self.check([
            ("a 0775 folder of another group", self.karvo_in(0o775, group=NOBODY)),
            ("a 0777 folder that is not sticky", self.karvo_in(0o777)),
        ], swapped=False)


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

    def test_a_backup_replaced_while_it_runs_is_not_swapped_in(self):
        """The file run for "--version" is the one put in place: a backup that, while it runs, has
        another file renamed over its name (as a member of a writable folder could) is refused, and
        the file now at its name is neither run nor swapped in."""
        marker = os.path.join(self.env.root, "ran")
        other = self.put(os.path.join(self.env.root, "other"), f"#!/bin/sh\necho other >> {marker}\n".encode())
        backup = self.put(self.exe + ".bak", f"#!/bin/sh\necho backup >> {marker}\nmv -f {other} {self.exe}.bak\n"
                                             "echo karvo 0.0.9\n".encode())
        replaced = self.read(other)
        r = self.karvo("rollback", exe=self.exe, sandbox=False)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr.splitlines()[-1],
                         f"Error: Update error: Failed to verify backup: {backup} was replaced while it was verified")
        self.assertEqual((self.read(self.exe), self.read(backup)), (self.read(KARVO), replaced))
        self.assertEqual(self.read(marker), b"backup\n")

    def test_a_program_or_backup_bound_over_its_name_is_refused_before_anything_changes(self):
        """A file bound over its name (a container's layout) takes no exchange: the rollback names
        it, and nothing is run or changed. A folder bound over the program's holds it at a name of
        its own, and is rolled back as any."""
        require_sandbox()
        marker = os.path.join(self.env.root, "ran")
        old = f"#!/bin/sh\necho ran >> {marker}\necho karvo 0.0.9\n".encode()
        self.put(self.exe + ".bak", old)
        held = self.put(os.path.join(self.env.root, "held"), old)
        for bound in (self.exe, self.exe + ".bak"):
            with self.subTest(bound=os.path.basename(bound)):
                shutil.copy(bound, held)
                before = self.snapshot(self.dir)
                r = self.karvo("rollback", exe=self.exe, sandbox=False, prefix=[MOUNTS_SH, "--bind", held, bound, "--"])
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], f"Error: Update error: Failed to move current binary: "
                                                            f"{bound} is a mount point; karvo replaces this file whole")
                self.assertEqual(self.snapshot(self.dir), before)
                self.assertEqual(self.read(held), self.read(bound))
                self.assertFalse(os.path.exists(marker))

        real = os.path.join(self.env.root, "real-bin")
        os.makedirs(real)
        for name in ("karvo", "karvo.bak"):
            shutil.copy2(os.path.join(self.dir, name), os.path.join(real, name))
        before = self.snapshot(self.dir)
        r = self.karvo("rollback", exe=self.exe, sandbox=False, prefix=[MOUNTS_SH, "--bind", real, self.dir, "--"])
        self.assert_status(r, 0)
        self.assertEqual((self.read(os.path.join(real, "karvo")), self.read(os.path.join(real, "karvo.bak"))),
                         (old, self.read(KARVO)))
        self.assertEqual(self.snapshot(self.dir), before)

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


class Killed(RollbackCase):
    """A rollback killed at each of its counted calls (tests/tools/kill_shim.c). With the exchange,
    whenever it dies the program is at its name and starts, and no swap file is left. Where the file
    system cannot exchange (the shim refuses it with EINVAL, as NFS does), the program keeps its
    name through a second one; after any kill it starts from its name, and the next run mends what
    was left and swaps, leaving no swap file. Either way the next run swaps."""

    def kill_at_each_point(self, make, rollback, no_exchange=False):
        """`make()` lays out the program and its backup in an empty folder and returns the program's
        path; `rollback(env)` runs the rollback with `env` added."""
        shim = {"LD_PRELOAD": SHIM, **({"KARVO_KILL_NO_EXCHANGE": "1"} if no_exchange else {})}
        exe = make()
        folder = os.path.dirname(exe)
        new, old = self.read(exe), self.read(exe + ".bak")
        names = sorted(os.listdir(folder))
        count = os.path.join(self.env.root, "kill-count")
        self.assert_status(rollback({**shim, "KARVO_KILL_COUNT": count}), 0)
        self.assertEqual((self.read(exe), self.read(exe + ".bak"), sorted(os.listdir(folder))), (old, new, names))
        with open(count) as f:
            total = int(f.read())
        self.assertGreater(total, 0)
        for at in range(1, total + 1):
            with self.subTest(killed_at=at):
                self.clear(folder)
                make()
                r = rollback({**shim, "KARVO_KILL_AT": str(at)})
                self.assertEqual(r.status, -signal.SIGKILL, r.describe())
                installed = self.read(exe)
                self.assertIn(installed, (new, old))
                self.assertEqual(subprocess.run([exe, "--version"], capture_output=True).returncode, 0)
                if not no_exchange:
                    self.assertFalse(os.path.lexists(exe + ".rollback"))
                self.assert_status(rollback(shim if no_exchange else {}), 0)
                self.assertEqual((self.read(exe + ".bak"), sorted(os.listdir(folder))), (installed, names))

    def karvo_layout(self):
        exe = os.path.join(self.env.root, "karvo-bin", "karvo")

        def make():
            data = self.karvo_copy(exe)
            self.put(exe + ".bak", data + b"\n-- an older karvo --\n")
            return exe
        return exe, make

    def component_layout(self, path):
        def make():
            exe = self.put(path, script("1.3.0"))
            self.put(exe + ".bak", script("1.2.0"))
            return exe
        return make

    def test_karvo(self):
        exe, make = self.karvo_layout()
        self.kill_at_each_point(make, lambda env: self.karvo("rollback", exe=exe, sandbox=False, env=env))

    def test_a_component(self):
        require_sandbox()
        self.kill_at_each_point(self.component_layout(self.env.system_path(f"{BIN}/lunoros")),
                                lambda env: self.karvo("rollback", "lunoros", env=env))

    def test_without_the_exchange(self):
        require_sandbox()
        exe, make = self.karvo_layout()
        release = os.path.join(self.env.root, "releases", "lunoros-1.3.0")
        link = self.env.system_path(f"{BIN}/lunoros")

        def root_link():
            self.put(release, script("1.3.0"))
            os.symlink(release, link)
            self.put(link + ".bak", script("1.2.0"))
            return link

        def component(name, *place):
            path = os.path.join(self.env.home, *place, name)
            return path, self.component_layout(path)

        CASES = [
            ("karvo's copy", exe, make, lambda env: self.karvo("rollback", exe=exe, sandbox=False, env=env)),
            ("lunoros", link, self.component_layout(link), lambda env: self.karvo("rollback", "lunoros", env=env)),
            ("ruk in ~/.cargo/bin", *component("ruk", ".cargo", "bin"),
             lambda env: self.karvo("rollback", "ruk", env=env)),
            ("pravik in ~/.local/bin", *component("pravik", ".local", "bin"),
             lambda env: self.karvo("rollback", "sdk", env=env)),
            ("a root link at the program", link, root_link, lambda env: self.karvo("rollback", "lunoros", env=env)),
        ]
        for name, path, layout, rollback in CASES:
            with self.subTest(name):
                self.kill_at_each_point(layout, rollback, no_exchange=True)
                folder = os.path.dirname(path)
                self.clear(folder)
        # The link's target was never written.
        self.assertEqual(self.read(release), script("1.3.0"))


class SetAside(RollbackCase):
    """What a rollback killed between its steps leaves (P the program, T its .rollback, B its
    .bak), hand-made at each place, is mended under the lock before anything else by the next
    rollback and update: a second name of P goes; a T that root or the user who runs it made, that
    no one else may write, becomes the backup beside a P without one, and is put back where nothing
    is at P (then found there, and updated there). Anything else there stays as it is."""

    PLACES = {
        # place: the component (None: karvo itself), the program's path
        "/usr/local/bin": ("lunoros", lambda self: self.env.system_path(f"{BIN}/lunoros")),
        "~/.cargo/bin": ("ruk", lambda self: os.path.join(self.env.home, ".cargo", "bin", "ruk")),
        "~/.local/bin": ("sdk", lambda self: os.path.join(self.env.home, ".local", "bin", "pravik")),
        "beside karvo": (None, lambda self: os.path.join(self.env.root, "karvo-bin", "karvo")),
    }

    def setUp(self):
        super().setUp()
        require_sandbox()
        self.api = ReleaseApi()
        self.api.__enter__()
        self.addCleanup(self.api.__exit__)
        for repo, binary in (("lunoros", "lunoros"), ("ruk", "ruk"), ("sdk", "pravik")):
            self.api.publish(f"Lunor-Varek-Network/{repo}", "v1.4.0", [Asset(f"{binary}-{TRIPLE}", script("1.4.0"))])
        _, self.karvo_bytes = original_karvo()
        self.api.publish("Lunor-Varek-Network/karvo", "v0.2.0",
                         [Asset(f"karvo-{TRIPLE}", self.karvo_bytes + b"\n-- a newer karvo --\n")])

    def contents(self, component):
        """The bytes of P, T, B and of the release an update installs, at a place of `component`."""
        if component is None:
            k = self.karvo_bytes
            return {"P": k, "T": k + b"\n-- set aside --\n", "B": k + b"\n-- an older karvo --\n",
                    "new": k + b"\n-- a newer karvo --\n"}
        return {"P": script("1.3.0"), "T": script("1.3.1"), "B": script("1.2.0"), "new": script("1.4.0")}

    def commands(self, component, exe):
        if component is None:
            return {"rollback": lambda env: self.karvo("rollback", exe=exe, env=env),
                    "update": lambda env: self.karvo("update", "self", exe=exe, env=env)}
        return {"rollback": lambda env: self.karvo("rollback", component, env=env),
                "update": lambda env: self.karvo("update", "component", component, env=env)}

    def shown(self, path):
        """`path` as karvo inside the sandbox names it."""
        host = self.env.system_path(BIN)
        return BIN + path[len(host):] if path.startswith(host + "/") else path

    def lay_out(self, exe, files, data, mode, owner):
        folder = os.path.dirname(exe)
        os.makedirs(folder, exist_ok=True)
        self.clear(folder)
        for role in files:
            path = {"P": exe, "T": exe + ".rollback", "B": exe + ".bak"}[role]
            if role == "T" and "P" in files and files["T"] == "P":
                os.link(exe, path)
                continue
            self.put(path, data[files[role]], mode=mode if role == "T" else 0o755)
            os.chmod(path, mode if role == "T" else 0o755)
            if role == "T" and owner:
                os.chown(path, owner, owner)

    def test_each_leftover_at_each_place(self):
        others = [("another user's T", 0o755, NOBODY)] if os.geteuid() == 0 else []
        ROWS = [
            # name, the files (role -> whose bytes; T "P": a hard link of P), T's mode and owner,
            # the warning ("Put", "Kept", None), then after each command: role -> bytes ("T" stays)
            ("nothing at P, a trusted T", {"T": "T", "B": "B"}, 0o755, 0, "Put",
             {"rollback": {"P": "B", "B": "T"}, "update": {"P": "new", "B": "T"}}),
            ("T beside P, no B", {"P": "P", "T": "T"}, 0o755, 0, "Kept",
             {"rollback": {"P": "T", "B": "P"}, "update": {"P": "new", "B": "P"}}),
            ("T another name of P", {"P": "P", "T": "P", "B": "B"}, 0o755, 0, None,
             {"rollback": {"P": "B", "B": "P"}, "update": {"P": "new", "B": "P"}}),
            ("a 0777 T beside P, no B", {"P": "P", "T": "T"}, 0o777, 0, None,
             {"rollback": None, "update": {"P": "new", "B": "P", "T": "T"}}),
        ] + [(f"{who} beside P, no B", {"P": "P", "T": "T"}, mode, owner, None,
              {"rollback": None, "update": {"P": "new", "B": "P", "T": "T"}}) for who, mode, owner in others]
        env = {"KARVO_RELEASE_API_URL": self.api.base}
        for place, (component, where) in self.PLACES.items():
            exe = where(self)
            data = self.contents(component)
            for name, files, mode, owner, warning, after in ROWS:
                if component is None and "P" not in files:
                    continue  # karvo runs from its own name
                for command, run in self.commands(component, exe).items():
                    with self.subTest(place, row=name, command=command):
                        self.lay_out(exe, files, data, mode, owner)
                        before = self.snapshot(os.path.dirname(exe))
                        r = run(env)
                        aside, backup = self.shown(exe + ".rollback"), self.shown(exe + ".bak")
                        lines = {"Put": f" WARN Put {aside} back at {self.shown(exe)}: an interrupted rollback left it\n",
                                 "Kept": f" WARN Kept {aside} as {backup}: an interrupted rollback left it\n"}
                        for word, line in lines.items():
                            (self.assertIn if word == warning else self.assertNotIn)(line, r.stderr)
                        expected = after[command]
                        if expected is None:
                            # Nothing is taken for a backup: there is none.
                            self.assert_status(r, 1)
                            wanted = f"No backup available for {component} rollback" if component else \
                                "No backup available for rollback"
                            self.assertEqual(r.stderr.splitlines()[-1], f"Error: Update error: {wanted}")
                            self.assertEqual(self.snapshot(os.path.dirname(exe)), before)
                            continue
                        self.assert_status(r, 0)
                        paths = {"P": exe, "B": exe + ".bak", "T": exe + ".rollback"}
                        self.assertEqual({role: self.read(paths[role]) for role in expected},
                                         {role: data[who] for role, who in expected.items()})
                        self.assertEqual(os.path.lexists(exe + ".rollback"), "T" in expected)
                        if "T" in expected:
                            self.assertEqual(self.snapshot(os.path.dirname(exe))[os.path.basename(exe) + ".rollback"],
                                             before[os.path.basename(exe) + ".rollback"])
                        # Found and written where it was put back, never in /usr/local/bin instead.
                        if place != "/usr/local/bin":
                            self.assertFalse(os.path.lexists(self.env.system_path(f"{BIN}/{os.path.basename(exe)}")))
                self.clear(os.path.dirname(exe))

    def test_nothing_at_the_program_and_a_set_aside_file_another_user_may_have_made(self):
        """Left where it is: the rollback finds nothing at the program's name to swap, and the
        update installs beside it."""
        exe = self.env.system_path(f"{BIN}/lunoros")
        moved = "Error: Update error: Failed to move current binary: No such file or directory (os error 2)\n"
        rows = [("root's, writable by others", 0, 0o777)]
        if os.geteuid() == 0:
            rows.append(("another user's", NOBODY, 0o755))
        for name, owner, mode in rows:
            for args in (("rollback", "lunoros"), ("update", "component", "lunoros")):
                with self.subTest(name, command=args[0]):
                    self.clear(os.path.dirname(exe))
                    aside = self.put(exe + ".rollback", script("1.3.0"), mode=mode)
                    os.chmod(aside, mode)  # whatever the umask
                    if os.geteuid() == 0:
                        os.chown(aside, owner, owner)
                    self.put(exe + ".bak", script("1.2.0"))
                    before = self.snapshot(os.path.dirname(exe))
                    r = self.karvo(*args, env={"KARVO_RELEASE_API_URL": self.api.base})
                    self.assertNotIn("Put ", r.stderr)
                    if args[0] == "rollback":
                        self.assert_status(r, 1)
                        self.assertTrue(r.stderr.endswith(moved), r.stderr)
                        self.assertEqual(self.snapshot(os.path.dirname(exe)), before)
                    else:
                        self.assert_status(r, 0)
                        self.assertEqual(self.read(exe), script("1.4.0"))
                        after = self.snapshot(os.path.dirname(exe))
                        self.assertEqual((after["lunoros.rollback"], after["lunoros.bak"]),
                                         (before["lunoros.rollback"], before["lunoros.bak"]))


class Planted(RollbackCase):
    """Root's rollback of a karvo in a folder every user may write (1777), and of a component:
    only a backup that root or the program's owner made, that only the program's group may write
    besides, is run or swapped in. Every backup here is a script that leaves a marker when run."""

    def setUp(self):
        super().setUp()
        needs_root(self)
        self.dir = os.path.join(self.env.root, "shared")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o1777)
        self.elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(self.elsewhere)
        self.marker = os.path.join(self.env.root, "ran")

    def backup_script(self):
        return f"#!/bin/sh\necho ran >> {self.marker}\necho karvo 0.0.9\n".encode()

    def link_to_script(self, link, owner):
        target = self.put(os.path.join(self.elsewhere, "karvo-old"), self.backup_script())
        os.symlink(target, link)
        os.lchown(link, owner, owner)

    def test_only_a_backup_its_owner_would_have_made_is_run(self):
        exe = os.path.join(self.dir, "karvo")
        backup = exe + ".bak"

        def plain(owner=0, mode=0o755, exe_owner=0, exe_mode=0o755, group=None):
            def plant():
                self.put(backup, self.backup_script(), mode=mode)
                os.chmod(backup, mode)
                os.chown(backup, owner, owner if group is None else group)
                os.chown(exe, exe_owner, exe_owner)
                os.chmod(exe, exe_mode)
            return plant

        def link(owner, exe_owner=0):
            def plant():
                self.link_to_script(backup, owner)
                if exe_owner:
                    os.lchown(os.readlink(backup), exe_owner, exe_owner)
                os.chown(exe, exe_owner, exe_owner)
            return plant

        refused = (f"Error: Update error: Failed to verify backup: {backup} is owned by another user or writable by "
                   "others")
        CASES = [
            # name, what is planted, the environment, swapped (else: the last line)
            ("another user's backup", plain(owner=NOBODY), {}, refused),
            ("another user's link", link(NOBODY), {}, refused),
            ("root's backup that others may write", plain(mode=0o777), {}, refused),
            ("group-writable by another group", plain(mode=0o775, group=NOBODY), {}, refused),
            # The walk follows another user's link only when that user ran sudo.
            ("another user's link to their backup of their program", link(NOBODY, exe_owner=NOBODY), {},
             f"Error: Update error: Failed to verify backup: {backup} is a symbolic link owned by another user"),
            ("root's backup", plain(), {}, None),
            ("another user's program with their own backup", plain(owner=NOBODY, exe_owner=NOBODY), {}, None),
            ("a 0775 pair", plain(mode=0o775, exe_mode=0o775), {}, None),
            # As the update leaves one: the program 0755, its backup 0775 of the program's group.
            ("group-writable beside a program that is not", plain(mode=0o775), {}, None),
            ("root's link", link(0), {}, None),
            ("the operator's pair and link under sudo", link(NOBODY, exe_owner=NOBODY), {"SUDO_UID": str(NOBODY)},
             None),
        ]
        for name, plant, env, last in CASES:
            with self.subTest(name):
                self.clear(self.dir, self.elsewhere)
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                data = self.karvo_copy(exe)
                plant()
                before = self.snapshot(self.dir)
                r = self.karvo("rollback", exe=exe, sandbox=False, env=env)
                if last:
                    self.assert_status(r, 1)
                    self.assertEqual(r.stderr.splitlines()[-1], last, r.stderr)
                    self.assertEqual(self.snapshot(self.dir), before)
                    self.assertFalse(os.path.exists(self.marker))
                else:
                    self.assert_status(r, 0)
                    self.assertEqual((self.read(exe), self.read(backup)), (self.backup_script(), data))
                    self.assertEqual((self.snapshot(self.dir)["karvo"], self.snapshot(self.dir)["karvo.bak"]),
                                     (before["karvo.bak"], before["karvo"]))
                    self.assertTrue(os.path.exists(self.marker))

    def test_another_users_backup_of_a_component(self):
        require_sandbox()
        exe = self.env.system_path(f"{BIN}/lunoros")
        for owner, status in ((NOBODY, 1), (0, 0)):
            with self.subTest(owner=owner):
                self.put(exe, script("1.3.0"))
                backup = self.put(exe + ".bak", self.backup_script())
                os.chown(backup, owner, owner)
                before = self.snapshot(os.path.dirname(exe))
                r = self.karvo("rollback", "lunoros")
                self.assert_status(r, status)
                if status:
                    self.assertEqual(r.stderr.splitlines()[-1], f"Error: Update error: Failed to verify backup: "
                                     f"{BIN}/lunoros.bak is owned by another user or writable by others")
                    self.assertEqual(self.snapshot(os.path.dirname(exe)), before)
                    self.assertFalse(os.path.exists(self.marker))
                else:
                    self.assertEqual(self.read(exe), self.backup_script())
                    self.assertTrue(os.path.exists(self.marker))
