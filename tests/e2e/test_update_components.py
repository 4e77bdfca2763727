"""update list, update component and the component part of the full update, with components that are
scripts printing a version, in the three places karvo looks: /usr/local/bin (a directory of the
test's inside the sandbox), ~/.cargo/bin and ~/.local/bin. Releases come from the stand-in API.
"""

import os
import stat
import sys

from harness import FAKES, KARVO, KarvoTestCase, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, ReleaseApi, sha256_asset  # noqa: E402
from release_archives import seven_zip, tar_gz  # noqa: E402

TRIPLE = "x86_64-unknown-linux-gnu"
REPO = "Lunor-Varek-Network/{}"
BIN = "/usr/local/bin"


def script(text, status=0):
    return f"#!/bin/sh\necho '{text}'\nexit {status}\n".encode()


class ComponentCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_sandbox()

    def setUp(self):
        super().setUp()
        self.api = ReleaseApi()
        self.api.__enter__()
        self.addCleanup(self.api.__exit__)
        self.api.publish(REPO.format("karvo"), "v0.1.0", [])

    def place(self, where, name):
        if where == "usr":
            return self.env.system_path(f"{BIN}/{name}")
        return os.path.join(self.env.home, where, "bin", name)

    def install(self, where, name, content):
        path = self.place(where, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o755)
        return path

    def karvo(self, *args, timeout=60):
        env = {"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1"}
        return self.env.run_command([KARVO, *args], env=env, sandbox=True, timeout=timeout)

    def archive(self, name, entries):
        path = os.path.join(self.env.tmp, name)
        if name.endswith(".zip"):
            seven_zip(path, entries, "Deflate64")
        else:
            tar_gz(path, entries)
        with open(path, "rb") as f:
            return f.read()

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class Listing(ComponentCase):
    def test_versions_from_the_three_places_in_order(self):
        self.install("usr", "lunoros", script("lunoros 1.4.2 (build 77)"))
        self.install(".cargo", "lunoros", script("lunoros 9.9.9"))  # /usr/local/bin comes first
        self.install(".cargo", "varekos", script("varekos version 0.9.0-rc1"))
        self.install(".local", "ruk", script("ruk 1.0.0", status=1))
        self.install(".local", "pravik", script("pravik, no version"))
        r = self.karvo("update", "list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Installed Components\n====================\n\n"
                                   "  lunoros: v1.4.2\n  varekos: v0.9.0-rc1\n  ruk: not installed\n  sdk: not installed\n")

    def test_a_link_counts_when_its_target_exists(self):
        os.makedirs(self.env.system_path(BIN), exist_ok=True)
        target = self.install(".opt", "lunoros-1.2.9", script("lunoros 1.2.9"))
        os.symlink(target, self.place("usr", "lunoros"))
        os.symlink("/nonexistent/varekos", self.place("usr", "varekos"))
        self.install(".local", "varekos", script("varekos 2.0.0"))
        r = self.karvo("update", "list")
        self.assertIn("  lunoros: v1.2.9\n  varekos: v2.0.0\n", r.stdout)


