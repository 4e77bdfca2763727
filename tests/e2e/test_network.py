"""The network commands end to end, each run in a network namespace of the test's own.

In there the fixed addresses of the checks are the test's: 8.8.8.8 (a dnsmasq), 1.1.1.1 and 9.9.9.9
(TCP listeners) are bound on `lo` when a test wants them answered, the node stand-in listens on the
node ports, and the address services and the probe site are HTTPS stand-ins on 127.0.0.1 whose CA
karvo trusts through SSL_CERT_FILE. A check the test did not set up fails at once: the namespace
has no way out.
"""

import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, Netns, require_netns, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from dns_support import WELL_INSIDE, NameServer, resolving_through  # noqa: E402
from http_support import OTHER_NAME, ProxyStandIn, Route, RoutedServer, make_certificates  # noqa: E402

NOT_FOUND = "The Local IP Address wasn't available in the network interfaces list/table"
RULE_19 = "═" * 19
RULE_11 = "═" * 11

_certs = {}


def certificates():
    """The CA and the 127.0.0.1 server certificate, made once per suite."""
    if not _certs:
        directory = tempfile.mkdtemp(prefix="karvo-network-certs-")
        _certs.update(make_certificates(directory))
        _certs["dir"] = directory
    return _certs


def tearDownModule():
    if _certs:
        subprocess.run(["rm", "-rf", _certs["dir"]], check=False)


def own_process_name():
    with open("/proc/self/comm", encoding="utf-8") as f:
        return f.read().strip()


class NetworkTestCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        require_netns()
        self.ns = Netns()
        self.addCleanup(self.ns.close)

    # --- the namespace's peers -------------------------------------------------------------

    def karvo(self, *args, env=None, timeout=60):
        return self.env.run(*args, env=env, timeout=timeout, netns=self.ns)

    def serve(self, routes, tls=False, port=0):
        """`tls`: True for the certificate of 127.0.0.1, or (certfile, keyfile) of another."""
        if tls is True:
            tls = certificates()["good"]
        with self.ns.entered():
            server = RoutedServer(routes, tls=tls or None, port=port)
        server.__enter__()
        self.addCleanup(server.__exit__)
        return server

    def listen(self, host, port=0, family=socket.AF_INET):
        with self.ns.entered():
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((host, port))
            s.listen(8)
        self.addCleanup(s.close)
        return s.getsockname()[1]

    def full_listener(self, host, port=0):
        """A listener whose accept queue is full: a further connection attempt hangs."""
        with self.ns.entered():
            server = socket.socket()
            server.bind((host, port))
            server.listen(0)
            self.addCleanup(server.close)
            for _ in range(64):
                c = socket.socket()
                c.setblocking(False)
                self.addCleanup(c.close)
                c.connect_ex(server.getsockname())
                if not select.select([], [c], [], 0.3)[1]:
                    return server.getsockname()[1]
        self.fail("the accept queue never filled")

    def add_addresses(self, *cidrs, dev="lo"):
        for cidr in cidrs:
            self.ns.ip("addr", "add", cidr, "dev", dev)

    def default_route_via_veth(self):
        """One end of a veth pair holds 192.0.2.10/24, with the default route through it."""
        self.ns.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        self.ns.ip("addr", "add", "192.0.2.10/24", "dev", "v0")
        self.ns.ip("link", "set", "v0", "up")
        self.ns.ip("link", "set", "v1", "up")
        self.ns.ip("route", "add", "default", "via", "192.0.2.1", "dev", "v0")

    def dnsmasq(self, address):
        proc = self.ns.popen(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                              "--bind-interfaces", f"--listen-address={address}", "--port=53",
                              "--address=/karvo-test.invalid/127.0.0.2", "--pid-file", "--user=root",
                              "--log-facility=/dev/null"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            proc.terminate()
            proc.wait(timeout=10)
            proc.stderr.close()
        self.addCleanup(stop)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with self.ns.entered():
                probe = socket.socket()
            try:
                probe.settimeout(0.5)
                if probe.connect_ex((address, 53)) == 0:
                    return
            finally:
                probe.close()
            if proc.poll() is not None:
                self.fail(f"dnsmasq ended: {proc.stderr.read().decode()}")
            time.sleep(0.05)
        self.fail("dnsmasq did not start listening")

    def endpoints(self, first, second, third, probe=None, dns_name="karvo-test.invalid", ca=True):
        """The environment that points the settings at the stand-ins (a server, or a port)."""
        def host(s):
            return f"127.0.0.1:{s if isinstance(s, int) else s.port}"
        env = {
            "KARVO_EXTERNAL_IP_HOST_1": host(first),
            "KARVO_EXTERNAL_IP_HOST_2": host(second),
            "KARVO_EXTERNAL_IP_HOST_3": host(third),
            "KARVO_PROBE_HOST": host(probe if probe is not None else 9),
            "KARVO_DNS_TEST_NAME": dns_name,
        }
        if ca:
            env["SSL_CERT_FILE"] = certificates()["ca"]
        return env

    def assert_failure(self, result, message):
        self.assert_status(result, 1)
        self.assertEqual(result.stderr, f"Error: {message}\n", result.describe())

    def assert_no_karvo_headers(self, server):
        for r in server.requests:
            self.assertNotIn("User-Agent", r.headers)
            self.assertNotIn("Content-Type", r.headers)
            self.assertEqual(r.body, b"")


class DiagnosticsTest(NetworkTestCase):
    def test_everything_answers(self):
        self.default_route_via_veth()
        self.add_addresses("8.8.8.8/32", "1.1.1.1/32", "9.9.9.9/32")
        self.dnsmasq("8.8.8.8")  # also Google DNS's latency target, over TCP
        self.listen("1.1.1.1", 53)
        self.listen("9.9.9.9", 53)
        address = self.serve({"/": Route(body=b"192.0.2.10\n")}, tls=True)
        probe = self.serve({"/": Route(status=301, headers={"Location": "https://elsewhere.invalid/"})}, tls=True)
        node = self.serve({"/health": Route(body=b"ok")}, port=3030)
        env = self.endpoints(address, address, address, probe)

        r = self.karvo("network", "diagnostics", env=env)
        self.assert_status(r, 0)
        self.assertEqual(re.sub(r": \d+ ms", ": N ms", r.stdout),
                         "Running network diagnostics...\n\n"
                         f"Network Diagnostics\n{RULE_19}\n\n"
                         "Local IP:     192.0.2.10\nExternal IP:  192.0.2.10\nBehind NAT:   No\n\n"
                         "DNS Resolution:      ✓\nInternet Connected:  ✓\nNode API Reachable:  ✓\n\n"
                         "Latency Samples:\n  Cloudflare DNS: N ms\n  Google DNS: N ms\n  Quad9 DNS: N ms\n\n"
                         "Health Score: 100/100 (Excellent)\n\n")
        self.assertEqual([(q.method, q.target) for q in probe.requests], [("HEAD", "/")])
        self.assertEqual([(q.method, q.target) for q in node.requests], [("GET", "/health")])
        self.assertEqual([q.target for q in address.requests], ["/"])
        for server in (probe, node, address):
            self.assert_no_karvo_headers(server)

        # With --json, standard output is the document alone.
        r = self.karvo("network", "diagnostics", "--json", env=env)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "Running network diagnostics...\n\n")
        doc = r.json()
        self.assertEqual(list(doc), ["local_ip", "external_ip", "behind_nat", "dns_working", "internet_connected",
                                     "node_api_reachable", "p2p_port_open", "latency_samples", "health_score",
                                     "issues"])
        self.assertEqual([s["target"] for s in doc["latency_samples"]], ["Cloudflare DNS", "Google DNS", "Quad9 DNS"])
        self.assertTrue(all(isinstance(s["latency_ms"], int) for s in doc["latency_samples"]))
        self.assertEqual({k: doc[k] for k in ("local_ip", "external_ip", "behind_nat", "dns_working",
                                              "internet_connected", "node_api_reachable", "p2p_port_open",
                                              "health_score", "issues")},
                         {"local_ip": "192.0.2.10", "external_ip": "192.0.2.10", "behind_nat": False,
                          "dns_working": True, "internet_connected": True, "node_api_reachable": True,
                          "p2p_port_open": None, "health_score": 100, "issues": []})

    def test_nothing_answers(self):
        # No route, no name server, no service: every step fails at once.
        r = self.karvo("network", "diagnostics", env=self.endpoints(9, 9, 9))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout,
                         "Running network diagnostics...\n\n"
                         f"Network Diagnostics\n{RULE_19}\n\n"
                         "Local IP:     Unknown\nExternal IP:  Unknown\nBehind NAT:   Yes\n\n"
                         "DNS Resolution:      ✗\nInternet Connected:  ✗\nNode API Reachable:  ✗\n\n"
                         "Latency Samples:\n  Cloudflare DNS: timeout\n  Google DNS: timeout\n  Quad9 DNS: timeout\n\n"
                         "Health Score: 5/100 (Poor)\n\n"
                         "Issues Found:\n"
                         "  ⚠ DNS resolution is not working\n"
                         "  ⚠ No internet connectivity\n"
                         "  ⚠ Node API not reachable at http://127.0.0.1:3030\n"
                         "  ⚠ Node is behind NAT - may affect P2P connectivity\n\n")

    def test_node_api_any_answer_counts(self):
        self.add_addresses("8.8.8.8/32")
        self.dnsmasq("8.8.8.8")
        node = self.serve({"/health": Route(status=404)})
        env = self.endpoints(9, 9, 9)
        r = self.karvo("network", "diagnostics", "--json", "-p", str(node.port), env=env)
        self.assert_status(r, 0)
        doc = r.json()
        self.assertTrue(doc["node_api_reachable"])
        self.assertTrue(doc["dns_working"])
        self.assertEqual(node.paths(), ["/health"])
        self.assertEqual(doc["issues"],
                         ["No internet connectivity", "Node is behind NAT - may affect P2P connectivity"])

        # No answer at all from /health: the base URL is asked.
        node.routes["/health"] = Route(drop=True)
        node.routes["/"] = Route(status=500)
        node.requests.clear()
        r = self.karvo("network", "diagnostics", "--json", "-p", str(node.port), env=env)
        self.assertTrue(r.json()["node_api_reachable"])
        self.assertEqual(node.paths(), ["/health", "/"])

    def test_silent_node_and_latency_target_time_out(self):
        self.add_addresses("1.1.1.1/32", "9.9.9.9/32")
        self.full_listener("1.1.1.1", 53)
        self.listen("9.9.9.9", 53)
        node = self.serve({"/health": Route(hang=True), "/": Route(status=200)})
        start = time.monotonic()
        r = self.karvo("network", "diagnostics", "--json", "-p", str(node.port), env=self.endpoints(9, 9, 9))
        took = time.monotonic() - start
        self.assert_status(r, 0)
        doc = r.json()
        self.assertTrue(doc["node_api_reachable"])
        self.assertEqual(node.paths(), ["/health", "/"])
        samples = {s["target"]: s["latency_ms"] for s in doc["latency_samples"]}
        self.assertIsNone(samples["Cloudflare DNS"])
        self.assertIsNone(samples["Google DNS"])
        self.assertIsInstance(samples["Quad9 DNS"], int)
        self.assertGreaterEqual(took, 10)  # two 5-second limits, each used up

    def test_a_silent_name_server_does_not_hide_the_next(self):
        """8.8.8.8 drops what it is sent, over UDP and TCP alike (a socket never read, a full accept
        queue); 8.8.4.4 answers, and is asked while 8.8.8.8 is still given its time."""
        self.add_addresses("8.8.8.8/32", "8.8.4.4/32")
        with self.ns.entered():
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind(("8.8.8.8", 53))
        self.full_listener("8.8.8.8", 53)
        self.dnsmasq("8.8.4.4")
        env = self.endpoints(9, 9, 9)

        r = self.karvo("network", "diagnostics", env=env)
        self.assert_status(r, 0)
        self.assertIn("DNS Resolution:      ✓\n", r.stdout)
        self.assertNotIn("DNS resolution is not working", r.stdout)
        self.assertTrue(select.select([udp], [], [], 0)[0], "8.8.8.8 was not asked first")

        r = self.karvo("network", "diagnostics", "--json", env=env)
        self.assert_status(r, 0)
        self.assertTrue(r.json()["dns_working"])


