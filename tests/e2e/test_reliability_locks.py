"""Two karvo runs on one file or name at once, and the operator's links kept.

Held: for each change that karvo guards, a stand-in for another run holds the lock (an flock on the
".<name>.lock" beside the file, as a karvo run holds it) while karvo runs. karvo waits for it, then
ends with status 1 and "<path> is in use by another karvo run (still held after 10 s)" (a restore
names the restore under way and the lock file), the files as they were; once the lock is let go,
the same run does its job. The cases run side by side, each in
an Env of its own: the wait is waited out once. What is asserted is the outcome, never the time.

At once: runs started together (twenty `fleet add`, `fleet init` beside `fleet add`, two `cert
generate`, two bundles) each find what the others did.

Linked: a file the operator keeps and karvo edits, reached through a symbolic link, stays behind
that link: the link is still a link, its last file holds the change and keeps its mode and owner.
"""

import concurrent.futures
import dataclasses
import fcntl
import os
import stat
import subprocess
import sys
import tomllib
from typing import Callable

from harness import FAKES, KARVO as KARVO_BIN, Env, KarvoTestCase, remove_any_depth, require_sandbox
import test_reliability_writes as writes  # noqa: E402
from test_reliability_writes import karvo_dir, karvo_in as karvo

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, ReleaseApi  # noqa: E402
from test_keys import validator_node  # noqa: E402

HELD = "is in use by another karvo run (still held after 10 s)"
USR_BIN = "/usr/local/bin"
TRIPLE = "x86_64-unknown-linux-gnu"


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def component_script(version):
    return f"#!/bin/sh\necho 'lunoros {version}'\n".encode()


class Holder:
    """Another karvo run, as karvo sees one: an flock on the lock file, removed on release while
    still held."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is not None:
            os.unlink(self.path)
            os.close(self.fd)
            self.fd = None


@dataclasses.dataclass
class Guarded:
    """One guarded change: `prepare(env)` makes what it changes, `run(env)` changes it, `locks(env)`
    are the lock files another run would hold (host paths), `files(env)` what must stay as it was
    while they are held, and `refusal(env)` the text of karvo's refusal."""

    name: str
    prepare: Callable
    run: Callable
    locks: Callable
    files: Callable
    refusal: Callable
    sandbox: bool = False


def beside(path):
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".lock")


def held(path_of):
    """The refusal of a run that waited for the lock of the file `path_of(env)` names."""
    return lambda env: f"{path_of(env)} {HELD}"


def guarded(name, prepare, run, file_of, shown=None, files=None, sandbox=False):
    """A change of the one file `file_of(env)` (a host path), named `shown(env)` by karvo."""
    return Guarded(name, prepare, run, lambda env: [beside(file_of(env))],
                   files or (lambda env: [file_of(env)]), held(shown or file_of), sandbox)


# --- the guarded changes -------------------------------------------------------------------------

def fleet_file(env):
    return os.path.join(karvo_dir(env), "fleet.toml")


def add_alpha(env):
    assert karvo(env, "fleet", "add", "alpha", "h1.example").status == 0


def ha_file(env):
    return os.path.join(karvo_dir(env), "ha.toml")


def ha_init(env):
    assert karvo(env, "ha", "init", "-m", "10.0.0.1", "-s", "10.0.0.2", "-n", "n1", "-r", "master").status == 0


def keepalived_conf(env):
    return os.path.join(env.root, "keepalived", "keepalived.conf")


def ha_driver(env, op):
    return env.run_command([writes.HA_DRIVER, op, f"dir={env.root}/keepalived"], env={"KARVO_LOG": "error"})


def cert_file(env):
    return os.path.join(karvo_dir(env), "certs", "web.crt")


def cert_pair(env):
    return [cert_file(env), cert_file(env)[:-len(".crt")] + ".key"]


def out_file(env):
    return os.path.join(env.home, "out", "node.toml")


def config_toml(env):
    return os.path.join(env.home, ".karvo", "config.toml")


def exe(env):
    return os.path.realpath(os.path.join(env.root, "bin", "karvo"))


