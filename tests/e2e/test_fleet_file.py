"""The fleet file commands end to end in a scratch HOME: init, add, remove and list, their texts, the
bytes they write, the file modes, and the failures that leave the file as it was.
"""

import json
import os
import shutil
import stat
import tempfile

from harness import KARVO, KarvoTestCase

RULE = "\u2500" * 80
HEADER = f"{'ID':<20} {'HOST':<30} {'PORT':>6} {'ROLE':<10} {'ENABLED':<10}"


def ssh_and_update(key_path, port=22):
    return (f"\n[ssh]\nport = {port}\nuser = \"karvo\"\nkey_path = \"{key_path}\"\ntimeout_secs = 30\n",
            "\n[rolling_update]\nbatch_size = 1\nbatch_delay_secs = 60\nhealth_check_timeout_secs = 120\n"
            "health_check_retries = 3\nabort_on_failure = true\n")


class FleetFileCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.fleet = os.path.join(self.env.config_home, "karvo", "fleet.toml")
        self.key_path = os.path.join(self.env.home, ".ssh", "id_ed25519")

    def fleet_bytes(self, path=None):
        with open(path or self.fleet, "rb") as f:
            return f.read()

    def put(self, text, path=None):
        path = path or self.fleet
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def expected_file(self, name, nodes):
        """The canonical document: `nodes` are the [[nodes]] bodies."""
        ssh, update = ssh_and_update(self.key_path)
        head = f'name = "{name}"\n' + ("nodes = []\n" if not nodes else "")
        return (head + ssh + "".join(f"\n[[nodes]]\n{body}" for body in nodes) + update).encode()

    def assert_fails(self, result, message, whole_line=True):
        """Status 1, nothing on standard output, and the error report starting with `message` (the
        whole first line, unless whole_line is False)."""
        self.assert_status(result, 1)
        self.assertEqual(result.stdout, "")
        expected = f"Error: {message}" + ("\n" if whole_line else "")
        self.assertTrue(result.stderr.startswith(expected), result.describe())


class Init(FleetFileCase):
    def test_init_twice(self):
        r = self.env.run("fleet", "init")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"Created fleet configuration at: {self.fleet}\n\n"
                                   "Edit the file to add your nodes, then use:\n"
                                   "  karvo fleet ping    # Check connectivity\n"
                                   "  karvo fleet status  # View fleet status\n")
        example = self.expected_file("my-fleet", [
            'id = "node-01"\nhost = "192.168.1.10"\nrole = "validator"\ntags = []\nenabled = true\n',
            'id = "node-02"\nhost = "192.168.1.11"\nrole = "prover"\ntags = []\nenabled = true\n'])
        self.assertEqual(self.fleet_bytes(), example)

        again = self.env.run("fleet", "init")
        self.assert_fails(again, f"Configuration error: Configuration already exists at {self.fleet}")
        self.assertEqual(self.fleet_bytes(), example)

    def test_init_output_into_new_folders(self):
        r = self.env.run("fleet", "init", "-o", "new/deeper/fleet.toml")
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.startswith("Created fleet configuration at: new/deeper/fleet.toml\n"))
        self.assertTrue(os.path.isfile(os.path.join(self.env.home, "new", "deeper", "fleet.toml")))
        self.assertFalse(os.path.exists(self.fleet))

    def test_modes_follow_the_umask_and_an_existing_file_keeps_its_own(self):
        for umask, mode in ((0o022, 0o644), (0o077, 0o600)):
            with self.subTest(umask=oct(umask)):
                target = os.path.join(self.env.root, f"u{umask:o}", "fleet.toml")
                r = self.env.run_command(["/bin/sh", "-c", f'umask {umask:o}; exec "$0" "$@"', KARVO,
                                          "fleet", "init", "-o", target])
                self.assert_status(r, 0)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), mode)
        target = os.path.join(self.env.root, "u22", "fleet.toml")
        os.chmod(target, 0o640)
        self.assert_status(self.env.run("fleet", "add", "n9", "h9", "-c", target), 0)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)

    def test_a_home_that_is_not_utf8_writes_nothing(self):
        home = os.fsencode(self.env.home) + b"/\xff"
        r = self.env.run("fleet", "init", env={"HOME": home})
        self.assert_fails(r, "TOML serialization error: path contains invalid UTF-8 characters")
        self.assertFalse(os.path.exists(os.path.dirname(self.fleet)))


