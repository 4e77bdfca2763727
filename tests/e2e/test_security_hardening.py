"""`karvo security hardening`: the ten checks over fixture files laid on the host's own paths in the
sandbox (values bound over /proc/sys, a real tmpfs on /tmp, /home, /etc/ssh, /etc/security), checks
1 and 2 against the real sshd, and the apply step against a sysctl stand-in (the real one would
change the host's kernel settings, which no namespace holds)."""

import json
import os
import subprocess
import unittest

from hardened import HOST_SH, host_options
from harness import KARVO, KarvoTestCase, require_sandbox

RULE = "─" * 50
NAMES = ["SSH root login disabled", "SSH password authentication", "SSH Protocol version", "ASLR enabled",
         "dmesg restricted", "/tmp noexec mount", "Home directory permissions", "Core dumps disabled",
         "IP forwarding disabled", "SYN cookies enabled"]


class HostCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def host(self, **fixtures):
        return host_options(self.env.root, **fixtures)

    def run_on(self, opts, *args, env=None, command=None):
        argv = [HOST_SH, *opts, "--", *(command or [KARVO, *args])]
        return self.env.run_command(argv, sandbox=True, env=env)

    def status_json(self, opts):
        r = self.run_on(opts, "security", "hardening", "status", "--json")
        self.assert_status(r, 0)
        return {c["name"]: c for c in r.json()["checks"]}, r.json()


class Checks(HostCase):
    def test_a_hardened_host(self):
        opts = self.host(sshd="PermitRootLogin no\nPasswordAuthentication no\n")
        checks, report = self.status_json(opts)
        self.assertEqual((report["total_checks"], report["passed"], report["failed"]), (10, 10, 0))
        self.assertEqual(list(report), ["total_checks", "passed", "failed", "checks"])
        self.assertEqual(list(checks), NAMES)
        self.assertEqual(list(checks["ASLR enabled"]), ["name", "description", "passed", "current_value",
                                                        "expected_value", "severity", "remediation", "auto_fixable"])
        self.assertEqual(checks["/tmp noexec mount"]["current_value"], "noexec")
        self.assertIsNone(checks["Home directory permissions"]["current_value"])

        r = self.run_on(opts, "security", "hardening", "status")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"System Hardening Status\n{RULE}\nScore: 100% (10/10 checks passed)\n\n" +
                         "".join(f"✓ {n}\n" for n in NAMES))

    def test_a_host_that_fails_seven_checks(self):
        opts = self.host(kernel={"kernel.randomize_va_space": "1\n", "kernel.dmesg_restrict": "0\n",
                                 "net.ipv4.ip_forward": "1\n", "net.ipv4.tcp_syncookies": b"\xff\n"},
                         tmp="mode=1777", homes=(("alice", 0o755), ("bob", 0o707), ("carol", 0o711), ("dave", 0o750),
                                                 ("link", None)),
                         sshd="PermitRootLogin yes\n", limits="# * hard core 0\n* soft core 0\n")
        checks, report = self.status_json(opts)
        self.assertEqual((report["total_checks"], report["passed"], report["failed"]), (10, 1, 9))
        values = {n: (c["passed"], c["current_value"]) for n, c in checks.items()}
        homes = values.pop("Home directory permissions")
        self.assertEqual(values, {
            "SSH root login disabled": (False, "yes"),
            "SSH password authentication": (False, "yes (default)"),
            "SSH Protocol version": (True, "2"),
            "ASLR enabled": (False, "1"),
            "dmesg restricted": (False, "0"),
            "/tmp noexec mount": (False, "exec allowed"),
            "Core dumps disabled": (False, "enabled"),
            "IP forwarding disabled": (False, "1"),
            "SYN cookies enabled": (False, None),  # not UTF-8: unreadable
        })
        self.assertFalse(homes[0])
        self.assertEqual(sorted(homes[1].split(", ")), ["alice: 755", "bob: 707", "link: 755"])

        r = self.run_on(opts, "security", "hardening", "status")
        self.assert_status(r, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:4], ["System Hardening Status", RULE, "Score: 10% (1/10 checks passed)", ""])
        self.assertEqual(lines[4:7], ["✗ SSH root login disabled",
                                      "    Root login via SSH should be disabled or restricted.",
                                      "    Fix: Set 'PermitRootLogin no' in /etc/ssh/sshd_config"])
        self.assertEqual(lines.count("✓ SSH Protocol version"), 1)
        self.assertEqual(sum(l.startswith("    Fix: ") for l in lines), 9)

        r = self.run_on(opts, "security", "hardening", "status", env={"CLICOLOR_FORCE": "1"})
        styled = r.stdout.splitlines()
        self.assertEqual(styled[0], "\x1b[36m\x1b[1mSystem Hardening Status\x1b[0m")
        self.assertEqual(styled[4], "\x1b[31m✗\x1b[0m \x1b[1mSSH root login disabled\x1b[0m")
        self.assertIn("\x1b[32m✓\x1b[0m \x1b[2mSSH Protocol version\x1b[0m", styled)
        self.assertEqual(styled[6], "    Fix: \x1b[33mSet 'PermitRootLogin no' in /etc/ssh/sshd_config\x1b[0m")

    def test_missing_sources(self):
        # No sshd_config, no limits.conf, no /tmp mount of its own: each judged as unreadable.
        opts = self.host(kernel={}, tmp=None, homes=None, sshd=None, limits=None)
        opts += ["--remove", "/etc/security/limits.conf"]
        checks, _ = self.status_json(opts)
        self.assertEqual((checks["SSH root login disabled"]["passed"], checks["SSH root login disabled"]["current_value"]),
                         (False, None))
        self.assertEqual(checks["SSH password authentication"]["current_value"], "yes (default)")
        self.assertEqual(checks["Core dumps disabled"]["current_value"], "enabled")


