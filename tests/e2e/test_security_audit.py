"""`karvo security audit` and `security check` on a host built for each test: the sandbox's fresh
/var/lib/karvo and /etc/systemd/system, hardening sources laid over the host's own paths, dated
certificates from the real openssl, ufw's captured reports through the stand-in, and real `ss -tln`
over listeners the test opens in a network namespace of its own."""

import datetime
import json
import os
import re
import shutil
import stat
import subprocess
import unittest

from certs import Openssl
from hardened import HARDENED, HOST_SH, host_options
from harness import KARVO, TESTS, Env, KarvoTestCase, require_sandbox
from test_keys import validator_node

BASE = "/var/lib/karvo"
UNITS = "/etc/systemd/system"
GOLDEN = os.path.join(TESTS, "e2e", "fixtures", "security", "audit-report.txt")

# Binds the listeners named in argv[1] ("0.0.0.0:8080,[::]:8082/v6only,..."), then runs the rest.
LISTEN = r"""
import socket, subprocess, sys
held = []
for spec in filter(None, sys.argv[1].split(",")):
    spec, _, flag = spec.partition("/")
    host, _, port = spec.rpartition(":")
    v6 = host.startswith("[")
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    if v6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if flag == "v6only" else 0)
    s.bind((host.strip("[]"), int(port)))
    s.listen()
    held.append(s)
sys.exit(subprocess.call(sys.argv[2:]))
"""

# Holds a socket listening on 127.0.0.1:9009 as uid 65534, at two descriptors, in a process named
# "LISTEN 0 0 *:9\n" (the kernel keeps 15 bytes), then runs the rest. With process names, `ss`
# prints the name once per descriptor, and the second copy, after the first one's line feed, reads
# as a listener on all interfaces at port 9.
NAMED_LISTENER = r"""
import ctypes, os, signal, socket, subprocess, sys
ready_r, ready_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(ready_r)
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
    s = socket.socket()
    s.bind(("127.0.0.1", 9009))
    s.listen()
    os.dup(s.fileno())
    ctypes.CDLL(None, use_errno=True).prctl(15, b"LISTEN 0 0 *:9\n", 0, 0, 0)
    os.write(ready_w, b"x")
    signal.pause()
os.close(ready_w)
if os.read(ready_r, 1) != b"x":
    sys.exit("the named listener did not start")
status = subprocess.call(sys.argv[1:])
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
sys.exit(status)
"""

ALL_LISTENERS = "0.0.0.0:8080,127.0.0.1:8081,[::]:8082/v6only,[::]:8083,0.0.0.0:22,0.0.0.0:40000"

UFW_HEAD = """Status: active
Logging: on (low)
Default: deny (incoming), allow (outgoing), disabled (routed)
New profiles: skip

To                         Action      From
--                         ------      ----
"""
# What Debian's ufw prints for these rules (see test_security_ufw).
UFW_EXPOSED = UFW_HEAD + """22/tcp                     ALLOW IN    Anywhere                  
3030/tcp                   ALLOW IN    Anywhere                  
9100                       ALLOW IN    Anywhere                  
4030 on lo                 ALLOW IN    Anywhere                  
4030                       ALLOW IN    10.0.0.0/8                
22/tcp (v6)                ALLOW IN    Anywhere (v6)             
3030/tcp (v6)              ALLOW IN    Anywhere (v6)             
9100 (v6)                  ALLOW IN    Anywhere (v6)             
4030 (v6) on lo            ALLOW IN    Anywhere (v6)             

"""
UFW_ONE_RULE = UFW_HEAD + """22/tcp                     ALLOW IN    Anywhere                  
3030/tcp                   ALLOW IN    Anywhere                  

"""


def netns_refusal():
    with Env(system_paths=()) as env:
        r = env.run_command(["/bin/true"], sandbox=True, net=True, timeout=30)
        return None if r.status == 0 else (r.stderr.strip() or f"status {r.status}")


class AuditCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        reason = netns_refusal()
        if reason:
            raise unittest.SkipTest(f"no network namespace: {reason}")

    def setUp(self):
        super().setUp()
        self.host_opts = host_options(self.env.root, kernel={**HARDENED, "kernel.randomize_va_space": "1\n"},
                                      sshd="PermitRootLogin no\nPasswordAuthentication no\n")
        self.ssl = Openssl(self.env.root)
        self.certs = os.path.join(self.env.config_home, "karvo", "certs")
        os.makedirs(self.certs)

    def system(self, path, content=None, file_mode=0o644):
        """Writes (or, without content, makes the folder) `path` under a fixed system path."""
        host = self.env.system_path(path)
        if content is None:
            os.makedirs(host, exist_ok=True)
            return host
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(content)
        os.chmod(host, file_mode)
        return host

    def cert(self, name, issued=False, **validity):
        issuer = self.ssl.ca() if issued else None
        self.ssl.certificate(os.path.join(self.certs, f"{name}.crt"), f"/CN={name}", issuer=issuer, **validity)

    def karvo(self, *args, listeners="", env=None, extra_opts=(), wrap=(), cwd=None):
        argv = [HOST_SH, *self.host_opts, *extra_opts, "--", "python3", "-c", LISTEN, listeners, *wrap, KARVO,
                *args]
        return self.env.run_command(argv, sandbox=True, net=True, env={"NO_COLOR": "1", **(env or {})}, cwd=cwd)

    def audit_json(self, **kwargs):
        r = self.karvo("security", "audit", "--json", **kwargs)
        self.assert_status(r, 0)
        return r.json()


