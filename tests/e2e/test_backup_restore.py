"""`backup restore`: round trips through `backup create` for each type, archives made by GNU tar and
age, a table of damaged archives after which the target is exactly as it was, hostile archives made
with Python's tarfile, and, run as root in the sandbox, node files given to the user karvo and moves
that cross file systems.
"""

import gzip
import hashlib
import io
import itertools
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tarfile

from harness import (KARVO, MOUNTS_SH, SANDBOX_SH, TESTS, private_tmpfs, process_ended, remove_any_depth,
                     require_sandbox, sandboxed_as_root, with_default_sigint)
from test_backup_create import NOBODY, CreateCase

FULL_DISK = os.path.join(TESTS, "tools", "full_disk.sh")
KILL_SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests",
                                                              "tools", "libkill_shim.so")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "backup")
MIB = 1 << 20
MTIME = 1797329700  # 2026-12-15 10:15:00 UTC
CHUNK = 65536
DONE = "Restore completed successfully.\n"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def snapshot(*roots):
    """Names, kinds, permission bits, contents and link targets under the roots (absent ones too)."""
    seen = {}
    for root in roots:
        if not os.path.lexists(root):
            seen[root] = None
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        what += (hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns)
                elif stat.S_ISLNK(st.st_mode):
                    what += (os.readlink(path),)
                seen[path] = what
    return seen


def staging_dirs(*roots):
    found = []
    for root in roots:
        for dirpath, dirnames, _ in os.walk(root):
            found += [os.path.join(dirpath, d) for d in dirnames if d.startswith(".karvo-restore-")]
    return found


SHOW_N1 = ["systemctl", "show", "karvo-n1.service", "--property=ActiveState", "--value"]


def in_sandbox_as_root(env):
    """As root a keys, full or incremental restore locks the node's keys folder under /run/karvo-keys,
    a folder of the host's: each restore of `env` then runs in its sandbox, whose /run is its own."""
    if not sandboxed_as_root():
        return
    plain = env.run_command

    def run_command(argv, *args, sandbox=False, **kwargs):
        restores = argv[:3] == [KARVO, "backup", "restore"]
        return plain(argv, *args, sandbox=sandbox or restores, **kwargs)
    env.run_command = run_command


def sandboxed_popen(karvo_env, argv, /, **kwargs):
    """Env.popen of `argv` as the Env's restores run (in_sandbox_as_root)."""
    return karvo_env.popen(argv, sandbox=sandboxed_as_root(), **kwargs)


class RestoreCase(CreateCase):
    def setUp(self):
        super().setUp()
        in_sandbox_as_root(self.env)
        self.key_dir = os.path.join(self.env.home, ".karvo", "backup-keys")
        # The node's unit is not running.
        self.env.answer("systemctl", stdout="inactive\n")

    def put(self, path, content=b"", mode=None, mtime=MTIME, root=None):
        # Whole seconds: a tar header holds no more, and the snapshots compare times.
        return super().put(path, content, mode, mtime, root)

    def generate_key(self):
        self.assert_status(self.env.run("backup", "generate-key"), 0)
        return os.path.join(self.key_dir, "backup.key"), os.path.join(self.key_dir, "backup.pub")

    def create_record(self, *args):
        return self.record(self.create(*args))

    def restore(self, backup_id, *args, status=0, **kwargs):
        r = self.env.run("backup", "restore", backup_id, *args, **kwargs)
        self.assert_status(r, status)
        self.assertEqual(r.stdout, f"Restoring backup: {backup_id}\n" + (DONE if status == 0 else ""), r.describe())
        return r

    def store(self, archive, backup_id, node="n1", type="full", encrypted=False, checksum=None, dest=None,
              files=()):
        """Puts an archive and a record written here (with the archive's checksum unless given, and the
        member names `files`) into the destination."""
        dest = dest or self.dest
        os.makedirs(dest, exist_ok=True)
        with open(os.path.join(dest, backup_id + (".tar.gz.age" if encrypted else ".tar.gz")), "wb") as f:
            f.write(archive)
        rec = {"id": backup_id, "backup_type": type, "node_id": node, "created_at": "2026-12-15T10:15:00Z",
               "size_bytes": len(archive), "encrypted": encrypted, "compressed": True,
               "checksum": checksum or sha256(archive), "parent_id": None, "files": list(files)}
        with open(os.path.join(dest, backup_id + ".meta.json"), "w", encoding="utf-8") as f:
            json.dump(rec, f, indent=2)

    def target_state(self):
        """The snapshot of the data directory and the configuration folder, the destination left out."""
        return {k: v for k, v in snapshot(self.data, self.karvo_dir).items()
                if k != self.dest and not k.startswith(self.dest + "/")}

    def gnu_tar(self, tree, *names):
        r = self.env.run_command(["tar", "--format=gnu", "-S", "-cz", "-C", tree, *names])
        self.assert_status(r, 0)
        return r.stdout_bytes

    def age(self, data, pub):
        plain = os.path.join(self.env.root, "plain")
        with open(plain, "wb") as f:
            f.write(data)
        r = self.env.run_command(["age", "-R", pub, plain])
        self.assert_status(r, 0)
        return r.stdout_bytes


