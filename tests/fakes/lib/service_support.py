"""Shared pieces of the service suites: node configurations, units of the stateful systemctl fake,
and real loopback peers for the health probes (an HTTP server, closed ports, a full backlog).

    from service_support import ServiceCase
"""

import http.server
import json
import os
import select
import socket
import sys
import threading
import time

from harness import FAKES, KarvoTestCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
import service_systemctl as units  # noqa: E402

SYSTEMCTL_HANDLER = f'#!/bin/sh\nexec /usr/bin/python3 {FAKES}/lib/service_systemctl.py "$@"\n'
DISK_SH = os.path.join(FAKES, "lib", "service_disk.sh")

PORT_KEYS = ("rest_lunor", "rest_varek", "p2p_lunor", "p2p_varek", "bft", "prover", "vistrel", "tindle")


def unit_name(node_id):
    return f"karvo-{node_id}.service"


def config_toml(nodes):
    """config.toml for `nodes`: (id, enabled, {port key: port}) tuples, in this order."""
    out = ['[general]', 'version = "0.1.0"', '', '[components]', '']
    for node_id, enabled, ports in nodes:
        out += ['[[nodes.instances]]', f'id = {json.dumps(node_id)}', 'role = "validator"',
                'network = "testnet"', f'enabled = {"true" if enabled else "false"}', '',
                '[nodes.instances.ports]']
        out += [f"{k} = {ports[k]}" for k in PORT_KEYS if k in ports]
        out += ['', '[nodes.instances.keys]', f'path = "/var/lib/karvo/{node_id}/keys"', '']
    return "\n".join(out)


def ordered(text):
    """JSON read by Python's own parser with member order and the number texts kept as they are."""
    return json.loads(text, object_pairs_hook=list, parse_float=lambda s: ("float", s),
                      parse_int=lambda s: ("int", s))


class ServiceCase(KarvoTestCase):
    """A test with the stateful systemctl answering and every unit process ended afterwards."""

    def setUp(self):
        super().setUp()
        self.env.handler("systemctl", SYSTEMCTL_HANDLER)
        self.addCleanup(units.kill_all, self.env.scenario)

    def configure(self, *nodes):
        self.env.write(".karvo/config.toml", config_toml(nodes))

    def unit(self, node_id, **state):
        """A unit in the given state; an active one runs a real process that started `up_secs` ago."""
        up_secs = state.pop("up_secs", None)
        if state.get("ActiveState") == "active" and "MainPID" not in state:
            state["MainPID"] = units.spawn_process(self.env.scenario, state.get("run_seconds", units.MAX_RUN_SECONDS))
            if up_secs is not None:
                state["ActiveEnterTimestamp"] = units.systemd_timestamp(time.time() - up_secs)
        units.write_unit(self.env.scenario, unit_name(node_id), **state)
        return units.read_unit(self.env.scenario, unit_name(node_id))

    def unit_state(self, node_id):
        return units.read_unit(self.env.scenario, unit_name(node_id))

    def systemctl_calls(self):
        """The calls of systemctl, without the program name."""
        return [c[1:] for c in self.env.calls("systemctl")]


# --- loopback peers --------------------------------------------------------------------------------

class HttpPeer:
    """An HTTP server on 127.0.0.1 answering every request with `code`; stops when the block ends."""

    def __init__(self, code):
        answer = code

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.server.paths.append(self.path)
                self.send_response(answer)
                if 300 <= answer < 400:
                    self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.paths = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()

    @property
    def paths(self):
        return self.server.paths


class TcpPeer:
    """A TCP listener on 127.0.0.1 that nobody accepts on; with full=True its accept queue is filled,
    so a further connect never completes."""

    def __init__(self, full=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        if full:
            self._fill()

    def _fill(self):
        for _ in range(64):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            self.clients.append(c)
            if c.connect_ex(("127.0.0.1", self.port)) == 0:
                continue
            _, writable, _ = select.select([], [c], [], 0.3)
            if not writable:
                return
        raise AssertionError("the accept queue never filled")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for c in self.clients:
            c.close()
        self.sock.close()


def closed_port():
    """A loopback port that nothing listens on."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
