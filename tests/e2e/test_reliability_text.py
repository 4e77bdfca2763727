"""Outside text on a terminal or in a log: for each place where text from a file, a peer or a program
enters a text report or a log line, that text holding control sequences (an ESC that clears the
screen, a BEL-ended title, a C1 CSI, a line feed that forges a log line) comes out escaped, as
printable() writes it, and nothing else of karvo's output changes. JSON output keeps the text as
it is (the JSON escapes are its own).
"""

import dataclasses
import json
import os
import re
import sys
from typing import Callable

from certs import openssl
from harness import FAKES, KARVO, require_sandbox, sandboxed_as_root
from test_backup import record
from test_ha_daemon import DRIVER as HA_DRIVER, PEER, Running, heartbeat, send_from
from test_ha_failover import MOUNTS, pair_doc
from test_update import SELF, TRIPLE, UpdateCase

sys.path.insert(0, os.path.join(FAKES, "lib"))
from release_api import Asset  # noqa: E402
from service_support import SYSTEMCTL_HANDLER, config_toml, unit_name  # noqa: E402
import service_systemctl as units  # noqa: E402

# What a hostile name carries: a screen clear, a window title ended by BEL, a C1 CSI (U+009B).
HOSTILE = "\x1b[2J\x1b]0;owned\x07\u009b31m"
SHOWN = r"\u{1b}[2J\u{1b}]0;owned\u{7}\u{9b}31m"
# Bytes no output of karvo may hold raw once escaped: C0 controls but tab and line feed, DEL, C1.
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f]")
PLAIN = {"NO_COLOR": "1"}


def config_with(node_id="n1", keys="/k/n1", extra=""):
    return (f'[general]\nversion = "0.1.0"\n\n[components]\n\n[[nodes.instances]]\nid = {json.dumps(node_id)}\n'
            f'role = "validator"\nnetwork = "testnet"\nenabled = true\nextra_args = []\n\n'
            f'[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{keys}"\n{extra}')


def holds(value, text):
    """Whether a string in the parsed JSON value holds `text`."""
    if isinstance(value, str):
        return text in value
    if isinstance(value, dict):
        return any(holds(k, text) or holds(v, text) for k, v in value.items())
    if isinstance(value, list):
        return any(holds(v, text) for v in value)
    return False


@dataclasses.dataclass
class Place:
    name: str
    run: Callable     # fn(case) -> (text output, JSON output or None)
    shown: str | tuple  # what the output holds where the hostile text was (each, for a tuple)


def uninstall(case):
    """A node that cannot be stopped: its id from a hand-edited config.toml, systemctl's words."""
    require_sandbox(case)
    case.env.write(".karvo/config.toml", config_with(node_id="n1" + HOSTILE))
    case.env.answer("systemctl", stderr=f"Failed to stop: {HOSTILE}\n", status=1)
    r = case.env.run_command([KARVO, "uninstall", "--yes"], sandbox=True, env=PLAIN)
    return r.stdout + r.stderr, None


def update_asset(case):
    """The release record's asset name, logged before the download: the text before its platform
    words, as a name must end in them (or in an archive after them) to be the program."""
    case.api.publish(SELF, "v0.2.0", [Asset(f"karvo{HOSTILE}-{TRIPLE}", case.newer)])
    r = case.karvo("update", "self", "--force")
    return r.stderr, None


def update_versions(case):
    """A release's tag and a component's --version, in the check's report and the list."""
    case.api.publish(SELF, "v0.2.0-" + HOSTILE, [])
    case.api.publish("Lunor-Varek-Network/sdk", "v2.0.0", [])
    case.env.write(".local/bin/pravik", f"#!/bin/sh\necho 'pravik 1.0.0-{HOSTILE}'\n", mode=0o755)
    return case.karvo("update", "check").stdout + case.karvo("update", "list").stdout, None


def heartbeat_node_id(case):
    """The peer's node_id in the receiver's TRACE line."""
    r = Running([HA_DRIVER, "receive", "bind=127.0.0.1:0", f"peer={PEER}", "timeout_ms=60000", "checks=3"],
                case.env.environ({"KARVO_LOG": "karvo_ha=trace", "NO_COLOR": "1"}))
    case.addCleanup(r.kill)
    port = int(re.fullmatch(r"port (\d+)\n", r.stdout_line()).group(1))
    send_from(PEER, port, heartbeat(1, node="v9" + HOSTILE))
    r.wait_for("Received heartbeat")
    _, out = r.finish()
    return "\n".join(r.lines), out


