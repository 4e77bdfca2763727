"""A node's keys in its backups: wherever the node reads them (its own folder's "keys", a custom path
outside the data directory, root's link to a data disk, a bind mount), `backup create` archives them
under the names they have in the node's folder, `backup preview` lists them, and `backup restore` puts
them back there, archives of an earlier karvo included; a key of other bytes that a restore replaces is
kept first, and a restore killed at any point keeps each replaced key exactly once."""

import collections
import os
import re
import shutil
import signal
import stat

from harness import KARVO, require_sandbox, sandboxed_as_root
from test_backup_restore import DONE, KILL_SHIM, RestoreCase, staging_dirs

# A kept copy's name with its stamp, and the same with the stamp made alike for comparisons.
KEPT = re.compile(r"\.replaced-\d{8}T\d{6}Z(-\d+)?$")
BOUND = 'mount --bind "$1" "$2" || exit 125\nshift 2\nexec "$@"\n'


def held(folder):
    """The files of a keys folder by name, each kept copy's stamp written as "S"."""
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[KEPT.sub(".replaced-S", name)] = f.read()
    return out


def clear(*paths):
    for path in paths:
        if os.path.islink(path) or os.path.isfile(path):
            os.remove(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


class KeysCase(RestoreCase):
    def keys_run(self, *args, prefix=(), status=0, env=None):
        """karvo with `args`, after the row's wrapper `prefix`; as root in the sandbox, where the
        keys folder's lock lies under the sandbox's own /run."""
        r = self.env.run_command([*prefix, KARVO, *args], env={"NO_COLOR": "1", **(env or {})}, timeout=120,
                                 sandbox=bool(prefix) or sandboxed_as_root())
        self.assertNotEqual(r.status, 125, r.describe())
        self.assert_status(r, status)
        return r

    def backup_id(self, r):
        return re.search(r"^  ID: (\S+)$", r.stdout, re.M).group(1)


class WhereTheNodeReadsThem(KeysCase):
    def layout(self, name):
        """n1's keys laid out as the row says. Returns the folder the node reads, the folder where
        the test sees its files (the disk behind a bind mount, which only each run's own namespace
        has), what a run is wrapped in, and the node folder's own "keys" where another folder
        stands in for it."""
        node_keys = os.path.join(self.data, "n1", "keys")
        custom = os.path.join(self.env.home, "custom-keys")
        disk = os.path.join(self.env.root, "disk", "n1-keys")
        os.makedirs(os.path.join(self.data, "n1", "db"))
        self.configure({"n1": node_keys})
        if name == "default":
            os.makedirs(node_keys)
            return node_keys, node_keys, (), None
        if name.startswith("custom"):
            # Setup makes the node folder's "keys" whatever path the keys take.
            os.makedirs(node_keys)
            os.makedirs(custom)
            if name.endswith("stale keys beside it"):
                self.put(os.path.join(node_keys, "validator.key"), b"stale\n", mode=0o600)
            self.configure({"n1": custom})
            return custom, custom, (), node_keys
        os.makedirs(disk)
        if name == "root's link to a data disk":
            os.symlink(disk, node_keys)
            return node_keys, node_keys, (), None
        os.makedirs(node_keys)
        return node_keys, disk, ("sh", "-c", BOUND, "sh", disk, node_keys), None  # a bind mount

    def test_create_preview_and_restore_in_each_layout(self):
        self.generate_key()
        rows = ["default", "custom outside the data directory", "custom, stale keys beside it",
                "root's link to a data disk", "a bind mount"]
        for i, name in enumerate(rows):
            with self.subTest(name):
                if name == "a bind mount":
                    if os.geteuid() != 0:
                        self.skipTest("needs root to bind a folder")
                    require_sandbox()
                clear(os.path.join(self.data, "n1"), os.path.join(self.env.home, "custom-keys"), self.dest,
                      os.path.join(self.env.root, "disk"))
                keys, seen, prefix, beside = self.layout(name)
                self.put(os.path.join(seen, "validator.key"), b"staked\n", mode=0o600)
                self.put(os.path.join(seen, "public.key"), b"public\n", mode=0o644)
                self.put(os.path.join(self.data, "n1", "db", "a"), b"data\n")

                # A keys backup, and a full one as the scheduled run makes it.
                r = self.keys_run("backup", "create", "-n", "n1", "-b", "keys", "-e", prefix=prefix)
                keys_id = self.backup_id(r)
                r = self.keys_run("backup", "create", "--backup-type", "full", "--dest", self.dest, "--node", "n1",
                                  prefix=prefix)
                full_id = self.backup_id(r)
                if name.endswith("stale keys beside it"):
                    self.assertIn(f" WARN {beside} holds files, but node n1 reads its keys from {keys}\n", r.stderr)
                else:
                    self.assertNotIn("holds files", r.stderr)
                previews = {}
                for backup_id in (keys_id, full_id):
                    out = self.keys_run("backup", "preview", backup_id).stdout
                    previews[backup_id] = sorted(line.strip() for line in out.splitlines()[1:])
                self.assertEqual(previews[keys_id], ["keys/public.key", "keys/validator.key"])
                self.assertEqual(previews[full_id], ["n1/db/a", "n1/keys/public.key", "n1/keys/validator.key"])

                # An archive of an earlier karvo: the same names, into the folder the node reads.
                tree = os.path.join(self.env.root, f"tree-{i}")
                self.put(os.path.join(tree, "keys", "validator.key"), b"earlier\n", mode=0o600)
                earlier_id = f"n1-keys-20261215-10150{i}"
                self.store(self.gnu_tar(tree, "keys"), earlier_id, type="keys")

                for backup_id, expected in ((keys_id, b"staked\n"), (full_id, b"staked\n"),
                                            (earlier_id, b"earlier\n")):
                    self.put(os.path.join(seen, "validator.key"), b"changed\n", mode=0o600)
                    os.remove(os.path.join(seen, "public.key"))
                    if os.geteuid() == 0:
                        os.chown(seen, 2345, 2345)
                        os.chown(os.path.join(seen, "validator.key"), 1234, 1234)
                    r = self.keys_run("backup", "restore", backup_id, prefix=prefix)
                    self.assertEqual(r.stdout, f"Restoring backup: {backup_id}\n{DONE}")
                    # Named where it lies: behind root's link, on the disk.
                    where = re.escape(os.path.realpath(keys))
                    self.assertRegex(r.stderr, rf" WARN Kept the key it replaced: {where}/validator\.key"
                                               r"\.replaced-\d{8}T\d{6}Z\n")
                    got = held(seen)
                    self.assertEqual(got.pop("validator.key"), expected)
                    self.assertEqual(got.pop("validator.key.replaced-S"), b"changed\n")
                    # Placed as the keys commands place a key: a file, the owner of the one it
                    # replaces, else the folder's, within 0600.
                    placed = {"validator.key": 1234}
                    if backup_id != earlier_id:
                        self.assertEqual(got.pop("public.key"), b"public\n")
                        placed["public.key"] = 2345
                    self.assertEqual(got, {})
                    for key, uid in placed.items():
                        st = os.lstat(os.path.join(seen, key))
                        self.assertTrue(stat.S_ISREG(st.st_mode), key)
                        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, key)
                        if os.geteuid() == 0:
                            self.assertEqual((st.st_uid, st.st_gid), (uid, uid), key)
                    for kept in os.listdir(seen):
                        if ".replaced-" in kept:
                            os.remove(os.path.join(seen, kept))
                    self.assertEqual(staging_dirs(self.data, self.env.home), [])
                    self.put(os.path.join(seen, "public.key"), b"public\n", mode=0o644)
                if beside:
                    self.assertEqual(held(beside), {"validator.key": b"stale\n"} if "stale" in name else {})
                if name == "root's link to a data disk":
                    self.assertTrue(os.path.islink(keys))

    def test_a_node_karvo_did_not_set_up_keeps_its_keys_in_its_data_folder(self):
        """u1, which neither a runtime file nor config.toml names and which has no folder of karvo's
        under /var/lib/karvo, keeps its keys in the "keys" folder of its data folder, as backups have
        always read them: a keys backup and a full one take them from there, and restores put them
        back there, on a fresh host too, where the next backup reads them."""
        self.generate_key()
        keys = os.path.join(self.data, "u1", "keys")
        self.put(os.path.join(keys, "validator.key"), b"staked\n", mode=0o600)
        self.put(os.path.join(self.data, "u1", "db", "a"), b"data\n")
        keys_id = self.backup_id(self.keys_run("backup", "create", "-n", "u1", "-b", "keys", "-e"))
        full_id = self.backup_id(self.keys_run("backup", "create", "--backup-type", "full", "--dest", self.dest,
                                               "--node", "u1"))
        previews = {b: sorted(line.strip() for line in self.keys_run("backup", "preview", b).stdout.splitlines()[1:])
                    for b in (keys_id, full_id)}
        self.assertEqual(previews, {keys_id: ["keys/validator.key"], full_id: ["u1/db/a", "u1/keys/validator.key"]})
        for backup_id in (keys_id, full_id):
            with self.subTest(backup_id):
                self.put(os.path.join(keys, "validator.key"), b"changed\n", mode=0o600)
                r = self.keys_run("backup", "restore", backup_id)
                self.assertEqual(r.stdout, f"Restoring backup: {backup_id}\n{DONE}")
                self.assertEqual(held(keys), {"validator.key": b"staked\n", "validator.key.replaced-S": b"changed\n"})
                for name in os.listdir(keys):
                    if ".replaced-" in name:
                        os.remove(os.path.join(keys, name))
        with self.subTest("a fresh host"):
            clear(os.path.join(self.data, "u1"))
            self.keys_run("backup", "restore", keys_id)
            self.assertEqual(held(keys), {"validator.key": b"staked\n"})
            # The next keys backup finds them (a keys backup without a key fails).
            self.keys_run("backup", "create", "-n", "u1", "-b", "keys", "-e", "--dest",
                          os.path.join(self.env.root, "next"))
            if sandboxed_as_root():
                self.assertFalse(os.path.lexists(self.env.system_path("/var/lib/karvo/u1")))

    def test_a_custom_folder_not_made_yet_is_made_as_the_keys_commands_make_it(self):
        """A keys restore onto a host where the node's custom keys folder is not made yet makes it,
        run as root given the owner of the folder it is made in, 0700 whatever the umask (it was made
        0775 under an operator's umask 002), and places the key as its own."""
        parent = os.path.join(self.env.home, "srv")
        os.makedirs(parent)
        if os.geteuid() == 0:
            os.chown(parent, 3456, 3456)
        custom = os.path.join(parent, "custom-keys")
        self.configure({"n1": custom})
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "keys", "validator.key"), b"staked\n", mode=0o644)
        self.store(self.gnu_tar(tree, "keys"), "n1-keys-20261215-101500", type="keys")
        self.keys_run("backup", "restore", "n1-keys-20261215-101500", prefix=("sh", "-c", 'umask 002 && exec "$@"', "sh"))
        self.assertEqual(held(custom), {"validator.key": b"staked\n"})
        st = os.lstat(os.path.join(custom, "validator.key"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(custom).st_mode), 0o700)
        if os.geteuid() == 0:
            self.assertEqual((os.stat(custom).st_uid, st.st_uid, st.st_gid), (3456, 3456, 3456))
        self.assertEqual(staging_dirs(self.data, self.env.home), [])

    def test_a_keys_backup_without_a_key_fails(self):
        """Where the node reads no key, a keys backup fails, naming the folder, and stores nothing: it
        said "Backup created successfully" of an archive without members."""
        self.generate_key()
        os.makedirs(os.path.join(self.data, "n1", "keys"))
        self.put(os.path.join(self.data, "n1", "keys", "validator.key"), b"not read\n", mode=0o600)
        custom = os.path.join(self.env.home, "custom-keys")
        self.configure({"n1": custom})
        for name, make in (("missing", lambda: None), ("empty", lambda: os.makedirs(custom))):
            with self.subTest(name):
                make()
                r = self.keys_run("backup", "create", "-n", "n1", "-b", "keys", "-e", status=1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.endswith(
                    f"Error: Backup error: No key files found in {custom} for node n1\n"), r.stderr)
                self.assertEqual(os.listdir(self.dest) if os.path.exists(self.dest) else [], [])
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_link_of_the_service_user_is_refused_by_name(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a link to another user")
        self.generate_key()
        disk = os.path.join(self.env.root, "disk")
        self.put(os.path.join(disk, "validator.key"), b"staked\n", mode=0o600)
        custom = os.path.join(self.env.home, "custom-keys")
        os.symlink(disk, custom)
        os.lchown(custom, 65534, 65534)
        self.configure({"n1": custom})
        self.put(os.path.join(self.data, "n1", "db", "a"), b"data\n")
        refused = f"{custom} is a symbolic link owned by another user\n"
        for args in (["-b", "keys", "-e"], ["-b", "full"]):
            with self.subTest(args[1]):
                r = self.keys_run("backup", "create", "-n", "n1", *args, status=1)
                self.assertTrue(r.stderr.endswith(f"Error: Backup error: Cannot back up {custom}: {refused}"), r.stderr)
                self.assert_nothing_written()
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "keys", "validator.key"), b"forged\n", mode=0o600)
        self.store(self.gnu_tar(tree, "keys"), "n1-keys-20261215-101500", type="keys")
        r = self.keys_run("backup", "restore", "n1-keys-20261215-101500", status=1)
        self.assertTrue(r.stderr.endswith(f"Error: Backup error: Cannot restore into {custom}: {refused}"), r.stderr)
        self.assertEqual(held(disk), {"validator.key": b"staked\n"})