class AddressTest(NetworkTestCase):
    def test_local_ip_from_the_route(self):
        self.assert_failure(self.karvo("network", "local-ip"), f"Network error: Failed to get local IP: {NOT_FOUND}")
        self.default_route_via_veth()
        r = self.karvo("network", "local-ip")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Local IP: 192.0.2.10\n")

    def test_external_ip_takes_the_first_address_answer(self):
        first = self.serve({"/": Route(status=503, body=b"198.51.100.1")}, tls=True)
        second = self.serve({"/ip": Route(body=b"  \n")}, tls=True)
        third = self.serve({"/": Route(body=b"2001:DB8::1\r\n")}, tls=True)
        r = self.karvo("network", "external-ip", env=self.endpoints(first, second, third))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "External IP: 2001:db8::1\n")
        self.assertEqual([first.paths(), second.paths(), third.paths()], [["/"], ["/ip"], ["/"]])
        for server in (first, second, third):
            self.assert_no_karvo_headers(server)

    def test_external_ip_needs_an_address_from_a_trusted_service(self):
        portal = self.serve({"/": Route(body=b"<html>Sign in</html>"), "/ip": Route(body=b"login required")},
                            tls=True)
        self.assert_failure(self.karvo("network", "external-ip", env=self.endpoints(portal, portal, portal)),
                            "Network error: Failed to determine external IP")
        good = self.serve({"/": Route(body=b"203.0.113.7")}, tls=True)
        # The stand-in's certificate is trusted only through SSL_CERT_FILE.
        self.assert_failure(self.karvo("network", "external-ip", env=self.endpoints(good, good, good, ca=False)),
                            "Network error: Failed to determine external IP")
        self.assertEqual(self.karvo("network", "external-ip", env=self.endpoints(good, good, good)).stdout,
                         "External IP: 203.0.113.7\n")

    def test_silent_service_is_given_five_seconds(self):
        silent = self.serve({"/": Route(hang=True)}, tls=True)
        second = self.serve({"/ip": Route(body=b"198.51.100.1\n")}, tls=True)
        start = time.monotonic()
        # The guard fails a run that gave the silent service the client's next limits, a minute
        # without a byte or the half minute to connect, rather than its five seconds.
        r = self.karvo("network", "external-ip", env=self.endpoints(silent, second, 9), timeout=WELL_INSIDE)
        took = time.monotonic() - start
        self.assertEqual(r.stdout, "External IP: 198.51.100.1\n", r.describe())
        self.assertGreaterEqual(took, 5)

    def test_a_service_named_by_a_silent_resolver_is_given_five_seconds(self):
        """The first service by name, which the system's resolver asks a name server of the test's
        about (resolv.conf bound in the sandbox): silent, the look-up holds only its request's five
        seconds, not the resolver's half minute; an answer after a second is waited for."""
        require_sandbox()
        with self.ns.entered():
            silent = NameServer()
            late = NameServer(answer_after=1, address="127.0.0.54")
        named = self.serve({"/": Route(body=b"203.0.113.7")}, tls=certificates()["other"])
        second = self.serve({"/ip": Route(body=b"198.51.100.1\n")}, tls=True)
        for name_server, answer in ((silent, "198.51.100.1"), (late, "203.0.113.7")):
            with self.subTest(answer_after=name_server.answer_after):
                name_server.__enter__()
                self.addCleanup(name_server.__exit__)
                env = self.endpoints(9, second, 9)
                env["KARVO_EXTERNAL_IP_HOST_1"] = f"{OTHER_NAME}:{named.port}"
                r = self.env.run_command([*resolving_through(name_server, self.env.root), KARVO, "network",
                                          "external-ip"], env=env, sandbox=True, netns=self.ns,
                                         timeout=WELL_INSIDE)
                self.assertEqual(r.stdout, f"External IP: {answer}\n", r.describe())
                self.assertIn((OTHER_NAME, 1), name_server.questions)
        self.assertEqual([named.paths(), second.paths()], [["/"], ["/ip"]])

    def test_settings_are_checked(self):
        env = self.endpoints(9, 9, 9)
        env["KARVO_EXTERNAL_IP_HOST_1"] = "evil.example/path?"
        self.assert_failure(self.karvo("network", "external-ip", env=env),
                            "Configuration error: KARVO_EXTERNAL_IP_HOST_1 must be a host name or IP address, "
                            "with an optional :port: \"evil.example/path?\"")


