"""The operator's levers of a pair: `ha failover` as a table of scenarios (fakes for ssh and
systemctl, hook scripts through the real sh, real sockets for the fencing probe), what the probe
takes for a silent master in network namespaces of the test's own (a router, a master with its own
firewall), fencing against real sshds (one whose ForceCommand records the remote command, one that
runs it against stand-ins of the peer's sudo and systemd), `ha promote` and `ha demote` in the
sandbox (the keepalived file, the checks made before the fence, the manual method with the real
`ip` in a network namespace), and `ha upgrade` on a master with the markers in a /tmp of the run's
own."""

import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import threading
import time
import unittest

from harness import Env, FAKES, KARVO, TESTS, KarvoTestCase, Netns, process_ended, require_netns, require_sandbox
from sshd import Listener, SshWorld, free_port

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


class Failover(KarvoTestCase):
    SHOW = ["show", "karvo-v1.service", "--property=ActiveState", "--value"]

    @classmethod
    def setUpClass(cls):
        require_sandbox()  # a takeover leaves its marker under /var/lib

    def failover(self, env, doc, *args, netns=None):
        path = env.write("ha.toml", doc)
        return env.run("ha", "failover", "-c", path, *args, env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"},
                       netns=netns, sandbox=True)

    def test_scenarios(self):
        live = Listener()
        self.addCleanup(live.close)
        refused = free_port()
        denied = "karvo@127.0.0.1: Permission denied (publickey).\r\n"
        ok = lambda a, b: re.escape("[OK] Failover completed in ") + r"(\d+)" + re.escape(f"ms\n  {a} -> {b}\n")
        failed = lambda rest="": re.escape("[ERROR] Failover failed\n" + rest)
        running = ("karvo-v1 is running on this host and this command starts no node elsewhere; promote the slave "
                   "instead (`karvo ha promote` on 127.0.0.2), or pass --force to stop it here")
        unknown = ("cannot tell whether karvo-v1 is running on this host: systemctl show karvo-v1.service "
                   "--property=ActiveState --value failed (exit status: 1): Failed to connect to bus")
        promoted = ("karvo-v1 is running on this host, which was promoted (" + MARKER + "), and this command "
                    "starts no node elsewhere; promote 127.0.0.1 instead (`karvo ha promote` there, once both pair "
                    "files name it the slave), or pass --force to stop it here")
        show = {"inactive": "echo inactive", "active": "echo active",
                "failing": '{ echo "Failed to connect to bus" >&2; exit 1; }'}
        # What stands at the marker before the run: a promotion's, or a link, which counts as standing.
        def marker_file(path):
            with open(path, "w") as f:
                f.write("2026-12-15T20:14:26Z\n")

        plant = {"marker": marker_file, "link": lambda path: os.symlink("/nowhere", path)}
        # (name, pair file, flags, ssh answer (status, stderr), systemctl start status, this host's node as
        #  `systemctl show` tells it, what stands at the marker, stdout pattern, exit status, systemctl calls,
        #  the error's reason)
        cases = [
            ("master without scripts or VIP", pair_doc(role="master"), [], None, 0, "inactive", None,
             ok("master", "slave"), 0, [self.SHOW, ["stop", "karvo-v1"], self.SHOW], None),
            # A master hands over only a stopped node: this command starts none elsewhere.
            ("master with its node active", pair_doc(role="master"), [], None, 0, "active", None,
             failed(f"  Error: Failover failed: {running}\n"), 1, [self.SHOW], running),
            ("the same, forced", pair_doc(role="master"), ["--force"], None, 0, "active", None,
             ok("master", "slave"), 0, [self.SHOW, ["stop", "karvo-v1"], self.SHOW], None),
            ("master whose node cannot be told", pair_doc(role="master"), [], None, 0, "failing", None,
             failed(f"  Error: Failover failed: {unknown}\n"), 1, [self.SHOW], unknown),
            # A promoted host runs the pair's only node: it hands over as a master does.
            ("promoted, its node active", pair_doc(vip="true"), [], None, 0, "active", "marker",
             failed(f"  Error: Failover failed: {promoted}\n"), 1, [self.SHOW], promoted),
            ("promoted, forced", pair_doc(vip="true"), ["--force"], None, 0, "active", "marker",
             ok("master", "slave"), 0, [self.SHOW, ["stop", "karvo-v1"], ["reload", "keepalived"], self.SHOW],
             None),
            ("promoted, its node stopped", pair_doc(), [], None, 0, "inactive", "marker",
             ok("master", "slave"), 0, [self.SHOW, ["stop", "karvo-v1"], self.SHOW], None),
            ("a link at the marker", pair_doc(), [], None, 0, "active", "link",
             failed(f"  Error: Failover failed: {promoted}\n"), 1, [self.SHOW], promoted),
            # A slave checks what needs this host alone before its standby node is stopped.
            ("slave fencing its master", pair_doc(vip="true"), [], (0, ""), 0, "inactive", None,
             ok("slave", "master"), 0,
             [LOAD_STATE, ["stop", "karvo-v1"], ["restart", "keepalived"], ["start", "karvo-v1"], self.SHOW], None),
            ("pre-failover script exiting 2", pair_doc(pre="echo before; exit 2"), [], None, 0, "inactive", None,
             failed("  Error: Pre-failover script failed\n"), 1, [LOAD_STATE], "Pre-failover script failed"),
            ("live master refusing the key", pair_doc(master_port=live.port), [], (255, denied), 0, "inactive",
             None, failed("  Error: Fencing failed\n"), 1, [LOAD_STATE, ["stop", "karvo-v1"]], "Fencing failed"),
            # A second signer with the same key is never started, forced or not.
            ("the same, forced", pair_doc(master_port=live.port, post="echo after"), ["--force"], (255, denied), 0,
             "inactive", None, failed("  Error: Fencing failed\n"), 1, [LOAD_STATE, ["stop", "karvo-v1"]],
             "Fencing failed"),
            # A refusal comes from a running host: sshd alone may be stopped there.
            ("master refusing the port", pair_doc(master_port=refused), [], (255, "ssh: connect refused\r\n"), 0,
             "inactive", None, failed("  Error: Fencing failed\n"), 1, [LOAD_STATE, ["stop", "karvo-v1"]],
             "Fencing failed"),
            ("service start failing", pair_doc(), [], (0, ""), 1, "inactive", None, failed(), 1,
             [LOAD_STATE, ["stop", "karvo-v1"], ["start", "karvo-v1"], self.SHOW],
             "Failed to start services: start failed"),
        ]
        left = WARN + ("karvo-v1 is stopped here; unless the slave has been promoted, no node of this pair runs: to "
                       "hand over, run `karvo ha promote` on 127.0.0.2\n")
        left_promoted = WARN + "karvo-v1 is stopped here; unless 127.0.0.1 was promoted since, no node of this pair runs\n"
        not_started = WARN + ("karvo-v1 did not start here after the fence of 127.0.0.1: no node of this pair runs; "
                              "start it here (`systemctl start karvo-v1`) once the cause is mended\n")
        for name, doc, flags, ssh, start_status, node, planted, pattern, status, expected, error in cases:
            with self.subTest(name, forced=bool(flags)), Env() as env:
                if ssh:
                    env.answer("ssh", stderr=ssh[1], status=ssh[0])
                if planted:
                    plant[planted](env.system_path(MARKER))
                env.handler("systemctl", f'#!/bin/sh\n[ "$1" = start ] && {{ echo "start failed" >&2; exit {start_status}; }}\n'
                                         f'[ "$1" = show ] && [ "$3" = --property=ActiveState ] && {{ {show[node]}; exit; }}\n'
                                         '[ "$1" = show ] && echo loaded\nexit 0\n')
                r = self.failover(env, doc, *flags)
                self.assert_status(r, status)
                forced = " (forced)" if flags else ""
                self.assertTrue(r.stdout.startswith(f"[HA] Triggering failover{forced}...\n"), r.stdout)
                m = re.fullmatch(pattern, r.stdout[r.stdout.index("\n") + 1:])
                self.assertIsNotNone(m, r.stdout)
                if m.groups():
                    self.assertGreaterEqual(int(m.group(1)), 2000)
                self.assertEqual(systemctl_calls(env), expected)
                self.assertIn(INFO + f"Manual failover triggered (force={'true' if flags else 'false'})\n", r.stderr)
                # A slave asks first where ssh lands (-G), then fences. After an ssh that ended without its
                # status the node's state is asked for: the fence's command may have run before the end.
                slave = LOAD_STATE in expected
                asked = [FENCE_COMMAND, STATE_QUERY] if ssh and ssh[0] == 255 else [FENCE_COMMAND] if ssh else []
                self.assertEqual([c[-1] for c in env.calls("ssh")], (["karvo@127.0.0.1"] if slave else []) + asked)
                if slave:
                    self.assertEqual(env.calls("ssh")[0][1], "-G")
                if ssh and ssh[0] == 255:
                    # ssh's last line end is the log line's own.
                    self.assertIn(WARN + "SSH fencing failed: Fencing failed: SSH fencing failed: " +
                                  ssh[1].rstrip("\r\n") + "\n", r.stderr)
                    self.assertRegex(r.stderr, WARN + r"Remote node not proven down: 127\.0\.0\.1 port \d+ "
                                                      r"(accepted|refused) the connection\n")
                    self.assertIn(WARN + "Cannot tell whether karvo-v1 still runs on 127.0.0.1: ssh failed (exit "
                                  "status: 255): " + ssh[1].rstrip("\r\n") + "; the fence's command may have "
                                  "stopped it\n", r.stderr)
                if error:
                    self.assertTrue(r.stderr.endswith("\nError: Failover failed: " + error + "\n"), r.stderr)
                # A forced step-down that stopped a running node says what it leaves, at its end.
                self.assertEqual(r.stderr.endswith(left), name == "the same, forced" and not ssh, r.stderr)
                self.assertEqual(r.stderr.endswith(left_promoted), name == "promoted, forced", r.stderr)
                # A fenced master and no node started here: said before the error.
                self.assertEqual(not_started in r.stderr, name == "service start failing", r.stderr)
                # The marker stays once this host's node was started, and only then; a planted one stays.
                self.assertEqual(os.path.lexists(env.system_path(MARKER)),
                                 bool(planted) or ["start", "karvo-v1"] in expected)

    def test_a_takeover_this_host_cannot_make_touches_neither_host(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # (name, systemctl's LoadState, argv before karvo, this host's reason)
        cases = [
            ("no unit", "not-found", [], "karvo-v1 cannot start on this host: not-found"),
            ("a masked unit", "masked", [], "karvo-v1 cannot start on this host: masked"),
            ("not root", "loaded", nobody, "must run as root: it starts karvo-v1 on this host"),
        ]
        for name, answer, before, error in cases:
            with self.subTest(name), Env() as env:
                env.handler("systemctl", f'#!/bin/sh\n[ "$1" = show ] && echo {answer}\nexit 0\n')
                path = env.write("ha.toml", pair_doc(), mode=0o644)
                for d in (env.root, env.home):
                    os.chmod(d, 0o755)  # for the run as nobody
                r = env.run_command(before + [KARVO, "ha", "failover", "-c", path, "--force"], sandbox=True,
                                    env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"})
                self.assert_status(r, 1)
                # The reason itself, as `ha promote` gives it: no fence was tried.
                self.assertEqual(r.stdout, "[HA] Triggering failover (forced)...\n[ERROR] Failover failed\n"
                                           "  Error: Failover failed: " + error + "\n")
                self.assertTrue(r.stderr.endswith("\nError: Failover failed: " + error + "\n"), r.stderr)
                self.assertNotIn("Fencing", r.stderr)
                # Only where ssh would land was asked (a stand-in run as nobody cannot record it); this
                # host's standby node was not stopped.
                self.assertEqual([c[1] for c in env.calls("ssh")], [] if before else ["-G"])
                self.assertEqual(systemctl_calls(env), [] if before else [LOAD_STATE])
                self.assertFalse(os.path.exists(env.system_path(MARKER)))


# A host that answers for the master: this host (192.0.2.1) on a veth to a router (192.0.2.254),
# which routes 198.51.100.0/24, where the master (198.51.100.10) lives, refuses 198.18.0.0/24 and
# finds 203.0.113.0/24 unreachable. Neighbours here are asked once, for 100 ms. With `bridge`, this
# host's address is on br0, whose ports are the veth to the router and a guest's veth (up, its
# other end too).
class Network:
    def __init__(self, test, bridge=False):
        self.here, self.router, self.master = Netns(), Netns(), Netns()
        for ns in (self.here, self.router, self.master):
            test.addCleanup(ns.close)
        self.here.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
        self.here.ip("link", "set", "veth1", "netns", self.router.path)
        self.router.ip("link", "add", "veth2", "type", "veth", "peer", "name", "veth3")
        self.router.ip("link", "set", "veth3", "netns", self.master.path)
        dev = "veth0"
        if bridge:
            dev = "br0"
            self.here.ip("link", "add", "br0", "type", "bridge")
            self.here.ip("link", "add", "vnet0", "type", "veth", "peer", "name", "guest0")
            for port in ("veth0", "vnet0"):
                self.here.ip("link", "set", port, "master", "br0")
            for link in ("veth0", "vnet0", "guest0"):
                self.here.ip("link", "set", link, "up")
        for ns, link, address in ((self.here, dev, "192.0.2.1/24"), (self.router, "veth1", "192.0.2.254/24"),
                                  (self.router, "veth2", "198.51.100.254/24"),
                                  (self.master, "veth3", "198.51.100.10/24")):
            ns.ip("addr", "add", address, "dev", link)
            ns.ip("link", "set", link, "up")
        self.here.ip("route", "add", "default", "via", "192.0.2.254")
        self.master.ip("route", "add", "default", "via", "198.51.100.254")
        self.router.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.router.ip("route", "add", "prohibit", "198.18.0.0/24")
        self.router.ip("route", "add", "unreachable", "203.0.113.0/24")
        self.here.run("sysctl", "-qw", f"net.ipv4.neigh.{dev}.mcast_solicit=1")
        self.here.run("sysctl", "-qw", f"net.ipv4.neigh.{dev}.retrans_time_ms=100")
        # A neighbour whose frames go out and are never answered.
        self.here.ip("neigh", "add", "192.0.2.99", "lladdr", "02:00:00:00:00:99", "dev", dev, "nud", "permanent")
        self.here.ip("route", "add", "unreachable", "100.64.1.0/24")
        self.here.ip("route", "add", "prohibit", "100.64.2.0/24")
        # The bridge has its carrier once a port is forwarding.
        end = time.monotonic() + 30
        while "LOWER_UP" not in self.here.ip("-o", "link", "show", dev).stdout.decode():
            if time.monotonic() > end:
                raise AssertionError(f"{dev} never came up")
            time.sleep(0.05)


class SilentMaster(KarvoTestCase):
    """What `ha promote` takes for a master that is down, when ssh could not reach it (exit 255)."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        require_netns()

    def test_only_a_silent_master_counts_as_down(self):
        timed_out = "ssh: connect to host {} port 22: Connection timed out\r\n"
        # (name, master host, what to change, why it is not down; None: down)
        cases = [
            ("the neighbour blackhole", "192.0.2.99", None, None),
            ("an unused on-link address", "192.0.2.50", None, None),
            ("a router's host unreachable", "203.0.113.5", None, None),
            ("the master's host-prohibited", "198.51.100.10",
             lambda n: n.master.run("iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "REJECT",
                                    "--reject-with", "icmp-host-prohibited"),
             "198.51.100.10 answered: ICMP type 3 code 10"),
            ("a router's admin-prohibited", "198.18.0.5", None, "192.0.2.254 answered: ICMP type 3 code 13"),
            ("this link down", "192.0.2.99", lambda n: n.here.ip("link", "set", "veth0", "down"),
             "cannot send to 192.0.2.99: Network is unreachable (os error 101)"),
            ("the peer end down", "192.0.2.99", lambda n: n.router.ip("link", "set", "veth1", "down"),
             "veth0 has no carrier"),
            ("an unreachable route", "100.64.1.5", None, "cannot send to 100.64.1.5: No route to host (os error 113)"),
            ("a prohibit route", "100.64.2.5", None, "cannot send to 100.64.2.5: Permission denied (os error 13)"),
            ("a name mapped to the blackhole", "master.test", None, "master.test is a name, not an IP address"),
            # The guest's port keeps br0 running with its uplink unplugged.
            ("a bridge whose uplink has no carrier", "192.0.2.99", lambda n: n.router.ip("link", "set", "veth1", "down"),
             "veth0 of br0 has no carrier"),
            ("a bridge whose ports all have carrier", "192.0.2.99", None, None),
        ]
        for name, host, change, why in cases:
            with self.subTest(name), Env() as env:
                net = Network(self, bridge="bridge" in name)
                if change:
                    change(net)
                env.answer("ssh", stderr=timed_out.format(host), status=255)
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
                hosts = env.write("hosts", "127.0.0.1 localhost\n192.0.2.99 master.test\n")
                path = env.write("ha.toml", pair_doc(master=host))
                # /sys of this host's namespace, where the bridge and its ports are.
                argv = ["sh", "-ec", 'mount --bind "$1" /etc/hosts\nmount -t sysfs sysfs /sys\nshift\nexec "$@"', "sh",
                        hosts, KARVO, "ha", "promote", "-c", path]
                r = env.run_command(argv, sandbox=True, netns=net.here,
                                    env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"})
                started = ["start", "karvo-v1"] in systemctl_calls(env)
                if why is None:
                    self.assert_status(r, 0)
                    self.assertIn(INFO + "Remote node is unreachable (likely down)\n", r.stderr)
                    self.assertTrue(started)
                    self.assertTrue(os.path.exists(env.system_path(MARKER)))
                else:
                    self.assert_status(r, 1)
                    self.assertIn(WARN + "Remote node not proven down: " + why + "\n", r.stderr)
                    # Never reached, so never called reachable: the refusal gives the reason.
                    self.assertTrue(r.stderr.endswith("Error: Fencing failed: Remote node is not proven down: " +
                                                      why + "\n"), r.stderr)
                    self.assertFalse(started)
                    self.assertFalse(os.path.exists(env.system_path(MARKER)))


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


class SelfPeer(KarvoTestCase):
    """A slave whose [master] entry lands on the slave itself (the old master's file after a half-done
    swap of the roles, or an alias of root's ssh configuration): `ha promote`, `ha failover` and
    `ha test-failover` refuse before anything is done. Where the system ssh lands decides (its -G
    answer, root's configuration bound over /root). This host is a network namespace with 192.0.2.1
    on a veth and a point-to-point link to 10.9.0.2; a loopback sshd of the test's own stands for a
    master reached through a forwarded port."""

    CONFIG = ("Host self-alias\n    HostName 192.0.2.1\n"
              "Host lo-alias\n    HostName 127.0.0.1\n"
              # Reached from the jump host: its "localhost" is not this host's.
              "Host jumped\n    HostName localhost\n    ProxyJump 127.0.0.1:1\n")

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        require_netns()
        cls.world = SshWorld()
        cls.addClassCleanup(cls.world.close)
        cls.key = cls.world.client_key("id")
        cls.answer_dir = os.path.join(cls.world.root, "answer")
        cls.server = recording_server(cls.world, "peer", cls.key, cls.answer_dir)
        known = [cls.server.known_hosts_line(),
                 cls.server.known_hosts_line(name=f"[::ffff:127.0.0.1]:{cls.server.port}")]
        cls.home = root_home(cls.world, "root-home", known, cls.CONFIG)

    def test_a_peer_entry_naming_this_host_is_refused(self):
        hostname = socket.gethostname()
        refused = "the [master] entry names this host ({}); exchange the hosts of [master] and [slave], not only role"
        # (name, command, master host, this host's reason; None: not refused as this host, and with a
        #  stand-in ssh fenced as any other peer)
        cases = [
            ("its veth's address", "promote", "192.0.2.1", "192.0.2.1"),
            ("its veth's address, failover", "failover", "192.0.2.1", "192.0.2.1"),
            ("its mapped form", "promote", "::ffff:192.0.2.1", "192.0.2.1"),
            ("its mapped form, failover", "failover", "::ffff:192.0.2.1", "192.0.2.1"),
            ("its mapped form, test-failover", "test-failover", "::ffff:192.0.2.1", "192.0.2.1"),
            ("an alias to it", "promote", "self-alias", "192.0.2.1"),
            ("an alias to it, failover", "failover", "self-alias", "192.0.2.1"),
            ("an alias to it, test-failover", "test-failover", "self-alias", "192.0.2.1"),
            ("a name mapped to it", "promote", "master.test", "192.0.2.1"),
            ("this host's own name, as Debian maps it", "promote", hostname, "127.0.1.1"),
            ("the same, failover", "failover", hostname, "127.0.1.1"),
            ("a jump host's localhost", "promote", "jumped", None),
            ("loopback written as such: a forwarded port", "promote", "127.0.0.1", None),
            ("the far end of a point-to-point link", "promote", "10.9.0.2", None),
        ]
        for name, command, host, address in cases:
            with self.subTest(name), Env() as env, Netns() as ns:
                ns.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
                ns.ip("addr", "add", "192.0.2.1/24", "dev", "veth0")
                ns.ip("addr", "add", "10.9.0.1", "peer", "10.9.0.2", "dev", "veth0")
                for dev in ("veth0", "veth1"):
                    ns.ip("link", "set", dev, "up")
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
                hosts = env.write("hosts", f"127.0.0.1 localhost\n127.0.1.1 {hostname}\n192.0.2.1 master.test\n")
                path = env.write("ha.toml", pair_doc(master=host))
                argv = ["sh", "-ec", 'mount --bind "$1" /etc/hosts\nshift\nexec "$@"', "sh", hosts,
                        *bound_home(self.home), KARVO, "ha", command, "-c", path]
                # A stand-in ssh where nothing here could answer a real one: it fences at once.
                stand_in = address is None and host != "jumped"
                path_env = {"PATH": env.path_with("ssh")} if stand_in else {}
                r = env.run_command(argv, sandbox=True, netns=ns, env={**path_env, "NO_COLOR": "1"})
                if stand_in:
                    self.assert_status(r, 0)
                    self.assertEqual([c[-1] for c in env.calls("ssh")], ["karvo@" + host, FENCE_COMMAND])
                    self.assertIn(["start", "karvo-v1"], systemctl_calls(env))
                    continue
                if address is None:
                    # ssh goes through the jump host, which is not there: not refused, fenced in vain.
                    self.assert_status(r, 1)
                    self.assertIn(INFO + "Fencing remote node\n", r.stderr)
                    self.assertNotIn("names this host", r.stderr)
                    self.assertTrue(r.stderr.endswith("Error: Fencing failed: Remote node is not proven down: "
                                                      "jumped is a name, not an IP address\n"), r.stderr)
                    self.assertNotIn(["start", "karvo-v1"], systemctl_calls(env))
                    continue
                text = refused.format(address)
                if command == "test-failover":
                    # Judged before any connection: ssh to this host would have found no sshd at all.
                    self.assert_status(r, 0)
                    self.assertIn("  [FAIL] SSH Connectivity\n       " + text + "\n", r.stdout)
                    self.assertIn("  Overall: NOT READY\n", r.stdout)
                    self.assertEqual(systemctl_calls(env), [["status", "karvo-v1"]])
                    continue
                self.assert_status(r, 1)
                error = "Configuration error: " + text
                self.assertTrue(r.stderr.endswith(("Error: Failover failed: " if command == "failover" else "Error: ")
                                                  + error + "\n"), r.stderr)
                self.assertNotIn("Fencing remote node", r.stderr)
                # Nothing done: not even this host's standby node stopped.
                self.assertEqual(systemctl_calls(env), [])
                self.assertFalse(os.path.exists(env.system_path(MARKER)))

    def test_a_loopback_sshd_is_fenced_however_it_is_written(self):
        # (name, master host)
        cases = [("the mapped loopback address", "::ffff:127.0.0.1"), ("an alias to 127.0.0.1", "lo-alias"),
                 ("127.0.0.1 itself", "127.0.0.1")]
        commands = os.path.join(self.answer_dir, "commands")
        for name, host in cases:
            with self.subTest(name), Env() as env:
                if os.path.exists(commands):
                    os.remove(commands)
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
                path = env.write("ha.toml", pair_doc(master=host, master_port=self.server.port, user=self.world.user,
                                                     key=self.key.path))
                r = env.run_command(bound_home(self.home) + [KARVO, "ha", "promote", "-c", path], sandbox=True,
                                    env={"NO_COLOR": "1"}, timeout=30)
                self.assert_status(r, 0)
                self.assertIn(INFO + "Remote node fenced via SSH\n", r.stderr)
                with open(commands) as f:
                    self.assertEqual(f.read().splitlines(), [FENCE_COMMAND])
                self.assertEqual(systemctl_calls(env), [LOAD_STATE, ["start", "karvo-v1"]])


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
"""


class FencingOverSsh(KarvoTestCase):
    """`ha promote` against real sshds: one whose ForceCommand records SSH_ORIGINAL_COMMAND and
    answers from the test's scenario, and one that runs the command against stand-ins of the peer's
    sudo and systemd. The system ssh reads known hosts from the password database's home, so each
    run binds a fixture home over /root in the sandbox."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.world = SshWorld()
        cls.addClassCleanup(cls.world.close)
        cls.key = cls.world.client_key("id")
        cls.answer_dir = os.path.join(cls.world.root, "answer")
        cls.server = recording_server(cls.world, "peer", cls.key, cls.answer_dir)
        cls.peer = cls.world.server("systemd-peer", authorized=[cls.key])
        cls.peer_dir = os.path.join(cls.world.root, "systemd-peer")
        for name, text in (("sudo", PEER_SUDO), ("systemctl", PEER_SYSTEMCTL)):
            with open(os.path.join(cls.peer.bin, name), "w") as f:
                f.write(text.format(dir=cls.peer_dir))
            os.chmod(os.path.join(cls.peer.bin, name), 0o755)
        cls.homes = {"known": root_home(cls.world, "root-known", [cls.server.known_hosts_line(),
                                                                  cls.peer.known_hosts_line()]),
                     "unknown": root_home(cls.world, "root-unknown")}

    def setUp(self):
        super().setUp()
        for name in ("commands", "stderr", "status"):
            p = os.path.join(self.answer_dir, name)
            if os.path.exists(p):
                os.remove(p)
        self.fresh_peer()

    def fresh_peer(self, units=(), refused=None):
        """The systemd peer with these units loaded and active, its sudo refusing `refused`."""
        shutil.rmtree(self.peer_dir, ignore_errors=True)
        os.makedirs(os.path.join(self.peer_dir, "units"))
        for unit in units:
            with open(os.path.join(self.peer_dir, "units", unit), "w") as f:
                f.write("active\n")
        if refused:
            with open(os.path.join(self.peer_dir, "refused"), "w") as f:
                f.write(refused + "\n")

    def promote(self, home="known", tty=False, server=None, env=None):
        env = env or self.env
        doc = pair_doc(master_port=(server or self.server).port, user=self.world.user, key=self.key.path)
        argv = [KARVO, "ha", "promote", "-c", env.write("ha.toml", doc)]
        if tty:
            argv = ["script", "-qefc", " ".join(shlex.quote(a) for a in argv), "/dev/null"]
        return env.run_command(bound_home(self.homes[home]) + argv, sandbox=True, env={"NO_COLOR": "1"}, timeout=30)

    def commands(self):
        try:
            with open(os.path.join(self.answer_dir, "commands")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_the_exact_remote_command(self):
        r = self.promote()
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Promoting to master...\n[OK] Promoted to master\n")
        self.assertEqual(self.commands(), [FENCE_COMMAND])
        self.assertEqual(r.stderr.splitlines(), [
            INFO + "Promoting slave to master", INFO + "Fencing remote node", INFO + "Remote node fenced via SSH",
            INFO + "Starting services as master", INFO + "Promotion complete, now running as master"])
        self.assertEqual(systemctl_calls(self.env), [LOAD_STATE, ["start", "karvo-v1"]])
        with open(self.env.system_path(MARKER)) as f:
            self.assertRegex(f.read(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z\n$")

    def test_remote_sudo_refusing_on_a_live_peer(self):
        with open(os.path.join(self.answer_dir, "stderr"), "w") as f:
            f.write("sudo: a password is required\n")
        with open(os.path.join(self.answer_dir, "status"), "w") as f:
            f.write("1\n")
        r = self.promote()
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "[HA] Promoting to master...\n")
        self.assertIn(WARN + "SSH fencing failed: Fencing failed: SSH fencing failed: sudo: a password is required\n",
                      r.stderr)
        self.assertTrue(r.stderr.endswith(NOT_FENCED), r.stderr)
        # The node's state is asked for, and this recorder's answer is no "inactive".
        self.assertEqual(self.commands(), [FENCE_COMMAND, STATE_QUERY])
        self.assertEqual(systemctl_calls(self.env), [LOAD_STATE])
        self.assertFalse(os.path.exists(self.env.system_path(MARKER)))

    def test_fenced_means_the_node_stopped_there(self):
        fenced = INFO + "Remote node fenced via SSH (karvo-v1 is inactive there)\n"
        # (name, the peer's loaded units, the command its sudo refuses, fenced)
        cases = [
            ("keepalived not installed", ["karvo-v1"], None, True),
            ("sudo allowing only the node's stop", ["karvo-v1", "keepalived"], "systemctl stop keepalived", True),
            ("the node's stop refused", ["karvo-v1", "keepalived"], "systemctl stop karvo-v1", False),
        ]
        for name, units, refused, down in cases:
            with self.subTest(name), Env() as env:
                self.fresh_peer(units, refused)
                r = self.promote(server=self.peer, env=env)
                with open(os.path.join(self.peer_dir, "systemctl.log")) as f:
                    asked = f.read().splitlines()
                with open(os.path.join(self.peer_dir, "units", "karvo-v1")) as f:
                    node = f.read()
                self.assertEqual(asked[-1], STATE_QUERY[len("systemctl "):])
                if down:
                    self.assert_status(r, 0)
                    self.assertIn(fenced, r.stderr)
                    self.assertEqual(node, "inactive\n")
                    self.assertIn(["start", "karvo-v1"], systemctl_calls(env))
                else:
                    self.assert_status(r, 1)
                    self.assertTrue(r.stderr.endswith(NOT_FENCED), r.stderr)
                    self.assertEqual(node, "active\n")
                    self.assertEqual(systemctl_calls(env), [LOAD_STATE])
                self.assertEqual(os.path.exists(env.system_path(MARKER)), down)

    def test_a_fence_whose_session_is_cut(self):
        closed = WARN + "SSH fencing failed: Fencing failed: SSH fencing failed: Connection to 127.0.0.1 closed by remote host.\n"
        accepted = WARN + f"Remote node not proven down: 127.0.0.1 port {self.peer.port} accepted the connection\n"
        # (name, when the session is cut, fenced)
        cases = [("cut after the node's stop", "after", True), ("cut before it", "before", False)]
        for name, when, down in cases:
            with self.subTest(name), Env() as env:
                self.fresh_peer(["karvo-v1", "keepalived"])
                with open(os.path.join(self.peer_dir, "cut"), "w") as f:
                    f.write(when + "\n")
                r = self.promote(server=self.peer, env=env)
                with open(os.path.join(self.peer_dir, "systemctl.log")) as f:
                    asked = f.read().splitlines()
                # keepalived's stop never ran: the session ended first. The node's state is asked for.
                self.assertEqual(asked, ["stop karvo-v1", STATE_QUERY[len("systemctl "):]])
                self.assertIn(closed, r.stderr)
                self.assertIn(accepted, r.stderr)
                if down:
                    self.assert_status(r, 0)
                    self.assertIn(INFO + "Remote node fenced via SSH (karvo-v1 is inactive there)\n", r.stderr)
                    self.assertIn(["start", "karvo-v1"], systemctl_calls(env))
                else:
                    self.assert_status(r, 1)
                    self.assertIn(WARN + "karvo-v1 is active on 127.0.0.1\n", r.stderr)
                    self.assertTrue(r.stderr.endswith(NOT_FENCED), r.stderr)
                    self.assertEqual(systemctl_calls(env), [LOAD_STATE])
                self.assertEqual(os.path.exists(env.system_path(MARKER)), down)

    def test_a_promoted_host_whose_old_master_is_gone_keeps_its_node(self):
        self.fresh_peer(["karvo-v1", "keepalived"])
        self.env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && [ "$3" = --property=ActiveState ] && '
                                      '{ echo active; exit; }\n[ "$1" = show ] && echo loaded\nexit 0\n')
        r = self.promote(server=self.peer)
        self.assert_status(r, 0)
        self.assertTrue(os.path.exists(self.env.system_path(MARKER)))
        # The old master's sshd goes away; this host's node is the pair's only one.
        self.peer.stop()
        try:
            self.env.clear_calls()
            doc = pair_doc(master_port=self.peer.port, user=self.world.user, key=self.key.path)
            argv = [KARVO, "ha", "failover", "-c", self.env.write("ha.toml", doc)]
            r = self.env.run_command(bound_home(self.homes["known"]) + argv, sandbox=True, env={"NO_COLOR": "1"},
                                     timeout=30)
        finally:
            self.peer.start()
        why = ("karvo-v1 is running on this host, which was promoted (" + MARKER + "), and this command starts no "
               "node elsewhere; promote 127.0.0.1 instead (`karvo ha promote` there, once both pair files name it "
               "the slave), or pass --force to stop it here")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "[HA] Triggering failover...\n[ERROR] Failover failed\n  Error: Failover failed: "
                                   + why + "\n")
        self.assertTrue(r.stderr.endswith("Error: Failover failed: " + why + "\n"), r.stderr)
        # Only asked whether the node runs: it runs on, and nothing reached for the old master.
        self.assertEqual(systemctl_calls(self.env), [Failover.SHOW])
        self.assertNotIn("Fencing", r.stderr)
        self.assertTrue(os.path.exists(self.env.system_path(MARKER)))

    def test_unknown_host_key_fails_at_once_under_a_terminal(self):
        r = self.promote(home="unknown", tty=True)
        self.assert_status(r, 1)
        self.assertIn("SSH fencing failed: Fencing failed: SSH fencing failed: Host key verification failed.",
                      r.stdout)
        self.assertEqual(self.commands(), [])


class PromoteDemote(KarvoTestCase):
    KEEPALIVED = "vrrp_instance VI_KARVO {\n    state BACKUP\n    priority {}\n}\n"

    def setUp(self):
        super().setUp()
        require_sandbox(self)
        self.conf = self.env.system_path("/etc/keepalived/keepalived.conf")

    def run_ha(self, command, doc, env=None, on=None):
        on = on or self.env
        path = on.write("ha.toml", doc)
        return on.run("ha", command, "-c", path, sandbox=True,
                      env={"PATH": on.path_with("ssh"), "NO_COLOR": "1", **(env or {})})

    def test_priority_lines_rewritten_and_keepalived_reloaded(self):
        with open(self.conf, "w") as f:
            f.write(self.KEEPALIVED.replace("{}", "50"))
        r = self.run_ha("promote", pair_doc(vip="true"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Promoting to master...\n[OK] Promoted to master\n")
        with open(self.conf) as f:
            self.assertEqual(f.read(), self.KEEPALIVED.replace("{}", "100").rstrip("\n"))
        self.assertEqual(systemctl_calls(self.env), [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]])

        self.env.clear_calls()
        r = self.run_ha("demote", pair_doc(role="master", vip="true"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Demoting to slave...\n[OK] Demoted to slave\n")
        with open(self.conf) as f:
            self.assertIn("\n    priority 50\n", f.read())
        self.assertEqual(systemctl_calls(self.env), [["reload", "keepalived"], ["stop", "karvo-v1"]])
        self.assertIn(INFO + "Demotion complete, now running as slave\n", r.stderr)
        # A step-down, asked for by name, that must not read as a hand-over.
        self.assertTrue(r.stderr.endswith(WARN + "karvo-v1 is stopped here; unless the slave has been promoted, no "
                                          "node of this pair runs: to hand over, run `karvo ha promote` on "
                                          "127.0.0.2\n"), r.stderr)
        self.assertNotIn("Continuous sync", r.stderr)
        self.assertEqual(self.env.calls("ssh"), [])

    def test_reload_refused_is_a_failure(self):
        # (command, role, what it says it did, the priority keepalived's file holds after)
        cases = [("demote", "master", "[HA] Demoting to slave...\n[OK] Demoted to slave\n", "50"),
                 # After the fence the node starts all the same: a node without the VIP still signs.
                 ("promote", "slave", "[HA] Promoting to master...\n[OK] Promoted to master\n", "100")]
        for command, role, done, priority in cases:
            with self.subTest(command), Env() as env:
                conf = env.system_path("/etc/keepalived/keepalived.conf")
                with open(conf, "w") as f:
                    f.write(self.KEEPALIVED.replace("{}", "100" if role == "master" else "50"))
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = reload ] && { echo "Job for keepalived.service '
                                         'failed." >&2; exit 1; }\n[ "$1" = show ] && echo loaded\nexit 0\n')
                r = self.run_ha(command, pair_doc(role=role, vip="true"), on=env)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, done + "[WARN] keepalived did not reload: Job for keepalived.service failed.\n")
                self.assertTrue(r.stderr.endswith("Error: The virtual IP does not follow the new role: keepalived did "
                                                  "not take the new priority\n"), r.stderr)
                with open(conf) as f:
                    self.assertIn("    priority " + priority, f.read())
                self.assertEqual(["start", "karvo-v1"] in systemctl_calls(env), command == "promote")
                self.assertEqual(os.path.exists(env.system_path(MARKER)), command == "promote")

    def test_refusals(self):
        for command, role, text in (("promote", "master", "expected slave, got master"),
                                    ("demote", "slave", "expected master, got slave")):
            with self.subTest(command):
                r = self.run_ha(command, pair_doc(role=role, vip="true"))
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Not in expected state: {text}\n")
                self.assertEqual(self.env.calls(), [])

    def test_what_this_host_needs_is_checked_before_the_fence(self):
        full_disk = os.path.join(TESTS, "tools", "full_disk.sh")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        failed = "Error: Failover failed: "
        vip = "Error: VIP management error: "
        # (name, pair file words, keepalived file, systemctl's LoadState, argv before karvo, error)
        cases = [
            ("no keepalived file", dict(vip="true"), None, "loaded", [],
             vip + "Failed to read keepalived config: No such file or directory (os error 2)"),
            ("a full disk", dict(vip="true"), self.KEEPALIVED.replace("{}", "50"), "loaded",
             [full_disk, "/etc/keepalived", "0", "--"],
             vip + "Failed to write keepalived config: No space left on device (os error 28)"),
            ("cloudapi", dict(vip="true", method="cloudapi"), None, "loaded", [],
             vip + "Cloud API VIP management not implemented"),
            ("no unit", dict(), None, "not-found", [], failed + "karvo-v1 cannot start on this host: not-found"),
            ("a masked unit", dict(), None, "masked", [], failed + "karvo-v1 cannot start on this host: masked"),
            ("no interface", dict(vip="true", method="manual", interface="nosuch0"), None, "loaded", [],
             vip + "Failed to add VIP: no interface nosuch0 on this host"),
            ("not root", dict(vip="true"), self.KEEPALIVED.replace("{}", "50"), "loaded", nobody,
             failed + "must run as root: it starts karvo-v1 on this host"),
            # A sync run that never lets go of the lock: the promotion waits 15 s for it.
            ("the sync lock held", dict(vip="true"), self.KEEPALIVED.replace("{}", "50"), "loaded", [],
             failed + "a sync run on this host did not stop: " + MARKER +
             " is in use by another karvo run (still held after 15 s)"),
        ]
        for name, words, conf, load_state, before, error in cases:
            with self.subTest(name), Env() as env:
                conf_path = env.system_path("/etc/keepalived/keepalived.conf")
                if conf is not None:
                    with open(conf_path, "w") as f:
                        f.write(conf)
                env.handler("systemctl", f'#!/bin/sh\n[ "$1" = show ] && echo {load_state}\nexit 0\n')
                path = env.write("ha.toml", pair_doc(**words), mode=0o644)
                for d in (env.root, env.home):
                    os.chmod(d, 0o755)  # for the run as nobody
                holder = None
                if name == "the sync lock held":
                    holder = open(env.system_path("/var/lib/karvo-ha/.v1.promoted.lock"), "w")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                try:
                    r = env.run_command(before + [KARVO, "ha", "promote", "-c", path], sandbox=True,
                                        env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"})
                finally:
                    if holder:
                        holder.close()
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "[HA] Promoting to master...\n")
                self.assertTrue(r.stderr.endswith(error + "\n"), r.stderr)
                # Only where ssh would land was asked (a stand-in run as nobody cannot record it): no fence.
                self.assertEqual([c[1] for c in env.calls("ssh")], [] if before == nobody else ["-G"])
                self.assertNotIn(["start", "karvo-v1"], systemctl_calls(env))
                self.assertFalse(os.path.exists(env.system_path(MARKER)))
                # keepalived's file as it was, and nothing beside it.
                self.assertEqual(os.listdir(os.path.dirname(conf_path)), [] if conf is None else ["keepalived.conf"])
                if conf is not None:
                    with open(conf_path) as f:
                        self.assertEqual(f.read(), conf)

    def test_a_signal_during_the_fence_leaves_nothing_of_the_run(self):
        # The fence's ssh reports karvo's pid and its own, then holds, as ssh may for 90 s.
        fifo = os.path.join(self.env.root, "fencing")
        os.mkfifo(fifo)
        self.env.handler("ssh", f'#!/bin/sh\n[ "$1" = -G ] && exit 0\necho $PPID $$ > "{fifo}"\nexec sleep 600\n')
        self.env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
        conf = self.KEEPALIVED.replace("{}", "50")
        with open(self.conf, "w") as f:
            f.write(conf)
        done = []
        run = threading.Thread(target=lambda: done.append(self.run_ha("promote", pair_doc(vip="true"))))
        run.start()
        self.addCleanup(run.join)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            data = b""
            while not data.endswith(b"\n"):
                self.assertTrue(run.is_alive() or data, "the fence never began: " + (done[0].describe() if done else ""))
                piece = os.read(fd, 64)
                if not piece:
                    time.sleep(0.05)
                data += piece
        finally:
            os.close(fd)
        karvo, ssh = (int(p) for p in data.split())
        # The marker and keepalived's staged file stand while the fence waits.
        marker_stood = os.path.exists(self.env.system_path(MARKER))
        staged = sorted(os.listdir(os.path.dirname(self.conf)))
        os.kill(karvo, signal.SIGTERM)
        run.join(timeout=120)
        self.assertTrue(marker_stood)
        self.assertNotEqual(staged, ["keepalived.conf"])
        r = done[0]
        self.assertEqual(r.status, -signal.SIGTERM, r.describe())
        self.assertTrue(process_ended(ssh))
        self.assertEqual(os.listdir(self.env.system_path("/var/lib/karvo-ha")), [])
        self.assertEqual(os.listdir(os.path.dirname(self.conf)), ["keepalived.conf"])
        with open(self.conf) as f:
            self.assertEqual(f.read(), conf)
        self.assertNotIn(["start", "karvo-v1"], systemctl_calls(self.env))

    def test_manual_method_with_the_real_ip(self):
        require_netns()
        with Netns() as ns:
            ns.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
            ns.ip("link", "set", "veth0", "up")
            words = dict(vip="true", method="manual", address="192.0.2.10", interface="veth0")
            path = self.env.write("ha.toml", pair_doc(**words))
            env = {"PATH": self.env.path_with("ssh", "arping"), "NO_COLOR": "1"}
            r = self.env.run("ha", "promote", "-c", path, netns=ns, env=env, sandbox=True)
            self.assert_status(r, 0)
            self.assertIn("inet 192.0.2.10/24", ns.ip("addr", "show", "dev", "veth0").stdout.decode())
            path = self.env.write("ha.toml", pair_doc(role="master", **words))
            r = self.env.run("ha", "demote", "-c", path, netns=ns, env=env, sandbox=True)
            self.assert_status(r, 0)
            self.assertNotIn("192.0.2.10", ns.ip("addr", "show", "dev", "veth0").stdout.decode())
            self.assertIn(INFO + "Manually released VIP 192.0.2.10\n", r.stderr)


# Inside the sandbox's mount namespace: the run's own folder over /tmp, with the Env's root (which
# lives under /tmp) kept at its place, so the markers land in <root>/faketmp.
MOUNTS = os.path.join(FAKES, "lib", "mounts.sh")


class Upgrade(KarvoTestCase):
    """`ha upgrade` on a master: the peer answers ssh (fake), this host's node is active."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def setUp(self):
        super().setUp()
        self.faketmp = os.path.join(self.env.root, "faketmp")
        os.makedirs(self.faketmp)
        self.env.answer("karvo", stdout="karvo 1.2.3\n")
        self.env.answer("df", stdout="Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 50G 20G 30G 40% /\n")
        self.env.answer("systemctl", stdout="active\n")

    def upgrade(self, *args, doc=None):
        path = self.env.write("ha.toml", doc or pair_doc(role="master"))
        argv = [MOUNTS, "--tmp", self.faketmp, "--keep", self.env.root, "--", KARVO, "ha", "upgrade", *args, "-c", path]
        env = {"PATH": self.env.path_with("ssh", "karvo", "df"), "NO_COLOR": "1"}
        return self.env.run_command(argv, sandbox=True, env=env), path

    def test_success(self):
        for name in ("karvo-ha-sync-paused", "karvo-ha-swap-ready"):
            open(os.path.join(self.faketmp, name), "w").close()
        r, _ = self.upgrade("2.0.0")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[OK] Zero-downtime upgrade to 2.0.0 completed\n")
        lines = r.stderr.splitlines()
        self.assertEqual([lines[0], lines[1], lines[-1]], [
            INFO + "Starting zero-downtime upgrade to 2.0.0", INFO + "Starting zero-downtime upgrade to version 2.0.0",
            INFO + "Zero-downtime upgrade complete"])
        self.assertEqual([c[1:] for c in self.env.calls("karvo")],
                         [["--version"], ["update", "self", "--version", "2.0.0", "--force"]])
        # The node is asked about, never started, restarted or stopped.
        self.assertEqual({c[1] for c in self.env.calls("systemctl")}, {"show"})
        self.assertEqual([c[-1] for c in self.env.calls("ssh")],
                         ["karvo health --quiet", "karvo update self --version 2.0.0 --force", "karvo health --quiet"])
        for name in ("karvo-ha-sync-paused", "karvo-ha-swap-ready"):
            self.assertFalse(os.path.exists(os.path.join(self.faketmp, name)), name)

        self.env.clear_calls()
        r, _ = self.upgrade("v2.0.0", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "")

    def test_failed_report(self):
        self.env.answer("df", stdout="/dev/sda1 50G 49G 1G 99% /\n")
        r, _ = self.upgrade("2.0.0")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "  [FAIL] Pre-flight Checks\n       Current version: 1.2.3\n"
                                   "       Target version: 2.0.0\n       Disk space sufficient: false\n"
                                   "       Remote node healthy: true\n       Local node running: true\n"
                                   "       Not currently upgrading: true\n")
        self.assertTrue(r.stderr.endswith("\nError: Upgrade failed: Pre-flight checks failed\n"), r.stderr)
        self.assertNotIn("Zero-downtime upgrade complete", r.stderr)

        self.env.answer("df", stdout="/dev/sda1 50G 20G 30G 40% /\n")
        self.env.answer("ssh", stdout="no such release\n", status=1, call=2)
        self.env.clear_calls()
        r, _ = self.upgrade("2.0.0")
        self.assert_status(r, 1)
        self.assertIn("  [FAIL] Trigger Remote Upgrade\n       no such release\n\n  [PASS] Upgrade Local\n"
                      "       Upgrading to 2.0.0\n", r.stdout)
        self.assertTrue(r.stderr.endswith("\nError: Upgrade failed: Upgrade failed - check phase details\n"))

    def test_refused_words_run_nothing(self):
        for version, doc, text in (("1.0; reboot", None, "Invalid version format: 1.0; reboot"),
                                   ("2.0.0", pair_doc(role="master", node="v1;reboot"), None)):
            with self.subTest(version=version):
                r, _ = self.upgrade(version, doc=doc)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("Error: Upgrade failed: "), r.stderr)
                if text:
                    self.assertEqual(r.stderr, f"Error: Upgrade failed: {text}\n")
                self.assertEqual(self.env.calls(), [])


if __name__ == "__main__":
    unittest.main()
