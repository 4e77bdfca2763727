"""The steps that need root, through a sudo that may ask for a password: `setup`'s system files,
`security firewall enable` and `start`, on a pseudo-terminal and without one.

karvo runs each step as `sudo -n` under its time limit. Refused for want of a password while it has
a terminal, it asks `sudo -v` there once, with no limit, then runs the step again; where sudo keeps
no ticket, the step then runs as plain `sudo`, which asks for it. The fake sudo
(tests/fakes/lib/fake.sh) learns a password for this; the first row also runs with Debian's sudo,
inside the sandbox only, for a user with a password that exists in the sandbox's /etc alone. The
runs that may be asked are unprivileged: root is never asked.
"""

import hashlib
import json
import os
import stat
import subprocess
import sys
import time
import unittest

from harness import FAKE_BIN, FAKES, KARVO, Env, KarvoTestCase, sandbox_available
from test_backup_restore import KILL_SHIM
from test_setup import DOWN, HANG_GUARD, Wizard

sys.path.insert(0, os.path.join(FAKES, "lib"))
from service_support import config_toml  # noqa: E402

PASSWORD = "open sesame"
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
# karvo's limit for a host tool such as ufw or install: the slow typist outlasts it.
TOOL_LIMIT = 30
PROMPT = "[sudo] password for "

FIREWALL = ("security", "firewall", "enable")
SETUP = ("setup",)
START = ("start", "main")
NO_SUDO = "cannot run sudo: No such file or directory (os error 2)"
REFUSED = "sudo: a password is required"
ENABLE_UFW = ["ufw", "--force", "enable"]

# Inside the sandbox, as root: a user with PASSWORD, allowed everything through sudo, and the service
# user, in the sandbox's /etc only; sudo's tickets in a /run of its own; what sudo runs are the fakes
# (its secure_path), which record what they were asked. Then the command as that user.
DEBIAN_SUDO = os.access("/usr/bin/sudo", os.X_OK)
OPERATOR = "karvo-operator"
OPERATOR_UID = 4242
AS_OPERATOR_SH = f"""#!/bin/bash
set -euo pipefail
hash=$(/usr/bin/openssl passwd -6 -salt karvotest '{PASSWORD}')
echo '{OPERATOR}:x:{OPERATOR_UID}:{OPERATOR_UID}::/nonexistent:/bin/sh' >>/etc/passwd
echo '{OPERATOR}:x:{OPERATOR_UID}:' >>/etc/group
echo "{OPERATOR}:$hash:19000:0:99999:7:::" >>/etc/shadow
if ! /usr/bin/getent passwd karvo >/dev/null; then
    echo 'karvo:x:4243:4243::/var/lib/karvo:/usr/sbin/nologin' >>/etc/passwd
    echo 'karvo:x:4243:' >>/etc/group
fi
cat >/etc/sudoers.d/karvo-test <<'SUDOERS'
Defaults:{OPERATOR} !lecture, !syslog, !mail_badpass, umask=0000, umask_override
Defaults:{OPERATOR} secure_path="{FAKE_BIN}:/usr/sbin:/usr/bin"
Defaults:{OPERATOR} env_keep += "KARVO_FAKE_LOG KARVO_FAKE_SCENARIO"
{OPERATOR} ALL=(ALL:ALL) ALL
SUDOERS
chmod 0440 /etc/sudoers.d/karvo-test
/usr/bin/mount -t tmpfs -o mode=0755 karvo-run /run
{{as_root}}
exec /usr/bin/setpriv --reuid={OPERATOR_UID} --regid={OPERATOR_UID} --clear-groups -- "$@"
"""


def handed_to(env, uid):
    """The Env's files made `uid`'s and open to all (the service user's fakes record too), so that
    karvo and the fakes may run as other users."""
    open(env.call_log, "a").close()
    for top, dirs, files in os.walk(env.root):
        for name in [*dirs, *files]:
            path = os.path.join(top, name)
            os.lchown(path, uid, uid)
            # A link's mode is its target's: the links of path_without() lead to the host's programs.
            if not os.path.islink(path):
                os.chmod(path, 0o777 if name in dirs else 0o666)
    os.chown(env.root, uid, uid)
    os.chmod(env.root, 0o755)


