"""HTTP/1.1 as it arrives on one connection, kept byte for byte.

`RequestReader` reads one request at a time from a socket and keeps the raw
request line, the headers in arrival order with their exact names, and the
body bytes. Anything in the framing that a strict console would object to is
returned in `WireRequest.framing_problems` instead of being repaired silently.
`encode_answer` turns a scenario answer into the bytes to send.
"""

import email.utils
import http
import json
import socket
import struct
import time
import urllib.parse
from dataclasses import dataclass, field

MAX_HEAD_BYTES = 64 * 1024
MAX_BODY_BYTES = 16 * 1024 * 1024


class ConnectionClosed(Exception):
    """The peer closed or went silent before a whole request head arrived."""


@dataclass
class WireRequest:
    mono_ns: int
    wall: float
    method: str
    target: str
    version: str
    headers: list  # [(name, value)] as text, values without surrounding blanks
    body: bytes
    framing_problems: list = field(default_factory=list)

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def raw_query(self):
        parts = self.target.split("?", 1)
        return parts[1] if len(parts) == 2 else ""

    def query_params(self):
        """The query as (name, value) byte pairs, percent-decoded, in order."""
        params = []
        for piece in self.raw_query.split("&") if self.raw_query else []:
            name, _, value = piece.partition("=")
            params.append((urllib.parse.unquote_to_bytes(name), urllib.parse.unquote_to_bytes(value)))
        return params

    def header_values(self, name):
        lower = name.lower()
        return [value for key, value in self.headers if key.lower() == lower]

    def header(self, name):
        values = self.header_values(name)
        return values[0] if values else None


class RequestReader:
    """Reads successive requests from one connected socket."""

    def __init__(self, sock):
        self._sock = sock
        self._buffer = b""

    def _fill(self):
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionClosed()
        self._buffer += chunk

    def read_request(self):
        """Returns the next WireRequest; raises ConnectionClosed at the end."""
        while not self._buffer:
            self._fill()
        mono_ns, wall = time.monotonic_ns(), time.time()
        while b"\r\n\r\n" not in self._buffer and b"\n\n" not in self._buffer:
            if len(self._buffer) > MAX_HEAD_BYTES:
                raise ConnectionClosed()
            self._fill()
        head, body_start = _split_head(self._buffer)
        self._buffer = self._buffer[body_start:]
        request = _parse_head(head, mono_ns, wall)
        if (request.header("Expect") or "").lower() == "100-continue":
            self._sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        request.body = self._read_body(request)
        return request

    def _read_body(self, request):
        if request.header("Transfer-Encoding") is not None:
            request.framing_problems.append("body sent with Transfer-Encoding instead of Content-Length")
            return self._read_chunked()
        length_text = request.header("Content-Length")
        if length_text is None or not length_text.isdigit() or int(length_text) > MAX_BODY_BYTES:
            return b""
        return self._read_exactly(int(length_text), request)

    def _read_exactly(self, length, request):
        try:
            while len(self._buffer) < length:
                self._fill()
        except (ConnectionClosed, OSError):
            request.framing_problems.append(
                "body ended after %d of %d bytes announced by Content-Length" % (len(self._buffer), length))
            length = len(self._buffer)
        body, self._buffer = self._buffer[:length], self._buffer[length:]
        return body

    def _read_line(self):
        while b"\r\n" not in self._buffer:
            self._fill()
        line, _, self._buffer = self._buffer.partition(b"\r\n")
        return line

    def _read_chunked(self):
        body = b""
        while True:
            size = int(self._read_line().split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while self._read_line():
                    pass
                return body
            while len(self._buffer) < size + 2:
                self._fill()
            body += self._buffer[:size]
            self._buffer = self._buffer[size + 2:]


def _split_head(data):
    crlf = data.find(b"\r\n\r\n")
    lf = data.find(b"\n\n")
    if crlf != -1 and (lf == -1 or crlf < lf):
        return data[:crlf], crlf + 4
    return data[:lf], lf + 2


def _decode(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _parse_head(head, mono_ns, wall):
    problems = []
    lines = head.split(b"\r\n")
    if any(b"\n" in line for line in lines):
        problems.append("request head has a line ending in a bare LF instead of CRLF")
        lines = [line.rstrip(b"\r") for line in head.split(b"\n")]
    parts = _decode(lines[0]).split(" ")
    if len(parts) != 3:
        problems.append("malformed request line: %r" % _decode(lines[0]))
        parts = (parts + ["", "", ""])[:3]
    method, target, version = parts
    headers = []
    for raw in lines[1:]:
        line = _decode(raw)
        if line[:1] in (" ", "\t"):
            problems.append("folded header line: %r" % line)
            continue
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            problems.append("malformed header line: %r" % line)
            continue
        headers.append((name, value.strip(" \t")))
    return WireRequest(mono_ns, wall, method, target, version, headers, b"", problems)


def encode_answer(answer, request_id):
    """The bytes of one scenario answer (see scenario.py for its keys)."""
    status = answer.get("status", 200)
    reason = answer["reason"] if "reason" in answer else _default_reason(status)
    if "json" in answer:
        body = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
    else:
        body = answer.get("body", "").encode("utf-8")
    headers = [tuple(pair) for pair in answer.get("headers", [])]
    given = {name.lower() for name, _ in headers}
    if "content-type" not in given and "json" in answer:
        headers.append(("Content-Type", "application/json"))
    if "x-qel-request-id" not in given and request_id:
        headers.append(("x-qel-request-id", request_id))
    if "content-length" not in given and status >= 200:
        headers.append(("Content-Length", str(len(body))))
    if "date" not in given:
        headers.append(("Date", email.utils.formatdate(usegmt=True)))
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % (name, value) for name, value in headers]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
    return head + body if status >= 200 else head


def _default_reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def reset(sock):
    """Closes the socket with a TCP RST instead of an orderly FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        sock.close()
