"""`karvo security keys`: the node key files under /var/lib/karvo (a fresh folder in the sandbox),
run as root over folders a node's own user could have planted links and FIFOs in."""

import json
import os
import re
import stat
import subprocess

from harness import KARVO, KarvoTestCase, require_sandbox
from test_keys import validator_node

BASE = "/var/lib/karvo"
RULE = "─" * 50
KINDS = ("account", "network", "validator", "prover")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()

# ossinet as the node software has it, each account a new one: the files of the n-th say "n".
OSSINET_COUNTING = r"""#!/bin/bash
n=$(cat "$COUNT" 2>/dev/null || echo 0)
case "$1 $2" in
    "account --help") echo "Usage: ossinet account <COMMAND>" ;;
    "account new") n=$((n + 1)); echo "$n" >"$COUNT"
                   for f in private.key public.key address; do printf '%s %s\n' "$f" "$n" >"$4/$f"; done ;;
    "validator keygen") printf 'validator.key %s\n' "$n" >"$4" ;;
    *) echo "unexpected: $*" >&2; exit 64 ;;
esac
"""


class KeysCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def host(self, path):
        """Where a path under /var/lib/karvo lies for the test."""
        return self.env.system_path(path)

    def key(self, node, kind, content=b"k", file_mode=0o600):
        path = self.host(f"{BASE}/{node}/keys/{kind}.key")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, file_mode)
        return path

    def keys(self, *args, umask=None, env=None):
        argv = [KARVO, "security", "keys", *args]
        if umask is not None:
            argv = ["/bin/sh", "-c", f'umask {umask:03o}; exec "$0" "$@"', *argv]
        # Log lines plain: they are part of what is asserted.
        return self.env.run_command(argv, sandbox=True, env={"NO_COLOR": "1", **(env or {})})

    def outside(self, name, content="untouched"):
        """A file outside the base that a planted link points at."""
        path = os.path.join(self.env.root, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, 0o644)
        return path


class Listing(KeysCase):
    def test_a_node_without_keys(self):
        r = self.keys("list", "node1")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"Keys for node 'node1'\n{RULE}\n" +
                         "".join(f"  ✗ {k}: not found\n" for k in KINDS))
        r = self.keys("list", "node1", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.json(), [{"key_type": k.capitalize(), "path": f"{BASE}/node1/keys/{k}.key", "exists": False,
                                     "size": 0, "modified": None, "permissions": 0, "permissions_secure": False}
                                    for k in KINDS])
        self.assertEqual(list(r.json()[0]), ["key_type", "path", "exists", "size", "modified", "permissions",
                                             "permissions_secure"])

    def test_links_and_a_fifo_are_judged_by_what_they_name(self):
        shared = self.outside("shared", "0123456789")
        self.key("node1", "validator", b"v" * 5, 0o644)
        os.symlink(shared, self.host(f"{BASE}/node1/keys/account.key"))
        os.mkfifo(self.host(f"{BASE}/node1/keys/network.key"), 0o600)
        os.chmod(self.host(f"{BASE}/node1/keys/network.key"), 0o600)
        os.utime(self.host(f"{BASE}/node1/keys/validator.key"), ns=(0, 1740838953_120000000))
        r = self.keys("list", "node1")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"Keys for node 'node1'\n{RULE}\n  ✓ account: insecure (644)\n  ✓ network: secure\n"
                                   "  ✓ validator: insecure (644)\n  ✗ prover: not found\n")
        listed = {k["key_type"]: k for k in self.keys("list", "node1", "--json").json()}
        self.assertEqual((listed["Account"]["size"], listed["Account"]["permissions"]), (10, 420))
        self.assertEqual(listed["Validator"]["modified"], "2025-03-01T14:22:33.120Z")
        self.assertEqual((listed["Network"]["exists"], listed["Network"]["permissions_secure"]), (True, True))

        r = self.keys("list", "node1", env={"CLICOLOR_FORCE": "1", "NO_COLOR": None})
        self.assertEqual(r.stdout.splitlines()[:3], ["\x1b[1mKeys for node 'node1'\x1b[0m", f"\x1b[2m{RULE}\x1b[0m",
                                                     "  ✓ \x1b[1maccount\x1b[0m: \x1b[31minsecure (644)\x1b[0m"])
        self.assertEqual(r.stdout.splitlines()[5], "  ✗ \x1b[1mprover\x1b[0m: \x1b[2mnot found\x1b[0m")

    def test_node_ids_that_would_leave_the_base_are_refused(self):
        for node in ("", "..", "../../etc", "/abs"):
            for args in (["list", node], ["backup", node], ["backups", node], ["rotate", node, "account"],
                         ["fix-permissions", node]):
                with self.subTest(args=args):
                    r = self.keys(*args)
                    self.assert_status(r, 1)
                    self.assertEqual(r.stdout, "")
                    self.assertTrue(r.stderr.startswith(f'Error: Configuration error: Invalid node ID "{node}"'),
                                    r.stderr)
        self.assertEqual(os.listdir(self.host(BASE)), [])


