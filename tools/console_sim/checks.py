"""Everything a strict console checks in one agent request.

`request_problems(request, expectations)` is pure: it takes a WireRequest and
what the console expects (key pair, Host value, tolerances) and returns the
list of violations as texts. `RequestIdLedger` is the one stateful check: it
remembers request ids across requests so that retries can be told from new
requests.
"""

import calendar
import json
import re
import time
from collections import OrderedDict
from dataclasses import dataclass

import signing
from shapes import shape_problems

EXPECTED_HEADERS = (
    "User-Agent", "Host", "Content-Length", "Content-Type", "x-qel-request-id", "Authorization", "x-qel-date",
)
AGENT_VERSION = "0.1.0"
CONTENT_TYPE = "application/json"
AUTH_DATE_TOLERANCE_S = 2

# The reachability probe (`corvane-agent --check`): an unsigned GET of the
# root with these headers only, which changes nothing on the console.
PROBE_HEADERS = ("User-Agent", "Host")

OPERATIONS = {
    "/": ("probe", "GET"),
    "/api/logic/kx/v1/source/create": ("register", "POST"),
    "/api/logic/kx/v1/task/heartSynchronize": ("heartbeat", "POST"),
    "/api/logic/kx/v1/task/detail": ("detail", "GET"),
}

_REQUEST_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
_CANONICAL_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\Z")
_CONTENT_LENGTH = re.compile(r"(0|[1-9][0-9]*)\Z")
_AUTHORIZATION = re.compile(r"qel-auth-v1/([^/]*)/([^/]*)/([^/]*)/([^/]*)/(.*)\Z")
_SIGNATURE = re.compile(r"[0-9a-f]{64}\Z")


@dataclass
class Expectations:
    ak: str
    sk: str
    hosts: tuple  # acceptable Host values
    check_shapes: bool = True
    date_tolerance_s: float = 5


def operation_of(path):
    return OPERATIONS.get(path, ("unknown", None))[0]


def request_problems(request, expectations):
    operation, method = OPERATIONS.get(request.path, ("unknown", None))
    problems = list(request.framing_problems)
    if request.version != "HTTP/1.1":
        problems.append("request line: version %r, expected HTTP/1.1" % request.version)
    if method is None:
        problems.append("unknown operation: %s %s" % (request.method, request.path))
    elif request.method != method:
        problems.append("method %s for %s, expected %s" % (request.method, operation, method))
    expected_headers = PROBE_HEADERS if operation == "probe" else EXPECTED_HEADERS
    problems += header_layout_problems([name for name, _ in request.headers], expected_headers)
    problems += header_value_problems(request, expectations)
    problems += query_problems(request, operation)
    problems += body_problems(request.body, operation, expectations.check_shapes)
    return problems


def header_layout_problems(names, expected_headers=EXPECTED_HEADERS):
    spelling = {name.lower(): name for name in expected_headers}
    problems, seen, known_order = [], set(), []
    for name in names:
        lower = name.lower()
        if lower not in spelling:
            problems.append("unexpected header %s" % name)
            continue
        if lower in seen:
            problems.append("repeated header %s" % name)
            continue
        if name != spelling[lower]:
            problems.append("header name %s, expected the spelling %s" % (name, spelling[lower]))
        seen.add(lower)
        known_order.append(spelling[lower])
    problems += ["missing header %s" % name for name in expected_headers if name.lower() not in seen]
    expected_order = [name for name in expected_headers if name.lower() in seen]
    if known_order != expected_order:
        problems.append("header order %s, expected %s" % (", ".join(known_order), ", ".join(expected_order)))
    return problems


def header_value_problems(request, expectations):
    problems = []
    user_agent = request.header("User-Agent")
    if user_agent is not None:
        fields = user_agent.split("/")
        if len(fields) < 4 or not fields[0] or fields[1] != AGENT_VERSION or not fields[-1]:
            problems.append("User-Agent %r, expected product/%s/build/platform" % (user_agent, AGENT_VERSION))
    host = request.header("Host")
    if host is not None and host not in expectations.hosts:
        problems.append("Host %r, expected %s" % (host, " or ".join(repr(h) for h in expectations.hosts)))
    length = request.header("Content-Length")
    if length is not None:
        if not _CONTENT_LENGTH.match(length):
            problems.append("Content-Length %r is not a decimal number" % length)
        elif int(length) != len(request.body):
            problems.append("Content-Length %s, but the body has %d bytes" % (length, len(request.body)))
    content_type = request.header("Content-Type")
    if content_type is not None and content_type != CONTENT_TYPE:
        problems.append("Content-Type %r, expected %r" % (content_type, CONTENT_TYPE))
    request_id = request.header("x-qel-request-id")
    if request_id is not None and not _REQUEST_ID.match(request_id):
        problems.append("x-qel-request-id %r is not a lower-case version-1 UUID" % request_id)
    date_problems, date_epoch = _date_problems("x-qel-date", request.header("x-qel-date"))
    problems += date_problems
    if date_epoch is not None and abs(date_epoch - request.wall) > expectations.date_tolerance_s:
        problems.append("x-qel-date %s is %.1f s away from the console's clock (%s)" % (
            request.header("x-qel-date"), date_epoch - request.wall, signing.canonical_time(request.wall)))
    if request.header("Authorization") is not None:
        problems += authorization_problems(request, expectations, date_epoch)
    return problems


def _date_problems(what, text):
    """Returns (problems, seconds since the epoch or None)."""
    if text is None:
        return [], None
    if not _CANONICAL_TIME.match(text):
        return ["%s %r is not in the form YYYY-MM-DDTHH:MM:SSZ" % (what, text)], None
    try:
        parsed = time.strptime(text, signing.CANONICAL_TIME_FORMAT)
    except ValueError:
        return ["%s %r is not a valid time" % (what, text)], None
    return [], calendar.timegm(parsed)


