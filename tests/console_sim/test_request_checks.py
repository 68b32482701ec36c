"""The simulator accepts a correct agent request and names every deviation."""

import json
import unittest
import uuid

from sim_harness import AK, HEARTBEAT_BODY, SK, AgentRequest, RequestRecipe, RunningSimulator

import signing

REGISTRATION_BODY = json.dumps({
    "version": 10003, "ip": "192.0.2.10", "mac": "52:54:00:12:34:56",
    "source_config": {
        "cpu": 4, "memory": 8203186176, "system_disk_size": 41853714432, "data_disks_size": [1063256064],
        "start_mode": "LEGACY", "cpu_architecture": "x86_64", "suppot_keep_diskstruct": False,
        "device_info": [{
            "device": "/dev/vda", "size": "42949672960", "default_option": "true", "change_option": "false",
            "device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "",
            "partition_info": [{
                "partition": "/dev/vda1", "part_size": "42948624384", "file_system": "xfs", "mount_point": "/",
                "partition_windows_show": "C", "default_option": "true", "change_option": "false"}]}]},
    "os_info": "CentOS",
    "target_image_info": {"os_name": "CentOS", "os_version": "7", "os_arch": "x86_64 (64bit)"},
    "image_family": "tiv#CentOS#7.9#AMD64",
    "ssh_pub_key": "ssh-rsa AAAAB3NzaC1yc2E root@source\n",
})


class SigningVectors(unittest.TestCase):
    """Values computed by hand with `openssl dgst -sha256 -mac HMAC`."""

    DATE = "2026-12-14T09:26:47Z"
    REQUEST_ID = "0e8f3c52-3e0b-11f1-8a3b-a1b2c3d4e5f6"

    def authorization(self, method, path, params, host, length):
        headers = [(b"Host", host), (b"Content-Length", length), (b"Content-Type", b"application/json"),
                   (b"x-qel-request-id", self.REQUEST_ID.encode()), (b"x-qel-date", self.DATE.encode())]
        prefix = signing.auth_prefix("AKIDEXAMPLE", self.DATE)
        return signing.authorization("SKEXAMPLE", prefix, signing.string_to_sign(method, path, params, headers))

    def test_heartbeat_and_detail_vectors(self):
        prefix = "qel-auth-v1/AKIDEXAMPLE/2026-12-14T09:26:47Z/1800//"
        self.assertEqual(
            self.authorization("POST", "/api/logic/kx/v1/task/heartSynchronize", [], b"10.0.0.5:8080", b"57"),
            prefix + "517db1b9a33f2a14812de90cdb9bd319eab6faa86863b6127d605a7a62d00aac")
        self.assertEqual(
            self.authorization("GET", "/api/logic/kx/v1/task/detail", [(b"taskId", b"t-01 a/b")],
                               b"127.0.0.1:8080", b"0"),
            prefix + "34bd1a3780d6238b17ff50e42c3850dd522edd70bb8c33fcda38a15299186c02")

    def test_canonical_forms(self):
        self.assertEqual(signing.normalize_string("é 10.0.0.5:8080/~x_-"), "%C3%A9%2010.0.0.5%3A8080%2F~x_-")
        self.assertEqual(
            signing.canonical_querystring([(b"a", b"1"), (b"Authorization", b"x"), (b"a-b", b""),
                                           (b"B", b"2")], True),
            "B=2&a-b=&a=1")
        self.assertEqual(
            signing.canonical_headers([(b" X-Qel-Meta ", b" v "), (b"x-qel-meta-a", b"w"), (b"Accept", b"*/*")]),
            "x-qel-meta-a:w\nx-qel-meta:v")