class Backups(KeysCase):
    def test_backup_copies_for_the_owner_only(self):
        self.key("validator-1", "account", b"a" * 64, 0o600)
        self.key("validator-1", "validator", b"v" * 101, 0o644)
        for umask in (0o022, 0o077):
            r = self.keys("backup", "validator-1", umask=umask)
            self.assert_status(r, 0)
            m = re.fullmatch(r"Keys backed up\n  Location: (/var/lib/karvo/key-backups/validator-1_\d{8}_\d{6}(-\d+)?)\n"
                             r"  Keys: account, validator\n  Size: 165 bytes\n", r.stdout)
            self.assertTrue(m, r.stdout)
            folder = self.host(m[1])
            self.assertEqual(r.stderr, f" INFO Backed up account key to {m[1]}/account.key\n"
                                       f" INFO Backed up validator key to {m[1]}/validator.key\n")
            self.assertEqual((mode(self.host(f"{BASE}/key-backups")), mode(folder)), (0o700, 0o700))
            self.assertEqual([mode(os.path.join(folder, n)) for n in ("account.key", "validator.key", "metadata.json")],
                             [0o600, 0o600, 0o600])
            meta = json.loads(read(os.path.join(folder, "metadata.json")))
            self.assertEqual(list(meta), ["keys", "node_id", "timestamp"])
            self.assertEqual((meta["keys"], meta["node_id"]), (["account", "validator"], "validator-1"))
            self.assertTrue(meta["timestamp"].endswith("+00:00"), meta)
        # Two backups, in the same second or not, each in a folder of its own.
        self.assertEqual(len(os.listdir(self.host(f"{BASE}/key-backups"))), 2)

    def test_a_backup_without_keys_and_one_with_a_fifo(self):
        r = self.keys("backup", "empty")
        self.assert_status(r, 0)
        self.assertRegex(r.stdout, r"\A(?s:.*)\n  Keys: \n  Size: 0 bytes\n\Z")
        self.key("n1", "account")
        os.mkfifo(self.host(f"{BASE}/n1/keys/network.key"))
        r = self.keys("backup", "n1")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.endswith("Error: Failed to backup network: not a regular file (a named pipe)\n"),
                        r.stderr)

    def test_a_backup_brings_its_account_back_whole(self):
        """A node's keys as `keys generate` writes them, backed up, then replaced by a second
        account: importing the backup brings back the first account, all four files of it, and
        keeps the second beside it."""
        keys = f"{BASE}/val-1/keys"
        env = {"PATH": validator_node(self.env, keys, OSSINET_COUNTING), "COUNT": os.path.join(self.env.root, "count")}

        def node_keys(*args):
            r = self.env.run_command([KARVO, "keys", *args], sandbox=True, env=env)
            self.assert_status(r, 0)

        names = ["address", "private.key", "public.key", "validator.key"]
        node_keys("generate", "val-1")
        r = self.keys("backup", "val-1")
        self.assert_status(r, 0)
        backup = re.search(r"Location: (\S+)\n", r.stdout)[1]
        self.assertEqual(sorted(os.listdir(self.host(backup))), sorted([*names, "metadata.json"]))
        self.assertIn(f"  Keys: account, validator\n  Size: {sum(len(f'{n} 1') + 1 for n in names)} bytes\n", r.stdout)
        for name in names:
            os.remove(self.host(f"{keys}/{name}"))
        node_keys("generate", "val-1")
        self.assertEqual(read(self.host(f"{keys}/address")), b"address 2\n")
        node_keys("import", "val-1", backup)
        held = {n: read(self.host(f"{keys}/{n}")) for n in sorted(os.listdir(self.host(keys)))}
        kept = {n.partition(".replaced-")[0]: held.pop(n) for n in list(held) if ".replaced-" in n}
        self.assertEqual(held, {n: f"{n} 1\n".encode() for n in names})
        self.assertEqual(kept, {n: f"{n} 2\n".encode() for n in names})

    def test_listing_newest_first(self):
        r = self.keys("backups", "val")
        self.assertEqual((r.status, r.stdout), (0, "No backups found\n"))
        r = self.keys("backups", "val", "--json")
        self.assertEqual((r.status, r.stdout), (0, "[]\n"))

        folder = self.host(f"{BASE}/key-backups")
        for name, meta in [("val_20250301_142233", {"keys": ["account"], "timestamp": "2025-03-01T14:22:33+02:00"}),
                           ("val_20250302_000000", {"keys": ["validator", "prover"], "timestamp": "2025-03-02T00:00:00Z"}),
                           ("val2_20250303_000000", {"keys": [], "timestamp": "2025-03-03T00:00:00Z"})]:
            os.makedirs(os.path.join(folder, name))
            with open(os.path.join(folder, name, "metadata.json"), "w") as f:
                json.dump(meta, f)
        with open(os.path.join(folder, "val_20250301_142233", "account.key"), "wb") as f:
            f.write(b"k" * 64)
        size = 64 + os.path.getsize(os.path.join(folder, "val_20250301_142233", "metadata.json"))
        r = self.keys("backups", "val")
        self.assert_status(r, 0)
        meta2 = os.path.getsize(os.path.join(folder, "val_20250302_000000", "metadata.json"))
        self.assertEqual(r.stdout, f"Key backups for 'val'\n{RULE}\n\n2025-03-02 00:00:00\n"
                                   f"  Path: {BASE}/key-backups/val_20250302_000000\n  Keys: validator, prover\n"
                                   f"  Size: {meta2} bytes\n\n2025-03-01 12:22:33\n"
                                   f"  Path: {BASE}/key-backups/val_20250301_142233\n  Keys: account\n"
                                   f"  Size: {size} bytes\n")
        r = self.keys("backups", "val", "--json")
        self.assertEqual(r.json()[1], {"timestamp": "2025-03-01T12:22:33Z",
                                       "path": f"{BASE}/key-backups/val_20250301_142233", "keys": ["Account"],
                                       "size": size, "encrypted": False})
        self.assertEqual([b["path"][-20:] for b in self.keys("backups", "val2", "--json").json()],
                         ["val2_20250303_000000"])


