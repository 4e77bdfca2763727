"""Every file karvo writes, killed half-way and starved of space.

Killed: the kill shim (tests/tools/kill_shim.c, preloaded) ends karvo with SIGKILL just before its
Nth file write, sync or rename. For each writer the suite counts the calls of a whole run, then kills
a fresh run at each of them (at a spread of them for long runs) and checks that every file it writes
holds its old bytes or its new ones, never a part; that no temporary file left behind is readable by
more than the file it stood in for; and that the next run, unkilled, does the whole job.

Starved: the writer's folder is a tmpfs of its own with no room left (tests/tools/full_disk.sh, in
the sandbox's mount namespace): karvo ends with status 1 and the OS's words for it, the old files
are as they were and nothing new, whole or part, is left.
"""

import contextlib
import dataclasses
import hashlib
import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import tomllib
from typing import Callable, Optional

from harness import (FAKES, KARVO, MOUNTS_SH, TESTS, Env, KarvoTestCase, Result, mounts_refused, require_sandbox,
                     sandboxed_as_root, tmpfs_mounted)
from test_install import COMPONENTS, ReleaseServer  # noqa: E402
import test_update  # noqa: E402
from test_install_source import make_source_repos  # noqa: E402
from test_config import INSTALL_HANDLER  # noqa: E402
from test_setup import DOWN, Wizard  # noqa: E402
from test_backup_create import node_config  # noqa: E402

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, ReleaseApi, sha256_asset  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools")
SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(TOOLS, "libkill_shim.so")
CONFIG_DRIVER = os.path.join(TOOLS, "config_driver")
HA_DRIVER = os.path.join(TOOLS, "ha_driver")
FULL_DISK = os.path.join(TESTS, "tools", "full_disk.sh")

# Runs with more calls than this are killed at the first and last few and at a spread between.
ALL_POINTS_UP_TO = 40

