"""The sandbox (sandbox.sh runs this file): a private mount namespace where the fixed system paths
are fresh directories of the caller's choosing.

    sandbox.py [--inside] --work DIR [--bind HOSTDIR PATH]... -- COMMAND [ARG...]

Inside, /etc, /usr, /var, /opt and /run are each covered by an overlay whose upper layer is a tmpfs: the
command reads the system as it is, and whatever it writes there, even where no --bind points, is
gone when it ends. Each PATH (created in the overlay when the host has none) is then HOSTDIR,
bind-mounted, so the caller sees what was written there. DIR is an empty directory of the caller's,
outside those trees, that holds the tmpfs. A tree the host does not have is not covered, and no
PATH may lie under it (making it would write to the host). Needs root (CAP_SYS_ADMIN).

The harness makes the same sandbox in the child it forks for a command (Sandbox.enter(), between
fork and exec), with nothing run on the way: a shell and a dozen mount processes per command would
cost most of the suites' time. --inside: the namespace was made by the caller (the command runs in
it), who must have made it new; without it, this process makes its own.

Exit status 125 (and a line on standard error) when the sandbox cannot be had or is refused.
"""

import ctypes
import os
import sys

COVERED = ("/etc", "/usr", "/var", "/opt", "/run")
# The name of every mount of the sandbox's: host.sh checks for it before it mounts anything.
NAME = b"karvo-sandbox"

_CLONE_NEWNS = 0x00020000
_MS_BIND = 0x1000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000

_libc = ctypes.CDLL(None, use_errno=True)


class Refused(Exception):
    """Why the sandbox cannot be made here or is refused."""


def _under_covered(path):
    return any(path == top or path.startswith(top + "/") for top in COVERED)


def _resolved(path):
    real = os.path.realpath(path)
    if not os.path.isdir(real):
        raise Refused(f"no directory {path}")
    return real


def _call(name, result, what):
    if result != 0:
        raise Refused(f"{name} {what}: {os.strerror(ctypes.get_errno())}")


def _mount(source, target, fstype=None, flags=0, data=None):
    _call("mount", _libc.mount(source, os.fsencode(target), fstype, ctypes.c_ulong(flags), data),
          os.fsdecode(target))


class Sandbox:
    """A sandbox checked and laid out beforehand (in the caller), made by enter() (in the child)."""

    def __init__(self, work, binds):
        """work: the empty directory for the tmpfs; binds: (HOSTDIR, PATH) pairs. Raises Refused."""
        self.work = _resolved(work)
        if _under_covered(self.work):
            raise Refused(f"--work {self.work} lies under {' '.join(COVERED)}")
        self.binds = []
        for host, path in binds:
            host = _resolved(host)
            if _under_covered(host):
                raise Refused(f"--bind {host} lies under {' '.join(COVERED)}")
            self.binds.append((host, path))
        self.covered = [top for top in COVERED if os.path.isdir(top)]
        for _, path in self.binds:
            for top in COVERED:
                if top not in self.covered and (path == top or path.startswith(top + "/")):
                    raise Refused(f"--bind {path}: this host has no {top}")
        # Mounts below a covered tree (a container's /etc/hosts, say) would hide under the overlay;
        # they are reached through a recursive bind made beforehand and put back on top.
        with open("/proc/self/mountinfo", "rb") as f:
            points = [os.fsdecode(line.split()[4]) for line in f]
        self.subs = {top: [p for p in points if p.startswith(top + "/")] for top in self.covered}

    def enter(self, made_by_caller=False):
        """Makes the sandbox in this process: its mount namespace (unless made_by_caller: then the
        caller made it, and it must differ from the parent's), the overlays and the binds."""
        if not made_by_caller:
            _call("unshare", _libc.unshare(_CLONE_NEWNS), "--mount")
            _mount(None, "/", None, _MS_REC | _MS_PRIVATE)
        # Unless this process has a namespace of its own, stop before touching anything.
        if os.stat("/proc/self/ns/mnt").st_ino == os.stat(f"/proc/{os.getppid()}/ns/mnt").st_ino:
            raise Refused("refusing to mount: not in a mount namespace of its own")
        work = self.work
        _mount(NAME, work, b"tmpfs", 0, b"mode=0700")
        for top in self.covered:
            for layer in ("upper", "scratch", "original"):
                os.makedirs(work + "/" + layer + top)
        for top in self.covered:
            if self.subs[top]:
                _mount(os.fsencode(top), work + "/original" + top, None, _MS_BIND | _MS_REC)
            options = f"lowerdir={top},upperdir={work}/upper{top},workdir={work}/scratch{top}"
            _mount(NAME, top, b"overlay", 0, os.fsencode(options))
            for point in self.subs[top]:
                _mount(os.fsencode(work + "/original" + point), point, None, _MS_BIND)
        for _, path in self.binds:
            os.makedirs(path, exist_ok=True)
        for host, path in self.binds:
            _mount(os.fsencode(host), path, None, _MS_BIND)


def fail(message):
    """For a child between fork and exec: says why on standard error and ends with status 125."""
    os.write(2, f"{message}\n".encode(errors="replace"))
    os._exit(125)


def main(argv):
    inside, work, binds = False, None, []
    while argv and argv[0] != "--":
        if argv[0] == "--inside":
            inside, argv = True, argv[1:]
        elif argv[0] == "--work" and len(argv) >= 2:
            work, argv = argv[1], argv[2:]
        elif argv[0] == "--bind" and len(argv) >= 3:
            binds.append((argv[1], argv[2]))
            argv = argv[3:]
        elif argv[0] in ("--work", "--bind"):
            fail(f"sandbox: {argv[0]} needs {'a directory' if argv[0] == '--work' else 'HOSTDIR and PATH'}")
        else:
            fail(f"sandbox: unknown argument: {argv[0]}")
    command = argv[1:]
    if not command:
        fail("sandbox: no command given")
    if work is None:
        fail("sandbox: --work needs a directory")
    try:
        Sandbox(work, binds).enter(made_by_caller=inside)
    except (Refused, OSError) as e:
        fail(f"sandbox: {e}")
    try:
        os.execvp(command[0], command)
    except OSError as e:
        os.write(2, f"sandbox: {command[0]}: {e.strerror}\n".encode(errors="replace"))
        os._exit(127 if isinstance(e, FileNotFoundError) else 126)


if __name__ == "__main__":
    main(sys.argv[1:])
