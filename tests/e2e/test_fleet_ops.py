"""fleet status, ping, exec and update against real OpenSSH servers on loopback.

One server runs this very karvo on its far side (its `health --json` and `status --json` over a
stateful systemctl stand-in and peers the test serves); twenty more run every command through a
ForceCommand wrapper that stamps when the command starts and ends and answer the karvo commands
with a stand-in that reads a per-host scenario. The stamps are numbers of one counter shared by all
hosts, so they tell in what order things happened and never how long they took; what must run at
once meets at a barrier that only a parallel fan-out passes, however slow the machine.
"""

import json
import os
import re
import resource
import select
import signal
import subprocess
import sys
import time
import unittest

from harness import FAKES, KARVO, TESTS, KarvoTestCase, Result, require_sandbox
from sshd import Listener, Relay, SshWorld, bind_wrapper, known_hosts_name
from test_reliability_programs import MAX_RSS_KIB, run_measured

sys.path.insert(0, os.path.join(FAKES, "lib"))
import service_systemctl as units  # noqa: E402
from monitor_support import wait_for  # noqa: E402
from service_support import HttpPeer, TcpPeer, closed_port, config_toml  # noqa: E402

FULL_DISK = os.path.join(TESTS, "tools", "full_disk.sh")
WORLD = None
STAMPED = 20
# Servers that only the limit cases make slow: what a stopped query leaves running on the far side
# (a forced command is sent no signal) touches no other case's stamps or calls.
SLOW = 4

# Runs the session's command between two stamps, after what its host sets for that kind of command
# (files in the server's folder): barrier.<kind> holds a count of hosts, and the command waits until
# that many have reached a command of that kind; after.<kind> names another server's folder, whose
# command of that kind must end first; delay.<kind> holds seconds to sleep; hold.<kind> holds the
# next command of that kind (only the next) once it has left held.<kind>, until release.<kind>
# appears; begun.<kind> names another server's folder, whose command of that kind must have begun
# before this one ends. A wait gives up after 60 s and leaves missed.<kind> in the shared folder,
# which ends every other wait of that kind.
WRAPPER = r"""#!/bin/sh
d='{dir}'
shared='{shared}'
cmd=$SSH_ORIGINAL_COMMAND
case $cmd in
    "echo ok") kind=probe ;;
    "karvo health --json") kind=health ;;
    "karvo status --json") kind=status ;;
    "karvo update --version "*) kind=update ;;
    *) kind=other ;;
esac
stamp() {{
    {{
        flock 9
        n=0
        [ -s "$shared/seq" ] && read -r n <"$shared/seq"
        n=$((n + 1))
        echo "$n" >"$shared/seq"
        echo "$n $kind" >>"$d/$1"
    }} 9>>"$shared/seq.lock"
}}
# Polls `$@` until it holds, for at most 60 s. The checks are the shell's own: twenty hosts that
# wait at once would otherwise start programs by the thousand.
await() {{
    tries=0
    until "$@" || [ -e "$shared/missed.$kind" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 600 ]; then
            : >"$shared/missed.$kind"
            return
        fi
        sleep 0.1
    done
}}
all_arrived() {{
    set -- "$shared"/arrived."$kind".*
    [ -e "$1" ] && [ "$#" -ge "$want" ]
}}
listed() {{
    [ -f "$1" ] || return 1
    while read -r _ k; do
        [ "$k" = "$kind" ] && return 0
    done <"$1"
    return 1
}}
other_ended() {{
    listed "$other/ends"
}}
released() {{
    [ -e "$d/release.$kind" ]
}}
next_begun() {{
    listed "$next/starts"
}}
stamp starts
if [ -f "$d/barrier.$kind" ]; then
    read -r want <"$d/barrier.$kind"
    : >"$shared/arrived.$kind.${{d##*/}}"
    await all_arrived
fi
if [ -f "$d/after.$kind" ]; then
    read -r other <"$d/after.$kind"
    await other_ended
fi
[ -f "$d/delay.$kind" ] && sleep "$(cat "$d/delay.$kind")"
if [ -f "$d/hold.$kind" ]; then
    rm -f "$d/hold.$kind"
    : >"$d/held.$kind"
    await released
fi
sh -c "$cmd"
rc=$?
if [ -f "$d/begun.$kind" ]; then
    read -r next <"$d/begun.$kind"
    await next_begun
fi
stamp ends
exit $rc
"""

# The far side's karvo on the stamped hosts: answers update, health and status from the host's
# scenario.json and notes every call. An update with "reads" reads its input to the end first.
#   {"update": {"status": 0, "stdout": "", "stderr": "", "reads": false},
#    "health": ["healthy", "unhealthy", "not-json", "exit-1"],   per attempt, the last one repeats
#    "status": "<document>"}
STAND_IN = r"""#!/usr/bin/python3
import fcntl, json, os, sys
d = '{dir}'
args = sys.argv[1:]
with open(os.path.join(d, "calls"), "a") as f:
    f.write(" ".join(args) + "\n")
try:
    with open(os.path.join(d, "scenario.json")) as f:
        scenario = json.load(f)
except FileNotFoundError:
    scenario = {{}}
if args[:1] == ["update"]:
    u = scenario.get("update", {{}})
    if u.get("reads"):
        sys.stdin.read()
    sys.stdout.write(u.get("stdout", "updated to " + args[-1] + "\n"))
    sys.stderr.write(u.get("stderr", ""))
    sys.exit(u.get("status", 0))
if args[:1] == ["status"]:
    sys.stdout.write(scenario.get("status", "[]\n"))
    sys.exit(0)
with open(os.path.join(d, "health.count"), "a+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.seek(0)
    n = len(f.read())
    f.write(".")
answers = scenario.get("health", ["healthy"])
answer = answers[min(n, len(answers) - 1)]
if answer == "exit-1":
    sys.stderr.write("Error: cannot check\n")
    sys.exit(1)
if answer == "not-json":
    print("checking...")
    sys.exit(0)
print(json.dumps([{{"id": "n", "healthy": answer == "healthy", "checks": [], "timestamp": "t"}}], indent=2))
"""


# sshd's question for the login keys of the gate host (its AuthorizedKeysCommand), answered after
# what the host sets, as WRAPPER does for the kind "login": delay.login holds seconds to sleep;
# hold.login holds the next login (only the next) once it has left held.login, until release.login
# appears (60 s at most).
LOGIN_COMMAND = r"""#!/bin/sh
d='{dir}'
[ -f "$d/delay.login" ] && sleep "$(cat "$d/delay.login")"
if [ -f "$d/hold.login" ]; then
    rm -f "$d/hold.login"
    : >"$d/held.login"
    tries=0
    until [ -e "$d/release.login" ] || [ "$tries" -gt 1200 ]; do
        tries=$((tries + 1))
        sleep 0.05
    done
fi
cat '{keys}'
"""


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def setUpModule():
    """One world of servers for the whole suite."""
    global WORLD
    WORLD = SshWorld.built(build_world)


def tearDownModule():
    WORLD.relay.close()
    WORLD.close()


def build_world(w):
    w.key = w.client_key("fleet")
    w.stranger = w.client_key("stranger")  # no server takes it
    # The far side runs this build, its systemctl answered by the stateful stand-in, df by a
    # fixed table (the host's own disk must not decide the verdict).
    w.real = w.server("real", authorized=[w.key], start=False)
    w.real.scenario = os.path.join(w.real.dir, "scenario")
    os.symlink(KARVO, os.path.join(w.real.bin, "karvo"))
    write(os.path.join(w.real.bin, "systemctl"),
          f"#!/bin/sh\nKARVO_FAKE_SCENARIO='{w.real.scenario}' exec /usr/bin/python3 "
          f"'{FAKES}/lib/service_systemctl.py' \"$@\"\n", 0o755)
    write(os.path.join(w.real.bin, "df"),
          "#!/bin/sh\necho 'Filesystem Size Used Avail Use% Mounted on'\n"
          "echo '/dev/vdb 100G 10G 90G 10% /var/lib/karvo'\n", 0o755)
    w.real.start()

    w.shared = os.path.join(w.root, "shared")
    os.makedirs(w.shared)
    w.stamped = [stamped_server(w, f"s{i:02d}") for i in range(STAMPED)]
    w.slow = [stamped_server(w, f"slow{i}") for i in range(SLOW)]
    # Its logins go through LOGIN_COMMAND, which its scenario can hold or slow down.
    w.gate = stamped_server(w, "gate", login_command=True)
    # Reached through a relay that can hold a connection before the far side greets.
    w.relayed = stamped_server(w, "relayed")
    w.relay = Relay(w.relayed.port)