NO_SPACE = "No space left on device (os error 28)"


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def kill_points(total):
    if total <= ALL_POINTS_UP_TO:
        return list(range(1, total + 1))
    spread = {1 + (total - 1) * i // 20 for i in range(21)}
    return sorted(set(range(1, 11)) | spread | set(range(total - 9, total + 1)))


def tree(root):
    """Everything under `root`: relative path -> (bytes, mode), None for the bytes of a folder."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(top, name), root)] = (None, mode_of(os.path.join(top, name)))
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = (f.read(), mode_of(path))
    return out


@dataclasses.dataclass
class Writer:
    """One writer: the state before it, the run that writes, and what it writes.

    `run(env, extra)` runs the writer with `extra` added to its environment. `files(env)` names the
    files it writes (host paths), each of which must hold its old bytes or its new ones;
    `watched(env)` the folders searched for what a killed run leaves behind (default: those files'
    folders). `whole(env, path, data)` says whether bytes that are not the unkilled run's are
    nonetheless a whole new file (for content made afresh each run: keys, certificates); `coherent`
    checks what must hold across the files after any run (a key that matches its certificate).
    `after(env)`, when given, is the next run instead of `run` once more (for writers that refuse
    to do their job twice).
    `secret(name)` says whether a file of that name that a killed run leaves may hold a secret.
    """

    name: str
    program: str
    prepare: Callable
    run: Callable
    files: Callable
    watched: Optional[Callable] = None
    whole: Optional[Callable] = None
    coherent: Optional[Callable] = None
    after: Optional[Callable] = None
    # Whether a file of this name, left behind, may hold a secret.
    secret: Callable = lambda name: False
    # Whether it writes under fixed system paths, and so runs in the sandbox.
    sandbox: bool = False

    def dirs(self, env):
        if self.watched:
            return self.watched(env)
        return sorted({os.path.dirname(p) for p in self.files(env)})


ANY = lambda name: True  # noqa: E731

# --- the writers ---------------------------------------------------------------------------------

def karvo_in(env, *args, sandbox=False, extra=None, cwd=None):
    return env.run_command([KARVO, *args], sandbox=sandbox, env={"NO_COLOR": "1", **(extra or {})}, cwd=cwd)


def karvo_dir(env):
    return os.path.join(env.config_home, "karvo")


def ha_writer():
    def prepare(env):
        assert karvo_in(env, "ha", "init", "-m", "10.0.0.1", "-s", "10.0.0.2", "-n", "old", "-r", "master").status == 0

    return Writer(
        "ha.toml", "karvo", prepare,
        lambda env, extra: karvo_in(env, "ha", "init", "-m", "m.example", "-s", "s.example", "-n", "v2", "-r",
                                    "slave", "-v", "10.9.9.9", extra=extra),
        lambda env: [os.path.join(karvo_dir(env), "ha.toml")], secret=ANY)


def fleet_writer():
    def prepare(env):
        assert karvo_in(env, "fleet", "add", "alpha", "h1.example").status == 0

    return Writer(
        "fleet.toml", "karvo", prepare,
        lambda env, extra: karvo_in(env, "fleet", "add", "beta", "h2.example", "-p", "2222", extra=extra),
        lambda env: [os.path.join(karvo_dir(env), "fleet.toml")],
        after=lambda env: karvo_in(env, "fleet", "add", "gamma", "h3.example"))


CONFIG_DOC = """[general]
version = "0.1.0"

[components]

[[nodes.instances]]
id = "{id}"
role = "validator"
network = "testnet"
enabled = true
extra_args = []

[nodes.instances.ports]

[nodes.instances.keys]
path = "/var/lib/karvo/keys/{id}"
"""


def config_writer():
    def doc(env, node):
        return env.write(f"doc-{node}.toml", CONFIG_DOC.format(id=node))

    def prepare(env):
        assert env.run_command([CONFIG_DRIVER, "save", doc(env, "old")]).status == 0

    return Writer(
        "config.toml", "config_driver", prepare,
        lambda env, extra: env.run_command([CONFIG_DRIVER, "save", doc(env, "new")], env=extra),
        lambda env: [os.path.join(env.home, ".karvo", "config.toml")])


def runtime_config_writer():
    """The node's runtime file: its text goes to a private temporary file, which `sudo install` puts
    in place (a stand-in that copies it under placed/)."""

    def placed(env):
        return os.path.join(env.root, "placed")

    def generate(env, extra, flag):
        env.handler("install", INSTALL_HANDLER)
        doc = env.write(f"node-{flag}.toml", CONFIG_DOC.format(id="n1").replace("extra_args = []",
                                                                               f'extra_args = ["--{flag}"]'))
        return env.run_command([CONFIG_DRIVER, "generate", doc],
                               env={"KARVO_LOG": "off", "PLACED": placed(env), **(extra or {})})

    def prepare(env):
        assert generate(env, None, "old").status == 0

    return Writer(
        "runtime configuration", "config_driver", prepare, lambda env, extra: generate(env, extra, "new"),
        lambda env: [placed(env) + "/etc/karvo/nodes/n1.toml"], watched=lambda env: [env.tmp])


def keepalived_writer():
    def run_driver(env, extra, *words):
        return env.run_command([HA_DRIVER, "generate", f"dir={env.root}/keepalived", *words],
                               env={"KARVO_LOG": "error", **(extra or {})})

    def prepare(env):
        assert run_driver(env, None, "role=slave", "name=old", "address=10.0.0.9", "auth_pass=old-pw").status == 0

    return Writer(
        "keepalived.conf", "ha_driver", prepare,
        lambda env, extra: run_driver(env, extra, "role=master", "name=new", "address=10.0.0.10",
                                      "auth_pass=new-pw"),
        lambda env: [os.path.join(env.root, "keepalived", "keepalived.conf")], secret=ANY)


MIGRATE_OLD = '# before 0.2.0\nname = "edge"\ndebug_mode = true\n'


def migrate_writer():
    def prepare(env):
        env.write("cfg/node.toml", MIGRATE_OLD)
        env.write("cfg/node.toml.bak", "an older backup\n")

    return Writer(
        "migrated configuration", "karvo", prepare,
        lambda env, extra: karvo_in(env, "cfg", "migrate", "node.toml", extra=extra,
                                    cwd=os.path.join(env.home, "cfg")),
        lambda env: [os.path.join(env.home, "cfg", n) for n in ("node.toml", "node.toml.bak")])


def template_writer():
    def prepare(env):
        env.write("out/rendered.toml", "# written by hand\n")

    return Writer(
        "rendered configuration", "karvo", prepare,
        lambda env, extra: karvo_in(env, "cfg", "template", "render", "node-basic", "--var", "node_name=edge1",
                                    "-o", "rendered.toml", extra=extra, cwd=os.path.join(env.home, "out")),
        lambda env: [os.path.join(env.home, "out", "rendered.toml")])


def profile_writer():
    def prepare(env):
        env.write("out/node.toml", 'name = "edge"\n[thresholds]\ncpu_warning = 50\n')

    return Writer(
        "configuration with a profile applied", "karvo", prepare,
        lambda env, extra: karvo_in(env, "cfg", "profile", "apply", "client", "node.toml", extra=extra,
                                    cwd=os.path.join(env.home, "out")),
        lambda env: [os.path.join(env.home, "out", "node.toml")])


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True)


def cert_writer():
    def paths(env):
        certs = os.path.join(karvo_dir(env), "certs")
        return [os.path.join(certs, "web.crt"), os.path.join(certs, "web.key")]

    def prepare(env):
        assert karvo_in(env, "security", "cert", "generate", "web", "-s", "old.example").status == 0

    def whole(env, path, data):
        kind = "x509" if path.endswith(".crt") else "pkey"
        return openssl(kind, "-noout", stdin=data).returncode == 0

    def coherent(env):
        crt, key = paths(env)
        if not os.path.exists(crt) and not os.path.exists(key):
            return None
        public_of_cert = openssl("x509", "-in", crt, "-noout", "-pubkey").stdout
        public_of_key = openssl("pkey", "-in", key, "-pubout").stdout
        if public_of_cert and public_of_cert == public_of_key:
            return None
        # Killed between the two renames: the key waits under its pending name for the next run.
        if os.path.exists(os.path.join(os.path.dirname(key), ".web.key.pending")):
            return None
        return "the certificate and the key are not a pair"

    return Writer(
        "certificate and key", "karvo", prepare,
        lambda env, extra: karvo_in(env, "security", "cert", "generate", "web", "-s", "new.example", extra=extra),
        paths, whole=whole, coherent=coherent, secret=lambda name: ".key" in name)


KEY_KINDS = ("account", "network", "validator")


def key_backup_writer():
    base = "/var/lib/karvo"

    def prepare(env):
        for kind in KEY_KINDS:
            path = env.system_path(f"{base}/n1/keys/{kind}.key")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(f"{kind} key\n".encode() * 100)
            os.chmod(path, 0o600)

    def backups(env):
        return env.system_path(f"{base}/key-backups")

    def coherent(env):
        """Each folder under a backup's name is a whole backup (its metadata and every key it names,
        as the source); a killed run's part of one is hidden, and no part of it has that name."""
        r = env.run_command([KARVO, "security", "keys", "backups", "n1", "--json"], sandbox=True)
        if r.status != 0:
            return f"listing failed: {r.describe()}"
        for folder in os.listdir(backups(env)) if os.path.isdir(backups(env)) else []:
            meta = read_or_none(os.path.join(backups(env), folder, "metadata.json"))
            if meta is None:
                if not folder.startswith("."):
                    return f"{folder}: named as a backup without its metadata"
                continue
            for kind in json.loads(meta)["keys"]:
                copy = read_or_none(os.path.join(backups(env), folder, f"{kind}.key"))
                if copy != f"{kind} key\n".encode() * 100:
                    return f"{folder}: {kind}.key is not the key"
        return None

    return Writer(
        "key backup", "karvo", prepare,
        lambda env, extra: karvo_in(env, "security", "keys", "backup", "n1", sandbox=True, extra=extra),
        lambda env: [], watched=lambda env: [backups(env)], coherent=coherent, secret=ANY, sandbox=True)


def backup_key_writer():
    def paths(env):
        d = os.path.join(env.root, "backup-keys")
        return [os.path.join(d, "backup.key"), os.path.join(d, "backup.pub")]

    def whole(env, path, data):
        text = data.decode(errors="replace")
        if path.endswith(".key"):
            return text.startswith("# Karvo backup encryption key\n") and "AGE-SECRET-KEY-1" in text and \
                text.endswith("\n")
        return text.startswith("# Karvo backup encryption public key\nage1") and text.endswith("\n")

    def coherent(env):
        key, pub = (read_or_none(p) for p in paths(env))
        if pub is not None and key is None:
            return "a public key without its secret key"
        if key is not None and pub is not None:
            recipient = pub.decode().splitlines()[1]
            if f"# Public key: {recipient}\n".encode() not in key:
                return "the two files are not one pair"
        return None

    def run(env, extra):
        r = karvo_in(env, "backup", "generate-key", "-o", os.path.join(env.root, "backup-keys"), extra=extra)
        return r

    return Writer("backup key pair", "karvo", lambda env: None, run, paths, whole=whole, coherent=coherent,
                  secret=lambda name: name.startswith(".backup.key"))


def next_second_if_taken(run):
    """`run`, once more a second later when the first refused a name that a killed run took: such
    names (a backup's id, a bundle's) are made of the second a run began."""
    r = run()
    if r.status == 1 and ("already exists" in r.stderr or "File exists" in r.stderr):
        time.sleep(1.05)
        r = run()
    return r