def put_karvo(env, bak=False):
    os.makedirs(os.path.dirname(exe(env)), exist_ok=True)
    original = writes.release_api()["original"]
    for path, data in [(exe(env), original)] + ([(exe(env) + ".bak", original + b"\n-- older --\n")] if bak else []):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o700)


_components = {}


def component_api():
    """A release API offering lunoros 1.3.0, for the component updates of the suite."""
    if not _components:
        api = ReleaseApi()
        api.__enter__()
        api.publish("Lunor-Varek-Network/lunoros", "v1.3.0", [Asset(f"lunoros-{TRIPLE}", component_script("1.3.0"))])
        _components["api"] = api
    return _components["api"]


def tearDownModule():
    if _components:
        _components["api"].__exit__(None, None, None)
    writes.tearDownModule()


def installed(name):
    return lambda env: env.system_path(f"{USR_BIN}/{name}")


def put_component(name, bak):
    def prepare(env):
        component_api()  # started before the runs that use it
        for path in [installed(name)(env)] + ([installed(name)(env) + ".bak"] if bak else []):
            with open(path, "wb") as f:
                f.write(component_script("1.2.0" if path.endswith(".bak") else "1.2.9"))
            os.chmod(path, 0o755)
    return prepare


def data_dir(env):
    return os.path.join(env.home, ".ossinet")


# Where every restore and start of node n1 meets on this host, as karvo names it in the sandbox.
NODE_RESTORE_LOCK = "/run/karvo-restore/.n1.restore.lock"


def node_restore_lock(env):
    return env.system_path(NODE_RESTORE_LOCK)


def prepare_restore(env):
    """A full backup of node n1, whose file is changed after it: a restore would change it back."""
    env.answer("systemctl", stdout="inactive\n")  # the node's unit is not running
    node_file = os.path.join(data_dir(env), "n1", "data", "a")
    os.makedirs(os.path.dirname(node_file))
    with open(node_file, "w") as f:
        f.write("as backed up\n")
    r = karvo(env, "backup", "create", "-n", "n1", "-b", "full")
    assert r.status == 0, r.describe()
    env.backup_id = next(line.split()[-1] for line in r.stdout.splitlines() if line.startswith("  ID: "))
    with open(node_file, "w") as f:
        f.write("changed since\n")


def wizard(env):
    """`karvo setup` for a client node with the default id, answered through a pseudo-terminal."""
    return writes.setup_writer().run(env, None)


# --- a node's keys folder, which runs as root meet on in /run/karvo-keys by what the folder is ----

KEY_NAMES = ("private.key", "public.key", "address", "validator.key")


def keys_folder(env):
    return os.path.join(env.root, "node-keys")


def keys_typed(env):
    """The keys folder as the operator names it: a link of root's to it, with a trailing "/"."""
    return os.path.join(env.root, "keys-link") + "/"


def keys_lock(env):
    st = os.stat(keys_folder(env))
    return env.system_path(f"/run/karvo-keys/{st.st_dev}-{st.st_ino}.lock")


def key_files(env):
    return [os.path.join(keys_folder(env), n) for n in KEY_NAMES]


def prepare_keys(old):
    """A validator whose keys folder is reached through root's link; `old`: a set already there."""
    def prepare(env):
        os.makedirs(keys_folder(env), mode=0o700)
        os.symlink(keys_folder(env), keys_typed(env).rstrip("/"))
        for name in KEY_NAMES if old else ():
            write_text(os.path.join(keys_folder(env), name), f"old {name}\n")
        env.keys_path = validator_node(env, keys_typed(env))
        env.write("source/private.key", "new private.key\n")
        env.write("source/address", "new address\n")
    return prepare


def keys_command(args):
    return lambda env: karvo(env, "keys", *args(env), sandbox=True, extra={"PATH": env.keys_path})


def prepare_node_keys(env):
    """Node n1's keys under /var/lib/karvo, its folder a link of root's to one elsewhere."""
    os.makedirs(keys_folder(env), mode=0o700)
    write_text(os.path.join(keys_folder(env), "account.key"), "k\n")
    os.chmod(os.path.join(keys_folder(env), "account.key"), 0o600)
    os.makedirs(env.system_path("/var/lib/karvo/n1"))
    os.symlink(keys_folder(env), env.system_path("/var/lib/karvo/n1/keys"))