def stamped_server(w, name, login_command=False):
    s = w.server(name, authorized=[] if login_command else [w.key], start=False)
    wrapper = os.path.join(s.dir, "wrapper")
    write(wrapper, WRAPPER.format(dir=s.dir, shared=w.shared), 0o755)
    write(os.path.join(s.bin, "karvo"), STAND_IN.format(dir=s.dir), 0o755)
    s.options.append(f"ForceCommand {wrapper}")
    if login_command:
        # sshd runs such a command only from a path no other user can change (/tmp can be): its
        # folder is bound over /srv for sshd alone.
        keys = os.path.join(s.dir, "login-keys")
        write(keys, w.key.public + "\n")
        folder = os.path.join(s.dir, "login")
        write(os.path.join(folder, "authorized-keys"), LOGIN_COMMAND.format(dir=s.dir, keys=keys), 0o755)
        s.options += ["AuthorizedKeysCommand /srv/authorized-keys", "AuthorizedKeysCommandUser root"]
        s.wrapper = bind_wrapper((folder, "/srv"))
    return s.start()


def reset(server, delays=None, scenario=None, barrier=None, after=None, begun=None):
    """Forgets the server's stamps, calls and health attempts and the waits it took part in; sets its
    delays, barriers ({kind: hosts}), predecessors ({kind: server}), successors that must have
    begun first ({kind: server}) and scenario."""
    for name in os.listdir(server.dir):
        if (name in ("starts", "ends", "calls", "health.count", "scenario.json")
                or name.startswith(("delay.", "barrier.", "after.", "begun.", "hold.", "held.", "release."))):
            os.remove(os.path.join(server.dir, name))
    shared = WORLD.shared
    for name in os.listdir(shared):
        if name.startswith("missed.") or (name.startswith("arrived.") and name.endswith("." + os.path.basename(server.dir))):
            os.remove(os.path.join(shared, name))
    for kind, secs in (delays or {}).items():
        write(os.path.join(server.dir, f"delay.{kind}"), f"{secs}\n")
    for kind, hosts in (barrier or {}).items():
        write(os.path.join(server.dir, f"barrier.{kind}"), f"{hosts}\n")
    for kind, other in (after or {}).items():
        write(os.path.join(server.dir, f"after.{kind}"), other.dir)
    for kind, other in (begun or {}).items():
        write(os.path.join(server.dir, f"begun.{kind}"), other.dir)
    if scenario is not None:
        write(os.path.join(server.dir, "scenario.json"), json.dumps(scenario))


def missed_waits():
    """The kinds of command whose barrier or predecessor wait gave up."""
    return sorted(name[len("missed."):] for name in os.listdir(WORLD.shared) if name.startswith("missed."))


def stamps(server, which):
    try:
        with open(os.path.join(server.dir, which), encoding="ascii") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    return [(int(n), kind) for n, kind in (line.split() for line in lines if line)]


def intervals(servers, kind):
    """(start, end) of every command of `kind`, per server in the order they ran."""
    out = []
    for s in servers:
        starts = [t for t, k in stamps(s, "starts") if k == kind]
        ends = [t for t, k in stamps(s, "ends") if k == kind]
        out.append(list(zip(starts, ends)))
    return out


