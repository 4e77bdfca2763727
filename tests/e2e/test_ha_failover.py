"""The operator's levers of a pair: `ha failover` as a table of scenarios (fakes for ssh and
systemctl, hook scripts through the real sh, real sockets for the fencing probe), `ha promote` and
`ha demote` in the sandbox (the keepalived file, the checks made before the fence, a signal while
the fence waits, the manual method with the real `ip` in a network namespace), one lever at a time
per pair, and `ha upgrade` on a master with the markers in a /tmp of the run's own."""

import fcntl
import os
import re
import signal
import sys
import time
import unittest

from ha_pair import (FENCE_COMMAND, INFO, LOAD_STATE, MARKER, NODE_STATE, STATE_QUERY, WARN, FencedPeer, pair_doc,
                     systemctl_calls)
from harness import (Env, FAKES, KARVO, TESTS, KarvoTestCase, Netns, Result, pending_signals, require_netns,
                     require_sandbox)
from sshd import Listener, free_port


class Failover(KarvoTestCase):
    SHOW = NODE_STATE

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

        plant = {"marker": marker_file, "link": lambda path: os.symlink("/nowhere", path), "folder": os.mkdir}
        folder = (f"the promotion marker {MARKER} is a folder; remove it once this host holds no newer data than its "
                  "peer, then try again")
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
            # A marker stands for a node only while that node runs: a standby whose node is stopped
            # takes over, whatever an earlier promotion left, readable or not.
            ("promoted, its node stopped", pair_doc(), [], (0, ""), 0, "inactive", "marker",
             ok("slave", "master"), 0, [self.SHOW, LOAD_STATE, ["stop", "karvo-v1"], ["start", "karvo-v1"], self.SHOW],
             None),
            ("a link at the marker, its node stopped", pair_doc(), [], (0, ""), 0, "inactive", "link",
             ok("slave", "master"), 0, [self.SHOW, LOAD_STATE, ["stop", "karvo-v1"], ["start", "karvo-v1"], self.SHOW],
             None),
            ("promoted, its node unknown", pair_doc(), [], None, 0, "failing", "marker",
             failed(f"  Error: Failover failed: {unknown}\n"), 1, [self.SHOW], unknown),
            ("a folder at the marker", pair_doc(), [], None, 0, "inactive", "folder",
             failed(f"  Error: Failover failed: {folder}\n"), 1, [], folder),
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
                    # A port of this host proves nothing of the master behind it.
                    self.assertRegex(r.stderr, WARN + r"Remote node not proven down: 127\.0\.0\.1:\d+ is on this host "
                                                      r"\(a forwarder\?\), which cannot tell a dead master; set "
                                                      r"\[master\] host to the master's own address to promote\n")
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
                # The marker stays once this host's node was started, and only then; a planted one stays,
                # and once this host took over, it holds this run's time.
                self.assertEqual(os.path.lexists(env.system_path(MARKER)),
                                 bool(planted) or ["start", "karvo-v1"] in expected)
                stale = WARN + (f"The promotion marker {MARKER} stands but karvo-v1 is not running here; taking over "
                                "as the standby\n")
                self.assertEqual(stale in r.stderr, planted is not None and slave, r.stderr)
                if planted and slave:
                    with open(env.system_path(MARKER)) as f:
                        self.assertRegex(f.read(), r"^\d{4}-\d\d-\d\dT[\d:.]+Z\n$")
                    self.assertFalse(os.path.islink(env.system_path(MARKER)))

    def test_one_lever_at_a_time(self):
        """A failover while another lever of the pair runs on this host (its fence waiting) waits for
        it, then fails, having done nothing; the first goes on to its end."""
        lock = "/var/lib/karvo-ha/.v1.ha-command.lock"
        busy = f"Failover failed: another HA command is running for pair v1 ({lock}): try again once it has ended"
        for first, done in (("promote", "[HA] Promoting to master...\n[OK] Promoted to master\n"),
                            ("failover", None)):
            with self.subTest(first), Env() as env:
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && [ "$3" = --property=ActiveState ] && '
                                         '{ echo inactive; exit; }\n[ "$1" = show ] && echo loaded\nexit 0\n')
                peer = FencedPeer(env)
                path = env.write("ha.toml", pair_doc())
                fakes = {"PATH": env.path_with("ssh"), "NO_COLOR": "1"}
                proc = env.popen([KARVO, "ha", first, "-c", path], sandbox=True, env=fakes)
                seen = {}

                def second():
                    seen["before"] = env.calls()
                    seen["run"] = env.run("ha", "failover", "-c", path, sandbox=True, env=fakes)
                    seen["after"] = env.calls()

                out, err = peer.while_the_fence_waits(self, proc, second)
                r = seen["run"]
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, f"[HA] Triggering failover...\n[ERROR] Failover failed\n  Error: {busy}\n")
                self.assertTrue(r.stderr.endswith(f"\nError: {busy}\n"), r.stderr)
                # Nothing asked or stopped here, nothing sent to the master.
                self.assertEqual(seen["after"], seen["before"])
                self.assertEqual(proc.returncode, 0, err.decode())
                if done:
                    self.assertEqual(out.decode(), done)
                else:
                    self.assertRegex(out.decode(), r"Failover completed in \d+ms\n  slave -> master\n$")
                self.assertEqual(peer.unit(), "inactive")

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

    def test_a_signal_at_the_fence_waits_for_the_start(self):
        """SIGHUP (a closed terminal, a dropped session), SIGTERM (a supervisor), SIGINT, or SIGQUIT
        (Ctrl-\\, the key after a Ctrl-C that seemed to do nothing), SIGUSR1 or SIGALRM (a script's
        kill, a timer) while the fence waits for the master's stop, which runs on there: the lever
        goes on to this host's start, says what it did, and ends by that signal. One node runs, this
        host's. The first signal held is said in one line; a second is held too, and not said. Where
        the fence fails, a held signal ends the run at once, nothing printed but that line, this
        run's marker and keepalived's staged file gone."""
        hup, term, sigint = signal.SIGHUP, signal.SIGTERM, signal.SIGINT
        quit, usr1, alrm = signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM
        promoted = "[HA] Promoting to master...\n[OK] Promoted to master\n"
        failed_over = re.escape("[HA] Triggering failover...\n[OK] Failover completed in ") + r"\d+ms\n  slave -> master\n"
        # (command, signals in order, what the master's sudo refuses, what this host's systemctl is asked)
        cases = [
            ("promote", [hup], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [term], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [sigint], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [hup, term], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [quit], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [sigint, quit], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [usr1], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [alrm], None, [LOAD_STATE, ["reload", "keepalived"], ["start", "karvo-v1"]]),
            ("promote", [term], "systemctl stop karvo-v1", [LOAD_STATE]),
            ("promote", [quit], "systemctl stop karvo-v1", [LOAD_STATE]),
            # Nothing after the start: no hook, no wait for the health check.
            ("failover", [hup], None, [LOAD_STATE, ["stop", "karvo-v1"], ["restart", "keepalived"],
                                       ["start", "karvo-v1"]]),
            ("failover", [sigint, hup], None, [LOAD_STATE, ["stop", "karvo-v1"], ["restart", "keepalived"],
                                               ["start", "karvo-v1"]]),
            ("failover", [quit], None, [LOAD_STATE, ["stop", "karvo-v1"], ["restart", "keepalived"],
                                        ["start", "karvo-v1"]]),
            ("failover", [usr1, quit], None, [LOAD_STATE, ["stop", "karvo-v1"], ["restart", "keepalived"],
                                              ["start", "karvo-v1"]]),
            ("failover", [hup], "systemctl stop karvo-v1", [LOAD_STATE, ["stop", "karvo-v1"]]),
        ]
        conf = self.KEEPALIVED.replace("{}", "50")
        for command, signals, refused, asked in cases:
            with self.subTest(command, signals=[s.name for s in signals], fence_fails=bool(refused)), Env() as env:
                conf_path = env.system_path("/etc/keepalived/keepalived.conf")
                with open(conf_path, "w") as f:
                    f.write(conf)
                env.handler("systemctl", '#!/bin/sh\n[ "$1" = show ] && echo loaded\nexit 0\n')
                peer = FencedPeer(env, refused)
                path = env.write("ha.toml", pair_doc(vip="true", post="echo after"))
                argv = with_default_signals([KARVO, "ha", command, "-c", path])
                proc = env.popen(argv, sandbox=True, env={"PATH": env.path_with("ssh"), "NO_COLOR": "1"})

                def send(proc=proc, signals=signals):
                    # Each taken (no longer pending) before the next, and all before the gate opens.
                    for sig in signals:
                        proc.send_signal(sig)
                        # A karvo that a signal ended at once never takes the next.
                        while proc.poll() is None and sig in pending_signals(proc.pid):
                            time.sleep(0.01)

                out, err = peer.while_the_fence_waits(self, proc, send)
                r = Result(argv, proc.returncode, out, err)
                self.assertEqual(r.status, -signals[0], r.describe())
                self.assertNotIn("Error", r.stderr)
                # Said once, for the first: the key was taken, and when the run ends.
                ends = "promotion" if command == "promote" else "failover"
                self.assertIn(f"{signals[0].name} held: the {ends} ends once the local start has been asked\n",
                              r.stderr)
                self.assertEqual(r.stderr.count(" held: "), 1, r.stderr)
                self.assertEqual(systemctl_calls(env), asked)
                if refused:
                    self.assertEqual(r.stdout, f"[HA] {'Promoting to master' if command == 'promote' else 'Triggering failover'}...\n")
                    self.assertEqual(peer.unit(), "active")
                    self.assertEqual(os.listdir(env.system_path("/var/lib/karvo-ha")), [])
                    self.assertEqual(os.listdir(os.path.dirname(conf_path)), ["keepalived.conf"])
                    with open(conf_path) as f:
                        self.assertEqual(f.read(), conf)
                    continue
                if command == "promote":
                    self.assertEqual(r.stdout, promoted)
                    self.assertTrue(r.stderr.endswith(INFO + "Promotion complete, now running as master\n"), r.stderr)
                else:
                    self.assertRegex(r.stdout, "^" + failed_over + "$")
                # The master's node and keepalived stopped there, this host's started.
                self.assertEqual((peer.unit(), peer.unit("keepalived")), ("inactive", "inactive"))
                with open(env.system_path(MARKER)) as f:
                    self.assertRegex(f.read(), r"^\d{4}-\d\d-\d\dT[\d:.]+Z\n$")

    def test_a_promotion_over_a_stale_marker_gives_it_its_time(self):
        """A marker left by an earlier promotion stands for this one once this host's node starts: it
        gets this promotion's time. A fence refused leaves it as it was; a folder at its name is
        refused before the fence."""
        old = "2026-12-15T20:14:26Z\n"
        folder = (f"Error: Failover failed: the promotion marker {MARKER} is a folder; remove it once this host holds "
                  "no newer data than its peer, then try again\n")
        for left in ("fenced", "refused", "folder"):
            with self.subTest(left), Env() as env:
                if left == "folder":
                    os.mkdir(env.system_path(MARKER))
                else:
                    with open(env.system_path(MARKER), "w") as f:
                        f.write(old)
                if left == "refused":
                    # The first call is ssh -G; the fence's command fails, and the node still runs there.
                    env.answer("ssh", stderr="sudo: a password is required\n", status=1, call=2)
                    env.answer("ssh", stdout="active\n", call=3)
                r = self.run_ha("promote", pair_doc(), on=env)
                self.assert_status(r, 0 if left == "fenced" else 1)
                if left == "folder":
                    self.assertTrue(r.stderr.endswith(folder), r.stderr)
                    self.assertEqual([c[1] for c in env.calls("ssh")], ["-G"])
                    self.assertTrue(os.path.isdir(env.system_path(MARKER)))
                    continue
                with open(env.system_path(MARKER)) as f:
                    now = f.read()
                if left == "fenced":
                    self.assertNotEqual(now, old)
                    self.assertRegex(now, r"^\d{4}-\d\d-\d\dT[\d:.]+Z\n$")
                else:
                    self.assertEqual(now, old)
                    self.assertTrue(r.stderr.endswith("Error: Fencing failed: Remote node is reachable but SSH "
                                                      "fencing failed\n"), r.stderr)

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


