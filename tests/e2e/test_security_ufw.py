"""`karvo security firewall` driving Debian's real ufw, in a network namespace of its own (loopback
only) around the sandbox: the rules it loads never reach the host, and the files it writes
(/etc/ufw, /etc/default/ufw, /run/ufw.lock) stay in the sandbox's overlay and tmpfs. karvo's own
PATH stays hermetic; the sudo stand-in hands ufw sudo's secure PATH, as the real sudo does."""

import json
import os
import re
import unittest

from harness import FAKES, KARVO, Env, KarvoTestCase, require_sandbox

HOST_SH = os.path.join(FAKES, "lib", "host.sh")
SECURE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
UFW = "/usr/sbin/ufw"
UFW_TEMPLATES = "/usr/share/ufw"


def refusal():
    """Why real ufw cannot run here (no ufw, no network namespace, no nf_tables), or None."""
    if not os.access(UFW, os.X_OK):
        return f"{UFW} is not installed"
    with Env(system_paths=()) as env:
        r = env.run_command([HOST_SH, "--private-run", "--", "/usr/sbin/iptables", "-n", "-L", "INPUT"],
                            sandbox=True, net=True, env={"PATH": SECURE_PATH}, timeout=60)
        if r.status != 0:
            return f"no network namespace with nf_tables: {r.stderr.strip() or r.status}"
    return None


def ufw_allowed(status):
    """The TCP ports that `ufw status` shows allowed, by the source they are allowed from
    ("Anywhere", "Anywhere (v6)", "127.0.0.1"): rows of ports, lists and ranges, "/tcp" or no
    protocol."""
    allowed = {}
    rows = status.split("\n--", 1)[1].split("\n")[1:]
    for row in rows:
        # A To column wider than its heading leaves one blank before the action.
        fields = re.fullmatch(r"(.+?) +(ALLOW|DENY|REJECT|LIMIT)(?: IN)? +(.+?) *", row)
        if not fields or fields[2] != "ALLOW":
            continue
        to, _, source = fields.groups()
        source = source.split(" # ", 1)[0].rstrip()
        ports, _, proto = to.removesuffix(" (v6)").partition("/")
        if proto not in ("", "tcp"):
            continue
        opened = allowed.setdefault(source, set())
        for item in ports.split(","):
            low, _, high = item.partition(":")
            opened.update(range(int(low), int(high or low) + 1))
    return allowed


