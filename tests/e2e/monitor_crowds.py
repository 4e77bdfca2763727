"""Crowds of hostile clients of the metrics endpoint, each run by a thread of its own (the
end-to-end rows of test_monitor.py and bench/monitor use them alike).

- `DripClients(port, count)`: keep-alive clients that are never idle and never slow. Each sends the
  first byte of its next request right after each answer and the rest 0.8 s later; with
  comeback=True one that the server closes connects again at once, as an attacker who wants to keep
  its places does. With ahead=True each sends its request whole with the first byte of the next
  behind it ("GET …\r\n\r\nG"), and the rest `delay` later: the "front" client (one, connected
  first, 0.8 s) and the "far" crowd (512, 20 ms after each answer, as a distant peer's round trip).
- `FloodClients(port, rate)`: `rate` new connections a second, each held open, silent, until the
  server closes it.
- `IdleClients(port, count)`: keep-alive clients that each ask once and then stay idle; one that the
  server closes stays away.

Both talk to 127.0.0.1:port; `entered`, a network namespace's `entered` (harness.Netns), makes
their sockets there. Nothing here measures the server: the counters only show what the crowd did.

    with DripClients(port, 528, comeback=True, entered=ns.entered) as drip:
        drip.ready.wait(30)
"""

import contextlib
import errno
import heapq
import resource
import selectors
import socket
import threading
import time

FIRST = b"G"
REST = b"ET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
DRIP_DELAY = 0.8


def _more_descriptors(wanted):
    """Raises the descriptor limit towards `wanted`; returns the limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        soft = min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


def _connect(port):
    """A non-blocking socket whose connect is under way."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def _answers_in(pending):
    """How many whole responses `pending` (a bytearray) begins with; removes them from it."""
    done = 0
    while True:
        end = pending.find(b"\r\n\r\n")
        if end < 0:
            return done
        head = bytes(pending[:end]).lower()
        at = head.find(b"content-length: ")
        length = int(head[at + 16:].split(b"\r\n", 1)[0]) if at >= 0 else 0
        if len(pending) < end + 4 + length:
            return done
        del pending[:end + 4 + length]
        done += 1


class _Crowd:
    """The loop both crowds share: a selector, a heap of timed steps, a thread, a stop."""

    def __init__(self, entered):
        self.entered = entered or contextlib.nullcontext
        self.ready = threading.Event()  # set once the crowd has made its first connections
        self.sel = selectors.DefaultSelector()
        self.timers = []  # (when, sequence, step)
        self.ended = 0  # connections the server closed that the crowd only held
        self.sequence = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def later(self, delay, step):
        self.sequence += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.sequence, step))

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        with self.entered():  # the sockets, those made again included, are the namespace's
            self._loop()

    def _loop(self):
        self.begin()
        self.ready.set()
        while not self.stopping.is_set():
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()
            wait = self.tick(now)
            if self.timers:
                wait = min(wait, max(0.0, self.timers[0][0] - time.monotonic()))
            for key, _ in self.sel.select(timeout=wait):
                key.data(key.fileobj)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

    def begin(self):
        pass

    def tick(self, now):
        """Work of the loop's own; returns how long the loop may wait for sockets."""
        return 0.1

    def _take(self, s):
        """Reads what came on `s`, a connection the crowd only holds: whether something came. One the
        server closed is dropped and counted in `ended`."""
        try:
            if s.recv(65536):
                return True
        except BlockingIOError:
            return False
        except OSError:
            pass
        self.sel.unregister(s)
        s.close()
        self.ended += 1
        return False

    def close(self):
        self.stopping.set()
        self.thread.join(30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.close()


class DripClients(_Crowd):
    def __init__(self, port, count=528, comeback=True, entered=None, ahead=False, delay=DRIP_DELAY):
        super().__init__(entered)
        self.port, self.count, self.comeback = port, count, comeback
        self.ahead, self.delay = ahead, delay
        self.answers = 0       # whole answers taken
        self.reconnects = 0    # connections the server closed (and made again)
        # socket: [slot, bytes received that make no whole answer yet, bytes not yet sent]
        self.pending = {}
        _more_descriptors(count + 256)

    def begin(self):
        for slot in range(self.count):
            self._open(slot)

    def _open(self, slot):
        s = _connect(self.port)
        self.pending[s] = [slot, bytearray(), b""]
        self.sel.register(s, selectors.EVENT_READ, self._readable)
        if self.ahead:
            self._send(s, FIRST + REST + FIRST)
        else:
            self._drip(s)

    def _drip(self, s):
        """The first byte at once, the rest later: the connection is never idle on the server. Ahead,
        the first byte went with the request answered: the rest later, and the next one's first."""
        if self.ahead:
            self.later(self.delay, lambda: self._send(s, REST + FIRST))
            return
        self._send(s, FIRST)
        self.later(self.delay, lambda: self._send(s, REST))

    def _send(self, s, data):
        held = self.pending.get(s)
        if held is None:
            return
        data = held[2] + data  # what could not go while the connect was under way goes first
        try:
            sent = s.send(data)
        except OSError as e:
            if isinstance(e, BlockingIOError) or e.errno == errno.ENOTCONN:
                sent = 0
            else:
                return self._lost(s)
        held[2] = data[sent:]

    def _readable(self, s):
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            return self._lost(s)
        pending = self.pending[s][1]
        pending += data
        got = _answers_in(pending)
        if got:
            self.answers += got
            self._drip(s)

    def summary(self):
        return (f"{self.count} {'ahead' if self.ahead else 'drip'} clients: {self.answers} answers, "
                f"{self.reconnects} connections closed by the server")

    def _lost(self, s):
        held = self.pending.pop(s, None)
        if held is None:
            return
        self.sel.unregister(s)
        s.close()
        self.reconnects += 1
        if self.comeback and not self.stopping.is_set():
            self._open(held[0])


class FloodClients(_Crowd):
    def __init__(self, port, rate=2000, entered=None):
        super().__init__(entered)
        self.port, self.rate = port, rate
        self.opened = 0
        self.failed = 0     # connections not made: the process's descriptors ran short
        self.started = None
        # Room kept for the rest of the process (a test's own clients): a server that does not keep
        # up makes the connections pile up here.
        self.most_open = _more_descriptors(65536) - 1024

    def tick(self, now):
        if self.started is None:
            self.started = now
        due = int((now - self.started) * self.rate) - self.opened - self.failed
        for _ in range(max(0, due)):
            try:
                if self.opened - self.ended >= self.most_open:
                    raise OSError(errno.EMFILE, "the flood holds its share of descriptors")
                s = _connect(self.port)
            except OSError:
                self.failed += 1
                continue
            self.opened += 1
            self.sel.register(s, selectors.EVENT_READ, self._readable)
        return 1 / self.rate

    def summary(self):
        return (f"{self.opened} connections opened, {self.ended} closed by the server, "
                f"{self.failed} not made")

    def _readable(self, s):
        self._take(s)


class IdleClients(_Crowd):
    def __init__(self, port, count=511, entered=None):
        super().__init__(entered)
        self.port, self.count = port, count
        self.answers = 0
        _more_descriptors(count + 256)

    def begin(self):
        for _ in range(self.count):
            s = _connect(self.port)
            self.sel.register(s, selectors.EVENT_READ, self._readable)
            self.later(0.05, lambda s=s: self._ask(s))

    def _ask(self, s):
        try:
            s.send(FIRST + REST)
        except OSError:
            pass

    def _readable(self, s):
        if self._take(s):
            self.answers += 1

    def summary(self):
        return f"{self.count} idle clients: {self.answers} answers, {self.ended} closed by the server"
