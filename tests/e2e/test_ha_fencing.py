"""Fencing in `ha promote` and `ha failover`: what the probe takes for a silent master in network
namespaces of the test's own (a router, a master with its own firewall, a forwarder on this host
in front of a master that drops everything), a peer entry that names this host, and fencing
against real sshds (one whose ForceCommand records the remote command, one that runs it against
stand-ins of the peer's sudo and systemd)."""

import os
import shlex
import shutil
import socket
import subprocess
import sys
import time
import types
import unittest

from ha_pair import (FENCE_COMMAND, INFO, LOAD_STATE, MARKER, NODE_STATE, NOT_FENCED, PEER_SUDO, PEER_SYSTEMCTL,
                     STATE_QUERY, WARN, bound_home, pair_doc, recording_server, root_home, systemctl_calls)
from harness import Env, KARVO, KarvoTestCase, Netns, require_netns, require_sandbox
from sshd import SshWorld


def ssh_world(cls, netns):
    """The sshds' world of a suite class, closed with the class, and its client key `id`."""
    require_sandbox()
    if netns:
        require_netns()
    cls.world = SshWorld()
    cls.addClassCleanup(cls.world.close)
    cls.key = cls.world.client_key("id")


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


# A TCP forwarder on 127.0.0.1 (its port printed first) to the address and port of its arguments; a
# connection whose far side does not answer within 2 s is closed.
FORWARDER = """
import socket, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
server = socket.create_server(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)

def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client):
    try:
        far = socket.create_connection(target, timeout=2)
    except OSError:
        client.close()
        return
    far.settimeout(None)
    threading.Thread(target=pump, args=(client, far), daemon=True).start()
    pump(far, client)

while True:
    threading.Thread(target=serve, args=(server.accept()[0],), daemon=True).start()
"""


