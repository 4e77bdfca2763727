#!/usr/bin/env python3
"""Stand-ins for what the diagnostics probe on the local host, for tests/e2e/test_diagnostics.py:
node REST interfaces and processes holding node ports. Run inside the test's own network
namespace (the ports are fixed); the servers start, the command runs, everything stops.

    diag_peers.py SPEC -- COMMAND [ARG...]

SPEC is JSON:
    {"http": {"3030": 200, "4030": "hang"},   an answer status per port, or "hang": the
                                               connection is accepted and never answered
     "listen": [4131],                        ports held by a plain listening socket
     "path": "/some/bin",                     PATH for the command (else the inherited one)
     "proxy": {"port": 3128, "log": "/f"}}    a forward proxy that answers 200 "777" to every
                                               request; the targets it was asked for are
                                               written to "log" as a JSON list at the end

The exit status, standard output and standard error are the command's.
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "lib"))
from http_support import ProxyStandIn  # noqa: E402


def http_server(port, status):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"12345" if status < 300 else b"unavailable"
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def silent_server(port):
    """Accepts connections and never answers; keeps them open until the end."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(16)
    held = []

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    return sock


def main(argv):
    sep = argv.index("--")
    spec = json.loads(argv[1])
    command = argv[sep + 1:]
    keep = []
    for port, answer in spec.get("http", {}).items():
        keep.append(silent_server(int(port)) if answer == "hang" else http_server(int(port), int(answer)))
    for port in spec.get("listen", []):
        sock = socket.socket()
        sock.bind(("127.0.0.1", port))
        sock.listen(4)
        keep.append(sock)
    proxy = None
    if "proxy" in spec:
        proxy = ProxyStandIn(body=b"777", port=spec["proxy"]["port"])
        proxy.__enter__()
    env = dict(os.environ)
    if "path" in spec:
        env["PATH"] = spec["path"]
    status = subprocess.call(command, env=env)
    if proxy is not None:
        proxy.__exit__(None, None, None)
        with open(spec["proxy"]["log"], "w") as f:
            json.dump(proxy.targets, f)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
