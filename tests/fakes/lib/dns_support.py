"""A name server of the test's own for the system's resolver (glibc's, which reads resolv.conf), on
a loopback address of a network namespace of the test's: silent (it reads every query and answers
none), or answering every name with 127.0.0.1 after a while.

    with ns.entered():
        server = NameServer(answer_after=None)      # silent; answer_after=1: answers after 1 s
    server.__enter__()
    argv = [*resolving_through(server, folder), KARVO, "network", "external-ip"]
    env.run_command(argv, sandbox=True, netns=ns)   # resolv.conf names only this server

The resolver is told to give it RESOLVER_TIMEOUT seconds, once (`timeout:30 attempts:1`, the
longest a single try may last), so that a look-up it leaves unanswered holds its caller that long.
"""

import os
import select
import socket
import struct
import threading

ADDRESS = "127.0.0.53"
RESOLVER_TIMEOUT = 30
# A run that ends within this has not waited for the resolver's time-out: a guard for runs whose own
# limits are a few seconds, which no machine, however slow, brings near it.
WELL_INSIDE = 20
# Binds the file over /etc/resolv.conf inside the sandbox, then runs the command.
HOST_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host.sh")

_TYPE_A = 1


class NameServer:
    """UDP port 53 of ADDRESS. `questions`: (name, type) of every query, in the order they came."""

    def __init__(self, answer_after=None, address=ADDRESS):
        self.address = address
        self.answer_after = answer_after
        self.questions = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((address, 53))
        self._wake_r, self._wake_w = os.pipe()
        self._timers = []
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        os.write(self._wake_w, b"x")
        self._thread.join()
        for timer in self._timers:
            timer.cancel()
            timer.join()
        self._sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)

    def _serve(self):
        while self._wake_r not in select.select([self._sock, self._wake_r], [], [])[0]:
            query, peer = self._sock.recvfrom(4096)
            name, qtype, question_end = _question(query)
            self.questions.append((name, qtype))
            if self.answer_after is not None:
                timer = threading.Timer(self.answer_after, self._answer, (query, question_end, qtype, peer))
                self._timers.append(timer)
                timer.start()

    def _answer(self, query, question_end, qtype, peer):
        # The query's id and question; 127.0.0.1 for an A record, no record (and no error) otherwise.
        record = b""
        if qtype == _TYPE_A:
            record = b"\xc0\x0c" + struct.pack("!HHIH", _TYPE_A, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        recursion_desired = struct.unpack("!H", query[2:4])[0] & 0x0100
        header = query[:2] + struct.pack("!HHHHH", 0x8080 | recursion_desired, 1, 1 if record else 0, 0, 0)
        try:
            self._sock.sendto(header + query[12:question_end] + record, peer)
        except OSError:
            pass  # closed meanwhile: the test is over


def _question(query):
    """The name and type of a query's one question, and where the question ends."""
    labels, at = [], 12
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels), qtype, at + 5


def resolving_through(server, folder):
    """The argv prefix that runs a command in the sandbox with a resolv.conf naming only `server`
    (written into `folder`); the command must run with sandbox=True."""
    conf = os.path.join(folder, "resolv.conf")
    with open(conf, "w", encoding="ascii") as f:
        f.write(f"nameserver {server.address}\noptions timeout:{RESOLVER_TIMEOUT} attempts:1\n")
    return [HOST_SH, "--bind", conf, "/etc/resolv.conf", "--"]