class Rotation(KeysCase):
    def test_rotate_marks_the_key_and_replaces_a_planted_marker(self):
        r = self.keys("rotate", "n1", "val")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Configuration error: Unknown key type: val\n")
        self.assertEqual(os.listdir(self.host(BASE)), [])

        victim = self.outside("passwd")
        os.makedirs(self.host(f"{BASE}/n1/keys"))
        marker = self.host(f"{BASE}/n1/keys/validator.key.rotation-pending")
        os.symlink(victim, marker)
        r = self.keys("rotate", "n1", "VALIDATOR", umask=0o077)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Key rotation initiated for validator key\nRestart the node to complete rotation.\n")
        backup = re.search(r"Created backup before rotation: (\S+)\n", r.stderr)[1]
        self.assertTrue(r.stderr.endswith(" WARN Key rotation for validator requested. Node must be restarted to "
                                          "complete rotation.\n"), r.stderr)
        self.assertFalse(os.path.islink(marker))
        self.assertRegex(read(marker).decode(), rf"\AKey rotation requested at \d{{4}}-\d\d-\d\dT[0-9:.]+\+00:00\n"
                                                rf"Original key backed up to: {re.escape(backup)}\n\Z")
        self.assertEqual((read(victim), mode(victim)), (b"untouched", 0o644))
        self.assertEqual(mode(marker), 0o644)

        # A key whose folder does not exist yet: the folder is made 0700.
        r = self.keys("rotate", "fresh", "prover", umask=0o022)
        self.assert_status(r, 0)
        self.assertEqual((mode(self.host(f"{BASE}/fresh")), mode(self.host(f"{BASE}/fresh/keys"))), (0o700, 0o700))
        self.assertTrue(os.path.exists(self.host(f"{BASE}/fresh/keys/prover.key.rotation-pending")))

    def test_fix_permissions_narrows_regular_files_only(self):
        r = self.keys("fix-permissions", "n1")
        self.assertEqual((r.status, r.stdout), (0, "All key permissions are already secure\n"))
        self.key("n1", "account", file_mode=0o640)
        self.key("n1", "network", file_mode=0o400)
        self.key("n1", "prover", file_mode=0o644)
        r = self.keys("fix-permissions", "n1")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Fixed permissions:\n  account: 640 → 600\n  prover: 644 → 600\n")
        self.assertEqual(r.stderr, " INFO Fixed permissions for account key: 640 -> 600\n"
                                   " INFO Fixed permissions for prover key: 644 -> 600\n")
        self.assertEqual([mode(self.host(f"{BASE}/n1/keys/{k}.key")) for k in ("account", "network", "prover")],
                         [0o600, 0o400, 0o600])

        # account.key -> /etc/passwd, planted by the node's user: root's repair must not chmod it.
        victim = self.outside("passwd")
        os.remove(self.host(f"{BASE}/n1/keys/account.key"))
        os.symlink(victim, self.host(f"{BASE}/n1/keys/account.key"))
        r = self.keys("fix-permissions", "n1")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: {BASE}/n1/keys/account.key is not a regular file\n")
        self.assertEqual(mode(victim), 0o644)

    def test_a_key_whose_mode_cannot_be_set_is_named(self):
        """The repair goes over several key files: the one whose mode cannot be set (immutable,
        chattr +i) is named; the repair made before it stays."""
        self.key("n1", "account", file_mode=0o640)
        prover = self.key("n1", "prover", file_mode=0o644)
        if subprocess.run(["chattr", "+i", prover], capture_output=True).returncode != 0:
            self.skipTest("no immutable files here")
        self.addCleanup(subprocess.run, ["chattr", "-i", prover], capture_output=True)
        r = self.keys("fix-permissions", "n1")
        self.assert_status(r, 1)
        cause = "Operation not permitted (os error 1)"
        self.assertTrue(r.stderr.endswith(f"Error: Failed to set permissions of {BASE}/n1/keys/prover.key: IO error: "
                                          f"{cause}\n\nCaused by:\n    {cause}\n"), r.stderr)
        self.assertEqual([mode(self.host(f"{BASE}/n1/keys/{k}.key")) for k in ("account", "prover")], [0o600, 0o644])


