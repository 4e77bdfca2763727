"""health: real probes against loopback peers, the report text, the JSON contract and the exit status
that keepalived's track script reads."""

import os
import re
import socket
import sys
import threading
import unittest

from harness import FAKES, KARVO, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from http_support import ProxyStandIn  # noqa: E402
from service_support import (DISK_SH, HttpPeer, ServiceCase, TcpPeer, closed_port, ordered,  # noqa: E402
                             unit_name)

GIB = 1 << 30
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
NO_NODES = "  • Nodes: No nodes configured. Run 'karvo setup' first.\n"


def without_latency(text):
    return re.sub(r" \(\d+ms\)$", " (<n>ms)", text, flags=re.M)


class ShortBodyPeer:
    """A listener on 127.0.0.1 that answers "200 OK" with a Content-Length of 100 and sends 7 bytes of
    the body; then it closes the connection (`close`) or holds it until the block ends, so that curl
    stops at its own limit."""

    def __init__(self, close):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.close = close
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhealthy")
            if not self.close:
                self.done.wait()
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        # A close alone leaves a thread blocked in accept(); a shutdown wakes it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join()


class HealthCase(ServiceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_sandbox()

    def health(self, *args, used_kib=0, env=None):
        """karvo health with /var/lib/karvo a 1 MiB tmpfs holding `used_kib`, so that the real df reports."""
        argv = ["/bin/sh", DISK_SH, str(used_kib), KARVO, "health", *args]
        return self.env.run_command(argv, sandbox=True, env=env)

    def running(self, node_id, **state):
        state.setdefault("MemoryCurrent", GIB)
        state.setdefault("up_secs", 5 * 3600 + 125)
        return self.unit(node_id, ActiveState="active", enabled=True, **state)

    def reports(self, result):
        """The JSON array, member order kept; latency and timestamp checked here and set aside."""
        got = ordered(result.stdout)
        out = []
        for report in got:
            self.assertEqual([k for k, _ in report], ["id", "healthy", "checks", "timestamp"])
            report = dict(report)
            self.assertRegex(report["timestamp"], TIMESTAMP)
            checks = []
            for check in report["checks"]:
                keys = [k for k, _ in check]
                self.assertEqual(keys[:3], ["name", "passed", "message"])
                check = dict(check)
                if "latency_ms" in check:
                    self.assertEqual(keys, ["name", "passed", "message", "latency_ms"])
                    self.assertEqual(check["latency_ms"][0], "int")
                checks.append((check["name"], check["passed"], check["message"], "latency_ms" in check))
            out.append((report["id"], report["healthy"], checks))
        return out


class Probes(HealthCase):
    def test_every_probe_of_a_running_node(self):
        with HttpPeer(200) as rest, HttpPeer(301) as varek_rest, TcpPeer() as p2p, TcpPeer(full=True) as bft:
            refused = closed_port()
            self.configure(("a", True, {"rest_lunor": rest.port, "rest_varek": varek_rest.port,
                                        "p2p_lunor": p2p.port, "p2p_varek": refused, "bft": bft.port,
                                        "prover": closed_port(), "vistrel": closed_port(), "tindle": closed_port()}))
            self.running("a")
            r = self.health("--json")
            self.assertEqual(rest.paths, ["/health"])
            self.assertEqual(varek_rest.paths, ["/health"])
        self.assert_status(r, 1)
        self.assertEqual(self.reports(r), [("a", False, [
            ("Service", True, "Running for 5h 2m", False),
            ("REST API", True, f"Responding on port {rest.port}", True),
            ("VAREK REST API", True, f"Responding on port {varek_rest.port}", True),
            ("P2P", True, f"Listening on port {p2p.port}", True),
            ("VAREK P2P", False, f"Port {refused} - Connection refused (os error 111)", False),
            # A connect that never completes ends at the 2 second limit.
            ("BFT Consensus", False, f"Port {bft.port} - connection timed out", False),
            ("Memory", True, "1.0 GB", False),
            ("Disk", True, "0% used", False),
        ])])
        self.assertEqual(r.stderr, "Error: 1 of 1 node(s) not healthy: a\n")
        # Two status queries, each with its details.
        a = unit_name("a")
        status_query = [["show", a, "--property=ActiveState", "--value"], ["is-enabled", "--quiet", a],
                        ["show", a, "--property=MainPID,MemoryCurrent,ActiveEnterTimestamp,StatusText"]]
        self.assertEqual(self.systemctl_calls(), status_query * 2)

    def test_rest_answers(self):
        codes = [200, 301, 404, 500]
        with HttpPeer(200) as ok, HttpPeer(301) as moved, HttpPeer(404) as missing, HttpPeer(500) as broken, \
                ShortBodyPeer(close=False) as stalled, ShortBodyPeer(close=True) as cut:
            peers = [ok, moved, missing, broken, stalled, cut]
            nobody = closed_port()
            ports = [p.port for p in peers] + [nobody]
            self.configure(*[(f"n{i}", True, {"rest_lunor": port}) for i, port in enumerate(ports)])
            for i in range(len(ports)):
                self.running(f"n{i}")
            r = self.health("--json")
        self.assert_status(r, 1)
        rest = [checks[1] for _, _, checks in self.reports(r)]
        self.assertEqual(rest, [
            ("REST API", True, f"Responding on port {ports[0]}", True),
            ("REST API", True, f"Responding on port {ports[1]}", True),
            ("REST API", False, f"Port {ports[2]} - Service error: HTTP {codes[2]}", False),
            ("REST API", False, f"Port {ports[3]} - Service error: HTTP {codes[3]}", False),
            # A status line, then the body stalls until curl's 5 s limit, or the connection drops.
            ("REST API", False, f"Port {ports[4]} - Service error: Incomplete answer (curl exit status 28)", False),
            ("REST API", False, f"Port {ports[5]} - Service error: Incomplete answer (curl exit status 18)", False),
            # curl's "000": nothing answered.
            ("REST API", False, f"Port {nobody} - Service error: Connection refused", False),
        ])
        self.assertEqual(r.stderr, "Error: 5 of 7 node(s) not healthy: n2, n3, n4, n5, n6\n")

    def test_the_rest_probe_asks_the_node_itself_under_a_proxy(self):
        # A proxy answering 200 "777" to everything would pass for a node that does not listen.
        with ProxyStandIn(body=b"777") as proxy, HttpPeer(200) as rest:
            nobody = closed_port()
            self.configure(("up", True, {"rest_lunor": rest.port}), ("down", True, {"rest_lunor": nobody}))
            self.running("up")
            self.running("down")
            for variable in ("http_proxy", "ALL_PROXY"):
                for rule in ({}, {"no_proxy": "example.com"}):
                    env = {variable: proxy.url, **rule}
                    with self.subTest(env=env):
                        r = self.health("--json", env=env)
                        self.assert_status(r, 1)
                        rest_checks = [checks[1] for _, _, checks in self.reports(r)]
                        self.assertEqual(rest_checks, [
                            ("REST API", True, f"Responding on port {rest.port}", True),
                            ("REST API", False, f"Port {nobody} - Service error: Connection refused", False),
                        ])
            self.assertEqual(rest.paths, ["/health"] * 4)
            self.assertEqual(proxy.targets, [])

    def test_disk_figures_of_the_real_df(self):
        self.configure(("a", True, {}))
        self.running("a")
        for used_kib, passed, message in ((0, True, "0% used"), (900, True, "Warning: 88% used"),
                                          (950, False, "Critical: 93% used")):
            with self.subTest(used_kib=used_kib):
                r = self.health("--json", used_kib=used_kib)
                self.assert_status(r, 0 if passed else 1)
                self.assertEqual(self.reports(r)[0][2][-1], ("Disk", passed, message, False))

    def test_memory_over_sixteen_gib_is_unhealthy(self):
        self.configure(("a", True, {}), ("b", True, {}), ("c", True, {}))
        self.running("a", MemoryCurrent=16 * GIB)
        self.running("b", MemoryCurrent=16 * GIB + 1)
        self.running("c", MemoryCurrent=None)
        r = self.health("--json")
        self.assert_status(r, 1)
        self.assertEqual([checks[1] for _, _, checks in self.reports(r)], [
            ("Memory", True, "16.0 GB", False),
            ("Memory", False, "High usage: 16.0 GB", False),
            ("Memory", True, "Unable to determine usage", False),
        ])

    def test_a_stopped_unit_is_the_only_check(self):
        self.configure(("a", True, {"rest_lunor": closed_port(), "p2p_lunor": closed_port()}), ("b", True, {}))
        self.unit("a", ActiveState="inactive")
        self.unit("b", ActiveState="active", enabled=True)  # no start time: no uptime
        r = self.health("--json")
        self.assert_status(r, 1)
        self.assertEqual(self.reports(r), [
            ("a", False, [("Service", False, "Service is inactive", False)]),
            ("b", True, [("Service", True, "Service is running", False), ("Memory", True, "Unable to determine usage", False),
                         ("Disk", True, "0% used", False)]),
        ])


class Report(HealthCase):
    def test_text_report_line_by_line(self):
        with HttpPeer(200) as rest:
            self.configure(("a", True, {"rest_lunor": rest.port}), ("b", True, {}))
            self.running("a")
            self.unit("b", ActiveState="failed")
            r = self.health("ghost", "a", "b")
        self.assert_status(r, 1)
        self.assertEqual(
            without_latency(r.stdout),
            "  ✗ Health check failed for ghost: Configuration error: Node ghost not found in config\n"
            "\n=== Health Reports ===\n\n"
            "\n"
            "\n=== Health: a - HEALTHY ===\n\n"
            "  ✓ Service: Running for 5h 2m\n"
            f"  ✓ REST API: Responding on port {rest.port} (<n>ms)\n"
            "  ✓ Memory: 1.0 GB\n"
            "  ✓ Disk: 0% used\n"
            "\n"
            "\n=== Health: b - UNHEALTHY ===\n\n"
            "  ✗ Service: Service is failed\n"
            "\n"
            "  ⚠ 1/3 nodes healthy\n")
        self.assertEqual(r.stderr, "Error: 2 of 3 node(s) not healthy: ghost, b\n")

    def test_exit_status_for_keepalived(self):
        self.configure(("a", True, {}), ("b", True, {}), ("off", False, {}))
        self.running("a")
        self.running("b")
        self.unit("off", ActiveState="inactive")
        CASES = [
            # arguments, exit status, what stdout ends with
            (["--quiet"], 0, "  ✓ All 2 node(s) healthy\n"),
            (["a", "--quiet"], 0, "  ✓ All 1 node(s) healthy\n"),
            # A disabled node is checked only when named.
            (["off"], 1, "  ⚠ 0/1 nodes healthy\n"),
            (["a", "ghost"], 1, "  ⚠ 1/2 nodes healthy\n"),
            # Every named node unknown: no report at all, and no success line either.
            (["ghost", "--quiet"], 1, "  ⚠ 0/1 nodes healthy\n"),
        ]
        for args, status, tail in CASES:
            with self.subTest(args=args):
                r = self.health(*args)
                self.assert_status(r, status)
                self.assertTrue(r.stdout.endswith(tail), r.describe())

    def test_json_holds_only_the_reports_it_could_make(self):
        self.configure(("a", True, {}))
        self.running("a")
        r = self.health("ghost", "a", "--json", "--verbose")
        self.assert_status(r, 1)
        self.assertTrue(r.stdout.startswith("[\n  {\n    \"id\": \"a\",\n    \"healthy\": true,\n    \"checks\": [\n"
                                            "      {\n        \"name\": \"Service\",\n"), r.describe())
        self.assertEqual([report[0] for report in self.reports(r)], ["a"])
        self.assertNotIn("ghost", r.stdout)
        self.assertIn("Error: 1 of 2 node(s) not healthy: ghost\n", r.stderr)

    def test_no_node_to_check_is_a_failure(self):
        # keepalived's track script must not keep the virtual IP on a host that checked nothing.
        for configured in (False, True):
            if configured:
                self.configure(("off", False, {}))
            for args, stdout in (([], NO_NODES), (["--quiet"], NO_NODES), (["--json"], "[]\n")):
                with self.subTest(args=args, configured=configured):
                    r = self.health(*args)
                    self.assert_status(r, 1)
                    self.assertEqual((r.stdout, r.stderr), (stdout, "Error: No node to check\n"))
                    self.assertEqual(self.env.calls(), [])

    def test_unreadable_configuration(self):
        self.env.write(".karvo/config.toml", "[general\n")
        r = self.health("--json")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("Error: Failed to load configuration\n\nCaused by:\n"), r.describe())
        # Named nodes are reported one by one instead.
        r = self.health("a")
        self.assert_status(r, 1)
        self.assertTrue(r.stdout.startswith("  ✗ Health check failed for a: TOML parse error: "), r.describe())


if __name__ == "__main__":
    unittest.main()
