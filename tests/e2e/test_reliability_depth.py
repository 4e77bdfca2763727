"""Trees of any depth: a node folder 30 000 levels deep is backed up, its deepest member restored or
refused, and the folder purged; a killed bundle's folder that deep is swept. Each run is held to 1024
descriptors and 512 MiB of address space, as a small host holds it: a walk that recursed, held a
descriptor a level or kept each folder's whole path would end by a signal or an error there, and no
run here may end by a signal or leave part of its work undone. The backups are made with 1, 8, 15 and
64 compression workers, whatever the machine's processors: what the workers hold stays within the
limit at any count.
"""

import json
import os
import re
import time

from harness import KARVO, KarvoTestCase, private_tmpfs, remove_any_depth, require_sandbox

DEPTH = 30_000
# A chain whose deepest path beneath HOME still fits in PATH_MAX (4096 bytes).
SHALLOW = 1_500
LIMITED = ["prlimit", "--nofile=1024", f"--as={512 << 20}", "--"]
PLAIN = {"NO_COLOR": "1"}
WORKER_COUNTS = (1, 8, 15, 64)
MARKER = ".karvo-temporary"
# The member name of the leaf at the bottom of the chain beneath the node folder n1.
LEAF_MEMBER = "n1/" + "d/" * DEPTH + "leaf"


def make_chain(top, depth=DEPTH):
    """`depth` folders "d", one in the other beneath `top`, and the file "leaf" in the deepest, made
    by descriptors: no path of it would fit in PATH_MAX."""
    os.makedirs(top, exist_ok=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
        os.write(leaf, b"leaf\n")
        os.close(leaf)
    finally:
        os.close(fd)


def leaf_text(top, depth=DEPTH):
    """What the chain's leaf holds, read by descriptors; None when the chain or the leaf is not whole."""
    try:
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return None
    try:
        for _ in range(depth):
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = sub
        leaf = os.open("leaf", os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
        with os.fdopen(leaf, "rb") as f:
            return f.read()
    except OSError:
        return None
    finally:
        os.close(fd)


class Depth(KarvoTestCase):
    def setUp(self):
        super().setUp()
        require_sandbox(self)
        # HOME and TMPDIR on a tmpfs each: a disk's journal made each deep removal cost a minute.
        for folder in (self.env.home, self.env.tmp):
            private_tmpfs(self, folder)
        os.makedirs(self.env.config_home, exist_ok=True)
        self.data = os.path.join(self.env.home, ".ossinet")
        self.node = os.path.join(self.data, "n1")

    def limited(self, *args, status, workers=None, **kwargs):
        env = {**PLAIN, "KARVO_WORKER_THREADS": str(workers)} if workers else PLAIN
        r = self.env.run_command([*LIMITED, KARVO, *args], env=env, timeout=300, **kwargs)
        self.assertGreaterEqual(r.status, 0, f"ended by signal {-r.status}:\n{r.describe()}")
        self.assert_status(r, status)
        return r

    def created(self, node):
        """`node` backed up with each worker count, each into a destination of its own (the ids of one
        second are alike): {workers: (destination, id)}."""
        made = {}
        for workers in WORKER_COUNTS:
            with self.subTest("created", node=node, workers=workers):
                dest = os.path.join(self.env.root, f"backups-{node}-{workers}")
                r = self.limited("backup", "create", "-n", node, "-d", dest, status=0, workers=workers)
                made[workers] = (dest, re.search(r"^  ID: (\S+)$", r.stdout, re.M).group(1))
        return made

    def aside(self, path):
        """`path` moved out of the way for a while, back when the test ends (or removed with it)."""
        moved = path + ".aside"
        os.rename(path, moved)
        return moved

    def test_a_deep_node_folder_is_backed_up_its_member_restored_or_refused_and_purged(self):
        make_chain(self.node)
        with open(os.path.join(self.node, "top"), "w") as f:
            f.write("top\n")
        # Beside it a node folder whose deepest path still fits in PATH_MAX: restored whole, both ways.
        shallow = os.path.join(self.data, "n2")
        make_chain(shallow, depth=SHALLOW)
        self.env.answer("systemctl", stdout="inactive\n")

        shallow_dest, shallow_id = self.created("n2")[WORKER_COUNTS[-1]]
        for row in ("over the tree", "into an empty node folder"):
            with self.subTest("within PATH_MAX", row=row):
                if row.startswith("into"):
                    remove_any_depth(shallow)
                self.limited("backup", "restore", shallow_id, "-d", shallow_dest, status=0)
                self.assertEqual(leaf_text(shallow, depth=SHALLOW), b"leaf\n")

        deep = self.created("n1")
        for workers, (dest, backup_id) in deep.items():
            with self.subTest("verified", workers=workers):
                with open(os.path.join(dest, backup_id + ".meta.json"), encoding="utf-8") as f:
                    self.assertEqual(sorted(json.load(f)["files"]), sorted(["n1/top", LEAF_MEMBER]))
                self.limited("backup", "verify", backup_id, "-d", dest, status=0)
        dest, backup_id = deep[WORKER_COUNTS[-1]]

        # Over the tree as it stands, and into a node folder that is gone: whole, or refused with the
        # member named and the target as it was.
        for row in ("over the tree", "into an empty node folder"):
            with self.subTest(row):
                kept = self.aside(self.node) if row.startswith("into") else None
                r = self.env.run_command([*LIMITED, KARVO, "backup", "restore", backup_id, "-d", dest], env=PLAIN,
                                         timeout=300)
                self.assertIn(r.status, (0, 1), r.describe()[:2000])
                if r.status == 0:
                    self.assertEqual(leaf_text(self.node), b"leaf\n")
                else:
                    error = next(line for line in r.stderr.splitlines() if line.startswith("Error: "))
                    self.assertTrue(error.startswith(f"Error: Backup error: Cannot restore {LEAF_MEMBER}: {self.node}"),
                                    error[:200] + " ... " + error[-200:])
                    self.assertEqual(leaf_text(self.node), None if kept else b"leaf\n")
                    self.assertFalse(any(n.startswith(".karvo-restore-") for n in os.listdir(self.data)))
                if kept:
                    if os.path.lexists(self.node):
                        remove_any_depth(self.node)
                    os.rename(kept, self.node)
                self.assertEqual(leaf_text(self.node), b"leaf\n")

        r = self.limited("uninstall", "--yes", "--purge", status=0, sandbox=True)
        self.assertIn(f"  ✓ Removed {self.data}\n", r.stdout)
        self.assertIn("  ✓ Uninstall complete\n", r.stdout)
        self.assertFalse(os.path.lexists(self.data))

    def test_a_killed_bundles_deep_folder_is_swept(self):
        # As a killed bundle leaves its staging folder: its name, 0700, its marker an hour old.
        staging = os.path.join(self.env.tmp, "karvo-debug-20240101-000000")
        make_chain(staging)
        marker = os.path.join(staging, MARKER)
        os.close(os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        then = time.time() - 2 * 3600
        os.utime(marker, (then, then))
        os.chmod(staging, 0o700)
        # Beside it, as today: an operator's folder of the shape, without a marker, stays.
        operators = os.path.join(self.env.tmp, "karvo-debug-20240101-000001")
        make_chain(operators, depth=3)
        os.chmod(operators, 0o700)

        self.limited("diagnostics", "bundle", status=0, sandbox=True, net=True)
        self.assertFalse(os.path.lexists(staging))
        self.assertEqual(leaf_text(operators, depth=3), b"leaf\n")

