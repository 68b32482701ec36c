"""The console's side of request authentication ("qel-auth-v1").

Pure functions: the simulator recomputes, from what arrived on the wire, the
canonical request and the Authorization value that the agent should have sent.
Parameters and headers are lists of (name, value) pairs of bytes, in arrival
order; nothing here reads the clock.
"""

import hashlib
import hmac
import time

AUTH_VERSION = "qel-auth-v1"
EXPIRATION_SECONDS = 1800
DEFAULT_SIGNED_HEADERS = frozenset({b"host", b"content-md5", b"content-length", b"content-type"})
QEL_HEADER_PREFIX = b"x-qel-"
CANONICAL_TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.~-_")
_ENCODED_BYTE = [chr(b) if b in _UNRESERVED else "%%%02X" % b for b in range(256)]


def to_bytes(value):
    if isinstance(value, bytes):
        return value
    return str(value).encode("utf-8")


def normalize_string(value):
    """Percent-encodes every byte outside the unreserved set, "/" included."""
    return "".join(_ENCODED_BYTE[b] for b in to_bytes(value))


def canonical_querystring(params, for_signature):
    entries = [
        normalize_string(name) + "=" + normalize_string(value)
        for name, value in params
        if not (for_signature and to_bytes(name).lower() == b"authorization")
    ]
    return "&".join(sorted(entries, key=lambda entry: entry.encode("ascii")))


def canonical_headers(headers, headers_to_sign=()):
    wanted = {to_bytes(name).strip().lower() for name in headers_to_sign} or DEFAULT_SIGNED_HEADERS
    entries = []
    for name, value in headers:
        lower = to_bytes(name).strip().lower()
        if lower.startswith(QEL_HEADER_PREFIX) or lower in wanted:
            entries.append(normalize_string(lower) + ":" + normalize_string(to_bytes(value).strip()))
    return "\n".join(sorted(entries, key=lambda entry: entry.encode("ascii")))


def canonical_time(epoch_seconds):
    return time.strftime(CANONICAL_TIME_FORMAT, time.gmtime(int(epoch_seconds)))


def auth_prefix(access_key_id, date_text, expiration=EXPIRATION_SECONDS):
    return "%s/%s/%s/%d" % (AUTH_VERSION, access_key_id, date_text, expiration)


def _hmac_hex(key, text):
    return hmac.new(to_bytes(key), to_bytes(text), hashlib.sha256).hexdigest()


def string_to_sign(method, path, params, headers, headers_to_sign=()):
    return "\n".join([
        to_bytes(method).decode("utf-8", "replace"),
        to_bytes(path).decode("utf-8", "replace"),
        canonical_querystring(params, True),
        canonical_headers(headers, headers_to_sign),
    ])


def signature(secret_access_key, prefix, text_to_sign):
    signing_key = _hmac_hex(secret_access_key, prefix)
    return _hmac_hex(signing_key, text_to_sign)


def authorization(secret_access_key, prefix, text_to_sign, headers_to_sign=()):
    signed = ";".join(to_bytes(name).decode("utf-8", "replace") for name in headers_to_sign)
    return "%s/%s/%s" % (prefix, signed, signature(secret_access_key, prefix, text_to_sign))
