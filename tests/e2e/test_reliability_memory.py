"""A host that gives karvo less address space than a command needs: the command ends 0, or 1 with the
one line "karvo: out of memory while <what> (the host gave it <N> MiB of address space)", never as an
internal fault (101), an abort (134) or a segfault (139), and leaves nothing half-written, as on any
of its failures.

Each row runs under `prlimit --as` at two fixed limits: one well over what the command was measured
to need, where it must succeed, and one well below, where it must say what ran out. The timeout of a
run only guards against a hang.
"""

import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, require_sandbox, sandboxed_as_root
from test_backup_restore import DONE, RestoreCase
from test_update import UpdateCase
from test_update_components import BIN, REPO, TRIPLE, ComponentCase, script

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, sha256_asset  # noqa: E402

HOST_TOOLS = os.path.join(FAKES, "host-tools")
ENV_BIN = "/usr/bin/env"
GUARD = 30
CRASHES = (101, 134, 139, -6, -11)
MiB = 1 << 20
# Fixed, so that the compression's buffers and the threads' stacks do not follow the processors.
WORKERS = {"KARVO_WORKER_THREADS": "2", "NO_COLOR": "1"}


def limited(mib, resource="as"):
    """`prlimit` of `mib` MiB of address space, or of data (heap and private mappings), a limit that
    leaves the address space unlimited, as a cgroup's or strict overcommit's does."""
    return ["prlimit", f"--{resource}={mib * MiB}", "--"]


class LimitedRows:
    def assert_ran_out(self, r, mib, what, resource="as"):
        """1 and the line naming `what` (a pattern), last on standard error; the address-space limit
        is named only where there is one."""
        self.assertNotIn(r.status, CRASHES, r.describe())
        self.assert_status(r, 1)
        self.assertNotIn("internal error", r.stderr)
        given = rf" \(the host gave it {mib} MiB of address space\)" if resource == "as" else ""
        self.assertRegex(r.stderr, rf"(^|\n)karvo: out of memory while (?:{what}){given}\n$")