def calls(server):
    try:
        with open(os.path.join(server.dir, "calls"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return json.dumps(v)


class FleetCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.world = WORLD
        self.fleet_path = os.path.join(self.env.config_home, "karvo", "fleet.toml")
        self.trust(WORLD.real, *WORLD.stamped, *WORLD.slow, WORLD.gate, WORLD.relayed)

    def karvo(self, *args):
        """karvo with plain log lines."""
        return self.env.run(*args, env={"NO_COLOR": "1"})

    def trust(self, *servers):
        self.env.write(".ssh/known_hosts", "".join(s.known_hosts_line() + "\n" for s in servers))

    # A time-out that a node which answers stays well within however loaded the machine (twenty
    # sessions at a barrier, say); the tests that wait one out give their own.
    def fleet(self, nodes, rolling=None, timeout=30, path=None, name="ops"):
        """Writes the fleet file; nodes are (id, server or port, extra keys) tuples."""
        out = [f"name = {json.dumps(name)}", "", "[ssh]", f"user = {json.dumps(self.world.user)}",
               f"key_path = {json.dumps(self.world.key.path)}", f"timeout_secs = {timeout}", ""]
        if rolling:
            out += ["[rolling_update]", *(f"{k} = {toml_value(v)}" for k, v in rolling.items()), ""]
        for node_id, target, *extra in nodes:
            port = target if isinstance(target, int) else target.port
            out += ["[[nodes]]", f"id = {json.dumps(node_id)}", 'host = "127.0.0.1"', f"port = {port}"]
            out += [f"{k} = {toml_value(v)}" for k, v in (extra[0] if extra else {}).items()]
            out.append("")
        write(path or self.fleet_path, "\n".join(out))

    def stamped_fleet(self, count, **kwargs):
        servers = self.world.stamped[:count]
        self.fleet([(f"n{i:02d}", s) for i, s in enumerate(servers)], **kwargs)
        return servers


# --- fleet status with this karvo on the far side ---------------------------------------------------

class StatusOfARealNode(FleetCase):
    def setUp(self):
        super().setUp()
        self.real = self.world.real
        self.addCleanup(units.kill_all, self.real.scenario)
        self.addCleanup(lambda: os.path.exists(self.far_config) and os.remove(self.far_config))
        self.far_config = os.path.join(self.real.home, ".karvo", "config.toml")

    def far_side(self, rest, p2p, active=True):
        write(self.far_config, config_toml([("a", True, {"rest_lunor": rest.port, "p2p_lunor": p2p.port})]))
        unit = "karvo-a.service"
        if active:
            pid = units.spawn_process(self.real.scenario, 60)
            units.write_unit(self.real.scenario, unit, ActiveState="active", enabled=True, MainPID=pid,
                             MemoryCurrent=1 << 30,
                             ActiveEnterTimestamp=units.systemd_timestamp(time.time() - 3 * 3600 - 125))
        else:
            units.write_unit(self.real.scenario, unit, ActiveState="inactive", enabled=True)

    def status(self, *args):
        self.fleet([("real", self.real, {"role": "validator"})])
        r = self.karvo("fleet", "status", "--json", *args)
        self.assert_status(r, 0)
        got = r.json()
        self.assertEqual(got["total_nodes"], 1)
        return got["nodes"][0]

    def far_health_stderr(self):
        """What `karvo health --json` says on standard error over OpenSSH's own client."""
        known = self.env.write("openssh_known_hosts", self.real.known_hosts_line() + "\n")
        r = self.env.run_command(self.real.ssh_argv(self.world.key, known, "karvo health --json"))
        self.assertEqual(r.status, 1, r.describe())
        return r.stderr

    def test_running_node_is_healthy_with_its_uptime(self):
        with HttpPeer(200) as rest, TcpPeer() as p2p:
            self.far_side(rest, p2p)
            node = self.status()
        self.assertEqual(list(node), ["node_id", "host", "state", "role", "block_height", "peer_count",
                                      "cpu_percent", "memory_percent", "disk_percent", "uptime", "version",
                                      "error"])
        self.assertIsInstance(node.pop("cpu_percent"), float)
        self.assertEqual(node, {"node_id": "real", "host": "127.0.0.1", "state": "healthy", "role": "validator",
                                "block_height": None, "peer_count": None, "memory_percent": None,
                                "disk_percent": None, "uptime": "3h 2m", "version": None, "error": None})

    def test_stopped_unit_is_unhealthy_with_the_real_error_output(self):
        with HttpPeer(200) as rest, TcpPeer() as p2p:
            self.far_side(rest, p2p, active=False)
            node = self.status()
            expected = self.far_health_stderr()
        self.assertEqual(expected, "Error: 1 of 1 node(s) not healthy: a\n")
        self.assertEqual((node["state"], node["error"], node["uptime"]), ("unhealthy", expected, None))

    def test_empty_configuration(self):
        write(self.far_config, config_toml([]))
        node = self.status()
        self.assertEqual((node["state"], node["error"]), ("unhealthy", "Error: No node to check\n"))

    def test_changed_host_key_is_unreachable(self):
        other = self.world.stamped[0].known_hosts_line(name=f"[127.0.0.1]:{self.real.port}")
        self.env.write(".ssh/known_hosts", other + "\n")
        node = self.status()
        self.assertEqual((node["state"], node["error"], node["role"]), ("unreachable", "Cannot connect to node",
                                                                        "validator"))


class StatusReport(FleetCase):
    def test_dashboard_rows_in_file_order_without_disabled_nodes(self):
        servers = self.world.stamped[:3]
        for s in servers:
            reset(s, scenario={"status": json.dumps({"block_height": 42, "peer_count": 7, "uptime": "1h"})})
        reset(servers[1], scenario={"health": ["unhealthy"]})
        closed = closed_port()
        self.fleet([("zeta", servers[0], {"role": "validator"}), ("off", servers[2], {"enabled": False}),
                    ("alpha", servers[1]), ("gone", closed, {"role": "rpc"})])
        r = self.karvo("fleet", "status")
        self.assert_status(r, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "Fleet: ops")
        self.assertRegex(lines[1], r"^Timestamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        self.assertEqual(lines[2:], [
            "",
            "Nodes: 3 total | 1 healthy | 1 unhealthy | 1 unreachable",
            "Health: 33.3%",
            "",
            "NODE                 STATUS       ROLE            BLOCK    PEERS   UPTIME",
            "-" * 78,
            "zeta                 ✓ healthy    validator          42        7       1h",
            "alpha                ✗ unhealthy  -                   -        -        -",
            "gone                 ? unreachable rpc                 -        -        -",
            "",
            "",
        ])
        self.assertEqual(r.stderr, "")
        self.assertEqual(calls(servers[2]), [])

    def test_json_under_verbose_and_the_default_empty_fleet(self):
        r = self.karvo("-v", "fleet", "status", "--json")
        self.assert_status(r, 0)
        got = r.json()
        self.assertRegex(got.pop("timestamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")
        self.assertEqual(got, {"fleet_name": "default", "total_nodes": 0, "healthy_nodes": 0, "unhealthy_nodes": 0,
                               "unreachable_nodes": 0, "nodes": []})

    def test_a_named_file_must_exist(self):
        missing = os.path.join(self.env.root, "missing.toml")
        for sub in ("status", "ping", "exec", "update"):
            with self.subTest(sub):
                extra = {"exec": ["true"], "update": ["1.2.3"]}.get(sub, [])
                r = self.karvo("fleet", sub, *extra, "-c", missing)
                self.assert_status(r, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("Error: IO error: No such file or directory"), r.describe())


# --- what runs at once, and what in turn -------------------------------------------------------------

class Concurrency(FleetCase):
    """What runs at once meets at a barrier that every host must reach before any goes on: a fan-out
    that contacts one node after another never fills it (the wait gives up and says so). Order is
    read from the shared counter's stamps."""

    def assert_all_overlap(self, spans):
        starts = [a for a, _ in spans]
        ends = [b for _, b in spans]
        self.assertEqual(len(spans), STAMPED)
        self.assertLess(max(starts), min(ends), spans)

    def assert_none_overlap(self, spans):
        spans = sorted(spans)
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertLess(end, start, spans)

    def test_status_queries_every_node_at_once(self):
        servers = self.stamped_fleet(STAMPED)
        for s in servers:
            reset(s, barrier={"probe": STAMPED, "health": STAMPED, "status": STAMPED})
        r = self.karvo("fleet", "status", "--json")
        self.assert_status(r, 0)
        self.assertEqual(missed_waits(), [])
        self.assertEqual(r.json()["healthy_nodes"], STAMPED, r.stdout)
        for kind in ("probe", "health", "status"):
            with self.subTest(kind):
                spans = [per_server[0] for per_server in intervals(servers, kind)]
                self.assert_all_overlap(spans)
        # Each node's own three sessions run one after the other.
        for s in servers:
            probe, health, status = (intervals([s], k)[0][0] for k in ("probe", "health", "status"))
            self.assertLess(probe[1], health[0])
            self.assertLess(health[1], status[0])

    def test_parallel_exec_runs_at_once_and_reports_in_file_order(self):
        servers = self.stamped_fleet(STAMPED)
        # All at once, and the first node finishes last: each waits for the next one's end.
        for i, s in enumerate(servers):
            after = {"other": servers[i + 1]} if i + 1 < len(servers) else {}
            reset(s, barrier={"other": STAMPED}, after=after)
        r = self.karvo("fleet", "exec", "--parallel", "echo $HOME")
        self.assert_status(r, 0)
        self.assertEqual(missed_waits(), [])
        spans = [per_server[0] for per_server in intervals(servers, "other")]
        self.assert_all_overlap(spans)
        self.assertGreater(spans[0][1], spans[-1][1])
        blocks = "".join(f"═══ n{i:02d} ═══\n{s.home}\nExit code: 0\n\n" for i, s in enumerate(servers))
        self.assertEqual(r.stdout, blocks + f"Summary: {STAMPED} succeeded, 0 failed\n")

    def test_a_batch_updates_at_once_and_waits_for_health_in_turn(self):
        servers = self.stamped_fleet(STAMPED, rolling={"batch_size": STAMPED})
        for s in servers:
            reset(s, barrier={"update": STAMPED}, delays={"health": 0.05})
        r = self.karvo("fleet", "update", "2.0.0")
        self.assert_status(r, 0)
        self.assertEqual(missed_waits(), [])
        self.assert_all_overlap([per_server[0] for per_server in intervals(servers, "update")])
        health = [span for per_server in intervals(servers, "health") for span in per_server]
        self.assertEqual(len(health), STAMPED)
        self.assert_none_overlap(health)
        self.assertLess(max(b for _, b in (x[0] for x in intervals(servers, "update"))), min(a for a, _ in health))

    def test_plain_exec_and_ping_go_one_node_at_a_time(self):
        servers = self.stamped_fleet(4)
        for args, kind in ((["exec", "true"], "other"), (["ping"], "probe")):
            with self.subTest(args[0]):
                for s in servers:
                    reset(s, delays={kind: 0.3})  # room for a fan-out that should not be one to show
                r = self.karvo("fleet", *args)
                self.assert_status(r, 0)
                spans = [span for per_server in intervals(servers, kind) for span in per_server]
                self.assertEqual(len(spans), 4)
                self.assert_none_overlap(spans)

    def test_parallel_exec_on_the_threads_a_host_gives(self):
        # RLIMIT_NPROC counts every process and thread of a uid on the host (and holds for no root):
        # the runs are made as a uid that nothing else uses, which owns the run's home and its copy
        # of the key. With N allowed, the fan-out has the calling thread and N - 1 more.
        uid = 46091
        for d in (self.env.root, self.env.home, self.env.config_home, self.env.tmp):
            os.makedirs(d, exist_ok=True)
        key = os.path.join(self.env.home, ".ssh", "id_fleet")
        with open(self.world.key.path, "rb") as src, open(key, "wb") as dst:
            dst.write(src.read())
        os.chmod(key, 0o600)
        servers = self.world.stamped
        self.fleet([(f"n{i:02d}", s, {"key_path": key}) for i, s in enumerate(servers)])
        for top, dirs, files in os.walk(self.env.root):
            for name in dirs + files:
                os.chown(os.path.join(top, name), uid, uid)
        os.chown(self.env.root, uid, uid)
        as_uid = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        for nproc in (1, 2, 5):
            with self.subTest(nproc=nproc):
                # With two threads or more, each node's command ends only once the next node's has
                # begun: nodes run one after another on one thread, while started threads sit idle,
                # never see it (the wait gives up and says so).
                for i, s in enumerate(servers):
                    begun = {"other": servers[i + 1]} if nproc > 1 and i + 1 < len(servers) else {}
                    reset(s, begun=begun)
                r = self.env.run_command(["prlimit", f"--nproc={nproc}", "--", *as_uid, KARVO, "-v", "fleet", "exec",
                                          "--parallel", "echo $HOME"], timeout=120, env={"NO_COLOR": "1"})
                self.assert_status(r, 0)
                self.assertEqual(missed_waits(), [])
                blocks = "".join(f"═══ n{i:02d} ═══\n{s.home}\nExit code: 0\n\n" for i, s in enumerate(servers))
                self.assertEqual(r.stdout, blocks + f"Summary: {STAMPED} succeeded, 0 failed\n")
                self.assertEqual(r.stderr, f"DEBUG Started {nproc - 1} of {STAMPED - 1} fan-out threads: "
                                           "Resource temporarily unavailable (os error 11)\n")
                self.assertEqual([len(stamps(s, "ends")) for s in servers], [1] * STAMPED)

    def test_a_thousand_nodes_past_the_soft_open_file_limit(self):
        _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest(f"the hard limit on open files is {hard}")
        with Listener() as silent:  # accepts, never greets: every node holds its socket until the time-out
            self.fleet([(f"n{i:04d}", silent.port) for i in range(1000)], timeout=2)
            # A soft limit well below the nodes' sockets: only a raised limit lets every node time out.
            argv = ["prlimit", "--nofile=256:" + ("unlimited" if hard == resource.RLIM_INFINITY else str(hard)),
                    "--", KARVO, "fleet", "exec", "--parallel", "--json", "true"]
            r = self.env.run_command(argv, timeout=120, env={"NO_COLOR": "1"})
        self.assert_status(r, 1)
        got = r.json()
        self.assertEqual([g["node_id"] for g in got], [f"n{i:04d}" for i in range(1000)])
        self.assertEqual({g["error"] for g in got}, {"Timeout"})
        self.assertEqual(r.stderr, "Error: 1000 of 1000 node(s) failed\n")


# --- each call's session ends with it ----------------------------------------------------------------

def sockets_of(pid):
    """The sockets process `pid` holds open."""
    held = []
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:"):
            held.append((int(name), target))
    return held


def children_of(pid):
    """The processes whose parent is `pid` (an sshd listener's session processes)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(name))
    return out


class SessionsEnd(FleetCase):
    """Each remote call's SSH session ends with the call, its connection closed and the far sshd's
    session process gone: under a hard limit of open files below the number of sessions, every
    node is reached all the same."""

    NOFILE = 40
    ENTRIES = 48  # more than NOFILE

    def under_limit(self, *args):
        argv = ["prlimit", f"--nofile={self.NOFILE}:{self.NOFILE}", "--", KARVO, *args]
        return self.env.run_command(argv, timeout=300, env={"NO_COLOR": "1"})

    def test_more_sessions_than_open_files(self):
        servers = self.world.stamped
        many = [(f"n{i:02d}", servers[i % len(servers)]) for i in range(self.ENTRIES)]
        # Three sessions each, all nodes at once: fewer nodes than the limit (with room for each
        # node's key and known-hosts file while others hold their sockets), more sessions.
        few = [(f"n{i:02d}", s) for i, s in enumerate(servers[:14])]
        rolling = {"batch_size": 1, "batch_delay_secs": 0, "health_check_retries": 0}
        last_line = lambda r: r.stdout.splitlines()[-1]  # noqa: E731
        cases = [
            ("ping", many, ["fleet", "ping"], last_line, f"{self.ENTRIES}/{self.ENTRIES} nodes reachable"),
            ("exec", many, ["fleet", "exec", "true"], last_line, f"Summary: {self.ENTRIES} succeeded, 0 failed"),
            ("update", many, ["fleet", "update", "2.0.0"], last_line,
             f"Rolling update complete: {self.ENTRIES} succeeded, 0 failed"),
            # The last query's answer too: a node whose status query failed would still be healthy.
            ("status", few, ["fleet", "status", "--json"],
             lambda r: [(n["node_id"], n["state"], n["block_height"]) for n in r.json()["nodes"]],
             [(node_id, "healthy", 42) for node_id, _ in few]),
        ]
        for label, nodes, args, seen, want in cases:
            with self.subTest(label):
                for s in servers:
                    reset(s, scenario={"status": json.dumps({"block_height": 42})})
                self.fleet(nodes, rolling=rolling)
                r = self.under_limit(*args)
                self.assert_status(r, 0)
                self.assertEqual(seen(r), want, r.describe())

    def test_a_fan_out_among_refusals_and_a_wedged_query(self):
        # Every way a call ends, at once: the good nodes' sessions end while the others' are refused,
        # cut by the far side (libssh closes that socket itself) or stopped at the limit, and no
        # socket is closed twice or in another node's place.
        good = self.world.stamped
        changed, wedged = self.world.slow[1], self.world.slow[0]
        for s in (*good, changed):
            reset(s)
        reset(wedged, delays={"health": QueryLimits.SLOW_SECS})
        limit = 10
        with Listener(banner=b"SSH-1.5-OpenSSH_3.0\r\n") as old:
            nodes = [(f"g{i:02d}", s) for i, s in enumerate(good[:10])]
            nodes += [("changed-key", changed), ("stranger", good[10], {"key_path": self.world.stranger.path}),
                      ("ssh-1", old.port), ("wedged", wedged)]
            nodes += [(f"g{i:02d}", s) for i, s in enumerate(good[10:], 10)]
            self.fleet(nodes, timeout=limit)
            trusted = [s for s in (*good, wedged)]
            self.env.write(".ssh/known_hosts", "".join(s.known_hosts_line() + "\n" for s in trusted) +
                           good[0].known_hosts_line(name=known_hosts_name("127.0.0.1", changed.port)) + "\n")
            r = self.karvo("fleet", "status", "--json")
        self.assert_status(r, 0)
        stopped = ("Health check failed: Command execution failed: karvo health --json did not finish within "
                   f"{limit} s and was stopped")
        want = {node_id: ("healthy", None) for node_id, *_ in nodes if node_id.startswith("g")}
        want.update({"changed-key": ("unreachable", "Cannot connect to node"),
                     "stranger": ("unreachable", "Cannot connect to node"),
                     "ssh-1": ("unreachable", "Cannot connect to node"), "wedged": ("unhealthy", stopped)})
        self.assertEqual({n["node_id"]: (n["state"], n["error"]) for n in r.json()["nodes"]}, want, r.stderr)

    def test_nothing_stays_connected_through_a_batch_delay(self):
        servers = self.world.stamped[:2]
        for s in servers:
            reset(s)
        self.fleet([("n0", servers[0]), ("n1", servers[1])],
                   rolling={"batch_size": 1, "batch_delay_secs": 600, "health_check_retries": 0})
        proc = subprocess.Popen([KARVO, "fleet", "update", "2.0.0"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env.environ({"NO_COLOR": "1"}),
                                cwd=self.env.home, start_new_session=True)
        try:
            said = b""
            # A guard only: the first batch is two sessions.
            while b"before next batch" not in said and select.select([proc.stderr], [], [], 60)[0]:
                piece = os.read(proc.stderr.fileno(), 4096)
                if not piece:
                    break
                said += piece
            self.assertIn(b" INFO Node n0 is healthy\n INFO Waiting ", said)
            self.assertEqual(calls(servers[1]), [])
            self.assertTrue(wait_for(lambda: not sockets_of(proc.pid), timeout=30), sockets_of(proc.pid))
            self.assertTrue(wait_for(lambda: not children_of(servers[0].proc.pid), timeout=30),
                            "the far sshd still serves a session")
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()


class ClosedStreams(FleetCase):
    """A standard stream closed when karvo starts (as `>&-` leaves it) stays closed for what karvo
    prints, and no node's connection takes its number: the far sshd never reads karvo's text."""

    BAD = "Error: Failed to write to standard output: Bad file descriptor (os error 9)\n"

    def closed(self, redirect, *args):
        return self.env.run_command(["sh", "-c", f'exec "$@" {redirect}', "sh", KARVO, *args],
                                    env={"NO_COLOR": "1"})

    def test_closed_standard_streams(self):
        servers = self.world.stamped[:3]
        two = [("n0", servers[0]), ("n1", servers[1])]
        three = [(f"n{i}", s) for i, s in enumerate(servers)]
        durations = lambda text: re.sub(r" \(\d+ms\)\n", "\n", text)  # noqa: E731
        cases = [
            # redirection, nodes, arguments, status, standard error; with standard output open, it
            # is what it is with every stream open
            (">&-", two, ["fleet", "exec", "echo secret"], 1, self.BAD),
            (">&-", two, ["fleet", "status", "--json"], 1, self.BAD),
            ("2>&-", three, ["-v", "fleet", "update", "1.2.3"], 0, ""),
            ("2>&-", three, ["fleet", "exec", "echo e >&2; echo out"], 0, ""),
            ("<&- >&- 2>&-", two, ["fleet", "exec", "echo secret"], 1, ""),
        ]
        for redirect, nodes, args, status, stderr in cases:
            with self.subTest(redirect, command=" ".join(args)):
                self.fleet(nodes, rolling={"batch_size": 1, "batch_delay_secs": 0, "health_check_retries": 0})
                reference = None
                if ">&-" not in redirect:
                    for s in servers:
                        reset(s)
                    reference = self.karvo(*args)
                    self.assert_status(reference, status)
                for s in servers:
                    reset(s)
                logs = [len(s.read_log()) for s in servers]
                r = self.closed(redirect, *args)
                self.assertEqual((r.status, r.stderr), (status, stderr), r.describe())
                if reference is not None:
                    self.assertEqual(durations(r.stdout), durations(reference.stdout))
                # Every node was asked, and none read karvo's own text on its connection.
                self.assertEqual([bool(stamps(s, "ends")) for s, _ in zip(servers, nodes)], [True] * len(nodes))
                for s, before in zip(servers, logs):
                    gained = s.read_log()[before:]
                    self.assertNotIn("Bad packet length", gained)
                    self.assertNotIn("Connection corrupted", gained)

# --- ping and exec texts -----------------------------------------------------------------------------

class PingAndExec(FleetCase):
    def setUp(self):
        super().setUp()
        self.servers = self.world.stamped[:2]
        for s in self.servers:
            reset(s)

    def test_ping(self):
        closed = closed_port()
        self.fleet([("a", self.servers[0]), ("off", self.servers[1], {"enabled": False}), ("gone", closed)])
        r = self.karvo("fleet", "ping")
        self.assert_status(r, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "Checking connectivity to 2 nodes...")
        self.assertRegex(lines[1], r"^✓ a {20}127\.0\.0\.1 {22}\d+ms$")
        self.assertRegex(lines[2], r"^✗ gone {17}127\.0\.0\.1 {22}\d+ms$")
        self.assertEqual(lines[3:], ["", "1/2 nodes reachable", ""])
        self.assertEqual(stamps(self.servers[1], "starts"), [])

        r = self.karvo("fleet", "ping", "--json")
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "Checking connectivity to 2 nodes...\n")
        got = r.json()
        for g in got:
            self.assertIsInstance(g.pop("latency_ms"), int)
        self.assertEqual(got, [{"node_id": "a", "host": "127.0.0.1", "reachable": True},
                               {"node_id": "gone", "host": "127.0.0.1", "reachable": False}])

    def test_exec_blocks_streams_and_failure(self):
        closed = closed_port()
        self.fleet([("a", self.servers[0]), ("b", self.servers[1]), ("gone", closed)])
        r = self.karvo("fleet", "exec", "if [ $HOME = " + self.servers[1].home + " ]; then echo out; echo err >&2;"
                         " exit 3; fi; printf word")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout.split("═══ gone ═══\n")[0], "═══ a ═══\nwordExit code: 0\n\n"
                                                             "═══ b ═══\nout\nExit code: 3\n\n")
        self.assertRegex(r.stdout.split("═══ gone ═══\n")[1],
                         r"^Error: Connection failed: [^\n]+\n\nSummary: 1 succeeded, 2 failed\n$")
        self.assertEqual(r.stderr, "err\n\nError: 2 of 3 node(s) failed\n")

        r = self.karvo("-v", "fleet", "exec", "--json", "printf word")
        self.assert_status(r, 1)
        got = r.json()
        self.assertEqual([list(g) for g in got], [["node_id", "success", "stdout", "stderr", "exit_code",
                                                   "duration_ms", "error"]] * 3)
        self.assertEqual([(g["node_id"], g["success"], g["stdout"], g["exit_code"], g["error"] is None)
                          for g in got], [("a", True, "word", 0, True), ("b", True, "word", 0, True),
                                          ("gone", False, "", 1, False)])
        self.assertEqual(got[2]["duration_ms"], 0)

    def test_empty_fleet(self):
        r = self.karvo("fleet", "exec", "true")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "Summary: 0 succeeded, 0 failed\n", ""))
        r = self.karvo("fleet", "exec", "--json", "true")
        self.assertEqual((r.status, r.stdout), (0, "[]\n"))
        r = self.karvo("fleet", "ping")
        self.assertEqual((r.status, r.stdout), (0, "Checking connectivity to 0 nodes...\n\n0/0 nodes reachable\n"))


# --- every query karvo sends ends ---------------------------------------------------------------------

class QueryLimits(FleetCase):
    """A slow far-side command takes 20 s against a limit of 2 s: long enough to pass the limit, and
    finite, so nothing on the far side outlives the suite. Only outcomes are asserted; the run's own
    time-out is a guard."""

    SLOW_SECS = 20
    # The quick nodes answer well within it however loaded the machine; the wedged ones never do.
    LIMIT_SECS = 5
    FIGURES = {"block_height": 42, "peer_count": 7, "uptime": "1h", "version": "2.0.0"}

    def setUp(self):
        super().setUp()
        self.slow = self.world.slow
        self.quick = self.world.stamped[:2]
        for s in self.quick:
            reset(s, scenario={"status": json.dumps(self.FIGURES)})

    def wedge(self, server, kind):
        reset(server, delays={kind: self.SLOW_SECS}, scenario={"status": json.dumps(self.FIGURES)})

    def test_status_with_a_wedged_health_and_a_wedged_status_command(self):
        self.wedge(self.slow[0], "health")
        self.wedge(self.slow[1], "status")
        self.fleet([("quick", self.quick[0]), ("slow-health", self.slow[0]), ("slow-status", self.slow[1])],
                   timeout=self.LIMIT_SECS)
        r = self.karvo("fleet", "status", "--json")
        self.assert_status(r, 0)
        got = r.json()
        self.assertEqual([got[k] for k in ("healthy_nodes", "unhealthy_nodes", "unreachable_nodes")], [2, 1, 0])
        rows = {n["node_id"]: n for n in got["nodes"]}
        self.assertEqual(list(rows), ["quick", "slow-health", "slow-status"])
        stopped = ("Health check failed: Command execution failed: karvo health --json did not finish within "
                   f"{self.LIMIT_SECS} s and was stopped")
        figures = {k: rows["quick"][k] for k in self.FIGURES}
        self.assertEqual((rows["quick"]["state"], figures, rows["quick"]["error"]), ("healthy", self.FIGURES, None))
        self.assertEqual({k: rows["slow-health"][k] for k in ("state", "error", *self.FIGURES)},
                         {"state": "unhealthy", "error": stopped, **self.FIGURES})
        self.assertEqual({k: rows["slow-status"][k] for k in ("state", "error", *self.FIGURES)},
                         {"state": "healthy", "error": None, **dict.fromkeys(self.FIGURES)})

    def test_a_wedged_probe_is_unreachable_and_says_why_at_debug(self):
        self.wedge(self.slow[2], "probe")
        self.fleet([("a", self.quick[0]), ("slow", self.slow[2]), ("b", self.quick[1])], timeout=self.LIMIT_SECS)
        r = self.karvo("-v", "fleet", "status", "--json")
        self.assert_status(r, 0)
        self.assertEqual([(n["node_id"], n["state"], n["error"]) for n in r.json()["nodes"]],
                         [("a", "healthy", None), ("slow", "unreachable", "Cannot connect to node"),
                          ("b", "healthy", None)])
        self.assertEqual(r.stderr, "DEBUG Node slow unreachable: Command execution failed: echo ok did not finish "
                                   f"within {self.LIMIT_SECS} s and was stopped\n")

        r = self.karvo("fleet", "ping")
        self.assert_status(r, 0)
        lines = r.stdout.split("\n")
        self.assertEqual([line.split()[:2] for line in lines[1:4]], [["✓", "a"], ["✗", "slow"], ["✓", "b"]])
        self.assertEqual(lines[4:], ["", "2/3 nodes reachable", ""])

    def test_update_whose_health_check_wedges(self):
        self.wedge(self.slow[3], "health")
        reset(self.quick[0])
        self.fleet([("n0", self.slow[3]), ("n1", self.quick[0])],
                   rolling={"batch_size": 1, "batch_delay_secs": 0, "health_check_timeout_secs": 2,
                            "health_check_retries": 1})
        r = self.karvo("-v", "fleet", "update", "2.0.0")
        self.assert_status(r, 1)
        self.assertRegex(r.stdout, r"\n✗ n0 \(\d+ms\)\n  Error: Health check failed after update\n\n"
                                   r"Rolling update complete: 0 succeeded, 1 failed\n$")
        failed = "DEBUG Node n0 health check failed: Command execution failed: karvo health --json did not finish " \
                 "within 2 s and was stopped\n"
        self.assertEqual(r.stderr, " INFO Processing batch 1 (1 nodes)\n" + failed * 2 +
                         " WARN Node n0 failed health check after update\n"
                         "Error: rolling update failed for: n0; not updated: n1\n")
        self.assertEqual(calls(self.quick[0]), [])

    def test_no_time_for_health_checks_fails_a_healthy_node_at_once(self):
        reset(self.quick[0])
        self.fleet([("n0", self.quick[0])],
                   rolling={"batch_delay_secs": 0, "health_check_timeout_secs": 0, "health_check_retries": 1})
        r = self.karvo("-v", "fleet", "update", "2.0.0")
        self.assert_status(r, 1)
        self.assertIn("\n✗ n0 ", r.stdout)
        self.assertEqual(r.stderr.count("DEBUG Node n0 health check failed: Command execution failed: "
                                        "karvo health --json did not finish within 0 s and was stopped\n"), 2)
        self.assertIn(" WARN Node n0 failed health check after update\n", r.stderr)
        self.assertEqual(calls(self.quick[0]), ["update --version 2.0.0"])

    def test_the_operators_commands_have_no_limit(self):
        server = self.quick[0]
        reset(server, delays={"update": 3})
        # A time-out of seconds that the connection stays well within; the commands outlast it.
        self.fleet([("n0", server)], timeout=2,
                   rolling={"health_check_timeout_secs": 10, "health_check_retries": 0})
        r = self.karvo("fleet", "exec", "sleep 3; echo slept")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "═══ n0 ═══\nslept\nExit code: 0\n\nSummary: 1 succeeded, 0 failed\n")
        r = self.karvo("fleet", "update", "2.0.0")
        self.assert_status(r, 0)
        self.assertRegex(r.stdout, r"\n✓ n0 \(\d+ms\)\n\nRolling update complete: 1 succeeded, 0 failed\n$")
        self.assertEqual(calls(server), ["update --version 2.0.0", "health --json"])


# --- the operator's commands: input, output, login ---------------------------------------------------

class OperatorsCommands(FleetCase):
    def test_a_command_that_reads_meets_the_end_of_its_input(self):
        servers = self.stamped_fleet(2, rolling={"batch_size": 2, "batch_delay_secs": 0})
        for s in servers:
            reset(s, scenario={"update": {"reads": True}})
        r = self.karvo("fleet", "exec", "-p", 'read x; echo "got:[$x] rc=$?"')
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, "".join(f"═══ n{i:02d} ═══\ngot:[] rc=1\nExit code: 0\n\n" for i in range(2)) +
                         "Summary: 2 succeeded, 0 failed\n")
        r = self.karvo("fleet", "update", "2.0.0", "--skip-health")
        self.assert_status(r, 0)
        self.assertEqual([calls(s) for s in servers], [["update --version 2.0.0"]] * 2)

    def test_output_is_kept_whole_in_bounded_memory(self):
        servers = self.stamped_fleet(2)
        for s in servers:
            reset(s)
        for form in ("text", "json"):
            with self.subTest(form):
                argv = [KARVO, "fleet", "exec", "-p", *(["--json"] if form == "json" else []), "seq 1 10000000"]
                m = run_measured(self.env, argv, extra_env={"NO_COLOR": "1"})
                self.assertLess(m.max_rss_kib, MAX_RSS_KIB)
                r = m.result
                # The run's own description would be some hundred MB.
                self.assertEqual((r.status, r.stderr_bytes), (0, b""))
                numbers = subprocess.run(["seq", "1", "10000000"], capture_output=True, check=True).stdout
                if form == "json":
                    self.assertEqual([(g["node_id"], g["stdout"] == numbers.decode(), g["exit_code"], g["error"])
                                      for g in json.loads(r.stdout_bytes)],
                                     [("n00", True, 0, None), ("n01", True, 0, None)])
                else:
                    block = b"\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90 %s \xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\n" + numbers + b"Exit code: 0\n\n"
                    self.assertTrue(r.stdout_bytes == block % b"n00" + block % b"n01" +
                                    b"Summary: 2 succeeded, 0 failed\n", "the output is not seq's")
                del m, r, numbers

    def test_what_was_past_the_old_cap_is_kept(self):
        server = self.stamped_fleet(1)[0]
        reset(server)
        size = 40 << 20
        m = run_measured(self.env, [KARVO, "fleet", "exec",
                                    f"head -c {size} /dev/zero | tr '\\0' e >&2; head -c {size} /dev/zero | tr '\\0' o"])
        self.assertLess(m.max_rss_kib, MAX_RSS_KIB)
        r = m.result
        self.assertEqual(r.status, 0)
        self.assertTrue(r.stdout_bytes == "═══ n00 ═══\n".encode() + b"o" * size +
                        b"Exit code: 0\n\nSummary: 1 succeeded, 0 failed\n", r.stdout_bytes[:200])
        self.assertTrue(r.stderr_bytes == b"e" * size + b"\n", r.stderr_bytes[:200])

    def test_output_that_cannot_be_kept_fails_the_node_and_the_command_runs_on(self):
        require_sandbox()
        server = self.stamped_fleet(1)[0]
        reset(server)
        marker = os.path.join(server.dir, "finished")
        if os.path.exists(marker):
            os.remove(marker)
        # Only a command that karvo reads to its end gets to its marker: one whose session was
        # dropped dies of the broken pipe first.
        command = f"head -c 8M /dev/zero && echo done >{marker}"
        r = self.env.run_command([FULL_DISK, self.env.tmp, "0", "--", KARVO, "fleet", "exec", command],
                                 env={"NO_COLOR": "1"})
        self.assertEqual((r.status, r.stdout, r.stderr), (
            1, f"═══ n00 ═══\nError: Command execution failed: {command}: output could not be kept: "
               "No space left on device (os error 28)\n\nSummary: 0 succeeded, 1 failed\n",
            "Error: 1 of 1 node(s) failed\n"))
        self.assertTrue(os.path.exists(marker), "the command did not run to its end")
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_output_past_memory_is_kept_where_no_spool_can_be_made(self):
        server = self.stamped_fleet(1)[0]
        reset(server)
        # Past the part a node keeps in memory before it spools.
        size = 400000
        command = f'head -c {size} /dev/zero | tr "\\0" a; echo finished'
        for form in ("text", "json"):
            with self.subTest(form):
                r = self.env.run("fleet", "exec", *(["--json"] if form == "json" else []), command,
                                 env={"NO_COLOR": "1", "TMPDIR": os.path.join(self.env.tmp, "gone")})
                self.assert_status(r, 0)
                if form == "json":
                    self.assertEqual([(g["node_id"], g["stdout"] == "a" * size + "finished\n", g["exit_code"], g["error"])
                                      for g in r.json()], [("n00", True, 0, None)])
                else:
                    self.assertTrue(r.stdout == "═══ n00 ═══\n" + "a" * size +
                                    "finished\nExit code: 0\n\nSummary: 1 succeeded, 0 failed\n", r.stdout[-300:])
        self.assertEqual(os.listdir(self.env.tmp), [])

    def test_a_login_that_does_not_end_is_a_timeout(self):
        gate = self.world.gate
        cases = [
            # Past timeout_secs from the end of the connection phase: nothing ran.
            ("a wedged login", 20, 2, "true", ("═══ n0 ═══\nError: Timeout\n\nSummary: 0 succeeded, 1 failed\n", 1)),
            # The command itself has no limit, however long the login took within its own.
            ("a slow login, then a command past the limit", 1, 4, "sleep 5; echo slept",
             ("═══ n0 ═══\nslept\nExit code: 0\n\nSummary: 1 succeeded, 0 failed\n", 0)),
        ]
        for label, login_secs, timeout, command, (stdout, status) in cases:
            with self.subTest(label):
                reset(gate)
                write(os.path.join(gate.dir, "delay.login"), f"{login_secs}\n")
                self.fleet([("n0", gate)], timeout=timeout)
                r = self.karvo("fleet", "exec", command)
                self.assertEqual((r.status, r.stdout), (status, stdout), r.describe())
        with self.subTest("a wedged login in a rolling update"):
            reset(gate)
            write(os.path.join(gate.dir, "delay.login"), "20\n")
            self.fleet([("n0", gate)], timeout=2, rolling={"batch_delay_secs": 0})
            r = self.karvo("fleet", "update", "2.0.0")
            self.assert_status(r, 1)
            self.assertRegex(r.stdout, r"\n✗ n0 \(0ms\)\n  Error: Timeout\n\nRolling update complete: 0 succeeded, 1 failed\n$")
            self.assertEqual(calls(gate), [])
        with self.subTest("the exec request sent, its answer held"):
            relayed, relay = self.world.relayed, self.world.relay
            reset(relayed)
            self.env.write(".ssh/known_hosts",
                           relayed.known_hosts_line(name=known_hosts_name("127.0.0.1", relay.port)) + "\n")
            # Room for the login on a busy machine; the held answer outlasts it all the same.
            self.fleet([("n0", relay.port)], timeout=5)
            sessions = relayed.read_log().count("Starting session:")
            # Padded past the relay's mark, which the handshake and the login stay well below.
            command = ": " + "x" * 16384 + "; true"
            relay.hold_answers(8192)
            try:
                r = self.karvo("fleet", "exec", command)
            finally:
                relay.release()
            self.assertTrue(relay.arrived.is_set(), "the exec request never went out")
            self.assertEqual((r.status, r.stdout), (1, "═══ n0 ═══\nError: Timeout\n\nSummary: 0 succeeded, 1 failed\n"),
                             r.describe())
            # The far side had the request: the command ran, its answer was what never came back.
            self.assertTrue(wait_for(lambda: relayed.read_log().count("Starting session:") == sessions + 1, timeout=15),
                            relayed.read_log()[-2000:])


# --- time spent stopped -------------------------------------------------------------------------------

class StopAndContinue(FleetCase):
    """karvo stopped (SIGSTOP, as Ctrl+Z stops it) while a far side holds a call at one of its
    stages, left stopped past timeout_secs, and continued: the time it spent stopped does not count
    against the call, so the node is reached. The far side goes on either at the continue (its
    answer comes after it) or while karvo is still stopped (its answer is there, unread, once the
    deadline has passed on the clock)."""

    # Room for the node's other queries on a busy machine; the stop outlasts it all the same.
    TIMEOUT = 4

    @staticmethod
    def files(server, kind):
        """(arm, arrived, release) of a hold of the server's next command of `kind`."""
        def arm():
            for name in ("held", "release"):
                path = os.path.join(server.dir, f"{name}.{kind}")
                if os.path.exists(path):
                    os.remove(path)
            write(os.path.join(server.dir, f"hold.{kind}"), "")
        return (arm, lambda: os.path.exists(os.path.join(server.dir, f"held.{kind}")),
                lambda: write(os.path.join(server.dir, f"release.{kind}"), ""))

    def stages(self):
        world = self.world
        relay, gate, probe = world.relay, world.gate, world.stamped[0]
        files = self.files

        return [
            # Before the far side greets: the connection phase.
            ("handshake", world.relayed, relay.port, (relay.hold, relay.arrived.is_set, relay.release), (False, True)),
            # sshd asking for the login keys. It pads its answer to a login to the next doubling of
            # the time the question took, which the hold is part of: only an answer given while
            # karvo is stopped comes within the call's time.
            ("login", gate, gate.port, files(gate, "login"), (True,)),
            # The probe's command itself.
            ("probe", probe, probe.port, files(probe, "probe"), (False, True)),
        ]

    def run_meanwhile(self, args, meanwhile):
        """karvo with `args`, while `meanwhile(proc)` acts on it; its Result once it has ended (killed
        when `meanwhile` fails)."""
        proc = subprocess.Popen([KARVO, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env.environ({"NO_COLOR": "1"}), cwd=self.env.home,
                                start_new_session=True)
        try:
            meanwhile(proc)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
        return Result([KARVO, *args], proc.returncode, out, err)

    def run_stopped(self, args, arm, arrived, release, release_while_stopped):
        def stop(proc):
            self.assertTrue(wait_for(arrived, timeout=60), "the call never reached the stage")
            os.kill(proc.pid, signal.SIGSTOP)
            if release_while_stopped:
                release()
            # Stopped past the call's limit on the clock its deadline is read from.
            time.sleep(self.TIMEOUT + 2)
            if not release_while_stopped:
                release()
            os.kill(proc.pid, signal.SIGCONT)

        arm()
        return self.run_meanwhile(args, stop)

    def run_signalled(self, args, signals):
        """karvo sent `signals` (one round: it sends, then sleeps) again and again, until it ends or
        ten of its limits have passed; (whether it ended while they still came, its Result)."""
        ended = []

        def signal_until_the_end(proc):
            # A guard only: every run ends within a limit or so of its own.
            guard = time.monotonic() + 10 * self.TIMEOUT
            while time.monotonic() < guard:
                if proc.poll() is not None:
                    ended.append(proc.returncode)
                    return
                signals(proc.pid)
            os.kill(proc.pid, signal.SIGCONT)

        r = self.run_meanwhile(args, signal_until_the_end)
        return bool(ended), r

    @staticmethod
    def continue_often(pid):
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.2)

    @staticmethod
    def throttle(pid):
        # A CPU throttler's way: stopped 10 ms in every 100 ms.
        os.kill(pid, signal.SIGSTOP)
        time.sleep(0.01)
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.09)

    def test_continues_do_not_stretch_a_time_out(self):
        # A continue that ended no stop gives no time back, and a stop in a wait little more than
        # what the wait overran: a call on a silent far side ends while the signals still come.
        wedged = self.world.slow[0]
        stopped = ("Health check failed: Command execution failed: karvo health --json did not finish within "
                   f"{self.TIMEOUT} s and was stopped")
        with Listener(banner=b"SSH-2.0-OpenSSH_9.2\r\n") as silent:
            runs = [
                ("exec", silent.port, ["fleet", "exec", "true"], lambda r: r.stdout,
                 "═══ n0 ═══\nError: Timeout\n\nSummary: 0 succeeded, 1 failed\n"),
                ("ping", silent.port, ["fleet", "ping"],
                 lambda r: [line.split()[:2] for line in r.stdout.splitlines()[1:]],
                 [["✗", "n0"], [], ["0/1", "nodes"]]),
                ("status", wedged, ["fleet", "status", "--json"],
                 lambda r: [(n["state"], n["error"]) for n in r.json()["nodes"]], [("unhealthy", stopped)]),
            ]
            for label, target, args, seen, want in runs:
                for pattern, signals in (("a continue every 0.2 s", self.continue_often),
                                         ("stopped 10 ms in every 100 ms", self.throttle)):
                    with self.subTest(label, signals=pattern):
                        reset(wedged, delays={"health": QueryLimits.SLOW_SECS})
                        self.fleet([("n0", target)], timeout=self.TIMEOUT)
                        ended, r = self.run_signalled(args, signals)
                        self.assertTrue(ended, f"still running after ten limits:\n{r.describe()}")
                        self.assertEqual(seen(r), want, r.describe())

    def test_a_stop_at_each_stage_does_not_count(self):
        for stage, server, port, (arm, arrived, release), orders in self.stages():
            reset(server)
            self.env.write(".ssh/known_hosts", server.known_hosts_line(name=known_hosts_name("127.0.0.1", port)) + "\n")
            self.fleet([("n0", port)], timeout=self.TIMEOUT)
            for while_stopped in orders:
                released = "released while stopped" if while_stopped else "released at the continue"
                with self.subTest(stage, released=released, command="status"):
                    r = self.run_stopped(["-v", "fleet", "status", "--json"], arm, arrived, release, while_stopped)
                    self.assert_status(r, 0)
                    self.assertEqual([(n["node_id"], n["state"], n["error"]) for n in r.json()["nodes"]],
                                     [("n0", "healthy", None)], r.stderr)
                with self.subTest(stage, released=released, command="ping"):
                    r = self.run_stopped(["fleet", "ping"], arm, arrived, release, while_stopped)
                    self.assert_status(r, 0)
                    self.assertRegex(r.stdout, r"\n✓ n0 ")

    def test_a_stop_during_a_fan_out_does_not_count(self):
        # Five probes held at once and answered after the continue: every node's thread wakes at the
        # same moment from a wait that the stop fell into, and each must see the stop itself.
        servers = self.world.stamped[:5]
        holds = []
        for s in servers:
            reset(s)
            holds.append(self.files(s, "probe"))
        self.fleet([(f"n{i}", s) for i, s in enumerate(servers)], timeout=self.TIMEOUT)
        r = self.run_stopped(["-v", "fleet", "status", "--json"], lambda: [arm() for arm, _, _ in holds],
                             lambda: all(arrived() for _, arrived, _ in holds),
                             lambda: [release() for _, _, release in holds], False)
        self.assert_status(r, 0)
        self.assertEqual([(n["node_id"], n["state"], n["error"]) for n in r.json()["nodes"]],
                         [(f"n{i}", "healthy", None) for i in range(5)], r.stderr)

    def test_a_stop_early_in_a_wide_fan_out_does_not_count(self):
        # Nothing held: karvo is stopped as soon as the first command reaches a far side, its twenty
        # calls wherever they stand (a thread stopped inside a look at the clock among them), and
        # left stopped past timeout_secs.
        servers = self.world.stamped
        self.fleet([(f"n{i:02d}", s) for i, s in enumerate(servers)], timeout=self.TIMEOUT,
                   rolling={"batch_size": len(servers), "batch_delay_secs": 0, "health_check_retries": 0})
        ids = [f"n{i:02d}" for i in range(len(servers))]
        commands = [
            (["fleet", "status", "--json"],
             lambda r: [(n["node_id"], n["state"], n["error"]) for n in r.json()["nodes"]],
             [(i, "healthy", None) for i in ids]),
            (["fleet", "exec", "-p", "true"],
             lambda r: r.stdout, "".join(f"═══ {i} ═══\nExit code: 0\n\n" for i in ids) +
             f"Summary: {len(ids)} succeeded, 0 failed\n"),
            (["fleet", "update", "2.0.0"],
             lambda r: re.sub(r" \(\d+ms\)\n", "\n", r.stdout),
             "Starting rolling update to version 2.0.0...\n" + "".join(f"✓ {i}\n" for i in ids) +
             f"\nRolling update complete: {len(ids)} succeeded, 0 failed\n"),
        ]
        for args, seen, want in commands:
            with self.subTest(args[1]):
                for s in servers:
                    reset(s)
                r = self.run_stopped(args, lambda: None, lambda: any(stamps(s, "starts") for s in servers),
                                     lambda: None, False)
                self.assert_status(r, 0)
                self.assertEqual(seen(r), want, r.describe())


# --- rolling updates ----------------------------------------------------------------------------------

class RollingUpdate(FleetCase):
    def setUp(self):
        super().setUp()
        self.servers = self.world.stamped[:4]
        for s in self.servers:
            reset(s)

    def nodes(self, rolling, **scenarios):
        # Each health check may take the whole time-out, however loaded the machine; the pause
        # between the two attempts is half of it.
        defaults = {"batch_size": 2, "batch_delay_secs": 0, "health_check_timeout_secs": 4,
                    "health_check_retries": 1}
        self.fleet([(f"n{i}", s) for i, s in enumerate(self.servers)], rolling={**defaults, **rolling})
        for node_id, scenario in scenarios.items():
            reset(self.servers[int(node_id[1:])], scenario=scenario)

    def updated(self):
        return [i for i, s in enumerate(self.servers) if any(c.startswith("update") for c in calls(s))]

    def health_calls(self):
        return [sum(c.startswith("health") for c in calls(s)) for s in self.servers]

    def test_happy_path_text_and_log_lines(self):
        self.nodes({}, n1={"health": ["exit-1", "healthy"]})
        r = self.karvo("fleet", "update", "v2.0.0-rc1")
        self.assert_status(r, 0)
        self.assertRegex(r.stdout, r"^Starting rolling update to version v2\.0\.0-rc1\.\.\.\n"
                                   r"✓ n0 \(\d+ms\)\n✓ n1 \(\d+ms\)\n✓ n2 \(\d+ms\)\n✓ n3 \(\d+ms\)\n\n"
                                   r"Rolling update complete: 4 succeeded, 0 failed\n$")
        self.assertEqual(r.stderr, " INFO Processing batch 1 (2 nodes)\n INFO Node n0 is healthy\n"
                                   " INFO Node n1 is healthy\n INFO Waiting 0ns before next batch...\n"
                                   " INFO Processing batch 2 (2 nodes)\n INFO Node n2 is healthy\n"
                                   " INFO Node n3 is healthy\n")
        self.assertEqual(calls(self.servers[0])[0], "update --version v2.0.0-rc1")
        self.assertEqual(self.health_calls(), [1, 2, 1, 1])

    def test_failed_update_aborts_after_its_batch(self):
        self.nodes({}, n1={"update": {"status": 1, "stderr": "no release 2.0.0"}})
        r = self.karvo("fleet", "update", "2.0.0")
        self.assert_status(r, 1)
        self.assertRegex(r.stdout, r"\n✓ n0 \(\d+ms\)\n✗ n1 \(\d+ms\)\n  no release 2\.0\.0\n\n"
                                   r"Rolling update complete: 1 succeeded, 1 failed\n$")
        self.assertEqual(r.stderr, " INFO Processing batch 1 (2 nodes)\n WARN 1 nodes failed update in batch 1\n"
                                   "Error: rolling update failed for: n1; not updated: n2, n3; updated, not checked: n0\n")
        self.assertEqual(self.updated(), [0, 1])
        self.assertEqual(self.health_calls(), [0, 0, 0, 0])

    def test_unhealthy_node_fails_and_aborts(self):
        self.nodes({"batch_size": 1}, n0={"health": ["not-json", "unhealthy"]})
        r = self.karvo("-v", "fleet", "update", "2.0.0")
        self.assert_status(r, 1)
        self.assertRegex(r.stdout, r"\n✗ n0 \(\d+ms\)\n  Error: Health check failed after update\n\n"
                                   r"Rolling update complete: 0 succeeded, 1 failed\n$")
        self.assertIn(" WARN Node n0 failed health check after update\n", r.stderr)
        self.assertTrue(r.stderr.endswith("Error: rolling update failed for: n0; not updated: n1, n2, n3\n"),
                        r.describe())
        self.assertEqual(self.updated(), [0])
        self.assertEqual(self.health_calls(), [2, 0, 0, 0])

    def test_without_abort_every_batch_runs(self):
        self.nodes({"abort_on_failure": False, "health_check_retries": 0},
                   n0={"update": {"status": 2, "stderr": "disk full"}}, n2={"health": ["exit-1"]})
        r = self.karvo("-v", "fleet", "update", "2.0.0", "--json")
        self.assert_status(r, 1)
        got = r.json()
        self.assertEqual([(g["node_id"], g["success"], g["exit_code"], g["stderr"], g["error"]) for g in got],
                         [("n0", False, 2, "disk full", None), ("n1", True, 0, "", None),
                          ("n2", False, 0, "", "Health check failed after update"), ("n3", True, 0, "", None)])
        self.assertTrue(r.stderr.startswith("Starting rolling update to version 2.0.0...\n"), r.describe())
        self.assertIn("DEBUG Node n2 health check returned non-zero\n", r.stderr)
        self.assertTrue(r.stderr.endswith("Error: rolling update failed for: n0, n2\n"))
        self.assertEqual(self.updated(), [0, 1, 2, 3])
        self.assertEqual(self.health_calls(), [1, 1, 1, 1])

    def test_an_early_end_names_the_nodes_left_behind(self):
        # A disabled node between the batches is no node left behind. An abort names the nodes it
        # updated but never checked, whose ✓ tells only that their update ran; --skip-health checks
        # none, and names none.
        fails = {"update": {"status": 1, "stderr": "no release"}}
        unhealthy = {"health": ["unhealthy"]}
        once = {"health_check_retries": 0}
        cases = [
            ("a failed update in batch 1 of 2", {}, (), {"n1": fails}, ["✓ n0", "✗ n1"], "1 succeeded, 1 failed",
             "rolling update failed for: n1; not updated: n2, n3; updated, not checked: n0"),
            ("batches of 2, the first node's update fails", {}, (), {"n0": fails}, ["✗ n0", "✓ n1"],
             "1 succeeded, 1 failed", "rolling update failed for: n0; not updated: n2, n3; updated, not checked: n1"),
            ("batches of 2, the first node is unhealthy", once, (), {"n0": unhealthy}, ["✗ n0", "✓ n1"],
             "1 succeeded, 1 failed", "rolling update failed for: n0; not updated: n2, n3; updated, not checked: n1"),
            ("batches of 2, the first node of batch 2 is unhealthy", once, (), {"n2": unhealthy},
             ["✓ n0", "✓ n1", "✗ n2", "✓ n3"], "3 succeeded, 1 failed",
             "rolling update failed for: n2; updated, not checked: n3"),
            ("batches of 3, the first node's update fails", {"batch_size": 3}, (), {"n0": fails},
             ["✗ n0", "✓ n1", "✓ n2"], "2 succeeded, 1 failed",
             "rolling update failed for: n0; not updated: n3; updated, not checked: n1, n2"),
            ("batches of 3, the first node is unhealthy", {"batch_size": 3, **once}, (), {"n0": unhealthy},
             ["✗ n0", "✓ n1", "✓ n2"], "2 succeeded, 1 failed",
             "rolling update failed for: n0; not updated: n3; updated, not checked: n1, n2"),
            ("batches of 3, skipping health", {"batch_size": 3}, ("--skip-health",), {"n0": fails},
             ["✗ n0", "✓ n1", "✓ n2"], "2 succeeded, 1 failed", "rolling update failed for: n0; not updated: n3"),
            ("an abort in the last batch", {}, (), {"n3": fails}, ["✓ n0", "✓ n1", "✓ n2", "✗ n3"],
             "3 succeeded, 1 failed", "rolling update failed for: n3; updated, not checked: n2"),
            ("no abort", {"abort_on_failure": False}, (), {"n1": fails}, ["✓ n0", "✗ n1", "✓ n2", "✓ n3"],
             "3 succeeded, 1 failed", "rolling update failed for: n1"),
            ("all healthy", {}, (), {}, ["✓ n0", "✓ n1", "✓ n2", "✓ n3"], "4 succeeded, 0 failed", None),
        ]
        for label, rolling, args, scenarios, marks, counts, error in cases:
            for form in ("text", "json"):
                with self.subTest(label, form=form):
                    for s in self.servers:
                        reset(s)
                    for node_id, scenario in scenarios.items():
                        reset(self.servers[int(node_id[1:])], scenario=scenario)
                    nodes = [(f"n{i}", s) for i, s in enumerate(self.servers)]
                    nodes.insert(2, ("off", self.servers[0], {"enabled": False}))
                    self.fleet(nodes, rolling={"batch_size": 2, "batch_delay_secs": 0, "health_check_timeout_secs": 4,
                                               "health_check_retries": 1, **rolling})
                    r = self.karvo("fleet", "update", "2.0.0", *args, *(["--json"] if form == "json" else []))
                    self.assert_status(r, 1 if error else 0)
                    if form == "json":
                        got = [("✓ " if g["success"] else "✗ ") + g["node_id"] for g in r.json()]
                    else:
                        lines = r.stdout.splitlines()
                        got = [re.sub(r" \(\d+ms\)$", "", line) for line in lines if line[:1] in ("✓", "✗")]
                        self.assertEqual(lines[-1], f"Rolling update complete: {counts}")
                    self.assertEqual(got, marks)
                    self.assertEqual([ln for ln in r.stderr.splitlines() if ln.startswith("Error")],
                                     [f"Error: {error}"] if error else [], r.describe())

    def test_skip_health(self):
        self.nodes({}, n0={"health": ["unhealthy"]})
        r = self.karvo("fleet", "update", "2.0.0", "--skip-health")
        self.assert_status(r, 0)
        self.assertEqual(self.health_calls(), [0, 0, 0, 0])
        self.assertEqual(self.updated(), [0, 1, 2, 3])

    def test_refusals_before_anything_is_printed_or_contacted(self):
        cases = [
            ({}, "1.2.3-x;touch /tmp/x", "Configuration error: Invalid version format: 1.2.3-x;touch /tmp/x"),
            ({}, "1.2.3 && reboot", "Configuration error: Invalid patch version: 3 && reboot"),
            ({"batch_size": 0}, "1.2.3", "Configuration error: rolling_update.batch_size must be at least 1"),
            ({"health_check_retries": 4294967295}, "1.2.3",
             "Configuration error: rolling_update.health_check_retries must be below 4294967295"),
        ]
        for rolling, version, error in cases:
            with self.subTest(error):
                self.nodes(rolling)
                r = self.karvo("fleet", "update", version)
                self.assertEqual((r.status, r.stdout, r.stderr), (1, "", f"Error: {error}\n"))
                self.assertEqual([calls(s) for s in self.servers], [[]] * 4)
                self.assertEqual([stamps(s, "starts") for s in self.servers], [[]] * 4)

    def test_empty_fleet_checks_no_setting(self):
        self.fleet([], rolling={"batch_size": 0})
        r = self.karvo("fleet", "update", "1.2.3")
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "Starting rolling update to version 1.2.3...\n\nRolling update complete: 0 succeeded, 0 failed\n",
                          ""))
        r = self.karvo("fleet", "update", "1.2.3", "--json")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "[]\n", "Starting rolling update to version 1.2.3...\n"))


if __name__ == "__main__":
    unittest.main()
