"""monitor start and monitor metrics: the endpoint's routes through curl, HTTP/1.0, pipelining and the
limits over raw sockets, a hung systemctl, the bind failure, the node label, and the exposition read
by promtool and by a real Prometheus."""

import concurrent.futures
import errno
import os
import re
import selectors
import socket
import subprocess
import sys
import threading
import time
import unittest

from harness import FAKES, KARVO, Netns, process_ended, require_netns
from monitor_crowds import DripClients, FloodClients

sys.path.insert(0, os.path.join(FAKES, "lib"))
from monitor_support import MonitorServer, Prometheus, free_port, http_request, split_responses, wait_for  # noqa: E402
from service_support import ServiceCase, ordered, unit_name  # noqa: E402

CORS = {
    "access-control-allow-origin": "*",
    "vary": "origin, access-control-request-method, access-control-request-headers",
}
FIVE_LINES = ("Starting metrics server on port {0}...\n"
              "  Prometheus endpoint: http://0.0.0.0:{0}/metrics\n"
              "  Health endpoint: http://0.0.0.0:{0}/health\n"
              "\n"
              "Press Ctrl+C to stop.\n")
SAMPLE_NAMES = ("karvo_block_height", "karvo_peer_count", "karvo_sync_progress", "karvo_memory_bytes",
                "karvo_cpu_percent", "karvo_disk_percent", "karvo_network_bytes_sent", "karvo_network_bytes_recv",
                "karvo_uptime_seconds")
BLOCKING_SYSTEMCTL = '#!/bin/sh\nexec cat "{fifo}"\n'
# The same, noting in <fifo>.stopped that a signal stopped it (karvo's limit) before the test let it go.
STOPPABLE_SYSTEMCTL = '#!/bin/sh\ntrap \'echo stopped >>"{fifo}.stopped"; exit 143\' TERM\ncat "{fifo}" &\nwait $!\n'


def curl(*args):
    """curl -i: (status, {lower-case header: value}, body) of the last response."""
    proc = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args], capture_output=True, timeout=30)
    if proc.returncode != 0:
        raise AssertionError(f"curl {args} failed: {proc.stderr.decode()}")
    return split_responses(proc.stdout, heads={0} if "-I" in args else ())[-1]