def authorization_problems(request, expectations, header_date_epoch):
    value = request.header("Authorization")
    match = _AUTHORIZATION.match(value)
    if not match:
        return ["Authorization %r is not qel-auth-v1/AK/DATE/EXPIRATION//SIGNATURE" % value]
    access_key_id, date_text, expiration, signed_headers, sent_signature = match.groups()
    problems = []
    if access_key_id != expectations.ak:
        problems.append("Authorization access key id %r, expected %r" % (access_key_id, expectations.ak))
    date_problems, auth_date_epoch = _date_problems("Authorization date", date_text)
    problems += date_problems
    if auth_date_epoch is not None and header_date_epoch is not None \
            and abs(auth_date_epoch - header_date_epoch) > AUTH_DATE_TOLERANCE_S:
        problems.append("Authorization date %s is %d s away from x-qel-date %s" % (
            date_text, auth_date_epoch - header_date_epoch, request.header("x-qel-date")))
    if expiration != str(signing.EXPIRATION_SECONDS):
        problems.append("Authorization validity %r, expected %d" % (expiration, signing.EXPIRATION_SECONDS))
    if signed_headers:
        problems.append("Authorization lists signed headers %r; the default set is signed with that field empty"
                        % signed_headers)
    if not _SIGNATURE.match(sent_signature):
        problems.append("Authorization signature %r is not 64 lower-case hex digits" % sent_signature)
    headers_to_sign = signed_headers.split(";") if signed_headers else ()
    text = signing.string_to_sign(
        request.method, request.path, request.query_params(),
        [(name, value.encode("utf-8")) for name, value in request.headers], headers_to_sign)
    prefix = "%s/%s/%s/%s" % (signing.AUTH_VERSION, access_key_id, date_text, expiration)
    expected = signing.signature(expectations.sk, prefix, text)
    if sent_signature != expected:
        problems.append("signature %s, expected %s for the string to sign %r" % (sent_signature, expected, text))
    return problems


def query_problems(request, operation):
    params = request.query_params()
    problems = []
    canonical = signing.canonical_querystring(params, False)
    if request.raw_query != canonical:
        problems.append("query %r is not in canonical form %r" % (request.raw_query, canonical))
    if operation == "detail" and [name for name, _ in params] != [b"taskId"]:
        problems.append("detail query must hold exactly the parameter taskId, got %r" % request.raw_query)
    if operation in ("register", "heartbeat", "probe") and "?" in request.target:
        problems.append("%s takes no query, got %r" % (operation, request.raw_query))
    return problems


def body_problems(body, operation, check_shapes):
    if operation in ("detail", "probe"):
        return ["a %s request carries no body, got %d bytes" % (operation, len(body))] if body else []
    if operation == "unknown":
        return []
    problems, document = json_form_problems(body)
    if document is not None and check_shapes:
        problems += shape_problems(operation, document)
    return problems


def _reject_constant(name):
    raise ValueError("%s is not JSON" % name)


def json_form_problems(body):
    """Checks that the body is exactly the canonical JSON text of its content.

    Canonical: one line, ", " between members and elements, ": " after keys,
    every non-ASCII character as a \\u escape, members in the order sent.
    Returns (problems, parsed document or None).
    """
    if not body:
        return ["empty body, expected a JSON object"], None
    problems = []
    non_ascii = next((offset for offset, byte in enumerate(body) if byte > 0x7F), None)
    if non_ascii is not None:
        problems.append("body byte %d is not ASCII: non-ASCII characters must be sent as \\u escapes" % non_ascii)
    text = body.decode("utf-8", "replace")
    try:
        document = json.loads(text, object_pairs_hook=OrderedDict, parse_constant=_reject_constant)
    except ValueError as error:
        return problems + ["body is not JSON: %s" % error], None
    if not isinstance(document, OrderedDict):
        return problems + ["body's top-level JSON value is not an object"], None
    canonical = json.dumps(document)
    if non_ascii is None and canonical != text:
        offset = next((i for i, (a, b) in enumerate(zip(text, canonical)) if a != b), min(len(text), len(canonical)))
        problems.append("body differs from its canonical JSON form at offset %d: sent %r, canonical %r" % (
            offset, text[max(0, offset - 20):offset + 20], canonical[max(0, offset - 20):offset + 20]))
    return problems, document


class RequestIdLedger:
    """Remembers each request id: the first attempt's request and its outcome.

    A repeated id is a retry only while the previous attempt failed and no
    other request came in between; a retry must repeat the method, target
    and body of the first attempt.
    """

    def __init__(self):
        self._entries = {}
        self._last_id = None

    def observe(self, request_id, method, target, body):
        """Returns (attempt number starting at 1, problems)."""
        entry = self._entries.get(request_id)
        previous_id, self._last_id = self._last_id, request_id
        if entry is None:
            self._entries[request_id] = {"first": (method, target, body), "attempts": 1, "accepted": False}
            return 1, []
        entry["attempts"] += 1
        problems = []
        if entry["accepted"]:
            problems.append("request id %s was already answered with success; a new request needs a new id"
                            % request_id)
        elif previous_id != request_id:
            problems.append("request id %s comes back after another request; a new request needs a new id"
                            % request_id)
        differing = [what for what, first, now in zip(("method", "target", "body"), entry["first"],
                                                      (method, target, body)) if first != now]
        if differing:
            problems.append("request id %s repeated with a different %s than its first attempt"
                            % (request_id, " and ".join(differing)))
        return entry["attempts"], problems

    def settle(self, request_id, accepted):
        if request_id in self._entries:
            self._entries[request_id]["accepted"] = self._entries[request_id]["accepted"] or accepted