SANDBOX_DATA = '[general]\nversion = "0.1.0"\ndata_dir = "/var/lib/karvo"\n\n[components]\n\n'


def folder_lock(path):
    st = os.stat(path)
    return f"/run/karvo-keys/{st.st_dev}-{st.st_ino}.lock"


def prepare_keys_restore(kind):
    """A keys (encrypted) or full backup of node n1 under /var/lib/karvo, reached by then through a link
    of root's: the keys folder's for a keys restore, the node folder's for a full one (whose keys a link
    beneath it would lead out of); the key is changed after it."""
    def prepare(env):
        env.answer("systemctl", stdout="inactive\n")
        env.write(".karvo/config.toml", SANDBOX_DATA)
        node = env.system_path("/var/lib/karvo/n1")
        os.makedirs(os.path.join(node, "keys"), mode=0o700)
        write_text(os.path.join(node, "keys", "validator.key"), "as backed up\n")
        assert karvo(env, "backup", "generate-key").status == 0
        args = ["-b", "keys", "-e"] if kind == "keys" else ["-b", "full"]
        r = karvo(env, "backup", "create", "-n", "n1", *args, sandbox=True)
        assert r.status == 0, r.describe()
        env.backup_id = next(line.split()[-1] for line in r.stdout.splitlines() if line.startswith("  ID: "))
        linked = os.path.join(node, "keys") if kind == "keys" else node
        os.rename(linked, os.path.join(env.root, "linked"))
        os.symlink(os.path.join(env.root, "linked"), linked)
        env.keys_dir = os.path.join(env.root, "linked") if kind == "keys" else os.path.join(env.root, "linked", "keys")
        write_text(os.path.join(env.keys_dir, "validator.key"), "changed since\n")
    return prepare


def restore_guarded(kind):
    return Guarded(f"backup restore, {kind}", prepare_keys_restore(kind),
                   lambda env: karvo(env, "backup", "restore", env.backup_id, sandbox=True),
                   lambda env: [env.system_path(folder_lock(env.keys_dir))],
                   lambda env: [os.path.join(env.keys_dir, "validator.key")],
                   lambda env: f"/var/lib/karvo/n1/keys {HELD}", sandbox=True)


def prepare_start(env):
    """Node n1's data directory exists; its unit starts and stays active."""
    os.makedirs(data_dir(env), exist_ok=True)
    env.answer("systemctl", stdout="active\n")


def keys_guarded(name, prepare, run, files, shown):
    return Guarded(name, prepare, run, lambda env: [keys_lock(env)], files,
                   lambda env: f"{shown(env)} {HELD}", sandbox=True)