class FullAudit(AuditCase):
    def test_every_section_in_order(self):
        self.env.answer("ufw", stdout=UFW_EXPOSED)
        self.system(f"{BASE}/node1/keys/account.key", "a", 0o644)
        self.system(f"{BASE}/node1/keys/network.key", "n", 0o644)
        self.system(f"{BASE}/node1/keys/validator.key", "v", 0o600)
        self.system(f"{BASE}/key-backups/node1_20250301_142233/account.key", "a", 0o644)
        self.system(f"{BASE}/notes.txt", "not a node")
        now = datetime.datetime.now(datetime.timezone.utc)
        for days in (31, 30, 7, 1, 0):
            self.cert(f"d{days}", days_left=days, issued=days == 7)
        self.cert("gone", start=now - datetime.timedelta(days=30), end=now - datetime.timedelta(days=3, hours=1))
        self.system(f"{UNITS}/karvo-node1.service", "[Service]\nPrivateTmp=true\n")
        self.system(f"{UNITS}/karvo-node2.service", "#NoNewPrivileges=true\nProtectSystem=\nProtectHome=no\nPrivateTmp=1\n")
        self.system(f"{UNITS}/karvo-node1.service.bak", "")
        self.system(f"{UNITS}/other.service", "")

        r = self.karvo("security", "audit", "--json", listeners=ALL_LISTENERS)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, " INFO Starting security audit...\n")
        report = r.json()
        self.assertEqual(list(report), ["timestamp", "nodes", "findings", "severity_counts", "category_counts",
                                        "risk_score"])
        self.assertRegex(report["timestamp"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z\Z")
        self.assertEqual(sorted(report["nodes"]), ["key-backups", "node1"])
        findings = report["findings"]
        self.assertEqual([f["id"] for f in findings],
                         ["FW-012", "FW-013", "FW-017", "FW-018", "KEY-001", "KEY-002", "CERT-001", "CERT-002",
                          "CERT-003", "CERT-004", "CERT-005", "NET-001", "NET-002", "SYS-001", "SVC-001"])
        by_id = {f["id"]: f for f in findings}
        self.assertEqual([(by_id[i]["title"], by_id[i]["severity"]) for i in ("FW-012", "FW-013", "FW-017", "FW-018")],
                         [("REST API exposed publicly (port 3030)", "Medium"), ("Prometheus metrics exposed publicly", "Low"),
                          ("REST API exposed publicly (port 3030)", "Medium"), ("Prometheus metrics exposed publicly", "Low")])
        self.assertEqual(by_id["KEY-001"], {
            "id": "KEY-001", "category": "Permissions", "severity": "High",
            "title": "Insecure account key permissions for node1",
            "description": "Key file has permissions 644, should be 600 or stricter.",
            "remediation": f"Fix with: chmod 600 {BASE}/node1/keys/account.key", "auto_fixable": True,
            "context": {"node_id": "node1", "key_type": "account", "path": f"{BASE}/node1/keys/account.key"}})
        self.assertEqual((by_id["KEY-002"]["title"], by_id["KEY-002"]["severity"]),
                         ("Insecure network key permissions for node1", "Medium"))
        # The certificates come in directory order: judged by name.
        certs = {f["context"]["common_name"]: (f["severity"], f["title"], f["description"], f["auto_fixable"],
                                               f["context"]["days_until_expiry"])
                 for f in findings if f["id"].startswith("CERT-")}
        self.assertEqual(certs, {
            "d30": ("Medium", "Certificate expiring soon: d30", "Certificate expires in 30 days.", True, "30"),
            "d7": ("High", "Certificate expiring soon: d7", "Certificate expires in 7 days.", False, "7"),
            "d1": ("High", "Certificate expiring soon: d1", "Certificate expires in 1 days.", True, "1"),
            "d0": ("Critical", "Certificate expiring soon: d0", "Certificate expires in 0 days.", True, "0"),
            "gone": ("Critical", "Certificate expired: gone", "Certificate expired 3 days ago.", True, "-3"),
        })
        self.assertEqual([f["context"] for f in findings if f["id"].startswith("NET-")],
                         [{"port": "8080", "address": "0.0.0.0:8080"}, {"port": "8083", "address": "*:8083"}])
        self.assertEqual((by_id["SYS-001"]["title"], by_id["SYS-001"]["severity"], by_id["SYS-001"]["auto_fixable"]),
                         ("ASLR enabled", "High", True))
        self.assertEqual(by_id["SVC-001"]["context"], {
            "service": "karvo-node1.service",
            "missing": "NoNewPrivileges=true, ProtectSystem=strict, ProtectHome=true"})
        self.assertEqual(report["severity_counts"], {"CRITICAL": 2, "HIGH": 4, "MEDIUM": 4, "LOW": 5})
        self.assertEqual(report["category_counts"], {"Firewall": 4, "Permissions": 2, "Certificates": 5, "Network": 2,
                                                     "System": 1, "Service": 1})
        self.assertEqual(report["risk_score"], 100)
        self.assert_calls([["sudo", "-n", "ufw", "status", "verbose"], ["ufw", "status", "verbose"]])

        r = self.karvo("--quiet", "security", "audit", "--json")
        self.assertEqual((r.status, r.stderr), (0, ""))

    def test_the_text_report(self):
        self.env.answer("ufw", stdout=UFW_ONE_RULE)
        self.system(f"{BASE}/node1/keys/validator.key", "v", 0o644)
        self.cert("web", days_left=7, issued=True)
        self.system(f"{UNITS}/karvo-node1.service", "PrivateTmp=true\n")
        r = self.karvo("security", "audit", listeners="0.0.0.0:8080,127.0.0.1:8081")
        self.assert_status(r, 0)
        stamp = re.search(r"^Timestamp: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)$", r.stdout, re.M)
        self.assertTrue(stamp, r.stdout)
        with open(GOLDEN, encoding="utf-8") as f:
            self.assertEqual(r.stdout, f.read().replace("{timestamp}", stamp[1]))

        r = self.karvo("security", "audit", listeners="0.0.0.0:8080", env={"CLICOLOR_FORCE": "1", "NO_COLOR": None})
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "\x1b[36m\x1b[1mSecurity Audit Report\x1b[0m")
        self.assertEqual(lines[1], "\x1b[2m" + "─" * 50 + "\x1b[0m")
        self.assertEqual(lines[3], "Risk Score: \x1b[31m59\x1b[0m/100")
        self.assertEqual(lines[5:9], ["\x1b[1mFindings by Severity:\x1b[0m", "\x1b[31m  HIGH: 3\x1b[0m",
                                      "\x1b[33m  MEDIUM: 1\x1b[0m", "\x1b[34m  LOW: 2\x1b[0m"])
        self.assertEqual(lines[12], "FW-012 \x1b[33m[MEDIUM]\x1b[0m \x1b[1mREST API exposed publicly (port 3030)\x1b[0m")
        self.assertEqual(lines[14], "  \x1b[32mFix\x1b[0m: Restrict access: sudo ufw delete allow 3030/tcp && "
                                    "sudo ufw allow from 127.0.0.1 to any port 3030")
        self.assertEqual(lines[19], "  \x1b[2m(auto-fixable)\x1b[0m")
        self.assertIn("KEY-001 \x1b[31m[HIGH]\x1b[0m \x1b[1mInsecure validator key permissions for node1\x1b[0m", lines)

    def test_a_host_without_findings(self):
        self.env.answer("ufw", stdout=UFW_HEAD)
        self.host_opts = host_options(self.env.root, sshd="PermitRootLogin no\nPasswordAuthentication no\n")
        report = self.audit_json()
        self.assertEqual((report["findings"], report["severity_counts"], report["category_counts"], report["nodes"],
                          report["risk_score"]), ([], {}, {}, [], 0))
        r = self.karvo("security", "audit", env={"CLICOLOR_FORCE": "1", "NO_COLOR": None})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines()[3:], ["Risk Score: \x1b[32m0\x1b[0m/100", "",
                                                     "\x1b[1mFindings by Severity:\x1b[0m", "",
                                                     "\x1b[32m\x1b[1mNo security issues found!\x1b[0m"])
        r = self.karvo("security", "check", "--json")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "[]\n", ""))
        r = self.karvo("security", "check")
        self.assertEqual(r.stdout, "Quick security check passed!\n")

    def test_a_failed_firewall_query_fails_both(self):
        self.env.answer("ufw", stderr="ERROR: You need to be root to run this script\n", status=1)
        for command in ("audit", "check"):
            r = self.karvo("security", command, "--json")
            self.assert_status(r, 1)
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.endswith("Error: Failed to get ufw status: ERROR: You need to be root to run "
                                              "this script\n\n"), r.stderr)


