"""`karvo keys`: the key files of the nodes in config.toml (in a scratch HOME), with an `ossinet`
stand-in set per test (the fake body, recording its exact argv) or none on the PATH at all."""

import concurrent.futures
import contextlib
import ctypes
import os
import re
import shutil
import stat
import struct
import time

from harness import FAKE_BIN, FAKES, KARVO, MOUNTS_SH, TESTS, KarvoTestCase, sandboxed_as_root
import kernel_links
from test_setup import FIXED_CLOCK, Wizard

FULL_DISK = os.path.join(TESTS, "tools", "full_disk.sh")

NODES = [("val-1", "validator", "testnet"), ("cli-1", "client", "testnet"), ("dev-val", "validator", "dev"),
         ("dev-cli", "client", "dev")]

# ossinet as the node software has it: `account new` writes the three account files,
# `validator keygen` the file it is given.
OSSINET = r"""#!/bin/bash
case "$1 $2" in
    "account --help") echo "Usage: ossinet account <COMMAND>" ;;
    "account new") printf 'APrivateKey1zkp\n' >"$4/private.key"; printf 'pub\n' >"$4/public.key"
                   printf 'aleo1abc\n' >"$4/address" ;;
    "validator keygen") printf 'validator\n' >"$4" ;;
    *) echo "unexpected: $*" >&2; exit 64 ;;
esac
"""

# The same, whose `account new` says it has begun (a file "started" in $SIGNAL) and then waits for
# the test to let it go (a line in the FIFO $SIGNAL/release): a run that lasts as long as the test
# needs.
OSSINET_HELD = r"""#!/bin/bash
case "$1 $2" in
    "account --help") echo "Usage: ossinet account <COMMAND>" ;;
    "account new") : >"$SIGNAL/started"; read -r _ <"$SIGNAL/release"
                   printf 'first private\n' >"$4/private.key"; printf 'first public\n' >"$4/public.key"
                   printf 'first address\n' >"$4/address" ;;
    "validator keygen") printf 'first validator\n' >"$4" ;;
    *) echo "unexpected: $*" >&2; exit 64 ;;
esac
"""


def validator_node(env, keys, handler=OSSINET):
    """config.toml of one validator, val-1, whose keys folder is `keys` as written there, and the
    ossinet stand-in (answered by `handler`) in a folder of its own; returns the PATH that finds it."""
    env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\n\n[[nodes.instances]]\n'
              'id = "val-1"\nrole = "validator"\nnetwork = "testnet"\nenabled = true\nextra_args = []\n\n'
              f'[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{keys}"\n')
    bin_dir = os.path.join(env.root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "ossinet"), "w") as f:
        f.write(f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" ossinet "$@"\n')
    os.chmod(os.path.join(bin_dir, "ossinet"), 0o755)
    env.handler("ossinet", handler)
    return f"{bin_dir}:{FAKE_BIN}:/usr/bin:/bin"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def renamed_into(folder, run):
    """Runs `run` and returns its result and the names renamed into `folder` meanwhile, in the order
    the kernel saw them (inotify's IN_MOVED_TO, read once the run has ended)."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, os.fsencode(folder), 0x80) < 0:  # IN_MOVED_TO
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        result = run()
        data = b""
        while True:
            try:
                data += os.read(fd, 65536)
            except BlockingIOError:
                break
    finally:
        os.close(fd)
    names = []
    while data:
        _, _, _, length = struct.unpack_from("iIII", data)
        names.append(os.fsdecode(data[16:16 + length].rstrip(b"\0")))
        data = data[16 + length:]
    return result, names


class KeysCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.keys = {node: os.path.join(self.env.root, "keys", node) for node, _, _ in NODES}
        doc = '[general]\nversion = "0.1.0"\n\n[components]\n'
        for node, role, network in NODES:
            doc += (f'\n[[nodes.instances]]\nid = "{node}"\nrole = "{role}"\nnetwork = "{network}"\nenabled = true\n'
                    f'extra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{self.keys[node]}"\n')
        self.env.write(".karvo/config.toml", doc)
        # The stand-in goes in a folder of its own, in front of the fakes, when a test asks for it.
        self.bin = os.path.join(self.env.root, "bin")
        os.makedirs(self.bin)

    def ossinet(self, handler=None):
        """Puts the ossinet stand-in on the PATH; its answers come from Env.answer or `handler`."""
        path = os.path.join(self.bin, "ossinet")
        with open(path, "w") as f:
            f.write(f'#!/bin/bash\nsource "{FAKES}/lib/fake.sh" ossinet "$@"\n')
        os.chmod(path, 0o755)
        if handler:
            self.env.handler("ossinet", handler)

    def command(self, argv, **kwargs):
        """A command of the suite's that runs karvo: as root in the sandbox, where the lock of a keys
        folder, under /run/karvo-keys, is the sandbox's own."""
        return self.env.run_command(argv, sandbox=sandboxed_as_root(), **kwargs)

    def keys_run(self, *args, umask=None):
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"}
        if umask is None:
            return self.command([KARVO, "keys", *args], env=env)
        return self.command(["/bin/sh", "-c", f'umask {umask:03o}; exec "$0" "$@"', KARVO, "keys", *args], env=env)

    def assert_private_output(self, path, keys):
        """ossinet's output folder: a private one of the run, not the keys folder, gone after it."""
        self.assertNotEqual(os.path.realpath(path), os.path.realpath(keys))
        self.assertFalse(os.path.realpath(path).startswith(os.path.realpath(keys) + "/"), path)
        self.assertFalse(os.path.exists(path), path)

    def node_folder(self, node):
        """The node's keys folder as setup makes it for the service user: 65534's, 0700."""
        os.makedirs(self.keys[node], exist_ok=True)
        os.chmod(self.keys[node], 0o700)
        os.chown(self.keys[node], NOBODY, NOBODY)
        return self.keys[node]

    def assert_nodes(self, folder, names):
        """`folder` holds `names`, each the node user's, the secrets 0600."""
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
        for name in names:
            path = os.path.join(folder, name)
            self.assertEqual(owner(path), (NOBODY, NOBODY), path)
            if name.endswith(".key") and name != "public.key":
                self.assertEqual(mode(path), 0o600, path)

    @contextlib.contextmanager
    def generate_held(self, node, env, signal):
        """`keys generate NODE` under way for the body, held at its ossinet (which makes a file
        "started" in `signal`, then waits for a line in the FIFO `signal`/release); let go after
        the body, its Result in the list given to the body."""
        done = []
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            first = pool.submit(self.command, [KARVO, "keys", "generate", node], env=env)
            # It holds the folder once its ossinet has begun.
            while not os.path.exists(os.path.join(signal, "started")) and not first.done():
                time.sleep(0.01)
            self.assertFalse(first.done(), first.result().describe() if first.done() else "")
            try:
                yield done
            finally:
                # Let it go: the FIFO held open for writing until it has ended.
                release = os.open(os.path.join(signal, "release"), os.O_RDWR)
                try:
                    os.write(release, b"go\n")
                    done.append(first.result())
                finally:
                    os.close(release)

    def put(self, node, name, content=b"x", file_mode=0o600):
        os.makedirs(self.keys[node], exist_ok=True)
        path = os.path.join(self.keys[node], name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, file_mode)
        return path


class Loading(KeysCase):
    def test_header_first_then_the_configuration(self):
        os.remove(os.path.join(self.env.home, ".karvo", "config.toml"))
        r = self.keys_run("list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "\n=== Key Status ===\n\n  • Nodes: No nodes configured. Run 'karvo setup' first.\n")
        for args, title in [(["generate", "x"], "Generation"), (["import", "x", "/tmp"], "Import"),
                            (["export", "x", "out"], "Export")]:
            r = self.keys_run(*args)
            self.assert_status(r, 1)
            self.assertEqual(r.stdout, f"\n=== Key {title} ===\n\n")
            self.assertEqual(r.stderr, "Error: Configuration error: Node 'x' not found\n")

        self.env.write(".karvo/config.toml", "[general\n")
        r = self.keys_run("list")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "\n=== Key Status ===\n\n")
        self.assertTrue(r.stderr.startswith("Error: Failed to load configuration\n\nCaused by:\n    0: TOML parse error: "),
                        r.stderr)

    def test_ids_are_matched_exactly(self):
        r = self.keys_run("export", "VAL-1", "out")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Configuration error: Node 'VAL-1' not found\n")


class Listing(KeysCase):
    def test_every_node_in_file_order(self):
        self.put("val-1", "private.key")
        self.put("val-1", "address", b"  aleo1qqq \xc2\xa0\n")
        self.put("cli-1", "address", b"\xff\xfe")
        self.put("cli-1", "public.key")
        os.makedirs(os.path.join(self.keys["dev-val"], "validator.key"))  # a directory counts as present
        os.symlink(self.put("dev-cli", "real", b"k"), os.path.join(self.keys["dev-cli"], "private.key"))
        os.symlink("nowhere", os.path.join(self.keys["dev-cli"], "address"))
        r = self.keys_run("list")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"""
=== Key Status ===


  Node: val-1
  Role: Validator
  Path: {self.keys['val-1']}
  ✓ Private key: Present
  ⚠ Public key: Missing
  ✓ Address: aleo1qqq
  ⚠ Validator key: Missing

  Node: cli-1
  Role: Client
  Path: {self.keys['cli-1']}
  ✗ Private key: Missing
  ✓ Public key: Present
  ✓ Address: Present
  ⚠ Keys need to be generated or imported

  Node: dev-val
  Role: Validator
  Path: {self.keys['dev-val']}
  ✗ Private key: Missing
  ⚠ Public key: Missing
  ✗ Address: Missing
  ✓ Validator key: Present
  ⚠ Keys need to be generated or imported

  Node: dev-cli
  Role: Client
  Path: {self.keys['dev-cli']}
  ✓ Private key: Present
  ⚠ Public key: Missing
  ✗ Address: Missing
  ⚠ Keys need to be generated or imported
""")


    def test_the_folder_the_node_reads_is_the_one_every_command_uses(self):
        """A runtime file naming another keys folder than config.toml (setup's custom path) says
        where the node reads its keys, and so where every keys command finds them; one that cannot
        be read fails the command, naming it."""
        runtime = self.env.system_path("/etc/karvo/nodes/cli-1.toml")
        os.makedirs(os.path.dirname(runtime))
        reads = os.path.join(self.env.root, "reads")
        with open(runtime, "w") as f:
            f.write(f'[node]\nname = "cli-1"\nkeys_path = "{reads}"\n')
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        for name in ("private.key", "address"):
            with open(os.path.join(source, name), "w") as f:
                f.write(f"{name} of cli-1\n")
        r = self.keys_run("import", "cli-1", source)
        self.assert_status(r, 0)
        self.assertIn(f"  Destination: {reads}\n", r.stdout)
        self.assertEqual(sorted(os.listdir(reads)), ["address", "private.key"])
        self.assertFalse(os.path.exists(self.keys["cli-1"]))
        r = self.keys_run("list")
        self.assert_status(r, 0)
        self.assertIn(f"  Node: cli-1\n  Role: Client\n  Path: {reads}\n  ✓ Private key: Present\n", r.stdout)
        out = os.path.join(self.env.root, "out")
        r = self.keys_run("export", "cli-1", out)
        self.assert_status(r, 0)
        self.assertEqual(sorted(os.listdir(out)), ["address", "private.key"])
        r = self.keys_run("generate", "cli-1")
        self.assert_status(r, 0)
        self.assertIn("Keys already exist, skipping generation", r.stdout)

        with open(runtime, "w") as f:
            f.write("[node\n")
        for args in (["list"], ["generate", "cli-1"], ["import", "cli-1", source], ["export", "cli-1", out]):
            with self.subTest(args[0]):
                r = self.keys_run(*args)
                self.assert_status(r, 1)
                self.assertTrue(r.stderr.startswith("Error: Configuration error: Failed to read "
                                                    "/etc/karvo/nodes/cli-1.toml: "), r.stderr)


