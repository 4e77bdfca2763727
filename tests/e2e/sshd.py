"""Real OpenSSH peers on loopback for end-to-end suites: /usr/sbin/sshd on free 127.0.0.1 ports,
each with host keys of its own, started once per suite and stopped by its pid; plus the keys,
known-hosts lines and misbehaving listeners the tests need around them.

    from sshd import SshWorld

    class MySuite(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.world = SshWorld()                         # scratch folder, login user, client keys
            cls.addClassCleanup(cls.world.close)           # stops every server it started
            cls.key = cls.world.client_key("id")           # ed25519; ClientKey(path, public)
            cls.server = cls.world.server("a", authorized=[cls.key])
        def test_x(self):
            known_hosts_text = self.server.known_hosts_line()   # "[127.0.0.1]:PORT ssh-ed25519 AAAA..."

Every session on a server runs the login user's shell with HOME set to the server's far-side home
and PATH to its far-side bin folder before /usr/bin:/bin (sshd's SetEnv), so no start-up file of
the real user is read; put programs for the far side into `server.bin` (or `world.bin`, shared by
every server of the world; it holds a `sudo` that refuses, so no session reaches the host's own). Options beyond the defaults go in through `options` (sshd_config lines,
such as "ForceCommand /path/wrapper"; one whose keyword the defaults hold, "MaxStartups 1000", replaces them); `wrapper` is an argv prefix that sshd runs under (such as
an `unshare --mount` that binds another folder over a path first: `bind_wrapper`, and
`SshWorld.far_login` for a login other than root's). A `Relay` in front of a server holds a
connection on arrival until the test releases it: a far side that stalls in the handshake.
"""

import base64
import hashlib
import hmac
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"

# The login of SshWorld.far_login.
FAR_LOGIN = "karvo-far"

# sshd refuses to start without its privilege-separation folder, which systemd makes at boot.
PRIVSEP_DIR = "/run/sshd"


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on right now (the kernel's pick for port 0)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def keygen(path, key_type="ed25519", bits=None, passphrase="", key_format=None, comment="karvo-test"):
    """Writes a key pair with ssh-keygen; returns the public line ("type base64 comment").

    key_format: None (OpenSSH), "PKCS8" or "PEM" (PKCS#1 for RSA, SEC1 for ECDSA).
    """
    argv = [SSH_KEYGEN, "-q", "-t", key_type, "-N", passphrase, "-C", comment, "-f", path]
    if bits:
        argv += ["-b", str(bits)]
    if key_format:
        argv += ["-m", key_format]
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, capture_output=True)
    with open(path + ".pub", encoding="ascii") as f:
        return f.read().strip()


