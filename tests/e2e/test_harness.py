"""The harness itself: the fakes record and answer as the suites rely on, and the sandbox keeps
every write away from the host."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import harness
from harness import (FAKE_BIN, FAKES, HOST_STATE_PATHS, KARVO, MOUNTS_SH, SANDBOX_SH, SYSTEM_PATHS, Env,
                     KarvoTestCase, Netns, mounts_refused, reachable, require_netns, require_sandbox, tmpfs_mounted)

PROBE = "karvo-harness-probe"


def add_fake(env, prog):
    """A fake for a program that tests/fakes/bin has no fake of yet, built like those; returns the
    PATH that puts it first."""
    bin_dir = os.path.join(env.root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, prog), "w") as f:
        f.write(f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" {prog} "$@"\n')
    os.chmod(os.path.join(bin_dir, prog), 0o755)
    return {"PATH": f"{bin_dir}:{FAKE_BIN}:/usr/bin:/bin"}


class FakeSudoTest(KarvoTestCase):
    def test_records_argv_exactly_and_the_inner_fake_records_too(self):
        awkward = ["two words", 'say "hi"', "back\\slash", "line\nbreak", "tab\there", "\x01\x1b\x1f\x7f",
                   "é ✓", "", "[1,{}]:", " lead and trail "]
        r = self.env.run_command(["sudo", "-n", "sudo", "-u", "nobody", "/usr/bin/printf", "<%s>", *awkward])
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "".join(f"<{a}>" for a in awkward))
        self.assert_calls([
            ["sudo", "-n", "sudo", "-u", "nobody", "/usr/bin/printf", "<%s>", *awkward],
            ["sudo", "-u", "nobody", "/usr/bin/printf", "<%s>", *awkward],
        ])

    def test_bytes_that_are_not_utf8_come_back_as_python_passed_them(self):
        raw = b"\xff\xfe-\xc3"
        r = self.env.run_command(["sudo", "/usr/bin/printf", "%s", raw])
        self.assertEqual((r.status, r.stdout_bytes), (0, raw))
        self.assert_calls([["sudo", "/usr/bin/printf", "%s", os.fsdecode(raw)]])

    def test_runs_the_command_after_its_options(self):
        cases = [
            (["-n", "/usr/bin/printf", "ok"], "ok"),
            (["-n", "-E", "-u", "root", "--", "/usr/bin/printf", "ok"], "ok"),
            (["-u", "nobody", "-g", "staff", "printf", "ok"], "ok"),
            (["--user=nobody", "-nE", "printf", "ok"], "ok"),
            (["KARVO_HARNESS_X=from sudo", "printenv", "KARVO_HARNESS_X"], "from sudo\n"),
        ]
        for argv, stdout in cases:
            with self.subTest(argv=argv):
                r = self.env.run_command(["sudo", *argv])
                self.assert_status(r, 0)
                self.assertEqual((r.stdout, r.stderr), (stdout, ""))

    @unittest.skipUnless(os.geteuid() == 0, "only root can run a command as another user")
    def test_runs_the_command_as_the_user_given(self):
        cases = [
            (["-u", "nobody", "/usr/bin/id", "-un"], (0, "nobody\n", "")),
            (["--user=daemon", "/usr/bin/id", "-gn"], (0, "daemon\n", "")),
            (["-u", "karvo-no-such-user", "/usr/bin/touch", "ran"], (1, "", "sudo: unknown user karvo-no-such-user\n")),
            # A user only the other fakes know of: the command runs as the caller.
            (["-u", "karvo-ghost", "/usr/bin/id", "-un"], (0, "root\n", "")),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                r = self.env.run_command(["sudo", *argv], env={"KARVO_FAKE_SUDO_USERS": "karvo karvo-ghost"})
                self.assertEqual((r.status, r.stdout, r.stderr), expected)
        self.assertFalse(os.path.exists(os.path.join(self.env.home, "ran")))

    def test_without_a_command_or_with_an_unknown_one(self):
        r = self.env.run_command(["sudo", "-n"])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""))
        r = self.env.run_command(["sudo", "-n", "karvo-no-such-program"])
        self.assertEqual((r.status, r.stderr), (1, "sudo: karvo-no-such-program: command not found\n"))

    def test_an_answer_of_its_own_replaces_running_the_command(self):
        self.env.answer("sudo", stderr="sudo: a password is required\n", status=1)
        marker = os.path.join(self.env.home, "ran")
        r = self.env.run_command(["sudo", "-n", "/usr/bin/touch", marker])
        self.assertEqual((r.status, r.stderr), (1, "sudo: a password is required\n"))
        self.assertFalse(os.path.exists(marker))
        self.assert_calls([["sudo", "-n", "/usr/bin/touch", marker]])


class FakeAnswersTest(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.path = add_fake(self.env, "systemctl")

    def call(self, *args, via_sudo=False):
        argv = (["sudo", "-n"] if via_sudo else []) + ["systemctl", *args]
        return self.env.run_command(argv, env=self.path)

    def test_numbered_answers_then_the_default_counted_per_program(self):
        self.env.answer("systemctl", stdout="one\n", status=3, call=1)
        self.env.answer("systemctl", stderr="two\n", call=2)
        self.env.answer("systemctl", stdout=b"rest\x00\xff\n", status=4)
        # Through sudo, the second call of systemctl is sudo's first: the numbers must not mix.
        results = [self.call("a"), self.call("b", via_sudo=True), self.call("c"), self.call("d")]
        self.assertEqual([(r.status, r.stdout_bytes, r.stderr) for r in results], [
            (3, b"one\n", ""),
            (0, b"", "two\n"),
            (4, b"rest\x00\xff\n", ""),
            (4, b"rest\x00\xff\n", ""),
        ])
        self.assert_calls([["systemctl", "a"], ["systemctl", "b"], ["systemctl", "c"], ["systemctl", "d"]],
                          prog="systemctl")
        self.assert_calls([["sudo", "-n", "systemctl", "b"]], prog="sudo")

    def test_without_an_answer_it_prints_nothing_and_succeeds(self):
        self.env.answer("journalctl", stdout="not for systemctl\n", status=9)
        r = self.call("restart", "karvo")
        self.assertEqual((r.status, r.stdout_bytes, r.stderr_bytes), (0, b"", b""))
        self.assert_calls([["systemctl", "restart", "karvo"]])

    def test_a_handler_keeps_state_and_a_numbered_answer_overrides_it(self):
        self.env.handler("systemctl", """#!/bin/sh
