"""`karvo cfg validate` and `karvo cfg migrate` on real files: the issues of the built-in schema in
their order, the two report forms, the failures before any output, and migrations whose backup is
compared with cmp and whose rewritten file is read by Python's own TOML reader."""

import os
import re
import stat
import subprocess
import tomllib
import unittest

from harness import KARVO, MOUNTS_SH, KarvoTestCase, require_sandbox
import edit_race
import kernel_links

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
AS_ROOT = unittest.skipUnless(os.geteuid() == 0, "needs root: runs karvo as nobody, or gives files away")
RULE = "\u2500" * 50
ESCAPE = re.compile(r"\x1b\[[0-9;]*m")


def unknown(field, section=None):
    return ("Warning", {"UnknownField": {"field": field, "section": section}}, "This field may be ignored")


def out_of_range(field, value, low, high):
    return ("Error", {"OutOfRange": {"field": field, "value": value, "min": low, "max": high}}, None)


def invalid_type(field, expected, got):
    return ("Error", {"InvalidType": {"field": field, "expected": expected, "got": got}}, None)


def invalid_value(field, value, reason):
    return ("Error", {"InvalidValue": {"field": field, "value": value, "reason": reason}}, None)


def conflict(port, *fields):
    return ("Error", {"Conflict": {"fields": list(fields), "message": f"Multiple services configured on port {port}"}},
            "Use unique ports for each service")


ID_PATTERN = "Must match pattern: ^[a-zA-Z][a-zA-Z0-9_-]*$"

# Each row: a file and the issues the validator finds in it, in report order.
VALIDATION = [
    ("empty file", "", []),
    ("interval at its lower bound", "[monitoring]\ncollection_interval_secs = 1\n", []),
    ("interval at its upper bound", "[monitoring]\ncollection_interval_secs = 3600\n", []),
    ("interval below its bound", "[monitoring]\ncollection_interval_secs = 0\n",
     [out_of_range("monitoring.collection_interval_secs", "0", "1", "3600")]),
    ("min_peers 0 is inclusive", "[monitoring.thresholds]\nmin_peers = 0\n", []),
    ("percent above its bound", "[monitoring.thresholds]\ndisk_percent = 101\nmemory_percent = -5\n",
     [out_of_range("monitoring.thresholds.disk_percent", "101", "1", "100"),
      out_of_range("monitoring.thresholds.memory_percent", "-5", "1", "100")]),
    ("string port: a type error and no range issue", '[monitoring]\nprometheus_port = "80"\n',
     [invalid_type("monitoring.prometheus_port", "integer", "string")]),
    ("float and datetimes where an integer belongs",
     "[monitoring]\nhealth_port = 9101.0\nprometheus_port = 1979-05-27T07:32:00Z\n"
     "collection_interval_secs = 07:32:00\n",
     [invalid_type("monitoring.collection_interval_secs", "integer", "datetime"),
      invalid_type("monitoring.health_port", "integer", "float"),
      invalid_type("monitoring.prometheus_port", "integer", "datetime")]),
    ("boolean rule", '[monitoring]\nenabled = "yes"\n', [invalid_type("monitoring.enabled", "boolean", "string")]),
    ("log level is case-sensitive", '[global]\nlog_level = "INFO"\ndata_dir = "/srv"\n',
     [invalid_value("global.log_level", "INFO", "Must be one of: trace, debug, info, warn, error")]),
    ("an instance: id, port and role in key order",
     '[[nodes.instances]]\nrole = "archive"\nid = "1node"\nnetwork = "testnet"\nports = { bft = 80 }\n',
     [invalid_value("nodes.instances[0].id", "1node", ID_PATTERN),
      out_of_range("nodes.instances[0].ports.bft", "80", "1024", "65535"),
      invalid_value("nodes.instances[0].role", "archive", "Must be one of: validator, prover, client")]),
    ("an id ending in a line feed", '[[nodes.instances]]\nid = "abc\\n"\n',
     [invalid_value("nodes.instances[0].id", "abc\n", ID_PATTERN)]),
    ("the second instance's path", '[[nodes.instances]]\nid = "a"\n[[nodes.instances]]\nnetwork = "Mainnet"\n',
     [invalid_value("nodes.instances[1].network", "Mainnet", "Must be one of: mainnet, testnet, canary, dev")]),
    ("missing instance fields are no issue", "[[nodes.instances]]\nenabled = true\n", []),
    ("9100 twice", "[monitoring]\nprometheus_port = 9100\n[[nodes.instances]]\nports.rest_lunor = 9100\n",
     [conflict(9100, "monitoring.prometheus_port", "nodes.instances[0].ports.rest_lunor")]),
    ("4130 across instances, any port name",
     "[[nodes.instances]]\nports = { p2p_lunor = 4130, other = 4131 }\n"
     "[[nodes.instances]]\nports = { bft = 4130, zz = 4131 }\n",
     [conflict(4130, "nodes.instances[0].ports.p2p_lunor", "nodes.instances[1].ports.bft"),
      conflict(4131, "nodes.instances[0].ports.other", "nodes.instances[1].ports.zz")]),
    ("a string port is no user", '[monitoring]\nprometheus_port = 9100\n[[nodes.instances]]\nports.rest_lunor = "9100"\n',
     [invalid_type("nodes.instances[0].ports.rest_lunor", "integer", "string")]),
    ("the passes in order, conflicts by ascending port",
     "zzz = 1\n[monitoring]\nprometheus_port = 80\nhealth_port = 80\n"
     "[[nodes.instances]]\nports = { a = 5000, b = 5000, c = 3000, d = 3000 }\n",
     [out_of_range("monitoring.health_port", "80", "1024", "65535"),
      out_of_range("monitoring.prometheus_port", "80", "1024", "65535"),
      unknown("zzz"),
      conflict(80, "monitoring.prometheus_port", "monitoring.health_port"),
      conflict(3000, "nodes.instances[0].ports.c", "nodes.instances[0].ports.d"),
      conflict(5000, "nodes.instances[0].ports.a", "nodes.instances[0].ports.b")]),
    ("network at the top", 'network = "testnet"\n', [unknown("network")]),
    ("unknown keys at every level", "[security]\nfirewall_enabled = true\n[a.b]\nc = 1\n",
     [unknown("a"), unknown("b", "a"), unknown("c", "a.b"), unknown("security"),
      unknown("firewall_enabled", "security")]),
    ("keys inside arrays are not examined", '[[servers]]\nname = "a"\n', [unknown("servers")]),
    ("the four sections and their prefixes",
     'globals = 1\nnodes_extra = 2\n[global]\nextra = true\n[metadata]\nowner = "ops"\n[monitoring]\nx = 1\n', []),
]


