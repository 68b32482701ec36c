"""The simulated console: listeners, one thread per connection, the record.

`Simulator` owns the TCP listener (plain or TLS), the admin socket
DIR/admin.sock and the request record DIR/requests.jsonl. `serve()` runs in
the main thread until `request_stop()` (safe from a signal handler) is called;
connection threads only touch shared state under the simulator's lock.
"""

import errno
import json
import os
import selectors
import socket
import ssl
import sys
import threading
import time

import checks
import scenario as scenarios
import wire

IDLE_TIMEOUT_S = 120
HANDSHAKE_TIMEOUT_S = 10
ADMIN_PREFIX = "/_sim/"


def log(message):
    sys.stderr.write("console_sim: %s\n" % message)
    sys.stderr.flush()


class Recorder:
    """Appends one JSON line per request; each line is one write() call."""

    def __init__(self, path):
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self._records = []
        self._lock = threading.Lock()

    def append(self, record):
        line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
        with self._lock:
            self._records.append(record)
            if self._fd is not None:
                os.write(self._fd, line)

    def close(self):
        with self._lock:
            os.close(self._fd)
            self._fd = None

    def records(self):
        with self._lock:
            return list(self._records)


def _write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as handle:
        handle.write(text)
    os.replace(temporary, path)


def _accepted(answer):
    """Whether the agent will take this answer as a success (no retry)."""
    if "action" in answer or not 200 <= answer.get("status", 200) < 300:
        return False
    if "json" in answer:
        return isinstance(answer["json"], dict)
    body = answer.get("body", "")
    if body == "":
        return True
    try:
        return isinstance(json.loads(body), dict)
    except ValueError:
        return False