GUARDED = [
    keys_guarded("keys generate", prepare_keys(False), keys_command(lambda env: ["generate", "val-1"]), key_files,
                 keys_typed),
    keys_guarded("keys import", prepare_keys(True),
                 keys_command(lambda env: ["import", "val-1", os.path.join(env.home, "source")]), key_files, keys_typed),
    # A backup changes none of the keys: it is done once it may read them.
    keys_guarded("security keys backup", prepare_node_keys,
                 lambda env: karvo(env, "security", "keys", "backup", "n1", sandbox=True), lambda env: [],
                 lambda env: "/var/lib/karvo/n1/keys"),
    keys_guarded("security keys rotate", prepare_node_keys,
                 lambda env: karvo(env, "security", "keys", "rotate", "n1", "account", sandbox=True),
                 lambda env: [os.path.join(keys_folder(env), "account.key.rotation-pending")],
                 lambda env: "/var/lib/karvo/n1/keys"),
    guarded("fleet add", add_alpha, lambda env: karvo(env, "fleet", "add", "beta", "h2.example"), fleet_file),
    # The file that init looks for is not there yet: its folder, where the lock lies, is.
    guarded("fleet init", lambda env: os.makedirs(karvo_dir(env)), lambda env: karvo(env, "fleet", "init"),
            fleet_file),
    guarded("fleet remove", add_alpha, lambda env: karvo(env, "fleet", "remove", "alpha"), fleet_file),
    guarded("ha heartbeat", ha_init, lambda env: karvo(env, "ha", "heartbeat", "-i", "500"), ha_file),
    guarded("keepalived priority", lambda env: ha_driver(env, "generate"), lambda env: ha_driver(env, "priority=150"),
            keepalived_conf),
    guarded("cert generate", lambda env: karvo(env, "security", "cert", "generate", "web"),
            lambda env: karvo(env, "security", "cert", "generate", "web", "-s", "new.example"), cert_file,
            files=cert_pair),
    guarded("cfg profile apply", lambda env: env.write("out/node.toml", 'name = "edge"\n'),
            lambda env: karvo(env, "cfg", "profile", "apply", "client", "node.toml", cwd=os.path.dirname(out_file(env))),
            out_file, shown=lambda env: "node.toml"),
    guarded("cfg migrate", lambda env: env.write("out/node.toml", writes.MIGRATE_OLD),
            lambda env: karvo(env, "cfg", "migrate", "node.toml", cwd=os.path.dirname(out_file(env))),
            out_file, shown=lambda env: "node.toml", files=lambda env: [out_file(env), out_file(env) + ".bak"]),
    guarded("setup", lambda env: env.write(".karvo/config.toml", writes.CONFIG_DOC.format(id="first")),
            wizard, config_toml),
    guarded("update self", put_karvo, lambda env: writes.self_update_writer().run(env, None), exe,
            files=lambda env: [exe(env), exe(env) + ".bak"]),
    guarded("rollback", lambda env: put_karvo(env, bak=True),
            lambda env: env.run_command([exe(env), "rollback"], env={"NO_COLOR": "1"}), exe,
            files=lambda env: [exe(env), exe(env) + ".bak"]),
    guarded("update component", put_component("lunoros", False),
            lambda env: karvo(env, "update", "component", "lunor", sandbox=True,
                              extra={"KARVO_RELEASE_API_URL": component_api().base}),
            installed("lunoros"), shown=lambda env: f"{USR_BIN}/lunoros",
            files=lambda env: [installed("lunoros")(env), installed("lunoros")(env) + ".bak"], sandbox=True),
    guarded("rollback component", put_component("varekos", True),
            lambda env: karvo(env, "rollback", "varekos", sandbox=True), installed("varekos"),
            shown=lambda env: f"{USR_BIN}/varekos",
            files=lambda env: [installed("varekos")(env), installed("varekos")(env) + ".bak"], sandbox=True),
    # A restore says whose restore holds it: the node's (a start of the node holds it too), then the
    # configuration folder's, which restores of every node share.
    # The node's lock is the host's, root's (/run/karvo-restore, the sandbox's own).
    Guarded("backup restore", prepare_restore, lambda env: karvo(env, "backup", "restore", env.backup_id, sandbox=True),
            lambda env: [node_restore_lock(env)],
            lambda env: [os.path.join(data_dir(env), "n1", "data", "a")],
            lambda env: f"Another restore or start of node n1 is under way ({NODE_RESTORE_LOCK} still "
                        "held after 10 s)", sandbox=True),
    Guarded("backup restore, the folder", prepare_restore, lambda env: karvo(env, "backup", "restore", env.backup_id),
            lambda env: [os.path.join(env.config_home, ".karvo.restore.lock")],
            lambda env: [os.path.join(data_dir(env), "n1", "data", "a")],
            lambda env: f"Another restore into {env.config_home}/karvo is under way ({env.config_home}/"
                        ".karvo.restore.lock still held after 10 s)"),
    # Last, the keys folder's own lock, which the keys commands take: reached through root's link.
    restore_guarded("keys"),
    restore_guarded("full"),
    # A start or restart waits for a restore of its node, and runs no systemctl while it waits.
    Guarded("start", prepare_start, lambda env: karvo(env, "start", "n1", sandbox=True),
            lambda env: [node_restore_lock(env)], lambda env: [env.call_log],
            lambda env: f"Failed to start n1: Service error: a restore or start of node n1 is under way "
                        f"({NODE_RESTORE_LOCK} still held after 10 s); start it once that has ended", sandbox=True),
    Guarded("restart", prepare_start, lambda env: karvo(env, "restart", "n1", sandbox=True),
            lambda env: [node_restore_lock(env)], lambda env: [env.call_log],
            lambda env: f"Failed to restart n1: Service error: a restore or start of node n1 is under way "
                        f"({NODE_RESTORE_LOCK} still held after 10 s); start it once that has ended", sandbox=True),
]