class NotChecked(HostCase):
    def test_sources_a_monitor_without_root_may_not_read(self):
        """On a hardened host whose /home is 0711 and whose sshd_config is 0600, uid 65534 (a
        monitor without root) can neither list the homes nor read sshd's settings: each is an item
        that was not checked, never a pass or a failure of the host, and the record stays the
        checks' own; the command succeeds. Root passes every check on the same host, and the stock
        0644 files give the monitor no item."""
        sshd = "PermitRootLogin no\nPasswordAuthentication no\n"
        fixtures = os.path.join(self.env.root, "fixtures")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KARVO, "security", "hardening",
                  "status"]
        for private in (True, False):
            with self.subTest(private=private):
                opts = self.host(sshd=sshd)
                os.chmod(os.path.join(fixtures, "home"), 0o711 if private else 0o755)
                os.chmod(os.path.join(fixtures, "ssh-0"), 0o600 if private else 0o644)
                r = self.run_on(opts, command=nobody)
                self.assert_status(r, 0)
                denied = "Permission denied (os error 13)"
                items = ["/etc/ssh/sshd_config: " + denied, "/home: " + denied] if private else []
                listed = "".join(f"  {i}\n" for i in items)
                self.assertTrue(r.stdout.endswith(f"\nNot checked:\n{listed}" if private else "✓ SYN cookies enabled\n"),
                                r.stdout)
                r = self.run_on(opts, command=[*nobody, "--json"])
                self.assert_status(r, 0)
                report = r.json()
                if private:
                    self.assertEqual(list(report)[-1], "not_checked")
                    self.assertEqual(report["not_checked"], items)
                else:
                    self.assertNotIn("not_checked", report)
                checks = {c["name"]: c for c in report["checks"]}
                self.assertEqual(checks["Home directory permissions"]["passed"], True)
                self.assertEqual(checks["SSH root login disabled"]["passed"], not private)
                self.assertEqual(report["passed"], 8 if private else 10)

                checks, report = self.status_json(opts)
                self.assertEqual((report["passed"], "not_checked" in report), (10, False))


