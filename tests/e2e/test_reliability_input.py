"""Outside input read with a bound, and from a regular file only: for each reader of outside input, a
hostile form of that input (a FIFO, which has no writer and so would be waited on for ever;
/dev/zero, which never ends; a file that says it holds gigabytes; a peer that sends without end or
announces a terabyte; an archive of a few bytes that unpacks to 50 GB, or whose sparse map puts
its data far past the member's size; 3 MB of gzip that inflate to 3 GiB) ends the command at once,
with its own error, in bounded memory. The writers of configuration files are held to the bound
their readers keep.

Three tables: the files, the HTTP peers, the archive members. A guard on every run turns a hang
into a failure; what is asserted is the outcome and the peak memory, never the time taken.
"""

import dataclasses
import os
import subprocess
import sys
import tempfile
from typing import Callable, Optional

from harness import FAKES, KARVO, Env, KarvoTestCase, require_sandbox
from sshd import SshWorld
from test_backup import record
from test_install import InstallCase
from test_reliability_programs import run_measured
from test_update import ASSET, SELF, TRIPLE, UpdateCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
from http_support import Route  # noqa: E402
from release_api import Asset, sha256_asset  # noqa: E402
from release_archives import PAST_THE_SIZE, check_zeros_tar_gz, sparse_past_size_tar_gz, zeros_tar_gz  # noqa: E402
from service_support import closed_port  # noqa: E402

SSH_DRIVER = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "ssh_driver")
GIB = 1 << 30
# A karvo that read what it was sent whole would hold hundreds of MiB here.
MAX_RSS_KIB = 100 * 1024
PLAIN = {"NO_COLOR": "1"}
MOUNTS = os.path.join(FAKES, "lib", "mounts.sh")
FIFO = "not a regular file (a named pipe)"
DEVICE = "not a regular file (a character device)"


@dataclasses.dataclass
class Row:
    name: str
    run: Callable            # fn(case) -> Result; the case prepared the hostile input itself
    status: int
    text: object             # what the run's standard error or output holds (or fn(case) giving it)
    check: Optional[Callable] = None  # fn(case, result): what else must hold


