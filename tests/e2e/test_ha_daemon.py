"""The HA daemon: the heartbeat tasks on loopback, two `ha start` daemons in two network namespaces
joined by a veth pair (with the real keepalived holding a virtual IP between them), the data sync
with the real rsync and ssh against a real sshd, the block-height query, and `ha status`, `ha sync`
and `ha stop`."""

import dataclasses
import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Env, FAKE_BIN, FAKES, KARVO, TESTS, KarvoTestCase, process_ended, require_sandbox
from sshd import SshWorld

DRIVER = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "ha_driver")
FULL_DISK = os.path.join(TESTS, "tools", "full_disk.sh")
KEEPALIVED = shutil.which("keepalived", path="/usr/sbin:/usr/bin:/sbin:/bin")

INFO, WARN, ERROR, TRACE, DEBUG = " INFO ", " WARN ", "ERROR ", "TRACE ", "DEBUG "
PEER, STRANGER = "127.0.0.2", "127.0.0.3"


class Running:
    """A process whose standard error is collected line by line while it runs."""

    def __init__(self, argv, env, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self.lines = []
        self._new = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._new:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._new.notify_all()

    def wait_for(self, text, after=0, timeout=30):
        """The index of the first line at or after `after` that holds `text`."""
        end = time.monotonic() + timeout
        with self._new:
            while True:
                for i in range(after, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {text!r}; lines:\n" + "\n".join(self.lines))
                self._new.wait(min(left, 0.2))

    def stdout_line(self):
        return self.proc.stdout.readline().decode()

    def finish(self, timeout=30):
        """Closes standard input, waits for the end; returns (status, rest of standard output)."""
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            # The end first: a process that never ends fails here rather than hanging the read.
            self.proc.wait(timeout=timeout)
            out = self.proc.stdout.read()
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("still running:\n" + "\n".join(self.lines)) from None
        self._reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, out.decode()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self._reader.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


def heartbeat(seq, node="v9", pad=0):
    """A heartbeat datagram as the peer writes it, `pad` characters longer in its node id."""
    return json.dumps({"seq": seq, "timestamp": "2026-12-15T20:14:26.120Z", "role": "master",
                       "node_id": node + "x" * pad, "services_running": True, "block_height": None,
                       "memory_percent": 41.5, "cpu_percent": 3.25, "disk_percent": 0.0},
                      separators=(",", ":")).encode()


def send_from(source, port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(data, ("127.0.0.1", port))


class HeartbeatTasks(KarvoTestCase):
    """The receiver and sender tasks of the library (through tests/tools/ha_driver) on loopback: the
    receiver on 127.0.0.1 with its peer at 127.0.0.2, a stranger at 127.0.0.3."""

    def start(self, *args, log="karvo_ha=trace"):
        r = Running([DRIVER, *args], self.env.environ({"KARVO_LOG": log, "NO_COLOR": "1"}))
        self.addCleanup(r.kill)
        return r

    def receiver(self, timeout_ms, checks):
        r = self.start("receive", "bind=127.0.0.1:0", f"peer={PEER}", f"timeout_ms={timeout_ms}", f"checks={checks}")
        m = re.fullmatch(r"port (\d+)\n", r.stdout_line())
        self.assertIsNotNone(m)
        return r, int(m.group(1))

    def test_misses_counted_until_a_heartbeat_from_the_peer(self):
        r, port = self.receiver(200, 2)
        # Only a heartbeat ends a wait: the peer's garbage and a stranger's heartbeat do not.
        stop = threading.Event()

        def noise():
            while not stop.is_set():
                send_from(PEER, port, b"not a heartbeat")
                send_from(STRANGER, port, heartbeat(99))
                stop.wait(0.05)

        t = threading.Thread(target=noise)
        t.start()
        try:
            last = r.wait_for("Heartbeat timeout (3/2)")
            # The ERROR is a line of its own, which may come a moment after the WARN.
            r.wait_for("Remote node unreachable after 3", after=last)
        finally:
            stop.set()
            t.join()
        self.assertEqual(r.lines[:last + 2], [
            WARN + "Heartbeat timeout (1/2)", WARN + "Heartbeat timeout (2/2)",
            ERROR + "Remote node unreachable after 2 consecutive timeouts",
            WARN + "Heartbeat timeout (3/2)", ERROR + "Remote node unreachable after 3 consecutive timeouts"])

        # Sent after a wait has ended, the heartbeat is read by the next wait.
        send_from(PEER, port, heartbeat(5))
        got = r.wait_for("Received heartbeat", after=last + 2)
        self.assertEqual(r.lines[got], TRACE + "Received heartbeat seq=5 from v9")
        r.wait_for("Remote node unreachable after 2", after=got)
        self.assertEqual(r.lines[got + 1:got + 4], [
            WARN + "Heartbeat timeout (1/2)", WARN + "Heartbeat timeout (2/2)",
            ERROR + "Remote node unreachable after 2 consecutive timeouts"])
        status, out = r.finish()
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["seq"], 5)
        self.assertFalse(any("seq=99" in line for line in r.lines))

    def test_at_most_4096_bytes_are_read(self):
        r, port = self.receiver(60000, 3)
        exact = heartbeat(1, pad=4096 - len(heartbeat(1)))
        self.assertEqual(len(exact), 4096)
        send_from(PEER, port, heartbeat(2, pad=5000 - len(heartbeat(2))))
        send_from(PEER, port, exact)
        r.wait_for("Received heartbeat seq=1 ")
        status, out = r.finish()
        self.assertEqual(status, 0)
        self.assertEqual(len(json.loads(out)["node_id"]), 4096 - len(heartbeat(1)) + 2)
        self.assertFalse(any("seq=2 " in line for line in r.lines))

    def test_sender_counts_every_cycle(self):
        self.env.answer("systemctl", stdout="active\n")
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(30)
        port = listener.getsockname()[1]
        r = self.start("send", f"to=127.0.0.1:{port}", "interval_ms=100", "node=v1", "role=slave")
        first = listener.recv(65536)
        doc = json.loads(first)
        self.assertEqual(list(doc), ["seq", "timestamp", "role", "node_id", "services_running", "block_height",
                                     "memory_percent", "cpu_percent", "disk_percent"])
        self.assertEqual((doc["seq"], doc["role"], doc["node_id"], doc["services_running"], doc["block_height"]),
                         (0, "slave", "v1", True, None))
        self.assertTrue(first.endswith(b',"disk_percent":0.0}'), first)
        self.assertRegex(doc["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")
        self.assertNotIn(b" ", first)
        self.assertEqual(self.env.calls("systemctl")[0],
                         ["systemctl", "show", "karvo-v1.service", "--property=ActiveState", "--value"])

        # Nobody listening: the sends fail (loopback answers "port unreachable"), the count goes on.
        listener.close()
        fail = r.wait_for("Failed to send heartbeat")
        r.wait_for("Failed to send heartbeat", after=fail + 1)
        self.assertEqual(r.lines[fail], WARN + "Failed to send heartbeat: Connection refused (os error 111)")
        sent = [int(m.group(1)) for line in r.lines if (m := re.fullmatch(TRACE + r"Sent heartbeat seq=(\d+)", line))]
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", port))
        listener.settimeout(30)
        later = json.loads(listener.recv(65536))["seq"]
        listener.close()
        self.assertEqual(sent[0], 0)
        self.assertGreater(later, sent[-1] + 1)  # at least the failed cycle between
        self.assertEqual(r.finish()[0], 0)

    def test_the_first_heartbeat_goes_at_once_and_the_stop_wakes_the_pause(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.settimeout(30)
            r = self.start("send", f"to=127.0.0.1:{listener.getsockname()[1]}", "interval_ms=3600000")
            self.assertEqual(json.loads(listener.recv(65536))["seq"], 0)
        r.wait_for("Sent heartbeat seq=0")
        self.assertEqual(r.finish(timeout=20)[0], 0)  # not an hour later


class Namespace:
    """A network namespace of the test's own, held by a sleeping process; its loopback is up."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sh", "-c", "ip link set lo up && exec sleep infinity"],
                                       stdin=subprocess.DEVNULL)
        ours = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != ours:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        else:
            raise RuntimeError("no network namespace")

    def argv(self, argv):
        return ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net", *argv]

    def run(self, *argv):
        return subprocess.run(self.argv(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
                              timeout=30).stdout

    def close(self):
        self.holder.kill()
        self.holder.wait()


def pair_doc(role, vip=None, heartbeat="interval_ms = 200\ntimeout_ms = 600\nport = 9200\n", master="192.0.2.1",
             slave="192.0.2.2"):
    vip_table = "enabled = false\n" if vip is None else (
        f'enabled = true\nmethod = "keepalived"\naddress = "{vip}"\ninterface = "eth0"\nnetmask = "24"\n'
        'auth_pass = "k4rv0"\n')
    return (f'[pair]\nname = "pair-one"\nrole = "{role}"\nnode_id = "v1"\n'
            f'[master]\nhost = "{master}"\n[slave]\nhost = "{slave}"\n[heartbeat]\n{heartbeat}'
            '[sync]\nenabled = true\ninterval_secs = 3600\npaths = []\n'
            f'[failover]\nconfirmation_checks = 2\n[vip]\n{vip_table}')


# The command with /sys mounted anew, so that it shows the network namespace the command runs in.
WITH_ITS_SYS = ["sh", "-ec", 'mount -t sysfs sysfs /sys\nexec "$@"', "sh"]

DAEMON_STARTED = "[HA] Starting HA daemon...\n[OK] HA daemon started\nPress Ctrl+C to stop...\n"


def receiver_lines(lines):
    return [line for line in lines if "Heartbeat timeout" in line or "Remote node unreachable" in line
            or "Received heartbeat" in line]


def info_lines(lines):
    return [line[len(INFO):] for line in lines if line.startswith(INFO)]


class PairWorld(unittest.TestCase):
    """`ha start` on a master (192.0.2.1) and a slave (192.0.2.2), each in a network namespace of its
    own joined by a veth pair named eth0 on both sides, each in a sandbox of its own."""

    maxDiff = None
    assert_status = KarvoTestCase.assert_status

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def setUp(self):
        self.envs = {}
        self.ns = {}
        for role, address in (("master", "192.0.2.1"), ("slave", "192.0.2.2")):
            self.envs[role] = Env()
            self.addCleanup(self.envs[role].close)
            self.ns[role] = Namespace()
            self.addCleanup(self.ns[role].close)
        subprocess.run(["ip", "link", "add", "eth0", "netns", str(self.ns["master"].holder.pid), "type", "veth",
                        "peer", "name", "eth0", "netns", str(self.ns["slave"].holder.pid)], check=True)
        for role, address in (("master", "192.0.2.1"), ("slave", "192.0.2.2")):
            self.ns[role].run("ip", "addr", "add", f"{address}/24", "dev", "eth0")
            self.ns[role].run("ip", "link", "set", "eth0", "up")

    def daemon(self, role, doc=None, log="info,karvo_ha::heartbeat=trace", path_first=None, wrap=()):
        """`ha start` on that host, inside `wrap` (a command that runs the rest) in the sandbox."""
        env = self.envs[role]
        path = env.write("ha.toml", doc or pair_doc(role))
        argv = self.ns[role].argv(env.sandbox_argv([*wrap, KARVO, "ha", "start", "-c", path]))
        extra = {"KARVO_LOG": log, "NO_COLOR": "1"}
        if path_first:
            extra["PATH"] = path_first + ":" + env.environ({})["PATH"]
        d = Running(argv, env.environ(extra), stdin=subprocess.DEVNULL)
        self.addCleanup(d.kill)
        return d

    def stop(self, d, sig=signal.SIGINT):
        d.wait_for("HA daemon started successfully")
        d.signal(sig)
        status, out = d.finish()
        self.assertEqual((status, out), (0, DAEMON_STARTED + "[OK] HA daemon stopped\n"), "\n".join(d.lines))

    def karvo(self, role, *args, path=None):
        """A one-off karvo command on that host: its namespace, its sandbox (with the namespace's
        /sys, where a promotion looks at its interfaces), its fakes."""
        env = self.envs[role]
        extra = {"NO_COLOR": "1"} | ({"PATH": path} if path else {})
        return env.run_command(self.ns[role].argv(env.sandbox_argv([*WITH_ITS_SYS, KARVO, *args])), env=extra)

    def failure_detail(self):
        return ""

    def wait_until(self, predicate, what, timeout=60):
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                self.fail(f"{what} did not happen{self.failure_detail()}")
            time.sleep(0.05)


class TwoDaemons(PairWorld):
    def test_heartbeats_both_ways_and_the_stop_order(self):
        master, slave = self.daemon("master"), self.daemon("slave")
        master.wait_for("Received heartbeat seq=")
        slave.wait_for("Received heartbeat seq=")
        # Each daemon's record of its peer's heartbeats, for a promotion on its host, while it runs.
        records = [self.envs[role].system_path("/run/karvo-ha/v1.peer-heard") for role in ("master", "slave")]
        self.assertEqual([os.path.exists(r) for r in records], [True, True])
        self.stop(master, signal.SIGINT)
        self.stop(slave, signal.SIGTERM)
        self.assertEqual([os.path.exists(r) for r in records], [False, False])
        started = ["Heartbeat sender started", "Heartbeat receiver started on port 9200"]
        stopped = ["Stopping HA daemon", "Heartbeat sender stopped", "Heartbeat receiver stopped",
                   "Continuous sync stopped", "HA daemon stopped"]
        self.assertEqual(info_lines(master.lines),
                         ["Starting HA daemon as master", *started, "HA daemon started successfully", *stopped])
        self.assertEqual(info_lines(slave.lines), ["Starting HA daemon as slave", *started, "Continuous sync started",
                                                   "HA daemon started successfully", *stopped])
        # The VIP is disabled: systemctl only answered for the node's unit.
        for role in ("master", "slave"):
            self.assertEqual({tuple(c[:2]) for c in self.envs[role].calls("systemctl")}, {("systemctl", "show")})

    def test_misses_after_the_peer_dies_and_while_the_link_is_down(self):
        master, slave = self.daemon("master"), self.daemon("slave")
        got = master.wait_for("Received heartbeat seq=")
        slave.wait_for("Received heartbeat seq=")
        slave.kill()
        first = master.wait_for("Heartbeat timeout", after=got)
        master.wait_for("Remote node unreachable after 3", after=first)
        self.assertEqual(receiver_lines(master.lines[first:])[:5], [
            WARN + "Heartbeat timeout (1/2)", WARN + "Heartbeat timeout (2/2)",
            ERROR + "Remote node unreachable after 2 consecutive timeouts",
            WARN + "Heartbeat timeout (3/2)", ERROR + "Remote node unreachable after 3 consecutive timeouts"])

        # Back again: heard, the count starts over. Then the master's link goes down and up.
        slave = self.daemon("slave")
        back = master.wait_for("Received heartbeat seq=0 from v1", after=first)
        heard = slave.wait_for("Received heartbeat")
        self.ns["master"].run("ip", "link", "set", "eth0", "down")
        # (A "Connection refused" may still come first: the answer to a send while the slave was down.)
        down = master.wait_for("Failed to send heartbeat: Network", after=back)
        self.assertEqual(master.lines[down], WARN + "Failed to send heartbeat: Network is unreachable (os error 101)")
        self.assertEqual(master.lines[master.wait_for("Heartbeat timeout", after=back)], WARN + "Heartbeat timeout (1/2)")
        missed = slave.wait_for("Remote node unreachable after 2", after=heard)
        self.ns["master"].run("ip", "link", "set", "eth0", "up")
        slave.wait_for("Received heartbeat", after=missed)
        master.wait_for("Received heartbeat", after=down)
        self.stop(master)
        self.stop(slave)

    def test_two_running_nodes_are_reported_on_both_hosts(self):
        node = lambda state: f'#!/bin/sh\n[ "$1" = show ] && echo {state}\nexit 0\n'
        self.envs["master"].handler("systemctl", node("active"))
        self.envs["slave"].handler("systemctl", node("inactive"))
        master, slave = self.daemon("master"), self.daemon("slave")
        # The master's node alone: as it should be, nothing said.
        seen = {"master": 0, "slave": 0}
        for role, d in (("master", master), ("slave", slave)):
            for _ in range(3):
                seen[role] = d.wait_for("Received heartbeat", after=seen[role] + 1)
        self.envs["slave"].handler("systemctl", node("active"))
        for d, peer, role in ((master, "192.0.2.2", "master"), (slave, "192.0.2.1", "slave")):
            self.assertEqual([line for line in d.lines[:seen[role]] if "Two nodes run" in line], [])
            said = d.wait_for("Two nodes run for")
            self.assertEqual(d.lines[said], ERROR + "Two nodes run for v1: karvo-v1 runs on this host and on "
                                                    f"{peer}; stop one of them")
            # Said once, not with each heartbeat: five more came since.
            heard = said
            for _ in range(5):
                heard = d.wait_for("Received heartbeat", after=heard + 1)
            self.assertEqual(len([line for line in d.lines if "Two nodes run" in line]), 1, "\n".join(d.lines))
        self.stop(master)
        self.stop(slave)

    def test_a_peer_entry_naming_this_host_is_missed(self):
        # Its own heartbeats come from the peer's address: only their source port tells them apart.
        d = self.daemon("slave", pair_doc("slave", master="192.0.2.2"))
        first = d.wait_for("Sent heartbeat seq=1")
        d.wait_for("Remote node unreachable after 2 consecutive timeouts", after=first)
        self.stop(d)
        self.assertEqual([line for line in d.lines if "Received heartbeat" in line], [], "\n".join(d.lines))

    def test_start_failures(self):
        running = self.daemon("master")
        running.wait_for("HA daemon started successfully")
        cases = [
            # The heartbeat port is taken: the receiver fails after the sender started.
            (pair_doc("master"), ["Starting HA daemon as master", "Heartbeat sender started"],
             "Error: IO error: cannot bind the heartbeat port 0.0.0.0:9200: Address already in use (os error 98)\n\n"
             "Caused by:\n    Address already in use (os error 98)\n"),
            (pair_doc("master", slave="peer.example"), ["Starting HA daemon as master"],
             "Error: Configuration error: Invalid remote address: invalid socket address syntax\n"),
            (pair_doc("slave", master="2001:db8::1"), ["Starting HA daemon as slave"],
             "Error: Configuration error: Invalid remote address: invalid socket address syntax\n"),
            (pair_doc("slave", master="[2001:db8::1]"), ["Starting HA daemon as slave"],
             "Error: IO error: Address family not supported by protocol (os error 97)\n\nCaused by:\n"
             "    Address family not supported by protocol (os error 97)\n"),
        ]
        # No record of the peer's heartbeats can be made: the receiver does not listen.
        full = [FULL_DISK, "/run/karvo-ha", "0", "--"]
        other_port = pair_doc("master", heartbeat="port = 9201\n")
        cases.append((other_port, ["Starting HA daemon as master", "Heartbeat sender started"],
                      "Error: IO error: cannot create /run/karvo-ha/v1.peer-heard: No space left on device (os error 28)"
                      "\n\nCaused by:\n    No space left on device (os error 28)\n", full))
        for doc, logged, error, *wrap in cases:
            with self.subTest(error=error):
                # The sender may have sent once: not shown.
                d = self.daemon("master", doc, log="info", wrap=wrap[0] if wrap else ())
                status, out = d.finish()
                self.assertEqual((status, out), (1, "[HA] Starting HA daemon...\n"))
                self.assertEqual(info_lines(d.lines), logged)
                self.assertEqual("\n".join(line for line in d.lines if not line.startswith(INFO)) + "\n", error)
        self.stop(running)


class StopDuringASync(PairWorld):
    """A slave daemon whose first sync run never ends (an rsync that hangs, as against a peer that
    takes the connection and says nothing): the stop ends the run and goes on to keepalived."""

    # The rsync stand-in: its pid and its child's, then it waits for ever.
    RSYNC = '#!/bin/sh\nsleep 600 & echo "$$ $!" > {0}/rsync.pids.tmp\nmv {0}/rsync.pids.tmp {0}/rsync.pids\nwait\n'

    def test_a_stop_ends_the_run_under_way(self):
        env = self.envs["slave"]
        env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo inactive\nexit 0\n')
        first = os.path.join(env.root, "first")
        os.makedirs(first)
        with open(os.path.join(first, "rsync"), "w") as f:
            f.write(self.RSYNC.format(env.root))
        os.chmod(os.path.join(first, "rsync"), 0o755)
        pids_file = os.path.join(env.root, "rsync.pids")
        doc = pair_doc("slave", vip=VIP).replace("paths = []", f'paths = ["{env.root}/data"]')
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                env.clear_calls()
                if os.path.exists(pids_file):
                    os.remove(pids_file)
                d = self.daemon("slave", doc, log="info", path_first=first)
                try:
                    end = time.monotonic() + 60
                    while not os.path.exists(pids_file):
                        self.assertLess(time.monotonic(), end, "rsync never ran:\n" + "\n".join(d.lines))
                        time.sleep(0.05)
                    with open(pids_file) as f:
                        pids = [int(p) for p in f.read().split()]
                    self.addCleanup(lambda pids=pids: [os.kill(p, signal.SIGKILL) for p in pids
                                                       if not process_ended(p, within=0)])
                    self.stop(d, sig)
                finally:
                    d.kill()
                self.assertEqual(info_lines(d.lines)[-6:], [
                    "Stopping HA daemon", "Heartbeat sender stopped", "Heartbeat receiver stopped", "Sync run stopped",
                    "Continuous sync stopped", "HA daemon stopped"])
                self.assertEqual([line for line in d.lines if "Sync failed" in line], [])
                self.assertEqual([c[1:] for c in env.calls("systemctl") if c[1] != "show"],
                                 [["start", "keepalived"], ["stop", "keepalived"]])
                self.assertEqual([p for p in pids if not process_ended(p)], [])


MARKER = "/var/lib/karvo-ha/v1.promoted"
TIMED_OUT = "ssh: connect to host 192.0.2.1 port 22: Connection timed out\r\n"
NODE_STOPPED = '#!/bin/sh\n[ "$1" = show ] && echo inactive\nexit 0\n'


# The slave's daemon under full_disk.sh: karvo in the background (its pid in <root>/karvo.pid),
# and once its record holds a time, the rest of the folder filled, its inodes too.
FILL_AFTER_THE_FIRST_RECORD = """"$@" &
echo $! > {0}/karvo.pid
until grep -qs '[.]' /run/karvo-ha/v1.peer-heard; do sleep 0.05; done
cat /dev/zero > /run/karvo-ha/.filler-after 2>/dev/null
set -- $(stat -f -c '%c %d' /run/karvo-ha)
mount -o remount,nr_inodes=$(($1 - $2)) /run/karvo-ha
: > {0}/filled
wait
"""


class HeardLately(PairWorld):
    """`ha promote` on the slave while its daemon hears the master, whose SSH port drops everything."""

    def test_a_master_heard_by_the_daemons_own_rule_is_not_down(self):
        env = self.envs["slave"]
        env.handler("systemctl", NODE_STOPPED)
        env.answer("ssh", stderr=TIMED_OUT, status=255)
        self.ns["master"].run("iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "DROP")
        path = os.path.join(env.home, "ha.toml")
        once_per_interval = "interval_ms = 3000\ntimeout_ms = 1000\nport = 9200\n"
        # (name, the pair's heartbeat table, what the slave's daemon runs in, why the master is not down)
        cases = [
            # Heard every 3 s, each heartbeat of the 1 s waits' rule: the one after the first lost.
            ("one heartbeat lost", once_per_interval, (), r"its heartbeat was heard [3-7] s ago"),
            ("/run full after the first record", None,
             (FULL_DISK, "/run/karvo-ha", "65536", "--", "sh", "-c", FILL_AFTER_THE_FIRST_RECORD.format(env.root),
              "sh"),
             re.escape(f"this host's daemon could not record the peer's heartbeat (/run/karvo-ha/v1.peer-heard "
                       "is empty)")),
        ]
        for name, heartbeat, wrap, why in cases:
            with self.subTest(name):
                for f in ("karvo.pid", "filled"):
                    if os.path.exists(os.path.join(env.root, f)):
                        os.remove(os.path.join(env.root, f))
                master = self.daemon("master", pair_doc("master", heartbeat=heartbeat) if heartbeat else None)
                slave = self.daemon("slave", pair_doc("slave", heartbeat=heartbeat) if heartbeat else None, wrap=wrap)
                slave.wait_for("Received heartbeat")
                argv = [KARVO, "ha", "promote", "-c", path]
                if wrap:
                    self.wait_until(lambda: os.path.exists(os.path.join(env.root, "filled")), "the fill")
                    with open(os.path.join(env.root, "karvo.pid")) as f:
                        karvo = int(f.read())
                    # Whatever happens, karvo ends in order, so that full_disk.sh cleans up after it.
                    self.addCleanup(lambda pid=karvo, d=slave: process_ended(pid, within=0) or (
                        os.kill(pid, signal.SIGTERM), d.proc.wait(timeout=60)))
                    # Where the daemon is: the full folder is its own mount.
                    argv = ["nsenter", f"--target={karvo}", "--mount", "--net", "--", *WITH_ITS_SYS, *argv]
                    r = env.run_command(argv, env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"})
                else:
                    self.ns["slave"].run("iptables", "-A", "INPUT", "-p", "udp", "--dport", "9200", "-j", "DROP")
                    r = self.karvo("slave", *argv[1:], path=env.path_with("ssh"))
                    self.ns["slave"].run("iptables", "-D", "INPUT", "-p", "udp", "--dport", "9200", "-j", "DROP")
                self.assert_status(r, 1)
                self.assertRegex(r.stderr, WARN + "Remote node not proven down: " + why + "\n")
                # Never reached, so never called reachable: the refusal gives the warning's reason.
                self.assertRegex(r.stderr, "\nError: Fencing failed: Remote node is not proven down: " + why + "\n$")
                self.assertNotIn(["systemctl", "start", "karvo-v1"], env.calls("systemctl"))
                self.stop(master)
                if wrap:
                    os.kill(karvo, signal.SIGTERM)  # SIGINT is ignored in a background job
                    self.assertEqual(slave.finish(), (0, DAEMON_STARTED + "[OK] HA daemon stopped\n"))
                else:
                    self.stop(slave)

    def test_a_master_whose_heartbeats_come_is_not_down(self):
        env = self.envs["slave"]
        env.handler("systemctl", NODE_STOPPED)
        env.answer("ssh", stderr=TIMED_OUT, status=255)
        self.ns["master"].run("iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "DROP")
        master, slave = self.daemon("master"), self.daemon("slave")
        # The second heartbeat is read once the first is recorded.
        slave.wait_for("Received heartbeat", after=slave.wait_for("Received heartbeat") + 1)
        path = os.path.join(env.home, "ha.toml")
        r = self.karvo("slave", "ha", "promote", "-c", path, path=env.path_with("ssh"))
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, WARN + r"Remote node not proven down: its heartbeat was heard \d+ s ago\n")
        self.assertRegex(r.stderr, r"\nError: Fencing failed: Remote node is not proven down: its heartbeat was heard "
                                   r"\d+ s ago\n$")
        self.assertNotIn(["systemctl", "start", "karvo-v1"], env.calls("systemctl"))
        self.assertFalse(os.path.exists(env.system_path(MARKER)))

        # Heard no more: three waits of 600 ms in a row ended without a heartbeat, more than the
        # 600 ms of timeout_ms and the second by which the record may lag.
        self.stop(master)
        last = max(i for i, line in enumerate(slave.lines) if "Received heartbeat" in line)
        slave.wait_for("Remote node unreachable after 3 consecutive timeouts", after=last + 1)
        r = self.karvo("slave", "ha", "promote", "-c", path, path=env.path_with("ssh"))
        self.assert_status(r, 0)
        self.assertIn(INFO + "Remote node is unreachable (likely down)\n", r.stderr)
        self.assertIn(["systemctl", "start", "karvo-v1"], env.calls("systemctl"))
        self.stop(slave)


# The rsync stand-in: each call appends its pid to rsync.calls, then waits while the file "hold"
# exists.
RSYNC_HELD = '#!/bin/sh\necho "$$" >> {0}/rsync.calls\nwhile [ -e {0}/hold ]; do sleep 0.1; done\n'
# The ssh stand-in of the fence: notes whether the last rsync still runs when the peer is stopped (its
# question of where ssh lands, -G, comes first and is not the fence).
SSH_SEES_RSYNC = ('#!/bin/sh\n[ "$1" = -G ] && exit 0\nif kill -0 "$(tail -n 1 {0}/rsync.calls)" 2>/dev/null; then echo running; '
                  'else echo gone; fi >> {0}/ssh.saw\n')


class SyncBesidePromotion(PairWorld):
    """A slave daemon that syncs each second, with a promotion and `ha sync` on its host."""

    def setUp(self):
        super().setUp()
        self.use_slave_env(self.envs["slave"], RSYNC_HELD)

    def use_slave_env(self, env, rsync):
        """The slave's host is `env`, its rsync stand-in the text `rsync`."""
        self.env = self.envs["slave"] = env
        self.env.handler("systemctl", NODE_STOPPED)
        self.first = os.path.join(self.env.root, "first")
        os.makedirs(self.first)
        with open(os.path.join(self.first, "rsync"), "w") as f:
            f.write(rsync.format(self.env.root))
        os.chmod(os.path.join(self.first, "rsync"), 0o755)
        self.hold = os.path.join(self.env.root, "hold")
        self.addCleanup(lambda hold=self.hold: os.path.exists(hold) and os.remove(hold))
        self.doc = pair_doc("slave").replace("interval_secs = 3600", "interval_secs = 1").replace(
            "paths = []", f'paths = ["{self.env.root}/data"]')
        self.path = self.env.write("ha.toml", self.doc)

    def rsync_calls(self):
        try:
            with open(os.path.join(self.env.root, "rsync.calls")) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def slave(self):
        return self.daemon("slave", self.doc, log="info,karvo_ha::sync=debug", path_first=self.first)

    def test_a_promotion_stops_the_round_and_nothing_is_pulled_after(self):
        open(self.hold, "w").close()
        d = self.slave()
        self.wait_until(lambda: self.rsync_calls() == 1, "a round's rsync")
        self.env.handler("ssh", SSH_SEES_RSYNC.format(self.env.root))
        r = self.karvo("slave", "ha", "promote", "-c", self.path, path=self.env.path_with("ssh"))
        self.assert_status(r, 0)
        stopped = d.wait_for("Sync run stopped")
        with open(os.path.join(self.env.root, "ssh.saw")) as f:
            self.assertEqual(f.read(), "gone\n")
        self.assertTrue(os.path.exists(self.env.system_path(MARKER)))
        # The same daemon's next round pulls nothing either.
        d.wait_for("Sync skipped: this host was promoted to master at ", after=stopped + 1)
        self.stop(d)
        self.assertEqual(self.rsync_calls(), 1)

        # The node stopped and the daemon started again: the rounds pull nothing, nor does `ha sync`.
        d = self.slave()
        skipped = d.wait_for("Sync skipped: this host was promoted to master at ")
        d.wait_for("Sync skipped: this host was promoted to master at ", after=skipped + 1)
        self.stop(d)
        self.assertEqual(self.rsync_calls(), 1)
        r = self.karvo("slave", "ha", "sync", "-c", self.path, path=self.first + ":" + self.env.environ()["PATH"])
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, r"\nError: Sync failed: this host was promoted to master at \d{4}-\S+Z; pulling "
                                   r"would replace its newer data \(remove " + re.escape(MARKER) +
                         r" once it is the slave again\)\n$")
        self.assertEqual(self.rsync_calls(), 1)

    def test_a_killed_daemon_leaves_no_pull_behind(self):
        # The stand-in's own child, when it starts one, holds the sync lock as the stand-in does.
        with_child = RSYNC_HELD.replace("#!/bin/sh\n", "#!/bin/sh\nsleep 600 & echo $! > {0}/rsync.child\n")
        # (name, the rsync stand-in, whether the promotion may go on)
        cases = [
            ("the stand-in alone", RSYNC_HELD, True),
            ("a stand-in whose child lives on", with_child, False),
        ]
        for name, stand_in, promoted in cases:
            with self.subTest(name), Env() as env:
                self.use_slave_env(env, stand_in)
                open(self.hold, "w").close()
                d = self.slave()
                self.wait_until(lambda: self.rsync_calls() == 1, "a round's rsync")
                with open(os.path.join(env.root, "rsync.calls")) as f:
                    rsync = int(f.read())
                child = None
                if os.path.exists(os.path.join(env.root, "rsync.child")):
                    with open(os.path.join(env.root, "rsync.child")) as f:
                        child = int(f.read())
                    self.addCleanup(lambda: process_ended(child, within=0) or os.kill(child, signal.SIGKILL))
                d.kill()  # SIGKILL: no stop of its own
                self.assertTrue(process_ended(rsync, within=30), "the pull outlived its daemon")
                r = self.karvo("slave", "ha", "promote", "-c", self.path, path=env.path_with("ssh"))
                if promoted:
                    self.assert_status(r, 0)
                    self.assertTrue(os.path.exists(env.system_path(MARKER)))
                else:
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.endswith(
                        f"Error: Failover failed: a sync run on this host did not stop: {MARKER} is in use by "
                        "another karvo run (still held after 15 s)\n"), r.stderr)
                    # Only where ssh would land was asked: no fence.
                    self.assertEqual([c[1] for c in env.calls("ssh")], ["-G"])
                    self.assertNotIn(["systemctl", "start", "karvo-v1"], env.calls("systemctl"))
                    self.assertFalse(os.path.exists(env.system_path(MARKER)))

    def test_a_refused_fence_leaves_no_marker(self):
        d = self.slave()
        self.wait_until(lambda: self.rsync_calls() >= 1, "a round's rsync")
        # The first call asks where ssh lands (-G).
        self.env.answer("ssh", stderr="sudo: a password is required\n", status=1, call=2)
        self.env.answer("ssh", stdout="active\n", call=3)
        r = self.karvo("slave", "ha", "promote", "-c", self.path, path=self.env.path_with("ssh"))
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.endswith("Error: Fencing failed: Remote node is reachable but SSH fencing failed\n"))
        self.assertFalse(os.path.exists(self.env.system_path(MARKER)))
        after = self.rsync_calls()
        self.wait_until(lambda: self.rsync_calls() > after, "the next round's rsync")
        self.stop(d)

    def test_ha_sync_beside_a_long_round_waits_then_fails(self):
        open(self.hold, "w").close()
        d = self.slave()
        self.wait_until(lambda: self.rsync_calls() == 1, "a round's rsync")
        r = self.karvo("slave", "ha", "sync", "-c", self.path, path=self.first + ":" + self.env.environ()["PATH"])
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.endswith(f"Error: Sync failed: {MARKER} is in use by another karvo run "
                                          "(still held after 10 s)\n"), r.stderr)
        self.assertEqual(self.rsync_calls(), 1)
        os.remove(self.hold)
        d.wait_for("Incremental sync completed")
        self.stop(d)


