"""`karvo security firewall` against the ufw and sudo stand-ins: the exact argument vectors, the
reports ufw really prints (captured from Debian's ufw in a network namespace), and the failures."""

import os
import unittest

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, require_sandbox

HOST_SH = os.path.join(FAKES, "lib", "host.sh")
RULE = "─" * 40

VERBOSE = """Status: active
Logging: on (low)
Default: deny (incoming), allow (outgoing), disabled (routed)
New profiles: skip

To                         Action      From
--                         ------      ----
22/tcp                     ALLOW IN    Anywhere                   # SSH
3030/tcp                   ALLOW IN    10.0.0.0/8                
6000                       REJECT IN   Anywhere                  
4030 on lo                 ALLOW IN    Anywhere                  
22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH

53/udp                     ALLOW OUT   Anywhere                  

"""
NOT_ROOT = "ERROR: You need to be root to run this script\n"


def rule(number, action, protocol, port, frm, to, comment=None, direction="In"):
    return {"number": number, "action": action, "direction": direction, "protocol": protocol, "port": port,
            "from": frm, "to": to, "comment": comment}


class Status(KarvoTestCase):
    def test_json_of_a_real_report(self):
        self.env.answer("ufw", stdout=VERBOSE)
        r = self.env.run("security", "firewall", "status", "--json")
        self.assert_status(r, 0)
        self.assertEqual(list(r.json()), ["active", "installed", "rules", "default_incoming", "default_outgoing"])
        self.assert_json(r, {
            "active": True, "installed": True, "default_incoming": "Deny", "default_outgoing": "Allow",
            "rules": [
                rule(1, "Allow", "Tcp", "22", "Anywhere", "22/tcp", "SSH"),
                rule(2, "Allow", "Tcp", "3030", "10.0.0.0/8", "3030/tcp"),
                rule(3, "Reject", "Any", "6000", "Anywhere", "6000"),
                rule(4, "Allow", "Any", "4030", "Anywhere", "4030 on lo"),
                rule(5, "Allow", "Tcp", "22", "Anywhere (v6)", "22/tcp", "SSH"),
                rule(6, "Allow", "Udp", "53", "Anywhere", "53/udp", direction="Out"),
            ]})
        self.assert_calls([["sudo", "-n", "ufw", "status", "verbose"], ["ufw", "status", "verbose"]])

    def test_text(self):
        self.env.answer("ufw", stdout=VERBOSE)
        r = self.env.run("security", "firewall", "status")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"Firewall Status\n{RULE}\nInstalled: Yes\nActive: Yes\nDefault Incoming: deny\n"
                                   "Default Outgoing: allow\n\nRules:\n  [1] 22 Allow Anywhere\n"
                                   "  [2] 3030 Allow 10.0.0.0/8\n  [3] 6000 Reject Anywhere\n  [4] 4030 Allow Anywhere\n"
                                   "  [5] 22 Allow Anywhere (v6)\n  [6] 53 Allow Anywhere\n")
        r = self.env.run("security", "firewall", "status", env={"CLICOLOR_FORCE": "1"})
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:4], ["\x1b[36m\x1b[1mFirewall Status\x1b[0m", f"\x1b[2m{RULE}\x1b[0m",
                                     "Installed: \x1b[32mYes\x1b[0m", "Active: \x1b[32mYes\x1b[0m"])
        self.assertEqual(lines[10], "  \x1b[2m[3]\x1b[0m 6000 \x1b[32mReject\x1b[0m Anywhere")

        self.env.answer("ufw", stdout="Status: inactive\n")
        r = self.env.run("security", "firewall", "status")
        self.assertEqual(r.stdout, f"Firewall Status\n{RULE}\nInstalled: Yes\nActive: No\nDefault Incoming: deny\n"
                                   "Default Outgoing: allow\n\n")

    def test_a_failed_query_is_an_error(self):
        cases = [
            ("ufw", NOT_ROOT, f"Error: Failed to get ufw status: {NOT_ROOT}\n"),
            ("sudo", "sudo: a password is required\n", "Error: Failed to get ufw status: sudo: a password is required\n\n"),
        ]
        for prog, stderr, expected in cases:
            with self.subTest(prog=prog):
                self.env.clear_calls()
                self.env.answer(prog, stderr=stderr, status=1)
                for args in (["status"], ["status", "--json"]):
                    r = self.env.run("security", "firewall", *args)
                    self.assert_status(r, 1)
                    self.assertEqual((r.stdout, r.stderr), ("", expected))
                os.remove(os.path.join(self.env.scenario, prog, "status"))

    def test_installed_by_its_file_though_which_misses_it(self):
        require_sandbox(self)
        ufw = os.path.join(self.env.root, "ufw-in-sbin")
        with open(ufw, "w") as f:
            f.write("#!/bin/sh\necho 'Status: active'\n")
        os.chmod(ufw, 0o755)
        path = self.env.path_without("ufw")
        for opts, installed in ((["--copy", ufw, "/usr/sbin/ufw"], True), (["--remove", "/usr/sbin/ufw"], False)):
            with self.subTest(installed=installed):
                r = self.env.run_command([HOST_SH, *opts, "--", KARVO, "security", "firewall", "status", "--json"],
                                         sandbox=True, env={"PATH": path, "KARVO_FAKE_SUDO_PATH": "/usr/sbin:/usr/bin"})
                self.assert_status(r, 0)
                self.assertEqual((r.json()["installed"], r.json()["active"]), (installed, installed))
        self.assertEqual(r.json(), {"active": False, "installed": False, "rules": [], "default_incoming": "Deny",
                                    "default_outgoing": "Allow"})
        r = self.env.run_command([HOST_SH, "--remove", "/usr/sbin/ufw", "--", KARVO, "security", "firewall", "status"],
                                 sandbox=True, env={"PATH": path})
        self.assertEqual(r.stdout, f"Firewall Status\n{RULE}\nInstalled: No\nActive: No\nDefault Incoming: deny\n"
                                   "Default Outgoing: allow\n\n")


