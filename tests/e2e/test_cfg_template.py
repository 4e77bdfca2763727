"""`karvo cfg template list`, `show` and `render`: the five built-in templates byte for byte (against
fixture files holding their text), their variables, and renders read back by Python's own TOML reader:
values checked against their patterns, quoted values escaped so that none can add TOML of its own,
and a render that does not load refused before anything is written."""

import os
import re
import stat
import tomllib
import unittest

from harness import KARVO, KarvoTestCase
import kernel_links
import output_rule

ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cfg")
NAMES = ["node-basic", "node-full", "validator", "prover", "fleet"]
RULE = "─" * 60
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
USAGE = " --var node_name=my-node [--var key=value ...]\n"

IDENTIFIER = "^[a-zA-Z][a-zA-Z0-9_-]*$"
DIGITS = "^[0-9]+$"
BOOLEAN = "^(true|false)$"


def fixture(name):
    with open(os.path.join(FIXTURES, f"{name}.template"), encoding="utf-8") as f:
        return f.read()


def fill(content, values):
    return re.sub(r"\{\{(\w+)\}\}", lambda m: values.get(m.group(1), m.group(0)), content)


DEFAULTS = {"data_dir": "/var/lib/karvo", "log_level": "info", "network": "mainnet", "node_role": "client",
            "lunor_rest_port": "3030", "lunor_p2p_port": "4130", "varek_rest_port": "3031",
            "varek_p2p_port": "4131"}

LIST = ("Available Templates\n" + RULE + "\n"
        "\nnode-basic\n  Basic node configuration with essential settings\n  Required vars: node_name\n"
        "\nnode-full\n  Full node configuration with all options\n  Required vars: node_name\n"
        "\nvalidator\n  Validator node configuration\n  Required vars: node_name, private_key_file\n"
        "\nprover\n  Prover node configuration with GPU support\n  Required vars: node_name, private_key_file\n"
        "\nfleet\n  Fleet management configuration\n  Required vars: fleet_name\n")

SHOW_FLEET = ("fleet\n" + RULE + "\nFleet management configuration\n\nVariables:\n"
              "\n  fleet_name (required)\n    Fleet name\n    Pattern: ^[a-zA-Z][a-zA-Z0-9_-]*$\n"
              "\n  ssh_timeout (optional)\n    SSH connection timeout (seconds)\n    Default: 30\n    Pattern: ^[0-9]+$\n"
              "\n  parallel_limit (optional)\n    Max parallel operations\n    Default: 10\n    Pattern: ^[0-9]+$\n"
              "\n  health_check_interval (optional)\n    Health check interval (seconds)\n    Default: 60\n"
              "    Pattern: ^[0-9]+$\n"
              "\nUsage:\n  karvo cfg template render fleet" + USAGE)


def variable(name, description, default, required, pattern):
    return {"name": name, "description": description, "default": default, "required": required, "pattern": pattern}


NODE_BASIC_VARIABLES = [
    variable("data_dir", "Data directory for node storage", "/var/lib/karvo", False, None),
    variable("log_level", "Logging level (trace, debug, info, warn, error)", "info", False,
             "^(trace|debug|info|warn|error)$"),
    variable("network", "Network to connect to", "mainnet", False, "^(mainnet|testnet|canary|dev)$"),
    variable("node_name", "Node identifier name", None, True, IDENTIFIER),
    variable("node_role", "Node role (validator, prover, client)", "client", False, "^(validator|prover|client)$"),
    variable("lunor_rest_port", "LUNOR chain REST API port", "3030", False, DIGITS),
    variable("lunor_p2p_port", "LUNOR chain P2P port", "4130", False, DIGITS),
    variable("varek_rest_port", "VAREK chain REST API port", "3031", False, DIGITS),
    variable("varek_p2p_port", "VAREK chain P2P port", "4131", False, DIGITS),
]


