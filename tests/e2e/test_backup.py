"""Backups: the metadata file against Python's json module, age encryption both ways against Debian's
`age` and `age-keygen`, the key pair of `backup generate-key`, the commands `list`, `preview` and
`delete`, and the store on a full disk.

A small driver runs the library's file encryption, the store and the metadata writer on their own;
records for the listing commands are written here with Python's json module. Creation and
verification are test_backup_create's.
"""

import hashlib
import json
import os
import unittest

from harness import KARVO, MOUNTS_SH, KarvoTestCase, require_sandbox

DRIVER = os.environ.get("KARVO_BACKUP_DRIVER") or os.path.join(
    os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "backup_driver")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "backup")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
CHUNK = 65536


def record(id, node="n1", type="full", created="2026-12-15T10:15:00Z", size=1, encrypted=False, files=None,
           parent=None, checksum="0" * 64):
    """A record as the metadata file holds it, written by Python's json module."""
    return json.dumps({"id": id, "backup_type": type, "node_id": node, "created_at": created, "size_bytes": size,
                       "encrypted": encrypted, "compressed": True, "checksum": checksum, "parent_id": parent,
                       "files": files if files is not None else [f"{node}/data"]}, indent=2, ensure_ascii=False)


class BackupCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.env.home, ".ossinet", "backups")

    def put_record(self, id, name=None, **fields):
        path = os.path.join(self.dest, name or f"{id}.meta.json")
        os.makedirs(self.dest, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(record(id, **fields))
        return path

    def driver(self, *args, **kwargs):
        return self.env.run_command([DRIVER, *args], **kwargs)

    def keys(self, where="keys"):
        """A key pair made by `backup generate-key -o`; returns (backup.key, backup.pub)."""
        d = os.path.join(self.env.root, where)
        r = self.env.run("backup", "generate-key", "-o", d)
        self.assert_status(r, 0)
        return os.path.join(d, "backup.key"), os.path.join(d, "backup.pub")

    def file(self, name, data):
        path = os.path.join(self.env.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_ok(self, argv, **kwargs):
        r = self.env.run_command(argv, **kwargs)
        self.assert_status(r, 0)
        return r


class MetadataFile(BackupCase):
    def write_meta(self, id="n1-full-20261215-101500", nanos="1797329700000000000", files=(), parent="-"):
        r = self.driver("write-meta", id, "full", "n1", nanos, "18446744073709551615", "true", "true", "ab" * 32,
                        parent, *files)
        self.assert_status(r, 0)
        return r.stdout_bytes

    def oracle(self, created, files, id="n1-full-20261215-101500", parent=None):
        return json.dumps({"id": id, "backup_type": "full", "node_id": "n1", "created_at": created,
                           "size_bytes": 18446744073709551615, "encrypted": True, "compressed": True,
                           "checksum": "ab" * 32, "parent_id": parent, "files": files},
                          indent=2, ensure_ascii=False).encode()

    def test_layout_matches_the_json_module(self):
        odd = "tab\there \"quoted\" back\\slash \x01\x1f\x7f ünïcødé €𝄞"
        cases = [
            ("no files", [], [], "1797329700000000000", "2026-12-15T10:15:00Z"),
            ("half a second", ["n1/a"], ["n1/a"], "1797329700500000000", "2026-12-15T10:15:00.500Z"),
            ("microseconds", ["n1/a", "n1/b"], ["n1/a", "n1/b"], "1797329700123456000", "2026-12-15T10:15:00.123456Z"),
            ("nanoseconds", [odd], [odd], "1797329700123456789", "2026-12-15T10:15:00.123456789Z"),
        ]
        for name, given, expected, nanos, created in cases:
            with self.subTest(name):
                self.assertEqual(self.write_meta(nanos=nanos, files=given), self.oracle(created, expected))
        with self.subTest("an invalid byte"):
            got = self.write_meta(files=[os.fsencode("n1/\udcffname")])
            self.assertEqual(got, self.oracle("2026-12-15T10:15:00Z", ["n1/\ufffdname"]))
        with self.subTest("a parent"):
            self.assertEqual(self.write_meta(parent="p-1"), self.oracle("2026-12-15T10:15:00Z", [], parent="p-1"))


class AgePeer(BackupCase):
    """karvo's age files opened by Debian's age, and age's opened by karvo."""

    SIZES = (0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK)

    def test_both_ways_around_chunk_boundaries(self):
        key, pub = self.keys()
        for n in self.SIZES:
            with self.subTest(bytes=n):
                plain = self.file(f"plain-{n}", os.urandom(n))
                mine = os.path.join(self.env.root, f"karvo-{n}.age")
                self.run_ok([DRIVER, "encrypt", plain, mine, pub])
                chunks = max(1, -(-n // CHUNK))
                with open(mine, "rb") as f:
                    data = f.read()
                header = data.index(b"\n--- ") + 1
                header = data.index(b"\n", header) + 1
                self.assertEqual(len(data), header + 16 + n + 16 * chunks)
                r = self.run_ok(["age", "-d", "-i", key, mine])
                with open(plain, "rb") as f:
                    self.assertEqual(r.stdout_bytes, f.read())

                theirs = os.path.join(self.env.root, f"age-{n}.age")
                self.run_ok(["age", "-R", pub, "-o", theirs, plain])
                out = os.path.join(self.env.root, f"out-{n}")
                self.run_ok([DRIVER, "decrypt", theirs, out, key])
                self.assertTrue(filecmp(out, plain))
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)

    def test_age_keygen_keys(self):
        key, pub = self.keys()
        r = self.run_ok(["age-keygen", "-y", key])
        with open(pub, encoding="utf-8") as f:
            self.assertEqual(r.stdout, f.read().splitlines()[1] + "\n")

        ident = os.path.join(self.env.root, "keygen.txt")
        self.run_ok(["age-keygen", "-o", ident])
        recipient = self.run_ok(["age-keygen", "-y", ident]).stdout.strip()
        plain = self.file("plain", b"for the keygen pair\n")
        theirs = os.path.join(self.env.root, "to-keygen.age")
        self.run_ok(["age", "-r", recipient, "-o", theirs, plain])
        out = os.path.join(self.env.root, "out")
        self.run_ok([DRIVER, "decrypt", theirs, out, ident])
        self.assertTrue(filecmp(out, plain))
        # age-keygen's identity file, which has its recipient only in a comment, holds no recipient.
        r = self.driver("encrypt", plain, os.path.join(self.env.root, "x.age"), ident)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "ERROR: Backup: Backup error: No valid age public key found in key file\n")

    def test_files_karvo_refuses(self):
        key, pub = self.keys()
        other_key, _ = self.keys("other")
        plain = self.file("plain", os.urandom(2 * CHUNK + 100))
        good = os.path.join(self.env.root, "good.age")
        self.run_ok(["age", "-R", pub, "-o", good, plain])
        with open(good, "rb") as f:
            data = f.read()
        header_end = data.index(b"\n", data.index(b"\n--- ") + 1) + 1
        share = data.index(b"-> X25519 ") + 12
        armoured = os.path.join(self.env.root, "armoured.age")
        self.run_ok(["age", "-a", "-R", pub, "-o", armoured, plain])
        payload = header_end + 16
        sealed = CHUNK + 16

        def flip(at):
            b = bytearray(data)
            b[at] = ord("A") if b[at] != ord("A") else ord("B")
            return bytes(b)

        def bit(at):
            b = bytearray(data)
            b[at] ^= 1
            return bytes(b)

        def path(name, content):
            return self.file(name, content) if isinstance(content, bytes) else content

        cases = [
            ("another key", good, other_key, "Backup error: Failed to decrypt: No matching keys found"),
            ("not age", b"plain text\n", key, "Backup error: Failed to read encrypted file: Header is invalid"),
            ("armoured", armoured, key, "Backup error: Failed to read encrypted file: Header is invalid"),
            ("passphrase", os.path.join(FIXTURES, "passphrase.age"), key, "Backup error: Unexpected encryption format"),
            ("header byte", flip(share), key, "Backup error: Failed to decrypt: No matching keys found"),
            ("MAC byte", flip(header_end - 5), key, "Backup error: Failed to decrypt: Header MAC is invalid"),
            ("payload byte", bit(payload + sealed + 7), key, "IO error: age payload chunk 1 failed authentication"),
            ("cut at a chunk boundary", data[:payload + 2 * sealed], key,
             "IO error: age payload is truncated: it ends without its last chunk"),
            ("cut inside a chunk", data[:payload + sealed + 1000], key, "IO error: age payload chunk 1 failed authentication"),
            ("bytes appended", data + b"\0", key, "IO error: age payload chunk 2 failed authentication"),
            ("public key as identity", good, pub, "Backup error: No valid age secret key found in key file"),
        ]
        for i, (name, content, identity, error) in enumerate(cases):
            with self.subTest(name):
                out = os.path.join(self.env.root, f"refused-{i}")
                r = self.driver("decrypt", path(f"in-{i}", content), out, identity)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.split(": ", 2)[2], error + "\n")
                self.assertFalse(os.path.exists(out), "a refused file leaves no output")


def filecmp(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


class GenerateKey(BackupCase):
    BLOCK = ("Encryption keypair generated:\n  Secret key: {d}/backup.key\n  Public key: {d}/backup.pub\n\n"
             "IMPORTANT: Store the secret key securely. You need it to decrypt backups.\n")

    def test_default_directory_under_umask_000(self):
        r = self.env.run_command(["sh", "-c", 'umask 000 && exec "$0" backup generate-key', KARVO], env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        d = os.path.join(self.env.home, ".karvo", "backup-keys")
        self.assertEqual(r.stdout, self.BLOCK.format(d=d))
        self.assertEqual(r.stderr, f" INFO Generated encryption keypair\n INFO   Secret key: {d}/backup.key\n"
                                   f" INFO   Public key: {d}/backup.pub\n")
        self.assertEqual(os.stat(f"{d}/backup.key").st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(f"{d}/backup.pub").st_mode & 0o777, 0o666)
        with open(f"{d}/backup.key", encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "# Karvo backup encryption key")
        self.assertTrue(lines[1].startswith("# Public key: age1"))
        self.assertTrue(lines[2].startswith("AGE-SECRET-KEY-1"))
        self.assertEqual(lines[3:], [""])
        for secret in (lines[2], lines[2].lower()):
            self.assertNotIn(secret, r.stdout + r.stderr)

    def test_output_directory_is_made_with_its_parents(self):
        d = os.path.join(self.env.root, "new", "nested", "keys")
        r = self.env.run("backup", "generate-key", "-o", d, env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, self.BLOCK.format(d=d))
        self.assertEqual(sorted(os.listdir(d)), ["backup.key", "backup.pub"])
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))

    def test_a_broken_configuration_stops_it_before_anything_is_made(self):
        self.env.write(".karvo/config.toml", "[general\n")
        r = self.env.run("backup", "generate-key")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("Error: TOML parse error: "), r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.env.home, ".karvo")), ["config.toml"])
        # With -o the configuration is not read.
        self.assert_status(self.env.run("backup", "generate-key", "-o", "keys"), 0)

    def test_an_existing_key_is_never_replaced(self):
        d = os.path.join(self.env.root, "keys")
        self.assert_status(self.env.run("backup", "generate-key", "-o", d), 0)
        with open(os.path.join(d, "backup.key"), "rb") as f:
            before = f.read()
        r = self.env.run("backup", "generate-key", "-o", d)
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"Error: Backup error: Key file {d}/backup.key already exists; move it away to "
                                   f"generate a new key pair\n")
        with open(os.path.join(d, "backup.key"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_key_directory_that_cannot_be_made(self):
        blocker = self.file("blocker", b"")
        r = self.env.run("backup", "generate-key", "-o", blocker)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Backup error: Failed to create key directory: Not a directory (os error 20)\n")

    def test_a_key_file_that_cannot_be_made_leaves_no_half_pair(self):
        """With inodes for the secret key alone (a tmpfs of two: its root and one file) the public
        key cannot be made: the operating system's error as it stands, and the secret key does not
        stay without it. With a third inode both are made."""
        require_sandbox()
        d = os.path.join(self.env.root, "keys")
        os.makedirs(d)
        for inodes, status in ((2, 1), (3, 0)):
            with self.subTest(inodes=inodes):
                # What the tmpfs holds afterwards, listed before it goes.
                listed = ["sh", "-c", '"$@"; s=$?; ls -A -- "$0"; exit $s', d, KARVO, "backup", "generate-key", "-o", d]
                r = self.env.run_command([MOUNTS_SH, "--tmpfs", d, "--tmpfs-inodes", str(inodes), "--", *listed],
                                         env={"NO_COLOR": "1"})
                self.assert_status(r, status)
                if status == 0:
                    self.assertTrue(r.stdout.endswith("backup.key\nbackup.pub\n"), r.stdout)
                    continue
                self.assertEqual(r.stdout, "")
                cause = "No space left on device (os error 28)"
                self.assertEqual(r.stderr, f"Error: IO error: {cause}\n\nCaused by:\n    {cause}\n")
        self.assertEqual(os.listdir(d), [])


class Listing(BackupCase):
    LONG_ID = "node-with-a-rather-long-name-keys-202612"  # 40 characters

    def put_golden_set(self):
        self.put_record("n1-full-20261215-101500", size=1023, created="2026-12-15T10:15:00Z")
        self.put_record("n1-config-20261214-090000", type="config", size=1024, created="2026-12-14T09:00:00.5Z")
        self.put_record(self.LONG_ID, node="node-with-a-rather-long-name", type="keys", size=1536,
                        created="2026-12-12T08:30:00+01:00")
        self.put_record("n2-full-20261211-000000", node="n2", size=1048575, created="2026-12-11T00:00:00Z")
        self.put_record("n1-incremental-20261210-000000", type="incremental", size=1048576,
                        created="2026-12-10T00:00:00.123456789Z")
        self.put_record("n1-full-20261209-000000", size=2199023255552, created="2026-12-09T23:59:59Z")

    def test_table_in_utc_newest_first(self):
        self.assertEqual(len(self.LONG_ID), 40)
        self.put_golden_set()
        rule = "\u2500" * 80
        expected = (
            "Available backups:\n"
            "ID                                           Type       Size              Created\n"
            f"{rule}\n"
            "n1-full-20261215-101500                      Full     1023 B  2026-12-15 10:15:00\n"
            "n1-config-20261214-090000                  Config     1.0 KB  2026-12-14 09:00:00\n"
            "node-with-a-rather-long-name-keys-202612         Keys     1.5 KB  2026-12-12 07:30:00\n"
            "n2-full-20261211-000000                      Full  1024.0 KB  2026-12-11 00:00:00\n"
            "n1-incremental-20261210-000000        Incremental     1.0 MB  2026-12-10 00:00:00\n"
            "n1-full-20261209-000000                      Full  2048.0 GB  2026-12-09 23:59:59\n")
        for tz in ("<+14>-14", "America/Los_Angeles", None):
            with self.subTest(tz=tz):
                r = self.env.run("backup", "list", env={"TZ": tz})
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (expected, ""))
        r = self.env.run("backup", "list", "-n", "n2")
        self.assertEqual(r.stdout.splitlines()[3:], ["n2-full-20261211-000000                      Full  1024.0 KB  "
                                                     "2026-12-11 00:00:00"])
        self.assertEqual(self.env.run("backup", "list", "--node", "nobody-here").stdout, "No backups found.\n")

    def test_empty_missing_and_broken(self):
        r = self.env.run("backup", "list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "No backups found.\n")
        self.put_record("good-1", created="2026-12-15T10:15:00Z")
        bad = self.put_record("bad", name="bad.meta.json")
        with open(bad, "w") as f:
            f.write(record("bad").replace('"full"', '"Full"'))
        os.makedirs(os.path.join(self.dest, "dir.meta.json"))
        with open(os.path.join(self.dest, "good-1.tar.gz"), "w") as f:
            f.write("not a record")
        r = self.env.run("backup", "list", env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.splitlines()[3:], ["good-1                                       Full        1 B  "
                                                     "2026-12-15 10:15:00"])
        self.assertEqual(sorted(r.stderr.splitlines()), [
            f" WARN Failed to parse metadata file {self.dest}/bad.meta.json: unknown variant `Full`, expected one of "
            "`full`, `incremental`, `config`, `keys` at line 3 column 18",
            f" WARN Failed to parse metadata file {self.dest}/dir.meta.json: Is a directory (os error 21)"])
        # The warning carries the destinations target.
        r = self.env.run("backup", "list", env={"KARVO_LOG": "karvo_backup::destinations=off"})
        self.assertEqual(r.stderr, "")

    def test_a_record_damaged_past_its_summary_is_listed_and_read_whole_by_the_others(self):
        """The listing reads each record up to its file list; preview, verify and restore read it
        whole, by its own name first, and say what is wrong past the summary; so does the verification
        of every backup, which counted it as passed (its archive is whole)."""
        archive = b"the archive\n"
        path = self.put_record("n1-full-20261215-101500", files=[f"n1/db/{i:06d}.sst" for i in range(20000)],
                               checksum=hashlib.sha256(archive).hexdigest())
        with open(os.path.join(self.dest, "n1-full-20261215-101500.tar.gz"), "wb") as f:
            f.write(archive)
        with open(path, "r+") as f:
            f.truncate(os.path.getsize(path) - 10)
        # A record under another name is found by the scan.
        self.put_record("n1-full-20261214-101500", name="renamed.meta.json", files=["n1/a"])
        r = self.env.run("backup", "list")
        self.assert_status(r, 0)
        self.assertEqual([line.split()[0] for line in r.stdout.splitlines()[3:]],
                         ["n1-full-20261215-101500", "n1-full-20261214-101500"])
        self.assertEqual(r.stderr, "")
        damaged = (f"Error: Backup error: Backup n1-full-20261215-101500 has a damaged metadata file {path}: "
                   "EOF while parsing a string at line 20011 column 19\n")
        for cmd in ("preview", "verify", "restore"):
            with self.subTest(cmd):
                r = self.env.run("backup", cmd, "n1-full-20261215-101500")
                self.assert_status(r, 1)
                self.assertIn(damaged, r.stderr)
        r = self.env.run("backup", "verify", env={"NO_COLOR": "1"})
        self.assert_status(r, 1)
        self.assertIn("Total: 2\nPassed: 0\nFailed: 2\n", r.stdout)
        self.assertIn(" WARN Failed to verify n1-full-20261215-101500: " + damaged[len("Error: "):], r.stderr)
        r = self.env.run("backup", "preview", "n1-full-20261214-101500")
        self.assertEqual((r.stdout, r.stderr), ("Files in backup n1-full-20261214-101500:\n  n1/a\n", ""))

    def test_configured_data_dir_and_given_destinations(self):
        data = os.path.join(self.env.root, "srv-node")
        self.env.write(".karvo/config.toml", f'[general]\nversion = "0.1.0"\ndata_dir = "{data}"\n\n[components]\n\n'
                                             '[nodes]\ninstances = []\n')
        self.dest = os.path.join(data, "backups")
        self.put_record("in-data-dir")
        self.assertIn("in-data-dir ", self.env.run("backup", "list").stdout)
        self.dest = os.path.join(self.env.home, "rel")
        self.put_record("relative")
        self.assertIn("relative ", self.env.run("backup", "list", "-d", "rel").stdout)
        for dest, message in (("s3://bucket", "S3 backup destination not yet implemented"),
                              ("s3://", "S3 backup destination not yet implemented"),
                              ("sftp://h:/p", "SFTP backup destination not yet implemented")):
            for cmd in (["list"], ["preview", "x"], ["delete", "x"]):
                with self.subTest(dest=dest, cmd=cmd):
                    r = self.env.run("backup", *cmd, "-d", dest)
                    self.assert_status(r, 1)
                    self.assertEqual((r.stdout, r.stderr), ("", f"Error: Backup error: {message}\n"))
        r = self.env.run("backup", "list", "-d", "sftp://host")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Configuration error: Invalid SFTP destination. Format: sftp://host:path\n")

    def test_unreadable_record_and_destination_fail_the_listing(self):
        # Tests run as root, who reads everything: the listing runs as nobody here.
        self.put_record("readable")
        locked = self.put_record("locked")
        for d in (self.env.root, self.env.home, os.path.dirname(self.dest), self.dest):
            os.chmod(d, 0o755)
        os.chmod(locked, 0o000)
        # Each refusal names what it could not read, and its cause once.
        for why, named in (("a record cannot be opened", locked), ("the destination can be entered, not read", self.dest),
                           ("the destination cannot be looked at", self.dest)):
            with self.subTest(why):
                if why.startswith("the destination can"):
                    os.chmod(locked, 0o644)
                    os.chmod(self.dest, 0o300)
                elif why.startswith("the destination cannot"):
                    os.chmod(os.path.dirname(self.dest), 0o700)
                r = self.env.run_command([*NOBODY, KARVO, "backup", "list"])
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"Error: Backup error: Cannot read {named}: Permission denied (os error 13)\n")


class PreviewAndDelete(BackupCase):
    def test_preview(self):
        self.put_record("n1-full-20261215-101500", files=["n1/db/000001.sst", "karvo/ha.toml", "n1/ü €"])
        self.put_record("n1-full-20261215-101501", files=[])
        r = self.env.run("backup", "preview", "n1-full-20261215-101500", "-n", "ignored")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), ("Files in backup n1-full-20261215-101500:\n  n1/db/000001.sst\n"
                                                "  karvo/ha.toml\n  n1/ü €\n", ""))
        r = self.env.run("backup", "preview", "n1-full-20261215-101501")
        self.assertEqual(r.stdout, "No files in backup.\n")
        for id in ("n1-full-20261215", "N1-FULL-20261215-101500", "absent"):
            with self.subTest(id=id):
                r = self.env.run("backup", "preview", id)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", f"Error: Backup error: Backup {id} not found\n"))

    def test_delete_removes_one_backup_only(self):
        self.put_record("default")
        for name in ("default.tar.gz", "default.tar.gz.age", "default-full-20261215-101500.tar.gz", "other"):
            self.file(os.path.join(self.dest, name), b"x")
        self.put_record("default-full-20261215-101500")
        r = self.env.run("backup", "delete", "default", "-v", env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Backup default deleted.\n")
        self.assertEqual(sorted(r.stderr.splitlines()), sorted(
            f"DEBUG Deleted {self.dest}/{n}" for n in ("default.meta.json", "default.tar.gz", "default.tar.gz.age")))
        self.assertEqual(sorted(os.listdir(self.dest)), ["default-full-20261215-101500.meta.json",
                                                         "default-full-20261215-101500.tar.gz", "other"])
        r = self.env.run("backup", "delete", "default")
        self.assert_status(r, 0)
        self.assertEqual((r.stdout, r.stderr), ("Backup default deleted.\n", ""))


class StoreOnAFullDisk(BackupCase):
    """The store on a 64 KiB tmpfs mounted in a mount namespace of the test's own."""

    def run_in_small_tmpfs(self, archive_bytes, files):
        require_sandbox(self)
        mnt = self.small = os.path.join(self.env.root, "small")
        os.makedirs(mnt)
        archive = self.file("archive", os.urandom(archive_bytes))
        meta = self.file("record.json", record("n1-full-20261215-101500", files=files).encode())
        script = ('mount -t tmpfs -o size=64k karvo-enospc "$1" || exit 125\n'
                  '"$2" store "$1" "$3" n1-full-20261215-101500.tar.gz "$4"\n'
                  'echo "status=$?"\nls -A "$1"\n')
        return self.env.run_command(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", mnt,
                                     DRIVER, archive, meta])

    def test_nothing_stays_when_the_archive_does_not_fit(self):
        r = self.run_in_small_tmpfs(200_000, [])
        self.assertEqual(r.stdout, "status=1\n", r.describe())
        self.assertEqual(r.stderr, f"ERROR: Backup: Backup error: Cannot write {self.small}/n1-full-20261215-101500.tar.gz: "
                                   "No space left on device (os error 28)\n")

    def test_nothing_stays_when_the_record_does_not_fit(self):
        r = self.run_in_small_tmpfs(48 * 1024, [f"n1/{'f' * 200}-{i}" for i in range(200)])
        self.assertEqual(r.stdout, "status=1\n", r.describe())
        self.assertEqual(r.stderr,
                         "ERROR: Config: Configuration error: Failed to write metadata: No space left on device (os error 28)\n")

    def test_it_fits(self):
        r = self.run_in_small_tmpfs(4096, [])
        self.assertEqual(r.stdout, "status=0\nn1-full-20261215-101500.meta.json\nn1-full-20261215-101500.tar.gz\n",
                         r.describe())


class Help(KarvoTestCase):
    def test_group_help(self):
        r = self.env.run("backup", "--help")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, """Backup and recovery

Usage: karvo backup [OPTIONS] <COMMAND>

Commands:
  create         Create a new backup
  list           List available backups
  restore        Restore from a backup
  preview        Preview files in a backup without restoring
  verify         Verify backup integrity
  delete         Delete a backup
  schedule       Manage scheduled backups
  generate-key   Generate encryption keypair for backups
  help           Print this message or the help of the given subcommand(s)

Options:
  -v, --verbose  Enable verbose output
  -q, --quiet    Suppress all output except errors
  -h, --help     Print help
  -V, --version  Print version
""")


if __name__ == "__main__":
    unittest.main()
