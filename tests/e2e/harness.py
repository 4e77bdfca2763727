"""What every end-to-end suite runs karvo with: a scratch home, fake platform programs and a sandbox.

    from harness import Env, KarvoTestCase, require_sandbox

    class StatusTest(KarvoTestCase):
        def test_lists_units(self):
            self.env.answer("systemctl", stdout="active\\n")
            r = self.env.run("status", "--json")
            self.assert_status(r, 0)
            self.assertEqual(r.json()["state"], "active")
            self.assert_calls([["systemctl", "is-active", "karvo"]], prog="systemctl")

Each Env starts karvo with an environment built from scratch: HOME and XDG_CONFIG_HOME inside a fresh
temporary directory, PATH holding only the fakes and /usr/bin:/bin, LANG=C.UTF-8, TERM unset.
With sandbox=True the command runs in a private mount namespace where the fixed system paths
(SYSTEM_PATHS) are fresh directories that the test reads through Env.system_path(); a test that
needs it calls require_sandbox(), which skips that test where the sandbox cannot be had.

With netns=Netns() the command runs in a network namespace of the test's own (see Netns): fixed
ports cannot collide with other runs, and nothing outside the namespace is reachable.

CTest runs each suite as `python3 harness.py test_<group>` (main() below), whose exit status is the
suite's verdict; `python3 -m unittest test_<group>` runs it by hand. Run as root, main() runs the
suite where every user reaches the checkout and the build (see reachable()), whatever folder they
lie in: a test may run karvo, a stand-in or a fixture as nobody or a service user. main() gives the
suite a fresh TMPDIR of its own; what the suite leaves there fails it.
"""

import contextlib
import ctypes
import dataclasses
import errno
import fcntl
import importlib.util
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

KARVO = os.environ["KARVO_BIN"]
TESTS = os.environ["KARVO_TESTS"]
FAKES = os.path.join(TESTS, "fakes")
FAKE_BIN = os.path.join(FAKES, "bin")
SANDBOX_SH = os.path.join(FAKES, "lib", "sandbox.sh")
NETNS_SH = os.path.join(FAKES, "lib", "netns.sh")
MOUNTS_SH = os.path.join(FAKES, "lib", "mounts.sh")
# What sandbox.sh runs; run_command makes the same sandbox in the command's own process.
_spec = importlib.util.spec_from_file_location("karvo_sandbox", os.path.join(FAKES, "lib", "sandbox.py"))
_sandbox = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_sandbox)
# Where main() made the checkout and the build reachable for every user: {folder: its place}, as JSON.
_REACHABLE_ENV = "KARVO_REACHABLE"
# The suites' own temporary directory, which main() made and gave as TMPDIR (see _in_own_tmpdir).
_SUITE_TMP_ENV = "KARVO_SUITE_TMPDIR"

def kept_in_private_tmp(*kept):
    """The names at the top of a private /tmp (tests/fakes/lib/private_tmp.sh) that the run itself
    needs: those of the checkout, the karvo under test, CTest's folder and the paths `kept` (its
    KEEP arguments), when under /tmp."""
    names = set()
    for path in (os.path.dirname(TESTS), os.path.dirname(KARVO), os.environ.get("KARVO_CTEST_DIR"), *kept):
        real = os.path.realpath(path) if path else ""
        if real.startswith("/tmp/"):
            names.add(real[len("/tmp/"):].split("/")[0])
    return names


# The paths karvo writes on a real host; inside the sandbox each is a fresh directory.
SYSTEM_PATHS = (
    "/etc/systemd/system",
    "/usr/local/bin",
    "/var/lib/karvo",
    "/var/log/karvo",
    "/etc/logrotate.d",
    "/etc/keepalived",
    "/etc/karvo",
    "/opt/karvo/bin",
    "/var/lib/karvo-ha",
    "/run/karvo-ha",
    "/run/karvo-keys",
    "/run/karvo-restore",
)