def expected_report(issues):
    errors = sum(1 for severity, _, _ in issues if severity == "Error")
    return {
        "valid": errors == 0,
        "issues": [{"error": error, "severity": severity, "suggestion": suggestion}
                   for severity, error, suggestion in issues],
        "error_count": errors,
        "warning_count": len(issues) - errors,
    }


class Validate(KarvoTestCase):
    def validate(self, text, *args, env=None):
        path = self.env.write("node.toml", text)
        return self.env.run("cfg", "validate", path, *args, env=env)

    def test_issue_table(self):
        for name, text, issues in VALIDATION:
            with self.subTest(name):
                r = self.validate(text, "--json")
                self.assert_status(r, 0)
                self.assert_json(r, expected_report(issues))
                self.assertTrue(r.stdout.endswith("}\n"))

    def test_text_report_golden(self):
        r = self.env.run("cfg", "validate", "node.toml",
                         cwd=os.path.dirname(self.env.write("node.toml", 'network = "x"\n[monitoring]\nprometheus_port = 80\n')))
        self.assert_status(r, 0)
        golden = ("Configuration Validation\n"
                  f"{RULE}\n"
                  "Path: node.toml\n"
                  "Errors: 1\n"
                  "Warnings: 1\n"
                  "\n"
                  "Validation failed:\n"
                  "  \u2717 Field 'monitoring.prometheus_port' value '80' is out of range (1024 to 65535)\n"
                  "\n"
                  "Warnings:\n"
                  "  \u26a0 Unknown field 'network'\n"
                  "    Suggestion: This field may be ignored\n")
        self.assertEqual((r.stdout, r.stderr), (golden, ""))

        # Forced styling changes nothing but the escape sequences.
        styled = self.env.run("cfg", "validate", "node.toml", cwd=self.env.home, env={"CLICOLOR_FORCE": "1"})
        self.assertIn("\x1b[1m", styled.stdout)
        self.assertEqual(ESCAPE.sub("", styled.stdout), golden)

        self.env.write("node.toml", "[global]\n")
        r = self.env.run("cfg", "validate", "node.toml", cwd=self.env.home)
        self.assertEqual(r.stdout, f"Configuration Validation\n{RULE}\nPath: node.toml\nErrors: 0\nWarnings: 0\n\n"
                                   "Configuration is valid!\n")

    def test_json_report_golden(self):
        r = self.validate('network = "x"\n', "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, """{
  "valid": true,
  "issues": [
    {
      "error": {
        "UnknownField": {
          "field": "network",
          "section": null
        }
      },
      "severity": "Warning",
      "suggestion": "This field may be ignored"
    }
  ],
  "error_count": 0,
  "warning_count": 1
}
""")
        self.assertEqual(self.validate("", "--json").stdout,
                         '{\n  "valid": true,\n  "issues": [],\n  "error_count": 0,\n  "warning_count": 0\n}\n')

    def test_files_that_cannot_be_read_or_parsed(self):
        read = "Error: Configuration error: Failed to read config file: "
        os.makedirs(os.path.join(self.env.home, "folder.toml"))
        self.env.write("latin1.toml", b'name = "caf\xe9"\n')
        self.env.write("bad.toml", '[global]\nlog_level = = "info"\n')
        cases = [
            ("missing.toml", read + "No such file or directory (os error 2)\n"),
            ("folder.toml", read + "Is a directory (os error 21)\n"),
            ("latin1.toml", read + "stream did not contain valid UTF-8\n"),
            ("bad.toml", "Error: Configuration error: Failed to parse config file: "
                         "TOML parse error at line 2, column 13\n  |\n2 | log_level = = \"info\"\n"),
        ]
        for name, start in cases:
            for json in ([], ["--json"]):
                with self.subTest(name, json=json):
                    r = self.env.run("cfg", "validate", os.path.join(self.env.home, name), *json)
                    self.assert_status(r, 1)
                    self.assertEqual(r.stdout, "")
                    self.assertTrue(r.stderr.startswith(start), r.stderr)

    @AS_ROOT
    def test_unreadable_file(self):
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        path = self.env.write("node.toml", "", mode=0o600)
        r = self.env.run_command([*NOBODY, KARVO, "cfg", "validate", path])
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr),
                         ("", "Error: Configuration error: Failed to read config file: Permission denied (os error 13)\n"))


OLD_LAYOUT = """# The layout before 0.2.0
name = "edge"
debug_mode = true

[[node_instances]]
id = "a"
role = "validator"
ports = { bft = 4130 }
"""

MIGRATED = {
    "name": "edge",
    "version": "1.0.0",
    "nodes": [{"id": "a", "role": "validator", "ports": {"bft": 4130}}],
    "monitoring": {"prometheus": {"enabled": False, "port": 9100, "path": "/metrics"}},
    "thresholds": {"cpu_warning": 80, "cpu_critical": 95, "memory_warning": 80, "memory_critical": 95,
                   "disk_warning": 80, "disk_critical": 95},
    "fleet": {"enabled": False, "ssh_timeout": 30, "parallel_limit": 10},
    "security": {"firewall_enabled": True, "tls_enabled": True, "audit_logging": False},
    "backup": {"enabled": False, "destination": "local", "retention_days": 30, "schedule": "0 2 * * *"},
}

STEPS = ("  \u2192 0.1.0 -> 0.2.0: Add monitoring configuration section\n"
         "  \u2192 0.2.0 -> 0.3.0: Add fleet management configuration\n"
         "  \u2192 0.3.0 -> 1.0.0: Stable release configuration format\n")

FULL_REPORT_BODY = ("\n"
                    "Fields added:\n"
                    "  + monitoring = prometheus.enabled=false, prometheus.port=9100\n"
                    "  + thresholds = cpu/memory/disk warning=80, critical=95\n"
                    "  + fleet = enabled=false, ssh_timeout=30, parallel_limit=10\n"
                    "  + security = firewall_enabled=true, tls_enabled=true, audit_logging=false\n"
                    "  + backup = enabled=false, destination=local, retention_days=30\n"
                    "\n"
                    "Fields removed:\n"
                    "  - debug_mode (Replaced by log_level setting)\n"
                    "\n"
                    "Fields renamed:\n"
                    "  node_instances \u2192 nodes (v0.3.0)\n")


def header(version):
    return f"Configuration Migration\n{RULE}\nFrom: {version}\nTo: 1.0.0\n\n"


NO_MIGRATION = "No migration needed - already at latest version\n"


class Migrate(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.env.home, "cfg")
        os.makedirs(self.dir)

    def put(self, name, content, mode=None):
        return self.env.write(os.path.join("cfg", name), content, mode)

    def migrate(self, name, *args, env=None, prefix=()):
        return self.env.run_command([*prefix, KARVO, "cfg", "migrate", name, *args], cwd=self.dir, env=env)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def read_bytes(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def tree(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return tomllib.load(f)

    def test_links_of_proc_are_followed_by_the_kernel(self):
        kernel_links.check(self, kernel_links.Command(
            "rewrite", lambda path: [KARVO, "cfg", "migrate", path],
            lambda error: f"Error: IO error: {error}\n\nCaused by:\n    {error}\n", name="node.toml",
            start=OLD_LAYOUT.encode(), rewritten=lambda data: data is not None and tomllib.loads(data.decode()) == MIGRATED,
            backup="node.toml.bak"))

    def test_the_full_chain_with_its_report_and_backup(self):
        self.put("node.toml", OLD_LAYOUT)
        self.put("node.toml.bak", "an older backup, replaced\n")
        r = self.migrate("node.toml")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr),
                         (header("0.1.0") + "Migrations applied:\n" + STEPS + FULL_REPORT_BODY +
                          "\nBackup created: node.toml.bak\n", ""))
        cmp = subprocess.run(["cmp", os.path.join(self.dir, "node.toml.bak")], input=OLD_LAYOUT.encode())
        self.assertEqual(cmp.returncode, 0)
        self.assertEqual(self.tree("node.toml"), MIGRATED)
        self.assertEqual(self.listing(), ["node.toml", "node.toml.bak"])

        # A second run finds 1.0.0 and touches nothing, the old backup included.
        migrated = self.read_bytes("node.toml")
        r = self.migrate("node.toml")
        self.assertEqual(r.stdout, header("1.0.0") + NO_MIGRATION)
        self.assertEqual(self.read_bytes("node.toml"), migrated)
        self.assertEqual(self.read_bytes("node.toml.bak"), OLD_LAYOUT.encode())

    def test_preview_changes_nothing(self):
        self.put("node.toml", OLD_LAYOUT)
        before = os.stat(os.path.join(self.dir, "node.toml"))
        r = self.migrate("node.toml", "--preview")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, header("0.1.0") + "Preview (no changes made):\n" + STEPS + FULL_REPORT_BODY)
        self.assertEqual(self.listing(), ["node.toml"])
        self.assertEqual(self.read_bytes("node.toml"), OLD_LAYOUT.encode())
        self.assertEqual(os.stat(os.path.join(self.dir, "node.toml")).st_mtime_ns, before.st_mtime_ns)

    def test_later_versions_run_the_rest_of_the_chain(self):
        self.put("node.toml", 'version = "0.2.0"\nnodes = ["kept"]\n[fleet]\nenabled = true\n')
        r = self.migrate("node.toml")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, header("0.2.0") + "Migrations applied:\n" + STEPS.split("\n", 1)[1] +
                         "\nFields added:\n"
                         "  + security = firewall_enabled=true, tls_enabled=true, audit_logging=false\n"
                         "  + backup = enabled=false, destination=local, retention_days=30\n"
                         "\nBackup created: node.toml.bak\n")
        tree = self.tree("node.toml")
        self.assertEqual(tree["fleet"], {"enabled": True})
        self.assertEqual(tree["nodes"], ["kept"])
        self.assertEqual(sorted(tree), ["backup", "fleet", "nodes", "security", "version"])

    def test_a_version_that_is_not_a_string_counts_as_the_first(self):
        self.put("node.toml", "version = 2\n[monitoring]\nenabled = true\n")
        r = self.migrate("node.toml")
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.startswith(header("0.1.0") + "Migrations applied:\n" + STEPS), r.stdout)
        self.assertNotIn("+ monitoring", r.stdout)
        tree = self.tree("node.toml")
        self.assertEqual(tree["version"], "1.0.0")
        self.assertEqual(tree["monitoring"], {"enabled": True})

    def test_both_keys_the_old_list_wins(self):
        self.put("node.toml", 'version = "0.2.0"\nnodes = { instances = [] }\nnode_instances = [{ id = "a" }]\n')
        self.assert_status(self.migrate("node.toml"), 0)
        self.assertEqual(self.tree("node.toml")["nodes"], [{"id": "a"}])

    def test_latest_version_left_byte_identical(self):
        content = '# my comments\nversion = "1.0.0"\nz = 1\na = 2\n'
        self.put("node.toml", content)
        r = self.migrate("node.toml")
        self.assertEqual((r.status, r.stdout), (0, header("1.0.0") + NO_MIGRATION))
        self.assertEqual(self.read_bytes("node.toml"), content.encode())
        self.assertEqual(self.listing(), ["node.toml"])

    def test_unknown_versions_are_refused(self):
        for version in ("0.5.0", "2.0.0", "1.0"):
            for args in ([], ["--preview"]):
                with self.subTest(version, args=args):
                    content = f'version = "{version}"\n'
                    self.put("node.toml", content)
                    r = self.migrate("node.toml", *args)
                    self.assert_status(r, 1)
                    self.assertEqual((r.stdout, r.stderr),
                                     ("", f"Error: Configuration error: Unsupported configuration version: {version}\n"))
                    self.assertEqual(self.listing(), ["node.toml"])
                    self.assertEqual(self.read_bytes("node.toml"), content.encode())

    def test_backup_names(self):
        for name, backup in (("node.conf", "node.toml.bak"), ("node", "node.toml.bak"), (".node", ".node.toml.bak")):
            with self.subTest(name):
                self.put(name, "debug_mode = 1\n")
                r = self.migrate(name)
                self.assert_status(r, 0)
                self.assertTrue(r.stdout.endswith(f"\nBackup created: {backup}\n"), r.stdout)
                self.assertEqual(self.read_bytes(backup), b"debug_mode = 1\n")
                for f in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, f))

    def test_modes_and_links_are_kept(self):
        self.put("secret.toml", "debug_mode = 1\n", mode=0o600)
        r = self.migrate("secret.toml")
        self.assert_status(r, 0)
        for name in ("secret.toml", "secret.toml.bak"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, name)).st_mode), 0o600, name)

        # A link stays a link; its target, in its own folder, is what gets the new content.
        real_dir = os.path.join(self.env.home, "real")
        os.makedirs(real_dir)
        target = os.path.join(real_dir, "actual.toml")
        with open(target, "w") as f:
            f.write("debug_mode = 1\n")
        os.symlink(target, os.path.join(self.dir, "link.toml"))
        self.assert_status(self.migrate("link.toml"), 0)
        self.assertTrue(os.path.islink(os.path.join(self.dir, "link.toml")))
        with open(target, "rb") as f:
            self.assertNotIn(b"debug_mode", f.read())
        self.assertEqual(sorted(os.listdir(real_dir)), ["actual.toml"])
        self.assertEqual(self.read_bytes("link.toml.bak"), b"debug_mode = 1\n")

    @AS_ROOT
    def test_root_keeps_the_owner_and_group(self):
        path = self.put("shared.toml", "debug_mode = 1\n", mode=0o640)
        os.chown(path, 65534, 65534)
        self.assert_status(self.migrate("shared.toml"), 0)
        for name in ("shared.toml", "shared.toml.bak"):
            st = os.stat(os.path.join(self.dir, name))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o640), name)

    def test_failures_print_nothing(self):
        os.makedirs(os.path.join(self.dir, "folder.toml"))
        self.put("bad.toml", "a = [1,\n")
        self.put("latin1.toml", b"a = '\xe9'\n")
        cases = [
            ("missing.toml", "Error: IO error: No such file or directory (os error 2)\n"),
            ("folder.toml", "Error: IO error: Is a directory (os error 21)\n"),
            ("latin1.toml", "Error: IO error: stream did not contain valid UTF-8\n"),
            ("bad.toml", "Error: TOML parse error: TOML parse error at line 1, column 9\n"),
        ]
        for name, start in cases:
            with self.subTest(name):
                r = self.migrate(name)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(start), r.stderr)
        self.assertEqual(self.listing(), ["bad.toml", "folder.toml", "latin1.toml"])

    @AS_ROOT
    def test_backup_that_cannot_be_made(self):
        """A folder that takes no new file: the backup, made first, fails, and with it the run,
        though the file itself may be written (a 0555 folder of another user's, a read-only folder
        with the file bound into it, an immutable folder). Nothing is written in its place."""
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        held = os.path.join(self.env.root, "held.toml")
        name = os.path.join(self.dir, "node.toml")

        def as_nobody():
            os.chmod(self.dir, 0o555)
            return NOBODY

        def read_only():
            require_sandbox()
            with open(held, "w") as f:
                f.write(OLD_LAYOUT)
            # Started in the folder once that is mounted, not in the writable folder beneath.
            return [MOUNTS_SH, "--read-only", self.dir, "--bind", held, name, "--cd", self.dir, "--", "sh", "-c",
                    f'"$@"; s=$?; mountpoint -q -- "{name}" || exit 99; exit $s', "sh"]

        def immutable():
            made = subprocess.run(["chattr", "+i", self.dir], capture_output=True, text=True)
            if made.returncode != 0:
                self.skipTest(f"the file system refuses chattr +i: {made.stderr.strip()}")
            return []  # made mutable again right after the run, before the checks

        rows = [
            ("a 0555 folder, as nobody", as_nobody, "Permission denied (os error 13)"),
            ("a read-only folder, the file bound in", read_only, "Read-only file system (os error 30)"),
            ("an immutable folder", immutable, "Operation not permitted (os error 1)"),
        ]
        for label, layout, error in rows:
            with self.subTest(label):
                os.chmod(self.dir, 0o755)
                for old in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, old))
                self.put("node.toml", OLD_LAYOUT, mode=0o666)
                prefix = layout()
                try:
                    r = self.migrate("node.toml", prefix=prefix)
                finally:
                    if layout is immutable:
                        subprocess.run(["chattr", "-i", self.dir], check=True)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(f"Error: IO error: {error}\n"), r.stderr)
                self.assertEqual(self.listing(), ["node.toml"])
                self.assertEqual(self.read_bytes("node.toml"), OLD_LAYOUT.encode())
                if layout is read_only:
                    with open(held, "rb") as f:
                        self.assertEqual(f.read(), OLD_LAYOUT.encode())

    def test_a_line_appended_during_the_migration_is_kept(self):
        path = self.put("node.toml", OLD_LAYOUT)
        r, before = edit_race.run_with_edit(self, path, lambda env: self.migrate("node.toml", env=env))
        self.assertIn("node.toml was changed during the run; nothing was written", r.stderr)
        # The backup is of the text read.
        self.assertEqual(self.read_bytes("node.toml.bak"), before.encode())
        self.assertEqual(self.listing(), ["node.toml", "node.toml.bak"])

    @AS_ROOT
    def test_the_backup_is_no_more_readable_than_its_file(self):
        # Each row: what is done in the folder to a 0640 node.toml before the migration; daemon (uid
        # 1) reads the backup exactly where it reads the file.
        rows = [
            ("a default ACL over a 0640 file", "setfacl -d -m u:daemon:rw ."),
            ("the file's own ACL", "setfacl -m u:daemon:r,g::--- node.toml"),
            ("no ACL", "true"),
        ]
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)

        def acl(name):
            return subprocess.run(["getfacl", "-cp", name], cwd=self.dir, capture_output=True, text=True).stdout

        def daemon_reads(name):
            r = self.env.run_command(["setpriv", "--reuid=1", "--regid=1", "--clear-groups", "cat", name],
                                     cwd=self.dir)
            return r.status == 0

        for who, prefix, owner in (("root", [], 0), ("nobody", NOBODY, 65534)):
            for name, setup in rows:
                with self.subTest(f"{name}, {who}"):
                    for f in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, f))
                    subprocess.run(["setfacl", "-b", "-k", self.dir], check=True)
                    os.chown(self.dir, owner, owner)
                    path = self.put("node.toml", OLD_LAYOUT, mode=0o640)
                    os.chown(path, owner, owner)
                    subprocess.run(["sh", "-c", setup], cwd=self.dir, check=True)
                    r = self.migrate("node.toml", prefix=prefix)
                    self.assert_status(r, 0)
                    self.assertEqual(acl("node.toml.bak"), acl("node.toml"))
                    self.assertEqual(daemon_reads("node.toml.bak"), daemon_reads("node.toml"))
                    self.assertEqual(self.read_bytes("node.toml.bak"), OLD_LAYOUT.encode())
        os.chown(self.dir, 0, 0)

    @AS_ROOT
    def test_a_users_backup_keeps_the_group_only_where_the_user_is_a_member(self):
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        os.chmod(self.dir, 0o777)
        rows = [
            ("nobody in root's group", "--groups=0", (65534, 0, 0o664)),
            ("nobody outside it", "--clear-groups", (65534, 65534, 0o604)),
        ]
        for name, groups, expected in rows:
            with self.subTest(name):
                path = self.put("node.toml", "debug_mode = 1\n", mode=0o664)
                os.chown(path, 65534, 0)
                r = self.migrate("node.toml", prefix=["setpriv", "--reuid=65534", "--regid=65534", groups])
                self.assert_status(r, 0)
                st = os.stat(os.path.join(self.dir, "node.toml.bak"))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), expected)
                self.assertEqual(self.read_bytes("node.toml.bak"), b"debug_mode = 1\n")
                for f in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, f))

    @AS_ROOT
    def on_a_full_tmpfs(self, source, steps):
        """Runs the shell `steps` in a private mount namespace where "$1" is a 64 KiB tmpfs holding
        `source` as node.toml, "$3" is karvo and "$4" a folder for what they leave; then copies out
        node.toml and the tmpfs's listing. Returns a reader of the files left in "$4"."""
        mount = os.path.join(self.env.root, "full")
        out = os.path.join(self.env.root, "out")
        os.makedirs(mount)
        os.makedirs(out)
        script = "set -e\nmount -t tmpfs -o size=64k karvo-full \"$1\"\ncp \"$2\" \"$1/node.toml\"\n" + steps + \
            'echo $? > "$4/status"\ncp "$1/node.toml" "$4/node.toml"\nls -A "$1" > "$4/listing"\n'
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script, "full",
                               mount, source, KARVO, out], capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)

        def result(name):
            with open(os.path.join(out, name), encoding="utf-8") as f:
                return f.read()
        return result

    def test_a_full_disk_never_cuts_a_file_written_in_place(self):
        # nobody applies a profile to root's 0666 file of four whole pages: written in place, the
        # longer text finds no fifth page.
        require_sandbox(self)
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        text = "".join(f"key_{i:05} = {i}\n" for i in range(800))
        text += 'zz = "' + "x" * (16384 - len(text) - 8) + '"\n'
        self.assertEqual(len(text), 16384)
        result = self.on_a_full_tmpfs(self.put("node.toml", text), r'''
chmod 0666 "$1/node.toml"
head -c 1048576 /dev/zero > "$1/fill" 2>/dev/null || true
set +e
(cd "$1" && setpriv --reuid=65534 --regid=65534 --clear-groups "$3" cfg profile apply client node.toml \
    > "$4/stdout" 2> "$4/stderr")
''')
        self.assertEqual(result("status"), "1\n", result("stderr"))
        self.assertIn("No space left on device (os error 28)", result("stderr"))
        self.assertEqual(result("node.toml"), text)
        self.assertEqual(result("listing").split(), ["fill", "node.toml"])

    def test_full_disk_leaves_the_file_intact(self):
        require_sandbox(self)
        # Filled up but for one page: room for the backup, none for the new file.
        result = self.on_a_full_tmpfs(self.put("node.toml", OLD_LAYOUT), r'''
head -c 4096 /dev/zero > "$1/spare"
head -c 1048576 /dev/zero > "$1/fill" 2>/dev/null || true
rm "$1/spare"
set +e
(cd "$1" && "$3" cfg migrate node.toml > "$4/stdout" 2> "$4/stderr")
''')
        self.assertEqual(result("status"), "1\n")
        self.assertEqual(result("stdout"), "")
        self.assertTrue(result("stderr").startswith("Error: IO error: No space left on device (os error 28)\n"),
                        result("stderr"))
        self.assertEqual(result("node.toml"), OLD_LAYOUT)
        self.assertEqual(result("listing").split(), ["fill", "node.toml", "node.toml.bak"])


if __name__ == "__main__":
    unittest.main()