class RoundTrips(RestoreCase):
    def make_node(self):
        n1 = os.path.join(self.data, "n1")
        self.put(os.path.join(n1, "db", "000001.sst"), os.urandom(100_000), mode=0o4755)
        self.put(os.path.join(n1, "db", "deep", "er", "x"), b"deep\n", mode=0o600, mtime=86400)
        sparse = self.put(os.path.join(n1, "sparse"))
        with open(sparse, "r+b") as f:
            f.seek(5 * MIB)
            f.write(b"in the middle")
            f.truncate(20 * MIB)
        os.utime(sparse, (MTIME, MTIME))
        self.put(os.path.join(n1, "config.toml"), b'node = "n1"\n')
        self.put(os.path.join(n1, "keys", "validator.key"), b"secret\n", mode=0o600)
        self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[pair]\n")
        self.put(os.path.join(self.karvo_dir, "certs", "node.crt"), b"cert\n", mode=0o640)

    def test_each_type_through_create(self):
        self.make_node()
        self.generate_key()
        n1 = os.path.join(self.data, "n1")
        # What each type restores, and where.
        node_files = [os.path.join(n1, p) for p in ("db/000001.sst", "db/deep/er/x", "sparse", "config.toml",
                                                   "keys/validator.key")]
        config_files = [os.path.join(self.karvo_dir, "ha.toml"), os.path.join(self.karvo_dir, "certs", "node.crt")]
        cases = [
            ("full", [], node_files + config_files),
            ("incremental", [], node_files),
            ("config", [], config_files + [os.path.join(n1, "config.toml")]),
            ("keys", ["-e"], [os.path.join(n1, "keys", "validator.key")]),
        ]
        for type, extra, files in cases:
            with self.subTest(type):
                rec = self.create_record("-n", "n1", "-b", type, *extra)
                expected = snapshot(*files)
                for path in files:
                    os.remove(path)
                shutil_rmtree_if_empty(os.path.join(n1, "db", "deep", "er"))
                since = self.put(os.path.join(n1, "db", "made-since"), b"keep me\n")

                self.restore(rec["id"])
                self.assertEqual(snapshot(*files), expected)
                with open(since, "rb") as f:
                    self.assertEqual(f.read(), b"keep me\n")
                self.assertFalse(os.path.exists(os.path.join(self.data, "karvo")), "config files went to the data dir")
                self.assertFalse(os.path.exists(os.path.join(self.karvo_dir, "karvo")))
                self.assertFalse(os.path.exists(os.path.join(n1, "keys", "keys")))
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])
                self.assertEqual(os.listdir(self.env.tmp), [])

                # The same restore again gives the same files.
                self.restore(rec["id"])
                self.assertEqual(snapshot(*files), expected)

        st = os.stat(os.path.join(n1, "db", "000001.sst"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o755, "set-user-id is not restored")
        st = os.stat(os.path.join(n1, "sparse"))
        self.assertEqual(st.st_size, 20 * MIB)
        self.assertLess(st.st_blocks * 512, MIB, "the holes stayed holes")

    def test_names_of_any_length(self):
        """Trees whose paths pass PATH_MAX: what creation stores and verify passes comes back, into
        an empty node folder and over the tree, plain and encrypted, and from GNU tar's pax archive."""

        def walk_to(top, parts, make):
            fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
            for p in parts:
                if make:
                    try:
                        os.mkdir(p, dir_fd=fd)
                    except FileExistsError:
                        pass
                try:
                    nfd = os.open(p, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                finally:
                    os.close(fd)
                fd = nfd
            return fd

        def deep_write(top, parts, data):
            fd = walk_to(top, parts, True)
            try:
                f = os.open("end", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
                os.write(f, data)
                os.close(f)
            finally:
                os.close(fd)

        def deep_read(top, parts):
            try:
                fd = walk_to(top, parts, False)
            except FileNotFoundError:
                return None
            try:
                f = os.open("end", os.O_RDONLY, dir_fd=fd)
                data = os.read(f, 1 << 16)
                os.close(f)
                return data
            except FileNotFoundError:
                return None
            finally:
                os.close(fd)

        def clear(folder):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    remove_any_depth(path)
                else:
                    os.remove(path)

        self.generate_key()
        n1 = os.path.join(self.data, "n1")
        tree = os.path.join(self.env.root, "tree")
        # On a tmpfs each where the suite may mount: a disk's journal makes each deep removal cost
        # seconds.
        for folder in (n1, tree):
            os.makedirs(folder, exist_ok=True)
            private_tmpfs(self, folder)
        trees = [("2,100 one-letter folders", ["d"] * 2100), ("20 levels of 250-byte names", ["w" * 250] * 20)]
        def as_owner(uid):
            # The tree is too deep for os.walk; chown's own walk is not.
            self.assert_status(self.env.run_command(["chown", "-R", f"{uid}:{uid}", self.env.home]), 0)
            os.chmod(self.env.root, 0o755 if uid else 0o700)

        for what, parts in trees:
            # As root, plain and encrypted; and as a user who owns the node folder and the
            # destination.
            for extra, user in (([], False), (["-e"], False), ([], True)):
                prefix = NOBODY if user else []

                def run(*args, status=0):
                    r = self.env.run_command([*prefix, KARVO, "backup", *args], timeout=120)
                    self.assert_status(r, status)
                    return r

                def restore(backup_id):
                    if user:
                        as_owner(65534)
                    self.assertEqual(run("restore", backup_id).stdout, f"Restoring backup: {backup_id}\n" + DONE)

                with self.subTest(what, encrypted=bool(extra), user=user):
                    deep_write(n1, parts, b"new end\n")
                    self.put(os.path.join(n1, "top"), b"new top\n")
                    if user:
                        as_owner(65534)
                    rec = self.record(self.create("-n", "n1", "-b", "incremental", *extra, argv_prefix=prefix))
                    run("verify", rec["id"])
                    clear(n1)
                    restore(rec["id"])
                    self.assertEqual(deep_read(n1, parts), b"new end\n")
                    deep_write(n1, parts, b"old end, longer\n")
                    self.put(os.path.join(n1, "top"), b"old top\n")
                    restore(rec["id"])
                    self.assertEqual(deep_read(n1, parts), b"new end\n")
                    with open(os.path.join(n1, "top"), "rb") as f:
                        self.assertEqual(f.read(), b"new top\n")
                    # Staged beside the node's files (the tree is too deep for os.walk).
                    self.assertEqual([n for n in os.listdir(n1) if n.startswith(".karvo-restore-")], [])
                    if user:
                        as_owner(0)
                    clear(n1)
                    for name in os.listdir(self.dest):  # the next one may be made in the same second
                        if name.startswith(rec["id"] + "."):
                            os.remove(os.path.join(self.dest, name))
            with self.subTest(what, made_by="GNU tar"):
                os.makedirs(os.path.join(tree, "n1"))
                deep_write(os.path.join(tree, "n1"), parts, b"from gnu tar\n")
                r = self.env.run_command(["tar", "--format=pax", "-cz", "-C", tree, "n1"])
                self.assert_status(r, 0)
                self.store(r.stdout_bytes, "n1-full-20261215-101500")
                self.restore("n1-full-20261215-101500")
                self.assertEqual(deep_read(n1, parts), b"from gnu tar\n")
                clear(n1)
                clear(tree)
                for name in os.listdir(self.dest):
                    if name.startswith("n1-full-20261215-101500"):
                        os.remove(os.path.join(self.dest, name))

        # Beside them, links deep in the target, at the 2,100th folder: the operator's own staying
        # beneath the root is followed; the service user's is refused by its name, nothing written.
        parts = ["d"] * 2100
        deep_write(n1, parts, b"new end\n")
        rec = self.create_record("-n", "n1", "-b", "incremental")
        for owner, followed in ((0, True), (65534, False)):
            with self.subTest("a deep link", owner=owner):
                clear(n1)
                fd = walk_to(n1, parts[:-1], True)
                try:
                    os.mkdir("real", dir_fd=fd)
                    os.symlink("real", parts[-1], dir_fd=fd)
                    os.chown(parts[-1], owner, owner, dir_fd=fd, follow_symlinks=False)
                finally:
                    os.close(fd)
                r = self.restore(rec["id"], status=0 if followed else 1)
                self.assertEqual(deep_read(n1, parts[:-1] + ["real"]), b"new end\n" if followed else None)
                if not followed:
                    link = os.path.join(n1, *parts)
                    self.assertTrue(r.stderr.endswith(f"Error: Backup error: Cannot restore n1/{'/'.join(parts)}/end: "
                                                      f"{link} passes through a symbolic link\n"),
                                    r.stderr[-300:])
                self.assertEqual([n for n in os.listdir(n1) if n.startswith(".karvo-restore-")], [])
        clear(n1)

        # A component longer than a name may be is refused as the kernel refuses it, by its name,
        # and the target keeps what it had.
        with self.subTest("a 256-byte component"):
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as t:
                for name, data in (("n1/" + "x" * 256 + "/end", b"too long\n"), ("n1/top", b"new top\n")):
                    info = tarfile.TarInfo(name)
                    info.size, info.mtime = len(data), MTIME
                    t.addfile(info, io.BytesIO(data))
            self.store(buf.getvalue(), "n1-full-20261215-101501")
            self.put(os.path.join(n1, "top"), b"old top\n")
            r = self.restore("n1-full-20261215-101501", status=1)
            self.assertIn(f"Error: Backup error: Cannot restore n1/{'x' * 256}/end: {n1}/{'x' * 256}: File name too long "
                          "(os error 36)\n", r.stderr)
            self.assertNotIn("Caused by", r.stderr)
            with open(os.path.join(n1, "top"), "rb") as f:
                self.assertEqual(f.read(), b"old top\n")
            self.assertEqual(sorted(os.listdir(n1)), ["top"])

    def test_archives_made_by_gnu_tar_and_age(self):
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "n1", "db", "a"), b"from gnu tar\n", mode=0o640, mtime=MTIME)
        sparse = self.put(os.path.join(tree, "n1", "sparse"))
        with open(sparse, "r+b") as f:
            f.seek(3 * MIB)
            f.write(b"x" * 5000)
            f.truncate(16 * MIB)
        os.utime(sparse, (MTIME, MTIME))
        os.makedirs(os.path.join(tree, "n1", "empty"))
        self.put(os.path.join(tree, "keys", "k"), b"key\n", mode=0o600)
        expected = snapshot(os.path.join(tree, "n1", "db"), os.path.join(tree, "n1", "sparse"))
        _, pub = self.generate_key()

        self.store(self.gnu_tar(tree, "n1"), "n1-full-20261215-101500")
        self.restore("n1-full-20261215-101500")
        restored = snapshot(os.path.join(self.data, "n1", "db"), os.path.join(self.data, "n1", "sparse"))
        self.assertEqual(list(restored.values()), list(expected.values()))
        self.assertLess(os.stat(os.path.join(self.data, "n1", "sparse")).st_blocks * 512, MIB)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "n1", "empty")), "a directory member is made")

        self.store(self.age(self.gnu_tar(tree, "keys"), pub), "n1-keys-20261215-101500", type="keys",
                   encrypted=True)
        self.restore("n1-keys-20261215-101500")
        with open(os.path.join(self.data, "n1", "keys", "k"), "rb") as f:
            self.assertEqual(f.read(), b"key\n")

    def test_lookup_and_configuration_errors(self):
        self.store(gzip.compress(b"\0" * 1024), "n1-full-20261215-101500")
        r = self.restore("n1-full-2026", status=1)
        self.assertTrue(r.stderr.endswith("Error: Backup error: Backup n1-full-2026 not found\n"), r.stderr)
        self.store(gzip.compress(b"\0" * 1024), "bad-config-20261215-101500", node="../etc", type="config")
        r = self.restore("bad-config-20261215-101500", status=1)
        self.assertIn('Error: Configuration error: Invalid node ID "../etc"', r.stderr)

        # Without a home directory of any kind there is no configuration folder to restore into. The
        # user has no password entry, so karvo's own files are looked for under /root, which the
        # sandbox covers with an empty directory.
        require_sandbox()
        self.store(gzip.compress(b"\0" * 1024), "n1-config-20261215-101500", type="config")
        empty_root = os.path.join(self.env.root, "empty-root")
        os.makedirs(empty_root)
        for d in (self.env.root, self.env.home, self.data, self.dest):
            os.chmod(d, 0o755)
        work = os.path.join(self.env.root, "homeless-sandbox")
        os.makedirs(work)
        r = self.env.run_command([SANDBOX_SH, "--work", work, "--bind", empty_root, "/root", "--", "setpriv",
                                  "--reuid=54321", "--regid=54321", "--clear-groups", KARVO, "backup", "restore",
                                  "n1-config-20261215-101500", "-d", self.dest],
                                 env={"HOME": None, "XDG_CONFIG_HOME": "relative"})
        self.assert_status(r, 1)
        self.assertTrue(r.stderr.endswith("Error: Backup error: Could not find config directory\n"), r.stderr)


    def test_a_node_folder_that_is_a_link_restores_through_it(self):
        self.generate_key()
        real = os.path.join(self.env.root, "elsewhere", "n1")
        self.put(os.path.join(real, "db", "a"), b"data\n")
        self.put(os.path.join(real, "keys", "validator.key"), b"key\n", mode=0o600)
        os.makedirs(self.data)
        os.symlink(real, os.path.join(self.data, "n1"))
        for type, extra, path in (("full", [], os.path.join(real, "db", "a")),
                                  ("keys", ["-e"], os.path.join(real, "keys", "validator.key"))):
            with self.subTest(type):
                rec = self.create_record("-n", "n1", "-b", type, *extra)
                expected = snapshot(path)
                os.remove(path)
                self.restore(rec["id"])
                self.assertEqual(snapshot(path), expected)
                self.assertTrue(os.path.islink(os.path.join(self.data, "n1")))
                self.assertEqual(staging_dirs(real), [])


