"""Nothing left behind: a run ended by SIGINT, SIGTERM or SIGHUP while a child works for it ends that
child's whole process group, removes the temporaries it made and ends by the signal; and a run
after one killed outright (SIGKILL) removes what that one left, once it is an hour old and no live
run holds it, and nothing else: an operator's look-alike stays.

A stand-in for the program the run waits on reports karvo's pid through a FIFO and then never
ends, leaving a process of its own behind: the signal is sent only once the run is that far, and no
test measures time. Where a run waits on no program, the kill shim (tests/tools/kill_shim.c) kills
it at a chosen file write.
"""

import dataclasses
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import FAKES, KARVO, NETNS_SH, process_ended, sandboxed_as_root
from test_config import DRIVER as CONFIG_DRIVER, INSTALL_HANDLER, node_doc
from test_install_source import SourceCase
from test_update import ASSET, SELF, UpdateCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, sha256_asset  # noqa: E402

GUARD = 120  # seconds: only against a hang of karvo itself
HOST_TOOLS = os.path.join(FAKES, "host-tools")
SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools",
                                                           "libkill_shim.so")
# Draws names as karvo's makers draw them (tests/tools/temporary_names.cpp).
TEMPORARY_NAMES = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "temporary_names")

# Reports its parent (karvo) through the FIFO, leaves a process of its own and hangs. The pids
# file names both, so that a test that kills karvo outright can end them.
STAND_IN = """#!/bin/sh
sleep 3600 &
echo $! $$ >>"{pids}"
echo $PPID >"{fifo}"
exec sleep 3600
"""


def reported_pid(case, fifo, proc):
    """karvo's pid, once the stand-in has written it; a run that ends first fails the test."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        data = b""
        deadline = time.monotonic() + GUARD
        while not data.endswith(b"\n"):
            if proc.poll() is not None or time.monotonic() > deadline:
                output = os.path.join(case.env.root, "output")
                text = open(output, errors="replace").read() if os.path.exists(output) else ""
                case.fail(f"the stand-in never ran (status {proc.returncode}):\n{text}")
            try:
                piece = os.read(fd, 64)
            except BlockingIOError:
                piece = b""
            if not piece:
                time.sleep(0.05)
            data += piece
        return int(data.split()[0])
    finally:
        os.close(fd)


def drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


def reap(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def assert_left_ended(case, pids):
    """Every process the stand-in left (their pids in the file `pids`) has ended."""
    with open(pids) as f:
        for pid in f.read().split():
            case.assertTrue(process_ended(int(pid)), f"pid {pid} still runs")


@dataclasses.dataclass
class Case:
    name: str
    program: str              # the stand-in's name: the program the run waits on
    argv: list                # karvo's arguments
    sig: int
    tty: bool = False         # the signal is a Ctrl+C typed at the run's terminal


class Runs(SourceCase):
    """In the sandbox, with the source install's repositories (SourceCase) for the runs that build."""

    maxDiff = None

    def start(self, case):
        """Starts the run in the sandbox; returns the process, karvo's pid, the file of the pids the
        stand-in left and the terminal."""
        fifo = os.path.join(self.env.root, "started")
        pids = os.path.join(self.env.root, "left.pids")
        for path in (fifo, pids):
            if os.path.lexists(path):
                os.remove(path)
        os.mkfifo(fifo)
        self.env.handler(case.program, STAND_IN.format(fifo=fifo, pids=pids))
        env = self.env.environ({"PATH": f"{self.curl_dir}:{HOST_TOOLS}:{self.env.path_without('rad')}",
                                "KARVO_SOURCE_GIT_BASE": self.repos, "NO_COLOR": "1"})
        argv = [NETNS_SH, *self.env.sandbox_argv([KARVO, *case.argv])]
        terminal = None
        if case.tty:
            master, slave = os.openpty()
            terminal = (master, slave)
            self.addCleanup(os.close, master)
            self.addCleanup(os.close, slave)

            def take_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=self.env.home,
                                    start_new_session=True, preexec_fn=take_terminal)
            # What the run writes to its terminal is read, so that it never waits on a full one.
            threading.Thread(target=drain, args=(master,), daemon=True).start()
        else:
            with open(os.path.join(self.env.root, "output"), "ab") as out:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                        cwd=self.env.home, start_new_session=True)
        self.addCleanup(reap, proc)
        return proc, reported_pid(self, fifo, proc), pids, terminal

    def leftovers(self):
        return sorted(os.listdir(self.env.tmp))


