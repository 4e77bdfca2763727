"""The one rule by which karvo takes a path through a link of /proc (/proc/<pid>/cwd, root, fd/N,
/proc/self, /dev/stdout): the kernel follows it, its text is never read, as a table each command
that takes such a path runs through its own argv (as output_rule's table).

    kernel_links.check(test, command)

Through the working directory and the root of a process of root's in a mount namespace of its own,
the files that process sees are the ones read and written, and the host's files at the path that
the links' text names stay byte for byte as they were; a process of nobody's is nobody's to
follow; a regular file that another process holds open lies in no folder to write beside; a pipe
at /dev/stdin is no file to read. Kept as they were: /proc/self/cwd/..., /dev/fd/N of a deleted
file and /dev/stdout as outputs, and a file of karvo's own by its descriptor (/dev/fd/3,
/dev/stdin < node.toml) rewritten in its folder. Every row runs twice: with openat2 and as on a
kernel without it (tests/tools/no_openat2). Needs root (a mount namespace, a process run as
nobody).
"""

import contextlib
import dataclasses
import os
import subprocess
import typing

from harness import KARVO

NO_OPENAT2 = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "no_openat2")
ITS_OWN = b"its own\n"
THE_HOSTS = b"the host's\n"


@dataclasses.dataclass
class Command:
    """A command that takes one path. kind: "output" (writes `content` at the path), "rewrite"
    (reads the file `name` at the path and writes it again; `start` is what it holds before,
    `rewritten(bytes)` whether what it holds after is the command's; `backup`, the name of the
    copy of `start` it leaves beside the file, if any), or "folder" (reads the file `name` of the
    folder at the path; `read_back()` is what the command made of it). argv_for(path) runs it;
    failed(text) is its standard error for a failure of that text. With `sandbox`, each run is in
    the Env's sandbox (a command that keeps root's state under /run)."""
    kind: str
    argv_for: typing.Callable
    failed: typing.Callable
    name: str = "out"
    content: bytes = b""
    start: bytes = b""
    rewritten: typing.Callable = None
    read_back: typing.Callable = None
    sandbox: bool = False
    backup: str = None


def _paused(argv, cwd):
    """A process that says "ready" once it stands as it should and then sleeps until killed."""
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    if proc.stdout.readline() != b"ready\n":
        proc.kill()
        proc.wait()
        raise AssertionError(f"{argv!r} did not get ready")
    return proc


def _stop(proc):
    proc.kill()
    proc.wait()
    proc.stdout.close()


