"""The `ha` commands that need no daemon (init, heartbeat, notify, test-failover), the keepalived
file checked by Debian's keepalived, and the manual virtual IP with the real `ip` and `arping`, each
in a network namespace of the test's own."""

import json
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import tomllib
import unittest

from harness import Env, FAKE_BIN, KARVO, KarvoTestCase, require_sandbox

DRIVER = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "ha_driver")
KEEPALIVED = shutil.which("keepalived", path="/usr/sbin:/usr/bin:/sbin:/bin")

INFO, WARN = " INFO ", " WARN "


def ha_path(env):
    return os.path.join(env.config_home, "karvo", "ha.toml")


def init_doc(home, role="master", vip_enabled="false", address="0.0.0.0", node="v1", master="10.0.0.1",
             slave="10.0.0.2"):
    key = f"{home}/.ssh/id_ed25519"
    node_table = lambda host: (f'host = "{host}"\nssh_port = 22\nssh_user = "karvo"\nssh_key = "{key}"\n')
    return (f'[pair]\nname = "{node}-ha-pair"\nrole = "{role}"\nnode_id = "{node}"\n\n'
            f'[master]\n{node_table(master)}\n[slave]\n{node_table(slave)}\n'
            '[heartbeat]\ninterval_ms = 1000\ntimeout_ms = 5000\nport = 9200\n\n'
            '[sync]\nenabled = true\ninterval_secs = 60\npaths = [\n'
            '    "/var/lib/karvo/{node_id}/ledger",\n    "/var/lib/karvo/{node_id}/keys",\n'
            '    "~/.karvo/config.toml",\n]\nmethod = "rsync"\n\n'
            '[failover]\nmode = "automatic"\nconfirmation_checks = 3\n\n'
            f'[vip]\nenabled = {vip_enabled}\nmethod = "keepalived"\naddress = "{address}"\n'
            'interface = "eth0"\nnetmask = "24"\n')


def in_netns(script, *args):
    """argv that runs a shell script in a fresh network namespace (with lo up)."""
    return ["unshare", "--net", "sh", "-ec", "ip link set lo up\n" + script, "sh", *args]


class HaInit(KarvoTestCase):
    def test_writes_the_pair_file(self):
        r = self.env.run("ha", "init", "-m", "10.0.0.1", "-s", "10.0.0.2", "-n", "v1", "-r", "MaStEr")
        self.assert_status(r, 0)
        path = ha_path(self.env)
        self.assertEqual(r.stdout,
                         "[HA] Initializing HA pair configuration...\n"
                         f"[OK] HA configuration saved to {path}\n"
                         "  Pair name: v1-ha-pair\n  Role: master\n  Master: 10.0.0.1\n  Slave: 10.0.0.2\n")
        self.assertEqual(r.stderr, "")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, init_doc(self.env.home))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        # An independent reader sees the same values.
        doc = tomllib.loads(text)
        self.assertEqual(doc["sync"]["paths"][2], "~/.karvo/config.toml")
        self.assertEqual(doc["vip"]["netmask"], "24")
        self.assertEqual(doc["master"]["ssh_key"], f"{self.env.home}/.ssh/id_ed25519")

    def test_vip_in_standard_form_and_a_second_run_replaces(self):
        self.env.run("ha", "init", "-m", "a", "-s", "b", "-n", "old", "-r", "slave")
        r = self.env.run("ha", "init", "--master", "m.example", "--slave", "s.example", "-v", "2001:DB8:0::1",
                         "--node", "v2", "--role", "slave", "--verbose")
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.endswith("  Role: slave\n  Master: m.example\n  Slave: s.example\n"
                                          "  VIP: 2001:db8::1\n"), r.stdout)
        with open(ha_path(self.env), encoding="utf-8") as f:
            self.assertEqual(f.read(), init_doc(self.env.home, "slave", "true", "2001:db8::1", "v2", "m.example",
                                                "s.example"))

    def test_refusals_write_nothing(self):
        cases = [
            (["-r", "boss"], "[HA] Initializing HA pair configuration...\n"
                             "[ERROR] Invalid role 'boss'. Must be 'master' or 'slave'.\n",
             "Error: Invalid role 'boss'. Must be 'master' or 'slave'.\n"),
            (["-r", "master", "-v", "256.0.0.1"], "[HA] Initializing HA pair configuration...\n",
             "Error: Invalid VIP address: invalid IP address syntax\n"),
            (["-r", "master", "-v", "10.0.0.1/24"], "[HA] Initializing HA pair configuration...\n",
             "Error: Invalid VIP address: invalid IP address syntax\n"),
        ]
        for extra, out, err in cases:
            with self.subTest(extra=extra):
                r = self.env.run("ha", "init", "-m", "a", "-s", "b", "-n", "v1", *extra)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), (out, err))
                self.assertFalse(os.path.exists(os.path.join(self.env.config_home, "karvo")))
        r = self.env.run("ha", "init", "-m", "a", "-s", "b", "-n", "../../etc", "-r", "master")
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: Configuration error: "), r.stderr)
        self.assertIn("../../etc", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.env.config_home, "karvo")))

    def test_missing_option_is_a_usage_error(self):
        r = self.env.run("ha", "init", "-m", "a", "-s", "b", "-r", "master")
        self.assert_status(r, 2)
        self.assertIn("--node <NODE>", r.stderr)

    def test_parent_that_cannot_be_made(self):
        blocker = os.path.join(self.env.root, "blocker")
        with open(blocker, "w") as f:
            f.write("")
        r = self.env.run("ha", "init", "-m", "a", "-s", "b", "-n", "v1", "-r", "master",
                         env={"XDG_CONFIG_HOME": blocker})
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Not a directory (os error 20)\n")


