"""update: karvo's own update from the release API (a stand-in on 127.0.0.1 that sends its downloads
through a 302 to a second server), the update check and the full update. karvo updates a copy of
the built executable (debug information stripped, for speed) in a scratch folder, started directly
or through a symbolic link.
"""

import hashlib
import itertools
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from harness import FAKES, KARVO, MOUNTS_SH, KarvoTestCase, Netns, require_netns, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from dns_support import WELL_INSIDE, NameServer, resolving_through  # noqa: E402
from http_support import OTHER_NAME, Route, RoutedServer, make_certificates  # noqa: E402
from release_api import Asset, ReleaseApi, sha256_asset  # noqa: E402
from release_archives import info_zip, tar_gz  # noqa: E402

SELF = "Lunor-Varek-Network/karvo"
TRIPLE = "x86_64-unknown-linux-gnu"
ASSET = f"karvo-{TRIPLE}"
STATUS_RULE = "\u2550" * 13

_original = {}


def original_karvo():
    """The built karvo without its debug information: it runs the same and is a twentieth the size.
    Made once for the test module that asks first (the reliability suites use it too), and removed
    once that module's tests have run."""
    if "path" not in _original:
        d = tempfile.mkdtemp(prefix="karvo-update-bin-")
        unittest.addModuleCleanup(_forget_original, d)
        path = os.path.join(d, "karvo")
        subprocess.run(["strip", "-g", "-o", path, KARVO], check=True)
        _original["path"] = path
        with open(path, "rb") as f:
            _original["bytes"] = f.read()
    return _original["path"], _original["bytes"]


def _forget_original(folder):
    shutil.rmtree(folder, ignore_errors=True)
    _original.clear()


def program_interpreter(path):
    """The dynamic loader an executable names (readelf -l), as an absolute path."""
    out = subprocess.run(["readelf", "-l", path], capture_output=True, check=True, text=True).stdout
    (loader,) = re.findall(r"\[Requesting program interpreter: (/[^\]]+)\]", out)
    return loader


def copy_loader(folder):
    """A copy of karvo's dynamic loader in `folder`: karvo started through it is the loader's process,
    as far as /proc/self/exe tells."""
    loader = os.path.join(folder, os.path.basename(program_interpreter(KARVO)))
    shutil.copy(program_interpreter(KARVO), loader)
    return loader


# A member of another group, as a folder root:<group> 0775 lets rename in it: never root's group.
SWAPPER_UID = 65534
SWAPPER_GROUP = 42818

# Renames a program of the swapper's own over $dir/$name whenever that name holds another user's
# file, until $flags/stop stands; each swap is counted in $flags/swapped. The program, if anyone
# runs it, appends that user's id to $marker.
SWAP_SH = r"""
dir=$1 name=$2 marker=$3 flags=$4
while [ ! -e "$flags/stop" ]; do
    if [ -e "$dir/$name" ] && [ ! -O "$dir/$name" ]; then
        evil="$dir/.swap.$$"
        printf '#!/bin/sh\nid -u >>%s\necho "%s 6.6.6"\n' "$marker" "$name" >"$evil" && chmod 755 "$evil" &&
            mv -f "$evil" "$dir/$name" 2>/dev/null && echo swapped >>"$flags/swapped"
    fi
done
"""