class WithoutRoot(KeysCase):
    def test_an_unreadable_keys_folder_is_not_a_missing_one(self):
        self.key("node1", "account", file_mode=0o644)
        os.chmod(self.host(f"{BASE}/node1/keys"), 0o700)
        nobody = {"KARVO_FAKE_LOG": None, "KARVO_FAKE_SCENARIO": None, "NO_COLOR": "1"}
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KARVO]
        r = self.env.run_command([*as_nobody, "security", "keys", "list", "node1"], sandbox=True, env=nobody, cwd="/")
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("", "Error: Failed to read key metadata: Permission denied (os error 13)\n"))
        # The audit and the quick check of such a host: test_security_audit's WithoutRoot.


class Links(KeysCase):
    def test_a_link_of_the_service_user_takes_no_write_elsewhere(self):
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "account.key"), "w") as f:
            f.write("k")
        os.chmod(os.path.join(elsewhere, "account.key"), 0o644)
        os.makedirs(self.host(f"{BASE}/node2"))
        link = self.host(f"{BASE}/node2/keys")
        os.symlink(elsewhere, link)
        os.lchown(link, 65534, 65534)
        for args in (["rotate", "node2", "account"], ["fix-permissions", "node2"], ["backup", "node2"]):
            with self.subTest(args=args):
                r = self.keys(*args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr),
                                 ("", f"Error: {BASE}/node2/keys is a symbolic link owned by another user\n"))
        self.assertEqual((os.listdir(elsewhere), mode(os.path.join(elsewhere, "account.key"))), (["account.key"], 0o644))
        self.assertEqual(sorted(os.listdir(self.host(BASE))), ["node2"])

        # The operator's own link is followed.
        os.lchown(link, 0, 0)
        r = self.keys("fix-permissions", "node2")
        self.assertEqual((r.status, r.stdout), (0, "Fixed permissions:\n  account: 644 → 600\n"))

    def test_a_file_at_key_backups(self):
        self.key("n1", "account")
        with open(self.host(f"{BASE}/key-backups"), "w") as f:
            f.write("not a folder")
        r = self.keys("backup", "n1")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Failed to create backup: Not a directory (os error 20)\n")


