"""The operator's levers of a pair: `ha failover` as a table of scenarios (fakes for ssh and
systemctl, hook scripts through the real sh, real sockets for the fencing probe), fencing against a
real sshd whose ForceCommand records the remote command, `ha promote` and `ha demote` in the
sandbox (the keepalived file, the manual method with the real `ip` in a network namespace), and
`ha upgrade` on a master with the markers in a /tmp of the run's own."""

import os
import re
import shlex
import socket
import unittest

from harness import Env, FAKE_BIN, FAKES, KARVO, KarvoTestCase, Netns, require_netns, require_sandbox
from sshd import Listener, SshWorld, free_port

INFO, WARN = " INFO ", " WARN "
FENCE_COMMAND = "sudo systemctl stop karvo-v1 && sudo systemctl stop keepalived"


def fakes_first(env, *progs):
    """A PATH with fakes of `progs` (which tests/fakes/bin does not have) before the usual one."""
    d = os.path.join(env.root, "fakes-first")
    os.makedirs(d, exist_ok=True)
    for prog in progs:
        path = os.path.join(d, prog)
        with open(path, "w") as f:
            f.write(f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" {prog} "$@"\n')
        os.chmod(path, 0o755)
    return f"{d}:{FAKE_BIN}:/usr/bin:/bin"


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


class Failover(KarvoTestCase):
    SHOW = ["show", "karvo-v1.service", "--property=ActiveState", "--value"]

    def failover(self, env, doc, *args, netns=None):
        path = env.write("ha.toml", doc)
        return env.run("ha", "failover", "-c", path, *args, env={"PATH": fakes_first(env, "ssh"), "NO_COLOR": "1"},
                       netns=netns)

    def test_scenarios(self):
        live = Listener()
        self.addCleanup(live.close)
        refused = free_port()
        denied = "karvo@127.0.0.1: Permission denied (publickey).\r\n"
        ok = lambda a, b: re.escape("[OK] Failover completed in ") + r"(\d+)" + re.escape(f"ms\n  {a} -> {b}\n")
        failed = lambda rest="": re.escape("[ERROR] Failover failed\n" + rest)
        # (name, pair file, flags, ssh answer (status, stderr), systemctl start status, stdout pattern,
        #  exit status, systemctl calls)
        cases = [
            ("master without scripts or VIP", pair_doc(role="master"), [], None, 0,
             ok("master", "slave"), 0, [["stop", "karvo-v1"], self.SHOW]),
            ("slave fencing its master", pair_doc(vip="true"), [], (0, ""), 0, ok("slave", "master"), 0,
             [["stop", "karvo-v1"], ["restart", "keepalived"], ["start", "karvo-v1"], self.SHOW]),
            ("pre-failover script exiting 2", pair_doc(pre="echo before; exit 2"), [], None, 0,
             failed("  Error: Pre-failover script failed\n"), 1, []),
            ("live master refusing the key", pair_doc(master_port=live.port), [], (255, denied), 0,
             failed("  Error: Fencing failed\n"), 1, [["stop", "karvo-v1"]]),
            ("the same, forced", pair_doc(master_port=live.port, post="echo after"), ["--force"], (255, denied), 0,
             ok("slave", "master"), 0, [["stop", "karvo-v1"], ["start", "karvo-v1"], self.SHOW]),
            # A refusal comes from a running host: sshd alone may be stopped there.
            ("master refusing the port", pair_doc(master_port=refused), [], (255, "ssh: connect refused\r\n"), 0,
             failed("  Error: Fencing failed\n"), 1, [["stop", "karvo-v1"]]),
            ("service start failing", pair_doc(), [], (0, ""), 1, failed(), 1,
             [["stop", "karvo-v1"], ["start", "karvo-v1"], self.SHOW]),
        ]
        for name, doc, flags, ssh, start_status, pattern, status, expected in cases:
            with self.subTest(name), Env() as env:
                if ssh:
                    env.answer("ssh", stderr=ssh[1], status=ssh[0])
                env.handler("systemctl", f'#!/bin/sh\n[ "$1" = start ] && {{ echo "start failed" >&2; exit {start_status}; }}\n'
                                         '[ "$1" = show ] && echo inactive\nexit 0\n')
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
                self.assertEqual([c[-1] for c in env.calls("ssh")], [FENCE_COMMAND] if ssh else [])
                if ssh and ssh[0] == 255:
                    # ssh's last line end is the log line's own.
                    self.assertIn(WARN + "SSH fencing failed: Fencing failed: SSH fencing failed: " +
                                  ssh[1].rstrip("\r\n") + "\n", r.stderr)
                if status == 1:
                    self.assertTrue(r.stderr.endswith("\nError: Failover failed" +
                                                      {0: ": " + ("Pre-failover script failed" if "pre" in name
                                                                  else "Fencing failed"),
                                                       1: ": Failed to start services: start failed"}[start_status]
                                                      + "\n"), r.stderr)

    def test_only_a_silent_master_counts_as_down(self):
        require_netns()
        timed_out = "ssh: connect to host {} port 22: Connection timed out\r\n"
        # (name, master host, ssh status, fenced)
        cases = [
            ("neighbour blackhole", "192.0.2.99", 255, True),
            ("route unreachable", "198.51.100.7", 255, True),
            ("route prohibited by a local rule", "203.0.113.7", 255, False),
            ("a name that does not resolve", "master.invalid", 255, False),
            # The remote command failed on a host that ran it: no probe, though the probe would
            # find the blackhole silent.
            ("remote command failing, port blackholed", "192.0.2.99", 1, False),
        ]
        for name, host, ssh_status, fenced in cases:
            with self.subTest(name), Env() as env, Netns() as ns:
                ns.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
                ns.ip("link", "set", "veth0", "up")
                ns.ip("link", "set", "veth1", "up")
                ns.ip("addr", "add", "192.0.2.1/24", "dev", "veth0")
                ns.ip("neigh", "add", "192.0.2.99", "lladdr", "02:00:00:00:00:99", "dev", "veth0", "nud", "permanent")
                ns.ip("route", "add", "unreachable", "198.51.100.0/24")
                ns.ip("route", "add", "prohibit", "203.0.113.0/24")
                env.answer("ssh", stderr=timed_out.format(host), status=ssh_status)
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo inactive\nexit 0\n')
                r = self.failover(env, pair_doc(master=host), netns=ns)
                self.assert_status(r, 0 if fenced else 1)
                self.assertEqual(INFO + "Remote node is unreachable (likely down)\n" in r.stderr, fenced, r.stderr)
                if fenced:
                    self.assertIn("  slave -> master\n", r.stdout)
                    self.assertIn(["start", "karvo-v1"], systemctl_calls(env))
                else:
                    self.assertTrue(r.stderr.endswith("\nError: Failover failed: Fencing failed\n"), r.stderr)
                    self.assertEqual(systemctl_calls(env), [["stop", "karvo-v1"]])


class FencingOverSsh(KarvoTestCase):
    """`ha promote` against a real sshd whose ForceCommand records SSH_ORIGINAL_COMMAND and answers
    from the test's scenario. The system ssh reads known hosts from the password database's home,
    so each run binds a fixture home over /root in the sandbox."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.world = SshWorld()
        cls.addClassCleanup(cls.world.close)
        cls.key = cls.world.client_key("id")
        cls.answer_dir = os.path.join(cls.world.root, "answer")
        os.makedirs(cls.answer_dir)
        recorder = os.path.join(cls.world.root, "recorder")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nd={cls.answer_dir}\nprintf "%s\\n" "$SSH_ORIGINAL_COMMAND" >> "$d/commands"\n'
                    'cat "$d/stderr" >&2 2>/dev/null\nexit "$(cat "$d/status" 2>/dev/null || echo 0)"\n')
        os.chmod(recorder, 0o755)
        cls.server = cls.world.server("peer", authorized=[cls.key], options=[f"ForceCommand {recorder}"])
        cls.homes = {}
        for name, known in (("known", cls.server.known_hosts_line()), ("unknown", "")):
            home = os.path.join(cls.world.root, "root-" + name)
            os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
            with open(os.path.join(home, ".ssh", "known_hosts"), "w") as f:
                f.write(known + "\n")
            cls.homes[name] = home

    def setUp(self):
        super().setUp()
        for name in ("commands", "stderr", "status"):
            p = os.path.join(self.answer_dir, name)
            if os.path.exists(p):
                os.remove(p)

    def promote(self, home="known", tty=False):
        doc = pair_doc(master_port=self.server.port, user=self.world.user, key=self.key.path)
        argv = [KARVO, "ha", "promote", "-c", self.env.write("ha.toml", doc)]
        if tty:
            argv = ["script", "-qefc", " ".join(shlex.quote(a) for a in argv), "/dev/null"]
        bind = ["sh", "-ec", 'mount --bind "$1" /root\nshift\nexec "$@"', "sh", self.homes[home]]
        return self.env.run_command(bind + argv, sandbox=True, env={"NO_COLOR": "1"}, timeout=30)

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
        self.assertEqual(systemctl_calls(self.env), [["start", "karvo-v1"]])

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
        self.assertTrue(r.stderr.endswith(
            "Error: Fencing failed: Remote node is reachable but SSH fencing failed\n"), r.stderr)
        self.assertEqual(systemctl_calls(self.env), [])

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

    def run_ha(self, command, doc, env=None):
        path = self.env.write("ha.toml", doc)
        return self.env.run("ha", command, "-c", path, sandbox=True,
                            env={"PATH": fakes_first(self.env, "ssh"), "NO_COLOR": "1", **(env or {})})

    def test_priority_lines_rewritten_and_keepalived_reloaded(self):
        with open(self.conf, "w") as f:
            f.write(self.KEEPALIVED.replace("{}", "50"))
        r = self.run_ha("promote", pair_doc(vip="true"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Promoting to master...\n[OK] Promoted to master\n")
        with open(self.conf) as f:
            self.assertEqual(f.read(), self.KEEPALIVED.replace("{}", "100").rstrip("\n"))
        self.assertEqual(systemctl_calls(self.env), [["reload", "keepalived"], ["start", "karvo-v1"]])

        self.env.clear_calls()
        r = self.run_ha("demote", pair_doc(role="master", vip="true"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[HA] Demoting to slave...\n[OK] Demoted to slave\n")
        with open(self.conf) as f:
            self.assertIn("\n    priority 50\n", f.read())
        self.assertEqual(systemctl_calls(self.env), [["reload", "keepalived"], ["stop", "karvo-v1"]])
        self.assertIn(INFO + "Demotion complete, now running as slave\n", r.stderr)
        self.assertNotIn("Continuous sync", r.stderr)
        self.assertEqual(self.env.calls("ssh"), [])

    def test_reload_refused_is_a_failure(self):
        with open(self.conf, "w") as f:
            f.write(self.KEEPALIVED.replace("{}", "100"))
        self.env.answer("systemctl", stderr="Job for keepalived.service failed.\n", status=1)
        r = self.run_ha("demote", pair_doc(role="master", vip="true"))
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "[HA] Demoting to slave...\n[OK] Demoted to slave\n"
                                   "[WARN] keepalived did not reload: Job for keepalived.service failed.\n")
        self.assertTrue(r.stderr.endswith("Error: The virtual IP does not follow the new role: keepalived did not "
                                          "take the new priority\n"), r.stderr)

    def test_refusals(self):
        for command, role, text in (("promote", "master", "expected slave, got master"),
                                    ("demote", "slave", "expected master, got slave")):
            with self.subTest(command):
                r = self.run_ha(command, pair_doc(role=role, vip="true"))
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Not in expected state: {text}\n")
                self.assertEqual(self.env.calls(), [])

    def test_cloudapi_fails_after_the_fence(self):
        self.env.answer("ssh", status=0)
        r = self.run_ha("promote", pair_doc(vip="true", method="cloudapi"))
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "[HA] Promoting to master...\n")
        self.assertEqual(len(self.env.calls("ssh")), 1)
        self.assertTrue(r.stderr.endswith("Error: VIP management error: Cloud API VIP management not implemented\n"))
        self.assertEqual(systemctl_calls(self.env), [])

    def test_manual_method_with_the_real_ip(self):
        require_netns()
        with Netns() as ns:
            ns.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
            ns.ip("link", "set", "veth0", "up")
            words = dict(vip="true", method="manual", address="192.0.2.10", interface="veth0")
            path = self.env.write("ha.toml", pair_doc(**words))
            env = {"PATH": fakes_first(self.env, "ssh", "arping"), "NO_COLOR": "1"}
            r = self.env.run("ha", "promote", "-c", path, netns=ns, env=env)
            self.assert_status(r, 0)
            self.assertIn("inet 192.0.2.10/24", ns.ip("addr", "show", "dev", "veth0").stdout.decode())
            path = self.env.write("ha.toml", pair_doc(role="master", **words))
            r = self.env.run("ha", "demote", "-c", path, netns=ns, env=env)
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
        env = {"PATH": fakes_first(self.env, "ssh", "karvo", "df"), "NO_COLOR": "1"}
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