def ha_run(case, command, doc):
    path = case.env.write("ha.toml", doc)
    r = case.env.run_command([KARVO, "ha", command, "-c", path], sandbox=True,
                             env={**PLAIN, "PATH": case.env.path_with("ssh")})
    return r.stdout + r.stderr, None


def ha_reload(case):
    """What systemctl says when keepalived does not reload, after a demotion."""
    require_sandbox(case)
    with open(case.env.system_path("/etc/keepalived/keepalived.conf"), "w") as f:
        f.write("vrrp_instance VI_KARVO {\n    state MASTER\n    priority 100\n}\n")
    case.env.answer("systemctl", stderr=f"Job failed{HOSTILE}\n", status=1)
    return ha_run(case, "demote", pair_doc(role="master", vip="true"))


def ha_test_failover(case):
    """What ssh printed (a peer's banner, its CR LF line end) when the failover test cannot connect."""
    require_sandbox(case)
    case.env.answer("ssh", stderr=f"Banner{HOSTILE}\r\n", status=255)
    return ha_run(case, "test-failover", pair_doc(role="slave"))


def ha_upgrade(case):
    """What the peer's `karvo update self` printed over ssh, in the failed upgrade's phases."""
    require_sandbox(case)
    faketmp = os.path.join(case.env.root, "faketmp")  # the run's own /tmp, for the markers
    os.makedirs(faketmp, exist_ok=True)
    case.env.answer("karvo", stdout="karvo 1.2.3\n")
    case.env.answer("df", stdout="/dev/sda1 50G 20G 30G 40% /\n")
    case.env.answer("systemctl", stdout="active\n")
    case.env.answer("ssh", stdout=f"no such release{HOSTILE}\n", status=1)
    path = case.env.write("ha.toml", pair_doc(role="master"))
    r = case.env.run_command([MOUNTS, "--tmp", faketmp, "--keep", case.env.root, "--", KARVO, "ha", "upgrade",
                              "2.0.0", "-c", path], sandbox=True,
                             env={**PLAIN, "PATH": case.env.path_with("ssh", "karvo", "df")})
    return r.stdout + r.stderr, None


def certificate(case, days=5):
    """A certificate whose names (it is its own issuer) hold the hostile text, expiring in 5 days."""
    certs = os.path.join(case.env.config_home, "karvo", "certs")
    os.makedirs(certs, exist_ok=True)
    key = os.path.join(certs, "web.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-utf8",
            "-subj", f"/CN=web{HOSTILE}", "-days", days, "-keyout", key, "-out", os.path.join(certs, "web.crt"))


def cert_list(case):
    certificate(case)
    text = case.env.run("security", "cert", "list", env=PLAIN)
    return text.stdout, case.env.run("security", "cert", "list", "--json").stdout


def audit_cert(case):
    require_sandbox(case)
    certificate(case)
    env = {**PLAIN, "PATH": case.env.environ()["PATH"]}
    text = case.env.run_command([KARVO, "security", "audit"], sandbox=True, env=env)
    json_out = case.env.run_command([KARVO, "security", "audit", "--json"], sandbox=True, env=env)
    return "\n".join(l for l in text.stdout.splitlines() if "web" in l), json_out.stdout


def keys_address(case):
    keys = os.path.join(case.env.root, "keys")
    os.makedirs(keys)
    with open(os.path.join(keys, "address"), "w") as f:
        f.write(f"aleo1{HOSTILE}\n")
    case.env.write(".karvo/config.toml", config_with(keys=keys))
    r = case.env.run("keys", "list", env=PLAIN)
    return r.stdout, None


def keys_import(case):
    """The keys folder a hand-edited config.toml names, where the keys went."""
    source = os.path.join(case.env.root, "from")
    os.makedirs(source)
    with open(os.path.join(source, "private.key"), "w") as f:
        f.write("key")
    keys = os.path.join(case.env.root, "keys" + HOSTILE)
    case.env.write(".karvo/config.toml", config_with(keys=json.dumps(keys)[1:-1]))
    r = case.env.run("keys", "import", "n1", source, env=PLAIN, sandbox=sandboxed_as_root())
    return r.stdout + r.stderr, None