class ProcessNames(AuditCase):
    def test_a_process_name_of_another_user_adds_no_listener(self):
        self.env.answer("ufw", stdout=UFW_HEAD)
        named = ["python3", "-c", NAMED_LISTENER]
        # What the name would make of a list with process names: a line of its own.
        r = self.env.run_command([*named, "ss", "-tlnp"], net=True)
        self.assert_status(r, 0)
        self.assertIn(["*:9"], [line.split()[3:4] for line in r.stdout.splitlines()[1:] if "LISTEN" in line])
        self.assertIn("127.0.0.1:9009", r.stdout)

        report = self.audit_json(listeners="0.0.0.0:8080", wrap=named)
        self.assertEqual([f["context"] for f in report["findings"] if f["id"].startswith("NET-")],
                         [{"port": "8080", "address": "0.0.0.0:8080"}])
        self.assertNotIn("not_checked", report)


class QuickCheck(AuditCase):
    def test_a_host_without_ufw(self):
        self.system(f"{BASE}/node1/keys/account.key", "a", 0o644)
        self.system(f"{BASE}/node1/keys/network.key", "n", 0o644)
        self.system(f"{BASE}/stray", "a file is looked into too")
        no_ufw = {"PATH": self.env.path_without("ufw")}
        gone = ["--remove", "/usr/sbin/ufw"]
        r = self.karvo("security", "check", env=no_ufw, extra_opts=gone)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Found 2 issues:\n  FW-001 [HIGH] Firewall not installed\n"
                                   "  KEY-002 [HIGH] Insecure account key permissions\n")
        r = self.karvo("security", "check", "--json", env=no_ufw, extra_opts=gone)
        self.assertEqual(r.json()[1]["context"], {"node_id": "node1", "key_type": "account"})

        report = self.audit_json(env=no_ufw, extra_opts=gone)
        self.assertEqual([(f["id"], f["title"]) for f in report["findings"]],
                         [("FW-001", "Firewall not installed"), ("KEY-001", "Insecure account key permissions for node1"),
                          ("KEY-002", "Insecure network key permissions for node1"), ("SYS-001", "ASLR enabled")])
        self.assertEqual(report["risk_score"], 15 + 15 + 8 + 15)

    def test_an_inactive_firewall(self):
        self.env.answer("ufw", stdout="Status: inactive\n")
        key = self.system(f"{BASE}/my node/keys/validator.key", "v", 0o644)
        r = self.karvo("security", "check")
        self.assertEqual(r.stdout, "Found 2 issues:\n  FW-002 [HIGH] Firewall disabled\n"
                                   "  KEY-002 [HIGH] Insecure validator key permissions\n")
        r = self.karvo("security", "check", "--json")
        self.assertEqual(r.json()[1]["remediation"], f"Fix with: chmod 600 '{BASE}/my node/keys/validator.key'")

        os.remove(key)
        self.env.answer("ufw", stdout=UFW_HEAD.replace("deny (incoming)", "allow (incoming)"))
        r = self.karvo("security", "check", "--json")
        self.assertEqual(json.loads(r.stdout), [])


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class WithoutRoot(AuditCase):
    """A run that could not look says what it could not see, and fails; it never passes."""

    def as_nobody(self, *args):
        # The stand-ins answer nothing (the user may not read the test's scenario): ufw is
        # inactive. No configuration directory, so no certificate folder to look at.
        return self.karvo(*args, wrap=NOBODY, cwd="/",
                          env={"KARVO_FAKE_LOG": None, "KARVO_FAKE_SCENARIO": None, "XDG_CONFIG_HOME": "/nonexistent"})

    def test_a_root_only_keys_folder(self):
        self.system(f"{BASE}/node1/keys/validator.key", "v", 0o644)
        os.chmod(self.env.system_path(f"{BASE}/node1/keys"), 0o700)
        denied = "Failed to read key metadata: Permission denied (os error 13)"
        items = [f"{BASE}/node1/keys/{kind}.key: {denied}" for kind in ("account", "network", "validator", "prover")]
        check_items = [items[0], items[2]]
        not_checked = lambda listed: "\nNot checked:\n" + "".join(f"  {i}\n" for i in listed)

        r = self.as_nobody("security", "check")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Found 1 issues:\n  FW-002 [HIGH] Firewall disabled\n" + not_checked(check_items))
        self.assertIn(f" WARN Cannot check {items[0]}\n", r.stderr)
        self.assertTrue(r.stderr.endswith("Error: Quick security check incomplete: 2 item(s) could not be checked\n"),
                        r.stderr)
        r = self.as_nobody("-q", "security", "check")
        self.assertEqual((r.status, r.stderr), (1, "Error: Quick security check incomplete: 2 item(s) could not be "
                                                   "checked\n"))
        self.assertTrue(r.stdout.endswith(not_checked(check_items)), r.stdout)
        r = self.as_nobody("security", "check", "--json")
        self.assert_status(r, 1)
        self.assertEqual([f["id"] for f in r.json()], ["FW-002"])

        r = self.as_nobody("security", "audit")
        self.assert_status(r, 1)
        self.assertNotIn("No security issues found!", r.stdout)
        self.assertTrue(r.stdout.endswith(not_checked(items)), r.stdout)
        self.assertTrue(r.stderr.endswith("Error: Security audit incomplete: 4 item(s) could not be checked\n"),
                        r.stderr)
        r = self.as_nobody("-q", "security", "audit", "--json")
        self.assert_status(r, 1)
        report = r.json()
        self.assertEqual(list(report)[-1], "not_checked")
        self.assertEqual(report["not_checked"], items)
        self.assertEqual(r.stderr, "Error: Security audit incomplete: 4 item(s) could not be checked\n")

        # Root sees the key: a finding, and a complete report without the member.
        self.env.answer("ufw", stdout=UFW_HEAD)
        report = self.audit_json()
        self.assertNotIn("not_checked", report)
        self.assertIn("KEY-001", [f["id"] for f in report["findings"]])

    def test_ss_missing(self):
        self.env.answer("ufw", stdout=UFW_HEAD)
        self.host_opts += ["--remove", "/usr/bin/ss"]
        r = self.karvo("security", "audit")
        self.assert_status(r, 1)
        self.assertTrue(r.stdout.endswith("\n\nNot checked:\n  ss: No such file or directory (os error 2)\n"), r.stdout)
        self.assertNotIn("No security issues found!", r.stdout)
        # The quick check does not list ports.
        r = self.karvo("security", "check")
        self.assertEqual((r.status, r.stdout), (0, "Quick security check passed!\n"))

    def test_ss_that_fails(self):
        """An ss that fails has not listed every port: its standard error (else how it ended) is an
        item not checked, and the listeners it did print are still judged."""
        self.env.answer("ufw", stdout=UFW_HEAD)
        real = "/usr/local/lib/karvo-test/ss"
        rows = [
            ("refused its socket", 'echo "Cannot open netlink socket: Permission denied" >&2; exit 1',
             "ss: Cannot open netlink socket: Permission denied", []),
            ("after a listener", f'"{real}" "$@"; exit 1', "ss: exit status: 1", ["8080"]),
            ("ended by a signal", f'"{real}" "$@"; kill -TERM $$', "ss: signal: 15 (SIGTERM)", ["8080"]),
        ]
        for row, body, item, ports in rows:
            with self.subTest(row):
                stand_in = os.path.join(self.env.root, "ss")
                with open(stand_in, "w") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(stand_in, 0o755)
                opts = ["--copy", "/usr/bin/ss", real, "--copy", stand_in, "/usr/bin/ss"]
                r = self.karvo("-q", "security", "audit", "--json", listeners="0.0.0.0:8080", extra_opts=opts)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, "Error: Security audit incomplete: 1 item(s) could not be checked\n")
                report = r.json()
                self.assertEqual(report["not_checked"], [item])
                self.assertEqual([f["context"]["port"] for f in report["findings"] if f["id"].startswith("NET-")],
                                 ports)
                r = self.karvo("security", "audit", listeners="0.0.0.0:8080", extra_opts=opts)
                self.assert_status(r, 1)
                self.assertTrue(r.stdout.endswith(f"\n\nNot checked:\n  {item}\n"), r.stdout)
                self.assertIn(f" WARN Cannot list the listening ports: {item}\n", r.stderr)
        # The real one, beside them: every listener, nothing unchecked.
        report = self.audit_json(listeners="0.0.0.0:8080")
        self.assertNotIn("not_checked", report)
        self.assertEqual([f["context"]["port"] for f in report["findings"] if f["id"].startswith("NET-")], ["8080"])