class SshdAgrees(HostCase):
    """Checks 1 and 2 judge what the real sshd would run with (`sshd -T`)."""

    def sshd_effective(self, opts, key):
        script = f'mkdir -p /run/sshd && exec /usr/sbin/sshd -T -f /etc/ssh/sshd_config -h {key}'
        r = self.run_on(["--private-run", *opts], command=["sh", "-c", script])
        self.assert_status(r, 0)
        settings = dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)
        return settings["permitrootlogin"], settings["passwordauthentication"]

    def test_a_table_of_configurations(self):
        key = os.path.join(self.env.root, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        cases = {
            "absent": ({"sshd_config": "UsePAM yes\n# PermitRootLogin yes\n"}),
            "case and =": ({"sshd_config": "permitrootlogin=No\nPASSWORDAUTHENTICATION = no\n"}),
            "quotes": ({"sshd_config": 'PermitRootLogin "yes"\nPasswordAuthentication "no"\n'}),
            "values without case": ({"sshd_config": "PermitRootLogin NO\nPasswordAuthentication No\n"}),
            "without-password": ({"sshd_config": "PermitRootLogin without-password\n"}),
            "first wins": ({"sshd_config": "PasswordAuthentication no\nPasswordAuthentication yes\n"}),
            "match": ({"sshd_config": "PasswordAuthentication yes\nMatch User bob\n    PermitRootLogin yes\n"
                                      "    PasswordAuthentication no\n"}),
            "match all": ({"sshd_config": "Match User bob\nPermitRootLogin no\nMatch all\nPermitRootLogin yes\n"}),
            "include first": ({"sshd_config": "Include /etc/ssh/sshd_config.d/*.conf\nPermitRootLogin yes\n"
                                              "PasswordAuthentication yes\n",
                               "sshd_config.d/50-cloud.conf": "PasswordAuthentication no\n",
                               "sshd_config.d/10-root.conf": "PermitRootLogin no\n"}),
            "include relative, later": ({"sshd_config": "PermitRootLogin yes\nInclude local.conf\n",
                                         "local.conf": "PermitRootLogin no\nPasswordAuthentication no\n"}),
            "match in an include": ({"sshd_config": "Include local.conf\nPasswordAuthentication no\n",
                                     "local.conf": "Match User x\nPasswordAuthentication yes\n"}),
            "comment after the value": ({"sshd_config": "PermitRootLogin no # locked\nPasswordAuthentication\tno\n"}),
        }
        for name, files in cases.items():
            with self.subTest(name=name):
                opts = self.host(sshd_files=files, tmp=None, homes=None, kernel={}, limits=None)
                permit, password = self.sshd_effective(opts, key)
                checks, _ = self.status_json(opts)
                self.assertEqual(checks["SSH root login disabled"]["passed"],
                                 permit in ("no", "without-password"), (permit, checks["SSH root login disabled"]))
                self.assertEqual(checks["SSH password authentication"]["passed"], password == "no",
                                 (password, checks["SSH password authentication"]))
        self.assertEqual(checks["SSH root login disabled"]["current_value"], "no")


class Apply(HostCase):
    # The stand-in's handler: writes the value into the bound fixture, or fails as the real one
    # fails for a user who may not change the setting.
    HANDLER = """#!/bin/bash
[[ $1 == -w ]] || exit 2
key=${2%%=*} value=${2#*=}
if [[ -e "$KARVO_FAKE_SCENARIO/refuse-$key" ]]; then
    echo "sysctl: permission denied on key \\"$key\\"" >&2
    exit 1
fi
printf '%s\\n' "$value" > "/proc/sys/${key//.//}"
echo "$key = $value"
"""

    def test_changes_only_what_differs_and_in_order(self):
        self.env.handler("sysctl", self.HANDLER)
        opts = self.host(kernel={"kernel.randomize_va_space": "1\n", "kernel.dmesg_restrict": "0\n",
                                 "net.ipv4.ip_forward": "0\n", "net.ipv4.tcp_syncookies": "0\n"}, tmp=None)
        r = self.run_on(opts, "security", "hardening", "apply")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Applied hardening:\n  ✓ Enabled ASLR\n  ✓ Enabled SYN cookies\n"
                                   "  ✓ Restricted dmesg\n\nNote: Changes may need to be persisted to sysctl.conf\n")
        self.assertIn("Applied 3 hardening settings.\n", r.stderr)
        self.assertNotIn("sysctl.conf for persistence", r.stderr)
        self.assert_calls([["sysctl", "-w", "kernel.randomize_va_space=2"],
                           ["sysctl", "-w", "net.ipv4.tcp_syncookies=1"],
                           ["sysctl", "-w", "kernel.dmesg_restrict=1"]])
        fixtures = os.path.join(self.env.root, "fixtures")
        for key, value in (("kernel.randomize_va_space", "2\n"), ("net.ipv4.tcp_syncookies", "1\n"),
                           ("kernel.dmesg_restrict", "1\n")):
            with open(os.path.join(fixtures, key)) as f:
                self.assertEqual(f.read(), value)

        # Now at target: nothing runs. An unreadable value (not UTF-8) is left alone as well.
        self.env.clear_calls()
        with open(os.path.join(fixtures, "kernel.randomize_va_space"), "wb") as f:
            f.write(b"\xff\n")
        r = self.run_on(opts, "security", "hardening", "apply")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), ("No hardening changes needed\n", ""))
        self.assert_calls([])

    def test_a_failed_sysctl_is_not_listed_as_applied(self):
        self.env.handler("sysctl", self.HANDLER)
        open(os.path.join(self.env.scenario, "refuse-kernel.dmesg_restrict"), "w").close()
        opts = self.host(kernel={"kernel.randomize_va_space": "2\n", "kernel.dmesg_restrict": "0\n",
                                 "net.ipv4.ip_forward": "0\n", "net.ipv4.tcp_syncookies": "0\n"}, tmp=None)
        r = self.run_on(opts, "security", "hardening", "apply")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Applied hardening:\n  ✓ Enabled SYN cookies\n\n"
                                   "Note: Changes may need to be persisted to sysctl.conf\n"
                                   "  ✗ Failed to set kernel.dmesg_restrict: sysctl: permission denied on key "
                                   "\"kernel.dmesg_restrict\"\n")
        self.assertIn("Applied 1 hardening settings.\n", r.stderr)
        self.assertTrue(r.stderr.endswith("Error: Failed to apply 1 of 2 hardening settings\n"), r.stderr)
        self.assertEqual(self.env.calls("sudo"), [])

        # Everything refused: no applied list at all.
        open(os.path.join(self.env.scenario, "refuse-net.ipv4.tcp_syncookies"), "w").close()
        with open(os.path.join(self.env.root, "fixtures", "net.ipv4.tcp_syncookies"), "w") as f:
            f.write("0\n")
        r = self.run_on(opts, "security", "hardening", "apply")
        self.assert_status(r, 1)
        self.assertFalse(r.stdout.startswith("Applied"), r.stdout)
        self.assertEqual(r.stdout.count("✗ Failed to set"), 2)
        self.assertNotIn("Applied", r.stderr)


if __name__ == "__main__":
    unittest.main()
