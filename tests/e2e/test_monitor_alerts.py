"""monitor alerts, alert-test, health and dashboard: the texts and JSON they print, health against the
stateful systemctl and loopback probes, and the dashboard against an independent generator, promtool
and a real Prometheus."""

import json
import os
import re
import stat
import subprocess
import sys
import unittest

from harness import FAKES, KARVO, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
import dashboard_reference as reference  # noqa: E402
import kernel_links  # noqa: E402
import output_rule  # noqa: E402
from monitor_support import MonitorServer, Prometheus, wait_for  # noqa: E402
from service_support import DISK_SH, HttpPeer, ServiceCase, TcpPeer, ordered  # noqa: E402

GIB = 1 << 30
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")
WARNING = "\u26a0"
CRITICAL = "\U0001f6a8"
# The alerts a real snapshot may raise besides those its fixed figures cause: the host's own.
HOST_ALERTS = {"DiskUsageHigh", "MemoryUsageHigh", "CpuUsageHigh"}

ALERT_TEST = (
    "Testing alert configuration...\n"
    "\n"
    "Test metrics:\n"
    "  Disk usage: 92.0% (threshold: 90%)\n"
    "  Peer count: 2 (minimum: 3)\n"
    "\n"
    "Alerts triggered (3):\n"
    "\u26a0 [WARNING] Disk usage is at 92.0%, threshold is 90%\n"
    "  Current: 92.0% | Threshold: 90%\n"
    "\n"
    "\u26a0 [WARNING] Peer count is 2, minimum is 3\n"
    "  Current: 2 | Threshold: 3\n"
    "\n"
    "\u26a0 [WARNING] Node is syncing: 95.00% complete\n"
    "  Current: 95.00% | Threshold: 100%\n"
    "\n"
)


def parse_alert_text(text):
    """`monitor alerts` text as [(icon, SEVERITY, message, current, threshold)], checking its frame."""
    if text == "No active alerts.\n":
        return []
    head, sep, body = text.partition("\n\n")
    m = re.fullmatch(r"Active Alerts \((\d+)\):", head)
    if not m or not sep:
        raise AssertionError(f"no heading: {text!r}")
    blocks = re.findall(r"(\S) \[([A-Z]+)\] (.*)\n  Current: (.*) \| Threshold: (.*)\n\n", body)
    if "".join(f"{i} [{s}] {msg}\n  Current: {c} | Threshold: {t}\n\n" for i, s, msg, c, t in blocks) != body:
        raise AssertionError(f"not a rendering of alerts: {body!r}")
    if len(blocks) != int(m.group(1)):
        raise AssertionError(f"{m.group(1)} announced, {len(blocks)} rendered")
    return blocks


class Alerts(ServiceCase):
    def test_alert_test_byte_for_byte(self):
        r = self.env.run("monitor", "alert-test")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout_bytes, ALERT_TEST.encode())
        self.assertIn(b"\xe2\x9a\xa0 [WARNING]", r.stdout_bytes)
        self.assertNotIn(b"\xef\xb8\x8f", r.stdout_bytes)  # no variation selector
        self.assertEqual(r.stderr, "")

    def test_a_stopped_unit_raises_low_peers_and_sync_lag_with_status_0(self):
        self.unit("n1", ActiveState="inactive")
        r = self.env.run("monitor", "alerts", "n1")
        self.assert_status(r, 0)
        blocks = parse_alert_text(r.stdout)
        fixed = [b for b in blocks if not b[2].startswith(("Disk usage", "Memory usage", "CPU usage"))]
        self.assertEqual(fixed, [
            (CRITICAL, "CRITICAL", "Peer count is 0, minimum is 3", "0", "3"),
            (WARNING, "WARNING", "Node is syncing: 0.00% complete", "0.00%", "100%"),
        ])
        self.assertEqual(r.stderr, "")

    def test_json_of_a_running_unit(self):
        self.unit("n1", ActiveState="active", up_secs=30)
        r = self.env.run("monitor", "alerts", "n1", "--json")
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.endswith("]\n"))
        alerts = ordered(r.stdout)
        for alert in alerts:
            self.assertEqual([k for k, _ in alert],
                             ["alert_type", "severity", "message", "current_value", "threshold", "timestamp"])
            self.assertRegex(dict(alert)["timestamp"], TIMESTAMP)
        rest = [dict(a) for a in alerts if dict(a)["alert_type"] not in HOST_ALERTS]
        self.assertEqual([(a["alert_type"], a["severity"], a["message"], a["current_value"], a["threshold"])
                          for a in rest],
                         [("LowPeerCount", "Critical", "Peer count is 0, minimum is 3", "0", "3")])
        # Rule order: the host's alerts, if any, come before the peers'.
        types = [dict(a)["alert_type"] for a in alerts]
        self.assertEqual(types[-1], "LowPeerCount")
        self.assertEqual(r.stderr, "")

    def test_text_form_matches_the_json_form(self):
        self.unit("n1", ActiveState="active", up_secs=30)
        r = self.env.run("monitor", "alerts", "n1")
        self.assert_status(r, 0)
        blocks = parse_alert_text(r.stdout)
        self.assertEqual(blocks[-1], (CRITICAL, "CRITICAL", "Peer count is 0, minimum is 3", "0", "3"))

    def test_arguments(self):
        r = self.env.run("monitor", "alert-test", "extra")
        self.assert_status(r, 2)
        self.assertEqual(r.stdout, "")