def state(paths):
    return {p: writes.read_or_none(p) for p in paths}


class HeldLocks(KarvoTestCase):
    def test_each_guarded_change_waits_then_gives_way(self):
        require_sandbox()
        envs = []
        try:
            for case in GUARDED:
                env = Env()
                envs.append(env)
                case.prepare(env)
            holders = [[Holder(p) for p in case.locks(env)] for case, env in zip(GUARDED, envs)]
            before = [state(case.files(env)) for case, env in zip(GUARDED, envs)]
            with concurrent.futures.ThreadPoolExecutor(len(GUARDED)) as pool:
                results = list(pool.map(lambda ce: ce[0].run(ce[1]), zip(GUARDED, envs)))
            for case, env, r, old in zip(GUARDED, envs, results, before):
                with self.subTest(case=case.name, held=True):
                    self.assert_status(r, 1)
                    # A start says it on the line of its node, the others in their error.
                    self.assertIn(case.refusal(env), r.stdout + r.stderr, r.describe())
                    self.assertEqual(state(case.files(env)), old)
            for hs in holders:
                for h in hs:
                    h.release()
            with concurrent.futures.ThreadPoolExecutor(len(GUARDED)) as pool:
                results = list(pool.map(lambda ce: ce[0].run(ce[1]), zip(GUARDED, envs)))
            for case, env, r, old in zip(GUARDED, envs, results, before):
                with self.subTest(case=case.name, held=False):
                    self.assert_status(r, 0)
                    if old:
                        self.assertNotEqual(state(case.files(env)), old)
                    # Each lock file went with the run that held it, but the node's restore lock
                    # of the host: root's, it stays (until boot) for the next run to meet.
                    for lock in case.locks(env):
                        if lock == node_restore_lock(env):
                            st = os.lstat(lock)
                            self.assertEqual((stat.S_ISREG(st.st_mode), st.st_size, st.st_uid),
                                             (True, 0, os.geteuid()), lock)
                        else:
                            self.assertFalse(os.path.lexists(lock), lock)
        finally:
            for env in envs:
                env.close()


class KeysLockPlanted(KarvoTestCase):
    def test_what_another_user_plants_at_the_lock_is_refused(self):
        """The service user's link or FIFO at the lock's name of its keys folder (as if it could
        write root's folder of locks) is refused, never followed or waited on: the import writes
        nothing and the link's target is untouched; once it is gone the import is done."""
        require_sandbox()
        env = self.env
        prepare_keys(True)(env)
        victim = os.path.join(env.root, "victim")
        write_text(victim, "untouched\n")
        lock = keys_lock(env)
        for row, plant, cause in (
                ("link", lambda: os.symlink(victim, lock), "Too many levels of symbolic links (os error 40)"),
                ("FIFO", lambda: os.mkfifo(lock, 0o600), "not a regular file (a named pipe)")):
            with self.subTest(row):
                plant()
                os.lchown(lock, 65534, 65534)
                before = state(key_files(env))
                r = keys_command(lambda env: ["import", "val-1", os.path.join(env.home, "source")])(env)
                self.assert_status(r, 1)
                refusal = f"/run/karvo-keys/{os.path.basename(lock)}: {cause}"
                self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
                self.assertEqual(state(key_files(env)), before)
                self.assertEqual((writes.read_or_none(victim), os.lstat(victim).st_nlink), (b"untouched\n", 1))
                os.remove(lock)
        r = keys_command(lambda env: ["import", "val-1", os.path.join(env.home, "source")])(env)
        self.assert_status(r, 0)
        self.assertEqual(writes.read_or_none(os.path.join(keys_folder(env), "address")), b"new address\n")
        self.assertEqual(os.listdir(os.path.dirname(lock)), [])


