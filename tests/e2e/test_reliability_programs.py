"""Outside programs that misbehave: for each program that karvo runs with a time limit, a stand-in
that never exits and one that prints a gigabyte, and for some one that answers and leaves a process
running behind it. karvo ends, says what happened (one that hangs is never an absence), its memory
stays bounded (what it keeps of one child is capped), and nothing the stand-in started outlives it;
a journal it streams is read to its end.

The cases of one kind run side by side, each in an Env of its own: a limit is waited out once.
What is asserted is the outcome, never the time taken.
"""

import concurrent.futures
import contextlib
import dataclasses
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from hardened import HARDENED, HOST_SH, host_options
from harness import FAKES, KARVO, NETNS_SH, Env, Result, process_ended, sandbox_available

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset, ReleaseApi, sha256_asset  # noqa: E402

GIB = 1 << 30
CAP_MIB = 64
# Far below the gigabyte and above the cap with its doubling buffer and karvo's own (about 10 MiB).
MAX_RSS_KIB = 200 * 1024

HANG = "#!/bin/sh\nexec sleep 3600\n"
# A mebibyte per write: the cap comes after some seventy writes, not sixteen thousand.
FLOOD = f"#!/bin/sh\nexec dd if=/dev/zero bs=1M count={GIB >> 20} status=none\n"
# Answers (nothing, status 0) and leaves a process that holds its output open.
LEAVES = '#!/bin/sh\nsleep 3600 &\necho $! >>"$HOME/left.pids"\n'


@dataclasses.dataclass
class Measured:
    result: Result
    max_rss_kib: int


# Measures the tree it starts: a child's own wait4 figure would also hold the peak of the test's
# process, whose memory the child shares until it runs its program (vfork) and which counts as its.
GNU_TIME = "/usr/bin/time"


def run_measured(env, argv, extra_env=None, sandbox=False, net=False, guard=240):
    """Runs `argv` in `env` as Env.run_command does and also returns the peak resident size of the
    process tree (GNU time's %M), the stand-ins' included: they are small, karvo is what could grow."""
    full = env.sandbox_argv(argv) if sandbox else list(argv)
    if net:
        full = [NETNS_SH, *full]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peak:
        proc = subprocess.Popen([GNU_TIME, "-q", "-f", "%M", "-o", peak.name, *full], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=env.environ(extra_env), cwd=env.home,
                                start_new_session=True)
        # Only a guard against a hang of karvo itself (the test then fails).
        timer = threading.Timer(guard, lambda: os.killpg(proc.pid, signal.SIGKILL))
        timer.start()
        try:
            proc.wait()
        finally:
            timer.cancel()
        out.seek(0)
        err.seek(0)
        result = Result(list(argv), proc.returncode, out.read(), err.read())
        # Nothing when the guard ended GNU time with the rest (the status tells).
        figures = peak.read().split()
        max_rss_kib = int(figures[-1]) if figures else 0
    return Measured(result, max_rss_kib)


@dataclasses.dataclass
class Case:
    name: str
    prog: str                 # the program's name on PATH, or a path under HOME; None: setup puts it
    argv: list                # karvo's arguments
    hang: tuple               # (status, text or texts in the output) with a stand-in that never exits;
                              # None where the limit is too long to wait out here
    flood: tuple              # the same with one that prints a gigabyte
    setup: object = None      # fn(run) before the run (see Run)
    leaves: tuple = None      # the same with one that answers and leaves a process running
    sandbox: bool = False
    net: bool = False
    answers: str = ""         # shell lines the stand-in runs first: what it answers before it misbehaves
    captures: int = 1         # children of the stand-in that karvo may read at one time, each within the cap


@dataclasses.dataclass
class Run:
    """What a case's setup may change: the command before karvo's own arguments, more variables."""
    env: Env
    script: str               # the misbehaving program's text
    stack: contextlib.ExitStack
    command: list
    extra: dict = dataclasses.field(default_factory=dict)


def put_program(env, prog, script):
    """The stand-in first on PATH (or at its path under HOME), in place of the fake or real one."""
    if "/" in prog:
        path = os.path.join(env.home, prog)
    else:
        path = os.path.join(env.root, "misbehaving", prog)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Written by a child: the cases run side by side, and a file this process held open for
    # writing would be inherited by another case's child forked meanwhile, so that running the
    # stand-in could fail (ETXTBSY) and read as a program that is not there.
    subprocess.run(["sh", "-c", 'cat >"$1" && chmod 755 "$1"', "sh", path], input=script.encode(), check=True)


