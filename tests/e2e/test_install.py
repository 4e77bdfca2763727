"""install: the command's summary and confirmation, and the installation from release archives
against the tests' own release server, with archives made by GNU tar and gzip and checksums by
sha256sum. Runs in the sandbox, where /usr/local/bin is a directory of the test's.
"""

import fcntl
import hashlib
import os
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from harness import FAKES, KARVO, KarvoTestCase, Netns, require_netns, require_sandbox

sys.path.insert(0, os.path.join(FAKES, "lib"))
from http_support import Route, RoutedServer  # noqa: E402
from release_archives import sparse_tar_gz  # noqa: E402
from service_support import closed_port  # noqa: E402

COMPONENTS = ("ossinet", "lunoros", "varekos")
BIN = "/usr/local/bin"


def executable(name, version="0.2.0"):
    return f"#!/bin/sh\necho {name} {version}\n".encode()


def make_archive(path, entries):
    """A tar.gz at `path` made by GNU tar and gzip. `entries`, in archive order: (name, spec) with
    spec bytes (a regular file, mode 0755), ("link", target) or ("dir",). Names are stored as given,
    also absolute ones and ones with "..", through tar's --transform."""
    tar = path[:-len(".gz")]
    with tempfile.TemporaryDirectory() as staging:
        for i, (name, spec) in enumerate(entries):
            item = os.path.join(staging, f"e{i}")
            if isinstance(spec, bytes):
                with open(item, "wb") as f:
                    f.write(spec)
                os.chmod(item, 0o755)
            elif spec[0] == "link":
                os.symlink(spec[1], item)
            else:
                os.mkdir(item)
            subprocess.run(["tar", "-rf", tar, "-C", staging, "-P", "--no-recursion",
                            "--transform", f"s,^e{i}$,{name},", f"e{i}"], check=True, capture_output=True)
    subprocess.run(["gzip", "-n", tar], check=True, capture_output=True)


def sha256sum_line(path):
    """What sha256sum prints for the file, run in its folder: "<digest>  <name>\\n"."""
    return subprocess.run(["sha256sum", os.path.basename(path)], cwd=os.path.dirname(path), check=True,
                          capture_output=True).stdout


class ReleaseServer(RoutedServer):
    """The release server: /latest and, per component, the archive and its checksum file."""

    def __init__(self, directory):
        super().__init__()
        self.directory = directory
        self.made = 0

    def archive_path(self, name, version):
        return f"/{version}/{name}-{version}-x86_64-linux.tar.gz"

    def publish(self, name, version="0.2.0", entries=None, checksum=None, archive_route=None, archive=None):
        """Publishes the component's archive (default: one file named after it; `archive` a path of
        one made elsewhere) and its checksum (default: sha256sum's line; bytes replace it; a Route
        replaces the route)."""
        url_path = self.archive_path(name, version)
        self.made += 1
        local = archive or os.path.join(self.directory, f"{name}-{version}-{self.made}.tar.gz")
        if not archive:
            make_archive(local, entries if entries is not None else [(name, executable(name, version))])
        self.routes[url_path] = archive_route or Route(file=local)
        if isinstance(checksum, Route):
            self.routes[url_path + ".sha256"] = checksum
        else:
            self.routes[url_path + ".sha256"] = Route(body=sha256sum_line(local) if checksum is None else checksum)
        return local

    def publish_all(self, version="0.2.0", latest=True):
        if latest:
            self.routes["/latest"] = Route(body=f"{version}\n".encode())
        for name in COMPONENTS:
            self.publish(name, version)


class InstallCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_sandbox()

    def setUp(self):
        super().setUp()
        self.files = tempfile.mkdtemp(prefix="karvo-release-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.files])
        self.server = ReleaseServer(self.files)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)

    def install(self, *args, env=None, argv_prefix=(), timeout=60):
        env = {"KARVO_RELEASE_BASE_URL": self.server.url(), "NO_COLOR": "1", **(env or {})}
        return self.env.run_command([*argv_prefix, KARVO, "install", *args], env=env, sandbox=True, timeout=timeout)

    def installed(self, name):
        """(content, mode) of /usr/local/bin/<name>, or None."""
        path = self.env.system_path(f"{BIN}/{name}")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read(), os.stat(path).st_mode & 0o7777

    def assert_no_temporary_left(self):
        self.assertEqual(os.listdir(self.env.tmp), [])


