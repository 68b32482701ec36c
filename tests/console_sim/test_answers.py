"""The simulator answers from its scenario: order, repeats, faults, admin changes."""

import email.utils
import http.client
import json
import socket
import time
import unittest

from sim_harness import AK, SK, RequestRecipe, RunningSimulator

import scenario as scenarios

NOW = "the simulator's clock"


def _receive_until_quiet(sock, quiet_s=0.05):
    """Everything the peer sends until it pauses (the answer, whatever its framing)."""
    sock.settimeout(2)
    received = sock.recv(65536)
    sock.settimeout(quiet_s)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk
    except socket.timeout:
        return received


def directive(sync_status):
    return {"status": 200, "json": {"taskMetadata": {"id": "task-0001", "syncStatus": sync_status}}}


class AnswerOrder(unittest.TestCase):
    def start(self, scenario):
        self.sim = RunningSimulator(dict({"ak": AK, "sk": SK}, **scenario))
        self.addCleanup(self.sim.close)

    def heartbeat(self):
        answer = self.sim.send(RequestRecipe("heartbeat", self.sim.host))
        return answer.status, json.loads(answer.body) if answer.body else None

    def test_times_then_next_then_last_repeats(self):
        self.start({"heartbeat": [{"status": 500, "times": 2, "json": {"message": "m", "code": "c",
                                                                        "requestId": "r"}},
                                  directive("syncing"), directive("stop")]})
        statuses = [self.heartbeat() for _ in range(5)]
        error = (500, {"message": "m", "code": "c", "requestId": "r"})
        syncing = (200, {"taskMetadata": {"id": "task-0001", "syncStatus": "syncing"}})
        stop = (200, {"taskMetadata": {"id": "task-0001", "syncStatus": "stop"}})
        self.assertEqual(statuses, [error, error, syncing, stop, stop])
        self.assertEqual([r["answer_index"] for r in self.sim.records()], [0, 0, 1, 2, 2])

    def test_operations_keep_their_own_cursors_and_defaults(self):
        self.start({"heartbeat": [directive("syncing"), directive("stop")]})
        answers = [
            self.sim.send(RequestRecipe("register", self.sim.host, body='{"version": 10003}')),
            self.sim.send(RequestRecipe("heartbeat", self.sim.host)),
            self.sim.send(RequestRecipe("detail", self.sim.host)),
            self.sim.send(RequestRecipe("heartbeat", self.sim.host)),
        ]
        self.assertEqual([json.loads(a.body) for a in answers], [
            {"success": True, "errMsg": "", "migrationSourceId": "src-0001"},
            {"taskMetadata": {"id": "task-0001", "syncStatus": "syncing"}},
            {"task": {"desVolumeInfo": []}},
            {"taskMetadata": {"id": "task-0001", "syncStatus": "stop"}},
        ])

    def test_answer_encodings(self):
        request_id = "0e8f3c52-3e0b-11f1-8a3b-a1b2c3d4e5f6"
        cases = [
            ({"status": 404, "json": {"message": "没有", "code": "NotFound", "requestId": "req-1"}},
             404, "Not Found", [("Content-Type", "application/json"), ("x-qel-request-id", request_id),
                                ("Content-Length", "63"), ("Date", NOW)],
             '{"message": "没有", "code": "NotFound", "requestId": "req-1"}'.encode()),
            ({"status": 503, "reason": "Busy", "headers": [["x-qel-request-id", "req-2"]]},
             503, "Busy", [("x-qel-request-id", "req-2"), ("Content-Length", "0"), ("Date", NOW)], b""),
            ({"status": 200, "body": "not json"},
             200, "OK", [("x-qel-request-id", request_id), ("Content-Length", "8"), ("Date", NOW)], b"not json"),
            ({"status": 200, "body": "", "headers": [["Content-Length", "5"]]},
             200, "OK", [("Content-Length", "5"), ("x-qel-request-id", request_id), ("Date", NOW)], b""),
            ({"status": 200, "body": "", "headers": [["Date", "Mon, 01 Jan 2001 00:00:00 GMT"]]},
             200, "OK", [("Date", "Mon, 01 Jan 2001 00:00:00 GMT"), ("x-qel-request-id", request_id),
                         ("Content-Length", "0")], b""),
        ]
        for answer, status, reason, headers, body in cases:
            with self.subTest(answer):
                sim = RunningSimulator({"ak": AK, "sk": SK, "heartbeat": [answer]})
                try:
                    sock = sim.connect()
                    sock.sendall(RequestRecipe("heartbeat", sim.host, request_id=request_id).build().wire_bytes())
                    received = _receive_until_quiet(sock)
                    sock.close()
                finally:
                    sim.close()
                head, _, received_body = received.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 %d %s" % (status, reason))
                received_headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
                if ("Date", NOW) in headers:
                    sent_date = received_headers[headers.index(("Date", NOW))][1]
                    received_headers = [(n, NOW if (n, v) == ("Date", sent_date) else v)
                                        for n, v in received_headers]
                    self.assertLess(abs(email.utils.parsedate_to_datetime(sent_date).timestamp() - time.time()), 5)
                self.assertEqual(received_headers, headers)
                self.assertEqual(received_body, body)

    def test_delay_drop_and_reset(self):
        self.start({"heartbeat": [{"action": "drop"}, {"action": "reset"}, {"status": 200, "delay_ms": 150}]})
        with self.assertRaises(http.client.RemoteDisconnected):
            self.heartbeat()
        with self.assertRaises(ConnectionResetError):
            self.heartbeat()
        started = time.monotonic()
        self.assertEqual(self.heartbeat(), (200, None))
        self.assertGreaterEqual(time.monotonic() - started, 0.15)
        records = self.sim.records()
        self.assertEqual([r["answer"] for r in records],
                         [{"action": "drop"}, {"action": "reset"}, {"status": 200, "delay_ms": 150}])
        self.assertGreaterEqual(records[2]["answered_mono_ns"] - records[2]["mono_ns"], 150_000_000)

    def test_refuse_closes_the_listener_for_a_while(self):
        self.start({"heartbeat": [{"action": "refuse", "for_ms": 300}, {"status": 200}]})
        with self.assertRaises(ConnectionResetError):
            self.heartbeat()
        refused_at = time.monotonic()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.sim.port), timeout=1).close()
        while time.monotonic() - refused_at < 2:
            try:
                self.assertEqual(self.heartbeat(), (200, None))
                break
            except ConnectionRefusedError:
                time.sleep(0.02)
        self.assertGreaterEqual(time.monotonic() - refused_at, 0.25)
        self.assertEqual(self.sim.admin("POST", "/_sim/refuse", {"for_ms": 200}), (200, {"ok": True}))
        time.sleep(0.05)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.sim.port), timeout=1).close()

    def test_unknown_path_is_answered_404_and_flagged(self):
        self.start({})
        request = RequestRecipe("heartbeat", self.sim.host).build()
        request.target = "/api/logic/kx/v1/task/list"
        self.assertEqual(self.sim.exchange(request).status, 404)
        record = self.sim.records()[0]
        self.assertEqual(record["operation"], "unknown")
        self.assertIn("unknown operation: POST /api/logic/kx/v1/task/list", record["violations"])


