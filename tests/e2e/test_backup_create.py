"""`backup create` and `backup verify` against GNU tar, gzip and age: the member rules on one fixture
tree, each backup type, encryption, the errors and their order, unprivileged runs, a full disk, and
verification by checksum with its exit status.
"""

import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import unittest

from harness import KARVO, KarvoTestCase, require_sandbox

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
MIB = 1 << 20
MTIME = 1797329700  # 2026-12-15 10:15:00 UTC


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def expected_members(source, prefix):
    """The member names the rules give for a source directory, in readdir order, depth first."""
    names = []
    for name in os.listdir(os.fsencode(source)):
        path = os.path.join(os.fsencode(source), name)
        member = prefix + b"/" + name
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            names += expected_members(path, member)
        elif stat.S_ISLNK(st.st_mode):
            try:
                if stat.S_ISREG(os.stat(path).st_mode):
                    names.append(member)
            except OSError:
                pass
        elif stat.S_ISREG(st.st_mode):
            names.append(member)
    return names


def node_config(keys, data_dir=None):
    """config.toml of the nodes `keys` names (id -> where it reads its keys), under `data_dir` when given."""
    doc = '[general]\nversion = "0.1.0"\n' + (f'data_dir = "{data_dir}"\n' if data_dir else "") + "\n[components]\n"
    for node, folder in keys.items():
        doc += (f'\n[[nodes.instances]]\nid = "{node}"\nrole = "validator"\nnetwork = "testnet"\nenabled = true\n'
                f'extra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{folder}"\n')
    return doc


class CreateCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.env.home, ".ossinet")
        self.dest = os.path.join(self.data, "backups")
        self.karvo_dir = os.path.join(self.env.config_home, "karvo")
        # The nodes read their keys from their own folders, as on a host whose data_dir is /var/lib/karvo.
        self.configure({n: os.path.join(self.data, n, "keys") for n in ("n1", "n2")})

    def configure(self, keys, data_dir=None):
        self.env.write(".karvo/config.toml", node_config(keys, data_dir))

    def put(self, rel, content=b"", mode=None, mtime=None, root=None):
        path = os.path.join(root or self.data, rel) if isinstance(rel, str) else os.path.join(
            os.fsencode(root or self.data), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(path, mode)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def create(self, *args, status=0, env=None, argv_prefix=()):
        r = self.env.run_command([*argv_prefix, KARVO, "backup", "create", *args], env={"NO_COLOR": "1", **(env or {})},
                                 timeout=120)
        self.assert_status(r, status)
        return r

    def record(self, r, dest=None):
        backup_id = re.search(r"^  ID: (\S+)$", r.stdout, re.M).group(1)
        with open(os.path.join(dest or self.dest, backup_id + ".meta.json"), encoding="utf-8") as f:
            return json.load(f)

    def archive(self, rec, dest=None):
        return os.path.join(dest or self.dest, rec["id"] + (".tar.gz.age" if rec["encrypted"] else ".tar.gz"))

    def tar(self, *args, cwd=None):
        r = self.env.run_command(["tar", *args], cwd=cwd, timeout=120)
        self.assert_status(r, 0)
        return r

    def listing(self, archive):
        out = self.tar("--quoting-style=literal", "-tzf", archive).stdout_bytes
        return [n.decode("utf-8", errors="replace") for n in out.split(b"\n")[:-1]]

    def assert_nothing_written(self):
        self.assertFalse(os.path.exists(self.dest), os.listdir(self.dest) if os.path.exists(self.dest) else "")
        self.assertEqual(os.listdir(self.env.tmp), [])


class MemberRules(CreateCase):
    """One fixture tree for what becomes a member and how GNU tar reads it back."""

    def make_tree(self):
        n1 = os.path.join(self.data, "n1")
        self.put("n1/db/000001.sst", os.urandom(300_000), mode=0o755, mtime=MTIME)
        self.put("n1/db/empty")
        self.put("n1/nested/a/b/c.txt", b"deep\n" * 1000)
        os.makedirs(os.path.join(n1, "emptydir/inner"))
        os.symlink("db/000001.sst", os.path.join(n1, "link-to-file"))
        os.symlink("nested", os.path.join(n1, "link-to-dir"))
        os.symlink("nowhere", os.path.join(n1, "dangling"))
        os.mkfifo(os.path.join(n1, "fifo"))
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(os.path.join(n1, "socket"))
        self.addCleanup(self.sock.close)
        os.mknod(os.path.join(n1, "device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        self.put("n1/hard1", b"one inode, two names\n")
        os.link(os.path.join(n1, "hard1"), os.path.join(n1, "hard2"))
        self.long_name = "long-" + "x" * 140
        self.put("n1/nested/" + self.long_name, b"long name\n")
        self.put(b"n1/bad-\xffname", b"raw bytes\n")
        # More than four data regions: the map needs an extension block. It ends in a hole.
        with open(self.put("n1/sparse-many"), "r+b") as f:
            for i in range(6):
                f.seek(i * 3 * MIB)
                f.write(os.urandom(5000))
            f.truncate(20 * MIB)
        ids = self.put("n1/ids", b"far ids\n", mtime=-86400)
        os.chown(ids, 3_000_000, 3_000_001)
        self.put("n1/future", b"after 2242\n", mtime=9_000_000_000)
        self.put("ha.toml", b"[pair]\n", root=self.karvo_dir)
        self.put("certs/node.crt", b"cert\n", root=self.karvo_dir, mode=0o600)
        return n1

    def test_full_backup_read_back_by_gnu_tar(self):
        n1 = self.make_tree()
        r = self.create("-n", "n1")
        rec = self.record(r)
        archive = self.archive(rec)

        # The report and the log lines.
        self.assertRegex(rec["id"], r"^n1-full-\d{8}-\d{6}$")
        size = os.path.getsize(archive)
        self.assertEqual(r.stdout, f"Backup created successfully:\n  ID: {rec['id']}\n  Type: Full\n"
                                   f"  Size: {size} bytes\n")
        self.assertEqual(r.stderr, f" INFO Creating full backup for node n1\n"
                                   f" INFO Backup {rec['id']} created successfully ({size} bytes)\n")
        self.assertEqual((rec["size_bytes"], rec["checksum"], rec["encrypted"], rec["compressed"], rec["parent_id"]),
                         (size, sha256(archive), False, True, None))
        self.assertEqual(os.stat(archive).st_mode & 0o777, 0o600)
        self.assertEqual(os.listdir(self.env.tmp), [])

        # One gzip member with the fixed header.
        self.assert_status(self.env.run_command(["gzip", "-t", archive]), 0)
        with open(archive, "rb") as f:
            self.assertEqual(f.read(10), bytes.fromhex("1f8b 0800 0000 0000 00ff"))

        # The members: the rules' names in the tree's own order, node data first.
        expected = expected_members(n1, b"n1") + expected_members(self.karvo_dir, b"karvo")
        expected = [n.decode("utf-8", errors="replace") for n in expected]
        self.assertEqual(rec["files"], expected)
        self.assertEqual(self.listing(archive), expected)
        for name in ("n1/link-to-file", "n1/hard1", "n1/hard2", "n1/bad-\ufffdname", f"n1/nested/{self.long_name}",
                     "n1/db/empty", "karvo/certs/node.crt"):
            self.assertIn(name, expected)
        for name in ("n1/link-to-dir", "n1/dangling", "n1/fifo", "n1/socket", "n1/device", "n1/emptydir"):
            self.assertFalse(any(n == name or n.startswith(name + "/") for n in expected), name)

        # GNU tar compares every member with the live tree: contents, modes, mtimes, owners, sizes.
        self.tar("-C", self.data, "-h", "-dzf", archive, "n1")
        self.tar("-C", self.env.config_home, "-h", "-dzf", archive, "karvo")
        verbose = self.tar("--numeric-owner", "--full-time", "--utc", "-tvzf", archive).stdout
        self.assertRegex(verbose, r"-rwxr-xr-x 0/0 +300000 2026-12-15 10:15:00 n1/db/000001.sst\n")
        self.assertRegex(verbose, r"3000000/3000001 +8 1969-12-31 00:00:00 n1/ids\n")
        self.assertRegex(verbose, r" 2255-03-14 16:00:00 n1/future\n")
        # No hard-link members: every member is a regular file or a sparse one.
        r = self.env.run_command(["python3", "-c", "import sys, tarfile\nfor m in tarfile.open(sys.argv[1]):\n"
                                  " print(m.type.decode(), m.name)", archive])
        self.assertEqual({line.split(" ", 1)[0] for line in r.stdout.splitlines()}, {"0", "S"}, r.stdout)
        self.assertIn("S n1/sparse-many", r.stdout)

        # Extracted, the files are the tree's, and the holes are kept.
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        self.tar("-C", out, "-xzf", archive)
        for name in ("db/000001.sst", "link-to-file", "hard2", "sparse-many", f"nested/{self.long_name}"):
            self.assert_status(self.env.run_command(["cmp", os.path.join(n1, name), os.path.join(out, "n1", name)]), 0)
        extracted = os.path.join(out, "n1", "sparse-many")
        self.assertEqual(os.path.getsize(extracted), 20 * MIB)
        self.assertLess(os.stat(extracted).st_blocks * 512, 2 * MIB, "holes kept")

    def test_a_nine_gib_sparse_file_needs_base_256(self):
        path = self.put("big/sparse-9g")
        with open(path, "r+b") as f:
            f.seek(8 * 1024 * MIB + 12345)
            f.write(b"beyond eight GiB")
            f.truncate(9 * 1024 * MIB)
        rec = self.record(self.create("-n", "big", "-b", "incremental"))
        archive = self.archive(rec)
        self.assertLess(os.path.getsize(archive), MIB)
        verbose = self.tar("--numeric-owner", "-tvzf", archive).stdout
        self.assertRegex(verbose, r" 9663676416 .* big/sparse-9g\n")
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        self.tar("-C", out, "-xzf", archive)
        extracted = os.path.join(out, "big", "sparse-9g")
        self.assertEqual(os.path.getsize(extracted), 9 * 1024 * MIB)
        self.assertLess(os.stat(extracted).st_blocks * 512, MIB)
        with open(extracted, "rb") as f:
            f.seek(8 * 1024 * MIB + 12345)
            self.assertEqual(f.read(16), b"beyond eight GiB")

    def test_a_destination_inside_what_is_archived_is_refused(self):
        n1 = os.path.join(self.data, "n1")
        self.put("n1/data", b"d")
        self.put("n1/keys/k", b"k")
        self.put("backups/data", b"a node named backups")
        self.put("ha.toml", b"[pair]\n", root=self.karvo_dir)
        os.symlink(n1, os.path.join(self.env.root, "to-n1"))
        cases = [
            ("the node's folder", ["-n", "n1", "-d", n1], n1, n1),
            ("a folder in it, not there yet", ["-n", "n1", "-b", "incremental", "-d", os.path.join(n1, "bk", "x")],
             os.path.join(n1, "bk", "x"), n1),
            ("the node's folder through a link", ["-n", "n1", "-d", os.path.join(self.env.root, "to-n1", "bk")],
             os.path.join(self.env.root, "to-n1", "bk"), n1),
            ("the configuration folder", ["-n", "n1", "-d", self.karvo_dir], self.karvo_dir, self.karvo_dir),
            ("the key folder", ["-n", "n1", "-b", "keys", "-d", os.path.join(n1, "keys")], os.path.join(n1, "keys"),
             os.path.join(n1, "keys")),
            ("the node backups and the default destination", ["-n", "backups"], self.dest, self.dest),
        ]
        before = {p: sorted(os.listdir(p)) for p in (n1, self.karvo_dir, self.dest)}
        for name, args, dest, source in cases:
            with self.subTest(name):
                r = self.create(*args, status=1)
                self.assertTrue(r.stderr.endswith(
                    f"Error: Backup error: Backup destination {dest} lies inside {source}, which this backup "
                    "archives; choose another with --dest\n"), r.stderr)
                self.assertEqual({p: sorted(os.listdir(p)) for p in before}, before)
                self.assertEqual(os.listdir(self.env.tmp), [])

        # A destination beside the node's folder is no part of it.
        beside = os.path.join(self.data, "n1-backups")
        rec = self.record(self.create("-n", "n1", "-b", "incremental", "-d", beside), beside)
        self.assertEqual(sorted(rec["files"]), ["n1/data", "n1/keys/k"])

    def test_a_destination_reached_through_a_bind_mount_is_left_out(self):
        require_sandbox(self)
        self.put("n1/data", b"d")
        dest = os.path.join(self.env.root, "dest")
        mount_point = os.path.join(self.data, "n1", "bk")
        os.makedirs(dest)
        os.makedirs(mount_point)
        script = 'mount --bind "$1" "$2" || exit 125\n"$3" backup create -n n1 -b incremental -d "$1"\n'
        r = self.env.run_command(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", dest,
                                  mount_point, KARVO], env={"NO_COLOR": "1"})
        self.assert_status(r, 0)
        self.assertIn(f" WARN Leaving out {mount_point}: it is the backup destination\n", r.stderr)
        self.assertEqual(self.record(r, dest)["files"], ["n1/data"])


class Types(CreateCase):
    def setUp(self):
        super().setUp()
        self.put("n1/db/1.sst", b"db")
        self.put("n1/config.toml", b"[node]\n")
        self.put("n1/keys/validator.key", b"secret key\n", mode=0o600)
        self.put("ha.toml", b"[pair]\n", root=self.karvo_dir)

    def test_each_type_takes_its_sources_in_order(self):
        cases = [
            ("full", "Full", ["n1/db/1.sst", "n1/config.toml", "n1/keys/validator.key", "karvo/ha.toml"]),
            ("incremental", "Incremental", ["n1/db/1.sst", "n1/config.toml", "n1/keys/validator.key"]),
            ("config", "Config", ["karvo/ha.toml", "config.toml"]),
        ]
        for text, name, members in cases:
            with self.subTest(text):
                rec = self.record(r := self.create("-n", "n1", "-b", text))
                self.assertIn(f"  Type: {name}\n", r.stdout)
                self.assertEqual(rec["backup_type"], text)
                self.assertEqual(sorted(rec["files"]), sorted(members))
                if text == "config":
                    self.assertEqual(rec["files"][-1], "config.toml")
                self.assertEqual(self.listing(self.archive(rec)), rec["files"])

    def test_a_source_that_is_a_link_is_walked(self):
        os.symlink(os.path.join(self.data, "n1"), os.path.join(self.data, "n2"))
        rec = self.record(self.create("-n", "n2", "-b", "incremental"))
        self.assertEqual(sorted(rec["files"]), ["n2/config.toml", "n2/db/1.sst", "n2/keys/validator.key"])

    def test_links_of_another_user_are_not_read_through(self):
        """Run as root, a link the service user owns is never followed: in a walk it is left out,
        at a source or on the way to one the backup fails with nothing stored."""
        if os.geteuid() != 0:
            self.skipTest("needs root to give a link to another user")
        secret = self.put("secret", b"root only\n", mode=0o600, root=self.env.root)
        roots = self.put("roots", b"root's own\n", root=self.env.root)
        n1 = os.path.join(self.data, "n1")

        def link(target, at, uid):
            os.symlink(target, at)
            os.lchown(at, uid, uid)

        link(secret, os.path.join(n1, "db", "x"), 65534)
        link(roots, os.path.join(n1, "db", "y"), 0)
        r = self.create("-n", "n1", "-b", "incremental")
        self.assertIn(f" WARN Leaving out {n1}/db/x: it is a symbolic link owned by another user\n", r.stderr)
        rec = self.record(r)
        self.assertEqual(sorted(rec["files"]), ["n1/config.toml", "n1/db/1.sst", "n1/db/y", "n1/keys/validator.key"])
        self.assertEqual(self.listing(self.archive(rec)), rec["files"])
        self.tar("-xzf", self.archive(rec), "n1/db/y", cwd=self.env.tmp)
        with open(os.path.join(self.env.tmp, "n1", "db", "y"), "rb") as f:
            self.assertEqual(f.read(), b"root's own\n")
        shutil.rmtree(self.dest)
        shutil.rmtree(os.path.join(self.env.tmp, "n1"))

        keys = os.path.join(n1, "keys")
        os.rename(keys, keys + ".real")
        link(keys + ".real", keys, 65534)
        r = self.create("-n", "n1", "-b", "keys", status=1)
        self.assertIn(f"Error: Backup error: Cannot back up {keys}: {keys} is a symbolic link owned by another "
                      "user\n", r.stderr)
        self.assert_nothing_written()
        os.remove(keys)
        os.rename(keys + ".real", keys)
        os.rename(n1, n1 + ".real")
        link(n1 + ".real", n1, 65534)
        r = self.create("-n", "n1", "-b", "full", status=1)
        self.assertIn(f"Error: Backup error: Cannot back up {n1}: {n1} is a symbolic link owned by another user\n",
                      r.stderr)
        self.assert_nothing_written()

    def test_an_encrypted_keys_backup_opens_with_age(self):
        self.assert_status(self.env.run("backup", "generate-key"), 0)
        key = os.path.join(self.env.home, ".karvo", "backup-keys", "backup.key")
        r = self.create("-n", "n1", "-b", "keys", "-e")
        rec = self.record(r)
        archive = self.archive(rec)
        self.assertTrue(archive.endswith(".tar.gz.age"))
        size = os.path.getsize(archive)
        self.assertEqual(r.stdout, f"Backup created successfully:\n  ID: {rec['id']}\n  Type: Keys\n"
                                   f"  Size: {size} bytes\n  Encrypted: Yes\n")
        self.assertEqual((rec["encrypted"], rec["size_bytes"], rec["checksum"]), (True, size, sha256(archive)))
        with open(archive, "rb") as f:
            self.assertFalse(b"secret key" in f.read())
        plain = os.path.join(self.env.root, "plain.tar.gz")
        self.assert_status(self.env.run_command(["age", "-d", "-i", key, "-o", plain, archive]), 0)
        self.assert_status(self.env.run_command(["gzip", "-t", plain]), 0)
        self.assertEqual(self.listing(plain), ["keys/validator.key"])
        self.assertEqual(self.tar("-xOzf", plain, "keys/validator.key").stdout_bytes, b"secret key\n")
        self.assertEqual(os.listdir(self.env.tmp), [])


class Refusals(CreateCase):
    def test_errors_and_their_order(self):
        no_key = "Error: Backup error: Failed to read encryption key: No such file or directory (os error 2)\n"
        cases = [
            ("unknown type", ["-b", "Full"], "Error: Backup error: Invalid backup type: Full. Use: full, incremental, "
                                             "config, keys\n"),
            ("the destination first", ["-b", "FULL", "-d", "sftp://host"],
             "Error: Configuration error: Invalid SFTP destination. Format: sftp://host:path\n"),
            ("a node id that climbs", ["-n", "../../etc"],
             "Error: Configuration error: Invalid node ID \"../../etc\": a node ID is 1 to 64 letters, digits, '_', "
             "'.' or '-', starts with a letter or digit and does not contain \"..\"\n"),
            ("no source", ["-n", "absent"], "Error: Backup error: No files found to backup for node absent\n"),
            ("the node default", [], "Error: Backup error: No files found to backup for node default\n"),
            ("keys without --encrypt", ["-n", "n1", "-b", "keys"],
             "Error: Backup error: Encryption key required for key backups\n"),
            ("--encrypt without a key pair", ["-n", "n1", "-e"], no_key),
            ("keys before S3", ["-n", "n1", "-b", "keys", "-d", "s3://bucket"],
             "Error: Backup error: Encryption key required for key backups\n"),
            ("S3", ["-n", "n1", "-d", "s3://bucket"], "Error: Backup error: S3 backup destination not yet implemented\n"),
            ("SFTP", ["-n", "n1", "-d", "sftp://h:/p"],
             "Error: Backup error: SFTP backup destination not yet implemented\n"),
            ("sources before SFTP", ["-n", "absent", "-d", "sftp://h:/p"],
             "Error: Backup error: No files found to backup for node absent\n"),
        ]
        self.put("n1/keys/k", b"k")
        for name, args, error in cases:
            with self.subTest(name):
                r = self.create(*args, status=1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.endswith(error), r.stderr)
                self.assertNotIn("ERROR", r.stderr)
                self.assert_nothing_written()

    def test_a_record_past_the_bound_stores_nothing(self):
        """A record larger than any reader takes (64 MiB) is never written: creation stops at the
        member that passes it. Names of control characters, which the record writes six bytes
        each ("\\u0001"), make a few hundred files enough."""
        name = b"\x01" * 250
        os.makedirs(os.path.join(self.data, "n1"))
        fd = os.open(os.path.join(self.data, "n1"), os.O_RDONLY)
        try:
            for _ in range(100):  # some 25 KB of path, 150 KB in the record, for each file
                os.mkdir(name, dir_fd=fd)
                inner = os.open(name, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
            for i in range(450):
                os.close(os.open(b"%03d" % i + name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
        r = self.create("-n", "n1", "-b", "incremental", status=1)
        self.assertRegex(r.stderr, r"Error: Backup error: Backup n1-incremental-\d{8}-\d{6} lists too many files: its "
                                   r"metadata would be larger than 67108864 bytes, the most a backup record may hold\n$")
        self.assertEqual(os.listdir(self.dest), [])
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_broken_configuration_comes_first(self):
        self.env.write(".karvo/config.toml", "[general\n")
        r = self.create("-b", "nonsense", status=1)
        self.assertTrue(r.stderr.startswith("Error: TOML parse error: "), r.stderr)

    def test_a_libcrypto_that_cannot_be_loaded_is_a_missing_dependency(self):
        # Unencrypted too: the checksum is libcrypto's SHA-256, for creation and verification alike.
        self.put("n1/a", b"data")
        backup_id = self.record(self.create("-n", "n1"))["id"]
        lib = os.path.join(self.env.root, "badlib")
        os.makedirs(lib)
        open(os.path.join(lib, "libcrypto.so.3"), "w").close()
        broken = {"LD_LIBRARY_PATH": lib}
        kept = sorted(os.listdir(self.dest))
        r = self.create("-n", "n1", "-b", "incremental", status=1, env=broken)
        self.assertRegex(r.stderr, r"\nError: Missing dependency: cannot load libcrypto\.so\.3: .+\n$")
        self.assertEqual(sorted(os.listdir(self.dest)), kept)
        self.assertEqual(os.listdir(self.env.tmp), [])
        r = self.env.run("backup", "verify", backup_id, env={"NO_COLOR": "1", **broken})
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, r"\nError: Missing dependency: cannot load libcrypto\.so\.3: .+\n$")


class Unprivileged(CreateCase):
    """Run as nobody: what cannot be read fails the backup, and nothing is left in the destination."""

    def test_unreadable_directory_and_file(self):
        for d in (self.env.root, self.env.home, self.env.config_home, self.env.tmp):
            os.chmod(d, 0o755)
        dest = os.path.join(self.env.root, "dest")
        os.makedirs(dest)
        os.chown(dest, 65534, 65534)
        self.put("n1/ok", b"readable", mode=0o644)
        locked_dir = os.path.join(self.data, "n1", "locked-dir")
        os.makedirs(os.path.join(locked_dir, "inner"))
        locked_file = self.put("n1/z/locked-file", b"secret", mode=0o000)
        for d in (self.data, os.path.join(self.data, "n1"), os.path.join(self.data, "n1", "z")):
            os.chmod(d, 0o755)
        for name, unreadable, dir_mode in (("a directory", locked_dir, 0o000), ("a file", locked_file, 0o755)):
            with self.subTest(name):
                os.chmod(locked_dir, dir_mode)
                r = self.create("-n", "n1", "-b", "incremental", "-d", dest, status=1, argv_prefix=NOBODY)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.endswith(f"Error: Backup error: Cannot read {unreadable}: Permission denied "
                                                  "(os error 13); run the backup as root or as the node's user\n"),
                                r.stderr)
                self.assertEqual(r.stderr.count(str(unreadable)), 1, r.stderr)
                self.assertEqual(os.listdir(dest), [])

    def test_a_folder_it_cannot_read_is_not_taken_for_one_that_is_not_there(self):
        """An unreadable node folder, keys folder or data folder fails every type that reads it, in one
        line naming it, and nothing is stored; so does a default destination it may not write. A node
        with no folder at all (a configuration-only host) still backs up the configuration folder."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        for d in (self.env.root, self.env.home, self.env.config_home, self.env.tmp):
            os.chmod(d, 0o755)
        n1 = os.path.join(self.data, "n1")
        keys = os.path.join(n1, "keys")
        self.put("n1/db/a", b"node data\n", mode=0o644)
        self.put("n1/keys/validator.key", b"key\n", mode=0o644)
        self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[pair]\n", mode=0o644, root="/")
        os.chmod(self.karvo_dir, 0o755)
        os.chmod(os.path.join(self.env.home, ".karvo", "config.toml"), 0o644)
        dest = os.path.join(self.env.root, "dest")
        os.makedirs(dest)
        os.chown(dest, 65534, 65534)
        # The key a keys backup encrypts to, open to nobody.
        self.assert_status(self.env.run("backup", "generate-key"), 0)
        key_dir = os.path.join(self.env.home, ".karvo", "backup-keys")
        for d in (os.path.dirname(key_dir), key_dir):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(key_dir, "backup.pub"), 0o644)
        # the folder made unreadable (mode 0700, root's), the type, the path the refusal names
        rows = [(locked, kind, named)
                for locked, named in ((n1, n1), (keys, keys), (self.data, n1))
                for kind in ("full", "incremental", "keys")]
        for locked, kind, named in rows:
            with self.subTest(locked=locked, kind=kind):
                for d in (self.data, n1, keys):
                    os.chmod(d, 0o755)
                os.chmod(locked, 0o700)
                r = self.create("-n", "n1", "-b", kind, "-d", dest, *(["-e"] if kind == "keys" else []), status=1,
                                argv_prefix=NOBODY)
                self.assertIn(f"Error: Backup error: Cannot read {named}: Permission denied (os error 13); run the "
                              "backup as root or as the node's user\n", r.stderr)
                self.assertEqual(r.stderr.count(named + ":"), 1, r.stderr)
                self.assertEqual(os.listdir(dest), [])
        for d in (self.data, n1, keys):
            os.chmod(d, 0o755)
        # The default destination, <data>/backups, root's and closed.
        backups = os.path.join(self.data, "backups")
        os.makedirs(backups, exist_ok=True)
        os.chmod(backups, 0o700)
        r = self.create("-n", "n1", "-b", "incremental", status=1, argv_prefix=NOBODY)
        self.assertRegex(r.stderr, f"Error: Backup error: Cannot write {re.escape(backups)}: Permission denied "
                                   r"\(os error 13\)\n$")
        self.assertEqual(r.stderr.count(backups), 1, r.stderr)
        self.assertEqual(os.listdir(backups), [])
        # No node folder at all: the configuration folder alone.
        shutil.rmtree(n1)
        r = self.create("-n", "n1", "-b", "full", "-d", dest, argv_prefix=NOBODY)
        self.assertEqual(self.listing(self.archive(self.record(r, dest), dest)), ["karvo/ha.toml"])


class FullDisk(CreateCase):
    def test_enospc_on_a_small_destination_leaves_nothing(self):
        require_sandbox(self)
        self.put("n1/random", os.urandom(300_000))
        mnt = os.path.join(self.env.root, "small")
        os.makedirs(mnt)
        script = ('mount -t tmpfs -o size=64k karvo-enospc "$1" || exit 125\n'
                  '"$2" backup create -n n1 -d "$1"\necho "status=$?"\nls -A "$1"\n')
        r = self.env.run_command(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", mnt,
                                  KARVO], env={"NO_COLOR": "1"})
        self.assertEqual(r.stdout, "status=1\n", r.describe())
        self.assertRegex(r.stderr, "\nError: Backup error: Cannot write " + re.escape(mnt) +
                         r"/n1-full-\d{8}-\d{6}\.tar\.gz: No space left on device \(os error 28\)\n$")


class AppendOnlyDestination(CreateCase):
    """A destination folder that takes a new file but neither renames nor removes it (chattr +a) is
    refused before anything is written there: the hidden archive would stay in it for good. A plain
    folder beside it takes the backup."""

    def test_refused_before_anything_is_written(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.put("n1/a", b"node file\n")
        for append_only in (True, False):
            with self.subTest(append_only=append_only):
                dest = os.path.join(self.env.root, "append-only" if append_only else "plain")
                self.put("mine", b"the operator's\n", root=dest)
                if append_only:
                    if subprocess.run(["chattr", "+a", dest], capture_output=True).returncode != 0:
                        self.skipTest("chattr +a is refused here")
                    self.addCleanup(subprocess.run, ["chattr", "-a", dest], capture_output=True)
                r = self.create("-n", "n1", "-d", dest, status=1 if append_only else 0)
                if append_only:
                    self.assertRegex(r.stderr, "Error: Backup error: Cannot write " + re.escape(dest) +
                                     r"/n1-full-\d{8}-\d{6}\.tar\.gz: Operation not permitted \(os error 1\)\n$")
                    self.assertEqual(os.listdir(dest), ["mine"])
                else:
                    rec = self.record(r, dest)
                    self.assertEqual(sorted(os.listdir(dest)),
                                     sorted(["mine", os.path.basename(self.archive(rec, dest)),
                                             rec["id"] + ".meta.json"]))


class Verify(CreateCase):
    """Records and archives written here, one table of outcomes."""

    def put_backup(self, backup_id, created, content=None, encrypted=False, checksum=None):
        content = content if content is not None else os.urandom(1000)
        name = backup_id + (".tar.gz.age" if encrypted else ".tar.gz")
        path = self.put(name, content, root=self.dest)
        rec = {"id": backup_id, "backup_type": "full", "node_id": "n1", "created_at": created,
               "size_bytes": len(content), "encrypted": encrypted, "compressed": True,
               "checksum": checksum or hashlib.sha256(content).hexdigest(), "parent_id": None, "files": ["n1/x"]}
        self.put(backup_id + ".meta.json", json.dumps(rec, indent=2).encode(), root=self.dest)
        return path

    def flip(self, path):
        with open(path, "r+b") as f:
            b = f.read(1)
            f.seek(0)
            f.write(bytes([b[0] ^ 1]))

    def verify(self, *args, status):
        r = self.env.run("backup", "verify", *args, env={"NO_COLOR": "1"})
        self.assert_status(r, status)
        return r

    def test_one_backup(self):
        good = "n1-full-20261215-101500"
        self.put_backup(good, "2026-12-15T10:15:00Z")
        bad = self.put_backup("n1-full-20261215-101501", "2026-12-15T10:15:01Z")
        self.flip(bad)
        self.put_backup("n1-keys-20261215-101502", "2026-12-15T10:15:02Z", encrypted=True)
        self.put_backup("n1-full-20261215-101503", "2026-12-15T10:15:03Z")
        os.remove(os.path.join(self.dest, "n1-full-20261215-101503.tar.gz"))
        with open(os.path.join(self.dest, "n1-full-20261215-101501.meta.json")) as f:
            recorded = json.load(f)["checksum"]
        computed = sha256(bad)
        cases = [
            ("intact", good, 0, f"Backup {good} verified successfully.\n",
             f" INFO Verifying backup: {good}\n INFO Backup {good} verified successfully\n"),
            ("one flipped byte", "n1-full-20261215-101501", 1, "Backup n1-full-20261215-101501 FAILED verification!\n",
             " INFO Verifying backup: n1-full-20261215-101501\nERROR Backup n1-full-20261215-101501 checksum mismatch! "
             f"Expected: {recorded}, Got: {computed}\nError: Backup n1-full-20261215-101501 failed verification\n"),
            ("encrypted, no key anywhere", "n1-keys-20261215-101502", 0,
             "Backup n1-keys-20261215-101502 verified successfully.\n", None),
            ("archive missing", "n1-full-20261215-101503", 1, "",
             " INFO Verifying backup: n1-full-20261215-101503\n"
             "Error: Backup error: Backup n1-full-20261215-101503 not found\n"),
            ("an id prefix", "n1-full-20261215", 1, "",
             " INFO Verifying backup: n1-full-20261215\nError: Backup error: Backup n1-full-20261215 not found\n"),
        ]
        for name, backup_id, status, stdout, stderr in cases:
            with self.subTest(name):
                r = self.verify(backup_id, status=status)
                self.assertEqual(r.stdout, stdout)
                if stderr is not None:
                    self.assertEqual(r.stderr, stderr)

    def test_all_backups_report_newest_first(self):
        ids = [f"n{i}-full-20261215-10150{i}" for i in range(1, 6)]
        paths = [self.put_backup(i, f"2026-12-15T10:15:0{n}Z") for n, i in enumerate(ids, 1)]
        self.flip(paths[0])
        self.flip(paths[2])
        os.remove(paths[3])
        r = self.verify(status=1)
        rule = "\u2500" * 21
        self.assertEqual(r.stdout, f"Verification Report\n{rule}\nTotal: 5\nPassed: 2\nFailed: 3\n\nFailed backups:\n"
                                   f"  - {ids[3]}\n  - {ids[2]}\n  - {ids[0]}\n\n")
        self.assertIn(f" WARN Failed to verify {ids[3]}: Backup error: Backup {ids[3]} not found\n", r.stderr)
        self.assertEqual(r.stderr.count("checksum mismatch!"), 2)
        self.assertTrue(r.stderr.endswith(f"Error: 3 of 5 backup(s) failed verification: {ids[3]}, {ids[2]}, "
                                          f"{ids[0]}\n"), r.stderr)

    def test_root_verifies_only_a_store_it_owns(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file to another user")
        backup_id = "n1-full-20261215-101500"
        archive = self.put_backup(backup_id, "2026-12-15T10:15:00Z")
        meta = os.path.join(self.dest, backup_id + ".meta.json")
        for name, path, change, undo in (
                ("a record of another user", meta, lambda: os.chown(meta, 65534, 65534), lambda: os.chown(meta, 0, 0)),
                ("an archive anyone may write", archive, lambda: os.chmod(archive, 0o666),
                 lambda: os.chmod(archive, 0o644))):
            with self.subTest(name):
                change()
                r = self.verify(backup_id, status=1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.endswith(f"Error: Backup error: Backup {backup_id} is not trusted: {path} is "
                                                  "owned by another user or writable by others\n"), r.stderr)
                undo()
        self.assertEqual(self.verify(backup_id, status=0).stdout, f"Backup {backup_id} verified successfully.\n")

    def test_nothing_to_verify(self):
        report = f"Verification Report\n{'─' * 21}\nTotal: 0\nPassed: 0\nFailed: 0\n\n"
        self.assertEqual(self.verify(status=0).stdout, report)
        self.assertEqual(self.verify("-d", os.path.join(self.env.root, "nowhere"), status=0).stdout, report)
        r = self.verify("-d", "s3://b", status=1)
        self.assertEqual(r.stderr, "Error: Backup error: S3 backup destination not yet implemented\n")

    def test_a_created_backup_verifies_in_place(self):
        self.put("n1/db", os.urandom(100_000))
        rec = self.record(self.create("-n", "n1"))
        r = self.verify(rec["id"], status=0)
        self.assertEqual(r.stdout, f"Backup {rec['id']} verified successfully.\n")
        self.assertEqual(os.listdir(self.env.tmp), [])
        r = self.verify(status=0)
        self.assertIn("Total: 1\nPassed: 1\nFailed: 0\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
