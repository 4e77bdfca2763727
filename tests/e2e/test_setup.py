"""karvo setup, answered through a pseudo-terminal: the wizard's road for each role, what it writes to
config.toml (read back with tomllib), the role set-up against local git repositories and a fake
npm, and every way it ends early without losing a configuration."""

import fcntl
import os
import select
import signal
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time
import tomllib
import unittest

from harness import KARVO, KarvoTestCase, require_sandbox

# A guard against a wizard that waits for ever; no test measures time.
HANG_GUARD = 60
# Stops karvo's wall clock at one second (tests/tools/fixed_clock.c).
FIXED_CLOCK = os.path.join(os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "libfixed_clock.so")
DOWN = "\x1b[B"
PLAIN = {"NO_COLOR": "1", "KARVO_LOG": "off"}


class Wizard:
    """One run of karvo setup (or of `args`): the pseudo-terminal is its controlling terminal,
    standard input and standard error (where the questions are drawn); standard output goes to a
    file. `argv_prefix` runs it through a wrapper (one that fills its disk)."""

    def __init__(self, env, extra_env=None, argv_prefix=(), args=("setup",)):
        self.master, slave = os.openpty()
        self.out = tempfile.TemporaryFile()
        self.screen = b""
        self.proc = subprocess.Popen(
            [*argv_prefix, KARVO, *args], stdin=slave, stdout=self.out, stderr=slave, env=env.environ({**PLAIN, **(extra_env or {})}),
            cwd=env.home, start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen += data
        return bool(data)

    def expect(self, *texts):
        """Waits until one of `texts` is drawn after what was matched before; returns its index."""
        deadline = time.monotonic() + HANG_GUARD
        while True:
            hits = [(self.screen.find(t.encode()), i) for i, t in enumerate(texts)]
            hits = [(at, i) for at, i in hits if at >= 0]
            if hits:
                at, i = min(hits)
                self.screen = self.screen[at + len(texts[i].encode()):]
                return i
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not self._read(0.5):
                raise AssertionError(f"none of {texts!r} drawn; screen: {self.screen.decode(errors='replace')!r}\n"
                                     f"stdout: {self.stdout()}")
            self._read(min(left, 0.5))

    def answer(self, question, keys):
        self.expect(question)
        os.write(self.master, keys.encode())

    def finish(self):
        try:
            self.proc.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"setup still waiting; stdout: {self.stdout()}")
        while self._read(0.1):
            pass
        return self.proc.returncode, self.stdout()

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        self.out.close()


# The question of a node this HOME configured whose system files are not all there.
NOT_SET_UP = ("  ⚠ Node '{node}' is configured but not set up on this host (missing: /etc/karvo/nodes/{node}.toml, "
              "/etc/systemd/system/karvo-{node}.service, /etc/logrotate.d/karvo-{node})\n")


def hang_up(w):
    """The terminal goes away at the question: no answer is no."""
    os.close(w.master)
    w.master = os.open(os.devnull, os.O_RDWR)


class SetupCase(KarvoTestCase):
    def wizard(self, extra_env=None, argv_prefix=()):
        w = Wizard(self.env, extra_env, argv_prefix)
        self.addCleanup(w.close)
        return w

    def config_path(self):
        return os.path.join(self.env.home, ".karvo", "config.toml")

    def config(self):
        with open(self.config_path(), "rb") as f:
            return tomllib.load(f)

    def start(self, w, role_downs):
        w.answer("Ready to begin setup?", "\r")
        w.answer("Select node role", DOWN * role_downs + "\r")
        if w.expect("Continue anyway?", "Select network") == 0:
            os.write(w.master, b"y")
            w.expect("Select network")

    def to_node_id(self, w, role_downs, node_id="\r", network_downs=0):
        """Role, hardware and network answered, then `node_id` typed."""
        self.start(w, role_downs)
        os.write(w.master, (DOWN * network_downs + "\r").encode())
        w.answer("Enter node ID", node_id)

    def refused_at(self, w, question, answer):
        """`question` answered `answer` (None: the terminal hangs up, which is no); the run ends
        failed. Returns its output."""
        w.expect(question)
        if answer is None:
            hang_up(w)
        else:
            os.write(w.master, answer.encode())
        status, out = w.finish()
        self.assertNotEqual(status, 0, out)
        return out

    def save_with_system_files(self, w, **summary):
        """The wizard to its summary (until_summary's arguments), then the configuration saved and
        its system files generated."""
        self.until_summary(w, **summary)
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "\r")

    def until_summary(self, w, role_downs, network_downs=0, node_id="\r", ports=None, keys="\r", key_path=None):
        """Role, hardware, network, id, ports (None: the defaults, else the answer to each port
        question in turn) and keys (Enter: generate; DOWN: import with `key_path`)."""
        self.to_node_id(w, role_downs, node_id, network_downs)
        if ports is None:
            w.answer("Use default ports?", "\r")
        else:
            w.answer("Use default ports?", "n")
            for prompt, text in ports:
                w.answer(prompt, text + "\r")
        w.answer("Key management option", keys)
        if key_path is not None:
            w.answer("Enter path to existing keys directory", key_path + "\r")