class Health(ServiceCase):
    def health(self, *args, env=None):
        r = self.env.run("monitor", "health", *args, env=env)
        self.assert_status(r, 0)
        return r

    def checks(self, r):
        doc = ordered(r.stdout)
        self.assertEqual([k for k, _ in doc], ["state", "checks", "timestamp"])
        doc = dict(doc)
        self.assertRegex(doc["timestamp"], TIMESTAMP)
        out = []
        for check in doc["checks"]:
            self.assertEqual([k for k, _ in check], ["name", "passed", "message"])
            c = dict(check)
            out.append((c["name"], c["passed"], c["message"]))
        self.assertEqual([c[0] for c in out],
                         ["service_status", "rpc_available", "disk_space", "memory", "peer_connectivity"])
        failed = sum(not c[1] for c in out)
        self.assertEqual(doc["state"], "Healthy" if failed == 0 else "Degraded" if failed <= 2 else "Unhealthy")
        return doc["state"], out

    def assert_host_checks(self, checks):
        disk, memory = checks[2], checks[3]
        self.assertRegex(disk[2], r"^(Disk usage: \d+% \(\d+GB available\)|Disk critically full: \d+%|"
                                  r"Unable to determine disk usage)$")
        self.assertRegex(memory[2], r"^(Memory usage: \d+% \(\d+GB / \d+GB\)|Memory critically high: \d+%)$")

    def test_an_inactive_configured_unit_is_unhealthy_with_status_0(self):
        self.configure(("a", True, {}))
        self.unit("a", ActiveState="inactive")
        r = self.health("a", "--json")
        state, checks = self.checks(r)
        self.assertEqual(state, "Unhealthy")
        self.assertEqual(checks[0], ("service_status", False, "Service is Inactive"))
        self.assertEqual(checks[1], ("rpc_available", False, "RPC endpoint health check failed"))
        self.assertEqual(checks[4], ("peer_connectivity", False, "Service not running, cannot check peers"))
        self.assert_host_checks(checks)

        text = self.health("a").stdout
        lines = text.split("\n")
        self.assertEqual(lines[:3], ["Overall: UNHEALTHY (Unhealthy)", "", "Checks:"])
        self.assertEqual(lines[3], "  [FAIL] service_status: Service is Inactive")
        self.assertEqual(lines[7], "  [FAIL] peer_connectivity: Service not running, cannot check peers")
        self.assertEqual(lines[8:], [""])

    def test_an_unknown_node_is_not_responding(self):
        self.configure(("a", True, {}))
        self.unit("ghost", ActiveState="failed")
        _, checks = self.checks(self.health("ghost", "--json"))
        self.assertEqual(checks[0], ("service_status", False, "Service is Failed"))
        self.assertEqual(checks[1], ("rpc_available", False, "RPC endpoint is not responding"))

    def test_without_systemctl_both_unit_checks_fail(self):
        # Only the fakes: the host's own /usr/bin holds a real systemctl.
        fakes_only = self.env.path_without("systemctl").split(":")[0]
        r = self.health("--json", env={"PATH": fakes_only})
        _, checks = self.checks(r)
        self.assertEqual(checks[0][:2], ("service_status", False))
        self.assertRegex(checks[0][2], r"^Failed to check service: IO error: No such file or directory \(os error 2\)$")
        self.assertEqual(checks[1], ("rpc_available", False, "RPC endpoint is not responding"))
        self.assertEqual(checks[4], ("peer_connectivity", False, "Unable to check peer status"))

    def test_a_running_node_whose_probes_answer(self):
        require_sandbox()
        with HttpPeer(200) as rest, TcpPeer() as p2p:
            self.configure(("a", True, {"rest_lunor": rest.port, "p2p_lunor": p2p.port}))
            self.unit("a", ActiveState="active", enabled=True, MemoryCurrent=GIB, up_secs=60)
            r = self.env.run_command(["/bin/sh", DISK_SH, "0", KARVO, "monitor", "health", "a", "--json"],
                                     sandbox=True)
            self.assertEqual(rest.paths, ["/health"])
        self.assert_status(r, 0)
        _, checks = self.checks(r)
        self.assertEqual(checks[0], ("service_status", True, "Service is running"))
        self.assertEqual(checks[1], ("rpc_available", True, "RPC endpoint is responding"))
        self.assertEqual(checks[4], ("peer_connectivity", True,
                                     "Service is running (peer count check pending RPC implementation)"))
        self.assert_host_checks(checks)