# The fixed folders where karvo run as root keeps the host's own state (locks of key folders and of
# restores, the HA daemon's records) and makes them when missing. A suite run as root does not see
# the host's (_run_reachable hides them, mounts.sh --hide): what a command run without the sandbox
# makes there stays in the suite's mount namespace and goes when the suite ends, and a lock of the
# host's is never one a test takes.
HOST_STATE_PATHS = ("/run/karvo-ha", "/run/karvo-keys", "/run/karvo-restore", "/var/lib/karvo-ha")

# The system folders on every PATH the tests give karvo, after the fakes.
SYSTEM_BIN = ("/usr/bin", "/bin")
# Programs no test may run for real on this host (Debian's sudo is installed for runs in the
# sandbox only): a PATH without their fake finds none.
NEVER_REAL = ("sudo",)

# The exit status of a suite run through main() in which nothing failed but at least one test could
# not run here (no private mount namespace, say); tests/CMakeLists.txt names it SKIP_RETURN_CODE.
SUITE_SKIPPED = 77

# The trees the sandbox lays an overlay over; the scratch directory must lie elsewhere.
_COVERED = ("/etc", "/usr", "/var", "/opt", "/run")


@dataclasses.dataclass
class Result:
    argv: list
    status: int
    stdout_bytes: bytes
    stderr_bytes: bytes

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", errors="replace")

    def json(self):
        """Standard output as one JSON document."""
        return parse_json(self.stdout, self)

    def json_lines(self):
        """Standard output as one JSON document per non-empty line."""
        return [parse_json(line, self) for line in self.stdout.splitlines() if line.strip()]

    def describe(self):
        return (f"command: {self.argv!r}\nstatus: {self.status}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def parse_json(text, result=None):
    """Parses JSON; on failure the message shows the text (and the whole run, when given)."""
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        where = result.describe() if result is not None else repr(text)
        raise AssertionError(f"not JSON ({e}):\n{where}") from None


def _scratch_parent():
    parent = tempfile.gettempdir()
    real = os.path.realpath(parent)
    if any(real == top or real.startswith(top + "/") for top in _COVERED):
        return "/tmp"
    return parent


def _exists_in(name, dir_fd):
    try:
        os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False


def remove_any_depth(path):
    """Removes the folder `path` with all it holds, whatever its depth, with two descriptors: the
    entries of each folder in it are moved up into it under new names before that folder goes, so
    that every entry is moved at most once (shutil.rmtree recurses, and holds a descriptor a level)."""
    top = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        os.chmod(top, stat.S_IRWXU)
        moved = 0
        more = True
        while more:
            more = False
            for name in os.listdir(top):
                st = os.stat(name, dir_fd=top, follow_symlinks=False)
                if not stat.S_ISDIR(st.st_mode):
                    os.unlink(name, dir_fd=top)
                    continue
                sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=top)
                try:
                    os.chmod(sub, stat.S_IRWXU)
                    for child in os.listdir(sub):
                        moved += 1
                        while _exists_in(f".up-{moved}", top):
                            moved += 1
                        os.rename(child, f".up-{moved}", src_dir_fd=sub, dst_dir_fd=top)
                finally:
                    os.close(sub)
                os.rmdir(name, dir_fd=top)
                more = True
    finally:
        os.close(top)
    os.rmdir(path)


def _remove_tree(path):
    def make_writable_and_retry(func, p, _exc):
        # The folder above the tree is not ours (/tmp): a root that cannot be removed, because a
        # straggler wrote into it, must not make /tmp root's alone for everyone else.
        if os.path.normpath(p) != os.path.normpath(path):
            os.chmod(os.path.dirname(p), stat.S_IRWXU)
        if os.path.isdir(p) and not os.path.islink(p):
            os.chmod(p, stat.S_IRWXU)
        func(p)

    try:
        shutil.rmtree(path, onerror=make_writable_and_retry)
    except (RecursionError, OSError) as e:
        # A tree deeper than the interpreter's stack or the open descriptors (a test of depth): what
        # is left goes level by level.
        if isinstance(e, OSError) and e.errno not in (errno.EMFILE, errno.ENAMETOOLONG):
            raise
        remove_any_depth(path)


