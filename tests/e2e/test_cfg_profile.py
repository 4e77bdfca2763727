"""`karvo cfg profile list`, `show` and `apply`: the seven built-in profiles as the operator reads
them, and files rewritten from their tree, read back by Python's own TOML reader."""

import os
import re
import stat
import subprocess
import tomllib
import unittest

from harness import KARVO, KarvoTestCase
import edit_race
import kernel_links

ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
AS_ROOT = unittest.skipUnless(os.geteuid() == 0, "needs root: gives files away, reads as nobody")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def show_golden(name, environment, description, overrides):
    return (f"{name}\n{'─' * 50}\nEnvironment: {environment}\nDescription: {description}\n\nOverrides:\n" +
            "".join(f"  {line}\n" for line in overrides))


SHOW = {
    "production": show_golden(
        "production", "Production", "Production environment with strict security and monitoring enabled",
        ["backup.enabled = true", 'backup.schedule = "0 2 * * *"', 'log_level = "info"',
         "monitoring.prometheus.enabled = true", "monitoring.prometheus.port = 9100",
         "security.audit_logging = true", "security.firewall_enabled = true", "security.tls_enabled = true",
         "thresholds.cpu_critical = 90", "thresholds.cpu_warning = 70", "thresholds.memory_critical = 90",
         "thresholds.memory_warning = 75"]),
    "development": show_golden(
        "development", "Development", "Development environment with verbose logging and relaxed security",
        ["backup.enabled = false", 'log_level = "debug"', "monitoring.prometheus.enabled = false",
         "security.audit_logging = false", "security.firewall_enabled = false", "security.tls_enabled = false",
         "thresholds.cpu_critical = 99", "thresholds.cpu_warning = 90", "thresholds.memory_critical = 99",
         "thresholds.memory_warning = 90"]),
    "testing": show_golden(
        "testing", "Testing", "Testing environment with trace logging and test network",
        ["backup.enabled = false", 'log_level = "trace"', "monitoring.prometheus.enabled = true",
         "monitoring.prometheus.port = 19100", 'network = "testnet"', "security.firewall_enabled = false",
         "security.tls_enabled = false"]),
    "staging": show_golden(
        "staging", "Staging", "Staging environment with production-like settings on canary network",
        ["backup.enabled = true", "backup.retention_days = 7", 'log_level = "info"',
         "monitoring.prometheus.enabled = true", 'network = "canary"', "security.audit_logging = false",
         "security.firewall_enabled = true", "security.tls_enabled = true"]),
    "validator": show_golden(
        "validator", "Custom", "Validator node configuration with full sync and strict thresholds",
        ["node.rest_enabled = true", 'node.role = "validator"', 'node.sync_mode = "full"',
         "thresholds.cpu_critical = 80", "thresholds.cpu_warning = 60"]),
    "prover": show_golden(
        "prover", "Custom", "Prover node configuration with GPU support and high resource allowance",
        ["node.gpu_enabled = true", "node.rest_enabled = false", 'node.role = "prover"',
         "thresholds.cpu_critical = 95", "thresholds.cpu_warning = 85", "thresholds.memory_critical = 95",
         "thresholds.memory_warning = 85"]),
    "client": show_golden(
        "client", "Custom", "Client node configuration with light sync",
        ["node.rest_enabled = true", 'node.role = "client"', 'node.sync_mode = "light"',
         "thresholds.cpu_critical = 95", "thresholds.cpu_warning = 80"]),
}

LIST = ("Available Profiles\n" + "─" * 60 + "\n"
        "\nproduction [production]\n  Production environment with strict security and monitoring enabled\n"
        "\ndevelopment [development]\n  Development environment with verbose logging and relaxed security\n"
        "\ntesting [testing]\n  Testing environment with trace logging and test network\n"
        "\nstaging [staging]\n  Staging environment with production-like settings on canary network\n"
        "\nvalidator [custom]\n  Validator node configuration with full sync and strict thresholds\n"
        "\nprover [custom]\n  Prover node configuration with GPU support and high resource allowance\n"
        "\nclient [custom]\n  Client node configuration with light sync\n")


