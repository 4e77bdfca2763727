"""The sources of the hardening checks laid over the host's own paths in the sandbox
(tests/fakes/lib/host.sh): kernel values bound over /proc/sys, a tmpfs on /tmp, /home, /etc/ssh and
/etc/security."""

import os

from harness import FAKES

HOST_SH = os.path.join(FAKES, "lib", "host.sh")
SYSCTL = {
    "kernel.randomize_va_space": "/proc/sys/kernel/randomize_va_space",
    "kernel.dmesg_restrict": "/proc/sys/kernel/dmesg_restrict",
    "net.ipv4.ip_forward": "/proc/sys/net/ipv4/ip_forward",
    "net.ipv4.tcp_syncookies": "/proc/sys/net/ipv4/tcp_syncookies",
}
HARDENED = {"kernel.randomize_va_space": "2\n", "kernel.dmesg_restrict": "1\n", "net.ipv4.ip_forward": "0\n",
            "net.ipv4.tcp_syncookies": "1\n"}


def host_options(root, kernel=HARDENED, tmp="mode=1777,noexec", homes=(("alice", 0o750),), sshd=None,
                 sshd_files=None, limits="*  hard  core  0\n"):
    """host.sh options for a host with these fixtures below `root` (the Env's root); None leaves
    the host's own file. The defaults pass every check but the two of sshd_config."""
    fixtures = os.path.join(root, "fixtures")
    os.makedirs(fixtures, exist_ok=True)
    opts = []
    for key, value in kernel.items():
        path = os.path.join(fixtures, key)
        with open(path, "wb") as f:
            f.write(value.encode() if isinstance(value, str) else value)
        opts += ["--bind", path, SYSCTL[key]]
    if tmp is not None:
        opts += ["--tmp", tmp, root]
    if homes is not None:
        home = os.path.join(fixtures, "home")
        os.makedirs(home, exist_ok=True)
        for name, mode in homes:
            if mode is None:
                os.symlink(os.path.join(home, "alice"), os.path.join(home, name))
            else:
                os.makedirs(os.path.join(home, name), exist_ok=True)
                os.chmod(os.path.join(home, name), mode)
        opts += ["--bind", home, "/home"]
    files = dict(sshd_files or {})
    if sshd is not None:
        files["sshd_config"] = sshd
    opts += ["--remove", "/etc/ssh/sshd_config", "--remove", "/etc/ssh/sshd_config.d"]
    for i, (name, text) in enumerate(files.items()):
        path = os.path.join(fixtures, f"ssh-{i}")
        with open(path, "w") as f:
            f.write(text)
        opts += ["--copy", path, "/etc/ssh/" + name]
    if limits is not None:
        path = os.path.join(fixtures, "limits.conf")
        with open(path, "w") as f:
            f.write(limits)
        opts += ["--copy", path, "/etc/security/limits.conf"]
    return opts