class MainPaths(SetupCase):
    def test_validator_with_the_defaults_and_its_system_files(self):
        w = self.wizard()
        self.save_with_system_files(w, role_downs=0)
        status, out = w.finish()
        self.assertEqual(status, 0, out)

        keys = "/var/lib/karvo/validator-mainnet/keys"
        self.assertEqual(self.config(), {
            "general": {"version": "0.1.0"}, "components": {},
            "nodes": {"instances": [{
                "id": "validator-mainnet", "role": "validator", "network": "mainnet", "enabled": True,
                "extra_args": [], "ports": {"rest_lunor": 3030, "rest_varek": 4030, "p2p_lunor": 4130,
                                            "p2p_varek": 4131, "bft": 5000},
                "keys": {"path": keys}}]}})
        for folder in (".ossinet/keys", ".ossinet/logs"):
            self.assertTrue(os.path.isdir(os.path.join(self.env.home, folder)))

        self.assertTrue(out.startswith("\r\x1b[2J\r\x1b[H\n"), repr(out[:40]))
        for block in [
            "\n=== Welcome to Karvo Setup ===\n\n\nThis wizard will guide you through setting up your\n"
            "LUNOR/VAREK Network node. You'll configure:\n\n"
            "  → Node role (Validator, Prover, Client, Dev, Archive, RPC)\n"
            "  → Target network (Mainnet, Testnet, or Dev)\n  → Network ports\n  → Cryptographic keys\n\n",
            "\n=== Node Role Selection ===\n\n\n"
            "  • Validator: Participates in consensus, validates blocks\n"
            "  • Prover: Generates zero-knowledge proofs (requires GPU)\n"
            "  • Client: Light node for submitting transactions\n"
            "  • Developer: Local dev environment with Tindle IDE & repos\n"
            "  • Archive: Full historical data with optional vistrel\n"
            "  • RPC Server: High-throughput API server for app builders\n\n"
            "  ✓ Selected role: Validator\n",
            "\n=== Hardware Validation ===\n\n  • Checking: system meets minimum requirements...\n",
            "\n=== Network Selection ===\n\n\n  • Mainnet: Production network (real assets)\n"
            "  • Testnet: Public test network (test tokens)\n  • Canary: Staging network (pre-release)\n"
            "  • Dev: Local development network\n\n  ✓ Selected network: mainnet\n",
            "\n=== Node Configuration ===\n\n\n  • Node ID: A unique identifier for this node instance\n\n"
            "  ✓ Node ID: validator-mainnet\n",
            "\n=== Port Configuration ===\n\n\n  • Default ports: will be used unless you customize\n\n"
            "    LUNOR REST API: 3030\n    VAREK REST API: 4030\n    LUNOR P2P: 4130\n    VAREK P2P: 4131\n"
            "    BFT Consensus: 5000\n\n  ✓ Ports configured\n",
            "\n=== Key Management ===\n\n\n  • Keys: Cryptographic keys for node identity and staking\n\n"
            "  → Keys will be generated during first start\n",
            "\n=== Configuration Summary ===\n\n\n  Node ID: validator-mainnet\n  Role: Validator\n"
            f"  Network: mainnet\n  Enabled: true\n  Keys Path: {keys}\n\n\n--- Ports ---\n"
            "    LUNOR REST: 3030\n    VAREK REST: 4030\n    LUNOR P2P: 4130\n    VAREK P2P: 4131\n    BFT: 5000\n\n"
            "  ✓ Configuration saved successfully!\n\n=== System Configuration ===\n\n",
            "  ✓ System configuration files generated\n\n  ✓ Setup complete!\n\nNext steps:\n"
            "  1. Run 'karvo install' to download node components\n  2. Run 'karvo start' to start your node\n\n"
            f"  ⚠ IMPORTANT: Back up your keys from:\n  {keys}\n",
        ]:
            self.assertIn(block, out)
        self.assertTrue(out.endswith(f"  {keys}\n"))
        # The hardware step names three areas for a validator, never the GPU.
        hardware = out.split("=== Hardware Validation ===")[1].split("===")[0]
        self.assertRegex(hardware, r"  [✓✗] CPU: .*\n  [✓✗] Memory: .*\n  [✓✗] Storage: .*\n")
        self.assertNotIn("GPU", hardware)
        # The unit was handed to systemd's directory through sudo.
        placed = [c[-1] for c in self.env.calls("sudo") if c[1:3] == ["-n", "install"]]
        self.assertIn("/etc/systemd/system/karvo-validator-mainnet.service", placed)

    def test_prover_offers_only_its_port_and_shows_the_gpu_line(self):
        w = self.wizard()
        self.until_summary(w, role_downs=1, network_downs=1, ports=[("Prover Service port", "+9000")])
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "n")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("  ✗ GPU: GPU required but not detected\n", out)
        self.assertIn("\n    Prover Service: 4132\n\n", out)
        node = self.config()["nodes"]["instances"][0]
        self.assertEqual((node["id"], node["network"], node["ports"]), ("prover-testnet", "testnet", {"prover": 9000}))
        self.assertEqual(self.env.calls("sudo"), [])

    def test_archive_asks_for_the_block_explorer_port(self):
        for answer, port in (("8080", "8080"), ("abc", "3001")):
            with self.subTest(answer=answer):
                if os.path.exists(self.config_path()):
                    os.remove(self.config_path())
                w = self.wizard()
                self.until_summary(w, role_downs=4, network_downs=2)
                w.answer("Save this configuration?", "\r")
                w.answer("Generate systemd service files?", "n")
                w.answer("Enable block explorer (Vistrel) on this node?", "\r")
                w.answer("Vistrel web UI port", answer + "\r")
                status, out = w.finish()
                self.assertEqual(status, 0, out)
                self.assertIn("\n=== Archive Node Setup ===\n\n\n  • Archive Setup: Configure optional components\n\n"
                              f"\n--- Setting up Vistrel ---\n  • Vistrel: Will run on port {port}\n"
                              f"  • Access: http://localhost:{port}\n  ✓ Vistrel will be configured during install\n"
                              "  • Note: Run 'karvo install' to download and set up the vistrel\n"
                              "  ✓ Archive node configured!\n", out)
                node = self.config()["nodes"]["instances"][0]
                self.assertEqual(node["id"], "archive-canary")
                # The port is only shown; the node keeps the offered vistrel port.
                self.assertEqual(node["ports"]["vistrel"], 3001)

    def test_custom_ports_and_an_rpc_server(self):
        w = self.wizard()
        answers = [("LUNOR REST API port", "+8080"), ("VAREK REST API port", "0"),
                   ("LUNOR P2P port", "70000"), ("VAREK P2P port", "-1")]
        self.until_summary(w, role_downs=5, network_downs=3, ports=answers)
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "n")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        node = self.config()["nodes"]["instances"][0]
        self.assertEqual((node["id"], node["role"], node["ports"]), ("rpc-server-dev", "rpc", {"rest_lunor": 8080, "rest_varek": 0}))
        self.assertIn("\n--- Ports ---\n    LUNOR REST: 8080\n    VAREK REST: 0\n\n", out)

    def test_an_id_configured_but_not_set_up_is_refused_unless_told_and_the_file_stays(self):
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\nsdk = "1.0"\n\n'
                       '[[nodes.instances]]\nid = "client-mainnet"\nrole = "client"\nnetwork = "mainnet"\n'
                       'enabled = false\nfuture_key = 1\n\n[nodes.instances.ports]\n\n'
                       '[nodes.instances.keys]\npath = "/k"\n')
        with open(self.config_path(), "rb") as f:
            before = f.read()
        for answer in ("n", None):
            with self.subTest(answer=answer):
                w = self.wizard()
                self.to_node_id(w, 2)
                out = self.refused_at(w, "Replace its system files with this setup's?", answer)
                if answer is not None:
                    self.assertIn(NOT_SET_UP.format(node="client-mainnet") + "  ✗ Setup failed: Configuration error: "
                                  "Node with ID 'client-mainnet' already exists\n", out)
                with open(self.config_path(), "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_a_node_whose_system_files_were_not_made_is_set_up_from_its_entry(self):
        node = "client-mainnet"
        stored_ports = [("LUNOR REST API port", "13030"), ("VAREK REST API port", ""), ("LUNOR P2P port", ""),
                        ("VAREK P2P port", "")]
        for ending in ("install failed", "generation declined"):
            with self.subTest(ending=ending):
                shutil.rmtree(os.path.join(self.env.home, ".karvo"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.env.scenario, "install"), ignore_errors=True)
                self.env.clear_calls()
                if ending == "install failed":
                    self.env.answer("install", stderr="install: cannot create regular file: No space left on device\n",
                                    status=1, call=1)
                first = self.wizard()
                self.until_summary(first, role_downs=2, ports=stored_ports)
                first.answer("Save this configuration?", "\r")
                first.answer("Generate systemd service files?", "\r" if ending == "install failed" else "n")
                status, out = first.finish()
                self.assertEqual(status, 1 if ending == "install failed" else 0, out)
                with open(self.config_path(), "rb") as f:
                    before = f.read()
                shutil.rmtree(os.path.join(self.env.scenario, "install"), ignore_errors=True)
                self.env.clear_calls()

                # Asked again with other answers: the stored entry is what the node runs with.
                again = self.wizard()
                self.to_node_id(again, 0, node + "\r", network_downs=1)
                again.answer("Replace its system files with this setup's?", "y")
                again.answer("Use default ports?", "\r")
                again.answer("Key management option", "\r")
                again.answer("Save this configuration?", "\r")
                status, out = again.finish()
                self.assertEqual(status, 0, out)
                self.assertIn(NOT_SET_UP.format(node=node) + f"  ✓ Node ID: {node}\n", out)
                self.assertIn(f"  ⚠ Not saved, the stored entry of '{node}' stands: role Validator, network testnet, "
                              "LUNOR REST 3030, BFT 5000\n\n=== System Configuration ===\n", out)
                self.assertIn("  ✓ System configuration files generated\n\n  ✓ Setup complete!\n", out)
                self.assertNotIn("Configuration saved", out)
                with open(self.config_path(), "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(len(self.config()["nodes"]["instances"]), 1)
                placed = [c[-1] for c in self.env.calls("sudo") if c[1:3] == ["-n", "install"]]
                self.assertEqual(placed[0], f"/etc/karvo/nodes/{node}.toml")
                self.assertIn(f"/etc/systemd/system/karvo-{node}.service", placed)
                self.assertEqual(placed[-1], f"/etc/logrotate.d/karvo-{node}")
                # The firewall opened the stored entry's ports, not this run's answers.
                allowed = [c[-1] for c in self.env.calls("ufw") if "allow" in c]
                self.assertIn("13030", allowed)
                self.assertNotIn("3030", allowed)
                self.assertNotIn("5000", allowed)

    def test_a_second_node_is_appended_and_the_first_kept(self):
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.2.0"\n\n[components]\nsdk = "1.0"\n\n'
                       '[[nodes.instances]]\nid = "first"\nrole = "client"\nnetwork = "mainnet"\nenabled = false\n\n'
                       '[nodes.instances.ports]\nbft = 1\n\n[nodes.instances.keys]\npath = "/k"\n')
        source = os.path.join(self.env.root, "my keys")
        os.makedirs(source)
        with open(os.path.join(source, "validator.key"), "w") as f:
            f.write("secret\n")
        w = self.wizard()
        self.until_summary(w, role_downs=0, node_id="second\r", keys=DOWN + "\r", key_path=source)
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "n")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        doc = self.config()
        self.assertEqual((doc["general"], doc["components"]), ({"version": "0.2.0"}, {"sdk": "1.0"}))
        # The keys are to be copied where the service reads them.
        self.assertEqual([(n["id"], n["keys"]["path"]) for n in doc["nodes"]["instances"]],
                         [("first", "/k"), ("second", "/var/lib/karvo/second/keys")])
        self.assertIn("  ✓ Will use existing keys\n", out)
        self.assertNotIn("IMPORTANT", out)  # imported keys are the operator's own
        # Without the system files there is no keys folder to copy them into yet; the folder's name
        # is one shell word in the command to paste.
        self.assertIn("  ✓ Setup complete!\n  ⚠ Keys not imported: run 'karvo keys import second "
                      f"'{source}'' once the node's system files exist\n", out)
        self.assertNotIn("Importing keys", out)


# Runs in the sandbox: the wizard given as its arguments, on the terminal, then, once it succeeded,
# the installed unit's ExecStart as systemd runs it: as the service user, with the whole file system
# read-only but the unit's ReadWritePaths (ProtectSystem=strict, ProtectHome=read-only) and a /tmp
# of its own (PrivateTmp). How the node ended and what it said go to standard output.
AS_THE_UNIT = r'''
import shlex, subprocess, sys
status = subprocess.run(sys.argv[2:]).returncode
if status != 0:
    sys.exit(status)
with open(f"/etc/systemd/system/karvo-{sys.argv[1]}.service") as f:
    unit = f.read()
exec_start = next(line for line in unit.splitlines() if line.startswith("ExecStart="))
confine = """
set -eu
while read -r _ _ _ _ point _; do
    case $point in
        /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /mnt | /mnt/* | /var/lib/karvo | /var/log/karvo) ;;
        *) mount -o remount,bind,ro "$point" ;;
    esac
done </proc/self/mountinfo
mount -t tmpfs -o mode=1777 private-tmp /tmp
exec setpriv --reuid=karvo --regid=karvo --clear-groups -- "$@"
"""
node = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", confine, "bash",
                       *shlex.split(exec_start[len("ExecStart="):])],
                      stdin=subprocess.DEVNULL, capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
print(f"NODE-STATUS {node.returncode}\n{node.stdout}{node.stderr}", end="")
'''

# Runs in the sandbox: the wizard given as its arguments; once it succeeded, what a compromised node
# service can do in its own home, a link in place of a folder that setup makes (to a folder root
# owns); then the wizard once more.
PLANT_THEN_SETUP_AGAIN = r'''
import subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
if status != 0:
    sys.exit(status)
subprocess.run(["setpriv", "--reuid=karvo", "--regid=karvo", "--clear-groups", "--", "sh", "-ec",
                "rmdir /var/lib/karvo/keys && ln -s /etc/keepalived /var/lib/karvo/keys"], check=True)
sys.exit(subprocess.run(sys.argv[1:]).returncode)
'''

# Runs in the sandbox: binds the folder $1 over $2, then runs the rest of its arguments.
BIND_THEN = r'''
import subprocess, sys
subprocess.run(["mount", "--bind", sys.argv[1], sys.argv[2]], check=True)
sys.exit(subprocess.run(sys.argv[3:]).returncode)
'''

# Runs in the sandbox: the service user and a node's keys folder holding an old validator key, on a
# file system of 16 KiB; then the wizard given as its arguments; then what the folder holds.
FULL_KEYS_FOLDER = r'''
import os, pwd, subprocess, sys
subprocess.run(["/usr/sbin/useradd", "--system", "--shell", "/usr/sbin/nologin", "--home-dir", "/var/lib/karvo",
                "karvo"], check=True)
user = pwd.getpwnam("karvo")
os.chown("/var/lib/karvo", user.pw_uid, user.pw_gid)
keys = "/var/lib/karvo/validator-mainnet/keys"
as_karvo = ["setpriv", "--reuid=karvo", "--regid=karvo", "--clear-groups", "--"]
subprocess.run([*as_karvo, "mkdir", "-p", "-m", "0700", keys], check=True)
subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=16k,mode=0700,uid={user.pw_uid},gid={user.pw_gid}", "keys", keys],
               check=True)
subprocess.run([*as_karvo, "sh", "-c", 'echo "old secret" >"$1/validator.key"', "sh", keys], check=True)
status = subprocess.run(sys.argv[1:]).returncode
with open(os.path.join(keys, "validator.key")) as f:
    print("KEYS", sorted(os.listdir(keys)), repr(f.read()))
sys.exit(status)
'''

# Runs in the sandbox: the wizard given as its arguments, ended by SIGTERM once the service user's
# placing of a key waits in `sync` on its temporary (the stand-in below); then what the folder holds.
KILLED_AT_SYNC = r'''
import os, signal, subprocess, sys, time
marker = "/var/lib/karvo/at-sync"  # the service user's folder, made by setup
proc = subprocess.Popen(sys.argv[1:])
deadline = time.monotonic() + 60  # a guard only: the marker comes or the wizard ends
while not os.path.exists(marker) and proc.poll() is None and time.monotonic() < deadline:
    time.sleep(0.05)
proc.send_signal(signal.SIGTERM)
status = proc.wait()
keys = "/var/lib/karvo/validator-mainnet/keys"
print("KILLED", os.path.exists(marker), status, sorted(os.listdir(keys)))
'''

# sync as the service user finds it first: it waits on a key's temporary, else does its job.
SYNC_WAITS = """#!/bin/sh
case "$2" in .*.karvo-* | */.*.karvo-*) : >/var/lib/karvo/at-sync; exec sleep 600;; esac
exec /bin/sync "$@"
"""

