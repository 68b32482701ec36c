"""The simulator as a process, and over TLS with the helper scripts' certificates."""

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from sim_harness import AK, SIM_DIR, SK, RequestRecipe, RunningSimulator, read_answer

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def wait_for_file(path, process, seconds=10):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("no %s; simulator stderr: %s" % (path, process.stderr.read()))
        time.sleep(0.01)


class Process(unittest.TestCase):
    def setUp(self):
        self.state_dir = tempfile.TemporaryDirectory(prefix="console-sim-process-")
        self.addCleanup(self.state_dir.cleanup)

    def run_simulator(self, scenario):
        scenario_path = os.path.join(self.state_dir.name, "scenario.json")
        with open(scenario_path, "w") as handle:
            json.dump(scenario, handle)
        return subprocess.Popen(
            [sys.executable, os.path.join(SIM_DIR, "console_sim.py"), "--scenario", scenario_path,
             "--state-dir", self.state_dir.name, "--expect-host", "console.test:8080"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def test_serves_records_and_ends_on_sigterm(self):
        process = self.run_simulator({"ak": AK, "sk": SK})
        port_path = os.path.join(self.state_dir.name, "port")
        wait_for_file(port_path, process)
        with open(port_path) as handle:
            port = int(handle.read())
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.sendall(RequestRecipe("heartbeat", "console.test:8080").build().wire_bytes())
        self.assertEqual(read_answer(sock).status, 200)
        sock.close()
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(10), 0)
        process.stderr.close()
        with open(os.path.join(self.state_dir.name, "requests.jsonl")) as handle:
            records = [json.loads(line) for line in handle]
        self.assertEqual([(r["seq"], r["operation"], r["violations"]) for r in records], [(1, "heartbeat", [])])
        self.assertFalse(os.path.exists(os.path.join(self.state_dir.name, "admin.sock")))

    def test_bad_scenario_ends_at_once_with_the_reason(self):
        process = self.run_simulator({"ak": AK})
        _, stderr = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 2)
        self.assertIn("cannot start: the scenario needs the access key pair: sk must be a string", stderr)


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="console-sim-ca-")
        subprocess.run([os.path.join(SIM_DIR, "make_test_ca.sh"), cls.directory.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def serve_tls(self, certificate_dir):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certificate_dir, "server.pem"),
                                os.path.join(certificate_dir, "server.key"))
        sim = RunningSimulator({"ak": AK, "sk": SK}, tls_context=context)
        self.addCleanup(sim.close)
        return sim

    def heartbeat_over_tls(self, sim, client_context):
        with client_context.wrap_socket(sim.connect(), server_hostname="localhost") as sock:
            sock.sendall(RequestRecipe("heartbeat", "localhost:%d" % sim.port).build().wire_bytes())
            return read_answer(sock).status

    def test_heartbeat_over_tls(self):
        sim = self.serve_tls(self.directory.name)
        client = ssl.create_default_context(cafile=os.path.join(self.directory.name, "ca.pem"))
        self.assertEqual(self.heartbeat_over_tls(sim, client), 200)
        self.assertEqual([(r["tls"], r["violations"]) for r in sim.records()], [(True, [])])
        self.assertFalse(os.path.exists(os.path.join(self.directory.name, "ca.key")))

    @unittest.skipUnless(os.environ.get("CORVANE_SIM_CA_DIR"), "needs the test CA installed for the run")
    def test_installed_ca_is_trusted_through_the_system_bundle(self):
        sim = self.serve_tls(os.environ["CORVANE_SIM_CA_DIR"])
        client = ssl.create_default_context(cafile=SYSTEM_BUNDLE)
        self.assertEqual(self.heartbeat_over_tls(sim, client), 200)


if __name__ == "__main__":
    unittest.main()