class ListAndShow(KarvoTestCase):
    def test_list(self):
        r = self.env.run("cfg", "profile", "list")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), (LIST, ""))
        styled = self.env.run("cfg", "profile", "list", env={"CLICOLOR_FORCE": "1"})
        self.assertIn("\x1b[31m[production]\x1b[0m", styled.stdout)
        self.assertIn("\x1b[35m[custom]\x1b[0m", styled.stdout)
        self.assertEqual(ESCAPE.sub("", styled.stdout), LIST)

    def test_show_text_of_every_profile(self):
        for name, golden in SHOW.items():
            with self.subTest(name):
                r = self.env.run("cfg", "profile", "show", name)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (golden, ""))

    def test_show_json(self):
        r = self.env.run("cfg", "profile", "show", "client", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, """{
  "name": "client",
  "description": "Client node configuration with light sync",
  "overrides": {
    "thresholds.cpu_warning": 80,
    "thresholds.cpu_critical": 95,
    "node.role": "client",
    "node.rest_enabled": true,
    "node.sync_mode": "light"
  },
  "environment": "custom"
}
""")
        self.assertEqual(self.env.run("cfg", "profile", "show", "testing", "--json").json()["overrides"],
                         {"log_level": "trace", "network": "testnet", "monitoring.prometheus.enabled": True,
                          "monitoring.prometheus.port": 19100, "security.firewall_enabled": False,
                          "security.tls_enabled": False, "backup.enabled": False})

    def test_unknown_names(self):
        for args in ([], ["--json"]):
            with self.subTest(args=args):
                r = self.env.run("cfg", "profile", "show", "Production", *args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", "Error: Configuration error: Unknown profile: Production\n"))


# Each row: a file, a profile, the change lines in order, the tree afterwards.
APPLY = [
    ("validator on an empty file", "", "validator",
     ["thresholds.cpu_warning = 60", "thresholds.cpu_critical = 80", 'node.role = "validator"',
      "node.rest_enabled = true", 'node.sync_mode = "full"'],
     {"_profile": "validator", "node": {"role": "validator", "rest_enabled": True, "sync_mode": "full"},
      "thresholds": {"cpu_warning": 60, "cpu_critical": 80}}),
    ("development where monitoring is a string", 'monitoring = "off"\n_profile = "old"\n', "development",
     ['log_level = "debug"', "security.firewall_enabled = false", "security.tls_enabled = false",
      "security.audit_logging = false", "backup.enabled = false", "thresholds.cpu_warning = 90",
      "thresholds.cpu_critical = 99", "thresholds.memory_warning = 90", "thresholds.memory_critical = 99"],
     {"_profile": "development", "monitoring": "off", "log_level": "debug",
      "security": {"firewall_enabled": False, "tls_enabled": False, "audit_logging": False},
      "backup": {"enabled": False},
      "thresholds": {"cpu_warning": 90, "cpu_critical": 99, "memory_warning": 90, "memory_critical": 99}}),
    ("testing where network is a table", '# a comment that goes\n[network]\nname = "x"\nports = [1, 2]\n'
     "[monitoring.prometheus]\npath = \"/m\"\nport = 1\n", "testing",
     ['log_level = "trace"', 'network = "testnet"', "monitoring.prometheus.enabled = true",
      "monitoring.prometheus.port = 19100", "security.firewall_enabled = false", "security.tls_enabled = false",
      "backup.enabled = false"],
     {"_profile": "testing", "log_level": "trace", "network": "testnet",
      "monitoring": {"prometheus": {"path": "/m", "port": 19100, "enabled": True}},
      "security": {"firewall_enabled": False, "tls_enabled": False}, "backup": {"enabled": False}}),
    ("production over a security table with other keys",
     '[security]\nfirewall_enabled = false\nallowed = ["10.0.0.0/8"]\nwhen = 1979-05-27T07:32:00Z\n'
     "ratio = 0.5\n", "production",
     ['log_level = "info"', "monitoring.prometheus.enabled = true", "monitoring.prometheus.port = 9100",
      "security.firewall_enabled = true", "security.tls_enabled = true", "security.audit_logging = true",
      "backup.enabled = true", 'backup.schedule = "0 2 * * *"', "thresholds.cpu_warning = 70",
      "thresholds.cpu_critical = 90", "thresholds.memory_warning = 75", "thresholds.memory_critical = 90"],
     {"_profile": "production", "log_level": "info",
      "monitoring": {"prometheus": {"enabled": True, "port": 9100}},
      "security": {"firewall_enabled": True, "tls_enabled": True, "audit_logging": True,
                   "allowed": ["10.0.0.0/8"], "ratio": 0.5,
                   "when": tomllib.loads("w = 1979-05-27T07:32:00Z")["w"]},
      "backup": {"enabled": True, "schedule": "0 2 * * *"},
      "thresholds": {"cpu_warning": 70, "cpu_critical": 90, "memory_warning": 75, "memory_critical": 90}}),
]


def applied(name, path, changes):
    return f"Applied profile '{name}' to {path}\n\nChanges:\n" + "".join(f"  → {c}\n" for c in changes)


class Apply(KarvoTestCase):
    def apply(self, profile, name="node.toml", env=None):
        return self.env.run("cfg", "profile", "apply", profile, name, cwd=self.env.home, env=env)

    def path(self, name="node.toml"):
        return os.path.join(self.env.home, name)

    def read_bytes(self, name="node.toml"):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_apply_table(self):
        for case, content, profile, changes, tree in APPLY:
            with self.subTest(case):
                self.env.write("node.toml", content)
                r = self.apply(profile)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (applied(profile, "node.toml", changes), ""))
                self.assertEqual(tomllib.loads(self.read_bytes().decode()), tree)

                # Once more: the same file and the same changes.
                first = self.read_bytes()
                again = self.apply(profile)
                self.assertEqual(again.stdout, r.stdout)
                self.assertEqual(self.read_bytes(), first)

    def test_no_change_still_writes_and_reports(self):
        # Every override of client crosses a value that is no table.
        self.env.write("node.toml", "thresholds = 1\nnode = [1]\n")
        r = self.apply("client")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Applied profile 'client' to node.toml\n\nChanges:\n")
        self.assertEqual(tomllib.loads(self.read_bytes().decode()),
                         {"thresholds": 1, "node": [1], "_profile": "client"})

    def test_mode_and_link_are_kept(self):
        self.env.write("secret.toml", "", mode=0o600)
        self.assert_status(self.apply("validator", "secret.toml"), 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("secret.toml")).st_mode), 0o600)

        target = self.env.write("real/actual.toml", "")
        os.symlink(target, self.path("link.toml"))
        self.assert_status(self.apply("client", "link.toml"), 0)
        self.assertTrue(os.path.islink(self.path("link.toml")))
        with open(target, "rb") as f:
            self.assertEqual(tomllib.load(f)["_profile"], "client")

    def test_links_of_proc_are_followed_by_the_kernel(self):
        kernel_links.check(self, kernel_links.Command(
            "rewrite", lambda path: [KARVO, "cfg", "profile", "apply", "client", path],
            lambda error: f"Error: IO error: {error}\n\nCaused by:\n    {error}\n", name="node.toml",
            start=b'log_level = "info"\n',
            rewritten=lambda data: data is not None and tomllib.loads(data.decode()).get("_profile") == "client"))

    @AS_ROOT
    def test_a_link_another_user_planted_is_not_followed(self):
        # nobody's link at node.toml in its own folder, to a file of root's: root's apply, migrate
        # and validate refuse it, and nothing of the file behind it is shown.
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        theirs = os.path.join(self.env.home, "theirs")
        os.makedirs(theirs)
        os.chown(theirs, 65534, 65534)
        secret = self.env.write("root-only/secret.toml", 'password = "hunter2"\nversion = 0.9\n', mode=0o600)
        link = os.path.join(theirs, "node.toml")
        os.symlink(secret, link)
        os.lchown(link, 65534, 65534)
        refused = f"{link} is a symbolic link owned by another user"
        rows = [
            (["profile", "apply", "client"], f"Error: IO error: {refused}\n"),
            (["migrate"], f"Error: IO error: {refused}\n"),
            (["validate"], f"Error: Configuration error: Failed to read config file: {refused}\n"),
            (["validate", "--json"], f"Error: Configuration error: Failed to read config file: {refused}\n"),
        ]
        for argv, first in rows:
            with self.subTest(argv=argv):
                r = self.env.run("cfg", *argv, link, cwd=self.env.home)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(first), r.stderr)
                self.assertNotIn("hunter2", r.stderr)
                self.assertNotIn("0.9", r.stderr)
                with open(secret, "rb") as f:
                    self.assertEqual(f.read(), b'password = "hunter2"\nversion = 0.9\n')
                self.assertEqual(os.listdir(theirs), ["node.toml"])
                self.assertEqual(os.listdir(os.path.dirname(secret)), ["secret.toml"])
        # Root's own link, the file on standard input, and nobody's link when nobody is the operator
        # who ran sudo, are followed and the file behind them validated: its top-level keys are
        # unknown to the schema.
        own = os.path.join(self.env.home, "own.toml")
        os.symlink(secret, own)
        read = [
            ("root's own link", own, None, {}),
            ("/dev/stdin", "/dev/stdin", secret, {}),
            ("the operator's own link under sudo", link, None, {"SUDO_UID": "65534"}),
        ]
        for name, path, stdin, env in read:
            with self.subTest(name):
                argv = [KARVO, "cfg", "validate", path]
                if stdin is not None:
                    argv = ["sh", "-c", 'exec "$@" <"$0"', stdin, *argv]
                r = self.env.run_command(argv, cwd=self.env.home, env=env)
                self.assertNotIn("symbolic link", r.stderr)
                self.assertNotIn("link of /proc", r.stderr)
                self.assertIn("version", r.stdout + r.stderr)
                self.assert_status(r, 0)
                self.assertIn(f"Path: {path}\nErrors: 0\nWarnings: 2\n", r.stdout)
                self.assertIn("  \u26a0 Unknown field 'version'\n    Suggestion: This field may be ignored\n", r.stdout)
        # Through /proc/<pid>/root of another mount namespace: that namespace's file is read.
        host = self.env.write("ns/node.toml", 'log_level = "info"\n')
        place = os.path.dirname(host)
        proc = kernel_links._paused(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     'mount -t tmpfs karvo-ns "$0" && echo "only in the namespace" > "$0/node.toml" '
                                     '&& echo ready && exec sleep 1000', place], cwd=self.env.root)
        try:
            r = self.env.run("cfg", "validate", f"/proc/{proc.pid}/root{host}", cwd=self.env.home)
        finally:
            kernel_links._stop(proc)
        self.assert_status(r, 1)
        self.assertIn("only in the namespace", r.stderr)

    def test_a_line_appended_during_the_apply_is_kept(self):
        path = self.env.write("node.toml", 'log_level = "info"\n')
        r, _ = edit_race.run_with_edit(self, path, lambda env: self.apply("production", env=env))
        self.assertIn("node.toml was changed during the run; nothing was written", r.stderr)
        self.assertEqual([n for n in os.listdir(self.env.home) if ".karvo-" in n], [])

    @AS_ROOT
    def test_a_file_of_an_overlays_lower_layer_is_applied(self):
        # Copied up at the write: its ctime changes, its bytes do not, and the apply goes ahead.
        layers = os.path.join(self.env.root, "layers")
        for d in ("lower", "upper", "work", "merged"):
            os.makedirs(os.path.join(layers, d))
        self.env.write(os.path.join(layers, "lower", "node.toml"), 'log_level = "info"\n')
        script = ('set -e\nmount -t overlay overlay -o "lowerdir=$1/lower,upperdir=$1/upper,workdir=$1/work" '
                  '"$1/merged"\ncd "$1/merged"\nset +e\n"$2" cfg profile apply client node.toml\necho "status $?"\n'
                  'cat node.toml\n')
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "overlay",
                               layers, KARVO], capture_output=True, text=True, timeout=60)
        if "mount:" in proc.stderr and "status" not in proc.stdout:
            self.skipTest(f"no overlayfs here: {proc.stderr.strip()}")
        self.assertIn("Applied profile 'client' to node.toml\n", proc.stdout, proc.stderr)
        self.assertIn("status 0\n", proc.stdout, proc.stderr)
        self.assertEqual(tomllib.loads(proc.stdout.split("status 0\n", 1)[1])["_profile"], "client")
        with open(os.path.join(layers, "lower", "node.toml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), 'log_level = "info"\n')

    @AS_ROOT
    def test_a_rewrite_keeps_acls_attributes_and_links(self):
        # Each row: what is done to root's 0600 node.toml (in its folder) before the apply.
        rows = [
            ("an ACL entry", "setfacl -m u:65534:r node.toml"),
            ("a user. attribute", "setfattr -n user.origin -v operator node.toml"),
            # A new file would take the folder's default ACL, and nobody would read it.
            ("a default ACL over a 0640 file", "setfacl -d -m u:65534:r . && chmod 0640 node.toml"),
            ("a hard link", "ln node.toml second.toml"),
        ]
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)

        def look(folder):
            acl = subprocess.run(["getfacl", "-cp", "node.toml"], cwd=folder, capture_output=True, text=True)
            attrs = subprocess.run(["getfattr", "-d", "node.toml"], cwd=folder, capture_output=True, text=True)
            read = self.env.run_command([*NOBODY, "cat", "node.toml"], cwd=folder)
            return acl.stdout, attrs.stdout, read.status, sorted(os.listdir(folder))

        for i, (name, setup) in enumerate(rows):
            with self.subTest(name):
                folder = os.path.join(self.env.home, "attrs", str(i))
                self.env.write(f"attrs/{i}/node.toml", 'name = "edge"\n', mode=0o600)
                subprocess.run(["sh", "-c", setup], cwd=folder, check=True)
                before = look(folder)
                r = self.env.run("cfg", "profile", "apply", "client", "node.toml", cwd=folder)
                self.assert_status(r, 0)
                self.assertEqual(look(folder), before)
                for f in os.listdir(folder):
                    with open(os.path.join(folder, f), "rb") as got:
                        self.assertEqual(tomllib.load(got)["_profile"], "client", f)

    @AS_ROOT
    def test_an_append_only_folder_keeps_no_lock(self):
        # chattr +a: a file may be made there, none renamed or removed. The run locks node.toml
        # itself, as where no lock file can be made, and its rewrite is refused as a rename would
        # be: nothing is left beside the file, whatever the run.
        folder = os.path.join(self.env.home, "appending")
        self.env.write("appending/node.toml", 'log_level = "info"\n')
        flagged = subprocess.run(["chattr", "+a", folder], capture_output=True, text=True)
        if flagged.returncode != 0:
            self.skipTest(f"chattr +a is refused here: {flagged.stderr.strip()}")
        self.addCleanup(subprocess.run, ["chattr", "-a", folder], check=True)
        for _ in range(2):
            r = self.env.run("cfg", "profile", "apply", "client", "node.toml", cwd=folder)
            self.assert_status(r, 1)
            self.assertTrue(r.stderr.startswith("Error: IO error: Operation not permitted (os error 1)\n"), r.stderr)
            self.assertEqual(os.listdir(folder), ["node.toml"])
        with open(os.path.join(folder, "node.toml"), "rb") as f:
            self.assertEqual(f.read(), b'log_level = "info"\n')

    def test_failures_in_order_and_nothing_changed(self):
        valid = "# kept as it is\nb = 1\na = 2\n"
        self.env.write("valid.toml", valid)
        self.env.write("bad.toml", "a = = 1\n")
        os.makedirs(self.path("folder.toml"))
        cases = [
            # The file is read before the name is looked up.
            ("nosuch", "missing.toml", "Error: IO error: No such file or directory (os error 2)\n"),
            ("nosuch", "folder.toml", "Error: IO error: Is a directory (os error 21)\n"),
            ("nosuch", "bad.toml", "Error: TOML parse error: TOML parse error at line 1, column 5\n"),
            ("Production", "valid.toml", "Error: Configuration error: Unknown profile: Production\n"),
        ]
        for profile, name, start in cases:
            with self.subTest(name):
                r = self.apply(profile, name)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(start), r.stderr)
        self.assertEqual(self.read_bytes("valid.toml"), valid.encode())
        self.assertEqual(self.read_bytes("bad.toml"), b"a = = 1\n")
        self.assertEqual(sorted(set(os.listdir(self.env.home)) - {".config"}), ["bad.toml", "folder.toml", "valid.toml"])


if __name__ == "__main__":
    unittest.main()
