"""install --method source: the prerequisites (packages, GPU toolkit, toolchain) through fakes of
apt-get, dpkg, lspci, nvcc, rustc, rustup and curl, and the source build with the real git against
local bare repositories, the fake rad and the fake cargo. Runs in the sandbox.

The fake curl lives only on these tests' PATH (a folder ahead of the shared fakes), so that nothing
here reaches the outside.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, _write, require_sandbox
from sshd import SshWorld
from test_setup import Wizard

sys.path.insert(0, os.path.join(FAKES, "lib"))
from http_support import Route, RoutedServer, make_certificates  # noqa: E402

COMPONENTS = ("ossinet", "lunoros", "varekos")
REQUIRED = "build-essential, pkg-config, libssl-dev, git, curl, clang, cmake, libclang-dev, llvm-dev"
RUSTUP_URL = "https://sh.rustup.rs"
KEYRING_URL = "https://developer.download.nvidia.com/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb"
# What each download by curl may take: 30 s to connect, a minute without progress, half an hour in all.
LIMITS = ["--connect-timeout", "30", "--speed-limit", "1", "--speed-time", "60", "--max-time", "1800"]
NVIDIA_LSPCI = "01:00.0 VGA compatible controller: NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)\n"

# curl's stand-in: `-o FILE` gets a small installer script that records how it was run.
CURL_HANDLER = r"""#!/bin/bash
out=
while (($#)); do [[ $1 == -o ]] && out=$2; shift; done
cat >"$out" <<'SCRIPT'
echo "args=$* skip=$RUSTUP_INIT_SKIP_PATH_CHECK" >>"$KARVO_FAKE_SCENARIO/installer.log"
SCRIPT
"""

PREREQUISITES = (
    "  → Installing prerequisites...\n"
    "\n=== Installing Prerequisites ===\n\n"
    "  → Updating package lists...\n"
    f"  → Installing packages: {REQUIRED}\n"
    "  ✓ Installed 9 packages\n"
    "  → Installing packages: jq, htop, tmux, unzip\n"
    "  ✓ Installed 4 packages\n")


def make_source_repos():
    """A new folder of bare git repositories, one per component, for KARVO_SOURCE_GIT_BASE."""
    repos = tempfile.mkdtemp(prefix="karvo-repos-")
    git_env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
               "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid", "HOME": repos}
    for name in COMPONENTS:
        work = os.path.join(repos, "work", name)
        os.makedirs(work)
        _write(os.path.join(work, "Cargo.toml"), f'[package]\nname = "{name}"\n')
        for argv in (["git", "init", "-q", "-b", "main"], ["git", "add", "."], ["git", "commit", "-qm", "init"],
                     ["git", "clone", "-q", "--bare", ".", os.path.join(repos, f"{name}.git")]):
            subprocess.run(argv, cwd=work, env=git_env, check=True, capture_output=True)
    os.chmod(repos, 0o755)
    return repos


class SourceCase(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_sandbox()
        cls.repos = make_source_repos()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.repos, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.curl_dir = os.path.join(self.env.root, "curl-bin")
        _write(os.path.join(self.curl_dir, "curl"), f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" curl "$@"\n', 0o755)
        self.env.handler("curl", CURL_HANDLER)

    def install(self, *args, rad=False, env=None, argv_prefix=(), timeout=60):
        fakes = f"{FAKE_BIN}:/usr/bin:/bin" if rad else self.env.path_without("rad")
        env = {"PATH": f"{self.curl_dir}:{fakes}", "KARVO_SOURCE_GIT_BASE": self.repos, "NO_COLOR": "1",
               **(env or {})}
        return self.env.run_command([*argv_prefix, KARVO, "install", "--method", "source", "--yes", *args],
                                    env=env, sandbox=True, timeout=timeout)

    def curl_answers(self, **answer):
        """curl answers this instead of writing the file it is asked for."""
        shutil.rmtree(os.path.join(self.env.scenario, "curl"), ignore_errors=True)
        self.env.answer("curl", **answer)

    def calls(self, prog):
        return [c[1:] for c in self.env.calls(prog)]

    def installed(self, name):
        path = self.env.system_path(f"/usr/local/bin/{name}")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read(), os.stat(path).st_mode & 0o777

    def builds(self):
        try:
            with open(os.path.join(self.env.scenario, "cargo-builds.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def assert_no_temporary_left(self):
        self.assertEqual(os.listdir(self.env.tmp), [])


class PrerequisitesTest(SourceCase):
    def test_a_debian_host_gets_its_packages_then_the_toolchain_update(self):
        r = self.install()
        self.assert_status(r, 0)
        self.assertIn(PREREQUISITES + "  ✓ Rust toolchain already installed\n  → Updating Rust toolchain...\n"
                      "  ✓ Prerequisites installation complete\n  ✓ Prerequisites installed\n\n"
                      "  → Installing components...\n", r.stdout)
        self.assertEqual(self.calls("sudo"), [
            ["apt-get", "update", "-qq"],
            ["apt-get", "install", "-y", "-qq", *REQUIRED.split(", ")],
            ["apt-get", "install", "-y", "-qq", "jq", "htop", "tmux", "unzip"],
        ])
        self.assertEqual(self.calls("rustc"), [["--version"]])
        self.assertEqual(self.calls("rustup"), [["update", "stable"]])
        # No GPU step without --cuda, and only apt-get runs through sudo.
        self.assertEqual(self.calls("lspci"), [])

    def test_steps_that_may_fail_without_failing(self):
        # The optional packages and the toolchain update fail; the updater in ~/.cargo/bin is used.
        self.env.handler("apt-get", '#!/bin/sh\ncase " $* " in *" jq "*) echo "E: Unable to locate jq" >&2; exit 100;; '
                                    'esac\nexit 0\n')
        updater = self.env.write(".cargo/bin/rustup", f'#!/bin/sh\necho "$@" >>{self.env.scenario}/updater.log\n'
                                                      'exit 1\n', 0o755)
        r = self.install()
        self.assert_status(r, 0)
        self.assertIn(" WARN Optional packages failed to install: Installation failed: apt-get install failed: "
                      "E: Unable to locate jq\n", r.stderr)
        self.assertIn(" WARN rustup update failed, continuing anyway\n", r.stderr)
        self.assertIn("  ✓ Prerequisites installation complete\n", r.stdout)
        self.assertEqual(self.calls("rustup"), [])
        with open(os.path.join(self.env.scenario, "updater.log")) as f:
            self.assertEqual(f.read(), "update stable\n")
        self.assertTrue(os.path.exists(updater))

    def test_required_failures_end_the_command(self):
        cases = [
            ("package lists", {"apt-get": ("E: offline\n", 100)}, "apt-get update failed: E: offline\n"),
            ("no toolchain updater", {"rustup": None}, "No such file or directory (os error 2)"),
        ]
        for name, answers, error in cases:
            with self.subTest(case=name):
                self.env.clear_calls()
                shutil.rmtree(self.env.scenario)
                os.makedirs(self.env.scenario)
                self.env.handler("curl", CURL_HANDLER)
                path = None
                for prog, answer in answers.items():
                    if answer is None:
                        path = f"{self.curl_dir}:{self.env.path_without('rad', prog)}"
                    else:
                        self.env.answer(prog, stderr=answer[0], status=answer[1])
                r = self.install(env={"PATH": path} if path else None)
                self.assert_status(r, 1)
                self.assertIn(error, r.stderr)
                self.assertNotIn("Prerequisites installed", r.stdout)
                self.assertNotIn("Installing components...", r.stdout)
                self.assertEqual(self.builds(), [])

    def test_the_gpu_toolkit(self):
        nvcc_missing = ("  ⚠ CUDA installed but nvcc not in PATH. You may need to add it manually.\n"
                        "  • Hint: Add to ~/.bashrc: export PATH=/usr/local/cuda/bin:$PATH\n")
        cases = [
            # name, lspci output, apt-get handler, nvcc status, expected text, vendor path taken
            ("no GPU", "00:02.0 VGA compatible controller: Intel Corporation\n", None, 0,
             "  ⚠ No NVIDIA GPU detected, skipping CUDA installation\n", False),
            ("distribution packages", NVIDIA_LSPCI, None, 0,
             "  → Installing CUDA toolkit...\n  → Installing packages: nvidia-cuda-toolkit, nvidia-cuda-dev\n"
             "  ✓ Installed 2 packages\n  ✓ CUDA toolkit installed successfully\n", False),
            ("vendor repository", NVIDIA_LSPCI, "nvidia-cuda-toolkit", 1,
             "  → Installing CUDA toolkit...\n  → Installing packages: nvidia-cuda-toolkit, nvidia-cuda-dev\n"
             "  ⚠ Standard CUDA packages not available\n"
             "  • Alternative: Install CUDA from NVIDIA's repository\n"
             "  → Setting up NVIDIA CUDA repository...\n  → Updating package lists...\n" + nvcc_missing, True),
        ]
        for name, lspci, failing, nvcc, text, vendor in cases:
            with self.subTest(case=name):
                self.env.clear_calls()
                self.env.answer("lspci", stdout=lspci)
                self.env.answer("nvcc", status=nvcc)
                if failing:
                    self.env.handler("apt-get", f'#!/bin/sh\ncase " $* " in *" {failing} "*) echo "E: no {failing}" >&2; '
                                                'exit 100;; esac\nexit 0\n')
                r = self.install("--cuda")
                self.assert_status(r, 0)
                self.assertIn("\n--- CUDA Toolkit ---\n" + text, r.stdout)
                sudo = self.calls("sudo")
                if vendor:
                    (keyring,) = [c[-2] for c in self.env.calls("curl")]
                    self.assertRegex(keyring, rf"^{re.escape(self.env.tmp)}/\.karvo-cuda-\w+/cuda-keyring\.deb$")
                    self.assertEqual(self.calls("curl"), [["-fsSL", *LIMITS, "-o", keyring, KEYRING_URL]])
                    self.assertEqual(sudo[4:], [["dpkg", "-i", keyring], ["apt-get", "update", "-qq"],
                                                ["apt-get", "install", "-y", "cuda-toolkit"]])
                else:
                    self.assertEqual(self.calls("dpkg"), [])
                self.assert_no_temporary_left()
                shutil.rmtree(os.path.join(self.env.scenario, "apt-get"), ignore_errors=True)

    def test_a_failing_keyring_download_fails_the_command(self):
        self.env.answer("lspci", stdout=NVIDIA_LSPCI)
        self.env.answer("apt-get", status=100, call=4)  # the distribution's CUDA packages
        self.curl_answers(status=22)
        r = self.install("--cuda")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "Error: Installation failed: Failed to download CUDA keyring")
        self.assertEqual(self.calls("dpkg"), [])
        self.assert_no_temporary_left()

    def test_a_host_outside_the_debian_family(self):
        # The marker is removed inside the sandbox only; apt-get --version then decides.
        script = 'rm -f /etc/debian_version && exec "$0" "$@"'
        for apt_status, debian in ((1, False), (0, True)):
            with self.subTest(apt_status=apt_status):
                self.env.clear_calls()
                self.env.answer("apt-get", status=apt_status)
                self.env.answer("lspci", stdout=NVIDIA_LSPCI)
                r = self.install("--cuda", argv_prefix=["/bin/sh", "-c", script])
                self.assert_status(r, 0)
                self.assertEqual(self.calls("apt-get")[0], ["--version"])
                if debian:
                    self.assertEqual(self.calls("sudo")[0], ["apt-get", "update", "-qq"])
                    self.assertIn("\n--- CUDA Toolkit ---\n", r.stdout)
                    continue
                self.assertIn("  ⚠ Non-Debian system detected. Manual package installation may be required.\n"
                              f"  • Required packages: {REQUIRED}\n"
                              "  ✓ Rust toolchain already installed\n", r.stdout)
                self.assertEqual(self.calls("sudo"), [])
                self.assertEqual(self.calls("lspci"), [])

    def test_the_toolchain_is_fetched_to_a_file_then_run(self):
        self.env.answer("rustc", status=127)
        r = self.install()
        self.assert_status(r, 0)
        self.assertIn("\n--- Rust Toolchain ---\n  → Installing Rust via rustup...\n  ✓ Rust installed successfully\n"
                      "  • Note: Run 'source ~/.cargo/env' or restart your shell\n", r.stdout)
        (call,) = self.calls("curl")
        self.assertEqual(call[:-2] + call[-1:], ["--proto", "=https", "--tlsv1.2", "-sSf", *LIMITS, "-o", RUSTUP_URL])
        self.assertRegex(call[-2], rf"^{re.escape(self.env.tmp)}/\.karvo-rustup-\w+/rustup-init\.sh$")
        with open(os.path.join(self.env.scenario, "installer.log")) as f:
            self.assertEqual(f.read(), "args=-y skip=yes\n")
        self.assertEqual(self.calls("rustup"), [])

        for answer, error in (({"status": 22}, "Failed to download rustup installer"),
                              (None, "Rust installation failed: boom\n")):
            with self.subTest(error=error):
                if os.path.exists(os.path.join(self.env.scenario, "cargo-builds.log")):
                    os.remove(os.path.join(self.env.scenario, "cargo-builds.log"))
                if answer:
                    self.curl_answers(**answer)
                else:
                    shutil.rmtree(os.path.join(self.env.scenario, "curl"))
                    self.env.handler("curl", CURL_HANDLER.replace(
                        'echo "args', 'echo boom >&2; exit 3\necho "args'))
                r = self.install()
                self.assert_status(r, 1)
                self.assertIn(f"Error: Installation failed: {error}", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.env.scenario, "cargo-builds.log")))
        self.assert_no_temporary_left()


    def test_a_stalled_installer_download_ends_the_step(self):
        # The real curl, pointed by a wrapper at an HTTPS stand-in that sends 3 bytes of the
        # installer and then nothing: the transfer ends after a minute without progress.
        os.makedirs(os.path.join(self.env.root, "certs"))
        certs = make_certificates(os.path.join(self.env.root, "certs"))
        server = RoutedServer({"/rustup-init.sh": Route(body=b"#!/bin/sh\n" + b"#" * 100, stall_after=3)},
                              tls=certs["good"])
        server.__enter__()
        self.addCleanup(server.__exit__)
        _write(os.path.join(self.curl_dir, "curl"), f"""#!/bin/bash
args=()
for a in "$@"; do [[ $a == {RUSTUP_URL} ]] && a={server.url("/rustup-init.sh")}; args+=("$a"); done
/usr/bin/curl --cacert {certs["ca"]} "${{args[@]}}"
status=$?
echo "$status" >"$KARVO_FAKE_SCENARIO/curl-status"
exit "$status"
""", 0o755)
        self.env.answer("rustc", status=127)
        r = self.install(timeout=180)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "Error: Installation failed: Failed to download rustup installer")
        self.assertEqual(server.paths(), ["/rustup-init.sh"])
        with open(os.path.join(self.env.scenario, "curl-status")) as f:
            self.assertEqual(f.read(), "28\n")  # the operation timed out
        self.assertEqual(self.builds(), [])
        self.assert_no_temporary_left()


class SourceBuildTest(SourceCase):
    def test_each_component_is_cloned_built_and_installed(self):
        r = self.install("-v")
        self.assert_status(r, 0)
        per = "".join(f"  → Building {n}...\n  • Source: Git\n  → Compiling (this may take a while)...\n"
                      f"  ✓ {n} built and installed successfully\n" for n in COMPONENTS)
        self.assertIn("\n=== Building from Source ===\n\n" + per + "  ✓ Source build complete\n\n"
                      "  ✓ Installation complete!\n", r.stdout)
        (build_dir,) = re.findall(r' INFO Using build directory: "(.*)"\n', r.stderr)
        self.assertRegex(build_dir, rf"^{re.escape(self.env.tmp)}/\.karvo-build-\w+$")
        self.assertEqual(self.builds(), [
            {"cwd": f"{build_dir}/{n}", "CARGO_INCREMENTAL": "0", "RUSTFLAGS": "-C target-cpu=native"}
            for n in COMPONENTS])
        self.assertEqual(self.calls("cargo"), [["build", "--release"]] * 3)
        for n in COMPONENTS:
            self.assertEqual(self.installed(n), (f"#!/bin/sh\necho {n} built from source\n", 0o755))
            self.assertIn(f'DEBUG Installed {n} to "/usr/local/bin/{n}"\n', r.stderr)
        # Without rad nothing about Radicle; as root the copy needs no sudo.
        self.assertNotIn("Radicle", r.stdout + r.stderr)
        self.assertEqual([c for c in self.calls("sudo") if c[0] != "apt-get"], [])
        self.assert_no_temporary_left()

    def test_a_clone_whose_ssh_asks_on_the_terminal_gets_the_answer_typed_there(self):
        # git clones over ssh from a real sshd whose host key nobody has seen yet: ssh asks on the
        # terminal, and the operator's "yes" must reach it (in a background group it would wait
        # for good, stopped by the terminal).
        world = SshWorld()
        self.addCleanup(world.close)
        key = world.client_key("id")
        server = world.server("repos", authorized=[key])
        known_hosts = os.path.join(self.env.root, "known_hosts")
        # ssh makes ~/.ssh under the user's home from the user database: root's gets one of the run's own.
        self.env.system["/root"] = os.path.join(self.env.root, "root-home")
        os.makedirs(self.env.system["/root"])
        env = {"PATH": f"{self.curl_dir}:{self.env.path_without('rad')}", "NO_COLOR": "1",
               "KARVO_SOURCE_GIT_BASE": f"ssh://{world.user}@{server.host}:{server.port}{self.repos}",
               "GIT_SSH_COMMAND": f"ssh -F /dev/null -o IdentitiesOnly=yes -i {key.path} "
                                  f"-o UserKnownHostsFile={known_hosts}"}
        w = Wizard(self.env, env, self.env.sandbox_argv([]), ("install", "--method", "source", "--yes"))
        self.addCleanup(w.close)
        w.answer("Are you sure you want to continue connecting", "yes\r")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        for n in COMPONENTS:
            self.assertEqual(self.installed(n), (f"#!/bin/sh\necho {n} built from source\n", 0o755))
        with open(known_hosts) as f:
            self.assertIn(server.host_keys["ed25519"].key_text, f.read())

    def test_radicle_first_then_git_in_a_clean_folder(self):
        # ossinet clones through Radicle; lunoros's clone fails after leaving a partial folder;
        # varekos's rad fails with the default answer.
        self.env.handler("rad", r"""#!/bin/bash
case $1 in
    --version) echo "rad 1.0.0"; exit 0 ;;
    clone)
        case $2 in
            rad:zMASi45ub7Qe4ZE36UT5G6cU4ud8) mkdir -p "$4"; exit 0 ;;
            rad:zFhhe4deS4F3cw9KTAb8dLcukC7ed) mkdir -p "$4/.git"; touch "$4/partial"; echo "seed unreachable" >&2; exit 1 ;;
            *) echo "✗ Error: repository $2 not found" >&2; exit 1 ;;
        esac ;;