class PeersTest(NetworkTestCase):
    def node(self, routes, port=0):
        return self.serve(routes, port=port)

    def test_list_in_both_forms(self):
        node = self.node({"/testnet/peers/all": Route(body=b' ["192.0.2.1:4130", "[0:0::1]:4130"] ')}, port=3030)
        r = self.karvo("network", "peers", "list")  # no --port: 3030
        self.assert_status(r, 0)
        self.assertEqual(r.stdout,
                         "Connected Peers: 2\n"
                         "ADDRESS                     DIR     HEIGHT    LATENCY      SYNCING\n"
                         + "─" * 70 + "\n"
                         "192.0.2.1:4130              OUT          -          -           no\n"
                         "[::1]:4130                  OUT          -          -           no\n\n")
        r = self.karvo("network", "peers", "list", "--json")
        self.assertEqual(r.json(), [
            {"address": a, "peer_id": None, "direction": "outbound", "block_height": None, "latency_ms": None,
             "connected_since": None, "bytes_sent": 0, "bytes_received": 0, "version": None, "is_syncing": False}
            for a in ("192.0.2.1:4130", "[::1]:4130")])
        self.assertEqual(node.paths(), ["/testnet/peers/all"] * 2)
        self.assert_no_karvo_headers(node)

        node.routes["/testnet/peers/all"] = Route(body=b"[]")
        self.assertEqual(self.karvo("network", "peers", "list").stdout, "No peers connected.\n")
        self.assertEqual(self.karvo("network", "peers", "list", "--json").stdout, "[]\n")

    def test_list_failures(self):
        node = self.node({"/testnet/peers/all": Route(body=b'["node.example:4130"]')})
        port = str(node.port)
        r = self.karvo("network", "peers", "list", "--json", "-p", port)
        self.assert_failure(r, "Network error: Failed to parse peers: error decoding response body: element 0: "
                               "invalid socket address syntax: \"node.example:4130\"")
        self.assertEqual(r.stdout, "")
        node.routes["/testnet/peers/all"] = Route(status=500, body=b'["192.0.2.1:1"]')
        self.assert_failure(self.karvo("network", "peers", "list", "-p", port),
                            "Network error: API returned error: 500 Internal Server Error")
        r = self.karvo("network", "peers", "list", "-p", "9")
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to fetch peers: "), r.describe())

    def test_silent_node_is_given_ten_seconds(self):
        node = self.node({"/testnet/peers/all": Route(hang=True)})
        start = time.monotonic()
        r = self.karvo("network", "peers", "list", "-p", str(node.port))
        took = time.monotonic() - start
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to fetch peers: "), r.describe())
        self.assertGreaterEqual(took, 10)

    def test_count_and_its_fallback(self):
        node = self.node({"/testnet/peers/count": Route(body=b"7\n")})
        port = str(node.port)
        self.assertEqual(self.karvo("network", "peers", "count", "-p", port).stdout, "Connected peers: 7\n")
        node.routes["/testnet/peers/count"] = Route(status=404, body=b"7")
        node.routes["/testnet/peers/all"] = Route(body=b'["192.0.2.1:1", "192.0.2.2:1", "[::1]:1"]')
        self.assertEqual(self.karvo("network", "peers", "count", "-p", port).stdout, "Connected peers: 3\n")
        node.routes["/testnet/peers/count"] = Route(body=b"-1")
        r = self.karvo("network", "peers", "count", "-p", port)
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to parse peer count: error decoding "),
                        r.describe())
        r = self.karvo("network", "peers", "count", "-p", "9")
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to fetch peer count: "), r.describe())

    def test_connect_and_disconnect(self):
        node = self.node({"/testnet/peers/connect/192.0.2.1:4130": Route(),
                          "/testnet/peers/disconnect/[::1]:4130": Route(status=204),
                          "/testnet/peers/connect/192.0.2.9:4130": Route(status=409, body=b"already connected"),
                          "/testnet/peers/connect/192.0.2.8:4130": Route(status=409)})
        port = str(node.port)
        r = self.karvo("network", "peers", "connect", "192.0.2.1:4130", "-p", port)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Connecting to 192.0.2.1:4130...\nConnected to 192.0.2.1:4130\n")
        r = self.karvo("network", "peers", "disconnect", "[::1]:4130", "-p", port)
        self.assertEqual(r.stdout, "Disconnecting from [::1]:4130...\nDisconnected from [::1]:4130\n")
        self.assert_failure(self.karvo("network", "peers", "connect", "192.0.2.9:4130", "-p", port),
                            "Network error: Failed to connect: already connected")
        self.assert_failure(self.karvo("network", "peers", "connect", "192.0.2.8:4130", "-p", port),
                            "Network error: Failed to connect: ")
        # A dot segment, or nothing, would post to the collection's own path: refused unsent.
        for command, said in (("connect", "Connecting to"), ("disconnect", "Disconnecting from")):
            for address, quoted in ((".", '"."'), ("", '""')):
                r = self.karvo("network", "peers", command, address, "-p", port)
                self.assert_failure(r, f"Network error: Invalid address: {quoted}")
                self.assertEqual(r.stdout, f"{said} {address}...\n")
        self.assertEqual([(q.method, q.target) for q in node.requests],
                         [("POST", "/testnet/peers/connect/192.0.2.1:4130"),
                          ("POST", "/testnet/peers/disconnect/[::1]:4130"),
                          ("POST", "/testnet/peers/connect/192.0.2.9:4130"),
                          ("POST", "/testnet/peers/connect/192.0.2.8:4130")])
        self.assert_no_karvo_headers(node)

    def test_address_that_would_change_the_request_is_refused(self):
        node = self.node({})
        for address, quoted in (("../../admin", '"../../admin"'), ("x?y=1", '"x?y=1"'),
                                ("1.2.3.4:1\r\nX-Evil: 1", '"1.2.3.4:1\\r\\nX-Evil: 1"')):
            r = self.karvo("network", "peers", "disconnect", address, "-p", str(node.port))
            self.assert_failure(r, f"Network error: Invalid address: {quoted}")
            self.assertEqual(r.stdout, f"Disconnecting from {address}...\n")
        self.assertEqual(node.requests, [])

    def test_connect_to_a_stopped_node(self):
        r = self.karvo("network", "peers", "connect", "192.0.2.1:4130", "-p", "9")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Connecting to 192.0.2.1:4130...\n")
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to connect to peer: "), r.describe())


