"""diagnostics system, check, logs and run: the built binary against fake systemctl, journalctl and
lsof, and, for the detectors, in a network namespace of the test's own (the node ports are fixed)
inside the sandbox, with /proc/stat, /proc/meminfo, the entropy and /etc/hosts laid over by
tests/fakes/lib/host.sh and node interfaces stood in for by diag_peers.py."""

import json
import os
import pwd
import shutil
import sys
import tarfile

from harness import Env, FAKES, KARVO, SYSTEM_PATHS, KarvoTestCase, require_sandbox

HOST_SH = os.path.join(FAKES, "lib", "host.sh")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "diag_peers.py")

# /proc/stat read twice without change: no CPU figure moves, whatever the machine is doing.
STAT = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0 0 0\n"


def meminfo(used_percent):
    available = 1_000_000 * (100 - used_percent) // 100
    return f"MemTotal: 1000000 kB\nMemFree: {available} kB\nMemAvailable: {available} kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"


def issue_ids(doc):
    # The real disks are not the test's: a full one on this machine must not fail the test.
    return [i["id"] for i in doc if not i["id"].startswith("resource-disk-")]


def without_disk_issues(text):
    """The text of `diagnostics check` less the real disks' issues (as issue_ids leaves them out),
    its count set to what is left."""
    head, _, rest = text.partition("\n\n")
    blocks = [b for b in rest.split("\n\n") if " disk usage on " not in b.split("\n", 1)[0]]
    count = sum(1 for b in blocks if b.startswith("["))
    return head.split("(")[0] + f"({count}):\n\n" + "\n\n".join(blocks)