class Copying(KeysCase):
    def test_export_copies_for_the_owner_only(self):
        r = self.keys_run("export", "val-1", "out")
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: Key management error: Keys path does not exist: {self.keys['val-1']}\n")
        self.assertTrue(r.stdout.endswith("  → Exporting keys...\n"), r.stdout)

        os.makedirs(self.keys["val-1"])
        r = self.keys_run("export", "val-1", "empty")
        self.assert_status(r, 0)
        self.assertIn("  ✓ Exported 0 key file(s) to empty\n", r.stdout)

        self.put("val-1", "private.key", b"secret", 0o644)
        self.put("val-1", "address", b"addr", 0o644)
        self.put("val-1", "validator.key", b"v", 0o400)
        for umask in (0o022, 0o077):
            out = os.path.join(self.env.root, f"out-{umask:o}", "deep")
            r = self.keys_run("export", "val-1", out, umask=umask)
            self.assert_status(r, 0)
            self.assertEqual(r.stdout, f"""
=== Key Export ===

  → Exporting keys...
  ✓ Exported 3 key file(s) to {out}
  ✓ Keys exported from node 'val-1'
  Exported to: {out}
""")
            self.assertEqual(sorted(os.listdir(out)), ["address", "private.key", "validator.key"])
            self.assertEqual([mode(os.path.join(out, n)) for n in ("private.key", "address", "validator.key")],
                             [0o600, 0o600, 0o400])
            self.assertEqual((mode(out), mode(os.path.dirname(out))), (0o700, 0o700))

    def test_private_key_goes_in_last(self):
        """Whatever the order of the files, private.key takes its name last: a private key in
        place says its account is whole."""
        for name in ("private.key", "public.key", "address", "validator.key"):
            self.put("val-1", name, name.encode())
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        copy = os.path.join(self.env.root, "copy")  # an operator's copy: no node's folder
        shutil.copytree(self.keys["val-1"], copy)
        for args, folder in ((["export", "val-1", out], out), (["import", "cli-1", copy], None)):
            with self.subTest(args[0]):
                folder = folder or self.keys["cli-1"]
                os.makedirs(folder, exist_ok=True)
                r, names = renamed_into(folder, lambda: self.keys_run(*args))
                self.assert_status(r, 0)
                self.assertEqual(sorted(names), sorted(os.listdir(self.keys["val-1"])))
                self.assertEqual(names[-1], "private.key")

    def test_import_replaces_links_and_reads_before_it_writes(self):
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        r = self.keys_run("import", "cli-1", source)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, "Error: Key management error: No valid key files found in source directory\n")
        self.assertFalse(os.path.exists(self.keys["cli-1"]))  # nothing to copy: nothing made

        r = self.keys_run("import", "cli-1", os.path.join(self.env.root, "absent"))
        self.assertEqual(r.stderr, f"Error: Key management error: Source path does not exist: "
                                   f"{os.path.join(self.env.root, 'absent')}\n")
        r = self.keys_run("import", "cli-1", os.path.join(self.env.home, ".karvo", "config.toml"))
        self.assertEqual(r.stderr, "Error: Key management error: No valid key files found in source directory\n")

        with open(os.path.join(source, "private.key"), "wb") as f:
            f.write(b"imported")
        os.chmod(os.path.join(source, "private.key"), 0o640)
        os.makedirs(self.keys["cli-1"])
        victim = os.path.join(self.env.root, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        os.symlink(victim, os.path.join(self.keys["cli-1"], "private.key"))
        r = self.keys_run("import", "cli-1", source, umask=0o022)
        self.assert_status(r, 0)
        # The link it replaced is kept as the link, never followed.
        kept = [n for n in os.listdir(self.keys["cli-1"]) if n != "private.key"]
        self.assertEqual(len(kept), 1, kept)
        self.assertRegex(kept[0], r"\Aprivate\.key\.replaced-\d{8}T\d{6}Z\Z")
        self.assertEqual(os.readlink(os.path.join(self.keys["cli-1"], kept[0])), victim)
        self.assertEqual(r.stdout, f"""
=== Key Import ===

  → Importing keys...
  ⚠ Kept the key it replaced: {self.keys['cli-1']}/{kept[0]}
  ✓ Imported 1 key file(s)
  ✓ Keys imported for node 'cli-1'
  Destination: {self.keys['cli-1']}
""")
        target = os.path.join(self.keys["cli-1"], "private.key")
        self.assertFalse(os.path.islink(target))
        self.assertEqual((read(target), mode(target)), (b"imported", 0o600))
        self.assertEqual(read(victim), b"untouched")

        # From the keys folder itself: every file is read whole before it is replaced, and the same
        # bytes keep nothing.
        r = self.keys_run("import", "cli-1", self.keys["cli-1"])
        self.assert_status(r, 0)
        self.assertEqual(read(target), b"imported")
        self.assertNotIn("Kept", r.stdout)
        self.assertEqual(sorted(os.listdir(self.keys["cli-1"])), sorted(["private.key", kept[0]]))


    def test_a_key_bound_over_its_name_is_refused_before_any_is_copied(self):
        """A key is replaced whole, never written in place: one bound over its name (a container's
        layout) refuses the import before the first copy, whichever of the set it is. A keys folder
        bound elsewhere holds its keys at names of their own, and is imported into as any."""
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        names = ("address", "private.key", "public.key")
        for name in names:
            with open(os.path.join(source, name), "wb") as f:
                f.write(b"new " + name.encode())
            self.put("cli-1", name, b"old " + name.encode())
        held = os.path.join(self.env.root, "held")
        real = os.path.join(self.env.root, "real-keys")
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"}
        for bound in ("address", "private.key", None):
            with self.subTest(bound=bound):
                shutil.rmtree(real, ignore_errors=True)
                shutil.copytree(self.keys["cli-1"], real)
                with open(held, "wb") as f:
                    f.write(b"held")
                binds = ["--bind", held, os.path.join(self.keys["cli-1"], bound)] if bound else \
                    ["--bind", real, self.keys["cli-1"]]
                r = self.command([MOUNTS_SH, *binds, "--", KARVO, "keys", "import", "cli-1", source], env=env)
                written = {n: read(os.path.join(real if bound is None else self.keys["cli-1"], n)) for n in names}
                if bound is None:
                    self.assert_status(r, 0)
                    self.assertEqual(written, {n: b"new " + n.encode() for n in names})
                    continue
                self.assert_status(r, 1)
                refusal = f"{self.keys['cli-1']}/{bound} is a mount point; karvo replaces this file whole"
                self.assertTrue(r.stderr.endswith(f"{refusal}\n\nCaused by:\n    {refusal}\n"), r.stderr)
                self.assertEqual(written, {n: b"old " + n.encode() for n in names})
                self.assertEqual(read(held), b"held")
                self.assertEqual(sorted(os.listdir(self.keys["cli-1"])), sorted(names))


    def test_a_set_goes_in_whole_or_not_at_all(self):
        """Generate, import and export change a folder's set as one: a name that a rename cannot
        replace (a key bound over it, a folder there) refuses the whole set, naming that name,
        before any file is in place, and leaves no temporary; beside it the same runs on the
        plain folder put every file in."""
        self.ossinet(OSSINET)
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"}
        source = os.path.join(self.env.root, "source")
        out = os.path.join(self.env.root, "out")
        held = os.path.join(self.env.root, "held")
        account = ("address", "private.key", "public.key")
        os.makedirs(source)
        for name in account:
            with open(os.path.join(source, name), "wb") as f:
                f.write(b"new " + name.encode())
        causes = {"bound": "{path} is a mount point; karvo replaces this file whole",
                  "folder": "Is a directory (os error 21)"}
        rows = [
            # row, command, the folder it changes, the files there before, the name in the way, how
            ("generate", ["generate", "val-1"], self.keys["val-1"], (), "public.key", "bound"),
            ("generate", ["generate", "val-1"], self.keys["val-1"], (), "address", "folder"),
            ("import", ["import", "cli-1", source], self.keys["cli-1"], account, "address", "folder"),
            ("import", ["import", "cli-1", source], self.keys["cli-1"], account, "public.key", "bound"),
            ("export", ["export", "cli-1", out], out, account, "public.key", "bound"),
            ("export", ["export", "cli-1", out], out, account, "private.key", "folder"),
        ]
        for row, args, folder, old, name, how in rows:
            for blocked in (True, False):
                with self.subTest(row, name=name, how=how, blocked=blocked):
                    for d in (self.keys["val-1"], self.keys["cli-1"], out):
                        shutil.rmtree(d, ignore_errors=True)
                    for n in account:
                        self.put("cli-1", n, b"new " + n.encode())  # what export copies out
                    os.makedirs(folder, exist_ok=True)
                    if folder != self.keys["cli-1"]:
                        for n in os.listdir(folder):
                            os.remove(os.path.join(folder, n))
                    for n in old:
                        with open(os.path.join(folder, n), "wb") as f:
                            f.write(b"old " + n.encode())
                    with open(held, "wb") as f:
                        f.write(b"held")
                    prefix = []
                    if blocked and how == "folder":
                        if os.path.lexists(os.path.join(folder, name)):
                            os.remove(os.path.join(folder, name))
                        os.makedirs(os.path.join(folder, name, "inside"))
                    elif blocked:
                        if not os.path.exists(os.path.join(folder, name)):
                            with open(os.path.join(folder, name), "wb") as f:
                                f.write(b"old " + name.encode())
                        prefix = [MOUNTS_SH, "--bind", held, os.path.join(folder, name), "--"]
                    before = {n: read(os.path.join(folder, n)) for n in os.listdir(folder)
                              if os.path.isfile(os.path.join(folder, n))}
                    r = self.command([*prefix, KARVO, "keys", *args], env=env)
                    if not blocked:
                        self.assert_status(r, 0)
                        self.assertTrue(set(account) <= set(os.listdir(folder)), os.listdir(folder))
                        continue
                    self.assert_status(r, 1)
                    path = os.path.join(folder, name)
                    cause = causes[how].format(path=path)
                    self.assertEqual(r.stderr, f"Error: Failed to write {path}: IO error: {cause}\n\n"
                                               f"Caused by:\n    {cause}\n")
                    after = {n: read(os.path.join(folder, n)) for n in os.listdir(folder)
                             if os.path.isfile(os.path.join(folder, n))}
                    self.assertEqual(after, before)
                    self.assertEqual(sorted(os.listdir(folder)), sorted({*before, name}))
                    self.assertEqual(read(held), b"held")


class Generation(KeysCase):
    def test_existing_keys_stop_everything(self):
        # A client's private key, a validator's with its validator key.
        self.put("cli-1", "private.key")
        self.put("val-1", "private.key")
        self.put("val-1", "validator.key")
        self.ossinet()
        for node, files in (("cli-1", ["private.key"]), ("val-1", ["private.key", "validator.key"])):
            r = self.keys_run("generate", node)
            self.assert_status(r, 0)
            self.assertEqual(r.stdout, "\n=== Key Generation ===\n\n  → Generating cryptographic keys...\n"
                                       "  ⚠ Keys already exist, skipping generation\n"
                                       "  • Keys: Keys already exist for this node\n")
            self.assertEqual(sorted(os.listdir(self.keys[node])), files)
        self.assertEqual(self.env.calls("ossinet"), [])

    def test_only_what_is_missing_is_made(self):
        """The account is made where private.key is missing, a validator's key where validator.key
        is: one in place (a staked key, a file bound over its name, root's link to one) is never made
        again and stays byte for byte, and the account step neither probes for it nor judges it. A
        dangling link of the node's user stands for no key: replaced by the new one, and kept; its
        link to a file is the key the node reads, and stays. The same with placeholders on a
        development node."""
        held = os.path.join(self.env.root, "held")
        staked = os.path.join(self.env.root, "staked")
        help_, new, keygen = ["account", "--help"], ["account", "new"], ["validator", "keygen"]
        rows = [
            # row, what stands there first, ossinet's calls, whether validator.key stays as it was
            ("neither", {}, [help_, new, help_, keygen], False),
            ("a lone validator.key", {"validator.key": b"STAKED\n"}, [help_, new], True),
            ("a file bound over validator.key", {"validator.key": b"STAKED\n", "bound": True}, [help_, new], True),
            ("65534's dangling link", {"validator.key": ("nowhere", NOBODY)}, [help_, new, help_, keygen], False),
            ("65534's link to a file", {"validator.key": (staked, NOBODY)}, [help_, new], True),
            ("root's link", {"validator.key": (staked, 0)}, [help_, new], True),
            ("private.key only", {"private.key": b"mine\n"}, [help_, keygen], False),
            ("both", {"private.key": b"mine\n", "validator.key": b"STAKED\n"}, [], True),
        ]

        def standing(d):
            out = {}
            for n in os.listdir(d):
                p = os.path.join(d, n)
                out[n] = ("link", os.readlink(p)) if os.path.islink(p) else read(p)
            return out

        for row, layout, calls, stays in rows:
            for placeholders in (False, True):
                with self.subTest(row, placeholders=placeholders):
                    node = "dev-val" if placeholders else "val-1"
                    d = self.keys[node]
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                    with open(staked, "wb") as f:
                        f.write(b"STAKED\n")
                    with open(held, "wb") as f:
                        f.write(b"held")
                    for name, what in layout.items():
                        if isinstance(what, tuple):
                            os.symlink(what[0], os.path.join(d, name))
                            os.lchown(os.path.join(d, name), what[1], what[1])
                        elif name != "bound":
                            self.put(node, name, what)
                    before = standing(d)
                    if placeholders:
                        if os.path.exists(os.path.join(self.bin, "ossinet")):
                            os.remove(os.path.join(self.bin, "ossinet"))
                    else:
                        self.ossinet(OSSINET)
                    self.env.clear_calls()
                    prefix = [MOUNTS_SH, "--bind", held, os.path.join(d, "validator.key"), "--"] \
                        if "bound" in layout else []
                    r = self.command([*prefix, KARVO, "keys", "generate", node],
                                     env={"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"})
                    self.assert_status(r, 0)
                    after = standing(d)
                    for name in layout:
                        if name == "private.key" or (name == "validator.key" and stays):
                            self.assertEqual(after[name], before[name], name)
                    self.assertEqual(read(held), b"held")
                    self.assertEqual(read(staked), b"STAKED\n")
                    self.assertFalse(os.path.lexists(os.path.join(self.env.root, "nowhere")))
                    made = {"private.key", "validator.key"} | ({"public.key", "address"} if "private.key" not in layout else set())
                    self.assertEqual({n for n in after if ".replaced-" not in n}, made)
                    alone = stays and "private.key" not in layout
                    self.assertEqual("  • Keys: Validator key already exists for this node\n" in r.stdout, alone,
                                     r.stdout)
                    kept = sorted(n for n in after if ".replaced-" in n)
                    if isinstance(layout.get("validator.key"), tuple) and not stays:
                        self.assertEqual([after[n] for n in kept], [("link", "nowhere")])
                    else:
                        self.assertEqual(kept, [])
                    if placeholders:
                        self.assertEqual("Placeholder validator key generated" in r.stdout, not stays, r.stdout)
                        if not stays:
                            self.assertEqual(after["validator.key"], b"PLACEHOLDER_VALIDATOR_KEY\n")
                        continue
                    self.assertEqual([c[1:3] for c in self.env.calls("ossinet")], calls)
                    if not stays:
                        self.assertEqual(after["validator.key"], b"validator\n")

    def test_with_ossinet(self):
        self.ossinet(OSSINET)
        r = self.keys_run("generate", "val-1")
        self.assert_status(r, 0)
        d = self.keys["val-1"]
        calls = self.env.calls("ossinet")
        self.assertEqual([c[:4] for c in calls], [["ossinet", "account", "--help"], ["ossinet", "account", "new", "--output"],
                                                   ["ossinet", "account", "--help"],
                                                   ["ossinet", "validator", "keygen", "--output"]])
        self.assert_private_output(calls[1][4], d)
        self.assertEqual(os.path.basename(calls[3][4]), "validator.key")
        self.assert_private_output(os.path.dirname(calls[3][4]), d)
        self.assertEqual(r.stdout, f"""
=== Key Generation ===

  → Generating cryptographic keys...
  ✓ Keys generated successfully
  ⚠ IMPORTANT: Back up your keys! They cannot be recovered if lost.
  ✓ Keys generated for node 'val-1'
  ⚠ IMPORTANT: Back up your keys immediately!
  Location: {d}
""")
        self.assertEqual(sorted(os.listdir(d)), ["address", "private.key", "public.key", "validator.key"])

        self.env.clear_calls()
        r = self.keys_run("generate", "cli-1")
        self.assert_status(r, 0)
        self.assertEqual([c[:4] for c in self.env.calls("ossinet")], [
            ["ossinet", "account", "--help"], ["ossinet", "account", "new", "--output"]])
        self.assertEqual(sorted(os.listdir(self.keys["cli-1"])), ["address", "private.key", "public.key"])

    def test_failures_of_ossinet_end_with_its_standard_error(self):
        self.ossinet()
        self.env.answer("ossinet", call=2, stderr="Error: disk full\n", status=1)
        r = self.keys_run("generate", "val-1")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "\n=== Key Generation ===\n\n  → Generating cryptographic keys...\n")
        self.assertEqual(r.stderr, "Error: Key management error: Key generation failed: Error: disk full\n\n")
        self.assertEqual(mode(self.keys["val-1"]), 0o700)

        self.env.clear_calls()
        self.env.answer("ossinet", call=2, status=0)
        self.env.answer("ossinet", call=4, stderr="no entropy\n", status=3)
        r = self.keys_run("generate", "val-1")
        self.assertEqual(r.stderr, "Error: Key management error: Validator key generation failed: no entropy\n\n")

    def test_a_validator_key_that_failed_is_made_by_the_next_run(self):
        self.ossinet(OSSINET)
        self.env.answer("ossinet", call=4, stderr="no entropy\n", status=3)
        d = self.keys["val-1"]
        r = self.keys_run("generate", "val-1")
        self.assertEqual((r.status, r.stderr), (1, "Error: Key management error: Validator key generation failed: "
                                                   "no entropy\n\n"))
        account = {n: read(os.path.join(d, n)) for n in ("private.key", "public.key", "address")}
        self.assertNotIn("validator.key", os.listdir(d))
        self.assertIn("  ✓ Address: aleo1abc\n  ⚠ Validator key: Missing\n\n  Node: cli-1", self.keys_run("list").stdout)

        self.env.clear_calls()
        r = self.keys_run("generate", "val-1")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"""
=== Key Generation ===

  → Generating cryptographic keys...
  • Keys: Account keys already exist for this node
  ✓ Keys generated successfully
  ⚠ IMPORTANT: Back up your keys! They cannot be recovered if lost.
  ✓ Keys generated for node 'val-1'
  ⚠ IMPORTANT: Back up your keys immediately!
  Location: {d}
""")
        self.assertEqual([c[:4] for c in self.env.calls("ossinet")], [
            ["ossinet", "account", "--help"], ["ossinet", "validator", "keygen", "--output"]])
        self.assertEqual({n: read(os.path.join(d, n)) for n in account}, account)
        self.assertEqual(read(os.path.join(d, "validator.key")), b"validator\n")
        self.assertIn("  ✓ Address: aleo1abc\n  ✓ Validator key: Present\n\n  Node: cli-1", self.keys_run("list").stdout)

    def test_placeholders_only_on_a_development_node(self):
        # No ossinet at all, ossinet without accounts (its exit status is not enough), and a failing one.
        probes = [None, ("error: unrecognized subcommand 'account'\n", 2), ("unknown command\n", 0)]
        for probe in probes:
            with self.subTest(probe=probe):
                for node in self.keys.values():
                    if os.path.isdir(node):
                        for name in os.listdir(node):
                            os.remove(os.path.join(node, name))
                if probe:
                    self.ossinet()
                    self.env.answer("ossinet", stderr=probe[0], status=probe[1])
                for node in ("val-1", "cli-1"):
                    r = self.keys_run("generate", node)
                    self.assert_status(r, 1)
                    self.assertEqual(r.stderr, "Error: Key management error: ossinet cannot create accounts; "
                                               "install the node software first\n")
                    self.assertEqual(os.listdir(self.keys[node]), [])

                for umask in (0o022, 0o077):
                    for name in os.listdir(self.keys["dev-val"]) if os.path.isdir(self.keys["dev-val"]) else []:
                        os.remove(os.path.join(self.keys["dev-val"], name))
                    r = self.keys_run("generate", "dev-val", umask=umask)
                    self.assert_status(r, 0)
                    d = self.keys["dev-val"]
                    self.assertEqual(r.stdout, f"""
=== Key Generation ===

  → Generating cryptographic keys...
  • Note: Generating placeholder keys (Ossinet not installed)
  • Note: Placeholder validator key generated (dev mode)
  ⚠ Placeholder keys written for node 'dev-val': not usable keys (development only)
  Location: {d}
""")
                    texts = {n: read(os.path.join(d, n)) for n in os.listdir(d)}
                    private = re.fullmatch(rb"(PLACEHOLDER\w{12})([0-9a-f]{32})\n", texts["private.key"])
                    public = re.fullmatch(rb"(PLACEHOLDER\w{5})([0-9a-f]{48})\n", texts["public.key"])
                    address = re.fullmatch(rb"(PLACEHOLDER\w{3})([0-9a-f]{48})\n", texts["address"])
                    self.assertTrue(private and public and address, texts)
                    self.assertEqual(int(private[2], 16), int(public[2], 16))
                    self.assertEqual(int(private[2], 16), int(address[2], 16))
                    self.assertTrue(re.fullmatch(rb"PLACEHOLDER[A-Z_]{14}\n", texts["validator.key"]), texts)
                    self.assertEqual(mode(os.path.join(d, "private.key")), 0o600)
                    self.assertEqual(mode(os.path.join(d, "validator.key")), 0o600)
                    self.assertEqual(mode(os.path.join(d, "address")), 0o666 & ~umask)

                r = self.keys_run("generate", "dev-cli")
                self.assert_status(r, 0)
                self.assertEqual(sorted(os.listdir(self.keys["dev-cli"])), ["address", "private.key", "public.key"])

    def test_a_link_at_a_missing_private_key_is_not_followed(self):
        os.makedirs(self.keys["dev-cli"])
        victim = os.path.join(self.env.root, "victim")
        link = os.path.join(self.keys["dev-cli"], "private.key")
        os.symlink(victim, link)  # dangling: the key counts as missing
        # Replaced by the placeholder, and kept, as a copy of ossinet's file replaces and keeps it.
        r = self.keys_run("generate", "dev-cli")
        self.assert_status(r, 0)
        self.assertFalse(os.path.islink(link))
        self.assertTrue(read(link).startswith(b"PLACEHOLDER_PRIVATE_KEY"), read(link))
        self.assertFalse(os.path.exists(victim))
        (kept,) = [n for n in os.listdir(self.keys["dev-cli"]) if ".replaced-" in n]
        self.assertEqual(os.readlink(os.path.join(self.keys["dev-cli"], kept)), victim)
        self.assertIn(f"  ⚠ Kept the key it replaced: {self.keys['dev-cli']}/{kept}\n", r.stdout)
        self.assertEqual(sorted(os.listdir(self.keys["dev-cli"])), ["address", "private.key", kept, "public.key"])
        # Anything else there is someone's file, which no placeholder overwrites.
        os.remove(link)
        r = self.keys_run("generate", "dev-cli")
        self.assert_status(r, 1)
        public = os.path.join(self.keys["dev-cli"], "public.key")
        self.assertTrue(r.stderr.startswith(f"Error: IO error: {public}: File exists (os error 17)\n"), r.stderr)
        self.assertEqual(sorted(os.listdir(self.keys["dev-cli"])), ["address", kept, "public.key"])