def environ_for(env):
    misbehaving = os.path.join(env.root, "misbehaving")
    return {"NO_COLOR": "1", "PATH": f"{misbehaving}:{env.environ()['PATH']}"}


def schedule_installed(run):
    with open(os.path.join(run.env.system_path("/etc/systemd/system"), "karvo-backup.timer"), "w") as f:
        f.write("[Timer]\nOnCalendar=*-*-* 02:00:00\n")


def validator_node(run):
    keys = os.path.join(run.env.root, "keys")
    run.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\n\n[[nodes.instances]]\n'
                  'id = "val-1"\nrole = "validator"\nnetwork = "testnet"\nenabled = true\nextra_args = []\n\n'
                  f'[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{keys}"\n')


def one_kernel_setting_off(run):
    """Only ASLR differs from its target: one sysctl -w runs."""
    opts = host_options(run.env.root, kernel={**HARDENED, "kernel.randomize_va_space": "1\n"}, tmp=None)
    run.command = [HOST_SH, *opts, "--", *run.command]


def a_release_of_it(run):
    """karvo's newest release is the stand-in; a copy of karvo (never the built one) updates itself."""
    api = run.stack.enter_context(ReleaseApi())
    asset = Asset("karvo-x86_64-unknown-linux-gnu", run.script.encode())
    api.publish("Lunor-Varek-Network/karvo", "v0.2.0", [sha256_asset(asset), asset])
    exe = os.path.join(run.env.root, "bin", "karvo")
    os.makedirs(os.path.dirname(exe))
    subprocess.run(["strip", "-g", "-o", exe, KARVO], check=True)
    run.command = [exe]
    run.extra["KARVO_RELEASE_API_URL"] = api.base


NVIDIA_LSPCI = "01:00.0 VGA compatible controller: NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)\n"


def an_nvidia_gpu(run):
    run.env.answer("lspci", stdout=NVIDIA_LSPCI)


# Holds 127.0.0.1:3030 open, in the network namespace of the run, across the exec of karvo.
HOLD_PORT = """import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 3030))
s.listen()
os.set_inheritable(s.fileno(), True)
os.execv(sys.argv[1], sys.argv[1:])
"""


def a_port_held(run):
    run.command = [sys.executable, "-c", HOLD_PORT, *run.command]


def pair_file(role, vip):
    def setup(run):
        run.env.write("ha.toml", f'[pair]\nname = "p"\nrole = "{role}"\nnode_id = "v1"\n'
                      '[master]\nhost = "127.0.0.1"\nssh_port = 22\nssh_user = "karvo"\nssh_key = "~/.ssh/pair"\n'
                      '[slave]\nhost = "127.0.0.2"\nssh_port = 22\nssh_user = "karvo"\nssh_key = "~/.ssh/pair"\n'
                      f'[heartbeat]\n[sync]\n[failover]\n[vip]\nenabled = {vip}\nmethod = "keepalived"\n'
                      'address = "10.0.0.10"\ninterface = "lo"\nnetmask = "24"\nauth_pass = "s3cret"\n')
    return setup


def an_active_node(run):
    """val-1 configured, and systemctl saying that its unit is active."""
    validator_node(run)
    run.env.answer("systemctl", stdout="active\n")


SHOW_STATE = "systemctl show karvo-val-1.service --property=ActiveState --value"
JOURNAL = "journalctl -u karvo-val-1 --since '24 hours ago' --no-pager -o json"

SSH_TO_MASTER = "ssh -p 22 -i {home}/.ssh/pair -o ConnectTimeout=5 -o BatchMode=yes karvo@127.0.0.1 "
INSTALL_FROM_SOURCE = ["install", "--method", "source", "--yes"]