def fifo(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
    return path


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


# --- files -------------------------------------------------------------------------------------

WORLD = None


def setUpModule():
    global WORLD

    def build(w):
        w.key = w.client_key("ed25519")
        w.main = w.server("main", authorized=[w.key])
    WORLD = SshWorld.built(build)


def tearDownModule():
    WORLD.close()
    if ARCHIVES:
        subprocess.run(["rm", "-rf", ARCHIVES["dir"]], check=True)


def ssh(case, key, port=None):
    """One command through the fleet's SSH client (tests/tools/ssh_driver)."""
    port = port or WORLD.main.port
    return case.env.run_command([SSH_DRIVER, "--port", str(port), "--user", WORLD.user, "--key", key,
                                 "--timeout", "5", "127.0.0.1", "echo ok"])


def ssh_key(special):
    def run(case):
        key = fifo(os.path.join(case.env.root, "id")) if special == "fifo" else "/dev/zero"
        return ssh(case, key, port=closed_port())
    return run


def known_hosts(special):
    def run(case):
        path = os.path.join(case.env.home, ".ssh", "known_hosts")
        if special == "fifo":
            fifo(path)
        else:
            os.makedirs(os.path.dirname(path))
            os.symlink("/dev/zero", path)
        return ssh(case, WORLD.key.path)
    return run


def backup_create_key(case):
    fifo(os.path.join(case.env.home, ".karvo", "backup-keys", "backup.pub"))
    os.makedirs(os.path.join(case.env.home, ".ossinet", "n1"))
    return case.env.run("backup", "create", "-n", "n1", "-e", env=PLAIN)


def backup_restore_key(case):
    fifo(os.path.join(case.env.home, ".karvo", "backup-keys", "backup.key"))
    put_record(case, "n1-full-1", encrypted=True)
    return case.env.run("backup", "restore", "n1-full-1", env=PLAIN)


def put_record(case, id, encrypted=False):
    dest = os.path.join(case.env.home, ".ossinet", "backups")
    os.makedirs(dest, exist_ok=True)
    with open(os.path.join(dest, f"{id}.meta.json"), "w", encoding="utf-8") as f:
        f.write(record(id, encrypted=encrypted))
    return dest


def backup_metadata(case):
    dest = put_record(case, "n1-full-1")
    sparse(os.path.join(dest, "huge.meta.json"), 2 * GIB)
    return case.env.run("backup", "list", env=PLAIN)


def journal_line(case):
    """journalctl sends one line of 300 MiB, then a real entry."""
    case.env.handler("journalctl", "#!/bin/sh\nhead -c 314572800 /dev/zero | tr '\\0' x\n"
                                   "printf '\\n{\"PRIORITY\":\"3\",\"MESSAGE\":\"real\"}\\n'\n")
    return measured(case, [KARVO, "diagnostics", "logs", "n1", "--json"])


def measured(case, argv, extra_env=None, **kwargs):
    """Runs as Env.run_command does (with NO_COLOR=1), with the peak memory of the run."""
    m = run_measured(case.env, argv, extra_env={**PLAIN, **(extra_env or {})}, **kwargs)
    m.result.max_rss_kib = m.max_rss_kib
    return m.result


def small_memory(case, r):
    case.assertLess(r.max_rss_kib, MAX_RSS_KIB)


def one_error_counted(case, r):
    small_memory(case, r)
    case.assertEqual(r.json(), {"total_lines": 1, "level_counts": {"Error": 1}, "period_hours": 24})


def log_file(special):
    """The journal unreadable: `diagnostics run --node` reads the node's log file instead."""
    def run(case):
        require_sandbox(case)
        log = case.env.system_path("/var/log/karvo/n1.log")
        if special == "fifo":
            fifo(log)
        else:  # one line of 512 MiB of NUL bytes (a hole), then a real one
            with open(log, "wb") as f:
                f.truncate(512 << 20)
                f.seek(0, os.SEEK_END)
                f.write(b"\n2024-05-01T10:00:00 ERROR no space left\n")
        case.env.answer("journalctl", stderr="No journal files were found.\n", status=1)
        return measured(case, [KARVO, "diagnostics", "run", "--node", "n1", "--json"], sandbox=True, net=True)
    return run


def log_analysis(case, r):
    small_memory(case, r)
    case.assertEqual(r.json()["log_analysis"]["recent_errors"], ["no space left"])


def toml_line(case):
    """A configuration of one line of almost 4 MiB whose fault is at its end."""
    case.env.write(".karvo/config.toml", "a = [" + "1, " * 1_300_000 + "x]\n")
    return case.env.run("status", env=PLAIN)


def short_report(case, r):
    case.assertLess(len(r.stderr), 1000, r.stderr[:2000])


FLEET_HEAD = 'name = "big"\n\n[ssh]\nport = 22\nuser = "karvo"\nkey_path = "/k"\ntimeout_secs = 30\n'


def fleet_add(case):
    """fleet.toml a few bytes below the readers' bound: one more node would take it past."""
    node = '\n[[nodes]]\nid = "n{:07}"\nhost = "10.0.0.1"\ntags = []\nenabled = true\n'
    body = FLEET_HEAD + "".join(node.format(i) for i in range((4 << 20) // len(node.format(0)) - 1))
    path = case.env.write(".config/karvo/fleet.toml", body)
    with open(path, "rb") as f:
        case.fleet_before = f.read()
    listed = case.env.run("fleet", "list")
    case.assert_status(listed, 0)
    return case.env.run("fleet", "add", "one-more-node-with-a-long-name", "10.0.0.2", env=PLAIN)


def fleet_unchanged(case, r):
    with open(os.path.join(case.env.config_home, "karvo", "fleet.toml"), "rb") as f:
        case.assertEqual(f.read(), case.fleet_before)


FILES = [
    Row("fleet: the SSH key a FIFO", ssh_key("fifo"), 0, f"Failed to read key file: {FIFO}"),
    Row("fleet: the SSH key /dev/zero", ssh_key("zero"), 0, f"Failed to read key file: {DEVICE}"),
    Row("fleet: known_hosts a FIFO", known_hosts("fifo"), 0, FIFO),
    Row("fleet: known_hosts a link to /dev/zero", known_hosts("zero"), 0, DEVICE),
    Row("backup create -e: backup.pub a FIFO", backup_create_key, 1,
        f"Error: Backup error: Failed to read encryption key: {FIFO}"),
    Row("backup restore: backup.key a FIFO", backup_restore_key, 1,
        f"Error: Backup error: Failed to read decryption key: {FIFO}"),
    Row("backup list: a metadata file of 2 GiB", backup_metadata, 0,
        "huge.meta.json: file is larger than 67108864 bytes"),
    Row("diagnostics logs: a journal line of 300 MiB", journal_line, 0, "", one_error_counted),
    Row("diagnostics run --node: the log file a FIFO", log_file("fifo"), 1,
        f"Error: Failed to read log file: {FIFO}"),
    Row("diagnostics run --node: a log line of 512 MiB", log_file("long"), 0, "", log_analysis),
    Row("a TOML error in a line of 4 MB", toml_line, 1, "TOML parse error at line 1, column 3900006", short_report),
    Row("fleet add: past what fleet.toml may hold", fleet_add, 1,
        "Error: IO error: file would be larger than 4194304 bytes, the limit for a configuration file",
        fleet_unchanged),
]


def run_rows(case, rows, fresh_env=True):
    """Each row in an Env of its own (or, for the peers' rows, in the case's)."""
    for row in rows:
        with case.subTest(row.name):
            if fresh_env:
                case.env = case.enterContext(Env())
            r = row.run(case)
            case.assertEqual(r.status, row.status, r.describe())
            case.assertIn(row.text(case) if callable(row.text) else row.text, r.stdout + r.stderr)
            if row.check:
                row.check(case, r)


class Files(KarvoTestCase):
    def test_files_are_read_bounded_and_only_when_regular(self):
        run_rows(self, FILES)


# --- HTTP peers --------------------------------------------------------------------------------

ENDLESS = Route(endless=True)
TERABYTE = Route(endless=True, length=1 << 40)


def install_route(path_of):
    def run(case):
        case.server.routes.clear()
        case.server.publish_all()
        case.server.routes[path_of(case)] = ENDLESS
        return measured(case, [KARVO, "install", "--yes"], sandbox=True,
                        extra_env={"KARVO_RELEASE_BASE_URL": case.server.url()})
    return run


def update_with(assets, route=None, record=None):
    """`update self --force` against a release of these assets; `route` then serves one path."""
    def run(case):
        listed = assets(case)
        case.api.publish(SELF, "v0.2.0", listed, **({"body": record} if record else {}))
        if route:
            target, served = route
            if target == "record":
                case.api.api.routes[f"/repos/{SELF}/releases/latest"] = served
            else:
                case.api.files.routes[f"/{SELF}/v0.2.0/{target}"] = served
        return measured(case, [case.exe, "update", "self", "--force"],
                        extra_env={"KARVO_RELEASE_API_URL": case.api.base})
    return run


def unchanged(case, r):
    small_memory(case, r)
    case.assertEqual(list(case.files()), ["karvo"])


class Peers(InstallCase):
    def test_install_reads_bounded_answers(self):
        run_rows(self, [
            Row("install: /latest without end", install_route(lambda case: "/latest"), 1,
                "Error: HTTP request error: the answer is larger than 8388608 bytes", small_memory),
            Row("install: a checksum file without end",
                install_route(lambda case: case.server.archive_path("ossinet", "0.2.0") + ".sha256"), 1,
                "Failed to install ossinet: HTTP request error: the answer is larger than 8388608 bytes",
                small_memory),
        ], fresh_env=False)


def newer(case):
    return Asset(ASSET, case.newer)


def one_byte_past(case):
    size = len(case.newer)
    return f"Error: Update error: Failed to verify {ASSET}: expected {size} bytes, got {size + 1}"


class UpdatePeers(UpdateCase):
    def test_update_reads_bounded_answers(self):
        run_rows(self, [
            Row("update: the asset sent past its size", update_with(lambda c: [newer(c)], (ASSET, ENDLESS)), 1,
                one_byte_past, unchanged),
            Row("update: an asset declared 1 TB", update_with(lambda c: [Asset(ASSET, c.newer, size=1 << 40)]), 1,
                f"Error: Update error: {ASSET} is larger than 1073741824 bytes", unchanged),
            Row("update: the checksum file without end",
                update_with(lambda c: [sha256_asset(newer(c)), newer(c)], (ASSET + ".sha256", TERABYTE)), 1,
                f"Error: Update error: Failed to verify {ASSET}: {ASSET}.sha256 holds no SHA-256 digest", unchanged),
            Row("update: the release record without end", update_with(lambda c: [newer(c)], ("record", ENDLESS)), 1,
                "Unable to check for updates: Failed to parse release info: the answer is larger than 8388608 bytes",
                unchanged),
        ], fresh_env=False)


# --- archive members ---------------------------------------------------------------------------

def sparse_archive(directory, name):
    """161 bytes of tar.gz whose one member, `name`, is 50 GB of holes (GNU tar --sparse)."""
    sparse(os.path.join(directory, "m", name), 50 * 10**9)
    out = os.path.join(directory, f"{name}.tar.gz")
    subprocess.run(["tar", "--sparse", "-czf", out, "-C", os.path.join(directory, "m"), name], check=True)
    os.remove(os.path.join(directory, "m", name))
    return out


# What a release archive may inflate to, and what the reader says past it.
ARCHIVE_BOUND = 2 * GIB
PAST_THE_ARCHIVE_BOUND = f"gzip: the archive holds more than {ARCHIVE_BOUND} bytes"
PAST_THE_SIZE_TEXT = "tar: {name}: a data block at byte {offset} ends past the entry's size 1048576"
ARCHIVES = {}


def zeros_archive(name, wanted_first):
    """A tar.gz of `name` (a script) and three members of 1 GiB - 512 zeros each, each within the
    entry bound and 3 GiB in all, `name` first or last: made once per run of the suite (in well
    under a second, its construction checked by GNU tar and gzip at a small size first)."""
    if not ARCHIVES:
        ARCHIVES["dir"] = tempfile.mkdtemp(prefix="karvo-zeros-")
        check_zeros_tar_gz(ARCHIVES["dir"])
    key = (name, wanted_first)
    if key not in ARCHIVES:
        path = os.path.join(ARCHIVES["dir"], f"{name}-{'first' if wanted_first else 'last'}.tar.gz")
        size = zeros_tar_gz(path, name, f"#!/bin/sh\necho {name} 9.9.9\n".encode(), wanted_first)
        assert size > ARCHIVE_BOUND + GIB // 2, size
        ARCHIVES[key] = path
    return ARCHIVES[key]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class InstallMembers(InstallCase):
    def install_measured(self, wrap=()):
        return measured(self, [*wrap, KARVO, "install", "--yes"], sandbox=True,
                        extra_env={"KARVO_RELEASE_BASE_URL": self.server.url()})

    def test_a_sparse_map_past_the_members_size_writes_nothing(self):
        # TMPDIR a tmpfs of 64 MiB: zeros up to the block would fill it, and the failure would be
        # the full disk's, not the archive's.
        listing = os.path.join(self.env.root, "tmpdir-after")
        keep_listing = '"$@"; status=$?; ls -A "$TMPDIR" >"$0"; exit $status'
        wrap = [MOUNTS, "--tmpfs", self.env.tmp, "--tmpfs-size", "64m", "--", "/bin/sh", "-c", keep_listing, listing]
        for kind, offset in PAST_THE_SIZE.items():
            with self.subTest(kind):
                installed = self.env.system_path("/usr/local/bin")
                for name in os.listdir(installed):
                    os.remove(os.path.join(installed, name))
                self.server.publish_all()
                local = sparse_past_size_tar_gz(os.path.join(self.files, f"ossinet-{kind}.tar.gz"), "ossinet", kind)
                self.server.publish("ossinet", archive=local)
                r = self.install_measured(wrap)
                self.assert_status(r, 1)
                self.assertIn("  ⚠   Failed to install ossinet: IO error: "
                              f"{PAST_THE_SIZE_TEXT.format(name='ossinet', offset=offset)}\n", r.stdout)
                self.assertIsNone(self.installed("ossinet"))
                for name in ("lunoros", "varekos"):
                    self.assertIsNotNone(self.installed(name), name)
                self.assertEqual(read_bytes(listing), b"")
                small_memory(self, r)

    def test_what_an_archive_inflates_to_is_bounded(self):
        # ossinet's archive holds it first, then 3 GiB of zeros; varekos's has it after them.
        self.server.publish_all()
        self.server.publish("ossinet", archive=zeros_archive("ossinet", True))
        self.server.publish("varekos", archive=zeros_archive("varekos", False))
        r = self.install_measured()
        self.assert_status(r, 1)
        for name in ("ossinet", "varekos"):
            self.assertIn(f"  ⚠   Failed to install {name}: IO error: {PAST_THE_ARCHIVE_BOUND}\n", r.stdout)
            self.assertIsNone(self.installed(name))
        self.assertIsNotNone(self.installed("lunoros"))
        self.assert_no_temporary_left()
        small_memory(self, r)

    def test_a_member_past_the_bound_fails_by_its_header(self):
        self.server.publish_all()
        local = sparse_archive(self.files, "ossinet")
        self.server.routes[self.server.archive_path("ossinet", "0.2.0")] = Route(file=local)
        self.server.routes[self.server.archive_path("ossinet", "0.2.0") + ".sha256"] = Route(
            body=subprocess.run(["sha256sum", local], capture_output=True, check=True).stdout)
        r = measured(self, [KARVO, "install", "--yes"], sandbox=True,
                     extra_env={"KARVO_RELEASE_BASE_URL": self.server.url()})
        self.assert_status(r, 1)
        self.assertIn("  ⚠   Failed to install ossinet: IO error: ossinet is larger than 1073741824 bytes\n", r.stdout)
        self.assertFalse(os.path.exists(self.env.system_path("/usr/local/bin/ossinet")))
        small_memory(self, r)


class UpdateMembers(UpdateCase):
    def test_a_member_past_the_bound_fails_by_its_header(self):
        with tempfile.TemporaryDirectory() as d:
            with open(sparse_archive(d, "karvo"), "rb") as f:
                data = f.read()
        self.api.publish(SELF, "v0.2.0", [Asset(f"karvo-0.2.0-{TRIPLE}.tar.gz", data)])
        r = measured(self, [self.exe, "update", "self", "--force"], extra_env={"KARVO_RELEASE_API_URL": self.api.base})
        self.assert_status(r, 1)
        self.assertIn(f"Error: Update error: Failed to read entry in karvo-0.2.0-{TRIPLE}.tar.gz: karvo is larger than "
                      "1073741824 bytes", r.stderr)
        unchanged(self, r)

    def test_a_sparse_map_past_the_members_size_fails_before_any_zero(self):
        with tempfile.TemporaryDirectory() as d:
            for kind, offset in PAST_THE_SIZE.items():
                with self.subTest(kind):
                    data = read_bytes(sparse_past_size_tar_gz(os.path.join(d, f"{kind}.tar.gz"), "karvo", kind))
                    self.api.publish(SELF, "v0.2.0", [Asset(f"karvo-0.2.0-{TRIPLE}.tar.gz", data)])
                    r = measured(self, [self.exe, "update", "self", "--force"],
                                 extra_env={"KARVO_RELEASE_API_URL": self.api.base})
                    self.assert_status(r, 1)
                    self.assertEqual(r.stderr.splitlines()[-1], "Error: Update error: Failed to read binary in "
                                     f"karvo-0.2.0-{TRIPLE}.tar.gz: {PAST_THE_SIZE_TEXT.format(name='karvo', offset=offset)}")
                    unchanged(self, r)

    def test_what_an_archive_inflates_to_is_bounded(self):
        require_sandbox(self)
        folder = self.env.system_path("/usr/local/bin")
        for wanted_first, failed in ((True, "Failed to read binary"), (False, "Failed to read entry")):
            with self.subTest(wanted_first=wanted_first):
                data = read_bytes(zeros_archive("lunoros", wanted_first))
                self.api.publish("Lunor-Varek-Network/lunoros", "v1.3.0", [Asset(f"lunoros-{TRIPLE}.tar.gz", data)])
                r = measured(self, [KARVO, "update", "component", "lunoros"], sandbox=True,
                             extra_env={"KARVO_RELEASE_API_URL": self.api.base})
                self.assert_status(r, 1)
                self.assertEqual(r.stderr.splitlines()[-1],
                                 f"Error: Update error: {failed} in lunoros-{TRIPLE}.tar.gz: {PAST_THE_ARCHIVE_BOUND}")
                self.assertEqual(os.listdir(folder), [])
                small_memory(self, r)