def backup_ids(case):
    dest = os.path.join(case.env.home, ".ossinet", "backups")
    os.makedirs(dest)
    with open(os.path.join(dest, "n1-full.meta.json"), "w", encoding="utf-8") as f:
        f.write(record("n1" + HOSTILE, files=[f"n1/data{HOSTILE}"]))
    listed = case.env.run("backup", "list", env=PLAIN)
    verified = case.env.run("backup", "verify", env=PLAIN)
    return listed.stdout + verified.stdout + verified.stderr, None


def backup_schedule(case):
    """The timer's calendar as systemd shows it, in the schedule's status."""
    require_sandbox(case)
    os.makedirs(case.env.system_path("/etc/systemd/system"), exist_ok=True)
    with open(case.env.system_path("/etc/systemd/system/karvo-backup.timer"), "w") as f:
        f.write("[Timer]\nOnCalendar=*-*-* 02:00:00\n")
    case.env.answer("systemctl", stdout=f"ActiveState=active\nTimersCalendar={{ OnCalendar=*-*-* 02:00:00{HOSTILE} ; "
                                        "next_elapse=n/a }\n")
    r = case.env.run_command([KARVO, "backup", "schedule", "status"], sandbox=True, env=PLAIN)
    return r.stdout + r.stderr, None


def cfg_validate(case):
    """A value and a key of the file (TOML escapes: the file itself is valid)."""
    path = case.env.write("node.toml", f'[global]\nlog_level = {json.dumps("INFO" + HOSTILE)}\n\n'
                                       f'[{json.dumps("zz" + HOSTILE)}]\n')
    text = case.env.run("cfg", "validate", path, env=PLAIN)
    return text.stdout, case.env.run("cfg", "validate", path, "--json").stdout


def monitor_metrics(case):
    """The node id as typed: shown as it is, but for its control characters."""
    r = case.env.run("monitor", "metrics", "n1" + HOSTILE, env={**PLAIN, "PATH": case.env.path_without("systemctl")})
    return r.stdout, None


def cfg_migrate(case):
    path = case.env.write("node.toml", f'version = {json.dumps("0.9" + HOSTILE)}\n')
    r = case.env.run("cfg", "migrate", path, env=PLAIN)
    return r.stdout + r.stderr, None


def cfg_paths(case):
    """Paths as typed, in a folder whose name holds the text: validate, profile apply, migrate and
    both -o name them (what apply and migrate do with the file is no concern here)."""
    folder = "cfg" + HOSTILE
    case.env.write(os.path.join(folder, "node.toml"), 'version = "0.1.0"\n')
    out = ""
    for argv in (["cfg", "validate", f"{folder}/node.toml"],
                 ["cfg", "migrate", f"{folder}/node.toml"],
                 ["cfg", "profile", "apply", "client", f"{folder}/node.toml"],
                 ["cfg", "template", "render", "node-basic", "--var", "node_name=n1", "-o", f"{folder}/out.toml"],
                 ["monitor", "dashboard", "-o", f"{folder}/dash.json"]):
        r = case.env.run(*argv, env=PLAIN)
        out += r.stdout + r.stderr
    return out, None


def status_text(case):
    """The text a service hands systemd (sd_notify STATUS=), in the detailed status."""
    case.env.write(".karvo/config.toml", config_toml([("a", True, {})]))
    case.env.handler("systemctl", SYSTEMCTL_HANDLER)
    case.addCleanup(units.kill_all, case.env.scenario)
    units.write_unit(case.env.scenario, unit_name("a"), ActiveState="active", StatusText="Syncing" + HOSTILE,
                     MainPID=units.spawn_process(case.env.scenario, 60))
    text = case.env.run("status", "--detailed", env=PLAIN)
    return text.stdout, case.env.run("status", "--json").stdout


def fleet_list(case):
    """The fleet's name and a node's host in a hand-edited fleet.toml, in the list and the dashboard."""
    case.env.write(".config/karvo/fleet.toml", f'name = {json.dumps("f" + HOSTILE)}\n\n[[nodes]]\nid = "n1"\n'
                                               f'host = {json.dumps("10.0.0.1" + HOSTILE)}\n')
    text = case.env.run("fleet", "list", env=PLAIN)
    # The dashboard's fleet has a node on this host where nothing listens, and no ssh to reach it.
    loopback = case.env.write("fleet-here.toml", f'name = {json.dumps("f" + HOSTILE)}\n\n[[nodes]]\nid = "n1"\n'
                                                 'host = "127.0.0.1"\nport = 1\n')
    status = case.env.run("fleet", "status", "-c", loopback, env={**PLAIN, "PATH": case.env.path_without("ssh")})
    return text.stdout + status.stdout, case.env.run("fleet", "list", "--json").stdout