# "h\ufffdx": karvo's label for a host name that is not UTF-8, which PromQL takes only escaped.
DASHBOARD_IDS = ("default", "", "nœud-é", 'a"b\\c', "h\ufffdx")
EXPOSED = {"karvo_block_height", "karvo_peer_count", "karvo_sync_progress", "karvo_cpu_percent",
           "karvo_memory_bytes", "karvo_disk_percent", "karvo_network_bytes_sent", "karvo_network_bytes_recv",
           "karvo_uptime_seconds"}


def exprs_of(doc):
    return [t["expr"] for p in doc["panels"] for t in p["targets"]]


class Dashboard(ServiceCase):
    def dashboard(self, *args, **kwargs):
        return self.env.run("monitor", "dashboard", *args, **kwargs)

    def test_equals_the_reference_byte_for_byte(self):
        for node_id in DASHBOARD_IDS:
            with self.subTest(node_id=node_id):
                r = self.dashboard(node_id)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout_bytes, (reference.render(node_id) + "\n").encode())
                self.assertEqual(r.stdout.count("\n"), 632)
                self.assertEqual(r.stderr, "")
        self.assertEqual(self.dashboard().stdout, reference.render("default") + "\n")

    def test_structure(self):
        for node_id in DASHBOARD_IDS:
            doc = json.loads(self.dashboard(node_id).stdout)
            self.assertEqual([p["id"] for p in doc["panels"]], list(range(1, 9)))
            cells = set()
            for p in doc["panels"]:
                g = p["gridPos"]
                self.assertLessEqual(g["x"] + g["w"], 24, p["title"])
                mine = {(x, y) for x in range(g["x"], g["x"] + g["w"]) for y in range(g["y"], g["y"] + g["h"])}
                self.assertFalse(cells & mine, f"{p['title']} overlaps")
                cells |= mine
                self.assertEqual(p["datasource"]["uid"], "${datasource}")
            self.assertEqual([v["name"] for v in doc["templating"]["list"]], ["datasource"])
            for expr in exprs_of(doc):
                names = set(re.findall(r"\b(karvo_\w+)\{", expr))
                self.assertTrue(names and names <= EXPOSED, expr)
            self.assertEqual(doc["title"], f"Karvo Node - {node_id}")
            self.assertEqual(doc["uid"], f"karvo-{node_id}")

    def rules_file(self):
        groups = []
        for i, node_id in enumerate(DASHBOARD_IDS):
            rules = [{"record": f"dashboard:expr{i}_{j}", "expr": e} for j, e in enumerate(reference.expressions(node_id))]
            groups.append({"name": f"dashboard{i}", "rules": rules})
        path = os.path.join(self.env.tmp, "rules.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"groups": groups}, f, ensure_ascii=False)  # JSON is YAML
        return path

    def test_every_expression_is_valid_promql(self):
        for node_id in DASHBOARD_IDS:
            self.assertEqual(exprs_of(json.loads(self.dashboard(node_id).stdout)), reference.expressions(node_id))
        proc = subprocess.run(["promtool", "check", "rules", self.rules_file()], capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, (proc.stdout + proc.stderr).decode())
        self.assertIn(f"{9 * len(DASHBOARD_IDS)} rules found".encode(), proc.stdout)

    @unittest.skipUnless(Prometheus.available(), "prometheus is not installed")
    def test_every_expression_answers_in_a_real_prometheus(self):
        with MonitorServer(self.env, "--node", "default") as server:
            with Prometheus([f"127.0.0.1:{server.port}"]) as prom:
                first = reference.expressions("default")[0]
                self.assertTrue(wait_for(lambda: prom.query(first), 60, interval=0.5), "no scrape within a minute")
                for node_id in DASHBOARD_IDS:
                    for expr in exprs_of(json.loads(self.dashboard(node_id).stdout)):
                        result = prom.query(expr)  # raises unless the query succeeds
                        if node_id != "default":
                            self.assertEqual(result, [], expr)
                        elif not expr.startswith("rate("):
                            self.assertEqual(len(result), 1, expr)


class DashboardFile(ServiceCase):
    def save(self, path, umask=None, node="default"):
        argv = [KARVO, "monitor", "dashboard", node, "-o", path]
        if umask is not None:
            argv = ["/bin/sh", "-c", f'umask {umask} && exec "$0" "$@"', *argv]
        return self.env.run_command(argv)

    def test_a_new_file_under_either_umask(self):
        for umask, mode in (("022", 0o644), ("077", 0o600)):
            path = os.path.join(self.env.home, f"dash-{umask}.json")
            r = self.save(path, umask)
            self.assert_status(r, 0)
            self.assertEqual(r.stdout, f"Dashboard saved to: {path}\n")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), reference.render("default"))

    def test_a_relative_path_is_reported_as_typed_and_two_runs_agree(self):
        first = self.save("out.json", node="n1")
        self.assertEqual(first.stdout, "Dashboard saved to: out.json\n")
        with open(os.path.join(self.env.home, "out.json"), "rb") as f:
            once = f.read()
        self.save("out.json", node="n1")
        with open(os.path.join(self.env.home, "out.json"), "rb") as f:
            self.assertEqual(f.read(), once)
        self.assertTrue(once.endswith(b"}"))

    def test_an_existing_file_and_a_link_are_replaced_whole(self):
        target = self.env.write("old.json", "x" * 100000, mode=0o640)
        if os.geteuid() == 0:
            os.chown(target, 65534, 65534)
        link = os.path.join(self.env.home, "link.json")
        os.symlink(target, link)
        self.assert_status(self.save(link), 0)
        self.assertTrue(os.path.islink(link))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), reference.render("default"))
        st = os.stat(target)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        # Replaced by root, the file keeps its owner as a file written in place does.
        if os.geteuid() == 0:
            self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))
        self.assertEqual([n for n in os.listdir(self.env.home) if ".karvo-" in n], [])

    def test_the_output_rule(self):
        output_rule.check(self, lambda path: [KARVO, "monitor", "dashboard", "-o", path],
                          reference.render("default").encode(), lambda path: f"Dashboard saved to: {path}\n",
                          lambda error: f"Error: {error}\n",
                          lambda data: subprocess.run(["jq", "."], input=data, capture_output=True, check=True,
                                                      timeout=60))

    def test_links_of_proc_are_followed_by_the_kernel(self):
        kernel_links.check(self, kernel_links.Command(
            "output", lambda path: [KARVO, "monitor", "dashboard", "-o", path], lambda error: f"Error: {error}\n",
            content=reference.render("default").encode()))


if __name__ == "__main__":
    unittest.main()