class ListAndShow(KarvoTestCase):
    def test_list(self):
        r = self.env.run("cfg", "template", "list")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), (LIST, ""))
        styled = self.env.run("cfg", "template", "list", env={"CLICOLOR_FORCE": "1"})
        self.assertIn("  \x1b[2mRequired vars\x1b[0m: fleet_name\n", styled.stdout)
        self.assertEqual(ESCAPE.sub("", styled.stdout), LIST)

    def test_show_fleet(self):
        r = self.env.run("cfg", "template", "show", "fleet")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), (SHOW_FLEET, ""))
        styled = self.env.run("cfg", "template", "show", "fleet", env={"CLICOLOR_FORCE": "1"})
        self.assertIn("  \x1b[1mfleet_name\x1b[0m \x1b[31m(required)\x1b[0m\n", styled.stdout)
        self.assertIn("    Default: \x1b[32m30\x1b[0m\n", styled.stdout)
        self.assertEqual(ESCAPE.sub("", styled.stdout), SHOW_FLEET)

    def test_show_json_of_node_basic(self):
        r = self.env.run("cfg", "template", "show", "node-basic", "--json")
        self.assert_status(r, 0)
        self.assertEqual(list(r.json()), ["name", "description", "content", "variables"])
        self.assert_json(r, {"name": "node-basic", "description": "Basic node configuration with essential settings",
                             "content": fixture("node-basic"), "variables": NODE_BASIC_VARIABLES})
        self.assertTrue(r.stdout.startswith('{\n  "name": "node-basic",\n'))
        self.assertIn('\n    {\n      "name": "data_dir",\n      "description": "Data directory for node storage",\n'
                      '      "default": "/var/lib/karvo",\n      "required": false,\n      "pattern": null\n    },\n',
                      r.stdout)
        self.assertTrue(r.stdout.endswith("}\n"))

    def test_contents_byte_for_byte(self):
        for name in NAMES:
            with self.subTest(name):
                r = self.env.run("cfg", "template", "show", name, "--json")
                self.assert_status(r, 0)
                content = r.json()["content"]
                self.assertEqual(content, fixture(name))
                self.assertTrue(content.endswith("\n") and not content.endswith("\n\n"))

    def test_unknown_names(self):
        for args in (["show", "NODE-BASIC"], ["show", "NODE-BASIC", "--json"], ["render", "NODE-BASIC"]):
            with self.subTest(args=args):
                r = self.env.run("cfg", "template", *args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", "Error: Configuration error: Unknown template: NODE-BASIC\n"))


def missing_block(hint, *lines):
    return "Missing required variables:\n" + "".join(f"  {line}\n" for line in lines) + f"\nUse --var {hint}=VALUE to provide\n"


MISSING_ERROR = "Error: Configuration error: Missing required variables\n"


def pattern_error(name, value, pattern):
    return f"Error: Configuration error: Variable '{name}' value '{value}' does not match pattern '{pattern}'\n"


NOT_TOML = "Error: Configuration error: Rendered template is not valid TOML: TOML parse error at line "


def line_of(name, placeholder):
    return str(fixture(name).split("\n").index(next(l for l in fixture(name).split("\n") if placeholder in l)) + 1)
INJECTION = 'x"\n[keys]\nprivate_key_file = "/tmp/evil'

# Each row: template, --var values, and either the status-0 check (a function of the tree) or
# (stdout, the start of stderr) of the failure.
RENDER = [
    ("no pairs", "node-basic", [],
     (missing_block("node_name", "node_name - Node identifier name"), MISSING_ERROR)),
    ("validator without both", "validator", [],
     (missing_block("node_name", "node_name - Validator name", "private_key_file - Path to validator private key"),
      MISSING_ERROR)),
    ("validator without the key", "validator", ["node_name=v1"],
     (missing_block("private_key_file", "private_key_file - Path to validator private key"), MISSING_ERROR)),
    ("a name that starts with a digit", "node-basic", ["node_name=1node"],
     ("", pattern_error("node_name", "1node", IDENTIFIER))),
    ("levels are case-sensitive", "node-basic", ["node_name=n", "log_level=INFO"],
     ("", pattern_error("log_level", "INFO", "^(trace|debug|info|warn|error)$"))),
    ("a level that passes", "node-basic", ["node_name=n", "log_level=debug"],
     lambda t: t["log_level"] == "debug"),
    ("an empty value is given", "node-basic", ["node_name="], ("", pattern_error("node_name", "", IDENTIFIER))),
    ("an empty data_dir", "node-basic", ["node_name=n", "data_dir="], lambda t: t["data_dir"] == ""),
    ("the last pair wins", "node-basic", ["node_name=first", "node_name=second"],
     lambda t: t["node"]["name"] == "second"),
    ("an undeclared key changes nothing", "node-basic", ["node_name=n", "colour=blue", "name=x"],
     lambda t: t == tomllib.loads(fill(fixture("node-basic"), {**DEFAULTS, "node_name": "n"}))),
    ("a blank before =", "node-basic", ["node_name =n"],
     (missing_block("node_name", "node_name - Node identifier name"), MISSING_ERROR)),
    ("two devices", "prover", ["node_name=p", "private_key_file=/k", "gpu_devices=0, 1"],
     lambda t: t["gpu"]["device_ids"] == [0, 1]),
    ("a device with a letter", "prover", ["node_name=p", "private_key_file=/k", "gpu_devices=0a"],
     ("", pattern_error("gpu_devices", "0a", r"^[0-9,\s]+$"))),
    ("a lone comma", "prover", ["node_name=p", "private_key_file=/k", "gpu_devices=,"], ("", NOT_TOML + line_of("prover", "{{gpu_devices}}") + ",")),
    ("a port with a leading zero", "node-basic", ["node_name=n", "lunor_rest_port=0100"], ("", NOT_TOML + line_of("node-basic", "{{lunor_rest_port}}") + ",")),
    ("yes is no boolean", "node-full", ["node_name=n", "prometheus_enabled=yes"],
     ("", pattern_error("prometheus_enabled", "yes", BOOLEAN))),
    ("a placeholder as a value", "node-basic", ["node_name=n", "data_dir={{node_name}}"],
     lambda t: t["data_dir"] == "{{node_name}}"),
    ("a value cannot add TOML", "node-basic", ["node_name=n", "data_dir=" + INJECTION],
     lambda t: t["data_dir"] == INJECTION and "keys" not in t and
     t == tomllib.loads(fill(fixture("node-basic"), {**DEFAULTS, "node_name": "n", "data_dir": "d"})) | {"data_dir": INJECTION}),
    ("quotes, backslashes and controls", "validator", ["node_name=v", 'private_key_file=C:\\k "1"\t\x7f\x01'],
     lambda t: t["keys"]["private_key_file"] == 'C:\\k "1"\t\x7f\x01'),
    ("fleet keeps its node block as comments", "fleet", ["fleet_name=f", "name=x", "host=h"],
     lambda t: t == {"version": "1.0.0",
                     "fleet": {"name": "f", "ssh_timeout": 30, "parallel_limit": 10, "health_check_interval": 60}}),
]


class Render(KarvoTestCase):
    def render(self, name, values, *args, **kwargs):
        argv = ["cfg", "template", "render", name, *args]
        for v in values:
            argv += ["--var", v]
        return self.env.run(*argv, **kwargs)

    def test_render_table(self):
        for case, name, values, expected in RENDER:
            with self.subTest(case):
                r = self.render(name, values)
                if callable(expected):
                    self.assert_status(r, 0)
                    self.assertEqual(r.stderr, "")
                    self.assertTrue(r.stdout.endswith("\n\n"), r.stdout)
                    tree = tomllib.loads(r.stdout)
                    self.assertTrue(expected(tree), tree)
                else:
                    stdout, stderr = expected
                    self.assert_status(r, 1)
                    self.assertEqual(r.stdout, stdout)
                    self.assertTrue(r.stderr.startswith(stderr), r.stderr)

    def test_node_basic_exactly(self):
        r = self.render("node-basic", ["node_name=edge1"])
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, fill(fixture("node-basic"), {**DEFAULTS, "node_name": "edge1"}) + "\n")

    def test_fleet_exactly(self):
        r = self.render("fleet", ["fleet_name=f", "name=x"])
        self.assert_status(r, 0)
        expected = fixture("fleet").replace("{{fleet_name}}", "f").replace("{{ssh_timeout}}", "30")
        expected = expected.replace("{{parallel_limit}}", "10").replace("{{health_check_interval}}", "60")
        head, block = expected.split("{{#nodes}}")
        block = "".join("# " + line for line in ("{{#nodes}}" + block).splitlines(keepends=True))
        self.assertEqual(r.stdout, head + block + "\n")
        self.assertIn('# name = "{{name}}"\n', r.stdout)

    def test_every_template_with_its_defaults_loads(self):
        required = {"node_name": "n1", "private_key_file": "/etc/karvo/key", "fleet_name": "f1"}
        for name in NAMES:
            with self.subTest(name):
                r = self.render(name, [f"{k}={v}" for k, v in required.items()])
                self.assert_status(r, 0)
                tree = tomllib.loads(r.stdout)
                self.assertEqual(tree["version"], "1.0.0")

    def test_short_var_and_a_missing_value(self):
        r = self.env.run("cfg", "template", "render", "fleet", "-v", "fleet_name=f", "--verbose")
        self.assert_status(r, 0)
        self.assertEqual(tomllib.loads(r.stdout)["fleet"]["name"], "f")
        r = self.env.run("cfg", "template", "render", "fleet", "--var", "fleet_name")
        self.assert_status(r, 2)
        self.assertIn("invalid KEY=VALUE: no `=` found in `fleet_name`", r.stderr)


