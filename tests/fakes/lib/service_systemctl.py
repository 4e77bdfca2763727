#!/usr/bin/env python3
"""A stateful systemctl for the service commands, one JSON state file per unit.

As a scenario handler of the systemctl fake (tests/fakes/lib/fake.sh) it answers show, is-active,
is-enabled, status, start, stop and restart from $KARVO_FAKE_SCENARIO/systemctl/units/<unit>.json;
every other verb succeeds silently, as the plain fake does. Imported, it gives the tests the
functions that write and read those files.

A unit's state file holds:
    ActiveState           what systemd reports while the main process lives ("active", "failed", ...)
    enabled               bool, for is-enabled
    MainPID               pid of the unit's process; a started unit runs a real `sleep`, so that the
                          real ps finds it; once that process is gone an active unit reads "failed"
    MemoryCurrent         bytes, or null for systemd's "[not set]"
    ActiveEnterTimestamp  systemd's own format ("Mon 2024-01-01 10:00:00 UTC"), or ""
    StatusText            the unit's status text, or ""
    run_seconds           how long the process of a start lives; 0: it has ended before the start
                          returns, as a unit's that dies at once, whatever the machine's speed
    start_error           when set, start and restart fail the way a failing ExecStart does
"""

import json
import os
import signal
import sys
import time

# systemd prints properties in the order of its own tables, not in the order asked for.
SHOW_ORDER = ("MainPID", "StatusText", "MemoryCurrent", "ActiveState", "ActiveEnterTimestamp")

# The longest any unit process lives: a test that forgets one leaves nothing behind for long.
MAX_RUN_SECONDS = 300


def units_dir(scenario):
    return os.path.join(scenario, "systemctl", "units")


def pids_path(scenario):
    return os.path.join(scenario, "systemctl", "pids")


def unit_path(scenario, unit):
    return os.path.join(units_dir(scenario), unit + ".json")


def write_unit(scenario, unit, **state):
    """Creates or replaces the state of `unit` (the full name, "karvo-<id>.service")."""
    full = {
        "ActiveState": "inactive",
        "enabled": False,
        "MainPID": 0,
        "MemoryCurrent": None,
        "ActiveEnterTimestamp": "",
        "StatusText": "",
        "run_seconds": MAX_RUN_SECONDS,
        "start_error": None,
    }
    full.update(state)
    os.makedirs(units_dir(scenario), exist_ok=True)
    tmp = unit_path(scenario, unit) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(full, f)
    os.replace(tmp, unit_path(scenario, unit))


def read_unit(scenario, unit):
    try:
        with open(unit_path(scenario, unit)) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def systemd_timestamp(epoch):
    return time.strftime("%a %Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))


def spawn_process(scenario, seconds):
    """A real process for a unit, in a session of its own and holding none of the caller's streams
    (karvo waits for the end of the output it captures). Its pid is noted for kill_all."""
    seconds = min(float(seconds), MAX_RUN_SECONDS)
    null_in = (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)
    null_out = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_WRONLY, 0) for fd in (1, 2)]
    pid = os.posix_spawnp("sleep", ["sleep", str(seconds)], os.environ, file_actions=[null_in, *null_out],
                          setsid=True)
    if seconds <= 0:
        os.waitpid(pid, 0)
    os.makedirs(units_dir(scenario), exist_ok=True)
    with open(pids_path(scenario), "a") as f:
        f.write(f"{pid}\n")
    return pid