class Probing(KarvoTestCase):
    """Runs karvo in the sandbox and a network namespace, with the host's figures laid over."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def probe(self, *args, http=None, listen=(), memory=50, entropy="4096", resolves=True, path=None, env=None,
              remove=(), timeout=60, envobj=None, prefix=(), proxy=None):
        e = envobj or self.env
        fixtures = os.path.join(e.root, "fixtures")
        os.makedirs(fixtures, exist_ok=True)
        files = {
            "stat": STAT,
            "meminfo": meminfo(memory),
            "entropy": entropy + "\n",
            "hosts": "127.0.0.1 localhost\n" + ("127.0.0.1 dns.google\n" if resolves else ""),
        }
        for name, text in files.items():
            with open(os.path.join(fixtures, name), "w") as f:
                f.write(text)
        over = [("stat", "/proc/stat"), ("meminfo", "/proc/meminfo"),
                ("entropy", "/proc/sys/kernel/random/entropy_avail"), ("hosts", "/etc/hosts")]
        host = [HOST_SH]
        for name, target in over:
            host += ["--bind", os.path.join(fixtures, name), target]
        for p in remove:
            host += ["--remove", p]
        spec = {"http": http or {}, "listen": list(listen)}
        if path:
            spec["path"] = path
        if proxy:
            spec["proxy"] = proxy
        argv = [*host, "--", sys.executable, PEERS, json.dumps(spec), "--", *prefix, KARVO, *args]
        return e.run_command(argv, sandbox=True, net=True, env=env, timeout=timeout)

    def tools_path(self, *without, envobj=None):
        """A PATH of the fakes without `without`, and of only the system tools the fakes need: the
        real programs of those names in /usr/bin are then not found either."""
        e = envobj or self.env
        fakes = e.path_without(*without).split(":")[0]
        tools = os.path.join(e.root, "tools")
        if not os.path.isdir(tools):
            os.makedirs(tools)
            for prog in ("cat", "flock", "sleep"):
                os.symlink(f"/usr/bin/{prog}" if os.path.exists(f"/usr/bin/{prog}") else f"/bin/{prog}",
                           os.path.join(tools, prog))
        return f"{fakes}:{tools}"

    def lsof_pid_unless(self, port):
        self.env.handler("lsof", f'#!/bin/sh\n[ "$2" = ":{port}" ] || echo 4242\n')


class Detectors(Probing):
    def test_one_warning_from_each_detector_in_detector_order(self):
        self.env.answer("systemctl", stdout="active\n")
        self.lsof_pid_unless(4131)
        r = self.probe("diagnostics", "check", "--json", http={"3030": 200, "4030": 503}, listen=[4131], memory=87)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "")
        doc = r.json()
        self.assertEqual(issue_ids(doc), ["resource-memory-high", "network-port-unknown-4131", "sync-varek-api-error",
                                          "config-dir-missing", "security-running-as-root"])
        by_id = {i["id"]: i for i in doc}
        self.assertEqual(by_id["network-port-unknown-4131"], {
            "id": "network-port-unknown-4131", "category": "Network", "severity": "Warning",
            "title": "Port 4131 (VAREK P2P) in use by unknown process",
            "description": "Port is in use but process cannot be identified.",
            "resolution": "Check what's using port 4131 with 'lsof -i :4131'", "component": None})
        self.assertEqual(by_id["sync-varek-api-error"]["component"], "varekos")
        self.assertEqual(by_id["config-dir-missing"]["description"],
                         f"Configuration directory {self.env.config_home}/karvo does not exist.")
        # lsof only for the ports that could not be bound, in port order.
        self.assert_calls([["lsof", "-i", f":{p}", "-t"] for p in (3030, 4030, 4131)], prog="lsof")
        self.assert_calls([["systemctl", "is-active", u] for u in ("karvo-validator", "karvo-prover", "karvo-client")],
                          prog="systemctl")

        r = self.probe("diagnostics", "check", http={"3030": 200, "4030": 503}, listen=[4131], memory=87)
        self.assert_status(r, 0)
        text = without_disk_issues(r.stdout)
        self.assertTrue(text.startswith(
            "Issues Detected (5):\n\n"
            "[WARNING] Resource - High memory usage\n"
            "    Memory usage is at 87.0%.\n"
            "    Resolution: Monitor memory usage. Consider adding more RAM if this persists.\n\n"
            "[WARNING] Network - Port 4131 (VAREK P2P) in use by unknown process\n"), r.stdout)
        self.assertTrue(text.endswith(
            "[WARNING] Security - Running as root\n"
            "    Karvo is running with root privileges.\n"
            "    Resolution: Consider running as a dedicated service user for security.\n\n"), r.stdout)

    def test_service_states(self):
        for call, (out, status) in enumerate([("active\n", 0), ("inactive\n", 3), ("", 4)], start=1):
            self.env.answer("systemctl", stdout=out, status=status, call=call)
        self.env.answer("systemctl", stdout="activating\n", status=3, call=4)
        r = self.probe("diagnostics", "check", "--json", http={"3030": 200, "4030": 200}, memory=97)
        self.assert_status(r, 0)
        services = [i for i in r.json() if i["category"] == "Service"]
        self.assertEqual([(i["id"], i["description"], i["component"], i["severity"]) for i in services], [
            ("service-not-active-karvo-prover", "Service status is: inactive", "karvo-prover", "Error"),
            ("service-not-active-karvo-client", "Service status is: ", "karvo-client", "Error"),
        ])
        self.assertEqual(services[0]["resolution"], "Run 'systemctl start karvo-prover' to start the service.")
        # Critical before Error: the memory issue leads.
        self.assertEqual(r.json()[0]["id"], "resource-memory-critical")

        r = self.probe("diagnostics", "check", "--node", "main", "--json", http={"3030": 200, "4030": 200})
        self.assert_status(r, 0)
        self.assertEqual([i["title"] for i in r.json() if i["category"] == "Service"],
                         ["Service karvo-main not active"])
        self.assertEqual(self.env.calls("systemctl")[-1], ["systemctl", "is-active", "karvo-main"])

    def test_a_stuck_systemctl_is_stopped_and_named(self):
        self.env.handler("systemctl", "#!/bin/sh\nexec sleep 30\n")
        r = self.probe("diagnostics", "check", "--node", "stuck", "--json", http={"3030": 200, "4030": 200},
                       env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertNotIn("Service", [i["category"] for i in r.json()])
        self.assertEqual(r.stderr,
                         " WARN systemctl is-active karvo-stuck did not finish within 10 s and was stopped\n")

    def test_name_resolution_and_lsof(self):
        self.lsof_pid_unless(4130)
        nodes = {"3030": 200, "4030": 200}
        r = self.probe("diagnostics", "check", "--json", http=nodes, listen=[4130, 4131], resolves=False)
        self.assert_status(r, 0)
        ids = issue_ids(r.json())
        self.assertEqual([i for i in ids if i.startswith("network-")],
                         ["network-dns-failure", "network-port-unknown-4130"])  # lsof named the others' process
        dns = next(i for i in r.json() if i["id"] == "network-dns-failure")
        self.assertEqual((dns["severity"], dns["title"], dns["description"], dns["resolution"]),
                         ("Error", "DNS resolution failing", "Unable to resolve DNS queries.",
                          "Check /etc/resolv.conf and network configuration."))
        # Ports held, but no lsof to ask: nothing raised.
        r = self.probe("diagnostics", "check", "--json", http=nodes, listen=[4130, 4131], path=self.tools_path("lsof"))
        self.assert_status(r, 0)
        self.assertFalse([i for i in issue_ids(r.json()) if i.startswith("network-")], r.stdout)

    def test_node_interfaces_answering_refusing_and_silent(self):
        r = self.probe("diagnostics", "check", "--json", http={"3030": 503, "4030": 200})
        self.assert_status(r, 0)
        sync = [i["id"] for i in r.json() if i["category"] == "Sync"]
        self.assertEqual(sync, ["sync-lunor-api-error"])
        # 3030 accepts and never answers (5 s), 4030 refuses.
        r = self.probe("diagnostics", "check", "--json", http={"3030": "hang"})
        self.assert_status(r, 0)
        sync = [i for i in r.json() if i["category"] == "Sync"]
        self.assertEqual([i["id"] for i in sync], ["sync-lunor-api-error", "sync-varek-api-error"])
        self.assertEqual(sync[0], {
            "id": "sync-lunor-api-error", "category": "Sync", "severity": "Warning",
            "title": "LUNOR node API not responding", "description": "Cannot connect to LUNOR node REST API.",
            "resolution": "Check if the node is running and the API port is accessible.", "component": "lunoros"})

    def test_the_node_interfaces_are_asked_directly_under_a_proxy(self):
        # A proxy answering 200 "777" to everything would pass for both nodes.
        log = os.path.join(self.env.root, "proxy-targets.json")
        proxy = {"port": 3128, "log": log}
        rows = [({}, ["sync-lunor-api-error", "sync-varek-api-error"]), ({"3030": 200, "4030": 200}, [])]
        for variable in ("http_proxy", "ALL_PROXY"):
            for rule in ({}, {"no_proxy": "example.com"}):
                env = {variable: "http://127.0.0.1:3128", **rule}
                for nodes, sync in rows:
                    with self.subTest(env=env, nodes=nodes):
                        r = self.probe("diagnostics", "check", "--json", http=nodes, proxy=proxy, env=env)
                        self.assert_status(r, 0)
                        self.assertEqual([i["id"] for i in r.json() if i["category"] == "Sync"], sync, r.stdout)
                        with open(log) as f:
                            self.assertEqual(json.load(f), [])

    def test_entropy_and_directories(self):
        os.makedirs(os.path.join(self.env.config_home, "karvo"))
        r = self.probe("diagnostics", "check", "--json", http={"3030": 200, "4030": 200}, entropy="255")
        self.assert_status(r, 0)
        ids = issue_ids(r.json())
        self.assertNotIn("config-dir-missing", ids)
        self.assertNotIn("data-dir-missing", ids)
        low = next(i for i in r.json() if i["id"] == "security-low-entropy")
        self.assertEqual(low["description"], "System entropy is low (255 bits).")

        # No /var/lib/karvo at all.
        with Env(system_paths=("/etc/karvo",)) as bare:
            r = self.probe("diagnostics", "check", "--json", http={"3030": 200, "4030": 200}, entropy="256",
                           remove=["/var/lib/karvo"], envobj=bare)
            self.assert_status(r, 0)
            ids = issue_ids(r.json())
            self.assertIn("data-dir-missing", ids)
            self.assertNotIn("security-low-entropy", ids)
            data = next(i for i in r.json() if i["id"] == "data-dir-missing")
            self.assertEqual(data["description"], "Data directory /var/lib/karvo does not exist.")


JOURNAL = (b'{"MESSAGE":"Connection refused by 10.0.0.1","PRIORITY":"3","__REALTIME_TIMESTAMP":"1700000000000000"}\n'
           b'{"MESSAGE":"disk full: caf\xc3\xa9 \xff","PRIORITY":"2"}\r\n'
           b'{"MESSAGE":[104,105],"PRIORITY":"4"}\n'
           b'not json\n'
           b'{"MESSAGE":"block imported","PRIORITY":"6"}')


class Report(Probing):
    def test_run_with_a_node_reports_critical_and_exits_0(self):
        self.env.answer("journalctl", stdout=JOURNAL)
        self.env.answer("systemctl", stdout="active\n")
        r = self.probe("diagnostics", "run", "--node", "n1", "--json", http={"3030": 200, "4030": 200}, memory=97)
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.endswith("}\n") and not r.stdout.endswith("\n\n"), r.stdout)
        doc = r.json()
        self.assertEqual(list(doc), ["timestamp", "version", "system", "log_analysis", "issues", "summary"])
        self.assertTrue(doc["timestamp"].endswith("Z"))
        version = self.env.run("--version").stdout.split()[-1]
        self.assertEqual(doc["version"], version)
        self.assertEqual(list(doc["system"]), ["cpu", "memory", "disks", "network", "processes", "system", "status"])
        self.assertEqual(doc["system"]["memory"]["usage_percent"], 97.0)
        self.assertEqual(doc["log_analysis"], {
            "total_entries": 4, "error_count": 2, "warning_count": 1,
            "pattern_counts": {"connection_refused": 1, "disk_full": 1},
            "recent_errors": ["disk full: caf\u00e9 \ufffd", "Connection refused by 10.0.0.1"],
            "period_hours": 24})
        self.assertEqual(doc["summary"]["health_status"], "CRITICAL")
        self.assertEqual(doc["summary"]["critical_count"], sum(i["severity"] == "Critical" for i in doc["issues"]))
        self.assert_calls([["journalctl", "-u", "karvo-n1", "--since", "24 hours ago", "--no-pager", "-o", "json"]],
                          prog="journalctl")

    def test_run_without_a_node_reads_no_journal(self):
        r = self.probe("diagnostics", "run", http={"3030": 200, "4030": 200})
        self.assert_status(r, 0)
        self.assertEqual(self.env.calls("journalctl"), [])
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:3], ["Karvo Diagnostics Report", "=" * 24, ""])
        self.assertTrue(lines[3].startswith("Generated: ") and lines[3].endswith(" UTC"), lines[3])
        self.assertEqual(lines[4:8], ["Version: 0.1.0", "", "Summary", "-" * 7])
        self.assertIn("\nSystem Information\n------------------\nHostname: ", r.stdout)
        self.assertIn("\nMemory: 50.0% used (", r.stdout)
        self.assertNotIn("Log Analysis", r.stdout)

        r = self.probe("diagnostics", "run", "--json", http={"3030": 200, "4030": 200})
        self.assertIsNone(r.json()["log_analysis"])

    def test_run_reads_the_log_file_when_the_journal_cannot_be_read(self):
        log = self.env.system_path("/var/log/karvo/n1.log")
        with open(log, "wb") as f:
            f.write(b"2024-05-01T10:00:00 ERROR no space left\nnoise\n2024-05-01T10:00:01 WARN slow \xff\n")
        r = self.probe("diagnostics", "run", "--node", "n1", "--json", http={"3030": 200, "4030": 200},
                       path=self.tools_path("journalctl"))
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "")  # no journal on this host: the log file is its source
        self.assertEqual(r.json()["log_analysis"], {
            "total_entries": 2, "error_count": 1, "warning_count": 1, "pattern_counts": {"disk_full": 1},
            "recent_errors": ["no space left"], "period_hours": 24})

    def test_run_fails_with_nothing_on_stdout_when_the_log_file_cannot_be_read(self):
        self.env.answer("journalctl", stdout='{"MESSAGE":"dropped"}\n', stderr="No journal files were found.\n",
                        status=1)
        os.makedirs(self.env.system_path("/var/log/karvo/n1.log"))
        # A journal that ran and failed is named before the error it leads to; -q keeps the error alone.
        warning = " WARN journalctl failed: exit status: 1\n"
        for args, said in ((["--json"], warning), ([], warning), (["-q"], "")):
            r = self.probe("diagnostics", "run", "--node", "n1", *args, http={"3030": 200, "4030": 200},
                           env={"NO_COLOR": "1"})
            self.assert_status(r, 1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, said + "Error: Failed to read log file: Is a directory (os error 21)\n")

    def test_a_log_file_the_service_user_chose_is_not_read(self):
        """The log folder is the service user's (nobody's here): a link it plants there, a second
        name it gives a root-only file and a root file in it each name what root's report would
        carry off the host, by `run` and by the bundle alike. Its own log of one name is read, and
        so are a root folder's files, the folder behind root's link and anything run as its owner;
        every row but that of the link reaches the folder through the sandbox's bind mount."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as the service user")
        nobody = pwd.getpwnam("nobody")
        line = "2024-05-01T10:00:00 ERROR chosen-line\n"
        loop = "Too many levels of symbolic links (os error 40)"
        chosen = "/var/log/karvo/n1.log is owned by another user or has more than one link"

        def root_only(e):
            path = os.path.join(e.root, "root-only.log")
            with open(path, "w") as f:
                f.write(line)
            os.chmod(path, 0o600)
            return path

        def written(e, log, owner=nobody):
            with open(log, "w") as f:
                f.write(line)
            os.chown(log, owner.pw_uid, owner.pw_gid)

        def of_two_names(e, log):
            written(e, log)
            os.link(log, log + ".1")

        def planted_link(target):
            def make(e, log):
                os.symlink(target(e), log)
                os.lchown(log, nobody.pw_uid, nobody.pw_gid)
            return make

        def root_folder(e, log):
            os.chown(os.path.dirname(log), 0, 0)
            os.link(root_only(e), log)

        # (what, make(env, log), refused with, run as nobody, /var/log/karvo root's link to the folder)
        rows = [
            ("a link to a root-only file", planted_link(root_only), loop, False, False),
            ("a link to nothing", planted_link(lambda e: os.path.join(e.root, "gone.log")), loop, False, False),
            ("a hard link to a root-only file", lambda e, log: os.link(root_only(e), log), chosen, False, False),
            ("a root file of one name", lambda e, log: written(e, log, pwd.getpwuid(0)), chosen, False, False),
            ("the service user's file of two names", of_two_names, chosen, False, False),
            ("the service user's file of one name", written, None, False, False),
            ("a root folder's file of two names", root_folder, None, False, False),
            ("the folder behind root's link", written, None, False, True),
            ("the service user's file of two names, read by that user", of_two_names, None, True, False),
        ]
        for what, make, refused, as_nobody, linked in rows:
            for command in (["run", "--node", "n1", "--json"], ["bundle", "--node", "n1"]):
                with self.subTest(what, command=command[0]), self.log_env(linked) as e:
                    folder = e.system_path("/var/log/karvo")
                    if linked:
                        folder = os.path.join(e.root, "service-logs")
                        os.makedirs(folder)
                        os.symlink(folder, e.system_path("/var/log/karvo"))
                    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
                    make(e, os.path.join(folder, "n1.log"))
                    r, said = self.diagnose_as(e, nobody if as_nobody else None, command)
                    archives = [os.path.join(e.tmp, n) for n in os.listdir(e.tmp) if n.endswith(".tar.gz")]
                    members = [self.members(a) for a in archives]
                    if refused:
                        self.assert_status(r, 1)
                        self.assertEqual(r.stdout, "Collecting debug information...\n" if command[0] == "bundle"
                                         else "")
                        self.assertEqual(r.stderr, said + f"Error: Failed to read log file: {refused}\n")
                        texts = [r.stdout, r.stderr] + [t for m in members for t in m.values()]
                        self.assertNotIn("chosen-line", "".join(texts))
                        continue
                    self.assert_status(r, 0)
                    if command[0] == "bundle":
                        self.assertEqual(len(members), 1, r.describe())
                    report = r.json() if command[0] == "run" else json.loads(members[0]["diagnostics.json"])
                    self.assertEqual(report["log_analysis"]["recent_errors"], ["chosen-line"])

    def log_env(self, linked):
        """A fresh Env with a failing journal; with `linked`, /var/log is its own, where the test
        puts a link at karvo."""
        system_paths = [p for p in SYSTEM_PATHS if p != "/var/log/karvo"] + ["/var/log"]
        e = Env(system_paths) if linked else Env()
        e.answer("journalctl", status=1)
        return e

    def diagnose_as(self, e, user, command):
        """`diagnostics COMMAND` in Env `e`, as root or as `user`, on a PATH of fakes only; returns the
        result and the journal's warning it starts with. A user's run has no journal to fail."""
        if user is None:
            r = self.probe("diagnostics", *command, http={"3030": 200, "4030": 200}, path=self.tools_path(envobj=e),
                           env={"NO_COLOR": "1"}, envobj=e)
            return r, " WARN journalctl failed: exit status: 1\n"
        os.chmod(e.root, 0o755)
        os.chmod(e.tmp, 0o1777)
        as_user = [shutil.which("setpriv"), f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]
        r = self.probe("diagnostics", *command, http={"3030": 200, "4030": 200},
                       path=self.tools_path("journalctl", envobj=e),
                       env={"NO_COLOR": "1", "KARVO_FAKE_LOG": None, "KARVO_FAKE_SCENARIO": None}, envobj=e,
                       prefix=as_user)
        return r, ""

    def members(self, archive):
        """The members of a bundle by name, each as text."""
        with tarfile.open(archive) as tar:
            return {m.name: tar.extractfile(m).read().decode("utf-8", "replace") for m in tar.getmembers()}