NOBODY = 65534

# ossinet as above that also reports the mode of the folder it writes in, and, asked to, plants a
# link of the node's user in the keys folder while it runs.
OSSINET_SPY = r"""#!/bin/bash
case "$1 $2" in
    "account --help") echo "Usage: ossinet account <COMMAND>" ;;
    "account new") stat -c %a "$4" >"$SPY/mode"
                   if [ -n "$PLANT" ]; then ln -s "$PLANT" "$KEYS/public.key"; chown -h 65534:65534 "$KEYS/public.key"; fi
                   printf 'APrivateKey1zkp\n' >"$4/private.key"; printf 'pub\n' >"$4/public.key"
                   printf 'aleo1abc\n' >"$4/address" ;;
    "validator keygen") printf 'validator\n' >"$4" ;;
    *) echo "unexpected: $*" >&2; exit 64 ;;
esac
"""


def owner(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


AS_NODE = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


class TwoRuns(KeysCase):
    def test_a_second_run_waits_for_the_first_then_changes_nothing(self):
        """While the first generate's ossinet runs, a second generate, an import and an export of
        the same folder (named through root's link, with a trailing "/") each wait for it, then
        fail with nothing written: the first's set is whole, and no run reported one that is gone.
        Once it has ended, generate finds its keys."""
        d = self.keys["val-1"]
        os.makedirs(d, mode=0o700)
        typed = os.path.join(self.env.root, "keys-link")
        os.symlink(d, typed)
        self.env.write(".karvo/config.toml", self.env.read(".karvo/config.toml").replace(
            f'path = "{d}"', f'path = "{typed}/"'))
        signal = os.path.join(self.env.root, "signal")
        os.makedirs(signal)
        os.mkfifo(os.path.join(signal, "release"))
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        for name in ("private.key", "public.key", "address"):
            with open(os.path.join(source, name), "w") as f:
                f.write(f"imported {name}\n")
        out = os.path.join(self.env.root, "out")
        self.ossinet(OSSINET_HELD)
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin", "SIGNAL": signal}
        seconds = {"generate": ["generate", "val-1"], "import": ["import", "val-1", source],
                   "export": ["export", "val-1", out]}
        with self.generate_held("val-1", env, signal) as first, \
                concurrent.futures.ThreadPoolExecutor(len(seconds)) as pool:
            runs = {row: pool.submit(self.command, [KARVO, "keys", *args], env=env) for row, args in seconds.items()}
            results = {row: run.result() for row, run in runs.items()}
        self.assert_status(first[0], 0)
        for row, r in results.items():
            with self.subTest(row):
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Key management error: {typed}/ is in use by another karvo run "
                                           "(still held after 10 s)\n")
        self.assertEqual({n: read(os.path.join(d, n)) for n in sorted(os.listdir(d))},
                         {"address": b"first address\n", "private.key": b"first private\n",
                          "public.key": b"first public\n", "validator.key": b"first validator\n"})
        self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(signal)), ["release", "started"])

        r = self.command([KARVO, "keys", "generate", "val-1"], env=env)
        self.assert_status(r, 0)
        self.assertIn("Keys already exist, skipping generation", r.stdout)