class RealUfw(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        reason = refusal()
        if reason:
            raise unittest.SkipTest(reason)

    @staticmethod
    def host_sh(*command):
        """host.sh with ufw's state as the package installs it (its templates in /usr/share/ufw):
        the sandbox's /etc is the host's, and a host whose own firewall is on, or has rules, would
        have ufw look for chains that the fresh network namespace lacks, or list the host's rules."""
        fresh = []
        for name in ("ufw.conf", "user.rules", "user6.rules"):
            fresh += ["--copy", os.path.join(UFW_TEMPLATES, name), f"/etc/ufw/{name}"]
        return [HOST_SH, "--private-run", *fresh, "--", *command]

    def run_script(self, steps):
        """Runs the steps, each a shell command line, in one sandbox (the overlay that holds what ufw
        writes lasts as long as one): $KARVO is karvo, $UFW the real ufw, $OUT a folder for files.
        Returns (status, stdout, stderr) of each step."""
        out = os.path.join(self.env.root, "out")
        os.makedirs(out, exist_ok=True)
        script = "set -u\n"
        for i, step in enumerate(steps):
            script += f'{step} >"{out}/{i}.out" 2>"{out}/{i}.err"; echo $? >"{out}/{i}.status"\n'
        r = self.env.run_command(self.host_sh("bash", "-c", script), sandbox=True, net=True,
                                 env={"KARVO": KARVO, "UFW": UFW, "OUT": out, "KARVO_FAKE_SUDO_PATH": SECURE_PATH},
                                 timeout=120)
        self.assert_status(r, 0)
        results = []
        for i in range(len(steps)):
            with open(f"{out}/{i}.out") as f, open(f"{out}/{i}.err") as e, open(f"{out}/{i}.status") as st:
                results.append((int(st.read()), f.read(), e.read()))
        return results

    def test_defaults_a_missing_rule_and_a_rule_to_one_address(self):
        fw003 = ("python3 -c 'import json,sys; print([f[\"id\"] for f in json.load(sys.stdin)[\"findings\"] "
                 "if f[\"id\"].startswith(\"FW-\")])' <\"$OUT/audit.json\"")
        results = self.run_script([
            '"$UFW" --force enable && "$UFW" default reject incoming && "$UFW" default reject outgoing',
            '"$KARVO" security firewall status',
            '"$KARVO" security firewall status --json',
            '"$KARVO" security audit --json >"$OUT/audit.json"; ' + fw003,
            '"$UFW" default allow incoming',
            '"$KARVO" security audit --json >"$OUT/audit.json"; ' + fw003,
            '"$UFW" default deny incoming && "$UFW" allow 4131/tcp',
            '"$KARVO" security firewall delete 9999',
            '"$KARVO" security firewall delete 4131',
            # A rule to one address, then its remediation as an operator would paste it.
            '"$UFW" allow from any to 10.0.0.5 port 3030 proto tcp',
            '"$KARVO" security audit --json >"$OUT/audit.json"; python3 -c \'import json,sys; '
            'print([f["remediation"] for f in json.load(sys.stdin)["findings"] if f["id"] == "FW-011"][0]'
            '.removeprefix("Restrict access: "))\' <"$OUT/audit.json" >"$OUT/fix.sh"; cat "$OUT/fix.sh"',
            'sh "$OUT/fix.sh"',
            '"$KARVO" security firewall status --json',
        ])
        self.assertEqual(results[0][0], 0, results[0])
        self.assertEqual(results[1], (0, "Firewall Status\n" + "─" * 40 + "\nInstalled: Yes\nActive: Yes\n"
                                         "Default Incoming: reject\nDefault Outgoing: reject\n\n", ""))
        status = json.loads(results[2][1])
        self.assertEqual((status["default_incoming"], status["default_outgoing"]), ("Reject", "Reject"))
        # Refusing all incoming traffic with an answer is no weakness; allowing it is.
        self.assertEqual(results[3][1], "[]\n")
        self.assertEqual(results[5][1], "['FW-003']\n")

        self.assertEqual(results[7], (1, "", "Error: Failed to delete ufw rule: Could not delete non-existent rule\n"
                                             "Could not delete non-existent rule (v6)\n\n"))
        self.assertEqual(results[8], (0, "Deleted rule for 4131/tcp\n", ""))

        self.assertEqual(results[10][1], "sudo ufw delete allow to 10.0.0.5 port 3030 proto tcp && "
                                         "sudo ufw allow from 127.0.0.1 to any port 3030\n")
        self.assertEqual(results[11][0], 0, results[11])
        rules = json.loads(results[12][1])["rules"]
        self.assertEqual([(r["port"], r["from"], r["to"]) for r in rules], [("3030", "127.0.0.1", "3030")])

    def run_pasted_fix(self, rule, fix):
        """Adds `rule` to an enabled ufw (its status then in $OUT/status.0), prints the audit's
        remediation as `fix` picks it (into $OUT/fix.sh) and runs that line as pasted: sudo, a
        function for the run, reads ufw's status after each step n into $OUT/status.<n>."""
        pasted = ('n=0; sudo() { command sudo "$@" || return; n=$((n+1)); "$UFW" status >"$OUT/status.$n"; }; '
                  '. "$OUT/fix.sh"')
        return self.run_script([
            f'"$UFW" --force enable && "$UFW" allow {rule}',
            '"$UFW" status >"$OUT/status.0"; "$KARVO" security audit --json >"$OUT/audit.json"; ' + fix,
            pasted,
        ])

    def test_a_range_of_ports_is_seen_and_its_remediation_removes_it(self):
        ports = ("python3 -c 'import json,sys; print([(f[\"id\"], f[\"context\"].get(\"port\")) for f in "
                 "json.load(sys.stdin)[\"findings\"] if f[\"id\"].startswith(\"FW-\")])' <\"$OUT/audit.json\"")
        results = self.run_script([
            '"$UFW" --force enable && "$UFW" allow 3000:3100/tcp && "$UFW" allow 4030,9100/tcp && '
            '"$UFW" allow 9000:9200/udp && "$UFW" allow 3031:4029/tcp',
            '"$KARVO" security audit --json >"$OUT/audit.json"; ' + ports,
            # The range's remediation as an operator would paste it.
            'python3 -c \'import json,sys; print([f["remediation"] for f in json.load(sys.stdin)["findings"] '
            'if f["id"] == "FW-011"][0].removeprefix("Restrict access: "))\' <"$OUT/audit.json" >"$OUT/fix.sh"; '
            'cat "$OUT/fix.sh"',
            'sh "$OUT/fix.sh"',
            '"$KARVO" security firewall status --json',
        ])
        self.assertEqual(results[0][0], 0, results[0])
        # Rules 1 to 4 and their v6 twins 5 to 8: a REST finding for each range or list that opens
        # 3030 or 4030 over TCP, none for the UDP range that holds 9100 (the metrics are served over
        # TCP), none for 3031:4029.
        self.assertEqual(results[1][1], "[('FW-011', '3030'), ('FW-012', '4030'), "
                                        "('FW-015', '3030'), ('FW-016', '4030')]\n")
        self.assertEqual(results[2][1], "sudo ufw allow '3000:3029,3031:3100/tcp' && "
                                        "sudo ufw delete allow '3000:3100/tcp' && "
                                        "sudo ufw allow from 127.0.0.1 to any port 3030\n")
        self.assertEqual(results[3][0], 0, results[3])
        rules = json.loads(results[4][1])["rules"]
        self.assertNotIn("3000:3100", [r["port"] for r in rules])
        self.assertIn(("3030", "127.0.0.1"), [(r["port"], r["from"]) for r in rules])

    def test_the_pasted_fix_of_a_list_or_range_keeps_every_other_port_open(self):
        """The remediation of a rule that opens a REST port among others, pasted as it stands: after
        each of its steps (ufw status read between them), every other port of the rule is still
        allowed from anywhere, for IPv4 and IPv6; at the end the REST ports are allowed only from
        loopback."""
        rows = [
            ("proto tcp to any port 22,3030", {22}, [3030],
             "sudo ufw allow 22/tcp && sudo ufw delete allow '22,3030/tcp' && "
             "sudo ufw allow from 127.0.0.1 to any port 3030"),
            ("80,443,3030/tcp", {80, 443}, [3030],
             "sudo ufw allow '80,443/tcp' && sudo ufw delete allow '80,443,3030/tcp' && "
             "sudo ufw allow from 127.0.0.1 to any port 3030"),
            ("3000:5000/tcp", set(range(3000, 5001)) - {3030, 4030}, [3030, 4030],
             "sudo ufw allow '3000:3029,3031:4029,4031:5000/tcp' && sudo ufw delete allow '3000:5000/tcp' && "
             "sudo ufw allow from 127.0.0.1 to any port 3030 && sudo ufw allow from 127.0.0.1 to any port 4030"),
        ]
        fix = ('python3 -c \'import json,sys; print([f["remediation"] for f in json.load(sys.stdin)["findings"] '
               'if f["id"] == "FW-011"][0].removeprefix("Restrict access: "))\' <"$OUT/audit.json" >"$OUT/fix.sh"; '
               'cat "$OUT/fix.sh"')
        out = os.path.join(self.env.root, "out")
        for rule, others, rest, remediation in rows:
            with self.subTest(rule):
                results = self.run_pasted_fix(rule, fix)
                self.assertEqual(results[0][0], 0, results[0])
                self.assertEqual(results[1][1], remediation + "\n")
                self.assertEqual(results[2][0], 0, results[2])
                steps = remediation.count(" && ") + 1
                for n in range(steps + 1):
                    with open(os.path.join(out, f"status.{n}")) as f:
                        allowed = ufw_allowed(f.read())
                    for source in ("Anywhere", "Anywhere (v6)"):
                        self.assertEqual(others - allowed.get(source, set()), set(), f"after step {n}, {source}")
                for source in ("Anywhere", "Anywhere (v6)"):
                    self.assertEqual(allowed.get(source, set()) & set(rest), set(), source)
                self.assertEqual(allowed.get("127.0.0.1", set()) & set(rest), set(rest))

    def test_the_pasted_fix_opens_only_what_the_rule_opened(self):
        """A rule of IPv6 alone is added again for IPv6 alone (IPv4 never opened at any step, its
        REST port then allowed from ::1), a commented rule keeps its comment, and a UDP list that
        holds the REST port opens no REST API (the API is TCP): ufw's status is read after each
        step of the fix as pasted."""
        rows = [
            # name, the rule, the advice, {source: ports open at every step}, {source: REST ports at the end}
            ("IPv6 alone", "from ::/0 to any port 22,3030 proto tcp",
             "sudo ufw allow from ::/0 to any port 22 proto tcp && "
             "sudo ufw delete allow from ::/0 to any port 22,3030 proto tcp && "
             "sudo ufw allow from ::1 to any port 3030",
             {"Anywhere (v6)": {22}}, {"::1": {3030}}),
            ("a commented rule", "22,3030/tcp comment 'node ports'",
             "sudo ufw allow 22/tcp comment 'node ports' && sudo ufw delete allow '22,3030/tcp' && "
             "sudo ufw allow from 127.0.0.1 to any port 3030",
             {"Anywhere": {22}, "Anywhere (v6)": {22}}, {"127.0.0.1": {3030}}),
            ("a UDP list", "22,3030/udp", None, {}, {}),
        ]
        fix = ('python3 -c \'import json,sys; print(next((f["remediation"] for f in json.load(sys.stdin)["findings"] '
               'if f["id"].startswith("FW-01")), "").removeprefix("Restrict access: "))\' <"$OUT/audit.json" >"$OUT/fix.sh"; '
               'cat "$OUT/fix.sh"')
        out = os.path.join(self.env.root, "out")
        for name, rule, remediation, kept, loopback in rows:
            with self.subTest(name):
                results = self.run_pasted_fix(rule, fix)
                self.assertEqual(results[0][0], 0, results[0])
                self.assertEqual(results[1][1], (remediation or "") + "\n")
                if remediation is None:
                    continue
                self.assertEqual(results[2][0], 0, results[2])
                steps = remediation.count(" && ") + 1
                for n in range(steps + 1):
                    with open(os.path.join(out, f"status.{n}")) as f:
                        status = f.read()
                    allowed = ufw_allowed(status)
                    for source, ports in kept.items():
                        self.assertEqual(ports - allowed.get(source, set()), set(), f"after step {n}, {source}")
                    # Nothing of a family the rule did not open, at any step.
                    for source in {"Anywhere", "Anywhere (v6)"} - set(kept):
                        self.assertEqual(allowed.get(source, set()), set(), f"after step {n}, {source}")
                    if "comment" in rule:
                        # Every row of the rule, or of what replaced it, carries its comment.
                        rows_of = [line for line in status.split("\n--", 1)[1].split("\n")[1:] if "ALLOW" in line
                                   and "127.0.0.1" not in line]
                        self.assertTrue(rows_of and all(line.endswith("# node ports") for line in rows_of), status)
                for source in ("Anywhere", "Anywhere (v6)"):
                    self.assertEqual(allowed.get(source, set()) & {3030}, set(), source)
                for source, ports in loopback.items():
                    self.assertEqual(allowed.get(source, set()), ports, source)

    def test_a_route_rule_opens_no_port_of_the_host(self):
        results = self.run_script([
            '"$UFW" --force enable && "$UFW" route allow 3030/tcp && "$UFW" allow 4030/tcp',
            '"$KARVO" security audit --json >"$OUT/audit.json"; python3 -c \'import json,sys; '
            'print(sorted({f["context"]["port"] for f in json.load(sys.stdin)["findings"] if f["id"].startswith("FW-") and "port" in f["context"]}))\' '
            '<"$OUT/audit.json"',
            '"$KARVO" security firewall status --json',
        ])
        self.assertEqual(results[0][0], 0, results[0])
        self.assertEqual(results[1][1], "['4030']\n")
        # The status still lists the route rule, as an incoming one.
        rules = json.loads(results[2][1])["rules"]
        self.assertIn(("3030", "In"), [(r["port"], r["direction"]) for r in rules])

    def test_configure_allow_delete_enable_status_disable(self):
        steps = [
            ["security", "firewall", "configure"],
            ["security", "firewall", "allow", "8080", "--from", "10.0.0.0/8"],
            ["security", "firewall", "delete", "4131"],
            ["security", "firewall", "enable"],
            ["security", "firewall", "status", "--json"],
            ["security", "firewall", "disable"],
            ["security", "firewall", "status", "--json"],
        ]
        # The overlay that holds what ufw writes lasts as long as one sandbox: the steps run as one
        # script inside it.
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        script = "set -u\n"
        for i, step in enumerate(steps):
            args = " ".join(f"'{a}'" for a in step)
            script += f'"$KARVO" {args} >"{out}/{i}.out" 2>"{out}/{i}.err"; echo $? >"{out}/{i}.status"\n'
        r = self.env.run_command(self.host_sh("bash", "-c", script), sandbox=True, net=True,
                                 env={"KARVO": KARVO, "KARVO_FAKE_SUDO_PATH": SECURE_PATH}, timeout=120)
        self.assert_status(r, 0)

        def step(i):
            with open(f"{out}/{i}.out") as f, open(f"{out}/{i}.err") as e, open(f"{out}/{i}.status") as s:
                return int(s.read()), f.read(), e.read()

        for i in range(len(steps)):
            status, stdout, stderr = step(i)
            self.assertEqual(status, 0, f"{steps[i]}:\n{stdout}\n{stderr}")
        self.assertEqual(step(3)[1], "Firewall enabled\n")

        active = json.loads(step(4)[1])
        comments = {"22": "SSH", "3030": "LUNOR REST API", "4030": "VAREK REST API", "4130": "LUNOR P2P",
                    "9100": "Prometheus Metrics"}
        expected = [(port, "Anywhere", comment) for port, comment in comments.items()]
        expected.append(("8080", "10.0.0.0/8", None))
        expected += [(port, "Anywhere (v6)", comment) for port, comment in comments.items()]
        self.assertEqual(active["active"], True)
        self.assertEqual(active["installed"], True)
        self.assertEqual((active["default_incoming"], active["default_outgoing"]), ("Deny", "Allow"))
        self.assertEqual([(r["port"], r["from"], r["comment"]) for r in active["rules"]], expected)
        for n, r in enumerate(active["rules"], 1):
            self.assertEqual((r["number"], r["action"], r["direction"], r["protocol"], r["to"]),
                             (n, "Allow", "In", "Tcp", f"{r['port']}/tcp"))

        self.assertEqual(step(5)[1], "Firewall disabled\n")
        self.assertEqual(json.loads(step(6)[1]), {"active": False, "installed": True, "rules": [],
                                                  "default_incoming": "Deny", "default_outgoing": "Allow"})
        # What sudo ran, in order: only ufw, with karvo's argument vectors, never asking.
        ufw = [c[2:] for c in self.env.calls("sudo")]
        self.assertEqual({c[1] for c in self.env.calls("sudo")}, {"-n"})
        self.assertEqual(ufw[6:], [
            ["ufw", "allow", "from", "10.0.0.0/8", "to", "any", "port", "8080", "proto", "tcp"],
            ["ufw", "--force", "delete", "allow", "4131/tcp"],
            ["ufw", "--force", "enable"],
            ["ufw", "status", "verbose"],
            ["ufw", "disable"],
            ["ufw", "status", "verbose"],
        ])

    def test_as_a_user_who_is_not_root(self):
        # The stand-ins record nothing: the user may not write the test's call log.
        r = self.env.run_command(self.host_sh("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               KARVO, "security", "firewall", "status"),
                                 sandbox=True, net=True, cwd="/",
                                 env={"KARVO_FAKE_SUDO_PATH": SECURE_PATH, "KARVO_FAKE_LOG": None,
                                      "KARVO_FAKE_SCENARIO": None})
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: Failed to get ufw status: ERROR: You need to be root to run this script\n\n")


if __name__ == "__main__":
    unittest.main()