class Commands(KarvoTestCase):
    def test_logs_counts_levels_with_the_exact_arguments(self):
        self.env.answer("journalctl", stdout=JOURNAL)
        r = self.env.run("diagnostics", "logs", "node-1", "-h", "0")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Log Analysis for node-1 (last 0 hours)\n" + "=" * 32 + "\n\nTotal log lines: 4\n\n"
                                   "By level:\n  Info: 1\n  Warn: 1\n  Error: 1\n  Fatal: 1\n")
        self.assertEqual(r.stderr, "")
        self.assert_calls([["journalctl", "-u", "karvo-node-1", "--since", "0 hours ago", "--no-pager", "-o", "json"]])
        r = self.env.run("diagnostics", "logs", "node-1", "--json")
        self.assertEqual(r.json(), {"total_lines": 4, "level_counts": {"Info": 1, "Warn": 1, "Error": 1, "Fatal": 1},
                                    "period_hours": 24})
        self.assertEqual(self.env.calls()[-1][4], "24 hours ago")

    def test_logs_says_when_the_journal_could_not_be_read(self):
        empty = "Log Analysis for n (last 24 hours)\n" + "=" * 32 + "\n\nTotal log lines: 0\n\nBy level:\n"
        self.env.answer("journalctl", stdout='{"PRIORITY":"3"}\n', status=1)
        r = self.env.run("diagnostics", "logs", "n", env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, empty)
        self.assertEqual(r.stderr, " WARN journalctl failed: exit status: 1\n")

        fakes = self.env.path_without("journalctl").split(":")[0]
        r = self.env.run("diagnostics", "logs", "n", "--json", env={"NO_COLOR": "1", "PATH": fakes})
        self.assert_status(r, 0)
        self.assertEqual(r.json(), {"total_lines": 0, "level_counts": {}, "period_hours": 24})
        self.assertEqual(r.stderr, " WARN journalctl could not be run: No such file or directory (os error 2)\n")
        # --quiet silences the warning, not the result.
        r = self.env.run("diagnostics", "logs", "n", "-q", env={"PATH": fakes})
        self.assertEqual((r.stdout, r.stderr), (empty, ""))

    def test_invalid_node_ids_fail_before_anything_runs(self):
        for id_ in ("../../root/notes", "*", "a b"):
            for args in (["run", "--node", id_], ["run", "--node", id_, "--json"], ["check", "-n", id_],
                         ["logs", id_]):
                with self.subTest(args=args):
                    r = self.env.run("diagnostics", *args)
                    self.assert_status(r, 1)
                    self.assertEqual(r.stdout, "")
                    self.assertTrue(r.stderr.startswith("Error: Configuration error: Invalid node ID "), r.stderr)
        self.assertEqual(self.env.calls(), [])

    def test_system_text_and_json(self):
        r = self.env.run("diagnostics", "system", "--json")
        self.assert_status(r, 0)
        doc = r.json()
        self.assertEqual(list(doc), ["cpu", "memory", "disks", "network", "processes", "system", "status"])
        self.assertEqual(list(doc["cpu"]), ["cores", "usage_percent", "load_average", "model"])
        self.assertEqual(list(doc["status"]), ["overall", "cpu", "memory", "disk", "issues"])
        self.assertGreater(doc["processes"]["total_count"], 0)
        self.assertEqual(doc["system"]["kernel_version"], os.uname().release)
        self.assertEqual(len(doc["cpu"]["load_average"]), 3)
        self.assertNotIn("\n\n", r.stdout[:-1])

        r = self.env.run("diagnostics", "system")
        self.assert_status(r, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:3], ["System Information", "=" * 18, ""])
        self.assertEqual(lines[4], f"OS: {doc['system']['os_name']} {doc['system']['os_version']}")
        self.assertTrue(any(line.startswith("Resource Status: ") for line in lines), r.stdout)
        self.assertFalse(r.stdout.endswith("\n\n"))

