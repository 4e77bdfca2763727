"""karvo check on the real host: the figures the kernel gives, the verdicts, the GPU tools (fakes) and
the ports (real listeners in a network namespace of the test's own)."""

import json
import os
import subprocess
import sys
import textwrap
import unittest

from harness import FAKE_BIN, KARVO, KarvoTestCase, require_sandbox

PLAIN = {"NO_COLOR": "1"}
RULE = "─" * 60
UNKNOWN_ROLE = "Error: Unknown role '{}' (expected one of: validator, prover, client, dev, archive, rpc)\n"

SMI_ARGS = ["--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"]
NVCC_OUT = "nvcc: NVIDIA (R) Cuda compiler driver\nBuilt on Tue_Feb_27\nCuda compilation tools, release 12.4, V12.4.131\n"


def pairs(text):
    """JSON with every object as its list of (key, value) pairs, in document order."""
    return json.loads(text, object_pairs_hook=list)


def unsorted_objects(value, where="$"):
    """The paths of the objects whose keys are not in byte order."""
    found = []
    if isinstance(value, list) and all(isinstance(p, tuple) and len(p) == 2 for p in value) and value:
        keys = [k for k, _ in value]
        if keys != sorted(keys, key=lambda k: k.encode()):
            found.append(where)
        for k, v in value:
            found += unsorted_objects(v, f"{where}.{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            found += unsorted_objects(v, f"{where}[{i}]")
    return found


class CheckOnTheHost(KarvoTestCase):
    def check_json(self, *args, env=None):
        r = self.env.run("check", "--json", *args, env=env)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "")
        return r

    def test_json_is_the_whole_output_with_keys_sorted_and_the_hosts_figures(self):
        r = self.check_json()
        self.assertEqual(unsorted_objects(pairs(r.stdout)), [])
        self.assertTrue(r.stdout.endswith("}\n"))
        doc = r.json()
        self.assertEqual(list(doc), ["ports", "role_checks", "system"])
        self.assertIsNone(doc["ports"])
        self.assertEqual([c["role"] for c in doc["role_checks"]], ["validator", "prover", "client"])

        system = doc["system"]
        self.assertEqual(system["cpu"]["logical_cores"], os.cpu_count())
        self.assertLessEqual(system["cpu"]["physical_cores"], system["cpu"]["logical_cores"])
        self.assertEqual(system["memory"]["total_bytes"], os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        memory = system["memory"]
        self.assertEqual(memory["used_bytes"], memory["total_bytes"] - memory["available_bytes"])
        # The node data's folder lies on the file system reported: where /var/lib/karvo is, or would
        # be made, not HOME's.
        data = "/var/lib/karvo"
        while not os.path.isdir(data):
            data = os.path.dirname(data)
        st = os.statvfs(data)
        self.assertEqual(system["storage"]["total_bytes"], st.f_blocks * st.f_frsize)
        self.assertEqual(os.stat(system["storage"]["mount_point"]).st_dev, os.stat(data).st_dev)
        for key in ("total_bytes", "available_bytes"):
            self.assertIsInstance(system["storage"][key], int)
        names = [i["name"] for i in system["network"]["interfaces"]]
        self.assertFalse([n for n in names if n.startswith(("lo", "docker"))])
        self.assertEqual(system["network"]["interface"], names[0] if names else "none")
        self.assertIsNone(system["gpu"])  # the fake nvidia-smi prints nothing

        validator = doc["role_checks"][0]
        self.assertEqual(validator["cpu"]["passed"], system["cpu"]["physical_cores"] >= 8)
        self.assertEqual(validator["memory"]["passed"], memory["total_bytes"] >> 30 >= 32)
        self.assertEqual(validator["passed"], not validator["issues"])
        self.assertEqual(doc["role_checks"][1]["gpu"], {"message": "GPU required but not detected", "passed": False})

    def test_storage_is_the_node_datas_file_system_not_the_homes(self):
        # In the sandbox /var/lib/karvo is a mount of its own, HOME is not.
        require_sandbox(self)
        r = self.env.run("check", "--json", "-r", "client", sandbox=True)
        self.assert_status(r, 0)
        storage = r.json()["system"]["storage"]
        self.assertEqual(storage["mount_point"], "/var/lib/karvo")
        st = os.statvfs(self.env.system_path("/var/lib/karvo"))
        self.assertEqual(storage["total_bytes"], st.f_blocks * st.f_frsize)

    def test_storage_is_where_the_data_folder_leads(self):
        # A file system of 300 GB at /opt/big (a tmpfs, which takes no memory until written), and
        # /var/lib/karvo laid out in the sandbox in each of the ways an operator has it.
        require_sandbox(self)
        big = "mkdir /opt/big && mount -t tmpfs -o size=300g karvo-test /opt/big && "
        unbound = "umount /var/lib/karvo && rmdir /var/lib/karvo && "
        layouts = [
            ("a relative link", unbound + "ln -s ../../opt/big /var/lib/karvo", "/opt/big"),
            ("a chain of links", unbound + "ln -s /opt/big /opt/link && ln -s /opt/link /var/lib/karvo", "/opt/big"),
            ("a link to a folder on it", unbound + "mkdir /opt/big/karvo && ln -s /opt/big/karvo /var/lib/karvo",
             "/opt/big"),
            ("a bind mount", "mount --bind /opt/big /var/lib/karvo", "/var/lib/karvo"),
            ("none yet", unbound + "true", "/var"),
        ]
        for name, layout, mount_point in layouts:
            with self.subTest(name):
                r = self.env.run_command(["sh", "-c", big + layout + ' && exec "$0" check --json -r client', KARVO],
                                         sandbox=True)
                self.assert_status(r, 0)
                doc = r.json()
                storage = doc["system"]["storage"]
                self.assertEqual(storage["mount_point"], mount_point)
                if mount_point != "/var":
                    self.assertEqual(storage["total_bytes"], 300 << 30)
                    self.assertEqual(doc["role_checks"][0]["storage"]["passed"], True)
        text = self.env.run_command(["sh", "-c", big + layouts[0][1] + ' && exec "$0" check -r client', KARVO],
                                    sandbox=True, env=PLAIN)
        self.assert_status(text, 0)
        self.assertIn("--- Storage ---\n  Mount: /opt/big\n  Total: 300.0 GB\n", text.stdout)

    def test_every_role_by_name_in_any_case_duplicates_kept(self):
        r = self.check_json("-r", "VALIDATOR,prover,Client", "-r", "dev,archive,rpc,rpc")
        self.assertEqual([c["role"] for c in r.json()["role_checks"]],
                         ["validator", "prover", "client", "dev", "archive", "rpc", "rpc"])
        text = self.env.run("check", "-r", "dev,Archive,RPC", env=PLAIN)
        self.assert_status(text, 0)
        sections = [line for line in text.stdout.splitlines() if line.startswith("--- ")]
        self.assertEqual(sections[-3:], ["--- Developer Node ---", "--- Archive Node ---", "--- RPC Server Node ---"])

    def test_an_unknown_role_is_refused_before_anything_is_printed(self):
        for args, value in ((["-r", "archive,developer"], "developer"), (["-r", "rpc", "-r", "Validator "], "Validator "),
                            (["--json", "-r", ""], "")):
            with self.subTest(args=args):
                r = self.env.run("check", *args)
                self.assert_status(r, 1)
                self.assertEqual((r.stdout, r.stderr), ("", UNKNOWN_ROLE.format(value)))
        self.assertEqual(self.env.calls("nvidia-smi"), [])

    def test_text_report_in_order_with_its_closing_rule(self):
        r = self.env.run("check", "-r", "prover", env=PLAIN)
        self.assert_status(r, 0)
        self.assertEqual(r.stderr, "")
        out = r.stdout
        self.assertTrue(out.startswith("\n"))
        self.assertIn("LUNOR/VAREK Network Installer\n", out)
        order = ["=== System Information ===", "--- CPU ---", "  Model: ", "  Cores: ", "  Architecture: ",
                 "--- Memory ---", "  Total: ", "  Available: ", "--- Storage ---", "  Mount: ", "  Type: ",
                 "--- GPU ---", "  • Status: No compatible GPU detected", "--- Network ---",
                 "=== Role Requirements ===", "--- Prover Node ---", "  ✗ System does not meet requirements",
                 "  → GPU: Required but not detected", "  ✗ GPU: GPU required but not detected"]
        positions = [out.find(text) for text in order]
        self.assertNotIn(-1, positions, dict(zip(order, positions)))
        self.assertEqual(positions, sorted(positions))
        self.assertNotIn("Port Availability", out)
        self.assertTrue(out.endswith(f"\n{RULE}\n\n"), repr(out[-200:]))
        cpus = os.cpu_count()
        self.assertRegex(out, rf"  Cores: \d+ physical, {cpus} logical\n")

    def test_gpu_from_the_tools(self):
        self.env.answer("nvidia-smi", stdout="NVIDIA A100-SXM4-40GB, 40960, 535.104.05\nsecond, 1, 2\n")
        self.env.answer("nvcc", stdout=NVCC_OUT, status=1)  # its exit status means nothing
        r = self.check_json("-r", "prover")
        self.assertEqual(r.json()["system"]["gpu"], {
            "available": True, "cuda_version": "12.4", "driver_version": "535.104.05",
            "name": "NVIDIA A100-SXM4-40GB", "vram_bytes": 40960 * 1048576})
        self.assertEqual(r.json()["role_checks"][0]["gpu"],
                         {"message": "NVIDIA A100-SXM4-40GB with 40 GB VRAM", "passed": True})
        self.assert_calls([["nvidia-smi", *SMI_ARGS], ["nvcc", "--version"]])

        text = self.env.run("check", "-r", "client", env=PLAIN)
        self.assertIn("--- GPU ---\n  Model: NVIDIA A100-SXM4-40GB\n  VRAM: 40.0 GB\n  CUDA: 12.4\n"
                      "  Driver: 535.104.05\n", text.stdout)

    def test_no_gpu_when_the_driver_tool_fails_and_then_nvcc_is_not_asked(self):
        cases = [
            ("fails", {"stdout": "NVIDIA A100, 40960, 535\n", "status": 9}),
            ("two parts", {"stdout": "NVIDIA A100, 40960\n"}),
        ]
        for name, answer in cases:
            with self.subTest(name):
                self.env.clear_calls()
                self.env.answer("nvidia-smi", **answer)
                r = self.check_json()
                self.assertIsNone(r.json()["system"]["gpu"])
                self.assertEqual(self.env.calls("nvcc"), [])

    def test_gpu_without_nvcc_and_with_a_memory_that_is_no_number(self):
        self.env.answer("nvidia-smi", stdout="Tesla T4, [N/A], 470.1\n")
        r = self.check_json(env={"PATH": self.env.path_without("nvcc")})
        gpu = r.json()["system"]["gpu"]
        self.assertEqual((gpu["vram_bytes"], gpu["cuda_version"], gpu["name"]), (0, None, "Tesla T4"))

    def test_a_hung_driver_tool_does_not_hold_the_check(self):
        self.env.handler("nvidia-smi", "#!/bin/sh\nexec sleep 120\n")
        r = self.env.run("check", "--json", timeout=60)
        self.assert_status(r, 0)
        self.assertIsNone(r.json()["system"]["gpu"])
        self.assertEqual(self.env.calls("nvcc"), [])


# Runs inside a network namespace of its own (so the fixed node ports are the test's to take): holds
# listeners, then runs karvo as root, as nobody and without ss, and prints what each said.
PORTS_SCRIPT = textwrap.dedent(r"""
    import json, os, socket, subprocess, sys, time
    karvo, fakes = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def listen(host, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen()
        return s

    # A listener of another user, on 4130 (through exec, so that its /proc entries are its user's).
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    holder = subprocess.Popen(nobody + [sys.executable, "-c",
                              "import socket, time; s = socket.socket(); s.bind(('0.0.0.0', 4130)); s.listen(); "
                              "print('ready', flush=True); time.sleep(600)"], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "ready\n"
    held = [listen("0.0.0.0", 3030), listen("127.0.0.1", 4030)]
    # A connection left in TIME_WAIT does not make 5000 busy.
    srv = listen("127.0.0.1", 5000)
    c = socket.create_connection(("127.0.0.1", 5000))
    a, _ = srv.accept()
    a.close()
    c.close()
    srv.close()

    def check(prefix, path):
        env = {"PATH": path, "HOME": "/", "LANG": "C.UTF-8"}
        out = subprocess.run(prefix + [karvo, "check", "--ports", "--json", "-r", "dev"], env=env,
                             capture_output=True, text=True)
        return {"status": out.returncode, "stderr": out.stderr, "ports": json.loads(out.stdout)["ports"]}

    result = {
        "self": os.getpid(), "child": holder.pid,
        "root": check([], f"{fakes}:/usr/bin:/bin"),
        "nobody": check(nobody, f"{fakes}:/usr/bin:/bin"),
        "no_ss": check([], fakes),
        "text": subprocess.run([karvo, "check", "--ports", "-r", "dev"], capture_output=True, text=True,
                               env={"PATH": f"{fakes}:/usr/bin:/bin", "HOME": "/", "NO_COLOR": "1"}).stdout,
    }
    holder.kill()
    print(json.dumps(result))
""")


class CheckPorts(KarvoTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a network namespace of the test's own needs root")

    def test_ports_with_real_listeners(self):
        script = os.path.join(self.env.tmp, "ports.py")
        with open(script, "w") as f:
            f.write(PORTS_SCRIPT)
        # karvo must be readable and executable for nobody: the build tree usually is.
        proc = subprocess.run(["unshare", "--net", "--", sys.executable, script, KARVO, FAKE_BIN],
                              capture_output=True, text=True, timeout=120)
        if proc.returncode != 0:
            self.fail(f"ports script failed:\n{proc.stdout}\n{proc.stderr}")
        result = json.loads(proc.stdout)

        def entry(port, available, pid, description):
            return {"available": available, "description": description, "port": port, "used_by_pid": pid}

        me, other = result["self"], result["child"]
        expected = {
            # root sees every holder; the 127.0.0.1 listener conflicts with the wildcard.
            "root": [entry(3030, False, me, "LUNOR REST API"), entry(4030, False, me, "VAREK REST API"),
                     entry(4130, False, other, "LUNOR P2P"), entry(4131, True, None, "VAREK P2P"),
                     entry(4132, True, None, "Prover Service"), entry(5000, True, None, "BFT Consensus")],
            # Unprivileged, ss shows only the caller's own sockets' processes.
            "nobody": [entry(3030, False, None, "LUNOR REST API"), entry(4030, False, None, "VAREK REST API"),
                       entry(4130, False, other, "LUNOR P2P"), entry(4131, True, None, "VAREK P2P"),
                       entry(4132, True, None, "Prover Service"), entry(5000, True, None, "BFT Consensus")],
            "no_ss": [entry(3030, False, None, "LUNOR REST API"), entry(4030, False, None, "VAREK REST API"),
                      entry(4130, False, None, "LUNOR P2P"), entry(4131, True, None, "VAREK P2P"),
                      entry(4132, True, None, "Prover Service"), entry(5000, True, None, "BFT Consensus")],
        }
        self.assertIn(
            "\n=== Port Availability ===\n\n"
            f"  ✗ Port 3030 (LUNOR REST API) - In use by PID {me}\n"
            f"  ✗ Port 4030 (VAREK REST API) - In use by PID {me}\n"
            f"  ✗ Port 4130 (LUNOR P2P) - In use by PID {other}\n"
            "  ✓ Port 4131 (VAREK P2P) - Available\n"
            "  ✓ Port 4132 (Prover Service) - Available\n"
            "  ✓ Port 5000 (BFT Consensus) - Available\n"
            f"{RULE}\n\n", result["text"])
        for run, ports in expected.items():
            with self.subTest(run=run):
                self.assertEqual((result[run]["status"], result[run]["stderr"]), (0, ""))
                self.assertEqual(result[run]["ports"], ports)


if __name__ == "__main__":
    unittest.main()