def together(runs):
    """Starts every run of `runs` (functions of no argument) at once and returns their results."""
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        return list(pool.map(lambda run: run(), runs))


class AtOnce(KarvoTestCase):
    def test_twenty_fleet_adds_all_count(self):
        ids = [f"n{i:02}" for i in range(20)]
        results = together([lambda i=i: karvo(self.env, "fleet", "add", i, f"{i}.example") for i in ids])
        for r in results:
            self.assert_status(r, 0)
        with open(fleet_file(self.env), "rb") as f:
            self.assertEqual(sorted(n["id"] for n in tomllib.load(f)["nodes"]), ids)
        self.assertEqual(os.listdir(karvo_dir(self.env)), ["fleet.toml"])

    def test_fleet_init_beside_fleet_add_loses_no_node(self):
        # Whichever runs first, the second finds its file: an add after the init appends to the
        # example fleet, an init after the add refuses the file the add made.
        for round in range(20):
            path = os.path.join(self.env.root, f"round-{round}", "x.toml")
            init, add = together([lambda: karvo(self.env, "fleet", "init", "-o", path),
                                  lambda: karvo(self.env, "fleet", "add", "n1", "h1.example", "-c", path)])
            self.assert_status(add, 0)
            with open(path, "rb") as f:
                ids = [n["id"] for n in tomllib.load(f)["nodes"]]
            if init.status == 0:
                self.assertEqual(ids, ["node-01", "node-02", "n1"], f"round {round}")
            else:
                self.assertEqual((init.status, init.stderr),
                                 (1, f"Error: Configuration error: Configuration already exists at {path}\n"))
                self.assertEqual(ids, ["n1"], f"round {round}")
            self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["x.toml"])

    def test_two_cert_generates_leave_one_pair(self):
        for round in range(5):
            results = together([lambda s=s: karvo(self.env, "security", "cert", "generate", "web", "-s", s)
                                for s in ("a.example", "b.example")])
            for r in results:
                self.assert_status(r, 0)
            crt, key = cert_pair(self.env)
            of_cert = writes.openssl("x509", "-in", crt, "-noout", "-pubkey").stdout
            of_key = writes.openssl("pkey", "-in", key, "-pubout").stdout
            self.assertTrue(of_cert and of_cert == of_key, f"round {round}: the two files are not one pair")
            self.assertEqual(sorted(os.listdir(os.path.dirname(crt))), ["web.crt", "web.key"])

    def test_two_bundles_at_once_are_both_kept(self):
        # Started together, they take one name and the next free one when they fall in one second.
        before = set(os.listdir(self.env.tmp))
        results = together([lambda: karvo(self.env, "diagnostics", "bundle")] * 2)
        for r in results:
            self.assert_status(r, 0)
        made = sorted(set(os.listdir(self.env.tmp)) - before)
        self.assertEqual(len(made), 2, made)
        for name in made:
            listing = subprocess.run(["tar", "-tzf", os.path.join(self.env.tmp, name)], capture_output=True,
                                     text=True, check=True).stdout.split()
            self.assertIn("diagnostics.json", listing)
            self.assertIn("system-info.txt", listing)


@dataclasses.dataclass
class Linked:
    """A file the operator keeps, behind a link at `link(env)`: `prepare(env)` makes it at `target`
    (home-relative), `run(env)` edits it through the link, `changed(text)` says it holds the change."""

    name: str
    link: Callable
    target: str
    prepare: Callable
    run: Callable
    changed: Callable


def fleet_ids(text):
    return sorted(n["id"] for n in tomllib.loads(text).get("nodes", []))


def made_by_karvo(args):
    """Makes the file with a karvo run that writes it at its own path, for the link to take over."""
    def prepare(env, target):
        assert karvo(env, *args(target)).status == 0
    return prepare


def ha_at(env, target):
    ha_init(env)
    os.replace(ha_file(env), target)