# systemctl for a daemon whose VIP is held by keepalived: the real keepalived, run in this
# process's namespaces (the daemon's network namespace and sandbox), its pid files and log in the
# test's directory; SIGHUP for reload, SIGTERM for stop. The node's unit is in the state that the
# test's node-state file names (inactive without one).
KEEPALIVED_SYSTEMCTL = """#!/bin/bash
dir=%s
case "$1 ${2:-}" in
"start keepalived")
    exec %s -P -G -l -D -f /etc/keepalived/keepalived.conf -p "$dir/keepalived.pid" -r "$dir/vrrp.pid" \\
        </dev/null >>"$dir/keepalived.log" 2>&1 ;;
"reload keepalived") kill -HUP "$(cat "$dir/keepalived.pid")" ;;
"stop keepalived")
    pid=$(cat "$dir/keepalived.pid") || exit 5
    kill -TERM "$pid" || exit 5
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.05; done
    echo "keepalived did not stop" >&2; exit 1 ;;
show*) cat "$dir/node-state" 2>/dev/null || echo inactive ;;
esac
"""

VIP = "192.0.2.100"


class KeepalivedPair(PairWorld):
    """The same pair with the VIP held by the real keepalived: it shows on the master and moves to
    the slave once the master's daemon has stopped (and stopped its keepalived)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if KEEPALIVED is None:
            raise unittest.SkipTest("keepalived is not installed")

    def setUp(self):
        super().setUp()
        for role, env in self.envs.items():
            env.handler("systemctl", KEEPALIVED_SYSTEMCTL % (env.root, KEEPALIVED))
            # The track script (`karvo health --quiet`): healthy while this host's node is active.
            stub = os.path.join(env.system_path("/usr/local/bin"), "karvo")
            with open(stub, "w") as f:
                f.write(f'#!/bin/sh\n[ "$(cat {env.root}/node-state 2>/dev/null)" = active ]\n')
            os.chmod(stub, 0o755)
            self.addCleanup(self.kill_keepalived, env)

    def kill_keepalived(self, env):
        for name in ("vrrp.pid", "keepalived.pid"):
            try:
                with open(os.path.join(env.root, name)) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass

    def holds_vip(self, role):
        return f" {VIP}/24 " in self.ns[role].run("ip", "-o", "-4", "addr", "show", "dev", "eth0")

    def failure_detail(self):
        logs = {r: open(os.path.join(e.root, "keepalived.log"), errors="replace").read()
                for r, e in self.envs.items() if os.path.exists(os.path.join(e.root, "keepalived.log"))}
        return f"; keepalived logs: {logs}"

    def set_node(self, role, state):
        with open(os.path.join(self.envs[role].root, "node-state"), "w") as f:
            f.write(state + "\n")

    def test_the_vip_moves_when_the_master_stops(self):
        self.set_node("master", "active")
        master = self.daemon("master", pair_doc("master", vip=VIP))
        slave = self.daemon("slave", pair_doc("slave", vip=VIP))
        master.wait_for("HA daemon started successfully")
        slave.wait_for("HA daemon started successfully")
        self.wait_until(lambda: self.holds_vip("master"), "the VIP on the master")
        self.assertFalse(self.holds_vip("slave"))
        self.assertEqual(info_lines(master.lines)[3:6], ["Generated keepalived config at /etc/keepalived/keepalived.conf",
                                                          "Keepalived started", "HA daemon started successfully"])

        # A hang-up (the terminal closed) stops it in order too: keepalived is not left holding the VIP.
        self.stop(master, signal.SIGHUP)
        self.assertEqual(info_lines(master.lines)[-3:], ["Heartbeat receiver stopped", "Continuous sync stopped",
                                                          "HA daemon stopped"])
        self.assertEqual([c[1:] for c in self.envs["master"].calls("systemctl") if c[1] != "show"],
                         [["start", "keepalived"], ["stop", "keepalived"]])
        self.wait_until(lambda: self.holds_vip("slave"), "the VIP on the slave")
        self.assertFalse(self.holds_vip("master"))
        self.stop(slave)
        self.assertFalse(self.holds_vip("slave"))


    def test_a_sick_master_keeps_the_vip(self):
        # The standby's own check fails too, its node being stopped: 100 - 60 = 40 against 50 - 60,
        # which keepalived raises to 1.
        self.set_node("master", "active")
        master = self.daemon("master", pair_doc("master", vip=VIP))
        slave = self.daemon("slave", pair_doc("slave", vip=VIP))
        self.wait_until(lambda: self.holds_vip("master"), "the VIP on the master")
        adverts = Adverts(self.ns["slave"])
        self.addCleanup(adverts.close)
        self.set_node("master", "failed")
        # Eight adverts at the lowered priority span more than the standby's master-down interval
        # (three adverts and a skew): a standby that would take over has done so by then.
        for _ in range(8):
            self.assertEqual(adverts.next_with(priority=40), "192.0.2.1")
        self.assertTrue(self.holds_vip("master"))
        self.assertFalse(self.holds_vip("slave"))
        self.stop(master)
        self.stop(slave)


# VRRP adverts as a host's network namespace receives them: a raw socket of protocol 112 there.
ADVERT_WATCH = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 112)
print("ready", flush=True)
while True:
    data, (source, _) = s.recvfrom(2048)
    print(source, data[(data[0] & 15) * 4 + 2], flush=True)
"""


