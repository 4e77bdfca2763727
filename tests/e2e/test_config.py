"""The node configuration: `karvo configure`, loading config.toml, the canonical writer checked by an
independent TOML reader, and the generation of a node's system files against fake platform programs."""

import os
import random
import shutil
import tomllib
import unittest

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, require_sandbox

DRIVER = os.environ.get("KARVO_CONFIG_DRIVER") or os.path.join(
    os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "config_driver")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "config")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


# Every id the id tables of the unit tests accept (tests/unit/config_load_test.cpp), and those refused
# for a name logrotate skips, with the pattern karvo names.
ACCEPTED_IDS = ("a", "node-1", "N_2.b", "0", "x" * 64, "a.b-c_d", "Config", "backup1", "ha1", "main.BAK",
                "main.backup", "bak", "a.bak.1", "a.swpx", "logs2")
SKIPPED_IDS = {"main.bak": "*.bak", "n.swp": "*.swp", "x.dpkg-old": "*.dpkg-old", "a.dpkg-dist": "*.dpkg-dist",
               "a.rpmsave": "*.rpmsave", "a.ucf-new": "*.ucf-new", "a.cfsaved": "*.cfsaved", "a.disabled": "*.disabled",
               "a.rhn-cfg-tmp-b": "*.rhn-cfg-tmp-*", "a.rhn-cfg-tmp-": "*.rhn-cfg-tmp-*"}


def read_or_none(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def node_doc(node_id="n1", role="validator", network="testnet", ports="", extra_args="[]", keys="/var/lib/karvo/keys/n1"):
    return (f'[general]\nversion = "0.1.0"\n\n[components]\n\n[[nodes.instances]]\nid = "{node_id}"\n'
            f'role = "{role}"\nnetwork = "{network}"\nenabled = true\nextra_args = {extra_args}\n\n'
            f'[nodes.instances.ports]\n{ports}\n[nodes.instances.keys]\npath = "{keys}"\n')


class ConfigureCommand(KarvoTestCase):
    def test_without_list_only_a_notice(self):
        for args, out in [(["configure"], "Use --list to see configured nodes\n"),
                          (["configure", "n1"], "Node configuration will be implemented in Phase 3\n")]:
            with self.subTest(args=args):
                r = self.env.run(*args)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (out, ""))
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))

    def test_a_node_id_that_cannot_be_a_name_is_refused(self):
        r = self.env.run("configure", "../etc")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn('Configuration error: Invalid node ID "../etc"', r.stderr)

    def test_list_without_a_file(self):
        r = self.env.run("configure", "--list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "No nodes configured.\n")
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))

    def test_list_in_file_order_with_role_and_state(self):
        self.env.write(".karvo/config.toml", fixture("two-nodes.toml"))
        expected = "Configured nodes:\n  - main (Validator, enabled)\n  - edge (RPC Server, disabled)\n"
        for args in (["configure", "--list"], ["configure", "-l"], ["configure", "other", "--list"]):
            with self.subTest(args=args):
                r = self.env.run(*args)
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (expected, ""))
        # A byte-order mark in front changes nothing.
        self.env.write(".karvo/config.toml", b"\xef\xbb\xbf" + fixture("two-nodes.toml").encode())
        self.assertEqual(self.env.run("configure", "--list").stdout, expected)

    def test_files_that_do_not_load(self):
        cases = [
            ("not TOML", b"[general\n", "Error: TOML parse error: TOML parse error at line 1, column "),
            ("not the model", b'[general]\nversion = "0.1.0"\n[components]\n[[nodes.instances]]\nid = "x"\nrole = "Validator"\n',
             "Error: TOML parse error: TOML parse error at line 6, column 8\n"),
            ("not UTF-8", b'[general]\nversion = "\xff"\n[components]\n',
             "Error: IO error: stream did not contain valid UTF-8\n"),
        ]
        for name, content, start in cases:
            with self.subTest(name):
                self.env.write(".karvo/config.toml", content)
                r = self.env.run("configure", "--list")
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(start), r.stderr)
        os.remove(os.path.join(self.env.home, ".karvo", "config.toml"))
        os.mkdir(os.path.join(self.env.home, ".karvo", "config.toml"))
        r = self.env.run("configure", "--list")
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: IO error: Is a directory (os error 21)\n"), r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "runs karvo as nobody through setpriv, which needs root")
    def test_unreadable_file_and_unsearchable_folder_are_errors_not_defaults(self):
        # Tests run as root, who reads everything: the loader runs as nobody here.
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        path = self.env.write(".karvo/config.toml", fixture("two-nodes.toml"), mode=0o000)
        os.chmod(os.path.dirname(path), 0o755)
        r = self.env.run_command([*NOBODY, KARVO, "configure", "--list"])
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("Error: IO error: Permission denied (os error 13)\n"), r.stderr)

        os.chmod(path, 0o644)
        os.chmod(os.path.dirname(path), 0o700)
        r = self.env.run_command([*NOBODY, KARVO, "configure", "--list"])
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.startswith("Error: IO error: Permission denied (os error 13)\n"), r.stderr)