class BackupRows(RestoreCase, LimitedRows):
    def test_backup_create_of_many_files(self):
        # 200 000 files of long names: unlimited it takes some 110 MiB here, most of it the list of
        # names and the record that holds them.
        node = os.path.join(self.data, "n1")
        os.makedirs(node)
        fd = os.open(node, os.O_RDONLY)
        try:
            for i in range(200_000):
                os.close(os.open(f"block-{i:08d}-{'a' * 40}.dat", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
        # With a limit on data, the record's text ran out where nothing could take it (a
        # destructor that allocates): the archive made so far goes all the same.
        for mib, resource, fails in ((90, "as", True), (80, "data", True), (512, "as", False)):
            with self.subTest(mib=mib, resource=resource):
                r = self.env.run_command([*limited(mib, resource), KARVO, "backup", "create", "-n", "n1"],
                                         env=WORKERS, timeout=GUARD)
                if fails:
                    # The compression ring keeps its own words where its buffers are what ran out.
                    if "Not enough memory for 2 workers" in r.stderr:
                        self.assert_status(r, 1)
                    else:
                        self.assert_ran_out(r, mib, "listing the files to back up|creating the backup|"
                                                    "writing the backup's record", resource)
                    self.assertEqual(os.listdir(self.dest) if os.path.isdir(self.dest) else [], [])
                else:
                    self.assert_status(r, 0)
                    rec = self.record(r)
                    self.assertEqual(len(rec["files"]), 200_000)
                    shutil.rmtree(self.dest)
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_preview_and_restore_of_a_large_record(self):
        # A 61 MB record of 560 000 names: unlimited, a restore takes some 200 MiB here and a preview,
        # which lists every name, some 230.
        backup_id = "n1-full-20261215-101500"
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
            info = tarfile.TarInfo("n1/data")
            info.size = 6
            t.addfile(info, io.BytesIO(b"block\n"))
        names = [f"n1/chain/{i:08d}-{'b' * 80}.ldb" for i in range(560_000)]
        self.store(archive.getvalue(), backup_id, files=["n1/data", *names])
        meta = os.path.join(self.dest, backup_id + ".meta.json")
        self.assertGreater(os.path.getsize(meta), 60_000_000)
        self.put("n1/data", b"before\n")
        before = self.target_state()
        for mib, resource, fails in ((120, "as", True), (100, "data", True), (1024, "as", False)):
            for command in ("preview", "restore"):
                with self.subTest(command, mib=mib, resource=resource):
                    # As root a restore locks the node's keys folder under /run: in the sandbox.
                    r = self.env.run_command([*limited(mib, resource), KARVO, "backup", command, backup_id],
                                             env=WORKERS, sandbox=sandboxed_as_root(), timeout=GUARD)
                    if fails:
                        self.assert_ran_out(r, mib, "reading the backup's record|restoring the backup|"
                                                    "listing the backup's files", resource)
                        self.assertEqual(self.target_state(), before)
                    else:
                        self.assert_status(r, 0)
                        if command == "restore":
                            self.assertEqual(r.stdout, f"Restoring backup: {backup_id}\n" + DONE)
                            with open(os.path.join(self.data, "n1", "data"), "rb") as f:
                                self.assertEqual(f.read(), b"block\n")
                        else:
                            self.assertIn(backup_id, r.stdout)
                    self.assertEqual(os.listdir(self.env.tmp), [])


class BundleRows(KarvoTestCase, LimitedRows):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_debug_bundle_with_a_large_journal(self):
        # A 60 MB journal: unlimited, the bundle takes some 190 MiB here.
        journal = os.path.join(self.env.root, "journal.txt")
        line = b"Dec 16 05:00:01 node-a lunoros[812]: block 7 imported with a line long enough to count\n"
        with open(journal, "wb") as f:
            f.write(line * (60 * MiB // len(line)))
        self.env.handler("journalctl", f'#!/bin/sh\ncase " $* " in *" -o "*) exit 0 ;; esac\nexec cat "{journal}"\n')
        self.env.handler("systemctl", "#!/bin/sh\necho inactive\nexit 3\n")
        tools = os.path.join(self.env.root, "tools")
        os.makedirs(tools)
        for src in (FAKE_BIN, HOST_TOOLS):
            for prog in os.listdir(src):
                if not os.path.exists(os.path.join(tools, prog)):
                    with open(os.path.join(tools, prog), "w") as f:
                        f.write(f'#!/bin/sh\nexec "{src}/{prog}" "$@"\n')
                    os.chmod(os.path.join(tools, prog), 0o755)
        os.symlink("/usr/bin/cat" if os.path.exists("/usr/bin/cat") else "/bin/cat", os.path.join(tools, "cat"))
        for mib, fails in ((100, True), (1024, False)):
            with self.subTest(mib=mib):
                for name in os.listdir(self.env.tmp):
                    p = os.path.join(self.env.tmp, name)
                    shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
                r = self.env.run_command([*limited(mib), ENV_BIN, f"PATH={tools}", KARVO, "diagnostics", "bundle",
                                          "-n", "validator"], env={"NO_COLOR": "1"}, sandbox=True, net=True,
                                         timeout=GUARD)
                left = sorted(os.listdir(self.env.tmp))
                if fails:
                    self.assert_ran_out(r, mib, "reading the node's journal|making the debug bundle")
                    # As on any failed step: what was gathered, in a whole archive beside its
                    # staging folder, and no hidden part of one.
                    archives = [n for n in left if n.endswith(".tar.gz")]
                    self.assertEqual(len(archives), 1, left)
                    self.assertFalse([n for n in left if n.startswith(".")], left)
                    with gzip.open(os.path.join(self.env.tmp, archives[0])) as g:
                        with tarfile.open(fileobj=g) as t:
                            self.assertNotIn("logs.txt", t.getnames())
                else:
                    self.assert_status(r, 0)
                    path = re.search(r"^  Path: (.*)$", r.stdout, re.M).group(1)
                    self.assertEqual(left, [os.path.basename(path)])
                    self.assertEqual(subprocess.run(["tar", "-tzf", path], capture_output=True, text=True,
                                                    check=True).stdout.count("logs.txt"), 1)


class UpdateRows(UpdateCase, LimitedRows):
    def test_update_self(self):
        # A release of 48 MB, held whole, digested and written: unlimited it takes some 130 to 160
        # MiB here, and the libraries the download loads some 35.
        self.newer = self.original + b"\0" * (40 * MiB)
        self.publish_self()
        for mib, fails in ((72, True), (512, False)):
            with self.subTest(mib=mib):
                r = self.karvo("update", "self", prefix=limited(mib), timeout=GUARD)
                if fails:
                    self.assert_ran_out(r, mib, "downloading the release|unpacking the release|"
                                                "writing the new binary|looking up the release|updating karvo")
                    self.assertEqual(self.files(), {"karvo": (self.original, 0o700)})
                else:
                    self.assert_status(r, 0)
                    self.assertEqual(self.files(), {"karvo": (self.newer, 0o755), "karvo.bak": (self.original, 0o700)})


class ComponentRows(ComponentCase, LimitedRows):
    def test_update_component(self):
        # A component of 40 MB in a small archive, held whole and unpacked: unlimited it takes some
        # 175 MiB here, and the libraries the unpacking loads some 70. The shell never reads past
        # its `exit`.
        old = self.install("usr", "lunoros", script("lunoros 1.2.9"))
        new = script("lunoros 1.3.0") + b"#" + b"x" * (40 * MiB)
        archive = Asset(f"lunoros-1.3.0-{TRIPLE}.tar.gz",
                        self.archive("l.tar.gz", [(f"lunoros-1.3.0-{TRIPLE}/lunoros", new)]))
        self.api.publish(REPO.format("lunoros"), "v1.3.0", [sha256_asset(archive), archive])
        env = {"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1"}
        for mib, fails in ((120, True), (512, False)):
            with self.subTest(mib=mib):
                r = self.env.run_command([*limited(mib), KARVO, "update", "component", "lunoros"], env=env,
                                         sandbox=True, timeout=GUARD)
                if fails:
                    self.assert_ran_out(r, mib, "downloading the release|unpacking the release|"
                                                "writing the new binary|looking up the release|"
                                                "updating a component")
                    self.assertEqual(sorted(os.listdir(self.env.system_path(BIN))), ["lunoros"])
                    self.assertEqual(self.read(old), script("lunoros 1.2.9"))
                else:
                    self.assert_status(r, 0)
                    self.assertEqual(sorted(os.listdir(self.env.system_path(BIN))), ["lunoros", "lunoros.bak"])
                    self.assertEqual(self.read(old), new)