class Adverts:
    def __init__(self, ns):
        self.proc = subprocess.Popen(ns.argv(["python3", "-c", ADVERT_WATCH]), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True).start()
        assert self.lines.get(timeout=30) == "ready\n"

    def next_with(self, priority, timeout=30):
        """The source of the next advert of `priority`; the adverts before it are passed over."""
        end = time.monotonic() + timeout
        while True:
            source, prio = self.lines.get(timeout=max(0.1, end - time.monotonic())).split()
            if int(prio) == priority:
                return source

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def write_tree(root, files):
    """Replaces the content of `root` with `files` ({relative path: text})."""
    if os.path.isdir(root):
        for name in os.listdir(root):
            path = os.path.join(root, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    add_files(root, files)


def add_files(root, files):
    """Writes `files` ({relative path: text}) beneath `root`, beside what is there."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def read_tree(root):
    out = {}
    for base, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path) as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


# rsync as the service user's swap meets it: the rsync of the keys folder's subfolders starts once
# that folder was moved aside and the user's link to a folder of root's put in its place.
SWAPS_THE_KEYS_FOLDER = """#!/bin/sh
case " $* " in
*" --filter=- /* "*)
    mv /var/lib/karvo/v1/keys /var/lib/karvo/v1/keys-moved
    ln -s /var/lib/karvo-ha/roots /var/lib/karvo/v1/keys
    chown -h 65534:65534 /var/lib/karvo/v1/keys ;;