# sync as the service user finds it first: it never ends on the keys folder itself, the last step of
# an import, once every key is in place.
SYNC_NEVER_ENDS = """#!/bin/sh
[ "$2" = . ] && exec sleep 600
exec /bin/sync "$@"
"""

# stat as setup's root shell runs it for the service user, lying for the node "liar": the device
# and inode of its keys folder are a way out of /run/karvo-keys to a link that user plants there.
STAT_LIES = """#!/bin/sh
if [ "$3 $5" = "%d-%i /var/lib/karvo/liar/keys" ]; then
    ln -sfn /etc/karvo/planted /var/lib/karvo/planted.lock && echo ../../var/lib/karvo/planted && exit 0
fi
exec /usr/bin/stat "$@"
"""

# ossinet for `keys generate`, whose validator keygen says it has begun (a file "started" in
# $SIGNAL) and then waits for a line in the FIFO $SIGNAL/release.
HELD_KEYGEN = """#!/bin/bash
case "$1 $2" in
    "account --help") echo "Usage: ossinet account <COMMAND>" ;;
    "validator keygen") : >"$SIGNAL/started"; read -r _ <"$SIGNAL/release"; printf 'generated\\n' >"$4" ;;
    *) echo "unexpected: $*" >&2; exit 64 ;;
esac
"""

# The node program's stand-in: reads its --config, reads its key in keys_path (writes one when there
# is none) and logs to its file.
OSSINET = """#!/usr/bin/python3
import sys, tomllib
args = sys.argv[1:]
with open(args[args.index("--config") + 1], "rb") as f:
    config = tomllib.load(f)
key = config["node"]["keys_path"] + "/validator.key"
try:
    with open(key) as f:
        print("read " + f.read().strip())
except FileNotFoundError:
    with open(key, "x") as f:
        f.write("secret\\n")
with open(config["logging"]["file"], "a") as f:
    f.write("started " + " ".join(args) + "\\n")
"""