class NodeUserLinks(KeysCase):
    def test_each_link_of_a_chain_is_judged(self):
        # Root's node2 -> data/node2, where the node's user put its own link to outside.
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "keys"))
        victim = os.path.join(elsewhere, "keys", "account.key")
        with open(victim, "w") as f:
            f.write("k")
        os.chmod(victim, 0o644)
        os.makedirs(self.host(f"{BASE}/data"))
        os.symlink("data/node2", self.host(f"{BASE}/node2"))
        os.symlink(elsewhere, self.host(f"{BASE}/data/node2"))
        os.lchown(self.host(f"{BASE}/data/node2"), 65534, 65534)
        for args in (["rotate", "node2", "account"], ["fix-permissions", "node2"], ["backup", "node2"]):
            with self.subTest(args=args):
                r = self.keys(*args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr),
                                 ("", f"Error: {BASE}/data/node2 is a symbolic link owned by another user\n"))
        self.assertEqual((os.listdir(os.path.join(elsewhere, "keys")), mode(victim)), (["account.key"], 0o644))
        self.assertFalse(os.path.exists(self.host(f"{BASE}/key-backups")))
        r = self.env.run_command([KARVO, "security", "audit", "--json"], sandbox=True)
        advice = [f["remediation"] for f in r.json()["findings"] if f["id"].startswith("KEY-")]
        self.assertEqual(advice, [f"Fix with: replace the link {BASE}/data/node2 by the folder itself, "
                                  f"then chmod 600 {BASE}/node2/keys/account.key"])

    def test_a_backup_folder_of_the_node_user_is_refused(self):
        self.key("n1", "account")
        backups = self.host(f"{BASE}/key-backups")
        earlier = os.path.join(backups, ".n1_20250101_000000.AAAAAA")
        os.makedirs(earlier)
        os.utime(earlier, (1000, 1000))
        os.chown(backups, 65534, 65534)
        for args in (["backup", "n1"], ["rotate", "n1", "account"]):
            with self.subTest(args=args):
                r = self.keys(*args)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: {BASE}/key-backups is a folder owned by another user\n")
        self.assertEqual(os.listdir(backups), [".n1_20250101_000000.AAAAAA"])
        self.assertFalse(os.path.exists(self.host(f"{BASE}/n1/keys/account.key.rotation-pending")))

    def test_no_status_or_listing_through_a_link_of_the_node_user(self):
        # At a key's name, aimed at a root file: neither listed nor repaired through.
        victim = self.outside("passwd")
        keys = self.host(f"{BASE}/n1/keys")
        os.makedirs(keys)
        os.chown(keys, 65534, 65534)
        os.symlink(victim, os.path.join(keys, "account.key"))
        os.lchown(os.path.join(keys, "account.key"), 65534, 65534)
        refusal = f"{BASE}/n1/keys/account.key is a symbolic link owned by another user"
        for args in (["list", "n1"], ["list", "n1", "--json"], ["fix-permissions", "n1"]):
            with self.subTest(args=args):
                r = self.keys(*args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", f"Error: {refusal}\n"))
        self.assertEqual(mode(victim), 0o644)

        # At key-backups, aimed at a folder of backups elsewhere: not listed through; root's own link is.
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "n1_20250301_000000"))
        with open(os.path.join(elsewhere, "n1_20250301_000000", "metadata.json"), "w") as f:
            json.dump({"keys": ["account"], "timestamp": "2025-03-01T00:00:00Z"}, f)
        link = self.host(f"{BASE}/key-backups")
        os.symlink(elsewhere, link)
        os.lchown(link, 65534, 65534)
        r = self.keys("backups", "n1")
        self.assert_status(r, 1)
        self.assertEqual((r.stdout, r.stderr), ("", f"Error: {BASE}/key-backups is a symbolic link owned by another user\n"))
        os.lchown(link, 0, 0)
        r = self.keys("backups", "n1", "--json")
        self.assert_status(r, 0)
        self.assertEqual([b["path"] for b in r.json()], [f"{BASE}/key-backups/n1_20250301_000000"])