esac
exec /usr/bin/rsync "$@"
"""


# rsync as a local user of the standby meets the key set's staging: once the master's set is pulled,
# and before karvo places it, uid 65534 tries to swap the staged validator.key for one of its own
# ($SWAP_LOG says how each try went).
SWAPS_THE_STAGED_KEY = """#!/bin/sh
/usr/bin/rsync "$@"
status=$?
case " $* " in
*" --max-size="*)
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
        for d in "$TMPDIR"/.karvo-karvo-sync-keys-*; do
            [ -e "$d" ] || { echo missing; continue; }
            if echo swapped > "$d/.swap" && mv -f "$d/.swap" "$d/validator.key"; then echo swapped; else echo refused; fi
        done 2>/dev/null' >> "$SWAP_LOG" ;;
esac
exit $status
"""
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


PEER_FILES = {"ledger/blocks/0001": "block 1", "ledger/blocks/0002": "block 2", "keys/validator.key": "secret",
              "config.toml": "[general]\n"}


class RsyncFromThePeer(KarvoTestCase):
    """`ha sync` with the real rsync and ssh against a real sshd on 127.0.0.1. The sshd runs in a
    mount namespace of its own where the peer's fixture is bound over the test's data path, so both
    machines have the same path with other content. ssh reads its known hosts from the password
    database's home, so each run binds a fixture home over /root in the sandbox."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.world = SshWorld()
        cls.addClassCleanup(cls.world.close)
        cls.data = os.path.join(cls.world.root, "data")  # the path on both machines
        cls.peer_data = os.path.join(cls.world.root, "peer-data")  # what the peer has there
        os.makedirs(cls.data)
        os.makedirs(cls.peer_data)
        cls.key = cls.world.client_key("id")
        bind = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                'mount --bind "$1" "$2"; shift 2; exec "$@"', "sh", cls.peer_data, cls.data]
        cls.server = cls.world.server("peer", authorized=[cls.key], wrapper=bind)
        # A peer whose /var/lib/karvo is its own fixture: the node's keys folder has its fixed place.
        cls.peer_lib = os.path.join(cls.world.root, "peer-lib")
        os.makedirs(cls.peer_lib)
        lib = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
               'mount -t tmpfs -o mode=0755 karvo-peer /var/lib\nmkdir /var/lib/karvo\n'
               'mount --bind "$1" /var/lib/karvo\nshift\nexec "$@"', "sh", cls.peer_lib]
        cls.node_server = cls.world.server("node-peer", authorized=[cls.key], wrapper=lib)
        cls.root_home = os.path.join(cls.world.root, "root-home")
        os.makedirs(os.path.join(cls.root_home, ".ssh"), mode=0o700)
        with open(os.path.join(cls.root_home, ".ssh", "known_hosts"), "w") as f:
            f.write(cls.server.known_hosts_line() + "\n" + cls.node_server.known_hosts_line() + "\n")

    def setUp(self):
        super().setUp()
        write_tree(self.data, {})
        write_tree(self.peer_data, PEER_FILES)
        self.env.answer("systemctl", stdout="inactive\n")

    def pair(self, role="slave", paths=("ledger", "keys", "config.toml"), key=None, enabled="false"):
        listed = ", ".join(f'"{os.path.join(self.data, p)}"' for p in paths)
        return self.env.write("ha.toml", (
            f'[pair]\nname = "p"\nrole = "{role}"\nnode_id = "v1"\n'
            f'[master]\nhost = "127.0.0.1"\nssh_port = {self.server.port}\nssh_user = "{self.world.user}"\n'
            f'ssh_key = "{key or self.key.path}"\n[slave]\nhost = "192.0.2.2"\n'
            f'[heartbeat]\n[sync]\nenabled = {enabled}\npaths = [{listed}]\n[failover]\n[vip]\n'))

    def sync(self, path, *args):
        bind = ["sh", "-ec", 'mount --bind "$1" /root\nshift\nexec "$@"', "sh", self.root_home]
        return self.env.run_command(bind + [KARVO, "ha", "sync", "-c", path, *args], sandbox=True,
                                    env={"NO_COLOR": "1"}, timeout=60)

    def test_first_and_second_run_mirror_the_peer(self):
        path = self.pair()  # sync.enabled is false: a manual sync runs all the same
        r = self.sync(path, "-v")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Running incremental sync...\n[OK] Sync completed\n")
        self.assertEqual(read_tree(self.data), PEER_FILES)
        shell = (f"ssh -p {self.server.port} -i {self.key.path} -o BatchMode=yes -o ConnectTimeout=5 "
                 "-o ServerAliveInterval=15 -o ServerAliveCountMax=4")
        self.assertIn(f"DEBUG Running rsync: rsync -az --delete --timeout=60 --update -e '{shell}' --info=progress2 "
                      f"{self.world.user}@127.0.0.1:{self.data}/ledger {self.data}/\n", r.stderr)
        self.assertEqual([line for line in r.stderr.splitlines() if line.startswith(INFO)],
                         [INFO + "Starting incremental sync", INFO + "Incremental sync completed"])

        # Changed on the peer: the second run updates in place (no ledger/ledger) and deletes.
        write_tree(self.peer_data, {**{k: v for k, v in PEER_FILES.items() if k != "ledger/blocks/0001"},
                                    "ledger/blocks/0003": "block 3"})
        r = self.sync(path, "--full")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Running full sync...\n[OK] Sync completed\n")
        self.assertEqual(set(read_tree(self.data)), {"ledger/blocks/0002", "ledger/blocks/0003", "keys/validator.key",
                                                     "config.toml"})

    def test_incremental_keeps_a_newer_local_file_and_full_does_not(self):
        path = self.pair(paths=("ledger",))
        self.assert_status(self.sync(path), 0)
        local = os.path.join(self.data, "ledger", "blocks", "0001")
        with open(local, "w") as f:
            f.write("newer here")
        os.utime(local, (time.time() + 3600, time.time() + 3600))
        self.assert_status(self.sync(path), 0)
        self.assertEqual(read_tree(self.data)["ledger/blocks/0001"], "newer here")
        self.assert_status(self.sync(path, "--full"), 0)
        self.assertEqual(read_tree(self.data)["ledger/blocks/0001"], "block 1")

    def test_a_failing_path_ends_the_run(self):
        # The second of three paths is missing on the peer: rsync exits 23.
        path = self.pair(paths=("ledger", "missing", "config.toml"))
        r = self.sync(path)
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "[HA] Running incremental sync...\n")
        missing = os.path.join(self.data, "missing")
        # rsync's standard error whole, unchanged.
        # None of the three carries the node's keys: the run says so before it starts.
        # No runtime file, no node folder under /var/lib/karvo: the node's keys lie in the data folder.
        keys = os.path.join(self.env.home, ".ossinet", "v1", "keys")
        self.assertRegex(r.stderr, "^ INFO Starting incremental sync\n WARN no sync entry covers node v1's keys folder "
                         + re.escape(keys) + ": the standby holds no spare key\n"
                         "Error: Sync failed: rsync failed for " + re.escape(missing) +
                         r": rsync: \[sender\] link_stat .*missing.* failed: No such file or directory \(2\)\n"
                         r"(.|\n)*\(code 23\)(.|\n)*\n$")
        self.assertEqual(set(read_tree(self.data)), {"ledger/blocks/0001", "ledger/blocks/0002"})

    def test_a_peer_that_takes_the_connection_and_says_nothing_fails_the_sync(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            doc = open(self.pair(paths=("ledger",))).read().replace(f"ssh_port = {self.server.port}",
                                                                   f"ssh_port = {silent.getsockname()[1]}")
            r = self.sync(self.env.write("ha.toml", doc))
        self.assert_status(r, 1)
        self.assertIn("Error: Sync failed: rsync failed for " + os.path.join(self.data, "ledger") + ": ", r.stderr)
        self.assertEqual(read_tree(self.data), {})

    def test_a_key_path_with_a_space(self):
        folder = os.path.join(self.env.root, "my keys")
        os.makedirs(folder)
        key = os.path.join(folder, "it's id")
        shutil.copy(self.key.path, key)
        os.chmod(key, 0o600)
        r = self.sync(self.pair(paths=("keys",), key=key))
        self.assert_status(r, 0)
        self.assertEqual(read_tree(self.data), {"keys/validator.key": "secret"})

    def test_rsync_runs_only_under_a_node_known_to_be_stopped(self):
        # A block the local node wrote that the peer lacks: `--delete` would remove it.
        ours = os.path.join(self.data, "ledger", "blocks", "0009")
        running = "Error: Sync failed: karvo-v1 is running on this host; stop it before syncing"
        unknown = "Error: Sync failed: cannot tell whether karvo-v1 is running on this host: "
        show = "systemctl show karvo-v1.service --property=ActiveState --value"
        # (systemctl's answer to `show`, the last line of standard error; None: rsync runs)
        cases = [
            ('echo active', running),
            ('echo activating', running),
            ('echo "Failed to connect to bus: No such file or directory" >&2; exit 1',
             unknown + show + " failed (exit status: 1): Failed to connect to bus: No such file or directory"),
            ('exec sleep 60', unknown + show + " did not finish within 10 s and was stopped"),
            ('echo inactive', None),
            ('echo failed', None),
        ]
        for answer, error in cases:
            with self.subTest(answer):
                write_tree(self.data, {"ledger/blocks/0009": "block 9"})
                self.env.handler("systemctl", f"#!/bin/sh\n{answer}\n")
                r = self.sync(self.pair(), "--full", "-v")
                if error is None:
                    self.assert_status(r, 0)
                    self.assertFalse(os.path.exists(ours))
                    continue
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], error)
                self.assertNotIn("Running rsync", r.stderr)
                with open(ours) as f:
                    self.assertEqual(f.read(), "block 9")

    def node_sync(self, env, entry, full=True, path=None, extra=None, prefix=()):
        """`ha sync` of the entry `entry` (a list of entries; None: the ones `ha init` writes) from the
        peer whose /var/lib/karvo is peer_lib, in env's sandbox, the node stopped (karvo's PATH `path`,
        the variables `extra`, and the argv `prefix` before karvo, where given)."""
        env.answer("systemctl", stdout="inactive\n")
        entries = [entry] if isinstance(entry, str) else entry
        listed = "" if entries is None else "paths = [" + ", ".join(f'"{e}"' for e in entries) + "]\n"
        doc = (f'[pair]\nname = "p"\nrole = "slave"\nnode_id = "v1"\n'
               f'[master]\nhost = "127.0.0.1"\nssh_port = {self.node_server.port}\n'
               f'ssh_user = "{self.world.user}"\nssh_key = "{self.key.path}"\n[slave]\nhost = "192.0.2.2"\n'
               f'[heartbeat]\n[sync]\n{listed}[failover]\n[vip]\n')
        bind = ["sh", "-ec", 'mount --bind "$1" /root\nshift\nexec "$@"', "sh", self.root_home]
        return env.run_command(bind + list(prefix) + [KARVO, "ha", "sync", "-c", env.write("ha.toml", doc),
                                                      *(["--full"] if full else [])],
                               sandbox=True, env={"NO_COLOR": "1", **({"PATH": path} if path else {}), **(extra or {})},
                               timeout=60)

    def test_the_keys_travel_as_a_key_set(self):
        """The node's keys folder is left out of an entry's rsync and pulled as a set of its own: the
        master's files by their bytes (a link of its followed), what they replace on the standby kept,
        nothing of the standby's removed, and a master's folder emptied or gone never mirrored over
        the standby's keys."""
        node = "/var/lib/karvo/{node_id}"
        keys = "/var/lib/karvo/v1/keys"
        master = {"v1/keys/validator.key": "secret", "v1/keys/node.key": "node", "v1/ledger/0001": "block 1"}
        keyed = {"v1/keys/validator.key": "old secret", "v1/keys/node.key": "node"}
        kept = "; the standby's copy is kept"
        stamp = re.compile(r"\.replaced-\d{8}T\d{6}Z(-\d+)?$")
        took = {"v1/keys/validator.key": "secret", "v1/keys/node.key": "node",
                "v1/keys/validator.key.replaced-STAMP": "old secret"}
        # (name, the sync entry, the master's files (None: no keys folder), the standby's (None: none),
        #  the refusal, or what the standby's keys folder holds after (.replaced-STAMP for a kept copy);
        #  options: "master"/"both" (whose keys folder is a link to keys-real beside it), "disk" (the
        #  master's validator.key a link to a file on another disk), "newer" (the standby's key newer,
        #  the run incremental), "planted" (the standby's folder the service user's link), "root" (root's
        #  link to a data disk), "swapped" (the standby's folder swapped for the service user's link to a
        #  folder of root's just before the rsync of its subfolders))
        cases = [
            ("the master's folder emptied", node + "/keys", {"v1/ledger/0001": "block 1"}, keyed,
             f"the master's {keys} holds no file{kept}"),
            ("removed under a whole-node entry", node, None, keyed, f"the master has no {keys}{kept}"),
            ("reached by a link", "/var/lib/karvo/v1link/keys", {"v1/ledger/0001": "block 1"}, keyed,
             f"the master's /var/lib/karvo/v1link/keys holds no file{kept}"),
            ("changed on the master", node + "/keys", master, keyed, took),
            # Written with a slash, the entry reaches the same folder, named without it.
            ("emptied, the entry with a slash", node + "/keys/", {"v1/ledger/0001": "block 1"}, keyed,
             f"the master's {keys} holds no file{kept}"),
            ("changed, the entry with a slash", node + "/keys/", master, keyed, took),
            # No --delete on keys: what the master lacks stays.
            ("one file removed beside others", node, {"v1/keys/validator.key": "secret"}, keyed,
             {**keyed, "v1/keys/validator.key": "secret", "v1/keys/validator.key.replaced-STAMP": "old secret"}),
            ("both folders empty", node + "/keys", {"v1/ledger/0001": "block 1"}, {}, {}),
            ("a first sync", node, master, None, {"v1/keys/validator.key": "secret", "v1/keys/node.key": "node"}),
            ("the same keys", node, {**keyed, "v1/ledger/0001": "block 1"}, keyed, keyed),
            # A subfolder of the keys folder syncs as the other entries do.
            ("a subfolder", node, {**master, "v1/keys/sub/a": "a"}, {**keyed, "v1/keys/sub/b": "b"},
             {**took, "v1/keys/sub/a": "a"}),
            # A link of the master's is followed: its keys come as files, in the standby's own folder.
            ("the master's folder a link", node + "/keys", master, keyed, took, "master"),
            ("a link beneath a whole-node entry", node, master, keyed, took, "master"),
            # The standby's link and where it leads stay; the keys land there.
            ("a link on both sides", node + "/keys", master, keyed, took, "both"),
            ("the master's key on another disk", node, master, keyed, took, "disk"),
            ("the standby's key newer", node, master, keyed, took, "newer"),
            ("root's link to a data disk", node, master, keyed, took, "root"),
            ("the service user's link as the folder", node, master, keyed,
             f"cannot reach the keys folder {keys}: {keys} is a symbolic link owned by another user", "planted"),
            # The subfolders and the set land in the folder that was looked at, never where the link leads.
            ("the service user's link swapped in", node, {**master, "v1/keys/sub/a": "a"},
             {**keyed, "v1/keys/sub/b": "b"}, {**took, "v1/keys/sub/a": "a"}, "swapped"),
        ]
        for name, entry, peer, standby, expect, *options in cases:
            with self.subTest(name), Env() as env:
                write_tree(self.peer_lib, peer or {})
                local = env.system_path("/var/lib/karvo")
                for side in (self.peer_lib, local):
                    os.makedirs(os.path.join(side, "v1", "keys"), exist_ok=True)
                    os.symlink("v1", os.path.join(side, "v1link"))
                if peer is None:
                    shutil.rmtree(os.path.join(self.peer_lib, "v1", "keys"))
                if standby is None:
                    shutil.rmtree(os.path.join(local, "v1"))
                    os.remove(os.path.join(local, "v1link"))
                else:
                    write_tree(os.path.join(local, "v1", "keys"), {})
                    for rel, text in standby.items():
                        os.makedirs(os.path.dirname(os.path.join(local, rel)), exist_ok=True)
                        with open(os.path.join(local, rel), "w") as f:
                            f.write(text)
                for side in (self.peer_lib, local) if options == ["both"] else (self.peer_lib,) if options == [
                        "master"] else ():
                    folder = os.path.join(side, "v1", "keys")
                    os.rename(folder, folder + "-real")
                    os.symlink("keys-real", folder)
                if options == ["disk"]:
                    disk = os.path.join(self.peer_lib, "disk")
                    os.makedirs(disk, exist_ok=True)
                    key = os.path.join(self.peer_lib, "v1", "keys", "validator.key")
                    os.rename(key, os.path.join(disk, "validator.key"))
                    os.symlink("/var/lib/karvo/disk/validator.key", key)
                if options == ["newer"]:
                    later = time.time() + 3600
                    os.utime(os.path.join(local, "v1", "keys", "validator.key"), (later, later))
                if options in (["root"], ["planted"]):
                    folder = os.path.join(local, "v1", "keys")
                    os.rename(folder, os.path.join(local, "disk-keys"))
                    os.symlink("../disk-keys", folder)
                    if options == ["planted"]:
                        os.lchown(folder, 65534, 65534)
                path = None
                roots = env.system_path("/var/lib/karvo-ha/roots")
                if options == ["swapped"]:
                    write_tree(roots, {"precious/x": "root's"})
                    swap = os.path.join(env.root, "bin-swap")
                    os.makedirs(swap)
                    with open(os.path.join(swap, "rsync"), "w") as f:
                        f.write(SWAPS_THE_KEYS_FOLDER)
                    os.chmod(os.path.join(swap, "rsync"), 0o755)
                    path = f"{swap}:{FAKE_BIN}:/usr/bin:/bin"
                before = read_tree(local)
                r = self.node_sync(env, entry, full=options != ["newer"], path=path)
                if isinstance(expect, str):
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.endswith("Error: Sync failed: " + expect + "\n"), r.stderr)
                    # Byte for byte as they were: the spare key is kept. The rest of the entry came
                    # all the same, the keys left out of it.
                    after = read_tree(local)
                    ledger = {k: v for k, v in (peer or {}).items() if k.startswith("v1/ledger/")}
                    self.assertEqual(after, {**before, **(ledger if entry == node else {})})
                    continue
                self.assert_status(r, 0)
                real = {"both": "keys-real", "root": "../disk-keys"}.get(options[0] if options else None)
                folder = os.path.join(local, "v1", "keys")
                if options == ["swapped"]:
                    # Root's folder is as it was: nothing made there, nothing of it removed.
                    self.assertEqual(read_tree(roots), {"precious/x": "root's"})
                    self.assertEqual(os.listdir(roots), ["precious"])
                    folder = os.path.join(local, "v1", "keys-moved")
                elif real:
                    # The standby's link stays as it was, and leads where it led.
                    self.assertTrue(os.path.islink(folder))
                    folder = os.path.join(os.path.dirname(folder), os.readlink(folder))
                else:
                    self.assertTrue(os.path.isdir(folder) and not os.path.islink(folder))
                got = {}
                for base, _dirs, files in os.walk(folder):
                    for file in files:
                        path = os.path.join(base, file)
                        self.assertFalse(os.path.islink(path), path)  # a file, never a link
                        with open(path) as f:
                            rel = os.path.relpath(path, folder)
                            got["v1/keys/" + stamp.sub(".replaced-STAMP", rel)] = f.read()
                self.assertEqual(got, expect)
                if any(k.endswith(".replaced-STAMP") for k in expect):
                    # What the master's set brought is readable by its owner only.
                    mode = os.stat(os.path.join(folder, "validator.key")).st_mode
                    self.assertEqual(stat.S_IMODE(mode) & 0o077, 0)
                    self.assertIn(" WARN Took the master's validator.key; kept the standby's as validator.key.replaced-",
                                  r.stderr)

    def test_a_keys_folder_the_runtime_file_names_travels_as_the_set(self):
        # Setup's custom path, named by the node's runtime file: that folder is the key set, and the
        # default one beside it is a folder like any other.
        with Env() as env:
            write_tree(self.peer_lib, {"vault/validator.key": "secret", "v1/keys/other": "o"})
            local = env.system_path("/var/lib/karvo")
            write_tree(local, {"vault/validator.key": "old secret", "v1/keys/other": "longer"})
            nodes = os.path.join(env.system_path("/etc/karvo"), "nodes")
            os.makedirs(nodes)
            with open(os.path.join(nodes, "v1.toml"), "w") as f:
                f.write('[node]\nkeys_path = "/var/lib/karvo/vault"\n')
            r = self.node_sync(env, "/var/lib/karvo")
            self.assert_status(r, 0)
            got = {re.sub(r"\.replaced-\d{8}T\d{6}Z$", ".replaced-STAMP", k): v for k, v in read_tree(local).items()}
            self.assertEqual(got, {"vault/validator.key": "secret", "vault/validator.key.replaced-STAMP": "old secret",
                                   "v1/keys/other": "o"})

    def test_what_the_key_set_carries_and_how_the_master_is_read(self):
        """The key set in the layouts a pair runs (`ha init`'s entries with a custom keys folder or the
        default one, entries that name no keys or name a key) and against a master whose service user
        (uid 65534, who owns the node's folder on both hosts) plants links, folders and swaps: the
        master's keys are read with that user's rights alone, land through root's own staging, and
        only key files are kept when replaced."""
        owner = 65534
        secret = "root's secret"
        stamp = re.compile(r"\.replaced-\d{8}T\d{6}Z(-\d+)?$")
        no_spare = "no sync entry covers node v1's keys folder {}: the standby holds no spare key"
        took_kept = "Took the master's validator.key; kept the standby's as validator.key.replaced-STAMP"
        keyed = {"v1/keys/validator.key": "old secret", "v1/keys/node.key": "node"}
        # What every row's master holds unless it says otherwise: the node's keys and a block.
        master = {"v1/keys/validator.key": "secret", "v1/keys/node.key": "node", "v1/ledger/0001": "block 1"}
        ledger = {"v1/ledger/0001": "block 1"}
        took = {"v1/keys/validator.key": "secret", "v1/keys/node.key": "node", "v1/ledger/0001": "block 1",
                "v1/keys/validator.key.replaced-STAMP": "old secret"}
        # A row: the standby's files and the master's under /var/lib/karvo ({path: text, or ("link",
        # target) for a link the service user plants there}); the sync entries (None: the ones `ha init`
        # writes); the runtime file's keys_path on this host; "modes" {path: mode} the master's files get
        # (before the link and folder options); how many rounds, "changes" {round: master files} between
        # them; "swapper" (rsync's staging attacked as uid 65534 right after the pull); "umask" of the
        # run; then the WARN lines of all rounds, and the standby's files after (a link as ("link",
        # target)), or the error that ends the run with the standby's keys as they were.
        @dataclasses.dataclass
        class Row:
            name: str
            standby: dict
            master: dict = dataclasses.field(default_factory=lambda: dict(master))
            paths: object = None
            keys_path: str = None
            modes: dict = dataclasses.field(default_factory=dict)
            rounds: int = 1
            changes: dict = dataclasses.field(default_factory=dict)
            swapper: bool = False
            umask: int = None
            warnings: list = dataclasses.field(default_factory=lambda: [took_kept])
            after: dict = None
            error: str = None

        default_keys = "/var/lib/karvo/v1/keys"
        vault = {"vault/validator.key": "old secret"}
        rows = [
            # The wizard's custom path on both hosts: `ha init`'s keys entry stands for it; the default
            # folder is a folder of no node here, and stays as it is.
            Row("custom keys on both hosts, the default entries",
                {**vault, "v1/keys/other": "standby's"},
                {"vault/validator.key": "secret", "v1/keys/other": "master's", "v1/ledger/0001": "block 1"},
                keys_path="/var/lib/karvo/vault",
                after={"vault/validator.key": "secret", "vault/validator.key.replaced-STAMP": "old secret",
                       "v1/keys/other": "standby's", "v1/ledger/0001": "block 1"}),
            Row("custom keys, entries that name no keys", {**vault}, {"vault/validator.key": "secret", **ledger},
                paths=["/var/lib/karvo/{node_id}/ledger"], keys_path="/var/lib/karvo/vault",
                warnings=[no_spare.format("/var/lib/karvo/vault")], after={**vault, **ledger}),
            # A set that cannot be carried fails the run, named, once the other entries came.
            Row("custom keys, the master's folder missing", {**vault}, {**ledger}, keys_path="/var/lib/karvo/vault",
                warnings=[], error="the master has no /var/lib/karvo/vault; the standby's copy is kept\n"),
            Row("the default layout, entries that name no keys", keyed, paths=["/var/lib/karvo/{node_id}/ledger"],
                warnings=[no_spare.format(default_keys)], after={**keyed, "v1/ledger/0001": "block 1"}),
            Row("an unnamed node in the default layout", keyed, after=took),
            # An entry inside the keys folder would let rsync put a dangling link over the key.
            Row("an entry inside the keys folder", keyed,
                {"v1/keys/validator.key": ("link", "/nowhere"), "v1/keys/node.key": "node"},
                paths=["/var/lib/karvo/{node_id}/keys/validator.key"],
                warnings=["/var/lib/karvo/v1/keys/validator.key lies in node v1's keys folder /var/lib/karvo/v1/keys, "
                          "which travels as its key set", no_spare.format(default_keys)],
                after=keyed),
            # The subfolders' step leaves the standby's file be; what else the master has comes.
            Row("a master folder named validator.key", keyed,
                {"v1/keys/validator.key/x": "x", "v1/keys/node.key": "master's node", "v1/keys/sub/y": "y", **ledger},
                warnings=["Left out the master's folder /var/lib/karvo/v1/keys/validator.key: the standby's "
                          "/var/lib/karvo/v1/keys/validator.key is a file"],
                after={"v1/keys/validator.key": "old secret", "v1/keys/node.key": "master's node",
                       "v1/keys/sub/y": "y", **ledger}),
            # A file the node rewrites all the time is carried as it is: no kept copy piles up.
            Row("a state.json that changes every round", {**keyed, "v1/keys/state.json": "round 0"},
                {**keyed, "v1/keys/state.json": "round 1", **ledger}, rounds=4,
                changes={r: {"v1/keys/state.json": f"round {r}"} for r in (2, 3, 4)}, warnings=[],
                after={**keyed, "v1/keys/state.json": "round 4", **ledger}),
            # The master's service user links root's secret into its keys folder: at another name the
            # link comes as a link, at a key's name the key cannot be read as that user.
            Row("a planted link at another name", keyed,
                {**master, "v1/keys/notes.txt": ("link", "/var/lib/karvo/root-only/secret")},
                warnings=[took_kept.replace("validator.key;", "notes.txt, validator.key;", 1)],
                after={**took, "v1/keys/notes.txt": ("link", "/var/lib/karvo/root-only/secret")}),
            Row("a planted link at a key's name", keyed,
                {**master, "v1/keys/validator.key": ("link", "/var/lib/karvo/root-only/secret")}, warnings=[],
                error="rsync failed for /var/lib/karvo/v1/keys: "),
            Row("the keys folder swapped for a link to root's folder", keyed,
                {"v1/ledger/0001": "block 1", "v1/keys": ("link", "/var/lib/karvo/root-only")}, warnings=[],
                error="rsync failed for /var/lib/karvo/v1/keys: karvo-keys: /var/lib/karvo/v1/keys is a symbolic "
                      "link owned by another user\n"),
            # Root's own link to a data disk that the service user reads is followed.
            Row("root's link from the master's keys folder to a data disk", keyed,
                {"v1/ledger/0001": "block 1", "disk/v1keys/validator.key": "secret", "disk/v1keys/node.key": "node",
                 "v1/keys": ("root's link", "/var/lib/karvo/disk/v1keys")},
                after=took),
            # The master's folder open to all gives the staging nothing: a local user finds it shut.
            Row("a 0777 master folder, a swapper in the staging", keyed, modes={"v1/keys": 0o777}, swapper=True,
                after=took),
            # Whatever the umask, the keys and the copies kept of them are their owner's alone.
            Row("umask 002, a key readable by all", keyed, modes={"v1/keys/validator.key": 0o644}, umask=0o002,
                after=took),
        ]

        def own(root):
            for base, dirs, files in os.walk(root):
                for name in [base, *(os.path.join(base, n) for n in dirs + files)]:
                    os.lchown(name, owner, owner)

        where = {}  # a name standby_files gives: the file's path

        def standby_files(root):
            got = {}
            for base, dirs, files in os.walk(root):
                for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
                    path = os.path.join(base, name)
                    rel = stamp.sub(".replaced-STAMP", os.path.relpath(path, root))
                    where[rel] = path
                    if os.path.islink(path):
                        got[rel] = ("link", os.readlink(path))
                        continue
                    with open(path) as f:
                        got[rel] = f.read()
                    self.assertNotEqual(got[rel], secret, path)
            return got

        # The service user reaches its folders on the master's side.
        os.chmod(self.world.root, 0o711)
        swapper = os.path.join(self.world.root, "swapper")
        os.makedirs(swapper, exist_ok=True)
        with open(os.path.join(swapper, "rsync"), "w") as f:
            f.write(SWAPS_THE_STAGED_KEY)
        os.chmod(os.path.join(swapper, "rsync"), 0o755)
        for row in rows:
            with self.subTest(row.name), Env() as env:
                write_tree(self.peer_lib, {"root-only/secret": secret,
                                           **{k: v for k, v in row.master.items() if isinstance(v, str)}})
                os.chmod(os.path.join(self.peer_lib, "root-only"), 0o700)
                if "v1/keys" not in row.master:
                    os.makedirs(os.path.join(self.peer_lib, "v1", "keys"), exist_ok=True)
                for rel, mode in row.modes.items():
                    os.chmod(os.path.join(self.peer_lib, rel), mode)
                for top in os.listdir(self.peer_lib):
                    if top != "root-only":
                        own(os.path.join(self.peer_lib, top))
                for rel, what in row.master.items():
                    if not isinstance(what, tuple):
                        continue
                    if what[0] == "root's link":
                        os.symlink(what[1], os.path.join(self.peer_lib, rel))
                    else:
                        subprocess.run([*NOBODY, "ln", "-s", what[1], os.path.join(self.peer_lib, rel)], check=True)

                local = env.system_path("/var/lib/karvo")
                add_files(local, row.standby)
                os.makedirs(os.path.join(local, "v1", "keys"), exist_ok=True)
                for top in os.listdir(local):
                    own(os.path.join(local, top))
                if row.keys_path:
                    nodes = os.path.join(env.system_path("/etc/karvo"), "nodes")
                    os.makedirs(nodes)
                    with open(os.path.join(nodes, "v1.toml"), "w") as f:
                        f.write(f'[node]\nkeys_path = "{row.keys_path}"\n')
                # `ha init`'s third entry: the same file on both hosts, read where it lies.
                env.write(".karvo/config.toml", "[general]\nversion = \"0.1.0\"\n\n[components]\n")
                before = standby_files(local)
                extra, path, prefix = {}, None, []
                if row.swapper:
                    # A staging place every user reaches, as /tmp is.
                    public = tempfile.mkdtemp(dir=tempfile.gettempdir())
                    self.addCleanup(shutil.rmtree, public, True)
                    os.chmod(public, 0o1777)
                    extra = {"TMPDIR": public, "SWAP_LOG": os.path.join(env.root, "swaps")}
                    path = f"{swapper}:{FAKE_BIN}:/usr/bin:/bin"
                if row.umask is not None:
                    prefix = ["sh", "-c", f'umask {row.umask:03o}; exec "$@"', "sh"]
                warnings = []
                for n in range(1, row.rounds + 1):
                    if n in row.changes:
                        add_files(self.peer_lib, row.changes[n])
                    r = self.node_sync(env, row.paths, path=path, extra=extra, prefix=prefix)
                    warnings += [stamp.sub(".replaced-STAMP", line[len(WARN):]) for line in r.stderr.splitlines()
                                 if line.startswith(WARN)]
                    if row.error:
                        break
                    self.assert_status(r, 0)
                    self.assertEqual(r.stdout, "[HA] Running full sync...\n[OK] Sync completed\n")
                self.assertEqual(warnings, row.warnings)
                if row.error:
                    self.assert_status(r, 1)
                    self.assertIn("Error: Sync failed: " + row.error, r.stderr)
                    after = standby_files(local)
                    self.assertEqual({k: v for k, v in after.items() if not k.startswith("v1/ledger/")}, before)
                    self.assertEqual(after.get("v1/ledger/0001"), "block 1")
                    continue
                after = standby_files(local)
                self.assertEqual(after, row.after)
                for rel, what in after.items():
                    st = os.lstat(where[rel])
                    if isinstance(what, tuple):
                        self.assertEqual(st.st_uid, owner, rel)  # never a link of root's to follow
                    elif before.get(rel) != what and os.path.dirname(rel) in ("v1/keys", "vault"):
                        # What the set placed and what it kept: the node's user's, and its alone.
                        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode) & 0o077), (owner, 0), rel)
                if row.swapper:
                    with open(extra["SWAP_LOG"]) as f:
                        self.assertEqual(f.read(), "refused\n")

    def test_a_master_runs_no_sync(self):
        r = self.sync(self.pair(role="master"), "-v")
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("[HA] Running incremental sync...\n",
                                                "Error: Not in expected state: expected slave, got master\n"))
        self.assertEqual(self.env.calls(), [])
        self.assertEqual(read_tree(self.data), {})


