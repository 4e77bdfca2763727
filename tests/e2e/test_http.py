"""The HTTP client layer against real loopback peers: methods and headers, redirects, statuses and
streaming, time-outs, TLS with a CA of our own, and proxies from the environment.

A small driver (tests/tools/http_driver) sends one request through the layer and prints the outcome
as JSON.
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

from harness import FAKES, KARVO, Env, Netns, require_netns, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from dns_support import WELL_INSIDE, NameServer, resolving_through  # noqa: E402
from http_support import ProxyStandIn, Route, RoutedServer, make_certificates  # noqa: E402
from service_support import closed_port  # noqa: E402

DRIVER = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "http_driver")
# Only a guard against a hang; nothing here measures time.
HANG_GUARD = 60


def driver_env(extra=None):
    """A clean environment: no proxy or CA variables unless a test sets them."""
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir(), "LANG": "C.UTF-8"}
    env.update(extra or {})
    return env


def fetch(*args, env=None, netns=None):
    """Runs the driver (in the Netns `netns`, when given); returns (exit status, parsed JSON)."""
    argv = [DRIVER, *args]
    if netns is not None:
        argv = netns.argv(argv)
    proc = subprocess.run(argv, capture_output=True, env=driver_env(env), timeout=HANG_GUARD)
    try:
        return proc.returncode, json.loads(proc.stdout)
    except json.JSONDecodeError:
        raise AssertionError(f"status {proc.returncode}, not JSON: {proc.stdout!r} {proc.stderr!r}") from None


def redirect_chain(length):
    """/hop/<length> -> /hop/<length-1> -> ... -> /hop/0, which answers 200."""
    routes = {f"/hop/{n}": Route(redirect=f"/hop/{n - 1}") for n in range(1, length + 1)}
    routes["/hop/0"] = Route(body=b"arrived")
    return routes


@unittest.skipUnless(os.access(DRIVER, os.X_OK), f"http driver not built (looked for {DRIVER})")
class HttpLayerTest(unittest.TestCase):
    maxDiff = None

    def server(self, routes, tls=None):
        s = RoutedServer(routes, tls=tls)
        s.__enter__()
        self.addCleanup(s.__exit__)
        return s

    def test_methods_send_only_what_they_are_asked_to(self):
        s = self.server({"/x": Route(body=b"payload")})
        cases = [
            # args, method, body received, body answered
            ([], "GET", b"", "payload"),
            (["--method", "HEAD"], "HEAD", b"", ""),
            (["--method", "POST"], "POST", b"", "payload"),
            (["--method", "POST", "--body", "a=1"], "POST", b"a=1", "payload"),
        ]
        for args, method, sent, answered in cases:
            with self.subTest(args=args):
                s.requests.clear()
                status, out = fetch(*args, s.url("/x"))
                self.assertEqual((status, out["status_line"], out["body"]), (0, "200 OK", answered))
                (req,) = s.requests
                self.assertEqual((req.method, req.body), (method, sent))
                names = {k.lower() for k in req.headers}
                # No user agent, no compression and no form type that nobody asked for.
                self.assertFalse(names & {"user-agent", "accept-encoding", "content-type", "expect"}, req.headers)
                if method == "POST":
                    self.assertEqual(req.headers["Content-Length"], str(len(sent)))

    def test_user_agent_only_when_given(self):
        s = self.server({"/x": Route()})
        fetch("--user-agent", "karvo", s.url("/x"))
        fetch(s.url("/x"))
        self.assertEqual([r.headers.get("User-Agent") for r in s.requests], ["karvo", None])

    def test_redirects_are_followed_up_to_the_limit(self):
        s = self.server({**redirect_chain(11), "/ftp": Route(redirect="ftp://127.0.0.1/x"),
                         "/file": Route(redirect="file:///etc/passwd")})
        status, out = fetch(s.url("/hop/10"))
        self.assertEqual((status, out["status"], out["body"], out["url"]), (0, 200, "arrived", s.url("/hop/0")))

        status, out = fetch(s.url("/hop/11"))
        self.assertEqual((status, out["error"]), (1, "TooManyRedirects"), out)
        self.assertIn("Maximum (10) redirects followed", out["message"])

        status, out = fetch("--max-redirects", "0", s.url("/hop/1"))
        self.assertEqual((status, out["status_line"], out["headers"]["Location"]), (0, "302 Found", "/hop/0"))

        for path in ("/ftp", "/file"):
            with self.subTest(path=path):
                status, out = fetch(s.url(path))
                self.assertEqual((status, out["error"]), (1, "InvalidUrl"), out)
        status, out = fetch("ftp://127.0.0.1/x")
        self.assertEqual((status, out["error"]), (1, "InvalidUrl"), out)

    def test_statuses_and_what_reaches_a_sink(self):
        data = os.urandom(300_000)
        s = self.server({
            "/missing": Route(status=404, body=b"error page"),
            "/odd": Route(status=599, body=b"?"),
            "/teapot": Route(status=418),
            "/data": Route(body=data),
            "/empty": Route(),
        })
        self.assertEqual(fetch(s.url("/missing"))[1]["body"], "error page")
        status, out = fetch("--stream", s.url("/missing"))
        # The status comes first: an error page never reaches the sink.
        self.assertEqual((status, out["status_line"], out["body"]), (0, "404 Not Found", ""))
        self.assertEqual(fetch(s.url("/odd"))[1]["status_line"], "599 <unknown status code>")
        self.assertEqual(fetch(s.url("/teapot"))[1]["status_line"], "418 I'm a teapot")

        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "download")
            status, out = fetch("--to-file", target, s.url("/data"))
            self.assertEqual((status, out["size"], out["sha256"]), (0, len(data), hashlib.sha256(data).hexdigest()))
            with open(target, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)

            status, out = fetch("--to-file", target + ".empty", s.url("/empty"))
            self.assertEqual((out["size"], out["sha256"], os.path.getsize(target + ".empty")),
                             (0, hashlib.sha256(b"").hexdigest(), 0))

            status, out = fetch("--to-file", target + ".404", s.url("/missing"))
            self.assertEqual((status, out["status"], out["sha256"]), (0, 404, ""))
            self.assertFalse(os.path.exists(target + ".404"))

            # A symbolic link where the download goes is not followed.
            os.symlink(os.path.join(d, "elsewhere"), target + ".link")
            status, out = fetch("--to-file", target + ".link", s.url("/data"))
            self.assertEqual(status, 3, out)
            self.assertIn("os error 40", out["io_error"])
            self.assertFalse(os.path.exists(os.path.join(d, "elsewhere")))

    def test_an_exception_of_the_sink_ends_the_transfer_unchanged(self):
        s = self.server({"/data": Route(body=b"x" * 100_000)})
        status, out = fetch("--sink-throws", s.url("/data"))
        self.assertEqual((status, out), (3, {"io_error": "sink refused the data"}))

    def test_no_request_waits_for_ever(self):
        s = self.server({"/stall": Route(body=b"x" * 1000, stall_after=10)})
        status, out = fetch("--stall-s", "1", s.url("/stall"))
        self.assertEqual((status, out["error"]), (1, "Timeout"), out)
        self.assertIn("Operation too slow", out["message"])

        status, out = fetch("--total-ms", "500", s.url("/stall"))
        self.assertEqual((status, out["error"]), (1, "Timeout"), out)
        self.assertIn("timed out after", out["message"])

        status, out = fetch(f"http://127.0.0.1:{closed_port()}/x")
        self.assertEqual((status, out["error"]), (1, "Connect"), out)
        self.assertTrue(out["display"].startswith("HTTP request error: Failed to connect to 127.0.0.1 port"), out)

    def test_bodies_end_at_their_bound_and_downloads_at_their_time(self):
        s = self.server({
            "/endless": Route(endless=True),
            "/terabyte": Route(endless=True, length=1 << 40),
            "/exact": Route(body=b"x" * 1000),
            "/drip": Route(body=b"x" * 1000, drip_secs=0.05),
        })
        too_large = lambda n: {"error": "TooLarge", "message": f"the answer is larger than {n} bytes",  # noqa: E731
                               "display": f"HTTP request error: the answer is larger than {n} bytes"}
        # Read whole: the bound of the client; a body of exactly the bound is whole.
        for path in ("/endless", "/terabyte"):
            status, out = fetch("--max-body", "1000", s.url(path))
            self.assertEqual((status, {k: out[k] for k in ("error", "message", "display")}), (1, too_large(1000)))
        self.assertEqual(fetch("--max-body", "1000", s.url("/exact"))[1]["body"], "x" * 1000)
        self.assertEqual(fetch("--max-body", "999", s.url("/exact"))[1]["error"], "TooLarge")
        # Streamed: the sink gets the bytes up to the request's bound, and the first byte past ends it.
        for path in ("/endless", "/terabyte"):
            status, out = fetch("--stream", "--max-bytes", "5000", s.url(path))
            self.assertEqual((status, out["error"], out["received"]), (1, "TooLarge", 5000), out)
        status, out = fetch("--stream", "--max-bytes", "1000", s.url("/exact"))
        self.assertEqual((status, len(out["body"])), (0, 1000))
        with tempfile.TemporaryDirectory() as d:
            status, out = fetch("--to-file", os.path.join(d, "f"), "--max-bytes", "999", s.url("/exact"))
            self.assertEqual((status, out["error"]), (1, "TooLarge"))
        # A peer that drips a byte at a time, never silent for long, is stopped at the time bound.
        for mode in ((), ("--stream",)):
            status, out = fetch(*mode, "--max-time-ms", "500", s.url("/drip"))
            self.assertEqual((status, out["error"]), (1, "Timeout"), out)

    def test_tls_trusts_only_the_configured_store_and_checks_the_name(self):
        with tempfile.TemporaryDirectory() as d:
            certs = make_certificates(d)
            good = self.server({"/x": Route(body=b"secret")}, tls=certs["good"])
            other = self.server({"/x": Route(body=b"secret")}, tls=certs["other"])
            ca_dir = os.path.join(d, "store")
            os.mkdir(ca_dir)
            os.link(certs["ca"], os.path.join(ca_dir, "ca.pem"))
            subprocess.run(["openssl", "rehash", ca_dir], check=True, capture_output=True)

            status, out = fetch(good.url("/x"), env={"SSL_CERT_FILE": certs["ca"]})
            self.assertEqual((status, out.get("body")), (0, "secret"), out)
            status, out = fetch(good.url("/x", host="localhost"), env={"SSL_CERT_DIR": ca_dir})
            self.assertEqual((status, out.get("body")), (0, "secret"), out)

            # The system store does not know our CA; a trusted certificate for another name fails.
            for url, env in ((good.url("/x"), {}), (other.url("/x"), {"SSL_CERT_FILE": certs["ca"]})):
                with self.subTest(url=url, env=env):
                    status, out = fetch(url, env=env)
                    self.assertEqual((status, out.get("error")), (1, "Tls"), out)

    def test_proxies_come_from_the_environment_but_this_host_goes_direct(self):
        """No proxy reaches this host's loopback: a request to it goes direct under any proxy
        variable, and the proxy is asked nothing; any other host, a redirect from this host to one
        included, goes through the proxy, also where no_proxy names other hosts."""
        require_netns()
        ns = Netns()
        self.addCleanup(ns.close)
        routes = {"/x": Route(body=b"direct"), "/away": Route(redirect="http://192.0.2.1/x")}
        with ns.entered():
            proxy = ProxyStandIn()
            servers = {host: RoutedServer(routes, host=host) for host in ("127.0.0.1", "127.9.9.9")}
            try:
                servers["::1"] = RoutedServer(routes, host="::1")
            except OSError as e:
                no_v6 = f"no ::1 in the namespace: {e}"
        for peer in (proxy, *servers.values()):
            peer.__enter__()
            self.addCleanup(peer.__exit__)
        v4 = servers["127.0.0.1"]
        direct = [("127.0.0.1", v4.url("/x")), ("127.9.9.9", servers["127.9.9.9"].url("/x", host="127.9.9.9")),
                  ("localhost", v4.url("/x", host="localhost")), ("::1", None)]
        if "::1" in servers:
            direct[-1] = ("::1", servers["::1"].url("/x", host="[::1]"))
        elsewhere = [("an address elsewhere", "http://192.0.2.1/x", "http://192.0.2.1/x"),
                     ("a name elsewhere", "http://karvo-site.invalid/x", "http://karvo-site.invalid/x"),
                     ("this host's redirect elsewhere", v4.url("/away"), "http://192.0.2.1/x")]
        for variable in ("http_proxy", "ALL_PROXY"):
            for rule in ({}, {"no_proxy": "localhost"}):
                env = {variable: proxy.url, **rule}
                for label, url in direct:
                    with self.subTest(variable=variable, rule=rule, host=label):
                        if url is None:
                            self.skipTest(no_v6)
                        status, out = fetch(url, env=env, netns=ns)
                        self.assertEqual((status, out.get("body")), (0, "direct"), out)
                for label, url, target in elsewhere:
                    with self.subTest(variable=variable, rule=rule, host=label):
                        status, out = fetch(url, env=env, netns=ns)
                        self.assertEqual((status, out.get("body")), (0, f"via proxy: {target}"), out)
        # Only the requests to elsewhere reached it: three for each of the four environments.
        self.assertEqual(proxy.targets, [target for _, _, target in elsewhere] * 4)
        self.assertEqual(v4.paths().count("/away"), 4)


@unittest.skipUnless(os.access(DRIVER, os.X_OK), f"http driver not built (looked for {DRIVER})")
class ResolverTest(unittest.TestCase):
    """A host name looked up by the system's resolver, which asks a name server of the test's own:
    a request ends at its limit, the look-up's time included, whatever the resolver does."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        require_netns()

    def test_a_request_by_name_ends_at_its_limit(self):
        ns = Netns()
        self.addCleanup(ns.close)
        with ns.entered():
            silent = NameServer()
            late = NameServer(answer_after=1, address="127.0.0.54")
            site = RoutedServer({"/x": Route(body=b"by name")})
        for peer in (silent, late, site):
            peer.__enter__()
            self.addCleanup(peer.__exit__)
        env = Env(system_paths=("/etc/karvo",))
        self.addCleanup(env.close)
        url = f"http://karvo-site.invalid:{site.port}/x"
        cases = [
            ("silent, within the whole request's limit", silent, ["--total-ms", "1000"], "Timeout"),
            ("silent, within the connection's limit", silent, ["--connect-ms", "1000"], "Timeout"),
            ("an answer after a second", late, ["--total-ms", "5000"], "by name"),
        ]
        for label, name_server, limit, want in cases:
            with self.subTest(label):
                asked = len(name_server.questions)
                r = env.run_command([*resolving_through(name_server, env.root), DRIVER, *limit, url],
                                    sandbox=True, netns=ns, timeout=WELL_INSIDE)
                out = json.loads(r.stdout or "{}")
                self.assertEqual(out.get("error", out.get("body")), want, r.describe())
                self.assertIn(("karvo-site.invalid", 1), name_server.questions[asked:])
        self.assertEqual(len(site.requests), 1)


@unittest.skipUnless(os.access(DRIVER, os.X_OK), f"http driver not built (looked for {DRIVER})")
class MissingLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_a_missing_libcurl_is_an_http_error_naming_it(self):
        # Inside the sandbox /usr is an overlay: the library can be removed for this run only.
        script = 'rm -f /usr/lib/x86_64-linux-gnu/libcurl.so.4* && exec "$0" "$@"'
        with Env(system_paths=("/etc/karvo",)) as env:
            r = env.run_command(["/bin/sh", "-c", script, DRIVER, "http://127.0.0.1:1/"], sandbox=True)
        self.assertEqual(r.status, 1, r.describe())
        out = json.loads(r.stdout)
        self.assertEqual(out["error"], "Load")
        self.assertTrue(out["display"].startswith("HTTP request error: cannot load libcurl.so.4: "), out)


if __name__ == "__main__":
    unittest.main()