class NodeOwnedFolders(KeysCase):
    """Keys folders of the node's user (65534, 0700, as setup makes them for the service user),
    which root's `keys` fills for that user and treats as that user's to plant links in."""

    def plant(self, link, target):
        os.symlink(target, link)
        os.lchown(link, NOBODY, NOBODY)

    def assert_node_reads(self, folder, names):
        """The node's user reads each file, the secrets among them, with one cat."""
        paths = [os.path.join(folder, n) for n in names]
        r = self.env.run_command([*AS_NODE, "cat", *paths], cwd="/")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout_bytes, b"".join(read(p) for p in paths))

    def test_what_root_writes_is_the_nodes(self):
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        for name in ("private.key", "address"):
            with open(os.path.join(source, name), "w") as f:
                f.write("k")
        account = ["address", "private.key", "public.key"]
        os.makedirs(os.path.dirname(self.keys["dev-cli"]), exist_ok=True)
        parent = os.path.dirname(self.keys["dev-cli"])
        os.chown(parent, NOBODY, NOBODY)
        os.chmod(self.env.root, 0o711)  # the way to the keys folders, for the node's user
        cases = [("stand-in", "val-1", ["generate", "val-1"], account + ["validator.key"]),
                 ("placeholders", "dev-val", ["generate", "dev-val"], account + ["validator.key"]),
                 ("validator key alone", "val-1", ["generate", "val-1"], account + ["validator.key"]),
                 ("import", "cli-1", ["import", "cli-1", source], ["address", "private.key"]),
                 ("missing folder under the node's parent", "dev-cli", ["generate", "dev-cli"], account)]
        for what, node, args, names in cases:
            with self.subTest(what):
                if node != "dev-cli":
                    self.node_folder(node)
                if what == "stand-in":
                    self.ossinet(OSSINET)
                if what == "placeholders":
                    os.remove(os.path.join(self.bin, "ossinet"))
                if what == "validator key alone":
                    os.remove(os.path.join(self.keys[node], "validator.key"))
                    self.ossinet(OSSINET)
                r = self.keys_run(*args)
                self.assert_status(r, 0)
                self.assert_nodes(self.keys[node], names)
                self.assert_node_reads(self.keys[node], names)
                if what == "validator key alone":
                    os.remove(os.path.join(self.bin, "ossinet"))
        self.assertEqual((owner(self.keys["dev-cli"]), mode(self.keys["dev-cli"])), ((NOBODY, NOBODY), 0o700))

    def test_an_import_keeps_what_it_replaces(self):
        """A node's folder keeps each key an import replaces with other bytes, by a hard link
        <name>.replaced-<stamp> (one stamp for the run), and a private key of other bytes, or one
        where the folder's own was removed, takes the public key and address its source lacks with
        it, set aside under the same stamp: an old backup imported over a newer account lists no
        address that is not its own. The same bytes keep nothing; a link that cannot be made
        refuses the import before any name changes; imports of one second each keep theirs."""
        d = self.node_folder("val-1")
        newer = {"private.key": b"newer private\n", "public.key": b"newer public\n", "address": b"aleo1newer\n",
                 "validator.key": b"STAKED\n"}
        source = os.path.join(self.env.root, "backup")
        rows = [
            # row, the source's files, the names kept, the names set aside, the folder's files removed before
            ("an old backup", {"private.key": b"old private\n", "validator.key": b"old validator\n"},
             ["address", "private.key", "public.key", "validator.key"], ["public.key", "address"], ()),
            ("all four files", {n: b"other " + t for n, t in newer.items()},
             ["address", "private.key", "public.key", "validator.key"], [], ()),
            ("the same private key", {"private.key": newer["private.key"], "validator.key": b"old validator\n"},
             ["validator.key"], [], ()),
            ("the same bytes", dict(newer), [], [], ()),
            ("a private key where the folder's was removed", {"private.key": b"new private\n"},
             ["address", "public.key"], ["public.key", "address"], ("private.key",)),
        ]
        for row, files, kept, aside, removed in rows:
            with self.subTest(row):
                for folder in (d, source):
                    for name in os.listdir(folder) if os.path.isdir(folder) else []:
                        os.remove(os.path.join(folder, name))
                os.makedirs(source, exist_ok=True)
                for name, text in newer.items():
                    if name in removed:
                        continue
                    self.put("val-1", name, text)
                    os.chown(os.path.join(d, name), NOBODY, NOBODY)
                for name, text in files.items():
                    with open(os.path.join(source, name), "wb") as f:
                        f.write(text)
                r = self.keys_run("import", "val-1", source)
                self.assert_status(r, 0)
                stamps = {n.partition(".replaced-")[2] for n in os.listdir(d) if ".replaced-" in n}
                self.assertLessEqual(len(stamps), 1, os.listdir(d))
                stamp = stamps.pop() if stamps else ""
                self.assertRegex(stamp, r"\A(\d{8}T\d{6}Z)?\Z")
                names = {n: files.get(n, newer[n]) for n in newer if n not in aside and (n in files or n not in removed)}
                names.update({f"{n}.replaced-{stamp}": newer[n] for n in kept})
                self.assertEqual({n: read(os.path.join(d, n)) for n in os.listdir(d)}, names)
                self.assert_nodes(d, list(names))
                warnings = "".join(f"  ⚠ Kept the key it replaced: {d}/{n}.replaced-{stamp}\n"
                                   for n in [*(n for n in ("public.key", "address", "validator.key") if n in files),
                                             *aside, "private.key"] if n in kept)
                if aside:
                    warnings += (f"  ⚠ Set aside {', '.join(aside)} of the replaced account: {source} does not "
                                 "hold them\n")
                self.assertIn("  → Importing keys...\n" + warnings + "  ✓ Imported", r.stdout)
                listed = self.keys_run("list").stdout
                self.assertIn(f"  Path: {d}\n  ✓ Private key: Present\n" + (
                    "  ⚠ Public key: Missing\n  ✗ Address: Missing\n" if aside else
                    f"  ✓ Public key: Present\n  ✓ Address: {names['address'].decode().strip()}\n"), listed)

        # A kept name that cannot be made (the file system's limit of links) refuses the set whole.
        before = {n: read(os.path.join(d, n)) for n in os.listdir(d)}
        with open(os.path.join(source, "validator.key"), "wb") as f:
            f.write(b"another validator\n")
        r = self.command(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                          "inject=linkat:error=EMLINK", KARVO, "keys", "import", "val-1", source],
                         env={"PATH": f"{FAKE_BIN}:/usr/bin:/bin"})
        self.assert_status(r, 1)
        cause = "Too many links (os error 31)"
        # The error names the kept copy that could not be made, not the key it was to keep.
        self.assertRegex(r.stderr, rf"\AError: Failed to write {re.escape(d)}/validator\.key\.replaced-\d{{8}}T\d{{6}}Z: "
                                   rf"IO error: {re.escape(cause)}\n\nCaused by:\n    {re.escape(cause)}\n\Z")
        self.assertEqual({n: read(os.path.join(d, n)) for n in os.listdir(d)}, before)

        # Three imports within one second (the clock stopped there): each keeps the key it replaced,
        # by the next name free.
        for folder in (d, source):
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
        self.put("val-1", "validator.key", b"STAKED 0\n")
        now = int(time.time())
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now))
        clock = {"LD_PRELOAD": FIXED_CLOCK, "KARVO_FIXED_CLOCK": str(now), "PATH": f"{FAKE_BIN}:/usr/bin:/bin"}
        for run, kept in ((1, ""), (2, "-2"), (3, "-3")):
            with open(os.path.join(source, "validator.key"), "wb") as f:
                f.write(b"STAKED %d\n" % run)
            r = self.command([KARVO, "keys", "import", "val-1", source], env=clock)
            self.assert_status(r, 0)
            self.assertIn(f"  ⚠ Kept the key it replaced: {d}/validator.key.replaced-{stamp}{kept}\n", r.stdout)
        self.assertEqual({n: read(os.path.join(d, n)) for n in os.listdir(d)},
                         {"validator.key": b"STAKED 3\n", f"validator.key.replaced-{stamp}": b"STAKED 0\n",
                          f"validator.key.replaced-{stamp}-2": b"STAKED 1\n",
                          f"validator.key.replaced-{stamp}-3": b"STAKED 2\n"})

    def test_links_of_the_node_user_are_not_followed(self):
        victims = os.path.join(self.env.root, "victims")
        os.makedirs(victims)
        secret = os.path.join(victims, "shadow")
        with open(secret, "w") as f:
            f.write("root-only-secret\n")
        os.chmod(secret, 0o600)

        # At the missing private.key and validator.key, and one ossinet's user plants as it runs.
        d = self.node_folder("val-1")
        for name in ("private.key", "validator.key"):
            self.plant(os.path.join(d, name), os.path.join(victims, name))
        self.ossinet(OSSINET_SPY)
        spy = os.path.join(self.env.root, "spy")
        os.makedirs(spy)
        r = self.command([KARVO, "keys", "generate", "val-1"], env={
            "PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin", "SPY": spy, "KEYS": d,
            "PLANT": os.path.join(victims, "public.key")})
        self.assert_status(r, 0)
        self.assertEqual(sorted(os.listdir(victims)), ["shadow"])
        # Each link the keys replaced is kept as that user's link, never followed.
        kept = {n.split(".replaced-")[0]: n for n in os.listdir(d) if ".replaced-" in n}
        self.assertEqual(sorted(kept), ["private.key", "public.key", "validator.key"])
        for name, k in kept.items():
            self.assertEqual(os.readlink(os.path.join(d, k)), os.path.join(victims, name))
        self.assert_nodes(d, ["address", "private.key", "public.key", "validator.key", *kept.values()])
        self.assertEqual(read(os.path.join(d, "private.key")), b"APrivateKey1zkp\n")
        self.assertEqual(read(os.path.join(spy, "mode")), b"700\n")

        # At address, naming a root-only file: never printed.
        cli = self.node_folder("cli-1")
        self.plant(os.path.join(cli, "address"), secret)
        r = self.keys_run("list")
        self.assert_status(r, 0)
        self.assertIn(f"  Path: {cli}\n  ✗ Private key: Missing\n  ⚠ Public key: Missing\n  ✓ Address: Present\n", r.stdout)
        self.assertNotIn("root-only-secret", r.stdout + r.stderr)

        # At a key file, naming a root-only file: export copies nothing of it.
        self.plant(os.path.join(cli, "private.key"), secret)
        out = os.path.join(self.env.root, "out")
        r = self.keys_run("export", "cli-1", out)
        self.assert_status(r, 1)
        refusal = f"{cli}/private.key is a symbolic link owned by another user"
        self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
        self.assertFalse(os.path.exists(out))
        self.assertNotIn("root-only-secret", r.stdout)

        # At the keys folder itself: every subcommand refuses it and writes nothing, `list` reads
        # nothing through it; root's own link is followed.
        for name in ("address", "private.key"):
            os.remove(os.path.join(cli, name))
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "private.key"), "w") as f:
            f.write("theirs")
        with open(os.path.join(elsewhere, "address"), "w") as f:
            f.write("root-only-address\n")
        os.chmod(os.path.join(elsewhere, "address"), 0o600)
        os.rmdir(cli)
        self.plant(cli, elsewhere)
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        with open(os.path.join(source, "address"), "w") as f:
            f.write("mine")
        for args in (["import", "cli-1", source], ["export", "cli-1", out], ["generate", "cli-1"]):
            with self.subTest(args=args):
                r = self.keys_run(*args)
                self.assert_status(r, 1)
                refusal = f"{cli} is a symbolic link owned by another user"
                self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
                self.assertEqual(sorted(os.listdir(elsewhere)), ["address", "private.key"])
                self.assertEqual(read(os.path.join(elsewhere, "address")), b"root-only-address\n")
                self.assertFalse(os.path.exists(out))
        r = self.keys_run("list")
        self.assert_status(r, 0)
        self.assertIn(f"  Path: {cli}\n  ✓ Private key: Present\n  ⚠ Public key: Missing\n  ✓ Address: Present\n", r.stdout)
        self.assertNotIn("root-only-address", r.stdout + r.stderr)
        os.lchown(cli, 0, 0)
        r = self.keys_run("export", "cli-1", out)
        self.assert_status(r, 0)
        self.assertEqual(read(os.path.join(out, "private.key")), b"theirs")

        # At the missing private.key and validator.key of a development node without ossinet: its
        # placeholders replace them, alone or as a whole set, each link kept as the link it is.
        os.remove(os.path.join(self.bin, "ossinet"))
        dev = self.node_folder("dev-val")
        for name in ("private.key", "validator.key"):
            self.plant(os.path.join(dev, name), os.path.join(victims, name))
        for alone in (False, True):
            with self.subTest(validator_key_alone=alone):
                if alone:
                    os.remove(os.path.join(dev, "validator.key"))
                    self.plant(os.path.join(dev, "validator.key"), os.path.join(victims, "validator.key"))
                before = {n for n in os.listdir(dev) if ".replaced-" in n}
                r = self.keys_run("generate", "dev-val")
                self.assert_status(r, 0)
                self.assertIn("  • Note: Placeholder validator key generated (dev mode)\n", r.stdout)
                self.assertEqual(sorted(os.listdir(victims)), ["shadow"])
                kept = {n for n in os.listdir(dev) if ".replaced-" in n}
                self.assert_nodes(dev, ["address", "private.key", "public.key", "validator.key", *kept])
                made = sorted(kept - before)
                self.assertEqual([n.split(".replaced-")[0] for n in made],
                                 ["validator.key"] if alone else ["private.key", "validator.key"])
                for name in made:
                    self.assertEqual(os.readlink(os.path.join(dev, name)),
                                     os.path.join(victims, name.split(".replaced-")[0]))
                    self.assertIn(f"  ⚠ Kept the key it replaced: {dev}/{name}\n", r.stdout)
                self.assertEqual(read(os.path.join(dev, "validator.key")), b"PLACEHOLDER_VALIDATOR_KEY\n")

    def test_key_sources_in_another_users_folder(self):
        """An old node's keys folder of its user's (nobody's, 0700), imported by root: that user's
        links at a key or on the way, and a hard link it made of root's link, hand over nothing;
        root's own links, the operator's under sudo, a folder bound there and a relative path are
        the operator's to name, and are copied for the node."""
        secret = os.path.join(self.env.root, "victims", "shadow")
        os.makedirs(os.path.dirname(secret))
        with open(secret, "w") as f:
            f.write("root-only-secret\n")
        os.chmod(secret, 0o600)
        mine = os.path.join(self.env.root, "mine")  # root's folder of keys, outside the old one
        os.makedirs(mine)
        for name in ("private.key", "validator.key"):
            with open(os.path.join(mine, name), "w") as f:
                f.write(f"operator's {name}\n")
        old = os.path.join(self.env.root, "old")
        operator = 4321

        def layout(validator=None, private=None, on_the_way=False):
            """The old folder afresh: public.key its own file, and at the two names what the row
            plants ((target, owner) of a link, "hard" for a hard link of root's link); on_the_way:
            the folder is reached through its user's link."""
            if os.path.islink(old):
                os.remove(old)
            shutil.rmtree(old, ignore_errors=True)
            real = os.path.join(self.env.root, "old-real") if on_the_way else old
            shutil.rmtree(real, ignore_errors=True)
            os.makedirs(real, 0o700)
            with open(os.path.join(real, "public.key"), "w") as f:
                f.write("public\n")
            for name, what in (("validator.key", validator), ("private.key", private)):
                path = os.path.join(real, name)
                if what == "hard":
                    roots = os.path.join(self.env.root, f"roots-{name}")
                    if not os.path.lexists(roots):
                        os.symlink(secret, roots)
                    os.link(roots, path, follow_symlinks=False)
                elif what is not None:
                    os.symlink(what[0], path)
                    os.lchown(path, what[1], what[1])
            for path in [real, *(os.path.join(real, n) for n in os.listdir(real))]:
                if not os.path.islink(path):
                    os.chown(path, NOBODY, NOBODY)
            if on_the_way:
                self.plant(old, real)

        d = self.node_folder("cli-1")
        refused = [
            ("its link at validator.key", dict(validator=(secret, NOBODY)), os.path.join(old, "validator.key"), {}),
            ("its link at private.key", dict(private=(secret, NOBODY)), os.path.join(old, "private.key"), {}),
            ("its link on the way", dict(on_the_way=True), old, {}),
            ("its hard link of root's link", dict(validator="hard"), os.path.join(old, "validator.key"), {}),
            ("the operator's link without sudo", dict(private=(os.path.join(mine, "private.key"), operator)),
             os.path.join(old, "private.key"), {}),
            ("another user's link under sudo", dict(private=(secret, NOBODY)), os.path.join(old, "private.key"),
             {"SUDO_UID": str(operator)}),
        ]
        for row, planted, link, env in refused:
            with self.subTest(row):
                layout(**planted)
                r = self.command([KARVO, "keys", "import", "cli-1", old],
                                 env={"PATH": f"{FAKE_BIN}:/usr/bin:/bin", **env})
                self.assert_status(r, 1)
                refusal = f"{link} is a symbolic link owned by another user"
                self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
                self.assertEqual(os.listdir(d), [])
                self.assertNotIn("root-only-secret", r.stdout)

        bound = ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
                 mine]
        copied = [
            ("root's links", dict(validator=(os.path.join(mine, "validator.key"), 0),
                                  private=(os.path.join(mine, "private.key"), 0)), [], old, {}),
            ("the operator's links under sudo", dict(validator=(os.path.join(mine, "validator.key"), operator),
                                                     private=(os.path.join(mine, "private.key"), operator)),
             [], old, {"SUDO_UID": str(operator)}),
            ("a folder bound over it", {}, [*bound, old], old, {}),
            ("a relative path typed", dict(validator=(os.path.join(mine, "validator.key"), 0),
                                           private=(os.path.join(mine, "private.key"), 0)), [], "old", {}),
        ]
        for row, planted, prefix, typed, env in copied:
            with self.subTest(row):
                layout(**planted)
                for name in os.listdir(d):
                    os.remove(os.path.join(d, name))
                r = self.command([*prefix, KARVO, "keys", "import", "cli-1", typed], cwd=self.env.root,
                                         env={"PATH": f"{FAKE_BIN}:/usr/bin:/bin", **env})
                self.assert_status(r, 0)
                expected = ["private.key", "validator.key"] if prefix else ["private.key", "public.key", "validator.key"]
                self.assert_nodes(d, expected)
                for name in expected:
                    self.assertEqual(read(os.path.join(d, name)),
                                     b"public\n" if name == "public.key" else f"operator's {name}\n".encode())

        # Export through its link on the way to the output: refused, nothing made where it leads.
        self.plant(os.path.join(self.env.root, "theirs"), mine)
        out = os.path.join(self.env.root, "theirs", "exported")
        r = self.keys_run("export", "cli-1", out)
        self.assert_status(r, 1)
        refusal = f"{self.env.root}/theirs is a symbolic link owned by another user"
        self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
        self.assertEqual(sorted(os.listdir(mine)), ["private.key", "validator.key"])

    def test_a_copy_that_fails_names_its_file(self):
        """A copy of one of several key files that fails names the one it met; the Io text and its
        cause line stay as they are."""
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        with open(os.path.join(source, "private.key"), "wb") as f:
            f.write(b"k" * 65536)
        d = self.node_folder("cli-1")
        self.put("cli-1", "address", b"a" * 65536)
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        full = "No space left on device (os error 28)"
        for args, folder, target in ((["import", "cli-1", source], d, os.path.join(d, "private.key")),
                                     (["export", "cli-1", out], out, os.path.join(out, "address"))):
            with self.subTest(args[0]):
                r = self.command([FULL_DISK, folder, "0", "--", KARVO, "keys", *args],
                                         env={"PATH": f"{FAKE_BIN}:/usr/bin:/bin"})
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Failed to write {target}: IO error: {full}\n\n"
                                           f"Caused by:\n    {full}\n")
        self.assertEqual(os.listdir(out), [])
        self.assertEqual(sorted(os.listdir(d)), ["address"])

    def test_links_of_proc_are_followed_by_the_kernel(self):
        d = self.node_folder("cli-1")

        def imported():
            key = os.path.join(d, "private.key")
            data = read(key)
            os.remove(key)  # each row copies afresh
            return data

        kernel_links.check(self, kernel_links.Command(
            "folder", lambda path: [KARVO, "keys", "import", "cli-1", path],
            lambda error: f"Error: IO error: {error}\n\nCaused by:\n    {error}\n", name="private.key",
            read_back=imported, sandbox=True))

    def test_key_files_past_the_bound_are_refused_unread(self):
        src = os.path.join(self.env.root, "big")
        os.makedirs(src)
        d = self.node_folder("cli-1")
        out = os.path.join(self.env.root, "out")
        for size, ok in ((4 << 20, True), ((4 << 20) + 1, False), (300 << 20, False)):
            for args, key in ((["import", "cli-1", src], os.path.join(src, "private.key")),
                              (["export", "cli-1", out], os.path.join(d, "private.key"))):
                with self.subTest(size=size, args=args[0]):
                    for folder in (d, out):
                        if os.path.isdir(folder):
                            for name in os.listdir(folder):
                                os.remove(os.path.join(folder, name))
                    with open(key, "wb") as f:
                        f.truncate(size)
                    r = self.keys_run(*args)
                    if ok:
                        self.assert_status(r, 0)
                        continue
                    self.assert_status(r, 1)
                    too_large = f"{key} is larger than {4 << 20} bytes"
                    self.assertEqual(r.stderr, f"Error: IO error: {too_large}\n\nCaused by:\n    {too_large}\n")
                    target = d if args[0] == "import" else out
                    self.assertEqual(os.listdir(target) if os.path.isdir(target) else [], [])
                    os.remove(key)

        # ossinet's private.key past the bound: none of its files is copied, though the others,
        # which sort first, are small.
        small = "printf 'APrivateKey1zkp\\n' >\"$4/private.key\""
        self.assertIn(small, OSSINET)
        self.ossinet(OSSINET.replace(small, f'truncate -s {(4 << 20) + 1} "$4/private.key"'))
        d = self.node_folder("val-1")
        r = self.keys_run("generate", "val-1")
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, rf"\AError: IO error: /\S+/private\.key is larger than {4 << 20} bytes\n")
        self.assertEqual(os.listdir(d), [])