class Swapper:
    """SWAP_SH run as SWAPPER_UID with SWAPPER_GROUP as its only group, on `name` in `folder`
    (made root:SWAPPER_GROUP 0775, and reachable by that user), from start() to stop()."""

    def __init__(self, env, folder, name):
        self.folder, self.name = folder, name
        os.chown(folder, 0, SWAPPER_GROUP)
        os.chmod(folder, 0o775)
        # Every folder on the way is searched by the swapper.
        up = os.path.dirname(folder)
        while up.startswith(env.root):
            os.chmod(up, os.stat(up).st_mode | 0o005)
            up = os.path.dirname(up)
        self.flags = tempfile.mkdtemp(prefix="swapper-", dir=env.root)
        os.chmod(self.flags, 0o777)
        self.marker = os.path.join(self.flags, "ran")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["setpriv", f"--reuid={SWAPPER_UID}", f"--regid={SWAPPER_GROUP}",
                                      "--clear-groups", "sh", "-c", SWAP_SH, "sh", self.folder, self.name,
                                      self.marker, self.flags])
        return self

    def stop(self):
        if self.proc is None:
            return
        with open(os.path.join(self.flags, "stop"), "w"):
            pass
        self.proc.wait(timeout=60)
        self.proc = None

    @staticmethod
    def _words(path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split()

    def swaps(self):
        return len(self._words(os.path.join(self.flags, "swapped")))

    def ran_by(self):
        """The ids of the users who ran the swapper's program."""
        return self._words(self.marker)

    def waiting_program(self, line):
        """A release's program that, run for its check, waits until the swapper has swapped its
        name, then says `line`: the barrier that puts the swap inside the check."""
        return (f'#!/bin/sh\nwhile [ ! -e {self.flags}/swapped ]; do sleep 0.01; done\necho "{line}"\n').encode()


def append_only(test, folder):
    """`folder` made append-only (chattr +a), undone at the test's end; the test is skipped where the
    file system or the sandbox does not take the attribute."""
    if os.geteuid() != 0:
        test.skipTest("needs root to make a folder append-only")
    if subprocess.run(["chattr", "+a", folder], capture_output=True).returncode != 0:
        test.skipTest(f"{folder}: the file system takes no append-only attribute")
    test.addCleanup(subprocess.run, ["chattr", "-a", folder], check=True)


class UpdateCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.api = ReleaseApi()
        self.api.__enter__()
        self.addCleanup(self.api.__exit__)
        self.bin = os.path.join(self.env.root, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "karvo")
        _, self.original = original_karvo()
        self.newer = self.original + b"\n-- a newer karvo --\n"  # runs as the original does, and differs
        with open(self.exe, "wb") as f:
            f.write(self.original)
        os.chmod(self.exe, 0o700)

    def karvo(self, *args, exe=None, env=None, timeout=60, loader=None, prefix=()):
        """karvo run from `exe` (default: the copy in bin/), by the program `prefix` names when
        given (mounts.sh, say)."""
        full = {"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1", **(env or {})}
        return self.env.run_command([*prefix, *([loader] if loader else []), exe or self.exe, *args], env=full,
                                    timeout=timeout)

    def publish_self(self, tag="v0.2.0", assets=None, **kwargs):
        asset = Asset(ASSET, self.newer)
        self.api.publish(SELF, tag, assets if assets is not None else [sha256_asset(asset), asset], **kwargs)

    def files(self):
        """Each file beside the executable: name -> (bytes, mode)."""
        out = {}
        for name in sorted(os.listdir(self.bin)):
            path = os.path.join(self.bin, name)
            with open(path, "rb") as f:
                out[name] = (f.read(), stat.S_IMODE(os.lstat(path).st_mode))
        return out

    def self_requests(self):
        return [p for p in self.api.paths() if p.startswith(f"/repos/{SELF}/")]


class SelfUpdate(UpdateCase):
    def test_replaces_itself_keeps_a_backup_and_rolls_back(self):
        self.publish_self()
        r = self.karvo("update", "self")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines(), [
            " INFO Current version: 0.1.0",
            " INFO Updating to version 0.2.0",
            f" INFO Downloading {ASSET} ({len(self.newer)} bytes)",
            f" INFO Created backup at {self.exe}.bak",
            " INFO Update complete! Please restart karvo.",
        ])
        # 0700 became 0755; the backup keeps the old file's bytes and mode; nothing else is left.
        self.assertEqual(self.files(), {"karvo": (self.newer, 0o755), "karvo.bak": (self.original, 0o700)})
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/latest"])
        self.assertEqual(sorted(self.api.downloads()), [f"/{SELF}/v0.2.0/{ASSET}", f"/{SELF}/v0.2.0/{ASSET}.sha256"])
        self.assertEqual(self.api.user_agents(), {"karvo"})

        self.assert_status(self.karvo("--version"), 0)
        r = self.karvo("rollback")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Rolling back karvo...\n")
        self.assertEqual(r.stderr, " INFO Rolling back to previous version...\n"
                                   " INFO Rollback complete! Please restart karvo.\n")
        self.assertEqual(self.files(), {"karvo": (self.original, 0o700), "karvo.bak": (self.newer, 0o755)})

    def test_through_a_symbolic_link_the_target_is_replaced(self):
        self.publish_self()
        links = os.path.join(self.env.root, "links")
        os.makedirs(links)
        link = os.path.join(links, "karvo")
        os.symlink(self.exe, link)
        self.assert_status(self.karvo("update", "self", exe=link), 0)
        self.assertEqual(os.readlink(link), self.exe)
        self.assertEqual(os.listdir(links), ["karvo"])
        self.assertEqual(self.files(), {"karvo": (self.newer, 0o755), "karvo.bak": (self.original, 0o700)})

    def test_a_failed_update_changes_nothing(self):
        newer = Asset(ASSET, self.newer)
        record = self.api.record(SELF, "v0.2.0", [newer])
        dup = ('{"tag_name": "v0.2.0", "tag_name": "v0.3.0", ' +
               ", ".join(f'"{k}": {v}' for k, v in (("name", '"n"'), ("draft", "false"), ("prerelease", "false"),
                                                  ("published_at", '"d"'), ("assets", "[]"))) + "}").encode()
        missing = dict(record)
        del missing["draft"]
        # Asked for v0.2.0, the server answers with another release's record, whose files it serves.
        other = json.dumps(self.api.record(SELF, "v0.9.9", [newer])).encode()
        self.api.publish(SELF, "v0.9.9", [newer], latest=False, tag_route=False)
        CASES = [
            ("rate limit", dict(status=403), [],
             "Unable to check for updates: GitHub API returned error: 403 Forbidden"),
            ("no releases", dict(status=404), [], "Unable to check for updates: GitHub API returned error: 404 Not Found"),
            ("duplicate key", dict(body=dup), [],
             "Unable to check for updates: Failed to parse release info: duplicate field `tag_name`"),
            ("missing key", dict(body=json.dumps(missing).encode()), [],
             "Unable to check for updates: Failed to parse release info: missing field `draft`"),
            ("draft", dict(draft=True), [newer], "Unable to check for updates: the latest release is a draft"),
            ("tag no version", dict(tag="release-2024"), [newer],
             "Configuration error: Invalid version format: release-2024", False),
            ("another tag", dict(body=other, args=("update", "self", "--version", "0.2.0", "--force"),
                                 requests=[f"/repos/{SELF}/releases/tags/v0.2.0"]), [newer],
             "Release v0.9.9 does not match the requested version 0.2.0"),
            # The error names what the release lists.
            ("no asset", {}, [Asset("karvo-aarch64-unknown-linux-gnu", b"x")],
             f"No binary available for platform: {TRIPLE}; the release lists karvo-aarch64-unknown-linux-gnu"),
            # Neither an archive read here nor a bare executable.
            ("a .bin asset", {}, [Asset(ASSET + ".bin", self.newer)],
             f"No binary available for platform: {TRIPLE}; the release lists {ASSET}.bin"),
            # A debug build, or another ABI's, is not this platform's program, even alone.
            ("only a debug build", {}, [Asset(ASSET + "-debug.tar.gz", self.archive([("karvo", self.newer)]))],
             f"No binary available for platform: {TRIPLE}; the release lists {ASSET}-debug.tar.gz"),
            ("only an x32 build", {}, [Asset(ASSET + "x32.tar.gz", self.archive([("karvo", self.newer)]))],
             f"No binary available for platform: {TRIPLE}; the release lists {ASSET}x32.tar.gz"),
            ("bad checksum", {}, [sha256_asset(newer, "0" * 64), newer], f"Failed to verify {ASSET}: checksum mismatch"),
            ("short download", {}, [Asset(ASSET, self.newer, served=self.newer[:1000])],
             f"Failed to verify {ASSET}: expected {len(self.newer)} bytes, got 1000"),
            # The download stops at the first byte past the size: that byte is the last counted.
            ("long download", {}, [Asset(ASSET, self.newer, size=1000)],
             f"Failed to verify {ASSET}: expected 1000 bytes, got 1001"),
            ("does not start", {}, [Asset(ASSET, b"#!/bin/sh\nexit 3\n")], f"Failed to verify new binary from {ASSET}: exit status: 3"),
            ("says why it does not start", {}, [Asset(ASSET, b"#!/bin/sh\necho 'karvo: GLIBC_2.99 not found' >&2\nexit 1\n")],
             f"Failed to verify new binary from {ASSET}: exit status: 1 (karvo: GLIBC_2.99 not found)"),
            ("not a program", {}, [Asset(ASSET, b"\x7fELF but not really")],
             f"Failed to verify new binary from {ASSET}: Exec format error (os error 8)"),
            ("archive without it", {}, [Asset(ASSET + ".tar.gz", self.archive([("bin/karvo-cli", b"x")]))],
             f"Binary karvo not found in archive {ASSET}.tar.gz"),
        ] + [
            # Started under the name of one of its own side files: an update would leave no old copy.
            (f"run as {name}", dict(exe=name, requests=[]), [newer],
             f"{self.bin}/{name} is named like its own .bak, .new or .rollback file")
            for name in ("karvo.bak", "karvo.new", "karvo.rollback")
        ] + [
            # Started through the loader, /proc/self/exe is the loader: it must never take the release.
            (name, dict(loader=True, requests=[], args=args), [newer],
             f"Failed to get current executable: {self.bin}/{os.path.basename(program_interpreter(KARVO))} is "
             "not the file karvo runs from")
            # The full update refuses before it asks for karvo's release or any component's.
            for name, args in (("through the loader", ("update", "self", "--force")),
                               ("update through the loader", ("update",)))
        ]
        earlier_backup = b"the backup of an earlier update"
        for case in CASES:
            name, kwargs, assets, message = case[:4]
            with self.subTest(name):
                with open(os.path.join(self.bin, "karvo.bak"), "wb") as f:
                    f.write(earlier_backup)
                kwargs = dict(kwargs)
                tag = kwargs.pop("tag", "v0.2.0")
                args = kwargs.pop("args", ("update", "self", "--force"))
                requests = kwargs.pop("requests", None)
                exe = kwargs.pop("exe", None)
                if exe:
                    exe = os.path.join(self.bin, exe)
                    with open(exe, "wb") as f:
                        f.write(self.original)
                    os.chmod(exe, 0o700)
                loader = copy_loader(self.bin) if kwargs.pop("loader", False) else None
                self.api.publish(SELF, tag, assets, **kwargs)
                self.api.api.requests.clear()
                before = self.files()
                r = self.karvo(*args, exe=exe, loader=loader)
                self.assert_status(r, 1)
                prefix = "Error: " if len(case) > 4 else "Error: Update error: "
                self.assertEqual(r.stderr.splitlines()[-1], prefix + message, r.stderr)
                self.assertEqual(self.files(), before)
                if requests is not None:
                    self.assertEqual(self.api.paths(), requests)
                for side in ("karvo.new", "karvo.rollback"):
                    if os.path.exists(os.path.join(self.bin, side)):
                        os.remove(os.path.join(self.bin, side))

    def test_a_program_bound_over_its_name_is_refused_before_anything_changes(self):
        """A program bound over its name (a container's layout) takes no rename, and karvo never
        writes a program in place: the update is refused, nothing written. A folder bound over bin/
        holds the program at a name of its own, which is updated as any."""
        require_sandbox()
        self.publish_self()
        held = os.path.join(self.env.root, "held-karvo")
        shutil.copy2(self.exe, held)
        with open(os.path.join(self.bin, "karvo.bak"), "wb") as f:
            f.write(b"the backup of an earlier update")
        before = self.files()
        r = self.karvo("update", "self", "--force", prefix=[MOUNTS_SH, "--bind", held, self.exe, "--"])
        self.assert_status(r, 1)
        self.assertEqual(r.stderr.splitlines()[-1], f"Error: Update error: Failed to replace binary: {self.exe} is a "
                                                    "mount point; karvo replaces this file whole", r.stderr)
        self.assertEqual(self.files(), before)
        with open(held, "rb") as f:
            self.assertEqual(f.read(), self.original)

        real = os.path.join(self.env.root, "real-bin")
        os.makedirs(real)
        shutil.copy2(self.exe, os.path.join(real, "karvo"))
        r = self.karvo("update", "self", "--force", prefix=[MOUNTS_SH, "--bind", real, self.bin, "--"])
        self.assert_status(r, 0)
        self.assertEqual(sorted(os.listdir(real)), ["karvo", "karvo.bak"])
        with open(os.path.join(real, "karvo"), "rb") as f:
            self.assertEqual(f.read(), self.newer)
        self.assertEqual(self.files(), before)

    def test_a_lock_that_cannot_be_made_names_the_program(self):
        """The lock file beside the program on a file system without a free inode: the update and
        the rollback fail naming the program they would have locked, and nothing there changes.
        With inodes to spare both go on."""
        require_sandbox()
        self.publish_self()
        sources = os.path.join(self.env.root, "sources")
        os.makedirs(sources)
        shutil.copy2(self.exe, os.path.join(sources, "karvo"))
        with open(os.path.join(sources, "karvo.bak"), "wb") as f:
            f.write(self.newer)
        os.chmod(os.path.join(sources, "karvo.bak"), 0o755)
        small = os.path.join(self.env.root, "small")
        os.makedirs(small)
        exe = os.path.join(small, "karvo")
        # Copies the files into the tmpfs, runs karvo there, then tells what the folder holds.
        placed = ["sh", "-c", 'dir=$1 files=$2; shift 2; for f in $files; do cp -p -- "$f" "$dir"/ || exit 99; done; '
                  '"$@"; status=$?; cd -- "$dir" && ls -A && sha256sum -- *; exit $status', "sh", small]
        failed = f"Error: Update error: Failed to lock {exe}: No space left on device (os error 28)"
        CASES = [
            # the command, the files placed, its standard output, the last line when it goes on
            (("update", "self"), ["karvo"], "", " INFO Update complete! Please restart karvo."),
            (("rollback",), ["karvo", "karvo.bak"], "Rolling back karvo...\n",
             " INFO Rollback complete! Please restart karvo."),
        ]
        for args, files, out, done in CASES:
            # The tmpfs's root and the files placed take every inode, or leave some to spare.
            for inodes, status, last in ((1 + len(files), 1, failed), (8, 0, done)):
                with self.subTest(args[0], inodes=inodes):
                    r = self.karvo(*args, exe=exe, prefix=[
                        MOUNTS_SH, "--tmpfs", small, "--tmpfs-inodes", str(inodes), "--",
                        *placed, " ".join(os.path.join(sources, f) for f in files)])
                    self.assert_status(r, status)
                    self.assertEqual(r.stderr.splitlines()[-1], last, r.stderr)
                    if status:
                        listing = "".join(f"{f}\n" for f in files)
                        sums = "".join(f"{hashlib.sha256(self.read_file(os.path.join(sources, f))).hexdigest()}  {f}\n"
                                       for f in files)
                        self.assertEqual(r.stdout, out + listing + sums)

    def read_file(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_a_forced_rerun_keeps_the_way_back(self):
        """The pair's upgrade always forces: the same release installed again keeps the backup of
        the karvo before it, so that the rollback brings that back byte for byte. Another release
        makes its backup as any update does."""
        self.api.publish(SELF, "v0.2.0", [Asset(ASSET, self.newer)], latest=False)
        for _ in range(2):
            r = self.karvo("update", "self", "--version", "0.2.0", "--force")
            self.assert_status(r, 0)
        self.assertIn(f" INFO Not backing up {self.exe}: it already holds this release\n"
                      " INFO Update complete! Please restart karvo.\n", r.stderr)
        self.assertNotIn("Created backup", r.stderr)
        self.assertEqual(self.files(), {"karvo": (self.newer, 0o755), "karvo.bak": (self.original, 0o700)})
        self.assert_status(self.karvo("rollback"), 0)
        self.assertEqual(self.files(), {"karvo": (self.original, 0o700), "karvo.bak": (self.newer, 0o755)})

        third = self.newer + b"0.3.0"
        self.api.publish(SELF, "v0.3.0", [Asset(ASSET, third)], latest=False)
        r = self.karvo("update", "self", "--version", "0.3.0", "--force")
        self.assert_status(r, 0)
        self.assertIn(f" INFO Created backup at {self.exe}.bak\n", r.stderr)
        self.assertEqual(self.files(), {"karvo": (third, 0o755), "karvo.bak": (self.original, 0o700)})

    def archive(self, entries, fmt="gnu"):
        path = os.path.join(self.env.tmp, f"a{len(os.listdir(self.env.tmp))}.tar.gz")
        tar_gz(path, entries, fmt)
        with open(path, "rb") as f:
            return f.read()

    def test_archive_assets_are_unpacked(self):
        zip_path = os.path.join(self.env.tmp, "karvo.zip")
        info_zip(zip_path, [(f"karvo-0.2.0-{TRIPLE}/karvo", self.newer)])
        with open(zip_path, "rb") as f:
            zipped = f.read()
        for name, data in ((f"karvo-0.2.0-{TRIPLE}.tar.gz", self.archive([(f"karvo-0.2.0-{TRIPLE}/karvo", self.newer)])),
                           (f"karvo-0.2.0-{TRIPLE}.zip", zipped)):
            with self.subTest(name):
                self.publish_self(assets=[Asset(name, data)])
                self.assert_status(self.karvo("update", "self"), 0)
                self.assertEqual(self.files()["karvo"], (self.newer, 0o755))
                with open(self.exe, "wb") as f:
                    f.write(self.original)

    def test_the_release_metadata_listed_first_is_never_taken(self):
        # Sorted by name, a release's checksums, signatures, certificates, SBOM and notes come
        # before its archive: the archive is the program.
        name = f"karvo-0.2.0-{TRIPLE}.tar.gz"
        archive = Asset(name, self.archive([(f"karvo-0.2.0-{TRIPLE}/karvo", self.newer)]))
        metadata = [Asset(name + suffix, b"not a program\n")
                    for suffix in (".asc", ".crt", ".intoto.jsonl", ".pem", ".sbom.json", ".sha512", ".sig", ".txt")]
        self.publish_self(assets=[*metadata, sha256_asset(archive), archive])
        r = self.karvo("update", "self")
        self.assert_status(r, 0)
        self.assertIn(f" INFO Downloading {name} ({len(archive.data)} bytes)\n", r.stderr)
        self.assertEqual(self.files()["karvo"], (self.newer, 0o755))
        self.assertEqual(sorted(self.api.downloads()), [f"/{SELF}/v0.2.0/{name}", f"/{SELF}/v0.2.0/{name}.sha256"])

    def test_a_null_name_and_date_are_no_failure(self):
        asset = Asset(ASSET, self.newer)
        record = self.api.record(SELF, "v0.2.0", [asset])
        record["name"] = None
        record["published_at"] = None
        self.api.publish(SELF, "v0.2.0", [asset], body=json.dumps(record).encode())
        self.assert_status(self.karvo("update", "self"), 0)
        self.assertEqual(self.files()["karvo"][0], self.newer)

    def test_up_to_date_unless_forced(self):
        for tag in ("v0.1.0", "0.1.0-rc1", "v0.0.9"):
            with self.subTest(tag):
                self.publish_self(tag=tag)
                r = self.karvo("update", "self")
                self.assert_status(r, 0)
                self.assertEqual(r.stderr, " INFO Current version: 0.1.0\n INFO Already running latest version\n")
                self.assertEqual(self.api.downloads(), [])
                self.assertEqual(list(self.files()), ["karvo"])
        # --force installs the same version again, and so does --self-only --force, which keeps the
        # backup of the karvo before it: the way back.
        self.publish_self(tag="v0.1.0")
        self.assert_status(self.karvo("update", "self", "--force"), 0)
        self.assertEqual(self.files()["karvo"][0], self.newer)
        r = self.karvo("update", "--self-only", "--force")
        self.assert_status(r, 0)
        self.assertIn(f" INFO Not backing up {self.exe}: it already holds this release\n"
                      " INFO Update complete! Please restart karvo.\n", r.stderr)
        self.assertEqual(self.files(), {"karvo": (self.newer, 0o755), "karvo.bak": (self.original, 0o700)})
        # update --force alone does not force karvo's own update.
        r = self.karvo("update", "--force")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Checking for updates...\nKarvo is up to date (0.1.0)\nAll components are up to date.\n")

    def test_a_named_version_is_installed_exactly(self):
        self.publish_self(tag="v0.3.0")
        older = Asset(ASSET, self.newer + b"0.0.9")
        self.api.publish(SELF, "0.0.9", [older], latest=False)  # tagged without "v"
        r = self.karvo("update", "self", "--version", "0.0.9", "--force")
        self.assert_status(r, 0)
        self.assertIn(" INFO Updating to version 0.0.9\n", r.stderr)
        self.assertEqual(self.files()["karvo"][0], self.newer + b"0.0.9")
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/tags/v0.0.9", f"/repos/{SELF}/releases/tags/0.0.9"])

        # An older named version is installed without --force; the running one is current.
        self.api.publish(SELF, "v0.1.0", [Asset(ASSET, self.original)], latest=False)
        r = self.karvo("update", "self", "--version", "0.1.0")
        self.assert_status(r, 0)
        self.assertIn("Already running latest version", r.stderr)

        # The record the server gives for v0.4.0 is another release's: the full update (as the fleet's
        # rolling update runs it) refuses it as `update self` does.
        self.api.publish(SELF, "v0.4.0", [], latest=False,
                         body=json.dumps(self.api.record(SELF, "v0.9.9", [Asset(ASSET, self.newer)])).encode())
        CASES = [
            (["update", "self", "--version", "9.9.9", "--force"], 1,
             "Error: Update error: GitHub API returned error: 404 Not Found"),
            (["update", "--version", "0.4.0"], 1,
             "Error: Update error: Release v0.9.9 does not match the requested version 0.4.0"),
            (["update", "self", "--version", "1.2.3-a/../../x"], 1,
             "Error: Configuration error: Invalid version format: 1.2.3-a/../../x"),
            (["update", "--version", "1.2"], 1, "Error: Configuration error: Invalid version format: 1.2"),
            (["update", "--version", "9.9.9"], 1, "Error: Update error: GitHub API returned error: 404 Not Found"),
        ]
        for args, status, last in CASES:
            with self.subTest(args):
                self.api.api.requests.clear()
                before = self.files()
                r = self.karvo(*args)
                self.assert_status(r, status)
                self.assertEqual(r.stderr.splitlines()[-1], last)
                self.assertEqual(self.files(), before)
                if "Configuration" in last:
                    self.assertEqual(self.api.paths(), [])

    def test_the_full_update_installs_a_named_version(self):
        self.publish_self(tag="v0.3.0")
        self.api.publish(SELF, "v0.0.9", [Asset(ASSET, self.newer)], latest=False)
        r = self.karvo("update", "--version", "0.0.9")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Checking for updates...\nKarvo update available: 0.1.0 -> 0.0.9\n"
                                   "Updating karvo...\nAll components are up to date.\n")
        self.assertEqual(self.files()["karvo"][0], self.newer)
        # One lookup of the named release serves the check and the update.
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/tags/v0.0.9"])
        # --check and a sub-command ignore --version.
        self.api.api.requests.clear()
        self.assert_status(self.karvo("update", "--check", "--version", "0.0.9"), 0)
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/latest"])