class Interrupted(Runs):
    def test_a_signal_ends_the_children_and_leaves_no_temporary(self):
        cases = [
            Case("the debug bundle, its df hanging, SIGTERM", "df", ["diagnostics", "bundle"], signal.SIGTERM),
            Case("the debug bundle, its df hanging, SIGHUP", "df", ["diagnostics", "bundle"], signal.SIGHUP),
            Case("a source install, cargo hanging, SIGTERM", "cargo", ["install", "--method", "source", "--yes"],
                 signal.SIGTERM),
            # Ctrl+C reaches karvo's process group; cargo leads a group of its own and is ended by karvo.
            Case("a source install, cargo hanging, Ctrl+C at the terminal", "cargo",
                 ["install", "--method", "source", "--yes"], signal.SIGINT, tty=True),
        ]
        for case in cases:
            with self.subTest(case.name):
                proc, karvo, pids, terminal = self.start(case)
                self.assertNotEqual(self.leftovers(), [], "the run had made its temporaries")
                if case.tty:
                    os.write(terminal[0], b"\x03")
                else:
                    os.kill(karvo, case.sig)
                status = proc.wait(timeout=GUARD)
                self.assertIn(status, (-case.sig, 128 + case.sig))
                self.assertEqual(self.leftovers(), [])
                assert_left_ended(self, pids)


class InterruptedUpdate(UpdateCase):
    def test_a_signal_while_the_new_karvo_is_tried_leaves_the_old_one_alone(self):
        fifo = os.path.join(self.env.root, "started")
        pids = os.path.join(self.env.root, "left.pids")
        os.mkfifo(fifo)
        # The release's karvo is the stand-in: its --version reports and hangs.
        new = Asset(ASSET, STAND_IN.format(fifo=fifo, pids=pids).encode())
        self.api.publish(SELF, "v0.2.0", [sha256_asset(new), new])
        proc = subprocess.Popen([self.exe, "update", "self", "--force"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                env=self.env.environ({"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1"}))
        self.addCleanup(reap, proc)
        os.kill(reported_pid(self, fifo, proc), signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=GUARD), -signal.SIGTERM)
        # Neither the new file nor the lock of the run is left beside the executable.
        self.assertEqual(sorted(os.listdir(self.bin)), ["karvo"])
        self.assertTrue(self.files()["karvo"] == (self.original, 0o700), "the old karvo is not as it was")
        assert_left_ended(self, pids)


RANDOM = "[A-Za-z0-9]{12}"
MARKER = ".karvo-temporary"
# In a Leftover's name, where a maker's random part stands: as drawn ({random}), with its check made
# wrong ({wrong}), or cut to the six characters of an older karvo's names, which carried no check
# ({six}). The part of the name before it is the maker's prefix.
DRAWN = re.compile(r"\{(random|wrong|six)\}")