CASES = [
    # An audit that could not list the ports says so, and fails.
    Case("ss in the security audit", "ss", ["security", "audit"],
         hang=(1, ("WARN Cannot list the listening ports: ss -tln did not finish within 30 s and was stopped",
                   "Not checked:\n  ss: did not finish within 30 s and was stopped\n")),
         flood=(1, (f"WARN Cannot list the listening ports: ss: output larger than {CAP_MIB} MiB",
                    f"Not checked:\n  ss: output larger than {CAP_MIB} MiB\n")),
         sandbox=True, net=True),
    Case("systemctl is-active in the issue detectors", "systemctl", ["diagnostics", "check", "--json"],
         hang=(0, "WARN systemctl is-active karvo-validator did not finish within 10 s and was stopped"),
         flood=(0, f"WARN systemctl is-active karvo-validator: systemctl: output larger than {CAP_MIB} MiB"),
         leaves=(0, "["), net=True),
    Case("a component's --version in the update check", ".local/bin/pravik", ["update", "check"],
         hang=(1, "Failed to check sdk for updates: {home}/.local/bin/pravik --version did not finish within 10 s "
                  "and was stopped"),
         flood=(1, f"Failed to check sdk for updates: {{home}}/.local/bin/pravik: output larger than {CAP_MIB} MiB"),
         net=True),
    Case("systemctl show in the backup schedule", "systemctl", ["backup", "schedule", "status"],
         hang=(1, "Error: IO error: systemctl show karvo-backup.timer --no-pager did not finish within 10 s and "
                  "was stopped"),
         flood=(1, f"Error: IO error: systemctl: output larger than {CAP_MIB} MiB"),
         setup=schedule_installed, sandbox=True),
    Case("nvidia-smi in the system check", "nvidia-smi", ["check", "--json"],
         hang=(0, "WARN nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits "
                  "did not finish within 10 s and was stopped"),
         flood=(0, "WARN nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits: "
                   f"nvidia-smi: output larger than {CAP_MIB} MiB"),
         leaves=(0, '"gpu"')),
    # An ossinet that is there but broken is neither "not installed" nor a reason for placeholder keys.
    Case("ossinet's account probe in key generation", "ossinet", ["keys", "generate", "val-1"],
         hang=(1, "Error: Key management error: ossinet account --help did not finish within 30 s and was stopped"),
         flood=(1, f"Error: IO error: ossinet: output larger than {CAP_MIB} MiB"),
         setup=validator_node, sandbox=True),
    # Its five minutes for a key are not waited out here.
    Case("ossinet account new in key generation", "ossinet", ["keys", "generate", "val-1"],
         hang=None,
         flood=(1, ("Generating cryptographic keys...", f"Error: IO error: ossinet: output larger than {CAP_MIB} MiB")),
         setup=validator_node, answers='[ "$2" = --help ] && exit 0\n', sandbox=True),
    Case("sysctl -w in the hardening", "sysctl", ["security", "hardening", "apply"],
         hang=(1, "  ✗ Failed to set kernel.randomize_va_space: sysctl -w kernel.randomize_va_space=2 "
                  "did not finish within 30 s and was stopped"),
         flood=(1, f"  ✗ Failed to set kernel.randomize_va_space: sysctl: output larger than {CAP_MIB} MiB"),
         setup=one_kernel_setting_off, sandbox=True),
    Case("the downloaded karvo's --version in the self-update", None, ["update", "self", "--force"],
         hang=(1, "Error: Update error: Failed to verify new binary from karvo-x86_64-unknown-linux-gnu: "
                  "{root}/bin/karvo.new --version did not finish within 10 s and was stopped"),
         flood=(1, "Error: Update error: Failed to verify new binary from karvo-x86_64-unknown-linux-gnu: "
                   "{root}/bin/karvo.new: " f"output larger than {CAP_MIB} MiB"),
         setup=a_release_of_it),
    # The install's probes: a probe that hangs or floods is said, then counts as a no.
    Case("lspci in the prerequisites", "lspci", [*INSTALL_FROM_SOURCE, "--cuda"],
         hang=(1, ("WARN lspci did not finish within 10 s and was stopped",
                   "No NVIDIA GPU detected, skipping CUDA installation")),
         flood=(1, (f"WARN lspci: lspci: output larger than {CAP_MIB} MiB",
                    "No NVIDIA GPU detected, skipping CUDA installation")),
         sandbox=True, net=True),
    Case("nvcc --version in the prerequisites", "nvcc", [*INSTALL_FROM_SOURCE, "--cuda"],
         hang=(1, ("WARN nvcc --version did not finish within 10 s and was stopped",
                   "CUDA installed but nvcc not in PATH")),
         flood=(1, (f"WARN nvcc --version: nvcc: output larger than {CAP_MIB} MiB",
                    "CUDA installed but nvcc not in PATH")),
         setup=an_nvidia_gpu, sandbox=True, net=True),
    Case("rustc --version in the prerequisites", "rustc", INSTALL_FROM_SOURCE,
         hang=(1, ("WARN rustc --version did not finish within 10 s and was stopped",
                   "Error: Installation failed: Failed to download rustup installer")),
         flood=(1, (f"WARN rustc --version: rustc: output larger than {CAP_MIB} MiB",
                    "Error: Installation failed: Failed to download rustup installer")),
         sandbox=True, net=True),
    Case("rad --version in the source build", "rad", INSTALL_FROM_SOURCE,
         hang=(1, "WARN rad --version did not finish within 10 s and was stopped"),
         flood=(1, f"WARN rad --version: rad: output larger than {CAP_MIB} MiB"),
         sandbox=True, net=True),
    Case("ss in network ports", "ss", ["network", "ports"],
         hang=(0, ("WARN ss -tlnp 'sport = :3030' did not finish within 10 s and was stopped",
                   " 3030 (LUNOR REST API ) - ✗ in use\n")),
         flood=(0, (f"WARN ss -tlnp 'sport = :3030': ss: output larger than {CAP_MIB} MiB",
                    " 3030 (LUNOR REST API ) - ✗ in use\n")),
         leaves=(0, " 3030 (LUNOR REST API ) - ✗ in use\n"), setup=a_port_held, net=True),
    Case("ss in the system check's ports", "ss", ["check", "--ports", "--json"],
         hang=(0, "WARN ss -tlnp 'sport = :3030' did not finish within 10 s and was stopped"),
         flood=(0, f"WARN ss -tlnp 'sport = :3030': ss: output larger than {CAP_MIB} MiB"),
         setup=a_port_held, net=True),
    # The HA daemon's start waits for keepalived's start, and no longer.
    Case("systemctl start keepalived in the HA daemon", "systemctl", ["ha", "start", "-c", "ha.toml"],
         hang=(1, "Error: IO error: systemctl start keepalived did not finish within 90 s and was stopped"),
         flood=(1, f"Error: IO error: systemctl: output larger than {CAP_MIB} MiB"),
         # The daemon's watch asks systemctl about the node meanwhile.
         setup=pair_file("master", "true"), sandbox=True, net=True, captures=2),
    # A master that takes the SSH connection and never answers: the fencing gives up, and the probe
    # of its SSH port (nothing listens in the namespace) is refused, which a running host answers:
    # no promotion beside it. In the sandbox: the takeover leaves its marker under /var/lib.
    Case("ssh fencing in a failover", "ssh", ["ha", "failover", "-c", "ha.toml"],
         hang=(1, ("WARN SSH fencing failed: IO error: " + SSH_TO_MASTER, "did not finish within 90 s and was stopped",
                   "Error: Failover failed: Fencing failed\n")),
         flood=(1, (f"WARN SSH fencing failed: IO error: ssh: output larger than {CAP_MIB} MiB",
                    "Error: Failover failed: Fencing failed\n")),
         setup=pair_file("slave", "false"), sandbox=True, net=True),
    Case("systemctl status in the failover test", "systemctl", ["ha", "test-failover", "-c", "ha.toml"],
         hang=(0, "[FAIL] Service Control\n       Check failed: systemctl status karvo-v1 did not finish within 10 s "
                  "and was stopped\n"),
         flood=(0, f"[FAIL] Service Control\n       Check failed: systemctl: output larger than {CAP_MIB} MiB\n"),
         setup=pair_file("master", "false"), net=True),
    # A wedged systemd holds neither `status` nor `health`, and a unit it could not be asked about is
    # neither running nor stopped.
    Case("systemctl show in status", "systemctl", ["status", "--json"],
         hang=(0, ('"state": "unknown"',
                   f"Error: IO error: {SHOW_STATE} did not finish within 10 s and was stopped")),
         flood=(0, ('"state": "unknown"', f"Error: IO error: systemctl: output larger than {CAP_MIB} MiB")),
         setup=validator_node),
    Case("systemctl show in health", "systemctl", ["health", "val-1"],
         hang=(1, f"Failed to check: IO error: {SHOW_STATE} did not finish within 10 s and was stopped"),
         flood=(1, f"Failed to check: IO error: systemctl: output larger than {CAP_MIB} MiB"),
         setup=validator_node),
    Case("df in health", "df", ["health", "val-1"],
         hang=(1, "df -h /var/lib/karvo did not finish within 10 s and was stopped"),
         flood=(1, f"df: output larger than {CAP_MIB} MiB"),
         setup=an_active_node),
    Case("systemctl start in start", "systemctl", ["start", "val-1"],
         hang=(1, "Failed to start val-1: Service error: Failed to start val-1: sudo -n systemctl start "
                  "karvo-val-1.service did not finish within 90 s and was stopped"),
         flood=(1, f"Failed to start val-1: IO error: sudo: output larger than {CAP_MIB} MiB"),
         setup=validator_node),
    # A `which` that misbehaves has not said that ufw is missing.
    Case("which ufw in the firewall status", "which", ["security", "firewall", "status"],
         hang=(1, "Error: which ufw did not finish within 10 s and was stopped"),
         flood=(1, f"Error: IO error: which: output larger than {CAP_MIB} MiB")),
    Case("ufw in the firewall status", "ufw", ["security", "firewall", "status"],
         hang=(1, "Failed to get ufw status: sudo -n ufw status verbose did not finish within 30 s and was stopped"),
         flood=(1, f"Failed to get ufw status: sudo: output larger than {CAP_MIB} MiB")),
    # A journal that streams without end is read to its end (below); one that goes silent is a
    # journal that failed, not a quiet one.
    Case("journalctl in the log counts", "journalctl", ["diagnostics", "logs", "val-1", "--json"],
         hang=(0, f"WARN journalctl failed: {JOURNAL} printed nothing for 30 s "
                  "and was stopped"),
         flood=None),
    # The report falls back to the log file (the sandbox's, which has none), and says why.
    Case("journalctl in the report", "journalctl", ["diagnostics", "run", "--node", "val-1", "--json"],
         hang=(0, (f"WARN journalctl failed: {JOURNAL} printed nothing for 30 s and was stopped",
                   '"total_entries": 0')),
         flood=None, sandbox=True, net=True),
]