KILL_SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests",
                                                                "tools", "libkill_shim.so")
# The file systems an update puts its .new in place on: one that exchanges two names in one step,
# and one that cannot (NFS, CIFS, 9p), as the kill shim makes the folder's.
FILE_SYSTEMS = [("exchanging", {}), ("without the exchange", {"LD_PRELOAD": KILL_SHIM, "KARVO_KILL_NO_EXCHANGE": "1"})]


class CheckedNewFile(UpdateCase):
    """The .new an update writes is the file it runs for its check and puts in place: in a folder
    whose group may rename in it (root:<group> 0775), a member of that group who renames a program of
    their own over the .new, during the check or at any moment of the run, has it neither run by
    root nor installed. The update fails "... was replaced while it was checked" or installs the
    release, and an append-only folder is refused before anything is written."""

    ROUNDS = 6

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the swapper as another user")
        require_sandbox()
        super().setUp()
        self.component = self.env.system_path("/usr/local/bin/lunoros")
        os.makedirs(os.path.dirname(self.component), exist_ok=True)
        self.old_component = b"#!/bin/sh\necho 'lunoros 1.2.0'\n"

    def layouts(self):
        """(name, the program's path as karvo sees it, its path here, its bytes before, the run, the
        release's program from its text, the error's "from <asset>")."""
        component = f"lunoros-{TRIPLE}"

        def update_component(program, env=None):
            self.api.publish("Lunor-Varek-Network/lunoros", "v1.3.0", [Asset(component, program)])
            return self.env.run_command([KARVO, "update", "component", "lunoros"], sandbox=True,
                                        env={"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1", **(env or {})})

        def update_self(program, env=None):
            self.api.publish(SELF, "v0.2.0", [Asset(ASSET, program)])
            return self.karvo("update", "self", env=env)

        return [
            ("update component", "/usr/local/bin/lunoros", self.component, self.old_component, update_component,
             "lunoros 1.3.0", component),
            ("update self", self.exe, self.exe, self.original, update_self, "karvo 0.2.0", ASSET),
        ]

    def reset(self, path, before):
        for name in os.listdir(os.path.dirname(path)):
            if name.startswith(os.path.basename(path)):
                os.remove(os.path.join(os.path.dirname(path), name))
        with open(path, "wb") as f:
            f.write(before)
        os.chmod(path, 0o755)

    def test_a_new_file_swapped_during_its_check_is_neither_run_nor_installed(self):
        for (name, shown, path, before, update, line, asset), (fs, env) in itertools.product(self.layouts(), FILE_SYSTEMS):
            with self.subTest(name, file_system=fs):
                swapper = Swapper(self.env, os.path.dirname(path), os.path.basename(path) + ".new")
                self.addCleanup(swapper.stop)
                self.reset(path, before)
                swapper.start()
                r = update(swapper.waiting_program(line), env)
                swapper.stop()
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], f"Error: Update error: Failed to verify new binary from "
                                                            f"{asset}: {shown}.new was replaced while it was checked")
                self.assertEqual(self.read(path), before)
                self.assertFalse(os.path.exists(path + ".bak"))
                self.assertEqual(swapper.ran_by(), [])
                self.assertGreaterEqual(swapper.swaps(), 1)

    def test_a_swapper_at_work_through_whole_runs_never_has_its_program_installed(self):
        # Where the file system cannot exchange, a swap in the moment between the last look and the
        # rename is seen after it and fails the update, but what the group renamed stays at the
        # program's name (as the group could rename it there itself): that file system has only the
        # swap inside the check, above.
        for name, shown, path, before, update, line, asset in self.layouts():
            env = {}
            with self.subTest(name):
                swapper = Swapper(self.env, os.path.dirname(path), os.path.basename(path) + ".new")
                self.addCleanup(swapper.stop)
                release = f'#!/bin/sh\necho "{line}"\n'.encode()
                # The same folder with no one at work in it: the release is run by karvo's descriptor
                # and installed.
                self.reset(path, before)
                self.assert_status(update(release, env), 0)
                self.assertEqual(self.read(path), release)
                swapper.start()
                for n in range(self.ROUNDS):
                    self.reset(path, before)
                    r = update(release, env)
                    if r.status == 0:
                        self.assertEqual(self.read(path), release, f"round {n}")
                    else:
                        self.assertEqual(r.stderr.splitlines()[-1],
                                         f"Error: Update error: Failed to verify new binary from {asset}: "
                                         f"{shown}.new was replaced while it was checked", f"round {n}")
                        self.assertEqual(self.read(path), before, f"round {n}")
                swapper.stop()
                self.assertEqual(swapper.ran_by(), [])

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_new_file_starts_by_its_name_where_only_its_owners_may_rename_it(self):
        """A release's program that answers only by its own name ("$0", as a multi-call program
        does) is checked by that name where no one but root, the program's owner and its group may
        rename in the folders on the way, as root's 0755 folder and an operator's own 0775 folder of
        its group, and installed; where another group may rename in the folder, it runs by karvo's
        descriptor, whatever the name then holds, and such a program does not start there."""
        dispatcher = ('#!/bin/sh\ncase "$(basename "$0")" in\n  {0}.new) echo "{0} 1.3.0" ;;\n'
                      '  *) echo "$(basename "$0"): no such program here" >&2; exit 2 ;;\nesac\n')
        home_bin = os.path.join(self.env.home, ".cargo", "bin")

        def root_folder(group):
            os.chown(os.path.dirname(self.component), 0, group)
            os.chmod(os.path.dirname(self.component), 0o775 if group else 0o755)
            return "lunoros", self.component, ()

        def operators_folder():
            # 65534's 0775 ~/.cargo/bin of its own group, updated by 65534 with umask 002.
            os.chmod(self.env.root, 0o755)
            os.chmod(self.env.tmp, 0o1777)
            os.chmod(self.env.home, 0o755)
            os.makedirs(home_bin, exist_ok=True)
            for folder in (home_bin, os.path.dirname(home_bin)):
                os.chown(folder, SWAPPER_UID, SWAPPER_UID)
            os.chmod(home_bin, 0o775)
            path = os.path.join(home_bin, "ruk")
            self.reset(path, b"#!/bin/sh\necho 'ruk 1.2.0'\n")
            os.chown(path, SWAPPER_UID, SWAPPER_UID)
            return "ruk", path, ["setpriv", f"--reuid={SWAPPER_UID}", f"--regid={SWAPPER_UID}", "--clear-groups",
                                 "sh", "-c", 'umask 002 && exec "$@"', "sh"]

        rows = [
            ("root's 0755 folder", lambda: root_folder(0), True),
            ("an operator's own 0775 folder of its group", operators_folder, True),
            ("a root folder another group may rename in", lambda: root_folder(SWAPPER_GROUP), False),
        ]
        for name, layout, installed in rows:
            with self.subTest(name):
                program, path, prefix = layout()
                if program == "lunoros":
                    self.reset(path, self.old_component)
                before = self.read(path)
                release = dispatcher.format(program).encode()
                self.api.publish(f"Lunor-Varek-Network/{program}", "v1.3.0", [Asset(f"{program}-{TRIPLE}", release)])
                r = self.env.run_command([*prefix, KARVO, "update", "component", program], sandbox=True,
                                         env={"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1"})
                if installed:
                    self.assert_status(r, 0)
                    self.assertEqual(self.read(path), release)
                else:
                    self.assert_status(r, 1)
                    last = r.stderr.splitlines()[-1]
                    self.assertTrue(last.startswith(f"Error: Update error: Failed to verify new binary from "
                                                    f"{program}-{TRIPLE}: exit status: 2 ("), last)
                    self.assertTrue(last.endswith(": no such program here)"), last)
                    self.assertEqual(self.read(path), before)

    def test_an_append_only_folder_is_refused_before_anything_is_written(self):
        for name, shown, path, before, update, line, asset in self.layouts():
            with self.subTest(name):
                self.reset(path, before)
                folder = os.path.dirname(path)
                listed = sorted(os.listdir(folder))
                append_only(self, folder)
                r = update(f'#!/bin/sh\necho "{line}"\n'.encode())
                subprocess.run(["chattr", "-a", folder], check=True)
                self.assert_status(r, 1)
                writes = "Failed to write binary" if name == "update component" else "Failed to write new binary"
                self.assertEqual(r.stderr.splitlines()[-1],
                                 f"Error: Update error: {writes} {shown}.new: {os.path.dirname(shown)} is append-only "
                                 f"(chattr +a): a {os.path.basename(shown)}.new written there could not be removed again")
                self.assertEqual(sorted(os.listdir(folder)), listed)
                self.assertEqual(self.read(path), before)