LINKED = [
    Linked("fleet add", fleet_file, "operator/fleet.toml",
           made_by_karvo(lambda t: ("fleet", "add", "alpha", "h1.example", "-c", t)),
           lambda env: karvo(env, "fleet", "add", "beta", "h2.example"),
           lambda text: fleet_ids(text) == ["alpha", "beta"]),
    Linked("fleet remove", fleet_file, "operator/fleet.toml",
           made_by_karvo(lambda t: ("fleet", "add", "alpha", "h1.example", "-c", t)),
           lambda env: karvo(env, "fleet", "remove", "alpha"), lambda text: fleet_ids(text) == []),
    Linked("fleet add -c", lambda env: os.path.join(env.home, "links", "fleet.toml"), "operator/fleet.toml",
           made_by_karvo(lambda t: ("fleet", "add", "alpha", "h1.example", "-c", t)),
           lambda env: karvo(env, "fleet", "add", "beta", "h2.example", "-c",
                             os.path.join(env.home, "links", "fleet.toml")),
           lambda text: fleet_ids(text) == ["alpha", "beta"]),
    Linked("ha heartbeat", ha_file, "operator/ha.toml", ha_at,
           lambda env: karvo(env, "ha", "heartbeat", "-i", "500"),
           lambda text: tomllib.loads(text)["heartbeat"]["interval_ms"] == 500),
    Linked("ha init", ha_file, "operator/ha.toml", ha_at,
           lambda env: karvo(env, "ha", "init", "-m", "10.0.0.1", "-s", "10.0.0.2", "-n", "v2", "-r", "slave"),
           lambda text: tomllib.loads(text)["pair"]["node_id"] == "v2"),
    Linked("setup", config_toml, "operator/config.toml",
           lambda env, target: write_text(target, writes.CONFIG_DOC.format(id="first")),
           wizard,
           lambda text: [n["id"] for n in tomllib.loads(text)["nodes"]["instances"]] == ["first", "client-mainnet"]),
]


class LinksKept(KarvoTestCase):
    def test_an_edited_file_stays_behind_its_link(self):
        as_root = os.geteuid() == 0
        for case in LINKED:
            with self.subTest(case=case.name), Env() as env:
                target = os.path.join(env.home, case.target)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                case.prepare(env, target)
                os.chmod(target, 0o640)
                if as_root:
                    os.chown(target, 65534, 65534)
                link = case.link(env)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                # Relative, as an operator links within his home.
                os.symlink(os.path.relpath(target, os.path.dirname(link)), link)
                r = case.run(env)
                self.assert_status(r, 0)
                self.assertTrue(os.path.islink(link), f"{link} is no longer a link")
                self.assertEqual(os.path.realpath(link), target)
                with open(target, encoding="utf-8") as f:
                    self.assertTrue(case.changed(f.read()), r.describe())
                st = os.lstat(target)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
                if as_root:
                    self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))
                # Nothing of the write or its lock is left beside the file or the link.
                for folder in {os.path.dirname(target), os.path.dirname(link)}:
                    for name in os.listdir(folder):
                        self.assertFalse(name.startswith("."), os.path.join(folder, name))

    def test_a_dangling_link_makes_its_target(self):
        link = os.path.join(self.env.home, "links", "fleet.toml")
        target = os.path.join(self.env.home, "operator", "fleet.toml")
        os.makedirs(os.path.dirname(link))
        os.makedirs(os.path.dirname(target))
        os.symlink(target, link)
        r = karvo(self.env, "fleet", "add", "alpha", "h1.example", "-c", link)
        self.assert_status(r, 0)
        self.assertTrue(os.path.islink(link))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(fleet_ids(f.read()), ["alpha"])
        # A new file: 0666 less the umask karvo ran with.
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.lstat(target).st_mode), 0o666 & ~umask)