class Unread(AuditCase):
    """A source that is there but cannot be read is an item that was not checked: never a pass, and
    never a finding about the host."""

    def test_sources_a_monitor_without_root_may_not_read(self):
        # A hardened host but for ASLR, whose /home is 0711, whose sshd_config is 0600, and a unit
        # of root's that only root may read (it lacks every directive).
        fixtures = os.path.join(self.env.root, "fixtures")
        os.chmod(os.path.join(fixtures, "home"), 0o711)
        os.chmod(os.path.join(fixtures, "ssh-0"), 0o600)
        self.system(f"{UNITS}/karvo-node1.service", "[Service]\n", 0o600)
        denied = "Permission denied (os error 13)"
        items = [f"/etc/ssh/sshd_config: {denied}", f"/home: {denied}", f"{UNITS}/karvo-node1.service: {denied}"]
        r = WithoutRoot.as_nobody(self, "-q", "security", "audit", "--json")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: Security audit incomplete: {len(items)} item(s) could not be checked\n")
        report = r.json()
        self.assertEqual(report["not_checked"], items)
        self.assertEqual([f["title"] for f in report["findings"] if f["category"] != "Firewall"], ["ASLR enabled"])
        r = WithoutRoot.as_nobody(self, "security", "audit")
        self.assert_status(r, 1)
        self.assertTrue(r.stdout.endswith("\nNot checked:\n" + "".join(f"  {i}\n" for i in items)), r.stdout)
        self.assertIn(f" WARN Cannot read {items[0]}\n", r.stderr)

        # Root reads them all: the unit's findings, and no item.
        self.env.answer("ufw", stdout=UFW_HEAD)
        report = self.audit_json()
        self.assertNotIn("not_checked", report)
        self.assertEqual(sum(f["category"] == "Service" for f in report["findings"]), 1)

    def test_a_certificate_cut_short(self):
        """A certificate cut to 300 bytes, three days from expiry, is not checked; a key before
        the certificate in a .pem, a certificate in DER and a masked unit are left out as the listing
        leaves them, and give no item."""
        self.env.answer("ufw", stdout=UFW_HEAD)
        whole = self.ssl.certificate(os.path.join(self.env.root, "whole.crt"), "/CN=web", days_left=3)
        with open(whole, "rb") as f:
            pem = f.read()
        self.ssl.certificate(os.path.join(self.certs, "der.crt"), "/CN=der", days_left=3, der=True)
        key = self.ssl.key()
        with open(key, "rb") as k, open(os.path.join(self.certs, "bundle.pem"), "wb") as out:
            out.write(k.read() + pem)
        os.makedirs(self.env.system_path(UNITS), exist_ok=True)
        os.symlink("/dev/null", self.env.system_path(f"{UNITS}/karvo-masked.service"))
        report = self.audit_json()
        self.assertNotIn("not_checked", report)
        self.assertEqual([f for f in report["findings"] if f["category"] in ("Certificates", "Service")], [])

        with open(os.path.join(self.certs, "web.crt"), "wb") as f:
            f.write(pem[:300])
        r = self.karvo("-q", "security", "audit", "--json")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Security audit incomplete: 1 item(s) could not be checked\n")
        [item] = r.json()["not_checked"]
        self.assertTrue(item.startswith(os.path.join(self.certs, "web.crt") + ": "), item)
        # The whole certificate is judged: three days left.
        shutil.copy(whole, os.path.join(self.certs, "web.crt"))
        report = self.audit_json()
        self.assertNotIn("not_checked", report)
        self.assertEqual([(f["context"]["common_name"], f["context"]["days_until_expiry"])
                          for f in report["findings"] if f["category"] == "Certificates"], [("web", "3")])