class CheckAndFullUpdate(UpdateCase):
    def status_text(self, latest):
        return (f"Update Status\n{STATUS_RULE}\n\nKarvo Version: 0.1.0\nLatest Version: {latest}\n\n"
                "All components are up to date.\n\n")

    def test_update_check(self):
        for tag, latest in (("v0.1.0", "0.1.0 (up to date)"), ("0.1.0-rc1", "0.1.0-rc1 (up to date)"),
                            ("v0.0.9", "0.0.9 (up to date)"), ("v0.2.0", "0.2.0 (update available!)")):
            with self.subTest(tag):
                self.publish_self(tag=tag)
                for args in (["update", "check"], ["update", "--check"], ["update", "--check", "--self-only"]):
                    r = self.karvo(*args)
                    self.assert_status(r, 0)
                    self.assertEqual(r.stdout, self.status_text(latest))
        self.assertEqual(list(self.files()), ["karvo"])

    def test_a_check_that_cannot_be_made_fails_after_the_status(self):
        self.api.fail(SELF, 403)
        r = self.karvo("update", "check")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, self.status_text("Unable to check"))
        self.assertEqual(r.stderr, " WARN Failed to check for updates: Update error: GitHub API returned error: 403 Forbidden\n"
                                   "Error: Update error: Unable to check for updates: GitHub API returned error: "
                                   "403 Forbidden\n")
        r = self.karvo("update")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Checking for updates...\n")
        self.assertTrue(r.stderr.endswith("Error: Update error: Unable to check for updates: GitHub API returned "
                                          "error: 403 Forbidden\n"), r.stderr)

    def test_the_full_update_looks_karvo_up_once(self):
        self.publish_self(tag="v0.2.0")
        r = self.karvo("update")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Checking for updates...\nKarvo update available: 0.1.0 -> 0.2.0\n"
                                   "Updating karvo...\nAll components are up to date.\n")
        self.assertEqual(self.files()["karvo"], (self.newer, 0o755))
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/latest"])

    def test_update_check_by_name(self):
        """The release API by name, looked up by the system's resolver, which asks a name server of
        the test's own (resolv.conf bound in the sandbox) that answers after a second."""
        require_netns()
        require_sandbox()
        ns = Netns()
        self.addCleanup(ns.close)
        certs = make_certificates(self.env.tmp)
        with ns.entered():
            self.api = ReleaseApi(tls=certs["other"])
            name_server = NameServer(answer_after=1)
        for peer in (self.api, name_server):
            peer.__enter__()
            self.addCleanup(peer.__exit__)
        self.publish_self(tag="v0.2.0")
        env = {"KARVO_RELEASE_API_URL": f"https://{OTHER_NAME}:{self.api.api.port}", "SSL_CERT_FILE": certs["ca"],
               "NO_COLOR": "1"}
        r = self.env.run_command([*resolving_through(name_server, self.env.root), self.exe, "update", "check"],
                                 env=env, sandbox=True, netns=ns, timeout=WELL_INSIDE)
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, self.status_text("0.2.0 (update available!)"))
        self.assertIn((OTHER_NAME, 1), name_server.questions)
        self.assertEqual(self.self_requests(), [f"/repos/{SELF}/releases/latest"])

    def test_an_unreachable_api(self):
        self.api.api.routes.clear()
        r = self.karvo("update", "self", env={"KARVO_RELEASE_API_URL": "http://127.0.0.1:1"})
        self.assert_status(r, 1)
        self.assertIn("Error: Update error: Unable to check for updates: Failed to fetch release info: ", r.stderr)
        r = self.karvo("update", "self", env={"KARVO_RELEASE_API_URL": "http://example.org"})
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Configuration error: KARVO_RELEASE_API_URL must be an https URL, or an "
                                   "http URL of a loopback address: \"http://example.org\"\n")
        self.assertEqual(list(self.files()), ["karvo"])


