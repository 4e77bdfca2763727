"""A host that gives fewer threads than karvo would start: each pool goes on with the threads it got,
a stage that can run on the caller's thread does, and a command that cannot do without one fails with
its own error, never as an internal fault.

The limit is RLIMIT_NPROC, which counts every process and thread of a uid on the host: the runs here
are made as a uid that nothing else uses, so that with `prlimit --nproc=1` no thread starts and with 2
exactly one does.
"""

import os
import re
import socket
import subprocess
import sys

from harness import FAKES, KARVO, KarvoTestCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
from monitor_support import MonitorServer, http_request, split_responses  # noqa: E402

# No other suite runs anything as this uid.
THREADS_UID = 46081
AS_THREADS_UID = ["setpriv", f"--reuid={THREADS_UID}", f"--regid={THREADS_UID}", "--clear-groups"]
REFUSED = "Resource temporarily unavailable (os error 11)"


def limited(nproc):
    return ["prlimit", f"--nproc={nproc}", "--", *AS_THREADS_UID]


class ThreadStarts(KarvoTestCase):
    def setUp(self):
        super().setUp()
        for d in (self.env.root, self.env.home, self.env.config_home, self.env.tmp):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o755)
            os.chown(d, THREADS_UID, THREADS_UID)
        self.node = os.path.join(self.env.home, ".ossinet", "n1")
        os.makedirs(self.node)
        # Several blocks, so that the workers there are share the stream.
        with open(os.path.join(self.node, "data"), "wb") as f:
            f.write(os.urandom(1 << 20) + b"height=1 peers=3\n" * 200_000)
        self.dest = os.path.join(self.env.root, "dest")
        os.makedirs(self.dest)
        for top, dirs, files in os.walk(self.env.root):
            for name in dirs + files:
                os.chown(os.path.join(top, name), THREADS_UID, THREADS_UID)
        r = self.env.run_command([*AS_THREADS_UID, KARVO, "backup", "generate-key"])
        self.assert_status(r, 0)
        self.key = os.path.join(self.env.home, ".karvo", "backup-keys", "backup.key")

    def test_backup_create_goes_on_with_the_workers_it_gets_or_fails_without_any(self):
        # The signal watch, which removes the hidden archive when a signal ends the run, takes the
        # first thread; the compression workers the next ones; the compressed stream's writer and
        # the digest stage run on the caller's thread when none is left for them.
        cases = [
            (1, None),
            (2, None),
            (3, ["1 of 4 compression", "0 of 1 compressed stream writer", "0 of 1 digest"]),
            (7, ["0 of 1 digest"]),
        ]
        for nproc, started in cases:
            with self.subTest(nproc=nproc):
                r = self.env.run_command([*limited(nproc), KARVO, "-v", "backup", "create", "-n", "n1", "-e",
                                          "-d", self.dest],
                                         env={"NO_COLOR": "1", "KARVO_WORKER_THREADS": "4"}, timeout=120)
                if started is None:
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.endswith(
                        f"Error: Backup error: Cannot start a compression worker: {REFUSED}\n"), r.stderr)
                    self.assertEqual(os.listdir(self.dest), [])
                else:
                    self.assert_status(r, 0)
                    self.assertEqual(re.findall(r"^DEBUG Started (.*) threads: (.*)$", r.stderr, re.M),
                                     [(pool, REFUSED) for pool in started])
                    backup_id = re.search(r"^  ID: (\S+)$", r.stdout, re.M).group(1)
                    archive = os.path.join(self.dest, backup_id + ".tar.gz.age")
                    plain = subprocess.run(["age", "-d", "-i", self.key, archive], capture_output=True, check=True)
                    listing = subprocess.run(["tar", "-tzf", "-"], input=plain.stdout, capture_output=True)
                    self.assertEqual((listing.returncode, listing.stdout), (0, b"n1/data\n"), listing.stderr)
                    self.assert_status(self.env.run_command([*AS_THREADS_UID, KARVO, "backup", "verify", backup_id,
                                                             "-d", self.dest]), 0)
                    for name in os.listdir(self.dest):
                        os.remove(os.path.join(self.dest, name))
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_monitor_start_needs_its_collector(self):
        # With no thread for the collector the start fails, and nothing answers on the port: an
        # exporter whose numbers never move would serve zeros as the node's, and /health "OK".
        # With one, the collector has it and the caller's thread serves.
        server = MonitorServer(self.env, extra_env={"NO_COLOR": "1"})
        r = self.env.run_command([*limited(1), *server.argv], env={"NO_COLOR": "1"})
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: cannot start the metrics collector: {REFUSED}\n")
        # The endpoint lines come first, as ever; the server's own start never does.
        self.assertNotIn(" INFO ", r.stdout)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()

        server = MonitorServer(self.env, extra_env={"NO_COLOR": "1"})
        server.argv = [*limited(2), *server.argv]
        with server:
            for path, lines in (("/metrics", 27), ("/health", 1)):
                raw = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
                ((status, _, body),) = split_responses(http_request(server.port, raw))
                self.assertEqual((status, len(body.decode().splitlines())), (200, lines), path)
            server.stop()
            self.assertEqual(server.stderr().count(" WARN "), 0, server.output())