state="$KARVO_FAKE_SCENARIO/active"
echo "call $KARVO_FAKE_CALL of $KARVO_FAKE_PROG" >&2
case "$1" in
    start) touch "$state" ;;
    is-active) if [ -e "$state" ]; then echo active; else echo inactive; exit 3; fi ;;
esac
""")
        self.env.answer("systemctl", stdout="numbered\n", call=4)
        results = [self.call("is-active", "x"), self.call("start", "x"), self.call("is-active", "x"),
                   self.call("is-active", "x")]
        self.assertEqual([(r.status, r.stdout, r.stderr) for r in results], [
            (3, "inactive\n", "call 1 of systemctl\n"),
            (0, "", "call 2 of systemctl\n"),
            (0, "active\n", "call 3 of systemctl\n"),
            (0, "numbered\n", ""),
        ])

    def test_calls_at_the_same_time_each_get_their_own_number(self):
        n = 24
        for i in range(1, n + 1):
            self.env.answer("systemctl", stdout=f"{i}\n", call=i)
        script = f'for i in $(seq {n}); do systemctl "$i" & done; wait'
        r = self.env.run_command(["sh", "-c", script], env=self.path)
        self.assert_status(r, 0)
        self.assertEqual(sorted(int(x) for x in r.stdout.split()), list(range(1, n + 1)))
        self.assertEqual(sorted(int(c[1]) for c in self.env.calls("systemctl")), list(range(1, n + 1)))

    def test_clear_calls_starts_the_log_and_the_numbers_again(self):
        self.env.answer("systemctl", stdout="first\n", call=1)
        self.call("a")
        self.env.clear_calls()
        self.assertEqual(self.env.calls(), [])
        self.assertEqual(self.call("b").stdout, "first\n")
        self.assert_calls([["systemctl", "b"]])


class EnvTest(unittest.TestCase):
    def test_environment_is_built_from_scratch(self):
        os.environ["KARVO_HARNESS_LEAK"] = "1"
        self.addCleanup(os.environ.pop, "KARVO_HARNESS_LEAK")
        with Env() as env:
            def seen(extra=None):
                r = env.run_command(["/usr/bin/env"], env=extra)
                return dict(line.split("=", 1) for line in r.stdout.splitlines())

            self.assertEqual(seen(), {
                "HOME": env.home,
                "XDG_CONFIG_HOME": os.path.join(env.home, ".config"),
                "PATH": f"{FAKE_BIN}:/usr/bin:/bin",
                "LANG": "C.UTF-8",
                "TMPDIR": env.tmp,
                "KARVO_FAKE_LOG": env.call_log,
                "KARVO_FAKE_SCENARIO": env.scenario,
                "KARVO_FAKE_SUDO_USERS": "karvo",
            })
            changed = seen({"TERM": "xterm-256color", "HOME": None})
            self.assertEqual(changed["TERM"], "xterm-256color")
            self.assertNotIn("HOME", changed)

    def test_files_stdin_and_cleanup(self):
        with Env() as env:
            path = env.write("a/b/secret.toml", "k = 1\n", mode=0o600)
            self.assertEqual(path, os.path.join(env.home, "a/b/secret.toml"))
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            r = env.run_command(["sh", "-c", 'pwd; cat a/b/secret.toml; cat; exit 7'], stdin="from stdin")
            self.assertEqual((r.status, r.stdout), (7, f"{env.home}\nk = 1\nfrom stdin"))
            self.assertEqual(env.run_command(["cat"]).stdout, "", "stdin is empty by default")
            root = env.root
        self.assertFalse(os.path.exists(root))

    def test_path_without_leaves_out_only_the_named_fakes(self):
        with Env() as env:
            self.assertTrue(env.path_without("rad").endswith(":/usr/bin:/bin"))
            path = env.path_without("sudo")
            fakes = path.split(":")[0]
            self.assertEqual(sorted(os.listdir(fakes)), sorted(set(os.listdir(FAKE_BIN)) - {"sudo"}))
            # A real sudo is never found (one is installed for the sandbox), every other program is.
            self.assertIsNone(shutil.which("sudo", path=path))
            self.assertEqual(os.path.realpath(shutil.which("cat", path=path)), os.path.realpath(shutil.which("cat")))
            # With `host` false, the folder of the other fakes alone.
            self.assertEqual(env.path_without("sudo", host=False), fakes)
            # The fakes that stay record under their own name.
            prog = sorted(os.listdir(fakes))[0]
            r = env.run_command([prog, "--probe"], env={"PATH": path})
            self.assertEqual(r.status, 0, r.stderr)
            self.assertEqual(env.calls(), [[prog, "--probe"]])

    def test_system_path_maps_into_the_host_side_directories(self):
        with Env() as env:
            self.assertEqual(env.system_path("/etc/systemd/system/karvo.service"),
                             os.path.join(env.root, "system/etc/systemd/system/karvo.service"))
            self.assertEqual(env.system_path("/var/lib/karvo"), os.path.join(env.root, "system/var/lib/karvo"))
            with self.assertRaises(ValueError):
                env.system_path("/etc/systemd/systemx")


class SandboxTest(KarvoTestCase):
    def setUp(self):
        require_sandbox(self)
        super().setUp()

    def test_writes_to_the_system_paths_land_in_the_host_side_directories_only(self):
        before = {p: sorted(os.listdir(p)) if os.path.isdir(p) else None for p in SYSTEM_PATHS}
        script = 'for d in "$@"; do printf "%s\\n" "$d" > "$d/' + PROBE + '" || exit 1; done'
        argv = ["sh", "-c", script, "sh", *SYSTEM_PATHS]
        # Made in the command's own process, and through the script for callers that start it.
        for way, run in (("run_command", lambda: self.env.run_command(argv, sandbox=True)),
                         ("sandbox.sh", lambda: self.env.run_command(self.env.sandbox_argv(argv)))):
            for path in SYSTEM_PATHS:
                if os.path.exists(self.env.system_path(f"{path}/{PROBE}")):
                    os.remove(self.env.system_path(f"{path}/{PROBE}"))
            r = run()
            self.assert_status(r, 0)
            for path in SYSTEM_PATHS:
                with self.subTest(way=way, path=path):
                    with open(self.env.system_path(f"{path}/{PROBE}")) as f:
                        self.assertEqual(f.read(), path + "\n")
                    after = sorted(os.listdir(path)) if os.path.isdir(path) else None
                    self.assertEqual(after, before[path])

    def test_writes_elsewhere_under_the_system_trees_vanish(self):
        strays = ["/etc/" + PROBE, "/usr/share/" + PROBE, "/var/lib/" + PROBE + "/deep/file", "/opt/" + PROBE,
                  "/run/" + PROBE]
        for path in strays:
            self.assertFalse(os.path.exists(path), f"{path} is left over on the host")
        script = 'for p in "$@"; do mkdir -p "${p%/*}" && echo x > "$p" && test -s "$p" || exit 1; done'
        r = self.env.run_command(["sh", "-c", script, "sh", *strays], sandbox=True)
        self.assert_status(r, 0)
        for path in strays:
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists("/var/lib/" + PROBE))

    def test_the_command_sees_only_what_the_test_put_there(self):
        with open(self.env.system_path("/etc/systemd/system/given.service"), "w") as f:
            f.write("[Unit]\n")
        r = self.env.run_command(["sh", "-c", 'ls -A /etc/systemd/system /etc/karvo; cat; echo "$HOME" >&2; exit 5'],
                                 stdin="in", sandbox=True)
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (5, "/etc/karvo:\n\n/etc/systemd/system:\ngiven.service\nin", self.env.home + "\n"))

    def test_fakes_record_inside_the_sandbox(self):
        r = self.env.run_command(["sudo", "-n", "/usr/bin/env", "sh", "-c", "echo unit > /etc/karvo/x"], sandbox=True)
        self.assert_status(r, 0)
        self.assert_calls([["sudo", "-n", "/usr/bin/env", "sh", "-c", "echo unit > /etc/karvo/x"]])
        self.assertTrue(os.path.exists(self.env.system_path("/etc/karvo/x")))

    def test_refuses_to_mount_without_a_namespace_of_its_own(self):
        # Called from a shell that shares its namespace, the script must stop before any mount. The
        # shell itself runs in a throw-away namespace, so a broken check cannot reach the host.
        work = os.path.join(self.env.root, "refuse")
        os.mkdir(work)
        script = '"$0" --inside --work "$1" -- /bin/true; status=$?; findmnt -n "$1"; exit $status'
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script, SANDBOX_SH, work],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (125, ""), r.stderr)
        self.assertIn("refusing to mount", r.stderr)


class HiddenHostStateTest(KarvoTestCase):
    """The suite's own mount namespace hides karvo's state folders of the host (mounts.sh --hide):
    what root's karvo makes there without the sandbox never reaches the host."""

    def setUp(self):
        super().setUp()
        refused = mounts_refused()
        if refused is not None:
            self.skipTest(refused)

    def test_this_suite_runs_with_the_host_state_hidden(self):
        with open("/proc/self/mountinfo") as f:
            hidden = {line.split()[4] for line in f if " - overlay karvo-hidden " in line}
        self.assertEqual(hidden, {"/" + p.split("/")[1] for p in HOST_STATE_PATHS})

    def test_hidden_paths_are_not_there_and_what_is_made_there_stays_inside(self):
        # Made in this suite's namespace, which stands for the host here: the host's own entry at a
        # hidden path (a lock of its own), and the entries beside it, one of them a mount.
        held, made, deep = f"/run/{PROBE}-held", f"/run/{PROBE}-made", f"/var/lib/{PROBE}-deep"
        beside, mounted = f"/run/{PROBE}-beside", f"/run/{PROBE}-mounted"
        for path in (held, beside, mounted):
            os.mkdir(path)
            self.addCleanup(shutil.rmtree, path)
        for path in (held, beside):
            with open(f"{path}/file", "w") as f:
                f.write("host's\n")
        stage = os.path.join(self.env.root, "stage")
        os.mkdir(stage)
        script = ('test ! -e "$1" && mkdir "$2" "$3" && echo new > "$2/file" && echo x > "$1-stray" && '
                  'cat "$4/file" "$5/file" && echo inside > "$4/added" && test -s "$2/file" && test -d "$3"')
        with tmpfs_mounted(mounted):
            with open(f"{mounted}/file", "w") as f:
                f.write("mounted\n")
            r = subprocess.run([MOUNTS_SH, "--stage", stage, "--hide", held, "--hide", made, "--hide", deep, "--",
                                "sh", "-c", script, "sh", held, made, deep, beside, mounted],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, "host's\nmounted\n"), r.stderr)
            self.assertFalse(os.path.exists(f"{mounted}/added") or os.path.exists(f"{beside}/added"))
        # Nor anything else written in a covered folder.
        for path in (made, deep, held + "-stray"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertEqual(os.listdir(held), ["file"])
        with open(f"{held}/file") as f:
            self.assertEqual(f.read(), "host's\n")
        self.assertEqual(os.listdir(stage), [])

    def test_a_path_that_is_no_folder_below_a_top_one_is_refused(self):
        stage = os.path.join(self.env.root, "stage")
        os.mkdir(stage)
        for path in ("/run", "/", "run/x", f"/{PROBE}-none/x", "/run/../etc/x"):
            with self.subTest(path=path):
                r = subprocess.run([MOUNTS_SH, "--stage", stage, "--hide", path, "--", "/bin/true"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 125, r.stderr)
                self.assertIn("--hide", r.stderr)


class NetnsTest(KarvoTestCase):
    def setUp(self):
        super().setUp()
        require_netns()
        self.ns = Netns()
        self.addCleanup(self.ns.close)

    def test_commands_and_sockets_of_the_test_share_a_namespace_of_their_own(self):
        with self.ns.entered():
            inside = socket.socket()
            inside.bind(("127.0.0.1", 0))
            inside.listen(1)
        self.addCleanup(inside.close)
        port = inside.getsockname()[1]
        script = f'ip -o link show | cut -d: -f2; ss -Htln "sport = :{port}" | wc -l'
        r = self.env.run_command(["sh", "-c", script], netns=self.ns)
        self.assertEqual((r.status, r.stdout), (0, " lo\n1\n"), r.describe())
        # The host's own namespace does not hold the listener.
        host = subprocess.run(["ss", "-Htlnp", f"sport = :{port}"], capture_output=True, text=True, timeout=30)
        self.assertNotIn(f"pid={os.getpid()},", host.stdout)

    def test_the_thread_comes_back_after_an_exception(self):
        home = os.readlink("/proc/thread-self/ns/net")
        with self.assertRaises(KeyError):
            with self.ns.entered():
                self.assertNotEqual(os.readlink("/proc/thread-self/ns/net"), home)
                raise KeyError("x")
        self.assertEqual(os.readlink("/proc/thread-self/ns/net"), home)

    def test_a_fresh_namespace_of_its_own_for_each_command(self):
        # Each command finds only `lo`, up, and nothing the one before it added.
        script = ("ip -o link show | cut -d' ' -f2,3; ip -o addr show | grep -c 192.0.2.7; "
                  "ip addr add 192.0.2.7/32 dev lo; readlink /proc/self/ns/net")
        for _ in range(2):
            r = self.env.run_command(["sh", "-c", script], net=True)
            self.assertEqual(r.stdout.splitlines()[:2], ["lo: <LOOPBACK,UP,LOWER_UP>", "0"], r.describe())
            self.assertNotEqual(r.stdout.splitlines()[2], os.readlink("/proc/self/ns/net"))

    def test_with_the_sandbox(self):
        require_sandbox(self)
        r = self.env.run_command(["sh", "-c", "ip -o link show | wc -l; echo x > /etc/karvo/y"], sandbox=True,
                                 netns=self.ns)
        self.assertEqual((r.status, r.stdout), (0, "1\n"), r.describe())
        self.assertTrue(os.path.exists(self.env.system_path("/etc/karvo/y")))


NOBODY = 65534

# A suite for the verdict below; the tests named in a case are put in it.
VERDICT_TESTS = {
    "sandbox": "    def test_needs_the_sandbox(self):\n        require_sandbox(self)\n",
    "fails": '    def test_that_fails(self):\n        self.fail("deliberately")\n',
    "passes": "    def test_that_passes(self):\n        pass\n",
    "leaves": ("    def test_that_leaves_a_file(self):\n"
               "        open(os.path.join(tempfile.gettempdir(), 'karvo-left-behind'), 'w').close()\n"),
}


def cmake_quoted(value):
    text = ";".join(str(v).replace(";", "\\;") for v in value) if isinstance(value, list) else str(value)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


class CTestVerdictTest(unittest.TestCase):
    """A suite run by CTest exactly as the e2e suites are run (command and properties taken from this
    suite's own CTest entry), but unprivileged, so that the sandbox cannot be had."""

    def setUp(self):
        ctest_dir = os.environ.get("KARVO_CTEST_DIR")
        if not ctest_dir:
            self.skipTest("needs the CTest entry of this suite (run it through CTest)")
        shown = subprocess.run(["ctest", "--test-dir", ctest_dir, "--show-only=json-v1", "-R", r"^e2e\.test_harness$"],
                               capture_output=True, text=True, check=True, timeout=60)
        [self.entry] = json.loads(shown.stdout)["tests"]
        self.work = tempfile.mkdtemp(prefix="karvo-verdict-")
        self.addCleanup(shutil.rmtree, self.work)
        os.chmod(self.work, 0o755)
        self.tmp = os.path.join(self.work, "tmp")
        os.mkdir(self.tmp)
        if os.geteuid() == 0:
            os.chown(self.tmp, NOBODY, NOBODY)

    def unprivileged(self, argv):
        """argv run as nobody when this runs as root (the interpreter too must be one nobody may run)."""
        if os.geteuid() != 0:
            return argv
        drop = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
        for python in (argv[0], "/usr/bin/python3"):
            if subprocess.run([*drop, python, "-c", "pass"], capture_output=True, timeout=60).returncode == 0:
                return [*drop, python, *argv[1:]]
        self.fail("no Python interpreter that nobody may run")

    def verdict(self, tests):
        """CTest's status of a suite holding `tests` (keys of VERDICT_TESTS), and the suite's output."""
        with open(os.path.join(self.work, "test_karvo_verdict.py"), "w") as f:
            f.write("import os\nimport tempfile\nimport unittest\n"
                    "from harness import KarvoTestCase, require_sandbox\n\n\n"
                    "class Verdict(KarvoTestCase):\n" + "".join(VERDICT_TESTS[t] for t in tests))
        command = [a if a != "test_harness" else "test_karvo_verdict" for a in self.entry["command"]]
        properties = {p["name"]: p["value"] for p in self.entry["properties"]}
        # The entry's paths as nobody reaches them, wherever the checkout lies.
        properties["WORKING_DIRECTORY"] = reachable(properties["WORKING_DIRECTORY"])
        properties["ENVIRONMENT"] = [*(f"{k}={reachable(v)}" for k, v in
                                       (item.split("=", 1) for item in properties.get("ENVIRONMENT", []))),
                                     f"PYTHONPATH={self.work}", f"TMPDIR={self.tmp}"]
        with open(os.path.join(self.work, "CTestTestfile.cmake"), "w") as f:
            f.write(f"add_test(verdict {' '.join(map(cmake_quoted, self.unprivileged(command)))})\n")
            f.write("set_tests_properties(verdict PROPERTIES "
                    + " ".join(f"{name} {cmake_quoted(value)}" for name, value in properties.items()) + ")\n")
        junit = os.path.join(self.work, "junit.xml")
        subprocess.run(["ctest", "--test-dir", self.work, "--output-junit", junit], capture_output=True, timeout=300)
        [case] = ElementTree.parse(junit).getroot().iter("testcase")
        return case.get("status"), case.findtext("system-out") or ""

    def test_a_failing_suite_is_reported_failed_though_a_test_could_not_run(self):
        CASES = [
            (("sandbox", "fails"), "fail", ["test_needs_the_sandbox", "skipped", "FAIL: test_that_fails"]),
            (("sandbox", "passes"), "notrun", ["test_needs_the_sandbox", "skipped", "test_that_passes", "ok"]),
            (("passes",), "run", ["test_that_passes", "ok"]),
            # What a suite leaves in its temporary directory fails it, named, though every test passed.
            (("passes", "leaves"), "fail", ["test_that_leaves_a_file", "ok", "left in TMPDIR: karvo-left-behind"]),
        ]
        for tests, status, seen in CASES:
            with self.subTest(tests=tests):
                got, output = self.verdict(tests)
                self.assertEqual(got, status, output)
                for fragment in seen:
                    self.assertIn(fragment, output)


# A suite of a checkout that only its owner may enter: as nobody, it runs karvo and a stand-in.
REACH_SUITE = """\
import os
from harness import FAKE_BIN, KARVO, KarvoTestCase

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


class Reach(KarvoTestCase):
    def test_nobody_runs_karvo_and_a_stand_in(self):
        script = '/usr/bin/id -u && "$0" --version >/dev/null && "$1" is-active karvo && echo reached'
        r = self.env.run_command([*AS_NOBODY, "/bin/sh", "-c", script, KARVO, os.path.join(FAKE_BIN, "systemctl")],
                                 env={"KARVO_FAKE_LOG": None, "KARVO_FAKE_SCENARIO": None}, cwd="/")
        self.assertEqual((r.status, r.stdout), (0, "65534\\nreached\\n"), r.describe())
"""


@unittest.skipUnless(os.geteuid() == 0, "only root can run a program as nobody")
class PrivateCheckoutTest(unittest.TestCase):
    """A checkout inside a folder that only its owner (root) may enter, run as CTest runs a suite."""

    def test_a_program_run_as_nobody_reaches_the_binary_and_a_stand_in(self):
        private = tempfile.mkdtemp(prefix="karvo-private-")  # 0700
        self.addCleanup(shutil.rmtree, private)
        checkout = os.path.join(private, "k")
        shutil.copytree(FAKES, os.path.join(checkout, "tests", "fakes"), symlinks=True)
        os.makedirs(os.path.join(checkout, "tests", "e2e"))
        shutil.copy(harness.__file__, os.path.join(checkout, "tests", "e2e", "harness.py"))
        with open(os.path.join(checkout, "tests", "e2e", "test_karvo_reach.py"), "w") as f:
            f.write(REACH_SUITE)
        os.makedirs(os.path.join(checkout, "build"))
        karvo = os.path.join(checkout, "build", "karvo")
        shutil.copy(KARVO, karvo)
        # Where the run's own scratch folders go; nobody may pass through it.
        scratch = tempfile.mkdtemp(prefix="karvo-scratch-")
        self.addCleanup(shutil.rmtree, scratch)
        os.chmod(scratch, 0o755)

        # The folder really is closed to nobody (to what setpriv itself runs, too, once that runs).
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        r = subprocess.run([*drop, "/bin/sh", "-c", '"$0" --version', karvo], capture_output=True, text=True,
                           timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)

        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1", "TMPDIR": scratch,
               "KARVO_BIN": karvo, "KARVO_TESTS": os.path.join(checkout, "tests")}
        r = subprocess.run([sys.executable, "harness.py", "test_karvo_reach"], cwd=os.path.join(checkout, "tests", "e2e"),
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("test_nobody_runs_karvo_and_a_stand_in (test_karvo_reach.Reach", r.stderr)
        # Nothing is left of the run, and the checkout's folder is as closed as before.
        self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(os.stat(private).st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main()