class Env:
    """One scratch world for karvo: a temporary directory that the context manager removes.

    Layout of root: home/ (HOME, with XDG_CONFIG_HOME=home/.config), tmp/ (TMPDIR), scenario/
    (answers of the fakes), calls.log (their call log), system/<path> (what the sandbox mounts over
    each fixed system path), sandbox/ (the sandbox's own mount point).
    """

    def __init__(self, system_paths=SYSTEM_PATHS):
        self.root = tempfile.mkdtemp(prefix="karvo-e2e-", dir=_scratch_parent())
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.tmp = os.path.join(self.root, "tmp")
        self.scenario = os.path.join(self.root, "scenario")
        self.call_log = os.path.join(self.root, "calls.log")
        self.system = {p: os.path.join(self.root, "system", p.lstrip("/")) for p in system_paths}
        for d in (self.config_home, self.tmp, self.scenario, *self.system.values()):
            os.makedirs(d)
        # As a host's are, whatever the umask of the run: karvo refuses a state folder others may write.
        for d in self.system.values():
            os.chmod(d, 0o755)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if os.path.isdir(self.root):
            _remove_tree(self.root)

    # --- environment and running -------------------------------------------------------------

    def environ(self, env=None):
        """The environment a command gets: built from scratch, then `env` (a value of None removes)."""
        base = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "PATH": f"{FAKE_BIN}:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TMPDIR": self.tmp,
            "KARVO_FAKE_LOG": self.call_log,
            "KARVO_FAKE_SCENARIO": self.scenario,
            # The fake id finds every user: sudo -u of the service user runs where the host has none.
            "KARVO_FAKE_SUDO_USERS": "karvo",
        }
        for key, value in (env or {}).items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
        return base

    def run(self, *args, **kwargs):
        """Runs karvo with `args`; keywords as in run_command."""
        return self.run_command([KARVO, *args], **kwargs)

    def run_command(self, argv, stdin=None, env=None, timeout=60, sandbox=False, cwd=None, net=False, netns=None):
        """Runs any command in this Env. stdin: str or bytes, or None for an empty stdin.

        `timeout` only guards against a hang (the test fails); no test measures time. With `net`
        the command (and its sandbox) runs in a fresh network namespace with only loopback, up
        (tests/fakes/lib/netns.sh; status 125 when it cannot be had). `netns`: a Netns of the
        test's own to run it in instead, shared with the peers the test started there.
        """
        argv = [os.fspath(a) if not isinstance(a, bytes) else a for a in argv]
        data = stdin.encode() if isinstance(stdin, str) else stdin
        try:
            proc = self.popen(argv, env=env, sandbox=sandbox, net=net, netns=netns, cwd=cwd,
                              stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL)
        except _sandbox.Refused as e:
            return Result(argv, 125, b"", f"sandbox: {e}\n".encode())
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            hung = Result(argv, proc.returncode, out, err)
            raise AssertionError(f"still running after {timeout}s, killed:\n{hung.describe()}") from None
        return Result(argv, proc.returncode, out, err)

    def popen(self, argv, env=None, sandbox=False, net=False, netns=None, cwd=None, **kwargs):
        """`argv` started in this Env as run_command runs it (its environment with `env` over it, in
        the home folder, a session of its own, in the sandbox or namespace asked), for a caller that
        talks to it or waits for it itself: subprocess.Popen's keyword arguments pass, stdin empty and
        stdout and stderr piped unless given. Raises sandbox.py's Refused where the sandbox cannot be
        had."""
        if net and netns is not None:
            raise ValueError("net and netns exclude each other")
        # The namespaces are made in the command's own process, between fork and exec, as
        # sandbox.sh and netns.sh make them: a shell and the mount and ip programs for each command
        # would cost most of a suite's time.
        if sandbox or net or netns is not None:
            kwargs["preexec_fn"] = _ChildSetup(self.sandbox_plan() if sandbox else None, net,
                                               netns.fd if netns is not None else None)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("start_new_session", True)
        return subprocess.Popen(argv, env=self.environ(env), cwd=cwd or self.home, **kwargs)

    def sandbox_argv(self, argv):
        """`argv` run in this Env's sandbox through sandbox.sh, for a caller that starts it itself."""
        full = [SANDBOX_SH, "--work", self._sandbox_work()]
        for path, host in self.system.items():
            full += ["--bind", host, path]
        return full + ["--", *argv]

    def sandbox_plan(self):
        """This Env's sandbox, checked, for a child to make (raises sandbox.py's Refused)."""
        return _sandbox.Sandbox(self._sandbox_work(), [(host, path) for path, host in self.system.items()])

    def _sandbox_work(self):
        work = os.path.join(self.root, "sandbox")
        os.makedirs(work, exist_ok=True)
        return work

    def system_path(self, path):
        """Where on the host a path under one of the fixed system paths lives for sandboxed runs."""
        path = os.path.normpath(path)
        for fixed, host in sorted(self.system.items(), key=lambda kv: -len(kv[0])):
            if path == fixed or path.startswith(fixed + "/"):
                return host + path[len(fixed):]
        raise ValueError(f"{path} is not under any of {sorted(self.system)}")

    def install_karvo(self):
        """Puts the built karvo at /usr/local/bin/karvo of the sandbox, where the units karvo writes
        run it from; returns its path on the host."""
        installed = os.path.join(self.system_path("/usr/local/bin"), "karvo")
        shutil.copy2(KARVO, installed)
        return installed

    # --- files ---------------------------------------------------------------------------------

    def write(self, relpath, text, mode=None):
        """Writes a file under HOME (str or bytes); returns its path."""
        return _write(os.path.join(self.home, relpath), text, mode)

    def read(self, relpath):
        with open(os.path.join(self.home, relpath), encoding="utf-8") as f:
            return f.read()

    # --- fakes ---------------------------------------------------------------------------------

    def answer(self, prog, stdout="", stderr="", status=0, call=None):
        """What the fake `prog` answers: to its call number `call` (from 1), or to every other call."""
        d = os.path.join(self.scenario, prog)
        if call is not None:
            d = os.path.join(d, str(call))
        _write(os.path.join(d, "stdout"), stdout)
        _write(os.path.join(d, "stderr"), stderr)
        _write(os.path.join(d, "status"), f"{status}\n")

    def handler(self, prog, script):
        """Makes `script` (text with its own #! line) answer every call of `prog` without an answer
        of its own number; it gets the arguments, KARVO_FAKE_CALL and the Env's environment."""
        return _write(os.path.join(self.scenario, prog, "handler"), script, 0o755)

    def calls(self, prog=None):
        """The recorded calls of the fakes, oldest first, each [program, arg...]; only `prog`'s if given.

        Bytes that are not UTF-8 come back as surrogate escapes, as os.fsdecode gives them.
        """
        try:
            with open(self.call_log, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        recorded = [json.loads(line) for line in lines]
        return [c for c in recorded if prog is None or c[0] == prog]

    def path_without(self, *progs, host=True):
        """A PATH value like the usual one but without the fakes of `progs`, for runs where those
        programs are absent. Only the fakes go: a real one in /usr/bin or /bin is still found, except
        one of NEVER_REAL, which is then not found at all (the system folders come through a folder
        of links to all their other programs); with `host` false, the folder of the other fakes
        alone."""
        bin_dir = os.path.join(self.root, "bin-without-" + "-".join(sorted(progs)))
        if not os.path.isdir(bin_dir):
            os.makedirs(bin_dir)
            for prog in sorted(set(os.listdir(FAKE_BIN)) - set(progs)):
                # The fake itself, so that a fake with behaviour of its own keeps it.
                _write(os.path.join(bin_dir, prog), f'#!/bin/sh\nexec "{FAKE_BIN}/{prog}" "$@"\n', 0o755)
        if not host:
            return bin_dir
        hidden = sorted(p for p in set(progs) & set(NEVER_REAL)
                        if any(os.path.lexists(os.path.join(d, p)) for d in SYSTEM_BIN))
        if not hidden:
            return f"{bin_dir}:{':'.join(SYSTEM_BIN)}"
        system_dir = os.path.join(self.root, "system-bin-without-" + "-".join(hidden))
        if not os.path.isdir(system_dir):
            os.makedirs(system_dir)
            for d in SYSTEM_BIN:
                for name in sorted(set(os.listdir(d)) - set(hidden)):
                    link = os.path.join(system_dir, name)
                    if not os.path.lexists(link):
                        os.symlink(os.path.join(d, name), link)
        return f"{bin_dir}:{system_dir}"

    def path_with(self, *progs):
        """A PATH value like the usual one with fakes of `progs` first, for programs that
        tests/fakes/bin leaves to the host (ssh, ip, arping): they record and answer as every fake."""
        bin_dir = os.path.join(self.root, "bin-with-" + "-".join(sorted(progs)))
        if not os.path.isdir(bin_dir):
            os.makedirs(bin_dir)
            for prog in progs:
                _write(os.path.join(bin_dir, prog), f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" {prog} "$@"\n', 0o755)
        return f"{bin_dir}:{FAKE_BIN}:/usr/bin:/bin"

    def clear_calls(self):
        """Forgets the calls so far: the log and the call numbers start again."""
        if os.path.exists(self.call_log):
            os.remove(self.call_log)
        for name in os.listdir(self.scenario):
            if name.startswith(".count-"):
                os.remove(os.path.join(self.scenario, name))


def _write(path, content, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = content.encode() if isinstance(content, str) else content
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def process_ended(pid, within=10.0):
    """Whether the process `pid` has ended (a zombie nobody has reaped yet counts), waiting up to
    `within` seconds for it: a process signalled a moment ago takes a moment to go."""
    end = time.monotonic() + within
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            # ProcessLookupError: reaped between the open and the read.
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.01)


def pending_signals(pid):
    """The signals pending for the process `pid` or one of its threads, from /proc: a signal sent is
    taken once it is no longer pending."""
    mask = 0
    with os.scandir(f"/proc/{pid}/task") as tasks:
        for t in tasks:
            with open(f"/proc/{pid}/task/{t.name}/status") as f:
                for line in f:
                    if line.startswith(("SigPnd:", "ShdPnd:")):
                        mask |= int(line.split()[1], 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


def with_default_sigint(argv):
    """`argv` run with SIGINT at its default action, as at a prompt: a shell's background job (a
    test run started with `&`) starts with SIGINT ignored, and an ignored signal stays ignored
    across exec, which karvo keeps. The process keeps its pid."""
    return [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
            "os.execv(sys.argv[1], sys.argv[1:])", *argv]


# --- the sandbox ---------------------------------------------------------------------------------

_sandbox_state = {}


def mounts_refused():
    """Why a test may not mount a file system here, or None where it may: only when the suite runs
    in a mount namespace of its own (as root: see _run_reachable), so that nothing is mounted
    outside it."""
    if os.geteuid() != 0:
        return "not root: the suite has no mount namespace of its own"
    if _REACHABLE_ENV not in os.environ:
        return "the suite was not started by harness.py's main(): it has no mount namespace of its own"
    return None


@contextlib.contextmanager
def tmpfs_mounted(path, options="mode=0755"):
    """A fresh tmpfs on the folder `path` (what it held is hidden) while the block runs, mounted
    with `options`; yields whether it was, which it is unless mounts_refused() says why not."""
    if mounts_refused() is not None:
        yield False
        return
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "karvo-test", path], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    try:
        yield True
    finally:
        subprocess.run(["umount", path], check=True, stdin=subprocess.DEVNULL, timeout=60)


def private_tmpfs(testcase, path):
    """Mounts a fresh tmpfs on the folder `path` for the rest of `testcase` (tmpfs_mounted); returns
    whether it did. For trees whose removal costs a disk's journal far more than karvo's own work (a
    folder 30 000 levels deep: a minute on a loaded disk), where a disk is only slower."""
    return testcase.enterContext(tmpfs_mounted(path))


def sandbox_available():
    """Whether this process may run commands in the sandbox (root with mount namespaces), tried once."""
    if "available" not in _sandbox_state:
        try:
            with Env(system_paths=("/etc/karvo",)) as env:
                r = env.run_command(["/bin/true"], sandbox=True, timeout=30)
                _sandbox_state["available"] = r.status == 0
                _sandbox_state["reason"] = r.stderr.strip() or f"status {r.status}"
        except OSError as e:
            _sandbox_state["available"] = False
            _sandbox_state["reason"] = str(e)
    return _sandbox_state["available"]


def require_sandbox(testcase=None):
    """Skips the calling test (or class, from setUpClass) when the sandbox cannot be had. Only that
    test is skipped; the suite's verdict is main()'s."""
    if sandbox_available():
        return
    raise unittest.SkipTest(f"no private mount namespace here: {_sandbox_state['reason']}")


def sandboxed_as_root():
    """Whether a command that keeps root's state under /run (the lock of a keys folder, under
    /run/karvo-keys) runs in the sandbox: as root it must, so that nothing is left in the host's
    /run (the test is skipped where the sandbox cannot be had); as any other user it locks beside
    its own files and runs as it is."""
    if os.geteuid() != 0:
        return False
    require_sandbox()
    return True


# --- network namespaces ------------------------------------------------------------------------

_CLONE_NEWNET = 0x40000000
# Found here, not on the command's PATH, which a test may empty.
_NSENTER = shutil.which("nsenter", path="/usr/bin:/bin") or "nsenter"
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


_SIOCGIFFLAGS, _SIOCSIFFLAGS, _IFF_UP = 0x8913, 0x8914, 0x1


def _loopback_up():
    """Brings `lo` of this process's network namespace up, as `ip link set lo up` does."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)  # struct ifreq: the name, then the flags
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))


class _ChildSetup:
    """What a command's process does before it runs the command (subprocess's preexec_fn): joins
    the network namespace `netns_fd`, or makes a fresh one with only `lo` up (`net`, as netns.sh),
    then makes `sandbox` (a sandbox.py Sandbox). A failure ends the process with status 125 and
    the reason on its standard error, as those scripts end."""

    def __init__(self, sandbox, net, netns_fd):
        self.sandbox, self.net, self.netns_fd = sandbox, net, netns_fd

    def __call__(self):
        try:
            if self.netns_fd is not None:
                _setns(self.netns_fd)
            if self.net:
                _unshare_net()
        except OSError as e:
            _sandbox.fail(f"netns: {e.strerror or e}")
        if self.sandbox is not None:
            try:
                self.sandbox.enter()
            except (_sandbox.Refused, OSError) as e:
                _sandbox.fail(f"sandbox: {e}")


def _unshare_net():
    if _libc.unshare(_CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unshare --net: {os.strerror(err)}")
    if os.stat("/proc/self/ns/net").st_ino == os.stat(f"/proc/{os.getppid()}/ns/net").st_ino:
        raise OSError(0, "not in a network namespace of its own")
    try:
        _loopback_up()
    except OSError as e:
        raise OSError(e.errno, f"cannot bring lo up: {e.strerror}") from None


class Netns:
    """A network namespace of the test's own, with only `lo` (up) until the test adds more.

    Programs run in it through argv()/run()/popen() (nsenter); sockets of the test process itself
    are made in it inside `with ns.entered():`, which moves the calling thread in for the block (a
    socket stays in the namespace it was made in, whichever thread serves it later). The namespace
    is held by an open descriptor and goes with close(), once nothing runs in it any more.

        ns = Netns()
        ns.ip("addr", "add", "8.8.8.8/32", "dev", "lo")
        with ns.entered():
            server = RoutedServer(routes, port=3030)
        env.run("network", "sync", netns=ns)
    """

    def __init__(self):
        holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", "echo ready; exec sleep 600"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready = holder.stdout.readline()
            if ready != b"ready\n":
                holder.wait(timeout=10)
                raise OSError(f"unshare --net failed: {holder.stderr.read().decode(errors='replace').strip()}")
            self.fd = os.open(f"/proc/{holder.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        finally:
            if holder.poll() is None:
                holder.kill()
            holder.wait()
            holder.stdout.close()
            holder.stderr.close()
        self.path = f"/proc/{os.getpid()}/fd/{self.fd}"
        self.ip("link", "set", "lo", "up")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def argv(self, argv):
        """`argv` run inside the namespace."""
        return [_NSENTER, f"--net={self.path}", "--", *argv]

    def run(self, *argv):
        """Runs a program inside to its end; a failure fails the test with its output."""
        proc = subprocess.run(self.argv(argv), capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        if proc.returncode != 0:
            raise AssertionError(f"{argv!r} in the namespace: status {proc.returncode}: {proc.stderr.decode()}")
        return proc

    def ip(self, *args):
        return self.run("ip", *args)

    def popen(self, argv, **kwargs):
        """A program started inside; the caller ends it."""
        return subprocess.Popen(self.argv(argv), **kwargs)

    @contextlib.contextmanager
    def entered(self):
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(self.fd)
            try:
                yield self
            finally:
                _setns(home)
        finally:
            os.close(home)


_netns_state = {}


def require_netns():
    """Skips the calling test when no network namespace can be made here (not root, say)."""
    if "available" not in _netns_state:
        try:
            Netns().close()
            _netns_state["available"], _netns_state["reason"] = True, ""
        except (OSError, AssertionError) as e:
            _netns_state["available"], _netns_state["reason"] = False, str(e)
    if not _netns_state["available"]:
        raise unittest.SkipTest(f"no network namespace here: {_netns_state['reason']}")


# --- assertions ----------------------------------------------------------------------------------

class KarvoTestCase(unittest.TestCase):
    """A test case with a fresh Env in self.env for every test."""

    maxDiff = None

    def setUp(self):
        super().setUp()
        self.env = Env()
        self.addCleanup(self.env.close)

    def assert_status(self, result, status):
        """The status is `status`; otherwise the failure shows the whole run."""
        if result.status != status:
            self.fail(f"status {result.status}, expected {status}\n{result.describe()}")

    def assert_calls(self, expected, prog=None, env=None):
        """The fakes (only `prog`, when given) were called with exactly these argv lists, in order."""
        self.assertEqual((env or self.env).calls(prog), [list(c) for c in expected])

    def assert_json(self, result, expected):
        """Standard output is a JSON document equal to `expected` (field order ignored)."""
        self.assertEqual(result.json(), expected, result.describe())


# --- running suites ------------------------------------------------------------------------------

def reachable(path):
    """`path` as every user of this machine reaches it in this run: the checkout and the build tree
    may lie in a folder that only their owner may enter (root's home, a home made 0700), and a test
    that runs a program as another user gives it paths from here. main() binds those trees into a
    folder anyone may pass through, inside the suite's own mount namespace; a path elsewhere, or a
    run without that, comes back as it was."""
    return _placed(json.loads(os.environ.get(_REACHABLE_ENV) or "{}"), path)


def _placed(places, path):
    """`path` under the place of the tree of `places` ({tree: place}) that holds it, else unchanged
    (a relative path too: it is no path of the checkout's)."""
    if not os.path.isabs(path):
        return path
    real = os.path.realpath(path)
    for tree, place in places.items():
        if real == tree or real.startswith(tree + "/"):
            return place + real[len(tree):]
    return path


def _trees_to_share():
    """The folders a run reads from: the checkout and, when they lie outside it, the build's karvo
    and CTest folders; each once, none inside another."""
    wanted = [os.path.dirname(os.path.realpath(TESTS)), os.path.dirname(os.path.realpath(KARVO)),
              os.environ.get("KARVO_CTEST_DIR")]
    trees = []
    for path in wanted:
        real = os.path.realpath(path) if path else ""
        if os.path.isdir(real) and real not in trees:
            trees.append(real)
    return [t for t in trees if not any(t.startswith(other + "/") for other in trees)]


def _run_reachable(argv):
    """Runs this file's main() on `argv` again, in a mount namespace of its own where the trees of
    _trees_to_share() are also bound into a fresh folder under the scratch parent (/tmp) that
    anyone may pass through, with every path of the run (KARVO_BIN, the checkout, CTest's
    folder, the working directory) given there, and with HOST_STATE_PATHS hidden. Returns its exit
    status, or None when no such namespace can be had (not root, say), for the run to go on in
    place. The folder goes when the run ends; the binds and the layers never exist outside the
    namespace."""
    if os.geteuid() != 0 or _REACHABLE_ENV in os.environ:
        return None
    probe = subprocess.run([MOUNTS_SH, "--", "/bin/true"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
    if probe.returncode != 0:
        return None
    share = tempfile.mkdtemp(prefix="karvo-reachable-", dir=_scratch_parent())
    places = {}
    # What holds the layers over the host's state folders (mounts.sh --stage): made first, so no
    # tree takes its name.
    stage = os.path.join(share, "hidden")
    try:
        os.chmod(share, 0o755)
        os.mkdir(stage, 0o700)
        for tree in _trees_to_share():
            name = os.path.basename(tree) or "root"
            while os.path.exists(os.path.join(share, name)):
                name += "_"
            places[tree] = os.path.join(share, name)
            os.mkdir(places[tree])
            os.chmod(places[tree], 0o755)
        env = dict(os.environ, **{_REACHABLE_ENV: json.dumps(places)})
        for key in ("KARVO_BIN", "KARVO_TESTS", "KARVO_CTEST_DIR"):
            if env.get(key):
                env[key] = _placed(places, env[key])
        full = [MOUNTS_SH, "--stage", stage]
        for path in HOST_STATE_PATHS:
            full += ["--hide", path]
        for tree, place in places.items():
            full += ["--bind", tree, place]
        full += ["--cd", _placed(places, os.getcwd()), "--", sys.executable,
                 _placed(places, os.path.abspath(__file__)), *argv]
        proc = subprocess.Popen(full, env=env)
        # A stop for this process (CTest's time-out) is one for the run; a ^C reaches it from the
        # terminal itself. Either way the run ends first, then its folder goes.
        previous = (signal.signal(signal.SIGTERM, lambda signum, _frame: proc.send_signal(signum)),
                    signal.signal(signal.SIGINT, signal.SIG_IGN))
        try:
            return proc.wait()
        finally:
            signal.signal(signal.SIGTERM, previous[0])
            signal.signal(signal.SIGINT, previous[1])
    finally:
        for place in (*places.values(), stage):
            with contextlib.suppress(OSError):
                os.rmdir(place)
        with contextlib.suppress(OSError):
            os.rmdir(share)


def _in_own_tmpdir(argv, run):
    """`run()`'s status, run with TMPDIR a fresh folder of the suites' own in the temporary
    directory, open to every user as /tmp is (sticky, 1777: the suites run programs as other users).
    Every maker removes what it made there: what is left when the suites have run fails them,
    named, and goes."""
    folder = tempfile.mkdtemp(prefix="karvo-suite-", dir=_scratch_parent())
    os.chmod(folder, 0o1777)
    saved = {key: os.environ.get(key) for key in ("TMPDIR", _SUITE_TMP_ENV)}
    os.environ["TMPDIR"] = os.environ[_SUITE_TMP_ENV] = folder
    tempfile.tempdir = None  # gettempdir() reads TMPDIR again
    try:
        status = run()
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        tempfile.tempdir = None
        left = sorted(os.listdir(folder))
        _remove_tree(folder)
    if left:
        print(f"{' '.join(argv)} left in TMPDIR: {', '.join(left)}", flush=True)
        return 1
    return status


def main(argv):
    """Runs the named suites (`python3 harness.py test_x ...`, as CTest does) and returns the exit
    status that CTest reads: 1 when any test failed or erred, or when no test ran at all, or when
    anything was left in the suites' temporary directory (_in_own_tmpdir); SUITE_SKIPPED when nothing
    failed and at least one test could not run (unittest's skip); else 0. A failure is never
    reported as a skip, whatever else the suite printed. Run as root, the suites run where every
    user reaches the checkout and the build (_run_reachable)."""
    # Unless TMPDIR is already the folder a harness made for this run (_run_reachable's run again).
    made = os.environ.get(_SUITE_TMP_ENV)
    if made is None or made != os.environ.get("TMPDIR"):
        return _in_own_tmpdir(argv, lambda: main(argv))
    status = _run_reachable(argv)
    if status is not None:
        return status
    program = unittest.main(module=None, argv=["harness.py", "-v", *argv], exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        print(f"{len(result.skipped)} test(s) could not run here; nothing failed", flush=True)
        return SUITE_SKIPPED
    if result.testsRun == 0:
        print("no test ran", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    # Run as a script, this file is __main__; the suites import it as `harness`, and the state they
    # share (the sandbox probe) lives in that module, so main is taken from there.
    import harness

    sys.exit(harness.main(sys.argv[1:]))