def exposition_lines(body, label):
    """The sample lines of an exposition as {name: value}, each checked to carry exactly `label`."""
    values = {}
    for line in body.decode().splitlines():
        if line.startswith("#"):
            continue
        m = re.fullmatch(r"(\w+)\{node=\"((?:[^\"\\]|\\.)*)\"\} (\S+)", line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        if m.group(2) != label:
            raise AssertionError(f"label {m.group(2)!r}, expected {label!r}")
        values[m.group(1)] = m.group(3)
    return values


class Routes(ServiceCase):
    """Every route and method through curl, against one server."""

    def setUp(self):
        super().setUp()
        self.server = MonitorServer(self.env, "--node", "web-1")
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)

    def test_metrics_health_and_index(self):
        status, headers, body = curl(self.server.url("/metrics"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(len(body.decode().splitlines()), 27)
        self.assertTrue(body.endswith(b"\n"))
        self.assertEqual(tuple(exposition_lines(body, "web-1")), SAMPLE_NAMES)
        for name, value in CORS.items():
            self.assertEqual(headers[name], value)
        self.assertEqual(headers["access-control-expose-headers"], "*")
        self.assertNotIn("access-control-allow-credentials", headers)
        self.assertNotIn("access-control-max-age", headers)

        status, headers, body = curl(self.server.url("/health"))
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

        status, headers, body = curl(self.server.url("/"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(len(body), 251)
        self.assertTrue(body.startswith(b"<!DOCTYPE html>\n<html>\n") and body.endswith(b"</html>"))

    def test_head_announces_the_length_of_get_without_a_body(self):
        for path in ("/metrics", "/health", "/"):
            # Snapshots change every 15 s: HEAD between two equal GETs.
            for _ in range(3):
                _, _, before = curl(self.server.url(path))
                status, headers, body = curl("-I", self.server.url(path))
                _, _, after = curl(self.server.url(path))
                if before == after:
                    break
            self.assertEqual(status, 200)
            self.assertEqual(body, b"")
            self.assertEqual(int(headers["content-length"]), len(before), path)

    def test_other_methods_unknown_paths_and_options(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            status, headers, body = curl("-X", method, self.server.url("/metrics"))
            self.assertEqual((status, body), (405, b""), method)
            self.assertEqual(headers["allow"], "GET,HEAD")
            self.assertEqual({k: headers[k] for k in CORS}, CORS)
            self.assertEqual(headers["access-control-expose-headers"], "*")
        for path in ("/metrics/", "/nope", "/health/x", "/Metrics"):
            status, headers, body = curl(self.server.url(path))
            self.assertEqual((status, body), (404, b""), path)
            self.assertEqual({k: headers[k] for k in CORS}, CORS)
        for path in ("/metrics", "/nope"):
            status, headers, body = curl("-X", "OPTIONS", "-H", "Origin: http://grafana.example",
                                         "-H", "Access-Control-Request-Method: GET", self.server.url(path))
            self.assertEqual((status, body), (200, b""), path)
            self.assertEqual(headers["access-control-allow-methods"], "*")
            self.assertEqual(headers["access-control-allow-headers"], "*")
            self.assertEqual({k: headers[k] for k in CORS}, CORS)
            self.assertNotIn("access-control-expose-headers", headers)
            self.assertNotIn("access-control-allow-credentials", headers)

    def test_the_query_string_does_not_change_the_route(self):
        status, _, body = curl(self.server.url("/metrics?x=1"))
        self.assertEqual(status, 200)
        self.assertIn(b"karvo_block_height{node=\"web-1\"} 0\n", body)
        self.assertEqual(curl(self.server.url("/health?verbose"))[2], b"OK")


class Connections(ServiceCase):
    """HTTP/1.0, pipelining, the size and time limits and the connection cap, over raw sockets."""

    def setUp(self):
        super().setUp()
        self.server = MonitorServer(self.env)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)

    def test_http10_is_answered_and_closed(self):
        data = http_request(self.server.port, b"GET /health HTTP/1.0\r\n\r\n")
        ((status, headers, body),) = split_responses(data)
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["connection"], "close")

    def test_pipelined_requests_are_answered_in_order_on_one_connection(self):
        raw = (b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
               b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        responses = split_responses(http_request(self.server.port, raw), heads={1})
        self.assertEqual([r[0] for r in responses], [200, 200, 404, 200])
        self.assertEqual(responses[0][2], b"OK")
        self.assertEqual(responses[1][2], b"")
        self.assertEqual(len(responses[3][2]), 251)
        self.assertEqual(responses[3][1]["connection"], "close")

    def test_an_oversized_header_is_refused(self):
        raw = b"GET /metrics HTTP/1.1\r\nX-Filler: " + b"a" * 9000 + b"\r\n\r\n"
        ((status, headers, body),) = split_responses(http_request(self.server.port, raw))
        self.assertEqual((status, body), (431, b""))
        self.assertEqual(headers["connection"], "close")

    def test_a_silent_connection_is_closed_after_ten_seconds(self):
        with socket.create_connection(("127.0.0.1", self.server.port)) as s:
            s.settimeout(30)
            start = time.monotonic()
            self.assertEqual(s.recv(100), b"")
            waited = time.monotonic() - start
        self.assertGreaterEqual(waited, 9.5)  # not sooner; the socket's own time-out bounds the wait

    def test_idle_clients_at_the_cap_give_way_to_newcomers(self):
        # 600 keep-alive clients, 88 past the cap of 512: each newcomer takes an idle one's place.
        clients, answered = idle_clients(self, self.server.port, 600)
        self.assertEqual(len(answered), 600)
        # With every place held by an idle client, one more is answered at once.
        status, _, body = curl("-m", "5", self.server.url("/health"))
        self.assertEqual((status, body), (200, b"OK"))
        # One gave way per newcomer, closed after its answer (a FIN, never a reset).
        self.assertEqual(sum(ended(c) for c in clients), 89)

    def test_malformed_request_lines(self):
        cases = [
            (b"GET /health HTTP/1.1\nHost: x\n\n", 400),  # a bare line feed, as a hand check sends it
            (b"GET /health HTTP/1.1\r\nHost: x\n\n", 400),
            # In the header block: refused at once, never left to the request limit.
            (b"GET /health HTTP/1.1\r\nHost: x\r\n\n", 400),
            (b"GET /health HTTP/1.1\r\nHost: x\n\r\n", 400),
            (b"GET /health HTTP/2.0\r\n\r\n", 505),  # a version, but not one spoken
            (b"GET /health HTTP/2.0\n\n", 400),
            (b"GET /health HTTX/1.1\r\n\r\n", 400),
        ]
        for raw, status in cases:
            with self.subTest(raw=raw):
                ((got, headers, _),) = split_responses(http_request(self.server.port, raw))
                self.assertEqual(got, status)
                self.assertEqual(headers["connection"], "close")


def ended(sock):
    """Whether the server has ended this idle connection, in order (a reset raises)."""
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False


def idle_clients(test, port, count):
    """`count` clients each sending one keep-alive request and then staying idle: (the sockets,
    those answered). Waits until all are answered or 60 s pass."""
    sel = selectors.DefaultSelector()
    clients = []
    test.addCleanup(lambda: [c.close() for c in clients])
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.setblocking(False)
        clients.append(c)
        sel.register(c, selectors.EVENT_READ)
        c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    answered = set()
    end = time.monotonic() + 60
    while len(answered) < count and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            if key.fileobj.recv(4096):
                answered.add(key.fileobj)
            sel.unregister(key.fileobj)
    sel.close()
    return clients, answered


class HungSystemctl(ServiceCase):
    def setUp(self):
        super().setUp()
        self.fifo = os.path.join(self.env.root, "systemctl.fifo")
        os.mkfifo(self.fifo)
        self.env.handler("systemctl", BLOCKING_SYSTEMCTL.format(fifo=self.fifo))
        self.addCleanup(self.release)

    def release(self):
        # Whatever still waits on the FIFO gets its end of file.
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise

    def test_requests_are_answered_while_the_unit_query_hangs_and_it_gives_up_after_ten_seconds(self):
        with MonitorServer(self.env, "--node", "n1") as server:
            # The first collection hangs in systemctl: every answer is the zero snapshot, at once.
            for _ in range(5):
                self.assertEqual(server.get("/health")[2], b"OK")
                self.assertEqual(server.metric("karvo_memory_bytes"), "0")
            self.assertTrue(wait_for(lambda: len(self.env.calls("systemctl")) == 1, 10))
            for _ in range(5):
                self.assertEqual(server.get("/health")[2], b"OK")
                self.assertEqual(server.metric("karvo_memory_bytes"), "0")
            self.assertEqual(len(self.env.calls("systemctl")), 1)
            # Past the limit the query has failed; the host figures come through with sync 0.
            self.assertTrue(wait_for(lambda: server.metric("karvo_memory_bytes") != "0", 30, interval=0.5))
            self.assertEqual(server.metric("karvo_sync_progress"), "0.0000")
            self.assertEqual(server.metric("karvo_uptime_seconds"), "0")

    def test_one_shot_commands_give_up_on_the_unit_query_at_its_limit(self):
        # Unlimited, a systemctl asleep for 40 s held each of the status's two queries that long.
        stand_ins = {
            "asleep": '#!/bin/sh\necho $$ >>"$HOME/left.pids"\nexec sleep 40\n',
            "leaving a child behind": '#!/bin/sh\nsleep 300 &\necho $! >>"$HOME/left.pids"\n',
        }
        commands = (["monitor", "metrics", "n1"], ["monitor", "metrics", "n1", "--json"],
                    ["monitor", "alerts", "n1", "--json"])
        pids = os.path.join(self.env.home, "left.pids")
        for name, script in stand_ins.items():
            with self.subTest(name):
                self.env.handler("systemctl", script)
                # Side by side, so that the limit is waited out once; the guard stays below 40 s.
                with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
                    text, metrics, alerts = pool.map(lambda argv: self.env.run(*argv, timeout=30), commands)
                for r in (text, metrics, alerts):
                    self.assert_status(r, 0)
                self.assertIn("Sync Progress:   0.00%\n", text.stdout)
                self.assertIn("Uptime:          0 seconds\n", text.stdout)
                self.assertEqual((metrics.json()["sync_progress"], metrics.json()["uptime_secs"]), (0.0, 0))
                self.assertIn("SyncLag", [a["alert_type"] for a in alerts.json()])
                with open(pids) as f:
                    left = [int(p) for p in f.read().split()]
                os.unlink(pids)
                self.assertTrue(left, "the stand-in ran")
                for pid in left:
                    self.assertTrue(process_ended(pid), f"pid {pid} of the stand-in left running")

    def test_a_failed_bind_ends_at_once_whatever_the_collector_does(self):
        # The collector's query is let go only after karvo has ended: had karvo waited for it, its
        # own limit would have stopped the query first.
        self.env.handler("systemctl", STOPPABLE_SYSTEMCTL.format(fifo=self.fifo))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind(("0.0.0.0", 0))
            held.listen(1)
            port = held.getsockname()[1]
            r = self.env.run("monitor", "start", "-p", str(port), timeout=60)
        self.assertFalse(os.path.exists(self.fifo + ".stopped"), "monitor start waited for the collector")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, FIVE_LINES.format(port))
        self.assertIn(f"Starting metrics server on 0.0.0.0:{port}\n", r.stderr)
        self.assertIn(f"Error: IO error: Failed to bind to 0.0.0.0:{port}: Address already in use (os error 98)\n",
                      r.stderr)
        self.assertLess(r.stderr.index("Starting metrics server"), r.stderr.index("Error:"))


class Arguments(ServiceCase):
    def test_a_port_out_of_range_is_a_usage_error(self):
        r = self.env.run("monitor", "start", "-p", "70000")
        self.assert_status(r, 2)
        self.assertEqual(r.stdout, "")

    def test_an_invalid_node_is_refused_before_anything_is_printed(self):
        r = self.env.run("monitor", "start", "--node", "a*b", "-p", str(free_port()))
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn('Error: Configuration error: Invalid node ID "a*b"', r.stderr)

    def test_the_five_lines_name_the_port(self):
        with MonitorServer(self.env, port=free_port()) as server:
            self.assertEqual(server.stdout(), FIVE_LINES.format(server.port))


class Label(ServiceCase):
    def label_of(self, server):
        _, _, body = server.get("/metrics")
        m = re.search(rb'karvo_block_height\{node="((?:[^"\\]|\\.)*)"\}', body)
        return m.group(1).decode()

    def test_the_node_option_names_the_label_and_the_unit(self):
        self.unit("validator-1", ActiveState="active", up_secs=120)
        self.env.write(".config/karvo/config.toml", 'node_id = "from-file"\n')
        with MonitorServer(self.env, "-n", "validator-1") as server:
            self.assertTrue(wait_for(lambda: server.metric("karvo_sync_progress") == "1.0000", 20))
            self.assertEqual(self.label_of(server), "validator-1")
            self.assertGreaterEqual(int(server.metric("karvo_uptime_seconds")), 120)
        self.assertIn(["systemctl", "show", unit_name("validator-1"), "--property=ActiveState", "--value"],
                      self.env.calls("systemctl"))

    def test_the_label_file_and_its_fallbacks(self):
        hostname = socket.gethostname()
        cases = [
            ('node_id = "val\\"i\\\\d"\n', 'val\\"i\\\\d'),  # escaped in every sample
            ("node_id = 5\n", hostname),
            ("node_id = \n", "default"),
            (None, hostname),
        ]
        for content, label in cases:
            path = os.path.join(self.env.config_home, "karvo", "config.toml")
            if content is None:
                os.remove(path)
            else:
                self.env.write(".config/karvo/config.toml", content)
            with MonitorServer(self.env) as server:
                _, _, body = server.get("/metrics")
                self.assertEqual(len(exposition_lines(body, label)), 9, content)


class PeerTools(ServiceCase):
    def test_promtool_finds_only_what_the_fixed_names_cause(self):
        with MonitorServer(self.env, "--node", "n1") as server:
            _, _, body = server.get("/metrics")
        proc = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
        self.assertNotEqual(proc.returncode, 1, proc.stderr.decode())
        findings = sorted(line for line in (proc.stdout + proc.stderr).decode().splitlines() if line.strip())
        self.assertEqual(findings, [
            'karvo_network_bytes_recv counter metrics should have "_total" suffix',
            'karvo_network_bytes_sent counter metrics should have "_total" suffix',
            'karvo_peer_count non-histogram and non-summary metrics should not have "_count" suffix',
            'karvo_uptime_seconds counter metrics should have "_total" suffix',
        ])

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_a_real_prometheus_scrapes_the_endpoint(self):
        with MonitorServer(self.env, "--node", "scraped-1") as server:
            with Prometheus([f"127.0.0.1:{server.port}"]) as prom:
                up = wait_for(lambda: prom.query('up{job="karvo"}'), 60, interval=0.5)
                self.assertTrue(up, "no scrape within a minute")
                self.assertEqual(up[0]["value"][1], "1")
                memory = wait_for(lambda: prom.query('karvo_memory_bytes{node="scraped-1"}'), 60, interval=0.5)
                self.assertTrue(memory)
                self.assertEqual(memory[0]["metric"]["node"], "scraped-1")

    def assert_up_through_scrapes(self, port, interval=1, scrapes=5):
        """A real Prometheus scraping the endpoint on `port` every `interval` seconds, each scrape
        given as long, finds it up at each of `scrapes` scrapes."""
        with Prometheus([f"127.0.0.1:{port}"], interval) as prom:
            since = time.time()

            def window():
                return f'{{job="karvo"}}[{int(time.time() - since) + 1}s]'

            def enough():
                got = prom.query(f"count_over_time(up{window()})")
                return got and int(got[0]["value"][1]) >= scrapes

            self.assertTrue(wait_for(enough, 60 + (scrapes + 1) * interval, interval=0.5),
                            f"fewer than {scrapes} scrapes")
            self.assertEqual(prom.query(f"min_over_time(up{window()})")[0]["value"][1], "1")

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_a_real_prometheus_gets_in_while_idle_clients_hold_every_place(self):
        with MonitorServer(self.env, "--node", "n1") as server:
            _, answered = idle_clients(self, server.port, 600)
            self.assertEqual(len(answered), 600)
            self.assert_up_through_scrapes(server.port)

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_a_real_prometheus_gets_in_while_slow_readers_hold_every_place(self):
        # Clients that pipeline and read slowly hold every place and never idle. The server's send
        # buffers are kept small in a namespace of the test's own (the setting is per namespace),
        # so that each of them has it waiting from its first answers on.
        require_netns()
        with Netns() as ns:
            ns.run("sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536")
            with ns.entered(), MonitorServer(self.env, "--node", "n1") as server:
                readers = SlowReaders(ns, server.port, 512)
                try:
                    self.assertTrue(readers.all_answered(60), "not every slow reader got an answer")
                    status, _, body = curl("-m", "10", server.url("/health"))
                    self.assertEqual((status, body), (200, b"OK"))
                    self.assert_up_through_scrapes(server.port)
                    self.assertTrue(readers.held_up(), "a slow reader took all its answers: none was held up")
                finally:
                    readers.close()

    # Clients that keep every place and let none grow idle or slow: 528 never idle for long and
    # never slow, each one closed coming back at once, or 2000 new connections a second, each held
    # open. Places only turn over: a hundred newcomers at once, curl and a real Prometheus are each
    # answered, within limits that only guard against a hang. In a namespace of the test's own, which
    # takes the closed connections' remains with it.
    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_newcomers_get_in_while_drip_clients_keep_every_place_busy(self):
        require_netns()
        with Netns() as ns, ns.entered(), MonitorServer(self.env, "--node", "n1") as server:
            with DripClients(server.port, 528, comeback=True, entered=ns.entered) as drip:
                self.assertTrue(drip.ready.wait(60))
                self.assertTrue(wait_for(lambda: drip.answers or drip.reconnects, 60), "none of them was taken in")
                self.assert_newcomers_answered(server)

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_newcomers_get_in_while_a_flood_of_connections_comes(self):
        require_netns()
        with Netns() as ns, ns.entered(), MonitorServer(self.env, "--node", "n1") as server:
            with FloodClients(server.port, 2000, entered=ns.entered) as flood:
                self.assertTrue(wait_for(lambda: flood.ended > 512, 60), "the flood never filled the places")
                self.assert_newcomers_answered(server)

    # One client connected first sends each request with the first byte of the next behind it and
    # the rest 0.8 s later, while 511 idle keep-alive clients hold the other places; or 512 such
    # clients each wait a round trip of 20 ms after each answer, as distant peers do. An answer
    # written with a byte of the next request behind it keeps no place: curl and a real Prometheus
    # scraping every second (each scrape given 1 s) are answered at every try.
    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_scrapers_get_in_past_a_client_first_in_and_idle_ones(self):
        require_netns()
        with Netns() as ns, ns.entered(), MonitorServer(self.env, "--node", "n1") as server:
            with DripClients(server.port, 1, comeback=True, entered=ns.entered, ahead=True) as front:
                self.assertTrue(front.ready.wait(60))
                self.assertTrue(wait_for(lambda: front.answers, 60), "the front client was never answered")
                _, answered = idle_clients(self, server.port, 511)
                self.assertEqual(len(answered), 511)
                self.assert_every_scrape_answered(server)

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_scrapers_get_in_past_far_clients(self):
        require_netns()
        with Netns() as ns, ns.entered(), MonitorServer(self.env, "--node", "n1") as server:
            with DripClients(server.port, 512, comeback=True, entered=ns.entered, ahead=True, delay=0.02) as far:
                self.assertTrue(far.ready.wait(60))
                self.assertTrue(wait_for(lambda: far.answers >= 512, 60), far.summary())
                self.assert_every_scrape_answered(server)

    def assert_every_scrape_answered(self, server, tries=20):
        for _ in range(tries):
            status, _, body = curl("-m", "5", server.url("/health"))
            self.assertEqual((status, body), (200, b"OK"))
        self.assert_up_through_scrapes(server.port, scrapes=tries)

    # A descriptor limit below the cap: the cap comes down to what the limit leaves, so that idle
    # clients past it turn the places over as at the cap, and no accept fails for want of one.
    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_a_descriptor_limit_below_the_cap_lets_scrapers_in(self):
        server = MonitorServer(self.env, "--node", "n1")
        server.argv = ["prlimit", "--nofile=200", "--", *server.argv]
        with server:
            clients, answered = idle_clients(self, server.port, 300)
            self.assertEqual(len(answered), 300)
            self.assertGreaterEqual(sum(ended(c) for c in clients), 100)
            self.assert_every_scrape_answered(server, tries=5)
            self.assertNotIn("Failed to accept", server.stderr())

    def assert_newcomers_answered(self, server):
        _, answered = idle_clients(self, server.port, 100)
        self.assertEqual(len(answered), 100)
        status, _, body = curl("-m", "30", server.url("/health"))
        self.assertEqual((status, body), (200, b"OK"))
        self.assert_up_through_scrapes(server.port, interval=5)


class SlowReaders:
    """`count` clients in the namespace `ns`, each pipelining 500 GET /metrics (more than half a
    megabyte of answers) and reading 4 KiB a half-second: minutes to take them all. One that the server closes
    comes back at once, as a client that wants its answers does, so that every place stays taken.
    A thread of their own sends, reads and comes back."""

    REQUESTS = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 500
    ANSWERS = 500 * 1000  # bytes: each answer is more than a thousand

    def __init__(self, ns, port, count):
        self.ns, self.port, self.count = ns, port, count
        self.slots = []  # [socket, unsent, bytes received]
        self.most = 0    # the most bytes one connection took
        self.ready = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        c.connect(("127.0.0.1", self.port))
        c.setblocking(False)
        return [c, self.REQUESTS, 0]

    def _run(self):
        with self.ns.entered():  # the sockets, those made again included, are the namespace's
            self.slots = [self._connect() for _ in range(self.count)]
            self.ready.set()
            while not self.stop.is_set():
                for slot in self.slots:
                    self._step(slot)
                self.stop.wait(0.5)

    def _step(self, slot):
        c = slot[0]
        try:
            if slot[1]:
                slot[1] = slot[1][c.send(slot[1]):]
            data = c.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            slot[2] += len(data)
            self.most = max(self.most, slot[2])
            return
        c.close()
        try:
            slot[:] = self._connect()
        except OSError:
            pass  # the server has gone: the closed socket fails again on the next round

    def all_answered(self, timeout):
        return self.ready.wait(timeout) and wait_for(lambda: all(s[2] for s in self.slots), timeout, interval=0.2)

    def held_up(self):
        """Whether every connection still had answers waiting: none took all it asked for."""
        return self.most < self.ANSWERS

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for slot in self.slots:
            slot[0].close()


class MetricsCommand(ServiceCase):
    def test_text_form_of_a_running_unit(self):
        self.unit("n1", ActiveState="active", up_secs=90)
        r = self.env.run("monitor", "metrics", "n1")
        self.assert_status(r, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(len(lines), 14)  # 13 lines and the final line feed
        self.assertEqual(lines[0], "Node Metrics for 'n1'")
        self.assertEqual(lines[1], "\u2500" * 37)
        self.assertEqual(lines[2:5], ["Block Height:    0", "Peer Count:      0", "Sync Progress:   100.00%"])
        self.assertRegex(lines[5], r"^CPU Usage:       \d+\.\d%$")
        self.assertRegex(lines[6], r"^Memory Usage:    \d+\.\d\d GB$")
        self.assertRegex(lines[7], r"^Disk Usage:      \d+\.\d%$")
        self.assertGreaterEqual(int(re.fullmatch(r"Uptime:          (\d+) seconds", lines[8]).group(1)), 90)
        self.assertEqual(lines[9:11], ["", "Network I/O:"])
        self.assertRegex(lines[11], r"^  Sent:     \d+ bytes$")
        self.assertRegex(lines[12], r"^  Received: \d+ bytes$")
        self.assertEqual(r.stderr, "")

    def test_line_one_shows_the_argument_as_typed(self):
        for node_id in ("é", "with space", 'a"b'):
            with self.subTest(node_id=node_id):
                r = self.env.run("monitor", "metrics", node_id, env={"PATH": self.env.path_without("systemctl")})
                self.assert_status(r, 0)
                self.assertEqual(r.stdout.split("\n")[0], f"Node Metrics for '{node_id}'")

    def test_json_form_without_systemctl(self):
        r = self.env.run("monitor", "metrics", "--json", env={"PATH": self.env.path_without("systemctl")})
        self.assert_status(r, 0)
        doc = ordered(r.stdout)
        self.assertEqual([k for k, _ in doc], ["block_height", "peer_count", "sync_progress", "memory_usage",
                                               "cpu_percent", "disk_io", "network_io", "disk_usage_percent",
                                               "uptime_secs", "timestamp"])
        values = dict(doc)
        self.assertEqual(values["sync_progress"], ("float", "0.0"))
        self.assertEqual(values["uptime_secs"], ("int", "0"))
        self.assertEqual([k for k, _ in values["network_io"]], ["bytes_sent", "bytes_recv", "packets_sent",
                                                                "packets_recv"])
        self.assertRegex(values["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")
        self.assertTrue(r.stdout.endswith("}\n"))
        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