class BinaryInstallTest(InstallCase):
    def test_a_full_installation_says_every_step(self):
        self.server.publish_all()
        # An existing executable is replaced.
        with open(self.env.system_path(f"{BIN}/lunoros"), "wb") as f:
            f.write(b"old")
        r = self.install("--yes")
        self.assert_status(r, 0)
        steps = "".join(
            f"  → Installing {n}\n  →   Downloading...\n  →   Verifying checksum...\n  ✓   Checksum verified\n"
            f"  →   Installing...\n  ✓   {n} installed successfully\n" for n in COMPONENTS)
        self.assertEqual(r.stdout, (
            "\n=== Karvo Installation ===\n\n"
            "  Installation method: pre-built binaries\n"
            "  CUDA support: no\n"
            "\n"
            "  → Components to install:\n"
            "  - ossinet (unified network binary)\n"
            "  - lunoros (Lunor chain node)\n"
            "  - varekos (Varek chain node)\n"
            "\n"
            "  → Installing components...\n"
            f"{steps}"
            "  ✓ Binary installation complete\n"
            "\n"
            "  ✓ Installation complete!\n"
            "\n"
            "\n--- Next steps ---\n"
            "  1. Run 'karvo setup' to configure your node\n"
            "  2. Run 'karvo start' to start services\n"
            "  3. Run 'karvo status' to check node status\n"))
        self.assertEqual(r.stderr, (
            " INFO Starting binary installation...\n"
            " INFO Installing version version=0.2.0\n"
            ' INFO Component installed successfully component="ossinet"\n'
            ' INFO Component installed successfully component="lunoros"\n'
            ' INFO Component installed successfully component="varekos"\n'))
        for name in COMPONENTS:
            self.assertEqual(self.installed(name), (executable(name), 0o755))
        self.assertEqual(self.server.paths(), ["/latest"] + [
            p for n in COMPONENTS for p in (self.server.archive_path(n, "0.2.0"),
                                            self.server.archive_path(n, "0.2.0") + ".sha256")])
        self.assertFalse(any("User-Agent" in r.headers for r in self.server.requests))
        self.assert_no_temporary_left()
        self.assertEqual(self.env.calls("sudo"), [])

    def test_latest_version(self):
        cases = [
            # /latest route, expected version in the URLs, warning expected
            (Route(status=404), "0.2.0", True),
            (Route(body=b"  1.4.0-rc.1+b7\r\n"), "1.4.0-rc.1+b7", False),
        ]
        for route, version, warned in cases:
            with self.subTest(version=version):
                self.server.routes.clear()
                self.server.publish_all(version, latest=False)
                self.server.routes["/latest"] = route
                r = self.install("--yes")
                self.assert_status(r, 0)
                self.assertEqual(" WARN Could not fetch latest version, using default\n" in r.stderr, warned, r.stderr)
                self.assertIn(f" INFO Installing version version={version}\n", r.stderr)
                self.assertEqual(self.installed("varekos"), (executable("varekos", version), 0o755))

    def test_a_version_that_cannot_go_into_a_url_stops_before_any_component(self):
        for body, shown in ((b"../../etc\n", '"../../etc"'), (b"1.0 beta", '"1.0 beta"'), (b".hidden", '".hidden"'),
                            (b"\n", '""'), (b"1" * 65, '"' + "1" * 65 + '"')):
            with self.subTest(body=body):
                self.server.requests.clear()
                self.server.routes["/latest"] = Route(body=body)
                r = self.install("--yes")
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1],
                                 f"Error: Installation failed: Invalid version from release server: {shown}")
                self.assertEqual(self.server.paths(), ["/latest"])
                self.assertNotIn("Installation complete!", r.stdout)

    def test_each_failing_component_is_reported_and_the_others_installed(self):
        v = "0.2.0"
        exe = executable("ossinet")
        url = self.server.url(self.server.archive_path("ossinet", v))
        cases = [
            # name, publish keywords, the warning's error text (None: installed), installed content
            ("upper-case digest", {"checksum": "upper"}, None, exe),
            ("digest alone", {"checksum": "bare"}, None, exe),
            ("in a subdirectory", {"entries": [("dist/", ("dir",)), ("dist/bin/ossinet", exe)]}, None, exe),
            ("with a version suffix", {"entries": [("ossinet-0.2.0", exe)]}, None, exe),
            ("after decoys", {"entries": [("README", b"read me"), ("ossinet.sha256", b"0" * 64),
                                          ("ossinet.asc", b"sig"), ("ossinet-helper", b"helper"),
                                          ("x/ossinet", exe)]}, None, exe),
            ("only a checksum inside", {"entries": [("ossinet.sha256", b"0" * 64)]},
             "Installation failed: Binary 'ossinet' not found in archive", None),
            ("missing", {"entries": [("README", b"read me")]},
             "Installation failed: Binary 'ossinet' not found in archive", None),
            ("empty checksum", {"checksum": b" \n"}, "Installation failed: Invalid checksum format", None),
            ("checksum mismatch", {"checksum": b"0" * 64 + b"  x\n"},
             "Installation failed: Checksum verification failed for ossinet", None),
            ("no archive", {"archive_route": Route(status=404)},
             f"Network error: Failed to download {url}: HTTP 404 Not Found", None),
            ("no checksum", {"checksum": Route(status=403)},
             f"Network error: Failed to fetch checksum from {url}.sha256: HTTP 403 Forbidden", None),
            ("not gzip", {"archive_route": Route(body=b"plain text, not an archive"), "checksum": "of-body"},
             "IO error: gzip: incorrect header check", None),
        ]
        for name, publish, error, content in cases:
            with self.subTest(case=name):
                self.server.routes.clear()
                self.server.publish_all(v)
                checksum = publish.pop("checksum", None)
                local = self.server.publish("ossinet", v, **publish)
                self.apply_checksum(checksum, local, v, publish)
                target = self.env.system_path(f"{BIN}/ossinet")
                if os.path.exists(target):
                    os.remove(target)
                r = self.install("--yes")
                self.assertEqual(self.installed("varekos"), (executable("varekos"), 0o755))
                self.assert_no_temporary_left()
                if error is None:
                    self.assert_status(r, 0)
                    self.assertEqual(self.installed("ossinet"), (content, 0o755))
                    continue
                self.assert_status(r, 1)
                self.assertIn(f"  ⚠   Failed to install ossinet: {error}\n", r.stdout)
                self.assertIn(f' WARN Failed to install component component="ossinet" error={error}\n', r.stderr)
                self.assertNotIn("Binary installation complete", r.stdout)
                self.assertNotIn("Installation complete!", r.stdout)
                self.assertEqual(r.stderr.splitlines()[-1],
                                 "Error: Installation failed: 1 of 3 components not installed: ossinet")
                self.assertIsNone(self.installed("ossinet"))

    def test_a_copy_that_fails_names_its_file(self):
        """The components go to one folder, and a copy that fails names the file it met: each one,
        where /usr/local/bin is missing (a tmpfs over /usr/local hides it); the one bound over its
        name (refused: a program is replaced whole), while the others are installed beside it."""
        self.server.publish_all()
        held = os.path.join(self.env.root, "held-lunoros")
        for path in (held, self.env.system_path(f"{BIN}/lunoros")):
            with open(path, "wb") as f:
                f.write(b"#!/bin/sh\necho the old one\n")
        missing = ("sh", "-c", 'mount -t tmpfs karvo-test /usr/local && exec "$@"', "sh")
        bound = ("sh", "-c", 'mount --bind "$1" /usr/local/bin/lunoros && shift && exec "$@"', "sh", held)
        cases = [
            ("no /usr/local/bin", missing,
             {n: "IO error: No such file or directory (os error 2)" for n in COMPONENTS}),
            ("lunoros bound", bound,
             {"lunoros": "IO error: /usr/local/bin/lunoros is a mount point; karvo replaces this file whole"}),
        ]
        for name, prefix, failures in cases:
            with self.subTest(case=name):
                r = self.install("--yes", argv_prefix=prefix)
                self.assert_status(r, 1)
                for n in COMPONENTS:
                    if n in failures:
                        self.assertIn(f"  ⚠   Failed to install {n}: Failed to write {BIN}/{n}: {failures[n]}\n",
                                      r.stdout)
                    else:
                        self.assertIn(f"  ✓   {n} installed successfully\n", r.stdout)
                self.assertEqual(r.stderr.splitlines()[-1], f"Error: Installation failed: {len(failures)} of 3 "
                                 f"components not installed: {', '.join(n for n in COMPONENTS if n in failures)}")
                self.assert_no_temporary_left()
        with open(held, "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\necho the old one\n")
        self.assertEqual(self.installed("lunoros"), (b"#!/bin/sh\necho the old one\n", 0o644))

    def apply_checksum(self, how, local, version, publish):
        route = self.server.archive_path("ossinet", version) + ".sha256"
        digest = sha256sum_line(local).split()[0]
        if how == "upper":
            self.server.routes[route] = Route(body=digest.upper() + b"\n")
        elif how == "bare":
            self.server.routes[route] = Route(body=digest)
        elif how == "of-body":
            body = publish["archive_route"].body
            self.server.routes[route] = Route(body=hashlib.sha256(body).hexdigest().encode())
        elif how is not None:
            self.server.routes[route] = how if isinstance(how, Route) else Route(body=how)

    def test_hostile_entries_are_never_written(self):
        outside = os.path.join(self.env.root, "outside")
        os.mkdir(outside)
        cases = [
            ("climbing", [("../ossinet", executable("evil")), ("../../tmp/ossinet", executable("evil"))]),
            ("absolute", [(f"{outside}/ossinet", executable("evil")), ("/ossinet", executable("evil"))]),
            ("through a link", [("evil", ("link", outside)), ("evil/ossinet", executable("evil"))]),
            ("a link named after it", [("ossinet", ("link", "/bin/sh"))]),
        ]
        for name, entries in cases:
            with self.subTest(case=name):
                self.server.routes.clear()
                self.server.publish_all()
                self.server.publish("ossinet", entries=entries)
                r = self.install("--yes")
                self.assert_status(r, 1)
                self.assertIn("Failed to install ossinet: Installation failed: Binary 'ossinet' not found in archive",
                              r.stdout)
                self.assertEqual(os.listdir(outside), [])
                self.assertIsNone(self.installed("ossinet"))
                self.assert_no_temporary_left()

    def test_sparse_members_come_out_whole(self):
        layouts = dict(zip(COMPONENTS, ("hole", "data-hole", "hole-data")))
        for tar_format in ("gnu", "pax"):
            with self.subTest(tar_format):
                self.server.routes["/latest"] = Route(body=b"0.2.0\n")
                expected = {}
                for name, layout in layouts.items():
                    local = os.path.join(self.files, f"{name}-{tar_format}.tar.gz")
                    expected[name] = sparse_tar_gz(local, name, layout, tar_format)
                    self.server.publish(name, archive=local)
                r = self.install("--yes")
                self.assert_status(r, 0)
                for name in COMPONENTS:
                    self.assertEqual(self.installed(name), (expected[name], 0o755), name)
                self.assert_no_temporary_left()

    def test_no_release_server_fails_before_any_component(self):
        r = self.install("--yes", env={"KARVO_RELEASE_BASE_URL": f"http://127.0.0.1:{closed_port()}"})
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, r"Error: HTTP request error: Failed to connect to 127\.0\.0\.1 port \d+")
        self.assertIn("\nCaused by:\n", r.stderr)
        self.assertNotIn("Installing ossinet", r.stdout)

    def test_the_release_server_override_must_be_safe(self):
        for value in ("http://example.org", "ftp://127.0.0.1", "https://127.0.0.1@example.org"):
            with self.subTest(value=value):
                r = self.install("--yes", env={"KARVO_RELEASE_BASE_URL": value})
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, "Error: Configuration error: KARVO_RELEASE_BASE_URL must be an https URL, "
                                           f'or an http URL of a loopback address: "{value}"\n')
        self.assertEqual(self.server.requests, [])

    def test_a_download_sent_to_plain_http_elsewhere_fails_its_component(self):
        # The release server on this host sends ossinet's archive to plain http on another host
        # (an address of a network namespace's loopback interface): its checksum would come the same way.
        require_netns()
        ns = Netns()
        self.addCleanup(ns.close)
        ns.ip("addr", "add", "192.0.2.1/32", "dev", "lo")
        with ns.entered():
            server = ReleaseServer(self.files)
            far = RoutedServer(host="192.0.2.1")
        for s in (server, far):
            s.__enter__()
            self.addCleanup(s.__exit__)
        server.publish_all()
        local = server.publish("ossinet")
        far.routes["/ossinet.tar.gz"] = Route(file=local)
        server.routes[server.archive_path("ossinet", "0.2.0")] = Route(redirect=far.url("/ossinet.tar.gz",
                                                                                       host="192.0.2.1"))
        r = self.env.run_command([KARVO, "install", "--yes"], env={"KARVO_RELEASE_BASE_URL": server.url(),
                                                                   "NO_COLOR": "1"}, sandbox=True, netns=ns)
        self.assert_status(r, 1)
        self.assertIn("  ⚠   Failed to install ossinet: HTTP request error: insecure URL (https, or http to a "
                      "loopback address, only)\n", r.stdout)
        self.assertEqual(far.requests, [])
        self.assertIsNone(self.installed("ossinet"))
        for name in ("lunoros", "varekos"):
            self.assertEqual(self.installed(name), (executable(name), 0o755))
        self.assert_no_temporary_left()

    def test_without_write_access_sudo_installs_it(self):
        self.server.publish_all()
        # The run is unprivileged: what it must reach is opened up for the user nobody.
        os.chmod(self.env.root, 0o755)
        for d in (self.env.tmp, self.env.scenario, self.env.home):
            os.chmod(d, 0o777)
        open(self.env.call_log, "w").close()
        os.chmod(self.env.call_log, 0o666)
        self.env.handler("install", '#!/bin/sh\ncp "$3" "$KARVO_FAKE_SCENARIO/installed-$(basename "$4")"\n')
        r = self.install("--yes", argv_prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assert_status(r, 0)
        sudo = self.env.calls("sudo")
        self.assertEqual([c[:4] + c[5:] for c in sudo],
                         [["sudo", "install", "-m", "755", f"{BIN}/{n}"] for n in COMPONENTS])
        for call in sudo:
            self.assertRegex(call[4], rf"^{re.escape(self.env.tmp)}/\.karvo-unpack-\w+/{call[5].rsplit('/', 1)[1]}$")
        for name in COMPONENTS:
            with open(os.path.join(self.env.scenario, f"installed-{name}"), "rb") as f:
                self.assertEqual(f.read(), executable(name))
        self.assert_no_temporary_left()

    def test_a_stalled_download_fails_its_component_only(self):
        # The server sends a little and then nothing: the transfer ends after a minute without data.
        self.server.publish_all()
        local = self.server.publish("lunoros")
        with open(local, "rb") as f:
            data = f.read()
        self.server.routes[self.server.archive_path("lunoros", "0.2.0")] = Route(body=data, stall_after=10)
        r = self.install("--yes", timeout=150)
        self.assert_status(r, 1)
        self.assertIn("  ⚠   Failed to install lunoros: HTTP request error: Operation too slow.", r.stdout)
        self.assertEqual(self.installed("varekos"), (executable("varekos"), 0o755))
        self.assertEqual(self.installed("ossinet"), (executable("ossinet"), 0o755))
        self.assert_no_temporary_left()


def run_on_terminal(argv, env, keys, timeout=30):
    """Runs argv with a pseudo-terminal as its controlling terminal and stderr, types `keys` once the
    question is drawn, and returns (status, stdout, screen)."""
    master, slave = os.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(argv, stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env,
                            start_new_session=True, preexec_fn=take_terminal)
    screen = b""
    deadline = time.monotonic() + timeout
    try:
        while b"[Y/n] " not in screen and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                screen += os.read(master, 4096)
        os.write(master, keys.encode())
        out, _ = proc.communicate(timeout=timeout)
        while select.select([master], [], [], 0.2)[0]:
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            screen += data
        return proc.returncode, out.decode(), screen.decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)


