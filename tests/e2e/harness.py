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
suite's verdict; `python3 -m unittest test_<group>` runs it by hand.
"""

import contextlib
import ctypes
import dataclasses
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

KARVO = os.environ["KARVO_BIN"]
TESTS = os.environ["KARVO_TESTS"]
FAKES = os.path.join(TESTS, "fakes")
FAKE_BIN = os.path.join(FAKES, "bin")
SANDBOX_SH = os.path.join(FAKES, "lib", "sandbox.sh")
NETNS_SH = os.path.join(FAKES, "lib", "netns.sh")

def kept_in_private_tmp():
    """The names at the top of a private /tmp (tests/fakes/lib/private_tmp.sh) that the run itself
    needs: those of the checkout, the karvo under test and CTest's folder, when under /tmp."""
    names = set()
    for path in (os.path.dirname(TESTS), os.path.dirname(KARVO), os.environ.get("KARVO_CTEST_DIR")):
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
)

# The system folders on every PATH the tests give karvo, after the fakes.
SYSTEM_BIN = ("/usr/bin", "/bin")
# Programs no test may run for real on this host (Debian's sudo is installed for runs in the
# sandbox only): a PATH without their fake finds none.
NEVER_REAL = ("sudo",)

# The exit status of a suite run through main() in which nothing failed but at least one test could
# not run here (no private mount namespace, say); tests/CMakeLists.txt names it SKIP_RETURN_CODE.
SUITE_SKIPPED = 77

# The trees the sandbox lays an overlay over; the scratch directory must lie elsewhere.
_COVERED = ("/etc", "/usr", "/var", "/opt")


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


def _remove_tree(path):
    def make_writable_and_retry(func, p, _exc):
        # The folder above the tree is not ours (/tmp): a root that cannot be removed, because a
        # straggler wrote into it, must not make /tmp root's alone for everyone else.
        if os.path.normpath(p) != os.path.normpath(path):
            os.chmod(os.path.dirname(p), stat.S_IRWXU)
        if os.path.isdir(p) and not os.path.islink(p):
            os.chmod(p, stat.S_IRWXU)
        func(p)

    shutil.rmtree(path, onerror=make_writable_and_retry)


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
        if net and netns is not None:
            raise ValueError("net and netns exclude each other")
        argv = [os.fspath(a) if not isinstance(a, bytes) else a for a in argv]
        full = self.sandbox_argv(argv) if sandbox else argv
        if net:
            full = [NETNS_SH, *full]
        if netns is not None:
            full = netns.argv(full)
        data = stdin.encode() if isinstance(stdin, str) else stdin
        proc = subprocess.Popen(
            full,
            stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.environ(env),
            cwd=cwd or self.home,
            start_new_session=True,
        )
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            hung = Result(argv, proc.returncode, out, err)
            raise AssertionError(f"still running after {timeout}s, killed:\n{hung.describe()}") from None
        return Result(argv, proc.returncode, out, err)

    def sandbox_argv(self, argv):
        work = os.path.join(self.root, "sandbox")
        os.makedirs(work, exist_ok=True)
        full = [SANDBOX_SH, "--work", work]
        for path, host in self.system.items():
            full += ["--bind", host, path]
        return full + ["--", *argv]

    def system_path(self, path):
        """Where on the host a path under one of the fixed system paths lives for sandboxed runs."""
        path = os.path.normpath(path)
        for fixed, host in sorted(self.system.items(), key=lambda kv: -len(kv[0])):
            if path == fixed or path.startswith(fixed + "/"):
                return host + path[len(fixed):]
        raise ValueError(f"{path} is not under any of {sorted(self.system)}")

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

    def path_without(self, *progs):
        """A PATH value like the usual one but without the fakes of `progs`, for runs where those
        programs are absent. Only the fakes go: a real one in /usr/bin or /bin is still found, except
        one of NEVER_REAL, which is then not found at all (the system folders come through a folder
        of links to all their other programs)."""
        bin_dir = os.path.join(self.root, "bin-without-" + "-".join(sorted(progs)))
        if not os.path.isdir(bin_dir):
            os.makedirs(bin_dir)
            for prog in sorted(set(os.listdir(FAKE_BIN)) - set(progs)):
                # The fake itself, so that a fake with behaviour of its own keeps it.
                _write(os.path.join(bin_dir, prog), f'#!/bin/sh\nexec "{FAKE_BIN}/{prog}" "$@"\n', 0o755)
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


# --- the sandbox ---------------------------------------------------------------------------------

_sandbox_state = {}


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


# --- network namespaces ------------------------------------------------------------------------

_CLONE_NEWNET = 0x40000000
# Found here, not on the command's PATH, which a test may empty.
_NSENTER = shutil.which("nsenter", path="/usr/bin:/bin") or "nsenter"
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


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

def main(argv):
    """Runs the named suites (`python3 harness.py test_x ...`, as CTest does) and returns the exit
    status that CTest reads: 1 when any test failed or erred, or when no test ran at all;
    SUITE_SKIPPED when nothing failed and at least one test could not run (unittest's skip); else 0.
    A failure is never reported as a skip, whatever else the suite printed."""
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
    import sys

    import harness

    sys.exit(harness.main(sys.argv[1:]))