class DefaultLayout(AuditCase):
    def test_both_files_of_the_account_are_judged(self):
        # The account key as `keys generate` writes it (private.key, in a folder of the service
        # user's), beside or instead of account.key.
        self.env.answer("ufw", stdout=UFW_HEAD)
        keys = f"{BASE}/val-1/keys"
        os.chown(self.env.system_path(BASE), 65534, 65534)
        path = validator_node(self.env, keys)
        r = self.karvo("keys", "generate", "val-1", env={"PATH": path})
        self.assert_status(r, 0)
        private_key = self.env.system_path(f"{keys}/private.key")
        with open(private_key, "rb") as f:
            generated = f.read()
        self.assertEqual((os.stat(private_key).st_uid, stat.S_IMODE(os.stat(private_key).st_mode)), (65534, 0o600))

        # The rows that remove private.key come last: the others keep the generated one.
        for account, private in ((None, 0o644), (0o600, 0o644), (0o644, 0o600), (0o644, 0o644), (0o600, None)):
            with self.subTest(account=account, private=private):
                shutil.rmtree(self.env.system_path(f"{BASE}/key-backups"), ignore_errors=True)
                present = {n: m for n, m in (("account.key", account), ("private.key", private)) if m is not None}
                if account is None:
                    self.assertFalse(os.path.exists(self.env.system_path(f"{keys}/account.key")))
                else:
                    self.system(f"{keys}/account.key", "k", account)
                if private is None:
                    os.remove(private_key)
                else:
                    os.chmod(private_key, private)
                insecure = [n for n, m in present.items() if m != 0o600]
                found = [f["context"]["path"] for f in self.audit_json()["findings"] if f["id"].startswith("KEY-")]
                self.assertEqual(found, [f"{keys}/{n}" for n in insecure])
                r = self.karvo("security", "check")
                self.assertEqual(r.stdout.count("Insecure account key permissions"), len(insecure), r.stdout)
                r = self.karvo("security", "keys", "list", "val-1", "--json")
                self.assertEqual(r.json()[0]["path"], f"{keys}/{'account.key' if account else 'private.key'}")
                r = self.karvo("security", "keys", "fix-permissions", "val-1")
                lines = {"account.key": "  account: 644 → 600\n", "private.key": "  account (private.key): 644 → 600\n"}
                self.assertEqual(r.stdout, "Fixed permissions:\n" + "".join(lines[n] for n in insecure) if insecure
                                 else "All key permissions are already secure\n")
                r = self.karvo("security", "keys", "backup", "val-1")
                self.assert_status(r, 0)
                backup = re.search(r"Location: (\S+)\n", r.stdout)[1]
                # The account's public half goes with it, so that the backup brings back one account.
                public = ["public.key", "address"]
                self.assertEqual(sorted(os.listdir(self.env.system_path(backup))),
                                 sorted([*present, *public, "validator.key", "metadata.json"]))
                self.assertEqual(re.findall(r"INFO Backed up (.*)\n", r.stderr),
                                 [f"account key to {backup}/{n}" for n in [*present, *public]] +
                                 [f"validator key to {backup}/validator.key"])
                for name in public:
                    with open(os.path.join(self.env.system_path(backup), name), "rb") as f, \
                            open(self.env.system_path(f"{keys}/{name}"), "rb") as g:
                        self.assertEqual(f.read(), g.read())
                if "private.key" in present:
                    with open(os.path.join(self.env.system_path(backup), "private.key"), "rb") as f:
                        self.assertEqual(f.read(), generated)