def toml_basic(text):
    """A TOML basic string that holds any text, written independently of karvo's writer."""
    out = []
    for ch in text:
        out.append(f"\\u{ord(ch):04X}" if ord(ch) < 0x20 or ch in '\x7f"\\' else ch)
    return '"' + "".join(out) + '"'


class CanonicalWriter(KarvoTestCase):
    """What karvo writes is read back by python's tomllib as the same values."""

    PIECES = ["a", " ", '"', "'", "\\", "\n", "\t", "\r", "\x01", "\x7f", "\x85", "é", "✓", "\U0001f600", '"""', "'''"]

    def canonical(self, doc):
        path = self.env.write("in.toml", doc)
        r = self.env.run_command([DRIVER, "canonical", path])
        self.assert_status(r, 0)
        return r.stdout_bytes.decode("utf-8")

    def test_any_text_survives_the_writer(self):
        rng = random.Random(2024)
        for _ in range(150):
            texts = ["".join(rng.choice(self.PIECES) for _ in range(rng.randint(0, 8))) for _ in range(4)]
            doc = node_doc(extra_args="[" + ", ".join(toml_basic(t) for t in texts) + "]").replace(
                'version = "0.1.0"', f"version = {toml_basic(texts[0])}\ndata_dir = {toml_basic(texts[1])}")
            written = self.canonical(doc)
            with self.subTest(texts=texts):
                got = tomllib.loads(written)
                self.assertEqual(got["general"], {"version": texts[0], "data_dir": texts[1]})
                self.assertEqual(got["nodes"]["instances"][0]["extra_args"], texts)
                self.assertEqual(self.canonical(written), written)

    def test_documents_read_back_as_written(self):
        for name in ("two-nodes.toml", "every-form.toml"):
            with self.subTest(name):
                written = self.canonical(fixture(name))
                self.assertEqual(tomllib.loads(written), tomllib.loads(fixture("two-nodes.canonical.toml")))
                self.assertEqual(written, fixture("two-nodes.canonical.toml"))

    def test_save_writes_the_file_and_its_folders(self):
        path = self.env.write("in.toml", fixture("every-form.toml"))
        r = self.env.run_command([DRIVER, "save", path])
        self.assert_status(r, 0)
        for d in (".karvo", ".ossinet", ".ossinet/keys", ".ossinet/logs"):
            self.assertTrue(os.path.isdir(os.path.join(self.env.home, d)), d)
        self.assertEqual(self.env.read(".karvo/config.toml"), fixture("two-nodes.canonical.toml"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.env.home, ".karvo"))), ["config.toml"])


# --- generated system files ------------------------------------------------------------------

# Stands in for `install`: what karvo places is copied under $PLACED instead, with the mode asked
# for, so that the test can read it after the temporary file is gone.
INSTALL_HANDLER = r"""#!/bin/bash
set -eu
mode= dir=0 files=()
while (($#)); do
    case $1 in
        -d) dir=1; shift ;;
        -D) shift ;;
        -m) mode=$2; shift 2 ;;
        -o|-g) shift 2 ;;
        *) files+=("$1"); shift ;;
    esac
done
if ((dir)); then
    mkdir -p "$PLACED${files[0]}"
else
    mkdir -p "$PLACED$(dirname "${files[1]}")"
    cp "${files[0]}" "$PLACED${files[1]}"
    chmod "$mode" "$PLACED${files[1]}"
fi
"""