class RequestChecks(unittest.TestCase):
    def setUp(self):
        self.sim = RunningSimulator({"ak": AK, "sk": SK})
        self.addCleanup(self.sim.close)

    def recipe(self, operation="heartbeat", **fields):
        return RequestRecipe(operation, self.sim.host, **fields)

    def test_correct_requests_have_no_violations(self):
        self.sim.send(self.recipe("register", body=REGISTRATION_BODY))
        self.sim.send(self.recipe("heartbeat"))
        self.sim.send(self.recipe("detail", params=[("taskId", "t-01 a/b")]))
        records = self.sim.records()
        self.assertEqual([(r["operation"], r["violations"]) for r in records],
                         [("register", []), ("heartbeat", []), ("detail", [])])
        self.assertEqual(records[2]["target"], "/api/logic/kx/v1/task/detail?taskId=t-01%20a%2Fb")
        self.assertEqual(records[2]["query"], [["taskId", "t-01 a/b"]])

    def test_each_deviation_is_named(self):
        def reorder(request):
            request.headers[0], request.headers[1] = request.headers[1], request.headers[0]

        def add_accept(request):
            request.headers.insert(4, ("Accept", "*/*"))

        def lower_host_name(request):
            request.headers = [("host" if n == "Host" else n, v) for n, v in request.headers]

        def set_header(name, value):
            return lambda request: request.replace_header(name, value)

        def as_get(request):
            request.method = "GET"

        compact = json.dumps(json.loads(HEARTBEAT_BODY), separators=(",", ":"))
        raw_utf8 = HEARTBEAT_BODY.replace("\\u76ee\\u7684\\u7aef", "目的端")
        no_err_log = HEARTBEAT_BODY.replace('"err_log": "", ', "")
        cases = [
            ("header order", self.recipe(), reorder, ["header order Host, User-Agent"]),
            ("extra Accept", self.recipe(), add_accept, ["unexpected header Accept"]),
            ("name spelling", self.recipe(), lower_host_name, ["header name host, expected the spelling Host"]),
            ("wrong key", self.recipe(sk="another secret"), None, ["signature "]),
            ("compact body", self.recipe(body=compact), None, ["differs from its canonical JSON form at offset 23"]),
            ("raw UTF-8 body", self.recipe(body=raw_utf8), None, ["is not ASCII"]),
            ("missing member", self.recipe(body=no_err_log), None, ["body.task_info: missing members err_log"]),
            ("stale date", self.recipe(date=signing.canonical_time(0)), None,
             ["x-qel-date 1970-01-01T00:00:00Z is"]),
            ("auth date apart", self.recipe(auth_date="2020-01-01T00:00:00Z"), None, ["Authorization date 2020"]),
            ("version-4 id", self.recipe(request_id=str(uuid.uuid4())), None, ["not a lower-case version-1 UUID"]),
            ("upper-case id", self.recipe(request_id=str(uuid.uuid1()).upper()), None,
             ["not a lower-case version-1 UUID"]),
            ("wrong Host", self.recipe(), set_header("Host", "127.0.0.1"), ["Host '127.0.0.1', expected", "signature "]),
            ("content type", self.recipe(), set_header("Content-Type", "application/json; charset=utf-8"),
             ["Content-Type 'application/json; charset=utf-8'", "signature "]),
            ("user agent", self.recipe(), set_header("User-Agent", "curl/7.88.1"), ["User-Agent 'curl/7.88.1'"]),
            ("method", self.recipe(), as_get, ["method GET for heartbeat, expected POST", "signature "]),
        ]
        for name, recipe, mutate, expected in cases:
            with self.subTest(name):
                request = recipe.build()
                if mutate:
                    mutate(request)
                self.sim.exchange(request)
                violations = self.sim.last_violations()
                self.assertEqual(len(violations), len(expected), violations)
                for text, fragment in zip(violations, expected):
                    self.assertIn(fragment, text)

    def test_query_must_be_canonical(self):
        for value, target in (("a+b", "/api/logic/kx/v1/task/detail?taskId=a+b"),
                              ("a/b", "/api/logic/kx/v1/task/detail?taskId=a%2fb")):
            with self.subTest(target):
                request = self.recipe("detail", params=[("taskId", value)]).build()
                request.target = target
                self.sim.exchange(request)
                self.assertEqual(len(self.sim.last_violations()), 1, self.sim.last_violations())
                self.assertIn("is not in canonical form", self.sim.last_violations()[0])

    def test_expect_continue_is_flagged_and_still_answered(self):
        request = self.recipe().build()
        request.headers.insert(4, ("Expect", "100-continue"))
        sock = self.sim.connect()
        sock.sendall(request.wire_bytes()[:-len(request.body)])
        self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
        sock.sendall(request.body)
        self.assertEqual(self.sim.exchange(b"", connection=sock).status, 200)
        sock.close()
        self.assertEqual(self.sim.last_violations(), ["unexpected header Expect"])

    def test_second_request_on_one_connection_is_flagged(self):
        sock = self.sim.connect()
        self.sim.exchange(self.recipe().build(), connection=sock)
        self.sim.exchange(self.recipe().build(), connection=sock)
        sock.close()
        self.assertEqual([r["violations"] for r in self.sim.records()],
                         [[], ["connection reused: request 2 on one connection; every attempt opens its own"]])