def shutil_rmtree_if_empty(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


class Faults(RestoreCase):
    """Every damage ends in status 1 with the target exactly as it was and no staging directory."""

    def setUp(self):
        super().setUp()
        # What the target holds before: the archive would replace db/a and add the rest.
        self.put(os.path.join(self.data, "n1", "db", "a"), b"the good old file\n", mode=0o600)
        self.put(os.path.join(self.data, "n1", "mine"), b"not in the backup\n")
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "n1", "db", "a"), b"new\n")
        # Incompressible, so that the gzip body and the age payload span several blocks and chunks.
        self.put(os.path.join(tree, "n1", "db", "b"), os.urandom(3 * CHUNK))
        self.put(os.path.join(tree, "n1", "db", "c"), b"last\n")
        self.tar = self.env.run_command(["tar", "--format=gnu", "-c", "-C", tree, "n1"]).stdout_bytes
        self.gz = gzip.compress(self.tar)
        self.key, self.pub = self.generate_key()
        self.age_gz = self.age(self.gz, self.pub)
        self.before = self.target_state()

    def attempt(self, name, archive, encrypted, checksum, error):
        backup_id = f"n1-full-{abs(hash(name)) % 10**8:08d}-000000"
        self.store(archive, backup_id, encrypted=encrypted, checksum=checksum)
        r = self.restore(backup_id, status=1, env={"NO_COLOR": "1"})
        last = next(line for line in r.stderr.splitlines() if line.startswith("Error: "))
        if error.startswith("checksum"):
            self.assertEqual(last, f"Error: Backup error: Backup {backup_id} checksum mismatch! "
                                   f"Expected: {checksum}, Got: {sha256(archive)}")
        else:
            self.assertIn(error, last)
            self.assertNotIn("checksum", last)
        self.assertEqual(self.target_state(), self.before)
        self.assertEqual(staging_dirs(self.data), [])
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_lost_report_line_ends_the_restore_before_it_begins(self):
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        r = self.env.run_command(["sh", "-c", 'exec "$@" >/dev/full', "sh", KARVO, "backup", "restore", backup_id])
        self.assert_status(r, 1)
        self.assertIn("Failed to write to standard output: No space left on device", r.stderr)
        self.assertEqual(self.target_state(), self.before)
        self.assertEqual(staging_dirs(self.data), [])

    def test_a_pipe_whose_reader_is_gone_ends_the_restore_before_it_begins(self):
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        # The read end is closed before karvo starts, and SIGPIPE is as a shell leaves it.
        gone = ("import os, signal, sys; r, w = os.pipe(); os.close(r); os.dup2(w, 1); "
                "signal.signal(signal.SIGPIPE, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])")
        r = self.env.run_command(["python3", "-c", gone, KARVO, "backup", "restore", backup_id])
        self.assertIn(r.status, (1, -signal.SIGPIPE), r.describe())
        self.assertEqual(self.target_state(), self.before)
        self.assertEqual(staging_dirs(self.data), [])

    def test_damaged_archives(self):
        gz, age_gz, tar = self.gz, self.age_gz, self.tar
        header_end = age_gz.index(b"\n", age_gz.index(b"\n--- ") + 1) + 1
        payload = header_end + 16
        sealed = CHUNK + 16

        def flip(data, at):
            b = bytearray(data)
            b[at] ^= 0x55
            return bytes(b)

        def other_letter(data, at):  # stays valid base64 in an age header
            b = bytearray(data)
            b[at] = ord("A") if b[at] != ord("A") else ord("B")
            return bytes(b)

        rows = [
            ("gzip header byte", flip(gz, 0), False, "IO error: gzip:"),
            ("deflate body byte", flip(gz, len(gz) // 2), False, "IO error: gzip:"),
            ("gzip CRC", flip(gz, len(gz) - 8), False, "IO error: gzip: incorrect data check"),
            ("tar header", gzip.compress(flip(tar, tar.index(b"n1/db/c") + 2)), False, "IO error:"),
            ("cut in the gzip header", gz[:5], False, "IO error:"),
            ("cut mid-stream", gz[:len(gz) // 2], False, "IO error: gzip: unexpected end"),
            ("cut before the trailer", gz[:-4], False, "IO error: gzip: unexpected end"),
            ("age header byte", other_letter(age_gz, age_gz.index(b"-> X25519 ") + 14), True, "Backup error: Failed to "),
            ("age MAC", other_letter(age_gz, header_end - 5), True, "Backup error: Failed to decrypt: Header MAC is invalid"),
            ("age payload", flip(age_gz, payload + sealed + 7), True, "IO error: age payload chunk"),
            ("age cut mid-chunk", age_gz[:payload + sealed + 1000], True, "IO error: age payload"),
            ("age cut at a chunk boundary", age_gz[:payload + 2 * sealed], True, "IO error: age payload is truncated"),
        ]
        good = {False: sha256(gz), True: sha256(age_gz)}
        for name, archive, encrypted, error in rows:
            with self.subTest(name, record="as it was"):
                self.attempt(name, archive, encrypted, good[encrypted], "checksum")
            with self.subTest(name, record="checksum recomputed"):
                self.attempt(name + " recomputed", archive, encrypted, sha256(archive), error)

    def test_a_full_folder_changes_nothing_and_names_the_member_it_met(self):
        require_sandbox()
        node = os.path.join(self.data, "n1")
        self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[old]\n")
        # One file for each folder, so that the one met is known.
        tree = os.path.join(self.env.root, "full-tree")
        self.put(os.path.join(tree, "karvo", "ha.toml"), os.urandom(100_000))
        self.put(os.path.join(tree, "n1", "big"), os.urandom(100_000))
        self.store(gzip.compress(self.env.run_command(["tar", "--format=gnu", "-c", "-C", tree, "n1", "karvo"])
                                 .stdout_bytes), "n1-full-20261215-101500")
        # Among the files of a restore, the failure names the one it met and the folder it went to.
        rows = [
            ("the configuration folder", self.karvo_dir, "karvo/ha.toml"),
            ("the node's folder", node, "n1/big"),
        ]
        for name, full, member in rows:
            with self.subTest(name):
                before = self.target_state()
                r = self.env.run_command([FULL_DISK, full, "0", "--", KARVO, "backup", "restore",
                                          "n1-full-20261215-101500"], env={"NO_COLOR": "1"})
                self.assert_status(r, 1)
                self.assertTrue(r.stderr.endswith(f"Error: Backup error: Cannot restore {member}: {full}: No space left "
                                                  "on device (os error 28)\n"), r.stderr)
                self.assertEqual(self.target_state(), before)
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])
                self.assertEqual([n for n in os.listdir(full) if n.startswith(".")], [])

    def test_a_signal_while_the_files_are_staged_leaves_nothing(self):
        # SIGTERM at the second file write, with the first key staged, the write going on as after
        # a stop (a shim that held the writing thread would hold the restore, which the signal
        # waits for): the staging directory goes with the key it held, and nothing else changed.
        self.put(os.path.join(self.data, "n1", "keys", "validator.key"), b"old key\n", mode=0o600)
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "keys", "validator.key"), b"new key\n", mode=0o600)
        self.put(os.path.join(tree, "keys", "node.key"), b"new\n", mode=0o600)
        self.store(self.gnu_tar(tree, "keys"), "n1-keys-20261215-101500", type="keys")
        before = self.target_state()
        kill = {"NO_COLOR": "1", "LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo", "KARVO_KILL_AT": "2"}
        r = self.env.run("backup", "restore", "n1-keys-20261215-101500", env={**kill, "KARVO_KILL_SIGNAL": "TERM-GO"})
        self.assertEqual(r.status, -signal.SIGTERM, r.describe())
        self.assertEqual(self.target_state(), before)
        # SIGKILL at the same point, which no cleanup follows, shows that the restore was staging there.
        r = self.env.run("backup", "restore", "n1-keys-20261215-101500", env=kill)
        self.assertEqual(r.status, -signal.SIGKILL, r.describe())
        self.assertEqual(len(staging_dirs(self.data)), 1)

    def test_a_reader_that_goes_away_leaves_a_whole_restore(self):
        """`karvo backup restore ID | tee log` with tee ended by the same Ctrl-C: once its first line
        is read, standard output (and with 2>&1 the log) meets a closed pipe. That stops nothing: the
        restore runs whole, and karvo then ends by SIGPIPE, silently, as the platform's own tools do."""
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "keys", "validator.key"), b"new key\n", mode=0o600)
        self.store(self.gnu_tar(tree, "keys"), "n1-keys-20261215-101500", type="keys")
        key = os.path.join(self.data, "n1", "keys", "validator.key")
        log = os.path.join(self.env.root, "stderr")
        # The node's unit is asked before anything is staged; its answer waits for the gate, which
        # opens once the reader is gone.
        gate = os.path.join(self.env.root, "gate")
        os.mkfifo(gate)
        self.env.handler("systemctl", f"#!/bin/sh\nread go < '{gate}'\necho inactive\n")
        for both in (False, True):
            with self.subTest(stderr_lost=both):
                self.put(key, b"old key\n", mode=0o600)
                with open(log, "wb") as err:
                    proc = sandboxed_popen(self.env, [KARVO, "backup", "restore", "n1-keys-20261215-101500"],
                                            stderr=subprocess.STDOUT if both else err, env={"NO_COLOR": "1"})
                try:
                    first = proc.stdout.readline()
                    proc.stdout.close()
                    with open(gate, "w") as g:
                        g.write("go\n")
                    status = proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertIn(b"Restoring backup: n1-keys-20261215-101500\n", first)
                self.assertEqual(status, -signal.SIGPIPE)
                with open(log, "rb") as f:
                    said = f.read()
                self.assertNotIn(b"Error", said, said)
                with open(key, "rb") as f:
                    self.assertEqual(f.read(), b"new key\n")
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_keys_and_a_running_node(self):
        with open(self.pub, "rb") as f:
            pub = f.read()
        with open(os.path.join(FIXTURES, "passphrase.age"), "rb") as f:
            passphrase = f.read()
        rows = [
            ("passphrase file", passphrase, None, "Backup error: Unexpected encryption format"),
            ("backup.pub as backup.key", self.age_gz, pub, "Backup error: No valid age secret key found in key file"),
            ("no key", self.age_gz, "remove", "Backup error: Encryption key required to restore encrypted backup"),
        ]
        for name, archive, key, error in rows:
            with self.subTest(name):
                if key == "remove":
                    os.remove(self.key)
                elif key is not None:
                    with open(self.key, "wb") as f:
                        f.write(key)
                self.attempt(name, archive, True, sha256(archive), error)

        # Only a stopped unit lets the restore run: one that is starting brings its node up mid-restore.
        for state in ("active", "activating", "deactivating", "reloading"):
            with self.subTest(state):
                self.env.answer("systemctl", stdout=state + "\n")
                running = "is running" + ("" if state == "active" else f" (its unit is {state})")
                self.attempt(state, self.gz, False, sha256(self.gz),
                             f"Backup error: Node n1 {running}; stop it first with: karvo stop n1")
        self.assertIn(SHOW_N1, self.env.calls("systemctl"))

    def test_a_node_started_meanwhile_is_never_written_over(self):
        """The unit is asked again last before the commit mark: a node started since the first ask
        refuses the restore, the preparation taken back."""
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        count = os.path.join(self.env.root, "asked")
        self.env.handler("systemctl", f"#!/bin/sh\nn=$(cat '{count}' 2>/dev/null || echo 0)\n"
                                      f"echo $((n + 1)) > '{count}'\n"
                                      '[ "$n" = 0 ] && echo inactive || echo active\n')
        r = self.restore(backup_id, status=1, env={"NO_COLOR": "1"})
        self.assertIn("Error: Backup error: Node n1 is running; stop it first with: karvo stop n1\n", r.stderr)
        with open(count) as f:
            self.assertEqual(f.read(), "2\n")
        self.assertEqual(self.target_state(), self.before)
        self.assertEqual(staging_dirs(self.data), [])

    def test_a_signal_at_either_ask_ends_its_child_at_once(self):
        """Ctrl-C or SIGTERM while the unit is asked, first (before anything is staged) or last (under
        all locks, the staging made, before the commit mark): the ask's child is ended at once and the
        restore by the signal, nothing changed. The stand-in's gate never opens, so a restore that
        waited for its child would wait for the ask's own limit (10 s), past the guard."""
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        count, waiting = os.path.join(self.env.root, "asked"), os.path.join(self.env.root, "waiting")
        gate = os.path.join(self.env.root, "gate")
        os.mkfifo(gate)
        for ask, sig in ((1, signal.SIGINT), (1, signal.SIGTERM), (2, signal.SIGINT), (2, signal.SIGTERM)):
            with self.subTest(ask=ask, signal=sig.name):
                for path in (count, waiting):
                    if os.path.exists(path):
                        os.remove(path)
                self.env.handler("systemctl", f"#!/bin/sh\nn=$(($(cat '{count}' 2>/dev/null || echo 0) + 1))\n"
                                              f"echo $n > '{count}'\n"
                                              f"[ $n = {ask} ] && {{ echo $$ > '{waiting}.new'; mv '{waiting}.new' "
                                              f"'{waiting}'; read go < '{gate}'; }}\necho inactive\n")
                proc = sandboxed_popen(self.env, with_default_sigint([KARVO, "backup", "restore", backup_id]),
                                       stdout=subprocess.DEVNULL, env={"NO_COLOR": "1"})
                try:
                    while not os.path.exists(waiting):
                        self.assertIsNone(proc.poll(), "the restore ended before its ask")
                        os.sched_yield()
                    with open(waiting) as f:
                        asking = int(f.read())
                    proc.send_signal(sig)
                    # A generous guard next to the second the signal is given, short of the ask's limit.
                    status = proc.wait(timeout=8)
                    err = proc.stderr.read().decode(errors="replace")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()
                self.assertEqual(status, -sig, err)
                self.assertTrue(process_ended(asking))
                with open(count) as f:
                    self.assertEqual(f.read(), f"{ask}\n")
                self.assertEqual(self.target_state(), self.before)
                self.assertEqual(staging_dirs(self.data), [])
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_restore_killed_as_it_made_its_staging_directory_leaves_nothing_to_the_next(self):
        """SIGKILL just after the staging directory's mkdirat, before its marker: the next restore
        takes the empty folder away silently."""
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        kill = {"NO_COLOR": "1", "LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo"}
        for n in range(1, 20):
            r = self.env.run("backup", "restore", backup_id, env={**kill, "KARVO_KILL_AFTER_MKDIR": str(n)})
            self.assertEqual(r.status, -signal.SIGKILL, f"no mkdir of a staging directory met: {r.describe()}")
            left = staging_dirs(self.data)
            if left:
                break
        self.assertEqual(len(left), 1)
        self.assertEqual(os.listdir(left[0]), [])
        r = self.restore(backup_id, env={"NO_COLOR": "1"})
        self.assertNotIn("Leaving", r.stderr)
        self.assertEqual(staging_dirs(self.data), [])
        with open(os.path.join(self.data, "n1", "db", "a"), "rb") as f:
            self.assertEqual(f.read(), b"new\n")

    def test_unit_states_that_let_a_restore_run(self):
        """The answers of a unit that may not be stopped, with and without systemd on the host
        (/run/systemd/system made or taken away in the sandbox's own /run), then those that are."""
        require_sandbox()
        backup_id = "n1-full-20261215-101500"
        self.store(self.gz, backup_id)
        hanging = "#!/bin/sh\nexec sleep 60\n"
        failing = "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n"
        made = '/bin/mkdir -p /run/systemd/system && exec "$@"'
        hidden = '{ [ ! -d /run/systemd/system ] || /bin/rmdir /run/systemd/system; } && exec "$@"'
        no_systemctl = {"PATH": self.env.path_without("systemctl", host=False)}
        unknown = "Error: Backup error: Cannot tell whether node n1 is running: systemctl show karvo-n1.service"
        # name, the fake's answer (a state, or a handler), the sandbox's /run, environment, refusal
        rows = [
            ("exit 1 under systemd", failing, made, {}, f"{unknown} --property=ActiveState --value failed ("),
            ("past the limit under systemd", hanging, made, {},
             f"{unknown} --property=ActiveState --value did not finish within 10 s and was stopped\n"),
            ("failed", "failed", hidden, {}, None),
            ("exit 1 without systemd", failing, hidden, {}, None),
            ("no systemctl", "inactive", made, no_systemctl, None),
        ]
        for name, answer, run_dir, env, refusal in rows:
            with self.subTest(name):
                if answer.startswith("#!"):
                    self.env.handler("systemctl", answer)
                else:
                    self.env.handler("systemctl", f"#!/bin/sh\necho {answer}\n")
                r = self.env.run_command(["/bin/sh", "-c", run_dir, "sh", KARVO, "backup", "restore", backup_id],
                                         env={"NO_COLOR": "1", **env}, sandbox=True)
                if refusal:
                    self.assert_status(r, 1)
                    self.assertIn(refusal, r.stderr)
                    self.assertEqual(self.target_state(), self.before)
                else:
                    self.assert_status(r, 0)
                    self.assertEqual(r.stdout, f"Restoring backup: {backup_id}\n{DONE}")
                    with open(os.path.join(self.data, "n1", "db", "a"), "rb") as f:
                        self.assertEqual(f.read(), b"new\n")
                self.assertEqual(staging_dirs(self.data), [])