def with_default_signals(argv):
    """`argv` run with every signal the fence holds at its default action (a test run's parent may
    ignore some, and an ignored signal stays ignored across exec, which karvo keeps), and without a
    core file for SIGQUIT's default action. The process keeps its pid."""
    return [sys.executable, "-c", "import os, resource, signal, sys\n"
            "for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):\n"
            "    signal.signal(s, signal.SIG_DFL)\n"
            "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
            "os.execv(sys.argv[1], sys.argv[1:])", *argv]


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

    def test_a_master_that_dies_holds_the_standby_no_longer_than_its_keep_alive(self):
        """On the slave: the master answers the pre-flight's health check, then dies while its
        karvo updates. The update's ssh is a stand-in for ssh to a dead peer: with the connect and
        keep-alive options it gives up as ssh does when no keep-alive is answered; without them it
        says that it would have waited to the update's 35 min. The step fails, and so does the run,
        which lets the lever go."""
        self.env.answer("systemctl", stdout="inactive\n")  # the standby's node, stopped
        watched = "-o ConnectTimeout=5 -o ServerAliveInterval=15 -o ServerAliveCountMax=4 -o BatchMode=yes"
        self.env.handler("ssh", f"""#!/bin/sh
for command; do :; done
case "$command" in
"karvo update self"*)
    : > "$KARVO_FAKE_SCENARIO/dead"
    case "$*" in
    *"{watched} "*) echo "Timeout, server 127.0.0.1 not responding." >&2; exit 255 ;;
    esac
    echo "no keep-alive: this ssh would wait for the dead master to the update's limit" >&2; exit 99 ;;
esac
[ -e "$KARVO_FAKE_SCENARIO/dead" ] && {{ echo "ssh: connect to host 127.0.0.1 port 22: Connection timed out" >&2; exit 255; }}
exit 0
""")
        r, _ = self.upgrade("2.0.0", doc=pair_doc(role="slave"))
        self.assert_status(r, 1)
        self.assertIn("  [FAIL] Trigger Remote Upgrade\n", r.stdout)
        self.assertIn("  [FAIL] Resume Normal Operation\n       Local healthy: false\n       Remote healthy: false\n",
                      r.stdout)
        self.assertTrue(r.stderr.endswith("\nError: Upgrade failed: Upgrade failed - check phase details\n"), r.stderr)
        update = [c for c in self.env.calls("ssh") if c[-1].startswith("karvo update self")]
        self.assertEqual(len(update), 1)
        self.assertIn(watched, " ".join(update[0]))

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