class GenerateSystemFiles(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.placed = os.path.join(self.env.root, "placed")
        self.env.handler("install", INSTALL_HANDLER)
        self.runtime_file = "/etc/karvo/nodes/n1.toml"

    def generate(self, doc, env=None):
        path = self.env.write("node.toml", doc)
        self.env.clear_calls()
        base = {"PLACED": self.placed, "NO_COLOR": "1", "KARVO_LOG": "off"}
        base.update(env or {})
        return self.env.run_command([DRIVER, "generate", path], env=base)

    def placed_file(self, path):
        with open(self.placed + path, encoding="utf-8") as f:
            return f.read()

    def sudo_calls(self):
        """Every call karvo made itself (sudo and id), with the temporary file's path made generic."""
        calls = []
        for c in self.env.calls():
            if c[0] in ("sudo", "id"):
                calls.append(["<tmp>" if a.startswith(self.env.tmp + "/") else a for a in c])
        return calls

    def runtime_call(self, node_id="n1"):
        return ["sudo", "-n", "install", "-D", "-o", "root", "-g", "root", "-m", "0644", "<tmp>",
                f"/etc/karvo/nodes/{node_id}.toml"]

    def prefix_calls(self, user_exists=True):
        calls = [self.runtime_call(), ["id", "karvo"]]
        if not user_exists:
            calls.append(["sudo", "-n", "useradd", "--system", "--shell", "/usr/sbin/nologin", "--home-dir",
                          "/var/lib/karvo", "--create-home", "karvo"])
        # Root makes the folders whose parent root owns; those in the service user's own are made
        # by that user, so that a link it planted there hands it nothing.
        as_root = ["sudo", "-n", "install", "-d", "-o", "karvo", "-g", "karvo"]
        as_user = ["sudo", "-n", "-u", "karvo", "install", "-d"]
        for by, d, mode in [(as_root, "/var/lib/karvo", "0750"), (as_user, "/var/lib/karvo/lunor", "0750"),
                            (as_user, "/var/lib/karvo/varek", "0750"), (as_user, "/var/lib/karvo/keys", "0700"),
                            (as_root, "/var/log/karvo", "0750"), (as_user, "/var/lib/karvo/n1", "0750"),
                            (as_user, "/var/lib/karvo/n1/keys", "0700")]:
            calls.append([*by, "-m", mode, d])
        return calls

    def file_calls(self, node_id="n1"):
        return [
            ["sudo", "-n", "install", "-o", "root", "-g", "root", "-m", "0644", "<tmp>",
             f"/etc/systemd/system/karvo-{node_id}.service"],
            ["sudo", "-n", "systemctl", "daemon-reload"],
            ["sudo", "-n", "install", "-o", "root", "-g", "root", "-m", "0644", "<tmp>",
             f"/etc/logrotate.d/karvo-{node_id}"],
        ]

    @staticmethod
    def ufw_calls(*ports):
        return [["sudo", "-n", "ufw", "allow", str(p)] for p in ports]

    def head_lines(self, user_created=False):
        lines = ["  → Generating configuration files...",
                 f"  → Generating node config: {self.runtime_file}",
                 f"  ✓ Node config: {self.runtime_file}",
                 "  → Generating systemd service: karvo-n1"]
        if user_created:
            lines += ["  → Creating karvo service user...", "  ✓ karvo service user created"]
        return lines + ["  ✓ Systemd service: karvo-n1",
                        "  → Generating logrotate config: karvo-n1",
                        "  ✓ Logrotate config: karvo-n1"]

    def test_validator_node(self):
        self.env.answer("id", stderr="id: 'karvo': no such user\n", status=1)
        ports = "rest_lunor = 3030\nrest_varek = 3031\np2p_lunor = 4130\np2p_varek = 4131\nbft = 5000\nprover = 22\n"
        r = self.generate(node_doc(ports=ports, extra_args='["--peers", "a b"]'),
                          env={"KARVO_LOG": "off,karvo_config::systemd=debug,karvo_config::firewall=debug"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines(), self.head_lines(user_created=True) + [
            "  → Configuring firewall rules...", "  ✓ Firewall rules configured", "  ✓ Configuration files generated"])
        self.assertEqual(self.sudo_calls(), self.prefix_calls(user_exists=False) + self.file_calls()
                         + self.ufw_calls(3030, 3031, 4130, 4131, 5000, 22, 22, 8776))
        # Only the two targets asked for log, each event once, in order.
        self.assertEqual([line.split(" ", 1)[1] for line in r.stderr.splitlines()], [
            "Data directories created", "Generated systemd service: /etc/systemd/system/karvo-n1.service",
            *[f"Allowing port {p} through firewall" for p in (3030, 3031, 4130, 4131, 5000, 22, 22, 8776)]])
        # The temporary copies are gone, and they were never in a fixed place.
        self.assertEqual(os.listdir(self.env.tmp), [])
        installs = [c for c in self.env.calls("sudo") if c[2] == "install" and c[3] != "-d"]
        self.assertNotEqual(installs[0][-2], installs[1][-2])

        unit = self.placed_file("/etc/systemd/system/karvo-n1.service")
        self.assertIn("\nDescription=Karvo Node - n1 (Validator)\n", unit)
        self.assertIn(f'\nExecStart=/usr/local/bin/ossinet start --node-type validator --config "{self.runtime_file}" '
                      '"--peers" "a b"\n', unit)
        self.assertEqual(os.stat(self.placed + "/etc/systemd/system/karvo-n1.service").st_mode & 0o777, 0o644)
        self.assertTrue(self.placed_file("/etc/logrotate.d/karvo-n1").startswith("/var/log/karvo/n1.log {\n"))

        self.assertEqual(os.stat(self.placed + self.runtime_file).st_mode & 0o777, 0o644)
        with open(self.placed + self.runtime_file, "rb") as f:
            runtime = tomllib.load(f)
        self.assertEqual(runtime["node"], {"name": "n1", "keys_path": "/var/lib/karvo/keys/n1"})
        self.assertEqual(runtime["consensus"], {"enabled": True, "bft_listen": "0.0.0.0:5000",
                                                "validator_key": "/var/lib/karvo/keys/n1/validator.key"})
        self.assertEqual(runtime["api"], {"lunor_rest_enabled": True, "lunor_rest_listen": "0.0.0.0:3030",
                                          "varek_rest_enabled": True, "varek_rest_listen": "0.0.0.0:3031",
                                          "cors_origins": ["*"]})
        self.assertEqual(len(runtime["network"]["bootstrap_peers"]), 2)
        self.assertEqual(runtime["logging"], {"level": "info", "format": "pretty", "file": "/var/log/karvo/n1.log"})

        self.verify_in_sandbox()

    def verify_in_sandbox(self):
        """systemd and logrotate accept what was placed, on a host that has the node program and the
        service user (both exist only inside the sandbox)."""
        require_sandbox(self)
        shutil.copy(self.placed + "/etc/systemd/system/karvo-n1.service", self.env.system["/etc/systemd/system"])
        shutil.copy(self.placed + "/etc/logrotate.d/karvo-n1", self.env.system["/etc/logrotate.d"])
        ossinet = os.path.join(self.env.system["/usr/local/bin"], "ossinet")
        with open(ossinet, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(ossinet, 0o755)
        # systemd only warns about a line it cannot use: any output at all is a fault.
        r = self.env.run_command(["systemd-analyze", "verify", "--man=no", "/etc/systemd/system/karvo-n1.service"],
                                 sandbox=True)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout + r.stderr, "")
        r = self.logrotate_debug("/etc/logrotate.d/karvo-n1")
        self.assertNotIn("error", r.stderr.lower())
        self.assertIn("rotating pattern: /var/log/karvo/n1.log", r.stderr)

    def logrotate_debug(self, target):
        """`logrotate -d target` in the sandbox; what it says is on standard error."""
        # logrotate needs the owner of the files it creates to exist.
        script = ("set -e\n"
                  "echo 'karvo:x:990:990::/var/lib/karvo:/usr/sbin/nologin' >> /etc/passwd\n"
                  "echo 'karvo:x:990:' >> /etc/group\n"
                  f"/usr/sbin/logrotate -d {target}\n")
        r = self.env.run_command(["bash", "-c", script], sandbox=True)
        self.assert_status(r, 0)
        return r

    def test_node_without_ports_and_an_existing_user(self):
        r = self.generate(node_doc(role="client", network="dev"))
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines(), self.head_lines() + [
            "  → Configuring firewall rules...", "  ✓ Firewall rules configured", "  ✓ Configuration files generated"])
        self.assertEqual(self.sudo_calls(), self.prefix_calls() + self.file_calls() + self.ufw_calls(22, 8776))
        self.assertEqual(self.env.calls("useradd"), [])
        with open(self.placed + self.runtime_file, "rb") as f:
            runtime = tomllib.load(f)
        self.assertNotIn("consensus", runtime)
        self.assertEqual(runtime["network"], {"network": "dev", "bootstrap_peers": [], "max_peers": 50})
        self.assertEqual(runtime["api"], {"lunor_rest_enabled": False, "varek_rest_enabled": False, "cors_origins": ["*"]})

    def test_without_ufw_nothing_about_the_firewall(self):
        bin_dir = os.path.join(self.env.root, "bin")
        os.makedirs(bin_dir)
        for prog in os.listdir(FAKE_BIN):
            if prog != "ufw":
                with open(os.path.join(bin_dir, prog), "w") as f:
                    f.write(f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" {prog} "$@"\n')
                os.chmod(os.path.join(bin_dir, prog), 0o755)
        r = self.generate(node_doc(ports="rest_lunor = 3030\n"), env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines(), self.head_lines() + ["  ✓ Configuration files generated"])
        self.assertEqual(self.sudo_calls(), self.prefix_calls() + self.file_calls())

    def test_failures(self):
        """Each failing step: its error, and how far the work got."""
        ports = "rest_lunor = 3030\nrest_varek = 3031\n"
        dirs = self.prefix_calls()
        cases = [
            # name, answers (prog, call, status, stderr), status, last stdout line, error line, calls
            ("node config placement", [("install", 1, 1, b"install: read-only \xff\n")], 1,
             "  → Generating node config: /etc/karvo/nodes/n1.toml",
             "ERROR: Config: Configuration error: Failed to install node config: install: read-only \ufffd\n\n", dirs[:1]),
            ("third directory", [("install", 4, 1, b"install: no space \xff\n")], 1, "  → Generating systemd service: karvo-n1",
             "ERROR: Service: Service error: Failed to create directory /var/lib/karvo/varek: install: no space \ufffd\n\n",
             dirs[:5]),
            ("key folder", [("install", 8, 1, b"denied")], 1, "  → Generating systemd service: karvo-n1",
             "ERROR: Service: Service error: Failed to create directory /var/lib/karvo/n1/keys: denied\n", dirs),
            ("user creation", [("id", None, 1, b""), ("useradd", None, 9, b"useradd: locked\n")], 1,
             "  → Creating karvo service user...", "ERROR: Service: Service error: Failed to create user: useradd: locked\n\n",
             self.prefix_calls(user_exists=False)[:3]),
            ("unit placement", [("install", 9, 1, b"denied")], 1, "  → Generating systemd service: karvo-n1",
             "ERROR: Service: Service error: Failed to install service file: denied\n", dirs + self.file_calls()[:1]),
            ("logrotate placement", [("install", 10, 1, b"denied")], 1, "  → Generating logrotate config: karvo-n1",
             "ERROR: Config: Configuration error: Failed to install logrotate config: denied\n", dirs + self.file_calls()),
            ("daemon reload", [("systemctl", 1, 1, b"no bus")], 0, "  ✓ Configuration files generated", "",
             dirs + self.file_calls() + self.ufw_calls(3030, 3031, 22, 8776)),
            ("firewall port", [("ufw", 2, 1, b"ERROR: Bad port\n")], 0, "  ✓ Configuration files generated", "",
             dirs + self.file_calls() + self.ufw_calls(3030, 3031)),
        ]
        for name, answers, status, last, error, calls in cases:
            with self.subTest(name):
                shutil.rmtree(self.env.scenario)
                os.makedirs(self.env.scenario)
                self.env.handler("install", INSTALL_HANDLER)
                for prog, call, st, err in answers:
                    self.env.answer(prog, stderr=err, status=st, call=call)
                r = self.generate(node_doc(ports=ports))
                self.assert_status(r, status)
                self.assertEqual(r.stdout.splitlines()[-1], last)
                self.assertEqual(r.stderr, error)
                self.assertEqual(self.sudo_calls(), calls)
                self.assertEqual(os.path.exists(self.placed + self.runtime_file), name != "node config placement")
                if name == "daemon reload":
                    self.assertIn("  ⚠ Failed to reload systemd daemon\n  ✓ Systemd service: karvo-n1\n", r.stdout)
                if name == "firewall port":
                    self.assertIn("  ⚠ Firewall configuration skipped: Configuration error: Failed to allow port 3031: "
                                  "ERROR: Bad port\n\n  ✓ Configuration files generated\n", r.stdout)

    def test_user_that_already_exists_is_no_failure(self):
        self.env.answer("id", status=1)
        self.env.answer("useradd", stderr="useradd: user 'karvo' already exists\n", status=9)
        r = self.generate(node_doc())
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines()[:6], self.head_lines(user_created=True)[:6])

    def test_nodes_that_cannot_become_unit_lines_are_refused_before_any_work(self):
        for name, doc, fragment in [
            ("newline in an argument", node_doc(extra_args='["a\\nb"]'), "ERROR: Config: Configuration error: Cannot pass"),
            ("id that is a path", node_doc(node_id="../../etc/x"), 'ERROR: Config: Configuration error: Invalid node ID'),
            *[(f"id of karvo's own: {i}", node_doc(node_id=i), f"ERROR: Config: Configuration error: Node ID '{i}' is "
               "reserved (config, backup, ha, lunor, varek, keys, key-backups, backups, logs)\n")
              for i in ("backup", "backups", "logs")],
            *[(f"id logrotate skips: {i}", node_doc(node_id=i), f"ERROR: Config: Configuration error: Node ID '{i}' makes "
               f"a file name logrotate skips ({pattern}): the node's log would never be rotated\n")
              for i, pattern in (("main.bak", "*.bak"), ("n.swp", "*.swp"), ("x.dpkg-old", "*.dpkg-old"),
                                 ("a.rhn-cfg-tmp-b", "*.rhn-cfg-tmp-*"))],
        ]:
            with self.subTest(name):
                r = self.generate(doc)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(fragment), r.stderr)
                self.assertEqual(self.env.calls(), [])
                self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))

    def test_ids_near_the_refused_ones_give_files_logrotate_reads(self):
        ids = ("Config", "backup1", "main.BAK", "main.backup")
        for node_id in ids:
            r = self.generate(node_doc(node_id=node_id))
            self.assert_status(r, 0)
        require_sandbox(self)
        for node_id in ids:
            shutil.copy(self.placed + f"/etc/logrotate.d/karvo-{node_id}", self.env.system["/etc/logrotate.d"])
        # Every other id the id tables of the unit tests accept, and those refused for a name
        # logrotate skips, with the pattern karvo's refusal names.
        self.assert_status(self.env.run_command([DRIVER, "logrotate", self.env.system["/etc/logrotate.d"],
                                                 *ACCEPTED_IDS, *SKIPPED_IDS]), 0)
        # The folder as /etc/logrotate.conf includes it: logrotate passes over the names it taboos there.
        r = self.logrotate_debug("/etc/logrotate.d")
        self.assertNotIn("error", r.stderr.lower())
        for node_id in {*ids, *ACCEPTED_IDS}:
            self.assertIn(f"reading config file karvo-{node_id}\n", r.stderr)
            self.assertIn(f"rotating pattern: /var/log/karvo/{node_id}.log ", r.stderr)
        ignored = sorted(line for line in r.stderr.splitlines() if line.startswith("Ignoring "))
        self.assertEqual(ignored, sorted(f"Ignoring karvo-{node_id}, because of {pattern} pattern match"
                                         for node_id, pattern in SKIPPED_IDS.items()))