class OtherNodesFolders(KeysCase):
    """Two nodes running with one key double-sign: another node's keys folder, as an import's source
    or an export's target, however it is named (plainly, through root's link, bound elsewhere), is
    used only when the operator says yes at the terminal; a no, or no terminal to ask at, changes
    nothing. The node's own folder and an operator's copy are no other node's."""

    def lay(self):
        """val-1's folder holds its staked key, cli-1's its own account, both the node user's."""
        for node, keys in (("val-1", {"private.key": b"val-1 private\n", "validator.key": b"STAKED val-1\n"}),
                           ("cli-1", {"private.key": b"cli-1 private\n", "address": b"aleo1cli\n"})):
            d = self.node_folder(node)
            for name in os.listdir(d):
                os.remove(os.path.join(d, name))
            for name, text in keys.items():
                self.put(node, name, text)
                os.chown(os.path.join(d, name), NOBODY, NOBODY)

    def other_names(self):
        """Two more ways to val-1's folder: root's link to it and a folder to bind it at."""
        linked = os.path.join(self.env.root, "link-to-val-1")
        os.symlink(self.keys["val-1"], linked)
        bound = os.path.join(self.env.root, "bound")
        os.makedirs(bound)
        return linked, bound

    def held(self, node):
        d = self.keys[node]
        return {n: read(os.path.join(d, n)) for n in sorted(os.listdir(d))}

    def at_terminal(self, argv_prefix, args, answer):
        """`keys ARGS` on a pseudo-terminal, the question answered `answer` (None: no terminal at all)."""
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"}
        if answer is None:
            r = self.command([*argv_prefix, KARVO, "keys", *args], env=env)
            return r.status, r.stdout, r.stderr
        sandbox = self.env.sandbox_argv(list(argv_prefix)) if sandboxed_as_root() else list(argv_prefix)
        w = Wizard(self.env, env, sandbox, args=("keys", *args))
        self.addCleanup(w.close)
        w.answer("anyway?", answer)
        status, out = w.finish()
        return status, out, w.screen.decode(errors="replace")

    def test_another_nodes_folder_is_used_only_when_told(self):
        val, cli = self.keys["val-1"], self.keys["cli-1"]
        linked = os.path.join(self.env.root, "link-to-val-1")
        os.symlink(val, linked)
        bound = os.path.join(self.env.root, "bound")
        os.makedirs(bound)
        ways = [("plain", val, []), ("root's link", linked, []),
                ("bound elsewhere", bound, [MOUNTS_SH, "--bind", val, bound, "--"])]
        # What each command asks and says, and which node's folder it would change.
        commands = [("import", lambda way: ["import", "cli-1", way], "Import them anyway?",
                     "Keys of node 'val-1' not imported", "cli-1", "val-1"),
                    ("export", lambda way: ["export", "cli-1", way], "Export into it anyway?",
                     "Keys not exported into the keys folder of node 'val-1'", "val-1", "cli-1")]
        for command, args, question, refusal, changed, source in commands:
            for way, typed, prefix in ways:
                for answer in ("n", None, "y"):
                    with self.subTest(command, way=way, answer=answer):
                        self.lay()
                        before = {node: self.held(node) for node in ("val-1", "cli-1")}
                        status, out, err = self.at_terminal(prefix, args(typed), answer)
                        self.assertIn(f"  ⚠ {typed} is the keys folder of node 'val-1': two nodes running with one "
                                      "key double-sign\n", out)
                        if answer != "y":
                            self.assertEqual(status, 1, out + err)
                            self.assertIn(f"Error: Key management error: {refusal}", err)
                            self.assertEqual({node: self.held(node) for node in before}, before)
                            continue
                        self.assertEqual(status, 0, out + err)
                        self.assertIn(question, err)
                        # The source's keys in place, the node user's and 0600; each it replaced kept.
                        after = self.held(changed)
                        kept = {n.partition(".replaced-")[0]: after.pop(n) for n in list(after) if ".replaced-" in n}
                        # The replaced account's address goes with it (set aside, and kept).
                        account = ("public.key", "address")
                        self.assertEqual(after, {**{n: t for n, t in before[changed].items() if n not in account},
                                                 **before[source]})
                        self.assertEqual(kept, {n: t for n, t in before[changed].items()
                                                if n in before[source] or n in account})
                        self.assert_nodes(self.keys[changed], os.listdir(self.keys[changed]))
                        self.assertEqual(self.held(source), before[source])

        # Not asked: an import from the node's own folder, and from an operator's copy of another's.
        copy = os.path.join(self.env.root, "copy")
        for args in (["import", "val-1", val], ["import", "cli-1", copy]):
            with self.subTest(args):
                self.lay()
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(val, copy)
                r = self.keys_run(*args)
                self.assert_status(r, 0)
                self.assertNotIn("double-sign", r.stdout)

        # An export elsewhere (an operator's folder, a stick without hard links) is a plain copy:
        # nothing of what it replaces is kept there.
        self.lay()
        stick = os.path.join(self.env.root, "stick")
        for text in (b"first\n", b"second\n"):
            self.put("cli-1", "private.key", text)
            r = self.keys_run("export", "cli-1", stick)
            self.assert_status(r, 0)
            self.assertNotIn("Kept", r.stdout)
        self.assertEqual({n: read(os.path.join(stick, n)) for n in os.listdir(stick)},
                         {"private.key": b"second\n", "address": b"aleo1cli\n"})

        # A node whose folder is not made yet, on a disk that root reaches by its own link: the
        # folder named through that link is the node's all the same, and is made only when told.
        disk = os.path.join(self.env.root, "srv")
        os.makedirs(disk)
        os.symlink(disk, os.path.join(self.env.root, "srvlink"))
        self.env.write(".karvo/config.toml", self.env.read(".karvo/config.toml").replace(
            f'path = "{val}"', f'path = "{disk}/val-1/keys"'))
        typed = os.path.join(self.env.root, "srvlink", "val-1", "keys")
        for answer in ("n", None, "y"):
            with self.subTest("a folder not made yet, by root's link to its disk", answer=answer):
                self.lay()
                status, out, err = self.at_terminal([], ["export", "cli-1", typed], answer)
                self.assertIn(f"  ⚠ {typed} is the keys folder of node 'val-1': two nodes running with one key "
                              "double-sign\n", out)
                if answer != "y":
                    self.assertEqual(status, 1, out + err)
                    self.assertIn("Error: Key management error: Keys not exported into the keys folder of node "
                                  "'val-1'", err)
                    self.assertEqual(os.listdir(disk), [])
                    continue
                self.assertEqual(status, 0, out + err)
                folder = os.path.join(disk, "val-1", "keys")
                self.assertEqual({n: read(os.path.join(folder, n)) for n in os.listdir(folder)}, self.held("cli-1"))

    def test_the_nodes_own_folder_is_no_export_target(self):
        """The node's own keys folder as an export's output, however it is named, is refused with
        nothing written: copied onto themselves, root's copies would take the node's keys from its
        user. Another user's link to it is no way to it (refused, naming the link); a folder beside
        it takes the export as any."""
        val = self.keys["val-1"]
        linked, bound = self.other_names()
        theirs = os.path.join(self.env.root, "theirs")
        os.symlink(val, theirs)
        os.lchown(theirs, NOBODY, NOBODY)
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"}

        def state():
            return {n: (read(os.path.join(val, n)), owner(os.path.join(val, n)), mode(os.path.join(val, n)))
                    for n in sorted(os.listdir(val))}

        rows = [
            # row, the output typed, the working directory, what runs before karvo
            ("its path", val, None, []),
            ("with a trailing slash", val + "/", None, []),
            ("'.' there", ".", val, []),
            ("root's link to it", linked, None, []),
            ("a bind mount of it", bound, None, [MOUNTS_SH, "--bind", val, bound, "--"]),
        ]
        for row, typed, cwd, prefix in rows:
            with self.subTest(row):
                self.lay()
                before = state()
                r = self.command([*prefix, KARVO, "keys", "export", "val-1", typed], cwd=cwd, env=env)
                self.assert_status(r, 1)
                self.assertEqual(r.stderr, f"Error: Key management error: {typed} is the keys folder of node 'val-1' "
                                           "itself: nothing exported\n")
                self.assertNotIn("double-sign", r.stdout)
                self.assertEqual(state(), before)
        self.assertEqual(os.listdir(bound), [])

        with self.subTest("another user's link to it"):
            r = self.keys_run("export", "val-1", theirs)
            self.assert_status(r, 1)
            refusal = f"{theirs} is a symbolic link owned by another user"
            self.assertEqual(r.stderr, f"Error: IO error: {refusal}\n\nCaused by:\n    {refusal}\n")
            self.assertEqual(state(), before)
        with self.subTest("a folder beside it"):
            beside = os.path.join(os.path.dirname(val), "val-1-copy")
            r = self.keys_run("export", "val-1", beside)
            self.assert_status(r, 0)
            self.assertEqual({n: read(os.path.join(beside, n)) for n in os.listdir(beside)}, self.held("val-1"))

    def test_a_folder_another_node_reads_takes_no_generated_or_imported_keys(self):
        """val-1's keys folder that config.toml also gives cli-1, however it is spelled (its path,
        root's link to it, a folder bound there): `keys generate` and `keys import` refuse with
        status 1, asking nothing (scripts run them), and write nothing, a folder already holding
        keys included. The node's own folder by another spelling is no other node's: both go through.
        Another node's runtime file that cannot be read is named, nothing written."""
        val = self.keys["val-1"]
        linked, bound = self.other_names()
        source = os.path.join(self.env.root, "source")
        os.makedirs(source)
        with open(os.path.join(source, "validator.key"), "wb") as f:
            f.write(b"brought\n")
        self.ossinet(OSSINET)
        configured = self.env.read(".karvo/config.toml")
        ways = [("its path", val, []), ("root's link to it", linked, []),
                ("a folder bound there", bound, [MOUNTS_SH, "--bind", val, bound, "--"])]
        refusal = ("Error: Key management error: {folder} is also the keys folder of node '{other}': two nodes "
                   "running with one key double-sign; give node '{node}' a keys folder of its own\n")
        for way, cli_path, prefix in ways:
            self.env.write(".karvo/config.toml", configured.replace(
                f'path = "{self.keys["cli-1"]}"', f'path = "{cli_path}"'))
            for node, other, args, holds in (
                    ("val-1", "cli-1", ["generate", "val-1"], False),
                    ("cli-1", "val-1", ["generate", "cli-1"], True),
                    ("val-1", "cli-1", ["import", "val-1", source], True)):
                with self.subTest(way, args=args, holds=holds):
                    self.lay()
                    if not holds:
                        for name in os.listdir(val):
                            os.remove(os.path.join(val, name))
                    before = self.held("val-1")
                    self.env.clear_calls()
                    r = self.command([*prefix, KARVO, "keys", *args], env={"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin"})
                    self.assert_status(r, 1)
                    folder = self.keys[node] if node == "val-1" else cli_path
                    self.assertEqual(r.stderr, refusal.format(folder=folder, other=other, node=node))
                    self.assertNotIn("anyway?", r.stdout + r.stderr)
                    self.assertEqual(self.held("val-1"), before)
                    self.assertEqual(self.env.calls("ossinet"), [])

        # val-1's own folder by another spelling, no other node's: each goes through.
        self.env.write(".karvo/config.toml", configured.replace(f'path = "{val}"', f'path = "{linked}/"'))
        for args in (["import", "val-1", source], ["generate", "val-1"]):
            with self.subTest("its own folder by another spelling", args=args):
                self.lay()
                os.remove(os.path.join(val, "validator.key"))
                r = self.keys_run(*args)
                self.assert_status(r, 0)
                self.assertNotIn("double-sign", r.stdout + r.stderr)
                self.assertIn("validator.key", self.held("val-1"))

        if sandboxed_as_root():
            with self.subTest("another node's runtime file that cannot be read"):
                unreadable = self.env.system_path("/etc/karvo/nodes/x9.toml")
                os.makedirs(unreadable)
                self.lay()
                before = self.held("val-1")
                r = self.keys_run("import", "val-1", source)
                self.assert_status(r, 1)
                self.assertIn("Error: Configuration error: Failed to read /etc/karvo/nodes/x9.toml: ", r.stderr)
                self.assertEqual(self.held("val-1"), before)
                os.rmdir(unreadable)

    def test_one_folder_of_two_nodes_takes_no_import_nor_export(self):
        """Two nodes configured with one keys folder: an import into it, even from itself, is
        refused unasked, and an export into it is an export into the node's own folder, refused
        unasked; nothing changes."""
        val = self.keys["val-1"]
        self.env.write(".karvo/config.toml", self.env.read(".karvo/config.toml").replace(
            f'path = "{self.keys["cli-1"]}"', f'path = "{val}"'))
        self.lay()
        before = self.held("val-1")
        r = self.keys_run("import", "val-1", val)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: Key management error: {val} is also the keys folder of node 'cli-1': two "
                                   "nodes running with one key double-sign; give node 'val-1' a keys folder of its "
                                   "own\n")
        self.assertEqual(self.held("val-1"), before)
        r = self.keys_run("export", "val-1", val)
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: Key management error: {val} is the keys folder of node 'val-1' itself: "
                                   "nothing exported\n")
        self.assertEqual(self.held("val-1"), before)

    def test_an_import_from_another_nodes_folder_waits_for_its_run(self):
        """A confirmed import from another node's folder reads it under that folder's lock, as an
        export into one writes it: while a generate of that node runs, the import waits for it and
        then fails, neither folder changed; the generate ends whole."""
        val = self.keys["val-1"]
        self.lay()
        os.remove(os.path.join(val, "validator.key"))
        signal = os.path.join(self.env.root, "signal")
        os.makedirs(signal)
        os.mkfifo(os.path.join(signal, "release"))
        # ossinet's validator keygen holds val-1's folder until the test lets it go.
        keygen = "\"validator keygen\") printf 'validator\\n' >\"$4\" ;;"
        self.assertIn(keygen, OSSINET)
        self.ossinet(OSSINET.replace(keygen, keygen.replace(
            ") printf", ") : >\"$SIGNAL/started\"; read -r _ <\"$SIGNAL/release\"; printf")))
        env = {"PATH": f"{self.bin}:{FAKE_BIN}:/usr/bin:/bin", "SIGNAL": signal}
        before = self.held("cli-1")
        with self.generate_held("val-1", env, signal) as first:
            status, out, err = self.at_terminal([], ["import", "cli-1", val], "y")
            held = self.held("val-1")
        self.assertEqual(status, 1, out + err)
        self.assertIn(f"Error: Key management error: {val} is in use by another karvo run (still held after 10 s)",
                      err)
        self.assertEqual(self.held("cli-1"), before)
        self.assertEqual(held, {"private.key": b"val-1 private\n"})
        self.assert_status(first[0], 0)
        self.assertEqual(self.held("val-1"), {"private.key": b"val-1 private\n", "validator.key": b"validator\n"})