HEIGHT_STUB = """
import http.server, socket, sys, threading
body_file = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(body_file, "rb") as f:
            status, body = f.read().split(b" ", 1)
        self.send_response(int(status))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *_):
        pass
silent = socket.socket()
silent.bind(("127.0.0.1", 3031))
silent.listen(8)
held = []
threading.Thread(target=lambda: [held.append(silent.accept()) for _ in iter(int, 1)], daemon=True).start()
server = http.server.HTTPServer(("127.0.0.1", 3030), H)
print("ready", flush=True)
server.serve_forever()
"""


class BlockHeight(KarvoTestCase):
    """query_block_height against a stub node on 127.0.0.1:3030 in a network namespace of the
    test's own, and a listener on 3031 that never answers."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def setUp(self):
        super().setUp()
        self.ns = Namespace()
        self.addCleanup(self.ns.close)
        self.body = os.path.join(self.env.root, "body")
        self.stub = subprocess.Popen(self.ns.argv(["python3", "-c", HEIGHT_STUB, self.body]),
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop_stub)
        self.assertEqual(self.stub.stdout.readline(), b"ready\n")

    def stop_stub(self):
        self.stub.kill()
        self.stub.wait()
        self.stub.stdout.close()

    def height(self, port=3030):
        r = self.env.run_command(self.ns.argv([DRIVER, "height", "host=127.0.0.1", f"port={port}"]))
        return r.status, r.stdout + r.stderr

    def test_answers(self):
        cases = [
            ("200 12345", (0, "12345\n")),
            ("200  18446744073709551615\n", (0, "18446744073709551615\n")),
            ("500 7", (0, "7\n")),  # the status is not looked at
            ("200 -1", (1, "ERROR: Network error: Failed to parse block height: invalid type: expected an unsigned "
                           "64-bit integer, found a negative integer\n")),
            ("200 12.5", (1, "ERROR: Network error: Failed to parse block height: invalid type: expected an "
                             "unsigned 64-bit integer, found a floating-point number\n")),
            ("404 Not Found", (1, "ERROR: Network error: Failed to parse block height: parse error at line 1, column 1: "
                                  "syntax error while parsing value - invalid literal; last read: 'N'\n")),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                with open(self.body, "w") as f:
                    f.write(body)
                self.assertEqual(self.height(), expected)
        status, out = self.height(port=3032)
        self.assertEqual(status, 1)
        # curl's count of milliseconds is however long a loaded host took to be refused.
        self.assertRegex(out, r"^ERROR: Network error: Failed to query block height: Failed to connect to 127\.0\.0\.1 "
                              r"port 3032 after \d+ ms: Couldn't connect to server\n$")

    def test_a_node_that_never_answers_is_given_five_seconds(self):
        status, out = self.height(port=3031)
        self.assertEqual(status, 1)
        self.assertRegex(out, r"^ERROR: Network error: Failed to query block height: Operation timed out after 5\d\d\d "
                              r"milliseconds with 0 bytes received\n$")


IP_SHOW = """2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP qlen 1000
    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff
    inet 10.0.0.10/24 brd 10.0.0.255 scope global eth0
       valid_lft forever preferred_lft forever