# Run as root in the sandbox: the service user (useradd) with its log folder as setup makes it and the
# node's log; with "link", that user's link at the name of the first rotation, leading to
# /etc/shadow. Then logrotate forced on the node's file (a state file of its own) twice, the node
# writing between; how each ended, what the folder holds and whether any of it holds /etc/shadow's
# text go to standard output.
ROTATE = r"""
set -eu
/usr/sbin/useradd --system --shell /usr/sbin/nologin --home-dir /var/lib/karvo karvo
chown karvo:karvo /var/log/karvo
chmod 0750 /var/log/karvo
as_karvo="setpriv --reuid=karvo --regid=karvo --init-groups --"
if [ "$2" = link ]; then $as_karvo ln -s /etc/shadow /var/log/karvo/v1.log.1; fi
set +e
for text in first second; do
    $as_karvo sh -c 'echo "the node said $1" >>/var/log/karvo/v1.log' sh "$text"
    /usr/sbin/logrotate -f -s "$1/logrotate.state" /etc/logrotate.d/karvo-v1
    echo "status $?"
done
cd /var/log/karvo
for f in *; do
    echo "$f $(stat -c '%U %a %F' "$f") $(readlink "$f" || zcat -f "$f")"
done
for f in *; do
    [ -L "$f" ] && continue
    if zcat -f "$f" 2>/dev/null | cmp -s - /etc/shadow; then echo "SHADOW IN $f"; fi
done
"""