class Simulator:
    def __init__(self, scenario, state_dir, host, port, tls_context=None, expect_host=None):
        self._scenario = scenarios.parse_scenario(scenario)
        self._cursors = scenarios.AnswerCursors(self._scenario)
        self._ledger = checks.RequestIdLedger()
        self._state_dir = state_dir
        self._host = host
        self._tls_context = tls_context
        self._expect_host = expect_host
        self._lock = threading.Lock()
        self._sequence = 0
        self._connections = 0
        self._refuse_until_ns = 0
        self._closures = 0
        self._closed = threading.Condition(self._lock)
        self._stopping = False
        self._recorder = Recorder(os.path.join(state_dir, "requests.jsonl"))
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._listener = self._listen(port)
        self._port = self._listener.getsockname()[1]
        self._admin_path = os.path.join(state_dir, "admin.sock")
        if os.path.exists(self._admin_path):
            os.unlink(self._admin_path)
        self._admin = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._admin.bind(self._admin_path)
        self._admin.listen(16)

    @property
    def port(self):
        return self._port

    @property
    def wake_fd(self):
        return self._wake_writer.fileno()

    def _listen(self, port):
        family = socket.AF_INET6 if ":" in self._host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self._host, port))
        listener.listen(64)
        return listener

    def _expectations(self):
        if "expect_host" in self._scenario:
            hosts = (self._scenario["expect_host"],)
        elif self._expect_host is not None:
            hosts = (self._expect_host,)
        else:
            suffix = "" if self._port == 80 else ":%d" % self._port
            address = self._host.strip("[]").lower()
            names = dict.fromkeys(["[%s]" % address if ":" in address else address, "localhost"])
            hosts = tuple(name + suffix for name in names)
        return checks.Expectations(
            ak=self._scenario["ak"], sk=self._scenario["sk"], hosts=hosts,
            check_shapes=self._scenario["check_shapes"], date_tolerance_s=self._scenario["date_tolerance_s"])

    def request_stop(self):
        self._stopping = True
        self._wake()

    def _wake(self):
        try:
            self._wake_writer.send(b"\0")
        except OSError:
            pass  # already woken, or already stopped

    def refuse_for(self, milliseconds):
        """Closes the listener for that long; returns once it is closed."""
        with self._lock:
            self._refuse_until_ns = max(self._refuse_until_ns, time.monotonic_ns() + milliseconds * 1_000_000)
            closures = self._closures
            self._wake()
            if milliseconds > 0:
                self._closed.wait_for(lambda: self._closures > closures or self._listener is None, timeout=1)

    def serve(self):
        """Accepts connections until request_stop(); writes DIR/port when listening."""
        _write_atomically(os.path.join(self._state_dir, "port"), "%d\n" % self._port)
        log("listening on %s:%d%s" % (self._host, self._port, " with TLS" if self._tls_context else ""))
        selector = selectors.DefaultSelector()
        selector.register(self._wake_reader, selectors.EVENT_READ)
        selector.register(self._admin, selectors.EVENT_READ)
        selector.register(self._listener, selectors.EVENT_READ)
        while not self._stopping:
            timeout = self._update_refusal(selector)
            for key, _ in selector.select(timeout):
                if key.fileobj is self._wake_reader:
                    self._drain_wake()
                elif key.fileobj is self._listener and not self._stopping:
                    self._accept(self._listener, agent=True)
                elif key.fileobj is self._admin and not self._stopping:
                    self._accept(self._admin, agent=False)
        selector.close()
        if self._listener is not None:
            self._listener.close()
        self._admin.close()
        os.unlink(self._admin_path)
        self._wake_reader.close()
        self._wake_writer.close()
        self._recorder.close()
        log("stopped")

    def _drain_wake(self):
        try:
            while self._wake_reader.recv(4096):
                pass
        except BlockingIOError:
            pass

    def _update_refusal(self, selector):
        """Closes or reopens the listener for a refusal window; returns the select timeout."""
        with self._lock:
            remaining_ns = self._refuse_until_ns - time.monotonic_ns()
        if remaining_ns > 0:
            if self._listener is not None:
                selector.unregister(self._listener)
                self._listener.close()
                self._listener = None
                with self._lock:
                    self._closures += 1
                    self._closed.notify_all()
                log("refusing connections for %d ms" % (remaining_ns // 1_000_000))
            return remaining_ns / 1e9
        if self._listener is None:
            self._listener = self._reopen()
            selector.register(self._listener, selectors.EVENT_READ)
            log("accepting connections again")
        return None

    def _reopen(self):
        for _ in range(100):
            try:
                return self._listen(self._port)
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
                time.sleep(0.01)
        return self._listen(self._port)

    def _accept(self, listener, agent):
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with self._lock:
            self._connections += 1
            number = self._connections
        threading.Thread(target=self._serve_connection, args=(connection, number, agent), daemon=True).start()

    def _serve_connection(self, connection, number, agent):
        tls = agent and self._tls_context is not None
        try:
            if tls:
                connection.settimeout(HANDSHAKE_TIMEOUT_S)
                connection = self._tls_context.wrap_socket(
                    connection, server_side=True, do_handshake_on_connect=False)
                connection.do_handshake()
            connection.settimeout(IDLE_TIMEOUT_S)
            reader = wire.RequestReader(connection)
            served = 0
            while True:
                request = reader.read_request()
                if request.path.startswith(ADMIN_PREFIX):
                    self._serve_admin(connection, request)
                    break
                if not agent:
                    connection.sendall(_admin_answer(404, {"error": "the admin socket serves /_sim/ only"}))
                    break
                served += 1
                if not self._serve_agent_request(connection, request, number, served, tls):
                    return
        except wire.ConnectionClosed:
            pass
        except ssl.SSLError as error:
            log("connection %d: TLS failed: %s" % (number, error))
        except OSError as error:
            log("connection %d: %s" % (number, error))
        connection.close()

    def _serve_agent_request(self, connection, request, number, served, tls):
        """Answers one agent request; returns False when the connection is gone."""
        request_id = request.header("x-qel-request-id")
        with self._lock:
            self._sequence += 1
            sequence = self._sequence
            operation = checks.operation_of(request.path)
            answer_index, answer = self._cursors.next_answer(operation)
            expectations = self._expectations()
            attempt, id_problems = (self._ledger.observe(request_id, request.method, request.target, request.body)
                                    if request_id else (None, []))
        violations = checks.request_problems(request, expectations) + id_problems
        if served > 1:
            violations.append("connection reused: request %d on one connection; every attempt opens its own"
                              % served)
        time.sleep(answer.get("delay_ms", 0) / 1000)
        record = {
            "seq": sequence,
            "connection": number,
            "tls": tls,
            "mono_ns": request.mono_ns,
            "wall": request.wall,
            "answered_mono_ns": time.monotonic_ns(),
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "query": [[name.decode("utf-8", "replace"), value.decode("utf-8", "replace")]
                      for name, value in request.query_params()],
            "headers": [[name, value] for name, value in request.headers],
            "body": request.body.decode("utf-8", "replace"),
            "operation": operation,
            "request_id": request_id,
            "attempt": attempt,
            "violations": violations,
            "answer_index": answer_index,
            "answer": answer,
        }
        with self._lock:
            if request_id:
                self._ledger.settle(request_id, _accepted(answer))
        self._recorder.append(record)
        action = answer.get("action")
        log("#%d %s %s %s -> %s, %d violation(s)" % (
            sequence, operation, request.method, request.target, action or answer.get("status", 200),
            len(violations)))
        if action == "drop":
            connection.close()
            return False
        if action == "refuse":
            self.refuse_for(answer["for_ms"])
        if action in ("reset", "refuse"):
            wire.reset(connection)
            return False
        connection.sendall(wire.encode_answer(answer, request_id))
        if answer.get("status", 200) < 200:
            connection.close()
            return False
        return True

    def _serve_admin(self, connection, request):
        route = (request.method, request.path)
        if route == ("POST", "/_sim/scenario"):
            try:
                replacement = scenarios.parse_scenario(json.loads(request.body.decode("utf-8")))
            except (ValueError, scenarios.ScenarioError) as error:
                connection.sendall(_admin_answer(400, {"error": str(error)}))
                return
            with self._lock:
                self._scenario = replacement
                self._cursors = scenarios.AnswerCursors(replacement)
            connection.sendall(_admin_answer(200, {"ok": True}))
        elif route == ("GET", "/_sim/scenario"):
            with self._lock:
                current = self._scenario
            connection.sendall(_admin_answer(200, current))
        elif route == ("GET", "/_sim/requests"):
            connection.sendall(_admin_answer(200, self._recorder.records()))
        elif route == ("POST", "/_sim/refuse"):
            try:
                milliseconds = json.loads(request.body.decode("utf-8"))["for_ms"]
                if not (isinstance(milliseconds, int) and milliseconds >= 0):
                    raise ValueError("for_ms must be a non-negative integer")
            except (ValueError, KeyError, TypeError) as error:
                connection.sendall(_admin_answer(400, {"error": "expected {\"for_ms\": N}: %s" % error}))
                return
            self.refuse_for(milliseconds)
            connection.sendall(_admin_answer(200, {"ok": True}))
        else:
            connection.sendall(_admin_answer(404, {"error": "no admin endpoint %s %s" % route}))


def _admin_answer(status, document):
    body = json.dumps(document, ensure_ascii=False).encode("utf-8")
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, "OK" if status == 200 else "Error", len(body))
    return head.encode("ascii") + body