class InsecureDownloads(UpdateCase):
    """A release whose files lie behind plain http on another host (192.0.2.1, on the loopback
    interface of a network namespace of the test's own): the checksum travels the same way, so only
    https, or http on this host, may carry them."""

    FAR = "192.0.2.1"
    INSECURE = "Error: Update error: Failed to download: insecure URL (https, or http to a loopback address, only)"
    # The file of the release whose download failed, named after the error.
    INSECURE_ASSET = f"{INSECURE} ({ASSET})"
    INSECURE_CHECKSUM = f"{INSECURE} (the checksum file {ASSET}.sha256)"

    def setUp(self):
        require_netns()
        super().setUp()
        self.ns = Netns()
        self.addCleanup(self.ns.close)
        self.ns.ip("addr", "add", f"{self.FAR}/32", "dev", "lo")
        certs = make_certificates(self.env.tmp)
        self.ca = certs["ca"]
        with self.ns.entered():
            self.far = RoutedServer(host=self.FAR)
            self.plain = ReleaseApi()
            self.tls = ReleaseApi(tls=certs["good"])
        for server in (self.far, self.plain, self.tls):
            server.__enter__()
            self.addCleanup(server.__exit__)
        self.far.routes["/karvo"] = Route(body=self.newer)
        self.far.routes["/karvo.sha256"] = Route(body=sha256_asset(Asset(ASSET, self.newer)).data)

    def update(self, api):
        return self.karvo("update", "self", env={"KARVO_RELEASE_API_URL": api.base, "SSL_CERT_FILE": self.ca},
                          netns=self.ns)

    def karvo(self, *args, exe=None, env=None, netns=None):
        return self.env.run_command([exe or self.exe, *args], env={"NO_COLOR": "1", **(env or {})}, netns=netns)

    def test_every_hop_stays_on_https_or_this_host(self):
        far = lambda path: self.far.url(path, host=self.FAR)  # noqa: E731
        good = Asset(ASSET, self.newer)
        CASES = [
            # name, the release API, the assets of the record, the route of its download on the API, the error
            ("asset over http elsewhere", self.plain, [Asset(ASSET, self.newer, url=far("/karvo"))], None,
             self.INSECURE_ASSET),
            ("checksum over http elsewhere",
             self.plain, [Asset(ASSET + ".sha256", b"", url=far("/karvo.sha256")), good], None, self.INSECURE_CHECKSUM),
            ("redirect from this host", self.plain, [good], Route(redirect=far("/karvo")), self.INSECURE_ASSET),
            ("redirect from https", self.tls, [good], Route(redirect=far("/karvo")), self.INSECURE_ASSET),
        ]
        for name, api, assets, download, error in CASES:
            with self.subTest(name):
                api.publish(SELF, "v0.2.0", assets)
                if download:
                    api.api.routes[f"/download/{SELF}/v0.2.0/{ASSET}"] = download
                r = self.update(api)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], error, r.stderr)
                self.assertEqual(self.files(), {"karvo": (self.original, 0o700)})
                self.assertEqual(self.far.requests, [])
        # The same records with the files on https or on this host's plain http are installed.
        self.tls.publish(SELF, "v0.2.0", [sha256_asset(good), good])
        r = self.update(self.tls)
        self.assert_status(r, 0)
        self.assertEqual(self.files()["karvo"], (self.newer, 0o755))
        self.assertEqual(self.far.requests, [])
