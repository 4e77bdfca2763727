"""diagnostics bundle: the built binary in the sandbox and a network namespace of its own, with fake
host tools (tests/fakes/host-tools) whose fixed answers make every member's text exact. The
archive is read back with GNU tar and gzip, as support reads it."""

import fcntl
import gzip
import io
import json
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time

from harness import FAKE_BIN, FAKES, KARVO, KarvoTestCase, kept_in_private_tmp, require_sandbox
from test_reliability_programs import run_measured

HOST_TOOLS = os.path.join(FAKES, "host-tools")
MOUNTS = os.path.join(FAKES, "lib", "mounts.sh")
FULL_DISK = os.path.join(os.path.dirname(FAKES), "tools", "full_disk.sh")
KILL_SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests",
                                                              "tools", "libkill_shim.so")
ENV_BIN = "/usr/bin/env"

UNAME = "Linux node-a 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) x86_64 GNU/Linux\n"
LSB = "Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\nRelease:\t12\nCodename:\tbookworm\n"
FREE = ("               total        used        free      shared  buff/cache   available\n"
        "Mem:            62Gi        25Gi        30Gi       1.0Gi       7.5Gi        37Gi\n"
        "Swap:          8.0Gi          0B       8.0Gi\n")
DF = "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1       916G  412G  458G  48% /\n"
UPTIME = " 05:06:07 up 12 days,  3:04,  1 user,  load average: 0.52, 0.58, 0.59\n"
IP = ("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
      "    inet 127.0.0.1/8 scope host lo\n")
SS_LISTEN = ("State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
             'LISTEN 0      4096         0.0.0.0:3030      0.0.0.0:*     users:(("lunoros",pid=812,fd=9))\n')
SS_CONN = "State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"


def system_info(lsb=True, df=DF):
    text = "=== System Information ===\n\nuname -a:\n" + UNAME + "\n"
    if lsb:
        text += "\nlsb_release -a:\n" + LSB + "\n"
    return text + "\nfree -h:\n" + FREE + "\n" + "\ndf -h:\n" + df + "\n" + "\nuptime:\n" + UPTIME + "\n"


NETWORK = ("=== Network Information ===\n\nip addr:\n" + IP + "\n" + "\nss -tlnp (listening ports):\n" + SS_LISTEN
           + "\n" + "\nss -tnp (connections):\n" + SS_CONN + "\n")
UNITS = ("karvo-validator", "karvo-prover", "karvo-client", "radicle-node")
# `status` answers on both streams and fails, as for a stopped unit; other calls say "inactive".
SYSTEMCTL = """#!/bin/sh
if [ "$1" = status ]; then
    printf '\\342\\227\\217 %s.service\\n     Active: inactive (dead)\\n' "$2"
    printf 'Warning: journal has been rotated\\n' >&2
    exit 3
fi
echo inactive
exit 3
"""
SERVICES = "=== Service Status ===\n\n" + "".join(
    f"--- {u} ---\n\u25cf {u}.service\n     Active: inactive (dead)\nWarning: journal has been rotated\n\n\n"
    for u in UNITS)
# Plain text for the bundle (one byte that is not UTF-8 among it), nothing for the JSON readers.
JOURNALCTL = """#!/bin/sh
case " $* " in *" -o "*) exit 0 ;; esac
printf 'Dec 16 05:00:01 node-a lunoros[812]: block 7 \\377 imported\\nDec 16 05:00:02 node-a lunoros[812]: ok\\n'
exit 1
"""
LOGS = "Dec 16 05:00:01 node-a lunoros[812]: block 7 \ufffd imported\nDec 16 05:00:02 node-a lunoros[812]: ok\n"

CONFIG = ('[general]\r\nname = "node-a"\r\nDB_Password = "seed-one"\r\nbackup_passphrase = "seed-two"\r\n'
          'enabled = true\r\n\r\n[keys]\r\nvalidator = "seed-three"\r\n\r\n[api]\r\ntokens = [\r\n  "seed-four",\r\n]\r\n'
          'notes = """\r\nplain\r\n"""\r\n')
CONFIG_REDACTED = ('[general]\nname = "node-a"\nDB_Password = [REDACTED]\nbackup_passphrase = [REDACTED]\n'
                   'enabled = true\n\n[REDACTED LINE]\nvalidator = [REDACTED]\n\n[api]\ntokens = [REDACTED]\n'
                   '[REDACTED LINE]\n[REDACTED LINE]\nnotes = """\nplain\n"""')
SEEDS = ("seed-one", "seed-two", "seed-three", "seed-four")

ARCHIVE_NAME = re.compile(r"karvo-debug-\d{8}-\d{6}(-[1-9]\d*)?\.tar\.gz")
FIVE = ["diagnostics.json", "system-info.txt", "config.txt", "services.txt", "network.txt"]
SIX = FIVE[:2] + ["logs.txt"] + FIVE[2:]


def stem_and_number(name):
    """The stem of an archive's name and the number after it (1 for none)."""
    m = re.fullmatch(r"(karvo-debug-\d{8}-\d{6})(?:-([1-9]\d*))?\.tar\.gz", name)
    assert m, name
    return m.group(1), int(m.group(2) or 1)


def first_free_names(names):
    """Whether the bundles' names are each stem's first free ones: "<stem>", "-2", "-3" … with no
    gap, whichever seconds the runs fell in."""
    numbers = {}
    for name in names:
        stem, n = stem_and_number(name)
        numbers.setdefault(stem, []).append(n)
    return all(sorted(ns) == list(range(1, len(ns) + 1)) for ns in numbers.values())


