"""The fleet's SSH client against real OpenSSH servers on loopback, through tests/tools/ssh_driver:
key formats, host-key policy over the known-hosts file of a scratch HOME, names with several
addresses, connection failures and time-outs, and what far-side commands leave behind. OpenSSH's
own `ssh` is the reference wherever the two must agree.
"""

import base64
import ctypes
import fcntl
import json
import os
import random
import re
import select
import socket
import struct
import subprocess
import termios
import unittest

from harness import KARVO, KarvoTestCase, Netns, require_netns, require_sandbox
from sshd import FAR_LOGIN, Listener, SshWorld, bind_wrapper, free_port, hashed_name, known_hosts_name
from test_reliability_programs import MAX_RSS_KIB, run_measured

DRIVER = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "ssh_driver")


WORLD = None


def setUpModule():
    """One world of servers for the whole suite."""
    global WORLD
    WORLD = SshWorld.built(build_world)


def tearDownModule():
    WORLD.close()


def build_world(w):
    w.key = w.client_key("ed25519")
    w.formats = {
        "ed25519 OpenSSH": w.key,
        "ed25519 PKCS#8": w.pkcs8_ed25519_key("ed25519-pkcs8"),
        "ECDSA OpenSSH": w.client_key("ecdsa", "ecdsa"),
        "ECDSA SEC1": w.client_key("ecdsa-sec1", "ecdsa", key_format="PEM"),
        "ECDSA PKCS#8": w.client_key("ecdsa-pkcs8", "ecdsa", key_format="PKCS8"),
        "RSA OpenSSH": w.client_key("rsa", "rsa", bits=2048),
        "RSA PKCS#1": w.client_key("rsa-pkcs1", "rsa", bits=2048, key_format="PEM"),
        "RSA PKCS#8": w.client_key("rsa-pkcs8", "rsa", bits=2048, key_format="PKCS8"),
    }
    w.stranger = w.client_key("stranger")
    w.protected = {
        "OpenSSH": w.client_key("protected", passphrase="secret"),
        "PKCS#8": w.client_key("protected-pkcs8", "rsa", bits=2048, passphrase="secret", key_format="PKCS8"),
        "PKCS#1": w.client_key("protected-pkcs1", "rsa", bits=2048, passphrase="secret", key_format="PEM"),
    }
    w.main = w.server("main", authorized=list(w.formats.values()))
    w.ecdsa_only = w.server("ecdsa-only", host_key_types=("ecdsa",), authorized=[w.key])
    w.rsa_only = w.server("rsa-only", host_key_types=("rsa",), authorized=[w.key])
    w.ipv6 = w.server("ipv6", authorized=[w.key], host="::1")
    w.three = w.server("three", host_key_types=("ed25519", "ecdsa", "rsa"), authorized=[w.key])
    # Sessions as a login other than root's, whose commands sshd sends the signals asked for.
    w.far = w.server("far", authorized=[w.key], start=False)
    _, w.far.wrapper = w.far_login(w.far.home)
    w.far.start()
    # Answers every command with the contents of its folder's "out" file and the status in
    # "status": test_connection's verdict on answers that `echo ok` cannot give.
    w.scripted = w.server("scripted", authorized=[w.key], start=False)
    answer = os.path.join(w.scripted.dir, "answer")
    with open(answer, "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\ncat "{w.scripted.dir}/out"\nexit "$(cat "{w.scripted.dir}/status")"\n')
    os.chmod(answer, 0o755)
    w.scripted.options.append(f"ForceCommand {answer}")
    w.scripted.start()


class SshCase(KarvoTestCase):
    """The suite's servers, and a fresh scratch HOME (so a fresh known-hosts file) for every test."""

    def setUp(self):
        super().setUp()
        w = self.world = WORLD
        self.key, self.formats, self.stranger, self.protected = w.key, w.formats, w.stranger, w.protected
        self.server, self.ecdsa_only, self.rsa_only, self.ipv6 = w.main, w.ecdsa_only, w.rsa_only, w.ipv6
        self.three, self.far = w.three, w.far
        self.scripted = w.scripted

    # --- helpers ---------------------------------------------------------------------------------

    def trust(self, *lines):
        """Writes the known-hosts file of this test's HOME."""
        self.env.write(".ssh/known_hosts", "".join(line + "\n" for line in lines))

    def call(self, *args, **kwargs):
        r = self.env.run_command(self.driver_argv(*args, **kwargs))
        self.assert_status(r, 0)
        return r.json()

    # The connection time-out: a guard that a server which answers stays well within however loaded
    # the machine (forty handshakes at once, say); the tests that wait one out give their own.
    def driver_argv(self, server_or_port, command="echo ok", key=None, timeout=30, host=None, test=False,
                    parallel=None, user=None, limit=None):
        port = server_or_port if isinstance(server_or_port, int) else server_or_port.port
        if host is None:
            host = "127.0.0.1" if isinstance(server_or_port, int) else server_or_port.host
        argv = [DRIVER, "--port", str(port), "--user", user or self.world.user,
                "--key", key if isinstance(key, str) else (key or self.key).path, "--timeout", str(timeout)]
        if test:
            argv.append("--test")
        if parallel:
            argv += ["--parallel", str(parallel)]
        if limit is not None:
            argv += ["--limit", str(limit)]
        argv.append(host)
        if not test:
            argv.append(command)
        return argv

    def assert_output(self, got, stdout, stderr="", exit_code=0):
        self.assertEqual(got, {"stdout": stdout, "stderr": stderr, "exit_code": exit_code})

    def assert_error(self, got, kind, error):
        self.assertEqual(got, {"kind": kind, "error": error})


class KeysAndHostKeys(SshCase):
    def test_every_key_format_logs_in(self):
        self.trust(self.server.known_hosts_line())
        for name, key in self.formats.items():
            with self.subTest(name):
                self.assert_output(self.call(self.server, key=key), "ok\n")

    def test_host_key_types_plain_and_hashed(self):
        for server in (self.ecdsa_only, self.rsa_only, self.server):
            for hashed in (False, True):
                with self.subTest(server=server.name, hashed=hashed):
                    self.trust(server.known_hosts_line(hashed=hashed))
                    self.assertEqual(self.call(server, test=True), {"reachable": True})

    def test_lines_from_ssh_keyscan(self):
        for server in (self.server, self.ecdsa_only):
            for hashed in (False, True):
                with self.subTest(server=server.name, hashed=hashed):
                    self.trust(*server.keyscan(hashed=hashed))
                    self.assertEqual(self.call(server, test=True), {"reachable": True})

    def test_lines_as_ssh_reads_them(self):
        # A server with three key types, trusted by one line: what that line records is the type
        # to ask for, however the line is laid out. OpenSSH's verdict on each file is the reference.
        three = self.three
        name = known_hosts_name("127.0.0.1", three.port)
        known_hosts = os.path.join(self.env.home, ".ssh", "known_hosts")
        rsa_type, rsa_key = three.host_keys["rsa"].key_text.split()
        ecdsa_type, ecdsa_key = three.host_keys["ecdsa"].key_text.split()
        long_comment = "c" * 9000
        another_host = f"[other.example]:2222 {self.server.host_keys['ed25519'].key_text} {long_comment}"
        cases = [
            ("RSA with tabs", [f"{name}\t{rsa_type}\t{rsa_key}"], None),
            ("RSA after a 9000-character line", [another_host, f"{name} {rsa_type} {rsa_key}"], None),
            ("RSA with a 9000-character comment", [f"{name} {rsa_type} {rsa_key} {long_comment}"], None),
            ("ECDSA with tabs", [f"{name}\t\t{ecdsa_type}\t{ecdsa_key}\t"], None),
            ("hashed RSA", [three.known_hosts_line("rsa", hashed=True)], None),
            ("a changed RSA key", [f"{name} {self.rsa_only.host_keys['rsa'].key_text}"],
             f"Connection failed: host key for {name} does not match the known-hosts file {known_hosts}"),
            ("no entry", [self.server.known_hosts_line()],
             f"Connection failed: {name} is not in the known-hosts file {known_hosts}"),
        ]
        for label, lines, error in cases:
            with self.subTest(label):
                self.trust(*lines)
                opens = Opens(self, os.path.join(self.env.home, ".ssh", "known_hosts"))
                ref = subprocess.run(three.ssh_argv(self.key, known_hosts, "echo ok"), capture_output=True,
                                     text=True, stdin=subprocess.DEVNULL, timeout=30)
                self.assertEqual(ref.returncode, 0 if error is None else 255, ref.stderr)
                if error is None:
                    self.assert_output(self.call(three), "ok\n")
                else:
                    self.assert_error(self.call(three), "ConnectionFailed", error)

    def test_ipv6_literal(self):
        self.trust(self.ipv6.known_hosts_line())
        self.assert_output(self.call(self.ipv6, "echo v6"), "v6\n")

    def test_refused_host_keys_run_nothing(self):
        marker = os.path.join(self.env.root, "marker")
        name = known_hosts_name("127.0.0.1", self.server.port)
        other = self.ecdsa_only.known_hosts_line(name=name)  # another host's key under this name
        known_hosts = os.path.join(self.env.home, ".ssh", "known_hosts")
        cases = [
            ("no entry", [self.ecdsa_only.known_hosts_line()],
             f"Connection failed: {name} is not in the known-hosts file {known_hosts}"),
            ("port 22 entry for another port", [self.server.known_hosts_line(name="127.0.0.1")],
             f"Connection failed: {name} is not in the known-hosts file {known_hosts}"),
            ("changed key", [other],
             f"Connection failed: host key for {name} does not match the known-hosts file {known_hosts}"),
            ("revoked, whatever other lines say", [self.server.known_hosts_line(),
                                                   self.server.known_hosts_line(marker="@revoked")],
             f"Connection failed: host key for {name} is revoked in {known_hosts}"),
            ("excluded by !", [self.server.known_hosts_line(name=f"[127.0.0.*]:{self.server.port},!{name}")],
             f"Connection failed: {name} is not in the known-hosts file {known_hosts}"),
            ("a CA line is no host entry", [self.server.known_hosts_line(marker="@cert-authority")],
             f"Connection failed: {name} is not in the known-hosts file {known_hosts}"),
        ]
        for label, lines, error in cases:
            with self.subTest(label):
                self.trust(*lines)
                opens = Opens(self, os.path.join(self.env.home, ".ssh", "known_hosts"))
                self.assert_error(self.call(self.server, f"touch {marker}"), "ConnectionFailed", error)
                self.assertFalse(os.path.exists(marker))

    def test_known_hosts_that_cannot_be_read_refuses(self):
        known_hosts = os.path.join(self.env.home, ".ssh", "known_hosts")
        os.makedirs(known_hosts)
        self.assert_error(self.call(self.server), "ConnectionFailed",
                          f"Connection failed: cannot read the known-hosts file {known_hosts}: "
                          "Is a directory (os error 21)")

    def test_key_changed_between_runs(self):
        server = self.world.server("rekeyed", authorized=[self.key])
        self.addCleanup(server.stop)
        self.trust(server.known_hosts_line())
        self.assert_output(self.call(server), "ok\n")
        server.restart(new_host_keys=True)
        marker = os.path.join(self.env.root, "ran")
        got = self.call(server, f"touch {marker}")
        self.assertEqual(got["kind"], "ConnectionFailed")
        self.assertIn("does not match the known-hosts file", got["error"])
        self.assertFalse(os.path.exists(marker))

    def test_hashed_names_match_ssh_keygen(self):
        # The test helper must hash as OpenSSH does, or the hashed cases prove nothing.
        path = self.env.write("plain_known_hosts", self.server.known_hosts_line() + "\n")
        subprocess.run(["ssh-keygen", "-H", "-f", path], check=True, capture_output=True)
        with open(path, encoding="ascii") as f:
            hashed = f.read().split()[0]
        salt = base64.b64decode(hashed.split("|")[2])
        self.assertEqual(hashed_name(known_hosts_name("127.0.0.1", self.server.port), salt), hashed)

    def test_the_file_is_never_written(self):
        self.trust(self.ecdsa_only.known_hosts_line())
        before = self.env.read(".ssh/known_hosts")
        self.assertEqual(self.call(self.server)["kind"], "ConnectionFailed")
        self.assertEqual(self.env.read(".ssh/known_hosts"), before)


class ConnectionFailures(SshCase):
    def test_failures_and_time_outs(self):
        self.trust(self.server.known_hosts_line())
        closed = free_port()
        with Listener() as silent, Listener(banner=b"SSH-2.0-OpenSSH_9.2\r\n") as stalling:
            cases = [
                ("closed port", dict(server_or_port=closed), "ConnectionFailed", None),
                ("silent listener", dict(server_or_port=silent.port, timeout=1), "Timeout", "Timeout"),
                ("banner, then nothing", dict(server_or_port=stalling.port, timeout=1), "Timeout", "Timeout"),
                ("unauthorised key", dict(server_or_port=self.server, key=self.stranger),
                 "AuthenticationFailed", "Authentication failed: Public key rejected"),
                ("unknown user", dict(server_or_port=self.server, user="karvo-nobody"),
                 "AuthenticationFailed", "Authentication failed: Public key rejected"),
            ]
            for label, kwargs, kind, error in cases:
                with self.subTest(label):
                    got = self.call(**kwargs)
                    self.assertEqual(got["kind"], kind, got)
                    if error is not None:
                        self.assertEqual(got["error"], error)

    def test_nothing_connects_before_the_key_is_good(self):
        self.trust(self.server.known_hosts_line())
        missing = os.path.join(self.env.root, "no-such-key")
        not_utf8 = self.env.write("bad-key", b"\xff\xfe")
        cases = [
            ("time-out 0", dict(timeout=0), "Timeout"),
            ("limit 0", dict(limit=0), "Command execution failed: echo ok did not finish within 0 s and was stopped"),
            ("missing key", dict(key=missing),
             "Key loading failed: Failed to read key file: No such file or directory (os error 2)"),
            ("'~' is not expanded", dict(key="~/.ssh/id_ed25519"),
             "Key loading failed: Failed to read key file: No such file or directory (os error 2)"),
            ("not UTF-8", dict(key=not_utf8),
             "Key loading failed: Failed to read key file: stream did not contain valid UTF-8"),
            ("not a key", dict(key=self.key.path + ".pub"),
             "Key loading failed: Failed to decode key: not an unencrypted OpenSSH, PKCS#8 or PKCS#1 private key"),
            *((f"protected {name}", dict(key=key),
               "Key loading failed: Failed to decode key: the key is protected by a passphrase")
              for name, key in self.protected.items()),
        ]
        with Listener() as counting:
            for label, kwargs, error in cases:
                with self.subTest(label):
                    got = self.call(counting.port, **kwargs)
                    self.assertEqual(got["error"], error)
            self.assertEqual(counting.accepted, 0)

    def test_a_protected_key_never_prompts_on_the_terminal(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen(
            [DRIVER, "--port", str(free_port()), "--key", self.protected["OpenSSH"].path, "127.0.0.1", "true"],
            stdin=slave, stdout=subprocess.PIPE, stderr=slave, start_new_session=True,
            preexec_fn=take_terminal, env=self.env.environ())
        os.close(slave)
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(json.loads(out)["kind"], "KeyLoadingFailed")

    def test_huge_time_out_means_no_limit(self):
        self.trust(self.server.known_hosts_line())
        self.assert_output(self.call(self.server, timeout=2**64 - 1), "ok\n")


class Addresses(SshCase):
    """A name with several addresses: a hosts file bound over /etc/hosts (and a name service of
    files alone, so that nothing is asked of the network) in a mount namespace of the client's own.
    Each address is tried in turn; OpenSSH's `ssh` reaches the same."""

    def in_namespace(self, hosts, argv, name_server=None):
        """`argv` with `hosts` as the hosts file; names it lacks are asked of `name_server` (an
        address on port 53), or of nobody."""
        hosts_file = self.env.write("hosts", hosts)
        binds = [(hosts_file, "/etc/hosts")]
        if name_server:
            binds.append((self.env.write("resolv.conf", f"nameserver {name_server}\noptions timeout:30 attempts:1\n"),
                          "/etc/resolv.conf"))
        services = "files dns" if name_server else "files"
        binds.append((self.env.write("nsswitch.conf", f"hosts: {services}\n"), "/etc/nsswitch.conf"))
        return self.env.run_command(bind_wrapper(*binds) + argv)

    def test_each_address_in_turn(self):
        require_sandbox()
        refused = free_on_both()
        known_hosts = os.path.join(self.env.home, ".ssh", "known_hosts")
        cases = [
            ("::1 first, the server on 127.0.0.1", "::1 dual\n127.0.0.1 dual\n", self.server, None),
            ("127.0.0.1 first, the server on ::1", "127.0.0.1 dual\n::1 dual\n", self.ipv6, None),
            ("both refused", "::1 dual\n127.0.0.1 dual\n", refused, "Connection failed: Connection refused"),
        ]
        for label, hosts, target, error in cases:
            with self.subTest(label):
                port = target if isinstance(target, int) else target.port
                if error is None:
                    self.trust(target.known_hosts_line(name=known_hosts_name("dual", port)))
                    ref = self.in_namespace(hosts, target.ssh_argv(self.key, known_hosts, "echo ok", host="dual"))
                    self.assertEqual((ref.status, ref.stdout), (0, "ok\n"), ref.describe())
                r = self.in_namespace(hosts, self.driver_argv(port, "echo ok", host="dual"))
                self.assert_status(r, 0)
                if error is None:
                    self.assert_output(r.json(), "ok\n")
                else:
                    self.assert_error(r.json(), "ConnectionFailed", error)

    def test_a_name_that_does_not_resolve(self):
        require_sandbox()
        r = self.in_namespace("127.0.0.1 dual\n", self.driver_argv(self.server.port, host="nowhere.invalid"))
        self.assert_status(r, 0)
        # As libssh worded it when it resolved names itself.
        self.assert_error(r.json(), "ConnectionFailed",
                          "Connection failed: Failed to resolve hostname nowhere.invalid (Name or service not known)")


    def test_a_name_server_that_never_answers(self):
        require_sandbox()
        # Asked for the name, it answers nothing: the resolver would wait 30 s for it, the
        # connection phase has 2.
        with silent_name_server() as address:
            r = self.in_namespace("127.0.0.1 dual\n", self.driver_argv(self.server.port, host="nameless.test", timeout=2),
                                  name_server=address)
        self.assert_status(r, 0)
        self.assert_error(r.json(), "Timeout", "Timeout")


class silent_name_server:
    """A UDP socket on port 53 of a loopback address of its own that answers nothing (what it is
    asked stays queued)."""

    def __enter__(self):
        for _ in range(20):
            address = f"127.53.{random.randrange(1, 255)}.{random.randrange(1, 255)}"
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.sock.bind((address, 53))
                return address
            except OSError:
                self.sock.close()
        raise RuntimeError("no loopback address with port 53 free")

    def __exit__(self, *_):
        self.sock.close()


def free_on_both():
    """A port that nothing listens on, on 127.0.0.1 or on ::1."""
    while True:
        port = free_port()
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", port))
            return port
        except OSError:
            continue


class Linking(unittest.TestCase):
    def test_karvo_loads_neither_libssh_nor_libcrypto_at_start(self):
        r = subprocess.run(["ldd", KARVO], capture_output=True, text=True, check=True)
        self.assertNotIn("libssh", r.stdout)
        self.assertNotIn("libcrypto", r.stdout)


class FarSideNews:
    """What a command on the far login's side tells of its own end, as it happens: each line a
    command writes into a FIFO in that login's home, read here as it comes. Whether a command was
    sent TERM is known once it has ended, however long the signal took to arrive."""

    def __init__(self, case, folder):
        self.path = os.path.join(folder, "news")
        if os.path.lexists(self.path):
            os.remove(self.path)
        os.mkfifo(self.path)
        os.chmod(self.path, 0o666)
        # Held open for writing too: a far-side writer never waits for this reader, and the end of
        # one writer is no end of the stream.
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        case.addCleanup(os.remove, self.path)
        case.addCleanup(os.close, self.fd)

    def telling(self, command):
        """`command` in a shell that writes TERM when sent that signal, then END as it exits, however
        it exits. Its own report of a job killed by TERM ("Terminated") may meet a session already
        gone: the SIGPIPE of that write is caught, or it would end the shell before its trap."""
        return (f"trap 'echo TERM >{self.path}; exit 143' TERM; trap 'exit 129' HUP; trap : PIPE; "
                f"trap 'echo END >{self.path}' EXIT; {command}")

    def until_end(self, guard=120):
        """The lines written up to END. `guard` only ends a wait for a command that never ends."""
        lines, pending = [], b""
        while "END" not in lines:
            if not select.select([self.fd], [], [], guard)[0]:
                raise AssertionError(f"the far-side command did not end; it wrote {lines}")
            *done, pending = (pending + os.read(self.fd, 4096)).split(b"\n")
            lines += [line.decode() for line in done]
        return lines


class FarSideCommands(SshCase):
    def setUp(self):
        super().setUp()
        self.trust(self.server.known_hosts_line(), self.scripted.known_hosts_line(), self.far.known_hosts_line())

    def test_outputs_and_exit_statuses(self):
        big = 300 * 1024
        cases = [
            ("exit 3", "exit 3", "", "", 3),
            ("both streams", "echo out; echo err >&2; echo more", "out\nmore\n", "err\n", 0),
            ("invalid UTF-8", r"printf 'a\377b'", "a\ufffdb", "", 0),
            ("status after output", "echo ok; exit 3", "ok\n", "", 3),
            ("killed by a signal", "kill -9 $$", "", "", 255),
            ("slow command past the connection time-out", "sleep 3; echo done", "done\n", "", 0),
        ]
        # A connection time-out of seconds: the handshake ends well within it however loaded the machine.
        for label, command, stdout, stderr, code in cases:
            with self.subTest(label):
                self.assert_output(self.call(self.server, command, timeout=2), stdout, stderr, code)
        with self.subTest("300 KB, then exit 5"):
            got = self.call(self.server, f"head -c {big} /dev/zero | tr '\\0' x; exit 5")
            self.assertEqual((len(got["stdout"]), set(got["stdout"]), got["exit_code"]), (big, {"x"}, 5))

    def test_same_answer_as_openssh(self):
        # OpenSSH's own client (given no input) is the reference for what a command leaves behind;
        # a command that reads meets the end of its input at once, the operator's and karvo's own.
        known_hosts = os.path.join(self.env.home, ".ssh", "known_hosts")
        reading = ('read x; echo "[$x] $?"', "cat; echo done")
        for command in ("echo out; echo err >&2; exit 7", "printf 'no newline'", "kill -TERM $$", *reading):
            ref = subprocess.run(self.server.ssh_argv(self.key, known_hosts, command), capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL, timeout=30)
            for limit in (None, 30) if command in reading else (None,):
                with self.subTest(command, query=limit is not None):
                    self.assert_output(self.call(self.server, command, limit=limit), ref.stdout, ref.stderr,
                                       ref.returncode)

    def test_a_limit_after_the_connection_phase(self):
        news = FarSideNews(self, self.far.home)
        # Without a TERM its sleep still ends, so nothing outlives the suite.
        slow = news.telling("sleep 20 & wait")
        self.assert_error(self.call(self.far, slow, timeout=2, limit=3, user=FAR_LOGIN), "CommandFailed",
                          f"Command execution failed: {slow} did not finish within 3 s and was stopped")
        self.assertIn("TERM", news.until_end(), "the command was sent no TERM")
        cases = [
            ("within the limit", "sleep 1; echo out; echo err >&2; exit 3", 30, ("out\n", "err\n", 3)),
            ("2^63 s is no limit", "sleep 1; echo done", 2**63, ("done\n", "", 0)),
        ]
        for label, command, limit, want in cases:
            with self.subTest(label):
                self.assert_output(self.call(self.server, command, limit=limit), *want)

    def test_a_query_past_the_cap_ends_the_call(self):
        # Neither stream alone passes the cap: both together do, as the process runner counts them.
        # karvo's own queries have a limit; the operator's commands keep all they print (see
        # test_fleet_ops).
        news = FarSideNews(self, self.far.home)
        flood = news.telling("head -c 40M /dev/zero >&2; head -c 40M /dev/zero")
        m = run_measured(self.env, self.driver_argv(self.far, flood, limit=600, user=FAR_LOGIN))
        self.assert_status(m.result, 0)
        got = m.result.json()
        self.assertEqual((got.get("kind"), got.get("error")),
                         ("CommandFailed", f"Command execution failed: {flood}: output larger than 64 MiB"))
        self.assertLess(m.max_rss_kib, MAX_RSS_KIB)
        # Told to stop as at the limit, before the session went: a dropped session alone ends the
        # command too, but without a TERM.
        self.assertIn("TERM", news.until_end(), "the far side was sent no signal")

    def test_many_sessions_at_once(self):
        got = self.call(self.server, "echo $$", parallel=40)
        self.assertEqual(len(got), 40)
        self.assertTrue(all(g["exit_code"] == 0 for g in got), got)
        self.assertEqual(len({g["stdout"] for g in got}), 40)

    def test_connection_test_verdicts(self):
        cases = [("ok\n", 0, True), ("  ok \n\n", 0, True), ("OK\n", 0, False), ("ok\n", 1, False),
                 ("okay\n", 0, False)]
        for out, status, reachable in cases:
            with self.subTest(out=out, status=status):
                with open(os.path.join(self.scripted.dir, "out"), "w", encoding="utf-8") as f:
                    f.write(out)
                with open(os.path.join(self.scripted.dir, "status"), "w", encoding="utf-8") as f:
                    f.write(f"{status}\n")
                self.assertEqual(self.call(self.scripted, test=True), {"reachable": reachable})
        with self.subTest("unreachable"):
            self.assertEqual(self.call(free_port(), test=True), {"reachable": False})


class Opens:
    """Counts the opens of a file from now on (inotify). Alike events next to each other merge, so
    opens at the same moment may count once; but an open after a close counts again, and a file
    opened in turn (by the three sessions of a node, say) counts at least two."""

    IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10
    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, case, path):
        self.fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        case.addCleanup(os.close, self.fd)
        if self._libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN | self.IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")

    def count(self):
        opens = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return opens
            while data:
                _wd, mask, _cookie, size = struct.unpack_from("iIII", data)
                opens += bool(mask & self.IN_OPEN)
                data = data[16 + size:]


class ManyAddresses(SshCase):
    """One sshd that serves every node: it listens on 0.0.0.0 in a network namespace of the test's
    own, where that is every loopback address (127.0.x.y, one per node, so each node is a name of
    its own in the known-hosts file) and nothing else. Its far side answers health and status."""

    def setUp(self):
        super().setUp()
        require_netns()
        self.ns = Netns()
        self.addCleanup(self.ns.close)
        # Every node's sessions at once are more unauthenticated connections than the default
        # MaxStartups lets in.
        with self.ns.entered():
            self.many = self.world.server("many", authorized=[self.key], host="0.0.0.0", wrapper=self.ns.argv([]),
                                          options=["MaxStartups 2000"])
        self.addCleanup(self.many.stop)
        farside = os.path.join(self.many.bin, "karvo")
        with open(farside, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\ncase \"$*\" in\n"
                    "    'health --json') echo '{\"healthy\": true}' ;;\n"
                    "    'status --json') echo '{\"block_height\": 7}' ;;\n"
                    "esac\n")
        os.chmod(farside, 0o755)

    def host(self, i):
        return f"127.0.{i // 200}.{i % 200 + 1}"

    def name(self, i):
        return known_hosts_name(self.host(i), self.many.port)

    def write_fleet(self, count):
        nodes = "".join(f'[[nodes]]\nid = "n{i:03d}"\nhost = "{self.host(i)}"\nport = {self.many.port}\n\n'
                        for i in range(count))
        self.env.write(".config/karvo/fleet.toml", f'name = "large"\n\n[ssh]\nuser = "{self.world.user}"\n'
                                                   f'key_path = "{self.key.path}"\n\n{nodes}')


class LargeKnownHostsFile(ManyAddresses):
    """`fleet status` over a known-hosts file as years of `HashKnownHosts yes` leave it: 20 000
    lines, 400 nodes, the default time-out. A few nodes meet the reader's other rules in the same
    file (a revoked key, a changed key, a CA line only, a negated pattern); every other node is
    healthy and none runs out of time. The run reads the file once, whatever its nodes and
    sessions. The same file unhashed beside it."""

    NODES = 400
    LINES = 20000

    def file_lines(self, hashed):
        """The known-hosts lines, and per node what its probe meets: None (healthy) or the refusal."""
        key = self.many.host_keys["ed25519"].key_text
        other = self.server.host_keys["ed25519"].key_text
        known = os.path.join(self.env.home, ".ssh", "known_hosts")
        written = hashed_name if hashed else (lambda n: n)
        lines = {i: f"{written(self.name(i))} {key}" for i in range(self.NODES)}
        want = dict.fromkeys(range(self.NODES))
        revoked, changed, ca_only, by_pattern, negated = 0, 1, 2, 395, 396
        extra = [f"@revoked {written(self.name(revoked))} {key}"]
        want[revoked] = f"host key for {self.name(revoked)} is revoked in {known}"
        lines[changed] = f"{written(self.name(changed))} {other}"
        want[changed] = f"host key for {self.name(changed)} does not match the known-hosts file {known}"
        lines[ca_only] = f"@cert-authority {written(self.name(ca_only))} {key}"
        want[ca_only] = f"{self.name(ca_only)} is not in the known-hosts file {known}"
        # A pattern stays as it is written in a hashed file too: it serves 127.0.1.190-199 but one.
        del lines[by_pattern], lines[negated]
        assert (self.host(by_pattern), self.host(negated)) == ("127.0.1.196", "127.0.1.197")
        extra.append(f"[127.0.1.19?]:{self.many.port},!{self.name(negated)} {key}")
        want[negated] = f"{self.name(negated)} is not in the known-hosts file {known}"
        out = list(lines.values()) + extra
        # The rest: other hosts, spread among the nodes' lines.
        rng = random.Random(85)
        for j in range(self.LINES - len(out)):
            out.insert(rng.randrange(len(out) + 1), f"{written(f'host-{j}.fleet.example')} {other}")
        return out, want

    def test_every_node_answers_within_the_default_limit(self):
        for hashed in (True, False):
            with self.subTest(hashed=hashed):
                lines, want = self.file_lines(hashed)
                self.assertEqual(len(lines), self.LINES)
                self.trust(*lines)
                opens = Opens(self, os.path.join(self.env.home, ".ssh", "known_hosts"))
                self.write_fleet(self.NODES)
                r = self.env.run("-v", "fleet", "status", "--json", netns=self.ns, timeout=300, env={"NO_COLOR": "1"})
                self.assert_status(r, 0)
                self.assertEqual(opens.count(), 1)
                got = r.json()
                states = [(n["node_id"], n["state"]) for n in got["nodes"]]
                self.assertEqual(states, [(f"n{i:03d}", "healthy" if w is None else "unreachable")
                                          for i, w in want.items()])
                self.assertEqual(sorted(r.stderr.splitlines()),
                                 sorted(f"DEBUG Node n{i:03d} unreachable: Connection failed: {w}"
                                        for i, w in want.items() if w is not None))



class AddressSpaceLimits(ManyAddresses):
    """A host that gives karvo less address space than a fleet run would use (`prlimit --as`): 40
    nodes, a known-hosts file of 20 000 lines, hashed or plain. With a margin over what the run
    needs (some 50 MB: the libraries, a small stack per node, the index) every node answers; well
    below it each node's failure says that memory ran out, and the report stands. No row ends as an
    internal fault, an abort or a crash (101, 134, 139), and none runs past its guard."""

    NODES = 40
    LINES = 20000
    ENOUGH = 120_000_000
    TOO_LITTLE = 26_000_000

    def file_lines(self, hashed):
        key = self.many.host_keys["ed25519"].key_text
        other = self.server.host_keys["ed25519"].key_text
        written = hashed_name if hashed else (lambda n: n)
        out = [f"{written(self.name(i))} {key}" for i in range(self.NODES)]
        rng = random.Random(91)
        for j in range(self.LINES - len(out)):
            out.insert(rng.randrange(len(out) + 1), f"{written(f'host-{j}.fleet.example')} {other}")
        return out

    def test_status_and_exec_under_an_address_space_limit(self):
        ids = [f"n{i:03d}" for i in range(self.NODES)]
        self.write_fleet(self.NODES)
        for hashed in (True, False):
            self.trust(*self.file_lines(hashed))
            for args in (["fleet", "status", "--json"], ["fleet", "exec", "--parallel", "--json", "true"]):
                for limit in (self.ENOUGH, self.TOO_LITTLE):
                    with self.subTest(hashed=hashed, command=args[1], limit=limit):
                        r = self.env.run_command(["prlimit", f"--as={limit}", "--", KARVO, "-v", *args],
                                                 netns=self.ns, timeout=30, env={"NO_COLOR": "1"})
                        self.assertIn(r.status, (0, 1), r.describe())
                        if limit == self.ENOUGH:
                            self.assert_status(r, 0)
                            self.assertEqual(r.stderr, "")
                            self.assertEqual(self.answered(r, args[1]), dict.fromkeys(ids))
                        elif r.status == 1 and not r.stdout:
                            # The run itself ran out, outside any node: the one line that says so.
                            self.assertIn("out of memory", r.stderr, r.describe())
                        else:
                            # The fleet's usual ending: status 0, exec 1 for its failed nodes.
                            self.assert_status(r, 0 if args[1] == "status" else 1)
                            why = self.answered(r, args[1])
                            self.assertEqual(sorted(why), ids)
                            for node_id, reason in why.items():
                                self.assertRegex(reason or "", "(?i)memory", f"{node_id}\n{r.describe()}")

    @staticmethod
    def answered(r, command):
        """Per node id: None where it answered, else why not (its record's error, or for a node that
        status found unreachable its DEBUG line, which the record does not keep)."""
        if command == "exec":
            return {g["node_id"]: None if g["success"] else (g["error"] or g["stderr"]) for g in r.json()}
        logged = dict(re.findall(r"^DEBUG Node (n\d+) unreachable: (.*)$", r.stderr, re.M))
        return {n["node_id"]: None if n["state"] == "healthy" else
                (logged.get(n["node_id"], n["error"]) if n["error"] == "Cannot connect to node" else n["error"])
                for n in r.json()["nodes"]}


if __name__ == "__main__":
    unittest.main()