class Output(KarvoTestCase):
    VARS = ["--var", "node_name=edge1"]

    def render_to(self, path, umask=None):
        argv = [KARVO, "cfg", "template", "render", "node-basic", *self.VARS, "-o", path]
        if umask is not None:
            argv = ["sh", "-c", f'umask {umask} && exec "$0" "$@"', *argv]
        return self.env.run_command(argv, cwd=self.env.home, timeout=20)

    def expected(self):
        return fill(fixture("node-basic"), {**DEFAULTS, "node_name": "edge1"}).encode()

    def read(self, path):
        with open(os.path.join(self.env.home, path), "rb") as f:
            return f.read()

    def test_new_files_and_the_umask(self):
        for umask, mode in (("022", 0o644), ("077", 0o600)):
            with self.subTest(umask=umask):
                name = f"out-{umask}.toml"
                r = self.render_to(name, umask)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (f"Configuration written to {name}\n", ""))
                self.assertEqual(self.read(name), self.expected())
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.env.home, name)).st_mode), mode)
        styled = self.env.run("cfg", "template", "render", "fleet", "-v", "fleet_name=f", "-o", "f.toml",
                              env={"CLICOLOR_FORCE": "1"}, cwd=self.env.home)
        self.assertEqual(styled.stdout, "\x1b[32m\x1b[1mConfiguration written to f.toml\x1b[0m\n")

    def test_an_existing_file_and_a_link(self):
        self.env.write("old.toml", "x" * 5000, mode=0o640)
        r = self.render_to("old.toml", "077")
        self.assert_status(r, 0)
        self.assertEqual(self.read("old.toml"), self.expected())
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.env.home, "old.toml")).st_mode), 0o640)

        target = self.env.write("real/target.toml", "old\n")
        os.symlink(target, os.path.join(self.env.home, "link.toml"))
        os.symlink("real/new.toml", os.path.join(self.env.home, "dangling.toml"))
        for link, real in (("link.toml", "real/target.toml"), ("dangling.toml", "real/new.toml")):
            with self.subTest(link):
                r = self.render_to(link)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, f"Configuration written to {link}\n")
                self.assertTrue(os.path.islink(os.path.join(self.env.home, link)))
                self.assertEqual(self.read(real), self.expected())

    def test_the_output_rule(self):
        output_rule.check(self, lambda path: [KARVO, "cfg", "template", "render", "node-basic", *self.VARS, "-o", path],
                          self.expected(), lambda path: f"Configuration written to {path}\n",
                          # The operating system's error is also the cause of the IO error.
                          lambda error: f"Error: IO error: {error}\n\nCaused by:\n    {error}\n",
                          lambda data: tomllib.loads(data.decode()))

    def test_links_of_proc_are_followed_by_the_kernel(self):
        kernel_links.check(self, kernel_links.Command(
            "output", lambda path: [KARVO, "cfg", "template", "render", "node-basic", *self.VARS, "-o", path],
            lambda error: f"Error: IO error: {error}\n\nCaused by:\n    {error}\n", content=self.expected()))

    def shared_file(self, content, mode, group):
        """A file of nobody's (when run as root) in a folder anyone may write, so that only the
        file's own mode and group decide; and the prefix that runs a command as its owner."""
        folder = os.path.join(self.env.home, "shared")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o777)
        path = os.path.join(folder, "kept.toml")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        if os.geteuid() != 0:
            return path, []
        # Root may write any file: the refusal is checked as the file's owner, nobody.
        os.chown(path, 65534, group)
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        return path, NOBODY

    def writers(self, path):
        return [
            ("render", [KARVO, "cfg", "template", "render", "fleet", "-v", "fleet_name=f", "-o", path]),
            ("profile apply", [KARVO, "cfg", "profile", "apply", "production", path]),
            ("migrate", [KARVO, "cfg", "migrate", path]),
        ]

    def test_a_read_only_file_stays(self):
        kept = b'version = "0.1.0"\n'
        path, prefix = self.shared_file(kept, 0o444, 65534)
        for name, argv in self.writers(path):
            with self.subTest(name):
                r = self.env.run_command([*prefix, *argv])
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("Error: IO error: Permission denied (os error 13)\n"), r.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), kept)
        # The migration kept its backup before the write was refused, as for any write that fails.
        self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["kept.toml", "kept.toml.bak"])
        with open(path + ".bak", "rb") as f:
            self.assertEqual(f.read(), kept)

    def test_a_rewrite_keeps_the_group(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as nobody")
        # Nobody is not in root's group: no new file of nobody's could be in it, so the file is
        # written in place.
        path, prefix = self.shared_file(b"", 0o664, 0)
        for name, argv in self.writers(path)[1:]:
            with self.subTest(name):
                r = self.env.run_command([*prefix, *argv])
                self.assert_status(r, 0)
                st = os.stat(path)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 0, 0o664))
        with open(path, "rb") as f:
            tree = tomllib.load(f)
        self.assertEqual((tree["_profile"], tree["version"]), ("production", "1.0.0"))

    def test_a_failed_render_writes_nothing(self):
        r = self.env.run("cfg", "template", "render", "node-basic", "-v", "node_name=n", "-v", "varek_p2p_port=01",
                         "-o", "out.toml", cwd=self.env.home)
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(self.env.home, "out.toml")))


if __name__ == "__main__":
    unittest.main()