class Hostile(RestoreCase):
    """Archives made with Python's tarfile that try to write outside the target."""

    def archive(self, members):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
            for info, data in members:
                if data is not None:
                    info.size = len(data)
                t.addfile(info, io.BytesIO(data) if data is not None else None)
        return buf.getvalue()

    @staticmethod
    def member(name, type=tarfile.REGTYPE, link="", **fields):
        info = tarfile.TarInfo(name)
        info.type = type
        info.linkname = link
        info.mode = 0o644
        info.mtime = MTIME
        for k, v in fields.items():
            setattr(info, k, v)
        return info

    def test_members_that_leave_the_target_are_left_out(self):
        outside = os.path.join(self.env.root, "outside")
        os.makedirs(outside)
        with open("/etc/passwd", "rb") as f:
            passwd = f.read()
        m = self.member
        members = [
            (m("../evil"), b"evil\n"),
            (m("/n1/abs/f"), b"absolute\n"),
            (m("n1/a/../../../b"), b"climbs\n"),
            (m("n1/link", tarfile.SYMTYPE, outside), None),
            (m("n1/link/f"), b"through the link\n"),
            (m("n1/pw", tarfile.LNKTYPE, "/etc/passwd"), None),
            (m("n1/null", tarfile.CHRTYPE, devmajor=1, devminor=3), None),
            (m("n1/fifo", tarfile.FIFOTYPE), None),
            (m("n1/ok"), b"fine\n"),
        ]
        self.store(self.archive(members), "n1-full-20261215-101500")
        r = self.restore("n1-full-20261215-101500")

        def read(*parts):
            with open(os.path.join(self.data, *parts), "rb") as f:
                return f.read()
        self.assertEqual(read("n1", "abs", "f"), b"absolute\n")
        self.assertEqual(read("n1", "ok"), b"fine\n")
        # The link was never made, so the file lands in a directory of that name inside the target.
        self.assertFalse(os.path.islink(os.path.join(self.data, "n1", "link")))
        self.assertEqual(read("n1", "link", "f"), b"through the link\n")
        for absent in ("n1/pw", "n1/null", "n1/fifo"):
            self.assertFalse(os.path.lexists(os.path.join(self.data, absent)), absent)
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.lexists(os.path.join(self.env.home, "evil")))
        self.assertFalse(os.path.lexists(os.path.join(self.env.home, "b")))
        with open("/etc/passwd", "rb") as f:
            self.assertEqual(f.read(), passwd)
        for warning in ("Skipping ../evil", "Skipping n1/a/../../../b", "Skipping symbolic link n1/link",
                        "Skipping hard link n1/pw", "Skipping device n1/null", "Skipping FIFO n1/fifo"):
            self.assertIn(warning, r.stderr)

    def test_only_the_names_of_the_type_land(self):
        # n2 runs: nothing of it may be written, whatever a record of n1 holds.
        self.env.handler("systemctl", '#!/bin/sh\ncase "$*" in *karvo-n2.service*) echo active ;; *) echo inactive ;; esac\n')
        n1, karvo = os.path.join(self.data, "n1"), self.karvo_dir
        self.put(os.path.join(self.data, "n2", "keys", "validator.key"), b"n2's own key\n", mode=0o600)
        self.put(os.path.join(n1, "keep"), b"n1's own\n")
        # type, members (name, bytes), where the members that belong land, and those skipped.
        rows = [
            ("full", [("n2/keys/validator.key", b"forged\n"), ("backups/x.meta.json", b"{}"), ("abs/f", b"abs\n"),
                      ("/n1/abs/f", b"absolute\n"), ("n1/.karvo-restore-x/commit", b"journal\n"),
                      ("n1/db/.karvo-restore-0123456789abcdef", b"hidden\n"), ("karvo/ha.toml", b"[pair]\n")],
             {os.path.join(n1, "abs", "f"): b"absolute\n", os.path.join(karvo, "ha.toml"): b"[pair]\n"},
             ["n2/keys/validator.key", "backups/x.meta.json", "abs/f", "n1/.karvo-restore-x/commit",
              "n1/db/.karvo-restore-0123456789abcdef"]),
            ("keys", [("keys/a", b"a\n"), ("other/b", b"b\n")], {os.path.join(n1, "keys", "a"): b"a\n"},
             ["other/b"]),
            ("config", [("karvo/a", b"a\n"), ("config.toml", b"[node]\n"), ("n1/x", b"x\n")],
             {os.path.join(karvo, "a"): b"a\n", os.path.join(n1, "config.toml"): b"[node]\n"}, ["n1/x"]),
        ]
        for type, members, landed, skipped in rows:
            with self.subTest(type):
                before = snapshot(self.data, karvo)
                backup_id = f"n1-{type}-20261215-101500"
                self.store(self.archive([(self.member(name), data) for name, data in members]), backup_id, type=type)
                r = self.restore(backup_id, env={"NO_COLOR": "1"})
                after = snapshot(self.data, karvo)
                changed = {p for p, what in after.items()
                           if what and stat.S_ISREG(what[0]) and before.get(p) != what and not p.startswith(self.dest)}
                self.assertEqual(changed, set(landed))
                for path, data in landed.items():
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data, path)
                for name in skipped:
                    self.assertIn(f" WARN Skipping {name}: it is not part of a {type} backup of node n1\n", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dest, "x.meta.json")))
                self.assertEqual(staging_dirs(self.data, karvo), [])
        self.assertNotIn(["systemctl", "show", "karvo-n2.service", "--property=ActiveState", "--value"],
                         self.env.calls("systemctl"))

    def test_a_link_in_the_target_that_leads_out_fails_the_restore(self):
        outside = os.path.join(self.env.root, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(self.data, "n1"))
        os.symlink(outside, os.path.join(self.data, "n1", "out"))
        os.symlink("../../..", os.path.join(self.data, "n1", "up"))
        before = self.target_state()
        for name, backup_id in (("n1/out/f", "n1-full-20261215-101500"), ("n1/up/f", "n1-full-20261215-101501")):
            with self.subTest(name):
                self.store(self.archive([(self.member("n1/first"), b"first\n"), (self.member(name), b"x\n")]),
                           backup_id)
                r = self.restore(backup_id, status=1)
                self.assertIn(f"Cannot restore {name}: ", r.stderr)
                self.assertIn("leads out of", r.stderr)
                self.assertEqual(self.target_state(), before)
                self.assertEqual(os.listdir(outside), [])

    def test_a_link_of_another_user_at_a_root_changes_nothing(self):
        """Run as root, the node's folder and its keys are reached without a link the service
        user owns, at the root or on the way to it: the restore fails before anything is made."""
        if os.geteuid() != 0:
            self.skipTest("needs root to give a link to another user")
        n1 = os.path.join(self.data, "n1")
        elsewhere = os.path.join(self.env.root, "elsewhere")
        rows = [
            ("full", [("n1/db/a", b"a\n")], "n1", "n1"),
            ("keys", [("keys/k", b"k\n")], "n1", "n1/keys"),
            ("keys", [("keys/k", b"k\n")], "n1/keys", "n1/keys"),
            ("full", [("n1/keys/k", b"k\n")], "n1/keys", "n1/keys"),
            ("config", [("karvo/a", b"a\n"), ("config.toml", b"[node]\n")], "n1", "n1"),
        ]
        for i, (type, members, at, root) in enumerate(rows):
            with self.subTest(f"{type} with the link at {at}"):
                shutil.rmtree(n1, ignore_errors=True)
                if os.path.islink(n1):
                    os.remove(n1)
                shutil.rmtree(elsewhere, ignore_errors=True)
                os.makedirs(os.path.join(n1, "keys"))
                os.makedirs(os.path.join(elsewhere, "keys"))
                link = os.path.join(self.data, at)
                shutil.rmtree(link)
                os.symlink(elsewhere if at == "n1" else os.path.join(elsewhere, "keys"), link)
                os.lchown(link, 65534, 65534)
                backup_id = f"n1-{type}-20261215-10150{i}"
                self.store(self.archive([(self.member(name), data) for name, data in members]), backup_id, type=type)
                before = snapshot(self.data, self.karvo_dir)
                r = self.restore(backup_id, status=1)
                self.assertIn(f"Error: Backup error: Cannot restore into {os.path.join(self.data, root)}: {link} is a "
                              "symbolic link owned by another user\n", r.stderr)
                self.assertEqual(snapshot(self.data, self.karvo_dir), before)
                self.assertEqual(os.listdir(elsewhere), ["keys"])
                self.assertEqual(os.listdir(os.path.join(elsewhere, "keys")), [])

    def test_a_journal_left_beneath_a_link_the_service_user_planted_is_not_followed(self):
        """A restore killed after its commit mark leaves its journal in n1 and its file at a hidden
        name in n1/db; the service user then moves n1, or n1/db, aside and puts its own link there:
        the next restore follows no journal through it and writes nothing where it points. Refused
        at a link at n1; at n1/db the journal is taken back without going through the link. Root's
        own link there, staying beneath the node's folder, is followed: the journal is finished
        through it."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        n1 = os.path.join(self.data, "n1")
        outside = os.path.join(self.env.root, "outside")
        backup_id = "n1-full-20261215-101500"
        self.store(self.archive([(self.member("n1/db/a"), b"new\n")]), backup_id)
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        count = os.path.join(self.env.root, "count")
        shim = {"NO_COLOR": "1", "LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo"}

        def as_service_user(*argv):
            self.assert_status(self.env.run_command([*NOBODY, "--", *argv]), 0)

        # Where the link stands, whose it is, and the folder it leads to (made by the service user,
        # or, for root's own, beneath n1).
        rows = (("n1", 65534, os.path.join(outside, "n1")),
                ("n1/db", 65534, os.path.join(outside, "db")),
                ("n1/db", 0, os.path.join(n1, "real")))
        for at, owner, target in rows:
            with self.subTest(at=at, owner=owner):
                if os.path.islink(n1):
                    os.remove(n1)
                shutil.rmtree(n1, ignore_errors=True)
                shutil.rmtree(outside, ignore_errors=True)
                os.makedirs(outside)
                # The node's folder is the service user's, and so is the data directory it lies in.
                self.put(os.path.join(n1, "db", "a"), b"old\n")
                self.assert_status(self.env.run_command(["chown", "-R", "65534:65534", n1, outside]), 0)
                os.chown(self.data, 65534, 65534)
                self.restore(backup_id, env={**shim, "KARVO_KILL_COUNT": count})
                with open(count) as f:
                    calls = int(f.read())
                self.put(os.path.join(n1, "db", "a"), b"old\n")
                # The last two counted calls are the file's rename and its folder's sync: killed
                # before the rename, the commit mark is made and the file is not yet in place.
                r = self.env.run("backup", "restore", backup_id, env={**shim, "KARVO_KILL_AT": str(calls - 1)})
                self.assertEqual(r.status, -signal.SIGKILL, r.describe())
                self.assertEqual(len(staging_dirs(n1)), 1)
                hidden = [n for n in os.listdir(os.path.join(n1, "db")) if n.startswith(".karvo-restore-")]
                self.assertEqual(len(hidden), 1)
                link = os.path.join(self.data, at)
                if owner:
                    as_service_user("mv", link, target)
                    as_service_user("ln", "-s", target, link)
                else:
                    os.rename(link, target)
                    os.symlink(os.path.basename(target), link)
                self.assertEqual(os.lstat(link).st_uid, owner)
                db = target if at == "n1/db" else os.path.join(target, "db")
                self.assertTrue(os.path.isfile(os.path.join(db, hidden[0])))
                before = snapshot(target)
                if at == "n1":
                    r = self.restore(backup_id, status=1)
                    self.assertIn(f"Error: Backup error: Cannot restore into {n1}: {n1} is a symbolic link owned by "
                                  "another user\n", r.stderr)
                    self.assertEqual(snapshot(target), before)
                elif owner:
                    r = self.restore(backup_id, status=1, env={"NO_COLOR": "1"})
                    self.assertIn(f" WARN Took back the rest of the interrupted restore of {backup_id}: {link}/a changed "
                                  "since; 0 of its 1 files had been put in place\n", r.stderr)
                    self.assertIn(f"{link} passes through a symbolic link", r.stderr)
                    self.assertEqual(snapshot(target), before)
                    self.assertEqual(staging_dirs(n1), [])
                else:
                    r = self.restore(backup_id, env={"NO_COLOR": "1"})
                    self.assertIn(f" WARN Finished the interrupted restore of {backup_id}\n", r.stderr)
                    with open(os.path.join(target, "a"), "rb") as f:
                        self.assertEqual(f.read(), b"new\n")
                    self.assertEqual([n for n in os.listdir(target) if n.startswith(".karvo-restore-")], [])
                    self.assertEqual(staging_dirs(n1), [])
                    self.assertEqual(os.readlink(link), os.path.basename(target))
                os.chown(self.data, 0, 0)

    def test_root_trusts_only_a_store_it_owns(self):
        """Run as root, a record or archive another user owns or anyone may write is never read,
        nor a destination reached through another user's link."""
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file to another user")
        self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[pair]\n")
        rec = self.create_record("-n", "n1", "-b", "config")
        meta, archive = (os.path.join(self.dest, rec["id"] + ext) for ext in (".meta.json", ".tar.gz"))
        untrusted = f"Backup error: Backup {rec['id']} is not trusted: {{}} is owned by another user or writable by others"
        for name, path, change, listed in (("a record of another user", meta, lambda: os.chown(meta, 65534, 65534), False),
                                           ("an archive anyone may write", archive, lambda: os.chmod(archive, 0o666), True)):
            with self.subTest(name):
                change()
                before = snapshot(self.data, self.karvo_dir)
                r = self.env.run("backup", "list", env={"NO_COLOR": "1"})
                self.assert_status(r, 0)
                self.assertEqual(rec["id"] in r.stdout, listed, r.stdout)
                if not listed:
                    self.assertIn(f" WARN Leaving out {meta}: owned by another user or writable by others\n", r.stderr)
                r = self.restore(rec["id"], status=1)
                self.assertIn(untrusted.format(path), r.stderr)
                self.assertEqual(snapshot(self.data, self.karvo_dir), before)
                os.chown(meta, 0, 0)
                os.chmod(archive, 0o600)

        os.rename(self.dest, self.dest + ".real")
        os.symlink(self.dest + ".real", self.dest)
        os.lchown(self.dest, 65534, 65534)
        r = self.restore(rec["id"], status=1)
        self.assertIn(f"{self.dest} is a symbolic link owned by another user", r.stderr)
        # Nor is anything stored or deleted where that link leads.
        stored = snapshot(self.dest + ".real")
        for args, what in ((["create", "-n", "n1", "-b", "config"], "store"), (["delete", rec["id"]], "delete")):
            with self.subTest(what):
                r = self.env.run("backup", *args)
                self.assert_status(r, 1)
                self.assertIn(f"Error: Backup error: Cannot {what} backups in {self.dest}: {self.dest} is a symbolic "
                              "link owned by another user\n", r.stderr)
                self.assertEqual(snapshot(self.dest + ".real"), stored)
        os.lchown(self.dest, 0, 0)
        self.restore(rec["id"])

    def test_a_link_the_service_user_plants_at_the_restore_lock_leads_nowhere(self):
        """The data directory is the service user's, and a restore of n1 locks the name
        <data_dir>/n1.restore in it: a link that user plants there is not followed. The lock lies
        beside the name, and nothing is made or removed where the link points, whose folder keeps
        its modification time (a lock file made there and removed again would move it)."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        ha = self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[pair]\n")
        rec = self.create_record("-n", "n1", "-b", "config")
        outside = os.path.join(self.env.root, "outside")
        os.makedirs(outside)
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        os.chown(self.data, 65534, 65534)
        link = os.path.join(self.data, "n1.restore")
        r = self.env.run_command(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  "ln", "-s", os.path.join(outside, "n1.restore"), link])
        self.assert_status(r, 0)
        self.assertEqual(os.lstat(link).st_uid, 65534)
        before = (os.stat(outside).st_mtime_ns, os.listdir(outside))
        os.remove(ha)
        self.restore(rec["id"])
        with open(ha, "rb") as f:
            self.assertEqual(f.read(), b"[pair]\n")
        self.assertEqual((os.stat(outside).st_mtime_ns, os.listdir(outside)), before)
        self.assertEqual(os.readlink(link), os.path.join(outside, "n1.restore"))
        self.assertFalse(os.path.lexists(os.path.join(self.data, ".n1.restore.lock")))


class AsRoot(RestoreCase):
    """In the sandbox: /var/lib/karvo is its own mount, the configuration folder lies in HOME."""

    def test_node_files_go_to_karvo_and_config_files_cross_mounts(self):
        require_sandbox()
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\ndata_dir = "/var/lib/karvo"\n\n'
                                             '[components]\n\n')
        data = self.env.system_path("/var/lib/karvo")
        self.put(os.path.join(data, "n1", "db", "a"), b"node data\n", mode=0o640)
        self.put(os.path.join(data, "n1", "config.toml"), b'node = "n1"\n', mode=0o640)
        sparse = self.put(os.path.join(self.karvo_dir, "big"))
        with open(sparse, "r+b") as f:
            f.seek(4 * MIB)
            f.write(b"y")
            f.truncate(8 * MIB)
        os.utime(sparse, (MTIME, MTIME))
        self.put(os.path.join(self.karvo_dir, "ha.toml"), b"[pair]\n", mode=0o600)
        r = self.env.run("backup", "create", "-n", "n1", sandbox=True)
        self.assert_status(r, 0)
        backup_id = next(line.split()[1] for line in r.stdout.splitlines() if line.startswith("  ID: "))
        expected = snapshot(os.path.join(self.karvo_dir, "big"), os.path.join(self.karvo_dir, "ha.toml"))
        for p in ("n1/db/a",):
            os.remove(os.path.join(data, p))
        os.rmdir(os.path.join(data, "n1", "db"))
        os.remove(sparse)
        os.remove(os.path.join(self.karvo_dir, "ha.toml"))

        add_user = ('echo "karvo:x:4242:4242::/var/lib/karvo:/usr/sbin/nologin" >>/etc/passwd && '
                    'echo "karvo:x:4242:" >>/etc/group && exec "$@"')
        r = self.env.run_command(["sh", "-c", add_user, "sh", KARVO, "backup", "restore", backup_id], sandbox=True)
        self.assert_status(r, 0)
        for path in (os.path.join(data, "n1", "db"), os.path.join(data, "n1", "db", "a")):
            st = os.lstat(path)
            self.assertEqual((st.st_uid, st.st_gid), (4242, 4242), path)
        self.assertEqual(os.stat(data).st_uid, 0, "the data directory itself is not the node's")
        self.assertEqual(snapshot(os.path.join(self.karvo_dir, "big"), os.path.join(self.karvo_dir, "ha.toml")),
                         expected)
        st = os.stat(os.path.join(self.karvo_dir, "ha.toml"))
        self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        self.assertLess(os.stat(os.path.join(self.karvo_dir, "big")).st_blocks * 512, MIB)
        self.assertEqual(staging_dirs(data, self.karvo_dir), [])
        self.assertEqual([n for n in os.listdir(self.karvo_dir) if n.startswith(".")], [])

        # A config restore: the node's config.toml is node data, the configuration folder's files
        # stay the runner's.
        r = self.env.run("backup", "create", "-n", "n1", "-b", "config", sandbox=True)
        self.assert_status(r, 0)
        config_id = next(line.split()[1] for line in r.stdout.splitlines() if line.startswith("  ID: "))
        for path in (os.path.join(data, "n1", "config.toml"), os.path.join(self.karvo_dir, "ha.toml")):
            os.remove(path)
        r = self.env.run_command(["sh", "-c", add_user, "sh", KARVO, "backup", "restore", config_id], sandbox=True)
        self.assert_status(r, 0)
        st = os.lstat(os.path.join(data, "n1", "config.toml"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (4242, 4242, 0o640))
        st = os.lstat(os.path.join(self.karvo_dir, "ha.toml"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o600))
        self.assertEqual(staging_dirs(data, self.karvo_dir), [])


def chattr(flags, *paths):
    return subprocess.run(["chattr", flags, *paths], capture_output=True).returncode == 0


class CannotReplace(RestoreCase):
    """As root in the sandbox: a final name no rename may replace (a file bound over it, an immutable or
    append-only file, a folder a file is renamed in that is either, an immutable folder a moved folder
    goes into) is refused before anything changes, naming it, in full, keys and config restores; the
    layouts beside them restore whole."""

    BOUND = 'mount --bind "$1" "$2" || exit 125\nshift 2\nexec "$@"\n'

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root")
        require_sandbox()
        self.node = os.path.join(self.data, "n1")
        src = os.path.join(self.env.root, "src")
        for rel in ("n1/db/a", "n1/keys/validator.key", "n1/sub/tree/x", "karvo/ha.toml", "karvo/certs/node.crt",
                    "karvo/sub/tree/y", "keys/validator.key", "keys/sub/tree/x", "config.toml"):
            self.put(rel, f"new {rel}\n".encode(), root=src)
        self.ids = {"full": "n1-full-20261215-101500", "keys": "n1-keys-20261215-101500",
                    "config": "n1-config-20261215-101500"}
        # The record lists the archive's files, as creation writes it, only where a test asks.
        self.archives = {}
        for kind, names in (("full", ("n1", "karvo")), ("keys", ("keys",)), ("config", ("karvo", "config.toml"))):
            files = [os.path.relpath(os.path.join(d, f), src) for top in names
                     for d, _, fs in os.walk(os.path.join(src, top)) for f in fs]
            files += [top for top in names if os.path.isfile(os.path.join(src, top))]
            self.archives[kind] = (self.gnu_tar(src, *names), files)
            self.store(self.archives[kind][0], self.ids[kind], type=kind)
        self.addCleanup(self.unchattr)

    def unchattr(self):
        for root in (self.node, self.karvo_dir):
            if os.path.isdir(root):
                subprocess.run(["chattr", "-R", "-i", "-a", root], capture_output=True)

    def reset(self):
        self.unchattr()
        for root in (self.node, self.karvo_dir, os.path.join(self.env.root, "elsewhere")):
            if os.path.lexists(root):
                remove_any_depth(root) if not os.path.islink(root) else os.remove(root)
        for rel in ("n1/db/a", "n1/keys/validator.key", "n1/config.toml"):
            self.put(rel, f"old {rel}\n".encode(), mode=0o600)
        for rel in ("ha.toml", "certs/node.crt"):
            self.put(rel, f"old {rel}\n".encode(), root=self.karvo_dir)
        for d in (os.path.join(self.node, "sub"), os.path.join(self.node, "keys", "sub"),
                  os.path.join(self.karvo_dir, "sub")):
            os.makedirs(d)

    def run_restore(self, kind, script=None, *args, read_only=None):
        argv = [KARVO, "backup", "restore", self.ids[kind]]
        if script:
            argv = ["sh", "-c", script, "sh", *args, *argv]
        if read_only:
            argv = [MOUNTS_SH, "--read-only", read_only, "--", *argv]
        r = self.env.run_command(argv, env={"NO_COLOR": "1"}, sandbox=True)
        self.assertNotEqual(r.status, 125, r.describe())
        return r

    def bound_file(self):
        path = os.path.join(self.env.root, "bound")
        with open(path, "w") as f:
            f.write("bound\n")
        return path

    def test_refused_before_anything_changes(self):
        n, k = self.node, self.karvo_dir
        # the restore, what is done to which path, the member named, what the path is
        rows = [
            ("full", "bind", f"{n}/keys/validator.key", "n1/keys/validator.key", "mount"),
            ("keys", "bind", f"{n}/keys/validator.key", "keys/validator.key", "mount"),
            ("full", "bind", f"{k}/ha.toml", "karvo/ha.toml", "mount"),
            ("config", "bind", f"{k}/ha.toml", "karvo/ha.toml", "mount"),
            ("full", "+i", f"{n}/db/a", "n1/db/a", "immutable"),
            ("full", "+a", f"{n}/db/a", "n1/db/a", "append-only"),
            ("keys", "+i", f"{n}/keys/validator.key", "keys/validator.key", "immutable"),
            ("keys", "+a", f"{n}/keys/validator.key", "keys/validator.key", "append-only"),
            ("config", "+i", f"{k}/ha.toml", "karvo/ha.toml", "immutable"),
            ("config", "+a", f"{k}/ha.toml", "karvo/ha.toml", "append-only"),
            # a file's folder: the hidden name is made there, its rename and removal refused
            ("full", "+a", f"{n}/db", "n1/db/a", "append-only"),
            ("keys", "+a", f"{n}/keys", "keys/validator.key", "append-only"),
            ("config", "+a", f"{k}/certs", "karvo/certs/node.crt", "append-only"),
            # a moved folder's parent (named by its own member, the folder's)
            ("full", "+i", f"{n}/sub", "n1/sub/tree/", "immutable"),
            ("keys", "+i", f"{n}/keys/sub", "keys/sub/tree/", "immutable"),
            ("config", "+i", f"{k}/sub", "karvo/sub/tree/", "immutable"),
            # the folder the staging directory is made in: it could never be removed again
            ("full", "+a", n, f"into {n}", "append-only"),
            ("keys", "+a", n, f"into {n}", "append-only"),
            ("config", "+a", k, f"into {k}", "append-only"),
        ]
        for kind, how, path, member_name, what in rows:
            with self.subTest(kind, how=how, path=path):
                self.reset()
                before = self.target_state()
                script, args = None, ()
                if how == "bind":
                    script, args = self.BOUND, (self.bound_file(), path)
                elif not chattr(how, path):
                    self.skipTest(f"chattr {how} is refused here")
                r = self.run_restore(kind, script, *args)
                self.unchattr()
                self.assert_status(r, 1)
                said = "is a mount point; karvo replaces this file whole" if what == "mount" else f"is {what}"
                self.assertIn(f"Error: Backup error: Cannot restore {member_name}: {path} {said}\n", r.stderr)
                self.assertEqual(self.target_state(), before)
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])

    def test_a_target_the_record_names_is_refused_before_the_archive_is_read(self):
        """The record's names are judged before staging: with a record whose checksum the archive does
        not match (staging would end in the mismatch), a target the record names is refused for what
        it is, nothing staged; one it does not name is still refused, after staging, here by the
        mismatch staging meets first."""
        n, k = self.node, self.karvo_dir
        src = os.path.join(self.env.root, "src")
        names = ["n1/db/a", "n1/keys/validator.key", "n1/sub/tree/x", "karvo/ha.toml"]
        archive = self.gnu_tar(src, *names)
        listed = "n1-full-20261215-111500"
        self.store(archive, listed, checksum="0" * 64, files=names)
        unlisted = "n1-full-20261215-121500"
        self.store(archive, unlisted, checksum="0" * 64, files=["n1/db/a"])
        mismatch = f"checksum mismatch! Expected: {'0' * 64}, Got: {sha256(archive)}"
        # the backup, what is done to which path, the refusal
        rows = [
            (listed, "bind", f"{n}/keys/validator.key",
             f"Cannot restore n1/keys/validator.key: {n}/keys/validator.key is a mount point; karvo replaces "
             "this file whole"),
            (listed, "+i", f"{n}/db/a", f"Cannot restore n1/db/a: {n}/db/a is immutable"),
            (listed, "+a", f"{n}/db", f"Cannot restore n1/db/a: {n}/db is append-only"),
            (listed, "+i", f"{n}/sub", f"Cannot restore n1/sub/tree/x: {n}/sub is immutable"),
            (listed, "+i", f"{k}/ha.toml", f"Cannot restore karvo/ha.toml: {k}/ha.toml is immutable"),
            (unlisted, "bind", f"{n}/keys/validator.key", mismatch),
            (unlisted, "+i", f"{k}/ha.toml", mismatch),
        ]
        for backup_id, how, path, refusal in rows:
            with self.subTest(backup_id, how=how, path=path):
                self.reset()
                before = self.target_state()
                argv = [KARVO, "backup", "restore", backup_id]
                if how == "bind":
                    argv = ["sh", "-c", self.BOUND, "sh", self.bound_file(), path, *argv]
                elif not chattr(how, path):
                    self.skipTest(f"chattr {how} is refused here")
                r = self.env.run_command(argv, env={"NO_COLOR": "1"}, sandbox=True)
                self.unchattr()
                self.assertNotEqual(r.status, 125, r.describe())
                self.assert_status(r, 1)
                self.assertIn(f"Error: Backup error: {refusal}\n" if refusal != mismatch else mismatch, r.stderr)
                self.assertEqual(self.target_state(), before)
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])

    def test_the_layouts_beside_them_restore_whole(self):
        n = self.node
        elsewhere = os.path.join(self.env.root, "elsewhere")

        def mounted_db():
            os.makedirs(elsewhere)
            self.put("a", b"old a\n", root=elsewhere)
            return self.BOUND, (elsewhere, f"{n}/db"), os.path.join(elsewhere, "a")

        def bound_node():
            shutil.copytree(n, elsewhere, symlinks=True)
            return self.BOUND, (elsewhere, n), os.path.join(elsewhere, "db", "a")

        def linked_node():
            shutil.move(n, elsewhere)
            os.symlink(elsewhere, n)
            return None, (), os.path.join(elsewhere, "db", "a")

        def no_atime():
            if not chattr("+A", f"{n}/db/a"):
                self.skipTest("chattr +A is refused here")
            return None, (), f"{n}/db/a"

        def operators_link():
            os.makedirs(elsewhere)
            self.put("kept", b"the operator's\n", root=elsewhere)
            os.remove(f"{n}/db/a")
            os.symlink(os.path.join(elsewhere, "kept"), f"{n}/db/a")
            return None, (), f"{n}/db/a"

        def appendable_tree_parent(folder):
            def prepare():
                if not chattr("+a", folder):
                    self.skipTest("chattr +a is refused here")
                return None, (), None
            return prepare

        rows = [
            ("full", "db a mount of its own", mounted_db, b"new n1/db/a\n"),
            ("full", "a bound node folder", bound_node, b"new n1/db/a\n"),
            ("full", "a linked node folder", linked_node, b"new n1/db/a\n"),
            ("full", "+A on a file", no_atime, b"new n1/db/a\n"),
            ("full", "an operator's link at a file's name", operators_link, b"new n1/db/a\n"),
            ("full", "+a on a tree's parent", appendable_tree_parent(f"{n}/sub"), None),
            ("keys", "+a on a tree's parent", appendable_tree_parent(f"{n}/keys/sub"), None),
            ("config", "+a on a tree's parent", appendable_tree_parent(f"{self.karvo_dir}/sub"), None),
        ]
        for (kind, name, prepare, expected), listed in itertools.product(rows, (False, True)):
            with self.subTest(kind, layout=name, record_lists_files=listed):
                archive, files = self.archives[kind]
                self.store(archive, self.ids[kind], type=kind, files=files if listed else ())
                self.reset()
                script, args, written = prepare()
                r = self.run_restore(kind, script, *args)
                self.unchattr()
                self.assert_status(r, 0)
                if written:
                    self.assertFalse(os.path.islink(written), written)
                    with open(written, "rb") as f:
                        self.assertEqual(f.read(), expected)
                if "tree" in name:
                    tree = {"full": f"{n}/sub/tree/x", "keys": f"{n}/keys/sub/tree/x",
                            "config": f"{self.karvo_dir}/sub/tree/y"}[kind]
                    self.assertTrue(os.path.isfile(tree), tree)
                if prepare is operators_link:
                    # Replaced as a link, never written through.
                    with open(os.path.join(elsewhere, "kept"), "rb") as f:
                        self.assertEqual(f.read(), b"the operator's\n")
                self.assertEqual(staging_dirs(self.data, self.karvo_dir, elsewhere), [])

    def test_a_file_system_refusal_names_its_path_and_cause_once(self):
        """A restore or a create that a file system refuses names the path it could not change and the
        cause, once, and changes nothing."""
        config_home = os.path.dirname(self.karvo_dir)
        dest = os.path.join(self.env.root, "append-only")
        perm = "Operation not permitted (os error 1)"
        # what runs, how the layout is made, the refusal (a pattern)
        rows = [
            ("restore", ("+i", config_home), re.escape(f"Cannot write {config_home}/karvo.restore: {perm}")),
            ("restore", ("ro", f"{self.node}/keys"),
             re.escape(f"Cannot restore n1/keys/validator.key: {self.node}/keys: Read-only file system (os error 30)")),
            ("create", ("+a", dest), re.escape(f"Cannot write {dest}/") + r"n1-full-\d{8}-\d{6}\.tar\.gz: " +
             re.escape(perm)),
        ]
        for what, (how, path), refusal in rows:
            with self.subTest(what, how=how, path=path):
                self.reset()
                os.makedirs(dest, exist_ok=True)
                before = self.target_state()
                if how != "ro" and not chattr(how, path):
                    self.skipTest(f"chattr {how} is refused here")
                try:
                    if what == "restore":
                        r = self.run_restore("full", read_only=path if how == "ro" else None)
                    else:
                        r = self.env.run_command([KARVO, "backup", "create", "-n", "n1", "-d", dest],
                                                 env={"NO_COLOR": "1"}, sandbox=True)
                finally:
                    if how != "ro":
                        chattr("-" + how[1], path)
                self.assert_status(r, 1)
                self.assertRegex(r.stderr, f"\nError: Backup error: {refusal}\n$")
                self.assertNotIn("Caused by", r.stderr)
                self.assertEqual(self.target_state(), before)
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(staging_dirs(self.data, self.karvo_dir), [])