def alive(pid):
    # A process whose parent is gone may linger as a zombie where nobody reaps it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def kill_process(pid):
    if pid and alive(pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        os.waitpid(pid, os.WNOHANG)  # the tests' own children would stay zombies
    except (ChildProcessError, OSError):
        pass


def kill_all(scenario):
    """Ends every process started for a unit of this scenario; for the tests' clean-up."""
    try:
        with open(pids_path(scenario)) as f:
            pids = [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return
    for pid in pids:
        kill_process(pid)


def current(state):
    """The state as systemd would report it now."""
    if state["ActiveState"] == "active" and state["MainPID"] and not alive(state["MainPID"]):
        state = dict(state, ActiveState="failed", MainPID=0, MemoryCurrent=None)
    return state


def properties(state):
    if state is None:
        # What systemd reports for a unit it does not know.
        return {"MainPID": "0", "StatusText": "", "MemoryCurrent": "[not set]", "ActiveState": "inactive",
                "ActiveEnterTimestamp": ""}
    memory = state["MemoryCurrent"]
    return {
        "MainPID": str(state["MainPID"]),
        "StatusText": state["StatusText"],
        "MemoryCurrent": "[not set]" if memory is None else str(memory),
        "ActiveState": state["ActiveState"],
        "ActiveEnterTimestamp": state["ActiveEnterTimestamp"],
    }


def show(scenario, args):
    unit, wanted, value_only = None, None, False
    for a in args:
        if a.startswith("--property="):
            wanted = a[len("--property="):].split(",")
        elif a == "--value":
            value_only = True
        elif not a.startswith("-"):
            unit = a
    state = read_unit(scenario, unit)
    props = properties(None if state is None else current(state))
    for key in SHOW_ORDER:
        if wanted is None or key in wanted:
            print(props[key] if value_only else f"{key}={props[key]}")
    return 0


def started(scenario, state):
    return dict(state, ActiveState="active", MainPID=spawn_process(scenario, state["run_seconds"]),
                ActiveEnterTimestamp=systemd_timestamp(time.time()))


def stopped(state):
    kill_process(state["MainPID"])
    return dict(state, ActiveState="inactive", MainPID=0, MemoryCurrent=None)


def change(scenario, verb, unit):
    state = read_unit(scenario, unit)
    if state is None:
        how = "not loaded" if verb == "stop" else "not found"
        sys.stderr.write(f"Failed to {verb} {unit}: Unit {unit} {how}.\n")
        return 5
    state = current(state)
    if verb in ("start", "restart") and state.get("start_error"):
        write_unit(scenario, unit, **stopped(state))
        sys.stderr.write(
            f"Job for {unit} failed because the control process exited with error code.\n"
            f"See \"systemctl status {unit}\" and \"journalctl -xeu {unit}\" for details.\n")
        return 1
    if verb == "stop":
        state = stopped(state)
    elif verb == "restart":
        state = started(scenario, stopped(state))
    elif state["ActiveState"] != "active":
        state = started(scenario, state)
    write_unit(scenario, unit, **state)
    return 0


def main(argv):
    scenario = os.environ["KARVO_FAKE_SCENARIO"]
    args = [a for a in argv if a not in ("--no-block", "--no-ask-password")]
    if not args:
        return 0
    verb, rest = args[0], args[1:]
    quiet = "--quiet" in rest or "-q" in rest
    names = [a for a in rest if not a.startswith("-")]
    unit = names[0] if names else None

    if verb == "show":
        return show(scenario, rest)
    if verb in ("start", "stop", "restart"):
        return change(scenario, verb, unit)

    state = read_unit(scenario, unit)
    if verb == "is-active":
        word = "inactive" if state is None else current(state)["ActiveState"]
        if not quiet:
            print(word)
        return 0 if word == "active" else 3
    if verb == "is-enabled":
        if state is None:
            sys.stderr.write(f"Failed to get unit file state for {unit}: No such file or directory\n")
            return 1
        if not quiet:
            print("enabled" if state["enabled"] else "disabled")
        return 0 if state["enabled"] else 1
    if verb == "status":
        if state is None:
            sys.stderr.write(f"Unit {unit} could not be found.\n")
            return 4
        state = current(state)
        print(f"● {unit}\n     Active: {state['ActiveState']}")
        return 0 if state["ActiveState"] == "active" else 3
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