class HaNotify(KarvoTestCase):
    def test_events(self):
        cases = [
            ("master", [INFO + "Keepalived notification: master", INFO + "Transitioned to MASTER via Keepalived"]),
            ("Backup", [INFO + "Keepalived notification: Backup", INFO + "Transitioned to BACKUP via Keepalived"]),
            ("fault", [INFO + "Keepalived notification: fault", WARN + "Keepalived entered FAULT state"]),
            # Full Unicode case mapping: the long s upper-cases to S.
            ("maſter", [INFO + "Keepalived notification: maſter", INFO + "Transitioned to MASTER via Keepalived"]),
            ("stop", [INFO + "Keepalived notification: stop"]),
        ]
        for event, lines in cases:
            with self.subTest(event=event):
                # No pair file exists: notify reads none.
                r = self.env.run("ha", "notify", event, env={"NO_COLOR": "1"})
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.splitlines(), lines)

    def test_unknown_event_at_debug(self):
        r = self.env.run("ha", "notify", "stop", env={"NO_COLOR": "1", "KARVO_LOG": "karvo::commands::ha=debug"})
        self.assert_status(r, 0)
        self.assertEqual(r.stderr.splitlines(), [INFO + "Keepalived notification: stop",
                                                 "DEBUG Unknown keepalived event: stop"])


class HaHeartbeat(KarvoTestCase):
    def test_sets_the_values_and_rewrites_the_file(self):
        self.assert_status(self.env.run("ha", "init", "-m", "10.0.0.1", "-s", "10.0.0.2", "-n", "v1", "-r", "master"), 0)
        r = self.env.run("ha", "heartbeat", "-i", "250", "--timeout", "0")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr),
                         ("[OK] Heartbeat configuration updated\n  Interval: 250ms\n  Timeout: 0ms\n", ""))
        with open(ha_path(self.env), encoding="utf-8") as f:
            self.assertEqual(f.read(), init_doc(self.env.home).replace("interval_ms = 1000\ntimeout_ms = 5000",
                                                                       "interval_ms = 250\ntimeout_ms = 0"))

    def test_without_options_normalises_and_keeps_the_mode(self):
        path = ha_path(self.env)
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write("# my pair\n" + init_doc(self.env.home).replace("port = 9200\n", "port = 9200\nextra = 1\n")
                    .replace("interval_ms = 1000", "interval_ms = 800"))
        os.chmod(path, 0o644)
        r = self.env.run("ha", "heartbeat")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[OK] Heartbeat configuration updated\n  Interval: 800ms\n  Timeout: 5000ms\n")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), init_doc(self.env.home).replace("interval_ms = 1000", "interval_ms = 800"))
        # The operator's file, edited: its mode is his.
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)

    def test_load_failures(self):
        r = self.env.run("ha", "heartbeat", "-i", "5")
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("", "Error: Configuration error: Failed to read config file: "
                                                    "No such file or directory (os error 2)\n"))
        path = ha_path(self.env)
        os.makedirs(os.path.dirname(path))
        bad = init_doc(self.env.home).replace('netmask = "24"', "netmask = 24")
        with open(path, "w", encoding="utf-8") as f:
            f.write(bad)
        r = self.env.run("ha", "heartbeat", "-i", "5")
        self.assert_status(r, 1)
        line = bad.split("\n").index("netmask = 24") + 1
        gutter = " " * (len(str(line)) + 1)
        self.assertEqual(r.stderr, "Error: Configuration error: Failed to parse config: "
                                   f"TOML parse error at line {line}, column 11\n{gutter}|\n{line} | netmask = 24\n"
                                   f"{gutter}|           ^^\ninvalid type: integer `24`, expected a string\n\n")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), bad)

    def test_values_must_be_unsigned(self):
        for value in ("-1", "1.5", "18446744073709551616"):
            with self.subTest(value=value):
                self.assert_status(self.env.run("ha", "heartbeat", "-i", value), 2)


