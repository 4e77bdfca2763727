"""Loopback HTTP peers for the suites of the HTTP client layer and of the installation: a routed
server that records every request, a forward-proxy stand-in, and a certificate authority made with
the real openssl.

    from http_support import RoutedServer, Route, make_certificates

    with RoutedServer({"/latest": Route(body=b"1.2.3\\n")}) as server:
        ... server.url("/latest") ... server.requests ...
"""

import dataclasses
import http.server
import os
import socket
import ssl
import subprocess
import threading
import time


@dataclasses.dataclass
class Route:
    """One answer: status, body and headers; `redirect` sends a 302 to that location; `stall_after`
    sends that many body bytes of a longer announced body and then nothing for `stall_secs`."""
    status: int = 200
    body: bytes = b""
    headers: dict = dataclasses.field(default_factory=dict)
    redirect: str = None
    stall_after: int = None
    stall_secs: float = 120
    file: str = None  # the body is this file, sent in pieces
    hang: bool = False  # the request is read and never answered (until the client hangs up)
    drop: bool = False  # the connection is closed without an answer
    endless: bool = False  # the body is sent again and again until the client hangs up
    length: int = None  # the Content-Length announced in place of the body's own (endless: none)
    drip_secs: float = None  # the body is sent a byte at a time, this long apart


@dataclasses.dataclass
class Recorded:
    method: str
    target: str
    headers: dict
    body: bytes


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k: v for k, v in self.headers.items()}
        self.server.requests.append(Recorded(self.command, self.path, headers, body))
        route = self.server.route_for(self.path)
        if route is None:
            route = Route(status=404, body=b"no such route\n")
        if route.hang:
            self._sleep_until_gone(route.stall_secs)
            self.close_connection = True
            return
        if route.drop:
            self.close_connection = True
            return
        if route.redirect is not None:
            self.send_response(302)
            self.send_header("Location", route.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        payload = route.body
        size = os.path.getsize(route.file) if route.file else len(payload)
        if route.length is not None:
            size = route.length
        self.send_response(route.status)
        for k, v in route.headers.items():
            self.send_header(k, v)
        if route.endless and route.length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        if route.endless:
            self._send_until_gone(payload or b"x" * 65536)
            return
        if route.drip_secs is not None:
            self._drip(payload, route.drip_secs)
            return
        if route.stall_after is not None:
            self.wfile.write(payload[:route.stall_after])
            self.wfile.flush()
            self._sleep_until_gone(route.stall_secs)
            self.close_connection = True
            return
        if route.file:
            with open(route.file, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    self.wfile.write(piece)
        else:
            self.wfile.write(payload)

    def _send_until_gone(self, piece):
        self.close_connection = True
        try:
            while not self.server.stopping:
                self.wfile.write(piece)
        except OSError:
            pass

    def _drip(self, payload, secs):
        self.close_connection = True
        try:
            for i in range(len(payload)):
                if self.server.stopping:
                    return
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(secs)
        except OSError:
            pass

    def _sleep_until_gone(self, secs):
        """Waits without sending, ending early once the client has hung up."""
        deadline = time.monotonic() + secs
        self.connection.settimeout(0.2)
        # A TLS socket cannot peek; what a client sends while it waits is not needed anyway.
        flags = 0 if isinstance(self.connection, ssl.SSLSocket) else socket.MSG_PEEK
        while time.monotonic() < deadline and not self.server.stopping:
            try:
                if self.connection.recv(1, flags) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    do_GET = do_HEAD = do_POST = _answer

    def log_message(self, *_):
        pass


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up early (an aborted download, a time-out) is what the tests want.
        pass


class _QuietServer6(_QuietServer):
    address_family = socket.AF_INET6


class _Running:
    """A server of ours served on a daemon thread while the block runs."""

    def _serve(self, server):
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.server.stopping = True
        self.server.shutdown()
        self.server.server_close()


class RoutedServer(_Running):
    """An HTTP server on 127.0.0.1 (HTTPS with `tls=(certfile, keyfile)`) answering from `routes`
    (path, without query, -> Route); unknown paths get 404. Routes may be changed while it runs.
    `host` and `port` choose another listening address ("::1" among them; port 0: the kernel's
    choice)."""

    def __init__(self, routes=None, tls=None, host="127.0.0.1", port=0):
        self.routes = dict(routes or {})
        self._serve((_QuietServer6 if ":" in host else _QuietServer)((host, port), _Handler))
        self.server.requests = []
        self.server.stopping = False
        self.server.route_for = lambda target: self.routes.get(target.split("?", 1)[0])
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"

    def url(self, path="", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    @property
    def requests(self):
        return self.server.requests

    def paths(self):
        return [r.target for r in self.server.requests]


class _ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.server.targets.append(self.path)
        body = self.server.body if self.server.body is not None else f"via proxy: {self.path}".encode()
        self.send_response(self.server.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_HEAD = do_POST = _answer

    def log_message(self, *_):
        pass


class ProxyStandIn(_Running):
    """A forward proxy that answers every GET, HEAD and POST itself, with `status` and `body` (else
    "via proxy: " and the target), and records the request targets (absolute URLs when a client
    uses it as its proxy). A CONNECT gets 501: nothing is tunnelled. `port` 0: the kernel's choice."""

    def __init__(self, status=200, body=None, port=0):
        self._serve(_QuietServer(("127.0.0.1", port), _ProxyHandler))
        self.server.targets = []
        self.server.status = status
        self.server.body = body
        self.server.stopping = False
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    @property
    def targets(self):
        return self.server.targets


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


# The one name of the "other" certificate of make_certificates.
OTHER_NAME = "elsewhere.invalid"


def make_certificates(directory):
    """A CA and two server certificates it signs, made by openssl: one for 127.0.0.1 and localhost,
    one for OTHER_NAME only. Returns a dict of paths: ca, good=(cert, key), other=(cert, key)."""
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=karvo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", p("ca.key"), "-out", p("ca.pem"))
    certs = {"ca": p("ca.pem")}
    for name, san in (("good", "IP:127.0.0.1,DNS:localhost"), ("other", f"DNS:{OTHER_NAME}")):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                 "-subj", f"/CN={name}", "-addext", f"subjectAltName={san}",
                 "-addext", "basicConstraints=CA:FALSE",
                 "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-keyout", p(f"{name}.key"), "-out", p(f"{name}.pem"))
        certs[name] = (p(f"{name}.pem"), p(f"{name}.key"))
    return certs