"""


class StatusStopAndSync(KarvoTestCase):
    """`ha status` as a fresh manager sees the pair (fakes for systemctl and ip), `ha stop`, and the
    pair-file failures of the daemon commands."""

    def pair(self, role="master", vip="enabled = false\n"):
        return self.env.write("ha.toml", f'[pair]\nname = "pair-one"\nrole = "{role}"\nnode_id = "v1"\n'
                                         '[master]\nhost = "10.0.0.1"\n[slave]\nhost = "10.0.0.2"\n'
                                         f'[heartbeat]\n[sync]\n[failover]\n[vip]\n{vip}')

    def status(self, path, *args, env=None):
        # In the sandbox: the report reads this host's promotion marker.
        require_sandbox(self)
        started = time.monotonic()
        r = self.env.run("ha", "status", "-c", path, *args, env={"NO_COLOR": "1", **(env or {})}, sandbox=True)
        self.took = time.monotonic() - started
        return r

    def assert_uptime(self, seconds):
        """The manager's uptime, counted from the start of the command: at most the time it took."""
        self.assertGreaterEqual(seconds, 0)
        self.assertLessEqual(seconds, self.took)

    def test_text_report(self):
        self.env.answer("systemctl", stdout="active\n")
        self.env.answer("ip", stdout=IP_SHOW)
        vip = 'enabled = true\naddress = "10.0.0.1"\ninterface = "eth0"\n'
        r = self.status(self.pair("slave", vip), env={"PATH": self.env.path_with("ip")})
        self.assert_status(r, 0)
        uptime = re.search(r"\n  Uptime: (\d+) seconds\n", r.stdout)
        self.assertIsNotNone(uptime, r.stdout)
        self.assert_uptime(int(uptime.group(1)))
        # 10.0.0.10 on the interface does not make 10.0.0.1 owned.
        self.assertEqual(r.stdout.replace(uptime.group(0), "\n  Uptime: N seconds\n"),
                         "[HA] HA Pair: pair-one\n\n  Role: SLAVE\n  State: normal\n"
                         "  VIP: 10.0.0.1 (not owned)\n\n  Local Node:\n    Status: healthy\n\n"
                         "  Remote Node:\n    Status: unreachable\n\n  Uptime: N seconds\n  Failovers: 0\n")
        self.assertEqual(r.stderr, "")
        self.assertEqual(self.env.calls("ip"), [["ip", "addr", "show", "eth0"]])

        # Styled when asked for: the markers and the words in their colours.
        self.env.answer("systemctl", stdout="inactive\n")
        r = self.status(self.pair("master", vip.replace("10.0.0.1", "10.0.0.10")),
                        env={"PATH": self.env.path_with("ip"), "NO_COLOR": None, "CLICOLOR_FORCE": "1", "TERM": "xterm"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines()[:5], [
            "\x1b[36m\x1b[1m[HA]\x1b[0m HA Pair: pair-one", "", "  Role: \x1b[32m\x1b[1mMASTER\x1b[0m",
            "  State: normal", "  VIP: 10.0.0.10 (\x1b[32mowned\x1b[0m)"])
        self.assertIn("    Status: \x1b[31munhealthy\x1b[0m\n", r.stdout)
        self.assertIn("    Status: \x1b[31munreachable\x1b[0m\n", r.stdout)

    def test_json_report(self):
        self.env.answer("systemctl", stdout="inactive\n")
        r = self.status(self.pair(), "--json", env={"PATH": self.env.path_with("ip")})
        self.assert_status(r, 0)
        doc = r.json()
        self.assertEqual(list(doc), ["pair_name", "local_role", "state", "local_health", "remote_health", "vip",
                                     "vip_owned", "last_sync", "sync_lag", "uptime_secs", "failover_count",
                                     "last_failover"])
        keys = ["reachable", "last_heartbeat", "services_running", "block_height", "memory_percent", "cpu_percent",
                "disk_percent"]
        self.assertEqual((list(doc["local_health"]), list(doc["remote_health"])), (keys, keys))
        local = doc["local_health"]
        self.assertEqual((local["reachable"], local["services_running"], local["block_height"],
                          local["disk_percent"]), (True, False, None, None))
        self.assertRegex(local["last_heartbeat"], r"Z$")
        self.assertTrue(0 <= local["memory_percent"] <= 100 and 0 <= local["cpu_percent"] <= 100)
        self.assertEqual(doc["remote_health"], dict.fromkeys(keys, None) | {"reachable": False,
                                                                             "services_running": False})
        self.assertIsInstance(doc["uptime_secs"], int)
        self.assert_uptime(doc["uptime_secs"])
        self.assertEqual({k: doc[k] for k in list(doc)[5:] if k != "uptime_secs"},
                         {"vip": None, "vip_owned": False, "last_sync": None, "sync_lag": None,
                          "failover_count": 0, "last_failover": None})
        self.assertEqual((doc["pair_name"], doc["local_role"], doc["state"]), ("pair-one", "master", "normal"))
        self.assertTrue(r.stdout.endswith("}\n"))
        self.assertEqual(self.env.calls("ip"), [])  # the VIP is disabled

    def test_a_promoted_host_says_so(self):
        self.env.answer("systemctl", stdout="active\n")
        marker = self.env.system_path(MARKER)
        at = "2026-12-15T20:14:26Z"
        # (name, what stands at the marker, the role line and the one after it, JSON last_failover)
        cases = [
            ("no marker", None, ["  Role: SLAVE", "  State: normal"], None),
            ("a promotion's marker", at + "\n",
             ["  Role: MASTER", f"  Promoted: 2026-12-15 20:14:26 UTC ({MARKER}; ha.toml says slave)"], at),
            ("an unreadable marker", "fifo",
             ["  Role: SLAVE", "  Promoted: cannot tell (not a regular file (a named pipe))"], None),
        ]
        path = self.pair("slave")
        for name, content, lines, last_failover in cases:
            with self.subTest(name):
                if os.path.lexists(marker):
                    os.remove(marker)
                if content == "fifo":
                    os.mkfifo(marker, 0o600)
                elif content:
                    with open(marker, "w") as f:
                        f.write(content)
                r = self.status(path)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout.splitlines()[2:4], lines)
                r = self.status(path, "--json")
                self.assert_status(r, 0)
                doc = r.json()
                self.assertEqual((doc["local_role"], doc["last_failover"]),
                                 ("master" if last_failover else "slave", last_failover))

    def test_ip_that_cannot_start(self):
        vip = 'enabled = true\naddress = "10.0.0.1"\n'
        r = self.status(self.pair(vip=vip), env={"PATH": FAKE_BIN})
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("", "Error: IO error: No such file or directory (os error 2)\n\n"
                                                    "Caused by:\n    No such file or directory (os error 2)\n"))

    def test_stop_needs_no_pair_file(self):
        r = self.env.run("ha", "stop")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), ("[HA] Stopping HA daemon...\nUse: systemctl stop karvo-ha\n", ""))

    def test_missing_pair_file(self):
        missing = os.path.join(self.env.root, "nope.toml")
        for command, out in (("start", "[HA] Starting HA daemon...\n"), ("status", ""),
                             ("sync", "[HA] Running incremental sync...\n")):
            with self.subTest(command=command):
                r = self.env.run("ha", command, "-c", missing)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), (out, "Error: Configuration error: Failed to read config file: "
                                                             "No such file or directory (os error 2)\n"))


if __name__ == "__main__":
    unittest.main()