class Run:
    """One karvo command on a pseudo-terminal of its own, in an Env of its own, as `user`: "nobody"
    (the fake sudo with PASSWORD), "root", or "operator" (Debian's sudo in the sandbox). `prepare`
    gets the Env before karvo starts; `no_sudo` leaves sudo off its PATH; `as_root` is shell run as
    root in the operator's sandbox before karvo starts; `drive`: setup is taken to its system files
    with the defaults."""

    def __init__(self, case, args, user="nobody", extra_env=None, prepare=None, no_sudo=False, as_root="",
                 drive=True):
        self.env = Env()
        case.addCleanup(self.env.close)
        self.args = args
        self.asked = 0
        extra = {"KARVO_FAKE_SUDO_PASSWORD": PASSWORD, **(extra_env or {})}
        if no_sudo:
            extra["PATH"] = self.env.path_without("sudo")
        if prepare:
            prepare(self.env)
        prefix = ()
        if user == "nobody":
            handed_to(self.env, NOBODY)
            prefix = AS_NOBODY
        elif user == "operator":
            handed_to(self.env, OPERATOR_UID)
            wrapper = os.path.join(self.env.root, "as_operator.sh")
            with open(wrapper, "w") as f:
                f.write(AS_OPERATOR_SH.replace("{as_root}", as_root))
            os.chmod(wrapper, 0o755)
            # karvo's PATH finds Debian's sudo; what that runs comes from its secure_path.
            fakes = self.env.path_without("sudo").split(":")[0]
            extra = {**extra, "PATH": f"{fakes}:/usr/bin:/bin", "KARVO_FAKE_SUDO_PASSWORD": None}
            prefix = self.env.sandbox_argv([wrapper])
        if args == START:
            self.env.write(".karvo/config.toml", config_toml([("main", True, {})]))
        self.w = Wizard(self.env, extra, prefix, args)
        case.addCleanup(self.w.close)
        if args == SETUP and drive:
            self.to_the_system_files()

    def to_the_key_step(self, node_id="\r"):
        """The validator's role, hardware, network and `node_id` answered."""
        w = self.w
        w.answer("Ready to begin setup?", "\r")
        w.answer("Select node role", "\r")
        if w.expect("Continue anyway?", "Select network") == 0:
            os.write(w.master, b"y")
            w.expect("Select network")
        os.write(w.master, b"\r")
        w.answer("Enter node ID", node_id)

    def to_the_system_files(self, again=False):
        """The validator with every default, saved, its system files asked for; `again`: the node
        configured before, whose system files the run is told to make."""
        w = self.w
        self.to_the_key_step()
        if again:
            w.answer("Replace its system files with this setup's?", "y")
        for question in ("Use default ports?", "Key management option", "Save this configuration?"):
            w.answer(question, "\r")
        if not again:
            w.answer("Generate systemd service files?", "\r")

    def wait_for_prompt(self):
        """True once sudo asks (the screen then taken up to its prompt), False when karvo ended
        without asking."""
        deadline = time.monotonic() + HANG_GUARD
        while PROMPT.encode() not in self.w.screen:
            if self.w.proc.poll() is not None and not self.w._read(0.5):
                return False
            if time.monotonic() > deadline:
                raise AssertionError(f"neither asked nor ended; screen: {self.w.screen!r}")
            self.w._read(0.5)
        self.w.expect(PROMPT)
        return True

    def type(self, text):
        self.asked += 1
        os.write(self.w.master, (text + "\r").encode())

    def type_at_each_prompt(self, password=PASSWORD):
        while self.wait_for_prompt():
            self.type(password)

    def finish(self):
        """(exit status, standard output and the terminal's text together)."""
        status, out = self.w.finish()
        return status, out + self.w.screen.decode(errors="replace").replace("\r\n", "\n")

    def sudo_calls(self):
        return [c[1:] for c in self.env.calls("sudo")]


def success_text(args):
    return "Setup complete!" if args == SETUP else "Firewall enabled"


def failure_text(args, cause, kind="IO error: "):
    return f"  ✗ Setup failed: {kind}{cause}" if args == SETUP else f"Error: Failed to enable ufw: {cause}"