class InstallCommandTest(InstallCase):
    def test_methods_and_their_aliases(self):
        cases = [
            ("binary", "pre-built binaries", None),
            ("bin", "pre-built binaries", None),
            ("BIN", "pre-built binaries", None),
            ("git", "pre-built binaries", "  ⚠ Unknown method 'git', defaulting to binary installation\n"),
            ("Git", "pre-built binaries", "  ⚠ Unknown method 'Git', defaulting to binary installation\n"),
            (" source", "pre-built binaries", "  ⚠ Unknown method ' source', defaulting to binary installation\n"),
            ("src", "building from source", None),
            ("SRC", "building from source", None),
            ("Source", "building from source", None),
        ]
        self.server.publish_all()
        # A source build here stops at its first step: the package lists cannot be updated.
        self.env.answer("apt-get", stderr="E: no network\n", status=100)
        for method, shown, warning in cases:
            with self.subTest(method=method):
                r = self.install("--method", method, "--cuda", "--yes")
                self.assertIn(f"  Installation method: {shown}\n  CUDA support: yes\n", r.stdout)
                self.assertEqual(warning is not None and warning in r.stdout, warning is not None, r.stdout)
                if shown == "pre-built binaries":
                    self.assert_status(r, 0)
                    self.assertNotIn("Prerequisites", r.stdout)
                else:
                    self.assert_status(r, 1)
                    self.assertIn("  → Installing prerequisites...\n", r.stdout)
                    self.assertNotIn("Prerequisites installed", r.stdout)
                    self.assertNotIn("Installing components...", r.stdout)
                    # The program's standard error stands in the message as it came.
                    self.assertEqual(r.stderr, "Error: Installation failed: apt-get update failed: E: no network\n\n")
        # --cuda with pre-built binaries changes only the summary.
        self.assertEqual(self.env.calls("lspci"), [])

    def test_without_a_terminal_the_question_fails_the_command(self):
        self.server.publish_all()
        r = self.install()
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Inappropriate ioctl for device (os error 25)\n")
        self.assertTrue(r.stdout.endswith("  - varekos (Varek chain node)\n\n"), r.stdout)
        self.assertEqual(self.server.requests, [])

    def test_the_operator_answers_on_the_terminal(self):
        self.server.publish_all()
        env = self.env.environ({"KARVO_RELEASE_BASE_URL": self.server.url()})
        argv = self.env.sandbox_argv([KARVO, "install"])
        status, out, screen = run_on_terminal(argv, env, "n")
        self.assertEqual(status, 0, screen)
        self.assertTrue(out.endswith("  - varekos (Varek chain node)\n\n  → Installation cancelled\n"), out)
        self.assertIn("Proceed with installation? no", screen)
        self.assertEqual(self.server.requests, [])

        status, out, screen = run_on_terminal(argv, env, "\r")
        self.assertEqual(status, 0, screen)
        self.assertIn("  - varekos (Varek chain node)\n\n\n  → Installing components...\n", out)
        self.assertIn("Installation complete!", out)
        self.assertIn("Proceed with installation? yes", screen)


if __name__ == "__main__":
    unittest.main()