def bundle_writer():
    def coherent(env):
        """Every bundle under its own name is whole: gzip and GNU tar read it."""
        for name in os.listdir(env.tmp):
            if name.startswith("karvo-debug-") and name.endswith(".tar.gz"):
                t = subprocess.run(["tar", "-tzf", os.path.join(env.tmp, name)], capture_output=True)
                if t.returncode != 0:
                    return f"{name}: {t.stderr.decode()}"
        return None

    def run(env, extra):
        return karvo_in(env, "diagnostics", "bundle", extra=extra)

    return Writer("debug bundle", "karvo", lambda env: None, run, lambda env: [],
                  watched=lambda env: [env.tmp], coherent=coherent, secret=ANY,
                  after=lambda env: next_second_if_taken(lambda: run(env, None)))


def backup_writer():
    def data(env):
        return os.path.join(env.home, ".ossinet")

    def prepare(env):
        for name, size in (("n1/data/a", 300_000), ("n1/data/b", 5), ("n1/keys/validator.key", 64)):
            path = os.path.join(data(env), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        os.chmod(os.path.join(data(env), "n1/keys/validator.key"), 0o600)

    def dest(env):
        return os.path.join(env.root, "backups")

    def create(env, extra):
        return karvo_in(env, "backup", "create", "-n", "n1", "-b", "incremental", "-d", dest(env), extra=extra)

    def again(env):
        # A run killed after its archive took its name holds the backup's id: that archive stays
        # without a record (and out of the listing), and the next second has an id of its own.
        return next_second_if_taken(lambda: create(env, None))

    def coherent(env):
        """Every backup on record has its whole archive, which GNU tar reads."""
        for name in os.listdir(dest(env)) if os.path.isdir(dest(env)) else []:
            if name.startswith(".") or not name.endswith(".meta.json"):
                continue
            archive = os.path.join(dest(env), name[:-len(".meta.json")] + ".tar.gz")
            t = subprocess.run(["tar", "-tzf", archive], capture_output=True)
            if t.returncode != 0:
                return f"{archive}: {t.stderr.decode()}"
        return None

    return Writer(
        "backup archive and metadata", "karvo", prepare,
        create,
        lambda env: [], watched=lambda env: [dest(env)], coherent=coherent, secret=lambda name: ".tar" in name,
        after=again)


def schedule_writer():
    units = "/etc/systemd/system"

    def prepare(env):
        env.install_karvo()
        # The node it backs up: one without its folder is refused before any unit.
        os.makedirs(os.path.join(env.home, ".ossinet", "default"), exist_ok=True)
        for name in ("karvo-backup.service", "karvo-backup.timer"):
            with open(env.system_path(f"{units}/{name}"), "w") as f:
                f.write(f"# the old {name}\n")
            os.chmod(env.system_path(f"{units}/{name}"), 0o644)

    return Writer(
        "backup schedule units", "karvo", prepare,
        lambda env, extra: karvo_in(env, "backup", "schedule", "setup", "0 3 * * *", sandbox=True, extra=extra),
        lambda env: [env.system_path(f"{units}/karvo-backup.{kind}") for kind in ("service", "timer")],
        sandbox=True)


SELF_UPDATE_TRIPLE = "x86_64-unknown-linux-gnu"
_release = {}


def release_api():
    """One stand-in release API for the suite, offering a newer karvo: the built one, stripped of
    its debug information (a twentieth the size, and it runs the same), with bytes added."""
    if not _release:
        data = test_update.original_karvo()[1]
        api = ReleaseApi()
        api.__enter__()
        asset = Asset(f"karvo-{SELF_UPDATE_TRIPLE}", data + b"\n-- a newer karvo --\n")
        api.publish("Lunor-Varek-Network/karvo", "v0.2.0", [sha256_asset(asset), asset])
        _release.update(api=api, original=data, newer=asset.data)
    return _release


def tearDownModule():
    if _release:
        _release["api"].__exit__(None, None, None)
    if "server" in _install:
        _install["server"].__exit__(None, None, None)
        shutil.rmtree(_install["work"], ignore_errors=True)
    if "repos" in _install:
        shutil.rmtree(_install["repos"], ignore_errors=True)


def self_update_writer():
    def exe(env):
        return os.path.join(env.root, "bin", "karvo")

    def prepare(env):
        os.makedirs(os.path.dirname(exe(env)), exist_ok=True)
        with open(exe(env), "wb") as f:
            f.write(release_api()["original"])
        os.chmod(exe(env), 0o700)

    def run(env, extra):
        return env.run_command([exe(env), "update", "self"],
                               env={"KARVO_RELEASE_API_URL": release_api()["api"].base, "NO_COLOR": "1",
                                    **(extra or {})})

    def coherent(env):
        data = read_or_none(exe(env))
        if data not in (release_api()["original"], release_api()["newer"]):
            return "karvo is neither the old nor the new program"
        r = env.run_command([exe(env), "--version"])
        return None if r.status == 0 else r.describe()

    return Writer("self-update", "karvo", prepare, run,
                  lambda env: [exe(env), exe(env) + ".bak"], coherent=coherent,
                  after=lambda env: run(env, None))


def dashboard_writer():
    def path(env):
        return os.path.join(env.home, "dash", "karvo.json")

    def prepare(env):
        env.write("dash/karvo.json", '{"title": "the old dashboard"}\n', mode=0o640)

    def coherent(env):
        # Replaced, the file keeps the mode the operator gave it.
        return None if mode_of(path(env)) == 0o640 else f"the dashboard is now {mode_of(path(env)):o}"

    return Writer(
        "dashboard", "karvo", prepare,
        lambda env, extra: karvo_in(env, "monitor", "dashboard", "n1", "-o", path(env), extra=extra),
        lambda env: [path(env)], coherent=coherent)


PLACEHOLDER = {"private.key": rb"PLACEHOLDER_PRIVATE_KEY([0-9a-f]{32})\n", "public.key": rb"PLACEHOLDER_PUB_([0-9a-f]{48})\n",
               "address": rb"PLACEHOLDERADR([0-9a-f]{48})\n", "validator.key": rb"PLACEHOLDER_VALIDATOR_KEY\n"}


def placeholder_keys_writer():
    """The development placeholders of `keys generate` (no ossinet on the PATH): a set of four files
    of one generation, or none."""

    def keys(env):
        return os.path.join(env.root, "keys", "dev-val")

    def prepare(env):
        env.write(".karvo/config.toml", CONFIG_DOC.format(id="dev-val").replace('"testnet"', '"dev"').replace(
            "/var/lib/karvo/keys/dev-val", keys(env)))

    def paths(env):
        return [os.path.join(keys(env), name) for name in PLACEHOLDER]

    def whole(env, path, data):
        return re.fullmatch(PLACEHOLDER[os.path.basename(path)], data) is not None

    def coherent(env):
        texts = {os.path.basename(p): read_or_none(p) for p in paths(env)}
        present = {name for name, data in texts.items() if data is not None}
        # Killed while the whole set moved to its names: the next run puts the rest in place.
        if os.path.isdir(os.path.join(keys(env), ".placeholders")) and "private.key" not in present:
            return None
        if not present:
            return None
        if present != set(PLACEHOLDER):
            return f"a part of a set: {sorted(present)}"
        stamps = {int(re.fullmatch(PLACEHOLDER[n], texts[n])[1], 16) for n in ("private.key", "public.key", "address")}
        return None if len(stamps) == 1 else "the files are of different generations"

    return Writer(
        "placeholder keys", "karvo", prepare,
        lambda env, extra: karvo_in(env, "keys", "generate", "dev-val", sandbox=sandboxed_as_root(), extra=extra),
        paths,
        watched=lambda env: [keys(env)], whole=whole, coherent=coherent,
        secret=lambda name: "private.key" in name or "validator.key" in name)


INSTALL_BIN = "/usr/local/bin"
_install = {}


def install_server():
    """One stand-in release server for the suite, offering version 0.2.0 of the three components."""
    if "server" not in _install:
        work = tempfile.mkdtemp(prefix="karvo-writes-install-")
        server = ReleaseServer(work)
        server.__enter__()
        server.publish_all()
        _install.update(server=server, work=work)
    return _install["server"]


def install_writer():
    def paths(env):
        return [env.system_path(f"{INSTALL_BIN}/{name}") for name in COMPONENTS]

    def prepare(env):
        for path in paths(env):
            with open(path, "wb") as f:
                f.write(b"#!/bin/sh\necho the old one\n")
            os.chmod(path, 0o755)

    def run(env, extra):
        return karvo_in(env, "install", "--yes", sandbox=True,
                        extra={"KARVO_RELEASE_BASE_URL": install_server().url(), **(extra or {})})

    def coherent(env):
        wrong = [p for p in paths(env) if mode_of(p) != 0o755]
        return f"not 0755: {wrong}" if wrong else None

    return Writer("installed binaries", "karvo", prepare, run, paths, coherent=coherent, sandbox=True)


def source_install_writer():
    """`install --method source`: the real git clones the suite's repositories, the fake cargo
    builds, and karvo copies what it built into place."""
    binaries = install_writer()

    def run(env, extra):
        if "repos" not in _install:
            _install["repos"] = make_source_repos()
        return karvo_in(env, "install", "--method", "source", "--yes", sandbox=True,
                        extra={"PATH": env.path_without("rad"), "KARVO_SOURCE_GIT_BASE": _install["repos"],
                               **(extra or {})})

    return dataclasses.replace(binaries, name="binaries built from source", run=run)


def setup_writer():
    """`karvo setup` for a client node, answered through a pseudo-terminal: it adds the node to
    config.toml (the runtime file, the unit and the logrotate file go through `sudo install`, a fake
    here). A second run needs another node id."""

    def config(env):
        return os.path.join(env.home, ".karvo", "config.toml")

    def prepare(env):
        env.write(".karvo/config.toml", CONFIG_DOC.format(id="first"))

    def wizard(env, extra, node_id):
        # Standard output through a pipe, so that the kill points are the files' and not every
        # line that the wizard prints into the file that the test reads.
        prefix = ("/bin/bash", "-c", 'exec "$@" > >(exec cat)', "bash")
        if getattr(env, "fill", None) is not None:
            folder, free = env.fill
            prefix = (FULL_DISK, folder, str(free), "--", *prefix)
        w = Wizard(env, extra, argv_prefix=prefix)
        try:
            try:
                w.answer("Ready to begin setup?", "\r")
                w.answer("Select node role", DOWN * 2 + "\r")
                if w.expect("Continue anyway?", "Select network") == 0:
                    os.write(w.master, b"y")
                    w.expect("Select network")
                os.write(w.master, b"\r")
                w.answer("Enter node ID", node_id + "\r")
                w.answer("Use default ports?", "\r")
                w.answer("Key management option", "\r")
                w.answer("Save this configuration?", "\r")
                w.answer("Generate systemd service files?", "\r")
            except AssertionError:
                # Killed before the question.
                if w.proc.poll() is None:
                    raise
            status, out = w.finish()
            # Standard error is the terminal, which ends its lines with CR LF.
            return Result([KARVO, "setup"], status, out.encode(), w.screen.replace(b"\r\n", b"\n"))
        finally:
            w.close()

    def coherent(env):
        try:
            with open(config(env), "rb") as f:
                ids = [n["id"] for n in tomllib.load(f)["nodes"]["instances"]]
        except (OSError, ValueError, KeyError) as e:
            return f"config.toml: {e}"
        return None if ids[0] == "first" else f"the first node is lost: {ids}"

    return Writer(
        "setup", "karvo", prepare, lambda env, extra: wizard(env, extra, ""),
        lambda env: [config(env)],
        coherent=coherent, after=lambda env: wizard(env, None, "second"))


WRITERS = [ha_writer(), fleet_writer(), config_writer(), runtime_config_writer(), keepalived_writer(),
           migrate_writer(), template_writer(), profile_writer(), cert_writer(), key_backup_writer(),
           backup_key_writer(), backup_writer(), schedule_writer(), self_update_writer(), bundle_writer(),
           dashboard_writer(), placeholder_keys_writer(), install_writer(), source_install_writer(),
           setup_writer()]


# --- killed ----------------------------------------------------------------------------------------

def shim_env(env, writer, at=0):
    """The environment that has the kill shim kill `writer` before its call `at` (0: none), and
    count its calls into the Env's kill-count."""
    return {"LD_PRELOAD": SHIM, "KARVO_KILL_PROGRAM": writer.program, "KARVO_KILL_AT": str(at),
            "KARVO_KILL_COUNT": os.path.join(env.root, "kill-count")}


def kill_count(env):
    with open(os.path.join(env.root, "kill-count")) as f:
        return int(f.read())


class KilledMidWrite(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(SHIM):
            raise AssertionError(f"the kill shim is not built: {SHIM}")

    def leftovers(self, env, writer, before):
        """Files in the watched folders that are neither the writer's nor there before: path -> mode."""
        found = {}
        for d in writer.dirs(env):
            for top, _, names in os.walk(d):
                for name in names:
                    path = os.path.join(top, name)
                    if path not in before and path not in writer.files(env):
                        found[path] = mode_of(path)
        return found

    def snapshot(self, env, writer):
        """The writer's files by their place in the Env: each run has an Env of its own."""
        return {os.path.relpath(p, env.root): self.content(env, p) for p in writer.files(env)}

    @staticmethod
    def content(env, path):
        """A file's bytes with the Env's own folder in them made the same for every Env."""
        data = read_or_none(path)
        return None if data is None else data.replace(os.fsencode(env.root), b"@ROOT@")

    def present(self, env, writer):
        return {os.path.join(top, n) for d in writer.dirs(env) for top, _, names in os.walk(d) for n in names}

    def check_coherent(self, writer, env, when):
        if writer.coherent:
            problem = writer.coherent(env)
            self.assertIsNone(problem, f"{writer.name}, {when}")

    def test_every_writer_killed_at_every_point(self):
        for writer in WRITERS:
            with self.subTest(writer=writer.name):
                self.kill_everywhere(writer)

    def kill_everywhere(self, writer):
        if writer.sandbox:
            require_sandbox()
        # An unkilled run: the old and new bytes, and the number of points to kill at.
        with Env() as env:
            writer.prepare(env)
            old = self.snapshot(env, writer)
            r = writer.run(env, shim_env(env, writer))
            self.assert_status(r, 0)
            new = self.snapshot(env, writer)
            total = kill_count(env)
        self.assertGreater(total, 0, writer.name)
        for at in kill_points(total):
            with Env() as env:
                writer.prepare(env)
                before = self.present(env, writer)
                r = writer.run(env, shim_env(env, writer, at))
                when = f"killed before call {at} of {total}"
                self.assertEqual(r.status, -signal.SIGKILL, f"{writer.name}, {when}:\n{r.describe()}")
                self.check_files(writer, env, old, new, when)
                for path, mode in self.leftovers(env, writer, before).items():
                    # A temporary file may stay behind a SIGKILL; a secret in it must be the owner's.
                    if writer.secret(os.path.basename(path)):
                        self.assertEqual(mode & 0o077, 0, f"{writer.name}, {when}: {path} is {mode:o}")
                    for target in writer.files(env):
                        if os.path.basename(path).startswith("." + os.path.basename(target)) and \
                                os.path.exists(target):
                            self.assertEqual(mode & ~mode_of(target), 0,
                                             f"{writer.name}, {when}: {path} ({mode:o}) is wider than {target}")
                self.check_coherent(writer, env, when)

                # The next run does the whole job over whatever the killed one left.
                if writer.after:
                    r = writer.after(env)
                    self.assertEqual(r.status, 0, f"{writer.name}, the run after one {when}:\n{r.describe()}")
                    self.check_coherent(writer, env, f"the run after one {when}")
                    continue
                r = writer.run(env, {})
                if writer.name == "backup key pair" and r.status == 1 and "already exists" in r.stderr:
                    # A pair killed between its two files keeps the secret key, which the next run
                    # refuses to overwrite; it names the file to move away.
                    self.assertTrue(os.path.exists(writer.files(env)[0]))
                    continue
                self.assertEqual(r.status, 0, f"{writer.name}, the run after one {when}:\n{r.describe()}")
                self.check_files(writer, env, new, new, f"the run after one {when}")
                self.check_coherent(writer, env, f"the run after one {when}")

    def check_files(self, writer, env, old, new, when):
        for path in writer.files(env):
            now = self.content(env, path)
            rel = os.path.relpath(path, env.root)
            if now in (old[rel], new[rel]):
                continue
            if writer.whole and now is not None and writer.whole(env, path, now):
                continue
            self.fail(f"{writer.name}, {when}: {path} is neither old nor new: {now[:200]!r}")


# --- over a bound file ----------------------------------------------------------------------------

# The writers of a file the operator keeps and karvo edits, the first of their files.
OPERATORS_FILES = ("ha.toml", "fleet.toml", "config.toml", "migrated configuration", "rendered configuration",
                   "configuration with a profile applied", "dashboard")

# Run by mounts.sh once the file is bound: the command, then whether the mount is still there (status
# 99 when it is not), whatever became of the command.
KEEPS_THE_MOUNT = ('t=$1; shift; "$@"; s=$?; mountpoint -q -- "$t" || { echo "the mount over $t is gone" >&2; '
                   'exit 99; }; exit $s')


class BoundEnv(Env):
    """An Env whose commands, once `bound` is set to (file, name), run in a mount namespace of their
    own where the file is bound over the name (tests/fakes/lib/mounts.sh), as a container binds a
    node.toml into place; with `read_only`, its folder is bound over itself read-only first, as a
    container's read-only root."""

    bound = None
    read_only = False

    def run_command(self, argv, **kwargs):
        if self.bound is not None:
            held, name = self.bound
            folder = []
            if self.read_only:
                # Started in its folder once that is mounted: a working directory taken before
                # would still be the writable folder beneath.
                folder = ["--read-only", os.path.dirname(name), "--cd", kwargs.get("cwd") or self.home]
            argv = [MOUNTS_SH, *folder, "--bind", held, name, "--", "sh", "-c", KEEPS_THE_MOUNT, "sh", name, *argv]
        return super().run_command(argv, **kwargs)


class OverABoundFile(KarvoTestCase):
    """A file the operator keeps, bound over its name: each of its writers writes it in place, the
    mount kept, the bound file holding what the run writes to a plain one and the name beneath it
    untouched; killed at any point (the kill shim), the bound file holds its old text or its new
    one. The same file unbound is still replaced by a rename."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if not os.path.exists(SHIM):
            raise AssertionError(f"the kill shim is not built: {SHIM}")

    def test_every_writer_of_an_operators_file(self):
        for writer in WRITERS:
            if writer.name in OPERATORS_FILES:
                with self.subTest(writer=writer.name):
                    self.over_a_bound_file(writer)

    def test_every_writer_in_a_read_only_folder(self):
        """The folder bound over itself read-only and the file bound into it, as in a container
        whose root is read-only: the file is written in place all the same, and nothing is made
        beside it; but migrate, whose backup beside the file cannot be made, fails first, the file
        and the older backup as they were."""
        content = KilledMidWrite.content
        for writer in WRITERS:
            if writer.name not in OPERATORS_FILES:
                continue
            with self.subTest(writer=writer.name):
                new = self.plain_run(writer)
                env, held, name = self.bound_env(writer)
                env.read_only = True
                old = content(env, held)
                before = {path: read_or_none(path) for path in writer.files(env)}
                folder = sorted(os.listdir(os.path.dirname(name)))
                r = writer.run(env, {})
                if writer.name == "migrated configuration":
                    self.assert_status(r, 1)
                    self.assertIn("Read-only file system (os error 30)", r.stderr)
                    self.assertEqual(content(env, held), old)
                    self.assertEqual({path: read_or_none(path) for path in writer.files(env)}, before)
                else:
                    self.assert_status(r, 0)
                    self.assertEqual(content(env, held), new)
                self.assertEqual(content(env, name), old)
                self.assertEqual(sorted(os.listdir(os.path.dirname(name))), folder)

    def bound_env(self, writer):
        """A BoundEnv prepared for `writer`, its file's bytes bound over it from a file of their own."""
        env = BoundEnv()
        self.addCleanup(env.close)
        writer.prepare(env)
        name = writer.files(env)[0]
        held = os.path.join(env.root, "held")
        shutil.copy2(name, held)
        env.bound = (held, name)
        return env, held, name

    def plain_run(self, writer):
        """What `writer` makes of its file where it is plain, which it replaces by a rename."""
        with Env() as env:
            writer.prepare(env)
            plain = writer.files(env)[0]
            before = os.stat(plain).st_ino
            self.assert_status(writer.run(env, {}), 0)
            self.assertNotEqual(os.stat(plain).st_ino, before, "a plain file is replaced")
            return KilledMidWrite.content(env, plain)

    def over_a_bound_file(self, writer):
        content = KilledMidWrite.content
        new = self.plain_run(writer)

        env, held, name = self.bound_env(writer)
        old = content(env, held)
        folder = sorted(os.listdir(os.path.dirname(name)))
        self.assert_status(writer.run(env, shim_env(env, writer)), 0)
        self.assertEqual(content(env, held), new)
        self.assertEqual(content(env, name), old)
        self.assertEqual(sorted(os.listdir(os.path.dirname(name))), folder)  # no temporary, no lock left
        total = kill_count(env)
        self.assertGreater(total, 0)

        for at in kill_points(total):
            env, held, name = self.bound_env(writer)
            r = writer.run(env, shim_env(env, writer, at))
            when = f"killed before call {at} of {total}"
            self.assertEqual(r.status, 128 + signal.SIGKILL, f"{writer.name}, {when}:\n{r.describe()}")
            self.assertIn(content(env, held), (old, new), f"{writer.name}, {when}")
            self.assertEqual(content(env, name), old, f"{writer.name}, {when}")


# --- a restore, killed -------------------------------------------------------------------------------

RESTORE_MTIME = 1797329700


def tar_gz(members):
    """A gzip-compressed GNU tar of (name, bytes) members, as a backup's archive."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), 0o640, RESTORE_MTIME
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def store_backup(dest, backup_id, archive, type="full"):
    os.makedirs(dest, exist_ok=True)
    with open(os.path.join(dest, backup_id + ".tar.gz"), "wb") as f:
        f.write(archive)
    record = {"id": backup_id, "backup_type": type, "node_id": "n1", "created_at": "2026-12-15T10:15:00Z",
              "size_bytes": len(archive), "encrypted": False, "compressed": True,
              "checksum": hashlib.sha256(archive).hexdigest(), "parent_id": None, "files": []}
    with open(os.path.join(dest, backup_id + ".meta.json"), "w") as f:
        json.dump(record, f)


def calls_after_the_commit_mark(log):
    """From strace's log of one run (-f, -e trace=openat,renameat): for each of the two calls, the
    number strace's when= gives the first one of karvo's own thread after the rename of the plan to
    the commit mark (strace counts each call of each thread apart)."""
    counts, after = {"openat": 0, "renameat": 0}, {}
    main = None
    with open(log) as f:
        for line in f:
            pid, _, call = line.partition(" ")
            call = call.lstrip()
            main = main or pid
            name = call.split("(", 1)[0]
            if pid != main or name not in counts or "resumed>" in call:
                continue
            counts[name] += 1
            if '"plan"' in call and '"commit"' in call:
                after = {n: c + 1 for n, c in counts.items()}
    if not after:
        raise AssertionError(f"no commit mark in the calls strace saw:\n{open(log).read()[-4000:]}")
    return after


def restore_names(root):
    """Every path under `root` with a component that is a restore's own."""
    return [os.path.join(top, n) for top, dirs, files in os.walk(root) for n in dirs + files
            if n.startswith(".karvo-restore-")]


class KilledRestore(KarvoTestCase):
    """A full restore of twenty files, the configuration folder on a file system of its own (a tmpfs
    in the suite's own mount namespace, for the whole of each case: a journal's planned names keep
    their device and inode), killed at each counted call. Until the journal's
    commit mark exists the node's folder and the configuration folder are as they were; the next
    restore of the node then takes the interrupted one back or finishes it, so the twenty files end
    all old or all new, and nothing of a restore's own is left or archived."""

    FIRST, SECOND = "n1-full-20261215-101500", "n1-full-20261215-101501"
    # Seven of each folder's names exist before, the rest are new, some in folders not there yet.
    NODE = [f"db/{i:02}.sst" for i in range(7)] + ["config.toml", "keys/validator.key", "new/a", "new/b",
                                                  "new/deep/c", "db/07.sst", "db/08.sst"]
    CONFIG = ["ha.toml", "fleet.toml", "certs/node.crt", "certs/node.key", "dashboards/node.json", "alerts.toml"]

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if not os.path.exists(SHIM):
            raise AssertionError(f"the kill shim is not built: {SHIM}")
        members = [(f"n1/{n}", f"new {n}\n".encode() * 50) for n in cls.NODE]
        members += [(f"karvo/{n}", f"new {n}\n".encode() * 50) for n in cls.CONFIG]
        cls.first = tar_gz(members)
        cls.second = tar_gz([("n1/other", b"the other backup's\n")])

    def folders(self, env):
        return os.path.join(env.home, ".ossinet", "n1"), karvo_dir(env)

    def prepare(self, env):
        env.answer("systemctl", status=3)  # the node's unit is not running
        node, config = self.folders(env)
        env.write(".karvo/config.toml", node_config({"n1": os.path.join(node, "keys")}))
        for folder, names in ((node, self.NODE[:9]), (config, self.CONFIG[:3])):
            for n in names:
                path = os.path.join(folder, n)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(f"old {n}\n".encode())
        dest = os.path.join(env.home, ".ossinet", "backups")
        store_backup(dest, self.FIRST, self.first)
        store_backup(dest, self.SECOND, self.second)

    @contextlib.contextmanager
    def two_mounts(self):
        """An Env whose configuration folder is a file system of its own while the block runs: its
        files cannot be linked in. The test is skipped where the suite may not mount one."""
        with Env() as env:
            config = karvo_dir(env)
            os.makedirs(config, exist_ok=True)
            with tmpfs_mounted(config, "size=4m,mode=0755") as mounted:
                if not mounted:
                    self.skipTest(f"the configuration folder needs a file system of its own: {mounts_refused()}")
                yield env

    def restore(self, env, backup_id, extra=None):
        # As root the restore locks the node's keys folder under /run/karvo-keys: the sandbox's own.
        return env.run_command([KARVO, "backup", "restore", backup_id], env={"NO_COLOR": "1", **(extra or {})},
                               sandbox=sandboxed_as_root())

    def target(self, env):
        """The two folders' files, a restore's own names left out (and so the folders made to hold
        them, which the next restore removes again when it takes the restore back), the copy of the
        key it replaces among them (kept before the commit mark)."""
        out = {}
        for folder in self.folders(env):
            for rel, what in tree(folder).items():
                if what[0] is not None and ".karvo-restore-" not in rel and ".replaced-" not in rel:
                    out[os.path.join(folder, rel)] = what
        return out

    def restored(self, env):
        """Whether each of the first backup's files holds its new bytes."""
        node, config = self.folders(env)
        paths = [os.path.join(node, n) for n in self.NODE] + [os.path.join(config, n) for n in self.CONFIG]
        return [(read_or_none(p) or b"").startswith(b"new ") for p in paths]

    def test_killed_at_every_point_then_finished_or_taken_back(self):
        shim = {"LD_PRELOAD": SHIM, "KARVO_KILL_PROGRAM": "karvo"}
        with self.two_mounts() as env:
            self.prepare(env)
            count = os.path.join(env.root, "kill-count")
            self.assert_status(self.restore(env, self.FIRST, {**shim, "KARVO_KILL_COUNT": count}), 0)
            self.assertTrue(all(self.restored(env)))
            with open(count) as f:
                total = int(f.read())
        self.assertGreater(total, 20)
        for at in range(1, total + 1):
            with self.two_mounts() as env:
                when = f"killed before call {at} of {total}"
                self.prepare(env)
                node, config = self.folders(env)
                before = self.target(env)
                r = self.restore(env, self.FIRST, {**shim, "KARVO_KILL_AT": str(at)})
                self.assertEqual(r.status, -signal.SIGKILL, f"{when}:\n{r.describe()}")
                journals = [d for d in restore_names(node) if os.path.isdir(d)]
                committed = any(os.path.exists(os.path.join(d, "commit")) for d in journals)
                # A plan cut short in its writing comes before anything was prepared: it goes unsaid.
                planned = any((read_or_none(os.path.join(d, "plan")) or b"").endswith(b"end\0") for d in journals)
                if not committed:
                    self.assertEqual(self.target(env), before, when)

                # A backup made now takes in nothing of the restore's own; past the mark, where the node
                # is part old, part new, none is made.
                made = karvo_in(env, "backup", "create", "-n", "n1", "-d", os.path.join(env.root, "bk"))
                if committed:
                    self.assert_status(made, 1)
                    self.assertIn(f"Error: Backup error: node n1 has an interrupted restore ({journals[0]}): `karvo start "
                                  f"n1` or `karvo backup restore {self.FIRST}` finishes it\n", made.stderr, when)
                else:
                    self.assert_status(made, 0)
                    with open(os.path.join(env.root, "bk", re.search(r"ID: (\S+)", made.stdout).group(1)
                                           + ".meta.json")) as f:
                        self.assertEqual([m for m in json.load(f)["files"] if ".karvo-restore-" in m], [], when)

                r = self.restore(env, self.SECOND)
                self.assert_status(r, 0)
                self.assertEqual(self.restored(env), [committed] * len(self.NODE + self.CONFIG), when)
                with open(os.path.join(node, "other"), "rb") as f:
                    self.assertEqual(f.read(), b"the other backup's\n")
                if committed:
                    self.assertIn(f" WARN Finished the interrupted restore of {self.FIRST}\n", r.stderr, when)
                elif planned:
                    self.assertIn(f" WARN Took back the interrupted restore of {self.FIRST}\n", r.stderr, when)
                else:
                    self.assertNotIn("interrupted", r.stderr, when)
                self.assertEqual(restore_names(node) + restore_names(config), [], when)
                # The key the first replaced is kept once it is replaced, and only then.
                kept = [n for n in os.listdir(os.path.join(node, "keys")) if ".replaced-" in n]
                self.assertEqual(len(kept), 1 if committed else 0, when)
                if not committed:
                    self.assertEqual([os.path.exists(os.path.join(node, "new")),
                                      os.path.exists(os.path.join(config, "dashboards"))], [False, False], when)

    def test_stopped_by_a_signal_at_every_point_ends_whole(self):
        """SIGINT or SIGTERM at each counted call, the call going on as it does after a Ctrl-C:
        karvo ends by the signal, all old (before the commit mark) or all new with the warning
        (after it), and never a journal for a later restore to finish. Odd calls get SIGINT, even
        ones SIGTERM: every point is met by one of them."""
        shim = {"LD_PRELOAD": SHIM, "KARVO_KILL_PROGRAM": "karvo"}
        with self.two_mounts() as env:
            self.prepare(env)
            count = os.path.join(env.root, "kill-count")
            self.assert_status(self.restore(env, self.FIRST, {**shim, "KARVO_KILL_COUNT": count}), 0)
            with open(count) as f:
                total = int(f.read())
        completed = f" WARN Restore of {self.FIRST} was completed before karvo stopped\n"
        seen = set()
        for at in range(1, total + 1):
            sig = signal.SIGINT if at % 2 else signal.SIGTERM
            with self.two_mounts() as env:
                when = f"{sig.name} at call {at} of {total}"
                self.prepare(env)
                node, config = self.folders(env)
                before = self.target(env)
                r = self.restore(env, self.FIRST,
                                 {**shim, "KARVO_KILL_AT": str(at), "KARVO_KILL_SIGNAL": sig.name[3:] + "-GO"})
                self.assertEqual(r.status, -sig, f"{when}:\n{r.describe()}")
                self.assertEqual(restore_names(node) + restore_names(config), [], when)
                done = self.restored(env)
                if completed in r.stderr:
                    self.assertEqual(done, [True] * len(done), when)
                    seen.add("new")
                else:
                    self.assertEqual(self.target(env), before, f"{when}:\n{r.describe()}")
                    seen.add("old")
        self.assertEqual(seen, {"old", "new"})

    def test_a_failure_after_the_commit_mark_takes_back_what_is_not_in_place(self):
        """A call after the commit mark fails, as strace makes it fail: the first file's rename, or
        the first open of a folder the renames need, with ENOSPC. The restore says how far it came,
        ends with status 1 and takes back at once what is not in place (here all of it: the files
        are all old, nothing of the restore's own is left), so the next restore finds no journal to
        finish over what was written since."""
        strace = shutil.which("strace")
        if not strace:
            raise AssertionError("strace is not installed: run scripts/bootstrap")
        with self.two_mounts() as env:
            self.prepare(env)
            log = os.path.join(env.root, "calls")
            r = env.run_command([strace, "-f", "-qq", "-o", log, "-e", "trace=openat,renameat", KARVO, "backup",
                                 "restore", self.FIRST], env={"NO_COLOR": "1"}, sandbox=sandboxed_as_root())
            self.assert_status(r, 0)
            first_after_mark = calls_after_the_commit_mark(log)
        # Named by the file it stopped at, the first of the renames.
        stopped = re.compile(re.escape(f"Error: Backup error: Restore of {self.FIRST} stopped after 0 of "
                                       f"{len(self.NODE + self.CONFIG)} files, at ") + r"/[^\n]+" +
                             re.escape(f": {NO_SPACE}; run karvo backup restore {self.FIRST} again to finish it\n"))
        for call, nth in first_after_mark.items():
            with self.subTest(call), self.two_mounts() as env:
                self.prepare(env)
                node, config = self.folders(env)
                before = self.target(env)
                r = env.run_command([strace, "-f", "-qq", "-o", os.devnull, "-e", f"trace={call}",
                                     "-e", f"inject={call}:error=ENOSPC:when={nth}", KARVO, "backup", "restore",
                                     self.FIRST], env={"NO_COLOR": "1"}, sandbox=sandboxed_as_root())
                self.assertEqual(r.status, 1, r.describe())
                self.assertRegex(r.stderr, stopped)
                self.assertEqual(restore_names(node) + restore_names(config), [])
                self.assertEqual(self.target(env), before)
                self.assertEqual([os.path.exists(os.path.join(node, "new")),
                                  os.path.exists(os.path.join(config, "dashboards"))], [False, False])
                r = self.restore(env, self.SECOND)
                self.assert_status(r, 0)
                self.assertNotIn("interrupted", r.stderr)
                self.assertEqual(self.restored(env), [False] * len(self.NODE + self.CONFIG))

    def test_a_killed_key_restore_leaves_nothing_in_the_key_folder(self):
        with Env() as env:
            env.answer("systemctl", status=3)
            node = os.path.join(env.home, ".ossinet", "n1")
            env.write(".karvo/config.toml", node_config({"n1": os.path.join(node, "keys")}))
            os.makedirs(os.path.join(node, "keys"))
            with open(os.path.join(node, "keys", "validator.key"), "wb") as f:
                f.write(b"old key\n")
            store_backup(os.path.join(env.home, ".ossinet", "backups"), "n1-keys-20261215-101500",
                         tar_gz([("keys/validator.key", b"new key\n"), ("keys/node.key", b"new\n")]), type="keys")
            # Killed with the first key staged: the staging directory lies beside the key folder,
            # where no key backup looks.
            r = karvo_in(env, "backup", "restore", "n1-keys-20261215-101500", sandbox=sandboxed_as_root(),
                         extra={"LD_PRELOAD": SHIM, "KARVO_KILL_PROGRAM": "karvo", "KARVO_KILL_AT": "2"})
            self.assertEqual(r.status, -signal.SIGKILL, r.describe())
            self.assertEqual(os.listdir(os.path.join(node, "keys")), ["validator.key"])
            self.assertEqual(len([n for n in os.listdir(node) if n.startswith(".karvo-restore-")]), 1)


# --- starved -------------------------------------------------------------------------------------

class FullDiskEnv(Env):
    """An Env whose commands, once `fill` is set to (folder as the command sees it, bytes left
    free), run with that folder full (tests/tools/full_disk.sh)."""

    fill = None

    def run_command(self, argv, **kwargs):
        if self.fill is not None:
            folder, free = self.fill
            argv = [FULL_DISK, folder, str(free), "--", *argv]
        return super().run_command(argv, **kwargs)


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def in_place_writer(name, old, *args):
    """nobody's run over root's 0666 shared/node.toml, which no new file of nobody's may stand in
    for: written in place. `old` ends on a page (a tmpfs gives room by pages) and the new text is
    longer, so that it needs a page the full folder has not got."""

    def prepare(env):
        for d in (env.root, env.home):
            os.chmod(d, 0o755)  # nobody passes through
        env.write("shared/node.toml", old, mode=0o666)

    return Writer(
        name, "karvo", prepare,
        lambda env, extra: env.run_command([*AS_NOBODY, KARVO, *args], env={"NO_COLOR": "1", **(extra or {})},
                                           cwd=os.path.join(env.home, "shared")),
        lambda env: [os.path.join(env.home, "shared", "node.toml")])


def pages_of(text, pages):
    """`text` and a key whose value ends it on the `pages`th page (a rewrite keeps no comment)."""
    return text + 'zz = "' + "x" * (4096 * pages - len(text) - 8) + '"\n'


IN_PLACE_WRITERS = [
    in_place_writer("profile applied in place", pages_of("".join(f"key_{i:03} = {i}\n" for i in range(800)), 4),
                    "cfg", "profile", "apply", "client", "node.toml"),
    # A node name of 4000 letters takes the rendered text past the old file's one page.
    in_place_writer("template rendered in place", pages_of("", 1), "cfg", "template", "render", "node-basic",
                    "--var", "node_name=n" + "x" * 4000, "-o", "node.toml"),
]

# Which folder each writer finds full (as karvo sees it, and where the test looks at it), and how
# much room is left: none for the small files, some for an archive, so that a part of it is written.
FULL = {
    "profile applied in place": (lambda env: os.path.join(env.home, "shared"), 0),
    "template rendered in place": (lambda env: os.path.join(env.home, "shared"), 0),
    "ha.toml": (lambda env: karvo_dir(env), 0),
    "fleet.toml": (lambda env: karvo_dir(env), 0),
    "config.toml": (lambda env: os.path.join(env.home, ".karvo"), 0),
    "runtime configuration": (lambda env: env.tmp, 0),
    "keepalived.conf": (lambda env: os.path.join(env.root, "keepalived"), 0),
    "migrated configuration": (lambda env: os.path.join(env.home, "cfg"), 0),
    "rendered configuration": (lambda env: os.path.join(env.home, "out"), 0),
    "configuration with a profile applied": (lambda env: os.path.join(env.home, "out"), 0),
    "certificate and key": (lambda env: os.path.join(karvo_dir(env), "certs"), 0),
    "key backup": ("/var/lib/karvo/key-backups", 4096),
    "backup key pair": (lambda env: os.path.join(env.root, "backup-keys"), 0),
    "backup archive and metadata": (lambda env: os.path.join(env.root, "backups"), 16384),
    "backup schedule units": ("/etc/systemd/system", 4096),
    "self-update": (lambda env: os.path.join(env.root, "bin"), 0),
    "debug bundle": (lambda env: env.tmp, 0),
    "dashboard": (lambda env: os.path.join(env.home, "dash"), 0),
    "placeholder keys": (lambda env: os.path.join(env.root, "keys", "dev-val"), 0),
    "installed binaries": (INSTALL_BIN, 0),
    "binaries built from source": (INSTALL_BIN, 0),
    "setup": (lambda env: os.path.join(env.home, ".karvo"), 0),
}


class FullDisk(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_every_writer_on_a_full_disk(self):
        for writer in WRITERS + IN_PLACE_WRITERS:
            with self.subTest(writer=writer.name):
                self.starve(writer)

    def starve(self, writer):
        where, free = FULL[writer.name]
        with FullDiskEnv() as env:
            writer.prepare(env)
            inner = where(env) if callable(where) else where
            host = inner if callable(where) else env.system_path(inner)
            os.makedirs(host, exist_ok=True)
            if writer.name == "key backup":
                os.chmod(host, 0o700)
            before, tmp_before = tree(host), tree(env.tmp)
            env.fill = (inner, free)
            r = writer.run(env, {})
            env.fill = None
            self.assert_status(r, 1)
            self.assertIn(NO_SPACE, r.stderr, r.describe())
            self.assertRegex(r.stderr, r"(^|\n)(Error|ERROR): ", r.describe())
            # The old files as they were, and nothing new: no temporary file, no part of an archive.
            self.assertEqual(tree(host), before)
            self.assertEqual(tree(env.tmp), tmp_before)
            # With room again, the same run does its job.
            self.assert_status(writer.after(env) if writer.after else writer.run(env, {}), 0)