class AddRemoveList(FleetFileCase):
    def test_list_without_a_file(self):
        r = self.env.run("fleet", "list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"Fleet: default\n\n{HEADER}\n{RULE}\n")
        self.assertEqual(len(HEADER), 80)
        r = self.env.run("fleet", "list", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "[]\n")
        self.assertFalse(os.path.exists(self.fleet))

    def test_add_remove_and_list(self):
        r = self.env.run("fleet", "add", "alpha", "10.0.0.1")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Added node 'alpha' to fleet\n")
        self.assertEqual(self.fleet_bytes(), self.expected_file(
            "default", ['id = "alpha"\nhost = "10.0.0.1"\ntags = []\nenabled = true\n']))

        long_host = "a-very-long-host-name.region-1.example.org"
        host_o = "h\u00f6st"  # fewer characters than bytes
        for argv in (["beta", long_host, "-p", "2222", "-u", "root", "-r", "prover"],
                     ["Alpha", host_o, "--role", "any text at all", "--port", "0"]):
            self.assert_status(self.env.run("fleet", "add", *argv), 0)

        dup = self.env.run("fleet", "add", "alpha", "10.9.9.9", "-p", "1")
        before = self.fleet_bytes()
        self.assert_fails(dup, "Configuration error: Node 'alpha' already exists")
        self.assertEqual(self.fleet_bytes(), before)

        r = self.env.run("fleet", "list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines(), [
            "Fleet: default", "", HEADER, RULE,
            f"{'alpha':<20} {'10.0.0.1':<30} {'22':>6} {'-':<10} {'yes':<10}",
            f"{'beta':<20} {long_host} {'2222':>6} {'prover':<10} {'yes':<10}",
            f"{'Alpha':<20} {host_o:<30} {'0':>6} {'any text at all'} {'yes':<10}",
        ])

        r = self.env.run("fleet", "list", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.json(), [
            {"id": "alpha", "host": "10.0.0.1", "port": None, "user": None, "key_path": None, "role": None,
             "tags": [], "enabled": True},
            {"id": "beta", "host": long_host, "port": 2222, "user": "root", "key_path": None, "role": "prover",
             "tags": [], "enabled": True},
            {"id": "Alpha", "host": host_o, "port": 0, "user": None, "key_path": None,
             "role": "any text at all", "tags": [], "enabled": True},
        ])
        self.assertEqual(list(json.loads(r.stdout, object_pairs_hook=lambda kv: kv)[0]),
                         [("id", "alpha"), ("host", "10.0.0.1"), ("port", None), ("user", None),
                          ("key_path", None), ("role", None), ("tags", []), ("enabled", True)])

        r = self.env.run("fleet", "remove", "beta")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Removed node 'beta' from fleet\n")
        self.assertEqual([n["id"] for n in self.env.run("fleet", "list", "--json").json()], ["alpha", "Alpha"])

        before = self.fleet_bytes()
        self.assert_fails(self.env.run("fleet", "remove", "beta"), "Configuration error: Node 'beta' not found")
        self.assertEqual(self.fleet_bytes(), before)

    def test_list_shows_disabled_nodes_and_the_ssh_port(self):
        self.put('name = "prod"\n[ssh]\nport = 2200\n[[nodes]]\nid = "a"\nhost = "h"\nenabled = false\n'
                 'tags = ["x", "y"]\n[[nodes]]\nid = "b"\nhost = "h2"\nport = 22\n')
        r = self.env.run("fleet", "list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines()[0], "Fleet: prod")
        self.assertEqual(r.stdout.splitlines()[4:], [
            f"{'a':<20} {'h':<30} {'2200':>6} {'-':<10} {'no':<10}",
            f"{'b':<20} {'h2':<30} {'22':>6} {'-':<10} {'yes':<10}",
        ])
        self.assertEqual(self.env.run("fleet", "list", "--json").json()[0]["port"], None)

    def test_a_named_file_must_exist(self):
        missing = os.path.join(self.env.home, "nowhere.toml")
        io = "IO error: No such file or directory (os error 2)"
        self.assert_fails(self.env.run("fleet", "list", "--config", missing), io)
        self.assert_fails(self.env.run("fleet", "remove", "a", "-c", missing), io)
        self.assert_fails(self.env.run("fleet", "remove", "a"), io)
        self.assertFalse(os.path.exists(missing))
        # add creates a missing file, folders and all.
        target = os.path.join(self.env.home, "new", "f.toml")
        self.assert_status(self.env.run("fleet", "add", "a", "h", "-c", target), 0)
        self.assertIn(b'id = "a"', self.fleet_bytes(target))

    def test_files_that_do_not_read(self):
        cases = [
            (b'name = "x"\nname = "y"\n', "TOML parse error: TOML parse error at line 2"),
            (b'[[nodes]]\nid = "a"\n', "TOML parse error: TOML parse error at line 1"),
            (b'\xff\xfe', "IO error: stream did not contain valid UTF-8"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                self.put(content)
                for argv in (["list"], ["add", "n", "h"], ["remove", "a"]):
                    r = self.env.run("fleet", *argv)
                    self.assert_fails(r, message, whole_line=False)
                    self.assertEqual(self.fleet_bytes(), content)

    def test_bom_and_unknown_keys(self):
        self.put('\ufeffname = "b"\nextra = 1\n[ssh]\nwhat = "x"\n[[nodes]]\nid = "a"\nhost = "h"\nmore = []\n')
        self.assert_status(self.env.run("fleet", "add", "c", "h3"), 0)
        self.assertEqual(self.fleet_bytes(), self.expected_file("b", [
            'id = "a"\nhost = "h"\ntags = []\nenabled = true\n', 'id = "c"\nhost = "h3"\ntags = []\nenabled = true\n']))


class Unsearchable(FleetFileCase):
    def test_a_folder_that_cannot_be_searched_is_no_empty_fleet(self):
        if os.getuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to drop to another user with setpriv")
        top = tempfile.mkdtemp(prefix="karvo-fleet-perm-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        config_home = os.path.join(top, "cfg")
        locked = os.path.join(config_home, "karvo")
        os.makedirs(locked)
        os.chmod(config_home, 0o755)
        with open(os.path.join(locked, "fleet.toml"), "w", encoding="utf-8") as f:
            f.write('name = "x"\n')
        os.chmod(locked, 0o700)  # root's; the user below cannot search it
        env = {"HOME": top, "XDG_CONFIG_HOME": config_home}
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KARVO, "fleet"]
        for argv in (["list"], ["add", "n", "h"], ["init"]):
            with self.subTest(argv):
                r = self.env.run_command(as_nobody + argv, env=env, cwd=top)
                self.assert_fails(r, "IO error: Permission denied (os error 13)")
