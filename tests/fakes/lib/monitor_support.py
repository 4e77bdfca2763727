"""Shared pieces of the monitoring suites: `karvo monitor start` run in the background on a free
loopback port, raw HTTP over sockets, and a real Prometheus scraping on loopback.

    from monitor_support import MonitorServer, Prometheus, free_port

    with MonitorServer(env) as server:
        status, headers, body = server.get("/metrics")
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from harness import KARVO

# Only guards against a hang; nothing here measures time.
START_GUARD = 30


def free_port():
    """A TCP port nothing listens on right now (the system's choice, released at once)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, interval=0.05):
    """Calls `predicate` until it returns something true; returns that, or None after `timeout`."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


def http_request(port, raw, timeout=10):
    """Sends `raw` bytes to 127.0.0.1:port and reads until the server closes; returns the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


def split_responses(data, heads=()):
    """The responses in a byte stream, each (status, {lower-case header: value}, body), bodies by
    their Content-Length; the responses whose indices are in `heads` answer HEAD and have none."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete response: {data!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if len(out) in heads else int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:length]))
        data = rest[length:]
    return out


class MonitorServer:
    """`karvo monitor start -p <free port>` in the Env, running until the block ends. With
    wait=True (the default) the block starts once /health answers."""

    def __init__(self, env, *args, port=None, extra_env=None, wait=True):
        self.env = env
        self.port = port or free_port()
        self.argv = [KARVO, "monitor", "start", "-p", str(self.port), *args]
        self.extra_env = extra_env
        self.wait = wait
        self.proc = None
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
                                     env=self.env.environ(self.extra_env), cwd=self.env.home, start_new_session=True)
        if self.wait and not wait_for(self._answers, START_GUARD):
            output = self.output()
            self.__exit__()
            raise AssertionError(f"monitor start never answered:\n{output}")
        return self

    def __exit__(self, *_):
        self.stop()
        self._out.close()
        self._err.close()

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"monitor start ended with status {self.proc.returncode}:\n{self.output()}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        """Ends karvo as Ctrl+C would and waits for it."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def stdout(self):
        self._out.seek(0)
        return self._out.read().decode("utf-8", errors="replace")

    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode("utf-8", errors="replace")

    def output(self):
        return f"--- stdout ---\n{self.stdout()}--- stderr ---\n{self.stderr()}"

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, headers=None):
        """One request on a connection of its own: (status, {lower-case header: value}, body)."""
        lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        raw = http_request(self.port, ("\r\n".join(lines) + "\r\n\r\n").encode())
        (response,) = split_responses(raw, heads={0} if method == "HEAD" else ())
        return response

    def get(self, path):
        return self.request("GET", path)

    def metric(self, name):
        """The value of the sample `name` in the current exposition, as text."""
        _, _, body = self.get("/metrics")
        for line in body.decode().splitlines():
            if line.startswith(name + "{"):
                return line.rsplit(" ", 1)[1]
        raise AssertionError(f"no sample {name} in:\n{body.decode()}")


class Prometheus:
    """A real Prometheus on loopback scraping `targets` (host:port) every `interval` seconds (each
    scrape given as long), its storage in a temporary folder; stopped and removed when the block
    ends."""

    BINARY = shutil.which("prometheus") or "/usr/bin/prometheus"

    def __init__(self, targets, interval=1):
        self.targets = targets
        self.interval = interval
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="karvo-prometheus-")
        self.proc = None

    @classmethod
    def available(cls):
        return os.access(cls.BINARY, os.X_OK)

    def __enter__(self):
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {self.interval}s\n  scrape_timeout: {self.interval}s\n"
                    "  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: karvo\n    static_configs:\n"
                    f"      - targets: {json.dumps(self.targets)}\n")
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen(
            [self.BINARY, f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_for(self._ready, START_GUARD, interval=0.2):
            self.__exit__()
            raise AssertionError("prometheus never became ready")
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus ended with status {self.proc.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def __exit__(self, *_):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def query(self, expr):
        """The result vector of an instant query (a list of {"metric": …, "value": [t, "v"]})."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        if answer.get("status") != "success":
            raise AssertionError(f"query {expr!r} failed: {answer}")
        return answer["data"]["result"]