class Asking(KarvoTestCase):
    def assert_run(self, run, status, text):
        code, seen = run.finish()
        self.assertEqual(code, status, seen)
        self.assertIn(text, seen)

    def assert_asked_once_then_every_step_non_interactive(self, calls):
        """The first step refused, `sudo -v`, then that step and every other with -n."""
        self.assertEqual(calls[1], ["-v"], calls)
        self.assertEqual(calls[0], calls[2])
        self.assertEqual([c for c in calls if c[0] != "-n"], [["-v"]], calls)

    def test_a_password_typed_after_the_tool_limit_is_taken(self):
        """sudo -v has no limit: the operator may type as slowly as they like. Every run waits at its
        prompt together, and all are answered once the tool limit is well past."""
        # Debian's sudo only where the sandbox keeps its users and rules off this host.
        users = ("nobody", "operator") if DEBIAN_SUDO and sandbox_available() else ("nobody",)
        runs = [(user, args, Run(self, args, user)) for user in users for args in (FIREWALL, SETUP)]
        for _, _, run in runs:
            self.assertTrue(run.wait_for_prompt(), run.w.screen)
        time.sleep(TOOL_LIMIT + 5)
        for _, _, run in runs:
            run.type(PASSWORD)
        for user, args, run in runs:
            with self.subTest(user=user, command=args[0]):
                self.assertFalse(run.wait_for_prompt(), "asked a second time")
                self.assert_run(run, 0, success_text(args))
                if user == "nobody":
                    calls = run.sudo_calls()
                    self.assert_asked_once_then_every_step_non_interactive(calls)
                    if args == FIREWALL:
                        self.assertEqual(calls, [["-n", *ENABLE_UFW], ["-v"], ["-n", *ENABLE_UFW]])
                else:
                    # Debian's sudo ran the fakes it was given.
                    self.assertEqual(run.env.calls("sudo"), [])
                    self.assertIn(ENABLE_UFW if args == FIREWALL else ["systemctl", "daemon-reload"], run.env.calls())

    def test_each_way_of_asking_on_the_terminal(self):
        for args in (FIREWALL, SETUP):
            with self.subTest(row="wrong thrice", command=args[0]):
                run = Run(self, args)
                for _ in range(3):
                    self.assertTrue(run.wait_for_prompt())
                    run.type("guess")
                self.assert_run(run, 1, failure_text(args, "sudo -v failed: exit status: 1"))
                self.assertEqual(run.sudo_calls()[1:], [["-v"]])

            with self.subTest(row="no ticket kept", command=args[0]):
                run = Run(self, args, extra_env={"KARVO_FAKE_SUDO_NO_TICKET": "1"})
                run.type_at_each_prompt()
                self.assert_run(run, 0, success_text(args))
                calls = run.sudo_calls()
                # After the one `sudo -v`, each step is refused with -n, then sudo asks for it.
                self.assertEqual(calls[:4], [calls[0], ["-v"], calls[0], calls[0][1:]])
                rest = calls[4:]
                self.assertEqual(rest, [c for step in rest[::2] for c in (step, step[1:])])
                self.assertTrue(all(c[0] == "-n" for c in rest[::2]))
                # Asked by `sudo -v`, then by each plain sudo.
                self.assertEqual(run.asked, 1 + len([c for c in calls if c[0] not in ("-n", "-v")]))

            with self.subTest(row="NOPASSWD", command=args[0]):
                run = Run(self, args, extra_env={"KARVO_FAKE_SUDO_NOPASSWD": "ufw install useradd systemctl"})
                self.assertFalse(run.wait_for_prompt())
                self.assert_run(run, 0, success_text(args))
                self.assertTrue(all(c[0] == "-n" for c in run.sudo_calls()), run.sudo_calls())

            with self.subTest(row="root", command=args[0]):
                # Root is never asked: sudo's refusal is the answer.
                run = Run(self, args, user="root",
                          prepare=lambda env: env.answer("sudo", stderr=REFUSED + "\n", status=1))
                self.assertFalse(run.wait_for_prompt())
                self.assert_run(run, 1, failure_text(args, REFUSED, "Configuration error: Failed to install node config: "))
                self.assertEqual(len(run.sudo_calls()), 1)
                self.assertEqual(run.sudo_calls()[0][0], "-n")

            with self.subTest(row="no sudo", command=args[0]):
                run = Run(self, args, user="root", no_sudo=True)
                self.assertFalse(run.wait_for_prompt())
                self.assert_run(run, 1, failure_text(args, NO_SUDO))


    def test_a_setup_refused_for_three_wrong_passwords_is_finished_under_its_id(self):
        run = Run(self, SETUP)
        for _ in range(3):
            self.assertTrue(run.wait_for_prompt())
            run.type("guess")
        self.assert_run(run, 1, failure_text(SETUP, "sudo -v failed: exit status: 1"))
        config = os.path.join(run.env.home, ".karvo", "config.toml")
        with open(config, "rb") as f:
            before = f.read()
        run.env.clear_calls()
        # The same id again, in the same HOME: its system files are made from the stored entry.
        run.w = Wizard(run.env, {"KARVO_FAKE_SUDO_PASSWORD": PASSWORD}, AS_NOBODY, SETUP)
        self.addCleanup(run.w.close)
        run.to_the_system_files(again=True)
        run.type_at_each_prompt()
        self.assert_run(run, 0, "  ✓ System configuration files generated\n\n  ✓ Setup complete!\n")
        with open(config, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertIn(["-n", "systemctl", "daemon-reload"], run.sudo_calls())


# As root in the operator's sandbox: the service user's data folder as setup makes it, 0750, closed
# to the operator; then what a row lays as root, and as the service user.
SERVICE_FOLDERS = """/usr/bin/install -d -o karvo -g karvo -m 0750 /var/lib/karvo
{root}
setpriv --reuid=karvo --regid=karvo --init-groups -- sh -ec '{lay}'
"""


class TheServiceUsersFolders(KarvoTestCase):
    """Setup run by an operator who cannot open the service user's /var/lib/karvo, through Debian's
    sudo: what the operator cannot see is asked of the service user (one password, at the key
    step), so that a folder not made yet is no folder that cannot be read, one that holds keys is
    said to, and another node's folder is known however it is named. The import goes in as the
    service user's, under the keys commands' lock."""

    def setUp(self):
        super().setUp()
        if not (DEBIAN_SUDO and sandbox_available()):
            self.skipTest("Debian's sudo runs only in the sandbox")

    def to_the_keys(self, root="", lay=":", prepare=None, keys="\r", typed=None):
        """setup of n2 as the operator to its key step, the service user's folders laid (`root` as
        root, `lay` as that user), the key option `keys` taken (and `typed`, (prompt, text),
        answered); the password typed when sudo asks. Returns the Run."""
        run = Run(self, SETUP, user="operator", as_root=SERVICE_FOLDERS.format(root=root, lay=lay), prepare=prepare,
                  drive=False)
        w = run.w
        run.to_the_key_step("\x15n2\r")
        w.answer("Use default ports?", "\r")
        w.answer("Key management option", keys)
        if typed is not None:
            text = typed[1](run.env) if callable(typed[1]) else typed[1]
            w.answer(typed[0], "\x15" + text + "\r")
        self.assertTrue(run.wait_for_prompt(), w.screen)
        run.type(PASSWORD)
        return run

    def test_what_the_operator_cannot_see_is_asked_of_the_service_user(self):
        def v1_on_a_disk(env):
            # Node v1 keeps its keys on a data disk that root links into the service user's folder;
            # the operator keeps a link to them at home.
            os.makedirs(env.system_path("/etc/karvo/nodes"))
            with open(env.system_path("/etc/karvo/nodes/v1.toml"), "w") as f:
                f.write('[node]\nname = "v1"\nkeys_path = "/var/lib/karvo/disk/v1/keys"\n')
            os.symlink("/opt/karvo/bin/disk/v1/keys", os.path.join(env.home, "v1keys"))

        disk = "/usr/bin/install -d -o karvo -g karvo -m 0750 /opt/karvo/bin/disk\nln -s /opt/karvo/bin/disk /var/lib/karvo/disk"
        custom = (DOWN * 2 + "\r", "Enter keys directory path")
        rows = [
            # row, as root, as the service user, the key option and its prompt, the path typed, what is said
            ("a folder not made yet", "", ":", ("\r", None), None, "  → Keys will be generated during first start\n"),
            ("a folder that holds keys", "", "mkdir -p -m 0700 /var/lib/karvo/n2/keys; echo k >/var/lib/karvo/n2/keys/validator.key",
             ("\r", None), None, "  ⚠ /var/lib/karvo/n2/keys already holds keys (validator.key); the node will use them\n"),
            ("another node's folder on a disk behind root's link", disk, "mkdir -p -m 0700 /opt/karvo/bin/disk/v1/keys",
             custom, "/opt/karvo/bin/disk/v1/keys",
             "  ⚠ /opt/karvo/bin/disk/v1/keys is the keys folder of node 'v1': two nodes running with one key "
             "double-sign\n"),
            ("the operator's own link to it", disk, "mkdir -p -m 0700 /opt/karvo/bin/disk/v1/keys",
             custom, lambda env: os.path.join(env.home, "v1keys"),
             "is the keys folder of node 'v1': two nodes running with one key double-sign\n"),
            ("the service user's link to it", disk,
             "mkdir -p -m 0700 /opt/karvo/bin/disk/v1/keys; ln -s /opt/karvo/bin/disk/v1/keys /var/lib/karvo/k5",
             custom, "/var/lib/karvo/k5",
             "  ⚠ /var/lib/karvo/k5 is the keys folder of node 'v1': two nodes running with one key double-sign\n"),
        ]
        for row, root, lay, (keys, prompt), typed, said in rows:
            with self.subTest(row):
                run = self.to_the_keys(root, lay, v1_on_a_disk, keys, (prompt, typed) if typed else None)
                run.w.expect("Use it anyway?" if typed else "Save this configuration?")
                os.write(run.w.master, b"n")
                status, seen = run.finish()
                self.assertEqual(status, 1, seen)
                if callable(typed):
                    said = f"  ⚠ {typed(run.env)} " + said
                self.assertIn("  • Keys: Cryptographic keys for node identity and staking\n\n" + said, seen)
                self.assertNotIn("Cannot tell", seen)
                self.assertEqual(run.asked, 1)

    def test_an_import_goes_in_as_the_service_users(self):
        def keys_of_the_operator(env):
            os.makedirs(os.path.join(env.home, "old-keys"))
            env.write("old-keys/private.key", "private\n", 0o600)
            env.write("old-keys/validator.key", "imported\n", 0o600)

        lay = "umask 077; mkdir -p /var/lib/karvo/n2/keys; echo old >/var/lib/karvo/n2/keys/validator.key"
        run = self.to_the_keys(lay=lay, prepare=keys_of_the_operator, keys=DOWN + "\r",
                               typed=("Enter path to existing keys directory", "old-keys"))
        run.w.answer("Save this configuration?", "\r")
        run.w.answer("Generate systemd service files?", "\r")
        status, seen = run.finish()
        self.assertEqual(status, 0, seen)
        self.assertEqual(run.asked, 1)
        self.assertRegex(seen, r"  → Importing keys from old-keys\.\.\.\n  ⚠ Kept the key it replaced: "
                               r"/var/lib/karvo/n2/keys/validator\.key\.replaced-\d{8}T\d{6}Z\n"
                               r"  ✓ Imported 2 key file\(s\)\n")
        self.assertIn("  ✓ Setup complete!\n", seen)
        folder = run.env.system_path("/var/lib/karvo/n2/keys")
        held = {}
        for name in os.listdir(folder):
            info = os.lstat(os.path.join(folder, name))
            with open(os.path.join(folder, name)) as f:
                held[name.split(".replaced-")[0] + (".replaced" if ".replaced-" in name else "")] = (
                    f.read(), info.st_uid, stat.S_IMODE(info.st_mode))
        service_user = os.stat(run.env.system_path("/var/lib/karvo")).st_uid
        self.assertNotIn(service_user, (0, OPERATOR_UID))
        self.assertEqual(held, {"private.key": ("private\n", service_user, 0o600),
                                "validator.key": ("imported\n", service_user, 0o600),
                                "validator.key.replaced": ("old\n", service_user, 0o600)})


LAY_OLD = "for n in a b c; do printf 'old\\n' >/var/lib/karvo/v1/db/$n; done\n"

# The kinds of root's restore of v1: the backup, its members and what each holds, and the node's
# files (under /var/lib/karvo/v1) and what the old layout puts in them.
RESTORE_KINDS = {
    "full": ("v1-full-20261215-101500", {f"v1/db/{n}": "new" for n in "abc"},
             {f"db/{n}": "old" for n in "abc"}),
    "keys": ("v1-keys-20261215-101500",
             {"keys/validator.key": "VK-NEW", "keys/address": "ADDR-NEW", "keys/private.key": "PRIV-NEW",
              "keys/public.key": "PUB-NEW"},
             {"keys/validator.key": "VK-OLD", "keys/address": "ADDR-OLD", "keys/private.key": "PRIV-OLD",
              "keys/public.key": "PUB-OLD"}),
}


def killed_restore(kind, earliest=False, past_the_mark=True):
    """Root's restore of `kind` of v1, killed past its commit mark (its files part old, part new, its
    journal in the service user's folder), laid as root in the operator's sandbox. The kill point is
    the last counted call (the earliest one where asked) after which the journal is committed and
    the files a mix; or, before the mark, the last one after which its plan stands uncommitted."""
    _, _, old = RESTORE_KINDS[kind]
    files = " ".join(f"/var/lib/karvo/v1/{p}" for p in old)
    lay = "".join(f"    printf '{text}\\n' >/var/lib/karvo/v1/{p}\n" for p, text in old.items())
    at, step = ("1", "1") if earliest else ("$count", "-1")
    journal = "/var/lib/karvo/v1/.karvo-restore-*"
    stands = (f"ls {journal}/commit >/dev/null 2>&1 && grep -qis new {files} && grep -qis old {files}"
              if past_the_mark else
              f"ls {journal}/plan >/dev/null 2>&1 && ! ls {journal}/commit >/dev/null 2>&1")
    return """lay_old() {{
    rm -rf /var/lib/karvo/v1/.karvo-restore-* /var/lib/karvo/v1/keys
    /usr/bin/install -d -o karvo -g karvo -m 0700 /var/lib/karvo/v1/keys
""" + lay + f"""    chown karvo:karvo {files}; chmod 0600 {files}
}}}}
restore() {{{{
    LD_PRELOAD={{shim}} KARVO_KILL_PROGRAM=karvo "$@" {{karvo}} backup restore \\
        {{backup_id}} -d /var/lib/karvo-dest >/dev/null 2>&1
}}}}
/usr/bin/install -d -m 0700 /var/lib/karvo-dest
/usr/bin/install -m 0600 "$HOME"/store/* /var/lib/karvo-dest/
lay_old
restore env KARVO_KILL_COUNT=/run/kill-count
count=$(cat /run/kill-count)
at={at}
while [ "$at" -gt 0 ] && [ "$at" -le "$count" ]; do
    lay_old
    restore env KARVO_KILL_AT=$at || true
    if {stands}; then break; fi
    at=$((at + {step}))
done
[ "$at" -gt 0 ] && [ "$at" -le "$count" ]
"""


KILLED_RESTORE = killed_restore("full")
# The keys as the kill leaves them: VK-NEW ADDR-NEW PRIV-OLD PUB-NEW (the last mix), VK-NEW
# ADDR-OLD PRIV-OLD PUB-OLD (the earliest).
KILLED_KEYS_RESTORE = killed_restore("keys")
KILLED_KEYS_RESTORE_EARLY = killed_restore("keys", earliest=True)
KEYS_RESTORE_BEFORE_THE_MARK = killed_restore("keys", past_the_mark=False)


class TheOperatorsStart(KarvoTestCase):
    """`karvo start` and `restart` of node v1 by an operator who cannot open the service user's
    /var/lib/karvo (config.toml: data_dir = "/var/lib/karvo"), through Debian's sudo. The look for
    an interrupted restore is never taken for one that found nothing: where the operator cannot make
    it, the whole start is root's (`sudo karvo start v1`, one password), which finishes root's killed
    restore before systemctl starts the node. Each row says what systemctl saw the node hold."""

    def setUp(self):
        super().setUp()
        if not (DEBIAN_SUDO and sandbox_available()):
            self.skipTest("Debian's sudo runs only in the sandbox")

    def start(self, args, as_root, config=None, kind="full"):
        def prepare(env):
            # Where root's shell finds them: the operator's HOME, which the sandbox's root keeps.
            store = os.path.join(env.home, "store")
            os.makedirs(store)
            for each, (backup_id, members, _) in RESTORE_KINDS.items():
                tree = os.path.join(env.root, "tree-" + each)
                for m, text in members.items():
                    os.makedirs(os.path.dirname(os.path.join(tree, m)), exist_ok=True)
                    with open(os.path.join(tree, m), "w") as f:
                        f.write(text + "\n")
                top = next(iter(members)).split("/")[0]
                archive = subprocess.run(["tar", "--format=gnu", "-cz", "-C", tree, top], check=True,
                                         capture_output=True).stdout
                with open(os.path.join(store, backup_id + ".tar.gz"), "wb") as f:
                    f.write(archive)
                with open(os.path.join(store, backup_id + ".meta.json"), "w") as f:
                    json.dump({"id": backup_id, "backup_type": each, "node_id": "v1",
                               "created_at": "2026-12-15T10:15:00Z", "size_bytes": len(archive), "encrypted": False,
                               "compressed": True, "checksum": hashlib.sha256(archive).hexdigest(),
                               "parent_id": None, "files": list(members)}, f, indent=2)
            seen = os.path.join(env.root, "seen")
            files = " ".join(f"/var/lib/karvo/v1/{p}" for p in RESTORE_KINDS[kind][2])
            # show: the unit's state; start, restart: what the node's files held then, and it runs.
            env.handler("systemctl", f"""#!/bin/sh
case "$1" in
  show) if [ -e '{seen}' ]; then echo active; else echo inactive; fi ;;
  is-active) [ -e '{seen}' ] ;;
  start|restart) cat {files} | tr '\\n' ' ' >'{seen}' ;;
esac
""")
            doc = config if config is not None else config_toml([("v1", True, {})]).replace(
                "[components]", 'data_dir = "/var/lib/karvo"\n\n[components]', 1)
            env.write(".karvo/config.toml", doc)
            self.seen, self.store = seen, store

        # The systemctl stand-in's handler, made open to all with the Env's files, runs again.
        layout = ('chmod 0755 "$KARVO_FAKE_SCENARIO/systemctl/handler"\n'
                  "/usr/bin/install -d -o karvo -g karvo -m 0750 /var/lib/karvo /var/lib/karvo/v1 "
                  "/var/lib/karvo/v1/db /var/lib/karvo/v1/keys\n")
        run = Run(self, args, user="operator", prepare=prepare, drive=False,
                  as_root=layout + as_root.format(shim=KILL_SHIM, karvo=KARVO, backup_id=RESTORE_KINDS[kind][0]))
        return run

    def test_each_start_stands_on_one_backup_or_is_refused(self):
        runtime = ("/usr/bin/install -d -m 0755 /etc/karvo/nodes\n"
                   "printf '[node]\\nname = \"v1\"\\nkeys_path = \"/var/lib/karvo/v1/keys\"\\n' "
                   ">/etc/karvo/nodes/v1.toml\nchown root:karvo /etc/karvo/nodes/v1.toml\n"
                   "chmod 0640 /etc/karvo/nodes/v1.toml\n")
        held = ("/usr/bin/install -d -m 0755 /run/karvo-restore\n"
                "(umask 022; exec 9>/run/karvo-restore/.v1.restore.lock; /usr/bin/flock 9; exec sleep 600) &\n"
                # Held before the operator's start begins.
                "while /usr/bin/flock -n /run/karvo-restore/.v1.restore.lock true; do sleep 0.05; done\n")
        readable = ("chmod 0755 /var/lib/karvo /var/lib/karvo/v1\n/usr/bin/install -d -m 0755 /run/karvo-restore\n"
                    "(umask 022; : >/run/karvo-restore/.v1.restore.lock)\n"
                    f"echo '{OPERATOR} ALL=(ALL:ALL) {FAKE_BIN}/systemctl' >/etc/sudoers.d/karvo-test-narrow\n"
                    "sed -i '/ALL=(ALL:ALL) ALL$/d' /etc/sudoers.d/karvo-test\n")
        replayed = {KILLED_RESTORE: "Finished", KILLED_KEYS_RESTORE: "Finished", KILLED_KEYS_RESTORE_EARLY: "Finished",
                    KEYS_RESTORE_BEFORE_THE_MARK: "Took back"}
        running = 'printf running >"$KARVO_FAKE_SCENARIO/../seen"\n'
        rows = [
            # row, args, the restore's kind, as root, config.toml (None: the usual), exit status, text,
            # what systemctl saw the node's files hold (the kind's, in RESTORE_KINDS's order)
            ("start after root's restore was killed past its mark", ("start", "v1"), "full", KILLED_RESTORE, None, 0,
             "✓ v1 started successfully", "new new new"),
            ("restart after root's restore was killed past its mark", ("restart", "v1"), "full", KILLED_RESTORE, None,
             0, "✓ v1 restarted successfully", "new new new"),
            # validator.key, address, private.key, public.key: all the backup's, none of the old set's,
            # from the earliest mix the kill leaves (start) and from the last (restart).
            ("start after root's keys restore was killed past its mark", ("start", "v1"), "keys",
             KILLED_KEYS_RESTORE_EARLY, None, 0, "✓ v1 started successfully", "VK-NEW ADDR-NEW PRIV-NEW PUB-NEW"),
            ("restart after root's keys restore was killed past its mark", ("restart", "v1"), "keys",
             KILLED_KEYS_RESTORE, None, 0, "✓ v1 restarted successfully", "VK-NEW ADDR-NEW PRIV-NEW PUB-NEW"),
            ("start after root's keys restore was killed before its mark", ("start", "v1"), "keys",
             KEYS_RESTORE_BEFORE_THE_MARK, None, 0, "✓ v1 started successfully", "VK-OLD ADDR-OLD PRIV-OLD PUB-OLD"),
            ("a runtime file root:karvo 0640", ("start", "v1"), "full", runtime, None, 0, "✓ v1 started successfully",
             "old old old"),
            ("a config.toml that does not parse", ("start", "v1"), "full", "", "[general\n", 1,
             "cannot look for an interrupted restore of node v1 in ", None),
            ("root's restore holds the node's lock", ("start", "v1"), "full", held, None, 1,
             "a restore or start of node v1 is under way (/run/karvo-restore/.v1.restore.lock still held after "
             "10 s); start it once that has ended", None),
            ("a node the operator can read, sudo for systemctl only", ("start", "v1"), "full", readable, None, 0,
             "✓ v1 started successfully", "old old old"),
            # Running on root's killed restore: refused, and left running as it was.
            ("restart of the running node after root's restore was killed past its mark", ("restart", "v1"), "full",
             KILLED_RESTORE + running, None, 1,
             "node v1 runs on an interrupted restore (/var/lib/karvo/v1/.karvo-restore-", "running"),
            ("restart of the running node after root's keys restore was killed past its mark", ("restart", "v1"),
             "keys", KILLED_KEYS_RESTORE + running, None, 1,
             "node v1 runs on an interrupted restore (/var/lib/karvo/v1/.karvo-restore-", "running"),
        ]
        for row, args, kind, as_root, config, status, text, seen in rows:
            with self.subTest(row):
                run = self.start(args, LAY_OLD + as_root, config, kind)
                run.type_at_each_prompt()
                got, out = run.finish()
                self.assertEqual(got, status, out)
                self.assertIn(text, out)
                if seen is None:
                    self.assertFalse(os.path.exists(self.seen), out)
                else:
                    with open(self.seen) as f:
                        self.assertEqual(f.read().strip(), seen, out)
                if as_root in replayed:
                    self.assertIn(f"{replayed[as_root]} the interrupted restore of {RESTORE_KINDS[kind][0]}\n", out)
                self.assertLessEqual(run.asked, 1, out)


class WithoutATerminal(KarvoTestCase):
    def test_the_refusal_comes_at_once_and_a_missing_sudo_is_named(self):
        self.env.write(".karvo/config.toml", config_toml([("main", True, {})]))
        rows = [
            # args, as nobody (else root), PATH without sudo, the text
            (FIREWALL, True, False, f"Error: Failed to enable ufw: {REFUSED}\n"),
            # A start the operator cannot look for is root's whole: refused by sudo, it starts nothing.
            (START, True, False, "  ✗ Failed to start main: Service error: cannot look for an interrupted restore of "
                                 "node main in /run/karvo-restore: "),
            (FIREWALL, False, True, f"Error: Failed to enable ufw: {NO_SUDO}\n"),
            (START, False, True, f"  ✗ Failed to start main: IO error: {NO_SUDO}\n"),
        ]
        for args, nobody, no_sudo, text in rows:
            with self.subTest(args=args, nobody=nobody, no_sudo=no_sudo):
                self.env.clear_calls()
                if nobody:
                    handed_to(self.env, NOBODY)
                env = {"KARVO_FAKE_SUDO_PASSWORD": PASSWORD, "NO_COLOR": "1"}
                if no_sudo:
                    env["PATH"] = self.env.path_without("sudo")
                r = self.env.run_command([*(AS_NOBODY if nobody else []), KARVO, *args], env=env)
                self.assert_status(r, 1)
                self.assertIn(text, r.stdout if args == START else r.stderr)
                if args == START and nobody:
                    self.assertIn("; `sudo karvo start main` looks and finishes it\n", r.stdout)
                self.assertEqual([c[:2] for c in self.env.calls("sudo")], [] if no_sudo else [["sudo", "-n"]])


if __name__ == "__main__":
    unittest.main()