# Stands for another user who may write root's TMPDIR (mode 0777, not sticky), run as uid 65534:
# each pass renames what a bundle made there and plants a link at its name, the staging folder's to
# a folder of root's ($2), the hidden archive's (with $4 "both") to a root-only file ($3). Once what
# it swaps has been swapped it says so on the FIFO $6, on which the bundle's `uptime` waits, so that
# the members after it are written with the links in place. The passes go on until the run is over
# ($5 exists).
# A name is judged a link before it is followed: a link the run renames away between the two looks
# would otherwise pass both and be moved when it is no longer there.
SWAPPER = r"""
tmp=$1 victims=$2 secret=$3 what=$4 over=$5 fifo=$6
staged='' hidden='' said=''
while [ ! -e "$over" ]; do
    for p in "$tmp"/karvo-debug-*; do
        case $p in *.tar.gz) continue ;; esac
        if [ ! -L "$p" ] && [ -d "$p" ] && mv "$p" "$tmp/moved-${p##*/}" && ln -s "$victims" "$p"; then
            staged=1
        fi
    done
    if [ "$what" = both ]; then
        for p in "$tmp"/.karvo-debug-*.tar.gz.*; do
            if [ ! -L "$p" ] && [ -f "$p" ] && mv "$p" "$tmp/moved-${p##*/}" && ln -s "$secret" "$p"; then
                hidden=1
            fi
        done
    fi
    if [ -z "$said" ] && [ -n "$staged" ] && { [ "$what" != both ] || [ -n "$hidden" ]; }; then
        echo swapped >"$fifo"
        said=1
    fi
done
"""
# Stands for another user who owns the --output folder ($1), run as uid 65534: each hidden copy made
# there is renamed away the moment it is made (inotify) and a link to the root-only file $2 put at
# its name, until the run is over ($3 exists). It says it is watching by making $4.ready, and that it
# swapped by making $4.
DEST_SWAPPER = r"""
import ctypes, os, select, struct, sys
dest, secret, over, said = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, dest.encode(), 0x100) < 0:  # IN_CREATE
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
open(said + ".ready", "w").close()
swapped = set()  # its own links among them
while not os.path.exists(over):
    if not select.select([fd], [], [], 0.1)[0]:
        continue
    data, at = os.read(fd, 65536), 0
    while at < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if name.startswith(".karvo-debug-") and ".tar.gz." in name and name not in swapped:
            swapped.add(name)
            here = os.path.join(dest, name)
            try:
                os.rename(here, os.path.join(dest, "moved-" + name))
                os.symlink(secret, here)
            except OSError:
                continue
            open(said, "w").close()
"""
# A tool whose output makes the archive some tens of megabytes: its copy takes a while.
BIG_DF = "#!/bin/sh\n/usr/bin/head -c 20000000 /dev/urandom | /usr/bin/base64\n"

# `uptime` once the swaps are done: what it prints stays the fixed answer.
UPTIME_AFTER_SWAPS = f"""#!/bin/sh
read -r _ <"$KARVO_TEST_SWAPPED"
printf '%s' '{UPTIME}'
"""
# `uptime` at a gate: says it arrived on the FIFO $KARVO_TEST_ARRIVALS, then waits while the test
# holds the lock on $KARVO_TEST_GATE.
UPTIME_AT_GATE = f"""#!/bin/sh
echo arrived >"$KARVO_TEST_ARRIVALS"
flock "$KARVO_TEST_GATE" true
printf '%s' '{UPTIME}'
"""


def success_text(path, size, members):
    return ("Collecting debug information...\n\nDebug bundle created successfully!\n"
            f"  Path: {path}\n  Size: {size} bytes\n  Files included:\n"
            + "".join(f"    - {m}\n" for m in members)
            + "\nPlease attach this file when submitting a support request.\n")


