"""What the HA suites share: the pair file, this host's systemctl calls, the fixed texts and paths, a
fixture home for root's ssh, an sshd that records the remote command, and the master's sudo and
systemd stand-ins, which the fence's command reaches through a real sshd or through FencedPeer, an
ssh stand-in that does what ssh does."""

import errno
import os
import time

INFO, WARN = " INFO ", " WARN "
FENCE_COMMAND = "sudo systemctl stop karvo-v1 && sudo systemctl stop keepalived"
STATE_QUERY = "systemctl show karvo-v1 --property=ActiveState --value"


def pair_doc(role="slave", master="127.0.0.1", master_port=22, user="karvo", key="~/.ssh/pair", vip="false",
             method="keepalived", address="10.0.0.10", interface="eth0", pre=None, post=None, node="v1"):
    failover = "".join(f"{k} = {v!r}\n".replace("'", '"') for k, v in
                       (("pre_failover_script", pre), ("post_failover_script", post)) if v is not None)
    return (f'[pair]\nname = "p"\nrole = "{role}"\nnode_id = "{node}"\n'
            f'[master]\nhost = "{master}"\nssh_port = {master_port}\nssh_user = "{user}"\nssh_key = "{key}"\n'
            f'[slave]\nhost = "127.0.0.2"\nssh_port = {master_port}\nssh_user = "{user}"\nssh_key = "{key}"\n'
            f'[heartbeat]\n[sync]\n[failover]\n{failover}'
            f'[vip]\nenabled = {vip}\nmethod = "{method}"\naddress = "{address}"\ninterface = "{interface}"\n'
            'netmask = "24"\nauth_pass = "s3cret"\n')


def systemctl_calls(env):
    return [c[1:] for c in env.calls("systemctl")]


LOAD_STATE = ["show", "karvo-v1", "--property=LoadState", "--value"]
MARKER = "/var/lib/karvo-ha/v1.promoted"
NOT_FENCED = "Error: Fencing failed: Remote node is reachable but SSH fencing failed\n"
# How this host's systemctl is asked whether the node runs.
NODE_STATE = ["show", "karvo-v1.service", "--property=ActiveState", "--value"]


def recording_server(world, name, key, answer_dir):
    """An sshd whose ForceCommand records SSH_ORIGINAL_COMMAND in <answer_dir>/commands and answers
    with <answer_dir>/stderr and <answer_dir>/status (0 when absent)."""
    os.makedirs(answer_dir, exist_ok=True)
    recorder = os.path.join(world.root, name + "-recorder")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\nd={answer_dir}\nprintf "%s\\n" "$SSH_ORIGINAL_COMMAND" >> "$d/commands"\n'
                'cat "$d/stderr" >&2 2>/dev/null\nexit "$(cat "$d/status" 2>/dev/null || echo 0)"\n')
    os.chmod(recorder, 0o755)
    return world.server(name, authorized=[key], options=[f"ForceCommand {recorder}"])


def root_home(world, name, known=(), config=""):
    """A fixture home for root, to bind over /root: the system ssh reads its known hosts and its
    configuration from the password database's home, not from HOME."""
    home = os.path.join(world.root, name)
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
    for file, text in (("known_hosts", "\n".join(known) + "\n"), ("config", config)):
        with open(os.path.join(home, ".ssh", file), "w") as f:
            f.write(text)
        os.chmod(os.path.join(home, ".ssh", file), 0o600)
    return home


def bound_home(home):
    return ["sh", "-ec", 'mount --bind "$1" /root\nshift\nexec "$@"', "sh", home]


# The peer's sudo and systemd, first on its PATH: sudo refuses the commands listed in `refused` and
# runs the others; systemd keeps one file per loaded unit, holding its state, and logs each call.
PEER_SUDO = """#!/bin/sh
if grep -qxF -- "$*" {dir}/refused 2>/dev/null; then echo "sudo: a password is required" >&2; exit 1; fi
exec "$@"
"""
PEER_SYSTEMCTL = """#!/bin/sh
units={dir}/units
printf '%s\\n' "$*" >> {dir}/systemctl.log
# With {dir}/cut holding "before" or "after", the stop of the node ends the ssh session it came in:
# its shell and the session's sshd are killed, before or after the node is stopped.
end_session() {{
    session=$(cut -d' ' -f4 /proc/$PPID/stat)
    kill -KILL "$session" "$PPID"
    exit 0
}}
case "$1" in
stop) [ -f "$units/$2" ] || {{ echo "Failed to stop $2.service: Unit $2.service not loaded." >&2; exit 5; }}
      when=$(cat {dir}/cut 2>/dev/null)
      [ "$2" = karvo-v1 ] && [ "$when" = before ] && end_session
      echo inactive > "$units/$2"
      [ "$2" = karvo-v1 ] && [ "$when" = after ] && end_session ;;
show) if [ -f "$units/$2" ]; then cat "$units/$2"; else echo inactive; fi ;;
*) exit 1 ;;
esac
exit 0
"""


class FencedPeer:
    """The master as the fence's ssh stand-in reaches it, doing what ssh does: the remote command runs
    (sh -c, no input, its status) against the master's sudo and systemd stand-ins above, its node and
    keepalived loaded and active; its sudo refuses `refused`. The fence's command waits first at a
    gate that the test opens (the fence's wait), and says so by `waiting`; other commands run at once.
    ssh -G answers nothing, so that ssh lands at the entry's host."""

    def __init__(self, env, refused=None):
        self.dir = os.path.join(env.root, "master")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(self.dir, "units"))
        os.makedirs(bin_dir)
        for unit in ("karvo-v1", "keepalived"):
            with open(os.path.join(self.dir, "units", unit), "w") as f:
                f.write("active\n")
        if refused:
            with open(os.path.join(self.dir, "refused"), "w") as f:
                f.write(refused + "\n")
        for name, text in (("sudo", PEER_SUDO), ("systemctl", PEER_SYSTEMCTL)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text.format(dir=self.dir))
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.gate, self.waiting = os.path.join(self.dir, "gate"), os.path.join(self.dir, "waiting")
        os.mkfifo(self.gate)
        env.handler("ssh", f'#!/bin/sh\n[ "$1" = -G ] && exit 0\nfor command; do :; done\n'
                           f'case "$command" in *"systemctl stop"*) : > "{self.waiting}"; read go < "{self.gate}" ;; esac\n'
                           f'PATH="{bin_dir}:/usr/bin:/bin" exec sh -c "$command" < /dev/null\n')

    def while_the_fence_waits(self, test, proc, during):
        """Runs `during()` once the fence of `proc` (a karvo started by Env.popen) waits at the gate,
        then opens the gate; returns what proc printed (stdout, stderr), once it has ended."""
        try:
            while not os.path.exists(self.waiting):
                test.assertIsNone(proc.poll(), "the fence never began")
                time.sleep(0.01)
            during()
            self.open_gate(proc)
            return proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    def open_gate(self, proc):
        """Lets the waiting fence go on, unless `proc` ended meanwhile (a signal that ended it at
        once): then nobody reads the gate, and what proc printed is the test's to judge."""
        while True:
            try:
                g = os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO or proc.poll() is not None:
                    return
                time.sleep(0.01)
                continue
            try:
                os.write(g, b"go\n")
            finally:
                os.close(g)
            return

    def unit(self, name="karvo-v1"):
        """The unit's state on the master."""
        with open(os.path.join(self.dir, "units", name)) as f:
            return f.read().strip()