class SyncTest(NetworkTestCase):
    def test_synced_node_in_both_forms(self):
        node = self.serve({"/testnet/latest/height": Route(body=b"500"), "/testnet/peers/count": Route(body=b" 7 ")},
                          port=3030)
        r = self.karvo("network", "sync")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout,
                         f"Sync Status\n{RULE_11}\n\nStatus:  ✓ Synced\nHeight:  500\nPeers:   7 syncing\n\n")
        r = self.karvo("network", "sync", "--json")
        self.assertEqual(r.stdout, "{\n  \"is_synced\": true,\n  \"current_height\": 500,\n  \"target_height\": null,\n"
                                   "  \"blocks_behind\": 0,\n  \"progress\": 1.0,\n  \"eta_seconds\": null,\n"
                                   "  \"blocks_per_second\": null,\n  \"sync_peers\": 7\n}\n")
        self.assertEqual(node.paths(), ["/testnet/latest/height", "/testnet/peers/count"] * 2)

    def test_failure_answers_are_no_height(self):
        node = self.serve({"/testnet/latest/height": Route(status=500, body=b"42"),
                           "/testnet/peers/count": Route(status=404, body=b"not json")})
        port = str(node.port)
        self.assert_failure(self.karvo("network", "sync", "-p", port),
                            "Network error: Failed to parse height: API returned error: 500 Internal Server Error")
        node.routes["/testnet/latest/height"] = Route(body=b"7.0")
        r = self.karvo("network", "sync", "-p", port)
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to parse height: error decoding "),
                        r.describe())
        # The count answered 404: no peers, but the sync status stands.
        node.routes["/testnet/latest/height"] = Route(body=b"12")
        r = self.karvo("network", "sync", "--json", "-p", port)
        self.assert_status(r, 0)
        self.assertEqual((r.json()["current_height"], r.json()["sync_peers"]), (12, 0))
        r = self.karvo("network", "sync", "-p", "9")
        self.assertTrue(r.stderr.startswith("Error: Network error: Failed to fetch height: "), r.describe())