class Bundle(KarvoTestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def setUp(self):
        super().setUp()
        self.env.handler("systemctl", SYSTEMCTL)
        self.env.handler("journalctl", JOURNALCTL)

    def tools_path(self, *without):
        """A PATH of only the fakes (but `without`) and the few programs they need, so that a host's
        real tool of the same name is not found either."""
        d = os.path.join(self.env.root, "path-without-" + "-".join(sorted(without)))
        if not os.path.isdir(d):
            os.makedirs(d)
            for src in (FAKE_BIN, HOST_TOOLS):
                for prog in sorted(set(os.listdir(src)) - set(without)):
                    # The fake itself finds its library beside its own directory.
                    with open(os.path.join(d, prog), "w") as f:
                        f.write(f'#!/bin/sh\nexec "{src}/{prog}" "$@"\n')
                    os.chmod(os.path.join(d, prog), 0o755)
            for prog in ("cat", "flock", "sleep"):
                os.symlink(f"/usr/bin/{prog}" if os.path.exists(f"/usr/bin/{prog}") else f"/bin/{prog}",
                           os.path.join(d, prog))
        return d

    def bundle_argv(self, *args, without=(), wrap=()):
        return [*wrap, ENV_BIN, f"PATH={self.tools_path(*without)}", KARVO, "diagnostics", "bundle", *args]

    def bundle(self, *args, without=(), env=None, wrap=(), cwd=None, timeout=60):
        # Runs of one second take names of their own, "-2" and on: no run waits for the next second.
        return self.env.run_command(self.bundle_argv(*args, without=without, wrap=wrap), sandbox=True, net=True,
                                    env=env, cwd=cwd, timeout=timeout)

    def printed_path(self, r):
        m = re.search(r"^  Path: (.*)$", r.stdout, re.M)
        self.assertIsNotNone(m, r.describe())
        return m.group(1)

    def assert_archive(self, path, members):
        """GNU tar and gzip read it whole: members in order, private, sizes as staged; returns the
        contents by name."""
        self.assertEqual(subprocess.run(["gzip", "-t", path]).returncode, 0)
        listing = subprocess.run(["tar", "-tvzf", path], capture_output=True, text=True, check=True).stdout
        rows = [line.split() for line in listing.splitlines()]
        self.assertEqual([row[5] for row in rows], members, listing)
        self.assertEqual({row[0] for row in rows}, {"-rw-------"}, listing)
        with open(path, "rb") as f:
            raw = gzip.decompress(f.read())
        self.assertEqual(raw[257:265], b"ustar  \0")
        contents = {}
        with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
            for info in tar.getmembers():
                contents[info.name] = tar.extractfile(info).read().decode("utf-8")
        self.assertEqual([int(row[2]) for row in rows], [len(contents[m].encode()) for m in members])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        return contents

    def test_with_a_node_six_members_exact(self):
        self.env.write(".config/karvo/config.toml", CONFIG)
        r = self.bundle("--node", "validator")
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(os.path.dirname(path), self.env.tmp)
        self.assertRegex(os.path.basename(path), ARCHIVE_NAME)
        self.assertEqual(r.stdout, success_text(path, os.path.getsize(path), SIX))
        self.assertEqual(os.listdir(self.env.tmp), [os.path.basename(path)])  # the staging directory went

        contents = self.assert_archive(path, SIX)
        self.assertEqual(contents["system-info.txt"], system_info())
        self.assertEqual(contents["logs.txt"], LOGS)
        self.assertEqual(contents["config.txt"], CONFIG_REDACTED)
        self.assertEqual(contents["services.txt"], SERVICES)
        self.assertEqual(contents["network.txt"], NETWORK)
        self.assertFalse(contents["diagnostics.json"].endswith("\n"))
        report = json.loads(contents["diagnostics.json"])
        self.assertEqual(list(report), ["timestamp", "version", "system", "log_analysis", "issues", "summary"])
        self.assertIsNotNone(report["log_analysis"])
        for seed in SEEDS:
            for name, text in contents.items():
                self.assertNotIn(seed, text, name)

        self.assertIn(["journalctl", "-u", "karvo-validator", "--since", "24 hours ago", "--no-pager", "-n", "1000"],
                      self.env.calls("journalctl"))
        self.assertEqual([c for c in self.env.calls("systemctl") if c[1] == "status"],
                         [["systemctl", "status", u, "--no-pager"] for u in UNITS])
        self.assertEqual(self.env.calls("ss"), [["ss", "-tlnp"], ["ss", "-tnp"]])

    def test_a_configuration_that_does_not_parse_keeps_no_value(self):
        # An env-style file in the place of config.toml: no key of it is known, so no value stays.
        self.env.write(".config/karvo/config.toml",
                       "# node-a\nexport MNEMONIC=\"seed-one word word\"\nBACKUP_PASSPHRASE=seed-two\n"
                       "TLS=yAnzseed-three+q0Bmk=\nport = 3030\n")
        r = self.bundle()
        self.assert_status(r, 0)
        config = subprocess.run(["tar", "-xzOf", self.printed_path(r), "config.txt"], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual(config, "# node-a\n[REDACTED LINE]\n[REDACTED LINE]\n[REDACTED LINE]\nport = [REDACTED]")

    def test_commented_out_secrets_leave_no_value(self):
        # A secret commented out while it is rotated is still the secret, whether the file parses or not.
        configs = {
            "a file that parses": '[general]\nname = "node-a"\n# backup_passphrase = "seed-one"\n'
                                  '# wallet_mnemonic = """\n# abandon seed-two able\n# """\n',
            "a file that does not": 'port = 1\nport = 2\n#[keys]\n#validator = "seed-three"\n'
                                    "# prover = 'seed-four'\n",
        }
        for name, text in configs.items():
            with self.subTest(name):
                self.env.write(".config/karvo/config.toml", text)
                r = self.bundle()
                self.assert_status(r, 0)
                config = subprocess.run(["tar", "-xzOf", self.printed_path(r), "config.txt"], capture_output=True,
                                        text=True, check=True).stdout
                self.assertEqual(len(config.split("\n")), len(text.split("\n")) - 1, config)
                for seed in SEEDS:
                    self.assertNotIn(seed, config)

    def test_a_deep_configuration_costs_what_its_bytes_do(self):
        # 40 KB: an unclosed array 20 000 deep, then 20 000 empty lines. A copy of the open brackets
        # per line took 3 GB here. The verdict is the peak resident size; the address-space limit
        # only keeps a regression from taking the machine's memory.
        depth = 20_000
        self.env.write(".config/karvo/config.toml", "a = " + "[" * depth + "\n" * depth)
        m = run_measured(self.env, ["prlimit", f"--as={4 << 30}", ENV_BIN, f"PATH={self.tools_path()}", KARVO,
                                    "diagnostics", "bundle"], sandbox=True, net=True)
        self.assert_status(m.result, 0)
        self.assertLess(m.max_rss_kib, 1 << 20)
        path = self.printed_path(m.result)
        self.assertEqual(os.listdir(self.env.tmp), [os.path.basename(path)])
        config = subprocess.run(["tar", "-xzOf", path, "config.txt"], capture_output=True, text=True,
                                check=True).stdout
        self.assertEqual(config, "a = [REDACTED]" + "\n[REDACTED LINE]" * (depth - 1))

    def test_a_journal_that_failed_is_named(self):
        # Its report falls back to the log file (none in the sandbox): a quiet node, unless said why.
        self.env.handler("journalctl", JOURNALCTL.replace("*\" -o \"*) exit 0", "*\" -o \"*) exit 1"))
        for args, said in (((), " WARN journalctl failed: exit status: 1\n"), (("-q",), "")):
            with self.subTest(args=args):
                r = self.bundle("--node", "validator", *args, env={"NO_COLOR": "1"})
                self.assert_status(r, 0)
                self.assertEqual(r.stderr, said)
                report = subprocess.run(["tar", "-xzOf", self.printed_path(r), "diagnostics.json"],
                                        capture_output=True, text=True, check=True).stdout
                self.assertEqual(json.loads(report)["log_analysis"]["total_entries"], 0)

    def test_members_left_out(self):
        # No node: five members, no plain journal read; no configuration: the 29-byte note.
        r = self.bundle()
        self.assert_status(r, 0)
        contents = self.assert_archive(self.printed_path(r), FIVE)
        self.assertEqual(contents["config.txt"], "Configuration file not found.")
        self.assertEqual(self.env.calls("journalctl"), [])

        # No journalctl and no lsb_release on the host: nothing said about either.
        self.env.clear_calls()
        r = self.bundle("-n", "validator", without=("journalctl", "lsb_release"))
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(r.stdout, success_text(path, os.path.getsize(path), FIVE))
        self.assertEqual(self.assert_archive(path, FIVE)["system-info.txt"], system_info(lsb=False))

    def test_unreadable_configuration_is_left_out(self):
        self.env.write(".config/karvo/config.toml", CONFIG, mode=0)
        # An unprivileged user, for whom mode 000 means what it says.
        for d in (self.env.root, self.env.home, self.env.config_home, os.path.join(self.env.config_home, "karvo")):
            os.chmod(d, 0o755)
        os.chown(self.env.tmp, 65534, 65534)
        setpriv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        r = self.bundle(wrap=setpriv, env={"KARVO_FAKE_LOG": None, "KARVO_FAKE_SCENARIO": None})
        self.assert_status(r, 0)
        self.assert_archive(self.printed_path(r), ["diagnostics.json", "system-info.txt", "services.txt",
                                                   "network.txt"])

    def test_base_directory(self):
        # TMPDIR unset: /tmp (a directory of the test's own, seen as /tmp).
        private = os.path.join(self.env.root, "private-tmp")
        os.makedirs(private)
        r = self.bundle(env={"TMPDIR": None}, wrap=[MOUNTS, "--tmp", private, "--keep", self.env.root, "--"])
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(os.path.dirname(path), "/tmp")
        self.assert_archive(os.path.join(private, os.path.basename(path)), FIVE)
        self.assertEqual(set(os.listdir(private)) - kept_in_private_tmp(self.env.root), {os.path.basename(path)})

        # TMPDIR empty: relative paths, in the working directory.
        work = os.path.join(self.env.root, "work")
        os.makedirs(work)
        r = self.bundle(env={"TMPDIR": ""}, cwd=work)
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertRegex(path, "^" + ARCHIVE_NAME.pattern + "$")
        self.assertEqual(os.listdir(work), [path])
        self.assert_archive(os.path.join(work, path), FIVE)

    def test_output_directory(self):
        # The directory that holds the archive already: it stays where it is, named as asked.
        r = self.bundle("-o", self.env.tmp + "/.")
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(path, os.path.join(self.env.tmp + "/.", os.path.basename(path)))
        self.assert_archive(path, FIVE)
        os.remove(path)

        # Beside a file of its name, which files of the coming seconds stand for: that one stays, and
        # the bundle takes the next free name, the one it prints.
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        now = time.time()
        old = set()
        for delta in range(0, 60):
            name = time.strftime("karvo-debug-%Y%m%d-%H%M%S.tar.gz", time.gmtime(now + delta))
            old.add(name)
            with open(os.path.join(out, name), "w") as f:
                f.write("old")
            os.chmod(os.path.join(out, name), 0o644)
        r = self.bundle("-o", out)
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(os.path.dirname(path), out)
        self.assertRegex(os.path.basename(path), r"-2\.tar\.gz$")
        self.assertIn(stem_and_number(os.path.basename(path))[0] + ".tar.gz", old)
        self.assert_archive(path, FIVE)
        self.assertEqual(set(os.listdir(out)), old | {os.path.basename(path)})
        for name in old:
            with open(os.path.join(out, name)) as f:
                self.assertEqual(f.read(), "old")
        self.assertEqual(os.listdir(self.env.tmp), [])

        # Onto another file system: a tmpfs, read inside the namespace that has it.
        fs_dir = os.path.join(self.env.root, "other-fs")
        os.makedirs(fs_dir)
        copy = os.path.join(self.env.root, "copied")
        os.makedirs(copy)
        script = 'set -e\n"$@"\n/bin/cp -p "$0"/*.tar.gz "$0"/../copied/\n/usr/bin/stat -c %a "$0"/*.tar.gz\n'
        r = self.env.run_command(
            [MOUNTS, "--tmpfs", fs_dir, "--", "/bin/sh", "-c", script, fs_dir, ENV_BIN,
             f"PATH={self.tools_path()}", KARVO, "diagnostics", "bundle", "-o", fs_dir], sandbox=True, net=True)
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.endswith("support request.\n600\n"), r.describe())
        (name,) = os.listdir(copy)
        self.assertEqual(self.printed_path(r), os.path.join(fs_dir, name))
        self.assert_archive(os.path.join(copy, name), FIVE)
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_planted_links_are_not_followed(self):
        """A link at a bundle's name is a name taken: neither followed nor replaced, the bundle takes
        the next one, and says so."""
        victim = self.env.write("victim", "untouched")
        for planted in ("archive", "staging"):
            with self.subTest(planted):
                now = time.time()
                stems = [time.strftime("karvo-debug-%Y%m%d-%H%M%S", time.gmtime(now + d)) for d in range(60)]
                for stem in stems:
                    if planted == "archive":
                        os.symlink(victim, os.path.join(self.env.tmp, stem + ".tar.gz"))
                    else:
                        os.symlink(self.env.home, os.path.join(self.env.tmp, stem))
                r = self.bundle()
                self.assert_status(r, 0)
                name = os.path.basename(self.printed_path(r))
                stem, number = stem_and_number(name)
                self.assertIn(stem, stems)
                self.assertEqual(number, 2 if planted == "archive" else 1)
                self.assert_archive(os.path.join(self.env.tmp, name), FIVE)
                with open(victim) as f:
                    self.assertEqual(f.read(), "untouched")
                self.assertEqual(sorted(os.listdir(self.env.home)), [".config", "victim"])
                self.assertEqual(set(os.listdir(self.env.tmp)) - {name},
                                 {s + ".tar.gz" if planted == "archive" else s for s in stems})
                for n in os.listdir(self.env.tmp):
                    os.remove(os.path.join(self.env.tmp, n))

    def test_a_link_another_user_plants_at_the_name_leads_nowhere(self):
        """The bundle's names are the run's own: a link another user plants at one of them in a
        shared temporary folder is a name taken, and nothing more. Nothing is made or removed where
        the link points, whose folder keeps its modification time."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        victims = os.path.join(self.env.root, "victims")
        os.makedirs(victims)
        victim = os.path.join(victims, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        for d in (self.env.root, os.path.dirname(self.env.tmp)):
            os.chmod(d, 0o755)
        os.chmod(self.env.tmp, 0o1777)
        # Every name of the next minute, a generous while for the run to begin in.
        now = time.time()
        names = [os.path.join(self.env.tmp, time.strftime("karvo-debug-%Y%m%d-%H%M%S.tar.gz", time.gmtime(now + d)))
                 for d in range(60)]
        r = self.env.run_command(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c",
                                  'for n; do ln -s "$0" "$n" || exit 1; done', victim, *names])
        self.assert_status(r, 0)
        before = (os.stat(victims).st_mtime_ns, os.listdir(victims))
        r = self.bundle()
        self.assert_status(r, 0)
        path = self.printed_path(r)
        self.assertEqual(stem_and_number(os.path.basename(path))[1], 2)
        self.assert_archive(path, FIVE)
        self.assertEqual((os.stat(victims).st_mtime_ns, os.listdir(victims)), before)
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched")
        self.assertEqual(sorted(os.listdir(self.env.tmp)), sorted([os.path.basename(n) for n in names]
                                                                  + [os.path.basename(path)]))

    def swapped_run(self, what, *args, wrap=()):
        """A bundle run while another user swaps what it made in TMPDIR for links (SWAPPER): the
        result, the folder of root's the staging link leads to, the root-only file the hidden
        archive's link leads to, and how the swapper ended (status, stderr)."""
        for d in (self.env.root, os.path.dirname(self.env.tmp)):
            os.chmod(d, 0o755)
        os.chmod(self.env.tmp, 0o777)
        victims = os.path.join(self.env.root, "logrotate.d")
        os.makedirs(victims, exist_ok=True)
        secret = os.path.join(self.env.root, "shadow")
        with open(secret, "w") as f:
            f.write("root:secret\n")
        os.chmod(secret, 0o600)
        # The run's own signals, in a folder the other user may enter.
        signals = tempfile.mkdtemp(dir=self.env.root)
        os.chmod(signals, 0o755)
        over, fifo = os.path.join(signals, "run-over"), os.path.join(signals, "swapped")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        self.env.handler("uptime", UPTIME_AFTER_SWAPS)
        swapper = self.env.popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c",
                                  SWAPPER, "swapper", self.env.tmp, victims, secret, what, over, fifo])
        try:
            r = self.env.run_command([*wrap, *self.bundle_argv(*args)], sandbox=True, net=True,
                                     env={"KARVO_TEST_SWAPPED": fifo})
        finally:
            with open(over, "w"):
                pass
            # A swapper still waiting to say so is let go.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            _, err = swapper.communicate(timeout=60)
        return r, victims, secret, (swapper.returncode, err.decode())

    def test_swaps_by_another_user_lead_nowhere(self):
        """Another user who may write root's TMPDIR swaps the staging folder and the hidden archive
        for links while the bundle runs: every member is still written into the bundle's own folder,
        nothing where the links lead, and no link's file is handed over as the bundle, in TMPDIR or
        in --output, on the same file system or across."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        out = os.path.join(self.env.root, "out")
        other_fs = os.path.join(self.env.root, "other-fs")
        for d in (out, other_fs):
            os.makedirs(d)
        # Across file systems: the tmpfs is read inside the namespace that has it.
        across = [MOUNTS, "--tmpfs", other_fs, "--", "/bin/sh", "-c",
                  '"$@"; s=$?; /bin/ls -A "$0"; /bin/cat "$0"/* 2>/dev/null; exit $s', other_fs]
        rows = [("the staging folder", "staging", (), ()),
                ("the staging folder, --output", "staging", ("-o", out), ()),
                ("the staging folder, --output across file systems", "staging", ("-o", other_fs), across),
                ("both, --output", "both", ("-o", out), ()),
                ("both, --output across file systems", "both", ("-o", other_fs), across)]
        replaced = re.compile(r"Error: Failed to create bundle file: " + re.escape(self.env.tmp)
                              + r"/karvo-debug-\d{8}-\d{6}\.tar\.gz was replaced while it was made\n")
        for name, what, args, wrap in rows:
            with self.subTest(name):
                r, victims, secret, swapper = self.swapped_run(what, *args, wrap=wrap)
                try:
                    self.assertEqual(os.listdir(victims), [])
                    with open(secret) as f:
                        self.assertEqual(f.read(), "root:secret\n")
                    self.assertNotIn("root:secret", r.stdout)
                    moved = [n for n in os.listdir(self.env.tmp) if n.startswith("moved-karvo-debug-")]
                    self.assertEqual(len(moved), 1, os.listdir(self.env.tmp))
                    # Emptied through its descriptor where the other user moved it; the link stays.
                    self.assertEqual(os.listdir(os.path.join(self.env.tmp, moved[0])), [])
                    self.assertTrue(os.path.islink(os.path.join(self.env.tmp, moved[0][len("moved-"):])))
                    if what == "both":
                        self.assert_status(r, 1)
                        self.assertRegex(r.stderr, replaced)
                        self.assertEqual(os.listdir(out), [])
                        if wrap:
                            self.assertEqual(r.stdout, "Collecting debug information...\n")
                        # What the rename moved, the other user's link, went again; the archive written
                        # is where that user moved it, a whole one.
                        self.assertEqual([n for n in os.listdir(self.env.tmp) if n.endswith(".tar.gz")], [])
                        (hidden,) = [n for n in os.listdir(self.env.tmp) if n.startswith("moved-.karvo-debug-")]
                        self.assert_archive(os.path.join(self.env.tmp, hidden), FIVE)
                    else:
                        self.assert_status(r, 0)
                        path = self.printed_path(r)
                        if wrap:
                            listed = r.stdout.split("support request.\n", 1)[1]
                            self.assertEqual(listed.split("\n", 1)[0], os.path.basename(path))
                        else:
                            contents = self.assert_archive(path, FIVE)
                            self.assertEqual(contents["system-info.txt"], system_info())
                            self.assertEqual(contents["network.txt"], NETWORK)
                        if args:
                            self.assertEqual([n for n in os.listdir(self.env.tmp) if n.endswith(".tar.gz")], [])
                    # Each swap was made, and the bundle waited for them.
                    self.assertEqual(swapper, (0, ""))
                finally:
                    for d in (self.env.tmp, out, victims):
                        for n in os.listdir(d):
                            p = os.path.join(d, n)
                            (os.rmdir if os.path.isdir(p) and not os.path.islink(p) else os.remove)(p)

    def test_where_the_bundle_cannot_be_placed_it_stays_and_is_named(self):
        """A destination that takes no copy (read-only, missing, full, append-only): the operating
        system's message and the bundle it kept in TMPDIR, whole; nothing is left in the destination.
        One whose file system takes neither RENAME_NOREPLACE nor hard links takes the copy by a plain
        rename of a name still free, in TMPDIR as in the destination."""
        if os.geteuid() != 0:
            self.skipTest("needs root for the mounts and the folder's attribute")
        out = os.path.join(self.env.root, "out")
        no_noreplace = {"LD_PRELOAD": KILL_SHIM, "KARVO_KILL_PROGRAM": "karvo", "KARVO_KILL_NO_NOREPLACE": "1"}
        rows = [("a read-only destination", [MOUNTS, "--read-only", out, "--"], None, None,
                 "Read-only file system (os error 30)"),
                ("a missing destination", [], None, None, "No such file or directory (os error 2)"),
                ("a full destination", [FULL_DISK, out, "0", "--"], None, None, "No space left on device (os error 28)"),
                ("an append-only destination", [], "+a", None, "Operation not permitted (os error 1)"),
                ("neither RENAME_NOREPLACE nor hard links", [], None, no_noreplace, None)]
        for name, wrap, flag, env, error in rows:
            with self.subTest(name):
                if name != "a missing destination":
                    os.makedirs(out)
                if flag:
                    flagged = subprocess.run(["chattr", flag, out], capture_output=True, text=True)
                    if flagged.returncode != 0:
                        self.skipTest(f"chattr {flag} is refused here: {flagged.stderr.strip()}")
                try:
                    r = self.bundle("-o", out, wrap=wrap, env=env)
                finally:
                    if flag:
                        subprocess.run(["chattr", "-" + flag[1:], out], check=True)
                archives = [n for n in os.listdir(self.env.tmp) if n.endswith(".tar.gz")]
                if error:
                    self.assert_status(r, 1)
                    self.assertEqual(r.stdout, "Collecting debug information...\n")
                    (kept,) = archives
                    self.assertEqual(r.stderr, f"Error: {error}; the bundle stays at {self.env.tmp}/{kept}\n")
                    self.assert_archive(os.path.join(self.env.tmp, kept), FIVE)
                    self.assertEqual(os.listdir(out) if os.path.exists(out) else [], [])
                else:
                    self.assert_status(r, 0)
                    path = self.printed_path(r)
                    self.assertEqual(os.listdir(out), [os.path.basename(path)])
                    self.assertEqual(os.path.dirname(path), out)
                    self.assert_archive(path, FIVE)
                    self.assertEqual(archives, [])
                self.assertEqual([n for n in os.listdir(self.env.tmp) if not n.endswith(".tar.gz")], [])
                for n in archives:
                    os.remove(os.path.join(self.env.tmp, n))
                if os.path.exists(out):
                    shutil.rmtree(out)

    def test_a_tmpdir_that_takes_no_bundle_fails_and_leaves_nothing(self):
        """The same four folders as TMPDIR: the run fails with the step that met the folder, and no
        part of a bundle is left to pass for one."""
        if os.geteuid() != 0:
            self.skipTest("needs root for the mounts and the folder's attribute")
        tmp = self.env.tmp
        rows = [("a read-only TMPDIR", [MOUNTS, "--read-only", tmp, "--"], None, None,
                 "Failed to create bundle file: Read-only file system (os error 30)"),
                ("a missing TMPDIR", [], None, {"TMPDIR": os.path.join(self.env.root, "missing")},
                 "Failed to create bundle file: No such file or directory (os error 2)"),
                ("a full TMPDIR", [FULL_DISK, tmp, "0", "--"], None, None,
                 "Failed to write diagnostics: No space left on device (os error 28)"),
                ("an append-only TMPDIR", [], "+a", None, "Failed to create bundle file: Operation not permitted (os error 1)")]
        for name, wrap, flag, env, error in rows:
            with self.subTest(name):
                if flag:
                    flagged = subprocess.run(["chattr", flag, tmp], capture_output=True, text=True)
                    if flagged.returncode != 0:
                        self.skipTest(f"chattr {flag} is refused here: {flagged.stderr.strip()}")
                try:
                    r = self.bundle(wrap=wrap, env=env)
                finally:
                    if flag:
                        subprocess.run(["chattr", "-" + flag[1:], tmp], check=True)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("Collecting debug information...\n", f"Error: {error}\n"))
                self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(os.path.exists(os.path.join(self.env.root, "missing")))

    def test_a_copy_another_user_swaps_in_the_destination_is_not_handed_over(self):
        """The service user's own folder as --output (`sudo karvo diagnostics bundle -o .` inside
        it): that user renames the hidden copy away the moment it is made and puts a link to a
        root-only file at its name. The rename moves the link, which is not the copy written: it goes
        again, the run fails naming the bundle it kept in TMPDIR, and no link is named the bundle.
        The same folder without the swap takes the bundle."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        for d in (self.env.root, os.path.dirname(self.env.tmp)):
            os.chmod(d, 0o755)
        out = os.path.join(self.env.root, "service-home")
        os.makedirs(out)
        os.chown(out, 65534, 65534)
        secret = os.path.join(self.env.root, "shadow")
        with open(secret, "w") as f:
            f.write("root:secret\n")
        os.chmod(secret, 0o600)
        self.env.handler("df", BIG_DF)

        r = self.bundle("-o", ".", cwd=out)
        self.assert_status(r, 0)
        (placed,) = os.listdir(out)
        self.assertEqual(self.printed_path(r), os.path.join(".", placed))
        st = os.lstat(os.path.join(out, placed))
        self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)), (True, 0, 0o600))
        os.remove(os.path.join(out, placed))

        signals = tempfile.mkdtemp(dir=self.env.root)
        os.chmod(signals, 0o777)
        over, said = os.path.join(signals, "run-over"), os.path.join(signals, "swapped")
        swapper = self.env.popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  sys.executable, "-c", DEST_SWAPPER, out, secret, over, said])
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(said + ".ready") and swapper.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(said + ".ready"), "the swapper never watched")
            r = self.bundle("-o", out, timeout=120)
        finally:
            with open(over, "w"):
                pass
            _, err = swapper.communicate(timeout=60)
        self.assertEqual((swapper.returncode, err.decode()), (0, ""))
        self.assertTrue(os.path.exists(said), "no copy was swapped")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "Collecting debug information...\n")
        self.assertNotIn("root:secret", r.stdout + r.stderr)
        (kept,) = [n for n in os.listdir(self.env.tmp) if n.endswith(".tar.gz")]
        self.assertRegex(r.stderr, "^Error: Failed to create bundle file: " + re.escape(out)
                         + r"/karvo-debug-\d{8}-\d{6}\.tar\.gz was replaced while it was made; the bundle stays at "
                         + re.escape(os.path.join(self.env.tmp, kept)) + "\n$")
        self.assert_archive(os.path.join(self.env.tmp, kept), FIVE)
        # What the rename moved, the other user's link, went again; the copy lies where they moved it.
        (moved,) = os.listdir(out)
        self.assertTrue(moved.startswith("moved-.karvo-debug-"), moved)
        with open(secret) as f:
            self.assertEqual(f.read(), "root:secret\n")

    def test_bundles_of_one_second_are_all_kept(self):
        """Three bundles at once, in one TMPDIR and into one --output folder: each keeps its own
        archive under the name it prints, the first free of its stem. A gate holds each at `uptime`
        until all three are there, so that they overlap."""
        out = os.path.join(self.env.root, "out")
        os.makedirs(out)
        arrivals = os.path.join(self.env.root, "arrivals")
        gate = os.path.join(self.env.root, "gate")
        os.mkfifo(arrivals)
        open(gate, "w").close()
        self.env.handler("uptime", UPTIME_AT_GATE)
        env = {"KARVO_TEST_ARRIVALS": arrivals, "KARVO_TEST_GATE": gate}
        for args, place in (((), self.env.tmp), (("-o", out), out)):
            with self.subTest(args=args):
                # Read and write, so that the reader never sees the end between two runs' lines.
                reader = os.open(arrivals, os.O_RDWR)
                with open(gate) as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    runs = [self.env.popen(self.bundle_argv(*args), sandbox=True, net=True, env=env)
                            for _ in range(3)]
                    # Until each run is at the gate, or has ended without it (refused, say).
                    got = b""
                    while got.count(b"\n") + sum(run.poll() is not None for run in runs) < 3:
                        if select.select([reader], [], [], 0.1)[0]:
                            got += os.read(reader, 64)
                    fcntl.flock(held, fcntl.LOCK_UN)
                os.close(reader)
                results = []
                for run in runs:
                    stdout, stderr = run.communicate(timeout=120)
                    results.append((run.returncode, stdout.decode(), stderr.decode()))
                names = []
                for status, stdout, stderr in results:
                    self.assertEqual((status, stderr), (0, ""), stdout)
                    m = re.search(r"^  Path: (.*)$", stdout, re.M)
                    self.assertEqual(os.path.dirname(m.group(1)), place)
                    names.append(os.path.basename(m.group(1)))
                self.assertEqual(sorted(os.listdir(place)), sorted(names))
                self.assertTrue(first_free_names(names), names)
                for n in names:
                    self.assert_archive(os.path.join(place, n), FIVE)
                    os.remove(os.path.join(place, n))
                self.assertEqual(os.listdir(self.env.tmp), [])

    def test_legal_layouts_of_the_folders(self):
        """The operator's own links and mounts lead where they say: TMPDIR a link of root's, --output
        a link of root's or a bind mount. A TMPDIR that is another user's link is refused."""
        real_out = os.path.join(self.env.root, "real-out")
        place = os.path.join(self.env.root, "bound-out")
        for d in (real_out, place):
            os.makedirs(d)
        tmp_link = os.path.join(self.env.root, "tmp-link")
        out_link = os.path.join(self.env.root, "out-link")
        os.symlink(self.env.tmp, tmp_link)
        os.symlink(real_out, out_link)
        rows = [("TMPDIR a link of root's", (), {"TMPDIR": tmp_link}, (), tmp_link, self.env.tmp),
                ("--output a link of root's", ("-o", out_link), None, (), out_link, real_out),
                ("--output a bind mount", ("-o", place), None, [MOUNTS, "--bind", real_out, place, "--"], place,
                 real_out),
                # TMPDIR's own folder another way: the bundle stays, under the path asked for.
                ("--output TMPDIR by root's link", ("-o", tmp_link), None, (), tmp_link, self.env.tmp),
                ("--output TMPDIR by a bind mount", ("-o", place), None, [MOUNTS, "--bind", self.env.tmp, place, "--"],
                 place, self.env.tmp)]
        for name, args, env, wrap, shown, lies in rows:
            with self.subTest(name):
                r = self.bundle(*args, env=env, wrap=wrap)
                self.assert_status(r, 0)
                path = self.printed_path(r)
                self.assertEqual(os.path.dirname(path), shown)
                self.assertEqual(os.listdir(lies), [os.path.basename(path)])
                self.assert_archive(os.path.join(lies, os.path.basename(path)), FIVE)
                os.remove(os.path.join(lies, os.path.basename(path)))
                self.assertEqual(os.listdir(self.env.tmp), [])

        if os.geteuid() != 0:
            return
        theirs = os.path.join(self.env.root, "theirs")
        os.symlink(self.env.tmp, theirs)
        os.lchown(theirs, 65534, 65534)
        r = self.bundle(env={"TMPDIR": theirs})
        self.assert_status(r, 1)
        self.assertEqual(r.stderr, f"Error: Failed to create bundle file: {theirs} is a symbolic link owned by "
                                   "another user\n")
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_stuck_tool_is_stopped(self):
        self.env.handler("df", "#!/bin/sh\nprintf 'Filesystem Size\\n'\nexec sleep 45\n")
        r = self.bundle(timeout=120)
        self.assert_status(r, 0)
        contents = self.assert_archive(self.printed_path(r), FIVE)
        self.assertEqual(contents["system-info.txt"], system_info(df="Filesystem Size\n(timed out after 30 s)\n"))
        self.assertIn("df -h did not finish within 30 s and was stopped", r.stderr)

    def test_a_flooding_tool_is_not_one_that_never_started(self):
        self.env.handler("df", "#!/bin/sh\nexec /usr/bin/yes\n")
        r = self.bundle(timeout=120)
        self.assert_status(r, 0)
        contents = self.assert_archive(self.printed_path(r), FIVE)
        self.assertEqual(contents["system-info.txt"], system_info(df="(output larger than 64 MiB, not kept)\n"))
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("df -h: df: output larger than 64 MiB", r.stderr)


if __name__ == "__main__":
    import unittest

    unittest.main()
