"""Nothing left behind: a run ended by SIGINT, SIGTERM or SIGHUP while a child works for it ends that
child's whole process group, removes the temporaries it made and ends by the signal; and a run
after one killed outright (SIGKILL) removes what that one left, once it is an hour old and no live
run holds it.

A stand-in for the program the run waits on reports karvo's pid through a FIFO and then never
ends, leaving a process of its own behind: the signal is sent only once the run is that far, and no
test measures time.
"""

import dataclasses
import fcntl
import os
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import FAKES, KARVO, NETNS_SH, process_ended
from test_install_source import SourceCase
from test_update import ASSET, SELF, UpdateCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, sha256_asset  # noqa: E402

GUARD = 120  # seconds: only against a hang of karvo itself
HOST_TOOLS = os.path.join(FAKES, "host-tools")

# Reports its parent (karvo) through the FIFO, leaves a process of its own and hangs.
STAND_IN = """#!/bin/sh
sleep 3600 &
echo $! >>"{pids}"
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


class Interrupted(SourceCase):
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


@dataclasses.dataclass
class Leftover:
    name: str                 # relative to the folder
    folder: bool
    goes: bool                # a run of the maker removes it
    age_minutes: int = 120
    held: bool = False        # a live run holds it (flock)


class KilledOutright(SourceCase):
    """What a run killed by SIGKILL leaves: the maker's next run sweeps it. (SourceCase: the
    source install's repositories and curl, in the sandbox.)"""

    def plant(self, folder, rows):
        for row in rows:
            path = os.path.join(folder, row.name)
            if row.folder:
                os.makedirs(os.path.join(path, "part"))
                with open(os.path.join(path, "part", "data"), "w") as f:
                    f.write("partial")
            else:
                with open(path, "w") as f:
                    f.write("partial")
            if row.held:
                # A live run's: an exclusive flock on it, as karvo holds its own.
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
                self.addCleanup(os.close, fd)
                fcntl.flock(fd, fcntl.LOCK_EX)
            then = time.time() - row.age_minutes * 60
            os.utime(path, (then, then), follow_symlinks=False)

    def assert_swept(self, folder, rows):
        for row in rows:
            with self.subTest(row.name):
                self.assertEqual(not os.path.lexists(os.path.join(folder, row.name)), row.goes)

    def test_the_debug_bundle_sweeps_hidden_archives_and_staging_folders(self):
        rows = [
            Leftover(".karvo-debug-20240101-000000.tar.gz.a1B2c3", False, True),
            Leftover("karvo-debug-20240101-000000", True, True),
            Leftover(".karvo-debug-20240101-000001.tar.gz.d4E5f6", False, False, held=True),
            Leftover(".karvo-debug-20240101-000002.tar.gz.g7H8i9", False, False, age_minutes=10),
            Leftover("karvo-debug-20240101-000003.tar.gz", False, False),  # a whole bundle
            Leftover("karvo-download-j1K2l3", True, False),  # another maker's
        ]
        self.plant(self.env.tmp, rows)
        r = self.env.run_command([KARVO, "diagnostics", "bundle"], sandbox=True, net=True)
        self.assert_status(r, 0)
        self.assert_swept(self.env.tmp, rows)

    def test_a_temporary_folder_maker_sweeps_its_own_prefix(self):
        rows = [
            Leftover("karvo-build-a1B2c3", True, True),
            Leftover("karvo-build-d4E5f6", True, False, held=True),
            Leftover("karvo-build-g7H8i9", True, False, age_minutes=10),
            Leftover("karvo-build-toolong7", True, False),
            Leftover("karvo-download-j1K2l3", False, False),  # a file of a folder's name
        ]
        self.plant(self.env.tmp, rows)
        r = self.install()
        self.assert_status(r, 0)
        self.assert_swept(self.env.tmp, rows)

    def test_a_key_backup_sweeps_the_hidden_folders_of_killed_ones(self):
        keys = self.env.system_path("/var/lib/karvo/n1/keys")
        os.makedirs(keys)
        with open(os.path.join(keys, "account.key"), "w") as f:
            f.write("account key")
        os.chmod(os.path.join(keys, "account.key"), 0o600)
        backups = self.env.system_path("/var/lib/karvo/key-backups")
        os.makedirs(backups, mode=0o700)
        rows = [
            Leftover(".n1_20240101_000000.a1B2c3", True, True),
            Leftover(".n1_20240101_000001.d4E5f6", True, False, held=True),
            Leftover(".n2_20240101_000000.g7H8i9", True, False),  # another node's: its own backup sweeps it
            Leftover("n1_20240101_000002", True, False),  # a backup
        ]
        self.plant(backups, rows)
        r = self.env.run_command([KARVO, "security", "keys", "backup", "n1"], sandbox=True)
        self.assert_status(r, 0)
        self.assert_swept(backups, rows)

    def test_a_backup_sweeps_the_hidden_parts_of_killed_ones(self):
        dest = os.path.join(self.env.root, "backups")
        os.makedirs(dest)
        rows = [
            Leftover(".n1-20240101-000000.tar.gz.a1B2c3", False, True),
            Leftover(".n1-20240101-000001.tar.gz.age.d4E5f6", False, True),
            Leftover(".n1-20240101-000000.meta.json.g7H8i9", False, True),
            Leftover(".n1-20240101-000002.tar.gz.j1K2l3", False, False, held=True),
            Leftover(".n1-20240101-000003.tar.gz.m4N5o6", False, False, age_minutes=10),
            Leftover("n1-20240101-000004.tar.gz", False, False),  # a stored backup
        ]
        self.plant(dest, rows)
        data = os.path.join(self.env.home, ".ossinet", "n1", "data")
        os.makedirs(data)
        with open(os.path.join(data, "ledger"), "w") as f:
            f.write("blocks")
        r = self.env.run_command([KARVO, "backup", "create", "-n", "n1", "-d", dest], env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assert_swept(dest, rows)


if __name__ == "__main__":
    unittest.main()