class SilentMaster(KarvoTestCase):
    """What `ha promote` takes for a master that is down, when ssh could not reach it (exit 255)."""

    def listening(self, ns, port):
        """A listener on `port` of the namespace `ns` that takes every connection, until the test ends."""
        proc = ns.popen([sys.executable, "-c", "import socket, time; s = socket.create_server(('0.0.0.0', "
                         f"{port})); print('ready', flush=True); time.sleep(600)"], stdout=subprocess.PIPE,
                        stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline(), b"ready\n")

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
            # Its sshd's port takes the connection: a master that runs, though ssh could not stop it.
            ("the master's port open", "198.51.100.10", lambda n: self.listening(n.master, 22),
             "198.51.100.10 port 22 accepted the connection"),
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
                    refusal = (NOT_FENCED if why.endswith("accepted the connection") else
                               "Error: Fencing failed: Remote node is not proven down: " + why + "\n")
                    self.assertTrue(r.stderr.endswith(refusal), r.stderr)
                    self.assertFalse(started)
                    self.assertFalse(os.path.exists(env.system_path(MARKER)))


    def test_a_forwarder_on_this_host_proves_nothing(self):
        """[master] host = 127.0.0.1 with ssh_port at a forwarder of this host to the master (a layout
        kept legal): once the master is gone (its namespace drops everything), the forwarder still
        takes the probe's connection, which tells nothing of the master. The lever refuses, naming the
        way out; nothing is started, no marker stays; and `ha test-failover` says, in those words,
        that the pair is not ready. The system ssh, the root home of a fixture."""
        why = ("127.0.0.1:{} is on this host (a forwarder?), which cannot tell a dead master; set [master] host to the "
               "master's own address to promote")
        for command in ("promote", "failover", "test-failover"):
            with self.subTest(command), Env() as env:
                here, master = Netns(), Netns()
                for ns in (here, master):
                    self.addCleanup(ns.close)
                here.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
                here.ip("link", "set", "veth1", "netns", master.path)
                for ns, link, address in ((here, "veth0", "192.0.2.1/24"), (master, "veth1", "192.0.2.10/24")):
                    ns.ip("addr", "add", address, "dev", link)
                    ns.ip("link", "set", link, "up")
                master.run("iptables", "-A", "INPUT", "-j", "DROP")
                forwarder = here.popen([sys.executable, "-c", FORWARDER, "192.0.2.10", "22"], stdout=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
                self.addCleanup(lambda p=forwarder: (p.kill(), p.wait(), p.stdout.close()))
                port = int(forwarder.stdout.readline())
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
                home = root_home(types.SimpleNamespace(root=env.root), "root-home")
                path = env.write("ha.toml", pair_doc(master="127.0.0.1", master_port=port))
                text = why.format(port)
                if command == "test-failover":
                    # The pair is not ready: once the master is dead, no promotion could prove it.
                    env.write(".ssh/pair", "a key\n")
                    for args in ([], ["--json"]):
                        r = env.run_command(bound_home(home) + [KARVO, "ha", command, "-c", path, *args], sandbox=True,
                                            netns=here, env={"NO_COLOR": "1"})
                        self.assert_status(r, 0)
                        if args:
                            fencing = [c for c in r.json()["checks"] if c["name"] == "Fencing Capability"]
                            self.assertEqual(fencing, [{"name": "Fencing Capability", "passed": False, "message": text}])
                            self.assertFalse(r.json()["passed"])
                        else:
                            self.assertIn("  [FAIL] Fencing Capability\n       " + text + "\n", r.stdout)
                            self.assertIn("  Overall: NOT READY\n", r.stdout)
                    continue
                r = env.run_command(bound_home(home) + [KARVO, "ha", command, "-c", path], sandbox=True, netns=here,
                                    env={"NO_COLOR": "1"})
                self.assert_status(r, 1)
                self.assertIn(WARN + "Remote node not proven down: " + text + "\n", r.stderr)
                self.assertTrue(r.stderr.endswith("Error: Failover failed: Fencing failed\n" if command == "failover" else
                                                  "Error: Fencing failed: Remote node is not proven down: " + text + "\n"),
                                r.stderr)
                self.assertNotIn(["start", "karvo-v1"], systemctl_calls(env))
                self.assertFalse(os.path.exists(env.system_path(MARKER)))


# The peer's sudo and systemd stand-ins in `bin`, over the units of `folder`, loaded and active.
def peer_stand_ins(bin_dir, folder):
    os.makedirs(os.path.join(folder, "units"), exist_ok=True)
    for unit in ("karvo-v1", "keepalived"):
        with open(os.path.join(folder, "units", unit), "w") as f:
            f.write("active\n")
    for name, text in (("sudo", PEER_SUDO), ("systemctl", PEER_SYSTEMCTL)):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write(text.format(dir=folder))
        os.chmod(os.path.join(bin_dir, name), 0o755)


class Bastioned:
    """This host (192.0.2.1), a jump host (192.0.2.2) and the master (198.51.100.10 behind it, in
    truth 192.0.2.10), each a namespace with a veth to a bridge in a fourth, the switch. The
    master's firewall drops every TCP connection but the jump host's, so that nothing from this host
    reaches its sshd, and a probe from here goes unanswered: only the jump host can tell of it. A
    real sshd on each, the jump host's forwarding, the master's running its command against the
    sudo and systemd stand-ins; root's ssh configuration (a fixture home to bind over /root) sends
    ssh to the master through the jump host. Neighbours are asked once, for 100 ms."""

    MASTER = "192.0.2.10"
    JUMP = "192.0.2.2"

    def __init__(self, test, world, key, name, authorized):
        self.test = test
        self.switch, self.here, self.jump, self.master = Netns(), Netns(), Netns(), Netns()
        for ns in (self.switch, self.here, self.jump, self.master):
            test.addCleanup(ns.close)
        self.switch.ip("link", "add", "br0", "type", "bridge")
        self.switch.ip("link", "set", "br0", "up")
        for port, (ns, address) in enumerate(((self.here, "192.0.2.1/24"), (self.jump, self.JUMP + "/24"),
                                              (self.master, self.MASTER + "/24"))):
            self.switch.ip("link", "add", f"port{port}", "type", "veth", "peer", "name", "eth0")
            self.switch.ip("link", "set", "eth0", "netns", ns.path)
            self.switch.ip("link", "set", f"port{port}", "master", "br0")
            self.switch.ip("link", "set", f"port{port}", "up")
            ns.ip("addr", "add", address, "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.run("sysctl", "-qw", "net.ipv4.neigh.eth0.mcast_solicit=1")
            ns.run("sysctl", "-qw", "net.ipv4.neigh.eth0.retrans_time_ms=100")
        with self.jump.entered():
            self.bastion = world.server(name + "-jump", authorized=[key], host=self.JUMP,
                                        options=["AllowTcpForwarding yes"], wrapper=self.jump.argv([]))
        test.addCleanup(self.bastion.stop)
        with self.master.entered():
            self.sshd = world.server(name + "-master", authorized=authorized, host=self.MASTER,
                                     wrapper=self.master.argv([]))
        test.addCleanup(self.sshd.stop)
        self.peer_dir = os.path.join(world.root, name + "-units")
        peer_stand_ins(self.sshd.bin, self.peer_dir)
        self.master.run("iptables", "-A", "INPUT", "!", "-i", "lo", "-p", "tcp", "!", "-s", self.JUMP, "-j", "DROP")
        self.via = f"root@[{self.JUMP}]:{self.bastion.port}"
        self.home = root_home(world, name + "-home", [self.bastion.known_hosts_line(), self.sshd.known_hosts_line()],
                              f"Host {self.MASTER}\n    ProxyJump root@{self.JUMP}:{self.bastion.port}\n"
                              f"Host {self.JUMP}\n    IdentityFile {key.path}\n    BatchMode yes\n")

    def unit(self, name="karvo-v1"):
        with open(os.path.join(self.peer_dir, "units", name)) as f:
            return f.read().strip()

    def remove(self, ns, port, sshd):
        """Takes a host off the network: its sshd stopped, its namespace gone (its veth with it), the
        neighbours that knew it told to forget."""
        sshd.stop()
        ns.close()
        end = time.monotonic() + 30
        while f"port{port}" in self.switch.ip("-o", "link", "show").stdout.decode():
            if time.monotonic() > end:
                raise AssertionError(f"port{port} never went")
            time.sleep(0.05)
        for other in (self.here, self.jump, self.master):
            if other.fd is not None:
                other.ip("neigh", "flush", "dev", "eth0")

    def jump_host_down(self):
        self.remove(self.jump, 1, self.bastion)

    def master_gone(self):
        self.remove(self.master, 2, self.sshd)


class JumpHost(KarvoTestCase):
    """`ha promote` and `ha failover` for a master reached through a jump host (Bastioned): this
    host's probe of the master proves nothing there, and the fence's own ssh says what the jump
    host found. A jump host that is down, or that finds the master's sshd stopped, never counts as
    a dead master; one that finds no route to it does; a master whose sshd greets and then refuses
    the login is reachable. No HA daemon runs here: no heartbeat was heard."""

    @classmethod
    def setUpClass(cls):
        ssh_world(cls, netns=True)
        cls.stranger = cls.world.client_key("stranger")
        cls.rows = 0

    def lever(self, env, net, command):
        env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\n[ "$1" = status ] && exit 0\nexit 0\n')
        path = env.write("ha.toml", pair_doc(master=net.MASTER, master_port=net.sshd.port, user=self.world.user,
                                             key=self.key.path))
        return env.run_command(bound_home(net.home) + [KARVO, "ha", command, "-c", path], sandbox=True,
                               netns=net.here, env={"NO_COLOR": "1"}, timeout=120)

    def test_only_the_jump_hosts_word_proves_the_master_down(self):
        silent = "{} is reached through {}, which gave no answer about it; a jump host cannot tell a dead master by its silence"
        refused = "{} answered: {} port {} refused the connection"
        # (name, command, the login's key on the master, what to change, the refusal (None: fenced or
        #  down, the start asked), whether the master's node was stopped)
        cases = [
            ("the master alive", "promote", "key", None, None, True),
            ("the master alive, failover", "failover", "key", None, None, True),
            # ssh's own "No route to host", to the jump host, is no word of the jump host's.
            ("the jump host down", "promote", "key", Bastioned.jump_host_down, silent, False),
            ("the jump host down, failover", "failover", "key", Bastioned.jump_host_down, silent, False),
            ("the master's sshd stopped", "promote", "key", lambda n: n.sshd.stop(), refused, False),
            ("the master's sshd stopped, failover", "failover", "key", lambda n: n.sshd.stop(), refused, False),
            ("the master gone: no route from the jump host", "promote", "key", Bastioned.master_gone, None, False),
            ("the master gone, failover", "failover", "key", Bastioned.master_gone, None, False),
            ("the login refused", "promote", "stranger", None, "reachable", False),
        ]
        for name, command, login, change, why, stopped in cases:
            with self.subTest(name), Env() as env:
                JumpHost.rows += 1
                net = Bastioned(self, self.world, self.key, f"row{JumpHost.rows}",
                                [self.key if login == "key" else self.stranger])
                master_port = net.sshd.port
                if change:
                    change(net)
                jump_port = net.bastion.port
                r = self.lever(env, net, command)
                started = ["start", "karvo-v1"] in systemctl_calls(env)
                # What ssh said, as the fence's warning carries it: the jump host's word of the
                # master, or ssh's own of the jump host, which reads alike.
                if name.startswith("the master gone"):
                    self.assertIn("open failed: connect failed: No route to host", r.stderr)
                if name.startswith("the jump host down"):
                    self.assertIn(f"connect to host {net.JUMP} port {jump_port}: No route to host", r.stderr)
                if why is None:
                    self.assert_status(r, 0)
                    self.assertTrue(started)
                    self.assertTrue(os.path.exists(env.system_path(MARKER)))
                    self.assertIn(INFO + ("Remote node fenced via SSH\n" if stopped else
                                          "Remote node is unreachable (likely down)\n"), r.stderr)
                    if stopped:
                        self.assertEqual((net.unit(), net.unit("keepalived")), ("inactive", "inactive"))
                    continue
                self.assert_status(r, 1)
                self.assertFalse(started)
                self.assertFalse(os.path.exists(env.system_path(MARKER)))
                if net.master.fd is not None:
                    self.assertEqual(net.unit(), "active")
                if why == "reachable":
                    self.assertIn(WARN + f"Remote node not proven down: {net.MASTER} answered through {net.via}\n",
                                  r.stderr)
                    self.assertTrue(r.stderr.endswith(NOT_FENCED), r.stderr)
                    continue
                text = why.format(net.via, net.MASTER, master_port) if why is refused else why.format(net.MASTER,
                                                                                                    net.via)
                self.assertIn(WARN + "Remote node not proven down: " + text + "\n", r.stderr)
                self.assertTrue(r.stderr.endswith("Error: Failover failed: Fencing failed\n" if command == "failover"
                                                  else "Error: Fencing failed: Remote node is not proven down: " + text
                                                  + "\n"), r.stderr)

    def test_a_pair_through_a_jump_host_is_ready(self):
        """`ha test-failover` connects through the jump host, and a single jump host can tell a dead
        master: every check passes."""
        with Env() as env:
            net = Bastioned(self, self.world, self.key, "ready", [self.key])
            os.makedirs(os.path.join(env.system_path("/var/lib/karvo"), "v1"))
            r = self.lever(env, net, "test-failover")
            self.assert_status(r, 0)
            self.assertIn("  [PASS] SSH Connectivity\n", r.stdout)
            self.assertIn("  [PASS] Fencing Capability\n       SSH key available for fencing\n", r.stdout)
            self.assertIn("  Overall: READY\n", r.stdout)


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
        ssh_world(cls, netns=True)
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
                    # ssh goes through the jump host, which is not there: not refused, fenced in vain, and
                    # a jump host that says nothing proves nothing.
                    self.assert_status(r, 1)
                    self.assertIn(INFO + "Fencing remote node\n", r.stderr)
                    self.assertNotIn("names this host", r.stderr)
                    self.assertTrue(r.stderr.endswith("Error: Fencing failed: Remote node is not proven down: "
                                                      "jumped is reached through [127.0.0.1]:1, which gave no answer "
                                                      "about it; a jump host cannot tell a dead master by its "
                                                      "silence\n"), r.stderr)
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


class FencingOverSsh(KarvoTestCase):
    """`ha promote` against real sshds: one whose ForceCommand records SSH_ORIGINAL_COMMAND and
    answers from the test's scenario, and one that runs the command against stand-ins of the peer's
    sudo and systemd. The system ssh reads known hosts from the password database's home, so each
    run binds a fixture home over /root in the sandbox."""

    @classmethod
    def setUpClass(cls):
        ssh_world(cls, netns=False)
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
        # The peer is a port of this host: the probe's answer proves nothing, and the state decides.
        on_this_host = (f"127.0.0.1:{self.peer.port} is on this host (a forwarder?), which cannot tell a dead master; "
                        "set [master] host to the master's own address to promote")
        accepted = WARN + f"Remote node not proven down: {on_this_host}\n"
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
                    self.assertTrue(r.stderr.endswith(f"Error: Fencing failed: Remote node is not proven down: "
                                                      f"{on_this_host}\n"), r.stderr)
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
        self.assertEqual(systemctl_calls(self.env), [NODE_STATE])
        self.assertNotIn("Fencing", r.stderr)
        self.assertTrue(os.path.exists(self.env.system_path(MARKER)))

    def test_unknown_host_key_fails_at_once_under_a_terminal(self):
        r = self.promote(home="unknown", tty=True)
        self.assert_status(r, 1)
        self.assertIn("SSH fencing failed: Fencing failed: SSH fencing failed: Host key verification failed.",
                      r.stdout)
        self.assertEqual(self.commands(), [])


if __name__ == "__main__":
    unittest.main()