def check(test, command):
    if os.geteuid() != 0:
        test.skipTest("needs root: a mount namespace of its own, a process of nobody's")
    env = test.env
    host = os.path.join(env.root, "kernel-links")  # a folder on the host, hidden in the namespace
    os.makedirs(host)
    for d in (env.root, host):
        os.chmod(d, 0o755)
    # Root's process: a tmpfs over `host` in its namespace, that folder its working directory, and
    # descriptor 3 on a regular file there.
    ns = _paused(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs its-own "$1" && cd "$1" && : >held && exec 3<held && echo ready && exec sleep 600',
                  "sh", host], cwd="/")
    test.addCleanup(_stop, ns)
    nobody = _paused(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                      "echo ready && exec sleep 600"], cwd=host)
    test.addCleanup(_stop, nobody)
    its = f"/proc/{ns.pid}"
    seen_by_it = its + "/cwd"  # where the test reads and writes what the process sees

    def put(folder, data):
        with open(os.path.join(folder, command.name), "wb") as f:
            f.write(data)

    def read(folder, name=command.name):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def reset():
        first = command.start if command.kind == "rewrite" else ITS_OWN
        if command.kind == "output":
            for folder in (seen_by_it, host, env.home):
                if os.path.exists(os.path.join(folder, command.name)):
                    os.remove(os.path.join(folder, command.name))
        else:
            put(seen_by_it, first)
            put(env.home, first)
        put(host, THE_HOSTS)

    def succeeded(r, folder):
        test.assert_status(r, 0)
        if command.kind == "output":
            test.assertEqual(read(folder), command.content)
        elif command.kind == "rewrite":
            test.assertTrue(command.rewritten(read(folder)), read(folder))
        else:
            test.assertEqual(command.read_back(), read(folder))

    def refused(r, text):
        test.assert_status(r, 1)
        test.assertEqual(r.stderr, command.failed(text))
        if command.kind == "rewrite":
            test.assertEqual(read(seen_by_it), command.start)

    path_of = {"its cwd": f"{its}/cwd", "its root": f"{its}/root{host}"}
    nobodys = f"/proc/{nobody.pid}/cwd"
    at_name = "" if command.kind == "folder" else "/" + command.name
    for prefix in ([], [NO_OPENAT2]):
        for row in ("its cwd", "its root"):
            with test.subTest(row, openat2=not prefix):
                reset()
                r = env.run_command([*prefix, *command.argv_for(path_of[row] + at_name)], timeout=30,
                                    sandbox=command.sandbox)
                succeeded(r, seen_by_it)
                test.assertEqual(read(host), THE_HOSTS)
                test.assertEqual(sorted(os.listdir(host)), [command.name])
        with test.subTest("nobody's process", openat2=not prefix):
            reset()
            r = env.run_command([*prefix, *command.argv_for(nobodys + at_name)], timeout=30, sandbox=command.sandbox)
            refused(r, f"{nobodys} is a symbolic link owned by another user")
            test.assertEqual(read(host), THE_HOSTS)
        with test.subTest("karvo's cwd", openat2=not prefix):
            reset()
            r = env.run_command([*prefix, *command.argv_for("/proc/self/cwd" + at_name)], cwd=env.home, timeout=30,
                                sandbox=command.sandbox)
            succeeded(r, env.home)
        if command.kind == "folder":
            continue
        with test.subTest("a regular file it holds open", openat2=not prefix):
            reset()
            held = f"{its}/fd/3"
            r = env.run_command([*prefix, *command.argv_for(held)], timeout=30, sandbox=command.sandbox)
            refused(r, f"{held} is a link of /proc: name the file by its own path")
            test.assertEqual(read(seen_by_it, "held"), b"")
        with test.subTest("a deleted file of karvo's own", openat2=not prefix):
            reset()
            gone = os.path.join(env.root, "gone")
            if os.path.exists(gone + ".back"):
                os.remove(gone + ".back")
            with open(gone, "wb") as f:
                f.write(command.start)
            # The shell opens it as karvo's descriptor 3 and removes it; what karvo left there is
            # copied out once karvo has ended.
            r = env.run_command(["sh", "-c", 'exec 3<>"$0" && rm -- "$0" && "$@"; s=$?; cat <&3 >"$0.back"; exit $s',
                                 gone, *prefix, *command.argv_for("/dev/fd/3")], timeout=30, sandbox=command.sandbox)
            if command.kind == "output":
                test.assert_status(r, 0)
                test.assertEqual(read(env.root, "gone.back"), command.content)
            else:
                test.assert_status(r, 1)
                test.assertEqual(r.stderr, command.failed("/dev/fd/3 is a link of /proc: name the file by its own path"))
                test.assertEqual(read(env.root, "gone.back"), command.start)
        if command.kind == "rewrite":
            # Karvo's own descriptor of a file that lies in a folder: the operator's shell opened
            # that very file, which is rewritten where it lies, a lock, a temporary and a backup
            # beside it as beside any file named by its path.
            for name, shell in (("/dev/fd/3", 'exec 3<"$0" && exec "$@"'), ("/dev/stdin", 'exec "$@" <"$0"')):
                with test.subTest(f"{name} of a file of the operator's", openat2=not prefix):
                    reset()
                    made = {command.backup} if command.backup else set()
                    for earlier in made:  # an earlier row's, at the same place
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(os.path.join(env.home, earlier))
                    before = set(os.listdir(env.home))
                    r = env.run_command(["sh", "-c", shell, os.path.join(env.home, command.name), *prefix,
                                         *command.argv_for(name)], timeout=30)
                    succeeded(r, env.home)
                    test.assertEqual(set(os.listdir(env.home)) - before, made)
                    for backup in made:
                        test.assertEqual(read(env.home, backup), command.start)
        if command.kind == "output":
            with test.subTest("standard output a pipe", openat2=not prefix):
                r = env.run_command([*prefix, *command.argv_for("/dev/stdout")], timeout=30, sandbox=command.sandbox)
                test.assert_status(r, 0)
                test.assertEqual(r.stdout_bytes, command.content)
        else:
            with test.subTest("standard input a pipe", openat2=not prefix):
                r = env.run_command([*prefix, *command.argv_for("/dev/stdin")], stdin=command.start, timeout=30,
                                    sandbox=command.sandbox)
                refused(r, "not a regular file (a named pipe)")