class TheServiceCanStart(SetupCase):
    """The wizard's defaults on a host like a stock one, in the sandbox: the real install, useradd
    and id do the work (sudo and systemctl are fakes), and the operator's home is private."""

    def setUp(self):
        super().setUp()
        require_sandbox(self)
        self.env.write("as_the_unit.py", AS_THE_UNIT)
        ossinet = os.path.join(self.env.system_path("/usr/local/bin"), "ossinet")
        with open(ossinet, "w") as f:
            f.write(OSSINET)
        os.chmod(ossinet, 0o755)
        os.chmod(self.env.home, 0o700)
        fakes = self.env.path_without("install", "useradd", "id").split(":")[0]
        # The real user database alone says who exists: sudo -u runs as the user useradd made.
        self.path = {"PATH": f"{fakes}:/usr/bin:/bin", "KARVO_FAKE_SUDO_PATH": f"{fakes}:/usr/sbin:/usr/bin:/bin",
                     "KARVO_FAKE_SUDO_USERS": None}

    def sandboxed_wizard(self, node_id, before=(), extra_env=None):
        runner = [*before, sys.executable, os.path.join(self.env.home, "as_the_unit.py"), node_id]
        return self.wizard({**self.path, **(extra_env or {})}, argv_prefix=self.env.sandbox_argv(runner))

    def test_the_default_setup_gives_a_unit_that_runs(self):
        out = self.default_setup_runs()
        self.assertIn("  ⚠ IMPORTANT: Back up your keys from:\n  /var/lib/karvo/validator-mainnet/keys\n", out)
        self.assertEqual(out.split("NODE-STATUS ")[-1], "0\n", out)

    def test_imported_keys_are_the_services_to_read(self):
        # The operator's keys as operators keep them: 0600 in a 0700 folder of a 0700 home.
        source = os.path.join(self.env.home, "old-keys")
        os.makedirs(source, 0o700)
        keys = {"private.key": "private\n", "public.key": "public\n", "validator.key": "imported secret\n"}
        for name, text in keys.items():
            self.env.write(f"old-keys/{name}", text, 0o600)
        out = self.default_setup_runs(key_path=source)
        self.assertIn("  → Generating systemd service: karvo-validator-mainnet\n", out)
        # Into the keys folder the system files made, once they all are.
        self.assertIn(f"  ✓ Configuration files generated\n  → Importing keys from {source}...\n"
                      "  ✓ Imported 3 key file(s)\n  ✓ System configuration files generated\n", out)
        self.assertEqual(out.split("NODE-STATUS ")[-1], "0\nread imported secret\n", out)
        self.assertNotIn("IMPORTANT", out)
        # Each the service user's; nothing else is left in the folder, and nothing was replaced.
        folder = "/var/lib/karvo/validator-mainnet/keys"
        self.assertNotIn("Kept", out)
        service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
        self.assertEqual(sorted(os.listdir(self.env.system_path(folder))), sorted(keys))
        for name, text in keys.items():
            path = self.env.system_path(f"{folder}/{name}")
            info = os.stat(path)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (service_user, 0o600), name)
            with open(path) as f:
                self.assertEqual(f.read(), text)

    def test_keys_the_operator_keeps_behind_links_and_a_bound_folder_are_imported(self):
        # Typed relative to the working directory: a folder bound there in the sandbox, holding
        # root's link at private.key and, under sudo, the operator's own at validator.key.
        operator = 4321
        elsewhere = os.path.join(self.env.root, "elsewhere")
        os.makedirs(elsewhere)
        for name, text in (("private.key", "private\n"), ("validator.key", "imported secret\n")):
            with open(os.path.join(elsewhere, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(elsewhere, name), 0o600)
        bound = os.path.join(self.env.root, "bound")
        os.makedirs(bound, 0o700)
        self.env.write("old-keys/public.key", "the folder under the bound one\n", 0o600)
        with open(os.path.join(bound, "public.key"), "w") as f:
            f.write("public\n")
        for name, owner in (("private.key", 0), ("validator.key", operator)):
            os.symlink(os.path.join(elsewhere, name), os.path.join(bound, name))
            os.lchown(os.path.join(bound, name), owner, owner)
        self.env.write("bind.py", BIND_THEN)
        w = self.sandboxed_wizard("validator-mainnet", before=[sys.executable, os.path.join(self.env.home, "bind.py"),
                                                               bound, os.path.join(self.env.home, "old-keys")],
                                  extra_env={"SUDO_UID": str(operator)})
        self.save_with_system_files(w, role_downs=0, keys=DOWN + "\r", key_path="old-keys")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("  → Importing keys from old-keys...\n  ✓ Imported 3 key file(s)\n", out)
        self.assertEqual(out.split("NODE-STATUS ")[-1], "0\nread imported secret\n", out)
        folder = self.env.system_path("/var/lib/karvo/validator-mainnet/keys")
        service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
        self.assertEqual(sorted(os.listdir(folder)), ["private.key", "public.key", "validator.key"])
        for name, text in (("private.key", "private\n"), ("public.key", "public\n"), ("validator.key", "imported secret\n")):
            info = os.lstat(os.path.join(folder, name))
            self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)),
                             (True, service_user, 0o600), name)
            with open(os.path.join(folder, name)) as f:
                self.assertEqual(f.read(), text)

    def test_a_key_that_cannot_be_written_leaves_the_one_there_whole(self):
        # A node set up before, whose keys folder fills up: the new validator key does not fit.
        source = os.path.join(self.env.home, "old-keys")
        os.makedirs(source, 0o700)
        self.env.write("old-keys/private.key", "private\n", 0o600)
        self.env.write("old-keys/validator.key", "v" * 65536, 0o600)
        self.env.write("full_keys_folder.py", FULL_KEYS_FOLDER)
        runner = [sys.executable, os.path.join(self.env.home, "full_keys_folder.py")]
        w = self.wizard(self.path, argv_prefix=self.env.sandbox_argv(runner))
        self.save_with_system_files(w, role_downs=0, keys=DOWN + "\r", key_path=source)
        status, out = w.finish()
        self.assertEqual(status, 1, out)
        self.assertIn(f"  → Importing keys from {source}...\n  ✗ Setup failed: Key management error: Failed to "
                      "import /var/lib/karvo/validator-mainnet/keys/validator.key: head: error writing 'standard "
                      "output': No space left on device\n", out)
        # The old key whole, no temporary, and the private key, placed last, never written.
        self.assertTrue(out.endswith("KEYS ['validator.key'] 'old secret\\n'\n"), out[-300:])

    def test_a_placing_ended_by_a_signal_leaves_no_temporary(self):
        source = os.path.join(self.env.home, "old-keys")
        os.makedirs(source, 0o700)
        self.env.write("old-keys/validator.key", "imported secret\n", 0o600)
        self.env.write("killed_at_sync.py", KILLED_AT_SYNC)
        sync = os.path.join(self.env.system_path("/usr/local/bin"), "sync")
        with open(sync, "w") as f:
            f.write(SYNC_WAITS)
        os.chmod(sync, 0o755)
        runner = [sys.executable, os.path.join(self.env.home, "killed_at_sync.py")]
        path = {**self.path, "KARVO_FAKE_SUDO_PATH": "/usr/local/bin:" + self.path["KARVO_FAKE_SUDO_PATH"]}
        w = self.wizard(path, argv_prefix=self.env.sandbox_argv(runner))
        self.save_with_system_files(w, role_downs=0, keys=DOWN + "\r", key_path=source)
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        # karvo ended by the signal, and the temporary the service user's shell made went with it.
        self.assertTrue(out.endswith(f"KILLED True {-signal.SIGTERM} []\n"), out[-300:])

    def test_an_import_past_its_limit_says_where_it_stopped(self):
        # The service user's shell stopped at the step's limit (30 s) after its renames: the step and
        # where it was are named, and nothing of its scripts is shown.
        keys = "/var/lib/karvo/validator-mainnet/keys"
        source = self.key_folder("new-keys", {"validator.key": "imported secret\n"})
        sync = os.path.join(self.env.system_path("/usr/local/bin"), "sync")
        with open(sync, "w") as f:
            f.write(SYNC_NEVER_ENDS)
        os.chmod(sync, 0o755)
        path = {**self.path, "KARVO_FAKE_SUDO_PATH": "/usr/local/bin:" + self.path["KARVO_FAKE_SUDO_PATH"]}
        w = self.wizard(path, argv_prefix=self.env.sandbox_argv([]))
        self.save_with_system_files(w, role_downs=0, keys=DOWN + "\r", key_path=source)
        status, out = w.finish()
        self.assertEqual(status, 1, out)
        self.assertIn(f"  → Importing keys from {source}...\n"
                      f"  ✗ Setup failed: Key management error: Importing keys into {keys} did not finish within 30 s, "
                      f"at {keys}/validator.key; some of its keys may be in place, each key it replaced kept\n", out)
        self.assertNotIn("CDPATH", out)
        self.assertNotIn("sudo", out)
        with open(self.env.system_path(f"{keys}/validator.key")) as f:
            self.assertEqual(f.read(), "imported secret\n")

    def default_setup_runs(self, key_path=None):
        """The validator's defaults (keys imported from `key_path` when given) in the sandbox, then
        its unit run; checks what is common to both and returns the output."""
        w = self.sandboxed_wizard("validator-mainnet")
        if key_path is None:
            self.save_with_system_files(w, role_downs=0)
        else:
            self.save_with_system_files(w, role_downs=0, keys=DOWN + "\r", key_path=key_path)
        status, out = w.finish()
        self.assertEqual(status, 0, out)

        runtime = "/etc/karvo/nodes/validator-mainnet.toml"
        with open(self.env.system_path("/etc/systemd/system/karvo-validator-mainnet.service")) as f:
            self.assertIn(f'\nExecStart=/usr/local/bin/ossinet start --node-type validator --config "{runtime}"\n',
                          f.read())
        info = os.stat(self.env.system_path(runtime))
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (0, 0, 0o644))
        self.assertEqual(stat.S_IMODE(os.stat(self.env.system_path("/etc/karvo/nodes")).st_mode), 0o755)

        # The node wrote its key where the key commands look, as the service user, alone.
        service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
        self.assertNotEqual(service_user, 0)
        keys = self.env.system_path("/var/lib/karvo/validator-mainnet/keys")
        for path, mode in ((os.path.dirname(keys), 0o750), (keys, 0o700)):
            info = os.stat(path)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (service_user, mode), path)
        self.assertEqual(os.stat(os.path.join(keys, "validator.key")).st_uid, service_user)
        with open(self.env.system_path("/var/log/karvo/validator-mainnet.log")) as f:
            self.assertEqual(f.read(), f"started start --node-type validator --config {runtime}\n")
        # Nothing of the node's in the operator's home.
        self.assertEqual(sorted(os.listdir(os.path.join(self.env.home, ".karvo"))), ["config.toml"])
        return out

    def test_a_node_another_home_set_up_is_replaced_only_when_told(self):
        node = "client-mainnet"
        files = [self.env.system_path(p) for p in (f"/etc/karvo/nodes/{node}.toml",
                                                   f"/etc/systemd/system/karvo-{node}.service",
                                                   f"/etc/logrotate.d/karvo-{node}")]

        def contents():
            out = []
            for path in files:
                with open(path, "rb") as f:
                    out.append(f.read())
            return out

        def home_b():
            home = os.path.join(self.env.root, "home-b")
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home, 0o700)
            return home

        a = self.wizard(self.path, argv_prefix=self.env.sandbox_argv([]))
        self.save_with_system_files(a, role_downs=2, ports=[("LUNOR REST API port", "13030"), ("VAREK REST API port", ""),
                                                             ("LUNOR P2P port", ""), ("VAREK P2P port", "")])
        status, out = a.finish()
        self.assertEqual(status, 0, out)
        first = contents()
        self.assertIn(b'lunor_rest_listen = "0.0.0.0:13030"', first[0])

        warning = (f"  ⚠ Node '{node}' is already set up on this host: /etc/karvo/nodes/{node}.toml, "
                   f"/etc/systemd/system/karvo-{node}.service, /etc/logrotate.d/karvo-{node}, "
                   f"/var/lib/karvo/{node}/keys\n")

        for answer in ("n", None):
            with self.subTest(answer=answer):
                home = home_b()
                b = self.wizard({**self.path, "HOME": home}, argv_prefix=self.env.sandbox_argv([]))
                self.to_node_id(b, 2)
                out = self.refused_at(b, "Replace its system files with this setup's?", answer)
                if answer is not None:
                    self.assertIn(warning + "  ✗ Setup failed: Configuration error: Node ID 'client-mainnet' is already "
                                  "set up on this host; choose another ID\n", out)
                self.assertEqual(contents(), first)
                self.assertEqual(os.listdir(home), [])

        home = home_b()
        b = self.wizard({**self.path, "HOME": home}, argv_prefix=self.env.sandbox_argv([]))
        self.start(b, 2)
        os.write(b.master, b"\r")
        b.answer("Enter node ID", "\r")
        b.answer("Replace its system files with this setup's?", "y")
        b.answer("Use default ports?", "\r")
        b.answer("Key management option", "\r")
        b.answer("Save this configuration?", "\r")
        b.answer("Generate systemd service files?", "\r")
        status, out = b.finish()
        self.assertEqual(status, 0, out)
        self.assertIn(warning + f"  ✓ Node ID: {node}\n", out)
        second = contents()
        self.assertIn(b'lunor_rest_listen = "0.0.0.0:3030"', second[0])
        self.assertNotIn(b"13030", second[0])
        self.assertEqual(second[1:], first[1:])  # the unit and logrotate texts do not name the ports
        with open(os.path.join(home, ".karvo", "config.toml"), "rb") as f:
            self.assertEqual(tomllib.load(f)["nodes"]["instances"][0]["ports"]["rest_lunor"], 3030)

    def home(self, name):
        """A second operator's HOME, private and empty."""
        home = os.path.join(self.env.root, name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home, 0o700)
        return home

    def key_folder(self, relpath, keys):
        folder = os.path.join(self.env.home, relpath)
        os.makedirs(folder, 0o700, exist_ok=True)
        for name, text in keys.items():
            self.env.write(f"{relpath}/{name}", text, 0o600)
        return folder

    def setup_run(self, node_id, key_path=None, home=None, before=(), custom_path=None, answers=(), extra_env=None):
        """One validator setup in the sandbox (in `home` when given), keys imported from `key_path`
        or, with `custom_path`, kept there; `answers` are (question, keys) for the questions this
        run asks beyond the usual. Returns (status, stdout)."""
        env = {**self.path, **({"HOME": home} if home else {}), **(extra_env or {})}
        w = self.wizard(env, argv_prefix=self.env.sandbox_argv(list(before)))
        pending = dict(answers)
        self.to_node_id(w, 0, node_id + "\r")
        if "Replace its system files with this setup's?" in pending:
            w.answer("Replace its system files with this setup's?", pending.pop("Replace its system files with this setup's?"))
        w.answer("Use default ports?", "\r")
        if custom_path is not None:
            w.answer("Key management option", DOWN * 2 + "\r")
            w.answer("Enter keys directory path", "\x15" + custom_path + "\r")
        elif key_path is not None:
            w.answer("Key management option", DOWN + "\r")
            w.answer("Enter path to existing keys directory", key_path + "\r")
        else:
            w.answer("Key management option", "\r")
        if "Use it anyway?" in pending:
            w.answer("Use it anyway?", pending.pop("Use it anyway?"))
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "\r")
        return w.finish()

    def test_another_nodes_keys_are_imported_only_when_told(self):
        staked = {"private.key": "private v1\n", "validator.key": "STAKED v1\n"}
        status, out = self.setup_run("v1", key_path=self.key_folder("v1-keys", staked))
        self.assertEqual(status, 0, out)
        # Nodes whose keys lie where their runtime file alone says, set up from other HOMEs: one at
        # a folder, one at root's own link to a folder.
        custom = os.path.join(self.env.root, "custom-keys")
        linked = os.path.join(self.env.root, "linked-keys")
        roots_link = os.path.join(self.env.root, "link-to-linked-keys")
        for folder in (custom, linked):
            os.makedirs(folder)
            with open(os.path.join(folder, "validator.key"), "w") as f:
                f.write(f"STAKED {os.path.basename(folder)}\n")
            os.chmod(os.path.join(folder, "validator.key"), 0o600)
        os.symlink(linked, roots_link)
        for node, keys in (("c1", custom), ("l1", roots_link)):
            status, out = self.setup_run(node, home=self.home(f"home-{node}"), custom_path=keys)
            self.assertEqual(status, 0, out)
        with open(self.config_path(), "rb") as f:
            before = f.read()
        v1_keys = "/var/lib/karvo/v1/keys"
        os.symlink(v1_keys, os.path.join(self.env.home, "link-to-v1"))
        # Links root does not follow, which the node, as the service user, follows: an operator's
        # in a folder that user may pass through, and the service user's own beside the nodes'.
        os.chmod(self.env.root, 0o711)
        op_home = os.path.join(self.env.root, "home-op")
        os.makedirs(op_home, 0o755)
        os.chown(op_home, 4321, 4321)
        op_link = os.path.join(op_home, "v1keys")
        os.symlink(v1_keys, op_link)
        os.lchown(op_link, 4321, 4321)
        service = os.stat(self.env.system_path("/var/lib/karvo"))
        k5 = self.env.system_path("/var/lib/karvo/k5")
        os.symlink(v1_keys, k5)
        os.lchown(k5, service.st_uid, service.st_gid)
        # Each sandboxed run starts with the host's /etc: the service user useradd made before is
        # put back, as a host that set up a node keeps it.
        with_service_user = ["sh", "-c", f"echo 'karvo:x:{service.st_uid}:{service.st_gid}::/var/lib/karvo:"
                             f"/usr/sbin/nologin' >>/etc/passwd && echo 'karvo:x:{service.st_gid}:' >>/etc/group && "
                             'exec "$@"', "sh"]
        self.env.write("bind.py", BIND_THEN)
        bound = os.path.join(self.env.home, "bound")
        os.makedirs(bound, 0o700)
        bind = [sys.executable, os.path.join(self.env.home, "bind.py"), v1_keys, bound]
        # A node of this HOME's whose keys folder is not made yet: told by its path alone.
        missing = os.path.join(self.env.root, "m1-keys")
        with open(self.config_path(), "a") as f:
            f.write('\n[[nodes.instances]]\nid = "m1"\nrole = "client"\nnetwork = "testnet"\nenabled = true\n'
                    f'extra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{missing}"\n')
        with open(self.config_path(), "rb") as f:
            before = f.read()
        # The operator imports from that folder, or keeps it as the new node's keys path.
        ways = (("import", DOWN, "Enter path to existing keys directory", "Import them anyway?",
                 "Keys of node '{other}' not imported"),
                ("custom path", DOWN * 2, "Enter keys directory path", "Use it anyway?",
                 "Keys folder of node '{other}' not used"))
        for row, source, other, before_run in (
                ("a configured node's folder", v1_keys, "v1", ()),
                ("known from its runtime file only", custom, "c1", ()),
                ("a node's keys path that is root's own link to it", linked, "l1", ()),
                ("the operator's link to it", os.path.join(self.env.home, "link-to-v1"), "v1", ()),
                ("a bind mount of it", bound, "v1", bind),
                ("an operator's link to it, through the service user", op_link, "v1", with_service_user),
                ("the service user's link to it, through that user", "/var/lib/karvo/k5", "v1", with_service_user),
                ("a configured folder not made yet", missing, "m1", ())):
            for way, keys, prompt, question, refusal in ways:
                if way == "import" and source == missing:
                    continue  # nothing there to import
                if way == "import" and source in (op_link, "/var/lib/karvo/k5"):
                    continue  # root reads no key through another user's link (its import refuses it)
                for answer in ("n", None):
                    with self.subTest(row=row, way=way, answer=answer):
                        w = self.wizard(self.path, argv_prefix=self.env.sandbox_argv(list(before_run)))
                        self.to_node_id(w, 0, "v2\r")
                        w.answer("Use default ports?", "\r")
                        w.answer("Key management option", keys + "\r")
                        w.answer(prompt, "\x15" + source + "\r")
                        out = self.refused_at(w, question, answer)
                        warning = (f"  ⚠ {source} is the keys folder of node '{other}': two nodes running with one "
                                   "key double-sign\n")
                        if answer is not None:
                            self.assertIn(warning + "  ✗ Setup failed: Configuration error: " +
                                          refusal.format(other=other) + "\n", out)
                        with open(self.config_path(), "rb") as f:
                            self.assertEqual(f.read(), before)
                        self.assertFalse(os.path.exists(self.env.system_path("/var/lib/karvo/v2")))

        os.remove(k5)
        # An operator who is not root cannot open the service user's folders: v1's is told by the
        # path its runtime file gives.
        operator = self.home("home-operator")
        os.chown(operator, 4321, 4321)
        as_operator = ["setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--"]
        w = self.wizard({**self.path, "HOME": operator}, argv_prefix=self.env.sandbox_argv(as_operator))
        self.to_node_id(w, 0, "v2\r")
        w.answer("Use default ports?", "\r")
        w.answer("Key management option", DOWN * 2 + "\r")
        w.answer("Enter keys directory path", "\x15" + v1_keys + "\r")
        out = self.refused_at(w, "Use it anyway?", "n")
        self.assertIn(f"  ⚠ {v1_keys} is the keys folder of node 'v1': two nodes running with one key double-sign\n"
                      "  ✗ Setup failed: Configuration error: Keys folder of node 'v1' not used\n", out)
        self.assertEqual(os.listdir(operator), [])

        # A copy in the operator's folder is no node's, even where another user links a node-like folder
        # of /var/lib/karvo to it (that user's links are not followed); nor is a node's own folder to itself.
        copy = self.key_folder("copy-of-v1", staked)
        planted = self.env.system_path("/var/lib/karvo/x9")
        os.makedirs(planted)
        os.chown(planted, 65534, 65534)
        os.symlink(copy, os.path.join(planted, "keys"))
        os.lchown(os.path.join(planted, "keys"), 65534, 65534)
        status, out = self.setup_run("v2", key_path=copy)
        self.assertEqual(status, 0, out)
        self.assertNotIn("double-sign", out)
        status, out = self.setup_run("v1", key_path=v1_keys, home=self.home("home-b"),
                                     answers=[("Replace its system files with this setup's?", "y")])
        self.assertEqual(status, 0, out)
        self.assertNotIn("double-sign", out)
        self.assertNotIn("Kept", out)
        # A fresh folder as the keys path is no node's; another's is kept as one when told so.
        status, out = self.setup_run("v3", custom_path=os.path.join(self.env.root, "fresh-keys"))
        self.assertEqual(status, 0, out)
        self.assertNotIn("double-sign", out)
        status, out = self.setup_run("v4", custom_path=custom, answers=[("Use it anyway?", "y")])
        self.assertEqual(status, 0, out)
        self.assertIn(f"  ⚠ {custom} is the keys folder of node 'c1': two nodes running with one key double-sign\n"
                      "  ✓ Custom keys path configured\n", out)
        self.assertEqual(self.config()["nodes"]["instances"][-1]["keys"]["path"], custom)

    def test_a_taken_over_nodes_key_that_an_import_replaces_is_kept(self):
        """Setup's import over a node's folder keeps each key it replaces with other bytes by a hard
        link <name>.replaced-<stamp>, one stamp for the run; a private key of other bytes (an old
        backup over a newer account) takes the folder's public key and address that the source
        lacks with it, set aside under that stamp, so that no other account's address is listed
        beside it. The same private key sets nothing aside."""
        newer = {"private.key": "newer private\n", "public.key": "newer public\n", "address": "aleo1newer\n",
                 "validator.key": "STAKED\n"}
        rows = [
            # row, node, what the folder holds, what the second import brings, the names kept
            ("the same private key", "v1", {"private.key": "private\n", "address": "aleo1mine\n",
                                             "validator.key": "STAKED\n"},
             {"private.key": "private\n", "validator.key": "new\n"}, ["validator.key"]),
            ("an old backup over a newer account", "v2", newer,
             {"private.key": "old private\n", "validator.key": "old validator\n"},
             ["validator.key", "public.key", "address", "private.key"]),
        ]
        for row, node, first, second, kept in rows:
            with self.subTest(row):
                status, out = self.setup_run(node, key_path=self.key_folder(f"{node}-first", first))
                self.assertEqual(status, 0, out)
                keys = f"/var/lib/karvo/{node}/keys"
                home = self.home(f"home-{node}")
                source = os.path.join(home, "second")
                os.makedirs(source, 0o700)
                for name, text in second.items():
                    with open(os.path.join(source, name), "w") as f:
                        f.write(text)
                # A key the operator left readable to all is kept readable by its owner alone.
                os.chmod(os.path.join(self.env.system_path(keys), "validator.key"), 0o644)
                status, out = self.setup_run(node, key_path=source, home=home,
                                             answers=[("Replace its system files with this setup's?", "y")])
                self.assertEqual(status, 0, out)
                self.assertIn(f"  ⚠ Node '{node}' is already set up on this host: /etc/karvo/nodes/{node}.toml, "
                              f"/etc/systemd/system/karvo-{node}.service, /etc/logrotate.d/karvo-{node}, {keys}\n",
                              out)
                folder = self.env.system_path(keys)
                stamps = {n.partition(".replaced-")[2] for n in os.listdir(folder) if ".replaced-" in n}
                self.assertEqual(len(stamps), 1, os.listdir(folder))
                stamp = stamps.pop()
                self.assertRegex(stamp, r"\A\d{8}T\d{6}Z\Z")
                aside = [n for n in ("public.key", "address")
                         if n in first and n not in second and first["private.key"] != second["private.key"]]
                held = {n: second.get(n, first.get(n)) for n in {*first, *second} if n not in aside}
                held.update({f"{n}.replaced-{stamp}": first[n] for n in kept})
                self.assertEqual(sorted(os.listdir(folder)), sorted(held))
                service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
                for name, text in held.items():
                    info = os.lstat(os.path.join(folder, name))
                    self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)),
                                     (True, service_user, 0o600), name)
                    with open(os.path.join(folder, name)) as f:
                        self.assertEqual(f.read(), text, name)
                said = "".join(f"  ⚠ Kept the key it replaced: {keys}/{n}.replaced-{stamp}\n" for n in kept)
                if aside:
                    said += f"  ⚠ Set aside {', '.join(aside)} of the replaced account: {source} does not hold them\n"
                else:
                    self.assertNotIn("Set aside", out)
                self.assertIn(f"  → Importing keys from {source}...\n" + said + "  ✓ Imported 2 key file(s)\n", out)
                listed = self.env.run("keys", "list", sandbox=True, env={**self.path, "HOME": home})
                self.assertEqual(listed.status, 0, listed.describe())
                self.assertIn(f"  Path: {keys}\n  ✓ Private key: Present\n" +
                              ("  ✓ Public key: Present\n" if "public.key" in held else "  ⚠ Public key: Missing\n") +
                              (f"  ✓ Address: {held['address'].strip()}\n" if "address" in held
                               else "  ✗ Address: Missing\n"), listed.stdout)

    def forget(self, *nodes):
        """What setup made on the host for `nodes`: their system files and data folders."""
        for node in nodes:
            for path in (f"/etc/karvo/nodes/{node}.toml", f"/etc/systemd/system/karvo-{node}.service",
                         f"/etc/logrotate.d/karvo-{node}"):
                if os.path.lexists(self.env.system_path(path)):
                    os.remove(self.env.system_path(path))
            shutil.rmtree(self.env.system_path(f"/var/lib/karvo/{node}"), ignore_errors=True)

    def test_another_nodes_folder_as_this_nodes_is_asked_about(self):
        """Node w2 keeps its keys where w1's go by default: a later setup of w1 that generates or
        imports its keys there is asked about it first, however w2's path names that folder (its
        text, root's link to the data folder, a folder bound there); a no, or no answer, changes
        nothing. A node whose keys lie elsewhere, or behind another user's link, is no other
        node's: setup goes on."""
        w1_keys = "/var/lib/karvo/w1/keys"
        roots_link = os.path.join(self.env.root, "data-link")
        os.symlink("/var/lib/karvo", roots_link)
        disk = os.path.join(self.env.root, "w2-disk")
        elsewhere = os.path.join(self.env.root, "w2-elsewhere")
        for folder in (disk, elsewhere):
            os.makedirs(folder, 0o700)
        theirs = os.path.join(self.env.root, "theirs")
        os.symlink("/var/lib/karvo/w1", theirs)
        os.lchown(theirs, 65534, 65534)
        self.env.write("bind.py", BIND_THEN)
        bind = [sys.executable, os.path.join(self.env.home, "bind.py"), disk, w1_keys]
        source = self.key_folder("w1-keys", {"validator.key": "w1 secret\n"})
        warning = f"  ⚠ {w1_keys} is the keys folder of node 'w2': two nodes running with one key double-sign\n"
        rows = [
            # row, w2's keys path, what runs before w1's setup, asked
            ("w1's folder by its path", w1_keys, (), True),
            ("root's link to the data folder", f"{roots_link}/w1/keys", (), True),
            ("a folder bound at w1's", disk, bind, True),
            ("a folder of its own", elsewhere, (), False),
            ("another user's link", f"{theirs}/keys", (), False),
        ]
        for row, w2_path, before_run, asked in rows:
            self.forget("w1", "w2")
            status, out = self.setup_run("w2", home=self.home("home-w2"), custom_path=w2_path)
            self.assertEqual(status, 0, out)
            if before_run:
                os.makedirs(self.env.system_path(w1_keys))
            for way, keys, answer in (("generate", "\r", "n"), ("import", DOWN + "\r", None)):
                with self.subTest(row, way=way):
                    home = self.home("home-w1")
                    w = self.wizard({**self.path, "HOME": home}, argv_prefix=self.env.sandbox_argv(list(before_run)))
                    self.to_node_id(w, 0, "w1\r")
                    w.answer("Use default ports?", "\r")
                    w.answer("Key management option", keys)
                    if way == "import":
                        w.answer("Enter path to existing keys directory", source + "\r")
                    if not asked:
                        out = self.refused_at(w, "Save this configuration?", "n")
                        self.assertNotIn("double-sign", out)
                        continue
                    out = self.refused_at(w, "Use it anyway?", answer)
                    if answer is not None:
                        self.assertIn(warning + "  ✗ Setup failed: Configuration error: Keys folder of node 'w2' not "
                                      "used\n", out)
                    self.assertEqual(os.listdir(home), [])
            if before_run:
                os.rmdir(self.env.system_path(w1_keys))

        # Told, w1 goes on with the folder.
        self.forget("w1", "w2")
        status, out = self.setup_run("w2", home=self.home("home-w2"), custom_path=w1_keys)
        self.assertEqual(status, 0, out)
        status, out = self.setup_run("w1", home=self.home("home-w1"), answers=[("Use it anyway?", "y")])
        self.assertEqual(status, 0, out)
        self.assertIn(warning + "  → Keys will be generated during first start\n", out)

    def test_an_import_takes_the_lock_the_keys_commands_take(self):
        """Setup's import holds the node's keys folder by the lock that `keys` takes as root: while
        `keys generate` makes the node's validator key, an import into that folder waits for it,
        then fails saying so, and never says "Setup complete!"; the folder holds what the generate
        made. Once that is done, the same import goes in, keeping the key it replaces."""
        first = self.key_folder("first", {"private.key": "private\n", "address": "aleo1first\n"})
        status, out = self.setup_run("v1", key_path=first)
        self.assertEqual(status, 0, out)
        signal_dir = os.path.join(self.env.root, "signal")
        os.makedirs(signal_dir)
        os.mkfifo(os.path.join(signal_dir, "release"))
        bin_dir = os.path.join(self.env.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "ossinet"), "w") as f:
            f.write(HELD_KEYGEN)
        os.chmod(os.path.join(bin_dir, "ossinet"), 0o755)
        generate = self.env.popen([KARVO, "keys", "generate", "v1"], sandbox=True,
                                  env={**self.path, "PATH": f"{bin_dir}:{self.path['PATH']}", "SIGNAL": signal_dir})
        self.addCleanup(lambda: generate.poll() is None and generate.kill())
        deadline = time.monotonic() + HANG_GUARD  # a guard only: the file comes or the generate ends
        while not os.path.exists(os.path.join(signal_dir, "started")):
            self.assertIsNone(generate.poll(), generate.stderr.read() if generate.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        second = self.key_folder("second", {"validator.key": "imported\n"})
        taking_over = [("Replace its system files with this setup's?", "y")]
        folder = self.env.system_path("/var/lib/karvo/v1/keys")
        try:
            status, out = self.setup_run("v1", key_path=second, home=self.home("home-b"), answers=taking_over)
            held = sorted(os.listdir(folder))
        finally:
            release = os.open(os.path.join(signal_dir, "release"), os.O_RDWR)
            os.write(release, b"go\n")
            gen_out, gen_err = generate.communicate(timeout=HANG_GUARD)
            os.close(release)
        self.assertEqual(status, 1, out)
        self.assertIn("  → Importing keys from " + second + "...\n  ✗ Setup failed: Key management error: "
                      "/var/lib/karvo/v1/keys is in use by another karvo run (still held after 10 s)\n", out)
        self.assertNotIn("Setup complete!", out)
        self.assertEqual(held, ["address", "private.key"])
        self.assertEqual(generate.returncode, 0, gen_out + gen_err)
        with open(os.path.join(folder, "validator.key")) as f:
            self.assertEqual(f.read(), "generated\n")
        self.assertEqual(sorted(os.listdir(folder)), ["address", "private.key", "validator.key"])

        status, out = self.setup_run("v1", key_path=second, home=self.home("home-b"), answers=taking_over)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"  ⚠ Kept the key it replaced: /var/lib/karvo/v1/keys/validator\.key\.replaced-"
                              r"\d{8}T\d{6}Z\n  ✓ Imported 1 key file\(s\)\n")
        self.assertIn("  ✓ Setup complete!\n", out)

    def test_the_lock_is_named_by_a_device_and_inode_alone(self):
        """Setup's root shell names the keys folder's lock by what the service user's stat says of the
        folder, which is that user's to say: an answer that leads out of /run/karvo-keys to a link it
        planted is refused before root opens anything, and a true one takes the lock and imports."""
        stat_bin = os.path.join(self.env.system_path("/usr/local/bin"), "stat")
        with open(stat_bin, "w") as f:
            f.write(STAT_LIES)
        os.chmod(stat_bin, 0o755)
        path = {"KARVO_FAKE_SUDO_PATH": "/usr/local/bin:" + self.path["KARVO_FAKE_SUDO_PATH"]}
        planted = self.env.system_path("/etc/karvo/planted")
        rows = [
            ("liar", 1, "  ✗ Setup failed: Key management error: Failed to import keys into /var/lib/karvo/liar/keys: "
                        "/var/lib/karvo/liar/keys has no device and inode that name a lock\n"),
            ("honest", 0, "  ✓ Imported 1 key file(s)\n"),
        ]
        for node, expect_status, said in rows:
            with self.subTest(node):
                source = self.key_folder(f"{node}-keys", {"validator.key": f"{node} secret\n"})
                status, out = self.setup_run(node, key_path=source, home=self.home(f"home-{node}"), extra_env=path)
                self.assertEqual(status, expect_status, out)
                self.assertIn(f"  → Importing keys from {source}...\n" + said, out)
                self.assertFalse(os.path.lexists(planted))
                self.assertEqual(os.listdir(self.env.system_path("/run/karvo-keys")), [])
                held = os.listdir(self.env.system_path(f"/var/lib/karvo/{node}/keys"))
                self.assertEqual(held, ["validator.key"] if expect_status == 0 else [])

    def test_an_import_goes_where_the_node_reads_its_keys(self):
        """A node of this HOME whose keys path is a folder of its own, its system files made now
        from its entry: the keys imported go into that folder, which its runtime file names, not
        into /var/lib/karvo/<id>/keys."""
        status, out = self.setup_run("v0")  # the service user, made by a first setup
        self.assertEqual(status, 0, out)
        service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
        os.chmod(self.env.root, 0o711)
        custom = os.path.join(self.env.root, "c1-keys")
        os.makedirs(custom, 0o700)
        os.chown(custom, service_user, service_user)
        with open(self.config_path(), "a") as f:
            f.write('\n[[nodes.instances]]\nid = "c1"\nrole = "validator"\nnetwork = "mainnet"\nenabled = true\n'
                    f'extra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "{custom}"\n')
        source = self.key_folder("c1-source", {"validator.key": "c1 secret\n"})
        w = self.wizard(self.path, argv_prefix=self.env.sandbox_argv([]))
        self.to_node_id(w, 0, "c1\r")
        w.answer("Replace its system files with this setup's?", "y")
        w.answer("Use default ports?", "\r")
        w.answer("Key management option", DOWN + "\r")
        w.answer("Enter path to existing keys directory", source + "\r")
        w.answer("Save this configuration?", "\r")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        self.assertIn(f"  → Importing keys from {source}...\n  ✓ Imported 1 key file(s)\n", out)
        key = os.path.join(custom, "validator.key")
        self.assertEqual(os.listdir(custom), ["validator.key"])
        self.assertEqual((os.stat(key).st_uid, stat.S_IMODE(os.stat(key).st_mode)), (service_user, 0o600))
        with open(key) as f:
            self.assertEqual(f.read(), "c1 secret\n")
        self.assertEqual(os.listdir(self.env.system_path("/var/lib/karvo/c1/keys")), [])

    def test_imports_of_one_second_keep_each_key(self):
        """Three setups importing the node's key within one second (the clock stopped there): each
        keeps the key it replaces, by the next name free."""
        now = int(time.time())
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now))
        clock = {"LD_PRELOAD": FIXED_CLOCK, "KARVO_FIXED_CLOCK": str(now)}
        keys = "/var/lib/karvo/v1/keys"
        for run, (text, kept) in enumerate((("first", None), ("second", ""), ("third", "-2"))):
            with self.subTest(text):
                source = self.key_folder(f"keys-{text}", {"validator.key": f"{text}\n"})
                status, out = self.setup_run(
                    "v1", key_path=source, home=self.home(f"home-{text}") if run else None, extra_env=clock,
                    answers=[("Replace its system files with this setup's?", "y")] if run else ())
                self.assertEqual(status, 0, out)
                if kept is not None:
                    self.assertIn(f"  ⚠ Kept the key it replaced: {keys}/validator.key.replaced-{stamp}{kept}\n", out)
        folder = self.env.system_path(keys)
        held = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as f:
                held[name] = f.read()
        self.assertEqual(held, {"validator.key": "third\n", f"validator.key.replaced-{stamp}": "first\n",
                                f"validator.key.replaced-{stamp}-2": "second\n"})

    def test_generate_says_when_the_node_will_use_keys_already_there(self):
        """A node's keys folder that a purge left holding keys gives the node those keys at its first
        start, not new ones: "Generate new keys" says so, or that it cannot tell; an empty or missing
        folder keeps the usual line."""
        keys = "/var/lib/karvo/validator-mainnet/keys"
        folder = self.env.system_path(keys)
        operator = self.home("home-operator")
        os.chown(operator, 4321, 4321)
        os.chmod(self.env.root, 0o711)
        as_operator = ["setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--"]
        usual = "  → Keys will be generated during first start\n"
        rows = [
            ("the service user's validator.key", {"validator.key": "STAKED\n"}, (), {},
             f"  ⚠ {keys} already holds keys (validator.key); the node will use them\n"),
            ("an account and a validator key", {"private.key": "p\n", "address": "a\n", "validator.key": "v\n"},
             (), {}, f"  ⚠ {keys} already holds keys (private.key, address, validator.key); the node will use them\n"),
            ("an empty folder", {}, (), {}, usual),
            ("no folder", None, (), {}, usual),
            ("an operator who may not look", {"validator.key": "STAKED\n"}, as_operator, {"HOME": operator},
             f"  ⚠ Cannot tell whether {keys} holds keys (Permission denied (os error 13)); the node will use any "
             "it holds\n"),
            # The service user's link, never followed by root to say what it names.
            ("the service user's link", {"validator.key": ("link", "/etc/shadow")}, (), {},
             f"  ⚠ Cannot tell whether {keys} holds keys ({keys}/validator.key is a symbolic link owned by another "
             "user); the node will use any it holds\n"),
        ]
        for row, files, runner, env, said in rows:
            with self.subTest(row):
                shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
                if files is not None:
                    os.makedirs(folder)
                    for name, text in files.items():
                        path = os.path.join(folder, name)
                        if isinstance(text, tuple):
                            os.symlink(text[1], path)
                            os.lchown(path, 65534, 65534)
                            continue
                        with open(path, "w") as f:
                            f.write(text)
                        os.chown(path, 65534, 65534)
                        os.chmod(path, 0o600)
                    for path in [folder, os.path.dirname(folder)]:
                        os.chown(path, 65534, 65534)
                        os.chmod(path, 0o700)
                w = self.wizard({**self.path, **env}, argv_prefix=self.env.sandbox_argv(list(runner)))
                self.until_summary(w, role_downs=0)
                out = self.refused_at(w, "Save this configuration?", "n")
                self.assertIn("  • Keys: Cryptographic keys for node identity and staking\n\n" + said, out)
                if said != usual:
                    self.assertNotIn(usual, out)

    def test_a_link_the_service_user_planted_hands_it_nothing(self):
        self.env.write("plant.py", PLANT_THEN_SETUP_AGAIN)
        runner = [sys.executable, os.path.join(self.env.home, "plant.py")]
        target = self.env.system_path("/etc/keepalived")
        before = os.stat(target)
        w = self.wizard(self.path, argv_prefix=self.env.sandbox_argv(runner))
        self.save_with_system_files(w, role_downs=0)
        self.save_with_system_files(w, role_downs=0, node_id="second\r")
        status, out = w.finish()

        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith("  → Generating systemd service: karvo-second\n"
                                     "  ✗ Setup failed: Service error: Failed to create directory /var/lib/karvo/keys: "
                                     "install: cannot change permissions of ‘/var/lib/karvo/keys’: "
                                     "Operation not permitted\n\n"), repr(out[-300:]))
        link = self.env.system_path("/var/lib/karvo/keys")
        self.assertEqual(os.readlink(link), "/etc/keepalived")
        service_user = os.stat(self.env.system_path("/var/lib/karvo")).st_uid
        self.assertEqual(os.lstat(link).st_uid, service_user)
        after = os.stat(target)
        self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                         (before.st_uid, before.st_gid, stat.S_IMODE(before.st_mode)))
        self.assertEqual(after.st_uid, 0)
        # The step failed where it stood: the second node's folders were never made.
        self.assertFalse(os.path.exists(self.env.system_path("/var/lib/karvo/second")))

    def test_a_node_called_backup_leaves_the_backup_schedule_alone(self):
        units = [self.env.system_path(f"/etc/systemd/system/karvo-backup.{kind}") for kind in ("service", "timer")]
        self.env.install_karvo()
        os.makedirs(os.path.join(self.env.home, ".ossinet", "default"))  # the node the schedule backs up
        self.assert_status(self.env.run("backup", "schedule", "setup", "0 2 * * *", sandbox=True, env=self.path), 0)
        self.env.write(".karvo/config.toml", '[general]\nversion = "0.1.0"\n\n[components]\n\n'
                       '[[nodes.instances]]\nid = "first"\nrole = "client"\nnetwork = "mainnet"\nenabled = true\n'
                       'extra_args = []\n\n[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = "/k"\n')

        def files():
            contents = []
            for path in [*units, self.config_path()]:
                with open(path, "rb") as f:
                    contents.append(f.read())
            return contents

        before = files()
        w = self.sandboxed_wizard("backup")
        self.to_node_id(w, 0, "backup\r")
        status, out = w.finish()
        self.assertEqual(status, 1)
        self.assertIn("  ✗ Setup failed: Configuration error: Node ID 'backup' is reserved (config, backup, ha, "
                      "lunor, varek, keys, key-backups, backups, logs)\n", out)
        self.assertEqual(files(), before)