class Changes(KarvoTestCase):
    def ufw_calls(self):
        """What sudo was asked to run, each without asking (-n)."""
        calls = self.env.calls("sudo")
        self.assertTrue(all(c[1] == "-n" for c in calls), calls)
        return [c[2:] for c in calls]

    def test_argument_vectors_and_messages(self):
        cases = [
            (["allow", "8080"], ["ufw", "allow", "8080/tcp"], "Allowed 8080/tcp\n"),
            (["allow", "8080", "-p", "TCP"], ["ufw", "allow", "8080/tcp"], "Allowed 8080/TCP\n"),
            (["allow", "53", "--protocol", "Udp"], ["ufw", "allow", "53/udp"], "Allowed 53/Udp\n"),
            (["allow", "8080", "-p", "any"], ["ufw", "allow", "8080/any"], "Allowed 8080/any\n"),
            (["allow", "22", "--from", "10.0.0.0/8"],
             ["ufw", "allow", "from", "10.0.0.0/8", "to", "any", "port", "22", "proto", "tcp"],
             "Allowed 22/tcp from 10.0.0.0/8\n"),
            (["delete", "22"], ["ufw", "--force", "delete", "allow", "22/tcp"], "Deleted rule for 22/tcp\n"),
            (["delete", "53", "-p", "UDP"], ["ufw", "--force", "delete", "allow", "53/udp"],
             "Deleted rule for 53/UDP\n"),
            (["enable"], ["ufw", "--force", "enable"], "Firewall enabled\n"),
            (["disable"], ["ufw", "disable"], "Firewall disabled\n"),
        ]
        for args, argv, out in cases:
            with self.subTest(args=args):
                self.env.clear_calls()
                r = self.env.run("security", "firewall", *args)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, out)
                self.assertEqual(self.ufw_calls(), [argv])

    def test_configure_opens_six_ports_with_their_comments(self):
        r = self.env.run("security", "firewall", "configure", "--metrics", "9200")
        self.assert_status(r, 0)
        self.assertEqual(self.ufw_calls(), [
            ["ufw", "allow", "22/tcp", "comment", "SSH"],
            ["ufw", "allow", "3030/tcp", "comment", "LUNOR REST API"],
            ["ufw", "allow", "4030/tcp", "comment", "VAREK REST API"],
            ["ufw", "allow", "4130/tcp", "comment", "LUNOR P2P"],
            ["ufw", "allow", "4131/tcp", "comment", "VAREK P2P"],
            ["ufw", "allow", "9200/tcp", "comment", "Prometheus Metrics"],
        ])
        self.assertEqual(r.stdout, "Configuring firewall for node operation...\nFirewall configured for node operation\n"
                                   "  SSH: 22/tcp\n  LUNOR REST: 3030/tcp\n  VAREK REST: 4030/tcp\n"
                                   "  LUNOR P2P: 4130/tcp\n  VAREK P2P: 4131/tcp\n  Metrics: 9200/tcp\n")

    def test_configure_stops_at_the_first_failure(self):
        self.env.answer("ufw", stderr="ERROR: Bad port\n", status=1, call=3)
        r = self.env.run("security", "firewall", "configure")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Configuring firewall for node operation...\n")
        self.assertEqual(r.stderr, "Error: Failed to add ufw rule: ERROR: Bad port\n\n")
        self.assertEqual(len(self.ufw_calls()), 3)

    def test_failures_carry_ufws_own_text(self):
        cases = [
            (["allow", "8080"], "Failed to add ufw rule: "),
            (["allow", "22", "--from", "nowhere"], "Failed to add ufw rule: "),
            (["delete", "22"], "Failed to delete ufw rule: "),
            (["enable"], "Failed to enable ufw: "),
            (["disable"], "Failed to disable ufw: "),
        ]
        self.env.answer("ufw", stderr="ERROR: problem  running\n  ip6tables\n", status=1)
        for args, prefix in cases:
            with self.subTest(args=args):
                r = self.env.run("security", "firewall", *args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", f"Error: {prefix}ERROR: problem  running\n  ip6tables\n\n"))
        # A sudo that cannot be started: named, with the system's text.
        r = self.env.run("security", "firewall", "enable", env={"PATH": self.env.path_without("sudo")})
        self.assert_status(r, 1)
        self.assertEqual(r.stderr,
                         "Error: Failed to enable ufw: cannot run sudo: No such file or directory (os error 2)\n")

    def test_a_protocol_typo_is_a_usage_error(self):
        for args in (["allow", "8080", "-p", "tpc"], ["delete", "22", "--protocol", "icmp"], ["allow", "70000"],
                     ["allow", "80", "-p", ""]):
            with self.subTest(args=args):
                r = self.env.run("security", "firewall", *args)
                self.assert_status(r, 2)
                self.assertEqual(r.stdout, "")
        self.assertIn("invalid value 'tpc' for '--protocol <PROTOCOL>': expected tcp, udp or any",
                      self.env.run("security", "firewall", "allow", "1", "-p", "tpc").stderr)
        self.assert_calls([])

    def test_the_debug_log_shows_the_argument_vector(self):
        r = self.env.run("-v", "security", "firewall", "allow", "8080", "-p", "any")
        self.assertIn('Adding firewall rule: ["ufw", "allow", "8080/any"]', r.stderr)
        r = self.env.run("-v", "security", "firewall", "allow", "22", "--from", "10.1.0.0/16", "-p", "udp")
        self.assertIn("Adding firewall rule from 10.1.0.0/16: port 22/udp", r.stderr)
        self.assertEqual(r.stdout, "Allowed 22/udp from 10.1.0.0/16\n")


if __name__ == "__main__":
    unittest.main()
