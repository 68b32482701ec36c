"""Test helpers: an in-process simulator and agent-like requests.

The request builder signs with its own small implementation of the signing
scheme (urllib's quoting, plain hmac), written apart from the simulator's, so
that a shared mistake would have to be made twice.
"""

import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from unittest import mock
from urllib.parse import quote

SOURCE_DIR = os.environ.get(
    "CORVANE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SIM_DIR = os.path.join(SOURCE_DIR, "tools", "console_sim")
sys.path.insert(0, SIM_DIR)

import server  # noqa: E402

AK = "AKIDTEST"
SK = "SKTEST/secret"
PATHS = {
    "register": ("POST", "/api/logic/kx/v1/source/create"),
    "heartbeat": ("POST", "/api/logic/kx/v1/task/heartSynchronize"),
    "detail": ("GET", "/api/logic/kx/v1/task/detail"),
}
HEARTBEAT_BODY = (
    '{"migration_source_id": "src-0001", "task_info": {"finished": false, "status": "syncing", '
    '"speed": "10.50MB/s", "left_time": 1200, "progress": 0.42, "err_log": "", "task_id": "task-0001", '
    '"sub_task": [{"name": "mounting", "start_time": "2024-05-01 10:00:00", "end_time": "2024-05-01 10:06:12", '
    '"progress": 1.0, "sub_task_id": "sub-0001", "err_msg_english": "", '
    '"err_msg_chinese": "\\u76ee\\u7684\\u7aef"}]}}'
)


def _encode(text):
    return quote(text.encode("utf-8"), safe="-_.~")


def utc_now_text(offset_s=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset_s))


def independent_authorization(ak, sk, method, path, params, headers, date):
    """Authorization value for headers given as (name, value) text pairs."""
    prefix = "qel-auth-v1/%s/%s/1800" % (ak, date)
    signing_key = hmac.new(sk.encode(), prefix.encode(), hashlib.sha256).hexdigest()
    query = "&".join(sorted("%s=%s" % (_encode(n), _encode(v)) for n, v in params if n.lower() != "authorization"))
    signed = ("host", "content-md5", "content-length", "content-type")
    lines = sorted("%s:%s" % (_encode(n.strip().lower()), _encode(v.strip())) for n, v in headers
                   if n.strip().lower() in signed or n.strip().lower().startswith("x-qel-"))
    text = "\n".join([method, path, query, "\n".join(lines)])
    return prefix + "//" + hmac.new(signing_key.encode(), text.encode(), hashlib.sha256).hexdigest()


@dataclass
class AgentRequest:
    method: str
    target: str
    headers: list
    body: bytes = b""

    def replace_header(self, name, value):
        self.headers = [(n, value if n == name else v) for n, v in self.headers]

    def wire_bytes(self):
        head = "%s %s HTTP/1.1\r\n" % (self.method, self.target)
        head += "".join("%s: %s\r\n" % pair for pair in self.headers) + "\r\n"
        return head.encode("utf-8") + self.body


@dataclass
class RequestRecipe:
    """What an agent request is made of; `build()` signs it the agent's way."""
    operation: str
    host: str
    body: str = None
    params: list = field(default_factory=list)
    request_id: str = None
    date: str = None
    auth_date: str = None
    sk: str = SK

    def build(self):
        method, path = PATHS[self.operation]
        if self.body is None:
            self.body = HEARTBEAT_BODY if self.operation == "heartbeat" else ""
        if self.operation == "detail" and not self.params:
            self.params = [("taskId", "task-0001")]
        body = self.body.encode("utf-8")
        date = self.date or utc_now_text()
        headers = [
            ("User-Agent", "corvane-test/0.1.0/unit test build/Linux"),
            ("Host", self.host),
            ("Content-Length", str(len(body))),
            ("Content-Type", "application/json"),
            ("x-qel-request-id", self.request_id or str(uuid.uuid1())),
        ]
        authorization = independent_authorization(
            AK, self.sk, method, path, self.params, headers + [("x-qel-date", date)], self.auth_date or date)
        headers += [("Authorization", authorization), ("x-qel-date", date)]
        query = "&".join(sorted("%s=%s" % (_encode(n), _encode(v)) for n, v in self.params))
        return AgentRequest(method, path + ("?" + query if query else ""), headers, body)


@dataclass
class Answer:
    status: int
    reason: str
    headers: list
    body: bytes


class RunningSimulator:
    """A Simulator serving from a thread of the test process, with its own state dir."""

    def __init__(self, scenario, tls_context=None, expect_host=None):
        self.state_dir = tempfile.mkdtemp(prefix="console-sim-test-")
        self._quiet = mock.patch.object(server, "log", lambda message: None)
        self._quiet.start()
        self.simulator = server.Simulator(scenario, self.state_dir, "127.0.0.1", 0, tls_context, expect_host)
        self.port = self.simulator.port
        self.host = "127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self.simulator.serve, daemon=True)
        self._thread.start()

    def close(self):
        self.simulator.request_stop()
        self._thread.join(5)
        self._quiet.stop()
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def exchange(self, request, connection=None):
        """Sends one request on a new (or the given) connection and reads the answer."""
        sock = connection or self.connect()
        try:
            sock.sendall(request.wire_bytes() if isinstance(request, AgentRequest) else request)
            return read_answer(sock)
        finally:
            if connection is None:
                sock.close()

    def send(self, recipe):
        return self.exchange(recipe.build())

    def records(self):
        with open(os.path.join(self.state_dir, "requests.jsonl"), encoding="utf-8") as handle:
            return [json.loads(line) for line in handle]

    def last_violations(self):
        return self.records()[-1]["violations"]

    def admin(self, method, path, document=None):
        body = b"" if document is None else json.dumps(document).encode()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect(os.path.join(self.state_dir, "admin.sock"))
        try:
            sock.sendall(("%s %s HTTP/1.1\r\nHost: sim\r\nContent-Length: %d\r\n\r\n" % (
                method, path, len(body))).encode() + body)
            answer = read_answer(sock)
        finally:
            sock.close()
        return answer.status, json.loads(answer.body)


def read_answer(sock):
    response = http.client.HTTPResponse(sock)
    response.begin()
    return Answer(response.status, response.reason, response.getheaders(), response.read())