class ProxyTest(NetworkTestCase):
    """The node on this host is asked directly whatever proxy the environment names: a proxy that
    answers 200 "777" to everything stands in for none when no node listens, and is asked nothing."""

    def environments(self, proxy):
        return [{variable: proxy.url, **rule} for variable in ("http_proxy", "ALL_PROXY")
                for rule in ({}, {"no_proxy": "example.com"})]

    def test_the_node_commands_ask_the_node_itself(self):
        with self.ns.entered():
            proxy = ProxyStandIn(body=b"777")
        proxy.__enter__()
        self.addCleanup(proxy.__exit__)
        failing = [
            (("network", "sync"), "Failed to fetch height: "),
            (("network", "peers", "list"), "Failed to fetch peers: "),
            (("network", "peers", "count"), "Failed to fetch peer count: "),
            (("network", "peers", "connect", "192.0.2.1:4130"), "Failed to connect to peer: "),
        ]
        for env in self.environments(proxy):
            with self.subTest("no node", env=env):
                r = self.karvo("network", "diagnostics", "--json", env={**self.endpoints(9, 9, 9), **env})
                self.assert_status(r, 0)
                self.assertFalse(r.json()["node_api_reachable"], r.stdout)
                for args, failure in failing:
                    r = self.karvo(*args, env=env)
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.startswith(f"Error: Network error: {failure}"), r.describe())

        node = self.serve({"/health": Route(body=b"ok"), "/testnet/latest/height": Route(body=b"4242"),
                           "/testnet/peers/count": Route(body=b"2"),
                           "/testnet/peers/all": Route(body=b'["192.0.2.7:4130", "[::1]:4131"]'),
                           "/testnet/peers/connect/192.0.2.1:4130": Route()}, port=3030)
        for env in self.environments(proxy):
            with self.subTest("the node", env=env):
                r = self.karvo("network", "diagnostics", "--json", env={**self.endpoints(9, 9, 9), **env})
                self.assertTrue(r.json()["node_api_reachable"], r.stdout)
                r = self.karvo("network", "sync", "--json", env=env)
                self.assert_status(r, 0)
                self.assertEqual((r.json()["current_height"], r.json()["sync_peers"]), (4242, 2))
                r = self.karvo("network", "peers", "list", "--json", env=env)
                self.assertEqual([p["address"] for p in r.json()], ["192.0.2.7:4130", "[::1]:4131"])
                self.assertEqual(self.karvo("network", "peers", "count", env=env).stdout, "Connected peers: 2\n")
                r = self.karvo("network", "peers", "connect", "192.0.2.1:4130", env=env)
                self.assert_status(r, 0)
        self.assertEqual(proxy.targets, [])
        self.assertEqual(node.paths().count("/testnet/peers/connect/192.0.2.1:4130"), 4)