class KeepalivedAcceptsTheFile(KarvoTestCase):
    """Debian's keepalived checks the generated files. VRRP refuses loopback, so each check runs in a
    network namespace with a veth named eth0; /usr/local/bin/karvo is a stub, or keepalived would
    disable the track script."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if KEEPALIVED is None:
            raise unittest.SkipTest("keepalived is not installed")

    def setUp(self):
        super().setUp()
        stub = os.path.join(self.env.system_path("/usr/local/bin"), "karvo")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(stub, 0o755)

    def driver(self, *args):
        return self.env.run_command([DRIVER, *args], sandbox=True, env={"KARVO_LOG": "error"})

    def test_master_and_slave_files(self):
        conf = self.env.system_path("/etc/keepalived/keepalived.conf")
        # An IPv6 address is VRRP version 3, which has no authentication: no block, no password.
        v6 = ["address=2001:db8::10", "netmask=64", "no_auth_pass=1"]
        for role, extra, state, priority, count in (("master", [], "MASTER", 100, 41), ("slave", [], "BACKUP", 50, 41),
                                                    ("master", v6, "MASTER", 100, 36)):
            with self.subTest(role=role, extra=extra):
                self.assert_status(self.driver("generate", f"role={role}", "name=v1-ha-pair", *extra), 0)
                with open(conf, encoding="utf-8") as f:
                    text = f.read()
                lines = text.split("\n")
                self.assertEqual(len(lines), count + 1)  # each line ended
                self.assertEqual((lines[18], lines[21], lines[12]),
                                 (f"    state {state}", f"    priority {priority}", "    weight -60"))
                self.assertEqual("authentication {" in text, not extra)
                if extra:
                    self.assertEqual(lines[22:26], ["    advert_int 1", "", "    virtual_ipaddress {",
                                                    "        2001:db8::10/64 dev eth0"])
                self.assertEqual(stat.S_IMODE(os.stat(conf).st_mode), 0o600)
                r = self.env.run_command(in_netns(
                    "ip link add eth0 type veth peer name eth1\nip link set eth0 up\n"
                    'exec "$1" -t -l -D -f /etc/keepalived/keepalived.conf', KEEPALIVED), sandbox=True)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), ("", ""))

    def test_refused_fill_ins_leave_no_file(self):
        for args in (["name=a\nb"], ["interface=eth0 dev lo"], ["netmask=33"], ["no_auth_pass=1"]):
            with self.subTest(args=args):
                r = self.driver("setup", *args)
                self.assert_status(r, 1)
                self.assertTrue(r.stderr.startswith("ERROR: Configuration error: "), r.stderr)
                self.assertEqual(os.listdir(self.env.system_path("/etc/keepalived")), [])


class ManualVip(KarvoTestCase):
    """The manual method with the real `ip` and iputils `arping`, on a veth of a network namespace
    that only this test sees."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        for prog in ("arping", "ip"):
            if shutil.which(prog) is None:
                raise unittest.SkipTest(f"{prog} is not installed")

    def test_add_twice_and_delete_twice(self):
        words = "method=manual interface=veth0 address=192.0.2.10 netmask=24"
        script = ("ip link add veth0 type veth peer name veth1\nip link set veth0 up\nip link set veth1 up\n"
                  f'"$1" acquire {words}\n"$1" acquire {words}\n'
                  "ip -o -4 addr show dev veth0 | awk '{print \"have \" $4}'\n"
                  f'"$1" release {words}\n"$1" release {words}\n'
                  "ip -o -4 addr show dev veth0 | awk '{print \"have \" $4}'\n")
        r = self.env.run_command(in_netns(script, DRIVER), env={"NO_COLOR": "1"}, timeout=60)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "have 192.0.2.10/24\n")
        self.assertEqual(r.stderr.splitlines(), [
            INFO + "Acquiring VIP 192.0.2.10", INFO + "Manually acquired VIP 192.0.2.10",
            INFO + "Acquiring VIP 192.0.2.10", INFO + "Manually acquired VIP 192.0.2.10",
            INFO + "Releasing VIP 192.0.2.10", INFO + "Manually released VIP 192.0.2.10",
            INFO + "Releasing VIP 192.0.2.10", INFO + "Manually released VIP 192.0.2.10",
        ])

    def test_missing_interface(self):
        r = self.env.run_command(in_netns('"$1" acquire method=manual interface=nosuch0', DRIVER),
                                 env={"NO_COLOR": "1"})
        self.assert_status(r, 1)
        # Known before `ip` runs: a promotion checks it before it fences the peer.
        self.assertEqual(r.stderr, "ERROR: VIP management error: Failed to add VIP: no interface nosuch0 on this host\n")

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ssh_keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "karvo-test", "-f", path], check=True)
    with open(path + ".pub", encoding="utf-8") as f:
        return f.read()