class ReachabilityProbe(unittest.TestCase):
    """The unsigned GET of the root that the preflight check sends."""

    def setUp(self):
        self.sim = RunningSimulator({"ak": AK, "sk": SK})
        self.addCleanup(self.sim.close)

    def probe(self, target="/", extra_headers=(), body=b""):
        headers = [("User-Agent", "corvane-test/0.1.0/unit test build/Linux"), ("Host", self.sim.host)]
        return AgentRequest("GET", target, headers + list(extra_headers), body)

    def test_a_plain_probe_is_answered_not_found_with_the_date(self):
        answer = self.sim.exchange(self.probe())
        self.assertEqual(answer.status, 404)
        self.assertIn("Date", [name for name, _ in answer.headers])
        record = self.sim.records()[0]
        self.assertEqual((record["operation"], record["violations"]), ("probe", []))

    def test_each_deviation_is_named(self):
        signed = RequestRecipe("detail", self.sim.host).build().headers[2:]
        cases = [
            ("signed", self.probe(extra_headers=signed), ["unexpected header Content-Length"]),
            ("body", self.probe(extra_headers=[("Content-Length", "2")], body=b"{}"),
             ["unexpected header Content-Length", "a probe request carries no body, got 2 bytes"]),
            ("query", self.probe(target="/?a=1"), ["probe takes no query"]),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.sim.exchange(request)
                violations = self.sim.last_violations()
                self.assertTrue(all(any(f in v for v in violations) for f in expected), violations)


class RequestIdStability(unittest.TestCase):
    def setUp(self):
        self.sim = RunningSimulator({"ak": AK, "sk": SK, "heartbeat": [{"status": 500, "times": 2}, {}]})
        self.addCleanup(self.sim.close)

    def heartbeat(self, request_id, body=HEARTBEAT_BODY):
        return self.sim.send(RequestRecipe("heartbeat", self.sim.host, body=body, request_id=request_id)).status

    def test_retries_keep_the_id_and_new_requests_take_a_new_one(self):
        first, second = str(uuid.uuid1()), str(uuid.uuid1())
        statuses = [self.heartbeat(first), self.heartbeat(first), self.heartbeat(first), self.heartbeat(second)]
        self.assertEqual(statuses, [500, 500, 200, 200])
        self.assertEqual([(r["request_id"], r["attempt"], r["violations"]) for r in self.sim.records()],
                         [(first, 1, []), (first, 2, []), (first, 3, []), (second, 1, [])])

    def test_id_reused_wrongly(self):
        retried, other = str(uuid.uuid1()), str(uuid.uuid1())
        self.heartbeat(retried)
        self.heartbeat(retried, body=HEARTBEAT_BODY.replace('"progress": 0.42', '"progress": 0.43'))
        self.heartbeat(other)
        self.heartbeat(retried)
        self.heartbeat(other)
        violations = [r["violations"] for r in self.sim.records()]
        self.assertEqual(violations[0], [])
        self.assertEqual(violations[1], ["request id %s repeated with a different body than its first attempt"
                                         % retried])
        self.assertEqual(violations[2], [])
        self.assertEqual(violations[3], [
            "request id %s comes back after another request; a new request needs a new id" % retried])
        self.assertEqual(violations[4], [
            "request id %s was already answered with success; a new request needs a new id" % other])


class HostExpectation(unittest.TestCase):
    def test_derived_and_given_host_values(self):
        cases = [
            ({}, None, lambda port: "localhost:%d" % port, []),
            ({}, None, lambda port: "127.0.0.1", ["Host '127.0.0.1'"]),
            ({}, "example.test:443", lambda port: "example.test:443", []),
            ({"expect_host": "scenario.test"}, "example.test:443", lambda port: "example.test:443",
             ["Host 'example.test:443', expected 'scenario.test'"]),
        ]
        for extra, expect_host, host, expected in cases:
            with self.subTest(extra=extra, expect_host=expect_host):
                sim = RunningSimulator(dict({"ak": AK, "sk": SK}, **extra), expect_host=expect_host)
                try:
                    sim.send(RequestRecipe("heartbeat", host(sim.port)))
                    violations = sim.last_violations()
                finally:
                    sim.close()
                self.assertEqual(len(violations), len(expected), violations)
                for text, fragment in zip(violations, expected):
                    self.assertIn(fragment, text)


if __name__ == "__main__":
    unittest.main()