class PortsTest(NetworkTestCase):
    def hold_ports(self):
        self.add_addresses("192.0.2.10/24")
        self.listen("0.0.0.0", 3030)
        self.listen("127.0.0.1", 4030)
        self.listen("192.0.2.10", 4130)  # another address only: 127.0.0.1 stays free
        self.listen("0.0.0.0", 5000)

    def test_validator_ports_with_their_holders(self):
        self.hold_ports()
        name = own_process_name()
        r = self.karvo("network", "ports")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout,
                         f"Port Status\n{RULE_11}\n\n"
                         f" 3030 (LUNOR REST API ) - ✗ in use by {name}\n"
                         f" 4030 (VAREK REST API ) - ✗ in use by {name}\n"
                         " 4130 (LUNOR P2P      ) - ✓ available\n"
                         " 4131 (VAREK P2P      ) - ✓ available\n"
                         " 9100 (Prometheus     ) - ✓ available\n"
                         " 9101 (Health Check   ) - ✓ available\n"
                         " 5000 (BFT Consensus  ) - ✗ in use\n"
                         "\nSummary: 4 available, 3 in use\n"
                         "\n⚠ Some ports are in use. You may need to stop conflicting services.\n\n")

        r = self.karvo("network", "ports", "--json", "-r", "PROVER")
        doc = r.json()
        self.assertEqual([(p["port"], p["service"]) for p in doc][-1], (4132, "Prover Service"))
        self.assertEqual(len(doc), 7)
        self.assertTrue(all(p["open_externally"] is None for p in doc))
        self.assertEqual((doc[0]["available_locally"], doc[0]["process"]), (False, name))

        r = self.karvo("network", "ports", "--json", "--role", "client", env={"PATH": FAKE_BIN})  # no ss
        doc = r.json()
        self.assertEqual(len(doc), 6)
        self.assertEqual((doc[0]["available_locally"], doc[0]["process"]), (False, None))

    def test_all_free(self):
        r = self.karvo("network", "ports", "-r", "client")
        self.assertTrue(r.stdout.endswith("(Health Check   ) - ✓ available\n\nSummary: 6 available, 0 in use\n\n"),
                        r.describe())