def toml_line(case):
    """A configuration that does not parse: its quoted line in the error's report."""
    case.env.write(".karvo/config.toml", f"# {HOSTILE}\n")
    r = case.env.run("status", env=PLAIN)
    return r.stderr, None


PLACES = [
    Place("uninstall: a node that cannot be stopped", uninstall, "Failed to stop \"n1" + SHOWN),
    Place("update: the asset name in the log", update_asset, f"INFO Downloading karvo{SHOWN}-{TRIPLE} ("),
    Place("update check and list: a release's tag, a component's version", update_versions,
          (f"Latest Version: 0.2.0-{SHOWN} (update available!)\n", f"  sdk 1.0.0-{SHOWN} \u2192 2.0.0\n",
           f"  sdk: v1.0.0-{SHOWN}\n")),
    Place("ha: a heartbeat's node_id in the log", heartbeat_node_id, f"Received heartbeat seq=1 from v9{SHOWN}"),
    Place("ha demote: keepalived's reload", ha_reload, "keepalived did not reload: Job failed" + SHOWN + "\n"),
    Place("ha test-failover: what ssh printed", ha_test_failover, "Cannot connect: Banner" + SHOWN + "\n\n"),
    Place("ha upgrade: what the peer's update printed", ha_upgrade,
          "[FAIL] Trigger Remote Upgrade\n       no such release" + SHOWN + "\n"),
    Place("security cert list: the names", cert_list, "web" + SHOWN),
    Place("security audit: the CERT finding", audit_cert, "Certificate expiring soon: web" + SHOWN),
    Place("keys list: the address", keys_address, "Address: aleo1" + SHOWN),
    Place("keys import: the keys folder", keys_import, "keys" + SHOWN + "\n"),
    Place("backup list and verify: the ids", backup_ids, "n1" + SHOWN),
    # The calendar ends at the first ';', the title's.
    Place("backup schedule status: the timer's calendar", backup_schedule,
          "Schedule: *-*-* 02:00:00" + SHOWN.split(";")[0] + "\n"),
    Place("cfg validate: names and values", cfg_validate, "has invalid value 'INFO" + SHOWN),
    Place("monitor metrics: the typed node id", monitor_metrics, "Node Metrics for 'n1" + SHOWN + "'"),
    Place("cfg migrate: the version", cfg_migrate, "Unsupported configuration version: 0.9" + SHOWN),
    Place("cfg and monitor dashboard: the paths typed", cfg_paths,
          (f"Path: cfg{SHOWN}/node.toml\n", f"Backup created: cfg{SHOWN}/node.toml.bak\n",
           f"Applied profile 'client' to cfg{SHOWN}/node.toml\n", f"Configuration written to cfg{SHOWN}/out.toml\n",
           f"Dashboard saved to: cfg{SHOWN}/dash.json\n")),
    Place("status: a service's status text", status_text, "Status: Syncing" + SHOWN),
    Place("fleet list and status: the fleet's name, a node's host", fleet_list,
          ("10.0.0.1" + SHOWN, "Fleet: f" + SHOWN + "\n\n", "Fleet: f" + SHOWN + "\nTimestamp: ")),
    Place("a TOML error: the quoted line", toml_line, "1 | # " + SHOWN),
]


class OutsideText(UpdateCase):
    """Each place as a row; an UpdateCase for the release API the update row needs."""

    def test_control_characters_from_outside_are_escaped(self):
        for place in PLACES:
            with self.subTest(place.name):
                self.env.clear_calls()
                text, json_text = place.run(self)
                for shown in (place.shown,) if isinstance(place.shown, str) else place.shown:
                    self.assertIn(shown, text)
                self.assertIsNone(RAW_CONTROL.search(text), text)
                if json_text is not None:
                    # JSON is what other programs parse: its strings hold the text as it was.
                    self.assertTrue(holds(json.loads(json_text), HOSTILE), json_text)