def run_case(case, script):
    with Env() as env, contextlib.ExitStack() as stack:
        run = Run(env, script, stack, [KARVO])
        if case.setup:
            case.setup(run)
        if case.prog:
            put_program(env, case.prog, script.replace("\n", "\n" + case.answers, 1))
        m = run_measured(env, [*run.command, *case.argv], {**environ_for(env), **run.extra}, sandbox=case.sandbox,
                         net=case.net)
        try:
            with open(os.path.join(env.home, "left.pids")) as f:
                left = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            left = []
        return {"home": env.home, "root": env.root, "left": left}, m


class MisbehavingPrograms(unittest.TestCase):
    maxDiff = None

    def run_all(self, kind):
        of_kind = [c for c in CASES if getattr(c, kind)]
        cases = [c for c in of_kind if (not c.sandbox and not c.net) or sandbox_available()]
        # Side by side; but a flood costs CPU, not waiting: only a few at once, so that each reaches
        # the cap well within karvo's limit of seconds however loaded the machine.
        with concurrent.futures.ThreadPoolExecutor(min(len(cases), 2) if kind == "flood" else len(cases)) as pool:
            scripts = {"hang": HANG, "flood": FLOOD, "leaves": LEAVES}
            futures = {c.name: pool.submit(run_case, c, scripts[kind]) for c in cases}
            for c in cases:
                with self.subTest(c.name):
                    paths, m = futures[c.name].result()
                    status, texts = getattr(c, kind)
                    r = m.result
                    self.assertEqual(r.status, status, r.describe())
                    for text in (texts,) if isinstance(texts, str) else texts:
                        self.assertIn(text.format(**paths), r.stdout + r.stderr, r.describe())
                    self.assertLess(m.max_rss_kib, c.captures * MAX_RSS_KIB, r.describe())
                    if kind == "leaves":
                        self.assertNotIn("did not finish", r.stdout + r.stderr, r.describe())
                        left = paths["left"]
                        self.assertTrue(left, "the stand-in ran")
                        for pid in left:
                            self.assertTrue(process_ended(pid), f"pid {pid} left running\n{r.describe()}")
        if len(cases) < len(of_kind):
            self.skipTest("the cases in the sandbox or a network namespace cannot run here")

    def test_a_program_that_never_exits_is_stopped_at_its_limit(self):
        self.run_all("hang")

    def test_a_program_that_prints_a_gigabyte_is_stopped_at_the_cap(self):
        self.run_all("flood")

    def test_what_a_program_leaves_running_ends_with_it(self):
        self.run_all("leaves")

    def test_a_streamed_journal_is_read_to_its_end_and_not_kept(self):
        # 256 MiB of journal lines, four times the cap: all of them counted, none of them kept.
        line = '{"MESSAGE":"block 12 imported","PRIORITY":"6"}'
        lines = (256 << 20) // (len(line) + 1)
        with Env() as env:
            put_program(env, "journalctl", f"#!/bin/sh\nyes '{line}' | head -n {lines}\n")
            m = run_measured(env, [KARVO, "diagnostics", "logs", "node-1", "--json"], environ_for(env))
            self.assertEqual(m.result.status, 0, m.result.describe())
            self.assertEqual(m.result.json()["total_lines"], lines)
            self.assertLess(m.max_rss_kib, 32 * 1024, m.result.describe())


if __name__ == "__main__":
    unittest.main()