class EndsEarly(SetupCase):
    def assert_nothing_written(self):
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".karvo")))
        self.assertFalse(os.path.exists(os.path.join(self.env.home, ".ossinet")))

    def test_without_a_terminal_no_role_is_selected(self):
        r = self.env.run("setup", env=PLAIN)
        self.assert_status(r, 1)
        self.assertIn("  • RPC Server: High-throughput API server for app builders\n\n"
                      "  ✗ Setup failed: No role selected\n", r.stdout)
        self.assertEqual(r.stderr, "Error: No role selected\n")
        self.assert_nothing_written()

    def test_a_configuration_that_cannot_be_read_is_never_replaced(self):
        cases = [
            ("a directory in its place", None, "IO error: Is a directory (os error 21)"),
            ("not TOML", b"[general]\nversion = \"0.1.0\"\n[[nodes.instances]\nid = 1\n", "TOML parse error: "),
            ("not UTF-8", b"[general]\nversion = \"\xff\"\n", "IO error: stream did not contain valid UTF-8"),
        ]
        for name, content, error in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.env.home, ".karvo"), ignore_errors=True)
                if content is None:
                    os.makedirs(self.config_path())
                else:
                    self.env.write(".karvo/config.toml", content)
                # Before any question, so even a terminal is asked nothing.
                w = self.wizard()
                status, out = w.finish()
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith("  ✗ Setup failed: " + error), out)
                self.assertNotIn(b"?", w.screen)
                if content is None:
                    self.assertEqual(os.listdir(self.config_path()), [])
                else:
                    with open(self.config_path(), "rb") as f:
                        self.assertEqual(f.read(), content)
                self.assertEqual(sorted(os.listdir(os.path.join(self.env.home, ".karvo"))), ["config.toml"])

    def test_answers_that_end_the_wizard(self):
        def declined_start(w):
            w.answer("Ready to begin setup?", "n")

        def entered_id(node_id):
            return lambda w: self.to_node_id(w, 0, node_id + "\r")

        def keys_from(name):
            def drive(w):
                source = os.path.join(self.env.root, name)
                if name == "no-keys":
                    os.makedirs(os.path.join(source, "keys"), exist_ok=True)  # not a key file's name
                self.until_summary(w, role_downs=0, keys=DOWN + "\r", key_path=source)
            return drive

        def summary_declined(w):
            self.until_summary(w, role_downs=0)
            w.answer("Save this configuration?", "n")

        cases = [
            (declined_start, "Setup cancelled by user"),
            *[(entered_id(i), "Configuration error: Node ID cannot contain spaces") for i in (" ", "my\tnode")],
            *[(entered_id(i), f"Configuration error: Node ID '{i}' is reserved (config, backup, ha, lunor, varek, "
                              "keys, key-backups, backups, logs)") for i in ("config", "backups", "logs")],
            *[(entered_id(i), f"Configuration error: Node ID '{i}' makes a file name logrotate skips ({pattern}): the "
                              "node's log would never be rotated")
              for i, pattern in (("main.bak", "*.bak"), ("n.swp", "*.swp"), ("x.dpkg-old", "*.dpkg-old"),
                                 ("a.rhn-cfg-tmp-b", "*.rhn-cfg-tmp-*"))],
            (entered_id("../x"), 'Configuration error: Invalid node ID "../x"'),
            (keys_from("missing"), f"Key management error: Source path does not exist: {self.env.root}/missing\n"),
            (keys_from("no-keys"), "Key management error: No valid key files found in source directory\n"),
            (summary_declined, "Configuration not saved"),
        ]
        for drive, error in cases:
            with self.subTest(error):
                w = self.wizard()
                drive(w)
                status, out = w.finish()
                self.assertEqual(status, 1)
                self.assertIn("  ✗ Setup failed: " + error, out)
                self.assert_nothing_written()

    def test_a_relative_keys_path_is_asked_again(self):
        """The node reads its keys path as it stands: a relative answer at the custom path (a home's
        "~" too, which the unit keeps the node out of) is refused and asked again; a run that ends
        there saves nothing."""
        again = "  ⚠ Enter an absolute path, as /var/lib/karvo/validator-mainnet/keys\n"
        w = self.wizard()
        self.to_node_id(w, 0)
        w.answer("Use default ports?", "\r")
        w.answer("Key management option", DOWN * 2 + "\r")
        for answer in ("~/x", "x/y", "~"):
            w.answer("Enter keys directory path", "\x15" + answer + "\r")
        w.answer("Enter keys directory path", "\x15/srv/v2keys\r")
        out = self.refused_at(w, "Save this configuration?", "n")
        self.assertIn("  • Keys: Cryptographic keys for node identity and staking\n\n" + again * 3 +
                      "  ✓ Custom keys path configured\n", out)
        self.assertIn("  Keys Path: /srv/v2keys\n", out)
        self.assert_nothing_written()

        w = self.wizard()
        self.to_node_id(w, 0)
        w.answer("Use default ports?", "\r")
        w.answer("Key management option", DOWN * 2 + "\r")
        w.answer("Enter keys directory path", "\x15srv/v3keys\r")
        # The terminal goes away at the question asked again: the run ends there.
        out = self.refused_at(w, "Enter keys directory path", None)
        self.assertIn(again, out)
        self.assertNotIn("Custom keys path configured", out)
        self.assert_nothing_written()

    def test_a_key_file_the_operator_cannot_read_ends_at_the_key_step(self):
        # Each source holds a good public.key beside the one bad file; the texts are `keys import`'s.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]

        def folder(path):
            os.makedirs(path)

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate((4 << 20) + 1)

        def roots(path):
            with open(path, "w") as f:
                f.write("secret\n")
            os.chmod(path, 0o600)

        cases = [
            ("validator.key", folder, (), "IO error: Is a directory (os error 21)"),
            ("private.key", os.mkfifo, (), "IO error: not a regular file (a named pipe)"),
            ("address", sparse, (), "IO error: {path} is larger than 4194304 bytes"),
            ("validator.key", roots, nobody, "IO error: Permission denied (os error 13)"),
        ]
        # Root reads every file: the last row's operator is nobody, who can reach the folders.
        for d in (self.env.root, self.env.home):
            os.chmod(d, 0o755)
        for n, (name, make, prefix, error) in enumerate(cases):
            with self.subTest(name=name, error=error):
                if prefix and os.geteuid() != 0:
                    self.skipTest("runs karvo as nobody through setpriv, which needs root")
                source = os.path.join(self.env.root, f"bad-keys-{n}")
                os.makedirs(source)
                os.chmod(source, 0o755)
                with open(os.path.join(source, "public.key"), "w") as f:
                    f.write("public\n")
                make(os.path.join(source, name))
                w = self.wizard(argv_prefix=prefix)
                self.until_summary(w, role_downs=0, keys=DOWN + "\r", key_path=source)
                status, out = w.finish()
                self.assertEqual(status, 1, out)
                self.assertIn("  ✗ Setup failed: " + error.format(path=os.path.join(source, name)) + "\n", out)
                self.assertNotIn("Will use existing keys", out)
                self.assert_nothing_written()
        # A folder that stands but that the operator may not look in is no missing one: said, with
        # its cause, whether it is closed itself or lies in a folder closed to the operator.
        closed = os.path.join(self.env.root, "closed")
        os.makedirs(os.path.join(closed, "keys"))
        with open(os.path.join(closed, "keys", "private.key"), "w") as f:
            f.write("secret\n")
        for row, source, refused in (("closed itself", closed, os.path.join(closed, "private.key")),
                                     ("in a closed folder", os.path.join(closed, "keys"), os.path.join(closed, "keys"))):
            with self.subTest(row):
                if os.geteuid() != 0:
                    self.skipTest("runs karvo as nobody through setpriv, which needs root")
                os.chmod(closed, 0o700)
                w = self.wizard(argv_prefix=cases[-1][2])
                self.until_summary(w, role_downs=0, keys=DOWN + "\r", key_path=source)
                status, out = w.finish()
                self.assertEqual(status, 1, out)
                self.assertIn(f"  ✗ Setup failed: Key management error: Cannot read {refused}: Permission denied "
                              "(os error 13)\n", out)
                self.assertNotIn("does not exist", out)
                self.assert_nothing_written()

    def test_links_of_another_user_in_the_keys_folder_hand_over_nothing(self):
        # An old node's keys folder of its user's (nobody's), imported by root: that user's link at
        # a key or on the way ends the wizard at the key step, nothing read, nothing written.
        if os.geteuid() != 0:
            self.skipTest("gives links to nobody, which needs root")
        secret = os.path.join(self.env.root, "shadow")
        with open(secret, "w") as f:
            f.write("root-only-secret\n")
        os.chmod(secret, 0o600)
        rows = [("validator.key", secret), ("private.key", secret), (None, None)]
        for n, (name, target) in enumerate(rows):
            with self.subTest(name=name or "on the way"):
                real = os.path.join(self.env.root, f"old-{n}")
                os.makedirs(real, 0o700)
                with open(os.path.join(real, "public.key"), "w") as f:
                    f.write("public\n")
                if name:
                    os.symlink(target, os.path.join(real, name))
                    os.lchown(os.path.join(real, name), 65534, 65534)
                for path in (real, os.path.join(real, "public.key")):
                    os.chown(path, 65534, 65534)
                source = real
                if not name:  # its link to a folder of keys of root's
                    source = os.path.join(self.env.root, f"way-{n}")
                    os.symlink(real, source)
                    os.lchown(source, 65534, 65534)
                    os.chown(real, 0, 0)
                link = os.path.join(source, name) if name else source
                w = self.wizard()
                self.until_summary(w, role_downs=0, keys=DOWN + "\r", key_path=source)
                status, out = w.finish()
                self.assertEqual(status, 1, out)
                self.assertIn(f"  ✗ Setup failed: IO error: {link} is a symbolic link owned by another user\n", out)
                self.assertNotIn("root-only-secret", out)
                self.assert_nothing_written()

    def test_a_system_tool_that_never_exits_fails_its_step(self):
        # `id` asks whether the service user is there: one that hangs has not said no.
        self.env.handler("id", "#!/bin/sh\nexec sleep 3600\n")
        w = self.wizard()
        self.save_with_system_files(w, role_downs=0)
        status, out = w.finish()
        self.assertEqual(status, 1, out)
        self.assertIn("  ✗ Setup failed: IO error: id karvo did not finish within 30 s and was stopped\n", out)
        self.assertEqual([c for c in self.env.calls("sudo") if "useradd" in c], [])

    def test_hardware_below_the_minimum_and_continue_declined(self):
        w = self.wizard()
        w.answer("Ready to begin setup?", "\r")
        w.answer("Select node role", DOWN * 4 + "\r")  # archive: 4000 GB available
        if w.expect("Continue anyway?", "Select network") == 1:
            # A host that meets the minimums is not asked: every area passed.
            self.assertRegex(w.stdout(), r"  ✓ CPU: .*\n  ✓ Memory: .*\n  ✓ Storage: .*\n\n=== Network Selection")
            return
        os.write(w.master, b"\r")
        status, out = w.finish()
        self.assertEqual(status, 1)
        self.assertRegex(out, r"  ✗ (CPU|Memory|Storage): ")
        self.assertIn("  ✗ Setup failed: Hardware requirements not met\n", out)
        self.assert_nothing_written()