class KeysRestoreLock(KarvoTestCase):
    """As root in the sandbox: a restore takes the keys folder's lock of its own node alone, and a keys
    folder it made for a restore that then fails goes again."""

    def test_other_nodes_never_wait_and_a_made_folder_goes_with_a_failed_restore(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        require_sandbox()
        env = self.env
        env.answer("systemctl", stdout="inactive\n")
        env.write(".karvo/config.toml", SANDBOX_DATA)
        keys = {node: env.system_path(f"/var/lib/karvo/{node}/keys") for node in ("n1", "n2")}
        for node, folder in keys.items():
            os.makedirs(folder, mode=0o700)
            write_text(os.path.join(folder, "validator.key"), f"{node} as backed up\n")
        self.assertEqual(karvo(env, "backup", "generate-key").status, 0)
        ids = {}
        for node in keys:
            r = karvo(env, "backup", "create", "-n", node, "-b", "keys", "-e", sandbox=True)
            self.assert_status(r, 0)
            ids[node] = next(line.split()[-1] for line in r.stdout.splitlines() if line.startswith("  ID: "))
        # Node n1's keys folder held by another run: n2's restore never waits for it.
        holder = Holder(env.system_path(folder_lock(keys["n1"])))
        try:
            write_text(os.path.join(keys["n2"], "validator.key"), "changed since\n")
            r = karvo(env, "backup", "restore", ids["n2"], sandbox=True)
            self.assert_status(r, 0)
            with open(os.path.join(keys["n2"], "validator.key")) as f:
                self.assertEqual(f.read(), "n2 as backed up\n")
        finally:
            holder.release()
        # Into a node folder that is gone, with an archive damaged since: the folders the restore made
        # for the lock go again.
        remove_any_depth(env.system_path("/var/lib/karvo/n1"))
        stored = env.system_path(f"/var/lib/karvo/backups/{ids['n1']}.tar.gz.age")
        with open(stored, "r+b") as f:
            f.seek(os.path.getsize(stored) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x55]))
        r = karvo(env, "backup", "restore", ids["n1"], sandbox=True)
        self.assert_status(r, 1)
        self.assertIn("checksum mismatch", r.stderr)
        self.assertFalse(os.path.lexists(env.system_path("/var/lib/karvo/n1")))


class StartAndRestore(KarvoTestCase):
    """A start holds the node's restore lock while systemctl starts the unit: a restore begun meanwhile
    waits for it, and fails once the lock's wait is over, having asked systemd nothing and changed
    nothing; the start then goes on."""

    def test_a_restore_begun_while_a_start_is_under_way_waits_for_it_and_fails(self):
        env = self.env
        gate, starting, started = (os.path.join(env.root, n) for n in ("gate", "starting", "started"))
        os.mkfifo(gate)
        prepare_restore(env)
        env.handler("systemctl", f"#!/bin/sh\ncase \"$1\" in\n"
                                 f"start) : > '{starting}'; read go < '{gate}'; : > '{started}' ;;\n"
                                 f"is-active) [ -e '{started}' ] ;;\n"
                                 f"*) if [ -e '{started}' ]; then echo active; else echo inactive; fi ;;\nesac\n")
        node_file = os.path.join(data_dir(env), "n1", "data", "a")
        asked_before = len(env.calls("systemctl"))

        require_sandbox()
        start = env.popen([KARVO_BIN, "start", "n1"], env={"NO_COLOR": "1"}, sandbox=True)
        try:
            while not os.path.exists(starting):
                self.assertIsNone(start.poll(), "the start ended before systemctl start")
                os.sched_yield()
            # The gate stays shut: the start holds the lock for as long as the restore waits.
            restore = env.popen([KARVO_BIN, "backup", "restore", env.backup_id], env={"NO_COLOR": "1"}, sandbox=True)
            _, restore_err = restore.communicate(timeout=60)
            asked = env.calls("systemctl")[asked_before:]
            with open(gate, "w") as g:
                g.write("go\n")
            start_out, _ = start.communicate(timeout=60)
        finally:
            if start.poll() is None:
                start.kill()
                start.wait()
        lock = NODE_RESTORE_LOCK
        self.assertEqual(restore.returncode, 1, restore_err)
        self.assertTrue(restore_err.decode().endswith("\nError: Backup error: Another restore or start of node n1 is "
                                                      f"under way ({lock} still held after 10 s)\n"), restore_err)
        self.assertEqual([c[:2] for c in asked], [["systemctl", "start"]])
        self.assertEqual(start.returncode, 0, start_out)
        self.assertIn(b"n1 started successfully", start_out)
        with open(node_file) as f:
            self.assertEqual(f.read(), "changed since\n")