RELOAD_RECORDER = '#!/bin/sh\necho "$(/usr/bin/id -u) $*" >>"$KARVO_FAKE_SCENARIO/reloads"\n'


class Rotation(KarvoTestCase):
    """The node's log folder is the service user's: logrotate rotates there as that user, and runs the
    reload of postrotate as root."""

    def test_the_service_users_log_is_rotated_as_that_user(self):
        require_sandbox(self)
        self.assert_status(self.env.run_command([DRIVER, "logrotate", self.env.system["/etc/logrotate.d"], "v1"]), 0)
        self.env.handler("systemctl", RELOAD_RECORDER)
        rows = [
            ("plain", ["status 0", "status 0",
                       "v1.log karvo 640 regular empty file ",
                       "v1.log.1 karvo 640 regular file the node said second",
                       "v1.log.2.gz karvo 644 regular file the node said first"], "0 reload karvo-v1\n" * 2),
            # The link is never followed: the rotation stops there, with the node's log in place.
            ("link", ["status 1", "status 1",
                      "v1.log karvo 644 regular file the node said first\nthe node said second",
                      "v1.log.1 karvo 777 symbolic link /etc/shadow"], None),
        ]
        for layout, listing, reloads in rows:
            with self.subTest(layout):
                for folder in ("/var/log/karvo", "/var/lib/karvo"):
                    for name in os.listdir(self.env.system[folder]):
                        os.remove(os.path.join(self.env.system[folder], name))
                for name in ("reloads", "logrotate.state"):
                    for top in (self.env.scenario, self.env.root):
                        if os.path.exists(os.path.join(top, name)):
                            os.remove(os.path.join(top, name))
                r = self.env.run_command(["sh", "-c", ROTATE, "sh", self.env.root, layout], sandbox=True)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, "\n".join(listing) + "\n", r.describe())
                self.assertEqual(read_or_none(os.path.join(self.env.scenario, "reloads")), reloads)


if __name__ == "__main__":
    unittest.main()