class DeveloperSetup(SetupCase):
    """The developer workspace, cloned with the real git from local bare repositories."""

    @classmethod
    def setUpClass(cls):
        cls.repos = tempfile.mkdtemp(prefix="karvo-repos-")
        src = os.path.join(cls.repos, "src")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
        subprocess.run(git + ["init", "-q", src], check=True)
        with open(os.path.join(src, "README"), "w") as f:
            f.write("hello\n")
        subprocess.run(git + ["-C", src, "add", "README"], check=True)
        subprocess.run(git + ["-C", src, "commit", "-q", "-m", "one"], check=True)
        # The frontend set but the messenger, which the server does not have.
        for name in ("design", "wallet", "governor", "vistrel", "docs", "karvo-tindle"):
            subprocess.run(git + ["clone", "-q", "--bare", src, os.path.join(cls.repos, name + ".git")], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.repos)

    def repo_env(self):
        return {"KARVO_REPOSITORY_BASE_URL": "file://" + self.repos}

    def developer(self, w, workspace):
        self.until_summary(w, role_downs=3, network_downs=3, ports=[
            ("LUNOR REST API port", ""), ("VAREK REST API port", ""), ("Tindle IDE port", "abc")])
        w.answer("Save this configuration?", "\r")
        w.answer("Generate systemd service files?", "n")
        w.answer("Workspace directory for repos", workspace + "\r")

    def test_frontend_repositories_and_the_tindle_ide(self):
        # A name no shell may run: quotes, $( ), backticks.
        workspace = os.path.join(self.env.root, "ws 'q' $(touch pwned) `touch pwned2` \"d\"")
        os.makedirs(os.path.join(workspace, "wallet"))
        self.env.answer("npm", status=1, stderr="npm ERR! no network\n")
        w = self.wizard(self.repo_env())
        self.developer(w, workspace)
        w.answer("Clone Lunor/Varek repositories?", "\r")
        w.answer("Which repositories to clone?", DOWN + "\r")
        w.answer("Set up Tindle IDE for contract development?", "\r")
        status, out = w.finish()
        self.assertEqual(status, 0, out)

        self.assertIn("\n--- Cloning Repositories ---\n"
                      "  → [1/7] Cloning design...\n  ✓ Cloned design\n"
                      "  ⚠ [2/7] wallet already exists, skipping\n"
                      "  → [3/7] Cloning governor...\n  ✓ Cloned governor\n"
                      "  → [4/7] Cloning vistrel...\n  ✓ Cloned vistrel\n"
                      "  → [5/7] Cloning messenger...\n  ✗ Failed to clone messenger\n"
                      "  → [6/7] Cloning docs...\n  ✓ Cloned docs\n"
                      "  → [7/7] Cloning karvo-tindle...\n  ✓ Cloned karvo-tindle\n"
                      f"  ✓ Repositories cloned to {workspace}\n"
                      "\n--- Setting up Tindle IDE ---\n"
                      "  → Installing Tindle IDE dependencies...\n"
                      "  ⚠ npm install failed - you may need to run it manually\n"
                      "  ✓ Tindle IDE ready!\n"
                      f"  • Start with: {workspace}/start-tindle.sh\n"
                      "  • Or run: npm run dev in karvo-tindle directory\n"
                      "  ✓ Developer environment configured!\n", out)
        for name in ("design", "governor", "vistrel", "docs", "karvo-tindle"):
            self.assertTrue(os.path.isfile(os.path.join(workspace, name, "README")), name)
        self.assertEqual(os.listdir(os.path.join(workspace, "wallet")), [])
        self.assertFalse(os.path.exists(os.path.join(workspace, "messenger")))
        self.assertEqual(self.env.calls("npm"), [["npm", "ci", "--legacy-peer-deps"]])

        node = self.config()["nodes"]["instances"][0]
        self.assertEqual((node["id"], node["ports"]), ("developer-dev", {"rest_lunor": 3030, "rest_varek": 4030}))

        script = os.path.join(workspace, "start-tindle.sh")
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o755)
        self.assert_status(self.env.run_command(["bash", "-n", script]), 0)
        # Run it with an npm that tells where it was started.
        bin_dir = os.path.join(self.env.root, "npm-bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "npm"), "w") as f:
            f.write('#!/bin/sh\necho "npm $* in $PWD"\n')
        os.chmod(os.path.join(bin_dir, "npm"), 0o755)
        r = self.env.run_command([script], env={"PATH": f"{bin_dir}:/usr/bin:/bin"}, cwd="/")
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, f"npm run dev in {workspace}/karvo-tindle\n")
        for root in ("/", self.env.home, workspace, os.path.join(workspace, "karvo-tindle")):
            self.assertFalse(os.path.exists(os.path.join(root, "pwned")), root)
            self.assertFalse(os.path.exists(os.path.join(root, "pwned2")), root)

    def test_chosen_repositories_one_by_one(self):
        workspace = os.path.join(self.env.root, "ws")
        w = self.wizard(self.repo_env())
        self.developer(w, workspace)
        w.answer("Clone Lunor/Varek repositories?", "\r")
        w.answer("Which repositories to clone?", DOWN * 3 + "\r")
        w.answer("Clone ci-dashboard?", "\r")
        w.answer("Clone context?", "\r")
        w.answer("Clone contracts?", "\r")
        w.answer("Clone design?", "y")
        for _ in range(20):
            w.answer("? Clone ", "\r")
        w.answer("Set up Tindle IDE for contract development?", "n")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("  → [1/1] Cloning design...\n  ✓ Cloned design\n", out)
        self.assertEqual(os.listdir(workspace), ["design"])
        self.assertIn("  • Available repos: Select which to clone (space to toggle)\n", out)

    def test_none_chosen_one_by_one_ends_the_setup_with_the_node_saved(self):
        w = self.wizard(self.repo_env())
        self.developer(w, os.path.join(self.env.root, "ws"))
        w.answer("Clone Lunor/Varek repositories?", "\r")
        w.answer("Which repositories to clone?", DOWN * 3 + "\r")
        for _ in range(24):
            w.answer("? Clone ", "\r")
        status, out = w.finish()
        self.assertEqual(status, 1)
        self.assertIn("  ✗ Setup failed: No repositories selected\n", out)
        self.assertEqual(self.config()["nodes"]["instances"][0]["id"], "developer-dev")

    def test_tindle_without_a_workspace_fails_after_saving_and_a_rerun_finds_the_node(self):
        w = self.wizard(self.repo_env())
        self.developer(w, os.path.join(self.env.root, "missing"))
        w.answer("Clone Lunor/Varek repositories?", "n")
        w.answer("Set up Tindle IDE for contract development?", "\r")
        status, out = w.finish()
        self.assertEqual(status, 1)
        self.assertIn("\n--- Setting up Tindle IDE ---\n  ⚠ karvo-tindle not found in workspace\n"
                      "  • Cloning: karvo-tindle for IDE setup\n  ✗ Setup failed: Failed to clone karvo-tindle\n", out)
        self.assertEqual(self.config()["nodes"]["instances"][0]["id"], "developer-dev")

        # Its system files were never made: asked whether to make them, no keeps it as it is.
        again = self.wizard(self.repo_env())
        self.to_node_id(again, 3, network_downs=3)
        out = self.refused_at(again, "Replace its system files with this setup's?", "n")
        self.assertIn("Node with ID 'developer-dev' already exists", out)

    def test_without_npm_the_script_is_still_written(self):
        workspace = os.path.join(self.env.root, "ws")
        os.makedirs(os.path.join(workspace, "karvo-tindle"))
        # /bin is /usr/bin here: only what the fakes themselves run stays reachable.
        tools = os.path.join(self.env.root, "tools")
        os.makedirs(tools)
        for prog in ("cat", "flock"):
            os.symlink(shutil.which(prog), os.path.join(tools, prog))
        fakes = self.env.path_without("npm").split(":")[0]
        w = self.wizard({**self.repo_env(), "PATH": f"{fakes}:{tools}"})
        self.developer(w, workspace)
        w.answer("Clone Lunor/Varek repositories?", "n")
        w.answer("Set up Tindle IDE for contract development?", "\r")
        status, out = w.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("  ⚠ npm install failed - you may need to run it manually\n  ✓ Tindle IDE ready!\n", out)
        self.assertTrue(os.path.isfile(os.path.join(workspace, "start-tindle.sh")))


if __name__ == "__main__":
    unittest.main()