esac
""")
        r = self.install("-v", rad=True)
        self.assert_status(r, 0)
        self.assertIn("  → Building ossinet...\n  • Source: Radicle\n", r.stdout)
        self.assertIn("  → Building lunoros...\n  • Source: Git\n", r.stdout)
        self.assertIn(" WARN Radicle clone failed, falling back to Git: Installation failed: Radicle clone failed: "
                      "seed unreachable\n", r.stderr)
        self.assertIn(" WARN Radicle clone failed, falling back to Git: Installation failed: Radicle clone failed: "
                      "✗ Error: repository rad:zhDQ7cn5d4gEYkbUrMWeWQLGsCmr not found\n", r.stderr)
        self.assertEqual(r.stderr.count("DEBUG Attempting Radicle clone for "), 3)
        clones = [c for c in self.calls("rad") if c[0] == "clone"]
        self.assertEqual([c[:3] for c in clones], [["clone", i, "--no-confirm"] for i in (
            "rad:zMASi45ub7Qe4ZE36UT5G6cU4ud8", "rad:zFhhe4deS4F3cw9KTAb8dLcukC7ed", "rad:zhDQ7cn5d4gEYkbUrMWeWQLGsCmr")])
        self.assertEqual(self.calls("rad").count(["--version"]), 3)
        self.assertEqual(self.installed("lunoros"), ("#!/bin/sh\necho lunoros built from source\n", 0o755))

    def test_the_first_failure_ends_the_build(self):
        cases = [
            ("git clone", {"KARVO_SOURCE_GIT_BASE": "/nonexistent/repos"}, None,
             "Error: Installation failed: Git clone failed: fatal: repository '/nonexistent/repos/ossinet.git' "
             "does not exist\n", 0),
            ("cargo build", {}, ("error[E0425]: cannot find value\n", 101),
             "Error: Installation failed: Cargo build failed: error[E0425]: cannot find value\n", 1),
            ("no executable", {}, ("", 0),
             'Error: Installation failed: Binary not found at "{build}/ossinet/target/release/ossinet"', 1),
        ]
        for name, env, cargo, error, builds in cases:
            with self.subTest(case=name):
                self.env.clear_calls()
                shutil.rmtree(os.path.join(self.env.scenario, "cargo"), ignore_errors=True)
                if cargo:
                    self.env.answer("cargo", stderr=cargo[0], status=cargo[1])
                r = self.install(env=env)
                self.assert_status(r, 1)
                build_dir = re.findall(r' INFO Using build directory: "(.*)"\n', r.stderr)[0]
                self.assertIn(error.format(build=build_dir), r.stderr)
                self.assertEqual(len(self.calls("cargo")), builds)
                self.assertNotIn("Source build complete", r.stdout)
                self.assertNotIn("built and installed successfully", r.stdout)
                self.assertIsNone(self.installed("ossinet"))
                self.assert_no_temporary_left()

    def test_a_git_base_that_reads_as_an_option_is_refused_before_anything_runs(self):
        for value in ("-x", "--upload-pack=true"):
            with self.subTest(value=value):
                self.env.clear_calls()
                r = self.install(rad=True, env={"KARVO_SOURCE_GIT_BASE": value})
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, "Error: Configuration error: KARVO_SOURCE_GIT_BASE is not a repository "
                                           f'address: "{value}"\n')
                self.assertNotIn("Installing prerequisites", r.stdout)
                self.assertEqual(self.env.calls(), [])
                self.assert_no_temporary_left()

    def test_a_copy_that_fails_names_its_file(self):
        """The built programs go to one folder: a copy that fails for another cause than a missing
        permission (no /usr/local/bin: a tmpfs over /usr/local hides it) names the file it met."""
        r = self.install(argv_prefix=["sh", "-c", 'mount -t tmpfs karvo-test /usr/local && exec "$@"', "sh"])
        self.assert_status(r, 1)
        cause = "No such file or directory (os error 2)"
        self.assertTrue(r.stderr.endswith(f'Error: Failed to write "/usr/local/bin/ossinet": IO error: {cause}\n\n'
                                          f"Caused by:\n    {cause}\n"), r.stderr)
        self.assertEqual([c for c in self.calls("sudo") if c[0] != "apt-get"], [])
        self.assert_no_temporary_left()

    def test_without_write_access_sudo_copies_it(self):
        self.env.answer("sudo")  # records the call and runs nothing
        os.chmod(self.env.root, 0o755)
        for d in (self.env.tmp, self.env.scenario, self.env.home):
            os.chmod(d, 0o777)
        open(self.env.call_log, "w").close()
        os.chmod(self.env.call_log, 0o666)
        # git refuses repositories of another owner unless its global configuration calls them safe.
        self.env.write(".gitconfig", "[safe]\n\tdirectory = *\n", 0o644)
        r = self.install(argv_prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assert_status(r, 0)
        self.assertEqual(r.stdout.count("  → Installing binary (requires sudo)...\n"), 3)
        copies = [c for c in self.calls("sudo") if c[0] != "apt-get"]
        build_dir = re.findall(r' INFO Using build directory: "(.*)"\n', r.stderr)[0]
        self.assertEqual(copies, [c for n in COMPONENTS for c in (
            ["cp", "-f", f"{build_dir}/{n}/target/release/{n}", f"/usr/local/bin/{n}"],
            ["chmod", "+x", f"/usr/local/bin/{n}"])])


if __name__ == "__main__":
    unittest.main()