def pair_file(ssh_port, key, node="v1", vip="false", role="master", port_of_other=22, vip_words='auth_pass = "s3cret"\n'):
    """A pair file whose peer (by `role`) is the test's sshd on 127.0.0.1."""
    peer = f'host = "127.0.0.1"\nssh_port = {ssh_port}\nssh_user = "root"\nssh_key = "{key}"\n'
    other = f'host = "192.0.2.1"\nssh_port = {port_of_other}\n'
    master, slave = (other, peer) if role == "master" else (peer, other)
    return (f'[pair]\nname = "p"\nrole = "{role}"\nnode_id = "{node}"\n[master]\n{master}[slave]\n{slave}'
            f'[heartbeat]\n[sync]\n[failover]\n[vip]\nenabled = {vip}\n{vip_words}')


class TestFailover(KarvoTestCase):
    """`ha test-failover` against a real sshd on 127.0.0.1. The system ssh reads its known hosts from
    the password database's home, so each run binds a fixture home over /root in the sandbox."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        try:
            cls.start_sshd()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_sshd(cls):
        cls.fixture = tempfile.mkdtemp(prefix="karvo-ha-ssh-")
        f = cls.fixture
        host_pub = ssh_keygen(os.path.join(f, "host_key"))
        cls.key = os.path.join(f, "id_ed25519")
        with open(os.path.join(f, "authorized_keys"), "w") as out:
            out.write(ssh_keygen(cls.key))
        cls.port = free_port()
        with open(os.path.join(f, "sshd_config"), "w") as out:
            out.write(f"Port {cls.port}\nListenAddress 127.0.0.1\nHostKey {f}/host_key\nPidFile none\n"
                      f"AuthorizedKeysFile {f}/authorized_keys\nStrictModes no\nUsePAM no\n"
                      "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                      "KbdInteractiveAuthentication no\nLogLevel ERROR\n")
        # Two homes for root: one that knows the server's host key, one that does not.
        for name, known in (("root-known", f"[127.0.0.1]:{cls.port} {host_pub}"), ("root-unknown", "")):
            os.makedirs(os.path.join(f, name, ".ssh"), mode=0o700)
            with open(os.path.join(f, name, ".ssh", "known_hosts"), "w") as out:
                out.write(known)
        # sshd in a mount namespace of its own, with a private /run for its privilege separation.
        cls.sshd = subprocess.Popen(
            ["unshare", "--mount", "sh", "-ec",
             'mount -t tmpfs karvo-sshd /run\nmkdir -m 0755 /run/sshd\nexec /usr/sbin/sshd -D -e -f "$1"',
             "sh", os.path.join(f, "sshd_config")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.sshd.poll() is not None:
                    raise RuntimeError("sshd ended: " + cls.sshd.stderr.read().decode())
                subprocess.run(["sleep", "0.05"])
        else:
            raise RuntimeError("sshd did not listen")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "sshd", None) is not None:
            cls.sshd.terminate()
            cls.sshd.wait(timeout=10)
            cls.sshd.stderr.close()
            cls.sshd = None
        if getattr(cls, "fixture", None):
            shutil.rmtree(cls.fixture, ignore_errors=True)

    def run_test(self, doc, *args, root="root-known", env=None, tty=False):
        path = self.env.write("ha.toml", doc)
        argv = [KARVO, "ha", "test-failover", "-c", path, *args]
        if tty:
            # Under a pseudo-terminal, where ssh could prompt if it were let.
            argv = ["script", "-qefc", " ".join(shlex.quote(a) for a in argv), "/dev/null"]
        bind = ["sh", "-ec", 'mount --bind "$1" /root\nshift\nexec "$@"', "sh",
                os.path.join(self.fixture, root)]
        return self.env.run_command(bind + argv, sandbox=True, env={"NO_COLOR": "1", **(env or {})},
                                    timeout=30)

    def test_ready(self):
        """Every check passes but the fence's: a peer at a loopback port is a forwarder's for all
        karvo can tell, through which no promotion could prove a dead peer down. A pair ready in
        full, its peer in a namespace of its own, is in test_ha_fencing.py."""
        os.makedirs(os.path.join(self.env.system_path("/var/lib/karvo"), "v1"))
        self.env.answer("systemctl", stdout="inactive\n", status=3)
        r = self.run_test(pair_file(self.port, self.key, vip="true"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout,
                         "[HA] Failover Test Results\n\n"
                         "  [PASS] SSH Connectivity\n"
                         f"       Can connect to 127.0.0.1:{self.port}\n"
                         "  [PASS] VIP Tools\n       Keepalived available\n"
                         "  [PASS] Service Control\n       Service unit exists\n"
                         "  [PASS] Sync State\n       Data directory /var/lib/karvo/v1 exists\n"
                         f"  [FAIL] Fencing Capability\n       127.0.0.1:{self.port} is on this host (a forwarder?), "
                         "which cannot tell a dead slave; set [slave] host to the slave's own address to promote\n\n"
                         "  Overall: NOT READY\n  Estimated failover time: ~26 seconds\n")
        self.assertEqual(r.stderr, INFO + "Testing failover (dry-run)\n")
        ssh = [c for c in self.env.calls() if c[0] == "systemctl"]
        self.assertEqual(ssh, [["systemctl", "status", "karvo-v1"]])

    def test_nothing_ready_still_succeeds(self):
        closed = free_port()
        self.env.answer("systemctl", stderr="Unit karvo-v1.service could not be found.\n", status=4)
        missing_key = os.path.join(self.env.home, ".ssh", "none")
        r = self.run_test(pair_file(closed, "~/.ssh/none", vip="true", role="slave"), "--json",
                          env={"PATH": self.env.path_without("keepalived")})
        self.assert_status(r, 0)
        report = r.json()
        self.assertEqual([(c["name"], c["passed"]) for c in report["checks"]],
                         [("SSH Connectivity", False), ("VIP Tools", False), ("Service Control", False),
                          ("Sync State", False), ("Fencing Capability", False)])
        self.assertEqual(list(report), ["passed", "checks", "estimated_time_secs"])
        self.assertEqual((report["passed"], report["estimated_time_secs"]), (False, 26))
        messages = [c["message"] for c in report["checks"]]
        # ssh's standard error whole: its warning about the key, then the refusal.
        self.assertEqual(messages[0],
                         f"Cannot connect: Warning: Identity file {missing_key} not accessible: No such file or "
                         f"directory.\nssh: connect to host 127.0.0.1 port {closed}: Connection refused\r\n")
        self.assertEqual(messages[1:], ["Keepalived not installed", "Service unit not found",
                                        "Data directory /var/lib/karvo/v1 not found",
                                        f"SSH key not found: {missing_key}"])

    def test_text_keeps_the_ssh_newline(self):
        closed = free_port()
        r = self.run_test(pair_file(closed, self.key))
        self.assert_status(r, 0)
        self.assertIn(f"  [FAIL] SSH Connectivity\n       Cannot connect: ssh: connect to host 127.0.0.1 port "
                      f"{closed}: Connection refused\n\n  [PASS] VIP Tools\n       VIP disabled, no tools "
                      "required\n", r.stdout)
        self.assertTrue(r.stdout.endswith("  Overall: NOT READY\n  Estimated failover time: ~26 seconds\n"))

    def test_unknown_host_key_fails_at_once(self):
        r = self.run_test(pair_file(self.port, self.key), "--json", root="root-unknown", tty=True)
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.startswith(INFO + "Testing failover (dry-run)\r\n{"), r.stdout)
        report = parse_json_in(r.stdout)
        self.assertEqual(report["checks"][0]["message"], "Cannot connect: Host key verification failed.\r\n")

    def test_node_id_that_is_no_name(self):
        r = self.run_test(pair_file(self.port, self.key, node="../../etc"), "--json")
        self.assert_status(r, 0)
        checks = r.json()["checks"]
        self.assertEqual((checks[2]["message"], checks[3]["message"]),
                         ("Service unit not found", "Data directory /var/lib/karvo/../../etc not found"))
        self.assertEqual(self.env.calls("systemctl"), [])

    def test_the_daemon_refuses_what_is_not_ready(self):
        """The checks `ha start` makes of keepalived's file before it writes it are made by
        `ha test-failover` too, in its "VIP Tools" check: the same pair file passes both or fails both,
        for the same reason. `ha start` runs in a network namespace of its own, and is stopped once
        started."""
        keepalived = 'method = "keepalived"\naddress = "192.0.2.10"\ninterface = "eth0"\nnetmask = "24"\n'
        no_password = ("Configuration error: vip.auth_pass must be set to the pair's VRRP password (1 to 8 "
                       "characters, the same on both machines)")
        # (name, VIP enabled, the [vip] table's words, the refusal; None: both go on)
        cases = [
            ("keepalived with its password", "true", keepalived + 'auth_pass = "s3cret"\n', None),
            ("keepalived without a password", "true", keepalived, no_password),
            ("a password too long", "true", keepalived + 'auth_pass = "123456789"\n',
             "Configuration error: vip.auth_pass cannot go into keepalived's configuration: use 1 to 8 printable "
             "ASCII characters other than blanks and \" ' # ! { } \\"),
            ("an interface that is no name", "true", keepalived.replace("eth0", "eth0 dev lo") + 'auth_pass = "s3cret"\n',
             "Configuration error: vip.interface \"eth0 dev lo\" cannot go into keepalived's configuration: use 1 to "
             "15 letters, digits, '_', '.' or '-'"),
            # VRRP version 3 has no password.
            ("an IPv6 address without a password", "true", keepalived.replace("192.0.2.10", "2001:db8::10")
             .replace('"24"', '"64"'), None),
            # keepalived holds no VIP there: its file is neither written nor needed.
            ("the manual method without a password", "true", keepalived.replace('"keepalived"', '"manual"'), None),
            ("the VIP disabled", "false", "", None),
        ]
        for name, enabled, words, refusal in cases:
            with self.subTest(name), Env() as env:
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = status ] && { echo inactive; exit 3; }\nexit 0\n')
                path = env.write("ha.toml", pair_file(self.port, self.key, vip=enabled, vip_words=words))
                r = env.run_command([KARVO, "ha", "test-failover", "-c", path, "--json"], sandbox=True, net=True,
                                    env={"NO_COLOR": "1", "KARVO_LOG": "error"})
                self.assert_status(r, 0)
                check = r.json()["checks"][1]
                self.assertEqual((check["name"], check["passed"]), ("VIP Tools", refusal is None), check)
                if refusal:
                    self.assertEqual(check["message"], refusal)
                daemon = env.popen([KARVO, "ha", "start", "-c", path], sandbox=True, net=True,
                                   env={"NO_COLOR": "1", "KARVO_LOG": "info"})
                try:
                    said = []
                    for line in daemon.stderr:
                        said.append(line.decode())
                        if "HA daemon started successfully" in said[-1]:
                            daemon.send_signal(signal.SIGTERM)
                    out, _ = daemon.communicate(timeout=30)
                finally:
                    if daemon.poll() is None:
                        daemon.kill()
                        daemon.communicate()
                started = any("HA daemon started successfully" in line for line in said)
                self.assertEqual(started, refusal is None, "".join(said))
                if refusal:
                    self.assertEqual(daemon.returncode, 1)
                    self.assertEqual(said[-1], "Error: " + refusal + "\n")
                    self.assertEqual(os.listdir(env.system_path("/etc/keepalived")), [])
                else:
                    self.assertEqual(daemon.returncode, 0, "".join(said))

    def test_missing_pair_file(self):
        r = self.env.run("ha", "test-failover", "-c", os.path.join(self.env.root, "nope.toml"))
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("", "Error: Configuration error: Failed to read config file: "
                                                    "No such file or directory (os error 2)\n"))


def parse_json_in(text):
    """The JSON document in output that went through a terminal: CR LF line ends, the log line before it."""
    return json.loads(text[text.index("{"):].replace("\r\n", "\n"))


if __name__ == "__main__":
    unittest.main()