class Updates(ComponentCase):
    def test_the_full_update_checks_each_component_and_goes_on(self):
        old_lunoros = self.install("usr", "lunoros", script("lunoros 1.2.9"))
        self.install(".cargo", "varekos", script("varekos 1.0.0"))
        self.install(".local", "ruk", script("ruk 2024.1"))
        self.install("usr", "pravik", script("pravik 0.5.0"))
        new = script("lunoros 1.3.0")
        archive = Asset(f"lunoros-1.3.0-{TRIPLE}.tar.gz",
                        self.archive("l.tar.gz", [(f"lunoros-1.3.0-{TRIPLE}/lunoros", new)]))
        self.api.publish(REPO.format("lunoros"), "v1.3.0", [sha256_asset(archive), archive])
        self.api.fail(REPO.format("varekos"), 403)
        self.api.publish(REPO.format("ruk"), "v2024.2.0", [])
        self.api.publish(REPO.format("sdk"), "v0.6.0", [], prerelease=True)  # passed over

        r = self.karvo("update", "check")
        self.assert_status(r, 1)
        self.assertIn("Component Updates Available:\n  lunoros 1.2.9 \u2192 1.3.0\nCould not check: varekos, ruk\n",
                      r.stdout)
        self.assertIn(" WARN Failed to check varekos for updates: Update error: GitHub API returned error: 403 "
                      "Forbidden\n", r.stderr)
        self.assertIn(" WARN Failed to check ruk for updates: Configuration error: Invalid version format: 2024.1\n",
                      r.stderr)
        self.assertTrue(r.stderr.endswith("Error: Update error: Could not check: varekos, ruk\n"), r.stderr)

        self.api.api.requests.clear()
        r = self.karvo("update")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Checking for updates...\nKarvo is up to date (0.1.0)\n\nUpdating components...\n"
                                   "Could not check: varekos, ruk\n")
        self.assertIn(" INFO Updating lunoros from 1.2.9 to 1.3.0\n", r.stderr)
        self.assertIn(f" INFO Created backup at {BIN}/lunoros.bak\n INFO Updated lunoros successfully\n", r.stderr)
        self.assertEqual(self.read(old_lunoros), new)
        self.assertEqual(self.read(old_lunoros + ".bak"), script("lunoros 1.2.9"))
        self.assertEqual(stat.S_IMODE(os.stat(old_lunoros).st_mode), 0o755)
        self.assertFalse(os.path.exists(old_lunoros + ".new"))
        # One lookup per repository serves the check and the update.
        latest = [p for p in self.api.paths() if p.endswith("/releases/latest")]
        self.assertEqual(sorted(latest), sorted(set(latest)))

    def test_update_component_installs_the_latest_release(self):
        zipped = Asset(f"pravik-{TRIPLE}.zip", self.archive("p.zip", [("pkg/pravik", script("pravik 0.6.0"))]))
        self.api.publish(REPO.format("sdk"), "v0.6.0", [Asset(f"sdk-{TRIPLE}.tar.gz", b"not it"), zipped])
        r = self.karvo("update", "component", "SDK")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "Updating SDK...\n")
        # Installed nowhere yet: into /usr/local/bin, with no backup.
        self.assertEqual(r.stderr, f" INFO Downloading pravik-{TRIPLE}.zip ({len(zipped.data)} bytes)\n"
                                   " INFO Updated sdk successfully\n")
        self.assertEqual(self.read(self.place("usr", "pravik")), script("pravik 0.6.0"))
        self.assertEqual(sorted(os.listdir(self.env.system_path(BIN))), ["pravik"])

        r = self.karvo("update", "component", "pravik")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Updating pravik...\n")
        self.assertEqual(r.stderr, "Error: Update error: Unknown component: pravik\n")

    def test_a_link_is_replaced_by_the_file_and_its_target_kept(self):
        target = self.install(".opt", "lunoros-1.2.9", script("lunoros 1.2.9"))
        os.makedirs(self.env.system_path(BIN), exist_ok=True)
        os.symlink(target, self.place("usr", "lunoros"))
        self.install(".cargo", "lunoros", script("lunoros 1.0.0"))
        self.api.publish(REPO.format("lunoros"), "v1.3.0", [Asset(f"lunoros-{TRIPLE}", script("lunoros 1.3.0"))])
        self.assert_status(self.karvo("update", "component", "lunor"), 0)
        installed = self.place("usr", "lunoros")
        self.assertFalse(os.path.islink(installed))
        self.assertEqual(self.read(installed), script("lunoros 1.3.0"))
        self.assertEqual(self.read(installed + ".bak"), script("lunoros 1.2.9"))
        self.assertEqual(self.read(target), script("lunoros 1.2.9"))
        self.assertEqual(self.read(self.place(".cargo", "lunoros")), script("lunoros 1.0.0"))

    def test_a_rerun_keeps_the_backup_of_the_release_before(self):
        """The same release installed again keeps the backup of the one before it: the rollback's
        way back."""
        installed = self.install("usr", "lunoros", script("lunoros 1.2.0"))
        self.api.publish(REPO.format("lunoros"), "v1.3.0", [Asset(f"lunoros-{TRIPLE}", script("lunoros 1.3.0"))])
        self.assert_status(self.karvo("update", "component", "lunoros"), 0)
        r = self.karvo("update", "component", "lunoros")
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, f" INFO Downloading lunoros-{TRIPLE} ({len(script('lunoros 1.3.0'))} bytes)\n"
                                   f" INFO Not backing up {BIN}/lunoros: it already holds this release\n"
                                   " INFO Updated lunoros successfully\n")
        self.assertEqual((self.read(installed), self.read(installed + ".bak")),
                         (script("lunoros 1.3.0"), script("lunoros 1.2.0")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(installed))), ["lunoros", "lunoros.bak"])

    def test_the_plain_build_for_this_platform_is_installed(self):
        """A release lists its debug, CUDA, static and other-ABI builds ahead of the plain one, as a
        list sorted by name has them: the plain archive is installed. A bare binary with its version
        after the platform is one; with nothing but the others, the error lists what the release holds."""
        installed = self.install("usr", "lunoros", script("lunoros 1.2.0"))
        plain = script("lunoros 1.3.0")
        other = self.archive("o.tar.gz", [("lunoros", script("lunoros 1.3.0 (another build)"))])
        others = [Asset(f"lunoros-{TRIPLE}{word}.tar.gz", other) for word in ("-cuda", "-debug", "-static", "x32")]
        rows = [
            ("ahead of the plain archive", others + [Asset(f"lunoros-{TRIPLE}.tar.gz",
                                                           self.archive("p.tar.gz", [("lunoros", plain)]))], 0),
            ("a version after the platform", others + [Asset(f"lunoros-{TRIPLE}-v1.3.0", plain)], 0),
            ("none but the others", others, 1),
        ]
        for name, assets, status in rows:
            with self.subTest(name):
                with open(installed, "wb") as f:
                    f.write(script("lunoros 1.2.0"))
                self.api.publish(REPO.format("lunoros"), "v1.3.0", assets)
                r = self.karvo("update", "component", "lunoros")
                self.assert_status(r, status)
                if status == 0:
                    self.assertEqual(self.read(installed), plain)
                else:
                    self.assertEqual(r.stderr.splitlines()[-1],
                                     f"Error: Update error: No lunoros binary available for platform: {TRIPLE}; "
                                     "the release lists " + ", ".join(a.name for a in others))
                    self.assertEqual(self.read(installed), script("lunoros 1.2.0"))

    def test_unchecked_code_is_not_installed(self):
        installed = self.install("usr", "lunoros", script("lunoros 1.2.9"))
        CASES = [
            ("not for this platform", [Asset("lunoros-linux64.tar.gz", b"x")],
             f"No lunoros binary available for platform: {TRIPLE}; the release lists lunoros-linux64.tar.gz"),
            ("bad checksum", [Asset(f"lunoros-{TRIPLE}", script("lunoros 1.3.0")),
                              sha256_asset(Asset(f"lunoros-{TRIPLE}", b"other"))],
             f"Failed to verify lunoros-{TRIPLE}: checksum mismatch"),
            ("does not start", [Asset(f"lunoros-{TRIPLE}", script("lunoros 1.3.0", status=2))],
             f"Failed to verify new binary from lunoros-{TRIPLE}: exit status: 2"),
            ("not gzip", [Asset(f"lunoros-{TRIPLE}.tar.gz", b"<html>nope</html>")],
             f"Failed to read entry in lunoros-{TRIPLE}.tar.gz: gzip: incorrect header check"),
        ]
        for name, assets, message in CASES:
            with self.subTest(name):
                self.api.publish(REPO.format("lunoros"), "v1.3.0", assets)
                r = self.karvo("update", "component", "lunoros")
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], "Error: Update error: " + message)
                self.assertEqual(sorted(os.listdir(os.path.dirname(installed))), ["lunoros"])
                self.assertEqual(self.read(installed), script("lunoros 1.2.9"))

    def test_a_user_who_may_not_write_the_folder_gets_the_steps_own_text(self):
        """As nobody, with /usr/local/bin root's and 0755: no lock can be made there, and with nothing
        installed there is nothing to guard; the step that writes or renames says why it cannot."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run karvo as another user")
        folder = self.env.system_path(BIN)
        os.chmod(folder, 0o755)
        # The run is unprivileged: what it must reach is opened up for the user nobody.
        os.chmod(self.env.root, 0o755)
        for d in (self.env.tmp, self.env.home):
            os.chmod(d, 0o777)
        self.api.publish(REPO.format("lunoros"), "v1.3.0", [Asset(f"lunoros-{TRIPLE}", script("lunoros 1.3.0"))])
        denied = f"{BIN}/lunoros.new: Permission denied (os error 13)"
        starts = script("lunoros 1.2.0")
        CASES = [
            # name, files in the folder, karvo's arguments, the last line's message
            ("nothing installed", {}, ("update", "component", "lunoros"), f"Failed to write binary {denied}"),
            ("nothing installed", {}, ("rollback", "lunoros"), "No backup available for lunoros rollback"),
            ("only a backup", {"lunoros.bak": starts}, ("update", "component", "lunoros"),
             f"Failed to write binary {denied}"),
            ("only a backup", {"lunoros.bak": starts}, ("rollback", "lunoros"),
             "Failed to move current binary: No such file or directory (os error 2)"),
            ("installed", {"lunoros": starts}, ("update", "component", "lunoros"), f"Failed to write binary {denied}"),
            ("installed", {"lunoros": starts}, ("rollback", "lunoros"), "No backup available for lunoros rollback"),
            ("installed with a backup", {"lunoros": starts, "lunoros.bak": script("lunoros 1.1.0")},
             ("rollback", "lunoros"), "Failed to move current binary: Permission denied (os error 13)"),
        ]
        for name, files, args, message in CASES:
            with self.subTest(name=name, command=args[0]):
                for old in os.listdir(folder):
                    os.remove(os.path.join(folder, old))
                for file, content in files.items():
                    self.install("usr", file, content)
                r = self.env.run_command(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KARVO, *args],
                                         env={"KARVO_RELEASE_API_URL": self.api.base, "NO_COLOR": "1"}, sandbox=True)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1], "Error: Update error: " + message, r.stderr)
                self.assertEqual({n: self.read(os.path.join(folder, n)) for n in os.listdir(folder)}, files)

    def test_a_hanging_version_is_a_component_not_checked(self):
        self.install(".local", "pravik", b"#!/bin/sh\nexec sleep 60\n")
        stopped = f"{self.env.home}/.local/bin/pravik --version did not finish within 10 s and was stopped"
        r = self.karvo("update", "check", timeout=40)
        self.assert_status(r, 1)
        self.assertIn("\nCould not check: sdk\n", r.stdout)
        self.assertIn(f"Failed to check sdk for updates: {stopped}", r.stderr)
        # It is there: the listing never calls it "not installed".
        r = self.karvo("update", "list", timeout=40)
        self.assert_status(r, 1)
        self.assertIn(f"  sdk: unknown ({stopped})\n", r.stdout)
        self.assertEqual(r.stderr, "Error: Update error: Could not check: sdk\n")
