"""A line appended to a file (>>, the same inode) while a cfg rewrite of it runs, at the one moment
where it is lost if the rewrite does not look again: the new text is whole in the temporary beside
the file, being made durable, and not yet renamed over it. The kill shim stops karvo with SIGSTOP
at the temporary's fsync; the line is appended while it stands still, and once continued the run
ends with status 1 and writes nothing, the line kept."""

import contextlib
import os
import re
import signal
import threading
import time

from harness import KARVO

LINE = "appended = 1\n"
SHIM = os.environ.get("KARVO_KILL_SHIM") or os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools",
                                                         "libkill_shim.so")


def _read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def _state(pid):
    """The state letter of /proc/<pid>/stat, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def _stopped(test, pid_file, runner, outcome, within=60.0):
    """The pid of the run once the shim has named it and the kernel shows it stopped (state T)."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        if not runner.is_alive():
            result = outcome.get("result")
            test.fail("the run ended before it stopped:\n" + (result.describe() if result else repr(outcome)))
        try:
            text = _read(pid_file)
        except FileNotFoundError:
            text = ""
        if text.endswith("\n") and _state(int(text)) == "T":
            return int(text)
        time.sleep(0.005)
    test.fail(f"the run did not stop within {within}s")


def _kill_named(pid_file):
    try:
        text = _read(pid_file)
    except FileNotFoundError:
        return
    if text.endswith("\n") and _state(int(text)) is not None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(text), signal.SIGKILL)


def run_with_edit(test, path, run):
    """Runs `run(env)` (a harness Result; `env`, the variables to add to karvo's environment) on
    `path` once to count its calls, then again, from the same file, stopped at its temporary's fsync
    while a line is appended to `path`. Returns the second run's result and the text `path` held
    before."""
    before = _read(path)
    folder = os.path.dirname(path)
    listed = set(os.listdir(folder))
    count = os.path.join(test.env.root, "edit-race-count")
    counted = run({"LD_PRELOAD": SHIM, "KARVO_KILL_COUNT": count})
    test.assert_status(counted, 0)
    written = _read(path)
    calls = int(_read(count))
    # The same file again, and nothing the counting run made (a migration's backup).
    for name in set(os.listdir(folder)) - listed:
        os.remove(os.path.join(folder, name))
    with open(path, "w", encoding="utf-8") as f:
        f.write(before)

    # The last three counted calls are the temporary's fsync, its rename over the file and the
    # folder's sync: stopped at the first, the text is whole in the temporary and karvo's last look
    # at the file it read is still to come.
    pid_file = os.path.join(test.env.root, "edit-race-pid")
    outcome = {}

    def go():
        try:
            outcome["result"] = run({"LD_PRELOAD": SHIM, "KARVO_KILL_AT": str(calls - 2),
                                     "KARVO_KILL_SIGNAL": "STOP-GO", "KARVO_KILL_PID": pid_file})
        except BaseException as e:  # raised again in the test's own thread
            outcome["error"] = e

    runner = threading.Thread(target=go)
    runner.start()
    continued = False
    try:
        pid = _stopped(test, pid_file, runner, outcome)
        temporary = re.compile(re.escape("." + os.path.basename(path)) + r"\.karvo-.+")
        made = [n for n in os.listdir(folder) if temporary.fullmatch(n)]
        test.assertEqual(len(made), 1, f"not one temporary beside the file where the run stopped: {made}")
        test.assertEqual(_read(os.path.join(folder, made[0])), written, "the run stopped before its text was whole")
        test.assertEqual(_read(path), before, "the run stopped after its rename")
        with open(path, "a", encoding="utf-8") as f:
            f.write(LINE)
        os.kill(pid, signal.SIGCONT)
        continued = True
    finally:
        if not continued:
            # Nothing is left stopped behind a failed test: the run the shim named is killed (one
            # it never named ends at the harness's own limit).
            _kill_named(pid_file)
        runner.join(90)
    test.assertFalse(runner.is_alive(), "the run did not end")
    if "error" in outcome:
        raise outcome["error"]
    r = outcome["result"]
    after = _read(path)
    test.assertTrue(LINE in after, "the line appended is lost")
    test.assert_status(r, 1)
    test.assertIn("was changed during the run; nothing was written", r.stderr)
    test.assertTrue(after == before + LINE, "the file is not the text read and the line appended")
    return r, before