class PingTest(NetworkTestCase):
    def test_reply_and_port_80(self):
        port = self.listen("127.0.0.1")
        r = self.karvo("network", "ping", f"127.0.0.1:{port}")
        self.assert_status(r, 0)
        self.assertRegex(r.stdout, rf"^Pinging 127\.0\.0\.1:{port}\.\.\.\nReply from 127\.0\.0\.1:{port}: "
                                   r"time=\d+\.\d\dms\n$")
        self.add_addresses("10.0.0.1/32")
        self.listen("10.0.0.1", 80)
        r = self.karvo("network", "ping", "10.0.0.1")
        self.assertRegex(r.stdout, r"^Pinging 10\.0\.0\.1\.\.\.\nReply from 10\.0\.0\.1: time=\d+\.\d\dms\n$")
        port6 = self.listen("::1", family=socket.AF_INET6)
        self.assert_status(self.karvo("network", "ping", f"[::1]:{port6}"), 0)

    def test_failures(self):
        for address in ("::1", "localhost:22", "node.example"):
            r = self.karvo("network", "ping", address)
            self.assert_failure(r, "Network error: Invalid address: invalid socket address syntax")
            self.assertEqual(r.stdout, f"Pinging {address}...\n")
        self.assert_failure(self.karvo("network", "ping", "127.0.0.1:9"),
                            "Network error: Connection failed: Connection refused (os error 111)")

    def test_connection_that_never_completes(self):
        port = self.full_listener("127.0.0.1")
        start = time.monotonic()
        r = self.karvo("network", "ping", f"127.0.0.1:{port}")
        took = time.monotonic() - start
        self.assert_failure(r, "Network error: Connection timeout")
        self.assertGreaterEqual(took, 10)


if __name__ == "__main__":
    unittest.main()