class Remediations(AuditCase):
    def test_a_linked_key_is_advised_to_be_a_file_first(self):
        self.env.answer("ufw", stdout=UFW_HEAD)
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "account.key"), "w") as f:
            f.write("k")
        os.chmod(os.path.join(elsewhere, "account.key"), 0o644)
        self.system(f"{BASE}/a/keys/account.key", "k", 0o644)
        os.symlink(os.path.join(elsewhere, "account.key"), os.path.join(self.system(f"{BASE}/b/keys"), "account.key"))
        # A keys folder linked by the service user, which fix-permissions refuses to go through, and
        # root's own, which it follows.
        for node, owner in (("c", 65534), ("d", 0)):
            link = os.path.join(self.system(f"{BASE}/{node}"), "keys")
            os.symlink(elsewhere, link)
            os.lchown(link, owner, owner)
        plain = [f"Fix with: chmod 600 {BASE}/{node}/keys/account.key" for node in "ad"]
        path = f"{BASE}/b/keys/account.key"
        want = {
            "a": (plain[0], True),
            "b": (f"Fix with: replace the link {path} by the key file itself, then chmod 600 {path}", False),
            "c": (f"Fix with: replace the link {BASE}/c/keys by the folder itself, then chmod 600 {BASE}/c/keys/account.key",
                  False),
            "d": (plain[1], True),
        }

        def keys(findings):
            return {f["context"]["node_id"]: f for f in findings if f["id"].startswith("KEY-")}

        for found in (keys(self.audit_json()["findings"]), keys(self.karvo("security", "check", "--json").json())):
            self.assertEqual({node: (f["remediation"], f["auto_fixable"]) for node, f in found.items()}, want)
            # Judged by the target alike: only the advice and whether it is auto-fixable differ.
            for node in "bcd":
                for member in ("category", "severity", "description"):
                    self.assertEqual(found["a"][member], found[node][member])
                self.assertEqual(found["a"]["title"].removesuffix(" a"), found[node]["title"].removesuffix(f" {node}"))

    def test_the_renewal_advice_renews_each_file_with_its_names(self):
        self.env.answer("ufw", stdout=UFW_HEAD)
        r = self.env.run("security", "cert", "generate", "api", "-s", "node1.example", "-s", "10.0.0.5", "-s", "::1",
                         "-d", "5")
        self.assert_status(r, 0)
        self.ssl.certificate(os.path.join(self.certs, "node-api.crt"), "/CN=d7", days_left=7)
        self.ssl.certificate(os.path.join(self.certs, "web.pem"), "/CN=web", days_left=3,
                             san="DNS:web.example,IP:10.0.0.6")
        # Words that begin with "-", which the advice must not give as options.
        r = self.env.run("security", "cert", "generate", "dash", "--san=-d", "-d", "5")
        self.assert_status(r, 0)
        self.ssl.certificate(os.path.join(self.certs, "-web.crt"), "/CN=-web", days_left=3, san="DNS:-x.example")
        advice = {f["context"]["common_name"]: f["remediation"] for f in self.audit_json()["findings"]
                  if f["id"].startswith("CERT-")}
        renew = "Renew certificate: karvo security cert renew "
        self.assertEqual(advice, {
            "api": renew + "api -s node1.example -s 10.0.0.5 -s '::1'",
            "d7": renew + "node-api -s d7",
            "web": renew + "web -s web.example -s 10.0.0.6, then use web.crt and web.key in place of web.pem",
            "dash": renew + "dash '--san=-d'",
            "-web": renew + "'--san=-x.example' -- -web",
        })
        for text in advice.values():
            command = text.removeprefix("Renew certificate: ").split(",")[0]
            r = self.env.run_command(["sh", "-c", 'karvo() { "$KARVO" "$@"; }\n' + command], env={"KARVO": KARVO})
            self.assert_status(r, 0)

        def names(name):
            out = subprocess.run(["openssl", "x509", "-in", os.path.join(self.certs, name), "-noout", "-ext",
                                  "subjectAltName"], capture_output=True, text=True, check=True).stdout
            return out.splitlines()[1].strip()

        self.assertEqual(names("api.crt"), "DNS:node1.example, IP Address:10.0.0.5, IP Address:0:0:0:0:0:0:0:1, "
                                           "DNS:localhost, IP Address:127.0.0.1")
        self.assertEqual(names("node-api.crt"), "DNS:d7, DNS:localhost, IP Address:127.0.0.1")
        self.assertEqual(names("web.crt"), "DNS:web.example, IP Address:10.0.0.6, DNS:localhost, IP Address:127.0.0.1")
        self.assertEqual(names("dash.crt"), "DNS:-d, DNS:localhost, IP Address:127.0.0.1")
        self.assertEqual(names("-web.crt"), "DNS:-x.example, DNS:localhost, IP Address:127.0.0.1")
        flagged = [f["context"]["common_name"] for f in self.audit_json()["findings"] if f["id"].startswith("CERT-")]
        self.assertEqual(flagged, ["web"])  # the .pem the operator has still to replace
