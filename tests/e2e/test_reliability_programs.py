"""Outside programs that misbehave: for each program that karvo runs with a time limit, a stand-in
that never exits and one that prints a gigabyte. karvo ends, says what happened, and its memory
stays bounded (what it keeps of one child is capped); a journal it streams is read to its end.

The cases of one kind run side by side, each in an Env of its own: a limit is waited out once.
What is asserted is the outcome, never the time taken.
"""

import concurrent.futures
import dataclasses
import os
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import KARVO, NETNS_SH, Env, Result, sandbox_available

GIB = 1 << 30
CAP_MIB = 64
# Far below the gigabyte and above the cap with its doubling buffer and karvo's own (about 10 MiB).
MAX_RSS_KIB = 200 * 1024

HANG = "#!/bin/sh\nexec sleep 3600\n"
FLOOD = f"#!/bin/sh\nexec head -c {GIB} /dev/zero\n"


@dataclasses.dataclass
class Measured:
    result: Result
    max_rss_kib: int


def run_measured(env, argv, extra_env=None, sandbox=False, net=False, guard=240):
    """Runs `argv` in `env` as Env.run_command does and also returns the peak resident size of the
    process tree (wait4), the stand-ins' included: they are small, karvo is what could grow."""
    full = env.sandbox_argv(argv) if sandbox else list(argv)
    if net:
        full = [NETNS_SH, *full]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env.environ(extra_env),
                                cwd=env.home, start_new_session=True)
        # Only a guard against a hang of karvo itself (the test then fails).
        timer = threading.Timer(guard, lambda: os.killpg(proc.pid, signal.SIGKILL))
        timer.start()
        try:
            _, wstatus, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wstatus)
        out.seek(0)
        err.seek(0)
        result = Result(list(argv), proc.returncode, out.read(), err.read())
    return Measured(result, usage.ru_maxrss)


@dataclasses.dataclass
class Case:
    name: str
    prog: str                 # the program's name on PATH, or a path under HOME
    argv: list                # karvo's arguments
    hang: tuple               # (status, texts in stderr) with a stand-in that never exits
    flood: tuple              # the same with one that prints a gigabyte
    setup: object = None      # fn(env) before the run
    sandbox: bool = False
    net: bool = False


def put_program(env, prog, script):
    """The stand-in first on PATH (or at its path under HOME), in place of the fake or real one."""
    if "/" in prog:
        path = os.path.join(env.home, prog)
    else:
        path = os.path.join(env.root, "misbehaving", prog)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


def environ_for(env):
    misbehaving = os.path.join(env.root, "misbehaving")
    return {"NO_COLOR": "1", "PATH": f"{misbehaving}:{env.environ()['PATH']}"}


def schedule_installed(env):
    with open(os.path.join(env.system_path("/etc/systemd/system"), "karvo-backup.timer"), "w") as f:
        f.write("[Timer]\nOnCalendar=*-*-* 02:00:00\n")


CASES = [
    Case("ss in the security audit", "ss", ["security", "audit"],
         hang=(0, "WARN Cannot list the listening ports: ss -tlnp did not finish within 30 s"),
         flood=(0, f"WARN Cannot list the listening ports: ss: output larger than {CAP_MIB} MiB"),
         sandbox=True, net=True),
    Case("systemctl is-active in the issue detectors", "systemctl", ["diagnostics", "check", "--json"],
         hang=(0, "WARN systemctl is-active karvo-validator did not finish within 10 s and was stopped"),
         flood=(0, f"WARN systemctl is-active karvo-validator: systemctl: output larger than {CAP_MIB} MiB"),
         net=True),
    Case("a component's --version in the update check", ".local/bin/pravik", ["update", "check"],
         hang=(1, "Failed to check sdk for updates: {home}/.local/bin/pravik --version did not exit within 10 s"),
         flood=(1, f"Failed to check sdk for updates: {{home}}/.local/bin/pravik: output larger than {CAP_MIB} MiB"),
         net=True),
    Case("systemctl show in the backup schedule", "systemctl", ["backup", "schedule", "status"],
         hang=(1, "Error: IO error: systemctl show did not answer within 60 seconds"),
         flood=(1, f"Error: IO error: systemctl: output larger than {CAP_MIB} MiB"),
         setup=schedule_installed, sandbox=True),
    Case("nvidia-smi in the system check", "nvidia-smi", ["check", "--json"],
         hang=(0, "WARN nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits "
                  "did not finish within 10 s and was stopped"),
         flood=(0, f"WARN nvidia-smi: output larger than {CAP_MIB} MiB")),
]


def run_case(case, script):
    with Env() as env:
        if case.setup:
            case.setup(env)
        put_program(env, case.prog, script)
        m = run_measured(env, [KARVO, *case.argv], environ_for(env), sandbox=case.sandbox, net=case.net)
        return env.home, m


class MisbehavingPrograms(unittest.TestCase):
    maxDiff = None

    def run_all(self, kind):
        cases = [c for c in CASES if (not c.sandbox and not c.net) or sandbox_available()]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            futures = {c.name: pool.submit(run_case, c, HANG if kind == "hang" else FLOOD) for c in cases}
            for c in cases:
                with self.subTest(c.name):
                    home, m = futures[c.name].result()
                    status, text = getattr(c, kind)
                    r = m.result
                    self.assertEqual(r.status, status, r.describe())
                    self.assertIn(text.format(home=home), r.stdout + r.stderr, r.describe())
                    self.assertLess(m.max_rss_kib, MAX_RSS_KIB, r.describe())
        if len(cases) < len(CASES):
            self.skipTest("the cases in the sandbox or a network namespace cannot run here")

    def test_a_program_that_never_exits_is_stopped_at_its_limit(self):
        self.run_all("hang")

    def test_a_program_that_prints_a_gigabyte_is_stopped_at_the_cap(self):
        self.run_all("flood")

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