class AdminEndpoints(unittest.TestCase):
    def setUp(self):
        self.sim = RunningSimulator({"ak": AK, "sk": SK, "heartbeat": [directive("waiting")]})
        self.addCleanup(self.sim.close)

    def sync_status(self):
        return json.loads(self.sim.send(RequestRecipe("heartbeat", self.sim.host)).body)["taskMetadata"]["syncStatus"]

    def test_scenario_swap_resets_cursors_and_bad_scenarios_are_refused(self):
        self.assertEqual(self.sync_status(), "waiting")
        swapped = {"ak": AK, "sk": SK, "heartbeat": [directive("syncing"), directive("stop")]}
        self.assertEqual(self.sim.admin("POST", "/_sim/scenario", swapped), (200, {"ok": True}))
        self.assertEqual([self.sync_status(), self.sync_status()], ["syncing", "stop"])
        self.assertEqual(self.sim.admin("POST", "/_sim/scenario", swapped), (200, {"ok": True}))
        self.assertEqual(self.sync_status(), "syncing")
        status, answer = self.sim.admin("POST", "/_sim/scenario", {"ak": AK, "heartbeat": []})
        self.assertEqual((status, answer["error"]),
                         (400, "the scenario needs the access key pair: sk must be a string"))
        self.assertEqual(self.sync_status(), "stop")

    def test_requests_endpoint_matches_the_record_file(self):
        self.sync_status()
        status, records = self.sim.admin("GET", "/_sim/requests")
        self.assertEqual(status, 200)
        self.assertEqual(records, self.sim.records())
        self.assertEqual(self.sim.admin("GET", "/_sim/nothing")[0], 404)


class ScenarioValidation(unittest.TestCase):
    def test_bad_scenarios_name_the_fault(self):
        base = {"ak": AK, "sk": SK}
        cases = [
            ([], "a scenario must be a JSON object"),
            (dict(base, heartbeats=[]), "unknown scenario keys heartbeats"),
            (dict(base, heartbeat={}), "heartbeat must be a list of answers"),
            (dict(base, detail=[{"status": 99}]), "detail[0]: status must be an integer from 100 to 599"),
            (dict(base, register=[{"json": {}, "body": ""}]), "register[0]: give either json or body, not both"),
            (dict(base, heartbeat=[{}, {"action": "refuse"}]), "heartbeat[1]: a refuse action needs for_ms"),
            (dict(base, heartbeat=[{"action": "hang"}]), "heartbeat[0]: action must be one of drop, reset, refuse"),
            (dict(base, heartbeat=[{"times": 0}]), "heartbeat[0]: times must be an integer >= 1"),
            (dict(base, heartbeat=[{"headers": {"a": "b"}}]), "heartbeat[0]: headers must be a list of"),
            (dict(base, heartbeat=[{"stauts": 200}]), "heartbeat[0]: unknown keys stauts"),
        ]
        for scenario, message in cases:
            with self.subTest(message):
                with self.assertRaises(scenarios.ScenarioError) as raised:
                    scenarios.parse_scenario(scenario)
                self.assertTrue(str(raised.exception).startswith(message), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