class KeptKeys(KeysCase):
    def setUp(self):
        super().setUp()
        self.keys = os.path.join(self.data, "n1", "keys")

    def lay(self, files):
        for name in os.listdir(self.keys) if os.path.isdir(self.keys) else ():
            os.remove(os.path.join(self.keys, name))
        for name, data in files.items():
            self.put(os.path.join(self.keys, name), data, mode=0o600)

    def test_what_a_restore_replaces_is_kept(self):
        """A key file of other bytes is kept before a restore replaces it; one of the same bytes is not;
        a private key of other bytes (or over none) takes its account with it: the folder's public.key
        and address that the backup does not hold are set aside, kept, unless the key in place is that
        very key."""
        aside = " WARN Set aside {} of the replaced account: backup {} does not hold them\n"
        # the row, the folder before, the backup's keys, the folder after, the account files set aside
        rows = [
            ("a key of other bytes", {"validator.key": b"old\n"}, {"validator.key": b"new\n"},
             {"validator.key": b"new\n", "validator.key.replaced-S": b"old\n"}, None),
            ("the same bytes", {"validator.key": b"new\n"}, {"validator.key": b"new\n"},
             {"validator.key": b"new\n"}, None),
            ("a new private key, its account left",
             {"private.key": b"old\n", "public.key": b"old p\n", "address": b"old a\n", "validator.key": b"v\n"},
             {"private.key": b"new\n", "validator.key": b"v\n"},
             {"private.key": b"new\n", "private.key.replaced-S": b"old\n", "public.key.replaced-S": b"old p\n",
              "address.replaced-S": b"old a\n", "validator.key": b"v\n"}, "public.key, address"),
            ("a private key over none", {"address": b"old a\n"}, {"private.key": b"new\n"},
             {"private.key": b"new\n", "address.replaced-S": b"old a\n"}, "address"),
            ("a new private key with its public key",
             {"private.key": b"old\n", "public.key": b"old p\n", "address": b"old a\n"},
             {"private.key": b"new\n", "public.key": b"new p\n"},
             {"private.key": b"new\n", "private.key.replaced-S": b"old\n", "public.key": b"new p\n",
              "public.key.replaced-S": b"old p\n", "address.replaced-S": b"old a\n"}, "address"),
            ("the same private key", {"private.key": b"new\n", "address": b"a\n"}, {"private.key": b"new\n"},
             {"private.key": b"new\n", "address": b"a\n"}, None),
        ]
        for i, (name, before, backup, after, set_aside) in enumerate(rows):
            for kind, prefix in (("keys", "keys"), ("full", "n1/keys")):
                with self.subTest(name, kind=kind):
                    tree = os.path.join(self.env.root, f"tree-{i}-{kind}")
                    for key, data in backup.items():
                        self.put(os.path.join(tree, prefix, key), data, mode=0o600)
                    backup_id = f"n1-{kind}-20261215-1015{i:02}"
                    self.store(self.gnu_tar(tree, prefix.split("/")[0]), backup_id, type=kind)
                    self.lay(before)
                    r = self.keys_run("backup", "restore", backup_id)
                    self.assertEqual(held(self.keys), after)
                    if set_aside:
                        self.assertIn(aside.format(set_aside, backup_id), r.stderr)
                    else:
                        self.assertNotIn("Set aside", r.stderr)
                    self.assertEqual(r.stderr.count("Kept the key it replaced"),
                                     sum(".replaced-" in n for n in after), r.stderr)

    def test_a_restore_killed_at_any_point_keeps_each_replaced_key_once(self):
        """SIGKILL at each counted call of a keys restore that replaces a staked key and a private key
        without its address. The next restore takes the killed one back, and the copies it kept go with
        it, or finishes it, and they stay: either way each replaced file ends kept exactly once beside
        the restored set, and nothing of the restore's own is left."""
        shim = {"LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo"}
        tree = os.path.join(self.env.root, "tree")
        self.put(os.path.join(tree, "keys", "private.key"), b"new\n", mode=0o600)
        self.put(os.path.join(tree, "keys", "validator.key"), b"new v\n", mode=0o600)
        self.store(self.gnu_tar(tree, "keys"), "n1-keys-20261215-101500", type="keys")
        before = {"private.key": b"old\n", "address": b"old a\n", "validator.key": b"old v\n"}
        after = {"private.key": b"new\n", "validator.key": b"new v\n", "private.key.replaced-S": b"old\n",
                 "address.replaced-S": b"old a\n", "validator.key.replaced-S": b"old v\n"}
        count = os.path.join(self.env.root, "count")
        self.lay(before)
        self.keys_run("backup", "restore", "n1-keys-20261215-101500", env={**shim, "KARVO_KILL_COUNT": count})
        self.assertEqual(held(self.keys), after)
        with open(count) as f:
            total = int(f.read())
        self.assertGreater(total, 10)
        outcomes = set()
        for at in range(1, total + 1):
            with self.subTest(killed_before_call=at):
                self.lay(before)
                killed = self.env.run_command(
                    [KARVO, "backup", "restore", "n1-keys-20261215-101500"], sandbox=sandboxed_as_root(),
                    env={"NO_COLOR": "1", **shim, "KARVO_KILL_AT": str(at)})
                self.assertEqual(killed.status, -signal.SIGKILL, killed.describe())
                # Kept, and the commit mark not yet made: the copies the take-back must remove.
                planned = [d for d in staging_dirs(self.data) if os.path.exists(os.path.join(d, "plan"))]
                if planned and any(".replaced-" in n for n in os.listdir(self.keys)):
                    outcomes.add("kept before the mark")
                r = self.keys_run("backup", "restore", "n1-keys-20261215-101500")
                outcomes.add("finished" if "Finished the interrupted" in r.stderr else
                             "taken back" if "Took back the interrupted" in r.stderr else "none")
                names = collections.Counter(KEPT.sub(".replaced-S", n) for n in os.listdir(self.keys))
                self.assertEqual(max(names.values()), 1, sorted(os.listdir(self.keys)))
                self.assertEqual(held(self.keys), after)
                self.assertEqual(staging_dirs(self.data), [])
        self.assertEqual(outcomes, {"finished", "taken back", "none", "kept before the mark"})