def openssl_ed25519_key(path):
    """Writes an Ed25519 key in the PKCS#8 PEM form, which ssh-keygen cannot write (it always
    writes Ed25519 keys in the OpenSSH form), with openssl; returns the OpenSSH public line."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    os.chmod(path, 0o600)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         stdin=subprocess.DEVNULL, capture_output=True).stdout
    raw = der[-32:]  # SubjectPublicKeyInfo of Ed25519: a fixed prefix, then the 32-byte key

    def string(b):
        return len(b).to_bytes(4, "big") + b

    return "ssh-ed25519 " + base64.b64encode(string(b"ssh-ed25519") + string(raw)).decode() + " karvo-test"


def known_hosts_name(host, port):
    """The name a known-hosts line uses: the host for port 22, "[host]:port" otherwise."""
    return host if port == 22 else f"[{host}]:{port}"


def hashed_name(name, salt=None):
    """The name as `ssh-keygen -H` writes it: |1|base64(salt)|base64(HMAC-SHA1(salt, name))."""
    salt = salt if salt is not None else os.urandom(20)
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    return f"|1|{base64.b64encode(salt).decode()}|{base64.b64encode(digest).decode()}"


def bind_wrapper(*pairs):
    """An argv prefix that runs sshd in a mount namespace of its own with each (source, target) of
    `pairs` bound over its target first; nothing of it reaches the host."""
    binds = " ".join(f'mount --bind "${i * 2 + 1}" "${i * 2 + 2}";' for i in range(len(pairs)))
    flat = [p for pair in pairs for p in pair]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
            f'{binds} shift {len(flat)}; exec "$@"', "sh", *flat]


class ClientKey:
    """A login key: its private file and its public line."""

    def __init__(self, path, public):
        self.path = path
        self.public = public


class HostKey:
    def __init__(self, key_type, path, public):
        self.type = key_type  # as ssh-keygen names it: ed25519, ecdsa, rsa
        self.path = path
        self.public = public  # "ssh-ed25519 AAAA... comment"

    @property
    def key_text(self):
        """The key as a known-hosts line holds it: "<type name> <base64>"."""
        return " ".join(self.public.split()[:2])


class Sshd:
    """One sshd on its own port. Built by SshWorld.server(); start() and stop() by hand for restarts."""

    def __init__(self, world, name, host_key_types, authorized, options, host, wrapper=()):
        self.world = world
        self.wrapper = list(wrapper)
        self.name = name
        self.host = host
        self.dir = os.path.join(world.root, "servers", name)
        self.home = os.path.join(self.dir, "home")  # the far side's HOME
        self.bin = os.path.join(self.dir, "bin")  # first on the far side's PATH
        for d in (self.home, self.bin):
            os.makedirs(d, exist_ok=True)
        self.host_key_types = tuple(host_key_types)
        self.options = list(options)
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        with open(self.authorized_keys, "w", encoding="ascii") as f:
            f.writelines(k.public + "\n" for k in authorized)
        self.log = os.path.join(self.dir, "sshd.log")
        self.config = os.path.join(self.dir, "sshd_config")
        self.port = None
        self.proc = None
        self.host_keys = {}
        self.new_host_keys()

    # --- host keys and known-hosts lines -------------------------------------------------------

    def new_host_keys(self):
        """Makes fresh host keys (of the same types); a running server sees them after restart()."""
        self.host_keys = {}
        for key_type in self.host_key_types:
            path = os.path.join(self.dir, f"ssh_host_{key_type}_key")
            for p in (path, path + ".pub"):
                if os.path.exists(p):
                    os.remove(p)
            public = keygen(path, key_type, comment=f"host-{self.name}")
            self.host_keys[key_type] = HostKey(key_type, path, public)

    def known_hosts_line(self, key_type=None, hashed=False, name=None, marker=None):
        """A known-hosts line for this server's key of `key_type` (default: its first type), under
        `name` (default: its own name and port), optionally hashed or with a marker (@revoked)."""
        key = self.host_keys[key_type or self.host_key_types[0]]
        name = name if name is not None else known_hosts_name(self.host, self.port)
        if hashed:
            name = hashed_name(name)
        prefix = f"{marker} " if marker else ""
        return f"{prefix}{name} {key.key_text}"

    def known_hosts_lines(self, hashed=False):
        return [self.known_hosts_line(t, hashed=hashed) for t in self.host_key_types]

    def keyscan(self, hashed=False):
        """This server's known-hosts lines as `ssh-keyscan` prints them (an operator's way to trust
        a new host)."""
        argv = ["ssh-keyscan", "-p", str(self.port)] + (["-H"] if hashed else []) + [self.host]
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30, check=True)
        return [line for line in r.stdout.splitlines() if line and not line.startswith("#")]

    def ssh_argv(self, key, known_hosts, command, host=None):
        """OpenSSH's own client for this server (or its port on `host`): no configuration file, no
        prompt, no input, strict host keys."""
        return ["ssh", "-n", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", f"UserKnownHostsFile={known_hosts}", "-i", key.path, "-l", self.world.user,
                "-p", str(self.port), host or self.host, command]

    # --- running -------------------------------------------------------------------------------

    def _write_config(self):
        user = self.world.user
        lines = [
            f"ListenAddress {self.host}:{self.port}" if ":" not in self.host else f"ListenAddress [{self.host}]:{self.port}",
            *(f"HostKey {k.path}" for k in self.host_keys.values()),
            f"PidFile {os.path.join(self.dir, 'sshd.pid')}",
            f"AuthorizedKeysFile {self.authorized_keys}",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "StrictModes no",
            "PermitRootLogin prohibit-password",
            f"AllowUsers {user} {FAR_LOGIN}",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
            "X11Forwarding no",
            "AllowAgentForwarding no",
            "AllowTcpForwarding no",
            # The default (10:30:100) drops connections when many nodes share one sshd.
            "MaxStartups 200:30:400",
            "LogLevel VERBOSE",
            # The post-quantum exchange OpenSSH's client prefers costs some 130 ms of CPU a connection
            # on the two sides; libssh, karvo's side, never offers it. The suites test what crosses
            # a connection, not its key exchange.
            "KexAlgorithms -sntrup*",
            # Sessions must not read the login user's start-up files (a ~/.bashrc costs about a
            # second per session and serialises parallel tests).
            f"SetEnv HOME={self.home} PATH={self.bin}:{self.world.bin}:/usr/bin:/bin",
        ]
        # sshd keeps the first value of a keyword: an option of the test's replaces the default.
        given = {o.split()[0].lower() for o in self.options if o.strip()}
        lines = [line for line in lines if line.split()[0].lower() not in given] + self.options
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        """Starts sshd on this server's port (a fresh free port the first time) and waits until it
        greets; a lost race for the port is retried on another one."""
        if self.proc is not None:
            raise RuntimeError(f"sshd {self.name} is already running")
        keep_port = self.port is not None
        for _attempt in range(5):
            if not keep_port:
                self.port = free_port(self.host)
            self._write_config()
            with open(self.log, "ab") as log:
                # -r: each connection is served by a fork of the listener, not a fresh sshd that loads
                # its configuration and keys again.
                self.proc = subprocess.Popen([*self.wrapper, SSHD, "-D", "-r", "-f", self.config, "-E", self.log],
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self._wait_for_banner():
                return self
            self.proc.wait()
            self.proc = None
            if keep_port:
                break
        raise RuntimeError(f"sshd {self.name} did not start; its log:\n{self.read_log()}")

    def _wait_for_banner(self, limit=15.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    if s.recv(8).startswith(b"SSH-2.0-"):
                        return True
            except OSError:
                pass
            time.sleep(0.02)
        self.proc.kill()
        return False

    def stop(self):
        """Stops this sshd by its pid; its port stays reserved for a start() again."""
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def restart(self, new_host_keys=False):
        """Stops and starts again on the same port, with fresh host keys when asked."""
        self.stop()
        if new_host_keys:
            self.new_host_keys()
        return self.start()

    def read_log(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class _LoopbackServer:
    """A listening socket on a free loopback port whose accept loop hands every connection to
    `_take`; close() ends the loop and closes every connection entered in `_conns`."""

    def __init__(self, host):
        self._conns = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._take(conn)

    def _take(self, conn):
        raise NotImplementedError

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=5)
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self._conns.clear()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Listener(_LoopbackServer):
    """A TCP listener on a free loopback port that accepts and then misbehaves: it stays silent, or
    sends `banner` and stalls. `accepted` counts the connections it got. Close it when done."""

    def __init__(self, banner=None, host="127.0.0.1"):
        self.banner = banner
        self.accepted = 0
        super().__init__(host)

    def _take(self, conn):
        with self._lock:
            self.accepted += 1
            self._conns.append(conn)
        if self.banner:
            try:
                conn.sendall(self.banner)
            except OSError:
                pass


class Relay(_LoopbackServer):
    """A TCP relay on a free loopback port that passes every connection on to `port` on `host`.
    After hold(), the next connection it accepts sets `arrived` and is held there, nothing read or
    passed on, until release(): a far side that stalls in the handshake for as long as the test
    wants. After hold_answers(n), the next connection is passed on both ways until the client has
    sent more than n bytes; then `arrived` is set (before those bytes go on) and what the far side
    sends from then on is held until release(): a far side that stalls after one request, the one
    that a client pads past n bytes (an SSH handshake and login send a few KB). Close it when done."""

    def __init__(self, port, host="127.0.0.1"):
        self.target = (host, port)
        self.arrived = threading.Event()
        self._released = threading.Event()
        self._hold = False
        self._answers_after = None
        super().__init__(host)

    def hold(self):
        with self._lock:
            self._hold = True
            self.arrived.clear()
            self._released.clear()

    def hold_answers(self, after_bytes):
        with self._lock:
            self._answers_after = after_bytes
            self.arrived.clear()
            self._released.clear()

    def release(self):
        self._released.set()

    def _take(self, conn):
        threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn):
        with self._lock:
            held, self._hold = self._hold, False
            mark, self._answers_after = self._answers_after, None
            self._conns.append(conn)
        if held:
            self.arrived.set()
            # A guard only: a test that never releases fails on its own.
            self._released.wait(120)
        try:
            upstream = socket.create_connection(self.target, timeout=30)
        except OSError:
            conn.close()
            return
        upstream.settimeout(None)
        with self._lock:
            self._conns.append(upstream)
        passed = threading.Event() if mark is not None else None
        back = threading.Thread(target=self._pump, args=(upstream, conn, passed), daemon=True)
        back.start()
        self._pump(conn, upstream, passed, mark)
        back.join()
        conn.close()
        upstream.close()

    def _pump(self, src, dst, passed=None, mark=None):
        """Passes what src sends on to dst. With `mark` (the client's way), sets `passed` once more
        than mark bytes came, before they go on; with `passed` alone (the far side's), holds what
        comes once it is set until release()."""
        count = 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if mark is not None:
                    count += len(data)
                    if count > mark and not passed.is_set():
                        passed.set()
                        self.arrived.set()
                elif passed is not None and passed.is_set():
                    # A guard only: a test that never releases fails on its own.
                    self._released.wait(120)
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self._released.set()
        super().close()


class SshWorld:
    """A scratch folder holding client keys and any number of sshd servers; close() stops them all
    and removes the folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="karvo-sshd-")
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.keys_dir = os.path.join(self.root, "keys")
        self.bin = os.path.join(self.root, "bin")  # on every server's far-side PATH
        os.makedirs(self.keys_dir)
        os.makedirs(self.bin)
        # The far side runs as this host's login user with /usr/bin on its PATH: a sudo there would
        # be the host's real one (installed for sandboxed runs only), so it refuses instead.
        sudo = os.path.join(self.bin, "sudo")
        with open(sudo, "w") as f:
            f.write("#!/bin/sh\necho 'sudo: nothing runs as root on a test peer' >&2\nexit 1\n")
        os.chmod(sudo, 0o755)
        self.servers = []
        if os.getuid() == 0:
            os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)

    def far_login(self, home):
        """A login other than root's for servers of this world: (name, wrapper). The wrapper binds
        a copy of the password database holding one more user (a free uid, the group of nobody,
        /bin/sh, `home`, which it is given) over /etc/passwd for sshd alone, so that its sessions
        run as that user (sshd then delivers the signals it is asked to send, which a root session's
        monitor refuses). The world's folder becomes traversable for it, to read the login files."""
        used = {p.pw_uid for p in pwd.getpwall()}
        uid = next(u for u in range(61000, 65000) if u not in used)
        gid = pwd.getpwnam("nobody").pw_gid
        passwd = os.path.join(self.root, "passwd")
        with open("/etc/passwd", encoding="utf-8") as f:
            lines = f.read()
        with open(passwd, "w", encoding="utf-8") as f:
            f.write(lines + ("" if lines.endswith("\n") else "\n") + f"{FAR_LOGIN}:x:{uid}:{gid}::{home}:/bin/sh\n")
        os.chmod(passwd, 0o644)
        os.chmod(self.root, 0o711)
        os.makedirs(home, exist_ok=True)
        os.chown(home, uid, gid)
        return FAR_LOGIN, bind_wrapper((passwd, "/etc/passwd"))

    def client_key(self, name, key_type="ed25519", bits=None, passphrase="", key_format=None):
        path = os.path.join(self.keys_dir, name)
        return ClientKey(path, keygen(path, key_type, bits, passphrase, key_format))

    def pkcs8_ed25519_key(self, name):
        path = os.path.join(self.keys_dir, name)
        return ClientKey(path, openssl_ed25519_key(path))

    def server(self, name, host_key_types=("ed25519",), authorized=(), options=(), host="127.0.0.1", start=True,
               wrapper=()):
        """A new sshd (started unless start=False) that accepts the `authorized` ClientKeys."""
        s = Sshd(self, name, host_key_types, authorized, options, host, wrapper)
        self.servers.append(s)
        return s.start() if start else s

    def close(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    @classmethod
    def built(cls, build):
        """A new world after `build(world)` has filled it; stopped again when `build` fails."""
        world = cls()
        try:
            build(world)
        except BaseException:
            world.close()
            raise
        return world