def drawn(folder, name):
    """`name` with its placeholder (DRAWN) replaced, the random part drawn by a maker in `folder`."""
    m = DRAWN.search(name)
    if not m:
        return name
    prefix = name[:m.start()]
    r = subprocess.run([TEMPORARY_NAMES, folder, prefix], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    random = r.stdout.strip()[len(prefix):]
    if m.group(1) == "wrong":
        random = random[:-1] + ("q" if random[-1] != "q" else "r")
    elif m.group(1) == "six":
        random = random[:6]
    return prefix + random + name[m.end():]


@dataclasses.dataclass
class Leftover:
    """A look-alike planted beside what killed runs left (or one leftover made as its maker makes it)."""
    name: str                 # relative to the folder; a maker's random part as DRAWN says
    folder: bool
    goes: bool                # a run of the maker removes it
    age_minutes: int = 120
    held: bool = False        # a live run holds it (flock)
    mode: int = None          # default: a temporary's own, 0700 for a folder, 0600 for a file
    marker: bool = False      # a folder holds a temporary's marker
    members: tuple = ("part",)
    text: str = "partial"     # a file's content
    link_to: str = None       # a symbolic link to this path, made as the row would be made (aged, marked)


def age(path, minutes=120):
    """Sets the times of `path` and of all it holds `minutes` back; links are not followed."""
    then = time.time() - minutes * 60
    if os.path.isdir(path) and not os.path.islink(path):
        for top, dirs, files in os.walk(path):
            for name in dirs + files:
                os.utime(os.path.join(top, name), (then, then), follow_symlinks=False)
    os.utime(path, (then, then), follow_symlinks=False)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


NODE_TOML = 'name = "edge"\n[thresholds]\ncpu_warning = 50\n'


@dataclasses.dataclass
class StagedWriter:
    """A run that writes `targets` in `folder` beside them; `reset()` puts the old files back."""
    name: str
    folder: str
    targets: list
    reset: object
    run: object               # run(extra environment) -> Result
    mode: int                 # the mode the written files get
    rows: list                # look-alikes planted beside them


class KilledOutright(Runs):
    """What a run killed by SIGKILL leaves: the maker's next run sweeps it once it is an hour old,
    and nothing that only looks like it. One table per maker. (SourceCase: the source install's
    repositories and curl, in the sandbox.)"""

    def plant(self, folder, rows):
        """Makes the rows in `folder`; returns them with the names they were given (DRAWN)."""
        planted = []
        for row in rows:
            row = dataclasses.replace(row, name=drawn(folder, row.name))
            planted.append(row)
            path = os.path.join(folder, row.name)
            if row.link_to:
                (target,) = self.plant(os.path.dirname(row.link_to),
                                       [dataclasses.replace(row, name=os.path.basename(row.link_to), link_to=None)])
                row.link_to = os.path.join(os.path.dirname(row.link_to), target.name)
                os.symlink(row.link_to, path)
                age(path, row.age_minutes)
                continue
            if row.folder:
                os.makedirs(path)
                for member in row.members:
                    with open(os.path.join(path, member), "w") as f:
                        f.write("partial")
                if row.marker:
                    os.close(os.open(os.path.join(path, MARKER), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                os.chmod(path, 0o700 if row.mode is None else row.mode)
            else:
                with open(path, "w") as f:
                    f.write(row.text)
                os.chmod(path, 0o600 if row.mode is None else row.mode)
            if row.held:
                # A live run's: an exclusive flock on it, as karvo holds its own.
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
                self.addCleanup(os.close, fd)
                fcntl.flock(fd, fcntl.LOCK_EX)
            age(path, row.age_minutes)
        return planted

    def assert_swept(self, folder, rows):
        for row in rows:
            with self.subTest(row.name):
                self.assertEqual(not os.path.lexists(os.path.join(folder, row.name)), row.goes)

    def assert_shapes(self, names, patterns):
        """Each pattern names exactly one of `names`; returns them in the patterns' order."""
        found = []
        for pattern in patterns:
            matching = [n for n in names if re.fullmatch(pattern, n)]
            self.assertEqual(len(matching), 1, f"{pattern} in {names}")
            found.append(matching[0])
        return found

    def killed_during(self, case, folder):
        """Runs `case` until its stand-in runs, kills karvo with SIGKILL and ends what the stand-in
        left; returns the names the run left in `folder`."""
        before = set(os.listdir(folder))
        proc, karvo, pids, _ = self.start(case)
        os.kill(karvo, signal.SIGKILL)
        proc.wait(timeout=GUARD)
        with open(pids) as f:
            for pid in f.read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return sorted(set(os.listdir(folder)) - before)

    def killed_by_shim(self, run, folder, wanted, program="karvo", at_most=300):
        """Runs `run(extra_env)` under the kill shim, killed at its first counted call, then at its
        second, and so on, until a run killed there leaves in `folder` a name matching `wanted`; what
        a run killed earlier left there goes first. Returns the names the killed run left."""
        before = set(os.listdir(folder))
        for at in range(1, at_most + 1):
            r = run({"LD_PRELOAD": SHIM, "KARVO_KILL_PROGRAM": program, "KARVO_KILL_AT": str(at)})
            self.assertEqual(r.status, -signal.SIGKILL, f"not killed at call {at}, nothing of {wanted} left:\n"
                                                        f"{r.describe()}")
            left = sorted(set(os.listdir(folder)) - before)
            if any(re.fullmatch(wanted, n) for n in left):
                return left
            for name in left:
                remove(os.path.join(folder, name))
        self.fail(f"no run killed up to call {at_most} left {wanted}")

    def test_the_debug_bundle_sweeps_what_killed_bundles_left(self):
        left = self.killed_during(Case("a bundle, its df asleep", "df", ["diagnostics", "bundle"], signal.SIGKILL),
                                  self.env.tmp)
        stem = r"karvo-debug-\d{8}-\d{6}"
        _, staging = self.assert_shapes(left, [rf"\.{stem}\.tar\.gz\.{RANDOM}", rf"{stem}\.{RANDOM}"])
        self.assertEqual(len(left), 2, left)
        self.assertIn(MARKER, os.listdir(os.path.join(self.env.tmp, staging)))
        for name in left:
            age(os.path.join(self.env.tmp, name))
        members = ("diagnostics.json", "system-info.txt", "config.txt", "services.txt", "network.txt")
        rows = [
            # An operator's unpacked bundle: the staging folder's name and mode, its members, no marker.
            Leftover("karvo-debug-20240101-000000", True, False, members=members),
            Leftover("karvo-debug-20240101-000001.tar.gz", False, False, mode=0o644),  # a whole bundle
            # The lock an earlier version took on a bundle's name, empty and 0600.
            Leftover(".karvo-debug-20240101-000002.tar.gz.lock", False, True, text=""),
            Leftover(".karvo-debug-20240101-000003.tar.gz.lock", False, False, held=True, text=""),
            Leftover(".karvo-debug-20240101-000004.tar.gz.lock", False, False, age_minutes=10, text=""),
            # Not as karvo makes a lock file: another tool's, holding text; another mode.
            Leftover(".karvo-debug-20240101-000010.tar.gz.lock", False, False, text="4242\n"),
            Leftover(".karvo-debug-20240101-000011.tar.gz.lock", False, False, text="", mode=0o644),
            # A hidden archive killed once it had its final mode: its check proves it karvo's.
            Leftover(".karvo-debug-20240101-000005.tar.gz.{random}", False, True, mode=0o644),
            Leftover(".karvo-debug-20240101-000006.tar.gz.{random}", False, False, held=True),
            Leftover(".karvo-debug-20240101-000007.tar.gz.{random}", False, False, age_minutes=10),
            Leftover(".karvo-debug-20240101-000012.tar.gz.{wrong}", False, False),
            Leftover(".karvo-debug-20240101-000013.tar.gz.{six}", False, False),
            # The staging folder's name has no random part: its mode and marker prove it.
            Leftover("karvo-debug-20240101-000008", True, False, marker=True, held=True),
            Leftover("karvo-debug-20240101-000009", True, False, marker=True, mode=0o755),
            # A run of a second that had a bundle already took the next free name.
            Leftover("karvo-debug-20240101-000014-2", True, True, marker=True),
            Leftover(".karvo-build-{random}", True, False, marker=True),  # another maker's
        ]
        rows = self.plant(self.env.tmp, rows)
        os.remove(os.path.join(self.env.scenario, "df", "handler"))
        r = self.env.run_command([KARVO, "diagnostics", "bundle"], sandbox=True, net=True)
        self.assert_status(r, 0)
        self.assert_swept(self.env.tmp, rows)
        # Nothing of the killed bundle is left: only the new bundle beside the rows that stay.
        kept = {row.name for row in rows if not row.goes}
        (new,) = set(os.listdir(self.env.tmp)) - kept
        self.assertRegex(new, rf"^{stem}\.tar\.gz$")

    def test_a_temporary_folder_maker_sweeps_only_its_own(self):
        left = self.killed_during(
            Case("a source install, cargo asleep", "cargo", ["install", "--method", "source", "--yes"],
                 signal.SIGKILL), self.env.tmp)
        (build,) = self.assert_shapes(left, [rf"\.karvo-build-{RANDOM}"])
        self.assertEqual(left, [build])
        self.assertIn(MARKER, os.listdir(os.path.join(self.env.tmp, build)))
        age(os.path.join(self.env.tmp, build))
        rows = [
            Leftover("karvo-v0.1.0", True, False),
            Leftover("karvo-backup", False, False),
            Leftover("karvo-download-x86_64", True, False),
            Leftover("karvo-build-latest", True, False),
            Leftover("karvo-build-{random}", True, False, marker=True),  # not hidden
            Leftover(".karvo-build-{random}", True, False),  # no marker
            # Its check holds, whatever its mode.
            Leftover(".karvo-build-{random}", True, True, marker=True, mode=0o755),
            Leftover(".karvo-build-{random}", True, False, marker=True, held=True),
            Leftover(".karvo-build-{random}", True, False, marker=True, age_minutes=10),
            Leftover(".karvo-build-{random}7", True, False, marker=True),
            Leftover(".karvo-build-{wrong}", True, False, marker=True),
            Leftover(".karvo-build-{six}", True, False, marker=True),  # an older karvo's
            Leftover(".karvo-build-{random}", False, False),  # a file of a folder's name
            Leftover(".karvo-download-{random}", True, False, marker=True),  # another maker's
            # A link of the right name to a folder that would go: neither is touched.
            Leftover(".karvo-build-{random}", True, False, marker=True,
                     link_to=os.path.join(self.env.root, "elsewhere", ".karvo-build-{random}")),
        ]
        os.makedirs(os.path.join(self.env.root, "elsewhere"))
        rows = self.plant(self.env.tmp, rows)
        os.remove(os.path.join(self.env.scenario, "cargo", "handler"))
        r = self.install()
        self.assert_status(r, 0)
        self.assertFalse(os.path.lexists(os.path.join(self.env.tmp, build)))
        self.assert_swept(self.env.tmp, rows)
        self.assertIn("part", os.listdir(rows[-1].link_to))

    def test_a_temporary_file_maker_sweeps_only_its_own(self):
        placed = os.path.join(self.env.root, "placed")
        self.env.handler("install", INSTALL_HANDLER)
        doc = self.env.write("node.toml", node_doc())

        def generate(extra):
            return self.env.run_command([CONFIG_DRIVER, "generate", doc],
                                        env={"KARVO_LOG": "off", "PLACED": placed, **extra})

        left = self.killed_by_shim(generate, self.env.tmp, rf"\.karvo-{RANDOM}", program="config_driver")
        (file,) = self.assert_shapes(left, [rf"\.karvo-{RANDOM}"])
        age(os.path.join(self.env.tmp, file))
        rows = [
            Leftover("karvo-backup", False, False),
            Leftover("karvo-{random}", False, False),  # not hidden
            Leftover(".karvo-{random}", False, True, mode=0o644),  # its check holds, whatever its mode
            Leftover(".karvo-{random}", False, False, held=True),
            Leftover(".karvo-{random}", False, False, age_minutes=10),
            Leftover(".karvo-{wrong}", False, False),
            Leftover(".karvo-{six}", False, False),  # an older karvo's
            Leftover(".karvo-{random}", True, False, marker=True),  # a folder of a file's name
            Leftover(".karvo-{random}", False, False, link_to=os.path.join(self.env.root, ".karvo-{random}")),
        ]
        rows = self.plant(self.env.tmp, rows)
        r = generate({})
        self.assert_status(r, 0)
        self.assertFalse(os.path.lexists(os.path.join(self.env.tmp, file)))
        self.assert_swept(self.env.tmp, rows)
        self.assertTrue(os.path.exists(rows[-1].link_to))

    def test_a_write_beside_its_target_sweeps_only_that_targets_temporaries(self):
        folder = os.path.join(self.env.home, "dash")
        target = os.path.join(folder, "karvo.json")
        self.env.write("dash/karvo.json", '{"title": "the old dashboard"}\n')

        def write(extra):
            return self.env.run_command([KARVO, "monitor", "dashboard", "n1", "-o", target],
                                        env={"NO_COLOR": "1", **extra})

        left = self.killed_by_shim(write, folder, rf"\.karvo\.json\.karvo-{RANDOM}")
        (staged,) = self.assert_shapes(left, [rf"\.karvo\.json\.karvo-{RANDOM}"])
        age(os.path.join(folder, staged))
        rows = [
            Leftover(".karvo.json.tmp-{random}", False, False),  # karvo's older shape, or another tool's
            # Killed once it had the target's mode: its check holds, whatever its mode.
            Leftover(".karvo.json.karvo-{random}", False, True, mode=0o644),
            Leftover(".karvo.json.karvo-{random}", False, False, held=True),
            Leftover(".karvo.json.karvo-{random}", False, False, age_minutes=10),
            Leftover(".karvo.json.karvo-{wrong}", False, False),
            Leftover(".karvo.json.karvo-{six}", False, False),  # an older karvo's
            Leftover(".other.json.karvo-{random}", False, False),  # another target's
        ]
        rows = self.plant(folder, rows)
        r = write({})
        self.assert_status(r, 0)
        self.assertFalse(os.path.lexists(os.path.join(folder, staged)))
        self.assert_swept(folder, rows)

    def test_a_key_backup_sweeps_the_staging_folders_of_killed_ones(self):
        keys = self.env.system_path("/var/lib/karvo/n1/keys")
        os.makedirs(keys)
        with open(os.path.join(keys, "account.key"), "w") as f:
            f.write("account key")
        os.chmod(os.path.join(keys, "account.key"), 0o600)
        backups = self.env.system_path("/var/lib/karvo/key-backups")

        def backup(extra):
            return self.env.run_command([KARVO, "security", "keys", "backup", "n1"], sandbox=True, env=extra)

        # A whole backup, renamed by hand into a staging folder's shape: its marker went before it
        # took its name.
        self.assert_status(backup({}), 0)
        (whole,) = os.listdir(backups)
        renamed = drawn(backups, ".n1_20240101_000003.karvo-{random}")
        os.rename(os.path.join(backups, whole), os.path.join(backups, renamed))
        age(os.path.join(backups, renamed))
        staging_shape = rf"\.n1_\d{{8}}_\d{{6}}\.karvo-{RANDOM}"
        left = self.killed_by_shim(backup, backups, staging_shape)
        (staging,) = self.assert_shapes(left, [staging_shape])
        self.assertIn(MARKER, os.listdir(os.path.join(backups, staging)))
        age(os.path.join(backups, staging))
        rows = [
            Leftover(renamed, True, False),
            Leftover(".n1_20240101_000001.karvo-{random}", True, False, marker=True, held=True),
            Leftover(".n1_20240101_000004.karvo-{random}", True, False, marker=True, age_minutes=10),
            Leftover(".n1_20240101_000005.{random}", True, False, marker=True),  # not karvo's shape
            Leftover(".n1_20240101_000006.karvo-{wrong}", True, False, marker=True),
            Leftover(".n2_20240101_000000.karvo-{random}", True, False, marker=True),  # another node's
            Leftover("n1_20240101_000002", True, False, members=("account.key", "metadata.json")),  # a backup
        ]
        rows[1:] = self.plant(backups, rows[1:])
        r = backup({})
        self.assert_status(r, 0)
        self.assertFalse(os.path.lexists(os.path.join(backups, staging)))
        self.assert_swept(backups, rows)

    def test_a_backup_sweeps_the_hidden_parts_of_killed_ones(self):
        dest = os.path.join(self.env.root, "backups")
        os.makedirs(dest)
        data = os.path.join(self.env.home, ".ossinet", "n1", "data")
        os.makedirs(data)
        with open(os.path.join(data, "ledger"), "w") as f:
            f.write("blocks")

        def create(extra):
            return self.env.run_command([KARVO, "backup", "create", "-n", "n1", "-d", dest],
                                        env={"NO_COLOR": "1", **extra})

        bid = r"n1-[a-z]+-\d{8}-\d{6}"
        archive_shape, record_shape = rf"\.{bid}\.tar\.gz\.karvo-{RANDOM}", rf"\.{bid}\.meta\.json\.karvo-{RANDOM}"
        self.killed_by_shim(create, dest, archive_shape)
        self.killed_by_shim(create, dest, record_shape)
        # The archive takes its name only once its record is written whole: the run killed at its
        # record leaves its hidden archive too, and nothing under a backup's own name.
        names = os.listdir(dest)
        killed = [n for n in names if re.fullmatch(archive_shape, n) or re.fullmatch(record_shape, n)]
        self.assertEqual(sorted(bool(re.fullmatch(archive_shape, n)) for n in killed), [False, True, True], names)
        self.assertEqual([n for n in names if re.fullmatch(rf"{bid}\.(tar\.gz|meta\.json)", n)], [], names)
        for name in killed:
            age(os.path.join(dest, name))
        rows = [
            Leftover(".n1-full-20240101-000000.tar.gz.{random}", False, False),  # rsync's shape
            # Killed once it had its final mode: its check holds, whatever its mode.
            Leftover(".n1-full-20240101-000001.tar.gz.karvo-{random}", False, True, mode=0o644),
            Leftover(".n1-full-20240101-000002.tar.gz.karvo-{random}", False, False, held=True),
            Leftover(".n1-full-20240101-000003.meta.json.karvo-{random}", False, False, age_minutes=10),
            Leftover(".n1-full-20240101-000005.meta.json.karvo-{wrong}", False, False),
            Leftover(".n1-full-20240101-000006.tar.gz.karvo-{six}", False, False),  # an older karvo's
            Leftover("n1-full-20240101-000004.tar.gz", False, False, mode=0o644),  # a stored backup
        ]
        rows = self.plant(dest, rows)
        r = create({})
        self.assert_status(r, 0)
        for name in killed:
            self.assertFalse(os.path.lexists(os.path.join(dest, name)), name)
        self.assert_swept(dest, rows)

    def staged_writers(self):
        """Writers of a file staged beside it: a profile's apply of an operator's node.toml (0755, so
        that a temporary killed once it has its final mode is no temporary's 0600), and the backup
        schedule's units (StagedFile, 0644), each with the look-alikes planted beside it."""
        cfg = os.path.join(self.env.home, "cfg")
        node_toml = os.path.join(cfg, "node.toml")
        units = self.env.system_path("/etc/systemd/system")

        def reset_node_toml():
            os.makedirs(cfg, exist_ok=True)
            with open(node_toml, "w") as f:
                f.write(NODE_TOML)
            os.chmod(node_toml, 0o755)

        def reset_units():
            if not os.path.exists(os.path.join(self.env.system_path("/usr/local/bin"), "karvo")):
                self.env.install_karvo()
            for kind in ("service", "timer"):
                path = os.path.join(units, f"karvo-backup.{kind}")
                with open(path, "w") as f:
                    f.write(f"# the old {kind}\n")
                os.chmod(path, 0o644)

        def apply(extra):
            return self.env.run_command([KARVO, "cfg", "profile", "apply", "client", "node.toml"],
                                        env={"NO_COLOR": "1", **extra}, cwd=cfg)

        def schedule(extra):
            # The node it backs up: one without its folder is refused before any unit.
            os.makedirs(os.path.join(self.env.home, ".ossinet", "default"), exist_ok=True)
            return self.env.run_command([KARVO, "backup", "schedule", "setup", "0 3 * * *"], sandbox=True,
                                        env={"NO_COLOR": "1", **extra})

        return [
            StagedWriter("a profile's apply", cfg, ["node.toml"], reset_node_toml, apply, 0o755, [
                # An operator's copies: cp -p node.toml .node.toml.karvo-backup
                Leftover(".node.toml.karvo-backup", False, False, text=NODE_TOML),
                Leftover(".node.toml.karvo-ORIG01", False, False, text=NODE_TOML),
                Leftover(".node.toml.karvo-202612", False, False, text=NODE_TOML),
                Leftover(".node.toml.karvo-{wrong}", False, False),
                Leftover(".node.toml.karvo-{six}", False, False),  # an older karvo's
                Leftover(".node.toml.karvo-{random}", False, False, held=True),
                Leftover(".node.toml.karvo-{random}", False, False, age_minutes=10),
                Leftover(".other.toml.karvo-{random}", False, False),  # another file's
            ]),
            StagedWriter("the backup schedule's units", units, ["karvo-backup.service", "karvo-backup.timer"],
                         reset_units, schedule, 0o644, [
                Leftover(".karvo-backup.service.karvo-{wrong}", False, False),
                Leftover(".karvo-backup.timer.karvo-{six}", False, False),
                Leftover(".karvo-backup.timer.karvo-{random}", False, False, held=True),
            ]),
        ]

    def test_a_staged_write_sweeps_what_its_killed_runs_left_and_nothing_else(self):
        """A staged write killed at each of its counted calls: what it leaves (a temporary at any
        point of its write, the one that already has the file's mode and all its bytes among them,
        and its lock file) goes at the next run once an hour old, while what only looks like it
        stays: an operator's copies, a wrong check, an older karvo's name, a live run's, a fresh
        one."""
        for writer in self.staged_writers():
            with self.subTest(writer.name):
                writer.reset()
                count = os.path.join(self.env.root, "kill-count")
                self.assert_status(writer.run({"LD_PRELOAD": SHIM, "KARVO_KILL_COUNT": count}), 0)
                written = set()
                for target in writer.targets:
                    with open(os.path.join(writer.folder, target), "rb") as f:
                        written.add(f.read())
                with open(count) as f:
                    total = int(f.read())
                rows = self.plant(writer.folder, writer.rows)
                planted = {row.name for row in rows} | set(writer.targets)
                temporary = "|".join(rf"\.{re.escape(t)}\.karvo-{RANDOM}" for t in writer.targets)
                locks = {f".{t}.lock" for t in writer.targets}
                whole = []
                for at in range(1, total + 1):
                    writer.reset()
                    r = writer.run({"LD_PRELOAD": SHIM, "KARVO_KILL_AT": str(at)})
                    self.assertEqual(r.status, -signal.SIGKILL, f"killed at {at}:\n{r.describe()}")
                    left = sorted(set(os.listdir(writer.folder)) - planted)
                    for name in left:
                        path = os.path.join(writer.folder, name)
                        self.assertTrue(re.fullmatch(temporary, name) or name in locks, f"killed at {at}: {left}")
                        with open(path, "rb") as f:
                            if stat.S_IMODE(os.lstat(path).st_mode) == writer.mode and f.read() in written:
                                whole.append(name)
                        age(path)
                    self.assert_status(writer.run({}), 0)
                    for name in left:
                        self.assertFalse(os.path.lexists(os.path.join(writer.folder, name)), f"killed at {at}: {name}")
                    self.assert_swept(writer.folder, rows)
                self.assertNotEqual(whole, [], "no run was killed once a temporary had the file's mode and bytes")

    def test_a_lock_file_that_is_not_karvos_is_locked_and_kept(self):
        """Another tool's lock at a lock's name, holding text, is locked all the same and kept as it
        was, while the write goes on; an empty one that a killed run left is taken and removed."""
        apply = self.staged_writers()[0]
        lock = os.path.join(apply.folder, ".node.toml.lock")
        apply.reset()
        r = apply.run({"LD_PRELOAD": SHIM, "KARVO_KILL_AT": "1"})
        self.assertEqual(r.status, -signal.SIGKILL, r.describe())
        self.assertEqual((os.path.getsize(lock), stat.S_IMODE(os.lstat(lock).st_mode)), (0, 0o600))
        age(lock)
        self.assert_status(apply.run({}), 0)
        self.assertFalse(os.path.lexists(lock))
        with open(os.path.join(apply.folder, "node.toml")) as f:
            applied = f.read()

        with open(lock, "w") as f:
            f.write("4242\n")
        os.chmod(lock, 0o600)
        age(lock)
        apply.reset()
        self.assert_status(apply.run({}), 0)
        with open(lock) as f:
            self.assertEqual(f.read(), "4242\n")
        with open(os.path.join(apply.folder, "node.toml")) as f:
            self.assertEqual(f.read(), applied)

    def test_placeholder_keys_sweep_only_stale_unheld_staging(self):
        keys = os.path.join(self.env.root, "keys", "dev-val")
        self.env.write(".karvo/config.toml", node_doc(node_id="dev-val", network="dev", keys=keys))

        def generate(extra):
            return self.env.run_command([KARVO, "keys", "generate", "dev-val"], env={"NO_COLOR": "1", **extra},
                                        sandbox=sandboxed_as_root())

        shape = rf"\.placeholders\.karvo-{RANDOM}"
        os.makedirs(keys)
        left = self.killed_by_shim(generate, keys, shape)
        (staging,) = self.assert_shapes(left, [shape])
        self.assertIn(MARKER, os.listdir(os.path.join(keys, staging)))
        # A second one, as a live run has it: fresh, and held.
        rows = [
            Leftover(".placeholders.karvo-{random}", True, False, marker=True, held=True),
            Leftover(".placeholders.karvo-{random}", True, False, marker=True, age_minutes=10),
            Leftover(".placeholders.karvo-{wrong}", True, False, marker=True),
            Leftover(".placeholders.tmp-{random}", True, False, marker=True),  # not karvo's shape
        ]
        age(os.path.join(keys, staging))
        rows = self.plant(keys, rows)
        r = generate({})
        self.assert_status(r, 0)
        self.assertFalse(os.path.lexists(os.path.join(keys, staging)))
        self.assert_swept(keys, rows)
        self.assertTrue(os.path.exists(os.path.join(keys, "private.key")))


if __name__ == "__main__":
    unittest.main()
